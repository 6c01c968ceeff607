// Correlation engine speed: one 65,536-tag batch at several input rates and
// half-ranges, the seeding after a long Auto wait, and the buffer sizes with
// a silent target. The GUI thread's budget per batch is 50 ms. The batch
// rows report the tags offered and the tags processed per second (the
// engine samples its inputs at wide ranges), and name the reduction in
// force in their label.
#include "CorrelationEngine.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using qarn::zandrel::gui::CorrelationEngine;
using qarn::zandrel::gui::CorrelationOffsetMode;
using qarn::zandrel::gui::CorrelationSettings;
using qarn::zandrel::gui::UiTimeTag;

constexpr qsizetype kBatch = 65536;

// The tab's working bin: 8 ps, or the half-range over 10,000 rounded up to
// whole 8 ps quanta.
qint64 workingBin(qint64 rangePs) {
    if ((rangePs + 7) / 8 <= 10000) return 8;
    const qint64 wide = (rangePs + 9999) / 10000;
    return (wide + 7) / 8 * 8;
}

CorrelationSettings settingsFor(qint64 rangePs, CorrelationOffsetMode mode) {
    CorrelationSettings s;
    s.sourceIndex = 0;
    s.targetIndex = 1;
    s.rangePs = rangePs;
    s.effectiveBinPs = workingBin(rangePs);
    s.offsetMode = mode;
    return s;
}

// Two independent Poisson inputs of `rateHz` each, on 8 ps tag times, cut
// into batches in time order.
class TagSource {
public:
    explicit TagSource(double rateHz) : rng_(42), gap_(2.0 * rateHz * 1e-12) {}
    QList<UiTimeTag> next(qsizetype n) {
        QList<UiTimeTag> batch;
        batch.reserve(n);
        std::bernoulli_distribution which(0.5);
        for (qsizetype i = 0; i < n; ++i) {
            t_ += gap_(rng_);
            UiTimeTag tag;
            tag.channel = which(rng_) ? 1 : 0;
            tag.timePs = static_cast<qint64>(t_) / 8 * 8;
            batch << tag;
        }
        return batch;
    }

private:
    std::mt19937_64 rng_;
    std::exponential_distribution<double> gap_;
    double t_ = 0.0;
};

// One batch on the counting path, after the buffers have reached their
// steady size.
void BM_AccumulateBatch(benchmark::State& state) {
    const double rateHz = static_cast<double>(state.range(0));
    const qint64 rangePs = state.range(1);
    CorrelationEngine engine;
    engine.applySettings(settingsFor(rangePs, CorrelationOffsetMode::None));
    TagSource source(rateHz);
    for (int i = 0; i < 8; ++i) engine.onTagsBatch(source.next(kBatch));
    const quint64 sampledOutBefore = engine.sampledOutTags();
    const quint64 cappedBefore = engine.cappedTags();
    std::size_t largestBuffer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<UiTimeTag> batch = source.next(kBatch);
        state.ResumeTiming();
        engine.onTagsBatch(batch);
        largestBuffer = std::max({largestBuffer, engine.integratedTagCount(0), engine.integratedTagCount(1)});
    }
    // Offered tags against those the engine paired: at wide ranges it
    // samples its inputs (1 tag in `stride`) and caps its buffers, so the
    // rate offered is not the rate processed.
    const double offered = static_cast<double>(state.iterations()) * kBatch;
    const auto sampledOut = static_cast<double>(engine.sampledOutTags() - sampledOutBefore);
    const auto capped = static_cast<double>(engine.cappedTags() - cappedBefore);
    const double processed = std::max(0.0, offered - sampledOut - capped);
    state.counters["offered_tags/s"] = benchmark::Counter(offered, benchmark::Counter::kIsRate);
    state.counters["processed_tags/s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
    state.counters["processed_share"] = processed / offered;
    std::string reduction = engine.maxSampleStride() > 1
                                ? "sampling: 1 tag in " + std::to_string(engine.maxSampleStride()) + " per input"
                                : "no sampling";
    if (capped > 0) reduction += ", buffer cap";
    state.SetLabel(reduction);
    state.counters["stride"] = static_cast<double>(engine.sampleStride());
    state.counters["buffer"] = static_cast<double>(largestBuffer);
    state.counters["pairs"] = static_cast<double>(engine.totalPairs());
}
BENCHMARK(BM_AccumulateBatch)
    ->ArgNames({"rate_hz", "half_range_ps"})
    ->ArgsProduct({{100000, 1000000, 8000000}, {1000, 1000000, 1000000000, 1000000000000}})
    ->Unit(benchmark::kMillisecond);

// The resolution step after Auto waited long enough to fill both buffers:
// estimate, trim to the common stretch, sample and seed.
void BM_SeedAfterAutoWait(benchmark::State& state) {
    const double rateHz = static_cast<double>(state.range(0));
    const qint64 rangePs = state.range(1);
    TagSource source(rateHz);
    const QList<UiTimeTag> tags = source.next(2 * static_cast<qsizetype>(CorrelationEngine::kMaxBufferedTags));
    quint64 stride = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CorrelationEngine engine;
        CorrelationSettings s = settingsFor(rangePs, CorrelationOffsetMode::Auto);
        s.offsetSearchPs = 1000000000;
        engine.applySettings(s);
        for (qsizetype from = 0; from < tags.size(); from += kBatch) engine.onTagsBatch(tags.mid(from, kBatch));
        state.ResumeTiming();
        if (!engine.tryResolveOffset()) state.SkipWithError("no offset found");
        stride = engine.sampleStride();
    }
    state.counters["stride"] = static_cast<double>(stride);
}
BENCHMARK(BM_SeedAfterAutoWait)
    ->ArgNames({"rate_hz", "half_range_ps"})
    ->ArgsProduct({{1000000, 8000000}, {1000, 1000000, 1000000000, 1000000000000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// 60 s of an 8 MHz source with a silent target: the largest buffer.
void BM_SilentTarget60s(benchmark::State& state) {
    const qint64 rangePs = state.range(0);
    const qint64 spacing = 125000;  // 8 MHz
    const qint64 total = 60 * 8000000;
    std::size_t largest = 0;
    for (auto _ : state) {
        CorrelationEngine engine;
        engine.applySettings(settingsFor(rangePs, CorrelationOffsetMode::None));
        QList<UiTimeTag> batch(kBatch);
        for (qint64 i = 0; i < total; i += kBatch) {
            for (qsizetype k = 0; k < kBatch; ++k) {
                batch[k].channel = 0;
                batch[k].timePs = (i + k) * spacing;
            }
            engine.onTagsBatch(batch);
            largest = std::max(largest, engine.integratedTagCount(0));
        }
        state.counters["capped"] = static_cast<double>(engine.cappedTags());
    }
    state.counters["buffer"] = static_cast<double>(largest);
}
BENCHMARK(BM_SilentTarget60s)
    ->ArgName("half_range_ps")
    ->Arg(1000)
    ->Arg(1000000000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
