#pragma once
// Lag accumulation of the correlation tab, free of widgets: tag intake,
// pairing into the integrated lag histogram, the recent-tag windows of the
// instantaneous view, offset resolution and the measurement lifecycle. The
// tab hands it its control values as CorrelationSettings and draws what it
// keeps. GUI thread only; no locks.
//
// Lags are target time - source time - offset, in ps. Fine bin k (index
// k + centreBin) holds the half-open lag interval [k b - b/2, k b + b/2)
// (b/2 truncated), so every bin, the zero-lag bin included, spans b lag
// values; every lag inside the outermost bins is counted.
//
// Time segments: the tags of one stretch of unbroken tag time. A resume, a
// tag earlier than the previous tag of its input (or far behind the newest
// tag of the other), a tag marked with tags left out before it (of any
// input) or with a stream break before it, a change of the thinning, and a
// stretch of tag time the thinning leaves out each end a segment: the
// buffers are emptied, while histogram and counts go on. The accidental
// level sums the segments, each with its own counts and span.
//
// Where a segment starts or ends at a hole or a stream break (or a change
// of thinning), the source or target tag at that end only marks the time:
// it is seen, not counted or paired. Tags between two such ends are then spread evenly over
// the span whatever the capture left out around them, so N_src N_tgt b / T
// is the expected accidental count, however short the segments (a capture
// thinning its display share cuts one every few tags). Where the engine's
// own thinning starts or ends a segment, the end is the edge of a stretch.
//
// Thinning keeps the pairing within kTimeShare of the tag time it covers,
// from the measured cost (on the cost clock) of the tags and lags of earlier
// batches: whole stretches of tag time (one decision for both inputs, about
// 1 in keepEvery() kept) where the tags alone cost too much, and 1 tag in
// sampleStride() per input inside kept time where the lags do.

#include "UiRecords.hpp"

#include <qarn/timing/xcorr.hpp>

#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qarn::zandrel::gui {

// Analysis modes, in the order of the tab's analysis combo box.
enum class CorrelationAnalysis { None = 0, PeakAlignment = 1, Antibunching = 2, LifetimeDecay = 3 };
// Offset modes, in the order of the tab's offset mode combo box.
enum class CorrelationOffsetMode { None = 0, Auto = 1, Manual = 2 };

// Control values the tab derives (all times in ps).
struct CorrelationSettings {
    int sourceIndex = 0;              // input 0..3
    int targetIndex = 1;              // input 0..3
    qint64 rangePs = 1000;            // histogram half-range, >= 1
    qint64 effectiveBinPs = 8;        // working bin width, >= 1
    qint64 manualOffsetPs = 0;
    qint64 offsetSearchPs = 100000;   // automatic-offset search window, >= 1
    qint64 instantWindowPs = 100000000000;  // instantaneous time constant (100 ms)
    CorrelationAnalysis analysis = CorrelationAnalysis::PeakAlignment;
    CorrelationOffsetMode offsetMode = CorrelationOffsetMode::Auto;
    bool integratedView = true;
    bool instantView = false;
};

// Counts and span of one time segment. N counts the tags that were paired
// (after sampling); the span runs from the first to the last tag of either
// input seen in the segment.
struct TagSegment {
    qint64 sourceTags = 0;
    qint64 targetTags = 0;
    qint64 firstTagPs = 0;
    qint64 lastTagPs = 0;
    bool haveSpan = false;
    qint64 spanPs() const { return haveSpan ? lastTagPs - firstTagPs : 0; }
};

// Expected accidental pairs of two uncorrelated inputs in one lag bin of
// width binPs centred at the true lag lagPs (target - source, offset
// included), over one segment: N_src N_tgt binPs max(0, T - |lag|) / T^2.
// 0 without a span or without tags. For a lag small against T this is the
// flat N_src N_tgt binPs / T.
double accidentalPairs(const TagSegment& segment, qint64 binPs, qint64 lagPs);

// Adds the accidental level of one segment to every fine bin of a histogram
// with the given bin width and centre index, whose bin i sits at the lag
// (i - centreBin) binPs + offsetPs.
void addAccidentalLevels(std::vector<double>& levels, const TagSegment& segment, qint64 binPs, int centreBin,
                         qint64 offsetPs);

