// Correlation engine speed: one 65,536-tag batch at several input rates and
// half-ranges, the seeding after a long Auto wait, and the buffer sizes with
// a silent target. The engine thins to keep its pairing within half the tag
// time a batch covers; the batch rows report whether it keeps up with the
// stream (`keeps_up` >= 1), the share of the tags and of the tag time it
// used, and its own label of the reduction in force.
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
// steady size and the engine has measured its costs. The stream brings
// 2 x rate_hz tags per second of tag time; `keeps_up` is the tag time the
// engine took per second of its own (CPU) time over the stream's, at least 1
// when it keeps up. The label is the engine's own account of what it used.
void BM_AccumulateBatch(benchmark::State& state) {
    const double rateHz = static_cast<double>(state.range(0));
    const qint64 rangePs = state.range(1);
    CorrelationEngine engine;
    engine.applySettings(settingsFor(rangePs, CorrelationOffsetMode::None));
    TagSource source(rateHz);
    for (int i = 0; i < 16; ++i) engine.onTagsBatch(source.next(kBatch));
    const quint64 pairedBefore = engine.pairedTags();
    const quint64 offeredBefore = engine.offeredTags();
    const qint64 offeredTimeBefore = engine.offeredTimePs();
    const qint64 usedTimeBefore = engine.tagSpanPs();
    std::size_t largestBuffer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<UiTimeTag> batch = source.next(kBatch);
        state.ResumeTiming();
        engine.onTagsBatch(batch);
        largestBuffer = std::max({largestBuffer, engine.integratedTagCount(0), engine.integratedTagCount(1)});
    }
    const auto offered = static_cast<double>(engine.offeredTags() - offeredBefore);
    const auto paired = static_cast<double>(engine.pairedTags() - pairedBefore);
    const auto offeredTime = static_cast<double>(engine.offeredTimePs() - offeredTimeBefore);
    const auto usedTime = static_cast<double>(engine.tagSpanPs() - usedTimeBefore);
    state.counters["offered_tags/s"] = benchmark::Counter(offered, benchmark::Counter::kIsRate);
    state.counters["paired_tags/s"] = benchmark::Counter(paired, benchmark::Counter::kIsRate);
    // Tag time per second of the engine's time, over the stream's (1 s per s).
    state.counters["keeps_up"] = benchmark::Counter(offeredTime / 1e12, benchmark::Counter::kIsRate);
    state.counters["used_tags"] = offered > 0 ? paired / offered : 0.0;
    state.counters["used_time"] = offeredTime > 0 ? usedTime / offeredTime : 0.0;
    const QString used = engine.reductionText();
    std::string label = used.isEmpty() ? std::string("all tags used") : used.toStdString();
    if (engine.keepEvery() > 1) label += ", 1 stretch in " + std::to_string(engine.keepEvery()) + " kept";
    if (engine.sampleStride() > 1) label += ", 1 tag in " + std::to_string(engine.sampleStride()) + " per input";
    if (engine.cappedTags() > 0) label += ", buffer cap";
    state.SetLabel(label);
    state.counters["stride"] = static_cast<double>(engine.sampleStride());
    state.counters["keep_every"] = static_cast<double>(engine.keepEvery());
    state.counters["buffer"] = static_cast<double>(largestBuffer);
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
