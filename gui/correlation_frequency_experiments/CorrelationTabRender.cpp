// The correlation tab's refresh: the integrated and instantaneous histogram
// views (counts or g2, fit, statistics lines, analysis values), the analysis
// trace and the log row.

#include "CorrelationTab.hpp"

#include "BarChartWidget.hpp"
#include "CorrelationDisplay.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

// The FWHM of a Gaussian is 2·sqrt(2·ln 2) times its sigma. Both renderers use this to turn an RMS
// spread into a comparable width when no fit is valid: an RMS of 100 ps gives 100 * 2.3548 / 1000
// = 0.235 ns.
constexpr double kGaussFwhmPerSigma = 2.354820045;

// The list is built on the first call and shared afterwards. Index 0 draws the integrated
// histogram, 1 the instantaneous one and 2 the fit curve over either, so a reordering changes all
// three plots.
const QList<QColor>& histogramColours() {
    static const QList<QColor> colours = {QColor(64, 156, 255), QColor(80, 200, 160), QColor(235, 160, 70)};
    return colours;
}

QString fixed3(double v) { return QString::number(v, 'f', 3); }

// Callers test the result against zero to see whether there is any accidental level to divide by;
// an empty vector gives 0.
double sumOf(const std::vector<double>& v) {
    double s = 0.0;
    for (const double x : v) s += x;
    return s;
}

}  // namespace

// One display pass. The histogram renderers draw their plot and also leave their analysis values
// and a time stamp in the parameter members; renderParameterTrace then picks one of those values,
// so it must run after them. The status line and the log row come last and read the engine's state
// directly.
void CorrelationTab::refreshPlot() {
    // Indices are zero based, 0 to 3, while the texts and the log show them plus one. An invalid
    // or equal pair ends the refresh here, before anything is traced or logged.
    if (sourceIndex < 0 || sourceIndex > 3 || targetIndex < 0 || targetIndex > 3 || sourceIndex == targetIndex) {
        // Nothing is paired with these inputs: an earlier histogram left on
        // the plots would read as this choice's result.
        const QString why = sourceIndex == targetIndex
                                ? tr("Source and target are both input %1: nothing is counted. Choose two "
                                     "different inputs.")
                                      .arg(sourceIndex + 1)
                                : tr("Source and target must be inputs 1 to 4: nothing is counted.");
        for (BarChartWidget* plot : {integratedPlot, instantPlot}) {
            plot->clearSeries();
            plot->setStatLines({why}, histogramColours());
        }
        return;
    }
    // The integrated view is also rendered when only the trace is shown, because that call fills
    // the values the trace plots. With both histograms shown, the instantaneous view runs second
    // and overwrites those values, so the trace then follows the recent window.
    if (showIntegrated() || (showParameters() && !showInstant())) renderIntegrated();
    if (showInstant()) renderInstant();
    if (showParameters()) renderParameterTrace();
    updateStatusLine();
    if (isRunning() && isLogging()) {
        // The counter advances only for rows actually written, so the sample column has no gaps
        // from refreshes made while logging was off.
        ++logSampleCounter;
        // Tag times are in picoseconds, hence the division by 1e12 for seconds. Without a span, or
        // with a negative one, the row carries 0.
        const double span = engine_.haveTagSpan() ? std::max<qint64>(0, engine_.tagSpanPs()) / 1e12 : 0.0;
        appendLogRow({QString::number(logSampleCounter), QString::number(span, 'f', 9),
                      QString::number(sourceIndex + 1), QString::number(targetIndex + 1),
                      QString::number(engine_.sourceTagsSeen()), QString::number(engine_.targetTagsSeen()),
                      QString::number(engine_.totalPairs()), QString::number(engine_.appliedOffsetPs()),
                      QString::number(effectiveBinPs), QString::number(rangePs), analysisCombo->currentText()},
                     true);
    }
}

