#pragma once
// Software gates on tag time counted on the tally thread over every tag
// (CoincidenceGateCutter there), the closed gates handed to the tab that
// owns the tally. The tab steers it as it would steer its own cutter
// (configure, start, restartCounting, resume, continueAfterPause) and halts
// it when it stops; the steps take effect at the next pass counted, in
// order. Gates published before the latest start, restart or resume are
// never handed out: the tab has moved on from them.

#include "CoincidenceTabEngine.hpp"
#include "StreamTally.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace qarn::zandrel::gui {

class GateTally final : public StreamTally {
public:
    // One closed gate, or a run of `emptyGates` empty ones (values all 0).
    struct Gate {
        CoincidenceCounter::Counts values;
        double gateSeconds = 0.0;
        qint64 startPs = 0;  // offset-adjusted tag time the gate (or run) starts at
        quint64 emptyGates = 0;
        // Tags of the gate (or run) were not counted: the tally thread fell
        // too far behind the capture (see TallyFeed). The counts read low.
        bool lostTags = false;
        // Tag time of the gate that stream breaks lost (between the tag
        // before a break and the first after it): not measured, so the
        // rates divide by the gate less it. 0 for a run of empty gates.
        qint64 lostPs = 0;
    };

    // GUI thread: the steps of the cutter. `inputMask` (bit i: input i)
    // names the inputs counted; `wallClockMs` bounds time jumps as the
    // cutter's does (empty: none).
    void configure(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4], qint64 gateDurationPs,
                   quint8 inputMask = 15, std::function<qint64()> wallClockMs = {});
    void start() { push(Action::start); }
    void restartCounting() { push(Action::restart); }
    void resume() { push(Action::resume); }
    void continueAfterPause() { push(Action::continueAfterPause); }
    // Tags are ignored until the next start, restart, resume or continue.
    void halt() { push(Action::halt); }

    // GUI thread: the gates closed since the last take, oldest first.
    void takeGates(std::vector<Gate>& out);
    // GUI thread: takes the gates closed since the last take into `scratch`
    // and hands each to `publish`, oldest first, leaving `scratch` empty for
    // the next take. Says whether any came.
    template <class Publish>
    bool publishTakenGates(std::vector<Gate>& scratch, Publish&& publish)
    {
        takeGates(scratch);
        if (scratch.empty())
            return false;
        for (const Gate& gate : scratch)
            publish(gate);
        scratch.clear();
        return true;
    }

    // Steps in tag time the capture-side cutter took as discontinuities
    // since its last start.
    quint64 timeJumpsSkipped() const { return timeJumps_.load(std::memory_order_relaxed); }
    // Whether held events were counted early (see CoincidenceGateCutter).
    bool countedEarly() const { return countedEarly_.load(std::memory_order_relaxed); }

    // Tally thread (TallyFeed).
    void countPass(const qarn::timing::TimeTag* tags, std::size_t n) override;

protected:
    void onMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs) override;
    void onStreamBreak(std::int64_t afterPs) override;

private:
    enum class Action { none, start, restart, resume, continueAfterPause, halt };
    struct Step {
        Action action = Action::none;
        bool configures = false;
        qint64 windowsPs[6] = {};
        qint64 offsetsPs[4] = {};
        qint64 gatePs = 1;
        quint8 mask = 15;
        std::function<qint64()> wallClockMs;
        quint64 epoch = 0;
    };
    void push(Action action);
    void applyPending();
    void apply(Step& step);
    void hand(const CoincidenceCounter::Counts& values, double gateSeconds, quint64 empty);

    // Steps from the GUI side in, finished gates out.
    TallyMailbox<Step, Gate> mailbox_;
    quint64 readyEpoch_ = 0;

    // Tally thread side.
    std::vector<Step> applying_;
    CoincidenceGateCutter cutter_;
    bool running_ = false;
    quint8 mask_ = 15;
    quint64 appliedEpoch_ = 0;
    std::vector<Gate> closed_;
    // Breaks whose first tag after has not come yet (raw times), and the
    // stretches of tag time they lost that no handed gate has passed.
    struct Stretch {
        qint64 fromPs;
        qint64 toPs;
    };
    void placeBreaks(const qarn::timing::TimeTag* tags, std::size_t n);
    qint64 takeLost(qint64 fromPs, qint64 toPs);
    std::vector<qint64> breakPlaces_;
    std::vector<Stretch> lost_;
    qint64 gatePs_ = 1;
    std::atomic<quint64> timeJumps_{0};
    std::atomic<bool> countedEarly_{false};
};

}  // namespace qarn::zandrel::gui
