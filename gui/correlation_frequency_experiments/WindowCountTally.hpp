#pragma once
// The multi-correlation tab's window counts on the tally thread, over
// every tag: per pair (a, b), a < b, the lags t_b - t_a (after the inputs'
// offsets) that fall into window A and window B, cut into gates of tag time
// as the engine cuts them (the first tag opens a gate; a tag at or past the
// gate's end closes it, a silence closes one empty gate per gate length; a
// tag's lags count in the gate it opens or falls in). The histograms may stay
// a sample; these counts are the stream's.
//
// Tags are taken in corrected-time order across passes: each input's times
// only increase, so once every input has been seen past a time less the
// stream's skew and the spread of the offsets, nothing earlier can follow,
// and the tags before that mark are counted; the rest wait for the next
// pass. Each lag is counted once, when the later of its two tags is taken,
// against the partner input's history, which keeps the reach of the widest
// window. The tab steers the tally (configure, start, restartCounting,
// resume) and halts it when it stops; the steps take effect at the next
// pass counted, in order.

#include "StreamTally.hpp"

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace qarn::zandrel::gui {

class WindowCountTally final : public StreamTally {
public:
    static constexpr int kPairs = 6;
    // Inputs may reach the stream this far out of step (ps).
    static constexpr qint64 kStreamSkewPs = 1'000'000;

    using Counts = std::array<std::array<quint64, 2>, kPairs>;  // [pair][window A, B]

    struct Settings {
        std::array<std::array<qint64, 2>, kPairs> windowCenterPs{};
        std::array<std::array<qint64, 2>, kPairs> windowHalfWidthPs{};
        std::array<qint64, 4> offsetPs{};
        std::array<bool, kPairs> pairEnabled{true, true, true, true, true, true};
        qint64 gatePs = 100'000'000'000;  // at least 1
    };

    // One closed gate, or a run of `emptyGates` empty ones (counts all 0).
    struct Gate {
        Counts counts{};
        qint64 startPs = 0;  // corrected tag time the gate (or run) starts at
        qint64 gatePs = 1;
        quint64 emptyGates = 0;
        // Tags that may fall in the gate (or run), or be a partner of its
        // tags, were not counted: the tally thread fell too far behind the
        // capture (see TallyFeed). The counts read low.
        bool lostTags = false;
    };

    // GUI thread.
    void configure(const Settings& settings);
    // Counting starts afresh: no gate, no history.
    void start() { push(Action::start); }
    // The open gate and its counts are dropped; the next tag opens a gate.
    void restartCounting() { push(Action::restart); }
    // As restartCounting, and the inputs' histories go too (a resumed
    // capture's time need not continue the paused one).
    void resume() { push(Action::resume); }
    void halt() { push(Action::halt); }
    // The gates closed since the last take, oldest first.
    void takeGates(std::vector<Gate>& out);

    // Tally thread (TallyFeed).
    void countPass(const qarn::timing::TimeTag* tags, std::size_t n) override;

protected:
    void onMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs) override;

private:
    enum class Action { none, start, restart, resume, halt };
    struct Step {
        Action action = Action::none;
        bool configures = false;
        Settings settings;
        quint64 epoch = 0;
    };
    // One input's corrected times: the ones waiting to be counted, and the
    // counted ones the windows may still reach, in one buffer (absolute
    // indexes, so the window pointers stay valid as the front is dropped).
    struct Lane {
        std::vector<qint64> times;  // [0, size), dropped from the front in blocks
        std::size_t base = 0;       // absolute index of times[0]
        std::size_t counted = 0;    // absolute index of the first waiting time
        bool ordered = true;
        std::size_t end() const { return base + times.size(); }
        qint64 at(std::size_t absolute) const { return times[absolute - base]; }
    };
    void push(Action action);
    void applyPending();
    void apply(Step& step);
    // Whether corrected times [fromPs, toPs) meet a stretch of missed tags;
    // forgets the stretches that end before fromPs.
    bool missedWithin(qint64 fromPs, qint64 toPs);
    void clearLanes();
    void dropGate();
    void countReady();
    // Inlined into the merge, which calls it for every tag.
    [[gnu::always_inline]] inline void take(int channel, qint64 t);
    void gateStep(qint64 t);
    void closeGate();
    void trimHistory(qint64 t);
    void handOver();

    // Steps from the GUI side in, finished gates out.
    TallyMailbox<Step, Gate> mailbox_;

    // Tally thread side.
    std::vector<Step> applying_;
    Settings s_;
    qint64 reachPs_ = 0;      // oldest lag a window reaches back
    qint64 minOffsetPs_ = 0;
    bool running_ = false;
    quint64 appliedEpoch_ = 0;
    std::array<Lane, 4> lanes_;
    bool seenAny_ = false;
    qint64 newestRawPs_ = std::numeric_limits<qint64>::min();
    // Per pair, window and which input of the pair the taken tag is on: the
    // first partner index the window may still reach.
    // The partner's times a window takes, relative to the taken tag's time,
    // per pair, window and side.
    struct Bounds {
        qint64 loPs = 0;
        qint64 hiPs = -1;
        bool valid = false;
    };
    std::array<std::array<std::array<Bounds, 2>, 2>, kPairs> bounds_{};
    // What a tag of an input looks up: per enabled pair with another input
    // and valid window, the partner lane, the window's bounds relative to
    // the tag, and the first partner index the window may still reach (it
    // only moves on: the taken tags' times rise).
    struct Probe {
        int partner = 0;
        int pair = 0;
        int window = 0;
        qint64 loPs = 0;
        qint64 hiPs = -1;
        std::size_t from = 0;  // absolute index in the partner lane
    };
    std::array<std::array<Probe, 6>, 4> probes_{};
    std::array<int, 4> probeCount_{};
    void buildProbes();
    bool gateOpen_ = false;
    qint64 gateStartPs_ = 0;
    qint64 gateEndPs_ = 0;
    Counts counts_{};
    std::vector<Gate> closed_;
    // Corrected tag time (widened by the windows' reach) in which tags were
    // not counted, oldest first.
    struct Missed {
        qint64 fromPs;
        qint64 toPs;
    };
    std::vector<Missed> missed_;
    qint64 maxOffsetPs_ = 0;
};

}  // namespace qarn::zandrel::gui
