/*
 * Cuts a stream of time tags into fixed-length gates and publishes how far the coincidence counts
 * grew in a gate, next to helpers that check settings and format counts for a log. A batch enters
 * through addBatch or addTags, and takeTag applies the input offsets. countReady then has order()
 * sort it with the events held from earlier batches and passes those before a time mark to
 * count(), which closes gates and feeds counter_. The totals in counter_ keep running, so
 * closeGate publishes their difference from the snapshot in published_. Events not yet ready wait
 * in held_.
 */
#include "CoincidenceTabEngine.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

// A whole number of 300 MHz cycles within half a picosecond.
bool wholeCycles(qint64 ps)
{
    const double cycles = std::round(double(ps) * 3e8 / 1e12);  // half away from zero
    // One cycle is 3333.33 ps, so 3333 passes (0.33 off one cycle), while 3334 is 0.67 off and
    // fails.
    return std::fabs(double(ps) - cycles * 1e12 / 3e8) <= 0.5;
}

qint64 saturatingAdd(qint64 a, qint64 b, bool* saturated)
{
    qint64 r;
    if (__builtin_add_overflow(a, b, &r)) {
        *saturated = true;
        // Two numbers overflow only when their signs agree, so the sign of b alone tells which
        // limit was crossed.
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
    // The loop above proved all six windows equal, so checking the first covers them all.
    return wholeCycles(pairWindowsPs[0]);
}

QStringList coincidenceLogHeader()
{
    // The order must match coincidenceLogRow: four leading fields, then the 15 counts in the row
    // order of coincidenceRowValue.
    return {"sample", "elapsed_s", "gate_s", "window_ns", "ch1",  "ch2",  "ch3",  "ch4",  "c12",  "c13",
            "c14",    "c23",       "c24",    "c34",       "c123", "c124", "c134", "c234", "c1234"};
}

// Maps a flat row number to a count: 0-3 singles, 4-9 pairs, 10-13 triples, and from 14 on the
// quadruple. Row 7, for example, is pairs[3], logged under "c23". The row must not be negative.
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
    // One decimal below 1000 and none from there on: 12.34 gives "12.3", 1234.6 gives "1235".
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
    // A list shorter than expected leaves the remaining counts as Counts initialises them; extra
    // entries are ignored.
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
    // At least 1 ps, because count() divides by the gate length and its closing loop would never
    // advance with a length of zero. A gate already open keeps its old end.
    gateDurationPs_ = std::max<qint64>(gateDurationPs, 1);
}

void CoincidenceGateCutter::start()
{
    counter_.reset();
    published_ = counter_.counts;
    gateActive_ = false;
    gateStartPs_ = gateEndPs_ = 0;
    endSaturated_ = false;
    seenAny_ = false;
    countedEarly_ = false;
    tagsLeftOut_ = 0;
    held_.clear();
}

// Unlike start(), this keeps the running totals, tagsLeftOut_ and countedEarly_. Moving published_
// up to the totals means that the tags of the unfinished gate are never published.
void CoincidenceGateCutter::resume()
{
    published_ = counter_.counts;
    gateActive_ = false;
    seenAny_ = false;
    held_.clear();
}

void CoincidenceGateCutter::startGate(qint64 startPs)
{
    gateStartPs_ = startPs;
    gateActive_ = true;
    // When the end saturates, endSaturated_ stops count() from closing this gate, since its true
    // end cannot be represented.
    gateEndPs_ = saturatingAdd(startPs, gateDurationPs_, &endSaturated_);
}

void CoincidenceGateCutter::closeGate()
{
    const CoincidenceCounter::Counts values = coincidenceDifference(counter_.counts, published_);
    // The snapshot moves even when no callback is set; otherwise a callback set later would
    // receive several gates' counts as one.
    published_ = counter_.counts;
    if (gatePublished)
        gatePublished(values, double(gateDurationPs_) / 1e12);
}

void CoincidenceGateCutter::count(const Event& e)
{
    if (!gateActive_) {
        startGate(e.timePs);
    } else if (e.timePs < gateStartPs_ && gateStartPs_ - e.timePs > gateDurationPs_) {
        // The time base went back by more than a gate (a restart): the
        // unfinished gate is dropped as on a resume and a new one opens here.
        published_ = counter_.counts;
        startGate(e.timePs);
    }
    // The end is exclusive: an event exactly at gateEndPs_ belongs to the next gate. Closing comes
    // before addTag so that this event is not counted in the old gate.
    if (!endSaturated_ && gateEndPs_ <= e.timePs) {
        closeGate();
        // The next gate starts where the last one ended, not at the event, so gates follow each
        // other without gaps.
        startGate(gateEndPs_);
        // Every further gate before this event is empty.
        if (!endSaturated_ && gateEndPs_ <= e.timePs && emptyGatesPublished) {
            // Example with a gate length of 100: gate 100-200 is open and an event arrives at 750.
            // The gate is published and the next starts at 200; the span is 550, so 5 empty gates
            // are reported at once and the gate 700-800 opens. Unsigned subtraction keeps the span
            // correct even when the start is negative and the event far positive.
            const quint64 span = quint64(e.timePs) - quint64(gateStartPs_);
            const quint64 empty = span / quint64(gateDurationPs_);
            emptyGatesPublished(empty, double(gateDurationPs_) / 1e12);
            const quint64 skipPs = empty * quint64(gateDurationPs_);  // at most span, fits
            startGate(qint64(quint64(gateStartPs_) + skipPs));
        }
        // Without emptyGatesPublished, this publishes the empty gates one by one with zero counts.
        // After the jump above it finds nothing left to close.
        while (!endSaturated_ && gateEndPs_ <= e.timePs) {
            closeGate();
            startGate(gateEndPs_);
        }
    }
    counter_.addTag(e.channel, e.timePs);
}

