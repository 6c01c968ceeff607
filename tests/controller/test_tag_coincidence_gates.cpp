// The software coincidence measurement's gates without a device: gate
// lengths and the sample's cycle fields, gates cut on tag time with empty
// gates, counting in offset-adjusted order across passes against a plain
// reference, the input mask, long jumps in tag time and the stop.

#include "TagCoincidenceGates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qarn::zandrel::gui {
namespace {

using qarn::timing::TimeTag;
constexpr qint64 kS = 1'000'000'000'000;  // ps
constexpr qint64 kMs = 1'000'000'000;

UiCoincidenceConfig config(double gateSeconds, qint64 windowPs = 1000, quint8 mask = 15)
{
    UiCoincidenceConfig c;
    c.gateSeconds = gateSeconds;
    for (auto& w : c.pairWindowPs)
        w = windowPs;
    c.channelMask = mask;
    return c;
}

// Runs tags through the gates pass by pass and keeps what they publish.
struct GateRun {
    explicit GateRun(const UiCoincidenceConfig& c) : gates(c)
    {
        gates.published = [this](const UiCoincidenceSample& s) { samples.push_back(s); };
        gates.gatesSkipped = [this](quint64 n) { skipped.push_back(n); };
    }
    void pass(std::vector<TimeTag> tags) { gates.addTags(tags); }
    void pass(int channel, qint64 timePs) { pass({TimeTag{uint8_t(channel), timePs}}); }

