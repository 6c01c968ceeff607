/*
 * Counts the time differences between tags of two inputs, once accumulated over a whole run and
 * once over a sliding window of recent tags. onTagsBatch cuts incoming batches into runs where tag
 * time breaks, and finishRun passes a run to the window buffers and through integrate,
 * integratePiece and pairNew into lagCounts_. Counting is organised in segments: closing one turns
 * its tag counts and span into expected accidental pairs, so counts, tags and span have to
 * describe the same thinned data. planBatch picks the thinning before a batch is paired, from
 * costs that learnCosts measured on earlier batches. With an automatic offset, tags are just
 * buffered until tryResolveOffset succeeds and counts them in one go.
 */
#include "CorrelationEngine.hpp"

#include "TagReduction.hpp"
#include "ThreadCpuClock.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

constexpr qint64 kInt64Min = std::numeric_limits<qint64>::min();
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

// The translation context is CorrelationTab, so a string is translated if the catalogue lists it
// under that context and otherwise comes back as written.
QString trText(const char* text) { return QCoreApplication::translate("CorrelationTab", text); }

QString nsText(qint64 ps) { return QString::number(static_cast<double>(ps) / 1000.0, 'f', 3); }

// Index of the first time >= threshold; thresholds beyond the time axis give
// 0 or the whole buffer.
std::size_t firstAtOrAbove(const TagBuffer& buffer, __int128 threshold) {
    // Callers add offsets and reaches to 64-bit tag times, so the threshold comes in 128 bits;
    // these two tests bring it into range before the cast.
    if (threshold <= kInt64Min) return 0;
    if (threshold > kInt64Max) return buffer.size();
    return buffer.lowerBound(static_cast<std::int64_t>(threshold));
}

// Smallest power of two not below `wanted` (at least 1, at most 2^40).
quint64 powerOfTwoAtLeast(double wanted) {
    // Doubles from 1: wanted 5 passes 1, 2 and 4 and gives 8. The upper limit also ends the loop
    // for an infinite argument.
    quint64 p = 1;
    while (static_cast<double>(p) < wanted && p < (quint64{1} << 40)) p <<= 1;
    return p;
}

// Smallest power of two not below the square root of lags / budget: thinning
// both inputs by s divides the pairs walked by s^2.
quint64 strideForLags(double lags, double budget) {
    if (!(budget > 0.0)) budget = 1.0;
    // Written as a negated comparison so that a NaN load gives stride 1 as well.
    if (!(lags > budget)) return 1;
    // With 4.0e7 lags and a budget of 4.0e6 the ratio is 10, its root 3.16, rounded up to 4;
    // stride 4 then leaves about a sixteenth of the lags.
    return powerOfTwoAtLeast(std::ceil(std::sqrt(lags / budget)));
}

// Lags the instantaneous view walks per refresh before it samples its windows.
constexpr double kInstantLagBudget = 4.0e6;

// Takes nowNs and the starting costs unchanged from its base; steady() hands out one shared
// instance.
class SteadyCostClock final : public CorrelationCostClock {};

}  // namespace

// Expected pairs in one bin if the two inputs were independent and uniform over the span:
// 1,000,000 tags on each input in 1e12 ps with a 1,000 ps bin give 1,000 pairs at lag 0. A segment
// without span, without tags on either input or with a bin of 0 expects none.
double accidentalPairs(const TagSegment& segment, qint64 binPs, qint64 lagPs) {
    if (!segment.haveSpan || segment.sourceTags <= 0 || segment.targetTags <= 0 || binPs <= 0) return 0.0;
    const double span = static_cast<double>(segment.spanPs());
    if (!(span > 0.0)) return 0.0;
    // Both tags of a pair must lie inside the span, so a lag shortens the time a pair can start
    // in; a lag as long as the span leaves nothing.
    const double overlap = std::max(0.0, span - std::abs(static_cast<double>(lagPs)));
    return static_cast<double>(segment.sourceTags) * static_cast<double>(segment.targetTags) *
           static_cast<double>(binPs) * overlap / (span * span);
}

// Adds to what levels already holds, which lets several segments sum into one array.
void addAccidentalLevels(std::vector<double>& levels, const TagSegment& segment, qint64 binPs, int centreBin,
                         qint64 offsetPs) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Bins are centred on the lag after the offset is removed, while the overlap depends on
        // the raw time difference, so the offset goes back in. With centreBin 2, a bin of 100 and
        // an offset of 5,000, bin 0 stands for a raw lag of 4,800.
        const qint64 lag = (static_cast<qint64>(i) - centreBin) * binPs + offsetPs;
        levels[i] += accidentalPairs(segment, binPs, lag);
    }
}

// ---- TagBuffer -------------------------------------------------------------

void TagBuffer::dropFront(std::size_t n) {
    // Dropping just advances head_, so it costs nothing per tag; a count beyond the size empties
    // the buffer.
    head_ += std::min(n, size());
    if (head_ == times_.size()) {
        clear();
    } else if (head_ >= 65536 && 2 * head_ >= times_.size()) {
        // The dropped part is at least as long as what remains, so a compaction moves no more tags
        // than were dropped before it. With 65,536 dropped, a vector of 131,072 is compacted and
        // one of 200,000 is not yet.
        compact();
    }
}

// The head must go back together with the contents, or it would point past the end of the emptied
// vector.
void TagBuffer::clear() {
    times_.clear();
    head_ = 0;
}

// Needs ascending times. The index counts from the first tag not yet dropped, which is what
// dropFront takes.
std::size_t TagBuffer::lowerBound(std::int64_t t) const {
    return static_cast<std::size_t>(std::lower_bound(data(), data() + size(), t) - data());
}

