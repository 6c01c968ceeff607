// Cross-correlation of two tag lists: the lag histogram of b - a - offset and
// the typical lag between them. Pure functions of their inputs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qarn::timing {

// Lag histogram: bin k (k = -h..h) is centred at k x bin width and stored at
// index k + h; the two vectors have the same length.
struct XcorrHistogram {
  std::vector<int64_t> bin_center_ps;
  std::vector<int64_t> counts;

  // (count, centre_ps) of the first bin holding the largest count; (0, 0)
  // when empty or when the two vectors differ in length.
  std::pair<int64_t, int64_t> peak() const {
    if (counts.empty() || counts.size() != bin_center_ps.size()) return {0, 0};
    size_t best = 0;
    for (size_t i = 1; i < counts.size(); ++i)
      if (counts[i] > counts[best]) best = i;
    return {counts[best], bin_center_ps[best]};
  }

  // Count-weighted RMS spread of the bin centres about their weighted mean,
  // in ps; sums in extended precision. 0 when there are no counts, and when
  // the two vectors differ in length (no centre for every count).
  double rms_ps() const {
    if (counts.empty() || counts.size() != bin_center_ps.size()) return 0.0;
    long double w = 0, s = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      w += static_cast<long double>(counts[i]);
      s += static_cast<long double>(counts[i]) * static_cast<long double>(bin_center_ps[i]);
    }
    const double mean = w > 0 ? static_cast<double>(s / w) : 0.0;
    long double v = 0;
    w = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      const long double c = static_cast<long double>(counts[i]);
      const long double d = static_cast<long double>(bin_center_ps[i]) - static_cast<long double>(mean);
      v += c * d * d;
      w += c;
    }
    if (w <= 0) return 0.0;
    return static_cast<double>(std::sqrt(v / w));
  }
};

namespace detail {

// Lag binning shared by the histogram functions. Bin k holds the integer lags
// in the half-open interval [k x bin - bin/2, k x bin + bin/2): every bin,
// the zero-lag bin included, holds exactly `bin` lag values, so uncorrelated
// inputs give a flat histogram on any tag quantum. The counted lags span the
// whole of the outermost bins, [-h x bin - bin/2, h x bin + bin - 1 - bin/2]
// (bin/2 truncated), so edge bins are as full as the others.
struct LagBins {
  int64_t bin = 1;
  int64_t half = 0;   // h: bins k = -h..h
  uint64_t bins = 1;  // 2h + 1
  int64_t reach_below = 0;  // h x bin + bin/2: most negative lag counted, negated
  uint64_t span = 1;        // bins x bin: lag values covered

  // Empty when the outermost bin edge (h + 1) x bin leaves the int64 range.
  static std::optional<LagBins> make(int64_t half_bins, int64_t bin_ps) {
    if (bin_ps < 1 || half_bins < 0) return std::nullopt;
    const __int128 edge = (static_cast<__int128>(half_bins) + 1) * bin_ps;
    if (edge > std::numeric_limits<int64_t>::max()) return std::nullopt;
    LagBins b;
    b.bin = bin_ps;
    b.half = half_bins;
    b.bins = 2 * static_cast<uint64_t>(half_bins) + 1;
    b.reach_below = half_bins * bin_ps + bin_ps / 2;
    b.span = b.bins * static_cast<uint64_t>(bin_ps);
    return b;
  }

  int64_t centre(uint64_t index) const { return (static_cast<int64_t>(index) - half) * bin; }

  // Adds one to counts[index] for every pair (x in a, y in b) whose lag
  // y - x - offset falls in a bin. a and b ascending. Returns the pairs
  // counted.
  template <typename Count>
  uint64_t accumulate(const int64_t* a, size_t an, const int64_t* b, size_t bn, int64_t offset_ps,
                      Count* counts) const {
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    const uint64_t width = static_cast<uint64_t>(bin);
    const __int128 shift = static_cast<__int128>(offset_ps) - reach_below;
    const __int128 extent = static_cast<__int128>(span) - 1;
    uint64_t counted = 0;
    // Below 2^52 ps of lag extent the bin index comes from a multiplication
    // by the reciprocal, off by at most one and then corrected: a 64-bit
    // division per pair cost more than all the rest of the walk.
    const bool viaReciprocal = span < (uint64_t{1} << 52);
    const double reciprocal = 1.0 / static_cast<double>(width);
    size_t first = 0;  // first time of b not below the current lower end; moves forward only
    for (size_t i = 0; i < an; ++i) {
      const int64_t x = a[i];
      // Lowest time of b that is counted for x; 128-bit so no offset or
      // range overflows the time axis.
      const __int128 low = static_cast<__int128>(x) + shift;
      const __int128 high = low + extent;
      if (high < kMin) continue;
      if (low > kMax) break;
      const int64_t lo = low < kMin ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(low);
      const int64_t hi = high > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(high);
      while (first < bn && b[first] < lo) ++first;
      size_t j = first;
      if (viaReciprocal) {
        for (; j < bn && b[j] <= hi; ++j) {
          // 0 <= y - low < span < 2^52: exact in a double.
          const uint64_t from_low = static_cast<uint64_t>(static_cast<__int128>(b[j]) - low);
          uint64_t q = static_cast<uint64_t>(static_cast<double>(from_low) * reciprocal);
          if (q * width > from_low) --q;
          else if ((q + 1) * width <= from_low) ++q;
          ++counts[q];
        }
      } else {
        for (; j < bn && b[j] <= hi; ++j) {
          // 0 <= y - low < span <= 2^64 - 1: exact in unsigned 64 bits.
          const uint64_t from_low = static_cast<uint64_t>(static_cast<__int128>(b[j]) - low);
          ++counts[from_low / width];
        }
      }
      counted += j - first;
    }
    return counted;
  }
};

// Times in ascending order: the caller's array itself when it already is
// (live data arrives in time order), else a sorted copy.
class SortedTimes {
 public:
  SortedTimes(const int64_t* times, size_t n) : external_(times), size_(n) {
    if (!std::is_sorted(times, times + n)) {
      copy_.assign(times, times + n);
      std::sort(copy_.begin(), copy_.end());
    }
  }
  SortedTimes(const SortedTimes&) = delete;
  SortedTimes& operator=(const SortedTimes&) = delete;
  const int64_t* data() const { return copy_.empty() ? external_ : copy_.data(); }
  size_t size() const { return size_; }

