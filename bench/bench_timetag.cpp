// Time-tag tab: the intake of 65,536-tag batches on four inputs (ordered
// Poisson tags, and tags with far jumps in time between them), and one
// refresh of the plot at 100,000 kept bins per input, paint included.
// Offscreen.

#include "tab_bench.hpp"

#include "BarChartWidget.hpp"
#include "TimeTagTab.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QSpinBox>

#include <random>

using namespace qarn::zandrel::gui;

namespace {

constexpr int kBatchTags = 65'536;

template <typename W>
W* child(const TimeTagTab& tab, const char* name) {
    return tab.findChild<W*>(QLatin1String(name));
}

// Arg 0: 16 M tags/s over four inputs at 1 ms bins (a bin closes every
// ~16,000 tags). Arg 1: every 64th tag jumps a far stretch of tag time ahead
// (10^15 ps: 10^6 bins of 1 ms), the worst case for closing empty bins.
void BM_Intake(benchmark::State& state) {
    TimeTagTab tab;
    child<QDoubleSpinBox>(tab, "binSpin")->setValue(0.001);
    child<QSpinBox>(tab, "maxBinsSpin")->setValue(300);
    tab.onStart();
    std::mt19937_64 rng(1);
    std::exponential_distribution<double> gap(1.0 / 62'500.0);  // 16 M/s in ps
    QList<UiTimeTag> batch(kBatchTags);
    double t = 0;
    const bool jumps = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatchTags; ++i) {
            t += gap(rng);
            if (jumps && i % 64 == 0) t += 1e15;
            if (t > 9e18) t = 0;
            batch[i] = UiTimeTag{quint8(i & 3), qint64(t)};
        }
        state.ResumeTiming();
        tab.onTagsBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
    state.counters["ns_per_tag"] = benchmark::Counter(
        double(state.iterations()) * kBatchTags,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Intake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One refresh at 100,000 kept bins per input: Arg 0 the series only,
// Arg 1 with the paint of the tab.
void BM_Refresh(benchmark::State& state) {
    TimeTagTab tab;
    tab.resize(1400, 800);
    child<QDoubleSpinBox>(tab, "binSpin")->setValue(0.001);
    child<QSpinBox>(tab, "maxBinsSpin")->setValue(100'000);
    tab.onStart();
    QList<UiTimeTag> batch;
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<qint64> within(0, 999'999'999);
    for (qint64 bin = 0; bin <= 100'000; ++bin)
        for (int input = 0; input < 4; ++input)
            for (int k = 0; k <= input; ++k)
                batch.append(UiTimeTag{quint8(input), bin * 1'000'000'000 + within(rng)});
    std::sort(batch.begin(), batch.end(),
              [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
    tab.onTagsBatch(batch);
    if (tab.bins().size() != 100'000u) {
        state.SkipWithError("history not full");
        return;
    }
    QImage image(tab.size(), QImage::Format_ARGB32_Premultiplied);
    if (state.range(0) >= 1) {
        // The first paint of a widget tree polishes styles and loads fonts.
        tab.refreshPlot();
        QPainter painter(&image);
        tab.render(&painter);
    }
    for (auto _ : state) {
        tab.refreshPlot();
        if (state.range(0) == 1) {
            QPainter painter(&image);
            tab.render(&painter);
        } else if (state.range(0) == 2) {
            QPainter painter(&image);
            tab.plotWidget()->render(&painter);
        }
    }
    state.counters["points"] = double(tab.plotWidget()->seriesXList().value(0).size());
}
// Arg 2: the paint of the chart alone.
BENCHMARK(BM_Refresh)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