// Moves the remaining tags to the start of the vector, so pointers obtained from data() earlier no
// longer hold.
void TagBuffer::compact() {
    if (head_ == 0) return;
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

// ---- CorrelationEngine -----------------------------------------------------

qint64 CorrelationCostClock::nowNs() const {
    return threadCpuNowNs();
}

// The function-local static is built once on first use and lives until the program ends, so
// engines can keep a pointer to it.
const CorrelationCostClock& CorrelationCostClock::steady() {
    static const SteadyCostClock clock;
    return clock;
}

// The clock is held by plain pointer and not owned, so it has to outlive the engine or be replaced
// through setCostClock. Null selects the shared clock.
CorrelationEngine::CorrelationEngine(const CorrelationCostClock* clock)
    : clock_(clock ? clock : &CorrelationCostClock::steady()) {
    // Costs are the machine's: learnt across resets, started from the clock's guess.
    costPerTagNs_ = clock_->startCostPerTagNs();
    costPerLagNs_ = clock_->startCostPerLagNs();
    resetAccumulator();
}

// Costs per tag and per lag learnt with the old clock may not fit the new one, so both start again
// from the new clock's guess.
void CorrelationEngine::setCostClock(const CorrelationCostClock* clock) {
    clock_ = clock ? clock : &CorrelationCostClock::steady();
    costPerTagNs_ = clock_->startCostPerTagNs();
    costPerLagNs_ = clock_->startCostPerLagNs();
}

// Leaves bins, buffers and counts as they are. Channels, views and window are read from the new
// settings at once, while the accumulated histogram keeps the bin, range and offset that
// resetAccumulator last fixed.
void CorrelationEngine::setSettings(const CorrelationSettings& settings) { settings_ = settings; }

// The settings go in first because resetAccumulator reads them; the buffers are emptied because
// their tags may belong to the previous channels.
void CorrelationEngine::applySettings(const CorrelationSettings& settings) {
    settings_ = settings;
    emptyBuffers();
    resetAccumulator();
}

// Inputs run from 0 to 3, and source and target must differ, since one channel against itself
// would pair every tag with itself.
bool CorrelationEngine::channelsValid() const {
    const int s = settings_.sourceIndex, t = settings_.targetIndex;
    return s >= 0 && s <= 3 && t >= 0 && t <= 3 && s != t;
}

// Walks the batch once and hands each unbroken run to finishRun: a break at tag i ends the run
// before i, and i becomes the first tag of the next. A batch without breaks is a single run.
void CorrelationEngine::onTagsBatch(const QList<UiTimeTag>& batch) {
    if (!channelsValid()) return;
    if (!settings_.integratedView && !settings_.instantView) return;
    const UiTimeTag* const tags = batch.constData();
    const std::size_t n = static_cast<std::size_t>(batch.size());
    const bool integrated = settings_.integratedView;
    const qint64 startNs = integrated ? clock_->nowNs() : 0;
    // integratePiece and countPairs add to these over all runs of the batch and learnCosts reads
    // the sums, so they start from zero here.
    batchLagNs_ = 0;
    batchKeptNs_ = 0;
    batchLags_ = 0;
    batchKeptTags_ = 0;
    const quint64 offeredBefore = offered_;
    qint64 advancePs = 0;
    // The thinning has to be settled before any tag of the batch is paired. While the offset is
    // unknown, tags are buffered unthinned and there is nothing to plan.
    if (integrated && offsetResolved_ && bins_) planBatch(tags, n);
    // Cut the batch where tag time breaks: a tag before the previous tag of
    // its input (a new capture, a relay stepping back), or so far behind the
    // newest tag that its partners may already be trimmed.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (tags[i].tagsLeftOutBefore != 0 || tags[i].streamBreakBefore) {
            // Tags of any input may be missing here: pairs across the hole
            // and a span over it would no longer match the counts. After a
            // stream break the instrument did not measure the time up to
            // this tag at all; the segments leave it out of the time.
            finishRun(tags + runStart, i - runStart, RunEnd::Hole);
            if (tags[i].streamBreakBefore) {
                ++breaksCut_;
                // finishRun may just have closed the segment, in which case the last time before
                // the break is in closedLastTagPs_. A tag that is not later than it adds no lost
                // time.
                const qint64 before = segment_.haveSpan ? segment_.lastTagPs : closedLastTagPs_;
                if ((segment_.haveSpan || closedHaveSpan_) && tags[i].timePs > before)
                    lostPs_ += tags[i].timePs - before;
            }
            startNewSegment(true, true);
            clearSegmentTrackers();
            runStart = i;
            leftOutBefore_ += tags[i].tagsLeftOutBefore;
        }
        // Other channels are passed over here, after the hole test, so a hole reported on any
        // channel still cuts the run.
        const int channel = tags[i].channel;
        Role role;
        if (channel == settings_.sourceIndex) role = Source;
        else if (channel == settings_.targetIndex) role = Target;
        else continue;
        ++offered_;
        const qint64 t = tags[i].timePs;
        // Equal times on one input are not a step back, and one input may trail the newest tag by
        // up to kCrossInputSkewPs. trimResolved relies on exactly these two limits when it
        // discards tags. The sum is taken in 128 bits so that it cannot overflow.
        const bool back = (havePrevious_[role] && t < previousTag_[role]) ||
                          (haveNewest_ && static_cast<__int128>(t) + kCrossInputSkewPs < newestTag_);
        if (back) {
            // RunEnd::Cut does not go through endAtTail, so the last tag before the step stays
            // counted.
            finishRun(tags + runStart, i - runStart, RunEnd::Cut);
            startNewSegment(true);
            clearSegmentTrackers();
            runStart = i;
        }
        previousTag_[role] = t;
        havePrevious_[role] = true;
        // Sums the forward moves of the newest tag: after 100, tags at 130, 120 and 150 add 30, 0
        // and 20. Time across a cut is left out because the trackers have been cleared.
        if (haveNewest_ && t > newestTag_) advancePs += t - newestTag_;
        if (!haveNewest_ || t > newestTag_) newestTag_ = t;
        haveNewest_ = true;
    }
    finishRun(tags + runStart, n - runStart, RunEnd::Batch);
    offeredTimePs_ += advancePs;
    if (integrated && offsetResolved_ && bins_) {
        batchOffered_ = offered_ - offeredBefore;
        learnCosts(clock_->nowNs() - startNs, advancePs);
    }
}

void CorrelationEngine::finishRun(const UiTimeTag* tags, std::size_t n, RunEnd end) {
    // The window buffers get the run unthinned; instantHistogram does its own thinning when it
    // draws.
    if (settings_.instantView && n > 0) {
        appendInstant(tags, n);
        pruneInstant();
    }
    if (!settings_.integratedView) return;
    // Member vectors reused from run to run, so their storage is not allocated afresh each time.
    std::vector<std::int64_t>& sources = newTimes_[Source];
    std::vector<std::int64_t>& targets = newTimes_[Target];
    sources.clear();
    targets.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (tags[i].channel == settings_.sourceIndex) sources.push_back(tags[i].timePs);
        else if (tags[i].channel == settings_.targetIndex) targets.push_back(tags[i].timePs);
    }
    integrate(sources, targets);
    // Tags are missing after the newest one: it only marks the end.
    if (end == RunEnd::Hole) endAtTail();
}

// Rounds down, also below zero, where C++ division rounds towards zero: with stretches of 1,000
// ps, t = -1 belongs to stretch -1 and not 0. Otherwise the stretch around zero would be twice as
// long.
qint64 CorrelationEngine::stretchOf(qint64 t) const {
    const qint64 q = t / stretchPs_;
    return (t % stretchPs_ != 0 && t < 0) ? q - 1 : q;
}

bool CorrelationEngine::stretchKept(qint64 stretch) const { return keepTimeStretch(stretch, keepEvery_); }

// Searches the stretches after `after` up to and including upTo; an empty range, or one in which
// all are kept, gives nothing.
std::optional<qint64> CorrelationEngine::firstSkippedAfter(qint64 after, qint64 upTo) const {
    if (keepEvery_ <= 1) return std::nullopt;
    // A long silence holds a left-out stretch almost surely; past a few
    // thousand the search stops at the first one after `after`.
    const qint64 last = upTo - after > 4096 ? after + 4096 : upTo;
    for (qint64 k = after + 1; k <= last; ++k)
        if (!stretchKept(k)) return k;
    if (last < upTo) return after + 1;
    return std::nullopt;
}

// Clearing the buffers keeps pairs from forming across two segments. startPs need not be the time
// of a tag: it may be a stretch's edge or an uncounted mark.
void CorrelationEngine::openSegment(qint64 startPs) {
    integrated_[Source].clear();
    integrated_[Target].clear();
    segment_ = TagSegment{};
    seenSource_ = seenTarget_ = 0;
    lastSeen_[Source] = lastSeen_[Target] = 0;
    haveSeen_[Source] = haveSeen_[Target] = false;
    segment_.firstTagPs = segment_.lastTagPs = startPs;
    segment_.haveSpan = true;
    segmentOpen_ = true;
}

