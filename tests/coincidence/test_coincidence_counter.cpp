// The software coincidence counter without a window: its cases as one table,
// a plain reference of the most-recent-tag rule on seeded random streams, and
// agreement with the library's sliding-window count where all windows are
// equal.

#include "CoincidenceCounter.hpp"

#include <qarn/qarn_timing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {
namespace {

using Counts = CoincidenceCounter::Counts;

struct Tag {
    int channel;
    qint64 timePs;
};

// Pairs stand in pairIndex order: 0-1, 0-2, 0-3, 1-2, 1-3, 2-3. A triple's index is 3 minus the
// input it leaves out, so triple 0 is inputs 0, 1, 2 and triple 3 is inputs 1, 2, 3. Table rows
// fill the fields by position, so their order here must not change.
struct Expected {
    quint64 singles[4];
    quint64 pairs[6];
    quint64 triples[4];
    quint64 quadruple;
    quint64 windowEvents;
};

// Uses EXPECT throughout, so one run shows every count that differs; the label names the table row
// or seed.
void expectCounts(const Counts& got, const Expected& want, const std::string& what)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got.singles[i], want.singles[i]) << what << ": single " << i;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got.pairs[i], want.pairs[i]) << what << ": pair " << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got.triples[i], want.triples[i]) << what << ": triple " << i;
    EXPECT_EQ(got.quadruple, want.quadruple) << what << ": quadruple";
    EXPECT_EQ(got.windowEvents, want.windowEvents) << what << ": window events";
}

// The array reference makes the compiler insist on exactly six windows, which a plain pointer
// would not.
CoincidenceCounter makeCounter(const qint64 (&windows)[6])
{
    CoincidenceCounter counter;
    const qint64 offsets[4] = {0, 0, 0, 0};
    counter.configure(windows, offsets);
    return counter;
}

TEST(CoincidenceCounter, PairIndexTable)
{
    // Only a smaller input followed by a larger one has an index. Swapped or equal inputs give -1,
    // so callers must order the two before using the result as an array index.
    const int want[4][4] = {{-1, 0, 1, 2}, {-1, -1, 3, 4}, {-1, -1, -1, 5}, {-1, -1, -1, -1}};
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(CoincidenceCounter::pairIndex(a, b), want[a][b]) << a << "," << b;
    EXPECT_EQ(CoincidenceCounter::pairIndex(-1, 2), -1);
    EXPECT_EQ(CoincidenceCounter::pairIndex(1, 4), -1);
}