// Per-input buffer of tag times, ascending and contiguous, cheap to drop from
// the front.
class TagBuffer {
public:
    std::size_t size() const { return times_.size() - head_; }
    bool empty() const { return size() == 0; }
    const std::int64_t* data() const { return times_.data() + head_; }
    std::int64_t front() const { return times_[head_]; }
    std::int64_t back() const { return times_.back(); }
    void append(const std::int64_t* times, std::size_t n) { times_.insert(times_.end(), times, times + n); }
    void push_back(std::int64_t t) { times_.push_back(t); }
    void pop_back() {
        times_.pop_back();
        if (head_ >= times_.size()) clear();
    }
    void dropFront(std::size_t n);
    void clear();
    // Index of the first time >= t.
    std::size_t lowerBound(std::int64_t t) const;
    // Keeps the entries whose index passes `keep`, in order.
    template <typename Keep>
    void filter(Keep keep) {
        compact();
        std::size_t out = 0;
        for (std::size_t i = 0; i < times_.size(); ++i)
            if (keep(i)) times_[out++] = times_[i];
        times_.resize(out);
    }
    std::vector<std::int64_t> toVector() const { return {data(), data() + size()}; }

private:
    void compact();
    std::vector<std::int64_t> times_;
    std::size_t head_ = 0;
};

// One render's worth of the instantaneous view: the lag histogram of the two
// recent-tag windows, with its offset, accidental level per bin and rates.
// Above the pair budget both windows are thinned by the keep test (keyed by
// tag time, so a tag stays in or out across refreshes) and the histogram and
// the level describe the kept tags.
struct InstantHistogram {
    bool haveBoth = false;        // both windows hold tags
    std::size_t sourceTags = 0;   // window sizes (before thinning)
    std::size_t targetTags = 0;
    qint64 offsetPs = 0;
    QString offsetText;
    qarn::timing::XcorrHistogram histogram;
    std::vector<double> levels;   // expected accidental pairs per bin
    qint64 earliestPs = 0;
    qint64 latestPs = 0;
    double sourceRateHz = 0.0;    // (n - 1) / window span per input
    double targetRateHz = 0.0;
    quint64 stride = 1;
};

// What "Measure offset now" found: the label text and, when a lag was found,
// the offset the tab makes its manual offset.
struct MeasuredOffset {
    QString label;
    std::optional<qint64> offsetPs;
};

// Nanoseconds of the calling thread's CPU time, for what the engine's own
// work costs; tests put their own in place so that no test depends on the
// machine.
class CorrelationCostClock {
public:
    virtual ~CorrelationCostClock() = default;
    virtual qint64 nowNs() const;
    // What a kept tag and a lag walked are taken to cost (ns) until the
    // first batches have been measured; a clock that stands still measures
    // nothing, and these stay.
    virtual double startCostPerTagNs() const { return 60.0; }
    virtual double startCostPerLagNs() const { return 2.0; }
    static const CorrelationCostClock& steady();
};

class CorrelationEngine {
public:
    // Per-input cap of every tag buffer.
    static constexpr std::size_t kMaxBufferedTags = 1000000;
    // Tags per input before the automatic estimate is tried, and its sample.
    static constexpr std::size_t kAutoMinTags = 128;
    static constexpr std::size_t kAutoSamples = 4000;
    static constexpr std::size_t kMeasureMinTags = 8;
    static constexpr std::size_t kMeasureSamples = 8000;
    // How far one input's tags may trail the newest tag of the other in the
    // stream: tags are kept for pairing that long, and a tag further behind
    // starts a new segment.
    static constexpr qint64 kCrossInputSkewPs = 1000000000;  // 1 ms
    // Share of the tag time a batch covers that its pairing may take.
    static constexpr double kTimeShare = 0.5;
    // Time the seeding after the automatic offset may take (ns).
    static constexpr double kSeedBudgetNs = 20.0e6;
    // Stretches of tag time with one keep decision: 8 half-ranges, between
    // these bounds (ps); at most kMaxKeepEvery of them per kept one, so that
    // kept time comes at least every 100 ms of tag time.
    static constexpr qint64 kMinStretchPs = 50000000;      // 50 us
    static constexpr qint64 kMaxStretchPs = 5000000000;    // 5 ms
    static constexpr qint64 kKeptTimeEveryPs = 100000000000;  // 100 ms
    // Fine bins on one side of zero; wider bins beyond (the tab's own rule
    // caps it first).
    static constexpr qint64 kMaxHalfBins = 10000;

