#pragma once

// The coincidence tab's counting side as plain code, without widgets: the
// rule for what the instrument's engine can express, software gates cut on
// tag time across batches, hardware samples as gates, and the log row texts.

#include "CoincidenceCounter.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/types.hpp>

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

namespace qarn::zandrel::gui {

// True when the instrument's single shared window and its whole-cycle,
// 32-bit offsets can express these settings (windows and offsets in ps).
bool coincidenceHardwareSettingsSupported(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4]);

// Why the instrument's engine cannot express these settings, as a clause
// for the user ("the instrument counts coincidences in steps of 3.333 ns
// ..."); empty when coincidenceHardwareSettingsSupported() holds.
QString coincidenceHardwareRefusal(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4]);

// Whether a run needs the tag stream: the software engine was chosen, or the
// hardware engine cannot express the settings.
inline bool coincidenceRequiresTagStreaming(bool softwareSelected, bool hardwareSupported)
{
    return softwareSelected || !hardwareSupported;
}

// The 19 column names of the measurement log.
QStringList coincidenceLogHeader();

// One log row: sample number, elapsed and gate seconds (9 decimals), the
// shared window in ns (6 decimals), then the fifteen table values.
QStringList coincidenceLogRow(quint64 sample, double elapsedSeconds, double gateSeconds, double windowNs,
                              const CoincidenceCounter::Counts& values);

// The log's note (a comment line, without its "# ") before the row of gate
// `sample` when the capture left tags out within it; `leftOutOfStatistics`
// says the tab keeps that gate out of its statistics.
QString lostTagsLogNote(quint64 sample, bool leftOutOfStatistics);

// A rate for the table: 1 decimal below 1000 Hz, none from 1000 Hz on.
QString coincidenceRateText(double rateHz);

// Table row r (0..14) of a gate's values: singles, pairs, triples, quadruple.
quint64 coincidenceRowValue(const CoincidenceCounter::Counts& values, int row);

// Field-by-field difference of two cumulative snapshots.
CoincidenceCounter::Counts coincidenceDifference(const CoincidenceCounter::Counts& later,
                                                 const CoincidenceCounter::Counts& earlier);

// A hardware sample as one gate's values (missing entries 0; the
// instrument's total goes to windowEvents).
CoincidenceCounter::Counts coincidenceCountsFromSample(const UiCoincidenceSample& sample);

// Software gates on offset-adjusted tag time. Events are counted in time
// order across batches (equal times by input number): each input's times
// only increase, so no later batch brings an event earlier than the newest
// tag time seen plus the smallest offset, less kStreamSkewPs for inputs
// that reach the stream out of step. Events at or after that mark are held
// for the next batch. Gates are back-to-back and half-open; every closed
// gate goes to gatePublished.
//
// Time jumps: the tags of a live stream cannot run ahead of the wall
// clock. With wallClockMs set, the gates of a sequence (from its first tag
// after start(), resume() or restartCounting()) may cover at most
// kPlausibleRate times the wall time since that tag arrived, plus
// kPlausibleSlackPs (the first tags' way here, the instrument's clock a
// little fast). A step in tag time whose empty gates would go beyond that
// is a discontinuity of the stream (bytes lost on the link, a decoder that
// locked again on a wrong time), not a dark spell: its empty gates are not
// made, the gate that was open closes as usual, a new gate opens at the
// event, and timeJumpsSkipped() counts it. A genuine dark spell arrives
// over as much wall time and keeps every empty gate.
class CoincidenceGateCutter {
public:
    // Inputs may reach the stream this far out of step (ps).
    static constexpr qint64 kStreamSkewPs = 1'000'000;
    // Most events held between batches; beyond it the oldest are counted
    // early and countedEarly() turns true.
    static constexpr std::size_t kMaxHeldEvents = 4u << 20;
    // The time-jump bound: gate time per wall time, and the allowance on top (ps).
    static constexpr double kPlausibleRate = 1.05;
    static constexpr qint64 kPlausibleSlackPs = 10'000'000'000'000;

