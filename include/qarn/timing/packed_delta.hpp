// Packed-delta decoding of StreamDecoder (included by stream_decoder.hpp).
//
// The instrument packs every event into a record of R = W + 3 bits (W =
// `delta_bits`, 16 in the standard profile), back to back with no byte
// alignment and no framing, most significant bit first: 2-bit input, a
// marker bit and a W-bit payload counted in quanta of 2^s ps. A plain record
// carries the input's delta since its previous event; a marked record
// carries an overflow count (units of 2^W quanta), or, with the all-ones
// payload A, opens a sync group whose next G records of the same input hold
// a 41-bit absolute time (the instrument's clock, which runs modulo
// P = 3333 x 2^32 ps), least significant chunk first.
//
// While unlocked, the decoder asks where records start (the search keeps its
// state between calls, so bytes that arrive a few at a time are not searched
// again and again); once locked it decodes every whole record buffered and
// keeps the bits of a trailing partial record for the next call. Any
// inconsistency drops the lock; the rest of the buffer is searched again in
// the same call.
#pragma once

#include <qarn/timing/stream_decoder.hpp>

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QARN_PACKED_WIDE 1
#else
#define QARN_PACKED_WIDE 0
#endif

namespace qarn::timing {
namespace detail {

// The most overflow an input may carry into a run of whole blocks
// (`units`: the fast limit in quanta): its first tag adds at most
// that, one folded count (below 2^16) and a payload, and stays within the
// limit. 0 when the limit leaves no room.
inline uint64_t packed_calm(uint64_t units) {
  return units >> 16 > 9 * 0xFFFFu ? (units >> 16) - 9 * 0xFFFFu : 0;
}

// The largest overflow count the four inputs carry.
inline uint64_t packed_most_carried(const uint64_t* ovf_io) {
  return std::max(std::max(ovf_io[0], ovf_io[1]), std::max(ovf_io[2], ovf_io[3]));
}

// Bit 2n + marker set where a record of input n with that marker (0 plain,
// 1 overflow) is refused by `plain_ok` or `ovf_ok`.
inline uint32_t packed_refused_kinds(uint32_t plain_ok, uint32_t ovf_ok) {
  uint32_t refuse = 0;
  for (unsigned n = 0; n < 4; ++n)
    refuse |= (((plain_ok >> n) & 1u) ^ 1u) << (2 * n) | (((ovf_ok >> n) & 1u) ^ 1u) << (2 * n + 1);
  return refuse;
}

// Bytes each alignment candidate decodes.
inline constexpr uint64_t kPackedProbeSpan = 65536;
// Without an alignment the decoder waits for this many bytes before it
// reports; a buffer above kPackedProbeSpan is then cut to this many bytes.
inline constexpr uint64_t kPackedKeepBytes = 4096;
// A wrapped delta or a sync may step an input back by at most 1 us.
inline constexpr uint64_t kPackedBackstepPs = 1'000'000;
// Records of different inputs come in time order; one more than 12 ms
// behind the newest tag shows a lock out of step (packed_out_of_order).
// An input whose overflow records went missing decodes short only until
// its next sync group, which comes before the input's first event 10 ms or
// more after its last one, so such an input lags by less than 10 ms and is
// not taken for lost bytes. Garbage times run apart by more within a few
// records.
inline constexpr uint64_t kPackedOrderSlackPs = 12'000'000'000;
// Internal mode: the calibration source never leaves an input silent for 1 s.
inline constexpr uint64_t kPackedPlausiblePs = 1'000'000'000'000;
// A step past X by no more than 10 ms is read as a wrap of P.
inline constexpr uint64_t kPackedWrapGuessPs = 10'000'000'000;
inline constexpr uint64_t kPackedDebugLineCap = 200;
// Probe windows (bytes) that re-probing after drops may cost in one call on
// top of the call's first probe; what is left waits for the next call.
inline constexpr uint64_t kPackedReprobeBudget = 8 * kPackedProbeSpan;

// Constants of one packed-delta profile, fixed per decoding call.
struct PackedProfile {
  unsigned W = 16;  // payload bits
  unsigned R = 19;  // record bits
  unsigned G = 3;   // chunks of a sync group (smallest count of W-bit chunks holding 41 bits)
  unsigned s = 3;   // quantum shift: a quantum is 2^s ps
  uint64_t A = 0xFFFF;    // all-ones payload: a marked record with it opens a sync group
  uint64_t M = 0;         // 2^(41+s) ps: the range of a delta or a sync value
  uint64_t L = 0;         // min(M, P): the period a sync value can place
  uint64_t X = 0;         // smallest multiple of M not below P, minus P: how a P wrap shows in a delta
  uint64_t fast_limit = 0;  // deltas up to this apply as they are (no wrap or plausibility rule)
  uint32_t active = 15;   // active input mask
  bool internal = false;  // internal calibration source: deltas and syncs are plausibility-checked
};

inline uint32_t packed_active_mask(const StreamFileHeader& h) {
  return h.channel_mask == 0 ? 15u : (h.channel_mask & 15u);
}

inline PackedProfile packed_profile(const StreamDecoder& d) {
  PackedProfile pp;
  pp.W = d.header.delta_bits;
  pp.R = pp.W + 3;
  pp.G = (pp.W + 40) / pp.W;
  pp.s = d.quantum_shift;
  pp.A = (uint64_t{1} << pp.W) - 1;
  pp.M = uint64_t{1} << (41 + pp.s);
  pp.L = std::min(pp.M, kStreamPeriodPs);
  pp.X = (kStreamPeriodPs + pp.M - 1) / pp.M * pp.M - kStreamPeriodPs;
  pp.fast_limit = pp.M / 2;
  if (pp.X != 0) pp.fast_limit = std::min(pp.fast_limit, pp.X);
  pp.active = packed_active_mask(d.header);
  pp.internal = d.header.mode == Mode::internal;
  if (pp.internal) pp.fast_limit = std::min(pp.fast_limit, kPackedPlausiblePs);
  return pp;
}

// Big-endian 64-bit window starting at byte `byte`, zero past the end.
inline uint64_t packed_load(const uint8_t* data, uint64_t size, uint64_t byte) {
  if (byte + 8 <= size) return load_be64(data + byte);
  uint64_t w = 0;
  for (uint64_t i = byte; i < size; ++i) w |= static_cast<uint64_t>(data[i]) << (56 - 8 * (i - byte));
  return w;
}

// The R-bit record starting at bit `bit` (R <= 34, so one window holds it).
inline uint64_t packed_record(const uint8_t* data, uint64_t size, uint64_t bit, unsigned R) {
  return (packed_load(data, size, bit >> 3) << (bit & 7)) >> (64 - R);
}

inline void append_piece(std::string& s, const char* text) { s += text; }
inline void append_piece(std::string& s, const std::string& text) { s += text; }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
void append_piece(std::string& s, T v) {
  s += std::to_string(v);
}
template <class... Args>
std::string packed_line(const Args&... args) {
  std::string s;
  (append_piece(s, args), ...);
  return s;
}

// Debug text is built only when it will be written.
inline bool packed_debug_on(const StreamDecoder& d) {
  return d.debug_lines < kPackedDebugLineCap && std::getenv("QARN_PACKED_DEBUG") != nullptr;
}

template <class... Args>
void packed_debug(const StreamDecoder& d, const Args&... args) {
  if (packed_debug_on(d)) d.packed_debug_log(packed_line(args...));
}

// Inputs whose next plain record may take the fast path: active, with a
// time and no pending sync, while no sync group is open.
inline uint32_t packed_plain_fast_mask(const StreamDecoder& d, const PackedProfile& pp) {
  if (d.sync_chunks_left != 0) return 0;
  uint32_t m = 0;
  for (unsigned n = 0; n < 4; ++n)
    if (d.packed_has_time[n] && d.pending_sync_channel != static_cast<int32_t>(n)) m |= 1u << n;
  return m & pp.active;
}

// Reference time for placing a sync value of input n: the input's own time,
// or, newer than that, the stream's trusted newest time (the epoch, and the
// inputs' times once this lock has held). The instrument sends records in
// time order, so a sync belongs to the period nearest the newest time.
inline bool packed_reference(const StreamDecoder& d, unsigned n, uint64_t& ref) {
  bool have = false;
  int64_t best = 0;
  auto consider = [&](int64_t t) {
    if (!have || t > best) best = t;
    have = true;
  };
  if (d.packed_has_time[n]) consider(d.packed_last[n]);
  if (d.packed_epoch_valid) consider(d.packed_epoch);
  if (d.packed_lock_held) {
    for (unsigned i = 0; i < 4; ++i)
      if (d.packed_has_time[i]) consider(d.packed_last[i]);
  }
  ref = best > 0 ? static_cast<uint64_t>(best) : 0;
  return have;
}

inline void packed_raise_epoch(StreamDecoder& d, int64_t t) {
  if (!d.packed_epoch_valid || t > d.packed_epoch) d.packed_epoch = t;
  d.packed_epoch_valid = true;
}

// The last chunk of input n's sync group arrived: place its time.
inline void complete_packed_sync(StreamDecoder& d, const PackedProfile& pp, unsigned n) {
  d.pending_sync_channel = static_cast<int32_t>(n);
  uint64_t t = ((d.sync_value & ((uint64_t{1} << 41) - 1)) << pp.s) % pp.L;
  uint64_t r = 0;
  if (packed_reference(d, n, r)) {
    // Nearest to r: within [r - L/2, r + L/2).
    t += r - r % pp.L;
    if (pp.L / 2 + t < r) t += pp.L;
    // A sync range shorter than P (quantum below 8 ps) cannot see the P wrap
    // itself; a step past X is that wrap.
    if (pp.M <= kStreamPeriodPs && r < t && pp.X != 0 && pp.X < t - r) {
      const uint64_t e = t - r - pp.X;
      if (e <= kPackedWrapGuessPs || r % kStreamPeriodPs + e >= kStreamPeriodPs) t = r + e;
    }
  }
  d.pending_sync_time = static_cast<int64_t>(t);
  d.sync_value = 0;
  d.sync_bits = 0;
}

enum class PackedOutcome { none, tag, drop };

// Every record that the fast path leaves: sync groups, the plain record that
// applies a sync, skipped records, deltas past the fast limit and every
// inconsistency. `drop` means the record drops the lock (the caller consumes
// it and drops); `tag` means `tag` holds the record's time tag.
inline PackedOutcome packed_slow_record(StreamDecoder& d, const PackedProfile& pp, uint64_t rec, uint64_t k,
                                        uint64_t N, TimeTag& tag) {
  const unsigned n = static_cast<unsigned>(rec >> (pp.W + 1));
  const bool marker = (rec >> pp.W) & 1u;
  const uint64_t payload = rec & pp.A;
  if (!((pp.active >> n) & 1u)) {
    if (packed_debug_on(d)) {
      char mask[8];
      std::snprintf(mask, sizeof mask, "%x", pp.active);
      d.packed_debug_log(packed_line("drop inactive ch=", n, " active_mask=0x", mask, " record=", k, " records=", N));
    }
    return PackedOutcome::drop;
  }
  if (d.sync_chunks_left >= 1) {
    if (n != d.sync_channel) {
      packed_debug(d, "drop sync channel mismatch ch=", n, " expected=", d.sync_channel, " record=", k,
                   " chunks_left=", d.sync_chunks_left);
      return PackedOutcome::drop;
    }
    if (marker) {
      packed_debug(d, "drop ovf in sync ch=", n, " record=", k, " chunks_left=", d.sync_chunks_left);
      return PackedOutcome::drop;
    }
    d.sync_value |= payload << d.sync_bits;
    d.sync_bits += pp.W;
    if (--d.sync_chunks_left == 0) complete_packed_sync(d, pp, n);
    return PackedOutcome::none;
  }
  if (marker) {
    if (payload == pp.A) {
      d.sync_channel = n;
      d.sync_value = 0;
      d.sync_bits = 0;
      d.sync_chunks_left = static_cast<int32_t>(pp.G);
      d.packed_overflow[n] = 0;
    } else {
      d.packed_overflow[n] += payload;
    }
    return PackedOutcome::none;
  }
  uint64_t delta = ((d.packed_overflow[n] << pp.W) + payload) << pp.s;
  d.packed_overflow[n] = 0;
  // Times are kept in unsigned arithmetic: a false lock on garbage may build
  // any value, and wrapping it must stay defined.
  if (d.pending_sync_channel == static_cast<int32_t>(n)) {
    const int64_t next = static_cast<int64_t>(static_cast<uint64_t>(d.pending_sync_time) + delta);
    if (d.packed_has_time[n]) {
      const int64_t prev = d.packed_last[n];
      const int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(next) - static_cast<uint64_t>(prev));
      if (prev < next) {
        if (pp.internal && static_cast<uint64_t>(next) - static_cast<uint64_t>(prev) > kPackedPlausiblePs) {
          packed_debug(d, "drop implausible sync delta ch=", n, " delta=", diff, " next=", next, " prev=", prev,
                       " record=", k);
          return PackedOutcome::drop;
        }
      } else if (prev == next) {
        packed_debug(d, "drop implausible sync delta ch=", n, " delta=", 0, " next=", next, " prev=", prev,
                     " record=", k);
        return PackedOutcome::drop;
      } else if (static_cast<uint64_t>(prev) - static_cast<uint64_t>(next) > kPackedBackstepPs) {
        packed_debug(d, "drop nonmonotonic sync ch=", n, " next=", next, " prev=", prev, " record=", k);
        return PackedOutcome::drop;
      } else if (pp.internal) {
        packed_debug(d, "drop implausible sync delta ch=", n, " delta=", diff, " next=", next, " prev=", prev,
                     " record=", k);
        return PackedOutcome::drop;
      }
      // A second sync of an input agrees with its running time.
      d.packed_lock_held = true;
    }
    d.packed_last[n] = next;
    d.packed_has_time[n] = true;
    d.pending_sync_channel = -1;
    d.pending_sync_time = 0;
    packed_raise_epoch(d, next);
  } else if (!d.packed_has_time[n]) {
    return PackedOutcome::none;  // no time yet: wait for the input's sync
  } else {
    const int64_t prev = d.packed_last[n];
    uint64_t step;
    if (pp.M / 2 < delta && delta <= pp.M && pp.M - delta <= kPackedBackstepPs) {
      step = delta - pp.M;  // wrapped once past the end of its range: a step back of at most 1 us
    } else {
      if (pp.X != 0 && pp.X < delta) {
        const uint64_t e = delta - pp.X;
        const uint64_t p = static_cast<uint64_t>(std::max<int64_t>(prev, 0)) % kStreamPeriodPs;
        if (e <= kPackedWrapGuessPs || p + e >= kStreamPeriodPs) delta = e;
      }
      if (pp.internal && delta > kPackedPlausiblePs) {
        packed_debug(d, "drop implausible delta ch=", n, " delta=", delta, " prev=", prev, " record=", k);
        return PackedOutcome::drop;
      }
      step = delta;
    }
    d.packed_last[n] = static_cast<int64_t>(static_cast<uint64_t>(prev) + step);
  }
  tag = TimeTag{static_cast<uint8_t>(n), d.packed_last[n]};
  return PackedOutcome::tag;
}

// Where the records of one segment lie: record 0 may be joined from the
// bytes kept by the previous call and the first new ones (`head`); the
// others follow from bit `bit` of data[0, size).
struct PackedSource {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t bit = 0;
  bool has_head = false;
  uint64_t head = 0;
};

struct PackedSegmentResult {
  bool lost = false;      // the lock was lost: a drop, or a discarded imbalanced batch
  uint64_t consumed = 0;  // records consumed (up to and with the one that dropped)
};

// The plain path's output: sized once to one tag per record, the tags
// written in place, then cut to what was produced.
struct PackedResizedTags {
  std::vector<TimeTag>& out;
  size_t first;
  TimeTag* dst;
  PackedResizedTags(std::vector<TimeTag>& o, uint64_t n) : out(o), first(o.size()) {
    out.resize(first + n);
    dst = out.data() + first;
  }
  void put(const TimeTag& tag) { *dst++ = tag; }
  void flush() { out.resize(static_cast<size_t>(dst - out.data())); }
};

// A tag at `t` lies more than the order slack behind `newer`.
inline bool packed_far_behind(int64_t newer, int64_t t) {
  return newer > t && static_cast<uint64_t>(newer) - static_cast<uint64_t>(t) > kPackedOrderSlackPs;
}

// Before every time: no order to keep yet.
inline constexpr int64_t kPackedNoTime = std::numeric_limits<int64_t>::min();

// Whether any of the n tags at p falls more than the slack behind the
// newest tag before it (`top` before p, kPackedNoTime: none); when none
// does, `top` becomes the newest time up to p + n. Tags come mostly in
// time order, so the test whether a tag is the newest is well predicted
// and most tags cost a load and a compare.
inline bool packed_any_far_behind_scalar(const TimeTag* p, size_t n, int64_t& top) {
  int64_t newest = top;
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = p[i].time_ps;
    if (t > newest)
      newest = t;
    else if (static_cast<uint64_t>(newest) - static_cast<uint64_t>(t) > kPackedOrderSlackPs)
      return true;
  }
  top = newest;
  return false;
}

