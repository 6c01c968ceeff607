#include "CoincidenceTabEngine.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// A whole number of 300 MHz cycles within half a picosecond.
bool wholeCycles(qint64 ps)
{
    const double cycles = std::round(double(ps) * 3e8 / 1e12);  // half away from zero
    return std::fabs(double(ps) - cycles * 1e12 / 3e8) <= 0.5;
}

qint64 saturatingAdd(qint64 a, qint64 b, bool* saturated)
{
    qint64 r;
    if (__builtin_add_overflow(a, b, &r)) {
        *saturated = true;
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    *saturated = false;
    return r;
}

}  // namespace

bool coincidenceHardwareSettingsSupported(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4])
{
    for (qint64 w : pairWindowsPs)
        if (w != pairWindowsPs[0])
            return false;  // the instrument has one shared window
    for (qint64 o : offsetsPs) {
        if (o < std::numeric_limits<qint32>::min() || o > std::numeric_limits<qint32>::max())
            return false;
        if (!wholeCycles(o))
            return false;
    }
    return wholeCycles(pairWindowsPs[0]);
}

QString coincidenceHardwareRefusal(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4])
{
    QStringList reasons;
    for (qint64 w : pairWindowsPs)
        if (w != pairWindowsPs[0]) {
            reasons << QCoreApplication::translate("CoincidenceTab", "the instrument has one window for all pairs");
            break;
        }
    for (qint64 w : pairWindowsPs)
        if (!wholeCycles(w)) {
            reasons << QCoreApplication::translate("CoincidenceTab", "the instrument counts coincidences in steps of 3.333 ns (a window of %1 ns "
                                      "is not a whole number of steps)")
                           .arg(double(w) / 1000.0, 0, 'f', 3);
            break;
        }
    for (int i = 0; i < 4; ++i) {
        const qint64 o = offsetsPs[i];
        if (o < std::numeric_limits<qint32>::min() || o > std::numeric_limits<qint32>::max() || !wholeCycles(o)) {
            reasons << QCoreApplication::translate("CoincidenceTab", "the instrument shifts inputs by whole steps of 3.333 ns up to 2.1 ms (the "
                                      "offset of input %1 is %2 ns)")
                           .arg(i + 1)
                           .arg(double(o) / 1000.0, 0, 'f', 3);
            break;
        }
    }
    return reasons.join(QStringLiteral("; "));
}

QStringList coincidenceLogHeader()
{
    return {"sample", "elapsed_s", "gate_s", "window_ns", "ch1",  "ch2",  "ch3",  "ch4",  "c12",  "c13",
            "c14",    "c23",       "c24",    "c34",       "c123", "c124", "c134", "c234", "c1234"};
}

QString lostTagsLogNote(quint64 sample, bool leftOutOfStatistics)
{
    return leftOutOfStatistics
               ? QStringLiteral("sample %1: tags left out before display fall in this gate; its counts read low "
                                "and are left out of the statistics")
                     .arg(sample)
               : QStringLiteral("sample %1: tags left out before display fall in this gate; its counts read low")
                     .arg(sample);
}

quint64 coincidenceRowValue(const CoincidenceCounter::Counts& v, int row)
{
    if (row < 4)
        return v.singles[row];
    if (row < 10)
        return v.pairs[row - 4];
    if (row < 14)
        return v.triples[row - 10];
    return v.quadruple;
}

QStringList coincidenceLogRow(quint64 sample, double elapsedSeconds, double gateSeconds, double windowNs,
                              const CoincidenceCounter::Counts& values)
{
    QStringList row;
    row.reserve(19);
    row << QString::number(sample) << QString::number(elapsedSeconds, 'f', 9)
        << QString::number(gateSeconds, 'f', 9) << QString::number(windowNs, 'f', 6);
    for (int r = 0; r < 15; ++r)
        row << QString::number(coincidenceRowValue(values, r));
    return row;
}

QString coincidenceRateText(double rateHz)
{
    return QString::number(rateHz, 'f', rateHz < 1000.0 ? 1 : 0);
}

CoincidenceCounter::Counts coincidenceDifference(const CoincidenceCounter::Counts& a,
                                                 const CoincidenceCounter::Counts& b)
{
    CoincidenceCounter::Counts d;
    for (int i = 0; i < 4; ++i)
        d.singles[i] = a.singles[i] - b.singles[i];
    for (int i = 0; i < 6; ++i)
        d.pairs[i] = a.pairs[i] - b.pairs[i];
    for (int i = 0; i < 4; ++i)
        d.triples[i] = a.triples[i] - b.triples[i];
    d.quadruple = a.quadruple - b.quadruple;
    d.windowEvents = a.windowEvents - b.windowEvents;
    return d;
}

