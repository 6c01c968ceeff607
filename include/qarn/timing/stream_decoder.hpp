// Stream decoder: turns raw instrument stream bytes (raw64, delta32, packed
// delta) into time tags. Fed in pieces of any size; what cannot be decoded
// yet stays buffered, and the per-input time reconstruction carries across
// calls. Bad data is never an error: the decoder skips, resynchronises or
// drops its lock and goes on.
#pragma once

#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qarn::timing {

// The instrument's time-stamp period: a 32-bit count of 3333 ps cycles.
inline constexpr uint64_t kStreamPeriodPs = 3333ull << 32;  // 14,315,125,997,568
// Step between P and the next multiple of 2^41 (delta32 wrap correction).
inline constexpr uint64_t kDelta32WrapStepPs = 7ull * (1ull << 41) - kStreamPeriodPs;

struct PackedAlignment {
  uint64_t drop_bytes = 0;
  uint64_t bit_offset = 0;
  bool found = false;
};

namespace detail {
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
}  // namespace detail

class StreamDecoder {
 public:
  struct RawState {
    uint64_t last = 0;
    bool valid = false;
  };

  explicit StreamDecoder(const StreamFileHeader& h) : header(h), fine_lut(FineLut::default_table()) {
    if (header.delta_bits == 0) header.delta_bits = 16;
    if (header.quantum_ps == 0) header.quantum_ps = 8;
    quantum_shift = static_cast<uint32_t>(__builtin_ctz(header.quantum_ps));
  }

  // Appends the bytes and decodes by the header's format. A null pointer or
  // zero size decodes what is already buffered.
  std::vector<TimeTag> feed(const uint8_t* data, size_t size) {
    if (data && size) buffer.insert(buffer.end(), data, data + size);
    switch (header.format) {
      case Format::delta32: return feed_delta32();
      case Format::packed_delta: return feed_packed_delta();
      case Format::raw64: {
        std::vector<TimeTag> out;
        decode_raw64_buffer(out);
        return out;
      }
      default: return {};
    }
  }

  // raw64: decodes every whole word buffered, appending to `out`, and removes
  // the consumed bytes (fewer than 8 stay).
  void decode_raw64_buffer(std::vector<TimeTag>& out) {
    const bool raw_cf = detail::ascii_lowered(header.raw64_tag_format) == "raw_cf";
    const size_t used = raw_cf ? decode_raw64_words<true>(buffer.data(), buffer.size(), out)
                               : decode_raw64_words<false>(buffer.data(), buffer.size(), out);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }

  std::vector<TimeTag> feed_delta32();
  std::vector<TimeTag> feed_packed_delta();
  void consume_packed_records(uint64_t n);
  void drop_packed_lock();
  void packed_debug_log(const std::string& line) const;
  PackedAlignment probe_packed_alignment(int W, int R) const;

  // Newest decoded time over all inputs; inputs that have no time yet are
  // placed in the period nearest to it.
  bool newest_time(int64_t& out) const {
    bool have = false;
    int64_t best = 0;
    auto consider = [&](int64_t t) {
      if (!have || t > best) best = t;
      have = true;
    };
    for (int n = 0; n < 4; ++n) {
      if (raw_state[n].valid) consider(raw_time_of(n));
      if (d32_valid[n]) consider(d32_last[n]);
    }
    out = best;
    return have;
  }

  StreamFileHeader header;
  FineLut fine_lut;
  std::vector<uint8_t> buffer;
  uint64_t bit_offset = 0;
  std::array<RawState, 4> raw_state{};
  std::array<uint64_t, 4> raw_offset{};
  std::array<int64_t, 4> d32_last{};
  std::array<bool, 4> d32_valid{};
  bool d32_synced = false;
  uint32_t d32_phase = 0;
  uint32_t d32_base_low = 0;
  uint64_t d32_base = 0;
  bool d32_base_pending = false;
  uint64_t d32_overflow = 0;
  std::array<int64_t, 4> packed_last{};
  std::array<bool, 4> packed_has_time{};
  std::array<uint64_t, 4> packed_overflow{};
  uint32_t quantum_shift = 3;
  int32_t sync_chunks_left = 0;
  uint32_t sync_channel = 0;
  uint64_t sync_value = 0;
  uint32_t sync_bits = 0;
  int32_t pending_sync_channel = -1;
  int64_t pending_sync_time = 0;
  bool locked = false;
  mutable uint64_t debug_lines = 0;

