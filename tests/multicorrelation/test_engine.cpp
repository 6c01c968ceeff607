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

// The stride comes from the measured cost of pairing: the share of the GUI
// thread that pairing every offered tag would take over a rate window,
// against half of it, and what the cost allows one batch (40 ms).
TEST(MultiCorrelationReduction, StrideFromMeasuredCost) {
    struct Row {
        const char* what;
        qint64 nsPerTag;
        unsigned long early;  // tags processed (one input, no pairs) at the window's start
        qint64 afterMs;       // then this much later
        unsigned long batch;  // a batch of this size
        int stride;
        int rateStride;
    };
    const Row rows[] = {
        {"free pairing: 1,000,000 tags/s", 0, 249500, 250, 500, 1, 1},
        {"free pairing: a batch of 65,536", 0, 0, 0, 65536, 1, 1},
        {"10 us/tag at 50,000 tags/s: exactly half the thread", 10000, 12000, 250, 500, 1, 1},
        {"one tag more", 10000, 12001, 250, 500, 2, 2},
        {"10 us/tag at 100,000 tags/s", 10000, 24500, 250, 500, 2, 2},
        {"1 us/tag at 1,000,000 tags/s", 1000, 249500, 250, 500, 2, 2},
        {"0.1 us/tag at 1,000,000 tags/s", 100, 249500, 250, 500, 1, 1},
        {"before 250 ms no rate stride", 10000, 100000, 249, 500, 1, 1},
        {"100 us/tag: a batch of 1,000 would take 100 ms", 100000, 100, 250, 1000, 3, 1},
    };
    for (const Row& r : rows) {
        Started st;
        st.clock.nsPerTag = r.nsPerTag;
        qint64 t = 0;
        for (unsigned long left = r.early; left > 0;) {
            const unsigned long n = std::min(left, 100ul);
            QList<UiTimeTag> batch;
            for (unsigned long i = 0; i < n; ++i) batch.append(tag(0, t += 1000000));
            st.engine.onTagsBatch(batch);
            left -= n;
        }
        ASSERT_EQ(st.engine.skippedTags(), 0u) << r.what;
        st.clock.ms += r.afterMs;
        EXPECT_EQ(st.engine.reductionStrideForBatch(r.batch), r.stride) << r.what;
        EXPECT_EQ(st.engine.rateStride(), r.rateStride) << r.what;
    }
}

// A first batch with no cost known yet is measured as it goes: past its
// budget the rest is thinned, and what was counted still estimates the stream.
TEST(MultiCorrelationReduction, FirstBatchKeepsToItsBudget) {
    Started st(settings(2000, 8));
    st.clock.nsPerTag = 40000;  // 40 us a tag: 1,000 tags fill the batch budget
    QList<UiTimeTag> batch;
    for (int i = 0; i < 24000; ++i) batch.append(tag(i % 4, qint64(i) * 1000));
    st.engine.onTagsBatch(batch);
    EXPECT_GT(st.engine.skippedTags(), 0u);
    EXPECT_GE(st.engine.maxStride(), 2);
    EXPECT_LE(st.engine.processedTags() * 40000, 2 * static_cast<quint64>(MultiCorrelationEngine::kBatchBudgetNs));
}

