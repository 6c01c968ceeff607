#pragma once
// Tag counts per input in time bins laid end to end on tag time, with a
// bounded history of closed bins. The time-tag tab forwards every tag here and
// draws the closed bins; this class holds no widget and runs on one thread.
//
// Bins are half-open intervals [start, start + length) in ps. The first bin of
// a segment opens at the segment's first tag. A segment ends at reset, at
// beginSegment(), at a resumed capture whose time base restarted and at a
// backward jump of more than one bin; the open bin is then dropped
// unplotted, and the next segment's axis continues at the end of the last
// closed bin, so the plot's time axis never goes back.
//
// Bins count the stream's tags: the tags a capture left out before display
// enter, as estimates, the bins of the stretch they came in (see addTag).

#include <QtGlobal>

#include <array>
#include <deque>

namespace qarn::zandrel::gui {

class TimeTagBins {
public:
    static constexpr int kInputs = 4;

    // Bin length in ps (>= 1) for bins opened from now on; closed bins keep
    // their own length.
    void setBinPs(qint64 binPs);
    qint64 binPs() const { return binPs_; }
    // Most closed bins kept (>= 1); trims at once.
    void setHistoryBins(int bins);
    int historyBins() const { return historyBins_; }

    // One tag of input 0..3 (other inputs are the caller's to filter).
    // `leftOutBefore` stream tags (any input) came between the previous tag
    // and this one but never reached here (the capture left them out of the
    // display): they are spread evenly over the tag time between the two,
    // split over the inputs as the tags so far are, and the bins they fall
    // in count them as estimated. Tags left out before a segment's first tag
    // have no place and are not binned.
    void addTag(int input, qint64 timePs, quint64 leftOutBefore = 0) {
        if (leftOutBefore != 0) {
            addTagSlow(input, timePs, leftOutBefore);
            return;
        }
        if (binOpen_) {
            const quint64 ahead = quint64(timePs) - quint64(binStartPs_);
            // Within the open bin (or before it by at most one bin): count it.
            if (timePs >= binStartPs_ ? ahead < quint64(binPs_)
                                      : quint64(binStartPs_) - quint64(timePs) <= quint64(binPs_)) {
                lastTagPs_ = timePs;
                ++currentCounts_[input];
                ++tagCount_;
                return;
            }
        }
        addTagSlow(input, timePs, 0);
    }

    // The open bin is dropped and the next tag opens a new segment.
    void beginSegment();
    // A paused capture resumes: the open bin and its counts stay, and the
    // next tag decides. At or after the open bin's start the clock went on:
    // the bin continues, every bin that elapsed meanwhile closing empty.
    // Earlier, the time base restarted: as beginSegment().
    void resumeSegment();
    void reset();

    // Closed bins, oldest first; all queues hold the same number of entries.
    std::size_t size() const { return emptyRun_.bins > 0 ? std::size_t(emptyRun_.bins) : binEnds_.size(); }
    const std::deque<double>& binEndSeconds() const { return stored().binEnds_; }  // on the run axis
    const std::deque<double>& binLengthSeconds() const { return stored().binLengths_; }
    const std::deque<double>& binCounts(int input) const { return stored().binCounts_[input]; }
    const std::deque<double>& cumulativeCounts(int input) const { return stored().cumulative_[input]; }
    // Of each bin's counts (all inputs), the estimated share of tags left out.
    const std::deque<double>& binLeftOut() const { return stored().binLeftOut_; }
    // Sum per input over every closed bin since the reset, dropped ones too.
    double cumulativeTotal(int input) const { return totals_[input]; }
    // Closed bins since the reset, dropped ones and skipped empty ones too.
    quint64 closedBinCount() const { return closedBins_; }

