// Coincidence counting and cross-correlation on 10 million tags over four
// inputs (2.5 MHz of uncorrelated events per input plus a correlated partner
// on input 1 for a tenth of input 0's events, 8 ps quantum), at 1 ns, 10 ns
// and 1 us windows. Live data arrives at up to 16 million tags per second;
// items_per_second is tags per second of one core.
#include <qarn/qarn_timing.h>
#include <qarn/timing/coincidence.hpp>
#include <qarn/timing/xcorr.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace qarn::timing;

namespace {

constexpr size_t kTags = 10'000'000;

// Tags in time order, as a capture delivers them.
const std::vector<TimeTag>& bench_tags() {
  static const std::vector<TimeTag> tags = [] {
    std::mt19937_64 rng(16);
    std::exponential_distribution<double> gap(1.0 / 100000.0);  // 10 MHz in total, 2.5 MHz per input
    std::normal_distribution<double> jitter(0.0, 50.0);
    std::vector<TimeTag> out;
    out.reserve(kTags + kTags / 40 + 8);
    double t = 0;
    while (out.size() < kTags) {
      t += gap(rng);
      const auto input = static_cast<uint8_t>(rng() % 4);
      const int64_t ps = static_cast<int64_t>(t) / 8 * 8;
      out.push_back({input, ps});
      if (input == 0 && rng() % 10 == 0)
        out.push_back({1, (ps + 2000 + static_cast<int64_t>(jitter(rng))) / 8 * 8});
    }
    out.resize(kTags);
    std::stable_sort(out.begin(), out.end(), [](const TimeTag& a, const TimeTag& b) { return a.time_ps < b.time_ps; });
    return out;
  }();
  return tags;
}

const std::vector<int64_t>& input_times(int input) {
  static std::vector<int64_t> times[4];
  if (times[input].empty())
    for (const auto& t : bench_tags())
      if (t.channel == input) times[input].push_back(t.time_ps);
  return times[input];
}

CoincidenceWindowConfig config_for(int64_t half_window_ps) {
  CoincidenceWindowConfig c;
  c.window_ps = {half_window_ps, half_window_ps, half_window_ps, half_window_ps};
  c.offset_ps = {0, -2000, 0, 0};
  return c;
}

// Whole analysis of the first `tags` tags: split by input, sort check, six
// pairs, four triples, the quadruple. The rate per tag stays flat from 1 M
// to 10 M tags: the working memory is reused from call to call and not
// zero-filled, also above the 4 M tags it keeps for batches.
void BM_AnalyzeCoincidences(benchmark::State& state) {
  const auto& all = bench_tags();
  const auto cfg = config_for(state.range(0));
  const size_t count = std::min(all.size(), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(analyze_coincidences(all.data(), count, cfg));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_AnalyzeCoincidences)
    ->ArgNames({"half_window_ps", "tags"})
    ->Args({500, 1000000})
    ->Args({500, 10000000})
    ->Args({5000, 10000000})
    ->Args({500000, 10000000})
    ->Unit(benchmark::kMillisecond);

// The same over 65536-tag batches, the capture loop's batch size: working
// memory is reused from batch to batch as in a live capture.
void BM_AnalyzeCoincidencesBatches(benchmark::State& state) {
  const auto& tags = bench_tags();
  const auto cfg = config_for(state.range(0));
  constexpr size_t kBatch = 65536;
  for (auto _ : state)
    for (size_t i = 0; i < tags.size(); i += kBatch)
      benchmark::DoNotOptimize(analyze_coincidences(tags.data() + i, std::min(kBatch, tags.size() - i), cfg));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_AnalyzeCoincidencesBatches)->Arg(500)->Arg(5000)->Arg(500000)->Unit(benchmark::kMillisecond);

// The six pair counts alone over the prepared per-input arrays.
void BM_PairCounts(benchmark::State& state) {
  const std::array<std::vector<int64_t>, 4> times{input_times(0), input_times(1), input_times(2), input_times(3)};
  const auto cfg = config_for(state.range(0));
  for (auto _ : state)
    for (const auto& pair : kCoincidencePairs)
      benchmark::DoNotOptimize(detail::count_coincidence_group(times, cfg, pair, 2));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTags));
}
BENCHMARK(BM_PairCounts)->Arg(500)->Arg(5000)->Arg(500000)->Unit(benchmark::kMillisecond);

// The exported sliding-window count over the same tags.
void BM_SlidingWindowCount(benchmark::State& state) {
  static const std::vector<zr_tag> tags = [] {
    std::vector<zr_tag> out;
    out.reserve(kTags);
    for (const auto& t : bench_tags()) out.push_back(to_zr_tag(t));
    return out;
  }();
  const int64_t offsets[4] = {0, -2000, 0, 0};
  qarn_analysis_coincidence_counts r;
  for (auto _ : state) {
    qarn_analysis_count_coincidences(tags.data(), tags.size(), state.range(0), offsets, 0, &r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tags.size()));
}
void BM_SlidingWindowCountBatches(benchmark::State& state) {
  static const std::vector<zr_tag> tags = [] {
    std::vector<zr_tag> out;
    out.reserve(kTags);
    for (const auto& t : bench_tags()) out.push_back(to_zr_tag(t));
    return out;
  }();
  const int64_t offsets[4] = {0, -2000, 0, 0};
  constexpr size_t kBatch = 65536;
  qarn_analysis_coincidence_counts r;
  for (auto _ : state)
    for (size_t i = 0; i < tags.size(); i += kBatch) {
      qarn_analysis_count_coincidences(tags.data() + i, std::min(kBatch, tags.size() - i), state.range(0), offsets, 0,
                                       &r);
      benchmark::DoNotOptimize(r);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_SlidingWindowCountBatches)->Arg(1000)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SlidingWindowCount)->Arg(1000)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Lag histogram of input 1 against input 0 (5 million tags), 16 ps bins over
// +-range.
void BM_XcorrHistogram(benchmark::State& state) {
  const auto& a = input_times(0);
  const auto& b = input_times(1);
  for (auto _ : state) benchmark::DoNotOptimize(xcorr_histogram(a, b, state.range(0), 16, 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_XcorrHistogram)->Arg(1000)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ExportedCrossCorrelation(benchmark::State& state) {
  const auto& a = input_times(0);
  const auto& b = input_times(1);
  uint64_t bins = 0;
  qarn_analysis_xcorr_bin_count(state.range(0), 16, &bins);
  std::vector<uint64_t> counts(bins);
  for (auto _ : state) {
    qarn_analysis_cross_correlation(a.data(), a.size(), b.data(), b.size(), state.range(0), 16, 0, counts.data(),
                                    nullptr, bins);
    benchmark::DoNotOptimize(counts.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_ExportedCrossCorrelation)->Arg(1000)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
