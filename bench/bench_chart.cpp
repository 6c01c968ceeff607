// The chart's paint and hover cost at 10k to 5M points, offscreen into an
// image the size of a maximised plot; the counter tab's largest trace; and a
// dashed thick curve whose points lie far outside a deep zoom; a histogram of
// tall, narrow spikes.

#include "BarChartWidget.hpp"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>

using qarn::zandrel::gui::BarChartWidget;

namespace {

struct Data {
    QList<double> x, y;
};

// Sorted X over 0..1000 s, a slow wave with noise, as a count trace looks.
const Data &trace(qsizetype n, int seed = 1) {
    static std::map<std::pair<qsizetype, int>, Data> cache;
    auto it = cache.find({n, seed});
    if (it != cache.end())
        return it->second;
    Data d;
    d.x.reserve(n);
    d.y.reserve(n);
    std::mt19937_64 rng(static_cast<unsigned long long>(seed));
    std::normal_distribution<double> noise(0.0, 30.0);
    for (qsizetype i = 0; i < n; ++i) {
        const double t = 1000.0 * static_cast<double>(i) / static_cast<double>(n);
        d.x.append(t);
        d.y.append(1000.0 + 300.0 * seed + 400.0 * std::sin(t / 60.0) + noise(rng));
    }
    return cache.emplace(std::make_pair(n, seed), std::move(d)).first->second;
}

void fill(BarChartWidget &chart, BarChartWidget::SeriesMode mode, qsizetype n) {
    const Data &d = trace(n);
    if (mode == BarChartWidget::Bars)
        chart.setBars(d.x, d.y, 1000.0 / static_cast<double>(n));
    else
        chart.setSeries({d.x}, {d.y}, {QStringLiteral("Ch 1")}, {QColor(40, 120, 200)}, mode);
    chart.setXRange(0, 1000);
    chart.setYRange(0, 2000);
}

void paintOnce(BarChartWidget &chart, QImage &image) {
    chart.render(&image);
    benchmark::DoNotOptimize(image.constBits());
}

void BM_Paint(benchmark::State &state) {
    const auto mode = static_cast<BarChartWidget::SeriesMode>(state.range(0));
    BarChartWidget chart;
    chart.resize(1600, 900);
    fill(chart, mode, state.range(1));
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        paintOnce(chart, image);
    state.counters["points"] = static_cast<double>(state.range(1));
}

// One mouse move over the plot: the event (nearest point search) and the
// repaint it requests, read-out included.
void BM_HoverMove(benchmark::State &state) {
    const auto mode = static_cast<BarChartWidget::SeriesMode>(state.range(0));
    BarChartWidget chart;
    chart.resize(1600, 900);
    fill(chart, mode, state.range(1));
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    const QRectF plot = chart.plotRect();
    int step = 0;
    for (auto _ : state) {
        const QPointF pos(plot.left() + 10 + (step++ * 37) % static_cast<int>(plot.width() - 20), plot.center().y());
        QMouseEvent move(QEvent::MouseMove, pos, chart.mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&chart, &move);
        paintOnce(chart, image);
    }
}

// The hover search alone, as the read-out runs it.
void BM_NearestPoint(benchmark::State &state) {
    const auto mode = static_cast<BarChartWidget::SeriesMode>(state.range(0));
    BarChartWidget chart;
    chart.resize(1600, 900);
    fill(chart, mode, state.range(1));
    const QRectF plot = chart.plotRect();
    int step = 0;
    for (auto _ : state) {
        double x = 0, y = 0;
        const QPointF pos(plot.left() + 10 + (step++ * 37) % static_cast<int>(plot.width() - 20), plot.center().y());
        benchmark::DoNotOptimize(chart.nearestDataPoint(plot, pos, x, y));
    }
}

// The counter tab at 1 ms gates over a 3600 s window: four inputs of
// 3,600,000 points each.
void BM_CounterTrace(benchmark::State &state) {
    const qsizetype n = 3'600'000;
    BarChartWidget chart;
    chart.resize(1600, 900);
    QList<QList<double>> xs, ys;
    for (int s = 0; s < 4; ++s) {
        xs.append(trace(n, s + 1).x);
        ys.append(trace(n, s + 1).y);
    }
    chart.setSeries(xs, ys, {"Ch 1", "Ch 2", "Ch 3", "Ch 4"}, {}, BarChartWidget::Lines);
    chart.setXRange(0, 1000);
    chart.setYRange(0, 3000);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    const QRectF plot = chart.plotRect();
    int step = 0;
    for (auto _ : state) {
        if (state.range(0)) {
            const QPointF pos(plot.left() + 10 + (step++ * 37) % static_cast<int>(plot.width() - 20), plot.center().y());
            QMouseEvent move(QEvent::MouseMove, pos, chart.mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&chart, &move);
        }
        paintOnce(chart, image);
    }
}

// A dashed 6-pixel curve through points about 1e12 pixels left and right of
// a deep zoom: only the on-screen part reaches the dasher.
void BM_FarOutsideDashed(benchmark::State &state) {
    BarChartWidget chart;
    chart.resize(1600, 900);
    chart.setPlotOptions(QStringLiteral("Default"), 10, 6.0, Qt::DashLine);
    QList<double> x, y;
    for (int i = -50; i <= 50; ++i) {
        x.append(i * 1e7);
        y.append(i % 2 ? 1.0 : -1.0);
    }
    chart.setSeries({x}, {y}, {}, {}, BarChartWidget::Lines);
    chart.setXRange(-1e-2, 1e-2);  // 1e7 / 2e-2 * 1500 px: points ~1e12 px apart
    chart.setYRange(-2, 2);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        paintOnce(chart, image);
}

// The multi-correlation tab's histogram chart of periodic inputs: 6 pairs of
// 126 bins over about 1400 px, each pair 18 full-height spikes (every 7th
// bin) on a zero floor. Every spike is two tall, narrow line segments.
// spikes:0 is the same chart with the floor only, the cost without spikes.
void BM_SparseSpikes(benchmark::State &state) {
    const bool spikes = state.range(0) != 0;
    constexpr int kSeries = 6, kBins = 126;
    QList<QList<double>> xs, ys;
    QList<QColor> colors;
    for (int s = 0; s < kSeries; ++s) {
        QList<double> x, y;
        for (int b = 0; b < kBins; ++b) {
            x.append(b + 0.5);
            y.append(spikes && (b + s) % 7 == 0 ? 1000.0 : 0.0);
        }
        xs.append(x);
        ys.append(y);
        colors.append(QColor::fromHsv(s * 60, 200, 200));
    }
    BarChartWidget chart;
    chart.resize(1480, 680);
    chart.setSeries(xs, ys, {}, colors, BarChartWidget::Lines);
    chart.setXRange(0, kBins);
    chart.setYRange(0, 1000);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        paintOnce(chart, image);
    state.counters["plotPx"] = chart.plotRect().width();
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int mode : {int(BarChartWidget::Lines), int(BarChartWidget::Points), int(BarChartWidget::Bars)})
        for (int n : {10'000, 100'000, 1'000'000, 5'000'000})
            b->Args({mode, n});
    b->ArgNames({"mode", "points"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Paint)->Apply(sizes);
BENCHMARK(BM_HoverMove)->Apply(sizes);
BENCHMARK(BM_NearestPoint)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CounterTrace)->Arg(0)->Arg(1)->ArgName("hover")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FarOutsideDashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseSpikes)->Arg(0)->Arg(1)->ArgName("spikes")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
