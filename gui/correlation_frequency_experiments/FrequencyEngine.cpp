#include "FrequencyEngine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// Log rows are made once per bin, and bins go down to 1 us: format with
// std::to_chars into a stack buffer rather than through QString's number
// formatting and its allocations.
QString fixedText(double value, int decimals) {
    char buffer[400];  // the widest finite double in fixed notation, plus decimals
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

template <typename Int>
QString integerText(Int value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

// Tags left out just before this one, as the capture marks them.
inline quint64 tagsLeftOutBefore(const UiTimeTag& tag) {
    return tag.tagsLeftOutBefore;
}

}  // namespace

QList<QString> frequencyLogHeader() {
    return {QStringLiteral("sample"),      QStringLiteral("time_s"),
            QStringLiteral("channel"),     QStringLiteral("tags_in_bin"),
            QStringLiteral("tag_span_s"),  QStringLiteral("frequency_hz"),
            QStringLiteral("base_hz"),     QStringLiteral("drift_ppm"),
            QStringLiteral("first_timestamp_ps"), QStringLiteral("last_timestamp_ps")};
}

QList<QString> frequencyLogRow(const FrequencyBinRecord& r) {
    QList<QString> row;
    row.reserve(10);
    row << integerText(r.sample) << fixedText(r.timeS, 9) << integerText(r.channel)
        << integerText(r.tagsInBin) << fixedText(r.tagSpanS, 12) << fixedText(r.frequencyHz, 9)
        << fixedText(r.baseHz, 9) << fixedText(r.driftPpm, 9) << integerText(r.firstPs)
        << integerText(r.lastPs);
    return row;
}

void appendFrequencyCsvLine(QByteArray& out, const FrequencyBinRecord& r) {
    // Five doubles of any finite size in fixed notation and five integers
    // fit easily; each field is followed by its separator.
    char buffer[2048];
    std::size_t n = 0;
    const auto put = [&](std::to_chars_result result) {
        n = static_cast<std::size_t>(result.ptr - buffer);
        if (n < sizeof buffer) buffer[n++] = ',';
    };
    const auto fixed = [&](double v, int decimals) {
        put(std::to_chars(buffer + n, buffer + sizeof buffer, v, std::chars_format::fixed, decimals));
    };
    const auto integer = [&](auto v) { put(std::to_chars(buffer + n, buffer + sizeof buffer, v)); };
    integer(r.sample);
    fixed(r.timeS, 9);
    integer(r.channel);
    integer(r.tagsInBin);
    fixed(r.tagSpanS, 12);
    fixed(r.frequencyHz, 9);
    fixed(r.baseHz, 9);
    fixed(r.driftPpm, 9);
    integer(r.firstPs);
    integer(r.lastPs);
    out.append(buffer, static_cast<qsizetype>(n - 1));  // without the last separator
    out.append('\n');
}

qint64 nearestInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 as a double; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<qint64>::max();
    if (value <= -kLimit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::llround(value));
}

PeriodHistogram periodHistogramLayout(qint64 halfRangePs, qint64 binPs) {
    constexpr qint64 kMaxSide = 5000;
    // 2^53 ps (about 2.5 hours) bounds both, far beyond what the settings
    // allow, so bin edges and extents stay inside 64 bits.
    constexpr qint64 kMaxPs = qint64{1} << 53;
    const qint64 h = std::clamp<qint64>(halfRangePs, 1, kMaxPs);
    qint64 b = std::clamp<qint64>(binPs, 1, kMaxPs);
    const qint64 k = h / b;
    PeriodHistogram layout;
    if (k < 2) {
        layout.centreIndex = 1;
    } else if (k <= kMaxSide) {
        layout.centreIndex = static_cast<int>(k);
    } else {
        // Too many bins for the half-range: widen them so 5000 a side still
        // reach +-H rather than dropping the errors beyond 5000 bins.
        layout.centreIndex = static_cast<int>(kMaxSide);
        b = h / kMaxSide + (h % kMaxSide != 0 ? 1 : 0);
    }
    layout.binPs = b;
    layout.counts.assign(2 * static_cast<std::size_t>(layout.centreIndex) + 1, 0);
    return layout;
}

