// The frequency tab's three charts: frequency (offset) trace, drift trace and
// period-error histogram, redrawn whole at every refresh.

#include "FrequencyTab.hpp"

#include "BarChartWidget.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSplitter>

namespace qarn::zandrel::gui {

namespace {

// Built on first use. The first colour draws the frequency trace and the second the drift trace;
// the three together also colour the statistics lines, so a fourth line needs a colour added.
const QList<QColor>& tracePalette() {
    static const QList<QColor> colours = {QColor(64, 156, 255), QColor(235, 160, 70),
                                          QColor(80, 200, 160)};
    return colours;
}

QList<double> toList(const std::deque<double>& values) {
    return QList<double>(values.begin(), values.end());
}

}  // namespace

// The splitter takes ownership of the cells and stacks them in the order they are added.
void FrequencyTab::createPlotCells(QSplitter* splitter) {
    frequencyChart = new BarChartWidget;
    frequencyChart->setMinimumSize(320, 180);
    driftChart = new BarChartWidget;
    driftChart->setMinimumSize(320, 140);
    // Only the drift chart has fixed labels; those of the other two depend on whether a base is
    // known and are set at each drawing.
    driftChart->setAxisLabels(tr("Time (s)"), tr("Drift (ppm)"));
    periodChart = new BarChartWidget;
    periodChart->setMinimumSize(320, 140);
    // Titled cells without a view toolbar of their own.
    PlotCellOptions cell;
    cell.viewToolbar = false;
    frequencyCell = makePlotCell(frequencyChart, tr("Frequency offset from base"), cell);
    driftCell = makePlotCell(driftChart, tr("Frequency drift vs. base"), cell);
    periodCell = makePlotCell(periodChart, tr("Time-difference histogram"), cell);
    splitter->addWidget(frequencyCell);
    splitter->addWidget(driftCell);
    splitter->addWidget(periodCell);
}

// Uses the values the engine has applied, not the spin boxes, so the axis range and the x
// positions agree with the stored bins.
double FrequencyTab::plotWindowSeconds() const {
    return frequencyPlotWindowSeconds(engine_.binDurationPs(), engine_.historyBins());
}

QList<double> FrequencyTab::rollingXValues() const {
    // The gui:: is needed because the member function of the same name hides the free one.
    return gui::rollingXValues(engine_.historyTimes(), plotWindowSeconds());
}

// The fallback limits go to traceYRange and also stand in for the custom limits if the spin boxes
// are missing. Auto applies when the mode text matches neither of the other two.
void FrequencyTab::applyTraceYRange(BarChartWidget* chart, const QList<double>& values,
                                    double fallbackMin, double fallbackMax) {
    if (!chart) return;
    TraceYMode mode = TraceYMode::Auto;
    if (yAxisModeCombo) {
        const QString text = yAxisModeCombo->currentText();
        if (text == tr("Custom"))
            mode = TraceYMode::Custom;
        else if (text == tr("Zero minimum"))
            mode = TraceYMode::ZeroMinimum;
    }
    const TraceYRange r =
        traceYRange(mode, values, fallbackMin, fallbackMax, yMinSpin ? yMinSpin->value() : fallbackMin,
                    yMaxSpin ? yMaxSpin->value() : fallbackMax);
    chart->setYRange(r.min, r.max);
}

void FrequencyTab::renderFrequencyTrace() {
    if (!frequencyChart) return;
    const double base = engine_.baseHz();
    const bool autoTicked = autoBaseCheck && autoBaseCheck->isChecked();
    const QList<double> x = rollingXValues();
    QList<double> y;
    y.reserve(static_cast<qsizetype>(engine_.historyFrequencies().size()));
    // With a base of 10,000,000 Hz, a bin of 10,000,012.5 Hz is drawn at 12.5; with base 0 the
    // frequency itself is drawn.
    for (double f : engine_.historyFrequencies()) y.append(base > 0.0 ? f - base : f);

    frequencyChart->setSeries({x}, {y}, {QStringLiteral("frequency")}, {tracePalette()[0]},
                              BarChartWidget::Lines);
    // The axis spans the full history from the start, so a trace that is still filling is not
    // stretched to the chart's width.
    frequencyChart->setXRange(0.0, plotWindowSeconds());
    applyTraceYRange(frequencyChart, y, -1.0, 1.0);
    // The condition groups as (base > 0 or auto ticked), so the axis already says offset while the
    // base is being detected.
    frequencyChart->setAxisLabels(tr("Time (s)"), base > 0.0 || autoTicked ? tr("Frequency offset (Hz)")
                                                                           : tr("Frequency (Hz)"));

    const double newest =
        engine_.historyFrequencies().empty() ? 0.0 : engine_.historyFrequencies().back();
    QList<QString> lines;
    lines << tr("Ch %1 frequency: %2").arg(engine_.sourceChannel() + 1).arg(formatFrequency(newest));
    if (base > 0.0) {
        lines << tr("Offset: %1 Hz").arg(y.isEmpty() ? 0.0 : y.back(), 0, 'f', 6)
              << tr("Base: %1").arg(formatFrequency(base));
    } else if (autoTicked) {
        lines << tr("Offset: pending") << tr("Base: detecting at start");
    } else {
        // Said once: neither offset nor base is known.
        lines << tr("Set Base to show offset");
    }
    // One colour for each line so far, two or three; the line on left-out tags then gets the
    // second palette colour whatever its position.
    QList<QColor> colours = tracePalette().mid(0, lines.size());
    if (engine_.tagsLeftOut() > 0) {
        // Bins and period errors skip the holes, but the user should know
        // the capture thinned the stream.
        lines << tr("Tags left out: %1").arg(engine_.tagsLeftOut());
        colours << tracePalette()[1];
    }
    frequencyChart->setStatLines(lines, colours);
}

void FrequencyTab::renderDriftTrace() {
    if (!driftChart) return;
    const QList<double> x = rollingXValues();
    const QList<double> y = toList(engine_.historyDrifts());
    driftChart->setSeries({x}, {y}, {QStringLiteral("drift")}, {tracePalette()[1]}, BarChartWidget::Lines);
    driftChart->setXRange(0.0, plotWindowSeconds());
    applyTraceYRange(driftChart, y, -1.0, 1.0);
    QString line;
    // Without a base there is no reference for ppm, so the line says whether detection is pending
    // or the user has to enter one.
    if (engine_.baseHz() > 0.0)
        line = tr("Latest drift: %1 ppm").arg(y.isEmpty() ? 0.0 : y.back(), 0, 'f', 3);
    else if (autoBaseCheck && autoBaseCheck->isChecked())
        line = tr("Base: detecting at start");
    else
        line = tr("Set Base to show ppm drift");
    driftChart->setStatLines({line}, tracePalette());
}

void FrequencyTab::renderPeriodHistogram() {
    if (!periodChart) return;
    PeriodHistogram hist = periodHistogramLayout(engine_.halfRangePs(), engine_.histBinPs());
    fillPeriodHistogram(hist, engine_.periodErrors());
    const qsizetype n = static_cast<qsizetype>(hist.counts.size());
    // The width comes from the layout, which is also what the bin line below reports, so bars and
    // text agree.
    const double binNs = static_cast<double>(hist.binPs) / 1000.0;
    QList<double> x(n), heights(n);
    for (qsizetype i = 0; i < n; ++i) {
        // Positions count from the centre bin: at 10 ps per bin, the third bar to its right lies
        // at 0.03 ns and the third to its left at -0.03 ns.
        x[i] = static_cast<double>(i - hist.centreIndex) * binNs;
        heights[i] = static_cast<double>(hist.counts[static_cast<std::size_t>(i)]);
    }
    // Bars a little narrower than their bins leave a gap between neighbours.
    periodChart->setBars(x, heights, binNs * 0.92);
    periodChart->setAxisLabels(engine_.baseHz() > 0.0 ? tr("Period error vs base (ns)") : tr("Period (ns)"),
                               tr("Counts"));
    const double h = static_cast<double>(engine_.halfRangePs()) / 1000.0;
    periodChart->setXRange(-h, h);
    // The axis leaves a fifth of headroom, 60 for a highest bar of 50. Taking at least 1 gives an
    // empty histogram the range 0 to 1.2 instead of one without height.
    periodChart->setYRange(0.0, 1.2 * static_cast<double>(std::max<quint64>(hist.largest, 1)));
    // This is the number of period errors the engine holds, not a sum over the bars.
    periodChart->setStatLines({tr("Periods: %1").arg(static_cast<qulonglong>(engine_.periodErrors().size())),
                               tr("Bin: %1 ps").arg(hist.binPs)},
                              tracePalette());
}

// Runs at each tick of the refresh timer and draws all three charts, hidden ones included. The
// flush at the end is the periodic one that the log relies on during a run; without it, appended
// rows would wait for onStop or the closing of the log.
void FrequencyTab::refreshPlots() {
    renderFrequencyTrace();
    renderDriftTrace();
    renderPeriodHistogram();
    updatePlotVisibility();
    updateStatusLine();
    flushLogRows();
}

}  // namespace qarn::zandrel::gui