CoincidenceCounter::Counts coincidenceCountsFromSample(const UiCoincidenceSample& s)
{
    CoincidenceCounter::Counts c;
    for (int i = 0; i < 4 && i < s.singles.size(); ++i)
        c.singles[i] = s.singles[i];
    for (int i = 0; i < 6 && i < s.pairs.size(); ++i)
        c.pairs[i] = s.pairs[i];
    for (int i = 0; i < 4 && i < s.triples.size(); ++i)
        c.triples[i] = s.triples[i];
    c.quadruple = s.quadruple;
    c.windowEvents = s.total;
    return c;
}

void CoincidenceGateCutter::configure(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4],
                                      qint64 gateDurationPs)
{
    qint64 windows[6];
    for (int i = 0; i < 6; ++i)
        windows[i] = std::max<qint64>(pairWindowsPs[i], 0);
    counter_.configure(windows, offsetsPs);
    gateDurationPs_ = std::max<qint64>(gateDurationPs, 1);
}

void CoincidenceGateCutter::start()
{
    gateKeptOverPause_ = false;
    counter_.reset();
    published_ = counter_.counts;
    noGate();
    gateStartPs_ = gateEndPs_ = 0;
    endSaturated_ = false;
    seenAny_ = false;
    countedEarly_ = false;
    tagsLeftOut_ = 0;
    timeJumpsSkipped_ = 0;
    holes_.clear();
    haveLastRaw_ = false;
    publishedLostTags_ = false;
    beginSequence();
    for (Lane& lane : lanes_)
        lane.clear();
}

void CoincidenceGateCutter::restartCounting()
{
    const quint64 leftOut = tagsLeftOut_;
    const quint64 jumps = timeJumpsSkipped_;
    start();
    tagsLeftOut_ = leftOut;
    timeJumpsSkipped_ = jumps;
}

qint64 CoincidenceGateCutter::steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CoincidenceGateCutter::resume()
{
    gateKeptOverPause_ = false;
    published_ = counter_.counts;
    noGate();
    seenAny_ = false;
    for (Lane& lane : lanes_)
        lane.clear();
    beginSequence();
}

void CoincidenceGateCutter::continueAfterPause()
{
    std::size_t limit[4];
    std::size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        Lane& lane = lanes_[i];
        if (!lane.ordered) {
            std::sort(lane.timePs.get() + lane.head, lane.timePs.get() + lane.tail);
            lane.ordered = true;
        }
        limit[i] = lane.pending();
        total += limit[i];
    }
    if (total > 0)
        countMerged<true>(total, limit);
    for (Lane& lane : lanes_)
        lane.clear();
    seenAny_ = false;
    if (gateActive_) {
        gateKeptOverPause_ = true;
        quietFromPs_ = std::numeric_limits<qint64>::max();
        quietUntilPs_ = std::numeric_limits<qint64>::min();
    }
}

void CoincidenceGateCutter::beginSequence()
{
    coveredPs_ = 0;
    sequenceClockPending_ = true;
}

void CoincidenceGateCutter::noteSequenceClock()
{
    // The first tag of a sequence arrived now, so it was stamped before now:
    // every later tag is at most the wall time since then (and the delay of
    // that first tag on its way) ahead of it.
    if (takenAny_ && sequenceClockPending_) {
        sequenceWallStartMs_ = wallClockMs ? wallClockMs() : 0;
        sequenceClockPending_ = false;
    }
}

std::size_t CoincidenceGateCutter::heldEvents() const
{
    std::size_t n = 0;
    for (const Lane& lane : lanes_)
        n += lane.pending();
    return n;
}

void CoincidenceGateCutter::noGate()
{
    gateActive_ = false;
    quietFromPs_ = std::numeric_limits<qint64>::max();
    quietUntilPs_ = std::numeric_limits<qint64>::min();
}

void CoincidenceGateCutter::startGate(qint64 startPs)
{
    gateStartPs_ = startPs;
    gateActive_ = true;
    gateEndPs_ = saturatingAdd(startPs, gateDurationPs_, &endSaturated_);
    // A saturated end never closes; the largest time itself takes the edge
    // path, which counts it the same.
    quietFromPs_ = gateStartPs_;
    quietUntilPs_ = endSaturated_ ? std::numeric_limits<qint64>::max() : gateEndPs_;
}

