// The tallies the capture feeds on its own thread while the tabs take their
// results and steer them on theirs. Fed from a thread of their own, as the
// capture feeds them, while this thread takes the results as the tabs do:
// - window counts of every pair per gate equal a plain count of the lags of
//   the whole stream, whatever the offsets and however passes cut it;
// - software gates equal the coincidence tab's own cutter fed the stream at
//   once;
// - a restart drops what came before it, a halt stops the counting, and the
//   board hands a tally to the capture and takes it back;
// - the tallies' own thread (TallyFeed) counts every pass while it keeps up,
//   a tally counts exactly the passes offered while it is pinned, and when
//   the thread falls too far behind the passes it misses are announced: the
//   gates they touch say so, every other gate stays exact;
// - the time a stream break lost is measured in the gate it falls in, from
//   the place of the break to the first tag after it, however passes cut
//   the stream.
// In the ThreadSanitizer pass.

#include "GateTally.hpp"
#include "StreamTally.hpp"
#include "TallyFeed.hpp"
#include "WindowCountTally.hpp"

#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace qarn::zandrel::gui;
using qarn::timing::TimeTag;

namespace {

// Four inputs at about 5 MHz in all, input 1 echoed on input 2 about 2.5 ns
// later for a third of its tags, each input's times rising; the inputs
// interleaved by time but up to 300 ns out of step in the stream's order.
std::vector<TimeTag> stream(unsigned seed, std::size_t n)
{
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> gap(5e6 / 1e12);
    std::uniform_int_distribution<int> input(0, 3);
    std::normal_distribution<double> jitter(0.0, 40.0);
    std::vector<TimeTag> tags;
    double t = 1e6;
    while (tags.size() < n) {
        t += gap(rng);
        const int c = input(rng);
        tags.push_back(TimeTag{uint8_t(c), qint64(t)});
        if (c == 0 && rng() % 3 == 0)
            tags.push_back(TimeTag{1, qint64(t + 2500 + jitter(rng))});
    }
    // Each input's times rise; the stream's order mixes inputs within 300 ns.
    std::array<int64_t, 4> last{};
    last.fill(std::numeric_limits<int64_t>::min() + 1);
    std::vector<TimeTag> out;
    for (TimeTag tag : tags) {
        tag.time_ps = std::max(tag.time_ps, last[std::size_t(tag.channel)] + 1);
        last[std::size_t(tag.channel)] = tag.time_ps;
        out.push_back(tag);
    }
    std::stable_sort(out.begin(), out.end(), [](const TimeTag& x, const TimeTag& y) {
        return x.time_ps / 300000 < y.time_ps / 300000 ? true
               : x.time_ps / 300000 > y.time_ps / 300000 ? false
                                                          : x.channel > y.channel;
    });
    return out;
}

// Feeds `tags` in passes of random sizes from a thread of its own while
// `poll` runs here; joins when every pass is in.
template <typename Poll>
void feed(StreamTally& tally, const std::vector<TimeTag>& tags, unsigned seed, Poll&& poll)
{
    std::atomic<bool> done{false};
    std::thread capture([&] {
        std::mt19937 rng(seed);
        std::size_t at = 0;
        while (at < tags.size()) {
            const std::size_t n = std::min<std::size_t>(tags.size() - at, 1 + rng() % 5000);
            tally.countPass(tags.data() + at, n);
            at += n;
        }
        done = true;
    });
    while (!done.load())
        poll();
    capture.join();
    poll();
}

// Lags t_b - t_a (corrected) of every pair within each window, per gate of
// the later tag, gates from the first corrected tag.
std::vector<WindowCountTally::Counts> plainWindowCounts(const std::vector<TimeTag>& tags,
                                                         const WindowCountTally::Settings& s)
{
    std::array<std::vector<qint64>, 4> times;
    qint64 first = std::numeric_limits<qint64>::max();
    qint64 lastTime = std::numeric_limits<qint64>::min();
    for (const TimeTag& t : tags) {
        const qint64 c = t.time_ps + s.offsetPs[std::size_t(t.channel)];
        times[std::size_t(t.channel)].push_back(c);
        first = std::min(first, c);
        lastTime = std::max(lastTime, c);
    }
    for (auto& v : times)
        std::sort(v.begin(), v.end());
    const std::size_t gates = std::size_t((lastTime - first) / s.gatePs);
    std::vector<WindowCountTally::Counts> out(gates);
    const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int p = 0; p < 6; ++p) {
        if (!s.pairEnabled[std::size_t(p)])
            continue;
        const auto& ta = times[std::size_t(pairs[p][0])];
        for (const qint64 u : times[std::size_t(pairs[p][1])])
            for (int w = 0; w < 2; ++w) {
                const qint64 lo = s.windowCenterPs[std::size_t(p)][std::size_t(w)] -
                                  s.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
                const qint64 hi = s.windowCenterPs[std::size_t(p)][std::size_t(w)] +
                                  s.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
                for (auto it = std::lower_bound(ta.begin(), ta.end(), u - hi); it != ta.end() && *it <= u - lo;
                     ++it) {
                    const std::size_t g = std::size_t((std::max(*it, u) - first) / s.gatePs);
                    if (g < gates)
                        ++out[g][std::size_t(p)][std::size_t(w)];
                }
            }
    }
    return out;
}

