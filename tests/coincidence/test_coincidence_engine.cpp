// The coincidence tab's counting side without a window: the rule for what
// the instrument's engine can express, gates on tag time across batches,
// hardware samples, log rows and rate texts.

#include "CoincidenceTabEngine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qarn::zandrel::gui {
namespace {

using Counts = CoincidenceCounter::Counts;
constexpr qint64 kS = 1'000'000'000'000;  // ps
constexpr qint64 kMs = 1'000'000'000;

TEST(CoincidenceEngineRule, HardwareSettingsSupportedTable)
{
    struct Case {
        const char* name;
        qint64 windows[6];
        qint64 offsets[4];
        bool supported;
    };
    const Case cases[] = {
        {"default 3.333 ns, no offsets", {3333, 3333, 3333, 3333, 3333, 3333}, {0, 0, 0, 0}, true},
        {"6.667 ns is two cycles", {6667, 6667, 6667, 6667, 6667, 6667}, {0, 0, 0, 0}, true},
        {"5.000 ns is 1.5 cycles", {5000, 5000, 5000, 5000, 5000, 5000}, {0, 0, 0, 0}, false},
        {"unequal windows", {3333, 3333, 3333, 6667, 3333, 3333}, {0, 0, 0, 0}, false},
        {"offset 3.333 ns", {3333, 3333, 3333, 3333, 3333, 3333}, {0, 3333, 0, 0}, true},
        {"offset 1.000 ns", {3333, 3333, 3333, 3333, 3333, 3333}, {0, 0, 1000, 0}, false},
        {"offset 3,000,000 ns is beyond 32 bits", {3333, 3333, 3333, 3333, 3333, 3333}, {0, 0, 0, 3'000'000'000},
         false},
        {"negative whole-cycle offset", {3333, 3333, 3333, 3333, 3333, 3333}, {-6667, 0, 0, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coincidenceHardwareSettingsSupported(c.windows, c.offsets), c.supported) << c.name;
    EXPECT_FALSE(coincidenceRequiresTagStreaming(false, true));
    EXPECT_TRUE(coincidenceRequiresTagStreaming(true, true));
    EXPECT_TRUE(coincidenceRequiresTagStreaming(false, false));
}

TEST(CoincidenceEngineTexts, RatesLogRowsAndHardwareSamples)
{
    EXPECT_EQ(coincidenceRateText(999.96), "1000.0");
    EXPECT_EQ(coincidenceRateText(1000.0), "1000");
    EXPECT_EQ(coincidenceRateText(12.34), "12.3");

    EXPECT_EQ(coincidenceLogHeader().size(), 19);
    Counts v;
    for (int i = 0; i < 4; ++i)
        v.singles[i] = 10 + i;
    for (int i = 0; i < 6; ++i)
        v.pairs[i] = 20 + i;
    for (int i = 0; i < 4; ++i)
        v.triples[i] = 30 + i;
    v.quadruple = 40;
    v.windowEvents = 99;  // not logged
    EXPECT_EQ(coincidenceLogRow(1, 1.0, 1.0, 3.333, v).join(','),
              "1,1.000000000,1.000000000,3.333000,10,11,12,13,20,21,22,23,24,25,30,31,32,33,40");

    UiCoincidenceSample s;
    s.singles = {1, 2, 3, 4, 5};  // a fifth entry is ignored
    s.pairs = {7, 8, 9};
    s.triples = {};
    s.quadruple = 6;
    s.total = 24;
    const Counts c = coincidenceCountsFromSample(s);
    EXPECT_EQ(c.singles[3], 4u);
    EXPECT_EQ(c.pairs[2], 9u);
    EXPECT_EQ(c.pairs[3] + c.pairs[4] + c.pairs[5], 0u);
    EXPECT_EQ(c.quadruple, 6u);
    EXPECT_EQ(c.windowEvents, 24u);
}

struct Gate {
    Counts values;
    double seconds;
};

// A cutter with 1000 ps windows, given offsets and gate length, recording
// every published gate.
struct CutterRun {
    CoincidenceGateCutter cutter;
    std::vector<Gate> gates;

    explicit CutterRun(qint64 gatePs, const qint64 (&offsets)[4] = {0, 0, 0, 0}) {
        const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
        cutter.configure(windows, offsets, gatePs);
        cutter.start();
        cutter.gatePublished = [this](const Counts& v, double s) { gates.push_back({v, s}); };
    }
    void feed(std::initializer_list<UiTimeTag> tags) { cutter.addBatch(QList<UiTimeTag>(tags)); }
};

quint64 singlesSum(const Counts& c)
{
    return c.singles[0] + c.singles[1] + c.singles[2] + c.singles[3];
}

TEST(CoincidenceGateCutter, GatesOnTagTime)
{
    // First tag at 5.2 s opens [5.2 s, 6.2 s); a tag exactly at 6.2 s closes
    // it and lands in the next gate.
    CutterRun run(kS);
    run.feed({{0, 5200 * kMs}});
    run.feed({{1, 6200 * kMs}});
    run.feed({{2, 7000 * kMs}});  // moves the counting mark past 6.2 s
    ASSERT_EQ(run.gates.size(), 1u);
    EXPECT_EQ(run.gates[0].values.singles[0], 1u);
    EXPECT_EQ(singlesSum(run.gates[0].values), 1u);
    EXPECT_DOUBLE_EQ(run.gates[0].seconds, 1.0);
    EXPECT_EQ(run.cutter.gateStartPs(), 6200 * kMs);
    EXPECT_EQ(run.cutter.counter().counts.singles[1], 1u);

    // A gap of 10.5 gates publishes ten gates, the last nine empty, and the
    // tag is counted in the gate starting at S + 10 L.
    CutterRun gap(kS);
    gap.feed({{0, 5200 * kMs}});
    gap.feed({{1, 15700 * kMs}});
    gap.feed({{2, 16000 * kMs}});
    ASSERT_EQ(gap.gates.size(), 10u);
    EXPECT_EQ(singlesSum(gap.gates[0].values), 1u);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(singlesSum(gap.gates[i].values), 0u) << i;
    EXPECT_EQ(gap.cutter.gateStartPs(), 15200 * kMs);
}

TEST(CoincidenceGateCutter, ResumeAndRestartedTimeBase)
{
    // Counts gathered before a pause never reach a published gate; the last
    // times stay and pair with the first tags after the resume.
    CutterRun run(kS);
    run.feed({{0, 1 * kS}, {0, 1 * kS + 500 * kMs}});
    run.feed({{0, 1 * kS + 600 * kMs}});  // counts the tags before the mark
    run.cutter.resume();
    // The tag at 1.6 s was still held at the pause and is dropped with the
    // unfinished gate, so input 0's last time is 1.5 s.
    run.feed({{1, 1 * kS + 500 * kMs + 400}, {0, 5 * kS}});
    run.feed({{0, 7 * kS}});
    ASSERT_GE(run.gates.size(), 1u);
    EXPECT_EQ(run.gates[0].values.singles[0], 0u);  // the two tags before the pause are gone
    EXPECT_EQ(run.gates[0].values.singles[1], 1u);
    EXPECT_EQ(run.gates[0].values.pairs[0], 1u);  // against input 0's last time before the pause

    // A time base that restarts far back opens a new gate at the new tag;
    // what the unfinished gate had counted is published with that gate.
    CutterRun back(kS);
    back.feed({{0, 100 * kS}, {0, 100 * kS + 500 * kMs}});
    back.feed({{0, 100 * kS + 600 * kMs}});  // counts the two tags before it
    back.feed({{1, 1 * kS}, {1, 1 * kS + 200 * kMs}});
    EXPECT_EQ(back.cutter.gateStartPs(), 1 * kS);
    EXPECT_TRUE(back.gates.empty());
    back.feed({{1, 2 * kS + 500 * kMs}});
    ASSERT_EQ(back.gates.size(), 1u);
    EXPECT_EQ(back.gates[0].values.singles[0], 2u);
    EXPECT_EQ(back.gates[0].values.singles[1], 2u);
}

// continueAfterPause(): the tag held at the pause is counted and the open
// gate stays. On a clock that went on it closes with everything it counted
// and the gates of the pause close empty; on one that restarted (a tag
// before the open gate) the unfinished gate is dropped and a new one opens
// at that tag.
TEST(CoincidenceGateCutter, ContinueAfterPause)
{
    for (const bool wentOn : {true, false}) {
        SCOPED_TRACE(wentOn ? "clock went on" : "clock restarted");
        CutterRun run(kS);
        run.feed({{0, 1 * kS}, {0, 1 * kS + 500 * kMs}});
        run.feed({{0, 1 * kS + 600 * kMs}});  // held at the pause
        run.cutter.continueAfterPause();
        EXPECT_EQ(run.cutter.heldEvents(), 0u);
        const qint64 t = wentOn ? 5 * kS + 200 * kMs : 300 * kMs;
        run.feed({{1, t}});
        run.feed({{1, t + 100 * kMs}});
        run.feed({{1, t + 2 * kS}});
        run.feed({{1, t + 3 * kS}});  // counts the tag at t + 2 s
        if (wentOn) {
            // [1, 2) with three tags, [2, 5) empty, [5, 6) with two, [6, 7) empty.
            ASSERT_EQ(run.gates.size(), 6u);
            EXPECT_EQ(run.gates[0].values.singles[0], 3u);
            for (std::size_t i = 1; i < 4; ++i)
                EXPECT_EQ(singlesSum(run.gates[i].values), 0u) << i;
            EXPECT_EQ(run.gates[4].values.singles[1], 2u);
            EXPECT_EQ(singlesSum(run.gates[4].values), 2u);
        } else {
            // [0.3, 1.3) with the two new tags, [1.3, 2.3) empty.
            ASSERT_EQ(run.gates.size(), 2u);
            EXPECT_EQ(singlesSum(run.gates[0].values), 2u);
            EXPECT_EQ(run.gates[0].values.singles[1], 2u);
            EXPECT_EQ(run.cutter.gateStartPs(), t + 2 * kS);
        }
    }
}

TEST(CoincidenceGateCutter, LargeJumpIsQuickAndEveryGatePublished)
{
    CutterRun run(10 * kMs);  // 0.01 s gates
    run.feed({{0, 0}});
    run.feed({{1, 1'000'000'000'000'000}});  // 1000 s later
    run.feed({{2, 1'000'000'000'000'000 + 5 * kMs}});
    EXPECT_EQ(run.gates.size(), 100'000u);
}

// Tag time cannot run ahead of the wall clock: a step whose empty gates
// would cover more than 1.05 times the wall time since the sequence's first
// tag arrived, plus 10 s, is a jump of the stream's time. The gate open
// before it closes as usual, no empty gates are made for it, and a new
// gate opens at the tag. 1 s gates; the first tag at 0 arrives at wall time
// 0, the tag at `gapPs` arrives `wallMs` later.
TEST(CoincidenceGateCutter, TimeJumpsBeyondTheWallClockAreSkipped)
{
    constexpr qint64 kDay = 86'400 * kS;
    struct Case {
        const char* what;
        bool clock;
        qint64 wallMs;
        qint64 gapPs;
        std::size_t gates;  // published before the tag at gapPs
        quint64 jumps;
    };
    const Case cases[] = {
        {"10 s of gates within the allowance", true, 0, 10 * kS + 500 * kMs, 10, 0},
        {"11 s with no wall time", true, 0, 11 * kS + 500 * kMs, 1, 1},
        {"a dark hour over an hour", true, 3600 * 1000, 3600 * kS + 500 * kMs, 3600, 0},
        {"1.05 x 100 s + 10 s", true, 100 * 1000, 115 * kS + 500 * kMs, 115, 0},
        {"one gate beyond it", true, 100 * 1000, 116 * kS + 500 * kMs, 1, 1},
        {"10 days ahead after 1 s", true, 1000, 10 * kDay, 1, 1},
        {"no clock: every gap is a dark spell", false, 0, 1000 * kS + 500 * kMs, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CutterRun run(kS);
        qint64 wallMs = 0;
        if (c.clock)
            run.cutter.wallClockMs = [&wallMs] { return wallMs; };
        run.feed({{0, 0}, {1, 500}});
        wallMs = c.wallMs;
        run.feed({{0, c.gapPs}, {1, c.gapPs + 500}});
        run.feed({{2, c.gapPs + 200 * kMs}});  // counts the tags at gapPs
        ASSERT_EQ(run.gates.size(), c.gates);
        EXPECT_EQ(run.cutter.timeJumpsSkipped(), c.jumps);
        EXPECT_EQ(run.gates[0].values.pairs[0], 1u);
        for (std::size_t i = 1; i < run.gates.size(); ++i)
            EXPECT_EQ(singlesSum(run.gates[i].values), 0u) << i;
        // Counting goes on from the tag: the next gate holds the pair.
        EXPECT_EQ(run.cutter.gateStartPs(), c.jumps ? c.gapPs : c.gapPs - 500 * kMs);
        run.feed({{3, c.gapPs + 1200 * kMs}});
        run.feed({{3, c.gapPs + 1300 * kMs}});
        ASSERT_EQ(run.gates.size(), c.gates + 1);
        EXPECT_EQ(run.gates.back().values.pairs[0], 1u);
        EXPECT_EQ(singlesSum(run.gates.back().values), 3u);
    }
}

// The run's tallies: a jump is counted over resume() and restartCounting(),
// cleared by start(); a new sequence measures its wall time afresh.
TEST(CoincidenceGateCutter, TimeJumpTalliesAndFreshSequences)
{
    CutterRun run(kS);
    qint64 wallMs = 0;
    run.cutter.wallClockMs = [&wallMs] { return wallMs; };
    run.feed({{0, 0}});
    run.feed({{0, 100 * kS}});
    run.feed({{0, 100 * kS + 10 * kMs}});
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 1u);
    run.cutter.noteTagsLeftOut(7);
    run.cutter.restartCounting();
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 1u);
    EXPECT_EQ(run.cutter.tagsLeftOut(), 7u);
    // After a minute of wall time a fresh sequence still allows only 10 s
    // (wall time counts from its first tag).
    wallMs = 60'000;
    run.feed({{0, 200 * kS}});
    run.feed({{0, 220 * kS}});
    run.feed({{0, 220 * kS + 10 * kMs}});
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 2u);
    run.cutter.resume();
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 2u);
    run.feed({{0, 300 * kS}});
    wallMs += 20'000;
    run.feed({{0, 320 * kS}});
    run.feed({{0, 320 * kS + 10 * kMs}});
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 2u);  // 20 s over 20 s
    run.cutter.start();
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), 0u);
    EXPECT_EQ(run.cutter.tagsLeftOut(), 0u);
}

// A damaged stream whose time flips between two values a day apart in every
// batch (one a second): each flip back restarts the gates and each flip
// ahead is a skipped jump, so a batch publishes one gate, never a day of
// empty gates.
TEST(CoincidenceGateCutter, TimeFlippingADayAheadCostsOneGatePerBatch)
{
    constexpr qint64 kDay = 86'400 * kS;
    CutterRun run(kS);
    qint64 wallMs = 0;
    run.cutter.wallClockMs = [&wallMs] { return wallMs; };
    run.cutter.emptyGatesPublished = [](quint64 count, double) { ADD_FAILURE() << count << " empty gates"; };
    constexpr int kBatches = 50;
    for (int k = 0; k < kBatches; ++k) {
        run.feed({{0, k * kS}, {1, kDay + k * kS}});
        wallMs += 1000;
    }
    EXPECT_EQ(run.cutter.timeJumpsSkipped(), quint64(kBatches - 1));
    // The second batch also closes the first gate, at the second's tag.
    // A flip back keeps what the day-ahead gate had counted (one tag of
    // input 1) in the gate it opens: nothing counted is dropped.
    ASSERT_EQ(run.gates.size(), std::size_t(kBatches));
    quint64 dayAhead = 0;
    for (const Gate& g : run.gates) {
        EXPECT_EQ(g.values.singles[0], 1u);
        EXPECT_LE(g.values.singles[1], 1u);
        dayAhead += g.values.singles[1];
    }
    EXPECT_EQ(dayAhead, quint64(kBatches - 2));
}

// Four inputs with pairs that coincide after the offsets, in raw time order.
std::vector<UiTimeTag> seededStream(unsigned seed, qint64 spanPs, const qint64 (&offsets)[4])
{
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> gap(1.0 / 100e6);  // mean 100 us
    std::uniform_int_distribution<int> input(0, 3);
    std::uniform_int_distribution<int> jitter(0, 900);
    std::vector<UiTimeTag> tags;
    for (qint64 t = 0; t < spanPs; t += qint64(gap(rng)) + 1) {
        const int c = input(rng);
        tags.push_back({quint8(c), t});
        if (c < 3)
            tags.push_back({quint8(c + 1), t + offsets[c] - offsets[c + 1] + jitter(rng)});
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
    return tags;
}

// Events wait until no later batch can precede them; past kMaxHeldEvents
// the oldest are counted at once and countedEarly() says so. Input 2 here is
// offset by 1 s, so none of its events can be counted while the stream is
// only 0.42 ms long.
TEST(CoincidenceGateCutter, CountsTheOldestEarlyBeyondTheHeldBound)
{
    const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    const qint64 offsets[4] = {0, kS, 0, 0};
    CoincidenceGateCutter cutter;
    cutter.configure(windows, offsets, 10 * kS);
    cutter.start();
    constexpr std::size_t kBound = CoincidenceGateCutter::kMaxHeldEvents;
    constexpr std::size_t kBatch = 65'536;
    std::vector<qarn::timing::TimeTag> batch(kBatch);
    qint64 t = 0;
    const auto feed = [&](std::size_t n) {
        batch.resize(n);
        for (auto& tag : batch) {
            tag.channel = 1;
            tag.time_ps = t;
            t += 100;
        }
        cutter.addTags(batch.data(), batch.size());
    };
    for (std::size_t fed = 0; fed < kBound; fed += kBatch)
        feed(std::min(kBatch, kBound - fed));
    EXPECT_EQ(cutter.heldEvents(), kBound);
    EXPECT_FALSE(cutter.countedEarly());
    EXPECT_EQ(cutter.counter().counts.singles[1], 0u);

    feed(1000);
    EXPECT_TRUE(cutter.countedEarly());
    EXPECT_EQ(cutter.heldEvents(), kBound);
    EXPECT_EQ(cutter.counter().counts.singles[1], 1000u);  // the oldest thousand
    EXPECT_EQ(cutter.counter().lastTimePs[1], kS + 999 * 100);

    // A tag 2 s on releases the rest in order; start() clears the flag.
    const qarn::timing::TimeTag late{0, 2 * kS};
    cutter.addTags(&late, 1);
    EXPECT_EQ(cutter.counter().counts.singles[1], kBound + 1000);
    EXPECT_EQ(cutter.counter().lastTimePs[1], kS + qint64(kBound + 999) * 100);
    cutter.start();
    EXPECT_FALSE(cutter.countedEarly());
    EXPECT_EQ(cutter.heldEvents(), 0u);
}

// A cutter started with 1 ns windows, no offsets and 10 ms gates, for the
// storage tests.
void startedForStorage(CoincidenceGateCutter& cutter)
{
    const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    const qint64 offsets[4] = {0, 0, 0, 0};
    cutter.configure(windows, offsets, 10 * kMs);
    cutter.start();
}

// The held events' storage follows each input's share of a batch, with room
// to spare, and settles: batches of every size the display share posts (up
// to a batch short of twice its size) then take no more. Storage for the
// whole batch on every input held four times what the stream needs, and
// room for just the largest need grew again, a doubling of every input's
// storage, the first time the few events held beside a batch were more.
TEST(CoincidenceGateCutter, HeldStorageFollowsEachInputsShareAndSettles)
{
    CoincidenceGateCutter cutter;
    startedForStorage(cutter);
    constexpr int kBatch = 65'536;
    std::vector<qarn::timing::TimeTag> batch;
    qint64 t = 0;
    const auto feed = [&](int n) {
        batch.resize(std::size_t(n));
        for (int i = 0; i < n; ++i) {
            batch[std::size_t(i)].channel = uint8_t(i % 4);
            batch[std::size_t(i)].time_ps = t;
            t += 250;  // 4 M tags/s an input
        }
        cutter.addTags(batch.data(), batch.size());
    };
    feed(kBatch);
    feed(2 * kBatch - 1);
    const std::size_t settled = cutter.heldCapacity();
    EXPECT_LE(settled, std::size_t(3 * (2 * kBatch)));  // storage for the whole batch on every input: four
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> size(kBatch, 2 * kBatch - 1);
    for (int k = 0; k < 200; ++k)
        feed(size(rng));
    EXPECT_EQ(cutter.heldCapacity(), settled);
    EXPECT_GT(cutter.counter().counts.singles[0], 200u * kBatch / 4);
}

TEST(CoincidenceGateCutter, HeldStorageTakesTheBatchStoragesShareWithTheFirstBatch)
{
    // Display batches come in storage made for the largest: the lanes take
    // each input's share of it at once, and batches of any size in it make
    // no more.
    CoincidenceGateCutter cutter;
    startedForStorage(cutter);
    constexpr qsizetype kStorage = 100'000;
    QList<UiTimeTag> batch;
    batch.reserve(kStorage);
    qint64 t = 0;
    const auto feed = [&](qsizetype n) {
        batch.clear();  // keeps the storage
        for (qsizetype i = 0; i < n; ++i) {
            batch.append(UiTimeTag(quint8(i % 4), t));
            t += 250;
        }
        ASSERT_EQ(batch.capacity(), kStorage);
        cutter.addBatch(batch);
    };
    feed(40);
    const std::size_t made = cutter.heldCapacity();
    EXPECT_GE(made, std::size_t(kStorage));
    for (const qsizetype n : {qsizetype{1000}, kStorage / 2, kStorage, kStorage - 7, kStorage})
        feed(n);
    EXPECT_EQ(cutter.heldCapacity(), made);
    EXPECT_GT(cutter.counter().counts.singles[0], std::uint64_t(kStorage / 4));
}

TEST(CoincidenceGateCutter, GatesDoNotDependOnBatchSplit)
{
    // Offsets of -1 s, 0, +0.3 ms and +1 s: inputs shifted by far more than a
    // batch are still counted in time order and in the right gate.
    const qint64 offsets[4] = {-1 * kS, 0, 300 * 1'000'000, 1 * kS};
    const std::vector<UiTimeTag> tags = seededStream(7, 4 * kS, offsets);

    auto run = [&](const std::vector<std::pair<size_t, size_t>>& pieces) {
        CutterRun r(100 * kMs, offsets);
        for (auto [from, to] : pieces)
            r.cutter.addBatch(QList<UiTimeTag>(tags.begin() + std::ptrdiff_t(from), tags.begin() + std::ptrdiff_t(to)));
        std::vector<QString> rows;
        double elapsed = 0;
        quint64 pairs = 0;
        for (const Gate& g : r.gates)
            pairs += g.values.windowEvents;
        EXPECT_GT(pairs, 1000u);
        for (size_t i = 0; i < r.gates.size(); ++i) {
            elapsed += r.gates[i].seconds;
            rows.push_back(coincidenceLogRow(i + 1, elapsed, r.gates[i].seconds, 1.0, r.gates[i].values).join(','));
        }
        EXPECT_FALSE(r.cutter.countedEarly());
        return rows;
    };

    const auto whole = run({{0, tags.size()}});
    ASSERT_GT(whole.size(), 10u);

    std::vector<std::pair<size_t, size_t>> by50ms;
    size_t from = 0;
    for (qint64 end = 50 * kMs; from < tags.size(); end += 50 * kMs) {
        size_t to = from;
        while (to < tags.size() && tags[to].timePs < end)
            ++to;
        by50ms.push_back({from, to});
        from = to;
    }
    EXPECT_EQ(run(by50ms), whole);

    std::mt19937 rng(3);
    std::vector<std::pair<size_t, size_t>> random;
    for (from = 0; from < tags.size();) {
        const size_t to = std::min(tags.size(), from + std::uniform_int_distribution<size_t>(0, 3000)(rng));
        random.push_back({from, to});
        from = to;
    }
    EXPECT_EQ(run(random), whole);
}

}  // namespace
}  // namespace qarn::zandrel::gui