void CoincidenceGateCutter::noteHole(qint64 rawPs)
{
    qint64 low = counter_.offsetPs[0];
    qint64 high = counter_.offsetPs[0];
    for (const qint64 offset : counter_.offsetPs) {
        low = std::min(low, offset);
        high = std::max(high, offset);
    }
    bool saturated = false;
    const qint64 from = haveLastRaw_ ? saturatingAdd(std::min(lastRawPs_, rawPs), low, &saturated)
                                     : std::numeric_limits<qint64>::min();
    const qint64 to = saturatingAdd(std::max(lastRawPs_, rawPs), high, &saturated);
    if (!holes_.empty() && from <= holes_.back().toPs) {
        holes_.back().fromPs = std::min(holes_.back().fromPs, from);
        holes_.back().toPs = std::max(holes_.back().toPs, to);
    } else {
        holes_.push_back({from, to});
    }
}

void CoincidenceGateCutter::noteTagsMissed(quint64 count, qint64 fromRawPs, qint64 toRawPs)
{
    if (count == 0)
        return;
    tagsLeftOut_ += count;
    const qint64 low = *std::min_element(counter_.offsetPs, counter_.offsetPs + 4);
    const qint64 high = *std::max_element(counter_.offsetPs, counter_.offsetPs + 4);
    bool saturated = false;
    const qint64 from = saturatingAdd(std::min(fromRawPs, toRawPs), low, &saturated);
    const qint64 to = saturatingAdd(std::max(fromRawPs, toRawPs), high, &saturated);
    if (!holes_.empty() && from <= holes_.back().toPs) {
        holes_.back().fromPs = std::min(holes_.back().fromPs, from);
        holes_.back().toPs = std::max(holes_.back().toPs, to);
    } else {
        holes_.push_back({from, to});
    }
}

void CoincidenceGateCutter::markGates(qint64 startPs, quint64 n)
{
    // The gates end at startPs + n x duration, or never when that is beyond
    // the time scale.
    const __int128 endPs = static_cast<__int128>(startPs) + static_cast<__int128>(n) * gateDurationPs_;
    const qint64 end = endPs > std::numeric_limits<qint64>::max() ? std::numeric_limits<qint64>::max()
                                                                   : static_cast<qint64>(endPs);
    publishedLostTags_ = false;
    for (const Hole& hole : holes_)
        if (hole.fromPs < end && hole.toPs >= startPs)
            publishedLostTags_ = true;
    while (!holes_.empty() && holes_.front().toPs < end)
        holes_.pop_front();
}

void CoincidenceGateCutter::publishEmptyGates(quint64 n)
{
    const auto duration = quint64(gateDurationPs_);
    while (n > 0) {
        const qint64 start = gateStartPs_;
        while (!holes_.empty() && holes_.front().toPs < start)
            holes_.pop_front();
        // Gates before the next hole, or else the gates it reaches into.
        quint64 count = n;
        if (!holes_.empty()) {
            const Hole& hole = holes_.front();
            const quint64 before =
                hole.fromPs <= start ? 0 : (quint64(hole.fromPs) - quint64(start)) / duration;
            count = before > 0 ? std::min(n, before)
                               : std::min(n, (quint64(hole.toPs) - quint64(start)) / duration + 1);
        }
        markGates(start, count);
        emptyGatesPublished(count, double(gateDurationPs_) / 1e12);
        const quint64 skipPs = count * duration;  // within the run, fits
        addCovered(skipPs);
        startGate(qint64(quint64(start) + skipPs));
        n -= count;
    }
}

void CoincidenceGateCutter::closeGate()
{
    const CoincidenceCounter::Counts values = coincidenceDifference(counter_.counts, published_);
    published_ = counter_.counts;
    addCovered(quint64(gateDurationPs_));
    markGates(gateStartPs_, 1);
    if (gatePublished)
        gatePublished(values, double(gateDurationPs_) / 1e12);
}

bool CoincidenceGateCutter::emptyGatesPlausible(quint64 empty) const
{
    if (!wallClockMs)
        return true;
    const qint64 wallMs = std::max<qint64>(wallClockMs() - sequenceWallStartMs_, 0);
    const double allowedPs = double(wallMs) * 1e9 * kPlausibleRate + double(kPlausibleSlackPs);
    return double(coveredPs_) + double(empty) * double(gateDurationPs_) <= allowedPs;
}