// Gates as a list of per-gate counts (empty runs written out).
std::vector<WindowCountTally::Counts> expand(const std::vector<WindowCountTally::Gate>& gates)
{
    std::vector<WindowCountTally::Counts> out;
    for (const auto& g : gates) {
        if (g.emptyGates > 0)
            out.insert(out.end(), g.emptyGates, WindowCountTally::Counts{});
        else
            out.push_back(g.counts);
    }
    return out;
}

// Counts the tags it is fed (any thread may read).
class TagCount final : public StreamTally {
public:
    std::atomic<std::uint64_t> tags{0};
    void countPass(const TimeTag*, std::size_t n) override { tags.fetch_add(n); }
};

}  // namespace

class StreamTallyThreads : public QObject {
    Q_OBJECT

private slots:
    void windowCountsEqualThePlainCountOfTheWholeStream_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("offsets");
        QTest::addColumn<qint64>("gatePs");
        QTest::newRow("no offsets, 20 us gates") << 1u << false << qint64(20'000'000);
        QTest::newRow("offsets, 20 us gates") << 2u << true << qint64(20'000'000);
        // Gates short against the gaps: runs of empty gates.
        QTest::newRow("offsets, 50 ns gates") << 3u << true << qint64(50'000);
    }
    void windowCountsEqualThePlainCountOfTheWholeStream()
    {
        QFETCH(unsigned, seed);
        QFETCH(bool, offsets);
        QFETCH(qint64, gatePs);
        const std::vector<TimeTag> tags = stream(seed, 400000);
        WindowCountTally::Settings s;
        std::mt19937 rng(seed);
        for (int p = 0; p < 6; ++p) {
            s.windowCenterPs[std::size_t(p)] = {2500, qint64(rng() % 10000) - 5000};
            s.windowHalfWidthPs[std::size_t(p)] = {500, qint64(100 + rng() % 2000)};
        }
        s.pairEnabled[4] = false;
        if (offsets) {
            // Input 2's offset moves the echoes to lag 0.
            s.offsetPs = {0, -2500, 1200, 700};
            s.windowCenterPs[0][0] = 0;
        }
        s.gatePs = gatePs;
        WindowCountTally tally;
        tally.configure(s);
        tally.start();
        std::vector<WindowCountTally::Gate> taken, part;
        feed(tally, tags, seed, [&] {
            tally.takeGates(part);
            taken.insert(taken.end(), part.begin(), part.end());
        });
        const auto got = expand(taken);
        const auto expected = plainWindowCounts(tags, s);
        // Only the last gates may still be open (tags within the stream's skew wait).
        QVERIFY2(got.size() <= expected.size() && got.size() + 1 + 2'000'000 / gatePs >= expected.size(),
                 qPrintable(QString("%1 gates, %2 in the stream").arg(got.size()).arg(expected.size())));
        quint64 pairsSeen = 0;
        for (std::size_t g = 0; g < got.size(); ++g) {
            for (int p = 0; p < 6; ++p)
                for (int w = 0; w < 2; ++w)
                    if (got[g][std::size_t(p)][std::size_t(w)] != expected[g][std::size_t(p)][std::size_t(w)])
                        QFAIL(qPrintable(QString("gate %1 pair %2 window %3: %4, the stream %5")
                                             .arg(g)
                                             .arg(p)
                                             .arg(w)
                                             .arg(got[g][std::size_t(p)][std::size_t(w)])
                                             .arg(expected[g][std::size_t(p)][std::size_t(w)])));
            pairsSeen += got[g][0][0];
        }
        QVERIFY(pairsSeen > 10000);  // the echoes were found
    }