void fillPeriodHistogram(PeriodHistogram& layout, const PeriodErrorRing& errors) {
    std::fill(layout.counts.begin(), layout.counts.end(), 0);
    const qint64 b = layout.binPs;
    const std::size_t n = layout.counts.size();
    // Lowest counted error: the left edge of bin 0, -(c x B + B/2). Errors
    // are shifted so that edge is 0; the shift and the extent fit comfortably
    // in 64 bits (c <= 5000, B <= about 2e17 for any half-range a double
    // spin box can give), and errors are tested before shifting so nothing
    // overflows.
    const qint64 reachBelow = static_cast<qint64>(layout.centreIndex) * b + b / 2;
    const quint64 extent = static_cast<quint64>(n) * static_cast<quint64>(b);
    const qint64 reachAbove = static_cast<qint64>(extent) - 1 - reachBelow;
    quint64* counts = layout.counts.data();
    errors.forEachPiece([&](const qint64* values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const qint64 e = values[i];
            if (e < -reachBelow || e > reachAbove) continue;
            ++counts[static_cast<quint64>(e + reachBelow) / static_cast<quint64>(b)];
        }
    });
    layout.largest = n == 0 ? 0 : *std::max_element(layout.counts.begin(), layout.counts.end());
}

double frequencyPlotWindowSeconds(qint64 binDurationPs, int historyBins) {
    const double binSeconds = static_cast<double>(std::max<qint64>(binDurationPs, 1)) / 1e12;
    return std::max(static_cast<double>(std::max(historyBins, 1)) * binSeconds, binSeconds);
}

QList<double> rollingXValues(const std::deque<double>& times, double windowSeconds) {
    QList<double> x;
    if (times.empty()) return x;
    const double last = times.back();
    const double start = last > windowSeconds ? last - windowSeconds : 0.0;
    x.reserve(static_cast<qsizetype>(times.size()));
    for (double t : times) x.append(t - start);
    return x;
}

TraceYRange traceYRange(TraceYMode mode, const QList<double>& values, double fallbackMin,
                        double fallbackMax, double customMin, double customMax) {
    if (mode == TraceYMode::Custom) {
        double lo = customMin, hi = customMax;
        if (!(lo < hi)) hi = lo + 1.0;
        return {lo, hi};
    }
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (!any || !(lo < hi)) {
        if (!(fallbackMax > fallbackMin)) fallbackMax = fallbackMin + 1.0;
        return {fallbackMin, fallbackMax};
    }
    if (mode == TraceYMode::ZeroMinimum) return {0.0, std::max(1.1 * hi, 1.0)};
    const double pad = std::max(0.1 * (hi - lo), 1e-12);
    return {lo - pad, hi + pad};
}

FrequencyEngine::FrequencyEngine() {
    updatePeriodNominal();
}

bool FrequencyEngine::applyControls(const FrequencyControls& c) {
    const int oldChannel = sourceChannel_;
    sourceChannel_ = std::clamp(c.channel - 1, 0, 3);
    autoBase_ = c.autoBase;
    manualBaseHz_ = c.baseHz > 0.0 ? c.baseHz : 0.0;  // NaN fails the test too
    baseHz_ = (autoBase_ && awaitingAutoBase_) ? 0.0 : manualBaseHz_;
    binDurationPs_ = std::max<qint64>(nearestInt64(c.binSeconds * 1e12), 1);
    historyBins_ = std::max(c.historyBins, 10);
    halfRangePs_ = std::max<qint64>(nearestInt64(c.histRangeNs * 1000.0), 1);
    histBinPs_ = std::max<qint64>(nearestInt64(c.histBinPs), 1);
    updatePeriodNominal();
    trimHistory();
    return sourceChannel_ != oldChannel;
}

void FrequencyEngine::setAwaitingAutoBase(bool awaiting) {
    awaitingAutoBase_ = awaiting;
    updatePeriodNominal();
}

void FrequencyEngine::setAutoBase(bool ticked) {
    autoBase_ = ticked;
    updatePeriodNominal();
}

void FrequencyEngine::updatePeriodNominal() {
    takePeriodErrors_ = baseHz_ > 0.0 && !(autoBase_ && awaitingAutoBase_);
    nominalPeriodPs_ = takePeriodErrors_ ? nearestInt64(1e12 / baseHz_) : 0;
}

