#pragma once
// The engine of the multi-correlation tab: one lag histogram per input pair
// (second input minus first input, after the per-input offsets), the lags
// inside two windows A and B per pair counted over consecutive gates of tag
// time and kept as traces, a deterministic thinning of the stream when pairing
// every tag would take more of the GUI thread than it has (the counts then
// become estimates of the stream's), and the offset fit that moves the peaks
// to zero.
// A plain class on Qt Core; the tab owns one, forwards batches and lifecycle
// to it and draws what it holds. GUI thread only.
//
// Pairs 0..5 are the inputs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3); window 0 is
// A, 1 is B. Times are picoseconds.

#include "LostStretches.hpp"
#include "UiRecords.hpp"
#include "WindowCountTally.hpp"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

// Monotonic milliseconds for the rate and redraw clocks, and nanoseconds for
// measuring what the engine's own work costs; tests and benchmarks put their
// own in place (the cost clock is the thread's CPU time unless overridden).
class MultiCorrelationClock {
public:
    virtual ~MultiCorrelationClock() = default;
    virtual qint64 nowMs() const = 0;
    virtual qint64 costNowNs() const;
    static const MultiCorrelationClock& steady();
};

// An elapsed-time clock over an injectable time source, invalid until started.
class ElapsedClock {
public:
    explicit ElapsedClock(const MultiCorrelationClock* source) : source_(source) {}
    void setSource(const MultiCorrelationClock* source) { source_ = source; }
    void start() { startMs_ = source_->nowMs(); valid_ = true; }
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }
    qint64 elapsed() const { return source_->nowMs() - startMs_; }

private:
    const MultiCorrelationClock* source_;
    qint64 startMs_ = 0;
    bool valid_ = false;
};

// A double-ended queue of tag times in one contiguous ring (capacity a power
// of two, grown as needed), so that a run of it can be searched and walked
// by index at the cost of an array.
class TagRing {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    qint64 front() const { return data_[head_]; }
    qint64 back() const { return data_[(head_ + size_ - 1) & mask_]; }
    qint64 operator[](std::size_t i) const { return data_[(head_ + i) & mask_]; }
    void push_back(qint64 t) {
        if (size_ == data_.size()) grow();
        data_[(head_ + size_) & mask_] = t;
        ++size_;
    }
    // Keeps the ring sorted: a time in order is appended; one that comes
    // late moves in behind the last time not after it (the times after it
    // shift up by one).
    void insert_sorted(qint64 t) {
        push_back(t);
        std::size_t i = size_ - 1;
        for (; i > 0; --i) {
            const qint64 before = data_[(head_ + i - 1) & mask_];
            if (before <= t) break;
            data_[(head_ + i) & mask_] = before;
        }
        data_[(head_ + i) & mask_] = t;
    }
    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --size_;
    }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    void grow();
    std::vector<qint64> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

// One trace: a double-ended queue of samples with the lowest and highest
// sample of every aligned block of kBlock samples kept beside it, so that a
// plot of millions of samples finds each pixel column's extremes without
// reading them all.
class TraceQueue {
public:
    static constexpr std::size_t kBlock = 64;
    struct Block {
        double low, high;
        std::uint8_t lowAt, highAt;  // offsets inside the block, first of equals
    };

    bool empty() const { return values_.empty(); }
    std::size_t size() const { return values_.size(); }
    double front() const { return values_.front(); }
    double back() const { return values_.back(); }
    double operator[](std::size_t i) const { return values_[i]; }
    std::deque<double>::const_iterator begin() const { return values_.begin(); }
    std::deque<double>::const_iterator end() const { return values_.end(); }
    void push_back(double v);
    void append(std::size_t count, double v);
    void pop_front();
    void clear();
    // Sample i sits at offset (base + i) mod kBlock of its block.
    std::size_t base() const { return base_; }
    // The block holding samples from absolute number `first` (a multiple of kBlock) on.
    const Block& blockAt(std::size_t first) const { return blocks_[first / kBlock - base_ / kBlock]; }

private:
    std::deque<double> values_;
    std::deque<Block> blocks_;
    std::size_t base_ = 0;  // absolute number of the front sample
};