// The bounds of a stretch look (packed_stretch_look): `newest` (given the
// top so far) becomes the newest of it and the inputs' running times after
// the stretch; true where the stretch must be asked tag by tag (bounds
// beyond the slack, or times that passed the sign's wrap).
inline bool packed_stretch_needs_look(const uint64_t* before, const uint64_t* after, uint32_t inputs,
                                      int64_t& newest) {
  int64_t oldest = std::numeric_limits<int64_t>::max();
  bool wrapped = false;
  for (unsigned n = 0; n < 4; ++n) {
    if (!((inputs >> n) & 1u)) continue;
    newest = std::max(newest, static_cast<int64_t>(after[n]));
    oldest = std::min(oldest, static_cast<int64_t>(before[n]));
    wrapped |= static_cast<int64_t>(after[n]) < static_cast<int64_t>(before[n]);
  }
  return wrapped || packed_far_behind(newest, oldest);
}

// The order check's first look at the tags [first, end) of `sink` that a
// stretch of blocks made, from the running times (last time plus collected
// overflow) of the inputs in `inputs` before the stretch (`before`) and
// after it (`after`): an input's times only grow within a run of blocks,
// so each of its tags in the stretch lies at or after its running time
// before it, and every tag before any of them at or before the newest of
// `top` and the running times after it. A stretch whose bounds lie within
// the slack holds no tag far behind; any other (or one whose times passed
// the sign's wrap) is asked tag by tag. Sets `top` and `spread` as
// packed_any_far_behind_scalar.
inline void packed_stretch_look(const uint64_t* before, const uint64_t* after, uint32_t inputs, TagAppender& sink,
                                size_t first, size_t end, int64_t& top, bool& spread) {
  if (spread || first == end) return;
  int64_t newest = top;
  if (packed_stretch_needs_look(before, after, inputs, newest))
    spread = packed_any_far_behind_scalar(sink.data() + first, end - first, top);
  else
    top = newest;
}

// Standard profile, locked: blocks of eight 19-bit records (19 bytes, so the
// records' bit offsets within a block are the same for every block: B, the
// offset of the first, is a constant here). A block whose records are all
// plain deltas of inputs in `plain_ok` (active, with a time, nothing
// pending, no group open) or overflow counts of inputs in `ovf_ok` is
// decoded without a branch per record, exactly as the per-record code
// decodes those records; a block with any other record, or one that starts
// with an overflow count so large that a delta could pass `fast_limit`
// (which the per-record code checks for a wrap), stops the run untouched. Returns the blocks decoded; block i reads p[19 i, 19 i + 25).
//
// The blocks take the order check's first look at their tags, every 32
// blocks (packed_stretch_look; `top` and `spread` as for the vector blocks).
template <unsigned B, unsigned S, size_t... J>
uint64_t packed16_blocks(const uint8_t* p, uint64_t blocks, int64_t* last_io, uint64_t* ovf_io, uint32_t plain_ok,
                         uint32_t ovf_ok, uint64_t fast_limit, TagAppender& sink, int64_t& top_io, bool& spread_io,
                         std::index_sequence<J...>) {
  constexpr unsigned kOff[8] = {(B + 19 * J)...};
  // Bit (2n + marker) set: a record of input n with that marker bit is
  // taken here (a marked one unless it is the all-ones sync start).
  uint32_t take = 0;
  for (unsigned n = 0; n < 4; ++n) take |= ((plain_ok >> n) & 1u) << (2 * n) | ((ovf_ok >> n) & 1u) << (2 * n + 1);
  // The times and overflow counts in a local copy: the tag stores cannot
  // touch them, so they stay in registers or in forwarded stores.
  int64_t last[4] = {last_io[0], last_io[1], last_io[2], last_io[3]};
  uint64_t ovf[4] = {ovf_io[0], ovf_io[1], ovf_io[2], ovf_io[3]};
  // While every overflow count is at most `calm`, no delta of the next
  // block (whose eight records add at most 8 x 0xFFFF to a count) can pass
  // fast_limit: the blocks need not check it.
  const uint64_t units = fast_limit >> S;  // quanta
  const uint64_t calm = packed_calm(units);
  constexpr unsigned kUnit = 16 + S;  // an overflow count's weight in ps, as a shift
  auto running = [&](uint64_t* now) {
    for (unsigned n = 0; n < 4; ++n) now[n] = static_cast<uint64_t>(last[n]) + (ovf[n] << kUnit);
  };
  // The order check's first look after every kStretch blocks (and at the
  // run's end), out of the blocks' own loop.
  constexpr uint64_t kStretch = 32;
  uint64_t before[4], after[4];
  uint64_t i = 0;
  bool stopped = false;
  while (!stopped && i < blocks) {
    running(before);
    const size_t first_tag = sink.size();
    const uint64_t end = std::min(blocks, i + kStretch);
    for (; i < end; ++i, p += 19) {
      const uint64_t r[8] = {((load_be64(p + kOff[J] / 8) << (kOff[J] % 8)) >> 45)...};
      const uint64_t other = ((((~take) >> (r[J] >> 16)) & 1u) | ...) | (((r[J] & 0x1FFFFu) == 0x1FFFFu) | ...) |
                             ((ovf[0] | ovf[1] | ovf[2] | ovf[3]) > calm);
      if (other != 0) {
        stopped = true;
        break;
      }
      TimeTag* w = sink.room(8);
      size_t c = 0;
      (
          [&] {
            const unsigned n = static_cast<unsigned>(r[J] >> 17);
            const uint64_t marked = (r[J] >> 16) & 1u;
            const uint64_t payload = r[J] & 0xFFFFu;
            const uint64_t keep = uint64_t{0} - marked;  // all ones for an overflow count
            const uint64_t o = ovf[n];
            const uint64_t delta = ((o << 16) + payload) << S;
            ovf[n] = (o + payload) & keep;
            const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(last[n]) + (delta & ~keep));
            last[n] = t;
            ::new (static_cast<void*>(w + c)) TimeTag{static_cast<uint8_t>(n), t};
            c += 1 - marked;
          }(),
          ...);
      sink.commit(c);
    }
    running(after);
    packed_stretch_look(before, after, plain_ok, sink, first_tag, sink.size(), top_io, spread_io);
  }
  for (int q = 0; q < 4; ++q) last_io[q] = last[q], ovf_io[q] = ovf[q];
  return i;
}

// The path the standard profile's blocks take (decode_path: the best the
// processor has, or the one QARN_DECODE_PATH forces). The results are the
// same on every path; tests set each path the processor has in turn.
inline DecodePath packed_path = decode_path;

// Calls f.template operator()<B>() for a bit offset B of 0..7, so that each
// block decoding is compiled for its offset.
template <class F>
decltype(auto) packed_at_offset(unsigned B, F&& f) {
  switch (B) {
    case 0: return f.template operator()<0>();
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    case 6: return f.template operator()<6>();
    default: return f.template operator()<7>();
  }
}

#if QARN_PACKED_WIDE
// GCC's vector intrinsics start some results from an undefined register,
// which it then reports as maybe used uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The vector blocks are compiled for their instruction sets function by
// function, so the build needs no -march: the AVX2 blocks (x86-64-v3), the
// 512-bit helpers and blocks without VBMI (AVX-512 F/BW/DQ/VL), and the same
// blocks with VBMI's byte permutes. A function may be inlined only into one
// whose set holds its own, so each set holds the one before it.
#define QARN_PACKED_AVX2_TARGET __attribute__((target("avx2,bmi2,popcnt")))
#define QARN_PACKED_512_TARGET \
  __attribute__((target("avx2,bmi2,popcnt,avx512f,avx512bw,avx512dq,avx512vl")))
#define QARN_PACKED_VBMI_TARGET \
  __attribute__((target("avx2,bmi2,popcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

// Whether the processor has the 512-bit blocks (with VBMI or without) and
// the order check's vector answer (packed_any_far_behind_wide).
inline bool packed_wide_supported() { return decode_path_supported(DecodePath::avx512); }

// Constant tables of the vector blocks: one record in each lane of a 512-bit
// register, eight records in 64-bit lanes (the blocks of eight) or sixteen
// in 32-bit lanes (the folded blocks; the AVX2 blocks take the first eight
// of those in a 256-bit register). Lane j (record j, at bit B + 19 j of
// the block) gets the four bytes from the record's first one, most
// significant first, in its upper four bytes: a left shift by the record's
// bit within its first byte then puts the record in the lane's top 19 bits.
// `bytes` picks them from the block's first 64 bytes (VBMI's permute over
// the whole register); `local` from a 16-byte window of the block loaded
// into each 128-bit lane, from byte `window[L]` for lane L (a byte shuffle
// within 128-bit lanes, which AVX2 and AVX-512 BW have; 0x80 gives zero).
template <unsigned B, typename Lane>
struct PackedLaneLayout {
  static constexpr unsigned kLanes = 64 / sizeof(Lane);
  static constexpr unsigned kWidth = sizeof(Lane);
  static constexpr unsigned kPerWindow = kLanes / 4;
  alignas(64) uint8_t bytes[64] = {};
  alignas(64) uint8_t local[64] = {};
  alignas(64) Lane shift[kLanes] = {};
  unsigned window[4] = {};
  constexpr PackedLaneLayout() {
    for (unsigned L = 0; L < 4; ++L) window[L] = (B + 19 * kPerWindow * L) / 8;
    for (unsigned j = 0; j < kLanes; ++j) {
      const unsigned o = B + 19 * j;
      shift[j] = o % 8;
      for (unsigned i = 0; i < kWidth; ++i) local[kWidth * j + i] = 0x80;
      for (unsigned i = kWidth - 4; i < kWidth; ++i) {
        bytes[kWidth * j + i] = static_cast<uint8_t>(o / 8 + kWidth - 1 - i);
        local[kWidth * j + i] = static_cast<uint8_t>(o / 8 + kWidth - 1 - i - window[j / kPerWindow]);
      }
    }
  }
};

struct PackedWideTables {
  // By k = 2n + marker: where a record's quanta go in its pair's lane (input
  // n & 1 in the upper half; an overflow count is worth 2^16 quanta).
  alignas(64) uint64_t pack[8] = {0, 16, 32, 48, 0, 16, 32, 48};
  alignas(64) uint64_t keys[4][8] = {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2},
                                     {3, 3, 3, 3, 3, 3, 3, 3}};
  // The pairs' totals (lane 7) into lanes 0..3, one input each.
  alignas(64) uint64_t totals[8] = {7, 7, 15, 15, 7, 7, 15, 15};
  alignas(64) uint64_t halves[8] = {0, 32, 0, 32, 0, 32, 0, 32};
  alignas(64) uint64_t one_hot[8] = {1, 2, 4, 8, 0, 0, 0, 0};
};
inline constexpr PackedWideTables kPackedWideTables{};

// Lane j of v plus the lanes before it.
QARN_PACKED_512_TARGET inline __m512i packed_wide_prefix(__m512i v) {
  const __m512i zero = _mm512_setzero_si512();
  v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 7));
  v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 6));
  return _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 4));
}

