#pragma once
// Frequency measurement of one input from its time tags: the frequency tab's
// engine, a plain class the tab forwards to (no widgets, no QObject), so it is
// tested and benchmarked without a window.
//
// The tag stream is cut into bins of a set duration that start on tags; each
// bin's frequency is the number of tag-to-tag periods over their time span,
// taken only over unbroken runs of tags: where the capture left tags out (its
// display thinning, back-pressure or a reader overflow) or the stream broke
// (the instrument lost stream bytes and the time they covered), the periods across
// the hole are neither counted nor timed, so a thinned stream still reads its
// true frequency. Against a base frequency (detected from the first valid bin
// or set by hand) every bin gets a drift in ppm, and every tag-to-tag period
// inside a run its error from the nominal period.
//
// Time never runs backwards in the history: a tag earlier than the last one
// taken (a new capture whose tag time restarted, a relayed stream stepping
// back) starts a new segment whose bins continue from the end of the last
// bin.
//
// Units: tag times, spans and period errors in ps (signed 64-bit); history
// times in s since the first tag after the last full reset; frequencies in
// Hz; drift in ppm.

#include "UiRecords.hpp"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace qarn::zandrel::gui {

// One completed bin as the measurement log writes it.
struct FrequencyBinRecord {
    quint64 sample = 0;       // 1 for the first bin after a full reset
    double timeS = 0.0;       // mean time of the bin's timed periods on the history axis
    int channel = 1;          // input as shown, 1..4
    qint64 tagsInBin = 0;     // every tag taken into the bin, the first included
    double tagSpanS = 0.0;    // summed span of the bin's unbroken runs
    double frequencyHz = 0.0;
    double baseHz = 0.0;      // the base after this bin's detection
    double driftPpm = 0.0;
    qint64 firstPs = 0;       // first tag of the bin
    qint64 lastPs = 0;        // last tag of the bin
};

// Column names of the log, in row order.
QList<QString> frequencyLogHeader();
// The ten texts of one log row: integers in decimal, times, frequencies and
// drift with 9 decimals, the span with 12.
QList<QString> frequencyLogRow(const FrequencyBinRecord& record);
// The same row as one CSV line with its "\n" (no field needs quoting),
// appended to `out`: what a CSV log writes, without a QString per field.
void appendFrequencyCsvLine(QByteArray& out, const FrequencyBinRecord& record);

// The settings widgets' values, as the user sees them.
struct FrequencyControls {
    int channel = 1;              // "Channel", 1..4
    bool autoBase = true;         // "Auto detect base at start" ticked (false when missing)
    double baseHz = 1000.0;       // "Base", Hz
    double binSeconds = 0.1;      // "Bin", s
    int historyBins = 300;        // "History"
    double histRangeNs = 5.0;     // "Half-range", ns
    double histBinPs = 10.0;      // "Bin" of the period histogram, ps
};

// Rounds halves away from zero; saturates at the int64 range, NaN gives 0.
qint64 nearestInt64(double value);

// The period-error histogram as drawn: 2c + 1 bins of `binPs` ps, bin i
// centred at (i - c) x binPs and holding the errors in the half-open
// interval [centre - binPs/2, centre - binPs/2 + binPs) (binPs/2 truncated),
// so every bin is equally wide and the outer bins are counted whole. At most
// 5000 bins a side: a half-range that would need more widens the bins to
// ceil(H / 5000) ps so that they still cover +-H.
struct PeriodHistogram {
    qint64 binPs = 1;            // width in force (the set width, or widened)
    int centreIndex = 1;         // c
    std::vector<quint64> counts; // 2c + 1 bins
    quint64 largest = 0;         // largest count
};

// Bin layout for a half-range H and a set width B (both at least 1).
PeriodHistogram periodHistogramLayout(qint64 halfRangePs, qint64 binPs);

// The newest period errors, at most `capacity`, in a ring that overwrites the
// oldest (no allocation once full).
class PeriodErrorRing {
public:
    explicit PeriodErrorRing(std::size_t capacity) : capacity_(capacity) {}