// Histogram geometry of one half-range and requested bin width.
struct MultiCorrelationBins {
    qint64 binPs = 8;
    int binCount = 1;
};

// What the tab's controls set; the engine only reads it.
struct MultiCorrelationSettings {
    qint64 rangePs = 500;  // half-range, at least 1
    qint64 binPs = 8;      // at least 4
    int binCount = 1;      // at most 4001
    std::array<std::array<qint64, 2>, 6> windowCenterPs{};
    std::array<std::array<qint64, 2>, 6> windowHalfWidthPs{};
    std::array<qint64, 4> offsetPs{};
    std::array<bool, 6> pairEnabled{true, true, true, true, true, true};
    double gateSeconds = 0.1;       // at least 0.001
    bool perSecond = false;         // traces hold counts per second instead of per gate
    double traceWindowSeconds = 10.0;  // at least 0.1
};

class MultiCorrelationEngine {
public:
    static constexpr int kPairs = 6;
    static constexpr int kMaxBins = 4001;
    static constexpr qint64 kRateWindowMs = 250;
    // Share of the GUI thread's time the pairing may take over a rate window.
    static constexpr double kBusyShare = 0.5;
    // Longest a single batch may keep the GUI thread (ns), and at most
    // kBusyShare of the tag time it covers, but never below kMinBatchBudgetNs.
    static constexpr qint64 kBatchBudgetNs = 40000000;
    static constexpr qint64 kMinBatchBudgetNs = 1000000;
    // Kept time comes this often (ps of tag time) on average, four times per
    // 100 ms refresh: a stretch is shortened to this over the stride, down
    // to kMinStretchPs, so that the histograms fill at every refresh.
    static constexpr qint64 kKeptTimeEveryPs = 25000000000;  // 25 ms
    // Tags processed between two looks at the cost clock inside a batch.
    static constexpr std::size_t kCostChunk = 1024;
    static constexpr int kMaxStride = 1 << 20;
    // Shortest stretch of tag time with one keep decision for all inputs.
    static constexpr qint64 kMinStretchPs = 1000000;  // 1 us
    static constexpr std::size_t kBufferLimit = 8192;
    static constexpr qint64 kTagQuantumPs = 8;

    explicit MultiCorrelationEngine(const MultiCorrelationClock* clock = nullptr);

    // ---- pair table ------------------------------------------------------------
    static int pairIndex(int a, int b);
    static std::pair<int, int> pairChannels(int p);
    static QString pairLabel(int p);

    // Bins from -rangePs: (2 rangePs) div binPs + 1 of them. Past 4001 the bin
    // becomes the smallest multiple of the 8 ps tag quantum whose bins still
    // reach +rangePs within 4001 bins.
    static MultiCorrelationBins binsFor(qint64 rangePs, qint64 binPs);

    // ---- settings ----------------------------------------------------------------
    // Takes the settings; with resetData the histograms start again at
    // binCount zeros and the tag buffers are emptied.
    void applySettings(const MultiCorrelationSettings& s, bool resetData);
    const MultiCorrelationSettings& settings() const { return s_; }
    void setClock(const MultiCorrelationClock* clock);

    // ---- intake --------------------------------------------------------------------
    struct BatchResult {
        bool counted = false;     // the batch held a tag of inputs 0..3
        bool processed = false;   // at least one of them passed the keep test
        quint64 gatesClosed = 0;  // gates closed while processing it
    };
    BatchResult onTagsBatch(const QList<UiTimeTag>& tags);
    void processTag(int channel, qint64 timePs);
    void addCorrelation(int pair, qint64 lagPs);
    QList<int> selectedPairs() const;
    int channelMask() const;

    // ---- lifecycle ----------------------------------------------------------------
    // Everything measured starts again; both clocks restart.
    void resetAccumulators();
    // The next tag opens a new gate; the counts of the gate in progress are
    // dropped (settings changed while running).
    void abandonGate();
    // A resumed capture's tag time need not continue the paused one: the
    // unfinished gate and the tag buffers go, histograms, traces and counters
    // stay.
    void resume();