    std::function<void(const CoincidenceCounter::Counts& values, double gateSeconds)> gatePublished;
    // Optional: a run of `count` empty gates of gateSeconds each, handed over
    // at once instead of gate by gate (a long gap in tag time).
    std::function<void(quint64 count, double gateSeconds)> emptyGatesPublished;
    // Optional: a monotonic wall clock in ms for the time-jump bound; while
    // empty, every gap is taken as a dark spell.
    std::function<qint64()> wallClockMs;
    // The steady clock in ms, for wallClockMs.
    static qint64 steadyClockMs();

    // Windows and offsets (ps) and the gate length (ps, at least 1). Takes
    // effect for the next gate.
    void configure(const qint64 (&pairWindowsPs)[6], const qint64 (&offsetsPs)[4], qint64 gateDurationPs);

    // A fresh run: counter, published snapshot, open gate and held events.
    void start();
    // A paused run continues: the unfinished gate and held events are
    // dropped, last times stay.
    void resume();
    // A paused run continues on a time base that may go on: the held events
    // are counted (on a continuing clock nothing earlier follows them), the
    // open gate keeps its counts, and the next event decides. At or after
    // the open gate's start it continues the gate, every gate that elapsed
    // on the tag clock meanwhile closing as an empty one; earlier, the time
    // base restarted, and the unfinished gate is dropped as by resume().
    void continueAfterPause();
    // Counting starts again within the same run (new settings): as start(),
    // but the run's tallies (tagsLeftOut, timeJumpsSkipped) stay.
    void restartCounting();

    // Tags of inputs outside `inputMask` (bit i: input i) are not counted;
    // their marks of tags left out still count, and still mark the gates.
    void addBatch(const QList<UiTimeTag>& batch, quint8 inputMask = 15);
    // The same for tags as the tag stream reader delivers them (which carry
    // no marks: the capture's side sees every tag).
    void addTags(const qarn::timing::TimeTag* tags, std::size_t n, quint8 inputMask = 15);

    const CoincidenceCounter& counter() const { return counter_; }
    bool gateActive() const { return gateActive_; }
    qint64 gateStartPs() const { return gateStartPs_; }
    qint64 gateEndPs() const { return gateEndPs_; }
    std::size_t heldEvents() const;
    // Events the held events' storage has room for, over all inputs: it
    // grows with each input's share of the largest batch (for addBatch, of
    // the batch's storage) and what is held beside it, and is kept.
    std::size_t heldCapacity() const;
    bool countedEarly() const { return countedEarly_; }
    // Stream tags the capture left out before the batches' tags since the
    // last start() (the sum of their marks): the counts read low by them.
    quint64 tagsLeftOut() const { return tagsLeftOut_; }
    // Adds tags left out that addBatch never sees (marks of tags a caller
    // filtered away).
    void noteTagsLeftOut(quint64 count) { tagsLeftOut_ += count; }
    // `count` tags of raw times in [fromRawPs, toRawPs] that were never
    // handed over: left out, and the gates they may fall in are marked (see
    // publishedGateLostTags).
    void noteTagsMissed(quint64 count, qint64 fromRawPs, qint64 toRawPs);
    // Whether the gate last handed to gatePublished, or the run last handed
    // to emptyGatesPublished, may miss tags the capture left out: the tag
    // time between a marked tag and the tag before it (any input; widened
    // by the offsets, since the lost tags may be of any input) reaches into
    // it. Such a gate's counts read low by an unknown part of the mark.
    bool publishedGateLostTags() const { return publishedLostTags_; }
    // Steps in tag time taken as discontinuities since the last start()
    // (see the class comment).
    quint64 timeJumpsSkipped() const { return timeJumpsSkipped_; }

private:
    // One input's events not yet counted: offset-adjusted times in
    // [head, tail) of a buffer that always has a slot to spare after tail
    // (read, never used, by the merge). Each input's times only increase, so
    // a lane is ordered unless a time went back (then it is sorted before
    // counting).
    struct Lane {
        std::unique_ptr<qint64[]> timePs;
        std::size_t capacity = 0;
        std::size_t head = 0;
        std::size_t tail = 0;
        bool ordered = true;

        std::size_t pending() const { return tail - head; }
        void clear()
        {
            head = tail = 0;
            ordered = true;
        }
        // Room for `more` appended events (and the spare slot).
        void reserve(std::size_t more);
        void append(qint64 t)
        {
            if (tail != head && t < timePs[tail - 1])
                ordered = false;
            timePs[tail++] = t;
        }
        // Drops the first `n` pending events.
        void consume(std::size_t n);
    };

