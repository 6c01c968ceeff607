// Software coincidence counting over time tags, and the phase offset between
// two periodic series of times. Needs no device; pure functions that may run
// on any thread at the same time.
#pragma once

#include <qarn/timing/types.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qarn::timing {

// Per-input offsets and half windows of a software coincidence count.
struct CoincidenceWindowConfig {
  std::array<int64_t, 4> offset_ps{};  // added to every time of that input before counting
  std::array<int64_t, 4> window_ps{};  // half window in ps; its absolute value is used
  uint8_t channel_mask = 0;            // bit i for input i; 0 means all four; low four bits only
};

// Result of analyze_coincidences. Group order: pairs 0-1, 0-2, 0-3, 1-2, 1-3,
// 2-3; triples 0-1-2, 0-1-3, 0-2-3, 1-2-3; then the quadruple.
struct CoincidenceAnalysis {
  std::array<uint64_t, 4> singles{};
  uint64_t total = 0;
  std::array<uint64_t, 6> pairs{};
  std::array<uint64_t, 4> triples{};
  uint64_t quadruple = 0;
  uint8_t channel_mask = 0;  // the mask applied: 15 for 0, else mask & 15
  std::array<int64_t, 4> offset_ps{};
  std::array<int64_t, 4> window_ps{};  // as configured, sign included
};

inline constexpr std::array<std::array<int, 4>, 6> kCoincidencePairs{
    {{0, 1, 0, 0}, {0, 2, 0, 0}, {0, 3, 0, 0}, {1, 2, 0, 0}, {1, 3, 0, 0}, {2, 3, 0, 0}}};
inline constexpr std::array<std::array<int, 4>, 4> kCoincidenceTriples{
    {{0, 1, 2, 0}, {0, 1, 3, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}}};
inline constexpr std::array<int, 4> kCoincidenceQuadruple{0, 1, 2, 3};

namespace detail {

// Saturating arithmetic on the picosecond axis: a window edge or an offset
// time beyond the int64 range stays at the range's end instead of wrapping.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t sat_abs(int64_t v) {
  if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return v < 0 ? -v : v;
}

inline uint8_t applied_channel_mask(uint8_t mask) {
  const uint8_t m = static_cast<uint8_t>(mask & 15u);
  return mask == 0 ? uint8_t{15} : m;
}

// Sweep count of coincidences over up to four ascending time arrays (slots),
// each with its own half window w, so that every time t stands for the closed
// interval [t - w, t + w] (clipped to the int64 axis). A choice of one
// interval per member has a common point exactly when the largest lower end
// lies inside every member's interval; each such choice is therefore counted
// once, when the sweep reaches the member whose lower end is the largest
// (ties: the higher slot is the later). At that moment every other member m
// offers as many intervals as have started (lower end before, or equal on a
// lower slot) and not yet ended (upper end below the current lower end), and
// since one input's intervals all have the same width, both are forward-only
// cursors into m's array. The counts of every pair, triple and the quadruple
// are then sums of products of those numbers: the cost grows with the number
// of times, not with the number of coincidences. Slots may share one array;
// empty slots count nothing.
class CoincidenceSweep {
 public:
  struct Counts {
    std::array<uint64_t, 6> pairs{};    // slot pairs 0-1, 0-2, 0-3, 1-2, 1-3, 2-3
    std::array<uint64_t, 4> triples{};  // slot triples 0-1-2, 0-1-3, 0-2-3, 1-2-3
    uint64_t quadruple = 0;
  };

  CoincidenceSweep(const std::array<const int64_t*, 4>& times, const std::array<size_t, 4>& sizes,
                   const std::array<int64_t, 4>& half_windows)
      : t_(times), n_(sizes), w_(half_windows) {}

