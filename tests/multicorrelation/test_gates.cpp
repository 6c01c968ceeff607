// Multi-correlation gates and window-count traces: gates on tag time, runs
// of empty gates, the trace window, resume, and the trace points handed to
// the chart.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>

namespace {

using namespace multicorr_test;
using qarn::zandrel::gui::reduceTrace;
using qarn::zandrel::gui::traceColumnRuns;
using qarn::zandrel::gui::TraceQueue;

constexpr qint64 kS = 1000000000000;  // one second in ps

// A coincident pair of inputs 0 and 1: one lag 0, inside window A of pair 0.
QList<UiTimeTag> pairAt(qint64 t) { return {tag(0, t), tag(1, t)}; }

std::vector<double> trace(const MultiCorrelationEngine& e, int pair, int window) {
    const auto& q = e.windowTrace(pair, window);
    return {q.begin(), q.end()};
}

TEST(MultiCorrelationGates, TagTimeTilesGates) {
    Started st;  // gate 0.1 s
    st.engine.onTagsBatch(pairAt(0));
    st.engine.onTagsBatch(pairAt(kS / 20));
    EXPECT_EQ(st.engine.gateCount(), 0u);
    EXPECT_EQ(st.engine.windowCount(0, 0), 2u);
    const auto r = st.engine.onTagsBatch(pairAt(35 * kS / 100));
    EXPECT_EQ(r.gatesClosed, 3u);
    EXPECT_EQ(st.engine.gateCount(), 3u);
    EXPECT_EQ(trace(st.engine, 0, 0), (std::vector<double>{2, 0, 0}));
    EXPECT_EQ(trace(st.engine, 0, 1), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(st.engine.traceIntervals(), (std::deque<double>{0.1, 0.1, 0.1}));
    // The tag's own lag counts in the gate [0.3 s, 0.4 s).
    EXPECT_EQ(st.engine.gateStartPs(), 3 * kS / 10);
    EXPECT_EQ(st.engine.gateEndPs(), 4 * kS / 10);
    EXPECT_EQ(st.engine.windowCount(0, 0), 1u);
    EXPECT_EQ(st.engine.gateStatusText(), QStringLiteral("sample 3   gate 0.100 s   processed 6 tag(s)"));
}

TEST(MultiCorrelationGates, PerSecondAndHistoryBounds) {
    struct Row {
        const char* what;
        double gate, window;
        bool perSecond;
        int gates;
        std::size_t kept;
        double firstValue;  // window A of pair 0 in the oldest kept sample
    };
    const Row rows[] = {
        {"per second", 0.5, 10.0, true, 1, 1, 20.0},
        {"per interval", 0.5, 10.0, false, 1, 1, 10.0},
        {"window 10 s of 0.1 s gates", 0.1, 10.0, false, 150, 100, 0.0},
        {"gate longer than the window", 5.0, 1.0, false, 6, 2, 0.0},
    };
    for (const Row& r : rows) {
        MultiCorrelationSettings s = settings();
        s.gateSeconds = r.gate;
        s.traceWindowSeconds = r.window;
        s.perSecond = r.perSecond;
        Started st(s);
        const qint64 gatePs = std::llround(r.gate * 1e12);
        for (int i = 0; i < 10; ++i) st.engine.onTagsBatch(pairAt(i * 1000));
        // One tag per gate afterwards closes exactly one gate each.
        for (int g = 1; g <= r.gates; ++g) st.engine.onTagsBatch({tag(2, g * gatePs)});
        EXPECT_EQ(st.engine.gateCount(), static_cast<quint64>(r.gates)) << r.what;
        EXPECT_EQ(st.engine.traceIntervals().size(), r.kept) << r.what;
        EXPECT_EQ(st.engine.windowTrace(0, 0).size(), r.kept) << r.what;
        EXPECT_EQ(st.engine.windowTrace(0, 0).front(), r.firstValue) << r.what;
    }
}

// A silence closes its empty gates in one step and keeps what the trace
// window holds; the far-future row would take hours gate by gate.
// A stream break lost 50 ms of the gate [0.1 s, 0.2 s): "Per second"
// divides its counts by the 50 ms measured, and reads the pair rate of
// every other gate (10,000 per s) instead of half of it.
TEST(MultiCorrelationGates, PerSecondLeavesLostTimeOut) {
    MultiCorrelationSettings s = settings();
    s.perSecond = true;
    Started st(s);
    QList<UiTimeTag> tags;
    bool marked = false;
    for (qint64 t = 0; t < kS / 2; t += kS / 10000) {
        if (t >= 120 * kS / 1000 && t < 170 * kS / 1000) continue;
        QList<UiTimeTag> pair = pairAt(t);
        if (!marked && t >= 170 * kS / 1000) pair.front().streamBreakBefore = marked = true;
        tags << pair;
    }
    feed(st.engine, tags, 777);
    EXPECT_EQ(st.engine.streamBreaks(), 1u);
    EXPECT_EQ(st.engine.lostTimePs(), 50 * kS / 1000 + kS / 10000);  // from the tag before to the tag after
    const std::vector<double> a = trace(st.engine, 0, 0);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_DOUBLE_EQ(a[0], 10000.0);
    EXPECT_NEAR(a[1], 10000.0, 10000.0 * 0.003);  // 499 pairs over 49.9 ms
    EXPECT_DOUBLE_EQ(a[2], 10000.0);
    EXPECT_TRUE(st.engine.gateStatusText().endsWith(
        QStringLiteral("   lost in 1 stream break(s): 50.100 ms, left out of the rates")));
}

TEST(MultiCorrelationGates, SilenceClosesInOneStep) {
    struct Row {
        const char* what;
        qint64 silencePs;
        quint64 gates;        // closed by the tag after the silence
        std::size_t kept;     // samples in the trace window afterwards
        double first;         // oldest kept sample of window A, pair 0
    };
    const qint64 far = qint64(1) << 62;
    const Row rows[] = {
        {"ten silent minutes", 600 * kS, 600000, 10000, 0.0},
        {"five silent seconds", 5 * kS, 5000, 5000, 1.0},
        {"a far-future time", far, static_cast<quint64>(far / 1000000000), 10000, 0.0},
    };
    for (const Row& r : rows) {
        MultiCorrelationSettings s = settings();
        s.gateSeconds = 0.001;
        Started st(s);
        st.engine.onTagsBatch(pairAt(0));
        const auto result = st.engine.onTagsBatch({tag(2, r.silencePs)});
        EXPECT_EQ(result.gatesClosed, r.gates) << r.what;
        EXPECT_EQ(st.engine.traceIntervals().size(), r.kept) << r.what;
        EXPECT_EQ(st.engine.windowTrace(5, 1).size(), r.kept) << r.what;
        EXPECT_EQ(st.engine.windowTrace(0, 0).front(), r.first) << r.what;
        EXPECT_EQ(st.engine.windowTrace(0, 0).back(), 0.0) << r.what;
        // The gate holding the tag starts on the grid of the first gate.
        EXPECT_EQ(st.engine.gateStartPs(), r.silencePs / 1000000000 * 1000000000) << r.what;
        EXPECT_EQ(st.engine.gateEndPs(), st.engine.gateStartPs() + 1000000000) << r.what;
    }
}

TEST(MultiCorrelationGates, TimeAtTheEndOfTheRangeEnds) {
    Started st;
    const qint64 last = std::numeric_limits<qint64>::max();
    st.engine.onTagsBatch({tag(0, last - 5)});
    st.engine.onTagsBatch({tag(1, last)});
    st.engine.onTagsBatch({tag(0, last)});
    EXPECT_EQ(total(st.engine.histogram(0)), 2u);
    EXPECT_LE(st.engine.traceIntervals().size(), 2u);
}

// A resume starts a clean gate: the counts of the unfinished gate and the
// tags buffered before the pause are dropped; histograms, traces and
// counters stay.
TEST(MultiCorrelationGates, ResumeStartsACleanGate) {
    Started st;
    st.engine.onTagsBatch(pairAt(0));
    st.engine.onTagsBatch(pairAt(kS / 5));  // closes two gates
    st.engine.onTagsBatch({tag(0, kS / 4)});
    ASSERT_EQ(st.engine.windowCount(0, 0), 1u);  // the lag at 0.2 s waits in the unfinished gate
    const quint64 binned = total(st.engine.histogram(0));

    st.engine.resume();
    EXPECT_FALSE(st.engine.gateOpen());
    EXPECT_EQ(st.engine.windowCount(0, 0), 0u);
    // The resumed capture's time starts again at 0: the partner of the pause
    // (input 0 at 0.25 s) is gone, so the tag at 0.25 s of the new time base
    // pairs with nothing.
    st.engine.onTagsBatch({tag(1, kS / 4)});
    EXPECT_EQ(total(st.engine.histogram(0)), binned);
    st.engine.onTagsBatch(pairAt(kS / 4 + 1000));
    st.engine.onTagsBatch({tag(2, kS / 4 + kS / 10)});
    EXPECT_EQ(total(st.engine.histogram(0)), binned + 1);
    EXPECT_EQ(trace(st.engine, 0, 0), (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(st.engine.gateCount(), 3u);
}

// Without emptying the buffers at a resume, the older times of a restarted
// time base would sit behind later ones, stop the pruning and fill the cap.
TEST(MultiCorrelationGates, ResumeWithRestartedTimeDiscardsNothing) {
    Started st;
    for (int i = 0; i < 10; ++i) st.engine.onTagsBatch({tag(0, 5 * kS + i * 1000)});
    st.engine.resume();
    QList<UiTimeTag> after;
    for (int i = 0; i < 9000; ++i) after.append(tag(0, i * 1000));
    st.engine.onTagsBatch(after);
    EXPECT_EQ(st.engine.discardedTags(), 0u);
    EXPECT_EQ(st.engine.channelTags(0).size(), 1u);
    EXPECT_TRUE(st.engine.dataReductionText().isEmpty());
}

TEST(MultiCorrelationGates, AbandonedGateKeepsTheHistory) {
    Started st;
    st.engine.onTagsBatch(pairAt(0));
    st.engine.onTagsBatch(pairAt(kS / 10));
    st.engine.abandonGate();
    EXPECT_EQ(st.engine.windowCount(0, 0), 0u);
    st.engine.onTagsBatch({tag(2, kS)});  // opens a new gate, closes none
    EXPECT_EQ(st.engine.gateCount(), 1u);
    EXPECT_EQ(st.engine.gateStartPs(), kS);
    EXPECT_EQ(trace(st.engine, 0, 0), (std::vector<double>{1}));
}

// The chart gets every point of a short trace, and at most four per pixel
// column of a long one: the column's first, lowest, highest and last, found
// through the block extremes as a plain scan finds them.
TEST(MultiCorrelationTracePoints, ReducedPerColumn) {
    std::vector<double> xs;
    TraceQueue ys;
    for (int i = 0; i < 10; ++i) {
        xs.push_back(i + 1);
        ys.push_back(i % 3);
    }
    QList<double> outX, outY;
    EXPECT_TRUE(traceColumnRuns(xs, 4, 10.0).empty());
    reduceTrace(xs, ys, traceColumnRuns(xs, 4, 10.0), outX, outY);
    EXPECT_EQ(outX.size(), 10);
    EXPECT_EQ(outY, (QList<double>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}));

    // 100,000 samples in 100 columns, the queue trimmed at its front so that
    // blocks and columns do not line up; a zero run appended in one piece.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    ys.clear();
    std::vector<double> plain;
    for (int i = 0; i < 100037; ++i) ys.push_back(noise(rng));
    ys.append(333, 0.0);
    for (int i = 0; i < 37 + 333; ++i) ys.pop_front();
    ys.push_back(7.0);
    for (std::size_t i = 0; i < ys.size(); ++i) plain.push_back(ys[i]);
    xs.clear();
    for (std::size_t i = 0; i < ys.size(); ++i) xs.push_back(static_cast<double>(i + 1) * 0.001);
    const auto runs = traceColumnRuns(xs, 100, 100.0);
    ASSERT_EQ(runs.size(), 100u);
    reduceTrace(xs, ys, runs, outX, outY);
    EXPECT_LE(outX.size(), 400);
    EXPECT_TRUE(std::is_sorted(outX.begin(), outX.end()));
    // Per column the same extremes as a plain scan, at the same places.
    std::size_t from = 0;
    qsizetype at = 0;
    for (const std::size_t to : runs) {
        const auto low = std::min_element(plain.begin() + from, plain.begin() + to);
        const auto high = std::max_element(plain.begin() + from, plain.begin() + to);
        QList<double> columnX, columnY;
        while (at < outX.size() && outX[at] <= xs[to - 1]) {
            columnX.append(outX[at]);
            columnY.append(outY[at]);
            ++at;
        }
        ASSERT_FALSE(columnX.isEmpty());
        EXPECT_EQ(columnX.front(), xs[from]);
        EXPECT_EQ(columnX.back(), xs[to - 1]);
        EXPECT_TRUE(columnX.contains(xs[static_cast<std::size_t>(low - plain.begin())]));
        EXPECT_TRUE(columnX.contains(xs[static_cast<std::size_t>(high - plain.begin())]));
        EXPECT_EQ(*std::min_element(columnY.begin(), columnY.end()), *low);
        EXPECT_EQ(*std::max_element(columnY.begin(), columnY.end()), *high);
        from = to;
    }
    EXPECT_EQ(outY.back(), 7.0);
}

}  // namespace