void FrequencyEngine::noteTagsLeftOut(quint64 count) {
    if (count == 0) return;
    pendingGap_ = true;
    tagsLeftOut_ += count;
}

void FrequencyEngine::noteStreamBreak() {
    ++streamBreaks_;
    pendingGap_ = true;
    pendingBreak_ = true;
}

void FrequencyEngine::onTagsBatch(const QList<UiTimeTag>& tags) {
    const quint8 source = static_cast<quint8>(sourceChannel_);
    for (const UiTimeTag& tag : tags) {
        if (tag.streamBreakBefore) noteStreamBreak();
        const quint64 leftOut = tagsLeftOutBefore(tag);
        if (leftOut != 0) noteTagsLeftOut(leftOut);
        if (tag.channel == source) addTag(tag.timePs, 0);
    }
}

void FrequencyEngine::addTag(qint64 t, quint64 leftOutBefore) {
    noteTagsLeftOut(leftOutBefore);
    const bool gap = pendingGap_;
    pendingGap_ = false;
    // The period across a break is neither counted nor timed: the time it
    // spans, which the instrument lost, is left out.
    if (std::exchange(pendingBreak_, false) && hasPreviousTag_ && t > previousTagPs_)
        lostPs_ += t - previousTagPs_;

    if (!hasOrigin_) {
        originPs_ = t;
        hasOrigin_ = true;
    }
    if (hasLastTag_ && t < previousTagPs_) {
        // Tag time went back: a new segment. No period spans the step and
        // the open bin, which would shrink, is dropped.
        startSegment(t);
    } else if (hasPreviousTag_ && !gap && takePeriodErrors_ && previousTagPs_ < t) {
        // t > previous, so the difference is positive; saturate it rather
        // than wrap for a jump beyond the int64 range.
        const quint64 period = static_cast<quint64>(t) - static_cast<quint64>(previousTagPs_);
        const qint64 p = period > static_cast<quint64>(std::numeric_limits<qint64>::max())
                             ? std::numeric_limits<qint64>::max()
                             : static_cast<qint64>(period);
        periodErrors_.push(p - nominalPeriodPs_);
    }
    previousTagPs_ = t;
    hasPreviousTag_ = true;
    hasLastTag_ = true;

    if (!binOpen_) {
        openBin(t);
        return;
    }
    // t >= binStartPs_ here (a backward tag has closed the bin), so the
    // unsigned difference is exact.
    if (static_cast<quint64>(t) - static_cast<quint64>(binStartPs_) >=
        static_cast<quint64>(binDurationPs_)) {
        finishCurrentBin();
        openBin(t);
        return;
    }
    if (gap) {
        closedRunPeriods_ += runTagCount_ - 1;
        closedRunSpanPs_ += binLastPs_ - runStartPs_;
        closedRunMoment_ += runMoment(runStartPs_, binLastPs_);
        runStartPs_ = t;
        runTagCount_ = 1;
    } else {
        ++runTagCount_;
    }
    ++binTagCount_;
    binLastPs_ = t;
}

double FrequencyEngine::runMoment(qint64 fromPs, qint64 toPs) const {
    const double span = static_cast<double>(toPs - fromPs);
    return span * (static_cast<double>(fromPs - binStartPs_) + 0.5 * span);
}

void FrequencyEngine::openBin(qint64 t) {
    binOpen_ = true;
    binStartPs_ = binFirstPs_ = binLastPs_ = t;
    binTagCount_ = 1;
    runStartPs_ = t;
    runTagCount_ = 1;
    closedRunPeriods_ = 0;
    closedRunSpanPs_ = 0;
    closedRunMoment_ = 0.0;
}

void FrequencyEngine::startSegment(qint64 t) {
    // History time goes on from the end of the last bin (or, before the
    // first bin, from the last tag taken).
    const qint64 continueFromPs = hasLastBin_ ? lastBinEndPs_ : previousTagPs_ - originPs_;
    originPs_ = t - continueFromPs;
    hasPreviousTag_ = false;
    resetOpenBin();
}