// Whether any of the n tags at p falls more than the slack behind the
// newest tag before it (the test of packed_out_of_order, which then says
// where), eight tags a vector: each lane's newest time before it is a prefix
// maximum over the lanes, carried from block to block. `top` is the newest
// time before p (kPackedNoTime: none yet) and, when no tag fell behind, the
// newest time up to p + n afterwards.
QARN_PACKED_512_TARGET inline bool packed_any_far_behind_wide(const TimeTag* p, size_t n, int64_t& top) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8);
  const __m512i times_of = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  const __m512i up1 = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
  const __m512i up2 = _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0);
  const __m512i up4 = _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0);
  const __m512i none = _mm512_set1_epi64(kPackedNoTime);
  const __m512i slack = _mm512_set1_epi64(static_cast<int64_t>(kPackedOrderSlackPs));
  __m512i carry = _mm512_set1_epi64(top);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i a = _mm512_loadu_si512(p + i);
    const __m512i b = _mm512_loadu_si512(p + i + 4);
    const __m512i t = _mm512_permutex2var_epi64(a, times_of, b);
    // Inclusive prefix maximum over the lanes, then the carry.
    __m512i m = _mm512_max_epi64(t, _mm512_mask_permutexvar_epi64(none, 0xFE, up1, t));
    m = _mm512_max_epi64(m, _mm512_mask_permutexvar_epi64(none, 0xFC, up2, m));
    m = _mm512_max_epi64(m, _mm512_mask_permutexvar_epi64(none, 0xF0, up4, m));
    m = _mm512_max_epi64(m, carry);
    // The newest before each lane: the carry for lane 0, else the lane below.
    const __m512i before = _mm512_mask_permutexvar_epi64(carry, 0xFE, up1, m);
    const __mmask8 behind = _mm512_cmpgt_epi64_mask(before, t) &
                            _mm512_cmpgt_epu64_mask(_mm512_sub_epi64(before, t), slack);
    if (behind) return true;
    carry = _mm512_permutexvar_epi64(_mm512_set1_epi64(7), m);
  }
  int64_t newest = _mm_cvtsi128_si64(_mm512_castsi512_si128(carry));
  for (; i < n; ++i) {
    const int64_t t = p[i].time_ps;
    if (packed_far_behind(newest, t)) return true;
    newest = std::max(newest, t);
  }
  top = newest;
  return false;
}

// The four 16-byte windows of a block (PackedLaneLayout::window), one in
// each 128-bit lane: what the byte shuffle picks the records from where
// there is no VBMI.
template <unsigned B, typename Lane>
QARN_PACKED_512_TARGET inline __m512i packed_wide_windows(const uint8_t* src) {
  static constexpr PackedLaneLayout<B, Lane> kLayout{};
  __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kLayout.window[0])));
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kLayout.window[1])), 1);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kLayout.window[2])), 2);
  return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kLayout.window[3])), 3);
}

// Lane j of v plus the lanes before it, over the eight 64-bit lanes of
// (lo, hi): hi's lanes follow lo's.
QARN_PACKED_AVX2_TARGET inline __m256i packed_avx2_prefix4(__m256i x) {
  x = _mm256_add_epi64(x, _mm256_slli_si256(x, 8));             // lane 1 += lane 0, lane 3 += lane 2
  const __m256i low_half = _mm256_permute4x64_epi64(x, 0x50);  // lanes 0, 0, 1, 1
  return _mm256_add_epi64(x, _mm256_blend_epi32(_mm256_setzero_si256(), low_half, 0xF0));
}
QARN_PACKED_AVX2_TARGET inline void packed_avx2_prefix(__m256i& lo, __m256i& hi) {
  lo = packed_avx2_prefix4(lo);
  hi = _mm256_add_epi64(packed_avx2_prefix4(hi), _mm256_permute4x64_epi64(lo, 0xFF));
}

// packed_any_far_behind_wide with AVX2: the newest and oldest time of each
// group of 16 tags, four tags a vector. A group whose oldest tag lies
// within the slack of the newest time before it or in it holds no tag far
// behind (the newest before any of its tags is at most that newest); any
// other group is asked tag by tag. Same answer and same `top`.
QARN_PACKED_AVX2_TARGET inline bool packed_any_far_behind_avx2(const TimeTag* p, size_t n, int64_t& top) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8);
  constexpr size_t kGroup = 16;
  int64_t newest = top;
  size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    __m256i hi = _mm256_set1_epi64x(kPackedNoTime);
    __m256i lo = _mm256_set1_epi64x(std::numeric_limits<int64_t>::max());
    for (size_t j = i; j < i + kGroup; j += 4) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 2));
      const __m256i t = _mm256_unpackhi_epi64(a, b);  // four times, in some order
      hi = _mm256_blendv_epi8(hi, t, _mm256_cmpgt_epi64(t, hi));
      lo = _mm256_blendv_epi8(lo, t, _mm256_cmpgt_epi64(lo, t));
    }
    alignas(32) int64_t h[4], l[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    const int64_t group_newest = std::max(std::max(newest, std::max(h[0], h[1])), std::max(h[2], h[3]));
    const int64_t group_oldest = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    if (!packed_far_behind(group_newest, group_oldest)) {
      newest = group_newest;
      continue;
    }
    for (size_t j = i; j < i + kGroup; ++j) {
      if (packed_far_behind(newest, p[j].time_ps)) return true;
      newest = std::max(newest, p[j].time_ps);
    }
  }
  for (; i < n; ++i) {
    if (packed_far_behind(newest, p[i].time_ps)) return true;
    newest = std::max(newest, p[i].time_ps);
  }
  top = newest;
  return false;
}

// packed_stretch_look for the AVX2 blocks, over the tags [first, end):
// `inputs` are the inputs with a tag among them, `before` and `after` the
// inputs' running times before and after the stretch. A stretch whose
// bounds lie within the slack passes; any other is asked tag by tag while
// it is in the cache.
QARN_PACKED_AVX2_TARGET inline void packed_avx2_stretch_look(const uint64_t* before, const uint64_t* after,
                                                             uint32_t inputs, const TimeTag* first,
                                                             const TimeTag* end, int64_t& top, bool& spread) {
  if (spread || first == end) return;
  int64_t newest = top;
  if (packed_stretch_needs_look(before, after, inputs, newest))
    spread = packed_any_far_behind_avx2(first, static_cast<size_t>(end - first), top);
  else
    top = newest;
}

// Bit n set where lane bits k = 2n (a plain record of input n) are set in
// any 32-bit lane of `seen`.
QARN_PACKED_AVX2_TARGET inline uint32_t packed_avx2_plain_inputs(__m256i seen) {
  alignas(32) uint32_t had[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(had), seen);
  uint32_t kinds = 0;
  for (uint32_t x : had) kinds |= x;
  uint32_t inputs = 0;
  for (unsigned n = 0; n < 4; ++n) inputs |= ((kinds >> (2 * n)) & 1u) << n;
  return inputs;
}

// By a mask of four 64-bit lanes: the 32-bit lane numbers that bring the
// lanes whose bit is set to the front, in order.
struct PackedCompact4 {
  alignas(32) uint32_t lanes[16][8] = {};
  constexpr PackedCompact4() {
    for (unsigned m = 0; m < 16; ++m) {
      unsigned at = 0;
      for (unsigned j = 0; j < 4; ++j)
        if ((m >> j) & 1u) lanes[m][2 * at] = 2 * j, lanes[m][2 * at + 1] = 2 * j + 1, ++at;
    }
  }
};
inline constexpr PackedCompact4 kPackedCompact4{};

// Four tags at w: inputs in the lanes of n, times in those of t.
QARN_PACKED_AVX2_TARGET inline void packed_avx2_put4(TimeTag* w, __m256i n, __m256i t) {
  const __m256i even = _mm256_unpacklo_epi64(n, t), odd = _mm256_unpackhi_epi64(n, t);  // tags 0, 2 and 1, 3
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_permute2x128_si256(even, odd, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 2), _mm256_permute2x128_si256(even, odd, 0x31));
}

// The end of a run of the vector block decoders: `i` blocks decoded from p0
// (block k at p0 + 19 k, its records from bit B), `now` each input's
// running time (its last time plus its collected overflow, in ps), bit n of
// `had_tag` set when a plain record of input n was decoded. Walking back
// from the end, an input's last time is its newest plain record's, and its
// overflow is what its records after that one collected; an input without
// a plain record keeps its last time and counts all it collected.
template <unsigned B, unsigned S>
inline void packed16_settle_run(const uint8_t* p0, uint64_t i, uint64_t had_tag, const uint64_t* now,
                                int64_t* last_io, uint64_t* ovf_io) {
  constexpr unsigned kUnit = 16 + S;  // an overflow count's weight in ps, as a shift
  uint64_t found = 0, after[4] = {0, 0, 0, 0};  // overflow after the last plain record
  for (uint64_t j = 8 * i; found != had_tag && j-- > 0;) {
    const uint64_t bit = B + 19 * (j % 8);
    const uint64_t rec = (load_be64(p0 + 19 * (j / 8) + bit / 8) << (bit % 8)) >> 45;
    const unsigned n = static_cast<unsigned>(rec >> 17);
    if ((found >> n) & 1u) continue;
    if ((rec >> 16) & 1u)
      after[n] += rec & 0xFFFFu;
    else
      found |= uint64_t{1} << n;
  }
  for (unsigned n = 0; n < 4; ++n) {
    if ((had_tag >> n) & 1u) {
      ovf_io[n] = after[n];
      last_io[n] = static_cast<int64_t>(now[n] - (after[n] << kUnit));
    } else {
      ovf_io[n] = (now[n] - static_cast<uint64_t>(last_io[n])) >> kUnit;
    }
  }
}

