/*
 * Lets the GUI thread steer gate counting that runs on the tally thread. configure and push post
 * steps into the mailbox; the tally thread applies them in order before it counts a pass or notes
 * missed tags or a break. The cutter's callbacks lead to hand, which adds the start, lost tags and
 * lost time to each gate and collects it in closed_. countPass then gives closed_ to the mailbox
 * for takeGates.
 */
#include "GateTally.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace qarn::zandrel::gui {

void GateTally::configure(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4], qint64 gateDurationPs,
                          quint8 inputMask, std::function<qint64()> wallClockMs)
{
    Step step;
    step.configures = true;
    std::copy(std::begin(pairWindowsPs), std::end(pairWindowsPs), step.windowsPs);
    std::copy(std::begin(offsetsPs), std::end(offsetsPs), step.offsetsPs);
    step.gatePs = gateDurationPs;
    step.mask = inputMask;
    step.wallClockMs = std::move(wallClockMs);
    mailbox_.post(std::move(step), false);
}

void GateTally::push(Action action)
{
    Step step;
    // Halt posts with false, as configure does: stopping is no fresh start, so it does not make
    // the gates closed so far past.
    step.action = action;
    // A fresh start of counting: what was counted before is the tab's past.
    mailbox_.post(std::move(step), action != Action::halt);
}

void GateTally::takeGates(std::vector<Gate>& out)
{
    mailbox_.takeGates(out);
}

void GateTally::apply(Step& step)
{
    if (step.configures) {
        cutter_.configure(step.windowsPs, step.offsetsPs, step.gatePs);
        cutter_.wallClockMs = std::move(step.wallClockMs);
        mask_ = step.mask;
        gatePs_ = std::max<qint64>(step.gatePs, 1);
    }
    switch (step.action) {
    case Action::none:
        break;
    case Action::start:
        // Start and resume forget earlier breaks, so their lost time is not charged to the new
        // gates; restart and continueAfterPause keep both lists.
        breakPlaces_.clear();
        lost_.clear();
        cutter_.start();
        running_ = true;
        break;
    case Action::restart:
        cutter_.restartCounting();
        running_ = true;
        break;
    case Action::resume:
        breakPlaces_.clear();
        lost_.clear();
        cutter_.resume();
        running_ = true;
        break;
    case Action::continueAfterPause:
        cutter_.continueAfterPause();
        running_ = true;
        break;
    case Action::halt:
        running_ = false;
        break;
    }
    appliedEpoch_ = step.epoch;
}

void GateTally::hand(const CoincidenceCounter::Counts& values, double gateSeconds, quint64 empty)
{
    Gate gate;
    gate.values = values;
    gate.gateSeconds = gateSeconds;
    gate.startPs = cutter_.gateStartPs();
    gate.emptyGates = empty;
    gate.lostTags = cutter_.publishedGateLostTags();
    if (!lost_.empty()) {
        // Gates and runs are handed in order: what ends by this one's end is done.
        const quint64 span = quint64(gatePs_) * std::max<quint64>(empty, 1);
        // Comparing with the room left keeps the sum from overflowing. Start 5000, gate 1000 and a
        // run of 3 empty gates give span 3000 and end 8000; a counted gate has empty 0 and spans
        // one gate.
        const qint64 end = span > quint64(std::numeric_limits<qint64>::max() - gate.startPs)
                               ? std::numeric_limits<qint64>::max()
                               : qint64(quint64(gate.startPs) + span);
        // Called for empty runs too, because it also drops the stretches that the run has passed.
        const qint64 lost = takeLost(gate.startPs, end);
        if (empty == 0)
            gate.lostPs = lost;
    }
    closed_.push_back(gate);
}

void GateTally::onMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs)
{
    applyPending();
    if (running_)
        cutter_.noteTagsMissed(count, fromPs, toPs);
}

void GateTally::onStreamBreak(std::int64_t afterPs)
{
    applyPending();
    if (running_)
        breakPlaces_.push_back(afterPs);
}

void GateTally::placeBreaks(const qarn::timing::TimeTag* tags, std::size_t n)
{
    std::size_t kept = 0;
    for (const qint64 place : breakPlaces_) {
        const qarn::timing::TimeTag* const end = tags + n;
        // Strictly later, so a tag at the break's own time lies before it: a break at 1000 with
        // tags 900, 1000 and 1500 loses 1000 to 1500.
        const qarn::timing::TimeTag* first =
            std::find_if(tags, end, [place](const qarn::timing::TimeTag& t) { return t.time_ps > place; });
        if (first == end) {
            breakPlaces_[kept++] = place;  // its first tag is still to come
            continue;
        }
        // A break inside the last stretch widens it, so no time is counted twice: 1000 to 1500,
        // then a break at 1400 with next tag 1600, becomes 1000 to 1600.
        if (!lost_.empty() && place <= lost_.back().toPs)
            lost_.back().toPs = std::max<qint64>(lost_.back().toPs, first->time_ps);
        else
            lost_.push_back({place, first->time_ps});
    }
    breakPlaces_.resize(kept);
}

qint64 GateTally::takeLost(qint64 fromPs, qint64 toPs)
{
    qint64 lost = 0;
    std::size_t done = 0;
    for (const Stretch& s : lost_) {
        // A stretch 80 to 130 gives 20 to the gate 0 to 100 and stays listed, then gives 30 to the
        // gate 100 to 200 and is dropped.
        const qint64 lo = std::max(s.fromPs, fromPs);
        const qint64 hi = std::min(s.toPs, toPs);
        if (hi > lo)
            lost += hi - lo;
        if (s.toPs <= toPs)
            ++done;
    }
    // Stretches are in order: the finished ones lead.
    lost_.erase(lost_.begin(), lost_.begin() + std::ptrdiff_t(done));
    return lost;
}

void GateTally::applyPending()
{
    if (mailbox_.takeSteps(applying_)) {
        if (!cutter_.gatePublished) {
            // Called only inside countPass, on this thread.
            cutter_.gatePublished = [this](const CoincidenceCounter::Counts& v, double s) { hand(v, s, 0); };
            cutter_.emptyGatesPublished = [this](quint64 count, double s) {
                hand(CoincidenceCounter::Counts{}, s, count);
            };
        }
        for (Step& step : applying_)
            apply(step);
        applying_.clear();
    }
}

void GateTally::countPass(const qarn::timing::TimeTag* tags, std::size_t n)
{
    // Comes before the running_ test, or a start could not end a halt here.
    applyPending();
    if (!running_ || n == 0)
        return;
    // Must precede addTags, which can close gates: hand needs the stretches that these tags
    // complete.
    if (!breakPlaces_.empty())
        placeBreaks(tags, n);
    cutter_.addTags(tags, n, mask_);
    timeJumps_.store(cutter_.timeJumpsSkipped(), std::memory_order_relaxed);
    countedEarly_.store(cutter_.countedEarly(), std::memory_order_relaxed);
    if (closed_.empty())
        return;
    mailbox_.handGates(appliedEpoch_, closed_);
    closed_.clear();
}

}  // namespace qarn::zandrel::gui