  Counts run() const {
    Counts out;
    size_t total = 0;
    int nonempty = 0;
    for (size_t k = 0; k < 4; ++k) {
      total += n_[k];
      nonempty += n_[k] > 0;
    }
    if (nonempty < 2) return out;

    // by_slot[j][m]: sums over the intervals of slot j of the number of
    // slot m's intervals active when j's started; by_slot[j][j] is unused.
    uint64_t pair_by_slot[4][4] = {};
    // missing_by_slot[j][x]: the same for the products over the two slots
    // other than j and x, that is the triple without x; [j][j] is unused.
    uint64_t missing_by_slot[4][4] = {};
    uint64_t quadruple = 0;
    size_t started[4] = {0, 0, 0, 0};
    size_t ended[4] = {0, 0, 0, 0};
    // Lower end of each slot's next interval; a slot that has no more is
    // parked at the axis' end, which a real lower end reaches only for a
    // time of INT64_MAX with a zero window (handled where the pick is made).
    int64_t next_lo[4];
    for (size_t k = 0; k < 4; ++k) next_lo[k] = n_[k] > 0 ? sat_sub(t_[k][0], w_[k]) : kParked;
    // Highest readable index of each slot (an empty slot reads a stand-in).
    static constexpr int64_t kNoTime = 0;
    std::array<const int64_t*, 4> t = t_;
    size_t last[4];
    for (size_t k = 0; k < 4; ++k) {
      if (n_[k] == 0) t[k] = &kNoTime;
      last[k] = n_[k] > 0 ? n_[k] - 1 : 0;
    }

    for (size_t done = 0; done < total; ++done) {
      // Lowest lower end next, ties to the lower slot.
      const size_t j01 = next_lo[1] < next_lo[0] ? 1 : 0;
      const size_t j23 = next_lo[3] < next_lo[2] ? 3 : 2;
      size_t j = next_lo[j23] < next_lo[j01] ? j23 : j01;
      if (started[j] == n_[j]) [[unlikely]] {
        j = 0;  // every remaining lower end is INT64_MAX: the lowest live slot
        while (started[j] == n_[j]) ++j;
      }
      const int64_t lo = next_lo[j];
      uint64_t active[4];
      for (size_t m = 0; m < 4; ++m) {
        // Slot m's interval [u - w, u + w] has ended when u + w < lo, that
        // is u < lo - w (exact under saturation too).
        // Mostly no interval or one ends between two starts: that first
        // step is taken without a branch, further ones in the loop.
        const int64_t before = sat_sub(lo, w_[m]);
        size_t e = ended[m];
        e += static_cast<size_t>((e < started[m]) & (t[m][std::min(e, last[m])] < before));
        while (e < started[m] && t[m][e] < before) ++e;
        ended[m] = e;
        active[m] = started[m] - e;
      }
      active[j] = 1;  // the arriving interval itself: neutral in the products
      const uint64_t p01 = active[0] * active[1];
      const uint64_t p23 = active[2] * active[3];
      for (size_t m = 0; m < 4; ++m) pair_by_slot[j][m] += active[m];
      missing_by_slot[j][0] += active[1] * p23;
      missing_by_slot[j][1] += active[0] * p23;
      missing_by_slot[j][2] += p01 * active[3];
      missing_by_slot[j][3] += p01 * active[2];
      quadruple += p01 * p23;

      const size_t next = ++started[j];
      next_lo[j] = next < n_[j] ? sat_sub(t_[j][next], w_[j]) : kParked;
    }

    static constexpr int kPairSlots[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (size_t k = 0; k < 6; ++k) {
      const int a = kPairSlots[k][0], b = kPairSlots[k][1];
      out.pairs[k] = pair_by_slot[a][b] + pair_by_slot[b][a];
    }
    // Triple k leaves out slot 3 - k; its count is the sum over its members.
    for (size_t k = 0; k < 4; ++k) {
      const size_t missing = 3 - k;
      for (size_t j = 0; j < 4; ++j)
        if (j != missing) out.triples[k] += missing_by_slot[j][missing];
    }
    out.quadruple = quadruple;
    return out;
  }

 private:
  static constexpr int64_t kParked = std::numeric_limits<int64_t>::max();
  std::array<const int64_t*, 4> t_;
  std::array<size_t, 4> n_;
  std::array<int64_t, 4> w_;
};

// One pair alone: t and u coincide when |t - u| <= wt + wu, so for each t
// the partners form one run of u that moves forward with t.
inline uint64_t count_pair(const int64_t* t, size_t nt, int64_t wt, const int64_t* u, size_t nu, int64_t wu) {
  size_t b = 0, e = 0;
  uint64_t count = 0;
  for (size_t i = 0; i < nt; ++i) {
    const int64_t lo = sat_sub(sat_sub(t[i], wt), wu);
    const int64_t hi = sat_add(sat_add(t[i], wt), wu);
    while (b < nu && u[b] < lo) ++b;
    if (e < b) e = b;
    while (e < nu && u[e] <= hi) ++e;
    count += e - b;
  }
  return count;
}

// Number of choices of one time from each member's array (times ascending,
// offsets already applied) whose closed windows [t - w, t + w] share at least
// one point. No de-duplication: one time may take part in many choices, so a
// pair count can exceed both singles. Only the first `size` (2..4) members of
// `group` count. 0 when a member is no input 0..3, is outside the mask, or
// has no times.
inline uint64_t count_coincidence_group(const std::array<std::vector<int64_t>, 4>& times,
                                        const CoincidenceWindowConfig& config,
                                        const std::array<int, 4>& group, int size) {
  if (size < 2 || size > 4) return 0;
  const uint8_t mask = applied_channel_mask(config.channel_mask);
  std::array<const int64_t*, 4> arrays{};
  std::array<size_t, 4> sizes{};
  std::array<int64_t, 4> half{};
  for (size_t i = 0; i < static_cast<size_t>(size); ++i) {
    const int c = group[i];
    if (c < 0 || c > 3 || !(mask & (1u << c)) || times[static_cast<size_t>(c)].empty()) return 0;
    arrays[i] = times[static_cast<size_t>(c)].data();
    sizes[i] = times[static_cast<size_t>(c)].size();
    half[i] = sat_abs(config.window_ps[static_cast<size_t>(c)]);
  }
  if (size == 2) return count_pair(arrays[0], sizes[0], half[0], arrays[1], sizes[1], half[1]);
  const CoincidenceSweep::Counts counts = CoincidenceSweep(arrays, sizes, half).run();
  if (size == 3) return counts.triples[0];
  return counts.quadruple;
}

// Per-thread working memory of analyze_coincidences, kept from call to call
// so that a capture analysing batch after batch allocates nothing once its
// batches have been seen, and one large record after another is analysed in
// the same memory. It is made without value-initialisation (every element
// is written before it is read): zero-filling it, and faulting in fresh
// pages for every call above the keep, tripled the cost per tag of a whole
// record above 4 M tags. Memory above the keep is given back as soon as a
// call needs no more than the keep, so one large analysis does not hold its
// memory once ordinary calls resume.
inline constexpr size_t kCoincidenceScratchKeep = size_t{1} << 22;  // tags (32 MiB)
class CoincidenceScratch {
 public:
  // Room for `n` times, contents undefined.
  int64_t* room(size_t n) {
    const bool shrink = capacity_ > kCoincidenceScratchKeep && n <= kCoincidenceScratchKeep;
    if (n > capacity_ || shrink) {
      // Below the keep it grows in doubling steps, so that batches of
      // slowly growing sizes do not allocate each time.
      const size_t grown = shrink ? n : std::max(n, 2 * capacity_);
      const size_t want = n > kCoincidenceScratchKeep ? n : std::min(kCoincidenceScratchKeep, grown);
      data_.reset();
      capacity_ = 0;
      data_.reset(new int64_t[want]);  // default-initialised: not zero-filled
      capacity_ = want;
    }
    return data_.get();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<int64_t[]> data_;
  size_t capacity_ = 0;
};
inline CoincidenceScratch& coincidence_scratch() {
  thread_local CoincidenceScratch scratch;
  return scratch;
}

// analyze_coincidences over any tag record with `channel` and `time_ps`; a
// channel of 4 or more (whatever its width) is ignored.
template <typename Tag>
CoincidenceAnalysis analyze_coincidences_of(const Tag* tags, size_t count, const CoincidenceWindowConfig& config) {
  if (!tags && count > 0) throw std::invalid_argument("analyze_coincidences: null tag array");
  CoincidenceAnalysis result;
  result.offset_ps = config.offset_ps;
  result.window_ps = config.window_ps;
  result.channel_mask = applied_channel_mask(config.channel_mask);
  const unsigned mask = result.channel_mask;

  std::array<size_t, 4> sizes{};
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint64_t>(tags[i].channel);
    if (c < 4 && (mask & (1u << c))) ++sizes[c];
  }
  const size_t kept = sizes[0] + sizes[1] + sizes[2] + sizes[3];
  std::array<int64_t*, 4> begin{};
  std::array<int64_t*, 4> fill{};
  int64_t* at = coincidence_scratch().room(kept);
  for (size_t c = 0; c < 4; ++c) {
    begin[c] = fill[c] = at;
    at += sizes[c];
  }
  // Live streams arrive in time order per input: the sort is skipped then.
  std::array<bool, 4> ascending{true, true, true, true};
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint64_t>(tags[i].channel);
    if (c < 4 && (mask & (1u << c))) {
      const int64_t t = sat_add(tags[i].time_ps, config.offset_ps[c]);
      if (fill[c] != begin[c] && fill[c][-1] > t) ascending[c] = false;
      *fill[c]++ = t;
    }
  }
  std::array<const int64_t*, 4> arrays{};
  std::array<int64_t, 4> half{};
  for (size_t c = 0; c < 4; ++c) {
    result.singles[c] = sizes[c];
    result.total += sizes[c];
    if (!ascending[c]) std::sort(begin[c], begin[c] + sizes[c]);
    arrays[c] = begin[c];
    half[c] = sat_abs(config.window_ps[c]);
  }
  // Inputs outside the mask hold no times, so every group with one of them
  // counts 0, as it must.
  const CoincidenceSweep::Counts counts = CoincidenceSweep(arrays, sizes, half).run();
  result.pairs = counts.pairs;
  result.triples = counts.triples;
  result.quadruple = counts.quadruple;
  return result;
}

}  // namespace detail