    explicit CorrelationEngine(const CorrelationCostClock* clock = nullptr);
    void setCostClock(const CorrelationCostClock* clock);

    // Stores the control values; nothing is cleared.
    void setSettings(const CorrelationSettings& settings);
    const CorrelationSettings& settings() const { return settings_; }
    // A settings change: stores them, empties both buffer sets and resets
    // the accumulator.
    void applySettings(const CorrelationSettings& settings);
    bool channelsValid() const;

    // Batch intake (tags of other inputs are ignored).
    void onTagsBatch(const QList<UiTimeTag>& batch);

    // Re-dimensions and clears the histogram, counts, segments and sampling
    // and decides the starting offset state; returns offsetResolved().
    bool resetAccumulator();
    // Empties the integrated and instantaneous buffers of every input.
    void emptyBuffers();
    // The automatic offset step (the first step of every integrated render):
    // while Auto waits with at least kAutoMinTags tags on both inputs,
    // estimates the offset and, when found, seeds the histogram from the
    // stretch both buffers cover. Returns true when it resolved the offset.
    bool tryResolveOffset();
    // Counts every pair of the buffered source and target tags.
    void seedAccumulatorFull();
    // Offset of the instantaneous view for its own windows, with a describing
    // text when `text` is not null. Nothing is stored.
    qint64 resolveOffset(const std::vector<std::int64_t>& sources, const std::vector<std::int64_t>& targets,
                         QString* text) const;
    qint64 resolveOffset(const std::int64_t* sources, std::size_t ns, const std::int64_t* targets, std::size_t nt,
                         QString* text) const;
    // "Measure offset now".
    MeasuredOffset measureOffset() const;
    // The instantaneous view's histogram from the current windows, with the
    // current half-range and working bin.
    InstantHistogram instantHistogram() const;

    // Lifecycle (the tab adds its timer, trace and plots).
    void onStart() { resetAll(); }
    void onStop() {}
    void onResume();
    void resetMeasurement() { resetAll(); }
    void resetAll();

    // Integrated histogram.
    const std::vector<quint64>& lagCounts() const { return lagCounts_; }
    qint64 accumBinPs() const { return accumBinPs_; }
    qint64 accumRangePs() const { return accumRangePs_; }
    int centreBin() const { return centreBin_; }
    qint64 appliedOffsetPs() const { return appliedOffsetPs_; }
    bool offsetResolved() const { return offsetResolved_; }
    quint64 totalPairs() const;
    // Expected accidental pairs per fine bin, summed over the segments.
    std::vector<double> accidentalLevels() const;

    // N_src and N_tgt: paired tags since the last reset, over all segments
    // (sampling leaves out the tags it skips); the tags seen on each input;
    // the summed span of the segments.
    qint64 sourceTagCount() const { return closed_.sourceTags + segment_.sourceTags; }
    qint64 targetTagCount() const { return closed_.targetTags + segment_.targetTags; }
    qint64 sourceTagsSeen() const { return closedSeenSource_ + seenSource_; }
    qint64 targetTagsSeen() const { return closedSeenTarget_ + seenTarget_; }
    bool haveTagSpan() const { return closedHaveSpan_ || segment_.haveSpan; }
    qint64 tagSpanPs() const { return closedSpanPs_ + segment_.spanPs(); }
    // Newest tag time of the current segment (0 before any tag).
    qint64 lastTagPs() const { return segment_.haveSpan ? segment_.lastTagPs : closedLastTagPs_; }
    const TagSegment& currentSegment() const { return segment_; }
    int segmentCount() const { return closedSegments_ + (segment_.haveSpan ? 1 : 0); }