void CoincidenceGateCutter::countAtGateEdge(qint64 timePs, int channel)
{
    if (std::exchange(gateKeptOverPause_, false)) {
        if (timePs < gateStartPs_) {
            // The resumed capture's time base restarted: a new sequence
            // opens here and the unfinished gate is dropped, as by resume().
            published_ = counter_.counts;
            noGate();
            beginSequence();
            sequenceWallStartMs_ = wallClockMs ? wallClockMs() : 0;
            sequenceClockPending_ = false;
        } else {
            // The clock went on: the gate continues (its quiet span back).
            quietFromPs_ = gateStartPs_;
            quietUntilPs_ = endSaturated_ ? std::numeric_limits<qint64>::max() : gateEndPs_;
        }
    }
    if (!gateActive_) {
        startGate(timePs);
    } else if (timePs < gateStartPs_ && gateStartPs_ - timePs > gateDurationPs_) {
        // The time base went back by more than a gate (a restart): a new
        // segment opens here. What the unfinished gate counted stays in it
        // and is published with the new segment's first gate.
        startGate(timePs);
    }
    if (!endSaturated_ && gateEndPs_ <= timePs) {
        closeGate();
        startGate(gateEndPs_);
        // Every further gate before this event is empty.
        if (!endSaturated_ && gateEndPs_ <= timePs) {
            const quint64 span = quint64(timePs) - quint64(gateStartPs_);
            const quint64 empty = span / quint64(gateDurationPs_);
            if (!emptyGatesPlausible(empty)) {
                // More tag time than the wall clock allows: a jump of the
                // stream's time, not a dark spell. No empty gates for it; the
                // sequence goes on from this event.
                ++timeJumpsSkipped_;
                startGate(timePs);
            } else if (emptyGatesPublished) {
                publishEmptyGates(empty);  // at most the span: fits
            }
        }
        while (!endSaturated_ && gateEndPs_ <= timePs) {
            closeGate();
            startGate(gateEndPs_);
        }
    }
    counter_.addTag(channel, timePs);
}

void CoincidenceGateCutter::Lane::reserve(std::size_t more)
{
    if (tail + more + 1 <= capacity)
        return;
    const std::size_t n = pending();
    if (n + more + 1 > capacity) {
        // Twice the need: what is held between batches varies a little from
        // batch to batch, and room for just the largest need so far would
        // grow again, by a doubling, whenever it is exceeded by a few events.
        const std::size_t grown = std::max(2 * capacity, 2 * (n + more + 1));
        // Cleared, so that its pages are the program's from now on: the
        // lane's end moves through all of its room between compactions, so
        // untouched room would be taken bit by bit later.
        std::unique_ptr<qint64[]> bigger = std::make_unique<qint64[]>(grown);
        std::copy(timePs.get() + head, timePs.get() + tail, bigger.get());
        timePs = std::move(bigger);
        capacity = grown;
    } else {
        std::copy(timePs.get() + head, timePs.get() + tail, timePs.get());
    }
    head = 0;
    tail = n;
}

void CoincidenceGateCutter::Lane::consume(std::size_t n)
{
    head += n;
    if (head == tail)
        head = tail = 0;
}

void CoincidenceGateCutter::reserveLanes(const std::size_t (&perLane)[4])
{
    for (int i = 0; i < 4; ++i)
        lanes_[i].reserve(perLane[i]);
}

std::size_t CoincidenceGateCutter::heldCapacity() const
{
    std::size_t total = 0;
    for (const Lane& lane : lanes_)
        total += lane.capacity;
    return total;
}

void CoincidenceGateCutter::addBatch(const QList<UiTimeTag>& batch, quint8 inputMask)
{
    std::size_t perLane[4] = {};
    for (const UiTimeTag& tag : batch)
        if (tag.channel < 4 && (inputMask & (1u << tag.channel)))
            ++perLane[tag.channel];
    // Each input's share of what the batch's storage can hold: the lanes
    // take their room with the first batch, not step by step with the
    // largest batch so far.
    const auto size = static_cast<std::size_t>(batch.size());
    const auto room = static_cast<std::size_t>(batch.capacity());
    if (size > 0 && room > size)
        for (std::size_t& share : perLane)
            share = (share * room + size - 1) / size;
    reserveLanes(perLane);
    qint64 newest = seenAny_ ? newestRawPs_ : std::numeric_limits<qint64>::min();
    takenAny_ = false;
    quint64 leftOut = 0;
    for (const UiTimeTag& tag : batch) {
        if (tag.tagsLeftOutBefore != 0) {
            leftOut += tag.tagsLeftOutBefore;
            noteHole(tag.timePs);
        }
        haveLastRaw_ = true;
        lastRawPs_ = tag.timePs;
        if (tag.channel < 4 && (inputMask & (1u << tag.channel)))
            takeTag(tag.channel, tag.timePs, newest);
    }
    tagsLeftOut_ += leftOut;
    if (takenAny_) {
        newestRawPs_ = newest;
        seenAny_ = true;
    }
    noteSequenceClock();
    countReady();
}