    TagCoincidenceGates gates;
    std::vector<UiCoincidenceSample> samples;
    std::vector<quint64> skipped;
};

quint64 singlesOf(const UiCoincidenceSample& s)
{
    quint64 n = 0;
    for (quint64 v : s.singles)
        n += v;
    return n;
}

TEST(TagCoincidenceGates, GateLengthAndCycleFields)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double gate;
        qint64 window;
        qint64 gatePs;
        quint32 periodCycles;
        quint32 windowCycles;
    };
    const Case cases[] = {
        {"gate 0 is 1 ms", 0.0, 3333, kMs, 300'000, 1},
        {"negative gate is 1 ms", -2.0, 3333, kMs, 300'000, 1},
        {"NaN gate is 1 ms", nan, 3333, kMs, 300'000, 1},
        {"1 s", 1.0, 3333, kS, 300'000'000, 1},
        {"window 1000 ps rounds to 0, raised to 1", 1.0, 1000, kS, 300'000'000, 1},
        {"window 10000 ps", 1.0, 10000, kS, 300'000'000, 3},
        {"negative window taken as 0", 1.0, -5, kS, 300'000'000, 1},
        {"14 s still fits 32 bits", 14.0, 3333, 14 * kS, 4'200'000'000u, 1},
        {"60 s does not fit: not reported", 60.0, 3333, 60 * kS, 0, 1},
        {"a window beyond 32 bits of cycles: not reported", 1.0, 1'000'000'000'000'000, kS, 300'000'000, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TagCoincidenceGates::gateAccepted(c.gate)) << c.name;
        const TagCoincidenceGates g(config(c.gate, c.window));
        EXPECT_EQ(g.gatePs(), c.gatePs) << c.name;
        EXPECT_EQ(g.periodCycles(), c.periodCycles) << c.name;
        EXPECT_EQ(g.windowCycles(), c.windowCycles) << c.name;
    }
    EXPECT_FALSE(TagCoincidenceGates::gateAccepted(inf));
    EXPECT_TRUE(TagCoincidenceGates::gateAccepted(-inf));  // below the floor: 1 ms
    EXPECT_TRUE(TagCoincidenceGates::gateAccepted(4.6e6));
    EXPECT_FALSE(TagCoincidenceGates::gateAccepted(4.7e6));  // its gate ends would leave 64 bits
    EXPECT_FALSE(TagCoincidenceGates::gateAccepted(1e300));
}

TEST(TagCoincidenceGates, JumpPublishesEmptyGatesAndTheTagCountsInItsOwnGate)
{
    GateRun run(config(1.0));
    run.pass(0, 0);
    run.pass(1, kS / 2);
    run.pass(0, 3 * kS + kS / 2);  // 3.5 gates after the first tag
    ASSERT_EQ(run.samples.size(), 0u);  // the newest tag waits for later passes
    run.pass(2, 4 * kS + kS / 5);  // counts the 3.5 s tag: three gates close
    ASSERT_EQ(run.samples.size(), 3u);
    run.pass(3, 5 * kS + kS / 2);  // counts the 4.2 s tag: the fourth gate closes
    ASSERT_EQ(run.samples.size(), 4u);
    const quint64 expectedSingles[4][4] = {{1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(run.samples[i].singles[c], expectedSingles[i][c]) << "gate " << i << " input " << c;
        EXPECT_EQ(run.samples[i].gateSeconds, 1.0);
        EXPECT_EQ(run.samples[i].periodCycles, 300'000'000u);
    }
    EXPECT_TRUE(run.skipped.empty());
}

TEST(TagCoincidenceGates, NegativeWindowCountsOnlyEqualTimes)
{
    GateRun run(config(0.001, -5));
    run.pass({{0, 100}, {1, 100}, {2, 101}, {3, 101}});
    run.pass(0, 10 * kMs);
    run.pass(0, 20 * kMs);
    ASSERT_GE(run.samples.size(), 1u);
    const UiCoincidenceSample& s = run.samples.front();
    EXPECT_EQ(s.pairs[0], 1u);  // 0-1 at equal times
    EXPECT_EQ(s.pairs[5], 1u);  // 2-3 at equal times
    EXPECT_EQ(s.pairs[1] + s.pairs[2] + s.pairs[3] + s.pairs[4], 0u);
    EXPECT_EQ(s.total, 2u);
}

// The plain rule: every kept tag, shifted by its offset, in ascending time
// (equal times by input), counted with CoincidenceCounter; gates of tag time
// from the first event, each closed gate one sample.
std::vector<CoincidenceCounter::Counts> reference(const std::vector<TimeTag>& tags, const UiCoincidenceConfig& c)
{
    const quint8 mask = (c.channelMask & 15) ? (c.channelMask & 15) : 15;
    struct Event {
        qint64 t;
        int ch;
    };
    std::vector<Event> events;
    for (const TimeTag& tag : tags)
        if (tag.channel < 4 && (mask & (1u << tag.channel)))
            events.push_back({tag.time_ps + c.offsetPs[tag.channel], tag.channel});
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.ch < b.ch; });
    CoincidenceCounter counter;
    qint64 windows[6];
    for (int i = 0; i < 6; ++i)
        windows[i] = std::max<qint64>(c.pairWindowPs[i], 0);
    counter.configure(windows, c.offsetPs);
    const qint64 gate = TagCoincidenceGates::gateLengthPs(c.gateSeconds);
    std::vector<CoincidenceCounter::Counts> out;
    CoincidenceCounter::Counts last;
    qint64 end = events.empty() ? 0 : events.front().t + gate;
    for (const Event& e : events) {
        while (e.t >= end) {
            out.push_back(coincidenceDifference(counter.counts, last));
            last = counter.counts;
            end += gate;
        }
        counter.addTag(e.ch, e.t);
    }
    return out;
}

TEST(TagCoincidenceGates, CountsInShiftedTimeOrderAcrossPassesAsThePlainRule)
{
    struct Case {
        const char* name;
        qint64 offsets[4];
        quint8 mask;
        std::size_t passTags;
    };
    const Case cases[] = {
        {"no offsets, all inputs", {0, 0, 0, 0}, 15, 97},
        {"offsets beyond a pass", {-1'500'000, 0, 300'000, 2'000'000}, 15, 64},
        {"offsets, mask 0 counts all four", {700'000, -900'000, 0, 0}, 0, 1000},
        {"mask 1011 ignores input 2", {0, 0, -400'000, 50'000}, 0b1011, 33},
    };
    for (const Case& c : cases) {
        // Random tags with partners that coincide after the offsets: the
        // offsets move inputs by more than many passes span, so partners
        // arrive passes apart.
        std::mt19937_64 rng(20261215);
        std::vector<TimeTag> tags;
        qint64 t = 5'000'000;
        for (int i = 0; i < 40000; ++i) {
            t += 1 + qint64(rng() % 2'000'000);  // mean 1 us apart
            const int ch = int(rng() % 4);
            tags.push_back({uint8_t(ch), t});
            if (rng() % 3 == 0) {
                const int partner = int(rng() % 4);
                tags.push_back({uint8_t(partner), t + c.offsets[ch] - c.offsets[partner] + qint64(rng() % 1500)});
            }
        }
        std::stable_sort(tags.begin(), tags.end(),
                         [](const TimeTag& a, const TimeTag& b) { return a.time_ps < b.time_ps; });

        UiCoincidenceConfig cfg = config(0.001, 1000, c.mask);
        cfg.pairWindowPs[3] = 2500;
        for (int i = 0; i < 4; ++i)
            cfg.offsetPs[i] = c.offsets[i];
        GateRun run(cfg);
        for (std::size_t i = 0; i < tags.size(); i += c.passTags)
            run.pass(std::vector<TimeTag>(tags.begin() + std::ptrdiff_t(i),
                                          tags.begin() + std::ptrdiff_t(std::min(tags.size(), i + c.passTags))));
        const auto expected = reference(tags, cfg);
        ASSERT_GT(expected.size(), 10u) << c.name;
        // Gates whose end only the held-back tail would pass stay open.
        ASSERT_GE(run.samples.size() + 20, expected.size()) << c.name;
        ASSERT_LE(run.samples.size(), expected.size()) << c.name;
        quint64 pairs = 0;
        for (std::size_t g = 0; g < run.samples.size(); ++g) {
            const UiCoincidenceSample& s = run.samples[g];
            const CoincidenceCounter::Counts& e = expected[g];
            for (int i = 0; i < 4; ++i) {
                ASSERT_EQ(s.singles[i], e.singles[i]) << c.name << " gate " << g;
                ASSERT_EQ(s.triples[i], e.triples[i]) << c.name << " gate " << g;
            }
            for (int i = 0; i < 6; ++i)
                ASSERT_EQ(s.pairs[i], e.pairs[i]) << c.name << " gate " << g;
            ASSERT_EQ(s.quadruple, e.quadruple) << c.name << " gate " << g;
            ASSERT_EQ(s.total, e.windowEvents) << c.name << " gate " << g;
            if (!(c.mask & 4) && c.mask != 0) {
                ASSERT_EQ(s.singles[2], 0u) << c.name;
            }
            pairs += s.total;
        }
        EXPECT_GT(pairs, 100u) << c.name;
    }
}

TEST(TagCoincidenceGates, LongJumpsPublishABoundedNumberOfGates)
{
    struct Case {
        const char* name;
        qint64 jumpTo;
        quint64 skipped;
    };
    const qint64 threeHours = 3 * 3600 * kS;
    const Case cases[] = {
        {"exactly the bound", 1001 * kMs + 5, 0},
        {"three hours of 1 ms gates", threeHours, quint64(threeHours / kMs) - 2 - 1000},
        {"near the end of the time range", std::numeric_limits<qint64>::max() - 10 * kMs, 0 /* not checked */},
    };
    for (const Case& c : cases) {
        GateRun run(config(0.001));
        run.pass(0, 5);
        run.pass(1, c.jumpTo);
        run.pass(2, c.jumpTo + kMs + kMs / 2);  // lets the jumping tag be counted
        run.pass(3, c.jumpTo + 3 * kMs);        // closes the gate that holds it
        // The first gate, at most 1000 empty ones, the jumping tag's gate and
        // at most one empty gate before the next tag.
        ASSERT_LE(run.samples.size(), 1u + TagCoincidenceGates::kMaxEmptyGatesPerTag + 2) << c.name;
        EXPECT_EQ(singlesOf(run.samples.front()), 1u) << c.name;
        quint64 counted = 0;
        for (const auto& s : run.samples)
            counted += singlesOf(s);
        EXPECT_EQ(counted, 2u) << c.name;  // the jumping tag counts, in a gate of its own
        EXPECT_EQ(singlesOf(run.samples[1 + std::min<quint64>(1000, quint64(c.jumpTo / kMs))]), 1u) << c.name;
        if (std::string(c.name) == "exactly the bound") {
            EXPECT_TRUE(run.skipped.empty());
            EXPECT_EQ(run.samples.size(), 1u + 1000u + 1u);
        } else {
            ASSERT_EQ(run.skipped.size(), 1u) << c.name;
            if (c.skipped) {
                EXPECT_EQ(run.skipped.front(), c.skipped) << c.name;
            }
        }
    }
}

TEST(TagCoincidenceGates, NothingIsPublishedOnceStopping)
{
    GateRun run(config(0.001));
    bool stop = false;
    run.gates.stopping = [&] { return stop; };
    run.pass(0, 0);
    run.pass(0, 2 * kMs + 1);
    run.pass(0, 3 * kMs + 1);
    const std::size_t before = run.samples.size();
    ASSERT_GE(before, 2u);
    stop = true;
    run.pass(0, 500 * kMs);
    run.pass(0, 900 * kMs);
    EXPECT_EQ(run.samples.size(), before);
}

}  // namespace
}  // namespace qarn::zandrel::gui
