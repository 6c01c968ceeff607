// Software measurement gates over the handle's tag stream.
//
// Gates close in tag time: a gate ends with the first tag at or after its
// end, so tags still in flight when the gate time has passed on the wall
// clock are counted where they belong, however late they come. The wall
// clock only watches for the tags stopping altogether
// (kGateWatchdogMarginMs) and bounds each read.
#include "c_api/software_gates.hpp"

#include "c_api/boundary_limits.hpp"
#include "c_api/device_handle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using qarn::timing::kReadSlackS;
using qarn::timing::ms32_at_least_1;

namespace {

constexpr size_t kReadBatch = 4096;
constexpr uint64_t kMaxU32 = 4294967295u;

// Signed overflow is undefined, so the sum is clamped instead. An addition overflows only when
// both terms have the same sign, so the sign of b tells which limit was passed.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Subtracting a positive b can only overflow downwards and a negative b only upwards, hence the
// limits are swapped against saturating_add.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

uint32_t saturate_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kMaxU32)); }

// Floor of 1 ms for the wall-clock side only. In tag time gate_length_ps has its own floor of 1
// ps.
double gate_length_s(double period_s) { return std::max(period_s, 0.001); }

// Counter index of the pair of inputs a < b among the fifteen gate counters
// (singles 0..3 first): pairs 0-1, 0-2, 0-3, 1-2, 1-3, 2-3.
int pair_counter(int a, int b) {
  // The order of the two inputs does not matter, but they must differ. Inputs 3 and 1 become a =
  // 1, b = 3: 4 + 3 + (3 - 1 - 1) = counter 8, the pair 1-3.
  if (a > b) std::swap(a, b);
  static constexpr int kFirst[3] = {0, 3, 5};
  return 4 + kFirst[a] + (b - a - 1);
}

// Triples in counter order 0-1-2, 0-1-3, 0-2-3, 1-2-3 (counters 10..13).
constexpr int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
constexpr int kQuadrupleCounter = 14;

bool in_mask(unsigned mask, int input) { return mask == 0 || ((mask >> input) & 1u) != 0; }

// ---- count gates

void finish_count_gate(zr_device* device, zr_count_result* out) {
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i) {
    out->counts[i] = saturate_u32(device->count_gate_counts[i]);
    // Sums the capped counts, so two inputs at 4294967295 give a total of 4294967294.
    total += out->counts[i];  // modulo 2^32
  }
  out->total = total;
  out->period_s = device->period_s;
  device->count_gate_open = false;
  device->count_gate_wall_ms = 0;
  device->count_gate_end_ps = 0;
  device->count_gate_counts.fill(0);
}

// The count gate's steps for one tag; true when the tag ended the gate (it
// then waits at the front of the pending tags for the next gate).
bool consume_tag_for_count_gate(zr_device* device, const zr_tag& tag, zr_count_result* out, int64_t now_ms) {
  // Tags of other inputs neither open nor end a count gate, and the four-entry counter array has
  // no place for them.
  if (tag.channel > 3) return false;
  if (!device->count_gate_open) {
    device->count_gate_open = true;
    device->count_gate_wall_ms = now_ms;
    device->count_gate_start_ps = tag.time_ps;
    // The gate starts at its first tag, not at the end of the previous gate, and excludes its end.
    // With a period of 0.001 s and a first tag at 500 ps it ends at 1,000,000,500 ps; a tag at
    // exactly that time belongs to the next gate.
    device->count_gate_end_ps = saturating_add(tag.time_ps, gate_length_ps(device->period_s));
  } else if (tag.time_ps >= device->count_gate_end_ps) {
    device->pending.push_front(tag);
    finish_count_gate(device, out);
    return true;
  }
  ++device->count_gate_counts[tag.channel];
  return false;
}

// What the read loop needs of one kind of gate.
template <typename Result>
struct GatePath;

