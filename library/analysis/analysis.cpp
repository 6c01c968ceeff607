// The qarn_analysis_ exports: histograms, cross-correlation, peak fit, g2
// normalisation, frequency trace and sliding-window coincidence counts over
// arrays the caller holds. No state, no error text; every exception stops at
// this boundary.
#include <qarn/qarn_timing.h>
#include <qarn/timing/coincidence.hpp>
#include <qarn/timing/xcorr.hpp>

#include "qarn_timing_version.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using qarn::timing::detail::LagBins;
using qarn::timing::detail::sat_add;

// The family's boundary: a refused argument inside is -1, running out of
// memory (or anything else unexpected) is -2.
template <typename Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::invalid_argument&) {
    return ZR_INVALID_ARGUMENT;
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

// h = ceil(range / bin); empty when refused (see qarn_analysis_xcorr_bin_count).
std::optional<LagBins> xcorr_bins(int64_t range_ps, int64_t bin_ps) {
  if (range_ps < 0 || bin_ps < 1) return std::nullopt;
  const uint64_t half = (static_cast<uint64_t>(range_ps) + static_cast<uint64_t>(bin_ps) - 1) /
                        static_cast<uint64_t>(bin_ps);
  if (static_cast<int64_t>(half) < 0) return std::nullopt;
  return LagBins::make(static_cast<int64_t>(half), bin_ps);
}

// Index of each group in the record's order, by the bit set of its members.
constexpr int pair_index(int x, int y) {
  constexpr int table[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
  return table[x][y];
}
// The triple without input `missing`: 0-1-2 lacks 3, 0-1-3 lacks 2, ...
constexpr int triple_without(int missing) { return 3 - missing; }

}  // namespace

extern "C" {

ZR_API const char* qarn_analysis_version(void) { return QARN_TIMING_VERSION; }

ZR_API int32_t qarn_analysis_count_bins(const zr_tag* tags, size_t count, int32_t channels, int64_t start_ps,
                                        int64_t bin_ps, uint64_t bins, uint64_t* out) {
  if ((!tags && count > 0) || channels < 1 || bin_ps < 1 || bins == 0 || !out) return ZR_INVALID_ARGUMENT;
  uint64_t entries;
  if (__builtin_mul_overflow(static_cast<uint64_t>(channels), bins, &entries)) return ZR_INVALID_ARGUMENT;
  std::fill(out, out + entries, uint64_t{0});
  const uint64_t width = static_cast<uint64_t>(bin_ps);
  for (size_t i = 0; i < count; ++i) {
    const int32_t c = static_cast<int32_t>(tags[i].channel);
    if (c < 0 || c >= channels || tags[i].time_ps < start_ps) continue;
    // t >= start, so the unsigned difference is exact.
    const uint64_t k = (static_cast<uint64_t>(tags[i].time_ps) - static_cast<uint64_t>(start_ps)) / width;
    if (k < bins) ++out[k * static_cast<uint64_t>(channels) + static_cast<uint64_t>(c)];
  }
  return ZR_OK;
}

ZR_API int32_t qarn_analysis_xcorr_bin_count(int64_t range_ps, int64_t bin_ps, uint64_t* out_bins) {
  if (!out_bins) return ZR_INVALID_ARGUMENT;
  const auto lag_bins = xcorr_bins(range_ps, bin_ps);
  if (!lag_bins) return ZR_INVALID_ARGUMENT;
  *out_bins = lag_bins->bins;
  return ZR_OK;
}

ZR_API int32_t qarn_analysis_cross_correlation(const int64_t* a, size_t a_count, const int64_t* b, size_t b_count,
                                               int64_t range_ps, int64_t bin_ps, int64_t offset_ps,
                                               uint64_t* counts, int64_t* centres_ps, uint64_t bins) {
  if ((!a && a_count > 0) || (!b && b_count > 0) || !counts) return ZR_INVALID_ARGUMENT;
  const auto lag_bins = xcorr_bins(range_ps, bin_ps);
  if (!lag_bins || bins != lag_bins->bins) return ZR_INVALID_ARGUMENT;
  return guarded([&] {
    std::fill(counts, counts + bins, uint64_t{0});
    if (centres_ps)
      for (uint64_t i = 0; i < bins; ++i) centres_ps[i] = lag_bins->centre(i);
    if (a_count == 0 || b_count == 0) return ZR_OK;
    const qarn::timing::detail::SortedTimes sa(a, a_count), sb(b, b_count);
    lag_bins->accumulate(sa.data(), sa.size(), sb.data(), sb.size(), offset_ps, counts);
    return ZR_OK;
  });
}

ZR_API int32_t qarn_analysis_fit_gaussian_peak(const int64_t* centres_ps, const uint64_t* counts, uint64_t bins,
                                               int64_t half_window_ps, qarn_analysis_peak_fit* out) {
  if (!out || half_window_ps < 0) return ZR_INVALID_ARGUMENT;
  if (bins > 0 && (!centres_ps || !counts)) return ZR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  if (bins == 0) return ZR_OK;

  uint64_t peak = 0;
  for (uint64_t i = 1; i < bins; ++i)
    if (counts[i] > counts[peak]) peak = i;
  const uint64_t highest = counts[peak];
  if (highest == 0) return ZR_OK;

  const double peak_centre = static_cast<double>(centres_ps[peak]);
  const double half = static_cast<double>(half_window_ps);
  auto in_window = [&](uint64_t i) {
    return half_window_ps == 0 || std::fabs(static_cast<double>(centres_ps[i]) - peak_centre) <= half;
  };
  uint64_t used = 0;
  uint64_t baseline = std::numeric_limits<uint64_t>::max();
  for (uint64_t i = 0; i < bins; ++i) {
    if (!in_window(i)) continue;
    ++used;
    baseline = std::min(baseline, counts[i]);
  }
  auto weight = [&](uint64_t i) -> double {
    if (counts[i] > baseline) return static_cast<double>(counts[i] - baseline);
    return static_cast<double>(counts[i]);  // 0 leaves the bin out
  };
  double w_sum = 0, wx_sum = 0;
  for (uint64_t i = 0; i < bins; ++i) {
    if (!in_window(i)) continue;
    const double w = weight(i);
    w_sum += w;
    wx_sum += w * static_cast<double>(centres_ps[i]);
  }
  if (!(w_sum > 0)) return ZR_OK;
  const double mean = wx_sum / w_sum;
  double var_sum = 0;
  for (uint64_t i = 0; i < bins; ++i) {
    if (!in_window(i)) continue;
    const double d = static_cast<double>(centres_ps[i]) - mean;
    var_sum += weight(i) * d * d;
  }
  const double variance = var_sum / w_sum;

  double spacing = 1.0;
  if (bins > 1) {
    // Integer sum of the positive neighbour spacings over all bins; 128 bits
    // so that no spacing or sum wraps.
    unsigned __int128 total = 0;
    uint64_t n = 0;
    for (uint64_t i = 0; i + 1 < bins; ++i) {
      if (centres_ps[i + 1] > centres_ps[i]) {
        total += static_cast<uint64_t>(centres_ps[i + 1]) - static_cast<uint64_t>(centres_ps[i]);
        ++n;
      }
    }
    if (n > 0) spacing = static_cast<double>(total) / static_cast<double>(n);
  }
  out->bins_used = used;
  out->mean_ps = mean;
  out->baseline = static_cast<double>(baseline);
  out->amplitude = static_cast<double>(highest) - out->baseline;
  out->area = bins == 1 ? w_sum : w_sum * spacing;
  if (variance > 0) {
    out->valid = 1;
    out->sigma_ps = std::sqrt(variance);
    out->fwhm_ps = 2.3548200450309493 * out->sigma_ps;
  }
  return ZR_OK;
}

ZR_API int32_t qarn_analysis_normalize_g2(const uint64_t* counts, uint64_t bins, int64_t bin_ps, double rate1_hz,
                                          double rate2_hz, double duration_s, double* out) {
  if ((!counts && bins > 0) || !out || bin_ps < 1) return ZR_INVALID_ARGUMENT;
  for (const double v : {rate1_hz, rate2_hz, duration_s})
    if (!std::isfinite(v) || !(v > 0)) return ZR_INVALID_ARGUMENT;
  const double expected = rate1_hz * rate2_hz * duration_s * static_cast<double>(bin_ps) * 1e-12;
  if (!std::isfinite(expected) || !(expected > 0)) return ZR_INVALID_ARGUMENT;
  for (uint64_t i = 0; i < bins; ++i) out[i] = static_cast<double>(counts[i]) / expected;
  return ZR_OK;
}

ZR_API int32_t qarn_analysis_frequency_trace(const int64_t* times_ps, size_t count, int64_t bin_ps,
                                             qarn_analysis_frequency_point* out, uint64_t capacity,
                                             uint64_t* out_points) {
  if ((!times_ps && count > 0) || bin_ps < 1 || !out_points) return ZR_INVALID_ARGUMENT;
  return guarded([&]() -> int32_t {
    if (count == 0) {
      *out_points = 0;
      return ZR_OK;
    }
    const qarn::timing::detail::SortedTimes sorted(times_ps, count);
    const int64_t* const t = sorted.data();
    const uint64_t width = static_cast<uint64_t>(bin_ps);
    const int64_t t0 = t[0];
    auto bin_of = [&](int64_t v) { return (static_cast<uint64_t>(v) - static_cast<uint64_t>(t0)) / width; };
    // One point per bin before the bin of the last time, empty ones included;
    // known before anything is emitted, so a wide span with a narrow bin is
    // refused here instead of running on.
    const uint64_t points = bin_of(t[count - 1]);
    *out_points = points;
    if (points > QARN_ANALYSIS_MAX_FREQUENCY_POINTS) return ZR_INVALID_ARGUMENT;
    if (!out || capacity == 0) return ZR_OK;
    if (capacity < points) return ZR_INVALID_ARGUMENT;
    for (uint64_t k = 0; k < points; ++k) {
      out[k] = {};
      out[k].time_s = static_cast<double>(k + 1) * static_cast<double>(bin_ps) / 1e12;
    }
    for (size_t i = 0; i < count;) {
      const uint64_t k = bin_of(t[i]);
      if (k >= points) break;  // the last time's bin is not reported
      size_t j = i;
      while (j < count && bin_of(t[j]) == k) ++j;
      qarn_analysis_frequency_point& p = out[k];
      p.count = j - i;
      p.first_ps = t[i];
      p.last_ps = t[j - 1];
      if (p.count >= 2 && p.first_ps < p.last_ps)
        p.frequency_hz = static_cast<double>(p.count - 1) * 1e12 /
                         static_cast<double>(static_cast<uint64_t>(p.last_ps) - static_cast<uint64_t>(p.first_ps));
      i = j;
    }
    return ZR_OK;
  });
}

ZR_API int32_t qarn_analysis_count_coincidences(const zr_tag* tags, size_t count, int64_t window_ps,
                                                const int64_t* offsets_ps, uint8_t channel_mask,
                                                qarn_analysis_coincidence_counts* out) {
  if ((!tags && count > 0) || window_ps < 0 || !out) return ZR_INVALID_ARGUMENT;
  return guarded([&] {
    qarn_analysis_coincidence_counts r{};
    r.window_ps = window_ps;
    const unsigned mask = channel_mask == 0 ? 15u : (channel_mask & 15u);

    // Adjusted times per input, each ascending; walking them as a four-way
    // merge (ties to the lower input) visits the tags in (time, input) order
    // without sorting the whole set.
    std::array<size_t, 4> sizes{};
    for (size_t i = 0; i < count; ++i)
      if (tags[i].channel < 4 && (mask & (1u << tags[i].channel))) ++sizes[tags[i].channel];
    std::array<std::vector<int64_t>, 4> times;
    for (size_t c = 0; c < 4; ++c) times[c].reserve(sizes[c]);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t c = tags[i].channel;
      if (c < 4 && (mask & (1u << c))) times[c].push_back(sat_add(tags[i].time_ps, offsets_ps ? offsets_ps[c] : 0));
    }
    for (auto& v : times)
      if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());

    // An input is present for a tag at t when its newest earlier tag lies in
    // [t - window, t]: the sliding list of that input is then not empty.
    std::array<size_t, 4> next{};
    std::array<int64_t, 4> newest{};
    std::array<bool, 4> seen{};
    const uint64_t window = static_cast<uint64_t>(window_ps);
    for (;;) {
      int c = -1;
      for (int j = 0; j < 4; ++j) {
        if (next[j] == times[j].size()) continue;
        if (c < 0 || times[j][next[j]] < times[c][next[c]]) c = j;
      }
      if (c < 0) break;
      const int64_t t = times[c][next[c]++];
      ++r.singles[c];
      unsigned present = 0;
      for (int j = 0; j < 4; ++j) {
        // t >= newest[j] (merge order), so the unsigned difference is exact.
        if (j != c && seen[j] && static_cast<uint64_t>(t) - static_cast<uint64_t>(newest[j]) <= window)
          present |= 1u << j;
      }
      for (int j = 0; j < 4; ++j)
        if (present & (1u << j)) ++r.pairs[pair_index(c, j)];
      for (int missing = 0; missing < 4; ++missing) {
        if (missing == c) continue;
        const unsigned others = 15u & ~(1u << c) & ~(1u << missing);
        if ((present & others) == others) ++r.triples[triple_without(missing)];
      }
      if ((present | (1u << c)) == 15u) ++r.quadruple;
      newest[c] = t;
      seen[c] = true;
    }
    r.total = r.singles[0] + r.singles[1] + r.singles[2] + r.singles[3];
    *out = r;
    return ZR_OK;
  });
}

}  // extern "C"