PeakFitOverlay CorrelationTab::drawHistogram(BarChartWidget* plot, const QList<double>& xs, const QList<double>& ys,
                                             double maxY, qint64 barSpanPs, bool normalise, int colourIndex,
                                             const QString& rawYLabel) {
    // Without an analysis mode or with the fit box unchecked this stays as constructed, and
    // callers then take the width from the RMS spread instead.
    PeakFitOverlay fit;
    const int analysis = analysisCombo->currentIndex();
    if (analysis > 0 && fitCheck->isChecked()) {
        // Mode 1 fits a peak, with the model combo's second entry choosing the alternative shape.
        // Modes 2 and 3 share the exponential fit, and the flag tells it whether the antibunching
        // view is meant. The fit works on the plotted bars, so grouping fine bins also changes
        // what is fitted.
        fit = analysis == 1 ? makePeakFitOverlay(xs, ys, fitModelCombo->currentIndex() == 1, fitTermsSpin->value())
                            : makeExponentialFitOverlay(xs, ys, analysis == 2, fitTermsSpin->value());
    }
    const int style = styleCombo->currentIndex();
    if (style == 2) {
        // The bar width is converted from ps to the axis unit ns, and the factor 0.92 leaves a
        // narrow gap between neighbours: a bar of 1000 ps is drawn 0.92 ns wide.
        plot->setBars(xs, ys, static_cast<double>(barSpanPs) / 1000.0 * 0.92);
    } else {
        plot->setSeries({xs}, {ys}, {normalise ? QStringLiteral("g2") : QStringLiteral("entries")},
                        {histogramColours()[colourIndex]},
                        style == 1 ? BarChartWidget::Points : BarChartWidget::Lines);
    }
    // The overlay is set or cleared on every pass; otherwise the curve of an earlier fit would
    // stay over new data.
    if (fit.valid)
        plot->setOverlaySeries({xs}, {fit.curve}, {fit.name}, {histogramColours()[2]}, BarChartWidget::Lines);
    else
        plot->clearOverlaySeries();
    plot->setAxisLabels(tr("Lag (ns), target - source"), normalise ? tr("g2(tau)") : rawYLabel);
    // first() and last() must not be called on an empty list, so without bars the previous x range
    // stays.
    if (!xs.isEmpty()) plot->setXRange(xs.first(), xs.last());
    // The top follows the largest displayed bar, which sums several fine
    // bins when the histogram is grouped.
    plot->setYRange(0.0, histogramTop(maxY, normalise));
    return fit;
}

// The wording depends on the analysis mode, and fit results appear only when the fit is valid. The
// offset and peak lines belong to the peak mode alone, so in the other modes both arguments go
// unused.
QStringList CorrelationTab::modeLines(const PeakFitOverlay& fit, const QString& offsetText,
                                      const QString& peakLine) const {
    QStringList lines;
    switch (analysisCombo->currentIndex()) {
    case 1:
        lines << tr("Offset: %1").arg(offsetText) << peakLine;
        if (fit.valid) {
            const bool lorentzian = fitModelCombo->currentIndex() == 1;
            lines << tr("%1: center %2 ns, %3 %4 ns, FWHM %5 ns")
                         .arg(fit.name, fixed3(fit.center),
                              lorentzian ? QStringLiteral("gamma") : QStringLiteral("sigma"), fixed3(fit.sigma),
                              fixed3(fit.width));
        }
        break;
    case 2:
    case 3:
        lines << (analysisCombo->currentIndex() == 2 ? tr("Antibunching view: zero lag is not peak-centered")
                                                     : tr("Lifetime decay fit: positive lag is fit"));
        if (fit.valid) {
            // For the exponential fits, fit.sigma carries the decay time in ns rather than a
            // Gaussian width.
            lines << tr("%1: tau %2 ns").arg(fit.name, fixed3(fit.sigma));
            lines << fit.statLines;
        }
        break;
    default: lines << tr("No analysis: no peak fit or offset correction"); break;
    }
    return lines;
}

