// The offset fit of the multi-correlation engine: one correction per input
// from the peak lags of the selected pairs.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace multicorr_test;

struct Peak {
    int pair;
    int bin;
    quint64 count;
};

// Half-range 501 ps, 2 ps bins: bin k holds the lags [2k - 501, 2k - 499),
// so a peak alone in bin k lies at its centre, 2k - 500 ps.
std::array<std::vector<quint64>, 6> histograms(const QList<Peak>& peaks) {
    std::array<std::vector<quint64>, 6> h;
    for (auto& one : h) one.assign(501, 0);
    for (const Peak& p : peaks) h[static_cast<std::size_t>(p.pair)][static_cast<std::size_t>(p.bin)] += p.count;
    return h;
}

int binOf(qint64 lagPs) { return static_cast<int>((lagPs + 500) / 2); }

using qarn::zandrel::gui::estimateOffsetCorrections;
constexpr qint64 kRange = 501;

TEST(MultiCorrelationOffsets, Table) {
    const quint64 e7 = 10000000, e9 = 1000000000;
    struct Row {
        const char* what;
        QList<Peak> peaks;
        QList<int> selected;
        std::array<double, 4> want;  // ns
    };
    const Row rows[] = {
        {"one pair", {{0, binOf(100), 40}}, {0}, {0, -0.1, 0, 0}},
        {"three linked pairs, equal heights",
         {{0, binOf(100), 9}, {1, binOf(300), 9}, {3, binOf(250), 9}},
         {0, 1, 3},
         {0, -0.0833333, -0.3166667, 0}},
        {"only C 2-3: input 1 is the reference", {{3, binOf(-52), 5}}, {3}, {0, 0, 0.052, 0}},
        {"C 1-2 and C 3-4, peaks of 5", {{0, binOf(100), 5}, {5, binOf(200), 5}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, peaks of 10^7", {{0, binOf(100), e7}, {5, binOf(200), e7}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, peaks of 10^9", {{0, binOf(100), e9}, {5, binOf(200), e9}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, 10^9 beside 5", {{0, binOf(100), e9}, {5, binOf(200), 5}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, 2^24 counts", {{0, binOf(100), 1u << 24}, {5, binOf(200), 1u << 24}}, {0, 5},
         {0, -0.1, 0.1, -0.1}},
        {"linked inputs, 10^9 beside 5", {{0, binOf(100), e9}, {1, binOf(-300), 5}}, {0, 1}, {0, -0.1, 0.3, 0}},
        {"equal maxima: the lower bin", {{0, binOf(100), 7}, {0, binOf(204), 7}}, {0}, {0, -0.1, 0, 0}},
        {"unselected pairs do not count", {{0, binOf(100), 7}, {2, binOf(-300), 70}}, {0}, {0, -0.1, 0, 0}},
        {"an empty selected pair is passed over", {{1, binOf(-196), 5}}, {0, 1}, {0, 0, 0.196, 0}},
    };
    for (const Row& r : rows) {
        std::array<double, 4> got{};
        ASSERT_TRUE(estimateOffsetCorrections(histograms(r.peaks), r.selected, 2, kRange, got))
            << r.what;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[static_cast<std::size_t>(i)], r.want[static_cast<std::size_t>(i)], 1e-6)
                                        << r.what << " input " << i;
    }
}

TEST(MultiCorrelationOffsets, NothingToFit) {
    std::array<double, 4> got{1, 1, 1, 1};
    EXPECT_FALSE(estimateOffsetCorrections(histograms({}), {0, 1, 2, 3, 4, 5}, 2, kRange, got));
    EXPECT_EQ(got, (std::array<double, 4>{0, 0, 0, 0}));
    // Counts only in a pair that is not selected.
    EXPECT_FALSE(estimateOffsetCorrections(histograms({{4, 10, 5}}), {0}, 2, kRange, got));
    // Counts without a clear peak: nothing to fit, and the pair is named.
    QList<int> withoutPeak;
    EXPECT_FALSE(estimateOffsetCorrections(histograms({{2, 10, 2}, {2, 300, 1}}), {2}, 2, kRange, got, &withoutPeak));
    EXPECT_EQ(withoutPeak, QList<int>{2});
}

// Poisson counts of a Gaussian peak (integrated over each bin) over a flat
// background.
std::vector<quint64> noisyPeak(std::mt19937_64& random, qint64 binPs, qint64 rangePs, double lagPs, double sigmaPs,
                               double peakCounts, double background) {
    const std::size_t n = static_cast<std::size_t>(2 * rangePs / binPs + 1);
    std::vector<quint64> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = static_cast<double>(static_cast<qint64>(i) * binPs - rangePs);
        const double cdfHi = 0.5 * std::erfc(-(lo + static_cast<double>(binPs) - lagPs) / (sigmaPs * std::sqrt(2.0)));
        const double cdfLo = 0.5 * std::erfc(-(lo - lagPs) / (sigmaPs * std::sqrt(2.0)));
        std::poisson_distribution<quint64> counts(background + peakCounts * (cdfHi - cdfLo));
        h[i] = counts(random);
    }
    return h;
}

