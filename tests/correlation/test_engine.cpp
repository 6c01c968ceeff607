// Correlation engine: intake, binning, exactly-once pairing, offsets,
// lifecycle and bounded buffers.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>

namespace {

using namespace corrtest;
using qarn::zandrel::gui::MeasuredOffset;

// The quint64{0} start value makes accumulate add in 64 bits; a plain 0 would make the running
// total an int.
quint64 sum(const std::vector<quint64>& v) { return std::accumulate(v.begin(), v.end(), quint64{0}); }

// Batches that must leave every count and buffer as it was.
TEST(CorrelationEngine, IgnoredBatchesChangeNothing) {
    struct Case {
        const char* name;
        int source, target;
        bool integrated, instant;
        QList<UiTimeTag> batch;
    };
    // For source 0 and target 1 with range 1000 and bin 8, three of the four pairings would count:
    // lags 0, 4 and -1000, with 1004 just outside. So the "no view" row stays at zero because of
    // the hidden views and not for want of pairs.
    const QList<UiTimeTag> pairTags = {tag(0, 1000), tag(1, 1000), tag(0, 2000), tag(1, 2004)};
    const std::vector<Case> cases = {
        {"source equals target", 1, 1, true, true, pairTags},
        {"source above 3", 4, 1, true, true, {tag(4, 1000), tag(1, 1000)}},
        {"target above 3", 0, 7, true, true, {tag(0, 1000), tag(7, 1000)}},
        {"no view", 0, 1, false, false, pairTags},
        {"other inputs only", 0, 1, true, true, {tag(2, 1000), tag(3, 1000), tag(9, 1000)}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.name);
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(1000, 8);
        s.sourceIndex = c.source;
        s.targetIndex = c.target;
        s.integratedView = c.integrated;
        s.instantView = c.instant;
        e.applySettings(s);
        e.onTagsBatch(c.batch);
        EXPECT_EQ(sum(e.lagCounts()), 0u);
        EXPECT_EQ(e.sourceTagCount(), 0);
        EXPECT_EQ(e.targetTagCount(), 0);
        EXPECT_FALSE(e.haveTagSpan());
        // Inputs 4 to 7 are asked for as well: a count for an input above 3 must read 0 even right
        // after a batch that carried such tags.
        for (int input = 0; input < 8; ++input) {
            EXPECT_EQ(e.integratedTagCount(input), 0u);
            EXPECT_EQ(e.instantTagCount(input), 0u);
        }
    }
}

// Each view's intake runs only while that view is shown.
TEST(CorrelationEngine, ViewsTakeTagsOnlyWhileShown) {
    // One pair at lag 0 on inputs 0 and 1, plus a tag on input 2 that belongs to neither side and
    // must not raise the counts.
    const QList<UiTimeTag> batch = {tag(0, 1000), tag(1, 1000), tag(2, 1500)};
    for (const bool integrated : {false, true}) {
        for (const bool instant : {false, true}) {
            // With both views hidden nothing is taken in; the "no view" row of
            // IgnoredBatchesChangeNothing covers that combination.
            if (!integrated && !instant) continue;
            SCOPED_TRACE(std::to_string(integrated) + std::to_string(instant));
            CorrelationEngine e(freeWork());
            CorrelationSettings s = plainSettings(1000, 8);
            s.integratedView = integrated;
            s.instantView = instant;
            e.applySettings(s);
            e.onTagsBatch(batch);
            // Pair counts, N and the tag span follow the integrated view, the instantaneous
            // buffers the other one. Checking both sets in each combination shows that one view's
            // switch does not leak into the other's intake.
            EXPECT_EQ(sum(e.lagCounts()), integrated ? 1u : 0u);
            EXPECT_EQ(e.sourceTagCount(), integrated ? 1 : 0);
            EXPECT_EQ(e.haveTagSpan(), integrated);
            EXPECT_EQ(e.instantTagCount(0), instant ? 1u : 0u);
            EXPECT_EQ(e.instantTagCount(1), instant ? 1u : 0u);
        }
    }
}

// Half-open bins of equal width, bin k = [k b - b/2, k b + b/2), and every
// lag inside the outermost bins counted; the same whichever tag comes first
// and however the two are split into batches.
TEST(CorrelationEngine, LagBinning) {
    struct Row {
        qint64 range, bin, offset, lag;  // lag = target - source in ps
        int index;                       // -1: dropped
    };
    // The index is floor((lag - offset + b/2) / b) + c, with c = range / b and b/2 in whole ps.
    // For range 1000 and bin 8, c is 125: lag 1003 gives 1007 / 8 = 125, index 250, while 1004
    // gives 126 and is dropped although 1003, also beyond the range, was kept. For bin 600, c is
    // 1, so lag 900 is dropped despite being inside the range. For the odd bin 7 the half is 3, so
    // -3 to 3 share the centre bin 142.
    const std::vector<Row> rows = {
        {1000, 8, 0, 0, 125},      {1000, 8, 0, 3, 125},    {1000, 8, 0, -4, 125},  {1000, 8, 0, -5, 124},
        {1000, 8, 0, 4, 126},      {1000, 8, 0, 1000, 250}, {1000, 8, 0, 1003, 250}, {1000, 8, 0, 1004, -1},
        {1000, 8, 0, -1004, 0},    {1000, 8, 0, -1005, -1}, {1000, 600, 0, 0, 1},   {1000, 600, 0, -300, 1},
        {1000, 600, 0, 300, 2},    {1000, 600, 0, 899, 2},  {1000, 600, 0, 900, -1}, {1000, 600, 0, 1000, -1},
        {1000, 600, 0, -900, 0},   {1000, 600, 0, -901, -1}, {1000, 7, 0, -3, 142},  {1000, 7, 0, 3, 142},
        {1000, 7, 0, 4, 143},      {1000, 8, 500, 504, 126}, {1000, 8, -2000, -2005, 124},
        {3, 8, 0, 3, 0},           {3, 8, 0, 4, -1},        {3, 8, 0, -4, 0},
    };
    for (const Row& r : rows) {
        // Orders 0 and 1 put both tags in one batch, 2 and 3 in two. Whichever comes first, one of
        // the inputs may then deliver a tag older than the newest seen; such a small step back
        // between inputs must still pair.
        for (int order = 0; order < 4; ++order) {
            SCOPED_TRACE("range " + std::to_string(r.range) + " bin " + std::to_string(r.bin) + " offset " +
                         std::to_string(r.offset) + " lag " + std::to_string(r.lag) + " order " +
                         std::to_string(order));
            CorrelationEngine e(freeWork());
            CorrelationSettings s = plainSettings(r.range, r.bin);
            if (r.offset != 0) {
                s.offsetMode = CorrelationOffsetMode::Manual;
                s.manualOffsetPs = r.offset;
            }
            e.applySettings(s);
            // Far enough from zero that the target time stays positive for the most negative lag
            // in the table, -2005.
            const qint64 s0 = 1000000;
            const UiTimeTag src = tag(0, s0), tgt = tag(1, s0 + r.lag);
            switch (order) {
            case 0: e.onTagsBatch({src, tgt}); break;
            case 1: e.onTagsBatch({tgt, src}); break;
            case 2: e.onTagsBatch({src}); e.onTagsBatch({tgt}); break;
            case 3: e.onTagsBatch({tgt}); e.onTagsBatch({src}); break;
            }
            const std::vector<quint64>& counts = e.lagCounts();
            // Must stop the test on a mismatch, because the index below is used on this vector
            // without a bounds check. Range 3 with bin 8 gives 2 * 0 + 1 = 1 bin.
            ASSERT_EQ(counts.size(), 2 * static_cast<std::size_t>(r.range / r.bin) + 1);
            // The total is checked along with the bin itself, so a pair counted twice or in a
            // second bin fails too.
            EXPECT_EQ(sum(counts), r.index < 0 ? 0u : 1u);
            if (r.index >= 0) {
                EXPECT_EQ(counts[static_cast<std::size_t>(r.index)], 1u);
            }
        }
    }
}

// Every pair counted once for any split into batches, against all pairs
// counted by brute force. Odd bins, a manual offset, equal times, other
// inputs in between.
TEST(CorrelationEngine, PairsCountedExactlyOnceForAnySplit) {
    struct Config {
        qint64 range, bin, offset;
    };
    // Three shapes of histogram: 85 bins of odd width (300 / 7 = 42 on either side), 251 bins of 8
    // ps, and a single 600 ps bin, as 50 / 600 is 0.
    for (const Config cfg : {Config{300, 7, -37}, Config{1000, 8, 0}, Config{50, 600, 120}}) {
        // A fixed seed per configuration makes a failure repeatable. Distributions may give other
        // numbers under another standard library, which does no harm, as the expected counts are
        // computed from the same tags.
        std::mt19937_64 rng(1234 + cfg.bin);
        QList<UiTimeTag> tags;
        std::vector<qint64> sources, targets;
        qint64 t = 5000;
        // A step of 0 gives equal times, also on the same input. Steps are never negative, so time
        // does not go back and the whole run must stay one segment.
        std::uniform_int_distribution<int> step(0, 40), channel(0, 4);
        for (int i = 0; i < 3000; ++i) {
            t += step(rng);
            const int ch = channel(rng);  // 1 source, 3 target, others ignored (4 is above the inputs)
            tags << tag(ch, t);
            if (ch == 1) sources.push_back(t);
            if (ch == 3) targets.push_back(t);
        }
        const qint64 c = cfg.range / cfg.bin;
        std::vector<quint64> expected(static_cast<std::size_t>(2 * c + 1), 0);
        const qint64 half = cfg.bin / 2;
        for (const qint64 s : sources) {
            for (const qint64 g : targets) {
                const qint64 lag = g - s - cfg.offset;
                const qint64 shifted = lag + half;
                // Floor division written out, because C++ division rounds toward zero. With bin 7
                // and shifted = -1 this gives -((1 + 6) / 7) = -1; plain division would give 0 and
                // put the pair into the centre bin.
                const qint64 k = shifted >= 0 ? shifted / cfg.bin : -((-shifted + cfg.bin - 1) / cfg.bin);
                if (k >= -c && k <= c) ++expected[static_cast<std::size_t>(k + c)];
            }
        }
        // Guards against an empty comparison: with hardly any pairs expected, an engine that
        // counted nothing could come close to passing.
        ASSERT_GT(sum(expected), 100u);
        for (int split = 0; split < 8; ++split) {
            SCOPED_TRACE("bin " + std::to_string(cfg.bin) + " split " + std::to_string(split));
            CorrelationEngine e(freeWork());
            CorrelationSettings s = plainSettings(cfg.range, cfg.bin);
            s.sourceIndex = 1;
            s.targetIndex = 3;
            s.offsetMode = CorrelationOffsetMode::Manual;
            s.manualOffsetPs = cfg.offset;
            // The instantaneous view runs alongside, so its intake must not disturb the integrated
            // counts.
            s.instantView = true;
            e.applySettings(s);
            // Split 0 sends the whole list as one batch and never draws from this distribution.
            // The others draw 0 to 200 tags per batch, so empty batches occur and must change
            // nothing.
            std::uniform_int_distribution<int> size(0, split == 0 ? 0 : 200);
            qsizetype from = 0;
            while (from < tags.size()) {
                const qsizetype n = split == 0 ? tags.size() : size(rng);
                // mid() cuts the last piece off at the end of the list, so n may exceed what is
                // left and the loop ends with from past the size.
                e.onTagsBatch(tags.mid(from, n));
                from += n;
            }
            EXPECT_EQ(e.lagCounts(), expected);
            EXPECT_EQ(e.sourceTagCount(), static_cast<qint64>(sources.size()));
            EXPECT_EQ(e.targetTagCount(), static_cast<qint64>(targets.size()));
            EXPECT_EQ(e.segmentCount(), 1);
        }
    }
}

// Periodic source with a partner 2 ns later on the target.
QList<UiTimeTag> partnered(int count, qint64 lag, qint64 first = 1000000, qint64 spacing = 100000) {
    std::vector<qint64> s, t;
    // A negative lag puts the target before its source, as the -3000 case in MeasureOffsetTexts
    // does.
    for (int i = 0; i < count; ++i) {
        s.push_back(first + i * spacing);
        t.push_back(first + i * spacing + lag);
    }
    // While the lag is shorter than the spacing, the merged tags alternate between the inputs, so
    // a caller can cut by position: the first 254 tags are 127 of each.
    return merge(s, 0, t, 1);
}

// The automatic offset waits for 128 tags on both inputs; then the
// histogram holds the pairs of the stretch both buffers cover, and N and
// the span restart from those tags.
TEST(CorrelationEngine, AutoOffsetWaitsFor128TagsPerInput) {
    CorrelationEngine e(freeWork());
    CorrelationSettings s = plainSettings(1000, 8);
    s.offsetMode = CorrelationOffsetMode::Auto;
    e.applySettings(s);
    EXPECT_FALSE(e.offsetResolved());
    const QList<UiTimeTag> tags = partnered(128, 2000);
    // One tag short of the threshold on both inputs, to pin the limit at 128 and not 127.
    e.onTagsBatch(tags.mid(0, 254));  // 127 of each
    EXPECT_EQ(e.integratedTagCount(0), 127u);
    EXPECT_EQ(e.integratedTagCount(1), 127u);
    EXPECT_FALSE(e.tryResolveOffset());
    EXPECT_EQ(sum(e.lagCounts()), 0u);
    // Until the offset is fixed, N counts the tags taken in, although no pair has been counted
    // yet.
    EXPECT_EQ(e.sourceTagCount(), 127);
    e.onTagsBatch(tags.mid(254));
    ASSERT_TRUE(e.tryResolveOffset());
    EXPECT_TRUE(e.offsetResolved());
    EXPECT_EQ(e.appliedOffsetPs(), 2000);
    // The first source lies before the first target: the common stretch
    // starts at the first target.
    EXPECT_EQ(e.sourceTagCount(), 127);
    EXPECT_EQ(e.targetTagCount(), 128);
    // From the first target at 1002000 to the last at 1000000 + 127 * 100000 + 2000 = 13702000,
    // which is 12700000 ps. The first source, at 1000000, is outside the common stretch and does
    // not lengthen it.
    EXPECT_EQ(e.tagSpanPs(), 127 * 100000);
    EXPECT_EQ(sum(e.lagCounts()), 127u);
    // Lags are binned after the offset is subtracted: 2000 - 2000 = 0 lands in the centre bin.
    EXPECT_EQ(e.lagCounts()[static_cast<std::size_t>(e.centreBin())], 127u);
    EXPECT_FALSE(e.tryResolveOffset());  // fixed until a reset
    // Later pairs count around the fixed offset.
    e.onTagsBatch(partnered(10, 2000, 1000000 + 200 * 100000));
    // The ten new pairs add to the 127 from before. Their tags start at 21000000, after the last
    // earlier tag, and lie too far away to pair with the old ones in a 1000 ps range.
    EXPECT_EQ(sum(e.lagCounts()), 137u);
}

// The offset mode has a say only under PeakAlignment; under the other analyses in the table the
// offset is 0 and resolved from the start, even with Manual and -2000 set. Auto starts unresolved
// at 0.
TEST(CorrelationEngine, StartingOffsetStatePerMode) {
    struct Row {
        CorrelationAnalysis analysis;
        CorrelationOffsetMode mode;
        bool resolved;
        qint64 applied;
    };
    using A = CorrelationAnalysis;
    using M = CorrelationOffsetMode;
    const std::vector<Row> rows = {
        {A::PeakAlignment, M::Manual, true, -2000}, {A::PeakAlignment, M::None, true, 0},
        {A::PeakAlignment, M::Auto, false, 0},      {A::None, M::Auto, true, 0},
        {A::Antibunching, M::Manual, true, 0},      {A::LifetimeDecay, M::Auto, true, 0},
    };
    for (const Row& r : rows) {
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(1000, 8);
        s.analysis = r.analysis;
        s.offsetMode = r.mode;
        s.manualOffsetPs = -2000;
        e.setSettings(s);
        // The return value of resetAccumulator tells whether counting can begin at once with a
        // known offset.
        EXPECT_EQ(e.resetAccumulator(), r.resolved);
        EXPECT_EQ(e.appliedOffsetPs(), r.applied);
        // False in every row for two reasons: a resolved offset is not resolved again, and Auto
        // has no tags to estimate from.
        EXPECT_FALSE(e.tryResolveOffset());
    }
}

// resolveOffset is given its tag times as arguments and reports both the value and the text that
// goes with it.
TEST(CorrelationEngine, ResolveOffsetTexts) {
    using A = CorrelationAnalysis;
    using M = CorrelationOffsetMode;
    // Three partners 2000 ps apart are enough for an estimate here, so the wait for 128 tags is
    // not part of resolveOffset itself.
    const std::vector<std::int64_t> src = {1000, 101000, 201000}, tgt = {3000, 103000, 203000};
    struct Row {
        A analysis;
        M mode;
        bool data;
        qint64 value;
        const char* text;
    };
    const std::vector<Row> rows = {
        {A::PeakAlignment, M::Manual, true, -2000, "-2.000 ns manual"},
        {A::PeakAlignment, M::Auto, true, 2000, "2.000 ns auto"},
        {A::PeakAlignment, M::Auto, false, 0, "estimating..."},
        {A::PeakAlignment, M::None, true, 0, "0.000 ns"},
        {A::Antibunching, M::Manual, true, 0, "0.000 ns"},
        {A::None, M::Auto, true, 0, "0.000 ns"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(1000, 8);
        s.analysis = r.analysis;
        s.offsetMode = r.mode;
        s.manualOffsetPs = -2000;
        e.applySettings(s);
        QString text;
        const std::vector<std::int64_t> none;
        // Without data just the source list is empty. One empty side is enough for Auto to answer
        // 0 with "estimating...".
        EXPECT_EQ(e.resolveOffset(r.data ? src : none, tgt, &text), r.value);
        EXPECT_EQ(text.toStdString(), r.text);
        // The text is optional: a null pointer must be accepted and must not change the value.
        EXPECT_EQ(e.resolveOffset(r.data ? src : none, tgt, nullptr), r.value);
    }
}

// measureOffset looks at tags already buffered and returns a label for display along with an
// offset that is empty whenever nothing was measured.
TEST(CorrelationEngine, MeasureOffsetTexts) {
    using A = CorrelationAnalysis;
    struct Row {
        const char* name;
        A analysis;
        int source, target;
        bool instant;
        qint64 search;
        int pairs;
        const char* label;
        std::optional<qint64> offset;
    };
    // The rows step through the reasons for having no offset: wrong analysis, unusable inputs, too
    // few tags, then no partner inside the search window. At 1999 ps the window misses the 2000 ps
    // lag by one.
    const std::vector<Row> rows = {
        {"outside peak mode", A::Antibunching, 0, 1, true, 100000, 50,
         "Applied offset: disabled outside Peak / alignment mode", std::nullopt},
        {"equal channels", A::PeakAlignment, 2, 2, true, 100000, 50, "Applied offset: choose two distinct channels",
         std::nullopt},
        {"channel above 3", A::PeakAlignment, 0, 4, true, 100000, 50,
         "Applied offset: choose two distinct channels", std::nullopt},
        {"seven tags", A::PeakAlignment, 0, 1, true, 100000, 7, "Applied offset: need running data", std::nullopt},
        {"window below every lag", A::PeakAlignment, 0, 1, true, 1999, 50, "Applied offset: no correlation found",
         std::nullopt},
        {"found in the instantaneous windows", A::PeakAlignment, 0, 1, true, 100000, 50,
         "Applied offset: 2.000 ns", 2000},
        // The integrated buffers keep only tags that can still pair with
        // later ones: no source and one target, too few.
        {"integrated view alone", A::PeakAlignment, 0, 1, false, 100000, 50, "Applied offset: need running data",
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(1000, 8);
        s.analysis = r.analysis;
        // In Manual mode counting begins with the first batch, so the integrated buffers are
        // trimmed as tags arrive, which the last row relies on. It also shows that measuring does
        // not need Auto.
        s.offsetMode = CorrelationOffsetMode::Manual;
        s.sourceIndex = r.source;
        s.targetIndex = r.target;
        s.instantView = r.instant;
        s.offsetSearchPs = r.search;
        e.applySettings(s);
        e.onTagsBatch(partnered(r.pairs, 2000));
        const MeasuredOffset m = e.measureOffset();
        EXPECT_EQ(m.label.toStdString(), r.label);
        EXPECT_EQ(m.offsetPs, r.offset);
    }
    // With only the integrated view, its buffers are used: while Auto waits
    // they hold every tag.
    CorrelationEngine e(freeWork());
    CorrelationSettings s = plainSettings(1000, 8);
    s.offsetMode = CorrelationOffsetMode::Auto;
    e.applySettings(s);
    e.onTagsBatch(partnered(50, -3000));
    // Fifty tags per input suffice for a measurement, though they are too few for Auto to fix its
    // offset. The sign is kept: a target 3 ns early reads -3000.
    EXPECT_EQ(e.measureOffset().offsetPs, std::optional<qint64>(-3000));
}

// What start, stop, resume and reset keep or clear.
TEST(CorrelationEngine, Lifecycle) {
    enum Step { Stop, StopResume, Reset, Start };
    struct Row {
        const char* name;
        Step step;
        bool keepsCounts, keepsBuffers;
    };
    // Stopping alone discards nothing. Resuming keeps the accumulated counts, N and span but drops
    // the buffered tags; reset and start clear both.
    const std::vector<Row> rows = {
        {"stop", Stop, true, true},
        {"stop and resume", StopResume, true, false},
        {"reset", Reset, false, false},
        {"start", Start, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CorrelationEngine e(freeWork());
        // The 5000 ps range is far below the 100000 ps spacing, so each source pairs with its own
        // partner and 20 tags per input give exactly 20 counts.
        CorrelationSettings s = plainSettings(5000, 8);
        s.offsetMode = CorrelationOffsetMode::Manual;
        s.manualOffsetPs = 2000;
        s.instantView = true;
        e.applySettings(s);
        e.onTagsBatch(partnered(20, 2000));
        ASSERT_EQ(sum(e.lagCounts()), 20u);
        switch (r.step) {
        case Stop: e.onStop(); break;
        case StopResume: e.onStop(); e.onResume(); break;
        case Reset: e.resetMeasurement(); break;
        case Start: e.onStart(); break;
        }
        EXPECT_EQ(sum(e.lagCounts()), r.keepsCounts ? 20u : 0u);
        EXPECT_EQ(e.sourceTagCount(), r.keepsCounts ? 20 : 0);
        // The first source is at 1000000 and the last target at 1000000 + 19 * 100000 + 2000, a
        // span of 1902000 ps.
        EXPECT_EQ(e.tagSpanPs(), r.keepsCounts ? 19 * 100000 + 2000 : 0);
        EXPECT_EQ(e.integratedTagCount(0) > 0, r.keepsBuffers);
        EXPECT_EQ(e.instantTagCount(0) > 0, r.keepsBuffers);
        // A manual offset needs no data, so it is in force again right after any of these steps.
        EXPECT_TRUE(e.offsetResolved());
        EXPECT_EQ(e.appliedOffsetPs(), 2000);
        // A resumed capture may restart its time base: the earlier tags
        // pair with nothing new, and the spans add up.
        e.onTagsBatch(partnered(5, 2000, 0));
        // The new tags start at time 0, before the earlier ones. Five pairs are added in each row,
        // also after a plain stop, where the old tags are still buffered.
        EXPECT_EQ(sum(e.lagCounts()), (r.keepsCounts ? 20u : 0u) + 5u);
        if (r.step == StopResume) {
            EXPECT_EQ(e.segmentCount(), 2);
            // The spans are 1902000 and 402000 ps, together 2304000; the jump between the two time
            // bases adds nothing.
            EXPECT_EQ(e.tagSpanPs(), 19 * 100000 + 2000 + 4 * 100000 + 2000);
        }
    }
}

// A tag earlier than the previous tag of its input, or far behind the newest
// tag, starts a new segment; nothing pairs across it.
TEST(CorrelationEngine, TimeGoingBackStartsASegment) {
    CorrelationEngine e(freeWork());
    // The 1000000 ps range is deliberately wide: across the step back, the lags 100500 and -99500
    // would fit into it, so a total of 2 and not 4 proves that the segments are kept apart.
    CorrelationSettings s = plainSettings(1000000, 1000);
    e.applySettings(s);
    QList<UiTimeTag> batch = {tag(0, 5000000), tag(1, 5000100)};
    batch << tag(0, 4900000) << tag(1, 4900500);  // source steps back 100 ns
    e.onTagsBatch(batch);
    EXPECT_EQ(e.segmentCount(), 2);
    EXPECT_EQ(sum(e.lagCounts()), 2u);  // (5000000, 5000100) and (4900000, 4900500)
    // A target after its own previous tag but further behind the newest
    // source than the cross-input allowance.
    const qint64 skew = CorrelationEngine::kCrossInputSkewPs;
    // A long step forward is no reason for a new segment. It makes this source the newest tag,
    // against which the next target is judged.
    e.onTagsBatch({tag(0, 4900000 + 2 * skew)});
    EXPECT_EQ(e.segmentCount(), 2);
    // This target is skew + 1 behind the newest tag, one ps more than the allowance.
    e.onTagsBatch({tag(1, 4900000 + skew - 1)});
    EXPECT_EQ(e.segmentCount(), 3);
    EXPECT_EQ(sum(e.lagCounts()), 2u);
    // The first segment spans 100 ps and the second 2 * skew, from its first source to its last.
    // The third holds a single tag and adds 0.
    EXPECT_EQ(e.tagSpanPs(), 100 + 2 * skew);
}

// With one input silent the other's buffer stays bounded: by the pairing
// window and the cross-input allowance on the counting path, by the cap
// while Auto waits and when the window is wider than the cap holds.
TEST(CorrelationEngine, SilentTargetKeepsBuffersBounded) {
    struct Row {
        const char* name;
        qint64 range, bin;
        CorrelationOffsetMode mode;
        int tags;
        std::size_t bound;
        bool counted;
    };
    const qint64 spacing = 125000;  // 8 MHz
    // In the first row the allowance divided by the spacing gives the tags that must be held, plus
    // 2 for the ends; the 1000 ps window is shorter than one spacing. In the last row the 1 s
    // window would need 1000000000000 / 125000 = 8 million tags, so the cap decides.
    const std::vector<Row> rows = {
        {"counting, 1 ns", 1000, 8, CorrelationOffsetMode::None, 2000000,
         static_cast<std::size_t>(CorrelationEngine::kCrossInputSkewPs / spacing) + 2, false},
        {"waiting for Auto", 1000, 8, CorrelationOffsetMode::Auto, 1100000, CorrelationEngine::kMaxBufferedTags,
         false},
        {"counting, 1 s", 1000000000000, 100000000, CorrelationOffsetMode::None, 1100000,
         CorrelationEngine::kMaxBufferedTags, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CorrelationEngine e(freeWork());
        CorrelationSettings s = plainSettings(r.range, r.bin);
        s.offsetMode = r.mode;
        e.applySettings(s);
        QList<UiTimeTag> batch;
        std::size_t largest = 0;
        for (int i = 0; i < r.tags; ++i) {
            batch << tag(0, static_cast<qint64>(i) * spacing);
            // Feeds the tags in blocks of 65536, with the second condition sending the shorter
            // remainder.
            if (batch.size() == 65536 || i + 1 == r.tags) {
                e.onTagsBatch(batch);
                batch.clear();
                // Sampled after each batch, since a buffer that grew too large midway and shrank
                // again would pass a check made at the end.
                largest = std::max(largest, e.integratedTagCount(0));
            }
        }
        EXPECT_LE(largest, r.bound);
        EXPECT_EQ(e.integratedTagCount(1), 0u);
        // N includes tags that have since left the buffer, so trimming and capping do not lower
        // it.
        EXPECT_EQ(e.sourceTagCount(), r.tags);
        // Tags dropped by the cap are reported only where counting was under way and they could
        // still have found a partner: one for each tag beyond the bound. Trimming by the window,
        // and the cap while Auto waits, report 0.
        EXPECT_EQ(e.cappedTags(), r.counted ? static_cast<quint64>(r.tags) - r.bound : 0u);
    }
}

}  // namespace