template <>
struct GatePath<zr_count_result> {
  static std::deque<zr_tag>& pending(zr_device* d) { return d->pending; }
  static bool open(const zr_device* d) { return d->count_gate_open; }
  static int64_t wall_ms(const zr_device* d) { return d->count_gate_wall_ms; }
  static bool consume(zr_device* d, const zr_tag& tag, zr_count_result* out, int64_t now_ms) {
    return consume_tag_for_count_gate(d, tag, out, now_ms);
  }
  static void finish(zr_device* d, zr_count_result* out) { finish_count_gate(d, out); }
  // The counts are already zero from read_gate's memset, so only the period is filled in, with the
  // 1 ms floor applied.
  static void empty_gate(const zr_device* d, zr_count_result* out) { out->period_s = gate_length_s(d->period_s); }
};

template <>
struct GatePath<zr_coincidence_result> {
  static std::deque<zr_tag>& pending(zr_device* d) { return d->gate_pending; }
  static bool open(const zr_device* d) { return d->gate_open; }
  static int64_t wall_ms(const zr_device* d) { return d->gate_wall_ms; }
  static bool consume(zr_device* d, const zr_tag& tag, zr_coincidence_result* out, int64_t now_ms) {
    return consume_tag_for_coincidence_gate(d, tag, out, now_ms);
  }
  static void finish(zr_device* d, zr_coincidence_result* out) { finish_tag_coincidence_gate(d, out); }
  static void empty_gate(const zr_device* d, zr_coincidence_result* out) {
    out->period_s = gate_length_s(d->period_s);
    out->window_ps = d->window_ps;
  }
};

// Each pass uses up the pending tags, then checks the clocks, then reads a batch. The gate lives
// in the handle, not in this call: when the source fails, an open gate keeps its counts and the
// next call goes on with it.
template <typename Result>
zr_status read_gate(zr_device* device, Result* out, double timeout_s, const GateTagSource& source) {
  using Path = GatePath<Result>;
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);

  const int64_t gate_ms = gate_length_ms(device->period_s);
  // A time-out that is zero, negative, infinite or NaN selects the default: a period of 1 s gives
  // 1 + 1.5 = 2.5 s, so 2500 ms.
  const double t = (std::isfinite(timeout_s) && timeout_s > 0) ? timeout_s : gate_length_s(device->period_s) + kReadSlackS;
  const int64_t timeout_ms = ms32_at_least_1(t);
  const int64_t start_ms = source.now_ms();
  const int64_t deadline_ms = start_ms + timeout_ms;

  std::deque<zr_tag>& pending = Path::pending(device);
  std::vector<zr_tag> buffer(kReadBatch);
  int64_t last_arrival_ms = start_ms;
  for (;;) {
    // Pending tags are older than whatever the source delivers next, so they must go first. They
    // may span several gates; each call returns one and leaves the rest queued.
    while (!pending.empty()) {
      const zr_tag tag = pending.front();
      pending.pop_front();
      if (Path::consume(device, tag, out, source.now_ms())) return ZR_OK;
    }

    const int64_t now = source.now_ms();
    // The quiet time counts from the start of this call at the earliest. A gate left open by an
    // earlier call and long overdue therefore still gets the full margin for tags that are waiting
    // to be read.
    if (Path::open(device) && now - Path::wall_ms(device) >= gate_ms &&
        now - std::max(Path::wall_ms(device), last_arrival_ms) >= kGateWatchdogMarginMs) {
      // The gate's time is up on the wall clock and no tag has come for a
      // while: the tags stopped, none will end the gate.
      Path::finish(device, out);
      return ZR_OK;
    }
    // A whole gate time without a tag to open a gate is a valid measurement of zero, not a
    // time-out.
    if (!Path::open(device) && now - start_ms >= gate_ms) {
      Path::empty_gate(device, out);
      return ZR_OK;
    }
    if (now >= deadline_ms) {
      // Reached when the caller's time-out is shorter than the gate and no tag has opened one; an
      // open gate is instead closed early with the counts it has.
      if (!Path::open(device)) return ZR_TIMEOUT;
      Path::finish(device, out);
      return ZR_OK;
    }

    const double left_s = static_cast<double>(deadline_ms - now) / 1000.0;
    // Waits are cut to 50 ms so that the clock checks above run often even when no tags come, and
    // are at least 1 ms so that the read never gets a zero or negative time-out.
    const double wait_s = left_s > 0.001 ? std::min(left_s, 0.05) : 0.001;
    size_t n = 0;
    const zr_status st = source.read(buffer.data(), buffer.size(), &n, wait_s);
    if (st == ZR_TIMEOUT || (st == ZR_OK && n == 0)) continue;
    if (st != ZR_OK) return st;

    const int64_t arrived_ms = source.now_ms();
    last_arrival_ms = arrived_ms;
    for (size_t i = 0; i < n; ++i) {
      if (Path::consume(device, buffer[i], out, arrived_ms)) {
        // The consume step has put the closing tag at the front of the empty queue, so the rest of
        // the batch goes behind it. If tag 4 of a batch of 10 closes the gate, the queue holds
        // tags 4 to 9 in order.
        pending.insert(pending.end(), buffer.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       buffer.begin() + static_cast<std::ptrdiff_t>(n));
        return ZR_OK;
      }
    }
  }
}

}  // namespace

