#include "WindowCountTally.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

qint64 clampedAdd(qint64 a, qint64 b)
{
    qint64 r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return r;
}

qint64 clampedSub(qint64 a, qint64 b)
{
    qint64 r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return r;
}

// Pair number of inputs a < b, in the order (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
constexpr int kWindowPairOf[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};

}  // namespace

void WindowCountTally::configure(const Settings& settings)
{
    Step step;
    step.configures = true;
    step.settings = settings;
    std::lock_guard<std::mutex> lock(mutex_);
    step.epoch = epoch_;
    steps_.push_back(std::move(step));
    stepsPending_.store(true, std::memory_order_release);
}

void WindowCountTally::push(Action action)
{
    Step step;
    step.action = action;
    std::lock_guard<std::mutex> lock(mutex_);
    if (action != Action::halt) {
        ++epoch_;
        ready_.clear();
    }
    step.epoch = epoch_;
    steps_.push_back(std::move(step));
    stepsPending_.store(true, std::memory_order_release);
}

void WindowCountTally::takeGates(std::vector<Gate>& out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(ready_);
}

void WindowCountTally::clearLanes()
{
    for (Lane& lane : lanes_) {
        lane.times.clear();
        lane.base = 0;
        lane.counted = 0;
        lane.ordered = true;
    }
    for (auto& pair : from_)
        for (auto& window : pair)
            window.fill(0);
    for (auto& pair : to_)
        for (auto& window : pair)
            window.fill(0);
    seenAny_ = false;
    newestRawPs_ = std::numeric_limits<qint64>::min();
}

void WindowCountTally::dropGate()
{
    gateOpen_ = false;
    for (auto& pair : counts_)
        pair.fill(0);
}

void WindowCountTally::apply(Step& step)
{
    if (step.configures) {
        const bool offsetsChanged = step.settings.offsetPs != s_.offsetPs;
        s_ = step.settings;
        s_.gatePs = std::max<qint64>(s_.gatePs, 1);
        reachPs_ = 0;
        for (int p = 0; p < kPairs; ++p) {
            if (!s_.pairEnabled[std::size_t(p)])
                continue;
            for (int w = 0; w < 2; ++w) {
                const qint64 c = s_.windowCenterPs[std::size_t(p)][std::size_t(w)];
                const qint64 half = s_.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
                reachPs_ = std::max({reachPs_, std::abs(clampedSub(c, half)), std::abs(clampedAdd(c, half))});
            }
        }
        minOffsetPs_ = *std::min_element(s_.offsetPs.begin(), s_.offsetPs.end());
        // Times taken with other offsets are no partners of the new ones.
        if (offsetsChanged)
            clearLanes();
    }
    switch (step.action) {
    case Action::none:
        break;
    case Action::start:
    case Action::resume:
        clearLanes();
        dropGate();
        running_ = true;
        break;
    case Action::restart:
        dropGate();
        running_ = true;
        break;
    case Action::halt:
        running_ = false;
        break;
    }
    appliedEpoch_ = step.epoch;
}

void WindowCountTally::countPass(const qarn::timing::TimeTag* tags, std::size_t n)
{
    if (stepsPending_.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            applying_.swap(steps_);
            stepsPending_.store(false, std::memory_order_relaxed);
        }
        for (Step& step : applying_)
            apply(step);
        applying_.clear();
    }
    if (!running_ || n == 0)
        return;
    for (std::size_t i = 0; i < n; ++i) {
        const int channel = tags[i].channel;
        if (unsigned(channel) > 3)
            continue;
        const qint64 raw = tags[i].time_ps;
        Lane& lane = lanes_[std::size_t(channel)];
        const qint64 t = clampedAdd(raw, s_.offsetPs[std::size_t(channel)]);
        if (!lane.times.empty() && t < lane.times.back())
            lane.ordered = false;
        lane.times.push_back(t);
        newestRawPs_ = seenAny_ ? std::max(newestRawPs_, raw) : raw;
        seenAny_ = true;
    }
    countReady();
    handOver();
}

