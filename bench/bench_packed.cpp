// Packed-delta decoding speed: locked decoding fed in 1 MiB pieces, time to
// the first lock on a 64 KiB buffer behind a garbage prefix, the cost of
// one 1 MiB feed that never aligns, and random bytes that never align fed a
// few bytes at a time (a live read or a small reader chunk on a bad stream).
// Reports tags/s and bytes/s; the locked rows also their rates over that of
// a plain fixed-width 64-bit record loop measured in the same run
// (decoder_reference.hpp; the row fixed_width_reference).
//
// Synthetic profile (harder than the capture-payload rows of bench_files):
// exponential gaps on four random inputs, 60 ns apart on average ("dense":
// 240 ns per input, so about one record in ten is an overflow count before
// a longer gap) or 400 us ("sparse": an overflow count before most tags),
// a sync group per input every 1024 of its events.
//
// The USB FIFO link carries about 40 MB/s, some 16.8 million tags per second
// in the standard profile; the decoder must keep up with a wide margin on
// one core.
#include "decoder_reference.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

using namespace qarn::timing;
using qarn::sim::Event;

namespace {

// Events on four random inputs, `mean_gap_ps` apart on average.
std::vector<Event> bench_events(size_t count, double mean_gap_ps, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> gap(1.0 / mean_gap_ps);
  std::vector<Event> out;
  out.reserve(count);
  double t = 0;
  while (out.size() < count) {
    t += gap(rng);
    out.push_back({static_cast<uint8_t>(rng() % 4), static_cast<int64_t>(t)});
  }
  return out;
}

StreamFileHeader header_for(unsigned bits, Mode mode = Mode::external) {
  StreamFileHeader h;
  h.format = Format::packed_delta;
  h.delta_bits = static_cast<uint8_t>(bits);
  h.mode = mode;
  return h;
}

// About 16 MiB of stream per profile: dense (no overflow records) or sparse
// (an overflow record before most events).
const std::vector<uint8_t>& stream(unsigned bits, bool sparse) {
  static std::map<std::pair<unsigned, bool>, std::vector<uint8_t>> cache;
  auto& bytes = cache[{bits, sparse}];
  if (bytes.empty()) {
    qarn::sim::PackedConfig cfg;
    cfg.delta_bits = bits;
    const size_t count = (size_t{16} << 20) * 8 / (bits + 3) / (sparse ? 2 : 1);
    bytes = qarn::sim::encode_packed_delta(bench_events(count, sparse ? 400'000'000 : 60'000, bits), cfg);
  }
  return bytes;
}

// `reuse`: the tags go to one vector that is cleared and reused from call
// to call (feed_into), as a reader that hands them on can do.
void locked_decoding(benchmark::State& state, unsigned bits, bool sparse, bool reuse = false) {
  const auto& bytes = stream(bits, sparse);
  const size_t piece = static_cast<size_t>(state.range(0));
  uint64_t tags = 0, fed = 0;
  bench_ref::reference();  // measured before the decoder's clock starts
  const double cpu0 = bench_ref::thread_cpu_seconds();
  for (auto _ : state) {
    StreamDecoder decoder(header_for(bits));
    std::vector<TimeTag> reused;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
      if (reuse) {
        reused.clear();
        decoder.feed_into(bytes.data() + pos, std::min(piece, bytes.size() - pos), reused);
        tags += reused.size();
        benchmark::DoNotOptimize(reused.data());
        continue;
      }
      auto out = decoder.feed(bytes.data() + pos, std::min(piece, bytes.size() - pos));
      tags += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    fed += bytes.size();
  }
  bench_ref::set_ratios(state, static_cast<double>(fed), static_cast<double>(tags),
                        bench_ref::thread_cpu_seconds() - cpu0);
  state.SetBytesProcessed(static_cast<int64_t>(fed));
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
  // The path the blocks took (QARN_DECODE_PATH forces one); the other
  // profiles than 16 bits in 8 ps decode record by record on every path.
  state.SetLabel(std::string("path=") + decode_path_name(qarn::timing::detail::packed_path));
}

// One feed of a 64 KiB buffer: `range(0)` garbage bytes, then a clean stream.
void first_lock(benchmark::State& state, Mode mode) {
  const size_t garbage = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(garbage + 1);
  std::vector<uint8_t> buf(garbage);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const auto& clean = stream(16, false);
  buf.insert(buf.end(), clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>((64u << 10) - garbage));
  uint64_t tags = 0;
  for (auto _ : state) {
    StreamDecoder decoder(header_for(16, mode));
    auto out = decoder.feed(buf.data(), buf.size());
    if (!decoder.locked) state.SkipWithError("no lock");
    tags += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
}

// One feed of 1 MiB that never aligns: a raw64 stream, or random bytes.
void never_aligns(benchmark::State& state, bool raw64, Mode mode) {
  std::vector<uint8_t> buf;
  if (raw64) {
    buf = qarn::sim::encode_raw64_ps(bench_events((1u << 20) / 8, 60'000, 5));
  } else {
    std::mt19937_64 rng(6);
    buf.resize(1u << 20);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
  }
  for (auto _ : state) {
    StreamDecoder decoder(header_for(16, mode));
    auto out = decoder.feed(buf.data(), buf.size());
    if (decoder.locked || !out.empty()) state.SkipWithError("locked on data that is not packed delta");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

// Random bytes that never align, `range(1)` of them fed in pieces of
// `range(0)` bytes: every call searches for an alignment, so this is the
// cost of the search per byte that arrives while the decoder has no lock.
void unaligned_pieces(benchmark::State& state, Mode mode) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(1)));
  std::mt19937_64 rng(7);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    StreamDecoder decoder(header_for(16, mode));
    size_t tags = 0;
    for (size_t pos = 0; pos < buf.size(); pos += piece)
      tags += decoder.feed(buf.data() + pos, std::min(piece, buf.size() - pos)).size();
    if (decoder.locked || tags != 0) state.SkipWithError("locked on random bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

}  // namespace

// On a shared machine run with --benchmark_repetitions=5 and read the medians.
// Each row names the path its blocks took; QARN_DECODE_PATH=scalar, avx2,
// avx512 or avx512vbmi forces one (see stream_decoder.hpp).
BENCHMARK(bench_ref::fixed_width_reference)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(locked_decoding, w16_dense, 16u, false)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(locked_decoding, w16_sparse, 16u, true)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(locked_decoding, w16_dense_reused_output, 16u, false, true)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(locked_decoding, w12_dense, 12u, false)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(locked_decoding, w24_dense, 24u, false)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_lock, external, Mode::external)
    ->Arg(0)->Arg(1)->Arg(5)->Arg(17)->Arg(40)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(first_lock, internal, Mode::internal)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(never_aligns, raw64_external, true, Mode::external)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(never_aligns, random_external, false, Mode::external)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(never_aligns, random_internal, false, Mode::internal)->Unit(benchmark::kMicrosecond);
// 16 KiB stays below the size at which an unaligned buffer is cut; 256 KiB
// goes through several cuts.
BENCHMARK_CAPTURE(unaligned_pieces, external, Mode::external)
    ->Args({1, 16 << 10})->Args({7, 16 << 10})->Args({1, 256 << 10})->Args({7, 256 << 10})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unaligned_pieces, internal, Mode::internal)->Args({1, 16 << 10})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
