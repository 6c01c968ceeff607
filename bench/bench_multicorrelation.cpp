// Multi-correlation tab: one 65,536-tag batch on the GUI thread at stream
// rates from 10^5 to 1.6*10^7 tags/s and half-ranges from 0.5 ns to 1 ms, a
// 12,000-tag burst inside one half-range, the keep test per tag, ten silent
// minutes at 1 ms gates, and the trace redraw of a full 3600 s history of
// 1 ms gates (offscreen). Budget: no batch over 50 ms, and a batch within
// half the tag time it covers; a trace redraw under 20 ms. The batch rows
// report whether the engine keeps up with the stream (`keeps_up` >= 1), the
// tags offered and processed per second, and the shares of the tags and of
// the tag time processed, which their label repeats.
#include "tab_bench.hpp"

#include "MultiCorrelationEngine.hpp"
#include "MultiCorrelationTab.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>

#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <string>

namespace {

using namespace qarn::zandrel::gui;

// Tag time drives the rate clock, as it would at the stream's own pace.
class TagTimeClock : public MultiCorrelationClock {
public:
    qint64 nowMs() const override { return ms; }
    qint64 ms = 0;
};

MultiCorrelationSettings settingsFor(qint64 rangePs, int pairs) {
    MultiCorrelationSettings s;
    s.rangePs = rangePs;
    const auto bins = MultiCorrelationEngine::binsFor(rangePs, 8);
    s.binPs = bins.binPs;
    s.binCount = bins.binCount;
    for (auto& w : s.windowCenterPs) w = {0, rangePs / 2};
    for (auto& w : s.windowHalfWidthPs) w = {rangePs / 4, rangePs / 4};
    for (int p = 0; p < 6; ++p) s.pairEnabled[static_cast<std::size_t>(p)] = p < pairs;
    return s;
}

// Four Poisson inputs sharing `rate` tags/s, in time order, 8 ps quanta.
QList<UiTimeTag> stream(double rate, qsizetype n, quint64 seed) {
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> gap(rate / 1e12);
    std::uniform_int_distribution<int> input(0, 3);
    QList<UiTimeTag> out;
    out.reserve(n);
    double t = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        t += gap(rng);
        out.append(UiTimeTag(static_cast<quint8>(input(rng)), static_cast<qint64>(t) / 8 * 8));
    }
    return out;
}