    // ---- data reduction -------------------------------------------------------------
    // The engine thins only when pairing every tag would take more of the GUI
    // thread than it has: over each rate window (at least kRateWindowMs) it
    // measures the tags offered and the cost clock's time per processed tag,
    // and sets the stride that keeps the pairing within kBusyShare of the
    // window; inside a batch it raises the stride when the batch would run
    // past kBatchBudgetNs. Thinning keeps or skips whole stretches of
    // (corrected) tag time, the same decision for every input, so a pair
    // survives at 1/stride; every counted lag weighs its stride, so the
    // histograms, window counts and traces estimate the stream's counts.
    //
    // The stride for a batch of n tags before it is processed: the rate
    // window's (measured anew once the window has elapsed) or what the last
    // measured cost allows the batch, whichever is larger.
    int reductionStrideForBatch(unsigned long n);
    // Keep test of the stretch of tag time holding `timePs`: about one
    // stretch in `stride`, and every stretch kept at a stride is also kept at
    // any smaller one.
    bool keepStretch(qint64 timePs, int stride) const;
    qint64 stretchPs() const { return stretchPs_; }
    void trimCorrelationBuffers();
    // The banner text, or an empty text when the banner is hidden.
    QString dataReductionText() const;
    // "estimated from 1/N of the tags" while counts are estimates (tags were
    // skipped), empty otherwise; N is offered over processed tags.
    QString estimateNote() const;
    // Cost clock ns per processed tag from the last measurement, and of the
    // intake per tag offered (sorting, the keep test, skipping); 0 before.
    double costPerTagNs() const { return costPerTagNs_; }
    double overheadPerTagNs() const { return overheadPerTagNs_; }
    // Tag time the stream brought since the last reset (the newest tag's
    // advance) and the part of it in kept stretches, whose tags were processed.
    qint64 offeredTimePs() const { return offeredTimePs_; }
    qint64 processedTimePs() const { return processedTimePs_; }

    // ---- gates and traces ---------------------------------------------------------------
    double gateSeconds() const;
    qint64 gateDurationPs() const;
    qint64 startGate(qint64 timePs);
    void closeGate();
    void trimTraceHistory();
    QString gateStatusText() const;
    // True once after gates closed since the last call.
    bool takeTraceChanged();

    // ---- window counts over every tag -------------------------------------------------
    // While set, the window counts and their gates are the capture's, counted
    // over every tag (WindowCountTally) and handed in by takeCountedGates; the
    // display share then feeds the histograms only, and no gate is cut here.
    void setWindowCountsFromCapture(bool on) { windowCountsFromCapture_ = on; }
    bool windowCountsFromCapture() const { return windowCountsFromCapture_; }
    // Records the capture's closed gates as trace samples, as closeGate does.
    void takeCountedGates(const std::vector<WindowCountTally::Gate>& gates);
    // The trace's share of the estimate note: none while the window counts
    // are the capture's.
    QString traceEstimateNote() const { return windowCountsFromCapture_ ? QString() : estimateNote(); }

    // ---- redraw pacing ----------------------------------------------------------------------
    void restartRenderClock() { renderClock_.start(); }
    // True, restarting the clock, when no redraw happened for 100 ms.
    bool renderDue();

    // ---- offsets -------------------------------------------------------------------------------
    bool estimateOffsetCorrections(std::array<double, 4>& correctionsNs, QList<int>* withoutPeak = nullptr) const;