// packed16_blocks with AVX2 (x86-64-v3): the eight records of a block in
// the eight 32-bit lanes of one 256-bit register, then widened to 64-bit
// lanes (records 0-3 and 4-7) for the times. Each input's running time
// `cur` is its last time plus its collected overflow in ps (mod 2^64), as in
// packed16_blocks_wide: an overflow record adds payload << (16 + S), a
// plain one payload << S and its tag carries the sum, a prefix sum over the
// input's lanes in quanta. Inputs 0 and 1 share one prefix sum (input 1 in
// the upper halves of the lanes), 2 and 3 another, while the block's
// overflow counts together stay below 2^16 - 16 (an input's sum is then
// below 2^32); a block with larger counts stops the run untouched, as does
// a block with a record refused by `plain_ok` or `ovf_ok` or a sync start.
// The overflow collected over the run is bounded lane by lane so that no
// count can pass `calm`. The plain records' tags are packed to the front
// of records 0-3 and 4-7 and written four whole tags at a time. The
// order check's first look (`top` and `spread`, as for the 512-bit blocks)
// is taken every 32 blocks from the running times alone, outside the
// blocks' own work (packed_avx2_stretch_look); a stretch that spreads wider
// than the slack is asked tag by tag while it is in the cache. Returns the
// blocks decoded; block i reads p[19 i, 19 i + 25).
template <unsigned B, unsigned S>
QARN_PACKED_AVX2_TARGET uint64_t packed16_blocks_avx2(const uint8_t* p0, uint64_t blocks, int64_t* last_io,
                                                      uint64_t* ovf_io, uint32_t plain_ok, uint32_t ovf_ok,
                                                      uint64_t fast_limit, TagAppender& sink, int64_t& top_io,
                                                      bool& spread_io) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8 &&
                    std::endian::native == std::endian::little,
                "a tag is written as the channel word and the time word");
  constexpr unsigned kUnit = 16 + S;  // an overflow count's weight in ps, as a shift
  static constexpr PackedLaneLayout<B, uint32_t> kLayout{};
  static_assert(kLayout.window[0] == 0);
  constexpr unsigned kHigh = kLayout.window[1];  // records 4-7 lie in the window from this byte
  const uint64_t units = fast_limit >> S;        // quanta
  const uint64_t calm = packed_calm(units);
  const uint64_t start_max = packed_most_carried(ovf_io);
  if (blocks == 0 || start_max > calm) return 0;
  // Bit k (2n + marker) is set where a record of input n with that marker
  // is refused (the all-ones sync start is refused by its own test).
  const uint32_t refuse = packed_refused_kinds(plain_ok, ovf_ok);
  const __m256i v_refuse = _mm256_set1_epi32(static_cast<int>(refuse));
  const __m256i v_local = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLayout.local));
  const __m256i v_shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLayout.shift));
  const __m256i one32 = _mm256_set1_epi32(1);
  const __m256i one64 = _mm256_set1_epi64x(1);
  const __m256i two64 = _mm256_set1_epi64x(2);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i high_one = _mm256_set1_epi64x(int64_t{1} << 32);
  const __m256i halves = _mm256_set_epi64x(32, 0, 32, 0);
  const __m256i ovf_cap =
      _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>((calm - start_max) / 8, 0x3FFFFFFF)));
  alignas(32) uint64_t now[4] = {};
  for (unsigned n = 0; n < 4; ++n) now[n] = static_cast<uint64_t>(last_io[n]) + (ovf_io[n] << kUnit);
  __m256i cur = _mm256_load_si256(reinterpret_cast<const __m256i*>(now));  // lane n: input n's running time
  __m256i seen = _mm256_setzero_si256();       // lanes: bit k set where a record with that k was decoded
  __m256i collected = _mm256_setzero_si256();  // lanes: overflow counted in this run
  // Tags are written in place, up to `room` of them before the appender is
  // asked for more; never more than the records left can give.
  auto ask = [](uint64_t records_left) {
    return static_cast<size_t>(std::min<uint64_t>(TagAppender::kBlock, records_left));
  };
  size_t room = ask(8 * blocks), c = 0;
  TimeTag* w = sink.room(room);
  // Every block but the last is read in place (block i + 1 covers the
  // window's bytes past its own); the last one from a copy of its bytes.
  constexpr unsigned kUsed = (B + 19 * 7) / 8 + 4;
  alignas(32) uint8_t tail[32] = {};
  std::memcpy(tail, p0 + 19 * (blocks - 1), kUsed);
  // The order check's first look every kStretch blocks, from the inputs'
  // running times before and after the stretch (packed_avx2_stretch_look):
  // an input's times only grow within a run, so its tags in the stretch lie
  // between the two. `seen` covers the open stretch, `seen_run` the
  // stretches before it.
  constexpr uint64_t kStretch = 32;
  int64_t top = top_io;  // in locals: the tag stores might alias them
  bool spread = spread_io;
  const TimeTag* stretch_first = w;
  alignas(32) uint64_t before[4], after[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(before), cur);
  __m256i seen_run = _mm256_setzero_si256();
  auto stretch_look = [&](const TimeTag* end) QARN_PACKED_AVX2_TARGET {
    _mm256_store_si256(reinterpret_cast<__m256i*>(after), cur);
    packed_avx2_stretch_look(before, after, packed_avx2_plain_inputs(seen), stretch_first, end, top, spread);
    seen_run = _mm256_or_si256(seen_run, seen);
    seen = _mm256_setzero_si256();
    std::memcpy(before, after, sizeof before);
    stretch_first = end;
  };
  uint64_t i = 0;
  for (; i < blocks; ++i) {
    const uint8_t* const src = i + 1 < blocks ? p0 + 19 * i : tail;
    const __m256i raw =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kHigh)), 1);
    const __m256i r = _mm256_srli_epi32(_mm256_sllv_epi32(_mm256_shuffle_epi8(raw, v_local), v_shift), 13);
    const __m256i k = _mm256_srli_epi32(r, 16);
    const __m256i refused = _mm256_and_si256(_mm256_srlv_epi32(v_refuse, k), one32);
    const __m256i sync_start = _mm256_cmpeq_epi32(_mm256_and_si256(r, _mm256_set1_epi32(0x1FFFF)),
                                                  _mm256_set1_epi32(0x1FFFF));
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(refused, sync_start), _mm256_cmpgt_epi32(collected, ovf_cap));
    if (!_mm256_testz_si256(stop, stop)) break;
    const __m256i marked = _mm256_cmpeq_epi32(_mm256_and_si256(r, _mm256_set1_epi32(0x10000)),
                                              _mm256_set1_epi32(0x10000));
    const __m256i payload = _mm256_and_si256(r, _mm256_set1_epi32(0xFFFF));
    const __m256i counts = _mm256_and_si256(payload, marked);
    // A count of 2^13 or more: the block's counts together must stay below
    // 2^16 - 16 for the shared prefix sums.
    const __m256i big = _mm256_cmpgt_epi32(counts, _mm256_set1_epi32(0x1FFF));
    if (!_mm256_testz_si256(big, big)) {
      alignas(32) uint32_t cs[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(cs), counts);
      uint64_t total = 0;
      for (uint32_t x : cs) total += x;
      if (total >= 0xFFF0) break;
    }
    // Quanta: the payload, an overflow count's 2^16 times that.
    const __m256i quanta = _mm256_sllv_epi32(payload, _mm256_and_si256(_mm256_srli_epi32(r, 12), _mm256_set1_epi32(16)));
    const __m256i n32 = _mm256_srli_epi32(r, 17);
    const __m256i n_lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(n32));
    const __m256i n_hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(n32, 1));
    const __m256i place_lo = _mm256_slli_epi64(_mm256_and_si256(n_lo, one64), 5);  // 32 for inputs 1 and 3
    const __m256i place_hi = _mm256_slli_epi64(_mm256_and_si256(n_hi, one64), 5);
    const __m256i upper_lo = _mm256_cmpeq_epi64(_mm256_and_si256(n_lo, two64), two64);  // inputs 2 and 3
    const __m256i upper_hi = _mm256_cmpeq_epi64(_mm256_and_si256(n_hi, two64), two64);
    const __m256i q_lo = _mm256_sllv_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(quanta)), place_lo);
    const __m256i q_hi = _mm256_sllv_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(quanta, 1)), place_hi);
    __m256i a_lo = _mm256_andnot_si256(upper_lo, q_lo), a_hi = _mm256_andnot_si256(upper_hi, q_hi);
    __m256i b_lo = _mm256_and_si256(upper_lo, q_lo), b_hi = _mm256_and_si256(upper_hi, q_hi);
    packed_avx2_prefix(a_lo, a_hi);
    packed_avx2_prefix(b_lo, b_hi);
    const __m256i own_lo = _mm256_and_si256(_mm256_srlv_epi64(_mm256_blendv_epi8(a_lo, b_lo, upper_lo), place_lo), low32);
    const __m256i own_hi = _mm256_and_si256(_mm256_srlv_epi64(_mm256_blendv_epi8(a_hi, b_hi, upper_hi), place_hi), low32);
    // Each lane's input's running time: the 32-bit halves 2n and 2n + 1 of cur.
    const __m256i twice_lo = _mm256_slli_epi64(n_lo, 1), twice_hi = _mm256_slli_epi64(n_hi, 1);
    const __m256i pick_lo = _mm256_add_epi64(_mm256_or_si256(twice_lo, _mm256_slli_epi64(twice_lo, 32)), high_one);
    const __m256i pick_hi = _mm256_add_epi64(_mm256_or_si256(twice_hi, _mm256_slli_epi64(twice_hi, 32)), high_one);
    const __m256i t_lo = _mm256_add_epi64(_mm256_permutevar8x32_epi32(cur, pick_lo), _mm256_slli_epi64(own_lo, S));
    const __m256i t_hi = _mm256_add_epi64(_mm256_permutevar8x32_epi32(cur, pick_hi), _mm256_slli_epi64(own_hi, S));
    // The pairs' totals (lane 7) to inputs 0..3.
    const __m256i totals = _mm256_blend_epi32(_mm256_permute4x64_epi64(a_hi, 0xFF), _mm256_permute4x64_epi64(b_hi, 0xFF), 0xF0);
    cur = _mm256_add_epi64(cur, _mm256_slli_epi64(_mm256_and_si256(_mm256_srlv_epi64(totals, halves), low32), S));
    if (c + 8 > room) {
      sink.commit(c);
      room = ask(8 * (blocks - i));
      w = sink.room(room);
      c = 0;
    }
    // The plain records' tags, records 0-3 then 4-7, each four packed to
    // the front (a permute from kPackedCompact4) and written as four
    // whole tags; what follows the packed ones is written over later.
    const unsigned plain = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(marked))) & 0xFFu;
    const __m256i pick_first = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackedCompact4.lanes[plain & 15u]));
    const __m256i pick_last = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPackedCompact4.lanes[plain >> 4]));
    packed_avx2_put4(w + c, _mm256_permutevar8x32_epi32(n_lo, pick_first), _mm256_permutevar8x32_epi32(t_lo, pick_first));
    packed_avx2_put4(w + c + static_cast<unsigned>(__builtin_popcount(plain & 15u)),
                     _mm256_permutevar8x32_epi32(n_hi, pick_last), _mm256_permutevar8x32_epi32(t_hi, pick_last));
    c += static_cast<size_t>(__builtin_popcount(plain));
    seen = _mm256_or_si256(seen, _mm256_sllv_epi32(one32, k));
    collected = _mm256_add_epi32(collected, counts);
    if (i % kStretch == kStretch - 1) stretch_look(w + c);
  }
  stretch_look(w + c);
  top_io = top;
  spread_io = spread;
  sink.commit(c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(now), cur);
  const uint64_t had_tag = packed_avx2_plain_inputs(seen_run);  // bit n: a plain record of input n was decoded
  packed16_settle_run<B, S>(p0, i, had_tag, now, last_io, ovf_io);
  return i;
}

// By input n: the low 32 bits of 64-bit lane n (`add`), the 32-bit lanes
// that bring lane n to the upper half of the low 128 bits (`pick`), and n
// as a tag's channel word (`channel`).
struct PackedRunningTables {
  alignas(32) uint32_t add[4][8] = {};
  alignas(32) uint32_t pick[4][8] = {};
  alignas(16) uint64_t channel[4][2] = {};
  constexpr PackedRunningTables() {
    for (unsigned n = 0; n < 4; ++n) {
      add[n][2 * n] = 0xFFFFFFFFu;
      pick[n][2] = 2 * n;
      pick[n][3] = 2 * n + 1;
      channel[n][0] = n;
    }
  }
};
inline constexpr PackedRunningTables kPackedRunning{};

// Tags from staged plain records (input, quanta with any count folded in),
// one at a time: each adds its quanta to its input's running time (in ps;
// `now`, lane n of one 256-bit register while the tags are made) and the
// tag carries the sum. The additions form one chain of single vector adds,
// with no round trip through memory, and a tag costs a handful of
// instructions where prefix sums in vector lanes cost several times that.
// The order check's first look (`top`, `spread`, see packed16_blocks_wide)
// is taken on every 16 tags from the inputs' running times alone: each
// input's times only grow within a run, so every tag of the 16 lies at or
// after its input's time before them, and every tag before any of them at
// or before the newest running time after them; a stretch whose bounds lie
// within the slack holds no tag far behind, any other is asked tag by tag
// while it is in the cache. Returns bit n set where a tag of input n was
// made.
template <unsigned S>
QARN_PACKED_AVX2_TARGET inline uint32_t packed_staged_tags(const uint32_t* q, const uint32_t* in, unsigned count,
                                                           uint64_t* now, TimeTag* w, int64_t& top, bool& spread) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8 &&
                    std::endian::native == std::endian::little,
                "a tag is written as the channel word and the time word");
  constexpr unsigned kStretch = 16;
  const PackedRunningTables& tb = kPackedRunning;
  __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(now));
  uint32_t all = 0;
  for (unsigned g = 0; g < count; g += kStretch) {
    const unsigned end = std::min(count, g + kStretch);
    alignas(32) uint64_t before[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(before), cur);
    uint32_t inputs = 0;
    for (unsigned j = g; j < end; ++j) {
      const uint32_t n = in[j];
      const __m256i add = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(q[j])),
                                           _mm256_load_si256(reinterpret_cast<const __m256i*>(tb.add[n])));
      cur = _mm256_add_epi64(cur, _mm256_slli_epi64(add, S));
      const __m128i t = _mm256_castsi256_si128(
          _mm256_permutevar8x32_epi32(cur, _mm256_load_si256(reinterpret_cast<const __m256i*>(tb.pick[n]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + j),
                       _mm_blend_epi32(t, _mm_load_si128(reinterpret_cast<const __m128i*>(tb.channel[n])), 0x3));
      inputs |= 1u << n;
    }
    all |= inputs;
    if (spread) continue;
    alignas(32) uint64_t after[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(after), cur);
    // Bounds in the tags' signed times; a time that passed the sign's
    // wrap is asked for tag by tag.
    int64_t newest = top, oldest = std::numeric_limits<int64_t>::max();
    bool wrapped = false;
    for (unsigned n = 0; n < 4; ++n) {
      newest = std::max(newest, static_cast<int64_t>(after[n]));
      if ((inputs >> n) & 1u) {
        oldest = std::min(oldest, static_cast<int64_t>(before[n]));
        wrapped |= static_cast<int64_t>(after[n]) < static_cast<int64_t>(before[n]);
      }
    }
    if (wrapped || packed_far_behind(newest, oldest))
      spread = packed_any_far_behind_avx2(w + g, end - g, top);
    else
      top = newest;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(now), cur);
  return all;
}

