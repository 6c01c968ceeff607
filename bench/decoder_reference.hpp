// The decoders' yardstick, measured in the same program as they are: a plain
// loop over fixed-width 64-bit big-endian records (channel in the top two
// bits, time below) that writes the same 16-byte tags the decoders return,
// into storage reused from piece to piece, 1 MiB at a time. Each decoder
// row divides its own rate by this one, in bytes and in tags:
// "bytes/ref" and "tags/ref" (1.0 = as fast as the fixed-width loop).
#pragma once

#include <qarn/timing/types.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace bench_ref {

inline double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// 16 MiB of fixed-width records.
inline const std::vector<uint8_t>& records() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937_64 rng(3);
    std::vector<uint8_t> out(size_t{16} << 20);
    uint64_t t = 0;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      t += 1 + rng() % 200000;
      const uint64_t w = (rng() & 3u) << 62 | (t & ((uint64_t{1} << 62) - 1));
      const uint64_t be = __builtin_bswap64(w);
      std::memcpy(out.data() + i, &be, 8);
    }
    return out;
  }();
  return bytes;
}

// One pass over the records in pieces of `piece` bytes; returns the tags.
inline size_t decode_fixed(const std::vector<uint8_t>& bytes, size_t piece, std::vector<qarn::timing::TimeTag>& out) {
  size_t tags = 0;
  if (out.size() < piece / 8) out.resize(piece / 8);
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    const size_t n = std::min(piece, bytes.size() - pos) / 8;
    const uint8_t* p = bytes.data() + pos;
    qarn::timing::TimeTag* dst = out.data();
    for (size_t i = 0; i < n; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      w = __builtin_bswap64(w);
      dst[i] = qarn::timing::TimeTag{static_cast<uint8_t>(w >> 62), static_cast<int64_t>(w & ((uint64_t{1} << 62) - 1))};
    }
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    tags += n;
  }
  return tags;
}

struct Rate {
  double bytes_per_s = 0, tags_per_s = 0;
};

// The reference's best rate of five passes (one core, CPU time of this
// thread), measured once per program.
inline const Rate& reference() {
  static const Rate rate = [] {
    const auto& bytes = records();
    std::vector<qarn::timing::TimeTag> out;
    Rate best;
    for (int pass = 0; pass < 6; ++pass) {
      const double t0 = thread_cpu_seconds();
      const size_t tags = decode_fixed(bytes, size_t{1} << 20, out);
      const double s = thread_cpu_seconds() - t0;
      if (pass == 0 || s <= 0) continue;  // the first pass warms the pages up
      const Rate r{static_cast<double>(bytes.size()) / s, static_cast<double>(tags) / s};
      if (r.bytes_per_s > best.bytes_per_s) best = r;
    }
    return best;
  }();
  return rate;
}

// Sets a decoder row's ratios from what it decoded in `cpu_s` seconds of
// this thread's CPU time.
inline void set_ratios(benchmark::State& state, double bytes, double tags, double cpu_s) {
  if (cpu_s <= 0) return;
  const Rate& ref = reference();
  state.counters["bytes/ref"] = bytes / cpu_s / ref.bytes_per_s;
  state.counters["tags/ref"] = tags / cpu_s / ref.tags_per_s;
}

// The reference as a row of its own.
inline void fixed_width_reference(benchmark::State& state) {
  const auto& bytes = records();
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<qarn::timing::TimeTag> out;
  uint64_t tags = 0, fed = 0;
  for (auto _ : state) {
    tags += decode_fixed(bytes, piece, out);
    fed += bytes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(fed));
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
}

}  // namespace bench_ref
