#include "TimeTagBins.hpp"

#include <algorithm>
#include <utility>

namespace qarn::zandrel::gui {

void TimeTagBins::setBinPs(qint64 binPs) { binPs_ = std::max<qint64>(binPs, 1); }

void TimeTagBins::setHistoryBins(int bins) {
    historyBins_ = std::max(bins, 1);
    if (emptyRun_.bins > 0) writeEmptyRun();
    trim();
}

void TimeTagBins::writeEmptyRun() const {
    const EmptyRun run = emptyRun_;
    emptyRun_ = EmptyRun{};
    const double length = double(run.binPs) / 1e12;
    for (quint64 j = 0; j < run.bins; ++j) {
        // As endSecondsAt() computed it for the bin at this offset.
        const quint64 offset = run.firstOffsetPs + j * quint64(run.binPs);
        binEnds_.push_back(run.baseSeconds + (double(offset) + double(run.binPs)) / 1e12);
        binLengths_.push_back(length);
        for (int i = 0; i < kInputs; ++i) {
            binCounts_[i].push_back(0.0);
            cumulative_[i].push_back(run.totals[i]);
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
    binOpen_ = false;
    binKeptOverPause_ = false;
    currentCounts_.fill(0);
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
    return std::max(segmentBaseSeconds_ + span, lastClosedEndSeconds_);
}

void TimeTagBins::openSegment(qint64 timePs) {
    binOpen_ = true;
    binStartPs_ = timePs;
    segmentOriginPs_ = timePs;
    segmentBaseSeconds_ = lastClosedEndSeconds_;
    currentCounts_.fill(0);
}

void TimeTagBins::addTagSlow(int input, qint64 timePs) {
    haveFirstTag_ = true;
    if (std::exchange(binKeptOverPause_, false)) {
        if (timePs >= binStartPs_) {
            binOpen_ = true;  // the clock went on
            const quint64 ahead = quint64(timePs) - quint64(binStartPs_);
            if (ahead >= quint64(binPs_)) closeBins(ahead / quint64(binPs_) - 1);
        } else {
            beginSegment();  // the time base restarted
            openSegment(timePs);
        }
    } else if (!binOpen_) {
        openSegment(timePs);
    } else if (timePs < binStartPs_) {
        // More than one bin before the open bin: the time base restarted.
        beginSegment();
        openSegment(timePs);
    } else {
        // Exact in unsigned arithmetic: timePs >= binStartPs_.
        const quint64 ahead = quint64(timePs) - quint64(binStartPs_);
        closeBins(ahead / quint64(binPs_) - 1);
    }
    lastTagPs_ = timePs;
    ++currentCounts_[input];
    ++tagCount_;
}

void TimeTagBins::closeBins(quint64 emptyBins) {
    const double length = double(binPs_) / 1e12;
    const quint64 startOffset = quint64(binStartPs_) - quint64(segmentOriginPs_);
    std::array<double, kInputs> counts{};
    for (int i = 0; i < kInputs; ++i) {
        counts[i] = double(currentCounts_[i]);
        totals_[i] += counts[i];
    }
    // Only the empty bins the history keeps are stored; the rest are counted.
    const quint64 kept = std::min<quint64>(emptyBins, quint64(historyBins_));
    if (kept == quint64(historyBins_)) {
        // Nothing before the jump stays: the history is one empty run.
        if (emptyRun_.bins == 0) {
            binEnds_.clear();
            binLengths_.clear();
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
    } else {
        if (emptyRun_.bins > 0) writeEmptyRun();
        pushBin(endSecondsAt(startOffset), counts);
        binLengths_.push_back(length);
        const std::array<double, kInputs> zeros{};
        for (quint64 j = emptyBins - kept + 1; j <= emptyBins; ++j) {
            pushBin(endSecondsAt(startOffset + j * quint64(binPs_)), zeros);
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
    trim();
}

void TimeTagBins::pushBin(double endSeconds, const std::array<double, kInputs>& counts) {
    binEnds_.push_back(endSeconds);
    for (int i = 0; i < kInputs; ++i) {
        binCounts_[i].push_back(counts[i]);
        cumulative_[i].push_back(totals_[i]);
    }
}

void TimeTagBins::trim() {
    while (binEnds_.size() > std::size_t(historyBins_)) {
        binEnds_.pop_front();
        binLengths_.pop_front();
        for (int i = 0; i < kInputs; ++i) {
            binCounts_[i].pop_front();
            cumulative_[i].pop_front();
        }
    }
}

}  // namespace qarn::zandrel::gui