// Shown while the capture left tags out before they reached the tab, or the
// engine thinned or capped what it paired.
QString CorrelationTab::reductionLine() const {
    // All four counters must be zero for the line to be omitted; the callers test for the empty
    // string and add nothing.
    if (engine_.tagsLeftOutBefore() == 0 && engine_.sampledOutTags() == 0 && engine_.cappedTags() == 0 &&
        engine_.stretchSkippedTags() == 0)
        return {};
    QString line = tr("Data reduction: %1 tags left out by the capture, %2 by sampling (now 1/%3), %4 buffered tags "
                      "dropped by the cap")
                       .arg(engine_.tagsLeftOutBefore())
                       .arg(engine_.sampledOutTags())
                       .arg(engine_.sampleStride())
                       .arg(engine_.cappedTags());
    // While the engine thins to keep up: what it used of what the display
    // share brought.
    if (engine_.stretchSkippedTags() != 0)
        line += tr(", %1 in stretches of tag time left out (now 1 in %2 kept)")
                    .arg(engine_.stretchSkippedTags())
                    .arg(engine_.keepEvery());
    const QString used = engine_.reductionText();
    if (!used.isEmpty()) line += tr("; %1").arg(used);
    return line;
}

// The largest plotted bar: its pairs (a bar sums its fine bins), or its g2.
QString CorrelationTab::peakLine(const HistogramBars& bars, bool normalised) const {
    // Counts are held as doubles for plotting, so they are rounded back to a whole number here,
    // while g2 keeps three decimals.
    const QString value = normalised ? tr("g2 %1").arg(fixed3(bars.maxY)) : QString::number(std::llround(bars.maxY));
    return tr("Peak: %1 @ %2 ns").arg(value, fixed3(bars.maxX));
}

QString CorrelationTab::sampledAsG2Line() const {
    return tr("Sampled: shown as g2 (pairs over the accidental pairs expected), flat for uncorrelated inputs");
}

// g2 divides by the summed span of the tag segments: the time measured,
// without the stretches a stream break lost.
QString CorrelationTab::statusText() const {
    const double seconds = engine_.haveTagSpan() ? static_cast<double>(engine_.tagSpanPs()) / 1e12 : 0.0;
    // The pieces are joined first and then split wherever three spaces meet, so a note that should
    // get its own line has to be set off by exactly that separator.
    const QString text = tr("measured time %1 s").arg(seconds, 0, 'f', 6) +
                         lostTimeNote(engine_.streamBreaksCut(), engine_.lostTimePs()) + streamBreakNote();
    // One note a line: the settings column is narrow.
    return text.split(QStringLiteral("   "), Qt::SkipEmptyParts).join(QLatin1Char('\n'));
}

void CorrelationTab::updateStatusLine() {
    // The label pointer starts out null and this is also called when stream breaks change, not
    // only from a refresh, hence the check.
    if (statusLabel) statusLabel->setText(statusText());
}

