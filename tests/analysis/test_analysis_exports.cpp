// The qarn_analysis_ exports: known answers, refused arguments (nothing
// written), and the fast paths against plain references.
#include <qarn/qarn_timing.h>
#include <qarn/timing/xcorr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace {

// Checks the C analysis functions for binning, cross-correlation, peak fitting, g2 normalisation,
// frequency traces and coincidence counting. Worked tables pin down edge rules, and for
// correlation and coincidences small random inputs are also compared with slow reference versions
// that follow the definition directly. Output buffers are mostly filled with a marker before a
// call, so a refused call can be shown to leave them alone and an accepted one to overwrite them.
// The status is 0 for success and -1 for refusal, and the tests check the outputs as well as the
// status.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Has the same bytes as a memset with 0xAB, so a 64-bit count in a record filled that way compares
// equal to this value until something writes it.
constexpr uint64_t kSentinel = 0xABABABABABABABABull;

// Reference lag histogram over every pair: bin i holds the lags d with
// (i - h) x bin - bin/2 <= d < (i - h) x bin + bin/2, bin/2 exact.
std::vector<uint64_t> brute_export_xcorr(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t range,
                                  int64_t bin, int64_t offset) {
  // Rounds range / bin up, so a partial bin at the edge becomes a whole one: range 1001 with bin
  // 100 gives half = 11 and 23 bins, while range 0 gives the single centre bin.
  const int64_t half = (range + bin - 1) / bin;
  std::vector<uint64_t> counts(static_cast<size_t>(2 * half + 1), 0);
  for (int64_t x : a)
    for (int64_t y : b) {
      // The lags in these tests are a few hundred ps, so the conversion to double is exact and the
      // edge comparisons below have no rounding.
      const double d = static_cast<double>(y - x - offset);
      for (int64_t i = 0; i <= 2 * half; ++i) {
        // Half the width is taken in floating point to keep the .5 of an odd bin. With bin 3 the
        // centre bin spans -1.5 to 1.5 and holds the lags -1, 0 and 1; integer division would
        // shift its edges.
        const double centre = static_cast<double>((i - half) * bin), w = static_cast<double>(bin) / 2;
        // Closed below and open above, so a lag on a shared edge goes to the upper bin only and no
        // pair is counted twice.
        if (centre - w <= d && d < centre + w) ++counts[static_cast<size_t>(i)];
      }
    }
  return counts;
}

// The sliding-window count read literally: adjusted tags sorted by (time,
// input), four FIFO lists trimmed to [t - window, t], and each group counted
// when its latest member arrives with all other members present.
qarn_analysis_coincidence_counts brute_count(const std::vector<zr_tag>& tags, int64_t window, const int64_t* offsets,
                                             uint8_t mask_arg) {
  struct AdjustedTag {
    int32_t input;
    int64_t time;
  };
  // Zero selects all four inputs, but this is decided before the high bits are dropped: 0x10 is
  // not zero, becomes 0 after the AND, and so selects nothing.
  const unsigned mask = mask_arg == 0 ? 15u : mask_arg & 15u;
  std::vector<AdjustedTag> list;
  // The channel test comes first because it also keeps the shift below the width of the mask; a
  // channel such as 257 must never reach it.
  for (const auto& t : tags)
    if (t.channel < 4 && (mask & (1u << t.channel)))
      list.push_back({static_cast<int32_t>(t.channel), t.time_ps + (offsets ? offsets[t.channel] : 0)});
  // At equal times the lower input sorts first, so the higher one counts as the later arrival.
  // Tags equal in both fields are interchangeable, so an unstable sort gives the same counts.
  std::sort(list.begin(), list.end(), [](const AdjustedTag& x, const AdjustedTag& y) {
    return x.time != y.time ? x.time < y.time : x.input < y.input;
  });
  qarn_analysis_coincidence_counts r{};
  r.window_ps = window;
  std::deque<int64_t> fifo[4];
  // The row order is the index order of the result arrays: entry 3 of the pairs is inputs 1 and 2,
  // entry 2 of the triples is inputs 0, 2 and 3.
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const int triples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (const auto& a : list) {
    ++r.singles[a.input];
    // All four lists are trimmed against the arriving tag before any group is tested. Each list is
    // in time order, so only its front can be stale. The strict comparison keeps a tag exactly one
    // window old: with window 5, a tag at 0 still counts at 5 and is gone at 6.
    for (auto& f : fifo)
      while (!f.empty() && a.time - f.front() > window) f.pop_front();
    // True when the arriving input belongs to the group and every other member has a tag left in
    // its list. The result adds 0 or 1 however many tags are waiting, so three tags of input 0
    // followed by one of input 1 add one pair. Groups without the arriving input add nothing,
    // which stops an old coincidence from being counted again.
    auto counted = [&](std::initializer_list<int> group) {
      bool has_c = false;
      for (int m : group) {
        if (m == a.input) has_c = true;
        else if (fifo[m].empty()) return false;
      }
      return has_c;
    };
    for (int k = 0; k < 6; ++k) r.pairs[k] += counted({pairs[k][0], pairs[k][1]});
    for (int k = 0; k < 4; ++k) r.triples[k] += counted({triples[k][0], triples[k][1], triples[k][2]});
    r.quadruple += counted({0, 1, 2, 3});
    // The arriving input's own list is never consulted for its own tag, so earlier tags of the
    // same input cannot form a group by themselves.
    fifo[a.input].push_back(a.time);
  }
  r.total = r.singles[0] + r.singles[1] + r.singles[2] + r.singles[3];
  return r;
}

