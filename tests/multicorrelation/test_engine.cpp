// Multi-correlation engine: pair table, bins, the per-tag walk against a
// plain all-pairs count, and the data reduction.
#include "TagReduction.hpp"
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace multicorr_test;

TEST(MultiCorrelationPairs, Table) {
    const int expected[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(MultiCorrelationEngine::pairIndex(a, b), expected[a][b]) << a << b;
    for (const auto& [a, b] : {std::pair{-1, 0}, std::pair{0, 4}, std::pair{4, 5}, std::pair{-2, -1}})
        EXPECT_EQ(MultiCorrelationEngine::pairIndex(a, b), -1);
    const char* labels[6] = {"C 1-2", "C 1-3", "C 1-4", "C 2-3", "C 2-4", "C 3-4"};
    for (int p = 0; p < 6; ++p) {
        const auto [a, b] = MultiCorrelationEngine::pairChannels(p);
        EXPECT_EQ(MultiCorrelationEngine::pairIndex(a, b), p);
        EXPECT_EQ(MultiCorrelationEngine::pairLabel(p), QString::fromLatin1(labels[p]));
    }
    for (const int p : {-1, 6}) {
        EXPECT_EQ(MultiCorrelationEngine::pairChannels(p), (std::pair{0, 1}));
        EXPECT_TRUE(MultiCorrelationEngine::pairLabel(p).isEmpty());
    }
}

TEST(MultiCorrelationPairs, SelectionAndMask) {
    struct Row {
        std::array<bool, 6> enabled;
        QList<int> pairs;
        int mask;
    };
    const Row rows[] = {
        {{true, true, true, true, true, true}, {0, 1, 2, 3, 4, 5}, 15},
        {{false, false, false, false, false, false}, {0}, 3},
        {{false, false, false, true, false, false}, {3}, 6},
        {{true, false, false, false, false, true}, {0, 5}, 15},
        {{false, false, false, false, true, false}, {4}, 10},
    };
    for (const Row& row : rows) {
        MultiCorrelationSettings s = settings();
        s.pairEnabled = row.enabled;
        Started st(s);
        EXPECT_EQ(st.engine.selectedPairs(), row.pairs);
        EXPECT_EQ(st.engine.channelMask(), row.mask);
    }
}

// Bins always reach +range; past 4001 they become whole 8 ps quanta.
TEST(MultiCorrelationBins, Geometry) {
    struct Row {
        qint64 rangePs, binPs, wantBin;
        int wantCount;
    };
    const Row rows[] = {
        {500, 8, 8, 126},         {750, 8, 8, 188},       {8000, 4, 4, 4001},
        {8002, 4, 8, 2001},       {9000, 4, 8, 2251},     {12000, 4, 8, 3001},
        {1000000, 4, 504, 3969},  {1000000, 500, 500, 4001}, {1, 4, 4, 1},
        {1000000000, 4, 499880, 4001},
    };
    for (const Row& r : rows) {
        const auto b = MultiCorrelationEngine::binsFor(r.rangePs, r.binPs);
        EXPECT_EQ(b.binPs, r.wantBin) << r.rangePs << "/" << r.binPs;
        EXPECT_EQ(b.binCount, r.wantCount) << r.rangePs << "/" << r.binPs;
        EXPECT_LT(2 * r.rangePs / b.binPs, b.binCount) << "+range must land in a bin";
    }
}

// One lag per row, fed as given; the bin it lands in (or none).
TEST(MultiCorrelationWalk, LagBinning) {
    struct Row {
        const char* what;
        qint64 rangePs, binPs;
        std::array<qint64, 4> offsets;
        QList<QList<UiTimeTag>> batches;
        int pair;
        int bin;  // -1: not counted anywhere
    };
    const Row rows[] = {
        {"same time, input 0 first", 500, 8, {}, {{tag(0, 1000), tag(1, 1000)}}, 0, 62},
        {"same time, input 1 listed first", 500, 8, {}, {{tag(1, 1000), tag(0, 1000)}}, 0, 62},
        {"lag -range", 500, 8, {}, {{tag(0, 1500), tag(1, 1000)}}, 0, 0},
        {"lag +range", 500, 8, {}, {{tag(0, 1000), tag(1, 1500)}}, 0, 125},
        {"beyond +range", 500, 8, {}, {{tag(0, 1000), tag(1, 1501)}}, 0, -1},
        {"beyond -range", 500, 8, {}, {{tag(0, 1501), tag(1, 1000)}}, 0, -1},
        {"late first-input tag", 500, 8, {}, {{tag(1, 1000)}, {tag(0, 1100)}}, 0, 50},
        {"out of order across batches", 500, 8, {}, {{tag(0, 1000)}, {tag(1, 900)}}, 0, 50},
        {"offset of input 1", 20000, 16, {0, 10000, 0, 0}, {{tag(0, 0), tag(1, 5000)}}, 0, 35000 / 16},
        {"pair 3-4", 500, 8, {}, {{tag(3, 1000), tag(2, 1100)}}, 5, 50},
        {"capped bins reach +9 ns", 9000, 4, {}, {{tag(0, 0), tag(1, 9000)}}, 0, 2250},
        {"capped bins, 8,999 ps", 9000, 4, {}, {{tag(0, 0), tag(1, 8999)}}, 0, 2249},
        {"input above 3 ignored", 500, 8, {}, {{tag(0, 1000), tag(4, 1000)}}, 0, -1},
    };
    for (const Row& row : rows) {
        MultiCorrelationSettings s = settings(row.rangePs, row.binPs);
        s.offsetPs = row.offsets;
        Started st(s);
        for (const auto& batch : row.batches) st.engine.onTagsBatch(batch);
        quint64 all = 0;
        for (int p = 0; p < 6; ++p) all += total(st.engine.histogram(p));
        if (row.bin < 0) {
            EXPECT_EQ(all, 0u) << row.what;
            continue;
        }
        EXPECT_EQ(all, 1u) << row.what;
        EXPECT_EQ(st.engine.histogram(row.pair).at(static_cast<std::size_t>(row.bin)), 1u) << row.what;
    }
}

// Partners that came out of time order pair like ones in order.
TEST(MultiCorrelationWalk, UnsortedPartnerBuffer) {
    Started st;
    st.engine.onTagsBatch({tag(1, 2000)});
    st.engine.onTagsBatch({tag(1, 1000)});
    st.engine.onTagsBatch({tag(0, 1500)});
    EXPECT_EQ(st.engine.histogram(0).front(), 1u);  // lag -500
    EXPECT_EQ(st.engine.histogram(0).back(), 1u);   // lag +500
    EXPECT_EQ(total(st.engine.histogram(0)), 2u);
}

// A tag far ahead of its stream (damaged bytes decoded as a time jump)
// takes its place at the back: the partners behind it still age out, so
// none is discarded for room and every pair after it is counted.
TEST(MultiCorrelationWalk, ATagFarAheadDoesNotHoldOldPartners) {
    Started st;
    st.engine.onTagsBatch({tag(1, 1'000'000'000'000'000)});  // 1000 s ahead
    quint64 pairs = 0;
    for (int i = 0; i < 20000; ++i) {
        const qint64 t = 1'000'000 + qint64{i} * 1'000'000;  // every microsecond
        st.engine.onTagsBatch({tag(0, t), tag(1, t + 200)});
        ++pairs;
    }
    EXPECT_EQ(st.engine.discardedTags(), 0u);
    EXPECT_EQ(total(st.engine.histogram(0)), pairs);
}

QList<UiTimeTag> randomStream(quint64 seed, int perInput, qint64 spanPs, const std::array<qint64, 4>& shift) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<qint64> at(0, spanPs);
    QList<UiTimeTag> out;
    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < perInput; ++i) out.append(tag(ch, at(rng) / 8 * 8 + shift[static_cast<std::size_t>(ch)]));
    std::sort(out.begin(), out.end(), [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
    return out;
}

// Every lag within the half-range is counted once, whatever the batches and
// offsets: checked against the plain all-pairs count.
TEST(MultiCorrelationWalk, MatchesAllPairs) {
    struct Row {
        const char* what;
        qint64 rangePs, binPs;
        std::array<qint64, 4> offsets;
        std::array<qint64, 4> shift;  // tag-time shift per input before the offsets
        qsizetype batch;
        std::array<bool, 6> enabled;
        qint64 spanPs = 10000000;  // 2000 tags per input over this much tag time
    };
    const std::array<bool, 6> all{true, true, true, true, true, true};
    const Row rows[] = {
        {"plain", 2000, 8, {}, {}, 700, all},
        {"one batch", 2000, 12, {}, {}, 10000, all},
        {"three pairs", 5000, 40, {}, {}, 333, {true, false, true, false, true, false}},
        {"1 ms offset across batches", 2000, 8, {0, 1000000000, 0, 0}, {0, -1000000000, 0, 0}, 500, all},
        {"offsets both ways", 3000, 16, {-700000, 0, 900000, 250}, {700000, 0, -900000, -250}, 400, all},
        {"dense: many lags per bin", 2000, 400, {}, {}, 900, all, 40000},
        {"dense, 8 ps bins", 500, 8, {}, {}, 900, all, 40000},
    };
    for (const Row& row : rows) {
        MultiCorrelationSettings s = settings(row.rangePs, row.binPs);
        s.offsetPs = row.offsets;
        s.pairEnabled = row.enabled;
        s.gateSeconds = 60.0;  // one gate: the window counts cover the whole run
        for (auto& pair : s.windowCenterPs) pair = {-300, 900};
        for (auto& pair : s.windowHalfWidthPs) pair = {400, 1};
        // Batches of a few hundred tags each span well under an offset.
        const QList<UiTimeTag> tags = randomStream(7, 2000, row.spanPs, row.shift);
        const Reference want = bruteForce(tags, s);
        Started st(s);
        feed(st.engine, tags, row.batch);
        EXPECT_EQ(st.engine.skippedTags(), 0u) << row.what;
        EXPECT_EQ(st.engine.discardedTags(), 0u) << row.what;
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(st.engine.histogram(p), want.histograms[static_cast<std::size_t>(p)]) << row.what << " pair " << p;
            for (int w = 0; w < 2; ++w)
                EXPECT_EQ(st.engine.windowCount(p, w), want.windows[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)])
                    << row.what << " pair " << p << " window " << w;
        }
    }
}

// ---- data reduction ---------------------------------------------------------------------

TEST(MultiCorrelationReduction, Strides) {
    struct Row {
        const char* what;
        unsigned long early;  // tags counted at the window's start
        qint64 afterMs;       // then this much later
        unsigned long batch;  // a batch of this size
        int stride;
        int rateStride;
        qint64 spanPs = 0;  // the batch's tag-time span
    };
    const Row rows[] = {
        {"exactly 250,000 tags/s", 240000, 1000, 10000, 1, 1},
        {"250,001 tags/s", 240001, 1000, 10000, 2, 2},
        {"1,000,000 tags/s", 240000, 250, 10000, 4, 4},
        {"before 250 ms only the batch stride", 2000000, 249, 12001, 2, 1},
        {"12,000 tags", 0, 0, 12000, 1, 1},
        {"12,001 tags", 0, 0, 12001, 2, 1},
        {"24,001 tags", 0, 0, 24001, 3, 1},
        {"65,536 tags", 0, 0, 65536, 6, 1},
        {"no measured rate: 16 M tags/s over the batch's span", 0, 0, 65536, 64, 1, 4096000000},
        {"no measured rate: 200,000 tags/s over the span", 0, 0, 10000, 1, 1, 50000000000},
        {"a burst under 1 ms: the batch stride only", 0, 0, 12001, 2, 1, 999999999},
        {"a measured rate outweighs the span", 240000, 1000, 10000, 1, 1, 4096000000},
    };
    for (const Row& r : rows) {
        Started st;
        unsigned long left = r.early;
        while (left > 0) {
            const unsigned long n = std::min(left, 10000ul);
            st.engine.reductionStrideForBatch(n);
            left -= n;
        }
        st.clock.ms += r.afterMs;
        EXPECT_EQ(st.engine.reductionStrideForBatch(r.batch, r.spanPs), r.stride) << r.what;
        EXPECT_EQ(st.engine.rateStride(), r.rateStride) << r.what;
    }
}

TEST(MultiCorrelationReduction, KeepTestAdvancesEveryInput) {
    Started st;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(st.engine.keepReducedTag(2, 1));
    EXPECT_FALSE(st.engine.keepReducedTag(4, 1));
    // After ten tags of input 2 the stride-3 selection continues at sequence
    // 10 (the pattern of the shared keep test).
    std::string kept;
    for (int i = 0; i < 8; ++i) kept += st.engine.keepReducedTag(2, 3) ? '1' : '0';
    std::string want;
    for (quint64 i = 10; i < 18; ++i) want += qarn::zandrel::gui::keepReducedTag(2, i, 3) ? '1' : '0';
    EXPECT_EQ(kept, want);
}

// The same batches leave the same selection, histograms and counters.
TEST(MultiCorrelationReduction, Deterministic) {
    const QList<UiTimeTag> tags = randomStream(3, 20000, 20000000, {});
    std::array<std::vector<quint64>, 6> first;
    quint64 skipped = 0;
    for (int run = 0; run < 2; ++run) {
        Started st(settings(2000, 8));
        feed(st.engine, tags, 40000);  // stride 4 from the batch size
        EXPECT_GT(st.engine.skippedTags(), 0u);
        EXPECT_EQ(st.engine.processedTags() + st.engine.skippedTags(), st.engine.sourceTags());
        EXPECT_EQ(st.engine.maxStride(), 4);
        EXPECT_NEAR(static_cast<double>(st.engine.processedTags()), 20000.0, 600.0);
        if (run == 0) {
            skipped = st.engine.skippedTags();
            for (int p = 0; p < 6; ++p) first[static_cast<std::size_t>(p)] = st.engine.histogram(p);
        } else {
            EXPECT_EQ(st.engine.skippedTags(), skipped);
            for (int p = 0; p < 6; ++p) EXPECT_EQ(st.engine.histogram(p), first[static_cast<std::size_t>(p)]);
        }
        EXPECT_TRUE(st.engine.dataReductionText().contains(QStringLiteral(", up to 1/4 input stride")));
    }
}

TEST(MultiCorrelationReduction, BufferCapAndBanner) {
    Started st(settings(1000000000, 1000000));
    QList<UiTimeTag> burst;
    for (int i = 0; i < 9000; ++i) burst.append(tag(0, i * 8));
    EXPECT_TRUE(st.engine.dataReductionText().isEmpty());
    st.engine.onTagsBatch(burst);
    EXPECT_EQ(st.engine.channelTags(0).size(), 8192u);
    EXPECT_EQ(st.engine.channelTags(0).front(), 808 * 8);
    EXPECT_EQ(st.engine.discardedTags(), 808u);
    EXPECT_EQ(st.engine.dataReductionText(),
              QStringLiteral("Data reduction active: using a bounded tag sample for multi-correlation (9000 processed, "
                             "0 skipped, 808 old buffered tag(s) discarded)."));
    st.engine.resetAccumulators();
    EXPECT_TRUE(st.engine.dataReductionText().isEmpty());
}

// Tags the capture left out before display are reported; the tags around
// the hole still pair.
TEST(MultiCorrelationReduction, StreamTagsLeftOutBeforeDisplay) {
    Started st;
    st.engine.onTagsBatch({tag(0, 1000), UiTimeTag(1, 1100, 5000), UiTimeTag(2, 1200, 7)});
    EXPECT_EQ(st.engine.leftOutTags(), 5007u);
    EXPECT_EQ(total(st.engine.histogram(0)), 1u);
    EXPECT_EQ(st.engine.dataReductionText(),
              QStringLiteral("Data reduction active: using a bounded tag sample for multi-correlation (3 processed, "
                             "0 skipped, 5007 stream tag(s) left out before display)."));
    st.engine.resetAccumulators();
    EXPECT_TRUE(st.engine.dataReductionText().isEmpty());
}

TEST(MultiCorrelationReduction, NothingForOtherInputsOrEmptyBatches) {
    Started st;
    for (const QList<UiTimeTag>& batch : {QList<UiTimeTag>{}, QList<UiTimeTag>{tag(4, 0), tag(200, 5)}}) {
        const auto r = st.engine.onTagsBatch(batch);
        EXPECT_FALSE(r.counted);
        EXPECT_EQ(st.engine.sourceTags(), 0u);
        EXPECT_FALSE(st.engine.gateOpen());
    }
}

// The batch scratch takes the room of the batch's storage with the first
// batch, so that a later, larger batch in the same storage makes none.
TEST(MultiCorrelationReduction, ScratchSizedByTheBatchStorageFromTheFirstBatch) {
    Started st;
    constexpr qsizetype kStorage = 50000;
    QList<UiTimeTag> batch;
    batch.reserve(kStorage);
    qint64 t = 0;
    const auto fill = [&](qsizetype n) {
        batch.clear();  // keeps the storage
        for (qsizetype i = 0; i < n; ++i) batch.append(tag(static_cast<int>(i % 4), t += 2000));
    };
    fill(40);
    st.engine.onTagsBatch(batch);
    const std::size_t made = st.engine.entryCapacity();
    EXPECT_GE(made, static_cast<std::size_t>(kStorage));
    for (const qsizetype n : {qsizetype{1000}, kStorage / 2, kStorage}) {
        fill(n);
        st.engine.onTagsBatch(batch);
        EXPECT_EQ(st.engine.entryCapacity(), made) << n << " tags";
    }
    EXPECT_EQ(st.engine.sourceTags(), 40u + 1000u + kStorage / 2 + kStorage);
}

}  // namespace

