// The time-tag binning without a window: a time-ordered stream against the
// library's fixed-grid bin counter, jumps in tag time, restarted time bases.

#include "TimeTagBins.hpp"

#include <gtest/gtest.h>
#include <qarn/qarn_timing.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <limits>
#include <random>
#include <vector>

using qarn::zandrel::gui::TimeTagBins;

namespace {

constexpr qint64 kMsPs = 1'000'000'000;
constexpr qint64 kSecondPs = 1'000'000'000'000;

TimeTagBins binner(qint64 binPs, int history) {
    TimeTagBins b;
    b.setBinPs(binPs);
    b.setHistoryBins(history);
    return b;
}

// Poisson tags on four inputs with dark spells, in time order.
std::vector<zr_tag> orderedStream(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> gap(1.0 / 3e8);  // mean 0.3 ms
    std::uniform_int_distribution<int> input(0, 3);
    std::vector<zr_tag> tags;
    double t = 12345.0;
    for (std::size_t i = 0; i < count; ++i) {
        t += gap(rng);
        if (i % 997 == 0) t += 2.5e10;  // 25 ms of nothing
        tags.push_back(zr_tag{uint32_t(input(rng)), int64_t(t)});
    }
    return tags;
}

}  // namespace

// Every closed bin matches the fixed grid laid from the first tag; a short
// history keeps the grid's tail, and the totals stay those of the whole run.
TEST(TimeTagBins, MatchesFixedGridReference) {
    const std::vector<zr_tag> tags = orderedStream(20000, 7);
    const qint64 bin = kMsPs;
    const int64_t first = tags.front().time_ps;
    const uint64_t grid = uint64_t((tags.back().time_ps - first) / bin) + 1;
    std::vector<uint64_t> ref(grid * 4);
    ASSERT_EQ(qarn_analysis_count_bins(tags.data(), tags.size(), 4, first, bin, grid, ref.data()), 0);
    const uint64_t closed = grid - 1;  // the last bin is still open

    // Histories of 20 and 5 are shorter than the 25 ms spells, which then
    // leave nothing but empty bins in them.
    for (int history : {100000, 50, 20, 5}) {
        SCOPED_TRACE(history);
        TimeTagBins b = binner(bin, history);
        for (const zr_tag& t : tags) b.addTag(int(t.channel), t.time_ps);
        ASSERT_EQ(b.closedBinCount(), closed);
        ASSERT_EQ(b.size(), std::min<uint64_t>(closed, uint64_t(history)));
        const uint64_t offset = closed - b.size();
        double totals[4] = {};
        for (uint64_t k = 0; k < closed; ++k)
            for (int c = 0; c < 4; ++c) totals[c] += double(ref[k * 4 + c]);
        for (std::size_t i = 0; i < b.size(); ++i) {
            const uint64_t k = offset + i;
            ASSERT_DOUBLE_EQ(b.binEndSeconds()[i], double(k + 1) * 1e-3);
            ASSERT_DOUBLE_EQ(b.binLengthSeconds()[i], 1e-3);
            for (int c = 0; c < 4; ++c) ASSERT_EQ(b.binCounts(c)[i], double(ref[k * 4 + c])) << k;
        }
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(b.cumulativeTotal(c), totals[c]);
            EXPECT_EQ(b.cumulativeCounts(c).back(), totals[c]);
            EXPECT_EQ(b.currentCount(c), ref[closed * 4 + c]);
        }
        EXPECT_EQ(b.tagCount(), tags.size());
    }
}