// Turns the newest tag from a counted tag into the mark that ends the span: its count and its
// pairs are taken back, its time stays.
void CorrelationEngine::endAtTail() {
    if (!tail_.valid || !segmentOpen_) return;
    // A copy, because the tail is invalidated before the mark has been used up.
    const Mark mark = tail_;
    tail_.valid = false;
    uncount(mark);
    ++boundary_;
    segment_.lastTagPs = std::max(segment_.lastTagPs, mark.timePs);
    closeSegment();
}

// Takes back the newest tag of one input. It relies on trimResolved having left the partners
// within reach of that tag in the other buffer.
void CorrelationEngine::uncount(const Mark& mark) {
    TagBuffer& own = integrated_[mark.role];
    // Sampled out (or dropped by the cap): never counted.
    if (own.empty() || own.back() != mark.timePs) return;
    own.pop_back();
    (mark.role == Source ? segment_.sourceTags : segment_.targetTags) -= 1;
    // Without a resolved offset or bins no pairs were counted, so removing the tag itself is
    // enough.
    if (!offsetResolved_ || !bins_) return;
    // Its pairs, as countPairs made them: lag y - x - offset of a source x
    // and a target y, bin (lag + reach_below) / bin within the span.
    const __int128 offset = appliedOffsetPs_;
    const __int128 below = bins_->reach_below;
    const __int128 span = static_cast<__int128>(bins_->span);
    const TagBuffer& other = integrated_[mark.role == Source ? Target : Source];
    const __int128 t = mark.timePs;
    // fromLow is the lag measured from the lower edge of the first bin: with a bin of 100 and
    // reach_below 250, lag -50 gives 200 and so bin 2.
    auto take = [&](__int128 fromLow) {
        if (fromLow < 0 || fromLow >= span) return;
        quint64& c = lagCounts_[static_cast<std::size_t>(fromLow / bins_->bin)];
        // The counts are unsigned, so going below zero would wrap to a huge value.
        if (c > 0) --c;
    };
    if (mark.role == Source) {
        // For a source, fromLow grows with the target's time: start at the first target where it
        // reaches 0 and stop once it leaves the span.
        for (std::size_t j = firstAtOrAbove(other, t + offset - below); j < other.size(); ++j) {
            const __int128 fromLow = static_cast<__int128>(other.data()[j]) - t - offset + below;
            if (fromLow >= span) break;
            take(fromLow);
        }
    } else {
        // For a target, fromLow falls as the source's time grows: start at the first source where
        // it is at most span - 1 and stop when it turns negative.
        for (std::size_t j = firstAtOrAbove(other, t - offset + below - span + 1); j < other.size(); ++j) {
            const __int128 fromLow = t - static_cast<__int128>(other.data()[j]) - offset + below;
            if (fromLow < 0) break;
            take(fromLow);
        }
    }
}

// Both lists must ascend. Each pass takes the stretch holding the earliest unread tag, with both
// inputs' tags up to that stretch's end, and either counts or skips them; si and ti are the read
// positions, se and te the ends.
void CorrelationEngine::integrate(std::vector<std::int64_t>& sources, std::vector<std::int64_t>& targets) {
    if (sources.empty() && targets.empty()) return;
    // Piece by piece, one stretch of tag time at a time; without stretch
    // thinning the whole run is one piece.
    const bool whole = keepEvery_ <= 1;
    std::size_t si = 0, ti = 0;
    while (si < sources.size() || ti < targets.size()) {
        // The bounds are tested before the times are compared, so an exhausted list is not read;
        // on equal times the source counts as first.
        const bool sourceFirst = ti == targets.size() || (si < sources.size() && sources[si] <= targets[ti]);
        const qint64 first = sourceFirst ? sources[si] : targets[ti];
        const qint64 k = stretchOf(first);
        // In 128 bits because the end of the last stretch on the time axis can lie beyond 64 bits;
        // endOf then takes the rest of the list.
        const __int128 endTime = static_cast<__int128>(k + 1) * stretchPs_;
        auto endOf = [&](const std::vector<std::int64_t>& v, std::size_t from) {
            if (endTime > kInt64Max) return v.size();
            return static_cast<std::size_t>(
                std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                                 static_cast<std::int64_t>(endTime)) -
                v.begin());
        };
        const std::size_t se = whole ? sources.size() : endOf(sources, si);
        const std::size_t te = whole ? targets.size() : endOf(targets, ti);
        const bool kept = whole || stretchKept(k);
        if (segmentOpen_) {
            // A segment may run on only through stretches that are all kept, even silent ones,
            // since tags in a left-out stretch would have been dropped. From stretch 5 to a kept
            // stretch 9 it looks at 6 to 8; if the tag's own stretch is left out, that one is
            // included.
            const std::optional<qint64> skipped = firstSkippedAfter(lastKeptStretch_, kept ? k - 1 : k);
            if (skipped) {
                // The silence up to the edge of the left-out stretch was observed and belongs to
                // the span: if stretch 7 is the first left out, the segment ends at 7 x
                // stretchPs_.
                segment_.lastTagPs = std::max(segment_.lastTagPs, *skipped * stretchPs_);
                closeSegment();
            }
        }
        if (!kept) {
            stretchSkipped_ += (se - si) + (te - ti);
            si = se;
            ti = te;
            // The next kept time starts at its stretch's edge, unless a hole
            // comes first.
            nextStart_ = Start::AtEdge;
            continue;
        }
        const std::int64_t* sp = sources.data() + si;
        const std::int64_t* tp = targets.data() + ti;
        std::size_t ns = se - si, nt = te - ti;
        if (!segmentOpen_) {
            // The earlier of the two first tags opens the segment, the source on equal times; an
            // empty list must not be read.
            const bool startSource = nt == 0 || (ns > 0 && *sp <= *tp);
            switch (nextStart_) {
            case Start::AtMark:
                // After a hole: the first tag marks the start.
                openSegment(startSource ? *sp : *tp);
                ++boundary_;
                (startSource ? seenSource_ : seenTarget_) += 1;
                if (startSource) ++sp, --ns;
                else ++tp, --nt;
                break;
            case Start::AtTag: openSegment(startSource ? *sp : *tp); break;
            // The stretch is kept from its edge on, so the silence before its first tag counts as
            // time too.
            case Start::AtEdge: openSegment(k * stretchPs_); break;
            }
        }
        // Without stretch thinning one piece may cover many stretches, so the one with the latest
        // tag is noted. kInt64Min stands in for an empty list, and at least one list has a tag
        // here.
        lastKeptStretch_ = whole ? stretchOf(std::max(se > si ? sources[se - 1] : kInt64Min,
                                                      te > ti ? targets[te - 1] : kInt64Min))
                                 : k;
        // This time includes the pairing that countPairs measures on its own; learnCosts subtracts
        // that part again.
        const qint64 pieceFrom = clock_->nowNs();
        integratePiece(sp, ns, tp, nt);
        batchKeptNs_ += clock_->nowNs() - pieceFrom;
        if (ns > 0 || nt > 0) {
            // The newest tag of the piece, the target on equal times, is remembered as a possible
            // end mark. It is noted even if sampling dropped it, which uncount detects. If the
            // opening mark was the piece's sole tag, no tail is set.
            const bool sourceLast = ns > 0 && (nt == 0 || sp[ns - 1] > tp[nt - 1]);
            tail_.role = sourceLast ? Source : Target;
            tail_.timePs = sourceLast ? sp[ns - 1] : tp[nt - 1];
            tail_.valid = true;
        }
        si = se;
        ti = te;
    }
}