// The source keeps the bare device pointer, so it must not be used after the handle is gone. Its
// clock is the steady one, which changes of the system time do not move.
GateTagSource device_tag_source(zr_device* device) {
  GateTagSource source;
  source.read = [device](zr_tag* tags, size_t capacity, size_t* count, double timeout_s) {
    return zr_read_tags(device, tags, capacity, count, timeout_s);
  };
  source.now_ms = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  return source;
}

int64_t gate_length_ps(double period_s) {
  const long double ps = std::round(static_cast<long double>(period_s) * 1e12L);
  if (!(ps >= 1)) return 1;  // also NaN
  // Converting a value beyond int64_t is undefined, so periods from about 9.2 million seconds are
  // clamped. The test is >= because the limit itself may round up to 2^63 as a long double.
  if (ps >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ps);
}

// Rounded up to whole milliseconds: 0.0015 s gives 2, and 0 gives 1.
int64_t gate_length_ms(double period_s) { return ms32_at_least_1(gate_length_s(period_s)); }

zr_status read_tag_count_measurement(zr_device* device, zr_count_result* out, double timeout_s) {
  return read_tag_count_measurement(device, out, timeout_s, device_tag_source(device));
}

zr_status read_tag_count_measurement(zr_device* device, zr_count_result* out, double timeout_s,
                                     const GateTagSource& source) {
  return read_gate(device, out, timeout_s, source);
}

zr_status read_tag_coincidence_measurement(zr_device* device, zr_coincidence_result* out, double timeout_s) {
  return read_tag_coincidence_measurement(device, out, timeout_s, device_tag_source(device));
}

zr_status read_tag_coincidence_measurement(zr_device* device, zr_coincidence_result* out, double timeout_s,
                                           const GateTagSource& source) {
  return read_gate(device, out, timeout_s, source);
}

// Unlike finish_count_gate this also drops the pending tags, so that none of them opens the next
// gate. The device must not be null.
void reset_count_gate(zr_device* device) {
  device->count_gate_open = false;
  device->count_gate_wall_ms = 0;
  device->count_gate_start_ps = 0;
  device->count_gate_end_ps = 0;
  device->count_gate_counts.fill(0);
  device->pending.clear();
}

// Clears the measurement only; the mask, the offsets and the window are settings and stay.
void reset_tag_coincidence_gate(zr_device* device) {
  device->gate_open = false;
  device->gate_wall_ms = 0;
  device->gate_start_ps = 0;
  device->gate_end_ps = 0;
  device->gate_counts.fill(0);
  for (auto& times : device->gate_times) times.clear();
  device->gate_pending.clear();
}

bool consume_tag_for_coincidence_gate(zr_device* device, const zr_tag& tag, zr_coincidence_result* out,
                                      int64_t now_ms) {
  // Every tag opens and ends gates, whatever its input; only the counting
  // looks at inputs and the mask.
  if (!device->gate_open) {
    device->gate_open = true;
    device->gate_wall_ms = now_ms;
    device->gate_start_ps = tag.time_ps;
    device->gate_end_ps = saturating_add(tag.time_ps, gate_length_ps(device->period_s));
  } else if (tag.time_ps >= device->gate_end_ps) {
    device->gate_pending.push_front(tag);
    std::memset(out, 0, sizeof *out);
    finish_tag_coincidence_gate(device, out);
    return true;
  }
  add_tag_coincidence_sample(device, tag);
  return false;
}