// Tags from staged plain records (input, quanta with any count folded in),
// eight at a time: as in packed16_blocks_avx2, each input's times a prefix
// sum over its lanes, inputs 0 and 1 sharing one (1 in the upper halves of
// the 64-bit lanes), 2 and 3 another, while the group's counts together
// stay below 2^16 - 16; a group with larger counts goes tag by tag. `cur`
// holds each input's running time (lane n). Writes eight tags at w.
QARN_PACKED_AVX2_TARGET inline void packed_avx2_staged_tags(const uint32_t* q32, const uint32_t* n32, unsigned S,
                                                            __m256i& cur, TimeTag* w, __m256i& group_max,
                                                            __m256i& group_min) {
  const __m256i one64 = _mm256_set1_epi64x(1);
  const __m256i two64 = _mm256_set1_epi64x(2);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i quanta = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q32));
  const __m256i inputs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n32));
  const __m256i big = _mm256_cmpgt_epi32(_mm256_srli_epi32(quanta, 16), _mm256_set1_epi32(0x1FFF));
  bool paired = _mm256_testz_si256(big, big);
  if (!paired) {
    uint64_t total = 0;
    for (unsigned j = 0; j < 8; ++j) total += q32[j] >> 16;
    paired = total < 0xFFF0;
  }
  __m256i t_lo, t_hi;
  const __m256i n_lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(inputs));
  const __m256i n_hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(inputs, 1));
  if (paired) {
    const __m256i place_lo = _mm256_slli_epi64(_mm256_and_si256(n_lo, one64), 5);
    const __m256i place_hi = _mm256_slli_epi64(_mm256_and_si256(n_hi, one64), 5);
    const __m256i upper_lo = _mm256_cmpeq_epi64(_mm256_and_si256(n_lo, two64), two64);
    const __m256i upper_hi = _mm256_cmpeq_epi64(_mm256_and_si256(n_hi, two64), two64);
    const __m256i q_lo = _mm256_sllv_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(quanta)), place_lo);
    const __m256i q_hi = _mm256_sllv_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(quanta, 1)), place_hi);
    __m256i a_lo = _mm256_andnot_si256(upper_lo, q_lo), a_hi = _mm256_andnot_si256(upper_hi, q_hi);
    __m256i b_lo = _mm256_and_si256(upper_lo, q_lo), b_hi = _mm256_and_si256(upper_hi, q_hi);
    packed_avx2_prefix(a_lo, a_hi);
    packed_avx2_prefix(b_lo, b_hi);
    const __m256i own_lo =
        _mm256_and_si256(_mm256_srlv_epi64(_mm256_blendv_epi8(a_lo, b_lo, upper_lo), place_lo), low32);
    const __m256i own_hi =
        _mm256_and_si256(_mm256_srlv_epi64(_mm256_blendv_epi8(a_hi, b_hi, upper_hi), place_hi), low32);
    const __m256i high_one = _mm256_set1_epi64x(int64_t{1} << 32);
    const __m256i twice_lo = _mm256_slli_epi64(n_lo, 1), twice_hi = _mm256_slli_epi64(n_hi, 1);
    const __m256i pick_lo = _mm256_add_epi64(_mm256_or_si256(twice_lo, _mm256_slli_epi64(twice_lo, 32)), high_one);
    const __m256i pick_hi = _mm256_add_epi64(_mm256_or_si256(twice_hi, _mm256_slli_epi64(twice_hi, 32)), high_one);
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(S));
    t_lo = _mm256_add_epi64(_mm256_permutevar8x32_epi32(cur, pick_lo), _mm256_sll_epi64(own_lo, s));
    t_hi = _mm256_add_epi64(_mm256_permutevar8x32_epi32(cur, pick_hi), _mm256_sll_epi64(own_hi, s));
    const __m256i totals =
        _mm256_blend_epi32(_mm256_permute4x64_epi64(a_hi, 0xFF), _mm256_permute4x64_epi64(b_hi, 0xFF), 0xF0);
    const __m256i halves = _mm256_set_epi64x(32, 0, 32, 0);
    cur = _mm256_add_epi64(cur, _mm256_sll_epi64(_mm256_and_si256(_mm256_srlv_epi64(totals, halves), low32), s));
  } else {
    alignas(32) uint64_t now[4], t[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(now), cur);
    for (unsigned j = 0; j < 8; ++j) t[j] = now[n32[j]] += uint64_t{q32[j]} << S;
    cur = _mm256_load_si256(reinterpret_cast<const __m256i*>(now));
    t_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
    t_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 4));
  }
  const __m256i e0 = _mm256_unpacklo_epi64(n_lo, t_lo), o0 = _mm256_unpackhi_epi64(n_lo, t_lo);
  const __m256i e1 = _mm256_unpacklo_epi64(n_hi, t_hi), o1 = _mm256_unpackhi_epi64(n_hi, t_hi);
  __m256i* const d = reinterpret_cast<__m256i*>(w);
  _mm256_storeu_si256(d, _mm256_permute2x128_si256(e0, o0, 0x20));      // tags 0, 1
  _mm256_storeu_si256(d + 1, _mm256_permute2x128_si256(e0, o0, 0x31));  // tags 2, 3
  _mm256_storeu_si256(d + 2, _mm256_permute2x128_si256(e1, o1, 0x20));  // tags 4, 5
  _mm256_storeu_si256(d + 3, _mm256_permute2x128_si256(e1, o1, 0x31));  // tags 6, 7
  const __m256i newer = _mm256_blendv_epi8(t_lo, t_hi, _mm256_cmpgt_epi64(t_hi, t_lo));
  const __m256i older = _mm256_blendv_epi8(t_lo, t_hi, _mm256_cmpgt_epi64(t_lo, t_hi));
  group_max = _mm256_blendv_epi8(group_max, newer, _mm256_cmpgt_epi64(newer, group_max));
  group_min = _mm256_blendv_epi8(group_min, older, _mm256_cmpgt_epi64(group_min, older));
}

// packed16_folded_wide with AVX2: blocks of eight records (19 bytes) in the
// 32-bit lanes of a 256-bit register, each overflow count folded into the
// plain record of its input right after it, the plain records compacted
// (a permute whose lanes come from the plain records' mask through BMI2's
// bit deposit and extract) into a staging area, and the staged records made
// into tags eight at a time (packed_avx2_staged_tags). A block with any
// other record (a count followed by anything but a plain record of its
// input, a record refused by `plain_ok` or `ovf_ok`, a sync start) stops
// the run untouched; a count at the run's end goes to its input's overflow
// count. The run does not start while a count carried in could take a
// folded delta past `fast_limit`. The order check's first look is taken on
// every two groups of tags (`top` and `spread`, as for the blocks of eight).
// Returns the blocks decoded; block i reads p[19 i, 19 i + 25).
template <unsigned B, unsigned S>
QARN_PACKED_AVX2_TARGET uint64_t packed16_folded_avx2(const uint8_t* p0, uint64_t blocks, int64_t* last_io,
                                                      uint64_t* ovf_io, uint32_t plain_ok, uint32_t ovf_ok,
                                                      uint64_t fast_limit, TagAppender& sink, int64_t& top_io,
                                                      bool& spread_io) {
  constexpr unsigned kUnit = 16 + S;
  static constexpr PackedLaneLayout<B, uint32_t> kLayout{};
  constexpr unsigned kHigh = kLayout.window[1];
  const uint64_t units = fast_limit >> S;
  const uint64_t calm = packed_calm(units);
  const uint64_t start_max = packed_most_carried(ovf_io);
  if (blocks == 0 || calm == 0 || start_max > calm) return 0;
  const uint32_t refuse = packed_refused_kinds(plain_ok, ovf_ok);
  const __m256i v_refuse = _mm256_set1_epi32(static_cast<int>(refuse));
  const __m256i v_local = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLayout.local));
  const __m256i v_shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLayout.shift));
  const __m256i one32 = _mm256_set1_epi32(1);
  const __m256i rotate = _mm256_set_epi32(6, 5, 4, 3, 2, 1, 0, 7);  // lane j: lane j - 1
  const __m256i lane7 = _mm256_set1_epi32(7);
  alignas(32) uint64_t now[4] = {};
  for (unsigned n = 0; n < 4; ++n) now[n] = static_cast<uint64_t>(last_io[n]) + (ovf_io[n] << kUnit);
  uint32_t had_tag = 0;  // bit n: a tag of input n was made
  constexpr uint64_t kChunk = 16;
  constexpr unsigned kStage = 7 + 8 * kChunk + 8;
  static_assert(7 + 8 * kChunk <= TagAppender::kBlock);
  alignas(32) uint32_t stage_q[kStage];
  alignas(32) uint32_t stage_n[kStage];
  unsigned staged = 0;
  __m256i prev = _mm256_setzero_si256();    // the last block's records (lane 7: the record before the next block)
  __m256i carried = _mm256_setzero_si256();  // lanes all ones: that record is an overflow count
  constexpr unsigned kUsed = (B + 19 * 7) / 8 + 4;
  alignas(32) uint8_t tail[32] = {};
  std::memcpy(tail, p0 + 19 * (blocks - 1), kUsed);
  int64_t top = top_io;
  bool spread = spread_io;
  uint64_t i = 0;
  bool stopped = false;
  while (!stopped && i < blocks) {
    const uint64_t end = std::min(blocks, i + kChunk);
    for (; i < end; ++i) {
      const uint8_t* const src = i + 1 < blocks ? p0 + 19 * i : tail;
      const __m256i raw =
          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kHigh)), 1);
      const __m256i r = _mm256_srli_epi32(_mm256_sllv_epi32(_mm256_shuffle_epi8(raw, v_local), v_shift), 13);
      const __m256i marked =
          _mm256_cmpeq_epi32(_mm256_and_si256(r, _mm256_set1_epi32(0x10000)), _mm256_set1_epi32(0x10000));
      const __m256i before =
          _mm256_blend_epi32(_mm256_permutevar8x32_epi32(r, rotate), _mm256_permutevar8x32_epi32(prev, lane7), 0x01);
      const __m256i after_count = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(marked, rotate), carried, 0x01);
      const __m256i other_input = _mm256_xor_si256(
          _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_xor_si256(r, before), _mm256_set1_epi32(0x60000)),
                             _mm256_setzero_si256()),
          _mm256_set1_epi32(-1));
      const __m256i sync_start = _mm256_cmpeq_epi32(_mm256_and_si256(r, _mm256_set1_epi32(0x1FFFF)),
                                                    _mm256_set1_epi32(0x1FFFF));
      const __m256i refused = _mm256_and_si256(_mm256_srlv_epi32(v_refuse, _mm256_srli_epi32(r, 16)), one32);
      const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_or_si256(marked, other_input), after_count),
                                                           sync_start),
                                           refused);
      if (!_mm256_testz_si256(stop, stop)) {
        stopped = true;
        break;
      }
      // Quanta: the payload, and a count before it in the upper half.
      const __m256i quanta =
          _mm256_or_si256(_mm256_and_si256(r, _mm256_set1_epi32(0xFFFF)),
                          _mm256_and_si256(_mm256_slli_epi32(before, 16), after_count));
      const unsigned plain = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(marked))) & 0xFFu;
      // The plain lanes' numbers, in order, as the permute's lanes.
      const uint64_t wanted = _pext_u64(0x0706050403020100ull, _pdep_u64(plain, 0x0101010101010101ull) * 0xFF);
      const __m256i pick = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(wanted)));
      const __m256i inputs = _mm256_srli_epi32(r, 17);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage_q + staged), _mm256_permutevar8x32_epi32(quanta, pick));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage_n + staged), _mm256_permutevar8x32_epi32(inputs, pick));
      staged += static_cast<unsigned>(__builtin_popcount(plain));
      prev = r;
      carried = _mm256_permutevar8x32_epi32(marked, lane7);
    }
    TimeTag* const w = sink.room(staged);
    had_tag |= packed_staged_tags<S>(stage_q, stage_n, staged, now, w, top, spread);
    sink.commit(staged);
    staged = 0;
  }
  top_io = top;
  spread_io = spread;
  for (unsigned n = 0; n < 4; ++n) {
    if ((had_tag >> n) & 1u) {
      last_io[n] = static_cast<int64_t>(now[n]);
      ovf_io[n] = 0;
    }
  }
  if (_mm256_movemask_ps(_mm256_castsi256_ps(carried)) != 0) {
    alignas(32) uint32_t rec[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rec), prev);
    ovf_io[rec[7] >> 17] += rec[7] & 0xFFFFu;
  }
  return i;
}

// The 512-bit blocks, with VBMI and without (packed_delta_wide.hpp).
namespace packed_vbmi {
#define QARN_PACKED_WIDE_TARGET QARN_PACKED_VBMI_TARGET
#define QARN_PACKED_WIDE_VBMI 1
#include <qarn/timing/packed_delta_wide.hpp>
#undef QARN_PACKED_WIDE_TARGET
#undef QARN_PACKED_WIDE_VBMI
}  // namespace packed_vbmi
namespace packed_bw {
#define QARN_PACKED_WIDE_TARGET QARN_PACKED_512_TARGET
#define QARN_PACKED_WIDE_VBMI 0
#include <qarn/timing/packed_delta_wide.hpp>
#undef QARN_PACKED_WIDE_TARGET
#undef QARN_PACKED_WIDE_VBMI
}  // namespace packed_bw
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The blocks of the standard profile at bit offset B on `path`: the 512-bit
// blocks or the AVX2 blocks (then with the order check's first look, see
// packed16_blocks_wide; `top` and `spread` are left alone otherwise), or
// the scalar ones.
template <unsigned S>
uint64_t packed16_blocks_at(DecodePath path, unsigned B, const uint8_t* p, uint64_t blocks, int64_t* last,
                            uint64_t* ovf, uint32_t plain_ok, uint32_t ovf_ok, uint64_t fast_limit, TagAppender& sink,
                            [[maybe_unused]] int64_t& top, [[maybe_unused]] bool& spread) {
  return packed_at_offset(B, [&]<unsigned Off>() -> uint64_t {
#if QARN_PACKED_WIDE
    switch (path) {
      case DecodePath::avx512vbmi:
        return packed_vbmi::packed16_blocks_wide<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink,
                                                         top, spread);
      case DecodePath::avx512:
        return packed_bw::packed16_blocks_wide<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink, top,
                                                       spread);
      case DecodePath::avx2:
        return packed16_blocks_avx2<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink, top, spread);
      case DecodePath::scalar: break;
    }
#else
    (void)path;
#endif
    return packed16_blocks<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink, top, spread,
                                   std::make_index_sequence<8>{});
  });
}

#if QARN_PACKED_WIDE
// packed16_folded_wide at bit offset B, with VBMI or without.
template <unsigned S>
uint64_t packed16_folded_at(bool vbmi, unsigned B, const uint8_t* p, uint64_t blocks, int64_t* last, uint64_t* ovf,
                            uint32_t plain_ok, uint32_t ovf_ok, uint64_t fast_limit, TagAppender& sink, int64_t& top,
                            bool& spread) {
  return packed_at_offset(B, [&]<unsigned Off>() -> uint64_t {
    if (vbmi)
      return packed_vbmi::packed16_folded_wide<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink, top,
                                                       spread);
    return packed_bw::packed16_folded_wide<Off, S>(p, blocks, last, ovf, plain_ok, ovf_ok, fast_limit, sink, top,
                                                   spread);
  });
}
#endif


// The instrument sends its records in time order over all inputs. Bytes
// lost from the stream leave a lock on a false alignment that rarely meets
// an inconsistency (with every input active, any record is a valid one):
// its deltas and overflow counts are garbage, and the inputs' times run
// apart within a few records. So a tag more than kPackedOrderSlackPs behind the newest
// tag before it (of any input, this lock's times before the call included)
// shows records out of step. Returns the index in out[first_tag, end) of
// the first tag more than kPackedOrderSlackPs ahead of the one that fell
// behind (the first one out of step: the tags from there on are garbage;
// first_tag when the time ahead came before the call) and in `late` the
// index of the tag that fell behind; out.size() when every tag keeps the
// order.
inline size_t packed_out_of_order(const std::vector<TimeTag>& out, size_t first_tag, bool have_newest,
                                  int64_t newest, size_t& late) {
  const int64_t before = newest;
  const bool had_before = have_newest;
  for (size_t i = first_tag; i < out.size(); ++i) {
    const int64_t t = out[i].time_ps;
    if (!have_newest || t > newest) {
      newest = t;
      have_newest = true;
    } else if (packed_far_behind(newest, t)) {
      late = i;
      if (had_before && packed_far_behind(before, t)) return first_tag;
      size_t j = first_tag;
      while (!packed_far_behind(out[j].time_ps, t)) ++j;  // stops at the latest at `newest`'s tag
      return j;
    }
  }
  late = out.size();
  return out.size();
}

// What decides whether a record gives a tag under a lock: the inputs with
// a time, the open sync group and the input whose sync waits for its plain
// record.
struct PackedTagState {
  std::array<bool, 4> has_time{};
  int32_t sync_chunks_left = 0;
  int32_t pending_sync_channel = -1;
};

