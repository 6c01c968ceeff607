// Decoder throughput for raw64 ("ps", "raw_cf") and delta32, fed in 1 MiB
// pieces and in awkward piece sizes. Reports bytes/s and tags/s, and each
// rate over that of a plain fixed-width 64-bit record loop measured in the
// same run (decoder_reference.hpp; the row fixed_width_reference).
// Synthetic profile: 2 million events on four random inputs, gaps of
// 1 .. 200,000 ps (no raw64 wrap; delta32 re-sends a time base every 4096
// tags and needs no overflow word).
#include "decoder_reference.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/encoders.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

using namespace qarn::timing;

namespace {

std::vector<qarn::sim::Event> bench_events(size_t count) {
  std::mt19937_64 rng(1);
  std::vector<qarn::sim::Event> out;
  int64_t t = 0;
  for (size_t i = 0; i < count; ++i) {
    t += 1 + static_cast<int64_t>(rng() % 200000);
    out.push_back({static_cast<uint8_t>(rng() % 4), t});
  }
  return out;
}

const std::vector<uint8_t>& stream_bytes(int kind) {
  static std::vector<uint8_t> cache[3];
  if (cache[kind].empty()) {
    const auto events = bench_events(2'000'000);
    if (kind == 0) {
      cache[0] = qarn::sim::encode_raw64_ps(events);
    } else if (kind == 1) {
      std::mt19937_64 rng(2);
      for (const auto& e : events) {
        const uint64_t cycles = static_cast<uint64_t>(e.time_ps) / 3333;
        qarn::sim::put_be64(cache[1], qarn::sim::raw64_cf_word(e.channel, static_cast<uint32_t>(cycles),
                                                               static_cast<uint32_t>(rng() % 180)));
      }
    } else {
      cache[2] = qarn::sim::encode_delta32(events);
    }
  }
  return cache[kind];
}

// `reuse`: the tags go to one vector that is cleared and reused from call
// to call (feed_into).
void run_decoder(benchmark::State& state, int kind, bool reuse = false) {
  const auto& bytes = stream_bytes(kind);
  const size_t piece = static_cast<size_t>(state.range(0));
  StreamFileHeader header;
  header.format = kind == 2 ? Format::delta32 : Format::raw64;
  header.raw64_tag_format = kind == 1 ? "raw_cf" : "ps";
  uint64_t tags = 0;
  uint64_t fed = 0;
  bench_ref::reference();  // measured before the decoder's clock starts
  const double cpu0 = bench_ref::thread_cpu_seconds();
  for (auto _ : state) {
    StreamDecoder decoder(header);
    std::vector<TimeTag> reused;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
      const size_t n = std::min(piece, bytes.size() - pos);
      if (reuse) {
        reused.clear();
        decoder.feed_into(bytes.data() + pos, n, reused);
        tags += reused.size();
        benchmark::DoNotOptimize(reused.data());
        continue;
      }
      auto out = decoder.feed(bytes.data() + pos, n);
      tags += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    fed += bytes.size();
  }
  bench_ref::set_ratios(state, static_cast<double>(fed), static_cast<double>(tags),
                        bench_ref::thread_cpu_seconds() - cpu0);
  state.SetBytesProcessed(static_cast<int64_t>(fed));
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
  // The path the decoder took: its vector blocks need AVX-512 (raw64 "ps":
  // F and BW; delta32: F, BW and VL); "raw_cf" words go word by word on
  // every path. QARN_DECODE_PATH forces a path (stream_decoder.hpp).
  bool wide = false;
#if QARN_RAW64_WIDE
  wide = kind == 0 ? detail::raw64_wide_blocks : kind == 2 ? detail::d32_wide_blocks : false;
#endif
  state.SetLabel(std::string("path=") + decode_path_name(decode_path) + (wide ? " (512-bit blocks)" : " (word by word)"));
}

}  // namespace

BENCHMARK(bench_ref::fixed_width_reference)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_decoder, raw64_ps, 0)->Arg(1 << 20)->Arg(4096)->Arg(7)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_decoder, raw64_raw_cf, 1)->Arg(1 << 20)->Arg(4096)->Arg(7)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_decoder, delta32, 2)->Arg(1 << 20)->Arg(4096)->Arg(7)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_decoder, raw64_ps_reused_output, 0, true)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_decoder, delta32_reused_output, 2, true)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