 private:
  // Time of input n's last raw64 value, in ps, for either layout.
  int64_t raw_time_of(int n) const {
    const bool raw_cf = detail::ascii_lowered(header.raw64_tag_format) == "raw_cf";
    if (raw_cf) return static_cast<int64_t>((raw_state[n].last + raw_offset[n]) * 3333u);
    return static_cast<int64_t>(raw_state[n].last + raw_offset[n]);
  }

  // Wrap offset (a multiple of `period`, in the unit of `value`) that puts
  // the first value of an input nearest to `reference`, never below 0.
  static uint64_t nearest_period_offset(uint64_t value, int64_t reference, uint64_t period) {
    if (reference <= 0 || static_cast<uint64_t>(reference) <= value) return 0;
    const uint64_t ahead = static_cast<uint64_t>(reference) - value;
    uint64_t k = ahead / period;
    if (ahead - k * period > period / 2) ++k;
    return k * period;
  }

  template <bool RawCf>
  size_t decode_raw64_words(const uint8_t* data, size_t size, std::vector<TimeTag>& out) {
    constexpr uint64_t kMask = RawCf ? 0x9FFFE00000000000ull : 0x9FFFF00000000000ull;
    constexpr uint64_t kWant = RawCf ? 0x14B8600000000000ull : 0ull;
    constexpr uint64_t kPeriod = RawCf ? (1ull << 32) : kStreamPeriodPs;
    constexpr uint64_t kHalf = kPeriod / 2;
    out.reserve(out.size() + size / 8);
    const int64_t* lut = fine_lut.ps.data();
    const uint64_t lut_size = fine_lut.ps.size();
    size_t p = 0;
    while (p + 8 <= size) {
      const uint64_t w = detail::load_be64(data + p);
      if ((w & kMask) != kWant) {
        ++p;
        continue;
      }
      p += 8;
      const int n = static_cast<int>((w >> 61) & 3u);
      uint64_t v;
      if constexpr (RawCf) {
        v = (w >> 13) & 0xFFFFFFFFull;
      } else {
        v = w & 0xFFFFFFFFFFFull;  // below 2^44 < 2P: one subtraction reduces it
        if (v >= kStreamPeriodPs) v -= kStreamPeriodPs;
      }
      RawState& st = raw_state[n];
      if (st.valid) {
        if (v < st.last && st.last - v > kHalf) raw_offset[n] += kPeriod;
      } else {
        int64_t newest = 0;
        if (newest_time(newest)) {
          const int64_t ref = RawCf ? newest / 3333 : newest;
          raw_offset[n] = nearest_period_offset(v, ref, kPeriod);
        }
      }
      st.last = v;
      st.valid = true;
      int64_t t;
      if constexpr (RawCf) {
        t = static_cast<int64_t>((v + raw_offset[n]) * 3333u);
        const uint64_t f = w & 0x1FFFu;
        if (f < lut_size) t -= lut[f];
      } else {
        t = static_cast<int64_t>(v + raw_offset[n]);
      }
      out.push_back(TimeTag{static_cast<uint8_t>(n), t});
    }
    return p;
  }
};