// Draws the histogram accumulated over the run, then publishes its analysis values for the trace
// and its statistics lines for the info box.
void CorrelationTab::renderIntegrated() {
    // This comes before any reading of counts, levels or offset, so that an offset settled by this
    // call already shows in the same refresh.
    engine_.tryResolveOffset();
    const std::vector<quint64>& counts = engine_.lagCounts();
    const std::size_t n = counts.size();
    const qint64 b = engine_.accumBinPs();
    const int c = engine_.centreBin();

    // One pass collects the sums for a count-weighted mean and spread over the fine bins,
    // independent of how the bars are grouped later. With 8 ps bins and counts 1, 2, 1 around the
    // centre, s = 4, sx = 0 and sxx = 128, giving a mean of 0 and an RMS of sqrt(32) = 5.66 ps.
    quint64 total = 0;
    double s = 0.0, sx = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The index is made signed before the centre is subtracted, since bins left of the centre
        // have negative lags and an unsigned difference would wrap. With c = 125 and b = 8, bin
        // 124 lies at -8 ps.
        const double x = static_cast<double>(static_cast<qint64>(i) - c) * static_cast<double>(b);
        const double w = static_cast<double>(counts[i]);
        total += counts[i];
        s += w;
        sx += w * x;
        sxx += w * x * x;
    }
    const double meanPs = s > 0 ? sx / s : 0.0;
    // Rounding can push the variance slightly below zero when all counts sit in one bin; the clamp
    // keeps the square root from returning NaN.
    const double rmsPs = s > 0 ? std::sqrt(std::max(0.0, sxx / s - meanPs * meanPs)) : 0.0;

    const std::vector<double> levels = engine_.accidentalLevels();
    // A sampled histogram is made of short segments (each change of the
    // sampling starts one), whose pairs thin out towards the ends of a wide
    // lag range: as counts it would draw a hump that is not in the signal.
    // Over its accidental level it is flat for uncorrelated inputs.
    const bool sampled = engine_.maxSampleStride() > 1 || engine_.maxKeepEvery() > 1;
    // Division needs at least some positive accidental level. Until there is one, the plot shows
    // plain counts even if g2 was requested.
    const bool normalise = (normalizeG2() || sampled) && sumOf(levels) > 0.0;
    const std::size_t centre = static_cast<std::size_t>(c);
    double g2Zero = n > centre ? static_cast<double>(counts[centre]) : 0.0;
    // A centre bin without an accidental level gives 0 instead of a division by zero. When not
    // normalising, g2Zero remains the raw count of the centre bin, and that is what the trace
    // receives.
    if (normalise) g2Zero = levels[centre] > 0.0 ? g2Zero / levels[centre] : 0.0;

    // Passing the levels makes the grouped bars g2 values; a null pointer leaves them as summed
    // counts.
    const HistogramBars bars = groupBars(counts.data(), n, c, b, normalise ? &levels : nullptr);
    const PeakFitOverlay fit = drawHistogram(integratedPlot, bars.xs, bars.ys, bars.maxY, b * bars.binsPerBar,
                                             normalise, 0, tr("Entries"));
    // The info box and the trace describe the plotted bars.
    const double peakLagPs = bars.maxX * 1000.0;

    const bool peakMode = peakAnalysisMode();
    // Three states: a resolved offset in ns, one still being estimated, or disabled because only
    // the peak mode uses an offset.
    const QString offsetText = peakMode ? (engine_.offsetResolved()
                                               ? tr("%1 ns").arg(fixed3(engine_.appliedOffsetPs() / 1000.0))
                                               : tr("estimating..."))
                                        : tr("disabled");

    const double span = engine_.haveTagSpan() ? static_cast<double>(engine_.tagSpanPs()) : 0.0;
    const double seconds = span > 0 ? span / 1e12 : 0.0;
    // The newest tag's time stamps this set of values, which lets the trace recognise a refresh
    // that brought no new tags.
    parameterStampPs = engine_.lastTagPs();
    parameterTimeSeconds = seconds;
    // The slot order is a contract: renderParameterTrace indexes this array with the parameter
    // combo's position, and renderInstant fills the same seven slots. They hold peak lag, width
    // and offset in ns, the zero-lag value, total entries, and the source and target rates per
    // second. A change here must be made in both renderers and in the combo.
    parameterValues = {peakLagPs / 1000.0,
                       fit.valid ? fit.width : rmsPs * kGaussFwhmPerSigma / 1000.0,
                       engine_.offsetResolved() ? engine_.appliedOffsetPs() / 1000.0 : 0.0,
                       g2Zero,
                       static_cast<double>(total),
                       seconds > 0 ? static_cast<double>(engine_.sourceTagsSeen()) / seconds : 0.0,
                       seconds > 0 ? static_cast<double>(engine_.targetTagsSeen()) / seconds : 0.0};
    parameterValuesValid = true;

    // Before the first tag the settings' own text ("auto (waiting for data)")
    // says more than "estimating...".
    if (engine_.offsetResolved() || engine_.haveTagSpan() || !peakMode)
        appliedOffsetLabel->setText(peakMode ? tr("Applied offset: %1").arg(offsetText)
                                             : tr("Applied offset: disabled"));

    QStringList lines;
    lines << tr("Source ch %1: %2 tags").arg(sourceSpin->value()).arg(engine_.sourceTagsSeen())
          << tr("Target ch %1: %2 tags").arg(targetSpin->value()).arg(engine_.targetTagsSeen());
    lines << (normalise ? tr("Histogram entries: %1, g2(0): %2").arg(total).arg(fixed3(g2Zero))
                        : tr("Histogram entries: %1").arg(total));
    lines << modeLines(fit, offsetText, peakLine(bars, normalise));
    const QString reduction = reductionLine();
    if (!reduction.isEmpty()) lines << reduction;
    // The note appears only when sampling, not the user's own axis choice, caused the switch to
    // g2.
    if (sampled && !normalizeG2() && normalise) lines << sampledAsG2Line();
    integratedPlot->setStatLines(lines, histogramColours());
}