 private:
  const int64_t* external_;
  size_t size_;
  std::vector<int64_t> copy_;
};

}  // namespace detail

// Histogram of the lags b - a - offset_ps for every pair of a and b, binned
// as detail::LagBins says. The bin count n is 2 x range_ps / bin_ps rounded up,
// plus one when even; h = (n - 1) / 2. Range or bin below 1 (or bins beyond
// the int64 time axis) give one bin at 0 with count 0. Input order does not
// matter: lists not already ascending are copied and sorted. The arrays are
// not modified and may be null when their size is 0.
inline XcorrHistogram xcorr_histogram(const int64_t* a, size_t an, const int64_t* b, size_t bn, int64_t range_ps,
                                      int64_t bin_ps, int64_t offset_ps) {
  XcorrHistogram h;
  std::optional<detail::LagBins> bins;
  if (range_ps >= 1 && bin_ps >= 1) {
    const __int128 raw = (2 * static_cast<__int128>(range_ps) + bin_ps - 1) / bin_ps;
    const __int128 n = raw % 2 == 0 ? raw + 1 : raw;
    bins = detail::LagBins::make(static_cast<int64_t>((n - 1) / 2), bin_ps);
  }
  if (!bins) {
    h.bin_center_ps.assign(1, 0);
    h.counts.assign(1, 0);
    return h;
  }
  h.bin_center_ps.resize(bins->bins);
  for (uint64_t i = 0; i < bins->bins; ++i) h.bin_center_ps[i] = bins->centre(i);
  h.counts.assign(bins->bins, 0);
  if (an == 0 || bn == 0) return h;
  const detail::SortedTimes sa(a, an), sb(b, bn);
  bins->accumulate(sa.data(), sa.size(), sb.data(), sb.size(), offset_ps, h.counts.data());
  return h;
}

inline XcorrHistogram xcorr_histogram(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t range_ps,
                                      int64_t bin_ps, int64_t offset_ps) {
  return xcorr_histogram(a.data(), a.size(), b.data(), b.size(), range_ps, bin_ps, offset_ps);
}

// Median lag from up to max_samples tags of a, evenly strided over the sorted
// list, to their nearest tag of b (a tie goes to the later tag of b); lags
// with a magnitude above max_abs_ps are skipped. The upper median for an even
// number of lags. Empty when a or b is empty or no lag qualifies. Lists
// already ascending are read in place; the arrays are not modified.
inline std::optional<int64_t> estimate_xcorr_offset_ps(const int64_t* a, size_t an, const int64_t* b, size_t bn,
                                                       std::optional<int64_t> max_abs_ps, std::size_t max_samples) {
  if (an == 0 || bn == 0 || max_samples == 0) return std::nullopt;
  const detail::SortedTimes a_sorted(a, an), b_sorted(b, bn);
  const int64_t* const sa = a_sorted.data();
  const int64_t* const sb = b_sorted.data();
  const int64_t* const sb_end = sb + b_sorted.size();
  const size_t n = an;
  const size_t stride = std::max<size_t>(n / max_samples, 1);
  // Lags as 128-bit values: times at opposite ends of the axis must not wrap.
  auto magnitude = [](__int128 v) { return v < 0 ? -v : v; };
  std::vector<int64_t> lags;
  lags.reserve(std::min(max_samples, n));
  for (size_t i = 0; i < n && lags.size() < max_samples; i += stride) {
    const int64_t t = sa[i];
    const int64_t* const it = std::lower_bound(sb, sb_end, t);
    __int128 d;
    if (it == sb_end) {
      d = static_cast<__int128>(sb_end[-1]) - t;
    } else {
      d = static_cast<__int128>(*it) - t;
      if (it != sb) {
        const __int128 before = static_cast<__int128>(*(it - 1)) - t;
        if (magnitude(before) < magnitude(d)) d = before;
      }
    }
    if (max_abs_ps && magnitude(d) > *max_abs_ps) continue;
    if (d < std::numeric_limits<int64_t>::min() || d > std::numeric_limits<int64_t>::max()) continue;
    lags.push_back(static_cast<int64_t>(d));
  }
  if (lags.empty()) return std::nullopt;
  const auto median = lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2);
  std::nth_element(lags.begin(), median, lags.end());
  return *median;
}

inline std::optional<int64_t> estimate_xcorr_offset_ps(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                                                       std::optional<int64_t> max_abs_ps, std::size_t max_samples) {
  return estimate_xcorr_offset_ps(a.data(), a.size(), b.data(), b.size(), max_abs_ps, max_samples);
}

}  // namespace qarn::timing