// Works on copies, because keepSampled shrinks its vector in place while integrate still reads the
// original lists afterwards. noteSeen comes before the sampling so that the seen counts give the
// true tag rate.
void CorrelationEngine::integratePiece(const std::int64_t* s, std::size_t ns, const std::int64_t* t, std::size_t nt) {
    if (ns == 0 && nt == 0) return;
    batchKeptTags_ += ns + nt;
    noteSeen(s, ns, Source);
    noteSeen(t, nt, Target);
    std::vector<std::int64_t>& sources = pieceTimes_[Source];
    std::vector<std::int64_t>& targets = pieceTimes_[Target];
    sources.assign(s, s + ns);
    targets.assign(t, t + nt);
    if (!offsetResolved_) {
        // Waiting for the automatic offset: buffer everything, count nothing.
        segment_.sourceTags += static_cast<qint64>(sources.size());
        segment_.targetTags += static_cast<qint64>(targets.size());
        integrated_[Source].append(sources.data(), sources.size());
        integrated_[Target].append(targets.data(), targets.size());
        // These drops are not reported as capped, as none of the tags has been counted yet.
        capBuffer(integrated_[Source], false);
        capBuffer(integrated_[Target], false);
        return;
    }
    keepSampled(sources, Source);
    keepSampled(targets, Target);
    // Counted after the sampling, so that the accidental levels are built from the same tags as
    // the pairs.
    segment_.sourceTags += static_cast<qint64>(sources.size());
    segment_.targetTags += static_cast<qint64>(targets.size());
    if (!bins_) return;
    pairNew(sources, targets);
}

// The order counts each pair once. With s1 and t1 buffered and s2 and t2 new, the first step gives
// s1-t2 and the second s2-t1 and s2-t2; s1-t1 was counted when those arrived.
void CorrelationEngine::pairNew(std::vector<std::int64_t>& sources, std::vector<std::int64_t>& targets) {
    const __int128 offset = appliedOffsetPs_;
    TagBuffer& sourceBuffer = integrated_[Source];
    TagBuffer& targetBuffer = integrated_[Target];
    // New targets against the sources buffered before this batch.
    if (!targets.empty() && !sourceBuffer.empty()) {
        // Sources too early for the first new target are too early for the later ones as well, so
        // the walk can skip them.
        const std::size_t from = firstAtOrAbove(sourceBuffer, targets.front() - offset - reachAbove());
        countPairs(sourceBuffer.data() + from, sourceBuffer.size() - from, targets.data(), targets.size());
    }
    targetBuffer.append(targets.data(), targets.size());
    // New sources against every buffered target, this batch's included.
    if (!sources.empty() && !targetBuffer.empty()) {
        const std::size_t from = firstAtOrAbove(targetBuffer, sources.front() + offset - reachBelow());
        countPairs(sources.data(), sources.size(), targetBuffer.data() + from, targetBuffer.size() - from);
    }
    sourceBuffer.append(sources.data(), sources.size());
    // Trimming comes last: noteSeen has already moved lastSeen_ past the new tags, so trimming
    // earlier would discard partners these tags still need.
    trimResolved();
}

// Counts the tags before sampling, for planBatch's densities, and records the newest time of the
// input, from which trimResolved works out what can go.
void CorrelationEngine::noteSeen(const std::int64_t* times, std::size_t n, Role role) {
    if (n == 0) return;
    // Within a segment each input's times ascend, so the last bounds them.
    (role == Source ? seenSource_ : seenTarget_) += static_cast<qint64>(n);
    lastSeen_[role] = times[n - 1];
    haveSeen_[role] = true;
    segment_.lastTagPs = std::max<qint64>(segment_.lastTagPs, times[n - 1]);
}

// Predicts the processing cost of the batch as a share of the budget and picks two thinnings:
// keepEvery_ leaves out whole stretches of tag time, stride_ thins the tags of each input within
// the kept ones.
void CorrelationEngine::planBatch(const UiTimeTag* tags, std::size_t n) {
    // Tag densities (per ps) of this batch's source and target tags, or of
    // the segment so far where the batch says too little.
    constexpr std::size_t kMinTagsForRate = 64;
    std::size_t ns = 0, nt = 0;
    qint64 first = 0, last = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const int c = tags[i].channel;
        if (c != settings_.sourceIndex && c != settings_.targetIndex) continue;
        (c == settings_.sourceIndex ? ns : nt) += 1;
        const qint64 t = tags[i].timePs;
        if (!any) first = last = t;
        first = std::min(first, t);
        last = std::max(last, t);
        any = true;
    }
    if (!any) return;
    // At least 1 ps, so that tags with equal times do not divide by zero; subtracting as doubles
    // cannot overflow.
    const double batchSpan = std::max(1.0, static_cast<double>(last) - static_cast<double>(first));
    const double segmentSpan = std::max<double>(1.0, static_cast<double>(segment_.spanPs()));
    // Takes the larger of the two estimates, so a burst counts at once while a quiet batch does
    // not pull the density below the segment's. With fewer than 64 tags in both it is 0.
    auto density = [&](std::size_t inBatch, qint64 inSegment) {
        double d = 0.0;
        if (inBatch >= kMinTagsForRate) d = static_cast<double>(inBatch) / batchSpan;
        if (static_cast<std::size_t>(inSegment) >= kMinTagsForRate)
            d = std::max(d, static_cast<double>(inSegment) / segmentSpan);
        return d;
    };
    const double rs = density(ns, seenSource_), rt = density(nt, seenTarget_);
    // Cost per ps of tag time (ns) of the tags and of the lags, unthinned,
    // against the share of it the pairing may take.
    const double budget = kTimeShare * 1e-3;
    // Every offered tag costs its share of the intake, kept or not; what is
    // left of the budget goes to the kept tags and their lags.
    const double avail = std::max(0.25, 1.0 - costPerOfferedNs_ * (rs + rt) / budget);
    // Loads are fractions of the budget: 1 would use all of it.
    const double tagLoad = costPerTagNs_ * (rs + rt) / budget;
    // Each source meets about rt x span targets. With both inputs at 1e-6 tags per ps and a span
    // of 2e6 ps that is 2 lags per source, or 2e-6 lags per ps of tag time.
    const double lagLoad = costPerLagNs_ * rs * rt * static_cast<double>(bins_->span) / budget;
    quint64 keep = 1, stride = 1;
    if (tagLoad + lagLoad > avail) {
        // Stretches carry the kept tags' own cost down to half of it; the
        // per-input stride the lags' within the rest.
        const quint64 most = static_cast<quint64>(std::max<qint64>(1, kKeptTimeEveryPs / stretchPs_));
        // With avail 1 and tagLoad 3, 3 / 0.5 = 6 is rounded up to keep 8, unless `most` is
        // smaller.
        keep = tagLoad > avail / 2 ? std::min(most, powerOfTwoAtLeast(tagLoad / (avail / 2))) : 1;
        // Continuing with keep 8, the kept tags take 3 / 8 = 0.375 and leave 0.625 for the lags.
        // The floor of a quarter keeps the stride's budget above zero when the tags alone use up
        // the rest.
        const double rest = std::max(avail / 4, avail - tagLoad / static_cast<double>(keep));
        // Keeping one stretch in 8 already divides the lags by 8: lagLoad 40 against 8 x 0.625 = 5
        // gives a root of 2.83 and so stride 4, which brings the load to 40 / 8 / 16 = 0.31.
        stride = strideForLags(lagLoad, static_cast<double>(keep) * rest);
    }
    // Raise at once; lower only on a clear drop, so that rate noise does not
    // cut the run into segments.
    if (!(stride > stride_ || stride * 4 <= stride_)) stride = stride_;
    // From 8, a new value of 4 is ignored and 2 is taken, while 16 applies at once.
    if (!(keep > keepEvery_ || keep * 4 <= keepEvery_)) keep = keepEvery_;
    if (stride == stride_ && keep == keepEvery_) return;
    // Counts of one segment come from one thinning: the newest tag ends the
    // segment so far and starts the next, as a mark of both.
    if (tail_.valid && segmentOpen_) {
        // Copied first, because endAtTail closes the segment and that clears the tail.
        const Mark mark = tail_;
        endAtTail();
        stride_ = stride;
        keepEvery_ = keep;
        // Asked after keepEvery_ has changed, since the new rule decides whether the mark's
        // stretch is kept. If it is, the new segment starts at the very time the old one ended and
        // no tag time is lost.
        if (stretchKept(stretchOf(mark.timePs))) {
            openSegment(mark.timePs);
            lastKeptStretch_ = stretchOf(mark.timePs);
        } else {
            nextStart_ = Start::AtEdge;
        }
    } else {
        // No tag is available to serve as the common mark, so the next kept tag will open the
        // segment uncounted.
        if (segmentOpen_) closeSegment();
        stride_ = stride;
        keepEvery_ = keep;
        nextStart_ = Start::AtMark;
    }
    maxStride_ = std::max(maxStride_, stride_);
    maxKeepEvery_ = std::max(maxKeepEvery_, keepEvery_);
}