// Draws the histogram of the recent window in the same way as the integrated one, but from a
// snapshot that brings its own counts, levels, offset and rates.
void CorrelationTab::renderInstant() {
    const InstantHistogram h = engine_.instantHistogram();
    // With a channel still missing only the text changes: the analysis values and their stamp are
    // left alone, so this view adds nothing to the trace.
    if (!h.haveBoth) {
        instantPlot->setStatLines({tr("Source ch %1: %2 tags").arg(sourceSpin->value()).arg(h.sourceTags),
                                   tr("Target ch %1: %2 tags").arg(targetSpin->value()).arg(h.targetTags),
                                   tr("Waiting for both selected channels")},
                                  histogramColours());
        return;
    }
    const std::vector<std::int64_t>& raw = h.histogram.counts;
    std::vector<quint64> counts(raw.size());
    quint64 total = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The snapshot's counts are signed; a negative one cast directly to unsigned would become
        // an enormous count, so it is raised to 0 first.
        counts[i] = static_cast<quint64>(std::max<std::int64_t>(0, raw[i]));
        total += counts[i];
    }
    const double rmsPs = h.histogram.rms_ps();
    const std::size_t n = counts.size();
    // Zero lag is taken as the middle bin: with 251 bins that is index 125, with 125 bins on
    // either side.
    const std::size_t centre = n / 2;
    // The bin width is read from the spacing of two neighbouring centres. A histogram with fewer
    // than two bins has no spacing, so the configured effective width stands in.
    const qint64 bin = n > 1 ? h.histogram.bin_center_ps[1] - h.histogram.bin_center_ps[0] : effectiveBinPs;

    // A thinned window is drawn over its accidental level, as the
    // integrated view's sampled histogram is.
    const bool sampled = h.stride > 1;
    const bool normalise = (normalizeG2() || sampled) && sumOf(h.levels) > 0.0;
    double g2Zero = n > 0 ? static_cast<double>(counts[centre]) : 0.0;
    if (normalise) g2Zero = h.levels[centre] > 0.0 ? g2Zero / h.levels[centre] : 0.0;

    const HistogramBars bars =
        groupBars(counts.data(), n, static_cast<qint64>(centre), bin, normalise ? &h.levels : nullptr);
    const PeakFitOverlay fit = drawHistogram(instantPlot, bars.xs, bars.ys, bars.maxY, bin * bars.binsPerBar,
                                             normalise, 1, tr("Entries (window)"));
    const double peakCentrePs = bars.maxX * 1000.0;

    appliedOffsetLabel->setText(peakAnalysisMode() ? tr("Applied offset: %1").arg(h.offsetText)
                                                   : tr("Applied offset: disabled"));

    // The trace's time prefers the engine's measured span, the same clock the integrated view
    // uses. The window's own width is only the fallback: 5e11 ps would give 0.5 s.
    const double tw = static_cast<double>(h.latestPs - h.earliestPs);
    double seconds = 0.0;
    if (engine_.haveTagSpan()) seconds = std::max<qint64>(0, engine_.tagSpanPs()) / 1e12;
    else if (tw > 0) seconds = tw / 1e12;
    parameterStampPs = h.latestPs;
    parameterTimeSeconds = seconds;
    // Same slot order as in renderIntegrated, but offset and rates come from the window's
    // snapshot.
    parameterValues = {peakCentrePs / 1000.0,
                       fit.valid ? fit.width : rmsPs * kGaussFwhmPerSigma / 1000.0,
                       static_cast<double>(h.offsetPs) / 1000.0,
                       g2Zero,
                       static_cast<double>(total),
                       h.sourceRateHz,
                       h.targetRateHz};
    parameterValuesValid = true;

    QStringList lines;
    lines << tr("Source ch %1: %2   %3").arg(sourceSpin->value()).arg(h.sourceTags).arg(formatRate(h.sourceRateHz))
          << tr("Target ch %1: %2   %3").arg(targetSpin->value()).arg(h.targetTags).arg(formatRate(h.targetRateHz));
    lines << (normalise ? tr("Histogram entries: %1, g2(0): %2").arg(total).arg(fixed3(g2Zero))
                        : tr("Histogram entries: %1").arg(total));
    lines << modeLines(fit, h.offsetText, peakLine(bars, normalise));
    if (h.stride > 1 || engine_.tagsLeftOutBefore() > 0)
        lines << tr("Data reduction: %1 tags left out by the capture, window sampled 1/%2")
                     .arg(engine_.tagsLeftOutBefore())
                     .arg(h.stride);
    if (sampled && !normalizeG2() && normalise) lines << sampledAsG2Line();
    instantPlot->setStatLines(lines, histogramColours());
}