// Compares the whole record byte by byte, so singles, total and window_ps must match too, although
// the message prints only the pairs, triples and quadruple, got before want.
void expect_counts_eq(const qarn_analysis_coincidence_counts& got, const qarn_analysis_coincidence_counts& want) {
  EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got))
      << "pairs " << got.pairs[0] << " " << got.pairs[1] << " " << got.pairs[2] << " " << got.pairs[3] << " "
      << got.pairs[4] << " " << got.pairs[5] << " / " << want.pairs[0] << " " << want.pairs[1] << " "
      << want.pairs[2] << " " << want.pairs[3] << " " << want.pairs[4] << " " << want.pairs[5]
      << "; triples " << got.triples[0] << got.triples[1] << got.triples[2] << got.triples[3] << " / "
      << want.triples[0] << want.triples[1] << want.triples[2] << want.triples[3] << "; quadruple " << got.quadruple
      << " / " << want.quadruple;
}

}  // namespace

TEST(AnalysisCountBins, BinMajorLayoutAndSkippedTags) {
  const std::vector<zr_tag> tags{{1, 25}, {2, 5}, {0, -1}, {0, 30}, {0, 0}, {0xFFFFFFFFu, 5}, {1, 29}};
  // The marker in every entry means that the zeros expected below have to be written by the call;
  // the caller does not clear the buffer.
  std::vector<uint64_t> out(6, kSentinel);
  ASSERT_EQ(qarn_analysis_count_bins(tags.data(), tags.size(), 2, 0, 10, 3, out.data()), 0);
  // (input 1, 25) and (input 1, 29) in entry 2 x 2 + 1; (input 0, 0) in 0;
  // input 2 beyond the channel count, time -1 before the start, 30 past the
  // last bin, input 0xFFFFFFFF negative as int32.
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 0, 0, 0, 0, 2}));

  // Extreme start and time: the difference is taken without wrapping.
  const zr_tag far{0, kMax};
  uint64_t three[3];
  // The distance from start to tag is 2^64 - 1, which does not fit a signed 64-bit value. Divided
  // by a bin of 2^63 - 1 it gives 2 with remainder 1, hence the last of three bins.
  ASSERT_EQ(qarn_analysis_count_bins(&far, 1, 1, kMin, kMax, 3, three), 0);
  EXPECT_EQ(three[2], 1u);
}

TEST(AnalysisCountBins, RefusedArgumentsWriteNothing) {
  const zr_tag tag{0, 0};
  uint64_t out[2] = {kSentinel, kSentinel};
  // Each row spoils one thing in an otherwise acceptable call. In the last row 4 channels times
  // 2^62 bins is 2^64 entries, a product that would wrap to 0 in 64 bits.
  const struct {
    const zr_tag* tags;
    size_t count;
    int32_t channels;
    int64_t bin;
    uint64_t bins;
    uint64_t* out;
  } cases[] = {{nullptr, 1, 1, 1, 2, out},  {&tag, 1, 0, 1, 2, out},    {&tag, 1, -1, 1, 2, out},
               {&tag, 1, 1, 0, 2, out},     {&tag, 1, 1, -5, 2, out},   {&tag, 1, 1, 1, 0, out},
               {&tag, 1, 1, 1, 2, nullptr}, {&tag, 1, 4, 1, 1ull << 62, out}};
  for (const auto& c : cases)
    EXPECT_EQ(qarn_analysis_count_bins(c.tags, c.count, c.channels, 0, c.bin, c.bins, c.out), -1);
  EXPECT_EQ(out[0], kSentinel);
  // A null tag pointer is accepted when the count is 0, and the output is still cleared.
  EXPECT_EQ(qarn_analysis_count_bins(nullptr, 0, 1, 0, 1, 2, out), 0);
  EXPECT_EQ(out[0], 0u);
}

