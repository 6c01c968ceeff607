// Frequency engine: one 65,536-tag batch of one input, with logging off and
// with a log row made for every 1 us bin; the period-error histogram over a
// full store of 1,000,000 errors.

#include "FrequencyEngine.hpp"

#include <benchmark/benchmark.h>

#include <QList>

#include <vector>

using namespace qarn::zandrel::gui;

namespace {

constexpr int kBatchTags = 65'536;
constexpr int kBatches = 16;  // consecutive batches, replayed in a loop

// kBatches consecutive batches of input 0 with the given period; when the
// replay wraps the tag time goes back once, which the engine takes as a new
// segment (one dropped bin in kBatches).
std::vector<QList<UiTimeTag>> periodicBatches(qint64 periodPs) {
    std::vector<QList<UiTimeTag>> batches(kBatches);
    qint64 t = 0;
    for (auto& batch : batches) {
        batch.reserve(kBatchTags);
        for (int i = 0; i < kBatchTags; ++i) {
            batch.append(UiTimeTag{0, t + (i % 3 - 1) * 8});
            t += periodPs;
        }
    }
    return batches;
}

void runBatches(benchmark::State& state, FrequencyEngine& engine, qint64 periodPs) {
    const auto batches = periodicBatches(periodPs);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.onTagsBatch(batches[next]);
        next = (next + 1) % batches.size();
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
}

// 10 MHz input, 0.1 s bins, manual base: the per-tag path.
void BM_BatchLoggingOff(benchmark::State& state) {
    FrequencyEngine engine;
    FrequencyControls c;
    c.autoBase = false;
    c.baseHz = 10e6;
    engine.applyControls(c);
    engine.resetAll();
    runBatches(state, engine, 100'000);
}
BENCHMARK(BM_BatchLoggingOff)->Unit(benchmark::kMillisecond);

// 1 us bins; every completed bin becomes the ten texts of a log row. The
// argument is the input's period in ns: 100 gives 10 tags a bin, 500 the
// most rows a batch can hold (two tags a bin, 32,768 rows).
void BM_BatchLogRows(benchmark::State& state) {
    FrequencyEngine engine;
    FrequencyControls c;
    c.autoBase = false;
    c.baseHz = 1e9 / static_cast<double>(state.range(0));
    c.binSeconds = 1e-6;
    engine.applyControls(c);
    engine.resetAll();
    qint64 rows = 0;
    engine.binCompleted = [&rows](const FrequencyBinRecord& r) {
        benchmark::DoNotOptimize(frequencyLogRow(r));
        ++rows;
    };
    runBatches(state, engine, state.range(0) * 1000);
    state.counters["rows_per_batch"] =
        static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BatchLogRows)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// The histogram of a full store: 1,000,000 errors spread over +-10 ns, in
// the default 5 ns / 10 ps layout and in a 1 us half-range of 1 ps bins
// (widened to 200 ps).
void BM_PeriodHistogram(benchmark::State& state) {
    PeriodErrorRing ring(FrequencyEngine::kMaxPeriodErrors);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < FrequencyEngine::kMaxPeriodErrors + 12345; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ring.push(static_cast<qint64>(x % 20001) - 10000);
    }
    PeriodHistogram hist = periodHistogramLayout(state.range(0), state.range(1));
    for (auto _ : state) {
        fillPeriodHistogram(hist, ring);
        benchmark::DoNotOptimize(hist.largest);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ring.size()));
}
BENCHMARK(BM_PeriodHistogram)->Args({5000, 10})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