void CoincidenceGateCutter::takeTag(int channel, qint64 timePs)
{
    // The channel indexes offsetPs here and lanes_ in order(), so anything outside 0-3 has to be
    // dropped first.
    if (channel < 0 || channel > 3)
        return;
    bool ignored;
    work_.push_back({saturatingAdd(timePs, counter_.offsetPs[channel], &ignored), channel});
    // The newest time is kept without the offset, because countReady adds the smallest offset
    // itself. seenAny_ keeps a value from before start() or resume() out of the maximum.
    newestRawPs_ = seenAny_ ? std::max(newestRawPs_, timePs) : timePs;
    seenAny_ = true;
}

void CoincidenceGateCutter::addBatch(const QList<UiTimeTag>& batch)
{
    work_.clear();
    work_.reserve(held_.size() + std::size_t(batch.size()));
    // Held events already carry their offsets, so they are copied directly; passing them through
    // takeTag would shift them twice.
    work_.insert(work_.end(), held_.begin(), held_.end());
    held_.clear();
    const std::size_t held = work_.size();
    quint64 leftOut = 0;
    for (const UiTimeTag& tag : batch) {
        leftOut += tag.tagsLeftOutBefore;
        takeTag(tag.channel, tag.timePs);
    }
    tagsLeftOut_ += leftOut;
    countReady(held);
}

void CoincidenceGateCutter::addTags(const qarn::timing::TimeTag* tags, std::size_t n)
{
    work_.clear();
    work_.reserve(held_.size() + n);
    work_.insert(work_.end(), held_.begin(), held_.end());
    held_.clear();
    const std::size_t held = work_.size();
    for (std::size_t i = 0; i < n; ++i)
        takeTag(tags[i].channel, tags[i].time_ps);
    countReady(held);
}

void CoincidenceGateCutter::order(std::size_t held)
{
    const auto before = [](const Event& a, const Event& b) {
        // Equal times are ordered by channel, so the result does not depend on the order of
        // arrival.
        return a.timePs != b.timePs ? a.timePs < b.timePs : a.channel < b.channel;
    };
    // Without offsets the stream mostly arrives in order already.
    if (std::is_sorted(work_.begin(), work_.end(), before))
        return;
    // Each input's times only increase, so the new events are four ordered
    // lanes; the held ones are ordered already. Merging them gives the
    // order a full sort would (the order is total on time and input).
    for (auto& lane : lanes_)
        lane.clear();
    for (std::size_t i = held; i < work_.size(); ++i)
        lanes_[work_[i].channel].push_back(work_[i]);
    for (const auto& lane : lanes_) {
        // A merge needs sorted inputs. If a lane runs backwards, as after a restart of the time
        // base, everything is sorted in full instead.
        if (!std::is_sorted(lane.begin(), lane.end(), before)) {
            std::sort(work_.begin(), work_.end(), before);
            return;
        }
    }
    merged_[0].clear();
    std::merge(lanes_[0].begin(), lanes_[0].end(), lanes_[1].begin(), lanes_[1].end(),
               std::back_inserter(merged_[0]), before);
    merged_[1].clear();
    std::merge(lanes_[2].begin(), lanes_[2].end(), lanes_[3].begin(), lanes_[3].end(),
               std::back_inserter(merged_[1]), before);
    // lanes_[0] can be reused as the output because its events are already in merged_[0].
    lanes_[0].clear();
    std::merge(merged_[0].begin(), merged_[0].end(), merged_[1].begin(), merged_[1].end(),
               std::back_inserter(lanes_[0]), before);
    // work_ keeps the held events in front: merge them with the new ones.
    work_.resize(held);
    // The held events are copied out first, since std::merge must not write into its own input.
    merged_[0].assign(work_.begin(), work_.end());
    work_.clear();
    std::merge(merged_[0].begin(), merged_[0].end(), lanes_[0].begin(), lanes_[0].end(), std::back_inserter(work_),
               before);
}

void CoincidenceGateCutter::countReady(std::size_t held)
{
    if (work_.empty())
        return;
    order(held);

    // Events before the mark can no longer be preceded by anything to come.
    const qint64 minOffset = *std::min_element(counter_.offsetPs, counter_.offsetPs + 4);
    bool ignored;
    const qint64 mark = saturatingAdd(saturatingAdd(newestRawPs_, minOffset, &ignored), -kStreamSkewPs, &ignored);
    std::size_t ready = std::size_t(
        std::lower_bound(work_.begin(), work_.end(), mark, [](const Event& e, qint64 m) { return e.timePs < m; })
        - work_.begin());
    // Limits the memory and delay of waiting: the oldest surplus events are counted although an
    // earlier one could still arrive. countedEarly_ records this until the next start().
    if (work_.size() - ready > kMaxHeldEvents) {
        ready = work_.size() - kMaxHeldEvents;
        countedEarly_ = true;
    }
    for (std::size_t i = 0; i < ready; ++i)
        count(work_[i]);
    // The sorted tail waits for a later batch to move the mark; order() relies on it being sorted.
    held_.assign(work_.begin() + std::ptrdiff_t(ready), work_.end());
}

}  // namespace qarn::zandrel::gui