TEST(AnalysisXcorrBinCount, Table) {
  // The count is 2 x ceil(range / bin) + 1, so 99 / 100 gives 3 bins. With bin 1, range kMax - 1
  // is the largest accepted: its last bin ends half a ps below INT64_MAX, while range kMax would
  // end half a ps above it.
  const struct {
    int64_t range, bin;
    int32_t status;
    uint64_t bins;
  } cases[] = {
      {1000, 100, 0, 21}, {1001, 100, 0, 23}, {0, 100, 0, 1}, {1, 1, 0, 3}, {99, 100, 0, 3},
      {kMax - 1, 1, 0, 2 * static_cast<uint64_t>(kMax - 1) + 1},
      {-1, 100, -1, 0}, {100, 0, -1, 0}, {100, -1, -1, 0},
      // The outermost bin would reach past INT64_MAX.
      {kMax, 1, -1, 0}, {kMax, kMax, -1, 0}, {kMax / 2 + 1, kMax / 2, -1, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a refusal has to leave the marker and cannot pass on a value from
    // the case before.
    uint64_t bins = kSentinel;
    EXPECT_EQ(qarn_analysis_xcorr_bin_count(c.range, c.bin, &bins), c.status) << c.range << "/" << c.bin;
    EXPECT_EQ(bins, c.status == 0 ? c.bins : kSentinel) << c.range << "/" << c.bin;
  }
  EXPECT_EQ(qarn_analysis_xcorr_bin_count(100, 10, nullptr), -1);
}

TEST(AnalysisCrossCorrelation, KnownAnswers) {
  // range 200, bin 100: 5 bins at -200..200; bin i holds [c - 50, c + 50).
  const struct {
    int64_t b, offset;
    int index;  // -1: not counted
  } cases[] = {
      {150, 0, 4}, {149, 0, 3}, {-150, 0, 1}, {-151, 0, 0}, {-250, 0, 0}, {-251, 0, -1},
      {249, 0, 4}, {250, 0, -1}, {-50, 0, 2}, {50, 0, 3},  {1050, 1000, 3}, {0, -200, 4},
  };
  // The only tag of the first list is at 0, so the lag is b - offset: 1050 with offset 1000 is lag
  // 50, the lower edge of bin 3. Lags out to -250 are counted although the range is 200, because
  // the outer bins reach half a bin past it.
  for (const auto& c : cases) {
    const int64_t a = 0;
    uint64_t counts[5];
    int64_t centres[5];
    ASSERT_EQ(qarn_analysis_cross_correlation(&a, 1, &c.b, 1, 200, 100, c.offset, counts, centres, 5), 0);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(counts[i], i == c.index ? 1u : 0u) << "b " << c.b << " offset " << c.offset << " bin " << i;
      EXPECT_EQ(centres[i], (i - 2) * 100);
    }
  }
}

TEST(AnalysisCrossCorrelation, MatchesReferenceAndClientHistogram) {
  // The fixed seed repeats the same rounds on every run, so a round number in a failure message is
  // enough to find the input again.
  std::mt19937_64 rng(1110);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 24, so empty lists occur, and the times are left unsorted: the result
    // must not depend on the order of the input.
    std::vector<int64_t> a(rng() % 25), b(rng() % 25);
    for (auto& t : a) t = static_cast<int64_t>(rng() % 500) - 250;
    for (auto& t : b) t = static_cast<int64_t>(rng() % 500) - 250;
    const int64_t bin = 1 + static_cast<int64_t>(rng() % 30);
    // Ranges of 0 to 119 are well below the possible lags of about 500, so many pairs fall outside
    // and the cut at both ends is tested. Range 0 leaves one bin.
    const int64_t range = static_cast<int64_t>(rng() % 120);
    const int64_t offset = static_cast<int64_t>(rng() % 41) - 20;
    uint64_t bins = 0;
    ASSERT_EQ(qarn_analysis_xcorr_bin_count(range, bin, &bins), 0);
    std::vector<uint64_t> counts(bins, kSentinel);
    // The centres are optional, and a null pointer is accepted for them. The bin count has to be
    // the one returned by the query above.
    ASSERT_EQ(qarn_analysis_cross_correlation(a.data(), a.size(), b.data(), b.size(), range, bin, offset,
                                              counts.data(), nullptr, bins),
              0);
    EXPECT_EQ(counts, brute_export_xcorr(a, b, range, bin, offset)) << "round " << round;
    // On a whole number of bins both histograms have the same bins.
    if (range > 0 && range % bin == 0) {
      const auto h = qarn::timing::xcorr_histogram(a, b, range, bin, offset);
      // Stops the test on a size mismatch, since the loop below indexes both arrays by the same
      // count.
      ASSERT_EQ(h.counts.size(), bins);
      for (size_t i = 0; i < bins; ++i) EXPECT_EQ(static_cast<uint64_t>(h.counts[i]), counts[i]);
    }
  }
}