// Splits the measured time into three parts: pairing, other work on kept tags, and intake of the
// offered tags. Each becomes a cost per unit that moves a quarter of the way to the new value:
// from 20 with 40 measured it goes to 25.
void CorrelationEngine::learnCosts(qint64 costNs, qint64 advancePs) {
    (void)advancePs;
    if (costNs <= 0) return;  // the clock stood still: nothing measured
    // Running means over the last few batches; a batch with little work
    // says little about the cost of each.
    constexpr double kWeight = 0.25;
    const double lagNs = static_cast<double>(std::max<qint64>(0, batchLagNs_));
    const double keptNs = static_cast<double>(std::max<qint64>(0, batchKeptNs_));
    if (batchLags_ >= 4096)
        costPerLagNs_ += kWeight * (lagNs / static_cast<double>(batchLags_) - costPerLagNs_);
    if (batchKeptTags_ >= 256)
        costPerTagNs_ +=
            kWeight * (std::max(0.0, keptNs - lagNs) / static_cast<double>(batchKeptTags_) - costPerTagNs_);
    if (batchOffered_ >= 256)
        costPerOfferedNs_ += kWeight * (std::max(0.0, static_cast<double>(costNs) - keptNs) /
                                            static_cast<double>(batchOffered_) -
                                        costPerOfferedNs_);
}

// Limited to 1 because a segment may start at a stretch's edge, before its first tag, which makes
// the span longer than the time the tags advanced.
double CorrelationEngine::usedTimeShare() const {
    if (offeredTimePs_ <= 0) return haveTagSpan() ? 1.0 : 0.0;
    return std::min(1.0, static_cast<double>(tagSpanPs()) / static_cast<double>(offeredTimePs_));
}

QString CorrelationEngine::reductionText() const {
    // Uses the largest thinning since the last reset, so the text stays once thinning has
    // happened, even if it has ended. Small shares get two decimals: 4.256 shows as 4.26, 42.6 as
    // 43.
    if (maxStride_ <= 1 && maxKeepEvery_ <= 1) return {};
    const double tags = offered_ > 0 ? 100.0 * static_cast<double>(pairedTags()) / static_cast<double>(offered_) : 0.0;
    return trText("used %1 % of the tags, %2 % of the tag time")
        .arg(tags, 0, 'f', tags < 10.0 ? 2 : 0)
        .arg(100.0 * usedTimeShare(), 0, 'f', usedTimeShare() < 0.1 ? 2 : 0);
}

// Estimates the lags of counting the whole buffers at once: 1e6 tags on each input over 1e12 ps
// with a lag span of 1e6 ps give 1e6 lags. Dividing the time budget by the cost per lag makes it a
// number of lags too.
quint64 CorrelationEngine::strideForSeed() const {
    if (!bins_) return 1;
    const TagSegment& seg = segment_;
    const double span = std::max<double>(1.0, static_cast<double>(seg.spanPs()));
    const double lags = static_cast<double>(integrated_[Source].size()) *
                        static_cast<double>(integrated_[Target].size()) * static_cast<double>(bins_->span) / span;
    return strideForLags(lags, kSeedBudgetNs / costPerLagNs_);
}

// The sequence number advances for every tag, also at stride 1 and for dropped ones, so the
// sampling pattern runs on across batches and does not restart with each.
void CorrelationEngine::keepSampled(std::vector<std::int64_t>& times, Role role) {
    const int input = role == Source ? settings_.sourceIndex : settings_.targetIndex;
    if (stride_ <= 1) {
        keepSequence_[role] += times.size();
        return;
    }
    // Compacts in place: the write position cannot overtake the read position.
    std::size_t out = 0;
    for (const std::int64_t t : times)
        if (keepReducedTag(input, keepSequence_[role]++, stride_)) times[out++] = t;
    sampledOut_ += times.size() - out;
    times.resize(out);
}

// The single place where pairs enter lagCounts_; both lists must ascend. It also records the lags
// walked and the time taken, from which learnCosts derives the cost per lag.
void CorrelationEngine::countPairs(const std::int64_t* sources, std::size_t ns, const std::int64_t* targets,
                                   std::size_t nt) {
    if (!bins_ || ns == 0 || nt == 0) return;
    const qint64 from = clock_->nowNs();
    batchLags_ += bins_->accumulate(sources, ns, targets, nt, appliedOffsetPs_, lagCounts_.data());
    batchLagNs_ += clock_->nowNs() - from;
}

qint64 CorrelationEngine::reachBelow() const { return bins_ ? bins_->reach_below : 0; }

// Counted lags run from -reach_below to span - 1 - reach_below: a span of 500 with reach_below 250
// covers -250 to 249.
qint64 CorrelationEngine::reachAbove() const {
    return bins_ ? static_cast<qint64>(bins_->span) - 1 - bins_->reach_below : 0;
}

