// The counter tab's arithmetic without widgets: running statistics, kept
// history length, gate cycles, log rows and the envelope of long series.

#include "CounterTabModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

using namespace qarn::zandrel::gui;

namespace {

void addInput0(CounterRunningStats& s, quint64 value)
{
    const quint64 counts[4] = {value, 0, 0, 0};
    s.add(counts);
}

}  // namespace

TEST(CounterRunningStats, SmallCountsGivePopulationDeviation)
{
    CounterRunningStats s;
    EXPECT_EQ(s.standardDeviation(0), 0.0);
    for (quint64 v : {1, 2, 3})
        addInput0(s, v);
    EXPECT_DOUBLE_EQ(s.mean(0), 2.0);
    EXPECT_NEAR(s.standardDeviation(0), std::sqrt(2.0 / 3.0), 1e-12);
    EXPECT_EQ(s.samples(), 3u);
}

// A 31 MHz source counted in 60 s gates: 1.86e9 +- 3. A sum of squares in
// double cancels here (sd 0 or hundreds); the running update must stay within
// 1 % of the exact value, computed in integers from the deviations.
TEST(CounterRunningStats, LargeSteadyCountsKeepTheirDeviation)
{
    const quint64 base = 1'860'000'000;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> jitter(-3, 3);
    CounterRunningStats s;
    long long sum = 0;
    long long sumSquares = 0;
    const long long n = 100'000;
    for (long long i = 0; i < n; ++i) {
        const int d = jitter(rng);
        sum += d;
        sumSquares += d * d;
        addInput0(s, quint64(qint64(base) + d));
        if (i == 999) {
            const double m = double(sum) / 1000.0;
            const double exact = std::sqrt(double(sumSquares) / 1000.0 - m * m);
            EXPECT_NEAR(s.standardDeviation(0), exact, exact * 0.01) << "after 1000 samples";
        }
    }
    const double mean = double(sum) / double(n);
    const double exact = std::sqrt(double(sumSquares) / double(n) - mean * mean);
    EXPECT_NEAR(s.standardDeviation(0), exact, exact * 0.01);
    EXPECT_NEAR(s.mean(0), double(base) + mean, 1e-3);
}

// A run of empty gates taken at once equals the same zeros one by one.
TEST(CounterRunningStats, RunOfZerosEqualsSingleZeros)
{
    for (quint64 zeros : {quint64(0), quint64(1), quint64(1000)}) {
        CounterRunningStats once;
        CounterRunningStats single;
        for (quint64 v : {40, 45, 38}) {
            addInput0(once, v);
            addInput0(single, v);
        }
        once.addZeros(zeros);
        for (quint64 i = 0; i < zeros; ++i)
            addInput0(single, 0);
        addInput0(once, 41);
        addInput0(single, 41);
        EXPECT_EQ(once.samples(), single.samples());
        EXPECT_NEAR(once.mean(0), single.mean(0), 1e-9) << zeros;
        EXPECT_NEAR(once.standardDeviation(0), single.standardDeviation(0), 1e-9) << zeros;
    }
}