void CoincidenceGateCutter::addTags(const qarn::timing::TimeTag* tags, std::size_t n, quint8 inputMask)
{
    const auto wanted = [inputMask](int channel) {
        return unsigned(channel) < 4 && (inputMask & (1u << channel)) != 0;
    };
    // Counted in registers: an increment of a counter in memory per tag
    // waits for the previous one whenever two tags share an input.
    std::size_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned channel = tags[i].channel;
        c0 += channel == 0;
        c1 += channel == 1;
        c2 += channel == 2;
        c3 += channel == 3;
    }
    std::size_t perLane[4] = {c0, c1, c2, c3};
    for (int i = 0; i < 4; ++i)
        if (!wanted(i))
            perLane[i] = 0;
    reserveLanes(perLane);
    qint64 newest = seenAny_ ? newestRawPs_ : std::numeric_limits<qint64>::min();
    takenAny_ = false;
    for (std::size_t i = 0; i < n; ++i)
        if (wanted(tags[i].channel))
            takeTag(tags[i].channel, tags[i].time_ps, newest);
    if (takenAny_) {
        newestRawPs_ = newest;
        seenAny_ = true;
    }
    noteSequenceClock();
    countReady();
}

template <bool exhaustive>
void CoincidenceGateCutter::countMerged(std::size_t ready, const std::size_t (&limit)[4])
{
    constexpr qint64 kEnd = std::numeric_limits<qint64>::max();
    const qint64* next[4];
    const qint64* end[4];
    qint64 front[4];
    for (int i = 0; i < 4; ++i) {
        next[i] = lanes_[i].timePs.get() + lanes_[i].head;
        end[i] = next[i] + limit[i];
        // The spare slot makes *next readable at the end of a lane.
        front[i] = next[i] < end[i] ? *next[i] : kEnd;
    }
    for (std::size_t n = 0; n < ready; ++n) {
        int best;
        if constexpr (exhaustive) {
            // A lane's end is not a time: an event may itself be at kEnd.
            best = -1;
            for (int i = 0; i < 4; ++i)
                if (next[i] < end[i] && (best < 0 || front[i] < front[best]))
                    best = i;
        } else {
            // Every event taken is below kEnd, so an ended lane (kEnd) is
            // never chosen; equal times go to the lower input. Written
            // without branches: which input comes next is random.
            const bool second = front[1] < front[0];
            const qint64 low01 = second ? front[1] : front[0];
            const bool fourth = front[3] < front[2];
            const qint64 low23 = fourth ? front[3] : front[2];
            const bool upper = low23 < low01;
            best = upper ? 2 + int(fourth) : int(second);
        }
        const qint64 t = front[best];
        ++next[best];
        front[best] = next[best] < end[best] ? *next[best] : kEnd;
        count(t, best);
    }
    for (int i = 0; i < 4; ++i)
        lanes_[i].consume(std::size_t(next[i] - (lanes_[i].timePs.get() + lanes_[i].head)));
}

void CoincidenceGateCutter::countReady()
{
    std::size_t total = 0;
    for (Lane& lane : lanes_) {
        if (!lane.ordered) {
            std::sort(lane.timePs.get() + lane.head, lane.timePs.get() + lane.tail);
            lane.ordered = true;
        }
        total += lane.pending();
    }
    if (total == 0)
        return;

    // Events before the mark can no longer be preceded by anything to come.
    const qint64 minOffset = *std::min_element(counter_.offsetPs, counter_.offsetPs + 4);
    bool ignored;
    const qint64 mark = saturatingAdd(saturatingAdd(newestRawPs_, minOffset, &ignored), -kStreamSkewPs, &ignored);
    std::size_t limit[4];
    std::size_t ready = 0;
    for (int i = 0; i < 4; ++i) {
        const qint64* first = lanes_[i].timePs.get() + lanes_[i].head;
        limit[i] = std::size_t(std::lower_bound(first, first + lanes_[i].pending(), mark) - first);
        ready += limit[i];
    }
    if (total - ready > kMaxHeldEvents) {
        ready = total - kMaxHeldEvents;
        countedEarly_ = true;
        for (int i = 0; i < 4; ++i)
            limit[i] = lanes_[i].pending();
        countMerged<true>(ready, limit);
        return;
    }
    countMerged<false>(ready, limit);
}

}  // namespace qarn::zandrel::gui