    // Data reduction since the last reset: the sampling stride in force and
    // the largest one used, tags left out by sampling (inside kept time),
    // and buffered tags dropped by the per-input cap before they could pair
    // with later tags.
    quint64 sampleStride() const { return stride_; }
    quint64 maxSampleStride() const { return maxStride_; }
    quint64 sampledOutTags() const { return sampledOut_; }
    // Stretch thinning: about 1 stretch of tag time in keepEvery() kept (and
    // the largest such number used), the stretch length, and the source and
    // target tags of the stretches left out.
    quint64 keepEvery() const { return keepEvery_; }
    quint64 maxKeepEvery() const { return maxKeepEvery_; }
    qint64 stretchPs() const { return stretchPs_; }
    quint64 stretchSkippedTags() const { return stretchSkipped_; }
    // Source and target tags that only mark where a segment starts or ends.
    quint64 boundaryTags() const { return boundary_; }
    // Source and target tags offered since the last reset, and those paired
    // (counted in N_src or N_tgt).
    quint64 offeredTags() const { return offered_; }
    quint64 pairedTags() const {
        return static_cast<quint64>(sourceTagCount()) + static_cast<quint64>(targetTagCount());
    }
    // Tag time the stream brought since the last reset (the newest tag's
    // advance, holes included) and the share of it the segments cover.
    qint64 offeredTimePs() const { return offeredTimePs_; }
    double usedTimeShare() const;
    // Measured cost per kept tag, per tag offered and per lag walked (ns),
    // as the thinning uses them.
    double costPerTagNs() const { return costPerTagNs_; }
    double costPerOfferedNs() const { return costPerOfferedNs_; }
    double costPerLagNs() const { return costPerLagNs_; }
    // "used 37 % of the tags, 62 % of the tag time" while the engine thins.
    QString reductionText() const;
    quint64 cappedTags() const { return capped_; }
    // Tags the capture left out before the tags it delivered (the marks of
    // the batches since the last reset, any input).
    quint64 tagsLeftOutBefore() const { return leftOutBefore_; }
    // Stream breaks met since the last reset (tags marked streamBreakBefore)
    // and the instrument time they lost, from the newest tag before each to
    // the tag after it: time the segments, and with them g2, leave out.
    quint64 streamBreaksCut() const { return breaksCut_; }
    qint64 lostTimePs() const { return lostPs_; }

    // Buffers of input 0..3 (empty for other inputs).
    std::size_t integratedTagCount(int input) const;
    std::size_t instantTagCount(int input) const;
    std::vector<std::int64_t> integratedTags(int input) const;
    std::vector<std::int64_t> instantTags(int input) const;
    // The buffers themselves, for reading in place (source, then target).
    const TagBuffer& integratedSources() const { return integrated_[Source]; }
    const TagBuffer& integratedTargets() const { return integrated_[Target]; }
    const TagBuffer& instantSources() const { return instant_[Source]; }
    const TagBuffer& instantTargets() const { return instant_[Target]; }

private:
    enum Role { Source = 0, Target = 1 };

    struct Mark {
        qint64 timePs = 0;
        Role role = Source;
        bool valid = false;
    };
    // How the run ends: at the end of the batch, at a cut after which tags
    // are missing (a hole or a stream break), or at another cut.
    enum class RunEnd { Batch, Hole, Cut };
    // How the next segment starts: at its first tag (counted), at its first
    // tag as a mark (seen only), or at the edge of its stretch.
    enum class Start { AtTag, AtMark, AtEdge };
    void finishRun(const UiTimeTag* tags, std::size_t n, RunEnd end);
    void integrate(std::vector<std::int64_t>& sources, std::vector<std::int64_t>& targets);
    void integratePiece(const std::int64_t* s, std::size_t ns, const std::int64_t* t, std::size_t nt);
    // At a hole: the newest counted tag of the open segment only marks its
    // end; its pairs and its count are taken back, and the segment closes.
    void endAtTail();
    void uncount(const Mark& mark);
    void planBatch(const UiTimeTag* tags, std::size_t n);
    void learnCosts(qint64 costNs, qint64 advancePs);
    void appendInstant(const UiTimeTag* tags, std::size_t n);
    void pruneInstant();
    void startNewSegment(bool alsoInstant, bool hole = false);
    void openSegment(qint64 startPs);
    void closeSegment();
    void clearSegmentTrackers();
    void noteSeen(const std::int64_t* times, std::size_t n, Role role);
    qint64 stretchOf(qint64 t) const;
    bool stretchKept(qint64 stretch) const;
    // First stretch after `after` up to `upTo` that the thinning leaves out, if any.
    std::optional<qint64> firstSkippedAfter(qint64 after, qint64 upTo) const;
    quint64 strideForSeed() const;
    void keepSampled(std::vector<std::int64_t>& times, Role role);
    void countPairs(const std::int64_t* sources, std::size_t ns, const std::int64_t* targets, std::size_t nt);
    void pairNew(std::vector<std::int64_t>& sources, std::vector<std::int64_t>& targets);
    void trimResolved();
    void capBuffer(TagBuffer& buffer, bool countDrops);
    qint64 reachBelow() const;  // most negative counted lag, negated
    qint64 reachAbove() const;  // most positive counted lag