// Peaks off the bin grid, narrow (a third of a bin) to wide (three bins),
// over backgrounds: each comes back within a quarter bin of its lag.
TEST(MultiCorrelationOffsets, PeaksOffTheBinGridWithinAQuarterBin) {
    struct Row {
        double lagPs, sigmaPs, peakCounts, background;
    };
    const Row rows[] = {{-1199.9, 3, 400, 0},  {-1199.9, 8, 2000, 20}, {37.3, 24, 5000, 50},
                        {-4.6, 2.5, 300, 2},   {1803.1, 16, 5000, 100}, {-3.9, 8, 20000, 500}};
    constexpr qint64 kBin = 8, kHalfRange = 2000;
    std::mt19937_64 random(2024);
    for (const Row& r : rows) {
        for (int draw = 0; draw < 5; ++draw) {
            std::array<std::vector<quint64>, 6> h;
            h[0] = noisyPeak(random, kBin, kHalfRange, r.lagPs, r.sigmaPs, r.peakCounts, r.background);
            std::array<double, 4> got{};
            ASSERT_TRUE(estimateOffsetCorrections(h, {0}, kBin, kHalfRange, got)) << r.lagPs;
            EXPECT_NEAR(-got[1] * 1000.0, r.lagPs, kBin / 4.0) << "lag " << r.lagPs << " sigma " << r.sigmaPs;
        }
    }
}

// A selected pair with counts but no clear peak (background only, or its
// peak outside the half-range) is left out: the others' corrections are
// those without it, and the caller learns which pair it was.
TEST(MultiCorrelationOffsets, PairWithoutPeakMovesNoOther) {
    constexpr qint64 kBin = 8, kHalfRange = 2000;
    std::mt19937_64 random(7);
    std::array<std::vector<quint64>, 6> h;
    h[0] = noisyPeak(random, kBin, kHalfRange, 100.0, 10.0, 3000, 30);   // C 1-2
    h[1] = noisyPeak(random, kBin, kHalfRange, 300.0, 10.0, 3000, 30);   // C 1-3
    h[3] = noisyPeak(random, kBin, kHalfRange, 0.0, 10.0, 0, 30);        // C 2-3: background only
    h[5] = noisyPeak(random, kBin, kHalfRange, 2600.0, 10.0, 50000, 5);  // C 3-4: peak beyond the range
    std::array<double, 4> alone{};
    ASSERT_TRUE(estimateOffsetCorrections(h, {0, 1}, kBin, kHalfRange, alone));
    std::array<double, 4> withOthers{};
    QList<int> withoutPeak;
    ASSERT_TRUE(estimateOffsetCorrections(h, {0, 1, 3, 5}, kBin, kHalfRange, withOthers, &withoutPeak));
    EXPECT_EQ(withOthers, alone);
    EXPECT_EQ(withoutPeak, (QList<int>{3, 5}));
}

// A short acquisition: C 1-2 with 150 + 150 lags in bins 779 and 780 of
// 1,251 (8 ps bins over +-5 ns), C 1-4 uncorrelated, one lag in every fourth
// bin and 5 in bin 401. Five counts over a median of 0 passed as a peak and
// moved input 4 by +1.789 ns; against a mean of a quarter count they are what
// the highest of 1,251 bins reaches in about one pair in a hundred.
TEST(MultiCorrelationOffsets, SparseNoiseIsNoPeak) {
    constexpr qint64 kBin = 8, kHalfRange = 5000;
    std::array<std::vector<quint64>, 6> h;
    for (auto& one : h) one.assign(1251, 0);
    h[0][779] = h[0][780] = 150;
    for (std::size_t i = 0; i < 1251; i += 4) h[2][i] = 1;
    h[2][401] = 5;
    std::array<double, 4> c{};
    QList<int> withoutPeak;
    ASSERT_TRUE(estimateOffsetCorrections(h, {0, 1, 2, 3, 4, 5}, kBin, kHalfRange, c, &withoutPeak));
    EXPECT_NEAR(c[1], -1.240, 1e-9);  // the peak's centre, 780 x 8 - 5000 ps
    EXPECT_EQ(c[3], 0.0);
    EXPECT_EQ(withoutPeak, QList<int>{2});
}