    void push(qint64 value) {
        if (buffer_.size() < capacity_) {
            buffer_.push_back(value);
            return;
        }
        buffer_[head_] = value;
        if (++head_ == capacity_) head_ = 0;
    }
    void clear() {
        buffer_.clear();
        buffer_.shrink_to_fit();
        head_ = 0;
    }
    std::size_t size() const { return buffer_.size(); }
    std::size_t capacity() const { return capacity_; }
    // i = 0 is the oldest.
    qint64 at(std::size_t i) const {
        const std::size_t k = head_ + i;
        return buffer_[k < buffer_.size() ? k : k - buffer_.size()];
    }
    // Calls f(first, count) on the stored values as at most two contiguous
    // pieces, oldest first.
    template <typename F>
    void forEachPiece(F&& f) const {
        if (head_ < buffer_.size()) f(buffer_.data() + head_, buffer_.size() - head_);
        if (head_ > 0) f(buffer_.data(), head_);
    }

private:
    std::size_t capacity_;
    std::size_t head_ = 0;  // oldest entry once the ring is full
    std::vector<qint64> buffer_;
};

// Fills `layout`'s counts with the ring's errors.
void fillPeriodHistogram(PeriodHistogram& layout, const PeriodErrorRing& errors);

// ---- plot arithmetic of the two traces -----------------------------------

// Time span of the traces in s: the history's bins back to back, at least
// one bin.
double frequencyPlotWindowSeconds(qint64 binDurationPs, int historyBins);
// One X per history time: the time less the window start, which is (last
// time - window) once the last time exceeds the window and 0 before.
QList<double> rollingXValues(const std::deque<double>& times, double windowSeconds);

enum class TraceYMode { ZeroMinimum, Auto, Custom };
struct TraceYRange {
    double min = -1.0;
    double max = 1.0;
};
// Y range of a trace. Custom: (customMin, customMax), max raised to min + 1
// when not above it. Otherwise from the finite values: none, or all equal,
// give the fallback range; ZeroMinimum gives (0, max(1.1 x maximum, 1));
// Auto pads the extremes by a tenth of their span (at least 1e-12).
TraceYRange traceYRange(TraceYMode mode, const QList<double>& values, double fallbackMin,
                        double fallbackMax, double customMin, double customMax);

class FrequencyEngine {
public:
    static constexpr std::size_t kMaxPeriodErrors = 1'000'000;
    static constexpr qint64 kDefaultBinDurationPs = 100'000'000'000;  // 0.1 s

    FrequencyEngine();

    // Called when automatic detection takes a bin's frequency as the base.
    std::function<void(double baseHz)> baseDetected;
    // Called with every completed (valid) bin; the tab logs it.
    std::function<void(const FrequencyBinRecord&)> binCompleted;

    // --- settings -------------------------------------------------------
    // Applies the widgets' values: input, base, bin, history and period
    // histogram parameters, then trims the history. Returns true when the
    // input changed.
    bool applyControls(const FrequencyControls& controls);
    // The auto-detect box changed: detection pending exactly when ticked.
    void setAwaitingAutoBase(bool awaiting);
    // Whether the auto-detect box is ticked (applyControls also sets it).
    void setAutoBase(bool ticked);

    int sourceChannel() const { return sourceChannel_; }
    double baseHz() const { return baseHz_; }
    bool awaitingAutoBase() const { return awaitingAutoBase_; }
    bool autoBase() const { return autoBase_; }
    qint64 binDurationPs() const { return binDurationPs_; }
    int historyBins() const { return historyBins_; }
    qint64 halfRangePs() const { return halfRangePs_; }
    qint64 histBinPs() const { return histBinPs_; }

    // --- tags ------------------------------------------------------------
    // One batch in list order; tags of other inputs only carry gap marks.
    void onTagsBatch(const QList<UiTimeTag>& tags);
    // One tag of the selected input. `leftOutBefore` > 0: that many tags
    // (of any input) were left out just before it, so it starts a new run.
    void addTag(qint64 timePs, quint64 leftOutBefore = 0);
    // Tags left out before the next tag of the selected input (the mark of
    // a tag of another input, or of the end of a batch).
    void noteTagsLeftOut(quint64 count);
    // A stream break before the next tag (the mark of a tag of any input):
    // the instrument lost the time up to it, so that tag starts a new run.
    void noteStreamBreak();

