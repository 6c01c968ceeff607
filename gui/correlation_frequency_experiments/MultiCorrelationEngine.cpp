#include "MultiCorrelationEngine.hpp"

#include "TagReduction.hpp"
#include "ThreadCpuClock.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

qint64 satAdd(qint64 a, qint64 b) {
    qint64 r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

qint64 satSub(qint64 a, qint64 b) {
    qint64 r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

// Floor of a / b for b > 0, negative a included.
qint64 floorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

QString tr(const char* text) { return QCoreApplication::translate("MultiCorrelationTab", text); }

class SteadyClock final : public MultiCorrelationClock {
public:
    qint64 nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

constexpr int kPairIndex[4][4] = {{-1, 0, 1, 2}, {-1, -1, 3, 4}, {-1, -1, -1, 5}, {-1, -1, -1, -1}};
constexpr std::pair<int, int> kPairChannels[6] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// First index in [from, to) whose time is at least `value` (times ascending
// there), looking at the next few first: walks mostly take short steps.
std::size_t firstAtLeast(const TagRing& r, std::size_t from, std::size_t to, qint64 value) {
    for (int n = 0; n < 4 && from < to; ++n, ++from)
        if (r[from] >= value) return from;
    std::size_t count = to - from;
    while (count > 0) {
        const std::size_t half = count / 2;
        if (r[from + half] < value) {
            from += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return from;
}

// First index in [from, to) whose time is above `value`.
std::size_t firstAbove(const TagRing& r, std::size_t from, std::size_t to, qint64 value) {
    if (value == kMax) return to;
    return firstAtLeast(r, from, to, value + 1);
}

// The same search, looking at the last few first: for walks downwards.
std::size_t firstAboveFromEnd(const TagRing& r, std::size_t from, std::size_t to, qint64 value) {
    for (int n = 0; n < 4 && to > from; ++n, --to)
        if (r[to - 1] <= value) return to;
    return firstAbove(r, from, to, value);
}

}  // namespace

void TagRing::grow() {
    const std::size_t capacity = data_.empty() ? 64 : 2 * data_.size();
    std::vector<qint64> bigger(capacity);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    data_.swap(bigger);
    head_ = 0;
    mask_ = capacity - 1;
}

qint64 MultiCorrelationClock::costNowNs() const {
    return threadCpuNowNs();
}

const MultiCorrelationClock& MultiCorrelationClock::steady() {
    static const SteadyClock clock;
    return clock;
}

MultiCorrelationEngine::MultiCorrelationEngine(const MultiCorrelationClock* clock)
    : clock_(clock ? clock : &MultiCorrelationClock::steady()), renderClock_(clock_), rateClock_(clock_) {
    for (auto& h : histograms_) h.assign(static_cast<std::size_t>(s_.binCount), 0);
    for (auto& h : sampleHistograms_) h.assign(static_cast<std::size_t>(s_.binCount), 0);
}

void MultiCorrelationEngine::setClock(const MultiCorrelationClock* clock) {
    clock_ = clock ? clock : &MultiCorrelationClock::steady();
    renderClock_.setSource(clock_);
    rateClock_.setSource(clock_);
    renderClock_.invalidate();
    rateClock_.invalidate();
}

// ---- pair table ----------------------------------------------------------------------

int MultiCorrelationEngine::pairIndex(int a, int b) {
    if (a < 0 || a > 3 || b < 0 || b > 3) return -1;
    return kPairIndex[std::min(a, b)][std::max(a, b)];
}

std::pair<int, int> MultiCorrelationEngine::pairChannels(int p) {
    if (p < 0 || p >= kPairs) return {0, 1};
    return kPairChannels[p];
}

QString MultiCorrelationEngine::pairLabel(int p) {
    if (p < 0 || p >= kPairs) return {};
    const auto [a, b] = kPairChannels[p];
    return QStringLiteral("C %1-%2").arg(a + 1).arg(b + 1);
}

MultiCorrelationBins MultiCorrelationEngine::binsFor(qint64 rangePs, qint64 binPs) {
    rangePs = std::max<qint64>(rangePs, 1);
    binPs = std::max<qint64>(binPs, 4);
    const qint64 span = 2 * rangePs;
    if (span / binPs + 1 <= kMaxBins) return {binPs, static_cast<int>(span / binPs + 1)};
    // span div bin <= 4000 needs bin > span / 4001; then up to whole quanta,
    // so that lags still fall on the same sub-bin positions everywhere.
    qint64 bin = span / (kMaxBins) + 1;
    bin = (bin + kTagQuantumPs - 1) / kTagQuantumPs * kTagQuantumPs;
    return {bin, static_cast<int>(span / bin + 1)};
}

// ---- settings and lifecycle ---------------------------------------------------------------

void MultiCorrelationEngine::applySettings(const MultiCorrelationSettings& s, bool resetData) {
    s_ = s;
    s_.rangePs = std::max<qint64>(s_.rangePs, 1);
    s_.binPs = std::max<qint64>(s_.binPs, 4);
    s_.binCount = std::clamp(s_.binCount, 1, kMaxBins);
    // A stretch spans at least twice the reach of a pair, so that a skipped
    // tag can only partner a tag of the stretch before or after its own.
    {
        const auto [lo, hi] = std::minmax_element(s_.offsetPs.begin(), s_.offsetPs.end());
        allowancePs_ = satSub(*hi, *lo);
    }
    decidedStride_ = 0;
    const qint64 reach = satAdd(s_.rangePs, pruneAllowancePs());
    longestStretchPs_ = std::max(kMinStretchPs, satAdd(reach, reach));
    stretchPs_ = longestStretchPs_;
    scanStride_ = 0;
    if (resetData) clearData();
}

void MultiCorrelationEngine::clearData() {
    for (auto& h : histograms_) h.assign(static_cast<std::size_t>(s_.binCount), 0);
    for (auto& h : sampleHistograms_) h.assign(static_cast<std::size_t>(s_.binCount), 0);
    for (auto& b : channelTags_) b.clear();
}

void MultiCorrelationEngine::resetAccumulators() {
    rateStride_ = maxStride_ = 1;
    reductionActive_ = false;
    gateCount_ = processedTags_ = sourceTags_ = skippedTags_ = discardedTags_ = rateWindowTags_ = 0;
    leftOutTags_ = 0;
    uncountedGates_ = 0;
    streamBreaks_ = 0;
    lost_.clear();
    haveNewest_ = false;
    newestPs_ = 0;
    windowProcessed_ = 0;
    windowBusyNs_ = 0;
    windowOverheadNs_ = 0;
    costPerTagNs_ = 0.0;
    overheadPerTagNs_ = 0.0;
    offeredTimePs_ = processedTimePs_ = 0;
    stretchPs_ = longestStretchPs_;
    decidedStride_ = 0;
    scanStride_ = 0;
    rateClock_.start();
    gateOpen_ = false;
    gateStartPs_ = gateEndPs_ = 0;
    clearData();
    for (auto& pair : windowCounts_) pair.fill(0);
    traceIntervals_.clear();
    traceSumPs_ = 0;
    for (auto& pair : windowTraces_)
        for (auto& trace : pair) trace.clear();
    traceChanged_ = true;
    renderClock_.start();
}

void MultiCorrelationEngine::abandonGate() {
    gateOpen_ = false;
    for (auto& pair : windowCounts_) pair.fill(0);
}

void MultiCorrelationEngine::resume() {
    abandonGate();
    for (auto& b : channelTags_) b.clear();
    // The resumed capture's breaks are measured from its own tags.
    haveNewest_ = false;
    lost_.forgetPending();
}

// ---- intake ----------------------------------------------------------------------------------

MultiCorrelationEngine::BatchResult MultiCorrelationEngine::onTagsBatch(const QList<UiTimeTag>& tags) {
    unsigned long n = 0;
    const bool hadNewest = haveNewest_;
    const qint64 newestBefore = newestPs_;
    for (const UiTimeTag& tag : tags) {
        if (tag.streamBreakBefore) noteStreamBreak(tag.timePs);
        if (tag.channel > 3) continue;
        ++n;
        leftOutTags_ += tag.tagsLeftOutBefore;
        if (!haveNewest_ || tag.timePs > newestPs_) newestPs_ = tag.timePs;
        haveNewest_ = true;
    }
    if (n == 0) return {};
    sourceTags_ += n;
    const qint64 startNs = clock_->costNowNs();
    int stride = reductionStrideForBatch(n);

    entries_.clear();
    // Room for every tag the batch's storage can hold, made with the first
    // batch and its pages written then: sized by each batch, it grew (by
    // megabytes at the full link) whenever a batch came larger than any
    // before.
    if (const std::size_t room = std::max<std::size_t>(n, static_cast<std::size_t>(tags.capacity()));
        entries_.capacity() < room) {
        entries_.reserve(room);
        entries_.resize(entries_.capacity());
        entries_.clear();
    }
    for (const UiTimeTag& tag : tags) {
        const int channel = tag.channel;
        if (channel > 3) continue;
        entries_.push_back({satAdd(tag.timePs, s_.offsetPs[static_cast<std::size_t>(channel)]), channel});
    }
    const auto before = [](const Entry& x, const Entry& y) {
        return x.timePs != y.timePs ? x.timePs < y.timePs : x.channel < y.channel;
    };
    // Live batches come in time order but for ties of 8 ps tag times between
    // inputs: an insertion pass mends those in one sweep; a batch that needs
    // more moves than it has entries is sorted outright.
    if (!std::is_sorted(entries_.begin(), entries_.end(), before)) {
        std::size_t moves = 0;
        const std::size_t count = entries_.size();
        for (std::size_t i = 1; i < count && moves <= count; ++i) {
            const Entry e = entries_[i];
            std::size_t j = i;
            for (; j > 0 && before(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
            entries_[j] = e;
            moves += i - j;
        }
        if (moves > count) std::sort(entries_.begin(), entries_.end(), before);
    }

    // The batch's budget: a share of the tag time it covers (a batch that
    // covers little, a burst, still gets the floor), at most kBatchBudgetNs;
    // with a cost known, the stride that keeps the batch within it.
    const double spanNs = entries_.empty() ? 0.0
                                           : (static_cast<double>(entries_.back().timePs) -
                                              static_cast<double>(entries_.front().timePs)) / 1000.0;
    const qint64 budgetNs =
        std::clamp(static_cast<qint64>(kBusyShare * spanNs), kMinBatchBudgetNs, kBatchBudgetNs);
    // Every tag's intake comes first; processing gets the rest.
    const auto processingBudget = [&](qint64 budget, std::size_t tagsLeft) {
        const double intake = overheadPerTagNs_ * static_cast<double>(tagsLeft);
        return std::max(budget / 8, budget - static_cast<qint64>(intake));
    };
    if (costPerTagNs_ > 0.0) stride = std::max(stride, costStride(n, processingBudget(budgetNs, n), costPerTagNs_));
    // One stretch length for the whole batch, so that a stride raised inside
    // it keeps a subset of what it kept.
    chooseStretch(stride, static_cast<double>(budgetNs),
                  spanNs > 0.0 ? static_cast<double>(n) / (spanNs * 1000.0) : 0.0);
    const int batchStride = stride;

    BatchResult result;
    result.counted = true;
    const quint64 gatesBefore = gateCount_;
    const quint64 processedBefore = processedTags_;
    quint64 skipped = 0;
    qint64 processNs = 0;  // cost clock time in runs of kept tags
    const std::size_t total = entries_.size();
    for (std::size_t from = 0; from < total; from += kCostChunk) {
        if (from > 0) {
            // What the batch cost so far says the rest would cost: past the
            // batch's budget, the rest is thinned further. Under a quarter
            // of the budget the batch is at no risk, and a few tags' cost
            // (the first ones warm the caches) says little.
            const qint64 spent = clock_->costNowNs() - startNs;
            if (spent >= budgetNs / 4) {
                // Processing and intake apart: the intake of the skipped tags
                // is no cost of the processed ones.
                const quint64 done = processedTags_ - processedBefore;
                const double cost =
                    done > 0 ? static_cast<double>(processNs) / static_cast<double>(done) : costPerTagNs_;
                const double intake = static_cast<double>(std::max<qint64>(0, spent - processNs)) /
                                      static_cast<double>(from);
                const qint64 left = std::max(budgetNs - spent, budgetNs / 8) -
                                    static_cast<qint64>(intake * static_cast<double>(total - from));
                stride = std::max(stride, costStride(total - from, std::max(left, budgetNs / 8), cost));
            }
        }
        const std::size_t to = std::min(total, from + kCostChunk);
        bool inRun = false;
        qint64 runFrom = 0;
        for (std::size_t i = from; i < to; ++i) {
            const Entry& e = entries_[i];
            const bool keep = keepStretch(e.timePs, stride);
            if (keep != inRun) {
                const qint64 now = clock_->costNowNs();
                if (inRun) processNs += now - runFrom;
                runFrom = now;
                inRun = keep;
            }
            if (keep) {
                ++processedTags_;
                weight_ = static_cast<quint64>(stride);
                processTag(e.channel, e.timePs);
            } else {
                ++skipped;
                if (bufferSkipped(e.timePs, stride))
                    bufferTag(e.channel, e.timePs);
                else
                    gateStep(e.timePs);
            }
        }
        if (inRun) processNs += clock_->costNowNs() - runFrom;
    }
    weight_ = 1;
    // Tag time: what the newest tag advanced by, and the kept part of it
    // (at the batch's stride; a stride raised inside it keeps a subset).
    if (hadNewest && newestPs_ > newestBefore) {
        offeredTimePs_ += newestPs_ - newestBefore;
        processedTimePs_ += stride == batchStride ? keptTimeWithin(newestBefore, newestPs_, stride)
                                                  : (newestPs_ - newestBefore) / stride;
    }
    const quint64 processed = processedTags_ - processedBefore;
    windowProcessed_ += processed;
    const qint64 spentNs = std::max<qint64>(0, clock_->costNowNs() - startNs);
    windowBusyNs_ += processNs;
    windowOverheadNs_ += std::max<qint64>(0, spentNs - processNs);
    // Running estimates between rate windows; a batch with few processed
    // tags says little of their cost.
    constexpr double kWeight = 0.25;
    if (processed >= 64) {
        const double perTag = static_cast<double>(processNs) / static_cast<double>(processed);
        costPerTagNs_ = costPerTagNs_ > 0.0 ? costPerTagNs_ + kWeight * (perTag - costPerTagNs_) : perTag;
    }
    if (total >= 256) {
        const double perTag = static_cast<double>(std::max<qint64>(0, spentNs - processNs)) / static_cast<double>(total);
        overheadPerTagNs_ += kWeight * (perTag - overheadPerTagNs_);
    }
    if (skipped > 0) {
        skippedTags_ += skipped;
        reductionActive_ = true;
        maxStride_ = std::max(maxStride_, stride);
    }
    result.processed = processed > 0;
    result.gatesClosed = gateCount_ - gatesBefore;
    return result;
}

qint64 MultiCorrelationEngine::pruneAllowancePs() const {
    // With offsets, a later batch's corrected times can lie before tags
    // already processed by up to the spread of the offsets; keep partners
    // that far back so that no pair is lost at a batch edge.
    return allowancePs_;
}

void MultiCorrelationEngine::popFront(int channel) {
    channelTags_[static_cast<std::size_t>(channel)].pop_front();
}

void MultiCorrelationEngine::pruneBefore(qint64 timePs) {
    const qint64 oldest = satSub(satSub(timePs, s_.rangePs), pruneAllowancePs());
    for (int c = 0; c < 4; ++c) {
        const auto& buf = channelTags_[static_cast<std::size_t>(c)];
        while (!buf.empty() && buf.front() < oldest) popFront(c);
    }
    trimCorrelationBuffers();
}

void MultiCorrelationEngine::bufferTag(int channel, qint64 timePs) {
    gateStep(timePs);
    pruneBefore(timePs);
    channelTags_[static_cast<std::size_t>(channel)].insert_sorted(timePs);
    trimCorrelationBuffers();
}

bool MultiCorrelationEngine::bufferSkipped(qint64 t, int stride) {
    // A pair counts when its later tag is processed, against the tags
    // buffered by then: a skipped tag is wanted only by kept tags up to one
    // reach after it, in a later stretch (its own is skipped).
    const qint64 reach = satAdd(s_.rangePs, pruneAllowancePs());
    const qint64 own = floorDiv(t, stretchPs_);
    const qint64 later = floorDiv(satAdd(t, reach), stretchPs_);
    return later > own && keptWithin(own + 1, later, stride);
}

bool MultiCorrelationEngine::keptWithin(qint64 from, qint64 to, int stride) {
    if (stride != scanStride_ || stretchPs_ != scanLength_ || from < scanFrom_ || from > scanTo_ + 1) {
        scanStride_ = stride;
        scanLength_ = stretchPs_;
        scanFrom_ = from;
        scanTo_ = from - 1;
        scanKept_ = from;  // none found yet: scanTo_ + 1
    }
    scanFrom_ = from;
    // The first kept stretch at or after `from`, found once for a run of queries.
    if (scanKept_ <= scanTo_ && scanKept_ >= from) return scanKept_ <= to;
    while (scanTo_ < to) {
        ++scanTo_;
        if (keepTimeStretch(scanTo_, static_cast<quint64>(stride))) {
            scanKept_ = scanTo_;
            return true;
        }
        scanKept_ = scanTo_ + 1;
    }
    return false;
}

qint64 MultiCorrelationEngine::keptTimeWithin(qint64 fromPs, qint64 toPs, int stride) const {
    if (stride <= 1) return toPs - fromPs;
    const qint64 first = floorDiv(fromPs, stretchPs_), last = floorDiv(toPs, stretchPs_);
    // Over very many stretches the share kept is 1 / stride.
    if (last - first > 100000) return (toPs - fromPs) / stride;
    qint64 kept = 0;
    for (qint64 k = first; k <= last; ++k) {
        if (!keepTimeStretch(k, static_cast<quint64>(stride))) continue;
        const qint64 a = std::max(fromPs, k * stretchPs_), b = std::min(toPs, (k + 1) * stretchPs_);
        if (b > a) kept += b - a;
    }
    return kept;
}

void MultiCorrelationEngine::chooseStretch(int stride, double budgetNs, double tagsPerPs) {
    // Kept time every kKeptTimeEveryPs on average, so that the histograms
    // fill at every refresh, and no kept stretch costing more than half a
    // batch's budget (a longer one would raise the stride inside the batch
    // and leave out the stretches after it); at most two reaches.
    qint64 wanted = kKeptTimeEveryPs / std::max(1, stride);
    if (stride > 1 && costPerTagNs_ > 0.0 && tagsPerPs > 0.0) {
        const double affordable = 0.5 * budgetNs / (costPerTagNs_ * tagsPerPs);
        if (affordable < static_cast<double>(wanted)) wanted = static_cast<qint64>(affordable);
    }
    const qint64 length = std::clamp(wanted, kMinStretchPs, longestStretchPs_);
    if (length != stretchPs_) decidedStride_ = 0;
    stretchPs_ = length;
}

void MultiCorrelationEngine::processTag(int channel, qint64 timePs) {
    if (channel < 0 || channel > 3) return;
    gateStep(timePs);
    pruneBefore(timePs);

    for (int other = 0; other < 4; ++other) {
        if (other == channel) continue;
        const int p = pairIndex(channel, other);
        if (p < 0 || !s_.pairEnabled[static_cast<std::size_t>(p)]) continue;
        pairWith(channel, timePs, other, p);
    }

    channelTags_[static_cast<std::size_t>(channel)].insert_sorted(timePs);
    trimCorrelationBuffers();
}

void MultiCorrelationEngine::pairWith(int channel, qint64 t, int partner, int p) {
    const auto& buf = channelTags_[static_cast<std::size_t>(partner)];
    if (buf.empty()) return;
    const bool first = pairChannels(p).first == channel;
    const qint64 range = s_.rangePs;
    // The partners within one half-range are one run [lo, hi), their
    // lags are monotonic, so each bin's share of the run and each window's
    // hits are sub-runs found by search.
    const std::size_t n = buf.size();
    const std::size_t lo = firstAtLeast(buf, 0, n, satSub(t, range));
    const std::size_t hi = firstAbove(buf, lo, n, satAdd(t, range));
    if (lo == hi) return;
    auto& hist = histograms_[static_cast<std::size_t>(p)];
    const quint64 bins = hist.size();
    const qint64 bin = s_.binPs;
    quint64* h = hist.data();
    quint64* raw = sampleHistograms_[static_cast<std::size_t>(p)].data();
    const quint64 weight = weight_;
    // Bin of a shifted lag x = d + range, 0 <= x <= 2 range.
    const auto binOf = [bin](qint64 x) { return x / bin; };
    if (first) {
        // d = u - t rises with the index.
        std::size_t i = lo;
        while (i < hi) {
            const qint64 k = binOf(buf[i] - t + range);
            // The next bin starts at d = (k + 1) bin - range.
            const std::size_t j = firstAtLeast(buf, i + 1, hi, satAdd(t, (k + 1) * bin - range));
            if (static_cast<quint64>(k) < bins) {
                h[k] += (j - i) * weight;
                raw[k] += j - i;
            }
            i = j;
        }
    } else {
        // d = t - u rises as the index falls.
        std::size_t i = hi;  // one past the newest not yet binned
        while (i > lo) {
            const qint64 k = binOf(t - buf[i - 1] + range);
            // Bin k holds u > t - ((k + 1) bin - range).
            const std::size_t j = firstAboveFromEnd(buf, lo, i - 1, satSub(t, (k + 1) * bin - range));
            if (static_cast<quint64>(k) < bins) {
                h[k] += (i - j) * weight;
                raw[k] += i - j;
            }
            i = j;
        }
    }
    for (int w = 0; w < 2; ++w) {
        const qint64 c = s_.windowCenterPs[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)];
        const qint64 half = s_.windowHalfWidthPs[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)];
        // first: u - t in [c - half, c + half]; second: t - u in it.
        const qint64 from = first ? satAdd(t, satSub(c, half)) : satSub(t, satAdd(c, half));
        const qint64 to = first ? satAdd(t, satAdd(c, half)) : satSub(t, satSub(c, half));
        if (from > to) continue;
        const std::size_t a = firstAtLeast(buf, lo, hi, from);
        const std::size_t b = firstAbove(buf, a, hi, to);
        windowCounts_[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)] += (b - a) * weight;
    }
}

void MultiCorrelationEngine::addCorrelation(int pair, qint64 lagPs) {
    if (pair < 0 || pair >= kPairs) return;
    qint64 shifted;
    if (__builtin_add_overflow(lagPs, s_.rangePs, &shifted) || shifted < 0) return;
    const std::size_t p = static_cast<std::size_t>(pair);
    const qint64 k = shifted / s_.binPs;
    if (k < static_cast<qint64>(histograms_[p].size())) {
        histograms_[p][static_cast<std::size_t>(k)] += weight_;
        ++sampleHistograms_[p][static_cast<std::size_t>(k)];
    }
    for (std::size_t w = 0; w < 2; ++w) {
        qint64 off;
        if (__builtin_sub_overflow(lagPs, s_.windowCenterPs[p][w], &off)) continue;
        if (off >= -s_.windowHalfWidthPs[p][w] && off <= s_.windowHalfWidthPs[p][w]) windowCounts_[p][w] += weight_;
    }
}

QList<int> MultiCorrelationEngine::selectedPairs() const {
    QList<int> out;
    for (int p = 0; p < kPairs; ++p)
        if (s_.pairEnabled[static_cast<std::size_t>(p)]) out.append(p);
    if (out.isEmpty()) out.append(0);
    return out;
}

int MultiCorrelationEngine::channelMask() const {
    int mask = 0;
    for (const int p : selectedPairs()) {
        const auto [a, b] = pairChannels(p);
        mask |= (1 << a) | (1 << b);
    }
    return mask == 0 ? 15 : mask;
}

// ---- data reduction ---------------------------------------------------------------------

int MultiCorrelationEngine::costStride(std::size_t tags, qint64 budgetNs, double costNs) const {
    const double need = std::ceil(static_cast<double>(tags) * costNs / static_cast<double>(std::max<qint64>(budgetNs, 1)));
    if (!(need > 1.0)) return 1;
    return need >= static_cast<double>(kMaxStride) ? kMaxStride : static_cast<int>(need);
}

void MultiCorrelationEngine::closeRateWindow() {
    const qint64 e = rateClock_.elapsed();
    if (windowProcessed_ > 0)
        costPerTagNs_ = static_cast<double>(windowBusyNs_) / static_cast<double>(windowProcessed_);
    if (rateWindowTags_ > 0)
        overheadPerTagNs_ = static_cast<double>(windowOverheadNs_) / static_cast<double>(rateWindowTags_);
    // The share of the window that processing every offered tag would take,
    // against what the intake of every tag leaves of the busy share.
    const double window = static_cast<double>(std::max<qint64>(e, 1)) * 1e6;
    const double busy = static_cast<double>(rateWindowTags_) * costPerTagNs_ / window;
    const double share =
        std::max(kBusyShare / 4, kBusyShare - static_cast<double>(rateWindowTags_) * overheadPerTagNs_ / window);
    const double stride = std::ceil(busy / share);
    rateStride_ = !(stride > 1.0) ? 1 : (stride >= static_cast<double>(kMaxStride) ? kMaxStride : static_cast<int>(stride));
    rateWindowTags_ = 0;
    windowProcessed_ = 0;
    windowBusyNs_ = 0;
    windowOverheadNs_ = 0;
    rateClock_.start();
}

int MultiCorrelationEngine::reductionStrideForBatch(unsigned long n) {
    rateWindowTags_ += n;
    if (!rateClock_.isValid())
        rateClock_.start();
    else if (rateClock_.elapsed() > kRateWindowMs - 1)
        closeRateWindow();
    int stride = std::max(1, rateStride_);
    if (costPerTagNs_ > 0.0) stride = std::max(stride, costStride(n, kBatchBudgetNs, costPerTagNs_));
    return stride;
}

bool MultiCorrelationEngine::keepStretch(qint64 timePs, int stride) const {
    if (stride <= 1) return true;
    // Batches ask stretch by stretch, in time order: one hash per stretch.
    const qint64 stretch = floorDiv(timePs, stretchPs_);
    if (stride != decidedStride_ || stretch != decidedStretch_) {
        decidedStride_ = stride;
        decidedStretch_ = stretch;
        decidedKeep_ = keepTimeStretch(stretch, static_cast<quint64>(stride));
    }
    return decidedKeep_;
}

void MultiCorrelationEngine::trimCorrelationBuffers() {
    for (int c = 0; c < 4; ++c) {
        while (channelTags_[static_cast<std::size_t>(c)].size() > kBufferLimit) {
            popFront(c);
            ++discardedTags_;
            reductionActive_ = true;
        }
    }
}

QString MultiCorrelationEngine::dataReductionText() const {
    // Tags the capture left out before display thin the pairs and window
    // counts just as the tab's own reduction does, so the banner says so too.
    if ((!reductionActive_ || (skippedTags_ == 0 && discardedTags_ == 0)) && leftOutTags_ == 0) return {};
    QString text = tr("Data reduction active: using a bounded tag sample for multi-correlation (%1 processed, %2 skipped")
                       .arg(processedTags_)
                       .arg(skippedTags_);
    if (skippedTags_ != 0) {
        // What was processed, not what the stride aimed at: the kept
        // stretches' tags and time since the last reset.
        const double tags = sourceTags_ > 0 ? 100.0 * static_cast<double>(processedTags_) / static_cast<double>(sourceTags_)
                                            : 0.0;
        const double time = offeredTimePs_ > 0 ? 100.0 * static_cast<double>(processedTimePs_) /
                                                     static_cast<double>(offeredTimePs_)
                                               : tags;
        text += tr(", %1 % of the tags and %2 % of the tag time processed")
                    .arg(tags, 0, 'f', tags < 10.0 ? 2 : 0)
                    .arg(time, 0, 'f', time < 10.0 ? 2 : 0);
    }
    if (discardedTags_ != 0) text += tr(", %1 old buffered tag(s) discarded").arg(discardedTags_);
    if (leftOutTags_ != 0) text += tr(", %1 stream tag(s) left out before display").arg(leftOutTags_);
    text += tr(").");
    const QString note = estimateNote();
    if (!note.isEmpty()) text += tr(" Counts are %1.").arg(note);
    return text;
}

QString MultiCorrelationEngine::estimateNote() const {
    if (skippedTags_ == 0) return {};
    const double n = processedTags_ > 0 ? static_cast<double>(sourceTags_) / static_cast<double>(processedTags_)
                                        : static_cast<double>(maxStride_);
    return tr("estimated from 1/%1 of the tags").arg(n, 0, 'f', n < 10.0 ? 1 : 0);
}

// ---- gates and traces ---------------------------------------------------------------------

double MultiCorrelationEngine::gateSeconds() const {
    const double g = s_.gateSeconds;
    return g > 0.001 ? g : 0.001;  // also for NaN
}

qint64 MultiCorrelationEngine::gateDurationPs() const {
    return std::max<qint64>(std::llround(gateSeconds() * 1e12), 1);
}

qint64 MultiCorrelationEngine::startGate(qint64 timePs) {
    gateOpen_ = true;
    gateStartPs_ = timePs;
    gateEndPs_ = satAdd(timePs, gateDurationPs());
    return gateEndPs_;
}

void MultiCorrelationEngine::gateStep(qint64 t) {
    if (windowCountsFromCapture_) return;
    if (!gateOpen_) {
        startGate(t);
        return;
    }
    if (gateEndPs_ > t) return;
    closeGate();
    const qint64 duration = gateDurationPs();
    gateStartPs_ = gateEndPs_;
    gateEndPs_ = satAdd(gateStartPs_, duration);
    if (gateEndPs_ > t) return;
    // A silence: every further gate up to t is empty; they close in one step.
    const quint64 empty = (static_cast<quint64>(t) - static_cast<quint64>(gateStartPs_)) / static_cast<quint64>(duration);
    if (empty == 0) return;
    closeEmptyGates(empty);
    gateStartPs_ = static_cast<qint64>(static_cast<quint64>(gateStartPs_) + empty * static_cast<quint64>(duration));
    gateEndPs_ = satAdd(gateStartPs_, duration);
}

void MultiCorrelationEngine::appendSample(double seconds, const std::array<std::array<double, 2>, 6>& values) {
    traceIntervals_.push_back(seconds);
    traceSumPs_ += std::llround(seconds * 1e12);
    for (std::size_t p = 0; p < kPairs; ++p)
        for (std::size_t w = 0; w < 2; ++w) windowTraces_[p][w].push_back(values[p][w]);
}

void MultiCorrelationEngine::noteStreamBreak(qint64 timePs) {
    ++streamBreaks_;
    // The instrument measured nothing from the newest tag before the break
    // up to this one.
    if (haveNewest_) lost_.add(newestPs_, timePs);
}

void MultiCorrelationEngine::closeGate() {
    if (!gateOpen_) return;
    const double d = static_cast<double>(gateDurationPs()) / 1e12;
    // Rates divide by the time measured: the gate without what stream
    // breaks lost in it.
    const double live = lost_.nonePending()
                            ? d
                            : static_cast<double>(gateDurationPs() - lost_.takeWithin(gateStartPs_, gateEndPs_)) / 1e12;
    ++gateCount_;
    std::array<std::array<double, 2>, 6> values{};
    for (std::size_t p = 0; p < kPairs; ++p) {
        for (std::size_t w = 0; w < 2; ++w) {
            const double count = static_cast<double>(windowCounts_[p][w]);
            values[p][w] = s_.perSecond ? (live > 0.0 ? count / live : 0.0) : count;
            windowCounts_[p][w] = 0;
        }
    }
    appendSample(d, values);
    trimTraceHistory();
    traceChanged_ = true;
}

void MultiCorrelationEngine::closeEmptyGates(quint64 count) {
    const double d = static_cast<double>(gateDurationPs()) / 1e12;
    gateCount_ += count;
    // Their zeros are zero rates however much of them was lost.
    const qint64 end = static_cast<qint64>(static_cast<quint64>(gateStartPs_) +
                                           count * static_cast<quint64>(gateDurationPs()));
    lost_.forgetUntil(end);
    // Only the newest samples survive the trim; more than the window holds
    // (and the two the trim always keeps) would be dropped again at once.
    const double window = s_.traceWindowSeconds >= 0.1 ? s_.traceWindowSeconds : 0.1;
    const double fit = std::floor(window / d) + 3.0;
    const quint64 record = fit < static_cast<double>(count) ? static_cast<quint64>(fit) : count;
    const qint64 durationPs = std::llround(d * 1e12);
    traceIntervals_.insert(traceIntervals_.end(), record, d);
    traceSumPs_ += static_cast<qint64>(record) * durationPs;
    for (auto& pair : windowTraces_)
        for (auto& trace : pair) trace.append(record, 0.0);
    // Trimming once at the end keeps what trimming after every sample would.
    trimTraceHistory();
    traceChanged_ = true;
}

void MultiCorrelationEngine::takeCountedGates(const std::vector<WindowCountTally::Gate>& gates) {
    for (const WindowCountTally::Gate& gate : gates) {
        gateStartPs_ = gate.startPs;
        if (gate.lostTags) uncountedGates_ += std::max<quint64>(gate.emptyGates, 1);
        if (gate.emptyGates > 0) {
            closeEmptyGates(gate.emptyGates);
            continue;
        }
        gateOpen_ = true;
        gateEndPs_ = satAdd(gate.startPs, gate.gatePs);
        for (std::size_t p = 0; p < kPairs; ++p)
            for (std::size_t w = 0; w < 2; ++w) windowCounts_[p][w] = gate.counts[p][w];
        closeGate();
        gateOpen_ = false;
    }
}

void MultiCorrelationEngine::trimTraceHistory() {
    const double window = s_.traceWindowSeconds >= 0.1 ? s_.traceWindowSeconds : 0.1;
    while (traceIntervals_.size() >= 3 && static_cast<double>(traceSumPs_) / 1e12 > window) {
        traceSumPs_ -= std::llround(traceIntervals_.front() * 1e12);
        traceIntervals_.pop_front();
        for (auto& pair : windowTraces_)
            for (auto& trace : pair)
                if (!trace.empty()) trace.pop_front();
    }
}

QString MultiCorrelationEngine::gateStatusText() const {
    QString text = tr("sample %1   gate %2 s   processed %3 tag(s)")
                       .arg(gateCount_)
                       .arg(static_cast<double>(gateDurationPs()) / 1e12, 0, 'f', 3)
                       .arg(processedTags_);
    if (processedTags_ < sourceTags_) text += tr(" / %1 source").arg(sourceTags_);
    if (streamBreaks_ != 0)
        text += tr("   lost in %1 stream break(s): %2 ms, left out of the rates")
                    .arg(streamBreaks_)
                    .arg(static_cast<double>(lost_.totalPs()) / 1e9, 0, 'f', 3);
    if (uncountedGates_ != 0)
        text += tr("   %1 gate(s) miss tags: the counting fell behind the stream").arg(uncountedGates_);
    return text;
}

bool MultiCorrelationEngine::takeTraceChanged() {
    const bool changed = traceChanged_;
    traceChanged_ = false;
    return changed;
}

bool MultiCorrelationEngine::renderDue() {
    if (renderClock_.isValid() && renderClock_.elapsed() <= 99) return false;
    renderClock_.start();
    return true;
}

// ---- offsets ------------------------------------------------------------------------------------

bool MultiCorrelationEngine::estimateOffsetCorrections(std::array<double, 4>& correctionsNs,
                                                       QList<int>* withoutPeak) const {
    // The peak test weighs counts by their Poisson statistics: the sample's.
    return gui::estimateOffsetCorrections(sampleHistograms_, selectedPairs(), s_.binPs, s_.rangePs, correctionsNs,
                                          withoutPeak);
}

void TraceQueue::push_back(double v) {
    const std::size_t at = (base_ + values_.size()) % kBlock;
    values_.push_back(v);
    if (at == 0 || blocks_.empty()) {
        blocks_.push_back({v, v, static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at)});
        return;
    }
    Block& b = blocks_.back();
    if (v < b.low) {
        b.low = v;
        b.lowAt = static_cast<std::uint8_t>(at);
    }
    if (v > b.high) {
        b.high = v;
        b.highAt = static_cast<std::uint8_t>(at);
    }
}

void TraceQueue::append(std::size_t count, double v) {
    // Sample by sample up to the next block edge, then whole blocks at once.
    while (count > 0 && (base_ + values_.size()) % kBlock != 0) {
        push_back(v);
        --count;
    }
    values_.insert(values_.end(), count, v);
    blocks_.insert(blocks_.end(), count / kBlock, Block{v, v, 0, 0});
    if (count % kBlock != 0) blocks_.push_back({v, v, 0, 0});
}

void TraceQueue::pop_front() {
    values_.pop_front();
    ++base_;
    if (base_ % kBlock == 0 || values_.empty()) blocks_.pop_front();
    if (values_.empty()) {
        blocks_.clear();
        base_ = 0;
    }
}

void TraceQueue::clear() {
    values_.clear();
    blocks_.clear();
    base_ = 0;
}

std::vector<std::size_t> traceColumnRuns(const std::vector<double>& xs, int columns, double xMax) {
    columns = std::max(columns, 1);
    if (xs.size() <= 4 * static_cast<std::size_t>(columns) || !(xMax > 0.0)) return {};
    const double scale = static_cast<double>(columns) / xMax;
    const auto columnOf = [&](double x) {
        const double c = std::floor(x * scale);
        return c < 0.0 ? 0 : (c >= columns ? columns - 1 : static_cast<int>(c));
    };
    std::vector<std::size_t> runs;
    runs.reserve(static_cast<std::size_t>(columns));
    auto from = xs.begin();
    while (from != xs.end()) {
        const int column = columnOf(*from);
        from = std::partition_point(from, xs.end(), [&](double x) { return columnOf(x) <= column; });
        runs.push_back(static_cast<std::size_t>(from - xs.begin()));
    }
    return runs;
}

void reduceTrace(const std::vector<double>& xs, const TraceQueue& ys, const std::vector<std::size_t>& runs,
                 QList<double>& outX, QList<double>& outY) {
    outX.clear();
    outY.clear();
    const std::size_t n = std::min(xs.size(), ys.size());
    const std::size_t shift = xs.size() - n;  // x of sample i is xs[shift + i]
    if (runs.empty()) {
        outX.reserve(static_cast<qsizetype>(n));
        outY.reserve(static_cast<qsizetype>(n));
        for (std::size_t i = 0; i < n; ++i) {
            outX.append(xs[shift + i]);
            outY.append(ys[i]);
        }
        return;
    }
    outX.reserve(static_cast<qsizetype>(4 * runs.size()));
    outY.reserve(static_cast<qsizetype>(4 * runs.size()));
    constexpr std::size_t B = TraceQueue::kBlock;
    std::size_t start = 0;
    for (const std::size_t runEnd : runs) {
        if (runEnd <= shift) {
            start = runEnd;
            continue;
        }
        const std::size_t s = std::max(start, shift) - shift;
        const std::size_t e = runEnd - shift;
        start = runEnd;
        std::size_t low = s, high = s;
        double lowY = ys[s], highY = ys[s];
        std::size_t i = s + 1;
        while (i < e) {
            const std::size_t absolute = ys.base() + i;
            if (absolute % B == 0 && i + B <= e) {
                const TraceQueue::Block& b = ys.blockAt(absolute);
                if (b.low < lowY) {
                    lowY = b.low;
                    low = i + b.lowAt;
                }
                if (b.high > highY) {
                    highY = b.high;
                    high = i + b.highAt;
                }
                i += B;
                continue;
            }
            const double v = ys[i];
            if (v < lowY) {
                lowY = v;
                low = i;
            }
            if (v > highY) {
                highY = v;
                high = i;
            }
            ++i;
        }
        std::pair<std::size_t, double> picks[4] = {{s, ys[s]}, {low, lowY}, {high, highY}, {e - 1, ys[e - 1]}};
        std::sort(std::begin(picks), std::end(picks), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (int k = 0; k < 4; ++k) {
            if (k > 0 && picks[k].first == picks[k - 1].first) continue;
            outX.append(xs[shift + picks[k].first]);
            outY.append(picks[k].second);
        }
    }
}

double chanceOfHighestBin(double mean, std::size_t bins, quint64 count) {
    if (count == 0 || bins == 0) return 1.0;
    if (!(mean > 0.0)) return 0.0;
    const double c = static_cast<double>(count);
    // At or below three standard deviations a single bin reaches it in more
    // than a thousandth of draws.
    if (c <= mean + 3.0 * std::sqrt(mean)) return 1.0;
    // The tail P(X >= count) of one bin, summed from its first term on (the
    // terms fall from there), then the chance that any of the bins reaches it.
    double term = std::exp(c * std::log(mean) - mean - std::lgamma(c + 1.0));
    double tail = 0.0;
    for (double k = c; term > 0.0 && term > 1e-17 * tail && k < c + 1e7; k += 1.0) {
        tail += term;
        term *= mean / (k + 1.0);
    }
    return -std::expm1(static_cast<double>(bins) * std::log1p(-std::min(tail, 1.0)));
}

std::optional<double> peakLagPs(const std::vector<quint64>& h, qint64 binPs, qint64 rangePs) {
    const std::size_t n = h.size();
    if (n == 0) return std::nullopt;
    const std::size_t k = static_cast<std::size_t>(std::max_element(h.begin(), h.end()) - h.begin());
    if (h[k] == 0) return std::nullopt;

    // Background: the median bin, which the few bins of a peak do not move.
    std::vector<quint64> sorted(h);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
    const double background = static_cast<double>(sorted[n / 2]);
    const double excess = static_cast<double>(h[k]) - background;
    if (!(excess > 0.0)) return std::nullopt;

    // The peak's reach: twice the half-maximum reach (at least two bins) on
    // each side of the highest bin.
    const double half = background + 0.5 * excess;
    std::size_t left = k, right = k;
    while (left > 0 && static_cast<double>(h[left]) >= half) --left;
    while (right + 1 < n && static_cast<double>(h[right]) >= half) ++right;
    const std::size_t reach = std::max<std::size_t>(2, 2 * std::max(k - left, right - k));
    const std::size_t from = k >= reach ? k - reach : 0;
    const std::size_t to = std::min(n - 1, k + reach);

    // A clear peak is one that the highest of n bins of uncorrelated counts
    // reaches by chance in fewer than one pair in a thousand; those counts
    // are Poisson about the mean of the bins outside the peak's reach (the
    // median of a sparse histogram is 0 and would make any count a peak).
    double outside = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (i < from || i > to) outside += static_cast<double>(h[i]);
    const std::size_t outsideBins = n - (to - from + 1);
    const double mean = outsideBins > 0 ? outside / static_cast<double>(outsideBins) : background;
    if (chanceOfHighestBin(mean, n, h[k]) >= 1e-3) return std::nullopt;
    double w = 0.0, wi = 0.0;
    for (std::size_t i = from; i <= to; ++i) {
        const double e = static_cast<double>(h[i]) - background;
        if (e <= 0.0) continue;
        w += e;
        wi += e * static_cast<double>(i);
    }
    // Bin i holds the lags [i binPs - rangePs, (i + 1) binPs - rangePs).
    return (wi / w + 0.5) * static_cast<double>(binPs) - static_cast<double>(rangePs);
}

bool estimateOffsetCorrections(const std::array<std::vector<quint64>, 6>& histograms, const QList<int>& pairs,
                               qint64 binPs, qint64 rangePs, std::array<double, 4>& correctionsNs,
                               QList<int>* withoutPeak) {
    correctionsNs.fill(0.0);
    if (withoutPeak) withoutPeak->clear();
    struct Peak {
        int a, b;
        double y, w;
    };
    std::vector<Peak> peaks;
    for (const int p : pairs) {
        if (p < 0 || p >= 6) continue;
        const auto& h = histograms[static_cast<std::size_t>(p)];
        const auto top = std::max_element(h.begin(), h.end());
        if (top == h.end() || *top == 0) continue;
        // A pair without a clear peak says nothing about its inputs' offsets
        // and stays out of the solve, so it moves no other correction.
        const std::optional<double> lag = peakLagPs(h, binPs, rangePs);
        if (!lag) {
            if (withoutPeak) withoutPeak->append(p);
            continue;
        }
        const auto [a, b] = MultiCorrelationEngine::pairChannels(p);
        peaks.push_back({a, b, -*lag, std::max(static_cast<double>(*top), 1.0)});
    }
    if (peaks.empty()) return false;

    // Groups of inputs that the pairs link.
    std::array<int, 4> group{0, 1, 2, 3};
    const auto root = [&](int i) {
        while (group[static_cast<std::size_t>(i)] != i) i = group[static_cast<std::size_t>(i)];
        return i;
    };
    std::array<bool, 4> used{};
    for (const Peak& pk : peaks) {
        used[static_cast<std::size_t>(pk.a)] = used[static_cast<std::size_t>(pk.b)] = true;
        const int ra = root(pk.a), rb = root(pk.b);
        group[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
    }
    const int reference = root(static_cast<int>(std::find(used.begin(), used.end(), true) - used.begin()));

    std::array<double, 4> offsets{};
    for (int g = 0; g < 4; ++g) {
        if (!used[static_cast<std::size_t>(g)] || root(g) != g) continue;
        // g is the lowest input of its group and stays at 0; the others are free.
        std::array<int, 4> index{-1, -1, -1, -1};
        std::vector<int> members{g};
        int m = 0;
        for (int i = g + 1; i < 4; ++i)
            if (used[static_cast<std::size_t>(i)] && root(i) == g) {
                index[static_cast<std::size_t>(i)] = m++;
                members.push_back(i);
            }
        double M[3][3] = {};
        double v[3] = {};
        for (const Peak& pk : peaks) {
            if (root(pk.a) != g) continue;
            double c[3] = {};
            if (pk.a != g) c[index[static_cast<std::size_t>(pk.a)]] = -1.0;
            if (pk.b != g) c[index[static_cast<std::size_t>(pk.b)]] += 1.0;
            for (int i = 0; i < m; ++i) {
                for (int j = 0; j < m; ++j) M[i][j] += pk.w * c[i] * c[j];
                v[i] += pk.w * c[i] * pk.y;
            }
        }
        // Gauss-Jordan with partial pivoting. A linked group with one input
        // held is never singular; the guard is for rounding only.
        for (int k = 0; k < m; ++k) {
            int pivot = k;
            for (int r = k + 1; r < m; ++r)
                if (std::abs(M[r][k]) > std::abs(M[pivot][k])) pivot = r;
            if (!(std::abs(M[pivot][k]) >= 1e-12)) return false;
            std::swap(M[pivot], M[k]);
            std::swap(v[pivot], v[k]);
            const double div = M[k][k];
            for (int j = 0; j < m; ++j) M[k][j] /= div;
            v[k] /= div;
            for (int r = 0; r < m; ++r) {
                if (r == k) continue;
                const double f = M[r][k];
                if (std::abs(f) < 1e-18) continue;
                for (int j = 0; j < m; ++j) M[r][j] -= f * M[k][j];
                v[r] -= f * v[k];
            }
        }
        for (const int i : members)
            offsets[static_cast<std::size_t>(i)] = i == g ? 0.0 : v[index[static_cast<std::size_t>(i)]];
        if (g != reference) {
            // Not tied to the reference: the split of least magnitude.
            double mean = 0.0;
            for (const int i : members) mean += offsets[static_cast<std::size_t>(i)];
            mean /= static_cast<double>(members.size());
            for (const int i : members) offsets[static_cast<std::size_t>(i)] -= mean;
        }
    }
    for (int i = 0; i < 4; ++i) correctionsNs[static_cast<std::size_t>(i)] = offsets[static_cast<std::size_t>(i)] / 1000.0;
    return true;
}

}  // namespace qarn::zandrel::gui