TEST(CounterTabModel, HistoryLimit)
{
    struct Case {
        bool bins;
        int binCount;
        double window;
        double integration;
        int expected;
    } cases[] = {
        {false, 100, 10.0, 0.1, 100},          {false, 100, 10.0, 0.3, 34},
        {false, 100, 3600.0, 0.001, 3'600'000}, {false, 100, 10.0, 0.0, 10'000},  // integration at least 1 ms
        {false, 100, 0.1, 60.0, 2},            {true, 100, 10.0, 0.1, 100},
        {true, 1, 10.0, 0.1, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(counterHistoryLimit(c.bins, c.binCount, c.window, c.integration), c.expected)
            << c.window << "/" << c.integration;
}

TEST(CounterTabModel, PeriodCyclesAndGateLength)
{
    EXPECT_EQ(counterPeriodCycles(counterGateDurationPs(0.1)), 30'000'000u);
    EXPECT_EQ(counterPeriodCycles(counterGateDurationPs(0.001)), 300'000u);
    EXPECT_EQ(counterPeriodCycles(counterGateDurationPs(14.3)), 4'290'000'000u);
    // Above 2^32 cycles the record says "not reported" instead of wrapping.
    EXPECT_EQ(counterPeriodCycles(counterGateDurationPs(20.0)), 0u);
    EXPECT_EQ(counterPeriodCycles(counterGateDurationPs(60.0)), 0u);
    EXPECT_EQ(counterGateDurationPs(0.0), 1'000'000'000);
    EXPECT_EQ(counterGateDurationPs(20.0), 20'000'000'000'000);
}

TEST(CounterTabModel, NumberTextsAndLogRow)
{
    EXPECT_EQ(counterNumberText(100.0), "100.0");
    EXPECT_EQ(counterNumberText(999.94), "999.9");
    EXPECT_EQ(counterNumberText(10000.0), "10000");
    EXPECT_EQ(counterLogHeader().join(','),
              "sample,elapsed_s,gate_s,ch1_count,ch2_count,ch3_count,ch4_count,total_count,period_cycles");
    const quint64 counts[4] = {10, 0, 18446744073709551615ull, 3};
    EXPECT_EQ(counterLogRow(7, 0.7, 0.1, counts, 13, 30'000'000).join(','),
              "7,0.700000000,0.100000000,10,0,18446744073709551615,3,13,30000000");
}

// Long series keep, per run, their lowest and highest point in order; the
// value range is that of every point.
TEST(SeriesReducer, EnvelopeOfLongSeries)
{
    SeriesReducer shortSeries(5, 16);
    for (int i = 0; i < 5; ++i)
        shortSeries.add(i, i * i);
    shortSeries.finish();
    EXPECT_EQ(shortSeries.xs, QList<double>({0, 1, 2, 3, 4}));
    EXPECT_EQ(shortSeries.ys, QList<double>({0, 1, 4, 9, 16}));

    const int n = 100'000;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> y(n);
    for (double& v : y)
        v = u(rng);
    y[12'345] = 50.0;  // a spike
    y[77'777] = -5.0;  // a dip
    SeriesReducer r(n, 1000);
    for (int i = 0; i < n; ++i)
        r.add(i, y[i]);
    r.finish();
    EXPECT_LE(r.xs.size(), 1000);
    EXPECT_EQ(r.xs.size(), r.ys.size());
    EXPECT_TRUE(r.xs.contains(12'345.0));
    EXPECT_TRUE(r.xs.contains(77'777.0));
    EXPECT_EQ(r.hi, 50.0);
    EXPECT_EQ(r.lo, -5.0);
    for (qsizetype i = 1; i < r.xs.size(); ++i)
        ASSERT_LT(r.xs[i - 1], r.xs[i]);
    for (qsizetype i = 0; i < r.xs.size(); ++i)
        ASSERT_EQ(r.ys[i], y[std::size_t(r.xs[i])]);
}

// Block summaries of a series that grows at the back and shrinks at the
// front agree with the kept values read one by one.
TEST(BlockEnvelope, SummariesFollowTheKeptValues)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::deque<double> kept;
    BlockEnvelope env;
    const qsizetype block = BlockEnvelope::kBlock;
    for (int step = 0; step < 20'000; ++step) {
        const double v = u(rng);
        kept.push_back(v);
        env.push(v);
        if (step % 3 == 0 && kept.size() > 1) {  // drop faster than one per push now and then
            kept.pop_front();
            env.popFront();
        }
        if (step % 4999 != 0 && step != 19'999)
            continue;
        ASSERT_EQ(env.size(), qsizetype(kept.size()));
        const auto blocks = env.blocks([&](qsizetype i) { return kept[std::size_t(i)]; });
        std::size_t at = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const auto& s = blocks[b];
            ASSERT_GT(s.count, 0);
            ASSERT_LE(s.count, block);
            double lo = kept[at], hi = kept[at], sum = 0;
            int loAt = 0, hiAt = 0;
            for (int i = 0; i < s.count; ++i) {
                const double v = kept[at + std::size_t(i)];
                if (v < lo) { lo = v; loAt = i; }
                if (v > hi) { hi = v; hiAt = i; }
                sum += v;
            }
            ASSERT_EQ(s.min, lo);
            ASSERT_EQ(s.max, hi);
            ASSERT_EQ(s.minPos, loAt);
            ASSERT_EQ(s.maxPos, hiAt);
            ASSERT_NEAR(s.sum, sum, 1e-9);
            at += std::size_t(s.count);
        }
        ASSERT_EQ(at, kept.size());
    }
}
