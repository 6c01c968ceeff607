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

// Search state of one group count. Members are in search order (rarest
// first). For each time t of the first member, every partner time that can
// take part at all lies in [t - w0 - wj, t + w0 + wj]; that envelope moves
// forward with t, so it is kept by two forward-only cursors per member,
// advanced only when the search reaches that member, and the deeper searches
// bisect only inside it.
class GroupCounter {
 public:
  GroupCounter(const std::array<const std::vector<int64_t>*, 4>& arrays,
               const std::array<int64_t, 4>& half_windows, int size)
      : times_(arrays), w_(half_windows), size_(size) {}

  uint64_t run() {
    if (size_ == 2) return count_pairs();
    const int64_t w0 = w_[0];
    uint64_t count = 0;
    for (const int64_t t : *times_[0]) {
      t_ = t;
      count += descend(1, sat_sub(t, w0), sat_add(t, w0));
    }
    return count;
  }

 private:
  // A pair coincides when |t - u| <= w0 + w1: the envelope itself is the
  // answer for each t.
  uint64_t count_pairs() const {
    const int64_t* const u = times_[1]->data();
    const size_t n = times_[1]->size();
    const int64_t w0 = w_[0], w1 = w_[1];
    size_t b = 0, e = 0;
    uint64_t count = 0;
    for (const int64_t t : *times_[0]) {
      const int64_t qlo = sat_sub(sat_sub(t, w0), w1);
      const int64_t qhi = sat_add(sat_add(t, w0), w1);
      while (b < n && u[b] < qlo) ++b;
      if (e < b) e = b;
      while (e < n && u[e] <= qhi) ++e;
      count += e - b;
    }
    return count;
  }

  // Brings member d's envelope up to the current first-member time t_. The
  // envelope only moves forward, so a member that was not reached for some
  // earlier times catches up here at the same total cost.
  void advance_envelope(int d) {
    const std::vector<int64_t>& v = *times_[d];
    const int64_t qlo = sat_sub(sat_sub(t_, w_[0]), w_[d]);
    const int64_t qhi = sat_add(sat_add(t_, w_[0]), w_[d]);
    size_t& b = env_lo_[d];
    size_t& e = env_hi_[d];
    while (b < v.size() && v[b] < qlo) ++b;
    if (e < b) e = b;
    while (e < v.size() && v[e] <= qhi) ++e;
  }

  // Choices of the members d.. whose closed windows share a point with
  // [lo, hi]; [lo, hi] is never empty here.
  uint64_t descend(int d, int64_t lo, int64_t hi) {
    const std::vector<int64_t>& v = *times_[d];
    const int64_t w = w_[d];
    advance_envelope(d);
    auto begin = v.begin() + static_cast<std::ptrdiff_t>(env_lo_[d]);
    auto end = v.begin() + static_cast<std::ptrdiff_t>(env_hi_[d]);
    if (d > 1) {
      begin = std::lower_bound(begin, end, sat_sub(lo, w));
      end = std::upper_bound(begin, end, sat_add(hi, w));
    }
    // Every u in [lo - w, hi + w] leaves [max(lo, u - w), min(hi, u + w)]
    // non-empty, so the last member's choices are simply counted.
    if (d == size_ - 1) return static_cast<uint64_t>(end - begin);
    uint64_t count = 0;
    for (auto it = begin; it != end; ++it) {
      const int64_t nlo = std::max(lo, sat_sub(*it, w));
      const int64_t nhi = std::min(hi, sat_add(*it, w));
      if (nlo <= nhi) count += descend(d + 1, nlo, nhi);
    }
    return count;
  }

  std::array<const std::vector<int64_t>*, 4> times_;
  std::array<int64_t, 4> w_;
  int size_;
  int64_t t_ = 0;  // current time of the first member
  std::array<size_t, 4> env_lo_{};
  std::array<size_t, 4> env_hi_{};
};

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
  std::array<int, 4> order{};
  for (int i = 0; i < size; ++i) {
    const int c = group[static_cast<size_t>(i)];
    if (c < 0 || c > 3 || !(mask & (1u << c)) || times[static_cast<size_t>(c)].empty()) return 0;
    order[static_cast<size_t>(i)] = c;
  }
  // Rarest member first keeps the walk short; equal sizes keep group order.
  std::stable_sort(order.begin(), order.begin() + size, [&](int x, int y) {
    return times[static_cast<size_t>(x)].size() < times[static_cast<size_t>(y)].size();
  });
  std::array<const std::vector<int64_t>*, 4> arrays{};
  std::array<int64_t, 4> half{};
  for (int i = 0; i < size; ++i) {
    const auto c = static_cast<size_t>(order[static_cast<size_t>(i)]);
    arrays[static_cast<size_t>(i)] = &times[c];
    half[static_cast<size_t>(i)] = sat_abs(config.window_ps[c]);
  }
  return GroupCounter(arrays, half, size).run();
}

}  // namespace detail

// Singles and every pair, triple and quadruple count of a tag set under
// per-input offsets and half windows. Tags of inputs above 3 or outside the
// mask are ignored. Throws std::invalid_argument for a null array with tags.
inline CoincidenceAnalysis analyze_coincidences(const TimeTag* tags, size_t count,
                                                const CoincidenceWindowConfig& config) {
  if (!tags && count > 0) throw std::invalid_argument("analyze_coincidences: null tag array");
  CoincidenceAnalysis result;
  result.offset_ps = config.offset_ps;
  result.window_ps = config.window_ps;
  result.channel_mask = detail::applied_channel_mask(config.channel_mask);

  std::array<size_t, 4> sizes{};
  for (size_t i = 0; i < count; ++i) {
    const unsigned c = tags[i].channel;
    if (c < 4 && (result.channel_mask & (1u << c))) ++sizes[c];
  }
  std::array<std::vector<int64_t>, 4> times;
  for (size_t c = 0; c < 4; ++c) times[c].reserve(sizes[c]);
  for (size_t i = 0; i < count; ++i) {
    const unsigned c = tags[i].channel;
    if (c < 4 && (result.channel_mask & (1u << c)))
      times[c].push_back(detail::sat_add(tags[i].time_ps, config.offset_ps[c]));
  }
  for (size_t c = 0; c < 4; ++c) {
    result.singles[c] = times[c].size();
    result.total += times[c].size();
    // Live streams arrive in time order per input: skip the sort then.
    if (!std::is_sorted(times[c].begin(), times[c].end())) std::sort(times[c].begin(), times[c].end());
  }

  CoincidenceWindowConfig applied = config;
  applied.channel_mask = result.channel_mask;
  for (size_t k = 0; k < kCoincidencePairs.size(); ++k)
    result.pairs[k] = detail::count_coincidence_group(times, applied, kCoincidencePairs[k], 2);
  for (size_t k = 0; k < kCoincidenceTriples.size(); ++k)
    result.triples[k] = detail::count_coincidence_group(times, applied, kCoincidenceTriples[k], 3);
  result.quadruple = detail::count_coincidence_group(times, applied, kCoincidenceQuadruple, 4);
  return result;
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