void CorrelationEngine::trimResolved() {
    if (!segment_.haveSpan) return;
    // Later tags of an input are not before its newest tag, nor more than the
    // cross-input skew behind the newest tag of either input. Buffered tags
    // that no such tag can pair with go.
    const __int128 offset = appliedOffsetPs_;
    const __int128 skewFloor = static_cast<__int128>(segment_.lastTagPs) - kCrossInputSkewPs;
    // An input without tags in this segment yet is bounded by the skew alone.
    __int128 nextTarget = skewFloor;
    if (haveSeen_[Target]) nextTarget = std::max<__int128>(nextTarget, lastSeen_[Target]);
    __int128 nextSource = skewFloor;
    if (haveSeen_[Source]) nextSource = std::max<__int128>(nextSource, lastSeen_[Source]);
    TagBuffer& sourceBuffer = integrated_[Source];
    TagBuffer& targetBuffer = integrated_[Target];
    // A source s pairs with a target t only while t - s - offset <= reachAbove.
    sourceBuffer.dropFront(firstAtOrAbove(sourceBuffer, nextTarget - offset - reachAbove()));
    // A target t pairs with a source s only while t - s - offset >= -reachBelow.
    targetBuffer.dropFront(firstAtOrAbove(targetBuffer, nextSource + offset - reachBelow()));
    capBuffer(sourceBuffer, true);
    capBuffer(targetBuffer, true);
}

// Drops the oldest tags first, so memory stays bounded even when the offset or range keeps many
// tags within reach.
void CorrelationEngine::capBuffer(TagBuffer& buffer, bool countDrops) {
    if (buffer.size() <= kMaxBufferedTags) return;
    const std::size_t excess = buffer.size() - kMaxBufferedTags;
    buffer.dropFront(excess);
    if (countDrops) capped_ += excess;
}

void CorrelationEngine::appendInstant(const UiTimeTag* tags, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (tags[i].channel == settings_.sourceIndex) instant_[Source].push_back(tags[i].timePs);
        else if (tags[i].channel == settings_.targetIndex) instant_[Target].push_back(tags[i].timePs);
    }
}

// The window ends at the newest tag of either input, so an input that has gone silent empties as
// the other runs on. With the newest tag at 1,000 and a window of 300, tags from 700 on stay.
void CorrelationEngine::pruneInstant() {
    bool have = false;
    qint64 latest = 0;
    for (const TagBuffer& b : instant_) {
        if (b.empty()) continue;
        latest = have ? std::max<qint64>(latest, b.back()) : b.back();
        have = true;
    }
    if (!have) return;
    const __int128 oldest = static_cast<__int128>(latest) - settings_.instantWindowPs;
    for (TagBuffer& b : instant_) {
        b.dropFront(firstAtOrAbove(b, oldest));
        if (b.size() > kMaxBufferedTags) b.dropFront(b.size() - kMaxBufferedTags);
    }
}

// Folds the open segment into the closed totals. lagCounts_ is not touched, as it sums over all
// segments. A second call does nothing more to the totals, because the first left no span behind.
void CorrelationEngine::closeSegment() {
    if (segment_.haveSpan) {
        // Must come before segment_ is reset. While the offset is unknown no pairs were counted,
        // so no expected pairs may be added either.
        if (offsetResolved_ && bins_)
            addAccidentalLevels(closedLevels_, segment_, accumBinPs_, centreBin_, appliedOffsetPs_);
        closed_.sourceTags += segment_.sourceTags;
        closed_.targetTags += segment_.targetTags;
        closedSeenSource_ += seenSource_;
        closedSeenTarget_ += seenTarget_;
        closedSpanPs_ += segment_.spanPs();
        closedHaveSpan_ = true;
        closedLastTagPs_ = segment_.lastTagPs;
        ++closedSegments_;
    }
    segment_ = TagSegment{};
    seenSource_ = seenTarget_ = 0;
    lastSeen_[Source] = lastSeen_[Target] = 0;
    haveSeen_[Source] = haveSeen_[Target] = false;
    segmentOpen_ = false;
    tail_.valid = false;
}

// Closes the segment and empties its buffers. While an automatic offset is still awaited this also
// discards the tags collected for it, so that the estimate does not mix two time bases.
void CorrelationEngine::startNewSegment(bool alsoInstant, bool hole) {
    closeSegment();
    nextStart_ = hole ? Start::AtMark : Start::AtTag;
    integrated_[Source].clear();
    integrated_[Target].clear();
    if (alsoInstant) {
        instant_[Source].clear();
        instant_[Target].clear();
    }
}

// These serve the detection of breaks in onTagsBatch; left standing, they would make the first tag
// after a restart at an earlier time look like another step back.
void CorrelationEngine::clearSegmentTrackers() {
    havePrevious_[Source] = havePrevious_[Target] = false;
    previousTag_[Source] = previousTag_[Target] = 0;
    haveNewest_ = false;
    newestTag_ = 0;
}

void CorrelationEngine::emptyBuffers() {
    for (TagBuffer& b : integrated_) b.clear();
    for (TagBuffer& b : instant_) b.clear();
}

// Fixes bin, range and offset from the settings and sets counts, segments and thinning back to
// their start. The tag buffers and the learnt costs stay, so callers changing the channels must
// empty the buffers too. Returns false while an automatic offset has yet to be found.
bool CorrelationEngine::resetAccumulator() {
    qint64 bin = std::max<qint64>(settings_.effectiveBinPs, 1);
    const qint64 range = std::max<qint64>(settings_.rangePs, 0);
    // Widens the bin to the range over kMaxHalfBins, rounded up. If the limit were 100, a range of
    // 250 with bin 1 would get bin 3 and 83 bins on each side.
    if (range / bin > kMaxHalfBins) bin = range / kMaxHalfBins + (range % kMaxHalfBins != 0 ? 1 : 0);
    accumBinPs_ = bin;
    accumRangePs_ = range;
    centreBin_ = static_cast<int>(range / bin);
    // If no bins come back, tags are still taken in but not paired; the users of bins_ test for
    // that.
    bins_ = qarn::timing::detail::LagBins::make(centreBin_, bin);
    // One centre bin and centreBin_ bins on each side; both arrays must have this length, as they
    // share the bin index.
    const std::size_t n = 2 * static_cast<std::size_t>(centreBin_) + 1;
    lagCounts_.assign(n, 0);
    closedLevels_.assign(n, 0.0);

    segment_ = TagSegment{};
    seenSource_ = seenTarget_ = 0;
    lastSeen_[Source] = lastSeen_[Target] = 0;
    haveSeen_[Source] = haveSeen_[Target] = false;
    clearSegmentTrackers();
    closed_ = TagSegment{};
    closedSeenSource_ = closedSeenTarget_ = 0;
    closedSpanPs_ = 0;
    closedHaveSpan_ = false;
    closedLastTagPs_ = 0;
    closedSegments_ = 0;

    stride_ = maxStride_ = 1;
    keepEvery_ = maxKeepEvery_ = 1;
    segmentOpen_ = false;
    nextStart_ = Start::AtTag;
    lastKeptStretch_ = 0;
    tail_ = Mark{};
    stretchSkipped_ = boundary_ = offered_ = 0;
    offeredTimePs_ = 0;
    {
        // Stretches of eight half-ranges, so that most pairs of a kept
        // stretch lie inside it.
        const __int128 wanted = static_cast<__int128>(range) * 8;
        stretchPs_ = static_cast<qint64>(std::clamp<__int128>(wanted, kMinStretchPs, kMaxStretchPs));
    }
    keepSequence_[Source] = keepSequence_[Target] = 0;
    sampledOut_ = capped_ = 0;
    leftOutBefore_ = 0;
    breaksCut_ = 0;
    lostPs_ = 0;

    appliedOffsetPs_ = 0;
    offsetResolved_ = true;
    // Outside peak alignment the offset stays 0, whatever offset mode is set.
    if (settings_.analysis == CorrelationAnalysis::PeakAlignment) {
        switch (settings_.offsetMode) {
        case CorrelationOffsetMode::Manual: appliedOffsetPs_ = settings_.manualOffsetPs; break;
        // From here on integratePiece buffers tags without counting pairs, until tryResolveOffset
        // finds an offset.
        case CorrelationOffsetMode::Auto: offsetResolved_ = false; break;
        case CorrelationOffsetMode::None: break;
        }
    }
    return offsetResolved_;
}