// The index of the record of `src` that gave its tag number `tag` (both
// counted from this segment's start, under the state `st` at that start),
// as the decoding gave them. Overflow records, sync groups and the records
// of an input still waiting for its sync give none, so in a stream of
// sparse inputs a tag's record lies well past its number: the records up to
// a tag that fell out of order are found here, not counted. N when the
// records give fewer tags (not reached by the caller).
inline uint64_t packed_record_of_tag(const PackedProfile& pp, const PackedSource& src, uint64_t N,
                                     PackedTagState st, size_t tag) {
  size_t tags = 0;
  for (uint64_t k = 0; k < N; ++k) {
    const uint64_t bit = src.bit + (src.has_head ? k - 1 : k) * pp.R;
    const uint64_t rec = src.has_head && k == 0 ? src.head : packed_record(src.data, src.size, bit, pp.R);
    const unsigned n = static_cast<unsigned>(rec >> (pp.W + 1));
    const bool marker = (rec >> pp.W) & 1u;
    if (st.sync_chunks_left >= 1) {
      if (--st.sync_chunks_left == 0) st.pending_sync_channel = static_cast<int32_t>(n);
      continue;
    }
    if (marker) {
      if ((rec & pp.A) == pp.A) st.sync_chunks_left = static_cast<int32_t>(pp.G);
      continue;
    }
    if (st.pending_sync_channel == static_cast<int32_t>(n)) {
      st.pending_sync_channel = -1;
      st.has_time[n] = true;
    } else if (!st.has_time[n]) {
      continue;
    }
    if (tags++ == tag) return k;
  }
  return N;
}

// Decodes the N whole records of `src` under the current lock, tags to
// `sink` (flushed before return). The records up to a drop are consumed
// either way (the caller removes them). FixedW 0 reads W and the quantum
// shift from the profile; the standard profile (16 bits, 8 ps) passes them
// as constants so the compiler folds the field shifts. Fast adds the block
// decoding of the standard profile; every record it leaves goes through the
// same per-record code as in the plain path.
template <unsigned FixedW, unsigned FixedS, bool Fast, class Sink>
PackedSegmentResult decode_packed_records(StreamDecoder& d, const PackedProfile& pp, const PackedSource& src,
                                          uint64_t N, Sink& sink, std::vector<TimeTag>& out, size_t first_tag) {
  const unsigned W = FixedW != 0 ? FixedW : pp.W;
  const unsigned R = W + 3;
  const uint64_t A = (uint64_t{1} << W) - 1;
  const uint64_t marker_bit = uint64_t{1} << W;
  const unsigned s = FixedW != 0 ? FixedS : pp.s;
  const uint64_t fast_limit = pp.fast_limit;
  const uint8_t* data = src.data;
  const uint64_t size = src.size;
  // Per-input times and overflow counts live in locals on the fast path and
  // go back to the decoder around every other record.
  int64_t last[4];
  uint64_t ovf[4];
  auto load = [&] {
    for (int i = 0; i < 4; ++i) last[i] = d.packed_last[i], ovf[i] = d.packed_overflow[i];
  };
  auto store = [&] {
    for (int i = 0; i < 4; ++i) d.packed_last[i] = last[i], d.packed_overflow[i] = ovf[i];
  };
  // plain_ok: inputs whose plain record applies a delta (active, with a time,
  // no pending sync, no group open); plain_bare: those of them without
  // overflow collected; ovf_ok: inputs whose overflow records just add up.
  uint32_t plain_ok = 0, plain_bare = 0, ovf_ok = 0;
  auto masks = [&] {
    plain_ok = packed_plain_fast_mask(d, pp);
    plain_bare = plain_ok;
    for (unsigned i = 0; i < 4; ++i)
      if (ovf[i] != 0) plain_bare &= ~(1u << i);
    ovf_ok = d.sync_chunks_left == 0 ? pp.active : 0;
  };
  load();
  masks();
  // The newest time of this lock before the call (the order check below).
  bool have_newest = false;
  int64_t newest = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (d.packed_has_time[i] && (!have_newest || last[i] > newest)) newest = last[i], have_newest = true;
  // The inputs' times and the epoch before the call: where a break is found,
  // those that kept the order name the time before it.
  const std::array<int64_t, 4> last_before = d.packed_last;
  const std::array<bool, 4> has_before = d.packed_has_time;
  const PackedTagState tag_state_before{d.packed_has_time, d.sync_chunks_left, d.pending_sync_channel};
  const bool epoch_valid_before = d.packed_epoch_valid;
  const int64_t epoch_before = d.packed_epoch;
  // One record; true when it drops the lock.
  auto record = [&](uint64_t rec, uint64_t k) __attribute__((always_inline)) {
    const unsigned n = static_cast<unsigned>(rec >> (W + 1));
    const uint64_t payload = rec & A;
    if (!(rec & marker_bit)) {
      if ((plain_bare >> n) & 1u) {
        // In the standard profile one record's delta (below 2^31 ps for
        // any 16-bit quantum) is always within fast_limit.
        const uint64_t delta = payload << s;
        if (FixedW == 16 || delta <= fast_limit) {
          const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(last[n]) + delta);
          last[n] = t;
          sink.put(TimeTag{static_cast<uint8_t>(n), t});
          return false;
        }
      } else if ((plain_ok >> n) & 1u) {
        const uint64_t delta = ((ovf[n] << W) + payload) << s;
        if (delta <= fast_limit) {
          const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(last[n]) + delta);
          last[n] = t;
          ovf[n] = 0;
          plain_bare |= 1u << n;
          sink.put(TimeTag{static_cast<uint8_t>(n), t});
          return false;
        }
      }
    } else if (((ovf_ok >> n) & 1u) && payload != A) {
      ovf[n] += payload;
      if (ovf[n] != 0) plain_bare &= ~(1u << n);
      return false;
    }
    store();
    TimeTag tag;
    const PackedOutcome r = packed_slow_record(d, pp, rec, k, N, tag);
    if (r == PackedOutcome::drop) return true;
    if (r == PackedOutcome::tag) sink.put(tag);
    load();
    masks();
    return false;
  };

  uint64_t k = 0;
  bool dropped = false;
  const uint64_t k0 = src.has_head && N > 0 ? 1 : 0;
  if (k0) {
    dropped = record(src.head, 0);
    k = 1;
  }
  // Records whose 8-byte window lies inside the data are read in place;
  // the last few through a zero-padded load.
  uint64_t n_direct = k0;
  if (size >= 8 && 8 * (size - 8) + 7 >= src.bit)
    n_direct = std::min(N, k0 + (8 * (size - 8) + 7 - src.bit) / R + 1);
  uint64_t bit = src.bit;
  // The order check (below) in two looks. On every path the first look
  // asks whether any tag is far behind the newest before it: the blocks
  // answer for their own tags as they decode them (by groups, see
  // packed16_blocks_wide, or from the inputs' running times, see
  // packed_stretch_look), and the tags between their runs are asked by
  // the path's packed_any_far_behind_* while they are still in the cache.
  // `top` is the newest time of the tags asked so far (or a time no older),
  // `checked` the end of those tags, and `spread` that some may be far
  // behind. Only then does the second look find where, tag by tag.
  const DecodePath path = packed_path;
  // Every path's blocks take the order check's first look.
  auto any_far_behind = [path](const TimeTag* p, size_t n, int64_t& newest) {
#if QARN_PACKED_WIDE
    if (path == DecodePath::avx2) return packed_any_far_behind_avx2(p, n, newest);
    if (path >= DecodePath::avx512) return packed_any_far_behind_wide(p, n, newest);
#else
    (void)path;
#endif
    return packed_any_far_behind_scalar(p, n, newest);
  };
#if QARN_PACKED_WIDE
  const bool wide = path >= DecodePath::avx512;
#else
  constexpr bool wide = false;
#endif
  int64_t top = have_newest ? newest : kPackedNoTime;
  [[maybe_unused]] size_t checked = first_tag;
  [[maybe_unused]] bool spread = false;
  [[maybe_unused]] bool fold = false;
  [[maybe_unused]] uint64_t judge_at = 0;
  if constexpr (Fast && FixedW == 16) {
    while (!dropped && k + 8 <= n_direct) {
      if (!spread) {
        spread = any_far_behind(out.data() + checked, sink.size() - checked, top);
        checked = sink.size();
      }
#if QARN_PACKED_WIDE
      // Where overflow counts are common (long gaps), each right before its
      // input's delta, they fold into the tags; the blocks of eight take
      // what the folded blocks leave, and streams with few counts, which
      // they decode faster. Whether counts are common is judged from 32
      // records every few thousand.
      if ((wide || path == DecodePath::avx2) && k >= judge_at && k + 32 <= n_direct) {
        unsigned counts = 0;
        for (uint64_t j = 0, b = bit; j < 32; ++j, b += 19)
          counts += static_cast<unsigned>((load_be64(data + (b >> 3)) >> (61 - (b & 7))) & 1u);
        fold = counts >= 8;
        judge_at = k + 4096;
      }
      if (path == DecodePath::avx2 && fold) {
        const uint64_t folded = packed_at_offset(static_cast<unsigned>(bit & 7), [&]<unsigned Off>() -> uint64_t {
          return packed16_folded_avx2<Off, FixedS>(data + (bit >> 3), (n_direct - k) / 8, last, ovf, plain_ok,
                                                   ovf_ok, fast_limit, sink, top, spread);
        });
        checked = sink.size();
        k += 8 * folded;
        bit += 152 * folded;
      }
      if (wide && fold && k + 16 <= n_direct) {
        const uint64_t folded = packed16_folded_at<FixedS>(path == DecodePath::avx512vbmi, static_cast<unsigned>(bit & 7),
                                                           data + (bit >> 3), (n_direct - k) / 16, last, ovf, plain_ok,
                                                           ovf_ok, fast_limit, sink, top, spread);
        checked = sink.size();
        k += 16 * folded;
        bit += 304 * folded;
      }
#endif
      const uint64_t blocks = packed16_blocks_at<FixedS>(path, static_cast<unsigned>(bit & 7), data + (bit >> 3),
                                                         (n_direct - k) / 8, last, ovf, plain_ok, ovf_ok, fast_limit,
                                                         sink, top, spread);
      checked = sink.size();
      k += 8 * blocks;
      bit += 152 * blocks;
      plain_bare = plain_ok;
      for (unsigned i = 0; i < 4; ++i)
        if (ovf[i] != 0) plain_bare &= ~(1u << i);
      if (k + 8 > n_direct) break;
      // A block with some other record: its records one at a time.
      for (unsigned j = 0; j < 8 && !dropped; ++j, ++k, bit += R)
        dropped = record((load_be64(data + (bit >> 3)) << (bit & 7)) >> (64 - R), k);
    }
  }
  for (; k < n_direct && !dropped; ++k, bit += R)
    dropped = record((load_be64(data + (bit >> 3)) << (bit & 7)) >> (64 - R), k);
  for (; k < N && !dropped; ++k, bit += R) dropped = record(packed_record(data, size, bit, R), k);
  sink.flush();
  // Records out of step (see packed_out_of_order): the lock is dropped, the
  // tags from the first one out of step on are discarded, and the records
  // are consumed up to and with the one of the tag that fell behind, so
  // that the search goes on close behind the lost bytes (never before them:
  // the tags before the gap would be handed out again).
  size_t late = 0;
  // A group of blocks that spread wider than the slack is often only a
  // sparse stream (tags in order, far apart): every tag is then asked
  // before any is looked at one by one.
  int64_t top_before = have_newest ? newest : kPackedNoTime;
  const bool look = spread ? any_far_behind(out.data() + first_tag, out.size() - first_tag, top_before)
                           : any_far_behind(out.data() + checked, out.size() - checked, top);
  const size_t cut = look ? packed_out_of_order(out, first_tag, have_newest, newest, late) : out.size();
  if (cut < out.size()) {
    packed_debug(d, "drop records out of time order at tag=", late - first_tag, " records=", N);
    const int64_t late_ps = out[late].time_ps;
    out.resize(cut);
    // The inputs' times now hold garbage: a lock that held leaves as its
    // epoch the newest time that kept the order, not those.
    if (d.packed_lock_held) {
      // The break lies after the newest time that kept the order: the tags
      // kept here and the times before the call not far ahead of the tag
      // that fell behind. Not the epoch: a sync may have raised it to a time
      // after the lost bytes (whole records lost keep the alignment, the
      // inputs' deltas then run on from their times before the gap, and the
      // next sync jumps its input forward by the gap), so the recording's
      // gap would be named at its end.
      bool have_before_break = false;
      int64_t before_break = 0;
      const auto in_order = [&](int64_t t) {
        if (packed_far_behind(t, late_ps)) return;
        if (!have_before_break || t > before_break) before_break = t, have_before_break = true;
      };
      for (unsigned i = 0; i < 4; ++i)
        if (has_before[i]) in_order(last_before[i]);
      if (epoch_valid_before) in_order(epoch_before);
      for (size_t i = first_tag; i < cut; ++i) {
        in_order(out[i].time_ps);
        if (!have_newest || out[i].time_ps > newest) newest = out[i].time_ps, have_newest = true;
      }
      if (have_newest) packed_raise_epoch(d, newest);
      d.packed_lock_held = false;
      // A break (counted here: the lock no longer counts as held when it
      // is dropped below).
      ++d.stream_breaks;
      d.last_break_after_ps = have_before_break ? before_break : d.packed_epoch;
    }
    const uint64_t upto = packed_record_of_tag(pp, src, N, tag_state_before, late - first_tag) + 1;
    return {true, dropped ? std::min<uint64_t>(k, upto) : std::min<uint64_t>(N, upto)};
  }
  if (dropped) return {true, k};  // k is one past the record that dropped
  store();

  // Internal balance: the calibration source drives every active input at
  // the same rate, so a batch that leaves one far behind is a false lock.
  const size_t produced = out.size() - first_tag;
  if (std::popcount(pp.active) >= 2 && pp.internal && produced > 0) {
    uint64_t counts[4] = {};
    for (size_t i = first_tag; i < out.size(); ++i) ++counts[out[i].channel];
    uint64_t lo = ~uint64_t{0}, hi = 0, total = 0;
    for (unsigned n = 0; n < 4; ++n) {
      if (!((pp.active >> n) & 1u)) continue;
      lo = std::min(lo, counts[n]);
      hi = std::max(hi, counts[n]);
      total += counts[n];
    }
    if (total >= 4096 && (lo == 0 || hi > 8 * lo)) {
      packed_debug(d, "drop internal imbalanced lock min=", lo, " max=", hi, " total=", total, " records=", N);
      out.resize(first_tag);
      return {true, N};
    }
  }
  return {false, N};
}