    // --- bins and base ----------------------------------------------------
    void finishCurrentBin();
    void captureAutoBase(double frequencyHz);
    void resetAutoBase();
    void resetOpenBin();
    void trimHistory();

    // --- lifecycle ----------------------------------------------------------
    // Full reset of the measurement (charts and labels are the tab's).
    void resetAll();
    // A paused measurement goes on: the open bin is dropped and the first
    // tag takes no period error; origin, history and base stay.
    void resume();

    // --- results ------------------------------------------------------------
    const std::deque<double>& historyTimes() const { return historyTimes_; }
    const std::deque<double>& historyFrequencies() const { return historyFrequencies_; }
    const std::deque<double>& historyDrifts() const { return historyDrifts_; }
    const PeriodErrorRing& periodErrors() const { return periodErrors_; }
    quint64 sampleCount() const { return sampleCount_; }
    // Tags the capture left out since the last full reset.
    quint64 tagsLeftOut() const { return tagsLeftOut_; }
    // Stream breaks since the last full reset, and the time their periods
    // spanned (from the tag before each to the tag after it), which no bin
    // counts as measured.
    quint64 streamBreaks() const { return streamBreaks_; }
    qint64 lostTimePs() const { return lostPs_; }

    bool binOpen() const { return binOpen_; }
    qint64 binStartPs() const { return binStartPs_; }
    qint64 binTagCount() const { return binTagCount_; }
    bool hasPreviousTag() const { return hasPreviousTag_; }
    qint64 previousTagPs() const { return previousTagPs_; }
    bool hasOrigin() const { return hasOrigin_; }
    qint64 originPs() const { return originPs_; }

private:
    void updatePeriodNominal();
    void openBin(qint64 timePs);
    // span x (midpoint - binStartPs_) of the run [fromPs, toPs], ps^2.
    double runMoment(qint64 fromPs, qint64 toPs) const;
    void startSegment(qint64 timePs);

    // Parameters.
    int sourceChannel_ = 0;
    double baseHz_ = 0.0;
    bool awaitingAutoBase_ = true;
    bool autoBase_ = true;          // the auto-detect box is ticked
    double manualBaseHz_ = 1000.0;  // the "Base" setting
    qint64 binDurationPs_ = kDefaultBinDurationPs;
    int historyBins_ = 300;
    qint64 halfRangePs_ = 5000;
    qint64 histBinPs_ = 10;

    // Period errors are taken while a base is in force.
    bool takePeriodErrors_ = false;
    qint64 nominalPeriodPs_ = 0;

    // Tag state.
    bool hasPreviousTag_ = false;  // cleared by a resume
    qint64 previousTagPs_ = 0;
    bool hasLastTag_ = false;      // a tag was taken since the full reset (kept over a resume)
    bool hasOrigin_ = false;
    qint64 originPs_ = 0;          // history time zero, moved by a new segment
    bool pendingGap_ = false;      // tags were left out since the last tag taken

    // The open bin. Its completed runs add their periods and spans; the
    // current run starts at runStartPs_.
    bool binOpen_ = false;
    qint64 binStartPs_ = 0;
    qint64 binFirstPs_ = 0;
    qint64 binLastPs_ = 0;
    qint64 binTagCount_ = 0;
    qint64 runStartPs_ = 0;
    qint64 runTagCount_ = 0;
    qint64 closedRunPeriods_ = 0;
    qint64 closedRunSpanPs_ = 0;
    double closedRunMoment_ = 0.0;  // sum of span x (midpoint - binStartPs_) of the closed runs, ps^2

    // End of the last completed bin on the history axis (ps since origin).
    bool hasLastBin_ = false;
    qint64 lastBinEndPs_ = 0;

    std::deque<double> historyTimes_;
    std::deque<double> historyFrequencies_;
    std::deque<double> historyDrifts_;
    PeriodErrorRing periodErrors_{kMaxPeriodErrors};
    quint64 sampleCount_ = 0;
    quint64 tagsLeftOut_ = 0;
    quint64 streamBreaks_ = 0;
    bool pendingBreak_ = false;  // a break came since the last tag taken
    qint64 lostPs_ = 0;
};

}  // namespace qarn::zandrel::gui