// Jumps of any size cost only the kept bins; the bins' times and the totals
// stay exact, and nothing overflows near the ends of the 64-bit range.
TEST(TimeTagBins, ForwardJumpsAreAccountedInOneStep) {
    struct Case {
        const char* name;
        qint64 binPs;
        qint64 from;
        qint64 to;
        uint64_t closed;    // bins closed by the tag at `to`
        double lastEndS;    // end of the newest closed bin on the axis
    };
    const Case cases[] = {
        {"1e15 ps at 1 ms bins", kMsPs, 0, 1'000'000'000'000'000 + kMsPs / 2, 1'000'000, 1000.0},
        {"dark hour at 1 ms bins", kMsPs, 5, 5 + 3600 * kSecondPs, 3'600'000, 3600.0},
        {"whole 64-bit range at 1 ps bins", 1, std::numeric_limits<qint64>::min(),
         std::numeric_limits<qint64>::max(), std::numeric_limits<uint64_t>::max(), 18446744.073709552},
        {"near the top, 7 ps bins", 7, std::numeric_limits<qint64>::max() - 100,
         std::numeric_limits<qint64>::max(), 14, 98e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeTagBins b = binner(c.binPs, 300);
        b.addTag(0, c.from);
        b.addTag(1, c.from);
        b.addTag(2, c.to);
        EXPECT_EQ(b.closedBinCount(), c.closed);
        ASSERT_EQ(b.size(), std::min<uint64_t>(c.closed, 300));
        EXPECT_NEAR(b.binEndSeconds().back(), c.lastEndS, c.lastEndS * 1e-9);
        // The first closed bin holds the two tags unless it was dropped.
        EXPECT_EQ(b.binCounts(0).front() + b.binCounts(1).front(), c.closed <= 300 ? 2.0 : 0.0);
        EXPECT_EQ(b.cumulativeTotal(0) + b.cumulativeTotal(1), 2.0);
        EXPECT_EQ(b.cumulativeCounts(1).back(), 1.0);
        EXPECT_EQ(b.currentCount(2), 1u);
        // The open bin starts on the grid at or before the tag.
        EXPECT_LE(b.binStartPs(), c.to);
        EXPECT_LT(uint64_t(c.to) - uint64_t(b.binStartPs()), uint64_t(c.binPs));
        EXPECT_EQ((uint64_t(b.binStartPs()) - uint64_t(c.from)) % uint64_t(c.binPs), 0u);
    }
}

// A restarted time base (a backward jump of more than one bin, or a resumed
// capture) starts a new segment: the open bin is dropped, the axis and the
// elapsed time go on from the last closed bin, and later bins close normally.
TEST(TimeTagBins, NewSegmentContinuesTheAxis) {
    const qint64 bin = kSecondPs / 10;
    for (bool viaResume : {false, true}) {
        SCOPED_TRACE(viaResume ? "resume" : "backward jump");
        TimeTagBins b = binner(bin, 300);
        const qint64 hour = 3600 * kSecondPs;
        b.addTag(0, hour);
        b.addTag(0, hour + bin);          // closes [0, 0.1 s) with 1 tag
        b.addTag(1, hour + bin + bin / 2);  // open bin now holds 2 tags
        ASSERT_EQ(b.size(), 1u);
        if (viaResume) b.beginSegment();
        // The new time base starts near 0, more than one bin back.
        b.addTag(2, 7);
        b.addTag(2, 7 + bin / 2);
        b.addTag(3, 7 + bin);  // closes the new segment's first bin
        b.addTag(3, 7 + 2 * bin);
        ASSERT_EQ(b.size(), 3u);
        EXPECT_DOUBLE_EQ(b.binEndSeconds()[1], 0.2);
        EXPECT_DOUBLE_EQ(b.binEndSeconds()[2], 0.3);
        const double expected[3][4] = {{1, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}};
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(b.binCounts(c)[std::size_t(i)], expected[i][c]) << i << c;
        EXPECT_EQ(b.cumulativeTotal(0) + b.cumulativeTotal(1) + b.cumulativeTotal(2) +
                      b.cumulativeTotal(3),
                  4.0);
        EXPECT_EQ(b.tagCount(), 7u);  // the dropped bin's tags were received
        EXPECT_DOUBLE_EQ(b.elapsedSeconds(), 0.3);
    }
}

// A resumed capture keeps the open bin. A clock that went on continues it:
// the bin closes with its tags and the bins of the pause close empty, on
// the same axis. A clock that restarted (a tag before the open bin, even by
// less than a bin) starts a new segment as beginSegment() does.
TEST(TimeTagBins, ResumeKeepsTheOpenBinWhileTheClockGoesOn) {
    const qint64 bin = kSecondPs / 10;
    for (const bool wentOn : {true, false}) {
        SCOPED_TRACE(wentOn ? "clock went on" : "clock restarted");
        TimeTagBins b = binner(bin, 300);
        b.addTag(0, 5 * bin);
        b.addTag(0, 6 * bin);          // closes [0, 0.1 s)
        b.addTag(1, 6 * bin + bin / 2);  // the open bin holds 2 tags
        b.resumeSegment();
        EXPECT_TRUE(b.binOpen());
        EXPECT_EQ(b.currentCount(1), 1u);
        const qint64 t = wentOn ? 9 * bin + bin / 2 : 6 * bin - bin / 2;
        b.addTag(2, t);
        b.addTag(2, t + bin);
        if (wentOn) {
            // [0.1, 0.2) with 2 tags, two empty bins, [0.4, 0.5) with 1.
            ASSERT_EQ(b.size(), 5u);
            const double counts[5] = {1, 2, 0, 0, 1};
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_DOUBLE_EQ(b.binEndSeconds()[i], 0.1 * double(i + 1)) << i;
                EXPECT_EQ(b.binCounts(0)[i] + b.binCounts(1)[i] + b.binCounts(2)[i], counts[i]) << i;
            }
        } else {
            // The open bin is dropped; the new segment's first bin follows
            // the last closed one on the axis.
            ASSERT_EQ(b.size(), 2u);
            EXPECT_DOUBLE_EQ(b.binEndSeconds()[1], 0.2);
            EXPECT_EQ(b.binCounts(2)[1], 1.0);
            EXPECT_EQ(b.binCounts(1)[1], 0.0);
        }
        EXPECT_EQ(b.tagCount(), 5u);
    }
}

// A tag at most one bin before the open bin is counted in it.
TEST(TimeTagBins, SlightlyEarlyTagCountsInOpenBin) {
    TimeTagBins b = binner(100, 10);
    b.addTag(0, 1000);
    b.addTag(0, 1150);  // closes [1000, 1100); open [1100, 1200)
    b.addTag(1, 1000);  // 100 ps early: still this bin
    b.addTag(1, 1200);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.binCounts(0)[1], 1.0);
    EXPECT_EQ(b.binCounts(1)[1], 1.0);
}