// Decodes every whole record buffered under the current lock. Returns true
// when the lock was lost (a drop, or a discarded imbalanced batch); the
// records up to the drop are consumed either way.
template <unsigned FixedW, unsigned FixedS, bool Fast>
bool decode_packed_buffer(StreamDecoder& d, const PackedProfile& pp, std::vector<TimeTag>& out) {
  const unsigned R = (FixedW != 0 ? FixedW : pp.W) + 3;
  const uint64_t bits = 8 * static_cast<uint64_t>(d.buffer.size());
  const uint64_t N = bits > d.bit_offset ? (bits - d.bit_offset) / R : 0;
  PackedSource src;
  src.data = d.buffer.data();
  src.size = d.buffer.size();
  src.bit = d.bit_offset;
  PackedSegmentResult r;
  if constexpr (Fast) {
    out.reserve(out.size() + N);
    TagAppender sink(out);
    r = decode_packed_records<FixedW, FixedS, true>(d, pp, src, N, sink, out, out.size());
  } else {
    PackedResizedTags sink(out, N);
    r = decode_packed_records<FixedW, FixedS, false>(d, pp, src, N, sink, out, sink.first);
  }
  d.consume_packed_records(r.consumed);
  if (r.lost) d.drop_packed_lock();
  return r.lost;
}

// The plain path's segment (kept as the reference of the fast one).
template <unsigned FixedW, unsigned FixedS = 0>
bool decode_packed_segment(StreamDecoder& d, const PackedProfile& pp, std::vector<TimeTag>& out) {
  return decode_packed_buffer<FixedW, FixedS, false>(d, pp, out);
}

template <bool Fast>
bool decode_packed_buffer_any(StreamDecoder& d, const PackedProfile& pp, std::vector<TimeTag>& out) {
  return pp.W == 16 && pp.s == 3 ? decode_packed_buffer<16, 3, Fast>(d, pp, out)
                                 : decode_packed_buffer<0, 0, Fast>(d, pp, out);
}

}  // namespace detail

inline void StreamDecoder::consume_packed_records(uint64_t n) {
  const uint64_t width = static_cast<uint64_t>(header.delta_bits) + 3u;
  const uint64_t bits = width * n + bit_offset;
  bit_offset = bits % 8u;
  const uint64_t bytes = std::min<uint64_t>(bits / 8u, buffer.size());
  if (bytes) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
  packed_probe_memo.size = 0;  // the search starts afresh on what is left
}

inline void StreamDecoder::drop_packed_lock() {
  // A lock that held has shown its times are the stream's: keep the newest
  // as the epoch that the inputs' next syncs are placed against.
  if (packed_lock_held) {
    for (int n = 0; n < 4; ++n)
      if (packed_has_time[n]) detail::packed_raise_epoch(*this, packed_last[n]);
    ++stream_breaks;
    last_break_after_ps = packed_epoch;
  }
  packed_lock_held = false;
  locked = false;
  bit_offset = 0;
  packed_last = {};
  packed_has_time = {};
  packed_overflow = {};
  sync_chunks_left = 0;
  sync_channel = 0;
  sync_value = 0;
  sync_bits = 0;
  pending_sync_time = 0;
  pending_sync_channel = -1;
  packed_probe_memo.size = 0;
}

inline void StreamDecoder::packed_debug_log(const std::string& line) const {
  if (!std::getenv("QARN_PACKED_DEBUG") || debug_lines >= detail::kPackedDebugLineCap) return;
  ++debug_lines;
  std::fprintf(stderr, "packed-decoder: %s\n", line.c_str());
}

// Where do records start? Every byte offset in a small window and every bit
// offset within one record width is a candidate; each is decoded in a
// simplified form that only checks consistency, and the candidate under
// which the most inputs come into step wins (ties: the more evenly filled,
// then the fuller, then the earlier).
//
// Candidates whose start bits differ by a multiple of R read the same
// records, so they are simulated together, one scan per residue of the start
// bit modulo R. Two simulations that reach the same state (pending input,
// open group, synced inputs) at the same record stay equal from then on, and
// their counts differ by a constant until the next reset: such runs are
// merged and each candidate keeps its offset to the run it follows. The
// result is exactly that of decoding every candidate on its own.
namespace detail {

// Probe parameters, fixed per call by the header, W, R and the buffer size.
struct PackedProbeSetup {
  unsigned W = 0, R = 0, G = 0;
  uint64_t A = 0;
  uint32_t active = 0;
  unsigned n_active = 0, required = 0;
  bool multi = false, strict = false;
  uint64_t last_byte_cap = 0;  // last byte offset tried when the buffer is long enough
};

inline PackedProbeSetup packed_probe_setup(const StreamFileHeader& h, int W, int R) {
  PackedProbeSetup ps;
  ps.W = static_cast<unsigned>(W);
  ps.R = static_cast<unsigned>(R);
  ps.G = (ps.W + 40) / ps.W;
  ps.A = (uint64_t{1} << W) - 1;
  ps.active = packed_active_mask(h);
  ps.n_active = static_cast<unsigned>(std::popcount(ps.active));
  const bool internal = h.mode == Mode::internal;
  ps.multi = ps.n_active >= 2;
  ps.required = internal ? ps.n_active : 2;
  ps.strict = ps.multi && internal;
  ps.last_byte_cap = ps.multi ? 64 : 16;
  return ps;
}

inline bool packed_probe_better(const PackedProbeScore& c, const PackedProbeScore& b, bool by_min) {
  if (!b.set) return true;
  if (c.synced != b.synced) return c.synced > b.synced;
  if (by_min && c.lo != b.lo) return c.lo > b.lo;
  if (c.total != b.total) return c.total > b.total;
  return c.order < b.order;
}

// Candidate scores are ranked by a total order (`order` is unique), so the
// best of several scans is the best of their bests.
inline void packed_probe_merge(const PackedProbeSetup& ps, const PackedProbeScan& x, PackedProbeScore& best,
                               PackedProbeScore& unbalanced) {
  if (x.best.set && packed_probe_better(x.best, best, ps.multi)) best = x.best;
  if (x.unbalanced.set && packed_probe_better(x.unbalanced, unbalanced, false)) unbalanced = x.unbalanced;
}

// Sets up residue c's candidates for a buffer of S bytes, nothing simulated.
inline void packed_scan_start(PackedProbeScan& x, const PackedProbeSetup& ps, unsigned c, uint64_t S) {
  const uint64_t uR = ps.R;
  const uint64_t last_byte = std::min<uint64_t>(ps.last_byte_cap, S - 1);
  // By byte offset: first and end record indices never decrease.
  x.count = 0;
  for (uint64_t b = 0; b <= last_byte; ++b) {
    const uint64_t span = std::min<uint64_t>(S - b, kPackedProbeSpan);
    const uint64_t o = (c + uR * 8 - (8 * b) % uR) % uR;
    if (o >= std::min<uint64_t>(uR, 8 * span)) continue;
    const uint64_t nrec = (8 * span - o) / uR;
    if (nrec < 1) continue;
    PackedProbeCand& cd = x.cands[x.count++];
    cd.b = b;
    cd.o = o;
    cd.j = (8 * b + o) / uR;
    cd.e = cd.j + nrec;
  }
  x.n_runs = x.n_alive = x.next_start = x.next_end = 0;
  x.k = x.count ? x.cands[0].j : 0;
  x.best = {};
  x.unbalanced = {};
}

// Counts and reset position of a candidate at the scan's current record.
inline void packed_scan_effective(const PackedProbeScan& x, const PackedProbeCand& cd, uint64_t* counts,
                                  uint64_t& s) {
  const PackedProbeRun& r = x.runs[cd.run];
  const bool reset = r.resets > cd.resets_at;
  for (int i = 0; i < 4; ++i)
    counts[i] = reset ? r.counts[i] : static_cast<uint64_t>(static_cast<int64_t>(r.counts[i]) - cd.off[i]);
  s = reset ? r.s : cd.s;
}

// Scores a candidate whose window ends at the scan's current record into
// `best` or `unbalanced`.
inline void packed_scan_score(const PackedProbeScan& x, const PackedProbeSetup& ps, unsigned c, const PackedProbeCand& cd,
                              PackedProbeScore& best, PackedProbeScore& unbalanced) {
  const PackedProbeRun& r = x.runs[cd.run];
  PackedProbeScore sc;
  sc.synced = static_cast<uint64_t>(std::popcount(r.synced & ps.active));
  if (sc.synced == 0) return;
  uint64_t eff[4], s;
  packed_scan_effective(x, cd, eff, s);
  sc.set = true;
  sc.order = cd.b * 64 + cd.o;
  sc.pos = c + s * ps.R;
  uint64_t total = 0, lo = ~uint64_t{0}, hi = 0;
  for (unsigned i = 0; i < 4; ++i) {
    total += eff[i];
    if ((ps.active >> i) & 1u) {
      lo = std::min(lo, eff[i]);
      hi = std::max(hi, eff[i]);
    }
  }
  if (total == 0) return;
  sc.total = total;
  if (!ps.multi) {
    if (packed_probe_better(sc, best, false)) best = sc;
    return;
  }
  if (sc.synced < ps.required) return;
  sc.lo = lo;
  sc.hi = hi;
  if (ps.strict && (lo == 0 || 2 * lo < hi)) {
    if (packed_probe_better(sc, unbalanced, false)) unbalanced = sc;
    return;
  }
  if (packed_probe_better(sc, best, true)) best = sc;
}

// One record for a run in memory (several runs alive).
inline void packed_scan_step(const PackedProbeSetup& ps, PackedProbeRun& r, uint64_t rec, uint64_t k) {
  const unsigned n = static_cast<unsigned>(rec >> (ps.W + 1));
  const bool marker = (rec >> ps.W) & 1u;
  const bool act = (ps.active >> n) & 1u;
  bool reset = false;
  if (r.left) {
    if (act && n == r.group && !marker) {
      if (--r.left == 0) {
        r.p = static_cast<int>(n);
        r.group = 0;
      }
    } else {
      reset = true;
    }
  } else if (!act) {
    reset = true;
  } else if (marker) {
    if ((rec & ps.A) == ps.A) {
      r.left = ps.G;
      r.group = n;
    }
  } else if (static_cast<int>(n) == r.p) {
    ++r.counts[n];
    r.synced |= 1u << n;
    r.p = -1;
  } else if ((r.synced >> n) & 1u) {
    ++r.counts[n];
  }
  if (reset) {
    r.s = k + 1;
    r.p = -1;
    r.left = 0;
    r.group = 0;
    r.synced = 0;
    r.counts[0] = r.counts[1] = r.counts[2] = r.counts[3] = 0;
    ++r.resets;
  }
}

// Records [k, k_end) of residue c for the only run alive, its state in
// locals. While nothing is synced, pending or open, only a record of an
// inactive input or a sync start changes anything: those are searched for
// directly.
inline void packed_scan_block(const PackedProbeSetup& ps, PackedProbeRun& r, const uint8_t* data, uint64_t S,
                              unsigned c, uint64_t k, uint64_t k_end) {
  const unsigned W = ps.W, uR = ps.R, G = ps.G;
  const uint64_t A = ps.A;
  const uint32_t active = ps.active;
  const uint64_t start_bits = (uint64_t{1} << (W + 1)) - 1;  // marker and all-ones payload
  int p = r.p;
  unsigned left = r.left, group = r.group, synced = r.synced;
  uint64_t cnt[4] = {r.counts[0], r.counts[1], r.counts[2], r.counts[3]};
  uint64_t s = r.s, resets = r.resets;
  uint64_t bit = c + k * uR;
  for (; k < k_end; ++k, bit += uR) {
    uint64_t rec = packed_record(data, S, bit, uR);
    if (left == 0 && p < 0 && synced == 0) {
      while (((active >> (rec >> (W + 1))) & 1u) && (rec & start_bits) != start_bits) {
        if (++k == k_end) break;
        bit += uR;
        rec = packed_record(data, S, bit, uR);
      }
      if (k == k_end) break;
    }
    const unsigned n = static_cast<unsigned>(rec >> (W + 1));
    const bool marker = (rec >> W) & 1u;
    const bool act = (active >> n) & 1u;
    bool reset = false;
    if (left) {
      if (act && n == group && !marker) {
        if (--left == 0) {
          p = static_cast<int>(n);
          group = 0;
        }
      } else {
        reset = true;
      }
    } else if (!act) {
      reset = true;
    } else if (marker) {
      if ((rec & A) == A) {
        left = G;
        group = n;
      }
    } else if (static_cast<int>(n) == p) {
      ++cnt[n];
      synced |= 1u << n;
      p = -1;
    } else if ((synced >> n) & 1u) {
      ++cnt[n];
    }
    if (reset) {
      s = k + 1;
      p = -1;
      left = 0;
      group = 0;
      synced = 0;
      cnt[0] = cnt[1] = cnt[2] = cnt[3] = 0;
      ++resets;
    }
  }
  r.p = p;
  r.left = left;
  r.group = group;
  r.synced = synced;
  for (int i = 0; i < 4; ++i) r.counts[i] = cnt[i];
  r.s = s;
  r.resets = resets;
}

// Simulates residue c up to record k_final (at least the scan's record, at
// most its last end): candidates start at their first record, and those
// whose window ends before k_final are scored into the scan's best. Those
// ending at k_final stay running; packed_scan_score_running scores them.
// A scan stopped at k_final goes on to a later k_final exactly as if it had
// run there at once, as long as the candidates' windows are unchanged
// except for their ends. With `common_end` every window ends at k_final
// (their `e` is not read).
inline void packed_scan_advance(PackedProbeScan& x, const PackedProbeSetup& ps, const uint8_t* data, uint64_t S,
                                unsigned c, uint64_t k_final, bool common_end) {
  constexpr unsigned kNone = PackedProbeScan::kMaxCands;
  const unsigned count = x.count;
  PackedProbeCand* const cands = x.cands;
  PackedProbeRun* const runs = x.runs;
  unsigned* const alive = x.alive;
  uint64_t k = x.k;
  while (k < k_final) {
    while (x.next_start < count && cands[x.next_start].j == k) {
      PackedProbeCand& cd = cands[x.next_start++];
      unsigned target = kNone;
      for (unsigned a = 0; a < x.n_alive; ++a)
        if (runs[alive[a]].key() == 0) target = alive[a];
      if (target == kNone) {
        target = x.n_runs++;
        runs[target] = PackedProbeRun{-1, 0, 0, 0, {0, 0, 0, 0}, k, 0, 0};
        alive[x.n_alive++] = target;
      }
      PackedProbeRun& r = runs[target];
      ++r.users;
      cd.run = target;
      for (int i = 0; i < 4; ++i) cd.off[i] = static_cast<int64_t>(r.counts[i]);  // all 0: nothing synced
      cd.s = k;
      cd.resets_at = r.resets;
    }

    // Up to the next start or end (both lie ahead of k).
    uint64_t k_stop = common_end ? k_final : cands[x.next_end].e;
    if (x.next_start < count) k_stop = std::min(k_stop, cands[x.next_start].j);
    if (x.n_alive == 0) {
      k = k_stop;
    } else if (x.n_alive == 1) {
      packed_scan_block(ps, runs[alive[0]], data, S, c, k, k_stop);
      k = k_stop;
    } else {
      const uint64_t rec = packed_record(data, S, c + k * ps.R, ps.R);
      for (unsigned a = 0; a < x.n_alive; ++a) packed_scan_step(ps, runs[alive[a]], rec, k);
      ++k;
      // Merge runs that reached the same state.
      for (unsigned a = 0; a + 1 < x.n_alive; ++a) {
        for (unsigned z = a + 1; z < x.n_alive;) {
          PackedProbeRun& keep = runs[alive[a]];
          PackedProbeRun& gone = runs[alive[z]];
          if (keep.key() != gone.key()) {
            ++z;
            continue;
          }
          for (unsigned i = x.next_end; i < x.next_start; ++i) {
            PackedProbeCand& cd = cands[i];
            if (cd.run != alive[z]) continue;
            uint64_t eff[4], s;
            packed_scan_effective(x, cd, eff, s);
            for (int q = 0; q < 4; ++q)
              cd.off[q] = static_cast<int64_t>(keep.counts[q]) - static_cast<int64_t>(eff[q]);
            cd.s = s;
            cd.resets_at = keep.resets;
            cd.run = alive[a];
          }
          keep.users += gone.users;
          alive[z] = alive[--x.n_alive];
        }
      }
    }

    while (!common_end && k < k_final && x.next_end < count && cands[x.next_end].e == k) {
      const PackedProbeCand& cd = cands[x.next_end++];
      packed_scan_score(x, ps, c, cd, x.best, x.unbalanced);
      PackedProbeRun& r = runs[cd.run];
      if (--r.users == 0) {
        for (unsigned a = 0; a < x.n_alive; ++a) {
          if (alive[a] == cd.run) {
            alive[a] = alive[--x.n_alive];
            break;
          }
        }
      }
    }
  }
  x.k = k;
}

// Scores the candidates still running (their windows end at the scan's
// record) into copies of the scan's best: the scan itself can go on.
inline void packed_scan_score_running(PackedProbeScan& x, const PackedProbeSetup& ps, unsigned c,
                                      PackedProbeScore& best, PackedProbeScore& unbalanced) {
  best = x.best;
  unbalanced = x.unbalanced;
  // Every running candidate follows an alive run; one with no input in step
  // is rejected, and on data that does not align that is usually all.
  bool any_synced = false;
  for (unsigned a = 0; a < x.n_alive; ++a) any_synced |= (x.runs[x.alive[a]].synced & ps.active) != 0;
  if (!any_synced) return;
  for (unsigned i = x.next_end; i < x.count; ++i) packed_scan_score(x, ps, c, x.cands[i], best, unbalanced);
}

// The probe's answer from the best candidates over all residues.
inline PackedAlignment packed_probe_answer(const StreamDecoder& d, const PackedProbeSetup& ps,
                                           const PackedProbeScore& best, const PackedProbeScore& unbalanced) {
  if (best.set) return PackedAlignment{best.pos / 8, best.pos % 8, true};
  if (ps.strict && unbalanced.set) {
    packed_debug(d, "reject internal alignment drop_bytes=", unbalanced.pos / 8, " bit_offset=", unbalanced.pos % 8,
                 " synced=", unbalanced.synced, "/", ps.n_active, " min=", unbalanced.lo, " max=", unbalanced.hi,
                 " total=", unbalanced.total);
  }
  return {};
}

// The search of an unlocked decoder: probe_packed_alignment's answer, but
// each residue's scan is kept in the decoder and goes on from where the
// previous call stopped while the buffer only grows at its end.
//
// A candidate's verdict depends on every record of its window, and while
// the buffer holds at most kPackedProbeSpan bytes every window reaches the
// end of the buffer: no verdict is final until the buffer is cut or a lock
// is taken. What carries over is the simulation, not the verdicts: each
// window only grows, so its records so far are simulated once, and every
// call simulates the new records and scores the candidates again. Scans are
// kept only while the candidates are fixed (every byte offset tried holds at
// least one record for every bit offset) and no window is capped; a longer
// buffer, which is cut or locked right after, is probed from scratch.
inline PackedAlignment probe_packed_alignment_resumed(StreamDecoder& d, int W, int R) {
  PackedProbeMemo& memo = d.packed_probe_memo;
  const uint64_t S = d.buffer.size();
  const bool usable = S != 0 && W >= 1 && W <= 31 && R == W + 3;
  const PackedProbeSetup ps = usable ? packed_probe_setup(d.header, W, R) : PackedProbeSetup{};
  const bool internal = d.header.mode == Mode::internal;
  const bool fixed = usable && S > ps.last_byte_cap && 8 * (S - ps.last_byte_cap) >= 2 * ps.R &&
                     S <= kPackedProbeSpan;
  if (!fixed) {
    memo.size = 0;
    return d.probe_packed_alignment(W, R);
  }
  const bool fresh = memo.size == 0 || S < memo.size || memo.delta_bits != ps.W || memo.active != ps.active ||
                     memo.internal != internal;
  if (fresh) {
    memo.scans.resize(ps.R);
    for (unsigned c = 0; c < ps.R; ++c) packed_scan_start(memo.scans[c], ps, c, S);
    memo.delta_bits = ps.W;
    memo.active = ps.active;
    memo.internal = internal;
  }
  PackedProbeScore best, unbalanced;
  for (unsigned c = 0; c < ps.R; ++c) {
    PackedProbeScan& x = memo.scans[c];
    // Every window ends at the last whole record of the buffer, so no
    // candidate is scored on the way there. A residue without a new record
    // keeps its scores.
    const uint64_t k_final = (8 * S - c) / ps.R;
    if (fresh || x.k != k_final) {
      const uint64_t k_before = x.k;
      packed_scan_advance(x, ps, d.buffer.data(), S, c, k_final, true);
      memo.records_simulated += x.k - k_before;
      x.best = {};
      x.unbalanced = {};
      packed_scan_score_running(x, ps, c, x.best, x.unbalanced);
    }
    packed_probe_merge(ps, x, best, unbalanced);
  }
  memo.size = S;
  return packed_probe_answer(d, ps, best, unbalanced);
}

}  // namespace detail