// Batches are held to half the tag time they cover, and kept time keeps
// coming: at a 1 ms half-range with processing at 200 us a tag (a stride
// in the hundreds), stretches shorten so that tags are processed in nearly
// every 100 ms of tag time; with stretches of two reaches (2 ms) at that
// stride, whole seconds went by without one. The banner's shares are those
// processed.
TEST(MultiCorrelationReduction, KeptTimeComesEveryRefresh) {
    Started st(settings(1000000000, 1000000));
    st.clock.nsPerTag = 200000;
    std::mt19937_64 rng(9);
    std::exponential_distribution<double> gap(4e5 / 1e12);  // 400,000 tags/s
    std::uniform_int_distribution<int> input(0, 3);
    double t = 0.0;
    constexpr qint64 kInterval = 100000000000;  // 100 ms
    std::vector<quint64> processedIn(20, 0);
    while (t < 20.0 * static_cast<double>(kInterval)) {
        QList<UiTimeTag> batch;  // 10 ms of tag time
        for (int i = 0; i < 4000; ++i) batch.append(tag(input(rng), static_cast<qint64>(t += gap(rng)) / 8 * 8));
        st.clock.ms = static_cast<qint64>(t / 1e9);
        const quint64 before = st.engine.processedTags();
        const qint64 cost = st.clock.costNowNs();
        st.engine.onTagsBatch(batch);
        // Processing within the batch's share of its tag time (and the floor).
        const double span = static_cast<double>(batch.back().timePs - batch.front().timePs) / 1000.0;
        EXPECT_LE(st.clock.costNowNs() - cost,
                  std::max<qint64>(MultiCorrelationEngine::kMinBatchBudgetNs,
                                   static_cast<qint64>(MultiCorrelationEngine::kBusyShare * span)) +
                      st.clock.nsPerTag * static_cast<qint64>(MultiCorrelationEngine::kCostChunk));
        const auto at = static_cast<std::size_t>(batch.back().timePs / kInterval);
        if (at < processedIn.size()) processedIn[at] += st.engine.processedTags() - before;
    }
    EXPECT_GE(st.engine.maxStride(), 100);
    EXPECT_LT(st.engine.stretchPs(), 2000000000);
    int empty = 0;
    for (std::size_t i = 1; i < processedIn.size(); ++i) empty += processedIn[i] == 0;
    EXPECT_LE(empty, 1);
    const double tags = 100.0 * static_cast<double>(st.engine.processedTags()) /
                        static_cast<double>(st.engine.sourceTags());
    EXPECT_TRUE(st.engine.dataReductionText().contains(
        QStringLiteral(", %1 % of the tags and ").arg(tags, 0, 'f', tags < 10.0 ? 2 : 0)))
        << st.engine.dataReductionText().toStdString();
}

// Stretches: about one in `stride` kept, and nested, so that a stride raised
// inside a stretch keeps a subset of what it kept.
TEST(MultiCorrelationReduction, StretchKeepTest) {
    using qarn::zandrel::gui::keepTimeStretch;
    for (const quint64 stride : {0ULL, 1ULL})
        for (qint64 k = -5; k < 5; ++k) EXPECT_TRUE(keepTimeStretch(k, stride));
    for (const quint64 stride : {2ULL, 3ULL, 7ULL, 64ULL}) {
        const int n = 200000;
        int kept = 0;
        for (qint64 k = -n / 2; k < n / 2; ++k) {
            const bool keep = keepTimeStretch(k, stride);
            kept += keep;
            if (keep) {
                EXPECT_TRUE(keepTimeStretch(k, stride - 1)) << k << " / " << stride;
            }
        }
        const double expected = static_cast<double>(n) / static_cast<double>(stride);
        EXPECT_NEAR(kept, expected, 5.0 * std::sqrt(expected)) << stride;
    }
    // The engine decides by the stretch of tag time: every input alike.
    Started st;
    const qint64 L = st.engine.stretchPs();
    EXPECT_EQ(L, MultiCorrelationEngine::kMinStretchPs);
    for (qint64 k = 0; k < 64; ++k)
        EXPECT_EQ(st.engine.keepStretch(k * L, 5), st.engine.keepStretch(k * L + L - 1, 5)) << k;
}

// Correlated pairs on all inputs, one second of tag time at 200,000 tags/s:
// 40,000 events/s put a tag on each input (input 1 300 ps after input 0,
// input 3 500 ps after input 2, input 2 1,000 ps after input 0), and 40,000
// tags/s more fall anywhere.
QList<UiTimeTag> correlatedSecond(quint64 seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<qint64> at(0, 1000000000000);
    std::normal_distribution<double> jitter(0.0, 40.0);
    QList<UiTimeTag> out;
    const qint64 delay[4] = {0, 300, 1000, 1500};
    for (int e = 0; e < 40000; ++e) {
        const qint64 t = at(rng);
        for (int ch = 0; ch < 4; ++ch)
            out.append(tag(ch, (t + delay[ch] + std::llround(jitter(rng))) / 8 * 8));
    }
    std::uniform_int_distribution<int> input(0, 3);
    for (int i = 0; i < 40000; ++i) out.append(tag(input(rng), at(rng) / 8 * 8));
    std::sort(out.begin(), out.end(), [](const UiTimeTag& a, const UiTimeTag& b) {
        return a.timePs != b.timePs ? a.timePs < b.timePs : a.channel < b.channel;
    });
    return out;
}