    // ---- state, read by the tab, the tests and the benchmarks ------------------------------------
    // Estimates of the stream's lags per bin (each counted lag weighs the
    // stride it was sampled at; the sample's own counts without reduction).
    const std::vector<quint64>& histogram(int pair) const { return histograms_[static_cast<std::size_t>(pair)]; }
    // The lags actually counted, unweighted: what the statistics of a peak rest on.
    const std::vector<quint64>& sampleHistogram(int pair) const {
        return sampleHistograms_[static_cast<std::size_t>(pair)];
    }
    const TagRing& channelTags(int channel) const { return channelTags_[static_cast<std::size_t>(channel)]; }
    const TraceQueue& windowTrace(int pair, int window) const {
        return windowTraces_[static_cast<std::size_t>(pair)][static_cast<std::size_t>(window)];
    }
    const std::deque<double>& traceIntervals() const { return traceIntervals_; }
    quint64 windowCount(int pair, int window) const {
        return windowCounts_[static_cast<std::size_t>(pair)][static_cast<std::size_t>(window)];
    }
    bool gateOpen() const { return gateOpen_; }
    qint64 gateStartPs() const { return gateStartPs_; }
    qint64 gateEndPs() const { return gateEndPs_; }
    quint64 gateCount() const { return gateCount_; }
    quint64 processedTags() const { return processedTags_; }
    quint64 sourceTags() const { return sourceTags_; }
    quint64 skippedTags() const { return skippedTags_; }
    quint64 discardedTags() const { return discardedTags_; }
    quint64 leftOutTags() const { return leftOutTags_; }
    // Stream breaks met since the last reset (tags marked streamBreakBefore)
    // and the time they lost, from the newest tag before each to the tag
    // after it: "Per second" traces divide a gate's counts by its length
    // less the lost time inside it.
    quint64 streamBreaks() const { return streamBreaks_; }
    qint64 lostTimePs() const { return lost_.totalPs(); }
    // Tags the batch scratch has room for.
    std::size_t entryCapacity() const { return entries_.capacity(); }
    int rateStride() const { return rateStride_; }
    int maxStride() const { return maxStride_; }
    bool reductionActive() const { return reductionActive_; }

private:
    struct Entry {
        qint64 timePs;
        int channel;
    };
    void gateStep(qint64 timePs);
    void closeEmptyGates(quint64 count);
    void noteStreamBreak(qint64 timePs);
    void appendSample(double seconds, const std::array<std::array<double, 2>, 6>& values);
    void popFront(int channel);
    void pruneBefore(qint64 timePs);
    void bufferTag(int channel, qint64 timePs);
    bool bufferSkipped(qint64 timePs, int stride);
    // Whether a stretch from..to (indexes) is kept at `stride`; amortised
    // over a batch, whose times ascend.
    bool keptWithin(qint64 from, qint64 to, int stride);
    qint64 keptTimeWithin(qint64 fromPs, qint64 toPs, int stride) const;
    void chooseStretch(int stride, double budgetNs, double tagsPerPs);
    void closeRateWindow();
    int costStride(std::size_t tags, qint64 budgetNs, double costNs) const;
    void pairWith(int channel, qint64 timePs, int partner, int pair);
    void clearData();
    qint64 pruneAllowancePs() const;

    MultiCorrelationSettings s_;
    // Per input, in time order (a tag that comes late is put in its place,
    // so that pairing can search: a stream out of order, after damaged bytes
    // say, costs its own insertions, never a walk over every buffered tag).
    std::array<TagRing, 4> channelTags_;
    std::array<std::vector<quint64>, kPairs> histograms_;
    std::array<std::vector<quint64>, kPairs> sampleHistograms_;
    std::array<std::array<quint64, 2>, kPairs> windowCounts_{};
    std::array<std::array<TraceQueue, 2>, kPairs> windowTraces_;
    std::deque<double> traceIntervals_;
    qint64 traceSumPs_ = 0;  // sum of traceIntervals_ in ps, kept as samples come and go
    bool traceChanged_ = false;