    void softwareGatesEqualTheTabsOwnCutter()
    {
        const std::vector<TimeTag> tags = stream(7, 300000);
        const qint64 windows[6] = {1000, 1000, 1000, 3000, 1000, 1000};
        const qint64 offsets[4] = {0, -2500, 0, 400};
        const qint64 gatePs = 5'000'000;
        CoincidenceGateCutter local;
        std::vector<CoincidenceCounter::Counts> expected;
        local.gatePublished = [&](const CoincidenceCounter::Counts& v, double) { expected.push_back(v); };
        local.emptyGatesPublished = [&](quint64 n, double) {
            expected.insert(expected.end(), n, CoincidenceCounter::Counts{});
        };
        local.configure(windows, offsets, gatePs);
        local.start();
        local.addTags(tags.data(), tags.size(), 0b1011);

        GateTally tally;
        tally.configure(windows, offsets, gatePs, 0b1011);
        tally.start();
        std::vector<CoincidenceCounter::Counts> got;
        std::vector<GateTally::Gate> part;
        feed(tally, tags, 7, [&] {
            tally.takeGates(part);
            for (const auto& g : part)
                got.insert(got.end(), g.emptyGates > 0 ? g.emptyGates : 1, g.values);
        });
        QVERIFY(got.size() > 100);
        QVERIFY(got.size() <= expected.size() && got.size() + 1 >= expected.size());
        for (std::size_t g = 0; g < got.size(); ++g) {
            QCOMPARE(got[g].singles[2], quint64(0));  // input 3 is not counted
            QVERIFY2(std::equal(std::begin(got[g].pairs), std::end(got[g].pairs), std::begin(expected[g].pairs)) &&
                         std::equal(std::begin(got[g].singles), std::end(got[g].singles),
                                    std::begin(expected[g].singles)),
                     qPrintable(QString("gate %1 differs").arg(g)));
        }
    }

    void aRestartDropsWhatCameBeforeAndAHaltStopsCounting()
    {
        const std::vector<TimeTag> tags = stream(11, 100000);
        const std::size_t half = tags.size() / 2;
        WindowCountTally::Settings s;
        s.gatePs = 1'000'000;
        WindowCountTally tally;
        tally.configure(s);
        tally.start();
        tally.countPass(tags.data(), half);
        // The tab restarts: gates of before are never handed out.
        tally.restartCounting();
        std::vector<WindowCountTally::Gate> gates;
        tally.takeGates(gates);
        QVERIFY(gates.empty());
        tally.countPass(tags.data() + half, tags.size() - half);
        tally.takeGates(gates);
        QVERIFY(!gates.empty());
        // The first gate after the restart opens at a tag of the second half.
        QVERIFY(gates.front().startPs >= tags[half].time_ps - WindowCountTally::kStreamSkewPs - 1'000'000);
        tally.halt();
        tally.countPass(tags.data(), half);
        tally.takeGates(gates);
        QVERIFY(gates.empty());

        // The board: attached tallies are what a capture feeds.
        qarn::zandrel::gui::StreamTallies board;
        auto shared = std::make_shared<WindowCountTally>();
        QVERIFY(!shared->attached());
        board.attach(shared);
        board.attach(shared);
        QCOMPARE(board.size(), std::size_t(1));
        QVERIFY(shared->attached());
        std::vector<std::shared_ptr<StreamTally>> local;
        std::uint64_t seen = 0;
        board.refresh(local, seen);
        QCOMPARE(local.size(), std::size_t(1));
        board.detach(shared.get());
        QVERIFY(!shared->attached());
        board.refresh(local, seen);
        QVERIFY(local.empty());
    }

