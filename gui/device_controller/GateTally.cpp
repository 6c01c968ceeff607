#include "GateTally.hpp"

#include <algorithm>
#include <iterator>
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
    std::lock_guard<std::mutex> lock(mutex_);
    step.epoch = epoch_;
    steps_.push_back(std::move(step));
    stepsPending_.store(true, std::memory_order_release);
}

void GateTally::push(Action action)
{
    Step step;
    step.action = action;
    std::lock_guard<std::mutex> lock(mutex_);
    // A fresh start of counting: what was counted before is the tab's past.
    if (action != Action::halt) {
        ++epoch_;
        ready_.clear();
    }
    step.epoch = epoch_;
    steps_.push_back(std::move(step));
    stepsPending_.store(true, std::memory_order_release);
}

void GateTally::takeGates(std::vector<Gate>& out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(ready_);
}

void GateTally::apply(Step& step)
{
    if (step.configures) {
        cutter_.configure(step.windowsPs, step.offsetsPs, step.gatePs);
        cutter_.wallClockMs = std::move(step.wallClockMs);
        mask_ = step.mask;
    }
    switch (step.action) {
    case Action::none:
        break;
    case Action::start:
        cutter_.start();
        running_ = true;
        break;
    case Action::restart:
        cutter_.restartCounting();
        running_ = true;
        break;
    case Action::resume:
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
    closed_.push_back(gate);
}

void GateTally::onMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs)
{
    applyPending();
    if (running_)
        cutter_.noteTagsMissed(count, fromPs, toPs);
}

void GateTally::applyPending()
{
    if (stepsPending_.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            applying_.swap(steps_);
            stepsPending_.store(false, std::memory_order_relaxed);
        }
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
    applyPending();
    if (!running_ || n == 0)
        return;
    cutter_.addTags(tags, n, mask_);
    timeJumps_.store(cutter_.timeJumpsSkipped(), std::memory_order_relaxed);
    countedEarly_.store(cutter_.countedEarly(), std::memory_order_relaxed);
    if (closed_.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (appliedEpoch_ == epoch_)
            ready_.insert(ready_.end(), closed_.begin(), closed_.end());
    }
    closed_.clear();
}

}  // namespace qarn::zandrel::gui