inline PackedAlignment StreamDecoder::probe_packed_alignment(int W, int R) const {
  const uint64_t S = buffer.size();
  if (S == 0 || W < 1 || R < 1) return {};
  // The record layout (2 + 1 + W bits) exists only for R = W + 3 up to 34.
  if (W > 31 || R != W + 3) return {};
  const detail::PackedProbeSetup ps = detail::packed_probe_setup(header, W, R);
  detail::PackedProbeScore best, unbalanced;
  detail::PackedProbeScan x;
  for (unsigned c = 0; c < ps.R; ++c) {
    detail::packed_scan_start(x, ps, c, S);
    if (x.count == 0) continue;
    detail::packed_scan_advance(x, ps, buffer.data(), S, c, x.cands[x.count - 1].e, false);
    detail::packed_scan_score_running(x, ps, c, x.best, x.unbalanced);
    detail::packed_probe_merge(ps, x, best, unbalanced);
  }
  return detail::packed_probe_answer(*this, ps, best, unbalanced);
}

namespace detail {

// Decodes what is buffered: searches for an alignment while there is no
// lock, decodes under it, and searches the rest again after a drop. The
// first search of a call goes on from the previous call's; searches after
// drops share a budget of bytes per call.
template <bool Fast>
void packed_feed_loop(StreamDecoder& d, const PackedProfile& pp, std::vector<TimeTag>& out, bool first_probe) {
  const unsigned W = pp.W, R = pp.R;
  uint64_t budget = kPackedReprobeBudget;
  for (;;) {
    if (!d.locked) {
      if (!first_probe) {
        const uint64_t cost = std::min<uint64_t>(d.buffer.size(), kPackedProbeSpan);
        if (cost > budget) break;
        budget -= cost;
      }
      first_probe = false;
      // Goes on from the previous call's search while the buffer only grew.
      const PackedAlignment a = probe_packed_alignment_resumed(d, static_cast<int>(W), static_cast<int>(R));
      if (!a.found) {
        if (d.buffer.size() < kPackedKeepBytes) break;
        packed_debug(d, "no alignment bits=", W, " width=", R, " raw_bytes=", d.buffer.size());
        if (d.buffer.size() > kPackedProbeSpan) {
          if (d.stream_breaks > 0) d.break_skipped_bytes += d.buffer.size() - kPackedKeepBytes;
          d.buffer.erase(d.buffer.begin(), d.buffer.end() - static_cast<std::ptrdiff_t>(kPackedKeepBytes));
          d.bit_offset = 0;
          d.packed_probe_memo.size = 0;
        }
        break;
      }
      if (d.stream_breaks > 0) d.break_skipped_bytes += a.drop_bytes;
      d.buffer.erase(d.buffer.begin(), d.buffer.begin() + static_cast<std::ptrdiff_t>(a.drop_bytes));
      d.packed_probe_memo.size = 0;
      d.locked = true;
      d.bit_offset = a.bit_offset;
      packed_debug(d, "locked bits=", W, " drop_bytes=", a.drop_bytes, " bit_offset=", a.bit_offset,
                   " raw_bytes=", d.buffer.size());
    }
    if (!decode_packed_buffer_any<Fast>(d, pp, out)) break;
  }
}

}  // namespace detail

inline std::vector<TimeTag> StreamDecoder::feed_packed_delta() {
  const unsigned W = header.delta_bits;
  if (W == 0 || W > 31) return {};
  std::vector<TimeTag> out;
  detail::packed_feed_loop<false>(*this, detail::packed_profile(*this), out, true);
  return out;
}

// Locked, with at most a partial record kept: the record that begins in the
// kept bits is joined from them and the first new bytes, and every later
// record is decoded where it lies in the caller's bytes; only the bytes of
// the trailing partial record are kept. Everything else (no lock, a drop,
// more kept bytes) goes through the buffer as in the plain path, decoded
// with the block decoding of the standard profile.
inline void StreamDecoder::feed_packed_fast(const uint8_t* data, size_t size, std::vector<TimeTag>& out) {
  const unsigned W = header.delta_bits;
  if (!data) size = 0;
  if (W == 0 || W > 31) {
    if (size) buffer.insert(buffer.end(), data, data + size);
    return;
  }
  const detail::PackedProfile pp = detail::packed_profile(*this);
  const unsigned R = W + 3;
  const uint64_t b = buffer.size();
  const uint64_t head_bits = 8 * b >= bit_offset ? 8 * b - bit_offset : R;
  if (!locked || size == 0 || b > 8 || head_bits >= R) {
    if (size) buffer.insert(buffer.end(), data, data + size);
    detail::packed_feed_loop<true>(*this, pp, out, true);
    return;
  }
  const uint64_t N = (head_bits + 8 * static_cast<uint64_t>(size)) / R;
  if (N == 0) {
    buffer.insert(buffer.end(), data, data + size);
    packed_probe_memo.size = 0;
    return;
  }
  detail::PackedSource src;
  src.data = data;
  src.size = size;
  if (head_bits > 0) {
    uint8_t join[16] = {};
    std::memcpy(join, buffer.data(), b);
    const size_t m = std::min<size_t>(size, sizeof join - b);
    for (size_t i = 0; i < m; ++i) join[b + i] = data[i];  // data is not null here (size > 0)
    src.has_head = true;
    src.head = detail::packed_record(join, b + m, bit_offset, R);
    src.bit = R - head_bits;
  }
  const size_t first_tag = out.size();
  out.reserve(first_tag + N);
  detail::PackedSegmentResult r;
  {
    detail::TagAppender sink(out);
    r = pp.W == 16 && pp.s == 3
            ? detail::decode_packed_records<16, 3, true>(*this, pp, src, N, sink, out, first_tag)
            : detail::decode_packed_records<0, 0, true>(*this, pp, src, N, sink, out, first_tag);
  }
  // As consume_packed_records on the joined bytes: the kept bytes and the
  // new ones up to the byte where the next record begins are used.
  const uint64_t bits = bit_offset + r.consumed * R;
  const uint64_t used_new = std::min<uint64_t>(bits / 8 - b, size);
  buffer.assign(data + used_new, data + size);
  bit_offset = bits % 8;
  packed_probe_memo.size = 0;
  if (r.lost) {
    drop_packed_lock();
    detail::packed_feed_loop<true>(*this, pp, out, true);
  }
}

}  // namespace qarn::timing