inline std::vector<TimeTag> StreamDecoder::feed_delta32() {
  constexpr uint32_t kSyncWord = 0xEB5A55AAu;
  constexpr uint64_t k2p41 = 1ull << 41;
  std::vector<TimeTag> out;
  const uint8_t* data = buffer.data();
  const size_t size = buffer.size();
  out.reserve(size / 4);
  size_t pos = 0;

  auto clear_base = [&] {
    d32_base_low = 0;
    d32_base = 0;
    d32_base_pending = false;
    d32_overflow = 0;
  };
  auto lose_sync = [&] {
    d32_synced = false;
    d32_phase = 0;
    clear_base();
  };
  // X-correction of the instrument's P wrap: a step that passes X is the
  // wrap seen through the 2^41 time base.
  auto wrap_step = [](uint64_t step, int64_t last) -> uint64_t {
    if (step > kDelta32WrapStepPs) {
      const uint64_t e = step - kDelta32WrapStepPs;
      const uint64_t l = static_cast<uint64_t>(std::max<int64_t>(last, 0));
      if (e <= 10000000000ull || (l % kStreamPeriodPs) + e >= kStreamPeriodPs) return e;
    }
    return step;
  };
  // Places a time base relative to `last` (the input's last time, or the
  // newest time of any input for an input that has none). The base is the
  // instrument's clock, which runs modulo P, taken modulo 2^41, so it is
  // matched against `last` on that clock rather than on the unwrapped
  // timeline. Candidates on that clock are at least 2^41 - X apart (the
  // narrow gap sits at the wrap of P), so a window of that width starting
  // `back` before `last` holds at most one; without one, the nearest
  // candidate ahead is taken.
  constexpr int64_t kCandidateGap = static_cast<int64_t>(k2p41 - kDelta32WrapStepPs);
  auto place_base = [&](uint64_t b, int64_t last, int64_t back) -> int64_t {
    const uint64_t l = static_cast<uint64_t>(std::max<int64_t>(last, 0));
    const int64_t lw = static_cast<int64_t>(l % kStreamPeriodPs);
    const int64_t period = static_cast<int64_t>(kStreamPeriodPs);
    int64_t inside = 0, ahead = 0;
    bool have_inside = false, have_ahead = false;
    for (uint64_t cw = b; cw < kStreamPeriodPs; cw += k2p41) {
      int64_t step = static_cast<int64_t>(cw) - lw;
      if (step < -back) step += period;
      if (step >= -back && step < kCandidateGap - back) {
        inside = step;
        have_inside = true;
      }
      if (step >= 0 && (!have_ahead || step < ahead)) {
        ahead = step;
        have_ahead = true;
      }
    }
    return static_cast<int64_t>(l) + (have_inside ? inside : ahead);
  };
  // Own input: times only move forward, a small step back marks a bad base.
  constexpr int64_t kOwnBack = int64_t{1} << 36;
  // Another input's time: as likely before as after.
  constexpr int64_t kOtherBack = kCandidateGap / 2;

  for (;;) {
    if (!d32_synced) {
      size_t found = size;
      for (size_t j = pos; j + 4 <= size; ++j) {
        if (detail::load_be32(data + j) == kSyncWord) {
          found = j;
          break;
        }
      }
      if (found == size) {
        const size_t keep_from = std::max(pos, size > 3 ? size - 3 : size_t{0});
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep_from));
        return out;
      }
      pos = found + 4;
      d32_synced = true;
      d32_phase = 1;
      clear_base();
    }
    while (d32_synced && pos + 4 <= size) {
      const uint32_t w = detail::load_be32(data + pos);
      pos += 4;
      const uint32_t F = w >> 31;
      const uint32_t S = (w >> 29) & 3u;
      const uint32_t K = (w >> 25) & 15u;
      const uint32_t V = w & 0x1FFFFFFu;
      const bool control = F == 1 && K == 5;
      const bool is_sync = w == kSyncWord;
      if (is_sync) {
        clear_base();
        d32_phase = 1;
        continue;
      }
      if (d32_phase == 1) {
        if (control && S == 1) {
          d32_base_low = V;
          d32_phase = 2;
        } else {
          lose_sync();
        }
        continue;
      }
      if (d32_phase == 2) {
        if (control && S == 2 && V < (1u << 16)) {
          d32_base = (static_cast<uint64_t>(V) << 25) + d32_base_low;
          d32_base_pending = true;
          d32_overflow = 0;
          d32_base_low = 0;
          d32_phase = 0;
        } else {
          lose_sync();
        }
        continue;
      }
      // Phase 0.
      if (F == 0 && K == 10) {
        const int n = static_cast<int>(S);
        const uint64_t d = (d32_overflow << 25) + V;
        d32_overflow = 0;
        if (d32_base_pending) {
          const uint64_t b = d32_base % k2p41;
          int64_t t;
          if (!d32_valid[n]) {
            int64_t newest = 0;
            t = newest_time(newest) ? place_base(b, newest, kOtherBack) + static_cast<int64_t>(d)
                                    : static_cast<int64_t>(b + d);
          } else {
            const int64_t last = d32_last[n];
            t = place_base(b, last, kOwnBack) + static_cast<int64_t>(d);
            if (t <= last) {
              lose_sync();
              continue;
            }
          }
          d32_last[n] = t;
          d32_valid[n] = true;
          d32_base_pending = false;
          d32_base = 0;
          out.push_back(TimeTag{static_cast<uint8_t>(n), t});
        } else if (d32_valid[n]) {
          d32_last[n] += static_cast<int64_t>(wrap_step(d, d32_last[n]));
          out.push_back(TimeTag{static_cast<uint8_t>(n), d32_last[n]});
        }
        continue;
      }
      if (control && S == 3) continue;  // not the sync word: ignored
      if (control && S == 0 && V < (1u << 16)) {
        if (d32_base_pending) {
          lose_sync();
        } else {
          d32_overflow += V;
        }
        continue;
      }
      lose_sync();
    }
    if (d32_synced) break;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

}  // namespace qarn::timing

#include <qarn/timing/packed_delta.hpp>