TEST(CoincidenceCounter, CasesTable)
{
    const qint64 w1000[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    const qint64 w100[6] = {100, 100, 100, 100, 100, 100};
    const qint64 w0[6] = {0, 0, 0, 0, 0, 0};
    // Pair 0-1 narrow, the rest wide: the triple judges 0 against 1 on their
    // stored times with the narrow window.
    const qint64 narrow01[6] = {10, 1000, 1000, 1000, 1000, 1000};

    struct Case {
        const char* name;
        // The pointer loses the array length, so the loop below copies the six values into a real
        // array for makeCounter.
        const qint64* windows;
        std::vector<Tag> tags;
        Expected want;
    };
    // Each tag is judged against the latest tag of each other input, and windowEvents rises once
    // per matching pair. With four inputs within 1000 ps, the second tag adds one pair, the third
    // two and the fourth three, hence 6. In the burst out of window, input 1 at 60 is compared
    // with 400, not with 50, although 50 is only 10 ps away. In the last row the difference does
    // not fit a signed 64-bit value and must still count as out of window.
    const std::vector<Case> cases = {
        {"three inputs within 1000 ps", w1000, {{0, 0}, {1, 500}, {2, 900}},
         {{1, 1, 1, 0}, {1, 1, 0, 1, 0, 0}, {1, 0, 0, 0}, 0, 3}},
        {"four inputs within 1000 ps", w1000, {{0, 0}, {1, 500}, {2, 900}, {3, 950}},
         {{1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}, 1, 6}},
        {"exactly one window apart", w1000, {{0, 0}, {1, 1000}},
         {{1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1}},
        {"one picosecond beyond the window", w1000, {{0, 0}, {1, 1001}},
         {{1, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
        {"window 0, equal times", w0, {{2, 77}, {3, 77}},
         {{0, 0, 1, 1}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, 1}},
        {"window 0, one picosecond apart", w0, {{2, 77}, {3, 78}},
         {{0, 0, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
        {"first tag only raises its single", w1000, {{3, 5}},
         {{0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
        {"burst judged by its last tag only", w100, {{0, 0}, {0, 20}, {0, 40}, {1, 60}},
         {{3, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1}},
        {"burst whose last tag is out of window", w100, {{0, 50}, {0, 400}, {1, 60}},
         {{2, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
        {"channel 4 and above change nothing", w1000, {{0, 0}, {4, 600}, {7, 700}, {1, 500}},
         {{1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1}},
        {"only foreign channels", w1000, {{4, 0}, {5, 0}, {255, 1}},
         {{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
        {"triple tests partners on their own window", narrow01, {{0, 0}, {1, 500}, {2, 600}},
         {{1, 1, 1, 0}, {0, 1, 0, 1, 0, 0}, {0, 0, 0, 0}, 0, 2}},
        {"quadruple needs all six pairs", narrow01, {{0, 0}, {1, 500}, {2, 600}, {3, 700}},
         {{1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}, {0, 0, 1, 1}, 0, 5}},
        {"times near the 64-bit limits", w1000,
         {{0, std::numeric_limits<qint64>::min()}, {1, std::numeric_limits<qint64>::max()}},
         {{1, 1, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0}},
    };

    for (const Case& c : cases) {
        qint64 windows[6];
        std::copy(c.windows, c.windows + 6, windows);
        // A new counter for each row, so no last time carries over from the row before.
        CoincidenceCounter counter = makeCounter(windows);
        for (const Tag& t : c.tags)
            counter.addTag(t.channel, t.timePs);
        expectCounts(counter.counts, c.want, c.name);
    }
}

TEST(CoincidenceCounter, ResetKeepsWindowsAndOffsets)
{
    CoincidenceCounter counter;
    // All windows differ, so a reset that mixed up or overwrote one would show.
    const qint64 windows[6] = {1, 2, 3, 4, 5, 6};
    const qint64 offsets[4] = {-7, 0, 8, 1'000'000'000'000};
    counter.configure(windows, offsets);
    counter.addTag(0, 0);
    // addTag takes times already shifted. Here 0 and 1 are 1 ps apart and match window 1; if
    // addTag applied the offset of -7 to input 0, they would be 8 ps apart and the pair would not
    // count.
    counter.addTag(1, 1);
    ASSERT_EQ(counter.counts.pairs[0], 1u);

    counter.reset();
    expectCounts(counter.counts, Expected{}, "after reset");
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(counter.hasLast[i]);
        EXPECT_EQ(counter.lastTimePs[i], 0);
        EXPECT_EQ(counter.offsetPs[i], offsets[i]);
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(counter.pairWindowPs[i], windows[i]);
    // A tag after the reset has no partner: the old last time is gone.
    counter.addTag(1, 1);
    EXPECT_EQ(counter.counts.pairs[0], 0u);
}

// Events ordered by offset-adjusted time, equal times by input number.
std::vector<Tag> orderedEvents(const std::vector<Tag>& raw, const qint64 (&offsets)[4])
{
    // addTag applies no offsets, so the shift and the new order are made here. With offsets 100
    // and 0, input 0 at 50 becomes 150 and goes behind input 1 at 120. Foreign channels must be
    // dropped before the lookup, since offsets has only four entries.
    std::vector<Tag> events;
    for (const Tag& t : raw)
        if (t.channel >= 0 && t.channel < 4)
            events.push_back({t.channel, t.timePs + offsets[t.channel]});
    std::stable_sort(events.begin(), events.end(), [](const Tag& a, const Tag& b) {
        return a.timePs != b.timePs ? a.timePs < b.timePs : a.channel < b.channel;
    });
    return events;
}

// The rule in its plainest form: for every event, find each other input's
// latest earlier event by scanning back; a group counts when every two of
// its members (the new event and the latest events of the others) lie within
// their pair's window.
Counts referenceCounts(const std::vector<Tag>& events, const qint64 (&windows)[6])
{
    // pairIndex returns -1 for a larger input first, which would index before the array; min and
    // max prevent that.
    auto win = [&](int a, int b) {
        return windows[CoincidenceCounter::pairIndex(std::min(a, b), std::max(a, b))];
    };
    // Takes the smaller time from the larger, so the order of the arguments does not matter; a
    // distance equal to the window still counts.
    auto close = [&](int a, qint64 ta, int b, qint64 tb) {
        const qint64 d = ta > tb ? ta - tb : tb - ta;
        return d <= win(a, b);
    };
    Counts r;
    for (size_t i = 0; i < events.size(); ++i) {
        const int c = events[i].channel;
        const qint64 t = events[i].timePs;
        ++r.singles[c];
        bool found[4] = {};
        qint64 last[4] = {};
        // Runs from i - 1 down to 0 without the unsigned index wrapping, and not at all for the
        // first event. As events are in time order, the first hit for an input is its latest tag;
        // found keeps older ones from replacing it.
        for (size_t k = i; k-- > 0;) {
            const int j = events[k].channel;
            if (j != c && !found[j]) {
                found[j] = true;
                last[j] = events[k].timePs;
            }
        }
        // Entry c stays false, and last[j] has a meaning only where found[j] is set.
        bool match[4] = {};
        for (int j = 0; j < 4; ++j) {
            if (j == c || !found[j] || !close(c, t, j, last[j]))
                continue;
            match[j] = true;
            ++r.pairs[CoincidenceCounter::pairIndex(std::min(c, j), std::max(c, j))];
            ++r.windowEvents;
        }
        // Both partners must match the new event and also each other. The inputs sum to 6, so 6 -
        // c - a - b is the one left out: for c = 2, a = 0, b = 1 that is 3, giving triple 0.
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                if (a != c && b != c && match[a] && match[b] && close(a, last[a], b, last[b]))
                    ++r.triples[3 - (6 - c - a - b)];
        // The three pairs among the other inputs must all hold; an input not seen yet has no match
        // and rules the quadruple out.
        bool all = true;
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                if (a != c && b != c)
                    all = all && match[a] && match[b] && close(a, last[a], b, last[b]);
        if (all)
            ++r.quadruple;
    }
    return r;
}

// Four inputs with a common correlated part (so groups of every size occur),
// times on a coarse grid so that equal times happen too.
std::vector<Tag> randomStream(std::mt19937_64& rng, int count)
{
    std::exponential_distribution<double> gap(1.0 / 800.0);  // mean 800 ps
    std::uniform_int_distribution<int> input(0, 3);
    std::uniform_int_distribution<int> jitter(0, 6);
    std::vector<Tag> tags;
    qint64 t = 0;
    // A partner may be added in the last round, so the stream can be one tag longer than count.
    while (int(tags.size()) < count) {
        // Rounds down to the 50 ps grid: a gap of 137 becomes 100, and one of 30 becomes 0, which
        // gives two tags equal times.
        t += qint64(gap(rng)) / 50 * 50;
        tags.push_back({input(rng), t});
        // Happens about once in seven rounds. The step of 1 to 3 modulo 4 never lands on the same
        // input: from 3, a step of 3 gives 2. The partner lies 0 to 300 ps later while t stays
        // put, so the next tag can be earlier; the raw stream is not sorted.
        if (jitter(rng) == 0)  // a correlated partner on another input
            tags.push_back({(tags.back().channel + 1 + input(rng) % 3) % 4, t + 50 * jitter(rng)});
    }
    return tags;
}

// Brings the reference's result into the type expectCounts compares against.
Expected asExpected(const Counts& c)
{
    Expected e{};
    std::copy(c.singles, c.singles + 4, e.singles);
    std::copy(c.pairs, c.pairs + 6, e.pairs);
    std::copy(c.triples, c.triples + 4, e.triples);
    e.quadruple = c.quadruple;
    e.windowEvents = c.windowEvents;
    return e;
}

TEST(CoincidenceCounter, AgreesWithPlainReferenceOnRandomStreams)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<qint64> window(0, 3000);
        std::uniform_int_distribution<qint64> offset(-2000, 2000);
        qint64 windows[6];
        // Windows and offsets share the stream's 50 ps grid, so distances exactly equal to a
        // window do occur.
        for (qint64& w : windows)
            w = window(rng) / 50 * 50;
        qint64 offsets[4];
        for (qint64& o : offsets)
            o = offset(rng) / 50 * 50;
        // Counter and reference get the same ordered events, so a difference can only come from
        // the counting rule.
        const std::vector<Tag> events = orderedEvents(randomStream(rng, 4000), offsets);

        CoincidenceCounter counter;
        counter.configure(windows, offsets);
        for (const Tag& e : events)
            counter.addTag(e.channel, e.timePs);
        const Counts want = referenceCounts(events, windows);
        // Without any matching pair, the comparison would hold without testing the rule.
        ASSERT_GT(want.windowEvents, 0u);
        expectCounts(counter.counts, asExpected(want), "seed " + std::to_string(seed));
    }
}

TEST(CoincidenceCounter, AgreesWithLibraryWhereAllWindowsAreEqual)
{
    for (unsigned seed = 11; seed <= 16; ++seed) {
        std::mt19937_64 rng(seed);
        const qint64 w = std::uniform_int_distribution<qint64>(0, 3000)(rng) / 50 * 50;
        // The library call takes a single window, so all six pairs must share it to be comparable.
        const qint64 windows[6] = {w, w, w, w, w, w};
        qint64 offsets[4];
        for (qint64& o : offsets)
            o = std::uniform_int_distribution<qint64>(-2000, 2000)(rng) / 50 * 50;
        const std::vector<Tag> raw = randomStream(rng, 4000);

        CoincidenceCounter counter;
        counter.configure(windows, offsets);
        // The counter needs shifted, ordered events, while the library below gets the raw tags and
        // the offsets separately.
        for (const Tag& e : orderedEvents(raw, offsets))
            counter.addTag(e.channel, e.timePs);

        std::vector<zr_tag> tags;
        for (const Tag& t : raw)
            tags.push_back({uint32_t(t.channel), t.timePs});
        // qint64 and int64_t can be distinct types of equal size, and a pointer to one does not
        // convert to the other, hence the copy.
        const int64_t libOffsets[4] = {offsets[0], offsets[1], offsets[2], offsets[3]};
        qarn_analysis_coincidence_counts lib{};
        ASSERT_EQ(qarn_analysis_count_coincidences(tags.data(), tags.size(), w, libOffsets, 0, &lib), 0);

        const std::string what = "seed " + std::to_string(seed) + ", window " + std::to_string(w);
        // Pairs alone would leave the group counts untested, so each seed must produce at least
        // one quadruple or a triple of either checked kind.
        ASSERT_GT(lib.quadruple + lib.triples[0] + lib.triples[3], 0u) << what;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(counter.counts.singles[i], lib.singles[i]) << what;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(counter.counts.pairs[i], lib.pairs[i]) << what << ": pair " << i;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(counter.counts.triples[i], lib.triples[i]) << what << ": triple " << i;
        EXPECT_EQ(counter.counts.quadruple, lib.quadruple) << what;
    }
}

}  // namespace
}  // namespace qarn::zandrel::gui
