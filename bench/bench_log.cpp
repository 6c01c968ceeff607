// The measurement log on the GUI thread's hot path: rows at up to 1000 per
// second, each flushed, and a snapshot of the whole plot every second.
//
//  - BM_LogRows: what one flushed row costs the GUI thread (encoding and
//    queueing), and BM_LogRowsToFile the rate at which rows reach the file.
//  - BM_SnapshotGuiThread: what one snapshot costs the GUI thread, for plots
//    of 10k, 100k and 1M points in CSV (0) and binary (1). The target is
//    under 50 ms at every size.
//  - BM_SnapshotToFile: the snapshot until it is on file (the writer thread's
//    share included), for comparison.
//
// Offscreen; each run logs into its own temporary folder.

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QApplication>
#include <QTemporaryDir>
#include <QToolBar>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace qarn::zandrel::gui;

namespace {

class BenchTab : public ExperimentTab {
public:
    BenchTab() : plot(new BarChartWidget(this)) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(plot);
        layout->addWidget(createMeasurementToolbar(this, false, false));
    }
    QString experimentType() const override { return QStringLiteral("Counter"); }
    BarChartWidget* plotWidget() const override { return plot; }
    QList<QString> logCsvHeader() const override {
        return {QStringLiteral("time_s"), QStringLiteral("ch1"), QStringLiteral("ch2"), QStringLiteral("ch3"),
                QStringLiteral("ch4")};
    }
    // A counter trace: four series sharing their X values.
    void fill(qsizetype points) {
        const qsizetype per = points / 4;
        QList<double> x(per);
        QList<QList<double>> ys;
        for (qsizetype i = 0; i < per; ++i) x[i] = double(i) * 0.001;
        for (int s = 0; s < 4; ++s) {
            QList<double> y(per);
            for (qsizetype i = 0; i < per; ++i) y[i] = 1000.0 + double((i * 7919 + s * 104729) % 997);
            ys.append(y);
        }
        plot->setSeries({x, x, x, x}, ys, {QStringLiteral("Ch 1"), QStringLiteral("Ch 2"), QStringLiteral("Ch 3"),
                                          QStringLiteral("Ch 4")},
                        {}, BarChartWidget::Lines);
    }
    void setFormat(int format) {
        ensureSettingsLoaded();
        dataLogFormat = format;
        dataLogRotateSeconds = 0;
        dataLogMaximumDurationSeconds = 0;
    }
    BarChartWidget* plot;
};

struct Fixture {
    explicit Fixture(int format, qsizetype points = 0) {
        tab.setFormat(format);
        tab.fill(points);
        tab.startLogInDirectory(dir.path());
        tab.measurementLog().waitForWriter();
    }
    ~Fixture() {
        tab.stopLog();
        tab.measurementLog().waitForWriter();
    }
    QTemporaryDir dir;
    BenchTab tab;
};

const QList<QString> kRow{QStringLiteral("12.345678901"), QStringLiteral("123456"), QStringLiteral("234567"),
                          QStringLiteral("345678"), QStringLiteral("456789")};

void BM_LogRows(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    for (auto _ : state) f.tab.appendLogRow(kRow, true);
    f.tab.measurementLog().waitForWriter();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRows)->Arg(0)->Arg(1);

void BM_LogRowsToFile(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) f.tab.appendLogRow(kRow, true);
        f.tab.measurementLog().waitForWriter();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LogRowsToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotGuiThread(benchmark::State& state) {
    Fixture f(int(state.range(0)), state.range(1));
    for (auto _ : state) {
        f.tab.appendPlotSnapshot();
        state.PauseTiming();
        f.tab.measurementLog().waitForWriter();  // the next one is not skipped
        state.ResumeTiming();
    }
}
// A fixed count: the untimed wait for the writer dominates each iteration.
BENCHMARK(BM_SnapshotGuiThread)
    ->ArgsProduct({{0, 1}, {10'000, 100'000, 1'000'000}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_SnapshotToFile(benchmark::State& state) {
    Fixture f(int(state.range(0)), state.range(1));
    for (auto _ : state) {
        f.tab.appendPlotSnapshot();
        f.tab.measurementLog().waitForWriter();
    }
}
BENCHMARK(BM_SnapshotToFile)
    ->ArgsProduct({{0, 1}, {10'000, 100'000, 1'000'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The log start saves the measurement settings: keep them out of the
    // user's settings.
    QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QarnBenchLog"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_log"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