// Meant to be called repeatedly while tags come in. It returns true just on the call that finds
// the offset; a failed attempt changes nothing, so the next one works with more tags.
bool CorrelationEngine::tryResolveOffset() {
    if (offsetResolved_ || settings_.analysis != CorrelationAnalysis::PeakAlignment ||
        settings_.offsetMode != CorrelationOffsetMode::Auto)
        return false;
    TagBuffer& sourceBuffer = integrated_[Source];
    TagBuffer& targetBuffer = integrated_[Target];
    if (sourceBuffer.size() < kAutoMinTags || targetBuffer.size() < kAutoMinTags) return false;
    const std::optional<std::int64_t> found =
        qarn::timing::estimate_xcorr_offset_ps(sourceBuffer.data(), sourceBuffer.size(), targetBuffer.data(),
                                               targetBuffer.size(), settings_.offsetSearchPs, kAutoSamples);
    if (!found) return false;

    offsetResolved_ = true;
    appliedOffsetPs_ = *found;
    std::fill(lagCounts_.begin(), lagCounts_.end(), 0);

    // The buffers may reach back unequally far (the cap keeps the newest
    // million tags of each input): keep only the stretch both cover, and let
    // the counts and the span start again from exactly those tags.
    const std::int64_t common = std::max(sourceBuffer.front(), targetBuffer.front());
    sourceBuffer.dropFront(sourceBuffer.lowerBound(common));
    targetBuffer.dropFront(targetBuffer.lowerBound(common));
    // Segments closed while waiting contributed tags and time but no pairs, so they leave the
    // totals.
    closed_ = TagSegment{};
    closedSeenSource_ = closedSeenTarget_ = 0;
    closedSpanPs_ = 0;
    closedHaveSpan_ = false;
    closedLastTagPs_ = 0;
    closedSegments_ = 0;
    std::fill(closedLevels_.begin(), closedLevels_.end(), 0.0);

    // The buffered tags become the open segment. The seen counts are taken before the sampling
    // below, as noteSeen does for later batches.
    segment_ = TagSegment{};
    seenSource_ = static_cast<qint64>(sourceBuffer.size());
    seenTarget_ = static_cast<qint64>(targetBuffer.size());
    haveSeen_[Source] = !sourceBuffer.empty();
    haveSeen_[Target] = !targetBuffer.empty();
    lastSeen_[Source] = haveSeen_[Source] ? sourceBuffer.back() : 0;
    lastSeen_[Target] = haveSeen_[Target] ? targetBuffer.back() : 0;
    segment_.haveSpan = true;
    segmentOpen_ = true;
    segment_.firstTagPs = common;
    segment_.lastTagPs = std::max(haveSeen_[Source] ? sourceBuffer.back() : common,
                                  haveSeen_[Target] ? targetBuffer.back() : common);

    // Sample the buffered tags as later batches will be, by their position
    // in the buffer.
    stride_ = maxStride_ = strideForSeed();
    // A buffered tag's index serves as its sequence number and the counter continues after it:
    // with 1,000 tags buffered, the next to arrive gets number 1,000.
    for (const Role role : {Source, Target}) {
        TagBuffer& buffer = integrated_[role];
        const int input = role == Source ? settings_.sourceIndex : settings_.targetIndex;
        const std::size_t before = buffer.size();
        keepSequence_[role] = before;
        if (stride_ > 1) {
            const quint64 stride = stride_;
            buffer.filter([&](std::size_t i) { return keepReducedTag(input, i, stride); });
            sampledOut_ += before - buffer.size();
        }
    }
    // Taken after the sampling, to match the pairs about to be counted.
    segment_.sourceTags = static_cast<qint64>(sourceBuffer.size());
    segment_.targetTags = static_cast<qint64>(targetBuffer.size());
    lastKeptStretch_ = stretchOf(segment_.lastTagPs);
    // Counting needs the complete buffers, so it has to come before the trimming.
    seedAccumulatorFull();
    trimResolved();
    return true;
}

// Pairs everything buffered with everything buffered, so it is correct only if none of these pairs
// is in lagCounts_ yet.
void CorrelationEngine::seedAccumulatorFull() {
    const TagBuffer& s = integrated_[Source];
    const TagBuffer& t = integrated_[Target];
    countPairs(s.data(), s.size(), t.data(), t.size());
}

qint64 CorrelationEngine::resolveOffset(const std::vector<std::int64_t>& sources,
                                        const std::vector<std::int64_t>& targets, QString* text) const {
    return resolveOffset(sources.data(), sources.size(), targets.data(), targets.size(), text);
}

// Works out the offset for the given tags without touching appliedOffsetPs_, so the window view
// can have its own offset on every refresh. text may be null.
qint64 CorrelationEngine::resolveOffset(const std::int64_t* sources, std::size_t ns, const std::int64_t* targets,
                                        std::size_t nt, QString* text) const {
    auto say = [text](const QString& s) {
        if (text) *text = s;
    };
    if (settings_.analysis != CorrelationAnalysis::PeakAlignment) {
        say(QStringLiteral("0.000 ns"));
        return 0;
    }
    switch (settings_.offsetMode) {
    case CorrelationOffsetMode::Manual:
        say(trText("%1 ns manual").arg(nsText(settings_.manualOffsetPs)));
        return settings_.manualOffsetPs;
    case CorrelationOffsetMode::Auto: {
        const std::optional<std::int64_t> r = qarn::timing::estimate_xcorr_offset_ps(
            sources, ns, targets, nt, settings_.offsetSearchPs, kAutoSamples);
        // Without an estimate the view goes on with offset 0 and says that it is still estimating.
        if (!r) {
            say(trText("estimating..."));
            return 0;
        }
        say(trText("%1 ns auto").arg(nsText(*r)));
        return *r;
    }
    case CorrelationOffsetMode::None: break;
    }
    say(QStringLiteral("0.000 ns"));
    return 0;
}

