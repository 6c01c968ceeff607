// Client-layer cross-correlation: lag histogram, its peak and RMS width, and
// the nearest-tag offset estimate.
#include <qarn/timing/xcorr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace qarn::timing;

namespace {

// Reference binning from the definition: bin k holds the lags d with
// k x bin - bin/2 <= d < k x bin + bin/2 (bin/2 exact), over every pair.
std::vector<int64_t> brute_xcorr(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t bin,
                                 int64_t half, int64_t offset) {
  std::vector<int64_t> counts(static_cast<size_t>(2 * half + 1), 0);
  for (int64_t x : a)
    for (int64_t y : b) {
      const double d = static_cast<double>(y - x - offset);
      for (int64_t k = -half; k <= half; ++k) {
        const double centre = static_cast<double>(k * bin), w = static_cast<double>(bin) / 2;
        if (centre - w <= d && d < centre + w) ++counts[static_cast<size_t>(k + half)];
      }
    }
  return counts;
}

int64_t count_at(const XcorrHistogram& h, int64_t centre) {
  const auto it = std::find(h.bin_center_ps.begin(), h.bin_center_ps.end(), centre);
  EXPECT_NE(it, h.bin_center_ps.end()) << centre;
  return h.counts[static_cast<size_t>(it - h.bin_center_ps.begin())];
}

}  // namespace

TEST(XcorrHistogram, BinLayout) {
  const struct {
    int64_t range, bin;
    size_t bins;
    int64_t first_centre;
  } cases[] = {
      {100, 10, 21, -100}, {150, 100, 3, -100}, {101, 10, 21, -100},  // 20.2 rounds up to 21, already odd
      {1, 10, 1, 0},       {5, 10, 1, 0},       {6, 10, 3, -10},      // 2 x 6 / 10 rounds up to 2, made odd
      {0, 10, 1, 0},       {100, 0, 1, 0},      {-5, 10, 1, 0},       {100, -1, 1, 0},
  };
  for (const auto& c : cases) {
    const XcorrHistogram h = xcorr_histogram({0}, {0}, c.range, c.bin, 0);
    ASSERT_EQ(h.counts.size(), c.bins) << c.range << "/" << c.bin;
    ASSERT_EQ(h.bin_center_ps.size(), c.bins);
    EXPECT_EQ(h.bin_center_ps.front(), c.first_centre);
    EXPECT_EQ(h.bin_center_ps.back(), -c.first_centre);
    if (c.range < 1 || c.bin < 1) {
      EXPECT_EQ(h.counts[0], 0) << "nothing is counted with bad parameters";
    }
  }
}

TEST(XcorrHistogram, LagsFallInHalfOpenBinsOfEqualWidth) {
  // Range 100, bin 10: 21 bins; bin 0 holds [-5, 5), the outermost bins
  // [-105, -95) and [95, 105).
  const struct {
    int64_t lag;
    std::optional<int64_t> centre;
  } even[] = {{0, 0},      {4, 0},      {5, 10},     {-5, 0},     {-6, -10},  {14, 10},   {15, 20},
              {100, 100},  {104, 100},  {105, {}},   {-105, -100}, {-106, {}}};
  for (const auto& c : even) {
    const XcorrHistogram h = xcorr_histogram({1000}, {1000 + c.lag}, 100, 10, 0);
    int64_t total = 0;
    for (int64_t v : h.counts) total += v;
    if (!c.centre) {
      EXPECT_EQ(total, 0) << "lag " << c.lag;
    } else {
      EXPECT_EQ(total, 1) << "lag " << c.lag;
      EXPECT_EQ(count_at(h, *c.centre), 1) << "lag " << c.lag;
    }
  }
  // Odd width 5: bin 0 holds -2..2, bin 5 holds 3..7.
  const struct {
    int64_t lag, centre;
  } odd[] = {{-2, 0}, {2, 0}, {3, 5}, {-3, -5}, {7, 5}, {8, 10}};
  for (const auto& c : odd) EXPECT_EQ(count_at(xcorr_histogram({0}, {c.lag}, 20, 5, 0), c.centre), 1) << c.lag;
  // Range 150, bin 100: a lag of 150 belongs to the bin of +200, outside.
  const XcorrHistogram h = xcorr_histogram({0}, {150}, 150, 100, 0);
  EXPECT_EQ(h.counts, (std::vector<int64_t>{0, 0, 0}));
}