    void theFeedCountsEveryPassOrSaysWhichGatesMissTags_data()
    {
        QTest::addColumn<bool>("fallsBehind");
        QTest::newRow("keeps up") << false;
        QTest::newRow("falls behind") << true;
    }
    void theFeedCountsEveryPassOrSaysWhichGatesMissTags()
    {
        QFETCH(bool, fallsBehind);
        const std::vector<TimeTag> tags = stream(13, 300000);
        const qint64 gatePs = 1'000'000'000;  // 1 ms: about 6,500 tags a gate
        const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
        const qint64 offsets[4] = {0, -2500, 0, 0};
        CoincidenceGateCutter local;
        std::vector<CoincidenceCounter::Counts> expectedGates;
        local.gatePublished = [&](const CoincidenceCounter::Counts& v, double) { expectedGates.push_back(v); };
        local.emptyGatesPublished = [&](quint64 n, double) {
            expectedGates.insert(expectedGates.end(), n, CoincidenceCounter::Counts{});
        };
        local.configure(windows, offsets, gatePs);
        local.start();
        local.addTags(tags.data(), tags.size());
        WindowCountTally::Settings s;
        s.offsetPs = {0, -2500, 0, 0};
        s.gatePs = gatePs;
        const auto expectedWindows = plainWindowCounts(tags, s);

        StreamTallies board;
        auto gates = std::make_shared<GateTally>();
        gates->configure(windows, offsets, gatePs);
        gates->start();
        auto counts = std::make_shared<WindowCountTally>();
        counts->configure(s);
        counts->start();
        auto counted = std::make_shared<TagCount>();
        board.attach(gates);
        board.attach(counts);
        board.attach(counted);

        // Falling behind: the tally thread stalls on its first pass until a
        // third of the stream is offered, with room for 20,000 tags waiting.
        TallyFeed feed(board, fallsBehind ? 20000 : TallyFeed::kMaxQueuedTags);
        std::atomic<bool> stall{fallsBehind};
        feed.beforeCount = [&stall] {
            while (stall.load())
                std::this_thread::yield();
        };
        auto late = std::make_shared<TagCount>();
        std::uint64_t offeredLate = 0;
        std::mt19937 rng(13);
        std::size_t at = 0;
        while (at < tags.size()) {
            const std::size_t n = std::min<std::size_t>(tags.size() - at, 1 + rng() % 3000);
            if (at >= tags.size() / 3 && stall.load())
                stall = false;
            if (fallsBehind && !stall.load()) {
                // From here the stream comes no faster than it is counted
                // (as at a rate the thread keeps up with): nothing more is
                // missed, however busy the machine.
                while (counted->tags.load() + feed.tagsMissed() + 10000 < at)
                    std::this_thread::yield();
            }
            if (at >= tags.size() / 2 && !late->attached())
                board.attach(late);
            if (late->attached())
                offeredLate += n;
            feed.offer(tags.data() + at, n);
            at += n;
        }
        feed.finish();
        QCOMPARE(counted->tags.load() + feed.tagsMissed(), std::uint64_t(tags.size()));
        QCOMPARE(gates->tagsNotCounted(), feed.tagsMissed());
        QCOMPARE(late->tags.load(), offeredLate);  // only what was offered while pinned
        if (!fallsBehind)
            QCOMPARE(feed.tagsMissed(), std::uint64_t(0));
        else
            QVERIFY(feed.tagsMissed() > tags.size() / 5);

        std::vector<GateTally::Gate> got;
        gates->takeGates(got);
        std::size_t g = 0, flagged = 0, exactAfterFlagged = 0;
        for (const GateTally::Gate& gate : got)
            for (quint64 k = 0; k < std::max<quint64>(gate.emptyGates, 1); ++k, ++g) {
                QVERIFY(g < expectedGates.size());
                if (gate.lostTags) {
                    ++flagged;
                    continue;
                }
                exactAfterFlagged += flagged > 0;
                const CoincidenceCounter::Counts& e = expectedGates[g];
                QVERIFY2(std::equal(std::begin(gate.values.pairs), std::end(gate.values.pairs), std::begin(e.pairs)) &&
                             std::equal(std::begin(gate.values.singles), std::end(gate.values.singles),
                                        std::begin(e.singles)),
                         qPrintable(QString("gate %1 differs").arg(g)));
            }
        QVERIFY(g + 1 >= expectedGates.size());
        QCOMPARE(flagged > 0, fallsBehind);
        if (fallsBehind)
            QVERIFY(exactAfterFlagged > 5);  // exact again once the thread caught up

        std::vector<WindowCountTally::Gate> windowGates;
        counts->takeGates(windowGates);
        std::size_t w = 0, windowFlagged = 0;
        for (const WindowCountTally::Gate& gate : windowGates)
            for (quint64 k = 0; k < std::max<quint64>(gate.emptyGates, 1); ++k, ++w) {
                QVERIFY(w < expectedWindows.size());
                if (gate.lostTags) {
                    ++windowFlagged;
                    continue;
                }
                QVERIFY2(gate.counts == expectedWindows[w], qPrintable(QString("window gate %1 differs").arg(w)));
            }
        QVERIFY(w + 3 >= expectedWindows.size());
        QCOMPARE(windowFlagged > 0, fallsBehind);
    }