// Tags the capture left out before display reach the bins only as the count
// on the next shown tag. The bins hold the stream's counts all the same:
// against a brute-force count of the whole stream, every closed bin (all
// inputs and each input) is within its statistics, a stretch the display
// did not see is no dip, the bins holding estimates are exactly those the
// stretches reach into, and the integrated counts are the stream's.
TEST(TimeTagBins, TagsLeftOutAreTheStreamsCount) {
    // Poisson tags, 200 k/s over 1 s: inputs at 20, 40, 60 and 80 k/s.
    std::mt19937_64 rng(11);
    std::exponential_distribution<double> gap(1.0 / 5e6);  // mean 5 us
    std::discrete_distribution<int> input({1, 2, 3, 4});
    std::vector<zr_tag> stream;
    for (double t = 1000.0; t < double(kSecondPs);) {
        stream.push_back(zr_tag{uint32_t(input(rng)), int64_t(t)});
        t += gap(rng);
    }
    const qint64 bin = 10 * kMsPs;
    const int64_t first = stream.front().time_ps;
    const std::size_t grid = std::size_t((stream.back().time_ps - first) / bin) + 1;
    std::vector<std::array<double, 4>> truth(grid);
    for (const zr_tag& t : stream) truth[std::size_t((t.time_ps - first) / bin)][t.channel] += 1;

    struct Case {
        const char* name;
        // Whether tag i (at time t) is shown.
        std::function<bool(std::size_t i, int64_t t)> shown;
        int history;
    };
    const auto outside = [first](int64_t t, double fromMs, double toMs) {
        const double ms = double(t - first) / double(kMsPs);
        return ms < fromMs || ms >= toMs;
    };
    const Case cases[] = {
        {"a file dialog and a short stall",
         [&](std::size_t, int64_t t) { return outside(t, 200, 350) && outside(t, 603, 606); }, 1000},
        {"the same, a history shorter than the stall",
         [&](std::size_t, int64_t t) { return outside(t, 200, 350) && outside(t, 603, 606); }, 5},
        {"thinned to every 7th tag", [](std::size_t i, int64_t) { return i % 7 == 0; }, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeTagBins b = binner(bin, c.history);
        quint64 leftOut = 0;
        quint64 marks = 0;
        // The stretches without a shown tag: (last shown, marked] in grid bins.
        std::vector<bool> reached(grid, false);
        int64_t lastShown = 0;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            const zr_tag& t = stream[i];
            if (!c.shown(i, t.time_ps)) {
                ++leftOut;
                continue;
            }
            if (leftOut != 0)
                for (std::size_t k = std::size_t((lastShown - first) / bin); k <= std::size_t((t.time_ps - first) / bin);
                     ++k)
                    reached[k] = true;
            b.addTag(int(t.channel), t.time_ps, std::exchange(leftOut, 0));
            lastShown = t.time_ps;
            ++marks;
        }
        const std::size_t closed = grid - 1;
        ASSERT_EQ(b.closedBinCount(), closed);
        ASSERT_EQ(b.size(), std::min<std::size_t>(closed, std::size_t(c.history)));
        const std::size_t offset = closed - b.size();
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::size_t k = offset + j;
            double all = 0;
            double allTruth = 0;
            for (int in = 0; in < 4; ++in) {
                const double est = b.binCounts(in)[j];
                EXPECT_LE(std::fabs(est - truth[k][in]), 5 * std::sqrt(truth[k][in]) + 8) << "bin " << k << " input " << in;
                all += est;
                allTruth += truth[k][in];
            }
            EXPECT_LE(std::fabs(all - allTruth), 5 * std::sqrt(allTruth) + 8) << "bin " << k;
            EXPECT_GT(all, 0.8 * 2000) << "a dip in bin " << k;
            EXPECT_EQ(b.binLeftOut()[j] > 0, bool(reached[k])) << "bin " << k;
        }
        // Everything shown or marked, up to the open bin, is in the totals.
        double binned = 0;
        for (int in = 0; in < 4; ++in) binned += b.cumulativeTotal(in);
        double openShown = 0;
        for (int in = 0; in < 4; ++in) openShown += double(b.currentCount(in));
        double streamBefore = 0;
        for (std::size_t k = 0; k < closed; ++k)
            for (int in = 0; in < 4; ++in) streamBefore += truth[k][in];
        EXPECT_NEAR(binned, streamBefore, 10.0);
        EXPECT_EQ(b.tagCount(), marks);
    }
}