// The chance that the highest of n Poisson bins reaches a count, against a
// plain sum of the probabilities, and how often uncorrelated pairs pass as
// peaks (one in a thousand at most, by the test's own rule) or weak real
// peaks fail.
TEST(MultiCorrelationOffsets, PeakTestByTheChanceOfTheHighestBin) {
    using qarn::zandrel::gui::chanceOfHighestBin;
    using qarn::zandrel::gui::peakLagPs;
    struct Row {
        double mean;
        std::size_t bins;
        quint64 count;
    };
    const Row rows[] = {{0.25, 1251, 5}, {0.25, 1251, 8}, {0.02, 1251, 3}, {3.0, 501, 14}, {40.0, 4001, 80},
                        {1.0, 1, 4}};
    for (const Row& r : rows) {
        double single = 0.0, term = std::exp(-r.mean);
        for (quint64 k = 0; k < r.count; ++k) {
            single += term;
            term *= r.mean / static_cast<double>(k + 1);
        }
        const double want = 1.0 - std::pow(single, static_cast<double>(r.bins));
        const double got = chanceOfHighestBin(r.mean, r.bins, r.count);
        if (r.count <= r.mean + 3.0 * std::sqrt(r.mean))
            EXPECT_EQ(got, 1.0) << r.mean << " " << r.count;
        else
            EXPECT_NEAR(got, want, 1e-6 * want + 1e-15) << r.mean << " " << r.count;
    }
    EXPECT_EQ(chanceOfHighestBin(0.0, 100, 1), 0.0);
    EXPECT_EQ(chanceOfHighestBin(2.0, 100, 0), 1.0);

    std::mt19937_64 random(3);
    for (const double mean : {0.02, 0.25, 3.0, 40.0}) {
        int passed = 0;
        constexpr int kPairs = 1000;
        for (int i = 0; i < kPairs; ++i) {
            std::vector<quint64> h(1251);
            std::poisson_distribution<quint64> counts(mean);
            for (quint64& v : h) v = counts(random);
            passed += peakLagPs(h, 8, 5000).has_value();
        }
        EXPECT_LE(passed, 6) << "mean " << mean;  // expected at most 1 of 1,000
    }
    // Weak but real: 12 lags in one bin over a quarter count, 80 in two bins
    // over 20.
    for (const auto& [mean, add] : {std::pair{0.25, 12.0}, std::pair{20.0, 40.0}}) {
        int found = 0;
        for (int i = 0; i < 100; ++i) {
            std::vector<quint64> h(1251);
            std::poisson_distribution<quint64> counts(mean);
            for (quint64& v : h) v = counts(random);
            h[600] += static_cast<quint64>(add);
            if (mean > 1.0) h[601] += static_cast<quint64>(add);
            found += peakLagPs(h, 8, 5000).has_value();
        }
        EXPECT_GE(found, 95) << "mean " << mean;
    }
}

// The fit on the engine's own histograms: a peak lag of 100 ps moves to the
// bin [0, 8 ps) once the correction is applied as an offset.
TEST(MultiCorrelationOffsets, AppliedCorrectionCentresThePeak) {
    MultiCorrelationSettings s = settings(500, 8);
    s.pairEnabled = {true, false, false, false, false, false};
    Started st(s);
    QList<UiTimeTag> tags;
    for (int i = 0; i < 50; ++i) tags << tag(0, i * 100000) << tag(1, i * 100000 + 104);
    st.engine.onTagsBatch(tags);
    std::array<double, 4> c{};
    ASSERT_TRUE(st.engine.estimateOffsetCorrections(c));
    EXPECT_NEAR(c[1], -0.104, 1e-9);  // the centre of the bin [100, 108 ps)

    s.offsetPs = {0, std::llround(c[1] * 1000.0), 0, 0};
    st.engine.applySettings(s, true);
    st.engine.onTagsBatch(tags);
    const auto& h = st.engine.histogram(0);
    EXPECT_EQ(h[62], 50u);  // lag 0, bin [-4, +4)
    EXPECT_EQ(total(h), 50u);
}

}  // namespace