void BM_Batch(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const qint64 rangePs = state.range(1);
    const int pairs = static_cast<int>(state.range(2));
    const bool settled = state.range(3) != 0;
    constexpr qsizetype kBatch = 65536;
    const QList<UiTimeTag> base = stream(rate, 8 * kBatch, 11);
    const qint64 spanPs = base.back().timePs + 1000;
    TagTimeClock clock;
    MultiCorrelationEngine engine(&clock);
    engine.applySettings(settingsFor(rangePs, pairs), true);
    engine.resetAccumulators();
    qint64 shift = 0;
    qsizetype from = 0;
    QList<UiTimeTag> batch(kBatch);
    const auto next = [&] {
        if (from + kBatch > base.size()) {
            from = 0;
            shift += spanPs;
        }
        for (qsizetype i = 0; i < kBatch; ++i) batch[i] = UiTimeTag(base[from + i].channel, base[from + i].timePs + shift);
        from += kBatch;
        clock.ms = (batch.back().timePs) / 1000000000;
    };
    // Settled: after the first rate measurement (250 ms of tag time), which
    // thins by the measured rate; otherwise the batches before it, thinned
    // by the batch size alone.
    while (settled && clock.ms < 300) {
        next();
        engine.onTagsBatch(batch);
    }
    const quint64 processedBefore = engine.processedTags();
    const quint64 sourceBefore = engine.sourceTags();
    const qint64 offeredTimeBefore = engine.offeredTimePs();
    const qint64 processedTimeBefore = engine.processedTimePs();
    for (auto _ : state) {
        state.PauseTiming();
        next();
        state.ResumeTiming();
        engine.onTagsBatch(batch);
    }
    // Offered tags against those the engine processed: it thins its inputs
    // by whole stretches of tag time, so the rate offered is not the rate
    // processed. `keeps_up` is the tag time taken per second of the engine's
    // own (CPU) time: at least 1 when it keeps up with the stream.
    const auto offered = static_cast<double>(engine.sourceTags() - sourceBefore);
    const auto processed = static_cast<double>(engine.processedTags() - processedBefore);
    const auto offeredTime = static_cast<double>(engine.offeredTimePs() - offeredTimeBefore);
    const auto processedTime = static_cast<double>(engine.processedTimePs() - processedTimeBefore);
    state.counters["offered_tags/s"] = benchmark::Counter(offered, benchmark::Counter::kIsRate);
    state.counters["processed_tags/s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
    state.counters["keeps_up"] = benchmark::Counter(offeredTime / 1e12, benchmark::Counter::kIsRate);
    state.counters["processed_share"] = offered > 0 ? processed / offered : 0.0;
    state.counters["time_share"] = offeredTime > 0 ? processedTime / offeredTime : 0.0;
    state.counters["stride"] = engine.maxStride();
    state.counters["stretch_us"] = static_cast<double>(engine.stretchPs()) / 1e6;
    state.counters["processed/batch"] = processed / static_cast<double>(state.iterations());
    // What the rows processed, in the words of the engine's banner.
    const auto percent = [](double share) {
        return QString::number(100.0 * share, 'f', share < 0.1 ? 2 : 0).toStdString() + " %";
    };
    state.SetLabel(processed < offered ? "processed " + percent(processed / offered) + " of the tags, " +
                                             percent(offeredTime > 0 ? processedTime / offeredTime : 0.0) +
                                             " of the tag time"
                                       : std::string("all tags processed"));
}
BENCHMARK(BM_Batch)
    ->ArgNames({"tags/s", "range_ps", "pairs", "settled"})
    ->ArgsProduct({{100000, 1000000, 16000000}, {500, 1000000, 1000000000}, {1, 6}, {0}})
    ->Args({1000000, 1000000000, 6, 1})
    ->Args({16000000, 1000000, 6, 1})
    ->Args({16000000, 1000000000, 1, 1})
    ->Args({16000000, 1000000000, 6, 1})
    ->Unit(benchmark::kMillisecond);

// 12,000 tags of the four inputs inside one half-range: every tag pairs with
// every earlier tag of the other inputs.
void BM_BurstInsideOneHalfRange(benchmark::State& state) {
    TagTimeClock clock;
    MultiCorrelationEngine engine(&clock);
    engine.applySettings(settingsFor(1000000000, 6), true);
    engine.resetAccumulators();
    QList<UiTimeTag> burst;
    for (int i = 0; i < 12000; ++i) burst.append(UiTimeTag(static_cast<quint8>(i % 4), qint64(i) * 80));
    for (auto _ : state) {
        state.PauseTiming();
        // 10 ms later: the previous burst is pruned.
        for (UiTimeTag& t : burst) t.timePs += 10000000000;
        state.ResumeTiming();
        engine.onTagsBatch(burst);
    }
    state.counters["lags/batch"] =
        static_cast<double>(std::accumulate(engine.histogram(0).begin(), engine.histogram(0).end(), quint64(0))) * 6 /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_BurstInsideOneHalfRange)->Unit(benchmark::kMillisecond);

void BM_KeepTest(benchmark::State& state) {
    MultiCorrelationEngine engine;
    qint64 t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.keepStretch(t, 7));
        t += 1000;
    }
}
BENCHMARK(BM_KeepTest);

// Ten silent minutes at 1 ms gates with the trace window at 10 s and at 3600 s.
void BM_SilenceOfTenMinutes(benchmark::State& state) {
    MultiCorrelationSettings s = settingsFor(500, 6);
    s.gateSeconds = 0.001;
    s.traceWindowSeconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        MultiCorrelationEngine engine;
        engine.applySettings(s, true);
        engine.resetAccumulators();
        engine.onTagsBatch({UiTimeTag(0, 0)});
        state.ResumeTiming();
        engine.onTagsBatch({UiTimeTag(1, 600000000000000)});
        benchmark::DoNotOptimize(engine.gateCount());
    }
}
BENCHMARK(BM_SilenceOfTenMinutes)->Arg(10)->Arg(3600)->Unit(benchmark::kMillisecond);

// The trace plot of a full 3600 s history of 1 ms gates, six pairs.
void BM_RenderTraceFullHistory(benchmark::State& state) {
    MultiCorrelationTab tab;
    tab.resize(1600, 900);
    tab.findChild<QDoubleSpinBox*>(QStringLiteral("traceHistorySpin"))->setValue(3600.0);
    tab.findChild<QDoubleSpinBox*>(QStringLiteral("gateSpin"))->setValue(0.001);
    tab.onStart();
    tab.onTagsBatch({UiTimeTag(0, 0), UiTimeTag(1, 0)});
    tab.onTagsBatch({UiTimeTag(0, 3600000000000000), UiTimeTag(1, 3600000000000000)});
    state.counters["samples"] = static_cast<double>(tab.engine().traceIntervals().size());
    for (auto _ : state) tab.renderTrace();
    tab.onStop();
}
BENCHMARK(BM_RenderTraceFullHistory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