    // The events' order is offset-adjusted time, equal times by input; the
    // counts depend only on it, not on how batches split the stream.
    void count(qint64 timePs, int channel)
    {
        if (timePs >= quietFromPs_ && timePs < quietUntilPs_)
            counter_.addTag(channel, timePs);
        else
            countAtGateEdge(timePs, channel);
    }
    // count() where a gate opens or closes, or time went back.
    void countAtGateEdge(qint64 timePs, int channel);
    void startGate(qint64 startPs);
    void closeGate();
    // A new gate sequence: its wall time starts with its first tag.
    void beginSequence();
    void noteSequenceClock();
    // Whether `empty` more gates keep the sequence within the wall clock.
    bool emptyGatesPlausible(quint64 empty) const;
    void addCovered(quint64 ps)
    {
        if (__builtin_add_overflow(coveredPs_, ps, &coveredPs_))
            coveredPs_ = std::numeric_limits<quint64>::max();
    }
    void noGate();
    // A stretch of offset-adjusted tag time, both ends included, in which
    // the capture left tags out.
    struct Hole {
        qint64 fromPs;
        qint64 toPs;
    };
    // The tags left out before a tag at rawPs came after the previous tag.
    void noteHole(qint64 rawPs);
    // Sets publishedLostTags_ for the gates [startPs, startPs + n x duration)
    // and forgets the holes that end before them.
    void markGates(qint64 startPs, quint64 n);
    // Hands on a run of n empty gates from the open gate's start, in pieces
    // that either all meet a hole or all miss them.
    void publishEmptyGates(quint64 n);
    // Makes room in each lane for its tags of a batch.
    void reserveLanes(const std::size_t (&perLane)[4]);
    void takeTag(int channel, qint64 timePs, qint64& newestRaw)
    {
        if (unsigned(channel) > 3)
            return;
        qint64 t;
        if (__builtin_add_overflow(timePs, counter_.offsetPs[channel], &t))
            t = counter_.offsetPs[channel] > 0 ? std::numeric_limits<qint64>::max()
                                               : std::numeric_limits<qint64>::min();
        lanes_[channel].append(t);
        newestRaw = std::max(newestRaw, timePs);
        takenAny_ = true;
    }
    // Counts the events no later batch can precede, in order, and holds the
    // rest.
    void countReady();
    // Counts the first `ready` events of the lanes' merge, each lane giving
    // at most limit[i]; `exhaustive` checks lane ends instead of relying on
    // times below the largest.
    template <bool exhaustive>
    void countMerged(std::size_t ready, const std::size_t (&limit)[4]);

    CoincidenceCounter counter_;
    CoincidenceCounter::Counts published_;
    qint64 gateDurationPs_ = 1'000'000'000'000;
    bool gateActive_ = false;
    qint64 gateStartPs_ = 0;
    qint64 gateEndPs_ = 0;
    bool endSaturated_ = false;
    // Events in [quietFromPs_, quietUntilPs_) fall in the open gate and only
    // need counting (empty while no gate is open).
    qint64 quietFromPs_ = std::numeric_limits<qint64>::max();
    qint64 quietUntilPs_ = std::numeric_limits<qint64>::min();
    // continueAfterPause() kept the open gate: the next event takes the edge
    // path, which checks whether the time base went on.
    bool gateKeptOverPause_ = false;
    bool seenAny_ = false;
    bool takenAny_ = false;
    qint64 newestRawPs_ = 0;
    bool countedEarly_ = false;
    quint64 tagsLeftOut_ = 0;
    // Holes not yet behind the gates, in time order (overlapping ones
    // merged), and the raw time of the last tag of any input.
    std::deque<Hole> holes_;
    bool haveLastRaw_ = false;
    qint64 lastRawPs_ = 0;
    bool publishedLostTags_ = false;
    // The gate sequence's tag time so far (closed gates, ps) and the wall
    // clock when its first tag arrived (pending until then).
    quint64 coveredPs_ = 0;
    qint64 sequenceWallStartMs_ = 0;
    bool sequenceClockPending_ = true;
    quint64 timeJumpsSkipped_ = 0;
    Lane lanes_[4];
};

}  // namespace qarn::zandrel::gui
