/*
 * Sorts tags into consecutive time bins and keeps a bounded history of the closed ones. Tags that
 * the inline addTag() cannot simply count go to addTagSlow(), which opens a segment, counts an
 * early tag in the open bin or calls advanceTo(); that spreads left-out tags and has closeBins()
 * store finished bins. Positions are whole picoseconds from the segment origin and become seconds
 * on the run axis through segmentBaseSeconds_. A jump at least as long as the history is held in
 * emptyRun_ instead of the queues, so code that reads or extends the queues must call
 * writeEmptyRun() first.
 */
#include "TimeTagBins.hpp"

#include <algorithm>
#include <utility>

namespace qarn::zandrel::gui {

// The floor of 1 keeps the divisions by binPs_ in advanceTo() defined.
void TimeTagBins::setBinPs(qint64 binPs) { binPs_ = std::max<qint64>(binPs, 1); }

void TimeTagBins::setHistoryBins(int bins) {
    historyBins_ = std::max(bins, 1);
    // trim() sees only the queues, so a pending run has to be written out before it can be
    // shortened.
    if (emptyRun_.bins > 0) writeEmptyRun();
    trim();
}

void TimeTagBins::writeEmptyRun() const {
    // Uses the run's own bin length and axis base, since setBinPs() or a new segment may have
    // changed the current ones by now. Clearing emptyRun_ makes the queues the valid history
    // again.
    const EmptyRun run = emptyRun_;
    emptyRun_ = EmptyRun{};
    const double length = double(run.binPs) / 1e12;
    double leftOut = 0;
    for (const double tags : run.perBin) leftOut += tags;
    for (quint64 j = 0; j < run.bins; ++j) {
        // As endSecondsAt() computed it for the bin at this offset.
        const quint64 offset = run.firstOffsetPs + j * quint64(run.binPs);
        binEnds_.push_back(run.baseSeconds + (double(offset) + double(run.binPs)) / 1e12);
        binLengths_.push_back(length);
        binLeftOut_.push_back(leftOut);
        for (int i = 0; i < kInputs; ++i) {
            binCounts_[i].push_back(run.perBin[i]);
            cumulative_[i].push_back(run.totals[i] + double(j + 1) * run.perBin[i]);
        }
    }
}

void TimeTagBins::reset() {
    const qint64 bin = binPs_;
    const int history = historyBins_;
    *this = TimeTagBins();
    binPs_ = bin;
    historyBins_ = history;
}

void TimeTagBins::beginSegment() {
    // totals_, tagCount_ and lastClosedEndSeconds_ stay: the dropped bin's tags remain counted,
    // and the next segment starts where the last closed bin ended.
    binOpen_ = false;
    binKeptOverPause_ = false;
    currentCounts_.fill(0);
    currentLeftOut_.fill(0);
}

void TimeTagBins::resumeSegment() {
    if (!binOpen_) return;
    binOpen_ = false;
    binKeptOverPause_ = true;
}

double TimeTagBins::elapsedSeconds() const {
    if (!haveFirstTag_) return 0.0;
    if (!binOpen_ && !binKeptOverPause_) return lastClosedEndSeconds_;
    const double span = lastTagPs_ >= segmentOriginPs_
                            ? double(quint64(lastTagPs_) - quint64(segmentOriginPs_)) / 1e12
                            : 0.0;
    // A slightly early tag can lie before the open bin, even before the origin; the maximum keeps
    // the time from falling below the last closed bin's end.
    return std::max(segmentBaseSeconds_ + span, lastClosedEndSeconds_);
}

void TimeTagBins::openSegment(qint64 timePs) {
    binOpen_ = true;
    binStartPs_ = timePs;
    segmentOriginPs_ = timePs;
    segmentBaseSeconds_ = lastClosedEndSeconds_;
    currentCounts_.fill(0);
    currentLeftOut_.fill(0);
}

void TimeTagBins::addTagSlow(int input, qint64 timePs, quint64 leftOut) {
    haveFirstTag_ = true;
    if (std::exchange(binKeptOverPause_, false)) {
        if (timePs >= binStartPs_) {
            binOpen_ = true;  // the clock went on
            advanceTo(input, timePs, leftOut);
        } else {
            beginSegment();  // the time base restarted
            openSegment(timePs);
        }
    } else if (!binOpen_) {
        openSegment(timePs);
    } else if (timePs < binStartPs_) {
        // With the open bin at 1000 and a length of 100, a tag at 900 still counts here and one at
        // 899 starts a new segment.
        if (quint64(binStartPs_) - quint64(timePs) <= quint64(binPs_)) {
            // Slightly early (inputs reach the stream a little out of step):
            // it counts in the open bin, with what was left out before it.
            addToOpenBin(double(leftOut), leftOutShares(input));
        } else {
            // More than one bin before the open bin: the time base restarted.
            beginSegment();
            openSegment(timePs);
        }
    } else {
        advanceTo(input, timePs, leftOut);
    }
    // Set only now because advanceTo() needs the previous tag's time; counted only now so that the
    // tag lands in the bin just opened.
    lastTagPs_ = timePs;
    ++currentCounts_[input];
    ++tagCount_;
}

std::array<double, TimeTagBins::kInputs> TimeTagBins::leftOutShares(int input) const {
    std::array<double, kInputs> shares{};
    double all = 0;
    for (int i = 0; i < kInputs; ++i) {
        // Only real tags weigh in, so estimates do not feed later estimates. Counts of 30, 10, 0
        // and 0 give shares of 0.75, 0.25, 0 and 0.
        shares[i] = double(shownTotals_[i] + currentCounts_[i]);
        all += shares[i];
    }
    if (!(all > 0)) {
        shares.fill(0);
        shares[input] = 1;
        return shares;
    }
    for (double& share : shares) share /= all;
    return shares;
}

void TimeTagBins::addToOpenBin(double tags, const std::array<double, kInputs>& shares) {
    if (!(tags > 0)) return;
    for (int i = 0; i < kInputs; ++i) currentLeftOut_[i] += tags * shares[i];
}

void TimeTagBins::advanceTo(int input, qint64 timePs, quint64 leftOut) {
    // Exact in unsigned arithmetic: timePs >= binStartPs_.
    const quint64 ahead = quint64(timePs) - quint64(binStartPs_);
    const std::array<double, kInputs> shares = leftOutShares(input);
    if (ahead < quint64(binPs_)) {
        addToOpenBin(double(leftOut), shares);
        return;
    }
    // The minus one leaves out the open bin: 350 ps ahead at 100 ps per bin means two empty bins,
    // with the tag in the one after.
    const quint64 emptyBins = ahead / quint64(binPs_) - 1;
    // The tags left out lie between the last tag (in the open bin or just
    // before it) and this one, evenly as far as anyone can know.
    std::array<double, kInputs> perEmptyBin{};
    double intoNext = double(leftOut);
    if (leftOut != 0) {
        const qint64 from = std::max(lastTagPs_, binStartPs_);
        const double span = double(quint64(timePs) - quint64(from));
        if (span > 0) {
            // Bins of 100 from 0, last tag at 50, this one at 350 and 30 left out: 5 go to the
            // open bin, 10 to each of the two empty bins and 5 to the tag's bin. The clamp covers
            // a last tag beyond the open bin's end, possible once setBinPs() has shortened it.
            const double openEnd = double(binStartPs_) + double(binPs_);
            const double intoOpen = double(leftOut) * std::clamp((openEnd - double(from)) / span, 0.0, 1.0);
            const double perBin = double(leftOut) * double(binPs_) / span;
            addToOpenBin(intoOpen, shares);
            for (int i = 0; i < kInputs; ++i) perEmptyBin[i] = perBin * shares[i];
            intoNext = std::max(double(leftOut) - intoOpen - double(emptyBins) * perBin, 0.0);
        }
    }
    closeBins(emptyBins, perEmptyBin);
    addToOpenBin(intoNext, shares);
}

void TimeTagBins::closeBins(quint64 emptyBins, const std::array<double, kInputs>& perEmptyBin) {
    const double length = double(binPs_) / 1e12;
    const quint64 startOffset = quint64(binStartPs_) - quint64(segmentOriginPs_);
    std::array<double, kInputs> counts{};
    double leftOut = 0;
    double emptyLeftOut = 0;
    for (int i = 0; i < kInputs; ++i) {
        shownTotals_[i] += currentCounts_[i];
        counts[i] = double(currentCounts_[i]) + currentLeftOut_[i];
        totals_[i] += counts[i];
        leftOut += currentLeftOut_[i];
        emptyLeftOut += perEmptyBin[i];
    }
    // Only the empty bins the history keeps are stored; the rest are counted.
    const quint64 kept = std::min<quint64>(emptyBins, quint64(historyBins_));
    // With 1000 empty bins and a history of 300, the estimates of the first 700 enter only the
    // totals.
    for (int i = 0; i < kInputs; ++i) totals_[i] += double(emptyBins - kept) * perEmptyBin[i];
    if (kept == quint64(historyBins_)) {
        // Nothing before the jump stays: the history is one empty run.
        if (emptyRun_.bins == 0) {
            binEnds_.clear();
            binLengths_.clear();
            binLeftOut_.clear();
            for (int i = 0; i < kInputs; ++i) {
                binCounts_[i].clear();
                cumulative_[i].clear();
            }
        }
        emptyRun_.bins = kept;
        emptyRun_.firstOffsetPs = startOffset + (emptyBins - kept + 1) * quint64(binPs_);
        emptyRun_.binPs = binPs_;
        emptyRun_.baseSeconds = segmentBaseSeconds_;
        emptyRun_.totals = totals_;
        emptyRun_.perBin = perEmptyBin;
        for (int i = 0; i < kInputs; ++i) totals_[i] += double(kept) * perEmptyBin[i];
    } else {
        if (emptyRun_.bins > 0) writeEmptyRun();
        pushBin(endSecondsAt(startOffset), counts, leftOut);
        binLengths_.push_back(length);
        // Here the empty bins are fewer than the history, so kept equals emptyBins and j starts at
        // 1. totals_ must grow before pushBin(), which stores it as the cumulative value.
        for (quint64 j = emptyBins - kept + 1; j <= emptyBins; ++j) {
            for (int i = 0; i < kInputs; ++i) totals_[i] += perEmptyBin[i];
            pushBin(endSecondsAt(startOffset + j * quint64(binPs_)), perEmptyBin, emptyLeftOut);
            binLengths_.push_back(length);
        }
    }
    closedBins_ += 1 + emptyBins;
    // The new open bin starts (emptyBins + 1) bins later; it lies at or
    // before the tag that closed these, so it fits in qint64.
    const quint64 advance = (emptyBins + 1) * quint64(binPs_);
    binStartPs_ = qint64(quint64(binStartPs_) + advance);
    lastClosedEndSeconds_ = endSecondsAt(startOffset + emptyBins * quint64(binPs_));
    currentCounts_.fill(0);
    currentLeftOut_.fill(0);
    trim();
}

// Leaves binLengths_ to the caller, which must push to it too or the queues lose step.
void TimeTagBins::pushBin(double endSeconds, const std::array<double, kInputs>& counts, double leftOut) {
    binEnds_.push_back(endSeconds);
    binLeftOut_.push_back(leftOut);
    for (int i = 0; i < kInputs; ++i) {
        binCounts_[i].push_back(counts[i]);
        cumulative_[i].push_back(totals_[i]);
    }
}

void TimeTagBins::trim() {
    while (binEnds_.size() > std::size_t(historyBins_)) {
        binEnds_.pop_front();
        binLengths_.pop_front();
        binLeftOut_.pop_front();
        for (int i = 0; i < kInputs; ++i) {
            binCounts_[i].pop_front();
            cumulative_[i].pop_front();
        }
    }
}

}  // namespace qarn::zandrel::gui