void FrequencyEngine::finishCurrentBin() {
    if (!binOpen_ || binTagCount_ < 2) return;
    const qint64 periods = closedRunPeriods_ + runTagCount_ - 1;
    const qint64 spanPs = closedRunSpanPs_ + (binLastPs_ - runStartPs_);
    if (periods < 1 || spanPs <= 0) return;
    const double span = static_cast<double>(spanPs) / 1e12;
    const double f = static_cast<double>(periods) / span;

    captureAutoBase(f);

    const qint64 endPs = binStartPs_ + binDurationPs_ - originPs_;
    // The bin's frequency is its periods over its timed span, the mean of
    // the frequency over that span: it belongs to the span's mean time (the
    // midpoints of its unbroken runs weighted by their spans), so that a
    // drifting input is plotted where it had that frequency, not half a bin
    // later.
    const double meanOffsetPs =
        (closedRunMoment_ + runMoment(runStartPs_, binLastPs_)) / static_cast<double>(spanPs);
    const double time =
        hasOrigin_ ? (static_cast<double>(binStartPs_ - originPs_) + meanOffsetPs) / 1e12 : 0.0;
    const double drift = baseHz_ > 0.0 ? (f / baseHz_ - 1.0) * 1e6 : 0.0;
    historyTimes_.push_back(time);
    historyFrequencies_.push_back(f);
    historyDrifts_.push_back(drift);
    ++sampleCount_;
    hasLastBin_ = true;
    lastBinEndPs_ = endPs;

    if (binCompleted) {
        FrequencyBinRecord r;
        r.sample = sampleCount_;
        r.timeS = time;
        r.channel = sourceChannel_ + 1;
        r.tagsInBin = binTagCount_;
        r.tagSpanS = span;
        r.frequencyHz = f;
        r.baseHz = baseHz_;
        r.driftPpm = drift;
        r.firstPs = binFirstPs_;
        r.lastPs = binLastPs_;
        binCompleted(r);
    }
    trimHistory();
}

void FrequencyEngine::captureAutoBase(double f) {
    if (!autoBase_ || !awaitingAutoBase_ || !std::isfinite(f) || f <= 0.0) return;
    awaitingAutoBase_ = false;
    baseHz_ = f;
    updatePeriodNominal();
    if (baseDetected) baseDetected(f);
}

void FrequencyEngine::resetAutoBase() {
    if (autoBase_) {
        awaitingAutoBase_ = true;
        baseHz_ = 0.0;
    } else {
        awaitingAutoBase_ = false;
        baseHz_ = manualBaseHz_;
    }
    updatePeriodNominal();
}

void FrequencyEngine::resetOpenBin() {
    binOpen_ = false;
    binStartPs_ = binFirstPs_ = binLastPs_ = 0;
    binTagCount_ = 0;
    runStartPs_ = 0;
    runTagCount_ = 0;
    closedRunPeriods_ = 0;
    closedRunSpanPs_ = 0;
    closedRunMoment_ = 0.0;
    closedRunMoment_ = 0.0;
}

void FrequencyEngine::trimHistory() {
    const std::size_t limit = static_cast<std::size_t>(std::max(historyBins_, 0));
    while (historyTimes_.size() > limit) {
        historyTimes_.pop_front();
        historyFrequencies_.pop_front();
        historyDrifts_.pop_front();
    }
}

void FrequencyEngine::resetAll() {
    hasPreviousTag_ = false;
    hasLastTag_ = false;
    hasOrigin_ = false;
    originPs_ = 0;
    pendingGap_ = false;
    resetOpenBin();
    hasLastBin_ = false;
    lastBinEndPs_ = 0;
    historyTimes_.clear();
    historyFrequencies_.clear();
    historyDrifts_.clear();
    periodErrors_.clear();
    sampleCount_ = 0;
    tagsLeftOut_ = 0;
    streamBreaks_ = 0;
    pendingBreak_ = false;
    lostPs_ = 0;
    resetAutoBase();
}

void FrequencyEngine::resume() {
    hasPreviousTag_ = false;
    // Tags left out by the previous capture say nothing about the next one.
    pendingGap_ = false;
    pendingBreak_ = false;
    resetOpenBin();
}

}  // namespace qarn::zandrel::gui