// Every lag of the stream counted the plain way, per pair: the histogram and,
// per gate of the later tag (gates from the first tag on), window A.
struct StreamCount {
    std::array<std::vector<quint64>, 6> histograms;
    std::array<std::vector<quint64>, 6> windowA;  // per gate
};

StreamCount countStream(const QList<UiTimeTag>& tags, const MultiCorrelationSettings& s, qint64 gatePs, int gates) {
    StreamCount c;
    std::array<std::vector<qint64>, 4> times;
    for (const UiTimeTag& t : tags) times[t.channel].push_back(t.timePs);
    const qint64 t0 = tags.front().timePs;
    for (int p = 0; p < 6; ++p) {
        c.histograms[p].assign(static_cast<std::size_t>(s.binCount), 0);
        c.windowA[p].assign(static_cast<std::size_t>(gates), 0);
        const auto [a, b] = MultiCorrelationEngine::pairChannels(p);
        const std::vector<qint64>& tb = times[static_cast<std::size_t>(b)];
        for (const qint64 ta : times[static_cast<std::size_t>(a)]) {
            for (auto it = std::lower_bound(tb.begin(), tb.end(), ta - s.rangePs);
                 it != tb.end() && *it <= ta + s.rangePs; ++it) {
                const qint64 d = *it - ta;
                ++c.histograms[p][static_cast<std::size_t>((d + s.rangePs) / s.binPs)];
                if (std::abs(d - s.windowCenterPs[p][0]) > s.windowHalfWidthPs[p][0]) continue;
                const qint64 g = (std::max(ta, *it) - t0) / gatePs;
                if (g < gates) ++c.windowA[p][static_cast<std::size_t>(g)];
            }
        }
    }
    return c;
}