TEST(AnalysisCrossCorrelation, EmptyInputsStillZeroAndLabel) {
  uint64_t counts[3] = {kSentinel, kSentinel, kSentinel};
  int64_t centres[3] = {};
  const int64_t b = 0;
  // With no pairs to count, the call must still clear the three counts and write the centres.
  ASSERT_EQ(qarn_analysis_cross_correlation(nullptr, 0, &b, 1, 10, 10, 0, counts, centres, 3), 0);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u);
  EXPECT_EQ(centres[0], -10);
  EXPECT_EQ(centres[2], 10);
}

TEST(AnalysisCrossCorrelation, RefusedArgumentsWriteNothing) {
  const int64_t t = 0;
  uint64_t counts[3] = {kSentinel, kSentinel, kSentinel};
  int64_t centres[3] = {7, 7, 7};
  // Range 10 with bin 10 needs exactly 3 bins, and both 2 and 5 are refused: a buffer that is too
  // large is an error as well, not just one that is too small.
  const struct {
    const int64_t* a;
    size_t na;
    const int64_t* b;
    size_t nb;
    int64_t range, bin;
    uint64_t* counts;
    uint64_t bins;
  } cases[] = {
      {nullptr, 1, &t, 1, 10, 10, counts, 3}, {&t, 1, nullptr, 1, 10, 10, counts, 3},
      {&t, 1, &t, 1, 10, 0, counts, 3},       {&t, 1, &t, 1, -1, 10, counts, 3},
      {&t, 1, &t, 1, 10, 10, nullptr, 3},     {&t, 1, &t, 1, 10, 10, counts, 2},
      {&t, 1, &t, 1, 10, 10, counts, 5},      {&t, 1, &t, 1, kMax, kMax, counts, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qarn_analysis_cross_correlation(c.a, c.na, c.b, c.nb, c.range, c.bin, 0, c.counts, centres, c.bins),
              -1);
  EXPECT_EQ(counts[0], kSentinel);
  EXPECT_EQ(centres[0], 7);
}

TEST(AnalysisFitGaussianPeak, KnownAnswers) {
  // For counts 1 3 1 the expected variance of 50 is what weights 1:2:1 give, (100 + 0 + 100) / 4,
  // so bins at the baseline still add width. The area is that weight sum times the spacing, 4 x 10
  // = 40; with descending centres the spacing counts as 1 and the area is 4. A single weighted bin
  // has no width, so valid is 0, yet mean, amplitude, baseline and area are still filled in.
  const struct {
    const char* name;
    std::vector<int64_t> centres;
    std::vector<uint64_t> counts;
    int64_t half;
    qarn_analysis_peak_fit want;
  } cases[] = {
      {"all zero", {-10, 0, 10}, {0, 0, 0}, 0, {}},
      {"1 3 1", {-10, 0, 10}, {1, 3, 1}, 0, {1, 3, 0.0, std::sqrt(50.0), 2.3548200450309493 * std::sqrt(50.0), 2, 1, 40}},
      {"flat pair weighs the counts", {0, 10}, {2, 2}, 0, {1, 2, 5, 5, 2.3548200450309493 * 5, 0, 2, 40}},
      {"one bin", {7}, {4}, 0, {0, 1, 7, 0, 0, 0, 4, 4}},
      // Peak at 40; window 30..50 holds 0, 9, 0: one weighted bin, no width.
      {"half window", {0, 10, 20, 30, 40, 50}, {0, 5, 0, 0, 9, 0}, 10, {0, 3, 40, 0, 0, 9, 0, 90}},
      {"no positive spacing", {10, 0, -10}, {1, 3, 1}, 0, {1, 3, 0.0, std::sqrt(50.0), 2.3548200450309493 * std::sqrt(50.0), 2, 1, 4}},
  };
  for (const auto& c : cases) {
    qarn_analysis_peak_fit fit;
    // Any field that the call leaves unset keeps the fill bytes and fails its comparison, which
    // matters most for the all-zero case.
    std::memset(&fit, 0xAB, sizeof fit);
    ASSERT_EQ(qarn_analysis_fit_gaussian_peak(c.centres.data(), c.counts.data(), c.counts.size(), c.half, &fit), 0);
    EXPECT_EQ(fit.valid, c.want.valid) << c.name;
    EXPECT_EQ(fit.bins_used, c.want.bins_used) << c.name;
    EXPECT_DOUBLE_EQ(fit.mean_ps, c.want.mean_ps) << c.name;
    EXPECT_DOUBLE_EQ(fit.sigma_ps, c.want.sigma_ps) << c.name;
    // The factor is 2 x sqrt(2 x ln 2), the ratio of full width at half maximum to sigma for a
    // Gaussian.
    EXPECT_DOUBLE_EQ(fit.fwhm_ps, c.want.fwhm_ps) << c.name;
    EXPECT_DOUBLE_EQ(fit.amplitude, c.want.amplitude) << c.name;
    EXPECT_DOUBLE_EQ(fit.baseline, c.want.baseline) << c.name;
    EXPECT_DOUBLE_EQ(fit.area, c.want.area) << c.name;
  }
}

TEST(AnalysisFitGaussianPeak, RecoversSyntheticGaussian) {
  // Mean 120 ps, sigma 50 ps, amplitude 1000, in 10 ps bins; the tails
  // round to empty bins, which carry no weight.
  std::vector<int64_t> centres;
  std::vector<uint64_t> counts;
  for (int64_t c = -500; c <= 700; c += 10) {
    centres.push_back(c);
    // Rounding to whole counts makes every bin 200 ps or more from the mean zero (1000 x exp(-8)
    // is about 0.3). It also disturbs the shape slightly, so mean, width and area are compared
    // with a tolerance.
    counts.push_back(static_cast<uint64_t>(std::llround(1000 * std::exp(-0.5 * std::pow((c - 120) / 50.0, 2)))));
  }
  qarn_analysis_peak_fit fit;
  ASSERT_EQ(qarn_analysis_fit_gaussian_peak(centres.data(), counts.data(), counts.size(), 0, &fit), 0);
  EXPECT_EQ(fit.valid, 1);
  // A half window of 0 means the whole histogram: all 121 bins are reported as used, the empty
  // ones included.
  EXPECT_EQ(fit.bins_used, counts.size());
  EXPECT_NEAR(fit.mean_ps, 120.0, 0.01);
  EXPECT_NEAR(fit.sigma_ps, 50.0, 0.05);
  EXPECT_NEAR(fit.fwhm_ps, 2.3548200450309493 * 50.0, 0.15);
  EXPECT_DOUBLE_EQ(fit.baseline, 0.0);
  EXPECT_DOUBLE_EQ(fit.amplitude, 1000.0);
  // The area of a Gaussian is amplitude x sigma x sqrt(2 pi), here about 125,331 in counts times
  // ps. The tolerance of 20 equals two counts in a 10 ps bin.
  EXPECT_NEAR(fit.area, 1000 * std::sqrt(2 * M_PI) * 50, 20);

  // A window of +-100 ps around the peak: 21 bins, baseline at +-2 sigma,
  // the mean unmoved by the symmetric cut.
  ASSERT_EQ(qarn_analysis_fit_gaussian_peak(centres.data(), counts.data(), counts.size(), 100, &fit), 0);
  // The window takes in both ends, 20 to 220 ps. Its edge bins hold 135 counts, and that becomes
  // the baseline where the full histogram had 0.
  EXPECT_EQ(fit.bins_used, 21u);
  EXPECT_DOUBLE_EQ(fit.baseline, static_cast<double>(std::llround(1000 * std::exp(-2.0))));
  EXPECT_NEAR(fit.mean_ps, 120.0, 0.01);
}

TEST(AnalysisFitGaussianPeak, RefusedArgumentsWriteNothing) {
  const int64_t c = 0;
  const uint64_t n = 1;
  qarn_analysis_peak_fit fit;
  std::memset(&fit, 0xAB, sizeof fit);
  EXPECT_EQ(qarn_analysis_fit_gaussian_peak(&c, &n, 1, 0, nullptr), -1);
  EXPECT_EQ(qarn_analysis_fit_gaussian_peak(&c, &n, 1, -1, &fit), -1);
  EXPECT_EQ(qarn_analysis_fit_gaussian_peak(nullptr, &n, 1, 0, &fit), -1);
  EXPECT_EQ(qarn_analysis_fit_gaussian_peak(&c, nullptr, 1, 0, &fit), -1);
  // Checked after all four refusals, so none of them may have touched the record. The accepted
  // empty call below then has to overwrite it.
  EXPECT_EQ(fit.bins_used, kSentinel);
  // No bins: null arrays are fine and the record is zero-filled.
  EXPECT_EQ(qarn_analysis_fit_gaussian_peak(nullptr, nullptr, 0, 0, &fit), 0);
  EXPECT_EQ(fit.bins_used, 0u);
  EXPECT_EQ(fit.area, 0.0);
}

TEST(AnalysisNormalizeG2, DividesByExpectedChanceCounts) {
  const uint64_t counts[3] = {0, 1, 50};
  double out[3];
  ASSERT_EQ(qarn_analysis_normalize_g2(counts, 3, 1000, 1000.0, 2000.0, 10.0, out), 0);
  // Both rates times the duration times the bin width in seconds: 1000 x 2000 x 10 x 1e-9 = 0.02
  // chance counts per bin, so one count becomes 50 and fifty become 2500.
  const double expected = 1000.0 * 2000.0 * 10.0 * 1000.0 * 1e-12;
  EXPECT_DOUBLE_EQ(expected, 2e-2);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(out[i], static_cast<double>(counts[i]) / expected);
  EXPECT_EQ(qarn_analysis_normalize_g2(nullptr, 0, 1000, 1.0, 1.0, 1.0, out), 0);
}

TEST(AnalysisNormalizeG2, RefusedArgumentsWriteNothing) {
  const uint64_t counts[1] = {5};
  double out[1] = {-7.0};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Zero, negative, infinite and NaN inputs are refused, and so is a product that leaves the range
  // of a double although each factor is valid: 1e200 squared is infinite and 1e-200 squared is 0.
  const struct {
    const uint64_t* counts;
    int64_t bin;
    double r1, r2, t;
    double* out;
  } cases[] = {
      {nullptr, 1000, 1, 1, 1, out}, {counts, 1000, 1, 1, 1, nullptr}, {counts, 0, 1, 1, 1, out},
      {counts, 1000, 0, 1, 1, out},  {counts, 1000, 1, -1, 1, out},    {counts, 1000, 1, 1, 0, out},
      {counts, 1000, nan, 1, 1, out}, {counts, 1000, 1, inf, 1, out},  {counts, 1000, 1, 1, nan, out},
      {counts, 1000, 1e200, 1e200, 1, out},     // the expected count overflows to infinity
      {counts, 1, 1e-200, 1e-200, 1e-10, out},  // ... or underflows to 0
  };
  for (const auto& c : cases) EXPECT_EQ(qarn_analysis_normalize_g2(c.counts, 1, c.bin, c.r1, c.r2, c.t, c.out), -1);
  EXPECT_EQ(out[0], -7.0);
}

TEST(AnalysisFrequencyTrace, PointsPerClosedBin) {
  // Bins start at the earliest time, and time_s is the end of the bin counted from there. A
  // frequency is (count - 1) / (last - first): 0, 10 and 20 ps give 2 / 20 ps = 1e11 Hz, and a
  // zero span gives 0. The bin holding the latest time is still open and is not reported, so 250
  // yields no third point.
  const struct {
    const char* name;
    std::vector<int64_t> times;
    int64_t bin;
    std::vector<qarn_analysis_frequency_point> want;
  } cases[] = {
      {"known answer", {0, 10, 20, 100, 110, 250}, 100, {{1e-10, 1e11, 3, 0, 20}, {2e-10, 1e11, 2, 100, 110}}},
      {"any order", {250, 110, 0, 100, 20, 10}, 100, {{1e-10, 1e11, 3, 0, 20}, {2e-10, 1e11, 2, 100, 110}}},
      {"empty bins reported", {0, 5, 350}, 100, {{1e-10, 2e11, 2, 0, 5}, {2e-10, 0, 0, 0, 0}, {3e-10, 0, 0, 0, 0}}},
      {"equal first and last", {-40, -40, 60}, 100, {{1e-10, 0, 2, -40, -40}}},
      {"single time", {5}, 100, {}},
      {"all in the first bin", {5, 6, 7}, 100, {}},
      {"no times", {}, 100, {}},
      // Across the whole axis: bin 0 [kMin, -1) holds kMin, bin 1 is empty,
      // the last bin holds kMax.
      {"whole axis", {kMax, kMin}, kMax, {{kMax / 1e12, 0, 1, kMin, kMin}, {2.0 * kMax / 1e12, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    // One slot more than expected, offered to the call as capacity and marked, so that a point too
    // many shows up as an overwritten marker.
    std::vector<qarn_analysis_frequency_point> out(c.want.size() + 1);
    out.back().count = kSentinel;
    uint64_t points = kSentinel;
    ASSERT_EQ(qarn_analysis_frequency_trace(c.times.data(), c.times.size(), c.bin, out.data(), out.size(), &points), 0)
        << c.name;
    ASSERT_EQ(points, c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i].time_s, c.want[i].time_s) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(out[i].frequency_hz, c.want[i].frequency_hz) << c.name << " " << i;
      EXPECT_EQ(out[i].count, c.want[i].count) << c.name << " " << i;
      EXPECT_EQ(out[i].first_ps, c.want[i].first_ps) << c.name << " " << i;
      EXPECT_EQ(out[i].last_ps, c.want[i].last_ps) << c.name << " " << i;
    }
    EXPECT_EQ(out.back().count, kSentinel) << c.name << ": wrote past the points";
  }
}

TEST(AnalysisFrequencyTrace, SizeQueryCapacityAndBound) {
  const int64_t times[] = {0, 10, 20, 100, 110, 250};
  qarn_analysis_frequency_point one[1];
  one[0].count = kSentinel;
  uint64_t points = 0;
  // Either a null array or a capacity of 0 makes the call a size query; the capacity of 5 given
  // here with a null array is no error.
  EXPECT_EQ(qarn_analysis_frequency_trace(times, 6, 100, nullptr, 5, &points), 0);
  EXPECT_EQ(points, 2u);
  points = 0;
  EXPECT_EQ(qarn_analysis_frequency_trace(times, 6, 100, one, 0, &points), 0);
  EXPECT_EQ(points, 2u);
  points = 0;
  // Too little room is refused without writing any points, but the needed number is still
  // reported, so the caller can allocate and try again.
  EXPECT_EQ(qarn_analysis_frequency_trace(times, 6, 100, one, 1, &points), -1);
  EXPECT_EQ(points, 2u);
  EXPECT_EQ(one[0].count, kSentinel);

  // A wide span with a narrow bin is measured before anything is emitted:
  // at the bound a size query answers, one beyond it is refused at once.
  const int64_t at_bound[] = {0, static_cast<int64_t>(QARN_ANALYSIS_MAX_FREQUENCY_POINTS)};
  EXPECT_EQ(qarn_analysis_frequency_trace(at_bound, 2, 1, nullptr, 0, &points), 0);
  EXPECT_EQ(points, QARN_ANALYSIS_MAX_FREQUENCY_POINTS);
  const int64_t beyond[] = {0, static_cast<int64_t>(QARN_ANALYSIS_MAX_FREQUENCY_POINTS) + 1};
  EXPECT_EQ(qarn_analysis_frequency_trace(beyond, 2, 1, nullptr, 0, &points), -1);
  EXPECT_EQ(points, QARN_ANALYSIS_MAX_FREQUENCY_POINTS + 1);
  const int64_t span[] = {kMin, kMax};
  EXPECT_EQ(qarn_analysis_frequency_trace(span, 2, 1, one, 1, &points), -1);
  // The span from kMin to kMax is 2^64 - 1 bins of 1 ps, the largest value the count can hold, so
  // it is still reported exactly.
  EXPECT_EQ(points, ~0ull);
  EXPECT_EQ(one[0].count, kSentinel);
}

TEST(AnalysisFrequencyTrace, RefusedArgumentsWriteNothing) {
  const int64_t t = 0;
  uint64_t points = kSentinel;
  EXPECT_EQ(qarn_analysis_frequency_trace(nullptr, 1, 100, nullptr, 0, &points), -1);
  EXPECT_EQ(qarn_analysis_frequency_trace(&t, 1, 0, nullptr, 0, &points), -1);
  EXPECT_EQ(qarn_analysis_frequency_trace(&t, 1, -3, nullptr, 0, &points), -1);
  EXPECT_EQ(qarn_analysis_frequency_trace(&t, 1, 100, nullptr, 0, nullptr), -1);
  // Unlike a refusal for lack of room, an invalid argument leaves the point count untouched.
  EXPECT_EQ(points, kSentinel);
  EXPECT_EQ(qarn_analysis_frequency_trace(nullptr, 0, 100, nullptr, 0, &points), 0);
  EXPECT_EQ(points, 0u);
}

TEST(AnalysisCountCoincidences, KnownAnswers) {
  const int64_t shift[4] = {0, 0, 100, 0};
  // With window 5, tags at 0 and 5 pair up while 5 and 11 do not. Offsets are added before
  // comparing, so -100 on input 2 becomes 0 and meets input 0 even with window 0. In the last row
  // the distance is 2^64 - 1; wrapped to a signed value it would be -1 and wrongly fall inside the
  // window.
  const struct {
    const char* name;
    std::vector<zr_tag> tags;
    int64_t window;
    const int64_t* offsets;
    uint8_t mask;
    std::array<uint64_t, 4> singles;
    std::array<uint64_t, 6> pairs;
    std::array<uint64_t, 4> triples;
    uint64_t quadruple;
  } cases[] = {
      // One increment per arriving tag with input 0 present: 1 at 1 ps sees
      // 0 at 0 ps, then 0 at 2 ps sees 1.
      {"pair per arriving tag", {{1, 1}, {0, 0}, {0, 2}}, 5, nullptr, 0, {2, 1, 0, 0}, {2, 0, 0, 0, 0, 0}, {}, 0},
      {"a crowd counts once", {{0, 0}, {0, 1}, {0, 2}, {1, 3}}, 5, nullptr, 0, {3, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"window edge inclusive", {{0, 0}, {1, 5}, {2, 11}}, 5, nullptr, 0, {1, 1, 1, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"each group at its latest member", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 5, nullptr, 0, {1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}, 1},
      {"equal times: the higher input arrives later", {{3, 0}, {2, 0}, {1, 0}, {0, 0}}, 0, nullptr, 0, {1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}, 1},
      {"offsets move input 2", {{0, 0}, {2, -100}}, 0, shift, 0, {1, 0, 1, 0}, {0, 1, 0, 0, 0, 0}, {}, 0},
      {"mask 0x10 counts nothing", {{0, 0}, {1, 0}}, 5, nullptr, 0x10, {}, {}, {}, 0},
      {"mask 0x05", {{0, 0}, {1, 0}, {2, 0}}, 5, nullptr, 0x05, {1, 0, 1, 0}, {0, 1, 0, 0, 0, 0}, {}, 0},
      {"inputs above 3 ignored", {{0, 0}, {4, 0}, {257, 0}}, 5, nullptr, 0, {1, 0, 0, 0}, {}, {}, 0},
      {"opposite ends of the axis", {{0, kMin}, {1, kMax}}, kMax, nullptr, 0, {1, 1, 0, 0}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    qarn_analysis_coincidence_counts r;
    ASSERT_EQ(qarn_analysis_count_coincidences(c.tags.data(), c.tags.size(), c.window, c.offsets, c.mask, &r), 0);
    EXPECT_EQ(std::vector<uint64_t>(r.singles, r.singles + 4), std::vector<uint64_t>(c.singles.begin(), c.singles.end()))
        << c.name;
    EXPECT_EQ(r.total, c.singles[0] + c.singles[1] + c.singles[2] + c.singles[3]) << c.name;
    EXPECT_EQ(std::vector<uint64_t>(r.pairs, r.pairs + 6), std::vector<uint64_t>(c.pairs.begin(), c.pairs.end()))
        << c.name;
    EXPECT_EQ(std::vector<uint64_t>(r.triples, r.triples + 4), std::vector<uint64_t>(c.triples.begin(), c.triples.end()))
        << c.name;
    EXPECT_EQ(r.quadruple, c.quadruple) << c.name;
    EXPECT_EQ(r.window_ps, c.window) << c.name;
  }
}

TEST(AnalysisCountCoincidences, MatchesSlidingListReference) {
  std::mt19937_64 rng(1109);
  for (int round = 0; round < 300; ++round) {
    std::vector<zr_tag> tags(rng() % 60);
    // Channels run from 0 to 4, so some tags must be ignored. Up to 59 tags on 80 time values,
    // with windows of 0 to 7, make equal times and window edges frequent.
    for (auto& t : tags) t = {static_cast<uint32_t>(rng() % 5), static_cast<int64_t>(rng() % 80) - 40};
    const int64_t window = static_cast<int64_t>(rng() % 8);
    int64_t offsets[4];
    for (auto& o : offsets) o = static_cast<int64_t>(rng() % 9) - 4;
    // Every fourth round draws a whole random byte, high bits included, and the others select all
    // inputs. Offsets are passed in odd rounds only, so a round with a random mask has none.
    const uint8_t mask = round % 4 == 0 ? static_cast<uint8_t>(rng()) : 0;
    const int64_t* off = round % 2 ? offsets : nullptr;
    qarn_analysis_coincidence_counts r;
    ASSERT_EQ(qarn_analysis_count_coincidences(tags.data(), tags.size(), window, off, mask, &r), 0);
    SCOPED_TRACE(round);
    expect_counts_eq(r, brute_count(tags, window, off, mask));
  }
}

TEST(AnalysisCountCoincidences, RefusedArgumentsWriteNothing) {
  const zr_tag tag{0, 0};
  qarn_analysis_coincidence_counts r;
  std::memset(&r, 0xAB, sizeof r);
  EXPECT_EQ(qarn_analysis_count_coincidences(nullptr, 1, 5, nullptr, 0, &r), -1);
  EXPECT_EQ(qarn_analysis_count_coincidences(&tag, 1, -1, nullptr, 0, &r), -1);
  EXPECT_EQ(qarn_analysis_count_coincidences(&tag, 1, 5, nullptr, 0, nullptr), -1);
  EXPECT_EQ(r.total, kSentinel);
  // An empty input is valid: the record is filled with zero counts and still carries the requested
  // window.
  EXPECT_EQ(qarn_analysis_count_coincidences(nullptr, 0, 5, nullptr, 0, &r), 0);
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.window_ps, 5);
}