// Measures an offset for display and leaves the applied one alone. Where no measurement is
// possible the label gives the reason and offsetPs keeps its initial value.
MeasuredOffset CorrelationEngine::measureOffset() const {
    MeasuredOffset m;
    if (settings_.analysis != CorrelationAnalysis::PeakAlignment) {
        m.label = trText("Applied offset: disabled outside Peak / alignment mode");
        return m;
    }
    if (!channelsValid()) {
        m.label = trText("Applied offset: choose two distinct channels");
        return m;
    }
    // The window buffers are used if both inputs have tags in them; otherwise the integrated
    // buffers, which may be thinned and trimmed.
    const bool useInstant = !instant_[Source].empty() && !instant_[Target].empty();
    const TagBuffer* const buffers = useInstant ? instant_ : integrated_;
    if (buffers[Source].size() < kMeasureMinTags || buffers[Target].size() < kMeasureMinTags) {
        m.label = trText("Applied offset: need running data");
        return m;
    }
    const std::optional<std::int64_t> r = qarn::timing::estimate_xcorr_offset_ps(
        buffers[Source].data(), buffers[Source].size(), buffers[Target].data(), buffers[Target].size(),
        settings_.offsetSearchPs, kMeasureSamples);
    if (!r) {
        m.label = trText("Applied offset: no correlation found");
        return m;
    }
    m.offsetPs = *r;
    m.label = trText("Applied offset: %1 ns").arg(nsText(*r));
    return m;
}

// Builds the window view from scratch on each call: offset, thinning, histogram and accidental
// levels all come from the tags now in the window.
InstantHistogram CorrelationEngine::instantHistogram() const {
    InstantHistogram h;
    const TagBuffer& src = instant_[Source];
    const TagBuffer& tgt = instant_[Target];
    h.sourceTags = src.size();
    h.targetTags = tgt.size();
    // With one input empty the result carries just the tag counts, and haveBoth stays at its
    // initial value.
    if (src.empty() || tgt.empty()) return h;
    h.haveBoth = true;
    h.earliestPs = std::min(src.front(), tgt.front());
    h.latestPs = std::max(src.back(), tgt.back());
    auto rate = [](const TagBuffer& b) {
        // n tags bound n - 1 intervals: 3 tags over 2e12 ps give 1 Hz. A single tag or a zero span
        // gives 0.
        const double span = static_cast<double>(b.back()) - static_cast<double>(b.front());
        return b.size() >= 2 && span > 0 ? static_cast<double>(b.size() - 1) / (span / 1e12) : 0.0;
    };
    h.sourceRateHz = rate(src);
    h.targetRateHz = rate(tgt);
    h.offsetPs = resolveOffset(src.data(), src.size(), tgt.data(), tgt.size(), &h.offsetText);

    // Pairs the windows would give: n_src n_tgt over the window span per ps
    // of lag extent.
    const double window = std::max(1.0, static_cast<double>(h.latestPs) - static_cast<double>(h.earliestPs));
    const double extent = 2.0 * static_cast<double>(settings_.rangePs) + static_cast<double>(settings_.effectiveBinPs);
    h.stride = strideForLags(static_cast<double>(src.size()) * static_cast<double>(tgt.size()) * extent / window,
                             kInstantLagBudget);
    const std::int64_t *s = src.data(), *t = tgt.data();
    std::size_t ns = src.size(), nt = tgt.size();
    std::vector<std::int64_t> keptS, keptT;
    if (h.stride > 1) {
        // Selects by the tag's time, not its position, so a tag's choice does not change from
        // refresh to refresh as older tags leave the window and the positions shift.
        auto thin = [&](const TagBuffer& b, int input, std::vector<std::int64_t>& out) {
            for (std::size_t i = 0; i < b.size(); ++i)
                if (keepReducedTag(input, static_cast<quint64>(b.data()[i]), h.stride)) out.push_back(b.data()[i]);
        };
        thin(src, settings_.sourceIndex, keptS);
        thin(tgt, settings_.targetIndex, keptT);
        s = keptS.data();
        ns = keptS.size();
        t = keptT.data();
        nt = keptT.size();
    }
    h.histogram = qarn::timing::xcorr_histogram(s, ns, t, nt, settings_.rangePs, settings_.effectiveBinPs, h.offsetPs);
    // Uses the thinned tag counts with the full window span, so that the levels match the thinned
    // histogram.
    TagSegment window_;
    window_.sourceTags = static_cast<qint64>(ns);
    window_.targetTags = static_cast<qint64>(nt);
    window_.firstTagPs = h.earliestPs;
    window_.lastTagPs = h.latestPs;
    window_.haveSpan = true;
    h.levels.assign(h.histogram.counts.size(), 0.0);
    // Takes the bin from the spacing the histogram really has; with a single bin there is no
    // spacing and the set bin is used.
    const qint64 bin = h.histogram.bin_center_ps.size() > 1
                           ? h.histogram.bin_center_ps[1] - h.histogram.bin_center_ps[0]
                           : settings_.effectiveBinPs;
    // Half the number of bins, rounded down, is the centre index of a symmetric histogram: 2 of 5.
    addAccidentalLevels(h.levels, window_, bin, static_cast<int>(h.histogram.counts.size() / 2), h.offsetPs);
    return h;
}

// Counts and closed segments are kept; what goes is the buffered tags and the times that later
// tags would be compared with.
void CorrelationEngine::onResume() {
    // The capture may have started again with its own time base.
    startNewSegment(true);
    clearSegmentTrackers();
}

// Starts the measurement again under the same settings; the learnt costs carry over.
void CorrelationEngine::resetAll() {
    emptyBuffers();
    resetAccumulator();
}

quint64 CorrelationEngine::totalPairs() const {
    quint64 total = 0;
    for (const quint64 c : lagCounts_) total += c;
    return total;
}

// Adds the open segment's share to a copy, since closeSegment will add it to closedLevels_ later
// and it must not be there twice.
std::vector<double> CorrelationEngine::accidentalLevels() const {
    std::vector<double> levels = closedLevels_;
    addAccidentalLevels(levels, segment_, accumBinPs_, centreBin_, appliedOffsetPs_);
    return levels;
}

// Takes a channel number and tells how many tags are buffered now, after sampling and trimming,
// not how many were counted; a channel that is neither source nor target gives 0.
std::size_t CorrelationEngine::integratedTagCount(int input) const {
    if (input == settings_.sourceIndex) return integrated_[Source].size();
    if (input == settings_.targetIndex) return integrated_[Target].size();
    return 0;
}

std::size_t CorrelationEngine::instantTagCount(int input) const {
    if (input == settings_.sourceIndex) return instant_[Source].size();
    if (input == settings_.targetIndex) return instant_[Target].size();
    return 0;
}

std::vector<std::int64_t> CorrelationEngine::integratedTags(int input) const {
    if (input == settings_.sourceIndex) return integrated_[Source].toVector();
    if (input == settings_.targetIndex) return integrated_[Target].toVector();
    return {};
}

std::vector<std::int64_t> CorrelationEngine::instantTags(int input) const {
    if (input == settings_.sourceIndex) return instant_[Source].toVector();
    if (input == settings_.targetIndex) return instant_[Target].toVector();
    return {};
}

}  // namespace qarn::zandrel::gui