    const MultiCorrelationClock* clock_;
    ElapsedClock renderClock_;
    ElapsedClock rateClock_;
    bool gateOpen_ = false;
    qint64 gateStartPs_ = 0;
    qint64 gateEndPs_ = 0;
    quint64 gateCount_ = 0;
    quint64 processedTags_ = 0;
    quint64 sourceTags_ = 0;
    quint64 skippedTags_ = 0;
    quint64 discardedTags_ = 0;
    quint64 uncountedGates_ = 0;  // gates of the capture's tally that miss tags
    quint64 leftOutTags_ = 0;  // stream tags the capture left out before the displayed ones
    quint64 streamBreaks_ = 0;
    LostStretches lost_;  // what stream breaks lost, the stretches not yet behind a closed gate
    bool haveNewest_ = false;
    qint64 newestPs_ = 0;  // newest tag time received (before offsets)
    quint64 rateWindowTags_ = 0;
    quint64 windowProcessed_ = 0;  // tags processed in the current rate window
    qint64 windowBusyNs_ = 0;      // cost clock time spent processing kept tags in it
    qint64 windowOverheadNs_ = 0;  // and on the rest of its batches (every tag's intake)
    double costPerTagNs_ = 0.0;      // per processed tag
    double overheadPerTagNs_ = 0.0;  // per tag offered, processed or not
    quint64 weight_ = 1;           // the stride of the tag being processed
    qint64 stretchPs_ = kMinStretchPs;
    qint64 allowancePs_ = 0;  // pruneAllowancePs() of the settings in force
    // The keep decision of the stretch last asked about, at the stride asked.
    mutable qint64 decidedStretch_ = 0;
    mutable int decidedStride_ = 0;
    mutable bool decidedKeep_ = true;
    qint64 longestStretchPs_ = kMinStretchPs;  // two reaches of a pair, or kMinStretchPs
    qint64 offeredTimePs_ = 0;
    qint64 processedTimePs_ = 0;
    // keptWithin's memory: stretches from scanFrom_ to scanTo_ hold no kept
    // one before scanKept_ (scanTo_ + 1 when none), for scanStride_ and scanLength_.
    qint64 scanFrom_ = 0, scanTo_ = -1, scanKept_ = 0, scanLength_ = 0;
    int scanStride_ = 0;
    int rateStride_ = 1;
    int maxStride_ = 1;
    bool reductionActive_ = false;
    bool windowCountsFromCapture_ = false;

    std::vector<Entry> entries_;  // batch scratch, kept to avoid allocating per batch
};

// Where each pixel column's run of samples ends (exclusive), for samples at
// ascending `xs` drawn over [0, xMax] in `columns` columns; empty when there
// are at most four samples per column, so that every point is drawn.
std::vector<std::size_t> traceColumnRuns(const std::vector<double>& xs, int columns, double xMax);

// The points of a trace for the chart: all of them without runs, otherwise
// per column its first, lowest, highest and last sample in sample order
// (what the chart would draw of them anyway). `xs` holds one x per sample of
// `ys`, aligned at the end (ys may be the shorter).
void reduceTrace(const std::vector<double>& xs, const TraceQueue& ys, const std::vector<std::size_t>& runs,
                 QList<double>& outX, QList<double>& outY);

// The chance that the highest of `bins` Poisson counts of mean `mean`
// reaches `count`.
double chanceOfHighestBin(double mean, std::size_t bins, quint64 count);

// The lag of a histogram's peak in ps, to a fraction of a bin: the centroid
// of the counts above the median bin around the highest bin. None when the
// highest bin is no clear peak: when uncorrelated counts (Poisson about the
// mean of the bins outside the peak) would put the highest of as many bins
// that high in one pair in a thousand or more. Bin i holds the lags
// [i binPs - rangePs, (i + 1) binPs - rangePs).
std::optional<double> peakLagPs(const std::vector<quint64>& histogram, qint64 binPs, qint64 rangePs);

// The weighted least-squares offsets of the peak lags of `pairs`, in ns per
// input (0 for inputs not estimated): offset of b minus offset of a equals
// minus the peak lag of every pair (a, b), each pair weighted by its peak
// count. Inputs the pairs link to the lowest used input are solved with that
// input at 0; every other linked group with its lowest input at 0 and then
// shifted by the mean of its offsets. Pairs with counts but no clear peak are
// left out of the solve and listed in `withoutPeak` (when given). False when
// no pair has a peak.
bool estimateOffsetCorrections(const std::array<std::vector<quint64>, 6>& histograms, const QList<int>& pairs,
                               qint64 binPs, qint64 rangePs, std::array<double, 4>& correctionsNs,
                               QList<int>* withoutPeak = nullptr);

}  // namespace qarn::zandrel::gui