TEST(XcorrHistogram, UncorrelatedTagsOnTheQuantumGiveAFlatHistogram) {
  // Tags on the 8 ps grid with 16 ps bins: each bin must hold exactly two
  // lag values. Rounding halves away from zero gave the zero bin one (a false
  // g2(0) of 0.5).
  std::vector<int64_t> b;
  for (int64_t t = -2000; t <= 2000; t += 8) b.push_back(t);
  const XcorrHistogram h = xcorr_histogram({0}, b, 1000, 16, 0);
  ASSERT_EQ(h.counts.size(), 125u);
  for (size_t i = 0; i < h.counts.size(); ++i) EXPECT_EQ(h.counts[i], 2) << h.bin_center_ps[i];
}

TEST(XcorrHistogram, MatchesBruteForceOnRandomSets) {
  std::mt19937_64 rng(412);
  for (int round = 0; round < 300; ++round) {
    std::vector<int64_t> a(rng() % 30), b(rng() % 30);
    for (auto& t : a) t = static_cast<int64_t>(rng() % 400) - 200;
    for (auto& t : b) t = static_cast<int64_t>(rng() % 400) - 200;
    const int64_t bin = 1 + static_cast<int64_t>(rng() % 25);
    const int64_t range = 1 + static_cast<int64_t>(rng() % 150);
    const int64_t offset = static_cast<int64_t>(rng() % 61) - 30;
    const XcorrHistogram h = xcorr_histogram(a, b, range, bin, offset);
    const int64_t half = static_cast<int64_t>(h.counts.size() / 2);
    EXPECT_EQ(h.counts, brute_xcorr(a, b, bin, half, offset)) << "round " << round;
    // Swapping the order of either list changes nothing.
    std::shuffle(a.begin(), a.end(), rng);
    std::shuffle(b.begin(), b.end(), rng);
    EXPECT_EQ(xcorr_histogram(a, b, range, bin, offset).counts, h.counts);
  }
}

// The bin of each lag comes from a multiplication by the reciprocal of the
// width, mended by one where it rounds: every lag at and beside each bin
// edge lands where integer division puts it, for widths that are not powers
// of two and lag extents up to 2^51 ps; the pair count returned is exact.
TEST(XcorrHistogram, BinByReciprocalMatchesDivisionAtEveryEdge) {
  for (const int64_t bin : {int64_t{1}, int64_t{3}, int64_t{7}, int64_t{100000}, int64_t{999999937},
                            int64_t{1} << 40}) {
    for (const int64_t half : {int64_t{0}, int64_t{5}, int64_t{1000}}) {
      if ((half + 1) * (bin / 1024 + 1) > (int64_t{1} << 41)) continue;
      const auto bins = detail::LagBins::make(half, bin);
      ASSERT_TRUE(bins.has_value());
      std::vector<uint64_t> counts(bins->bins, 0), want(bins->bins, 0);
      std::vector<int64_t> b;
      const int64_t x = 12345;
      // Lags at, before and after every edge (and a few inside), reaching
      // from the lowest lag counted to the highest.
      const int64_t low = -bins->reach_below, high = low + static_cast<int64_t>(bins->span) - 1;
      for (uint64_t k = 0; k <= bins->bins; k += bins->bins > 64 ? 37 : 1)
        for (const int64_t d : {int64_t{-1}, int64_t{0}, int64_t{1}, bin / 2}) {
          const int64_t lag = low + static_cast<int64_t>(k) * bin + d;
          if (lag < low || lag > high) continue;
          b.push_back(x + lag);
          ++want[static_cast<size_t>((lag - low) / bin)];
        }
      std::sort(b.begin(), b.end());
      b.erase(std::unique(b.begin(), b.end()), b.end());
      std::fill(want.begin(), want.end(), 0);
      for (const int64_t y : b) ++want[static_cast<size_t>((y - x - low) / bin)];
      const uint64_t counted = bins->accumulate(&x, 1, b.data(), b.size(), 0, counts.data());
      EXPECT_EQ(counts, want) << "bin " << bin << " half " << half;
      EXPECT_EQ(counted, b.size());
    }
  }
}