// Singles and every pair, triple and quadruple count of a tag set under
// per-input offsets and half windows. Tags of inputs above 3 or outside the
// mask are ignored. Throws std::invalid_argument for a null array with tags.
inline CoincidenceAnalysis analyze_coincidences(const TimeTag* tags, size_t count,
                                                const CoincidenceWindowConfig& config) {
  return detail::analyze_coincidences_of(tags, count, config);
}

inline CoincidenceAnalysis analyze_coincidences(const std::vector<TimeTag>& tags,
                                                const CoincidenceWindowConfig& config) {
  return analyze_coincidences(tags.data(), tags.size(), config);
}

// Offset in ps of the phase of series b relative to series a, both periodic
// with the period of a (the upper median of a's neighbour spacings). Phases do
// not wrap: an offset near the period stays near the period. Empty for fewer
// than min_count times in either series, a period below 1 ps, or no nearest
// phase difference within tolerance_ps.
inline std::optional<int64_t> estimate_periodic_phase_offset_ps(const std::vector<int64_t>& a,
                                                                 const std::vector<int64_t>& b,
                                                                 int64_t tolerance_ps, uint64_t min_count) {
  if (a.size() < min_count || b.size() < min_count) return std::nullopt;
  std::vector<int64_t> sorted_a = a;
  std::sort(sorted_a.begin(), sorted_a.end());
  if (sorted_a.size() < 2) return std::nullopt;
  std::vector<int64_t> spacing(sorted_a.size() - 1);
  for (size_t i = 0; i + 1 < sorted_a.size(); ++i) spacing[i] = detail::sat_sub(sorted_a[i + 1], sorted_a[i]);
  const auto mid = spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2);
  std::nth_element(spacing.begin(), mid, spacing.end());
  const int64_t period = *mid;
  if (period < 1) return std::nullopt;

  auto phases = [period](const std::vector<int64_t>& times) {
    std::vector<int64_t> out(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      int64_t r = times[i] % period;
      if (r < 0) r += period;
      out[i] = r;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<int64_t> pa = phases(sorted_a);
  const std::vector<int64_t> pb = phases(b);
  if (pa.empty() || pb.empty()) return std::nullopt;

  constexpr size_t kMaxSamples = 4000;
  const size_t step = std::max<size_t>(pa.size() / kMaxSamples, 1);
  std::vector<int64_t> diffs;
  diffs.reserve(std::min(kMaxSamples, pa.size()));
  for (size_t i = 0; i < pa.size() && diffs.size() < kMaxSamples; i += step) {
    const int64_t x = pa[i];
    // Phases lie in [0, period), so these differences cannot overflow.
    const auto it = std::lower_bound(pb.begin(), pb.end(), x);
    int64_t d;
    if (it == pb.end()) {
      d = pb.back() - x;
    } else {
      d = *it - x;
      if (it != pb.begin()) {
        const int64_t before = *(it - 1) - x;
        if (-before < (d < 0 ? -d : d)) d = before;  // ties go to the phase at or after x
      }
    }
    if ((d < 0 ? -d : d) <= tolerance_ps) diffs.push_back(d);
  }
  if (diffs.empty()) return std::nullopt;
  const auto median = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), median, diffs.end());
  return *median;
}

}  // namespace qarn::timing