// Histograms and window-count traces against the plain count of the same
// tags: equal where nothing is thinned, within statistics where pairing costs
// so much that only a part of the tag time is paired (each count is then an
// estimate: the pairs of the kept stretches, weighed by the stride).
TEST(MultiCorrelationReduction, CountsEstimateTheStream) {
    const QList<UiTimeTag> tags = correlatedSecond(5);
    MultiCorrelationSettings s = settings(2000, 40);
    s.gateSeconds = 0.05;
    s.traceWindowSeconds = 10.0;
    const qint64 delays[6] = {300, 1000, 1500, 700, 1200, 500};
    for (int p = 0; p < 6; ++p) s.windowCenterPs[p] = {delays[p], -1800};
    for (auto& pair : s.windowHalfWidthPs) pair = {200, 100};
    const qint64 gatePs = 50000000000;
    const int gates = 19;  // closed gates of the second
    const StreamCount truth = countStream(tags, s, gatePs, gates);

    for (const qint64 nsPerTag : {qint64{0}, qint64{9000}}) {
        SCOPED_TRACE(nsPerTag);
        Started st(s);
        st.clock.nsPerTag = nsPerTag;
        // The rate clock follows tag time. Free pairing takes full-size
        // batches whole; costly pairing gets batches of about 50 ms.
        const qsizetype size = nsPerTag == 0 ? 65536 : 10000;
        for (qsizetype from = 0; from < tags.size(); from += size) {
            const QList<UiTimeTag> batch = tags.mid(from, size);
            st.clock.ms = 1000 + batch.front().timePs / 1000000000;
            st.engine.onTagsBatch(batch);
        }
        ASSERT_GE(st.engine.windowTrace(0, 0).size(), static_cast<std::size_t>(gates));
        if (nsPerTag == 0) {
            EXPECT_EQ(st.engine.skippedTags(), 0u);
            EXPECT_TRUE(st.engine.estimateNote().isEmpty());
            for (int p = 0; p < 6; ++p) {
                EXPECT_EQ(st.engine.histogram(p), truth.histograms[p]) << p;
                for (int g = 0; g < gates; ++g)
                    EXPECT_EQ(st.engine.windowTrace(p, 0)[static_cast<std::size_t>(g)],
                              static_cast<double>(truth.windowA[p][static_cast<std::size_t>(g)]))
                        << p << " gate " << g;
            }
            continue;
        }
        // 200,000 tags/s at 9 us each would take 1.8 times the thread.
        EXPECT_EQ(st.engine.rateStride(), 4);
        EXPECT_GT(st.engine.skippedTags(), 0u);
        EXPECT_TRUE(st.engine.estimateNote().startsWith(QStringLiteral("estimated from 1/")));
        EXPECT_TRUE(st.engine.dataReductionText().endsWith(
            QStringLiteral(" Counts are %1.").arg(st.engine.estimateNote())));
        // A count N of lags weighed by strides up to S from stretches of
        // 10 us, each holding 0.4 pairs of a pair of inputs on average, has a
        // variance below 1.4 S N: 3 S N is generous.
        const double S = st.engine.maxStride();
        EXPECT_LE(S, 8.0);
        const auto within = [S](double estimate, double want) {
            return std::abs(estimate - want) <= 5.0 * std::sqrt(3.0 * S * std::max(want, 1.0));
        };
        for (int p = 0; p < 6; ++p) {
            const std::size_t peak = static_cast<std::size_t>((delays[p] + s.rangePs) / s.binPs);
            double near = 0, wantNear = 0, sample = 0;
            for (std::size_t k = peak - 2; k <= peak + 2; ++k) {
                near += static_cast<double>(st.engine.histogram(p)[k]);
                wantNear += static_cast<double>(truth.histograms[p][k]);
                sample += static_cast<double>(st.engine.sampleHistogram(p)[k]);
            }
            EXPECT_TRUE(within(near, wantNear)) << "pair " << p << ": " << near << " for " << wantNear;
            EXPECT_LT(sample, 0.6 * wantNear) << p;  // the lags counted are a part
            const double all = static_cast<double>(total(st.engine.histogram(p)));
            const double wantAll = static_cast<double>(total(truth.histograms[p]));
            EXPECT_TRUE(within(all, wantAll)) << "pair " << p << ": " << all << " for " << wantAll;
            double traced = 0, wantTraced = 0;
            for (int g = 0; g < gates; ++g) {
                const double v = st.engine.windowTrace(p, 0)[static_cast<std::size_t>(g)];
                const double want = static_cast<double>(truth.windowA[p][static_cast<std::size_t>(g)]);
                EXPECT_TRUE(within(v, want)) << "pair " << p << " gate " << g << ": " << v << " for " << want;
                traced += v;
                wantTraced += want;
            }
            EXPECT_TRUE(within(traced, wantTraced)) << "pair " << p << ": " << traced << " for " << wantTraced;
        }
    }
}

// The same batches leave the same selection, histograms and counters.
TEST(MultiCorrelationReduction, Deterministic) {
    const QList<UiTimeTag> tags = randomStream(3, 20000, 20000000, {});
    std::array<std::vector<quint64>, 6> first;
    quint64 skipped = 0;
    for (int run = 0; run < 2; ++run) {
        Started st(settings(2000, 8));
        st.clock.nsPerTag = 20000;  // 40,000-tag batches thinned to their budget
        feed(st.engine, tags, 40000);
        EXPECT_GT(st.engine.skippedTags(), 0u);
        EXPECT_EQ(st.engine.processedTags() + st.engine.skippedTags(), st.engine.sourceTags());
        if (run == 0) {
            skipped = st.engine.skippedTags();
            for (int p = 0; p < 6; ++p) first[static_cast<std::size_t>(p)] = st.engine.histogram(p);
        } else {
            EXPECT_EQ(st.engine.skippedTags(), skipped);
            for (int p = 0; p < 6; ++p) EXPECT_EQ(st.engine.histogram(p), first[static_cast<std::size_t>(p)]);
        }
        // The banner gives the shares processed, of the tags and of the tag
        // time; on an even stream they agree.
        const double share = static_cast<double>(st.engine.processedTags()) /
                             static_cast<double>(st.engine.sourceTags());
        EXPECT_TRUE(st.engine.dataReductionText().contains(
            QStringLiteral(", %1 % of the tags and ").arg(100.0 * share, 0, 'f', share < 0.1 ? 2 : 0)))
            << st.engine.dataReductionText().toStdString();
        const double time = static_cast<double>(st.engine.processedTimePs()) /
                            static_cast<double>(st.engine.offeredTimePs());
        EXPECT_NEAR(time, share, 0.1);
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