// Appends at most one point per refresh from the values the histogram renderers left behind, then
// redraws the whole trace with its axes.
void CorrelationTab::renderParameterTrace() {
    if (!showParameters()) return;
    const double window = parameterHistorySpin->value();
    parameterTrace.setLimits(window, 20000);
    int index = parameterCombo->currentIndex();
    // A combo without a selection reports -1; falling back to 0 keeps the array access below in
    // range.
    if (index < 0 || index > 6) index = 0;
    // A point is added only if the stamp has moved since the last one. Without this, refreshes
    // during a pause in the data would pile up identical points. Stamp 0 means no tag has been
    // seen yet.
    if (parameterValuesValid && parameterStampPs != 0 && parameterStampPs != lastTracedStampPs) {
        parameterTrace.append(parameterTimeSeconds, {parameterValues[static_cast<std::size_t>(index)]});
        lastTracedStampPs = parameterStampPs;
    }
    const QList<double> xs = parameterTrace.xValues();
    const QList<QList<double>> ys = parameterTrace.ySeries(1);
    const QString name = parameterCombo->currentText();
    parameterPlot->setSeries({xs}, ys, {name}, {QColor(235, 160, 70)}, BarChartWidget::Lines);
    parameterPlot->setAxisLabels(tr("Time (s)"), name);
    // The axis spans at least the chosen history length, so a young trace grows from the left
    // instead of being stretched: with a 60 s window and 5 s of data it runs to 60.
    parameterPlot->setXRange(0.0, xs.isEmpty() ? std::max(1.0, window) : std::max(xs.last(), window));

    // Starting at plus and minus infinity lets the first finite value set both limits. If lo is
    // still infinite afterwards, there was nothing to plot and a default range is used.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const double v : ys.value(0)) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!std::isfinite(lo)) parameterPlot->setYRange(-0.5, 0.5);
    else if (lo == hi) parameterPlot->setYRange(lo - 0.5, hi + 0.5);
    else {
        // A tenth of the span is added on both sides, so values from 2 to 4 get an axis from 1.8
        // to 4.2. The tiny minimum keeps the padding above zero for very small spans; equal values
        // were handled above, because they have no span to scale.
        const double pad = std::max(0.1 * (hi - lo), 1e-12);
        parameterPlot->setYRange(lo - pad, hi + pad);
    }
    const QList<double> latest = parameterTrace.latestValues();
    // Before the first traced point the box shows the current value of the chosen slot, which is 0
    // until a renderer has filled it.
    const double shown = latest.isEmpty() ? parameterValues[static_cast<std::size_t>(index)] : latest.first();
    parameterPlot->setStatLines({QStringLiteral("%1: %2").arg(name, QString::number(shown, 'g', 9))},
                                histogramColours());
}

void CorrelationTab::resetParameterTrace() {
    parameterTrace.clear();
    // Clearing the stamp along with the points allows the values already held to start the new
    // trace at the next refresh, even if no newer tag has arrived.
    lastTracedStampPs = 0;
    parameterPlot->clearSeries();
    parameterPlot->setYRange(0.0, 1.0);
    parameterPlot->setStatLines({}, {});
}

}  // namespace qarn::zandrel::gui