// Compares the tag with the partner times stored before it, so a coincidence is counted when its
// last tag is handled. Each counter rises at most once per tag, however many partner times lie in
// the window.
void add_tag_coincidence_sample(zr_device* device, const zr_tag& tag) {
  const unsigned mask = device->coincidence_mask & 15u;
  if (tag.channel > 3) return;
  const int c = static_cast<int>(tag.channel);
  if (!in_mask(mask, c)) return;

  const auto& offsets = device->coincidence_offset_ps;
  const int64_t t = saturating_add(tag.time_ps, offsets[c]);
  const int64_t w = std::max<int64_t>(device->window_ps, 0);

  // Tags arrive in the order of their own times, not of their delayed ones:
  // a later tag's delayed time can lie up to the spread of the offsets
  // before this one's, so partner times are kept that much longer.
  const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
  const int64_t spread = saturating_sub(*hi, *lo);
  // With a window of 500, offsets 0 and 300 and t = 10000, times from 9200 on are kept. A stored
  // 9300 is too old for this tag, but a later tag of the input without offset can still come at
  // 9700, only 400 away.
  const int64_t keep_from = saturating_sub(saturating_sub(t, w), spread);
  for (auto& times : device->gate_times) {
    while (!times.empty() && times.front() < keep_from) times.pop_front();
  }

  // Each input's times are in increasing order: scan from the newest.
  bool present[4] = {false, false, false, false};
  for (int j = 0; j < 4; ++j) {
    if (j == c || !in_mask(mask, j)) continue;
    const auto& times = device->gate_times[j];
    for (auto it = times.rbegin(); it != times.rend(); ++it) {
      const int64_t d = saturating_sub(t, *it);
      // Older times lie still further back, so the scan can stop. A partner more than w ahead of t
      // is passed over instead: with w = 500 and t = 10000, 10700 is skipped and 9600 still
      // matches.
      if (d > w) break;
      if (d >= -w) {
        present[j] = true;
        break;
      }
    }
  }

  auto& counters = device->gate_counts;
  for (int j = 0; j < 4; ++j) {
    if (present[j]) ++counters[pair_counter(c, j)];
  }
  for (int k = 0; k < 4; ++k) {
    const int* triple = kTriples[k];
    if (triple[0] != c && triple[1] != c && triple[2] != c) continue;
    if (!(in_mask(mask, triple[0]) && in_mask(mask, triple[1]) && in_mask(mask, triple[2]))) continue;
    bool others = true;
    for (int m = 0; m < 3; ++m) {
      // The other two inputs must each lie within the window of this tag, not of one another: with
      // a window of 500, partners at 600 and 1400 both match a tag at 1000.
      if (triple[m] != c && !present[triple[m]]) others = false;
    }
    if (others) ++counters[10 + k];
  }
  if (mask == 0 || mask == 15) {
    bool all = true;
    for (int j = 0; j < 4; ++j) {
      if (j != c && !present[j]) all = false;
    }
    if (all) ++counters[kQuadrupleCounter];
  }
  ++counters[c];
  // All tags of one input get the same offset, so appending keeps its times in order as long as
  // the tags arrive in order; the pruning and the scan rely on that.
  device->gate_times[c].push_back(t);
}

void finish_tag_coincidence_gate(zr_device* device, zr_coincidence_result* out) {
  uint64_t singles_total = 0;
  for (int i = 0; i < 4; ++i) {
    out->singles[i] = saturate_u32(device->gate_counts[i]);
    // Summed in 64 bits from the uncapped counts and capped once at the end, so this total
    // saturates where the count gate's total wraps.
    singles_total += device->gate_counts[i];
  }
  out->singles_total = saturate_u32(singles_total);
  // Groups 0 to 5 are the pairs, 6 to 9 the triples and 10 the quadruple.
  for (int k = 0; k < 11; ++k) out->groups[k] = saturate_u32(device->gate_counts[4 + k]);
  out->period_s = device->period_s;
  out->window_ps = device->window_ps;
  device->gate_open = false;
  device->gate_wall_ms = 0;
  device->gate_end_ps = 0;
  device->gate_counts.fill(0);
  // Dropping the partner times keeps coincidences from spanning two gates. The pending tags stay,
  // since the closing tag has to open the next gate.
  for (auto& times : device->gate_times) times.clear();
}