    // Tags accepted since the reset (open bins, dropped bins included).
    quint64 tagCount() const { return tagCount_; }
    bool haveFirstTag() const { return haveFirstTag_; }
    bool binOpen() const { return binOpen_ || binKeptOverPause_; }
    qint64 binStartPs() const { return binStartPs_; }
    quint64 currentCount(int input) const { return currentCounts_[input]; }
    // Tag time covered by the run in seconds: the finished segments (up to
    // their last closed bin) plus the current one up to its latest tag.
    double elapsedSeconds() const;

private:
    void addTagSlow(int input, qint64 timePs, quint64 leftOut);
    void openSegment(qint64 timePs);
    // Moves the open bin on to the one holding timePs (at or after the open
    // bin's start), spreading `leftOut` tags over the time since the last
    // tag.
    void advanceTo(int input, qint64 timePs, quint64 leftOut);
    // The inputs' shares for tags left out: as the tags seen so far, or all
    // `input`'s before any.
    std::array<double, kInputs> leftOutShares(int input) const;
    void addToOpenBin(double tags, const std::array<double, kInputs>& shares);
    // Closes the open bin, then `emptyBins` bins after it that saw no tag but
    // hold `perEmptyBin` estimated ones, and moves the open bin's start past
    // them all.
    void closeBins(quint64 emptyBins, const std::array<double, kInputs>& perEmptyBin = {});
    void pushBin(double endSeconds, const std::array<double, kInputs>& counts, double leftOut);
    void trim();
    // The queues with a pending empty run written out.
    const TimeTagBins& stored() const {
        if (emptyRun_.bins > 0) writeEmptyRun();
        return *this;
    }
    void writeEmptyRun() const;
    // End of the bin starting `startOffsetPs` after the segment's origin.
    double endSecondsAt(quint64 startOffsetPs) const {
        return segmentBaseSeconds_ + (double(startOffsetPs) + double(binPs_)) / 1e12;
    }

    qint64 binPs_ = 100'000'000'000;
    int historyBins_ = 300;

    bool haveFirstTag_ = false;
    bool binOpen_ = false;
    // resumeSegment() held the open bin back (binOpen_ false, so the next
    // tag takes the slow path and checks the clock).
    bool binKeptOverPause_ = false;
    qint64 binStartPs_ = 0;
    qint64 lastTagPs_ = 0;
    qint64 segmentOriginPs_ = 0;     // first tag of the current segment
    double segmentBaseSeconds_ = 0;  // axis time of segmentOriginPs_
    double lastClosedEndSeconds_ = 0;
    std::array<quint64, kInputs> currentCounts_{};
    std::array<double, kInputs> currentLeftOut_{};  // estimated, in the open bin
    quint64 tagCount_ = 0;
    quint64 closedBins_ = 0;

    // A jump over at least the whole history leaves nothing in it but empty
    // bins: instead of storing them (history x 11 entries per jump) the
    // history is described by this run and written out when it is read or
    // a bin is added after it. bins > 0: the queues are empty and stand for
    // `bins` bins without a tag starting `firstOffsetPs` after the segment
    // origin, each holding `perBin` estimated tags left out (0 for a dark
    // spell); `totals` are the cumulative counts before the first of them.
    struct EmptyRun {
        quint64 bins = 0;
        quint64 firstOffsetPs = 0;
        qint64 binPs = 1;
        double baseSeconds = 0;  // the segment's axis time
        std::array<double, kInputs> totals{};
        std::array<double, kInputs> perBin{};
    };
    mutable EmptyRun emptyRun_;
    mutable std::deque<double> binEnds_;
    mutable std::deque<double> binLengths_;
    mutable std::array<std::deque<double>, kInputs> binCounts_;
    mutable std::array<std::deque<double>, kInputs> cumulative_;
    mutable std::deque<double> binLeftOut_;
    std::array<double, kInputs> totals_{};
    // Tags seen in closed bins (not estimated ones): the inputs' shares.
    std::array<quint64, kInputs> shownTotals_{};
};

}  // namespace qarn::zandrel::gui
