// The offset fit of the multi-correlation engine: one correction per input
// from the peak lags of the selected pairs.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace multicorr_test;

struct Peak {
    int pair;
    int bin;
    quint64 count;
};

// Half-range 500 ps, 2 ps bins: the peak lag of bin k is 2k - 500 ps.
std::array<std::vector<quint64>, 6> histograms(const QList<Peak>& peaks) {
    std::array<std::vector<quint64>, 6> h;
    for (auto& one : h) one.assign(501, 0);
    for (const Peak& p : peaks) h[static_cast<std::size_t>(p.pair)][static_cast<std::size_t>(p.bin)] += p.count;
    return h;
}

int binOf(qint64 lagPs) { return static_cast<int>((lagPs + 500) / 2); }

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
        {"C 1-2 and C 3-4, peaks of 1", {{0, binOf(100), 1}, {5, binOf(200), 1}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, peaks of 10^7", {{0, binOf(100), e7}, {5, binOf(200), e7}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, peaks of 10^9", {{0, binOf(100), e9}, {5, binOf(200), e9}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, 10^9 beside 1", {{0, binOf(100), e9}, {5, binOf(200), 1}}, {0, 5}, {0, -0.1, 0.1, -0.1}},
        {"C 1-2 and C 3-4, 2^24 counts", {{0, binOf(100), 1u << 24}, {5, binOf(200), 1u << 24}}, {0, 5},
         {0, -0.1, 0.1, -0.1}},
        {"linked inputs, 10^9 beside 1", {{0, binOf(100), e9}, {1, binOf(-300), 1}}, {0, 1}, {0, -0.1, 0.3, 0}},
        {"equal maxima: the lower bin", {{0, binOf(100), 7}, {0, binOf(204), 7}}, {0}, {0, -0.1, 0, 0}},
        {"unselected pairs do not count", {{0, binOf(100), 7}, {2, binOf(-300), 70}}, {0}, {0, -0.1, 0, 0}},
        {"an empty selected pair is passed over", {{1, binOf(-196), 3}}, {0, 1}, {0, 0, 0.196, 0}},
    };
    for (const Row& r : rows) {
        std::array<double, 4> got{};
        ASSERT_TRUE(qarn::zandrel::gui::estimateOffsetCorrections(histograms(r.peaks), r.selected, 2, 500, got))
            << r.what;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[static_cast<std::size_t>(i)], r.want[static_cast<std::size_t>(i)], 1e-6)
                                        << r.what << " input " << i;
    }
}

TEST(MultiCorrelationOffsets, NothingToFit) {
    std::array<double, 4> got{1, 1, 1, 1};
    EXPECT_FALSE(qarn::zandrel::gui::estimateOffsetCorrections(histograms({}), {0, 1, 2, 3, 4, 5}, 2, 500, got));
    EXPECT_EQ(got, (std::array<double, 4>{0, 0, 0, 0}));
    // Counts only in a pair that is not selected.
    EXPECT_FALSE(qarn::zandrel::gui::estimateOffsetCorrections(histograms({{4, 10, 5}}), {0}, 2, 500, got));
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
    EXPECT_NEAR(c[1], -0.100, 1e-9);

    s.offsetPs = {0, std::llround(c[1] * 1000.0), 0, 0};
    st.engine.applySettings(s, true);
    st.engine.onTagsBatch(tags);
    const auto& h = st.engine.histogram(0);
    EXPECT_EQ(h[63], 50u);  // lag +4 ps, bin [+4, +12)
    EXPECT_EQ(total(h), 50u);
}

}  // namespace