TEST(XcorrHistogram, EmptyInputsAndExtremeValues) {
  const XcorrHistogram empty = xcorr_histogram({}, {1, 2}, 100, 10, 0);
  EXPECT_EQ(empty.counts, std::vector<int64_t>(21, 0));
  EXPECT_EQ(xcorr_histogram({1}, {}, 100, 10, 0).counts, std::vector<int64_t>(21, 0));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Times and offsets at the ends of the axis: lags are exact, nothing wraps.
  const XcorrHistogram edge = xcorr_histogram({kMax - 3, kMin}, {kMax, kMin + 2}, 10, 2, 0);
  EXPECT_EQ(count_at(edge, 2), 1);  // kMin + 2 - kMin
  EXPECT_EQ(count_at(edge, 4), 1);  // kMax - (kMax - 3) = 3 lies in [3, 5)
  int64_t total = 0;
  for (int64_t v : edge.counts) total += v;
  EXPECT_EQ(total, 2);
  EXPECT_EQ(xcorr_histogram({kMin}, {kMax}, 10, 2, kMax).counts, std::vector<int64_t>(11, 0));
  // Outermost bin edges beyond the int64 range: the one-bin answer.
  EXPECT_EQ(xcorr_histogram({0}, {0}, kMax, kMax, 0).counts.size(), 1u);
}

TEST(XcorrHistogram, PeakAndRmsWidth) {
  const struct {
    const char* name;
    std::vector<int64_t> centres, counts;
    std::pair<int64_t, int64_t> peak;
    double rms;
  } cases[] = {
      {"first of equal maxima", {-8, 0, 8, 16}, {3, 7, 7, 1}, {7, 0}, std::sqrt(896.0 / 18 - std::pow(48.0 / 18, 2))},
      {"symmetric pair", {-10, 10}, {1, 1}, {1, -10}, 10.0},
      {"single bin", {-10, 0, 10}, {0, 5, 0}, {5, 0}, 0.0},
      {"all zero", {-10, 0, 10}, {0, 0, 0}, {0, -10}, 0.0},
      {"empty", {}, {}, {0, 0}, 0.0},
      {"lengths differ", {0, 10}, {1, 2, 3}, {0, 0}, 0.0},
      {"negative counts never replace a zero", {0, 10}, {0, -3}, {0, 0}, 0.0},
  };
  for (const auto& c : cases) {
    XcorrHistogram h;
    h.bin_center_ps = c.centres;
    h.counts = c.counts;
    EXPECT_EQ(h.peak(), c.peak) << c.name;
    EXPECT_NEAR(h.rms_ps(), c.rms, 1e-9) << c.name;
  }
}

TEST(XcorrHistogram, RmsOfASampledGaussian) {
  // Counts proportional to a Gaussian of sigma 40 ps on 8 ps bins: the RMS
  // width recovers sigma and the peak sits at the mean.
  XcorrHistogram h;
  for (int64_t c = -400; c <= 400; c += 8) {
    h.bin_center_ps.push_back(c);
    h.counts.push_back(std::llround(1e6 * std::exp(-0.5 * std::pow((c - 16) / 40.0, 2))));
  }
  EXPECT_EQ(h.peak(), (std::pair<int64_t, int64_t>{1000000, 16}));
  EXPECT_NEAR(h.rms_ps(), 40.0, 0.01);
}

TEST(XcorrOffset, KnownAnswers) {
  const struct {
    const char* name;
    std::vector<int64_t> a, b;
    std::optional<int64_t> max_abs;
    size_t samples;
    std::optional<int64_t> expected;
  } cases[] = {
      {"tie goes to the later tag", {0}, {-10, 10}, {}, 4000, 10},
      {"earlier tag strictly nearer", {0}, {-9, 10}, {}, 4000, -9},
      {"every tag of b below", {100}, {10, 40}, {}, 4000, -60},
      {"all beyond the limit", {0, 100}, {10, 110}, 5, 4000, {}},
      {"at the limit", {0}, {5}, 5, 4000, 5},
      {"no samples asked", {0}, {1}, {}, 0, {}},
      {"a empty", {}, {1}, {}, 4000, {}},
      {"b empty", {1}, {}, {}, 4000, {}},
      {"upper median of four", {0, 100, 200, 300}, {1, 102, 203, 304}, {}, 4000, 3},
      {"unsorted inputs", {300, 0, 200, 100}, {203, 304, 1, 102}, {}, 4000, 3},
      // n = 4, budget 2: stride 2 takes a[0] and a[2].
      {"stride over sorted a", {0, 100, 200, 300}, {1, 102, 203, 304}, {}, 2, 3},
      // Budget 2 over three tags (stride 1): the lag of 50 is skipped and
      // the budget still takes 1 and 5.
      {"skipped lags do not use the budget", {0, 100, 200}, {50, 101, 205}, 10, 2, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_xcorr_offset_ps(c.a, c.b, c.max_abs, c.samples), c.expected) << c.name;
}
