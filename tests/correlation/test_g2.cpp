// g2 of independent inputs reads 1 in every fine bin, and a correlated peak
// sits where it was put: the histogram and the accidental level describe the
// same tags in every situation that cuts or thins the stream.
#include "fixtures.hpp"

#include <qarn/qarn_timing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace corrtest;
using qarn::zandrel::gui::accidentalPairs;
using qarn::zandrel::gui::addAccidentalLevels;
using qarn::zandrel::gui::InstantHistogram;
using qarn::zandrel::gui::TagSegment;

TEST(AccidentalLevel, Table) {
    const auto seg = [](qint64 ns, qint64 nt, qint64 first, qint64 last, bool span = true) {
        TagSegment s;
        s.sourceTags = ns;
        s.targetTags = nt;
        s.firstTagPs = first;
        s.lastTagPs = last;
        s.haveSpan = span;
        return s;
    };
    struct Row {
        const char* name;
        TagSegment segment;
        qint64 bin, lag;
        double expected;
    };
    const std::vector<Row> rows = {
        {"zero lag: the flat level", seg(1000, 2000, 0, 1000000), 8, 0, 1000.0 * 2000.0 * 8.0 / 1e6},
        {"half the span", seg(1000, 2000, 0, 1000000), 8, -500000, 0.5 * 1000.0 * 2000.0 * 8.0 / 1e6},
        {"lag at the span", seg(1000, 2000, 0, 1000000), 8, 1000000, 0.0},
        {"lag beyond the span", seg(1000, 2000, 0, 1000000), 8, 3000000, 0.0},
        {"no span", seg(1000, 2000, 5, 5), 8, 0, 0.0},
        {"span not set", seg(1000, 2000, 0, 1000000, false), 8, 0, 0.0},
        {"no target tags", seg(1000, 0, 0, 1000000), 8, 0, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DOUBLE_EQ(accidentalPairs(r.segment, r.bin, r.lag), r.expected);
    }
    // Per fine bin, the lag of bin i is (i - c) b + offset; segments add.
    std::vector<double> levels(5, 0.0);
    addAccidentalLevels(levels, seg(100, 100, 0, 1000), 100, 2, 300);
    addAccidentalLevels(levels, seg(100, 100, 0, 1000), 100, 2, 300);
    // Flat level 100 x 100 x 100 / 1000 = 1000 per segment; lags 100..500.
    const std::vector<double> expected = {2000.0 * 0.9, 2000.0 * 0.8, 2000.0 * 0.7, 2000.0 * 0.6, 2000.0 * 0.5};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(levels[i], expected[i], 1e-12) << i;
}

// For one long segment and a small lag the level is the one the library's
// g2 normalisation divides by (rates N / T, duration T).
TEST(AccidentalLevel, AgreesWithTheLibraryNormalisationForOneSegment) {
    TagSegment s;
    s.sourceTags = 2000000;
    s.targetTags = 500000;
    s.firstTagPs = 123;
    s.lastTagPs = 123 + 4000000000000;  // 4 s
    s.haveSpan = true;
    const double seconds = 4.0;
    const uint64_t one = 1;
    double g2 = 0.0;
    ASSERT_EQ(qarn_analysis_normalize_g2(&one, 1, 8, s.sourceTags / seconds, s.targetTags / seconds, seconds, &g2),
              0);
    EXPECT_NEAR(accidentalPairs(s, 8, 0), 1.0 / g2, 1e-9 / g2);
}

// A stretch of two independent Poisson inputs (rates per ps), floored to a
// tag quantum.
struct Stretch {
    double sourceRate, targetRate;
    qint64 start, end, quantum;
};

void expectFlatG2(const CorrelationEngine& e, double spread) {
    const std::vector<double> levels = e.accidentalLevels();
    const std::vector<quint64>& counts = e.lagCounts();
    ASSERT_EQ(levels.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double expected = levels[i];
        ASSERT_GT(expected, 50.0) << "bin " << i;
        const double z = (static_cast<double>(counts[i]) - expected) / std::sqrt(spread * expected);
        EXPECT_LT(std::abs(z), 5.0) << "bin " << i << " of " << counts.size() << ": g2 "
                                    << static_cast<double>(counts[i]) / expected;
    }
}

TEST(CorrelationG2, IndependentInputsReadOneInEveryBin) {
    struct Case {
        const char* name;
        qint64 range, bin;
        CorrelationOffsetMode mode;
        std::vector<Stretch> stretches;
        bool resumeBetween;
        double spread;       // variance over the Poisson variance of a bin
        quint64 minStride;   // sampling expected
        int segments;
        // > 0: the capture shows only the first `keep` of each window of this
        // many ps and marks the first tag it shows after a hole.
        qint64 thinWindow = 0;
        double keep = 1.0;
        // What the engine takes its work to cost (ns per kept tag, per lag),
        // and the stretch thinning expected from it.
        ModelCost cost{0.0, 0.0};
        quint64 minKeepEvery = 1;
    };
    const std::vector<Case> cases = {
        {"1 ps tags", 1000, 8, CorrelationOffsetMode::None, {{1e-4, 1e-4, 0, 5000000000, 1}}, false, 1.0, 1, 1},
        {"8 ps tags in 16 ps bins", 1000, 16, CorrelationOffsetMode::None, {{1e-4, 1e-4, 0, 2500000000, 8}}, false,
         1.0, 1, 1},
        // While Auto waits 8 ms, the source fills its million-tag buffer in
        // the last 5 ms and drops 600,000 tags; the target keeps all 8 ms.
        {"after a long Auto wait", 1000, 8, CorrelationOffsetMode::Auto,
         {{2e-4, 5e-5, 0, 8000000000, 8}, {2e-4, 5e-5, 8000000000, 12000000000, 8}}, false, 1.0, 1, 1},
        {"after a resume whose tag time restarts", 1000, 8, CorrelationOffsetMode::None,
         {{1e-4, 1e-4, 0, 2500000000, 1}, {2e-4, 5e-5, 0, 2500000000, 1}}, true, 1.0, 1, 2},
        {"tag time stepping back without a resume", 1000, 8, CorrelationOffsetMode::None,
         {{1e-4, 1e-4, 0, 2500000000, 1}, {2e-4, 5e-5, 0, 2500000000, 1}}, false, 1.0, 1, 2},
        // 100 kHz, 10 ms, half-range 5 ms: each bin holds about ten tags of
        // each input, which widens the spread of its count.
        {"half-range comparable to the span", 5000000000, 100000000, CorrelationOffsetMode::None,
         {{1e-7, 1e-7, 0, 10000000000, 1}}, false, 21.0, 1, 1},
        // Lags at 10 ns each: 1 MHz inputs over 200 us of lags would take
        // four times the time allowed.
        {"sampling engaged", 100000000, 100000, CorrelationOffsetMode::None, {{1e-6, 1e-6, 0, 131000000000, 1}},
         false, 1.5, 2, -1, 0, 1.0, {0.0, 10.0}},
        // Tags at 4 ns each: three stretches of 50 us in four are left out; each
        // kept one (or run of them) is a segment from edge to edge.
        {"stretches left out", 1000, 8, CorrelationOffsetMode::None, {{1e-4, 1e-4, 0, 5000000000, 1}}, false, 1.0,
         1, -1, 0, 1.0, {4.0, 0.0}, 4},
        // A quarter of every 0.5 ms shown: unmarked, N / T would put the
        // baseline at a quarter of the pairs (g2 near 4).
        {"thinned by the capture", 1000, 8, CorrelationOffsetMode::None, {{1e-4, 1e-4, 0, 5000000000, 1}}, false,
         1.0, 1, 10, 500000000, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(77);
        CorrelationEngine e(&c.cost);
        CorrelationSettings s = plainSettings(c.range, c.bin);
        s.offsetMode = c.mode;
        e.applySettings(s);
        qint64 seen = 0;
        quint64 leftOut = 0;
        for (std::size_t k = 0; k < c.stretches.size(); ++k) {
            const Stretch& st = c.stretches[k];
            if (k > 0 && c.resumeBetween) {
                e.onStop();
                e.onResume();
            }
            const std::vector<qint64> src = poisson(rng, st.sourceRate, st.start, st.end, st.quantum);
            const std::vector<qint64> tgt = poisson(rng, st.targetRate, st.start, st.end, st.quantum);
            QList<UiTimeTag> tags = merge(src, 0, tgt, 1);
            if (c.thinWindow > 0) tags = showFirstOfEachWindow(tags, c.thinWindow, c.keep, leftOut);
            for (const UiTimeTag& t : tags) seen += t.channel == 0;
            feed(e, tags);
            e.tryResolveOffset();
        }
        EXPECT_EQ(e.tagsLeftOutBefore(), leftOut);
        ASSERT_TRUE(e.offsetResolved());
        if (c.segments >= 0) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(e.segmentCount(), c.segments);
        }
        EXPECT_GE(e.maxSampleStride(), c.minStride);
        EXPECT_GE(e.maxKeepEvery(), c.minKeepEvery);
        if (c.minKeepEvery > 1) {
            EXPECT_GT(e.stretchSkippedTags(), 0u);
            EXPECT_LT(e.usedTimeShare(), 1.0);
            EXPECT_FALSE(e.reductionText().isEmpty());
        }
        if (c.minStride > 1) {
            // N counts the kept tags only.
            EXPECT_LT(e.sourceTagCount(), e.sourceTagsSeen());
            EXPECT_EQ(e.sourceTagsSeen(), seen);
            EXPECT_GT(e.sampledOutTags(), 0u);
        }
        EXPECT_EQ(e.cappedTags(), 0u);
        expectFlatG2(e, c.spread);
    }
}

// A stream break lost 8 % of the instrument time: the first tag after it is
// marked, and g2 of independent inputs still reads 1, summed over all bins
// to 0.3 %. Counted as measured time, the lost stretch put it near 1.09.
TEST(CorrelationG2, StreamBreakLeavesTheLostTimeOut) {
    std::mt19937_64 rng(5);
    const qint64 end = 5000000000, lostFrom = 2000000000, lostTo = 2400000000;
    const std::vector<qint64> src = poisson(rng, 1e-4, 0, end);
    const std::vector<qint64> tgt = poisson(rng, 1e-4, 0, end);
    QList<UiTimeTag> tags;
    bool marked = false;
    for (UiTimeTag t : merge(src, 0, tgt, 1)) {
        if (t.timePs >= lostFrom && t.timePs < lostTo) continue;
        if (t.timePs >= lostTo && !marked) t.streamBreakBefore = marked = true;
        tags << t;
    }
    const auto g2 = [](const CorrelationEngine& e) {
        double counts = 0.0, levels = 0.0;
        for (const quint64 c : e.lagCounts()) counts += static_cast<double>(c);
        for (const double l : e.accidentalLevels()) levels += l;
        return std::pair{counts / levels, 1.0 / std::sqrt(counts)};
    };
    for (const bool keepMark : {true, false}) {
        SCOPED_TRACE(keepMark ? "marked" : "mark removed");
        QList<UiTimeTag> fed = tags;
        if (!keepMark)
            for (UiTimeTag& t : fed) t.streamBreakBefore = false;
        CorrelationEngine e(freeWork());
        e.applySettings(plainSettings(1000, 8));
        feed(e, fed, 20000);
        const auto [value, error] = g2(e);
        if (keepMark) {
            EXPECT_EQ(e.streamBreaksCut(), 1u);
            EXPECT_EQ(e.segmentCount(), 2);
            EXPECT_NEAR(static_cast<double>(e.lostTimePs()), static_cast<double>(lostTo - lostFrom), 100000.0);
            EXPECT_NEAR(value, 1.0, 5.0 * error);
            expectFlatG2(e, 1.0);
        } else {
            EXPECT_EQ(e.streamBreaksCut(), 0u);
            EXPECT_GT(value, 1.0 + 10.0 * error);  // the fault the mark mends
        }
    }
}

// The instantaneous view: g2 of independent inputs reads 1 in every bin of
// its window histogram, with a half-range comparable to the window and with
// the window thinned.
TEST(CorrelationG2, InstantWindowReadsOneInEveryBin) {
    struct Case {
        const char* name;
        double rate;
        qint64 end, range, bin;
        double spread;
        quint64 stride;
    };
    const std::vector<Case> cases = {
        {"half-range half the window", 1e-7, 10000000000, 5000000000, 100000000, 21.0, 1},
        {"thinned window", 1e-5, 1000000000, 100000000, 100000, 1.5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(11);
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(c.range, c.bin);
        s.integratedView = false;
        s.instantView = true;
        s.instantWindowPs = 2 * c.end;
        e.applySettings(s);
        feed(e, merge(poisson(rng, c.rate, 0, c.end), 0, poisson(rng, c.rate, 0, c.end), 1));
        const InstantHistogram h = e.instantHistogram();
        ASSERT_TRUE(h.haveBoth);
        EXPECT_EQ(h.stride, c.stride);
        ASSERT_EQ(h.levels.size(), h.histogram.counts.size());
        for (std::size_t i = 0; i < h.levels.size(); ++i) {
            const double expected = h.levels[i];
            ASSERT_GT(expected, 50.0);
            const double z = (static_cast<double>(h.histogram.counts[i]) - expected) / std::sqrt(c.spread * expected);
            EXPECT_LT(std::abs(z), 5.0) << "bin " << i << " g2 " << h.histogram.counts[i] / expected;
        }
    }
    // One tag time on both inputs: no span, no level.
    CorrelationEngine e(freeWork());
    CorrelationSettings s = plainSettings(1000, 8);
    s.instantView = true;
    e.applySettings(s);
    e.onTagsBatch({tag(0, 5000), tag(1, 5000)});
    const InstantHistogram h = e.instantHistogram();
    ASSERT_TRUE(h.haveBoth);
    EXPECT_EQ(h.sourceRateHz, 0.0);
    for (const double level : h.levels) EXPECT_EQ(level, 0.0);
    EXPECT_EQ(h.histogram.counts[h.histogram.counts.size() / 2], 1);
}

// Half of the source tags have a partner 2 ns later: the peak sits at
// +2.000 ns without an offset, and at zero lag once Auto has found it.
TEST(CorrelationG2, CorrelatedPeakSitsAtItsDelay) {
    std::mt19937_64 rng(5);
    const qint64 end = 20000000000;  // 20 ms
    const std::vector<qint64> src = poisson(rng, 1e-5, 0, end, 8);
    std::vector<qint64> tgt = poisson(rng, 1e-6, 0, end, 8);
    std::bernoulli_distribution partner(0.5);
    for (const qint64 s : src)
        if (partner(rng)) tgt.push_back(s + 2000);
    std::sort(tgt.begin(), tgt.end());
    const QList<UiTimeTag> tags = merge(src, 2, tgt, 3);
    for (const CorrelationOffsetMode mode : {CorrelationOffsetMode::None, CorrelationOffsetMode::Auto}) {
        SCOPED_TRACE(static_cast<int>(mode));
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(5000, 8);
        s.sourceIndex = 2;
        s.targetIndex = 3;
        s.offsetMode = mode;
        e.applySettings(s);
        feed(e, tags.mid(0, 4000));
        e.tryResolveOffset();
        feed(e, tags.mid(4000));
        ASSERT_TRUE(e.offsetResolved());
        EXPECT_EQ(e.appliedOffsetPs(), mode == CorrelationOffsetMode::Auto ? 2000 : 0);
        const std::vector<quint64>& counts = e.lagCounts();
        const auto peak = std::max_element(counts.begin(), counts.end()) - counts.begin();
        const qint64 peakLag = (peak - e.centreBin()) * e.accumBinPs() + e.appliedOffsetPs();
        EXPECT_EQ(peakLag, 2000);
        // Away from the peak the inputs are independent.
        const std::vector<double> levels = e.accidentalLevels();
        double pairs = 0, accidental = 0;
        for (int i = 0; i < 100; ++i) {
            pairs += static_cast<double>(counts[i]);
            accidental += levels[i];
        }
        EXPECT_NEAR(pairs / accidental, 1.0, 0.1);
    }
}

// What a capture over its display budget hands on, pass by pass: of every
// three passes of `passTags` tags, one whole, one thinned evenly to `keep`
// of its tags (every shown tag marked with the tags left out just before
// it), one left out whole. Adds the marks to `leftOut`.
QList<UiTimeTag> showLikeTheCapture(const QList<UiTimeTag>& tags, qsizetype passTags, double keep,
                                    quint64& leftOut) {
    QList<UiTimeTag> shown;
    quint64 hole = 0;
    for (qsizetype from = 0, pass = 0; from < tags.size(); from += passTags, ++pass) {
        const qsizetype n = std::min(passTags, tags.size() - from);
        const auto show = [&](qsizetype i) {
            UiTimeTag t = tags[from + i];
            t.tagsLeftOutBefore = static_cast<quint32>(hole);
            leftOut += hole;
            hole = 0;
            shown << t;
        };
        switch (pass % 3) {
        case 0:
            for (qsizetype i = 0; i < n; ++i) show(i);
            break;
        case 1: {
            // Evenly over the pass, as the display budget picks.
            const auto allowance = static_cast<qsizetype>(keep * static_cast<double>(n));
            const double step = static_cast<double>(n) / static_cast<double>(allowance);
            qsizetype next = 0;
            for (qsizetype k = 0; k < allowance; ++k) {
                const auto i = std::min<qsizetype>(static_cast<qsizetype>(static_cast<double>(k) * step), n - 1);
                hole += static_cast<quint64>(i - next);
                show(i);
                next = i + 1;
            }
            hole += static_cast<quint64>(n - next);
            break;
        }
        default: hole += static_cast<quint64>(n); break;
        }
    }
    return shown;
}

// A heralded pair at +2.5 ns on two inputs of 100 MHz: with a third of the
// passes left out and another third thinned evenly (a hole every few tags,
// as the capture marks them), the background g2 from -3.5 to 1.5 ns is the
// whole stream's within 3 standard errors, and so is g2 at the peak. With
// the tags beside each hole counted as if the stretch between them were
// whole (the segments' own ends), it read about 0.6.
TEST(CorrelationG2, IndependentOfWhatTheCaptureLeavesOut) {
    std::mt19937_64 rng(83);
    const qint64 end = 4000000000;  // 4 ms
    const std::vector<qint64> src = poisson(rng, 1e-4, 0, end, 8);
    std::vector<qint64> tgt = poisson(rng, 8e-5, 0, end, 8);
    std::bernoulli_distribution heralded(0.2);
    for (const qint64 s : src)
        if (heralded(rng)) tgt.push_back(s + 2500);
    std::sort(tgt.begin(), tgt.end());
    const QList<UiTimeTag> whole = merge(src, 0, tgt, 1);
    quint64 leftOut = 0;
    const QList<UiTimeTag> shown = showLikeTheCapture(whole, 2000, 0.7, leftOut);
    ASSERT_GT(leftOut, static_cast<quint64>(whole.size()) / 3);

    struct G2 {
        double background, backgroundError, peak, peakError;
    };
    const auto measure = [](const QList<UiTimeTag>& tags) {
        CorrelationEngine e(freeWork());
        e.applySettings(plainSettings(5000, 8));
        feed(e, tags, 3000);
        const std::vector<quint64>& counts = e.lagCounts();
        const std::vector<double> levels = e.accidentalLevels();
        double pairs = 0, accidental = 0, peakPairs = 0, peakAccidental = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const qint64 lag = (static_cast<qint64>(i) - e.centreBin()) * e.accumBinPs();
            if (lag >= -3500 && lag <= 1500) {
                pairs += static_cast<double>(counts[i]);
                accidental += levels[i];
            }
            if (lag - 4 <= 2500 && 2500 < lag + 4) {
                peakPairs = static_cast<double>(counts[i]);
                peakAccidental = levels[i];
            }
        }
        return G2{pairs / accidental, std::sqrt(pairs) / accidental, peakPairs / peakAccidental,
                  std::sqrt(peakPairs) / peakAccidental};
    };
    const G2 all = measure(whole);
    const G2 thinned = measure(shown);
    EXPECT_NEAR(all.background, 1.0, 3.0 * all.backgroundError);
    EXPECT_NEAR(thinned.background, all.background,
                3.0 * std::hypot(thinned.backgroundError, all.backgroundError));
    EXPECT_GT(all.peak, 20.0);
    EXPECT_NEAR(thinned.peak, all.peak, 3.0 * std::hypot(thinned.peakError, all.peakError));
}

}  // namespace