void WindowCountTally::countReady()
{
    if (!seenAny_)
        return;
    // No later pass brings a corrected time before this mark.
    const qint64 mark = clampedSub(clampedAdd(newestRawPs_, minOffsetPs_), kStreamSkewPs);
    for (Lane& lane : lanes_) {
        if (!lane.ordered) {
            std::sort(lane.times.begin() + std::ptrdiff_t(lane.counted - lane.base), lane.times.end());
            lane.ordered = true;
        }
    }
    bool took = false;
    qint64 last = 0;
    for (;;) {
        int best = -1;
        qint64 bestT = 0;
        for (int c = 0; c < 4; ++c) {
            const Lane& lane = lanes_[std::size_t(c)];
            if (lane.counted == lane.end())
                continue;
            const qint64 t = lane.at(lane.counted);
            if (t < mark && (best < 0 || t < bestT)) {
                best = c;
                bestT = t;
            }
        }
        if (best < 0)
            break;
        take(best, bestT);
        ++lanes_[std::size_t(best)].counted;
        took = true;
        last = bestT;
    }
    if (took)
        trimHistory(last);
}

void WindowCountTally::take(int channel, qint64 t)
{
    gateStep(t);
    for (int other = 0; other < 4; ++other) {
        if (other == channel)
            continue;
        const int p = kWindowPairOf[channel][other];
        if (!s_.pairEnabled[std::size_t(p)])
            continue;
        const bool first = channel < other;  // the taken tag is the pair's input a
        const Lane& partner = lanes_[std::size_t(other)];
        const std::size_t end = partner.counted;  // partners taken before this tag
        for (int w = 0; w < 2; ++w) {
            const qint64 c = s_.windowCenterPs[std::size_t(p)][std::size_t(w)];
            const qint64 half = s_.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
            // Lag t_b - t_a in [c - half, c + half]: as input a, the partner
            // u = t_b lies in [t + c - half, t + c + half]; as input b, the
            // partner u = t_a lies in [t - c - half, t - c + half].
            const qint64 lo = first ? clampedAdd(t, clampedSub(c, half)) : clampedSub(t, clampedAdd(c, half));
            const qint64 hi = first ? clampedAdd(t, clampedAdd(c, half)) : clampedSub(t, clampedSub(c, half));
            if (lo > hi)
                continue;
            std::size_t& a = from_[std::size_t(p)][std::size_t(w)][first ? 0 : 1];
            std::size_t& b = to_[std::size_t(p)][std::size_t(w)][first ? 0 : 1];
            a = std::max(a, partner.base);
            while (a < end && partner.at(a) < lo)
                ++a;
            b = std::max({b, a, partner.base});
            while (b < end && partner.at(b) <= hi)
                ++b;
            counts_[std::size_t(p)][std::size_t(w)] += b - a;
        }
    }
}

void WindowCountTally::gateStep(qint64 t)
{
    if (!gateOpen_) {
        gateOpen_ = true;
        gateStartPs_ = t;
        gateEndPs_ = clampedAdd(t, s_.gatePs);
        return;
    }
    if (gateEndPs_ > t)
        return;
    closeGate();
    gateStartPs_ = gateEndPs_;
    gateEndPs_ = clampedAdd(gateStartPs_, s_.gatePs);
    if (gateEndPs_ > t)
        return;
    // A silence: every further gate up to t is empty; one record for them.
    const quint64 empty = (quint64(t) - quint64(gateStartPs_)) / quint64(s_.gatePs);
    if (empty == 0)
        return;
    Gate run;
    run.startPs = gateStartPs_;
    run.gatePs = s_.gatePs;
    run.emptyGates = empty;
    closed_.push_back(run);
    gateStartPs_ = qint64(quint64(gateStartPs_) + empty * quint64(s_.gatePs));
    gateEndPs_ = clampedAdd(gateStartPs_, s_.gatePs);
}

void WindowCountTally::closeGate()
{
    Gate gate;
    gate.counts = counts_;
    gate.startPs = gateStartPs_;
    gate.gatePs = s_.gatePs;
    closed_.push_back(gate);
    for (auto& pair : counts_)
        pair.fill(0);
}

void WindowCountTally::trimHistory(qint64 t)
{
    // No later tag's window reaches a time before this.
    const qint64 cut = clampedSub(clampedSub(t, reachPs_), 1);
    for (Lane& lane : lanes_) {
        const std::size_t countedHere = lane.counted - lane.base;
        // Dropped in blocks, so the moves cost a constant per tag.
        if (countedHere < 4096 || countedHere < lane.times.size() / 2)
            continue;
        const auto until = std::lower_bound(lane.times.begin(), lane.times.begin() + std::ptrdiff_t(countedHere), cut);
        const std::size_t k = std::size_t(until - lane.times.begin());
        if (k < countedHere / 2)
            continue;
        lane.times.erase(lane.times.begin(), until);
        lane.base += k;
    }
}

void WindowCountTally::handOver()
{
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
