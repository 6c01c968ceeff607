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
    mailbox_.post(std::move(step), false);
}

void WindowCountTally::push(Action action)
{
    Step step;
    step.action = action;
    mailbox_.post(std::move(step), action != Action::halt);
}

void WindowCountTally::takeGates(std::vector<Gate>& out)
{
    mailbox_.takeGates(out);
}

void WindowCountTally::clearLanes()
{
    for (Lane& lane : lanes_) {
        lane.times.clear();
        lane.base = 0;
        lane.counted = 0;
        lane.ordered = true;
    }
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < probeCount_[std::size_t(c)]; ++k)
            probes_[std::size_t(c)][std::size_t(k)].from = 0;
    seenAny_ = false;
    newestRawPs_ = std::numeric_limits<qint64>::min();
    missed_.clear();
}

void WindowCountTally::dropGate()
{
    gateOpen_ = false;
    for (auto& pair : counts_)
        pair.fill(0);
}

void WindowCountTally::buildProbes()
{
    for (int c = 0; c < 4; ++c) {
        int k = 0;
        for (int other = 0; other < 4; ++other) {
            if (other == c)
                continue;
            const int p = kWindowPairOf[c][other];
            if (!s_.pairEnabled[std::size_t(p)])
                continue;
            const int side = c < other ? 0 : 1;  // 0: the taken tag is the pair's input a
            for (int w = 0; w < 2; ++w) {
                const Bounds& bounds = bounds_[std::size_t(p)][std::size_t(w)][std::size_t(side)];
                // The partners taken before a tag are not later than it: a
                // window wholly after the tag reaches none of them (its lags
                // are counted when the partner is taken, from the other side).
                if (!bounds.valid || bounds.loPs > 0)
                    continue;
                Probe& probe = probes_[std::size_t(c)][std::size_t(k++)];
                probe.partner = other;
                probe.pair = p;
                probe.window = w;
                probe.loPs = bounds.loPs;
                probe.hiPs = bounds.hiPs;
                // Any index of the partner's kept times is at or before the
                // first one the new window reaches.
                probe.from = lanes_[std::size_t(other)].base;
            }
        }
        probeCount_[std::size_t(c)] = k;
    }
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
        for (int p = 0; p < kPairs; ++p)
            for (int w = 0; w < 2; ++w) {
                const qint64 c = s_.windowCenterPs[std::size_t(p)][std::size_t(w)];
                const qint64 half = s_.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
                auto& sides = bounds_[std::size_t(p)][std::size_t(w)];
                sides[0] = {clampedSub(c, half), clampedAdd(c, half), half >= 0};
                sides[1] = {clampedSub(clampedSub(0, c), half), clampedAdd(clampedSub(0, c), half), half >= 0};
            }
        buildProbes();
        minOffsetPs_ = *std::min_element(s_.offsetPs.begin(), s_.offsetPs.end());
        maxOffsetPs_ = *std::max_element(s_.offsetPs.begin(), s_.offsetPs.end());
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

void WindowCountTally::onMissed(std::uint64_t, std::int64_t fromPs, std::int64_t toPs)
{
    applyPending();
    if (!running_)
        return;
    // A missed tag's lags reach a window's width beyond it either way.
    const qint64 from = clampedSub(clampedAdd(std::min(fromPs, toPs), minOffsetPs_), reachPs_);
    const qint64 to = clampedAdd(clampedAdd(std::max(fromPs, toPs), maxOffsetPs_), reachPs_);
    if (!missed_.empty() && from <= missed_.back().toPs)
        missed_.back() = {std::min(missed_.back().fromPs, from), std::max(missed_.back().toPs, to)};
    else
        missed_.push_back({from, to});
}

bool WindowCountTally::missedWithin(qint64 fromPs, qint64 toPs)
{
    std::size_t gone = 0;
    while (gone < missed_.size() && missed_[gone].toPs < fromPs)
        ++gone;
    missed_.erase(missed_.begin(), missed_.begin() + std::ptrdiff_t(gone));
    return !missed_.empty() && missed_.front().fromPs < toPs;
}

void WindowCountTally::applyPending()
{
    if (mailbox_.takeSteps(applying_)) {
        for (Step& step : applying_)
            apply(step);
        applying_.clear();
    }
}

void WindowCountTally::countPass(const qarn::timing::TimeTag* tags, std::size_t n)
{
    applyPending();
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
    // Each lane's ready times end where the mark is; the lanes' heads merge
    // in (time, input) order, an exhausted lane's head past every time.
    constexpr qint64 kNone = std::numeric_limits<qint64>::max();
    std::size_t readyEnd[4];
    qint64 head[4];
    for (int c = 0; c < 4; ++c) {
        const Lane& lane = lanes_[std::size_t(c)];
        const auto from = lane.times.begin() + std::ptrdiff_t(lane.counted - lane.base);
        readyEnd[c] = lane.base + std::size_t(std::lower_bound(from, lane.times.end(), mark) - lane.times.begin());
        head[c] = lane.counted < readyEnd[c] ? lane.at(lane.counted) : kNone;
    }
    std::size_t ready = 0;
    for (int c = 0; c < 4; ++c)
        ready += readyEnd[c] - lanes_[std::size_t(c)].counted;
    qint64 last = 0;
    for (std::size_t left = ready; left > 0; --left) {
        // Which input comes next is random: picked without branches, equal
        // times to the lower input.
        const bool second = head[1] < head[0];
        const qint64 low01 = second ? head[1] : head[0];
        const bool fourth = head[3] < head[2];
        const qint64 low23 = fourth ? head[3] : head[2];
        const bool upper = low23 < low01;
        int best = upper ? 2 + int(fourth) : int(second);
        Lane* lane = &lanes_[std::size_t(best)];
        if (lane->counted == readyEnd[best]) [[unlikely]] {
            // An exhausted lane's head (kNone) tied a time of kNone itself.
            best = 0;
            while (lanes_[std::size_t(best)].counted == readyEnd[best])
                ++best;
            lane = &lanes_[std::size_t(best)];
        }
        const qint64 t = head[best];
        take(best, t);
        const std::size_t next = ++lane->counted;
        head[best] = next < readyEnd[best] ? lane->at(next) : kNone;
        last = t;
    }
    if (ready > 0)
        trimHistory(last);
}

void WindowCountTally::take(int channel, qint64 t)
{
    if (t >= gateEndPs_ || !gateOpen_)
        gateStep(t);
    auto& probes = probes_[std::size_t(channel)];
    const int n = probeCount_[std::size_t(channel)];
    for (int k = 0; k < n; ++k) {
        // Lag t_b - t_a in [c - half, c + half]: as input a, the partner
        // u = t_b lies in [t + c - half, t + c + half]; as input b, the
        // partner u = t_a lies in [t - c - half, t - c + half]. Partners
        // are the ones taken before this tag, by index past the lane's base.
        Probe& probe = probes[std::size_t(k)];
        const Lane& partner = lanes_[std::size_t(probe.partner)];
        const qint64* const times = partner.times.data();
        const std::size_t base = partner.base;
        const std::size_t end = partner.counted - base;
        const qint64 lo = clampedAdd(t, probe.loPs);
        // Mostly no partner reaches the window: one look at the newest.
        if (end == probe.from - base || times[end - 1] < lo) {
            probe.from = partner.counted;
            continue;
        }
        std::size_t a = probe.from - base;
        while (times[a] < lo)
            ++a;  // the newest is not below lo
        probe.from = a + base;
        const qint64 hi = clampedAdd(t, probe.hiPs);
        std::size_t b = a;
        while (b < end && times[b] <= hi)
            ++b;
        counts_[std::size_t(probe.pair)][std::size_t(probe.window)] += b - a;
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
    if (!missed_.empty())
        run.lostTags = missedWithin(run.startPs, qint64(quint64(gateStartPs_) + empty * quint64(s_.gatePs)));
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
    if (!missed_.empty())
        gate.lostTags = missedWithin(gateStartPs_, clampedAdd(gateStartPs_, s_.gatePs));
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
    // Pointers into dropped times move to the first kept one (no later
    // window reaches back past it).
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < probeCount_[std::size_t(c)]; ++k) {
            Probe& probe = probes_[std::size_t(c)][std::size_t(k)];
            probe.from = std::max(probe.from, lanes_[std::size_t(probe.partner)].base);
        }
}

void WindowCountTally::handOver()
{
    if (closed_.empty())
        return;
    mailbox_.handGates(appliedEpoch_, closed_);
    closed_.clear();
}

}  // namespace qarn::zandrel::gui