    void aBreakTakesItsLostTimeOutOfTheGatesItFallsIn_data()
    {
        QTest::addColumn<qint64>("placePs");
        QTest::addColumn<qint64>("resumePs");
        QTest::addColumn<bool>("emptyPassBetween");
        // Gates of 1 ms from 1 us on; tags every 10 us.
        QTest::newRow("inside a gate") << qint64(2'301'000'000) << qint64(2'751'000'000) << false;
        QTest::newRow("across a gate's end") << qint64(3'801'000'000) << qint64(4'201'000'000) << false;
        QTest::newRow("first tag after it a pass later") << qint64(5'001'000'000) << qint64(5'101'000'000) << true;
    }
    void aBreakTakesItsLostTimeOutOfTheGatesItFallsIn()
    {
        QFETCH(qint64, placePs);
        QFETCH(qint64, resumePs);
        QFETCH(bool, emptyPassBetween);
        std::vector<TimeTag> before, after;
        for (qint64 t = 1'000'000; t < 12'000'000'000; t += 10'000'000)
            if (t <= placePs)
                before.push_back(TimeTag{0, t});
            else if (t >= resumePs)
                after.push_back(TimeTag{0, t});
        const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
        const qint64 offsets[4] = {0, 0, 0, 0};
        const qint64 gatePs = 1'000'000'000;
        auto tally = std::make_shared<GateTally>();
        tally->configure(windows, offsets, gatePs);
        tally->start();
        StreamTallies board;
        board.attach(tally);
        {
            TallyFeed feed(board);
            feed.offer(before.data(), before.size());
            feed.noteStreamBreak(placePs);
            if (emptyPassBetween)
                feed.offer(nullptr, 0);
            feed.offer(after.data(), after.size());
        }
        std::vector<GateTally::Gate> gates;
        tally->takeGates(gates);
        QVERIFY(gates.size() >= 10);
        qint64 lostSum = 0;
        for (const GateTally::Gate& gate : gates) {
            QCOMPARE(gate.emptyGates, quint64(0));
            const qint64 from = std::max(gate.startPs, placePs);
            const qint64 to = std::min(gate.startPs + gatePs, resumePs);
            QCOMPARE(gate.lostPs, std::max<qint64>(to - from, 0));
            lostSum += gate.lostPs;
        }
        QCOMPARE(lostSum, resumePs - placePs);
    }
};

QTEST_GUILESS_MAIN(StreamTallyThreads)
#include "test_stream_tallies.moc"