    CorrelationSettings settings_;
    const CorrelationCostClock* clock_;

    TagBuffer integrated_[2];  // source, target
    TagBuffer instant_[2];

    std::vector<quint64> lagCounts_;
    std::optional<qarn::timing::detail::LagBins> bins_;
    qint64 appliedOffsetPs_ = 0;
    bool offsetResolved_ = false;
    qint64 accumBinPs_ = 1;
    qint64 accumRangePs_ = 0;
    int centreBin_ = 0;

    // Current segment: paired counts and span, tags seen per input, and the
    // newest tag time of each input and of both.
    TagSegment segment_;
    qint64 seenSource_ = 0;
    qint64 seenTarget_ = 0;
    qint64 lastSeen_[2] = {0, 0};
    bool haveSeen_[2] = {false, false};
    // Step-back detection: previous tag of each input and the newest of both
    // since the last time break (kept across stride changes).
    qint64 previousTag_[2] = {0, 0};
    bool havePrevious_[2] = {false, false};
    qint64 newestTag_ = 0;
    bool haveNewest_ = false;

    // Closed segments folded together.
    TagSegment closed_;  // counts only
    qint64 closedSeenSource_ = 0;
    qint64 closedSeenTarget_ = 0;
    qint64 closedSpanPs_ = 0;
    bool closedHaveSpan_ = false;
    qint64 closedLastTagPs_ = 0;
    int closedSegments_ = 0;
    std::vector<double> closedLevels_;

    // Segment state of the thinning and the cuts: whether a segment is open
    // (its start known), how the next one starts, the last stretch it
    // covered, and its newest source or target tag, which a hole right
    // after it turns into the mark of its end.
    bool segmentOpen_ = false;
    Start nextStart_ = Start::AtTag;
    qint64 lastKeptStretch_ = 0;
    Mark tail_;

    // Thinning.
    qint64 stretchPs_ = kMinStretchPs;
    quint64 keepEvery_ = 1;
    quint64 maxKeepEvery_ = 1;
    quint64 stretchSkipped_ = 0;
    quint64 boundary_ = 0;
    quint64 offered_ = 0;
    qint64 offeredTimePs_ = 0;
    double costPerTagNs_ = 0.0;      // per tag in kept time, lags aside
    double costPerOfferedNs_ = 0.0;  // per source or target tag offered, kept or not
    double costPerLagNs_ = 0.0;
    // Of the batch being taken: time spent walking lags, lags walked, tags in kept time.
    qint64 batchLagNs_ = 0;
    qint64 batchKeptNs_ = 0;
    quint64 batchLags_ = 0;
    quint64 batchKeptTags_ = 0;
    quint64 batchOffered_ = 0;
    quint64 stride_ = 1;
    quint64 maxStride_ = 1;
    quint64 keepSequence_[2] = {0, 0};
    quint64 sampledOut_ = 0;
    quint64 capped_ = 0;
    quint64 leftOutBefore_ = 0;
    quint64 breaksCut_ = 0;
    qint64 lostPs_ = 0;

    // Scratch of one batch, kept to avoid allocating per batch.
    std::vector<std::int64_t> newTimes_[2];
    std::vector<std::int64_t> pieceTimes_[2];
};

}  // namespace qarn::zandrel::gui
