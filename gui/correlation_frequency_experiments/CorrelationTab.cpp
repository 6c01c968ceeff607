/*
 * Builds the controls and three plots of the correlation tab and turns the control values into
 * whole-picosecond settings for engine_, which also receives the tag batches. A change to a
 * control that feeds the engine runs onSettingsChanged, which rereads the controls, settles which
 * of them may be edited, hands the result to engine_ and redraws; controls that affect the drawing
 * alone go to refreshPlot. A change of views also discards what has been accumulated. refreshTimer
 * redraws periodically between onStart or onResume and onStop. Combo boxes are read by index
 * throughout, so the order of their entries is part of the logic.
 */
#include "CorrelationTab.hpp"

#include "BarChartWidget.hpp"
#include "CorrelationDisplay.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// The range is set before the value because setValue clamps to the range in force at that moment,
// and a new QSpinBox spans only 0 to 99.
QSpinBox* makeIntSpin(int min, int max, int value) {
    auto* spin = new QSpinBox;
    spin->setRange(min, max);
    spin->setValue(value);
    return spin;
}

// Filling an empty combo box selects its first entry by itself, so the wanted index is set after
// the items are in.
QComboBox* makeCombo(const QStringList& items, int current) {
    auto* combo = new QComboBox;
    combo->addItems(items);
    combo->setCurrentIndex(current);
    return combo;
}

// Leaves the selection as it is when no entry matches: findText then returns -1, and setting that
// index would empty the combo box. The match is exact and case sensitive.
void selectText(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text);
    if (index >= 0) combo->setCurrentIndex(index);
}

// Rounds instead of truncating, since a decimal value times the scale can land just below the
// intended integer. The scale is 1000 for ns and 1e9 for ms: 0.008 ns gives 8 ps, 100 ms gives
// 100000000000 ps.
qint64 psFrom(double value, double scale) { return std::llround(value * scale); }

}  // namespace

// The order of the stages matters. Defaults are set before the signals are connected, so they
// trigger no handler; the handlers use the plot pointers, so no control may change between the
// connections and the loop that creates the plots.
CorrelationTab::CorrelationTab(QWidget* parent) : ExperimentTab(parent) {
    // Control panel: four groups, defaults set before any connection.
    const auto [panel, panelLayout] = makeSettingsColumn();

    QFormLayout* channels = addSettingsGroup(panelLayout, new QGroupBox(tr("Channels")));
    // Channels are shown from 1 to 4 but handed on zero-based; onSettingsChanged subtracts the 1.
    sourceSpin = makeIntSpin(1, 4, 1);
    targetSpin = makeIntSpin(1, 4, 2);
    channels->addRow(tr("Source"), sourceSpin);
    channels->addRow(tr("Target"), targetSpin);

    QFormLayout* histogram = addSettingsGroup(panelLayout, new QGroupBox(tr("Histogram")));
    rangeSpin = makeDecimalSpin(0.01, 1000000000.0, 0.001, 3, tr(" ns"), 1.0);
    // The minimum of 0.004 ns is the same 4 ps floor that onSettingsChanged applies to binPs;
    // change both together.
    binSpin = makeDecimalSpin(0.004, 1000.0, 0.001, 3, tr(" ns"), 0.008);
    binSpin->setToolTip(tr("Histogram bins must be at least 4 ps."));
    rangeSpin->setToolTip(tr("The half-range is at least half the bin width."));
    // The entry positions are compared as 0 to 3 in the mode accessors and in onSettingsChanged,
    // and engineSettings casts them to CorrelationAnalysis. The entry texts are what saveConfig
    // stores, so renaming one makes a saved selection unreadable for selectText.
    analysisCombo = makeCombo({tr("None"), tr("Peak / alignment"), tr("Photon antibunching"), tr("Lifetime decay fit")},
                              1);
    analysisCombo->setToolTip(
        tr("None: raw lag histogram without peak fitting or offset correction.\n"
           "Peak / alignment: enables auto/manual offset, peak position, and pair statistics.\n"
           "Photon antibunching: displays g2-style normalized coincidences without peak centering.\n"
           "Lifetime decay fit: fits the positive-lag decay of the correlation histogram."));
    fitCheck = new QCheckBox(tr("Show peak fit"));
    fitCheck->setToolTip(tr("Overlay a Gaussian/Lorentzian fit and report fit width. Disabled by default so the "
                            "universal histogram remains raw."));
    // Entries 0 and 1 belong to the peak analysis, 2 to antibunching and 3 to lifetime;
    // onSettingsChanged relies on these positions when it forces a matching model.
    fitModelCombo =
        makeCombo({tr("Gaussian peak"), tr("Lorentzian peak"), tr("g2 exponential"), tr("Lifetime exponential")}, 0);
    fitModelCombo->setToolTip(tr("Peak / alignment: choose Gaussian or Lorentzian peak fit.\n"
                                 "Photon antibunching: fit a zero-lag g2 dip.\n"
                                 "Lifetime decay fit: fit the positive-lag decay."));
    fitTermsSpin = makeIntSpin(1, 3, 1);
    fitTermsSpin->setToolTip(tr("Number of peak or exponential terms used by the fit overlay."));
    styleCombo = makeCombo({tr("Line"), tr("Dots"), tr("Bars")}, 0);
    yAxisCombo = makeCombo({tr("Counts"), tr("g2(tau)")}, 0);
    yAxisCombo->setToolTip(tr("Counts: raw lag-histogram entries per bin.\n"
                              "g2(tau): normalized by the accidental-coincidence rate\n"
                              "(N_src * N_tgt * bin / T), so the uncorrelated baseline is 1."));
    histogram->addRow(tr("Half-range"), rangeSpin);
    histogram->addRow(tr("Bin width"), binSpin);
    histogram->addRow(tr("Analysis"), analysisCombo);
    histogram->addRow(QString(), fitCheck);
    histogram->addRow(tr("Fit model"), fitModelCombo);
    histogram->addRow(tr("Fit terms"), fitTermsSpin);
    histogram->addRow(tr("Style"), styleCombo);
    histogram->addRow(tr("Y axis"), yAxisCombo);

    QFormLayout* views = addSettingsGroup(panelLayout, new QGroupBox(tr("Views")));
    integratedCheck = new QCheckBox(tr("Integrated histogram"));
    integratedCheck->setChecked(true);
    integratedCheck->setToolTip(tr("Accumulate cross-correlation statistics across the whole run."));
    instantCheck = new QCheckBox(tr("Instantaneous histogram"));
    instantCheck->setToolTip(tr("Cross-correlation of only the most recent tags (latest-only),\n"
                                "recomputed each refresh over the time-constant window below."));
    instantWindowSpin = makeDecimalSpin(0.01, 60000.0, 1.0, 2, tr(" ms"), 100.0);
    instantWindowSpin->setToolTip(tr("Time constant: instantaneous histogram window length."));
    parameterTraceCheck = new QCheckBox(tr("Analysis trace"));
    parameterTraceCheck->setToolTip(tr("Plot a selected analysis or fit parameter over time."));
    // The entry position is the index into parameterValues, see selectedParameterValue; a new
    // entry needs a matching slot there and a wider index check.
    parameterCombo = makeCombo({tr("Peak center (ns)"), tr("Fit FWHM (ns)"), tr("Offset (ns)"), tr("g2(0)"),
                                tr("Histogram entries"), tr("Source rate (Hz)"), tr("Target rate (Hz)")},
                               0);
    parameterHistorySpin = makeDecimalSpin(1.0, 3600.0, 1.0, 1, tr(" s"), 60.0);
    parameterHistorySpin->setToolTip(tr("Time window shown for the selected analysis trace."));
    views->addRow(integratedCheck);
    views->addRow(instantCheck);
    views->addRow(tr("Time constant"), instantWindowSpin);
    views->addRow(parameterTraceCheck);
    views->addRow(tr("Trace"), parameterCombo);
    views->addRow(tr("Trace history"), parameterHistorySpin);

    offsetGroup = new QGroupBox(tr("Offset"));
    QFormLayout* offset = addSettingsGroup(panelLayout, offsetGroup);
    // Positions 0, 1 and 2 are cast to CorrelationOffsetMode in engineSettings, so the entries
    // must stay in the order of that enumeration.
    offsetModeCombo = makeCombo({tr("None"), tr("Auto"), tr("Manual")}, 1);
    manualOffsetSpin = makeDecimalSpin(-1000000000.0, 1000000000.0, 0.001, 3, tr(" ns"), 0.0);
    offsetSearchSpin = makeDecimalSpin(0.001, 1000000000.0, 10.0, 3, tr(" ns"), 100.0);
    offsetSearchSpin->setToolTip(tr("Auto-offset search window. Keep this below the signal period for periodic "
                                    "sources, otherwise auto-centering may lock to a repeated side peak."));
    measureOffsetButton = new QPushButton(tr("Measure offset now"));
    measureOffsetButton->setToolTip(tr("Cross-correlate the current source/target tags, then fix that lag as the "
                                       "Manual offset so the peak sits at zero."));
    appliedOffsetLabel = new QLabel(tr("Applied offset: 0.000 ns"));
    // An object has one name. This label keeps "Muted" and therefore has no entry in the names
    // table below, whose loop would overwrite it.
    appliedOffsetLabel->setObjectName(QStringLiteral("Muted"));
    offset->addRow(tr("Mode"), offsetModeCombo);
    offset->addRow(tr("Manual"), manualOffsetSpin);
    offset->addRow(tr("Search"), offsetSearchSpin);
    offset->addRow(QString(), measureOffsetButton);
    offset->addRow(appliedOffsetLabel);
    statusLabel = makeStatusLine(QString());
    statusLabel->setWordWrap(true);
    panelLayout->addWidget(statusLabel);
    panelLayout->addStretch(1);

    // Names for tests and tools.
    const std::pair<QObject*, const char*> names[] = {
        {sourceSpin, "sourceSpin"},           {targetSpin, "targetSpin"},
        {rangeSpin, "rangeSpin"},             {binSpin, "binSpin"},
        {analysisCombo, "analysisCombo"},     {fitCheck, "fitCheck"},
        {fitModelCombo, "fitModelCombo"},     {fitTermsSpin, "fitTermsSpin"},
        {styleCombo, "styleCombo"},           {yAxisCombo, "yAxisCombo"},
        {integratedCheck, "integratedCheck"}, {instantCheck, "instantCheck"},
        {instantWindowSpin, "instantWindowSpin"}, {parameterTraceCheck, "parameterTraceCheck"},
        {parameterCombo, "parameterCombo"},   {parameterHistorySpin, "parameterHistorySpin"},
        {offsetGroup, "offsetGroup"},         {offsetModeCombo, "offsetModeCombo"},
        {manualOffsetSpin, "manualOffsetSpin"}, {offsetSearchSpin, "offsetSearchSpin"},
        {measureOffsetButton, "measureOffsetButton"}, {statusLabel, "statusLabel"}};
    for (const auto& [object, name] : names) object->setObjectName(QString::fromLatin1(name));

    // Connections.
    connect(measureOffsetButton, &QPushButton::clicked, this, &CorrelationTab::onMeasureOffset);
    // The controls in these three loops feed engineSettings, so their changes must pass through
    // onSettingsChanged to reach the engine.
    for (QSpinBox* spin : {sourceSpin, targetSpin})
        connect(spin, &QSpinBox::valueChanged, this, &CorrelationTab::onSettingsChanged);
    for (QDoubleSpinBox* spin : {rangeSpin, binSpin, manualOffsetSpin, offsetSearchSpin, instantWindowSpin})
        connect(spin, &QDoubleSpinBox::valueChanged, this, &CorrelationTab::onSettingsChanged);
    for (QComboBox* combo : {offsetModeCombo, analysisCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, &CorrelationTab::onSettingsChanged);
    connect(fitCheck, &QCheckBox::toggled, this, &CorrelationTab::onFitToggled);
    // Fit model, style and y axis are not part of engineSettings: they alter how the existing data
    // are drawn, so a redraw is enough and the accumulated data are left alone.
    for (QComboBox* combo : {fitModelCombo, styleCombo, yAxisCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, &CorrelationTab::refreshPlot);
    connect(fitTermsSpin, &QSpinBox::valueChanged, this, &CorrelationTab::refreshPlot);
    for (QCheckBox* check : {integratedCheck, instantCheck, parameterTraceCheck})
        connect(check, &QCheckBox::toggled, this, &CorrelationTab::onViewsChanged);
    // The metrics have different units (ns, Hz, entries), so the trace is reset before the redraw
    // instead of mixing old points with those of the new choice.
    connect(parameterCombo, &QComboBox::currentIndexChanged, this, [this] {
        resetParameterTrace();
        refreshPlot();
    });
    connect(parameterHistorySpin, &QDoubleSpinBox::valueChanged, this, [this] {
        resetParameterTrace();
        refreshPlot();
    });

    // Plots in their cells.
    struct PlotSpec {
        // Address of the member pointer, because the widgets do not exist yet when the table is
        // built; the loop below stores each new plot through it.
        BarChartWidget** plot;
        int minHeight;
        QString xLabel, yLabel;
        QColor line, bar;
        bool legend;
        double xMin, xMax;
    };
    const PlotSpec specs[] = {
        {&integratedPlot, 160, tr("Lag (ns), target - source"), tr("Pairs"), QColor(70, 130, 180),
         QColor(40, 90, 140), false, -0.5, 0.5},
        {&instantPlot, 160, tr("Lag (ns), target - source"), tr("Pairs (window)"), QColor(80, 200, 160),
         QColor(40, 120, 100), false, -0.5, 0.5},
        {&parameterPlot, 140, tr("Time (s)"), tr("Analysis value"), QColor(235, 160, 70), QColor(150, 100, 40),
         true, 0.0, 60.0},
    };
    // Must run before the makePlotCell calls, which take the plot pointers filled in here.
    for (const PlotSpec& spec : specs) {
        auto* plot = new BarChartWidget;
        plot->setMinimumSize(320, spec.minHeight);
        plot->setColors(spec.line, spec.bar);
        plot->setAxisLabels(spec.xLabel, spec.yLabel);
        if (!spec.legend) plot->setLegendVisible(false);
        // For the two histograms this is a starting range: onSettingsChanged, called at the end of
        // the constructor, replaces it with the chosen half-range, which is -1 to 1 ns with the
        // defaults.
        plot->setXRange(spec.xMin, spec.xMax);
        plot->setYRange(0.0, 1.0);
        *spec.plot = plot;
    }
    integratedCell = makePlotCell(integratedPlot, tr("Integrated histogram"));
    instantCell = makePlotCell(instantPlot, tr("Instantaneous histogram"));
    parameterCell = makePlotCell(parameterPlot, tr("Analysis trace"));
    auto* plots = new QSplitter(Qt::Vertical);
    // Keeps a plot from being dragged to zero height, which would hide it while its check box
    // still says it is shown.
    plots->setChildrenCollapsible(false);
    plots->addWidget(integratedCell);
    plots->addWidget(instantCell);
    plots->addWidget(parameterCell);

    placeSettingsBesidePlots(this, inSettingsScrollArea(panel, 300), makePlotColumn(*this, plots, false));

    // Started and stopped by the lifecycle only.
    setUpRedrawTimer(refreshTimer, 100, Redraw::Periodic, this, &CorrelationTab::refreshPlot);

    // Both calls are needed because the defaults were set before the connections and so fired no
    // handler. The first hides the cells whose boxes are unchecked; the second fills the
    // picosecond members and gives the engine its first settings.
    rebuildPlotVisibility();
    onSettingsChanged();
}

// Buffers, histogram and trace are members; the base closes an open log.
CorrelationTab::~CorrelationTab() = default;

QString CorrelationTab::experimentType() const { return QStringLiteral("Correlation"); }

BarChartWidget* CorrelationTab::plotWidget() const { return primaryPlot(); }

// ---- accessors ---------------------------------------------------------------

bool CorrelationTab::showIntegrated() const { return integratedCheck->isChecked(); }
bool CorrelationTab::showInstant() const { return instantCheck->isChecked(); }
bool CorrelationTab::showParameters() const { return parameterTraceCheck->isChecked(); }
bool CorrelationTab::peakAnalysisMode() const { return analysisCombo->currentIndex() == 1; }
bool CorrelationTab::antibunchingMode() const { return analysisCombo->currentIndex() == 2; }
bool CorrelationTab::lifetimeMode() const { return analysisCombo->currentIndex() == 3; }
bool CorrelationTab::offsetCorrectionEnabled() const { return analysisCombo->currentIndex() == 1; }
// Antibunching is normalized whatever the y axis says; in the other modes the y axis entry
// decides.
bool CorrelationTab::normalizeG2() const {
    return analysisCombo->currentIndex() == 2 || yAxisCombo->currentIndex() == 1;
}
// Covers antibunching and lifetime fits as well as peaks. The analysis index is tested too because
// choosing "None" disables fitCheck without unchecking it.
bool CorrelationTab::peakFitEnabled() const { return analysisCombo->currentIndex() >= 1 && fitCheck->isChecked(); }

// The first checked view wins, in the order integrated, instantaneous, trace. With integrated off
// and the other two on, the result is the instantaneous plot. The last line gives a defined result
// even if no box is checked.
BarChartWidget* CorrelationTab::primaryPlot() const {
    if (integratedCheck->isChecked()) return integratedPlot;
    if (instantCheck->isChecked()) return instantPlot;
    if (parameterTraceCheck->isChecked()) return parameterPlot;
    return integratedPlot;
}

// An index outside 1 to 6, including the -1 of a combo box without a selection, reads slot 0, the
// peak center, so the array is not indexed with a negative number.
double CorrelationTab::selectedParameterValue() const {
    const int i = parameterCombo->currentIndex();
    return parameterValues[static_cast<std::size_t>(i >= 1 && i <= 6 ? i : 0)];
}

QString CorrelationTab::selectedParameterLabel() const { return parameterCombo->currentText(); }

// ---- settings ------------------------------------------------------------------

void CorrelationTab::updateEffectiveBins() {
    // Needs rangePs and binPs to be current, so onSettingsChanged calls it after setting both. The
    // bin it yields can differ from the one typed in; effectiveBinPs is the one passed to the
    // engine, and binsCoarsened records that it was widened.
    const WorkingBin w = workingBin(rangePs, binPs);
    effectiveBinPs = w.binPs;
    binsCoarsened = w.coarsened;
}

// Mixes members with live control states: channels and times come from the members that
// onSettingsChanged fills, while analysis, offset mode and views are read from the widgets. The
// members must therefore be current before this is called. With only the trace box checked,
// integratedView is true although its plot is hidden; with trace and instantaneous checked, it is
// false.
CorrelationSettings CorrelationTab::engineSettings() const {
    CorrelationSettings s;
    s.sourceIndex = sourceIndex;
    s.targetIndex = targetIndex;
    s.rangePs = rangePs;
    s.effectiveBinPs = effectiveBinPs;
    s.manualOffsetPs = manualOffsetPs;
    s.offsetSearchPs = offsetSearchPs;
    s.instantWindowPs = instantWindowPs;
    // The clamp turns the -1 of an empty selection into 0, "None", and keeps the cast within the
    // four entries of the combo box.
    s.analysis = static_cast<CorrelationAnalysis>(std::clamp(analysisCombo->currentIndex(), 0, 3));
    s.offsetMode = static_cast<CorrelationOffsetMode>(std::clamp(offsetModeCombo->currentIndex(), 0, 2));
    // Shown, or hidden while it feeds the analysis trace (as the refresh
    // renders it).
    s.integratedView = integratedCheck->isChecked() || (parameterTraceCheck->isChecked() && !instantCheck->isChecked());
    s.instantView = instantCheck->isChecked();
    return s;
}

// Recomputes everything from the controls whichever one changed, so the members cannot drift from
// what is shown. The order counts: bin before half-range, both before updateEffectiveBins, and the
// engine last. Controls altered here are blocked while they change, so the handler does not
// re-enter itself or redraw with half-updated state.
void CorrelationTab::onSettingsChanged() {
    sourceIndex = sourceSpin->value() - 1;
    targetIndex = targetSpin->value() - 1;
    binPs = std::max<qint64>(psFrom(binSpin->value(), 1000.0), 4);
    {
        // The central bin spans half a bin either side of zero: a narrower
        // half-range would have it count lags outside the range. The control
        // refuses such a range (its tool tip says why).
        const QSignalBlocker block(rangeSpin);
        // Half the bin is rounded up to a whole picosecond: a 25 ps bin gives (25 + 1) / 2 = 13
        // ps, a minimum of 0.013 ns. For the default 8 ps bin the 4 ps result is below the fixed
        // floor, so 0.01 ns applies. Raising the minimum can also raise the value in the control,
        // with its signal blocked.
        rangeSpin->setMinimum(std::max(0.01, static_cast<double>((binPs + 1) / 2) / 1000.0));
    }
    // Read only after the minimum has been set, so a value raised by it is the one used.
    rangePs = std::max<qint64>(psFrom(rangeSpin->value(), 1000.0), 1);
    manualOffsetPs = psFrom(manualOffsetSpin->value(), 1000.0);
    offsetSearchPs = std::max<qint64>(psFrom(offsetSearchSpin->value(), 1000.0), 1);
    instantWindowPs = std::max<qint64>(psFrom(instantWindowSpin->value(), 1000000000.0), 1);
    parameterTrace.setLimits(parameterHistorySpin->value(), 20000);
    updateEffectiveBins();

    const int analysis = analysisCombo->currentIndex();
    const bool peak = analysis == 1;
    // Both flags are false for a peak analysis in mode "None" and for the other analyses, which
    // leaves the manual and search fields disabled.
    const bool manual = peak && offsetModeCombo->currentIndex() == 2;
    const bool automatic = peak && offsetModeCombo->currentIndex() == 1;
    offsetGroup->setEnabled(peak);
    offsetModeCombo->setEnabled(peak);
    measureOffsetButton->setEnabled(peak);
    manualOffsetSpin->setEnabled(manual);
    offsetSearchSpin->setEnabled(automatic);

    {
        // Antibunching forces g2(tau) and lifetime forces counts; the other analyses keep the
        // user's choice. The signal is blocked because it would call refreshPlot before the engine
        // has the new settings.
        const QSignalBlocker blockY(yAxisCombo);
        if (analysis == 2 && yAxisCombo->currentIndex() != 1) yAxisCombo->setCurrentIndex(1);
        if (analysis == 3 && yAxisCombo->currentIndex() != 0) yAxisCombo->setCurrentIndex(0);
    }
    {
        const QSignalBlocker blockFit(fitModelCombo);
        switch (analysis) {
        case 1:
            fitCheck->setEnabled(true);
            fitModelCombo->setEnabled(fitCheck->isChecked());
            // Replaces an exponential model left over from another analysis with the Gaussian; a
            // Lorentzian choice survives changes within the peak analysis. It is not remembered
            // across analyses: Lorentzian, then antibunching, then back to peak ends at Gaussian.
            if (fitModelCombo->currentIndex() >= 2) fitModelCombo->setCurrentIndex(0);
            break;
        case 2:
            fitCheck->setEnabled(true);
            fitModelCombo->setCurrentIndex(2);
            fitModelCombo->setEnabled(false);
            break;
        case 3:
            fitCheck->setEnabled(true);
            fitModelCombo->setCurrentIndex(3);
            fitModelCombo->setEnabled(false);
            break;
        default:
            // The box is disabled but keeps its check mark, so the fit returns when an analysis is
            // chosen again.
            fitCheck->setEnabled(false);
            fitModelCombo->setEnabled(false);
            break;
        }
        fitTermsSpin->setEnabled(analysis != 0 && fitCheck->isChecked());
    }
    yAxisCombo->setEnabled(analysis == 0 || analysis == 1);
    instantWindowSpin->setEnabled(instantCheck->isChecked());
    parameterCombo->setEnabled(parameterTraceCheck->isChecked());
    parameterHistorySpin->setEnabled(parameterTraceCheck->isChecked());

    // The third branch is the peak analysis with mode "None", where the offset really is zero; the
    // last covers the analyses that apply no offset at all.
    if (peak && manual)
        appliedOffsetLabel->setText(tr("Applied offset: %1 ns").arg(manualOffsetSpin->value(), 0, 'f', 3));
    else if (peak && automatic)
        appliedOffsetLabel->setText(tr("Applied offset: auto (waiting for data)"));
    else if (peak)
        appliedOffsetLabel->setText(tr("Applied offset: 0.000 ns"));
    else
        appliedOffsetLabel->setText(tr("Applied offset: disabled"));

    // Taken from rangePs, not from the control, so the axes span the same rounded range that the
    // engine is given.
    const double halfNs = static_cast<double>(rangePs) / 1000.0;
    integratedPlot->setXRange(-halfNs, halfNs);
    instantPlot->setXRange(-halfNs, halfNs);

    // The engine is updated before the redraw, so that the redraw follows the settings just read.
    engine_.applySettings(engineSettings());
    refreshPlot();
}

// Keeps at least one view on: unchecking the last one checks the integrated box again, with its
// signal blocked so that this handler does not call itself. Each change of views clears the data
// collected so far, since resetAll follows.
void CorrelationTab::onViewsChanged() {
    if (!integratedCheck->isChecked() && !instantCheck->isChecked() && !parameterTraceCheck->isChecked()) {
        const QSignalBlocker block(integratedCheck);
        integratedCheck->setChecked(true);
    }
    instantWindowSpin->setEnabled(instantCheck->isChecked());
    parameterCombo->setEnabled(parameterTraceCheck->isChecked());
    parameterHistorySpin->setEnabled(parameterTraceCheck->isChecked());
    rebuildPlotVisibility();
    // The new views are set before the reset so that accumulation starts over with them. The
    // half-range, bin and offsets need no recomputing here because the view boxes do not enter
    // them.
    engine_.setSettings(engineSettings());
    resetAll();
    refreshPlot();
}

// The model can be chosen in the peak analysis alone; the other analyses dictate it. Toggling the
// fit is a matter of drawing and resets nothing.
void CorrelationTab::onFitToggled() {
    fitModelCombo->setEnabled(analysisCombo->currentIndex() == 1 && fitCheck->isChecked());
    // The terms follow the check box at once, not only at the next settings
    // change.
    fitTermsSpin->setEnabled(analysisCombo->currentIndex() != 0 && fitCheck->isChecked());
    refreshPlot();
}

// Affects visibility only and clears no data. The splitter shares its height among the cells that
// remain visible.
void CorrelationTab::rebuildPlotVisibility() {
    integratedCell->setVisible(integratedCheck->isChecked());
    instantCell->setVisible(instantCheck->isChecked());
    parameterCell->setVisible(parameterTraceCheck->isChecked());
}

// ---- acquisition -----------------------------------------------------------------

void CorrelationTab::onTagsBatch(const QList<UiTimeTag>& batch) { engine_.onTagsBatch(batch); }

// Clears first, so the first timer tick cannot draw data of the previous run.
void CorrelationTab::onStart() {
    resetAll();
    refreshTimer.start();
}

// Leaves the plots uncleared, so the last drawing stays on screen after the run.
void CorrelationTab::onStop() {
    refreshTimer.stop();
    engine_.onStop();
}

// Unlike onStart this does not call resetAll, so the trace and the log counter carry on from where
// they stood.
void CorrelationTab::onResume() {
    engine_.onResume();
    refreshTimer.start();
}

void CorrelationTab::resetMeasurement() { resetAll(); }

// The counter, stamps, validity flag and trace all describe the data held by the engine, so they
// must be cleared together with it. The y axes return to 0 to 1; the x axes keep their range
// because they follow the settings, not the data.
void CorrelationTab::resetAll() {
    engine_.resetAll();
    logSampleCounter = 0;
    parameterValuesValid = false;
    lastTracedStampPs = 0;
    parameterStampPs = 0;
    parameterTrace.clear();
    for (BarChartWidget* plot : {integratedPlot, instantPlot, parameterPlot}) {
        plot->clearSeries();
        plot->setYRange(0.0, 1.0);
        plot->setStatLines({}, {});
    }
}

// Without a measured offset the settings stay untouched and only the label reports the outcome.
void CorrelationTab::onMeasureOffset() {
    const MeasuredOffset m = engine_.measureOffset();
    if (m.offsetPs) {
        // Both changes restart the accumulation around the measured lag.
        manualOffsetSpin->setValue(static_cast<double>(*m.offsetPs) / 1000.0);
        // The value is entered before the mode, so Manual never takes effect with the former
        // offset. If the mode is Manual already, this line changes nothing and the value alone has
        // triggered the update.
        selectText(offsetModeCombo, tr("Manual"));
    }
    // Must come last: the changes above run onSettingsChanged, which writes its own text into this
    // label.
    appliedOffsetLabel->setText(m.label);
}

// ---- configuration -----------------------------------------------------------------

QJsonObject CorrelationTab::saveConfig() const {
    // Combo boxes are stored by their displayed text, so entries may be reordered but not renamed
    // without a mapping in loadConfig. The keys must match those read there.
    QJsonObject o;
    o.insert(QStringLiteral("sourceChannel"), sourceSpin->value());
    o.insert(QStringLiteral("targetChannel"), targetSpin->value());
    o.insert(QStringLiteral("rangeNs"), rangeSpin->value());
    o.insert(QStringLiteral("binNs"), binSpin->value());
    o.insert(QStringLiteral("offsetMode"), offsetModeCombo->currentText());
    o.insert(QStringLiteral("manualOffsetNs"), manualOffsetSpin->value());
    o.insert(QStringLiteral("offsetSearchNs"), offsetSearchSpin->value());
    o.insert(QStringLiteral("analysisMode"), analysisCombo->currentText());
    o.insert(QStringLiteral("fitEnabled"), fitCheck->isChecked());
    o.insert(QStringLiteral("fitMode"), fitModelCombo->currentText());
    o.insert(QStringLiteral("fitTerms"), fitTermsSpin->value());
    o.insert(QStringLiteral("histogram"), styleCombo->currentText());
    o.insert(QStringLiteral("normalize"), yAxisCombo->currentText());
    o.insert(QStringLiteral("viewIntegrated"), integratedCheck->isChecked());
    o.insert(QStringLiteral("viewInstant"), instantCheck->isChecked());
    o.insert(QStringLiteral("viewParameters"), parameterTraceCheck->isChecked());
    o.insert(QStringLiteral("parameterMetric"), parameterCombo->currentText());
    o.insert(QStringLiteral("parameterHistoryS"), parameterHistorySpin->value());
    // A constant, as no control stands behind it; loadConfig tests whether the key is present but
    // does not read its value.
    o.insert(QStringLiteral("viewCounts"), false);
    o.insert(QStringLiteral("instantWindowMs"), instantWindowSpin->value());
    // None of the controls built here sets this value; what loadConfig read is kept in the member
    // and written back.
    o.insert(QStringLiteral("traceHistoryS"), countTraceWindowS);
    return o;
}

// A key that is absent leaves its control as it is. The setters fire the normal signals, so the
// handlers already run while the file is being read, and the controls pass through intermediate
// states until the final onSettingsChanged.
void CorrelationTab::loadConfig(const QJsonObject& config) {
    auto has = [&](const char* key) { return config.contains(QLatin1String(key)); };
    // A value that is not a number becomes 0, which the spin box then clamps to its range: a
    // broken "binNs" ends as 0.004 ns.
    auto number = [&](const char* key) { return config.value(QLatin1String(key)).toDouble(0.0); };
    auto text = [&](const char* key) { return config.value(QLatin1String(key)).toString(); };
    // The clamp comes before the cast because converting a double beyond the range of int is
    // undefined. For the channels a non-numeric value falls back to 0, which the control raises to
    // channel 1.
    auto integer = [&](const char* key, int fallback) {
        const QJsonValue v = config.value(QLatin1String(key));
        return v.isDouble() ? static_cast<int>(std::clamp(v.toDouble(), -1e9, 1e9)) : fallback;
    };

    if (has("sourceChannel")) sourceSpin->setValue(integer("sourceChannel", 0));
    if (has("targetChannel")) targetSpin->setValue(integer("targetChannel", 0));
    // The bin first: it sets the smallest half-range the file may hold.
    if (has("binNs")) binSpin->setValue(number("binNs"));
    if (has("rangeNs")) {
        double v = number("rangeNs");
        // Half a nanosecond was the old default; it now reads as the new one.
        if (std::abs(v - 0.5) <= 0.000000001) v = 1.0;
        rangeSpin->setValue(v);
    }
    if (has("offsetMode")) selectText(offsetModeCombo, text("offsetMode"));
    if (has("manualOffsetNs")) manualOffsetSpin->setValue(number("manualOffsetNs"));
    if (has("offsetSearchNs")) {
        double v = number("offsetSearchNs");
        // A stored search window of 1000000 ns, give or take 0.5 ns, is read as 100 ns, the value
        // offsetSearchSpin starts with.
        if (std::abs(v - 1000000.0) <= 0.5) v = 100.0;
        offsetSearchSpin->setValue(v);
    }
    if (has("analysisMode")) {
        QString v = text("analysisMode");
        // This name is not an entry of analysisCombo; unmapped, selectText would find nothing and
        // the analysis would stay unchanged.
        if (v == QLatin1String("Fluorescence lifetime")) v = QStringLiteral("Lifetime decay fit");
        selectText(analysisCombo, v);
    }
    if (has("fitEnabled")) fitCheck->setChecked(config.value(QLatin1String("fitEnabled")).toBool(false));
    // Comes after the analysis, whose handler would otherwise replace the loaded model: a
    // Lorentzian choice survives because the peak analysis is in place by now. A model that does
    // not suit the analysis is corrected by the last call of this method.
    if (has("fitMode")) selectText(fitModelCombo, text("fitMode"));
    if (has("fitTerms")) fitTermsSpin->setValue(integer("fitTerms", 1));
    if (has("histogram")) selectText(styleCombo, text("histogram"));
    if (has("normalize")) selectText(yAxisCombo, text("normalize"));
    if (has("instantWindowMs")) instantWindowSpin->setValue(number("instantWindowMs"));
    // Limits the value to 1 to 3600 s and rounds it to tenths: 12.34 becomes 12.3, and 0 becomes
    // 1.
    if (has("traceHistoryS"))
        countTraceWindowS = std::round(std::clamp(number("traceHistoryS"), 1.0, 3600.0) * 10.0) / 10.0;
    if (has("parameterMetric")) selectText(parameterCombo, text("parameterMetric"));
    if (has("parameterHistoryS")) parameterHistorySpin->setValue(number("parameterHistoryS"));
    if (has("viewIntegrated") || has("viewInstant") || has("viewCounts") || has("viewParameters")) {
        integratedCheck->setChecked(config.value(QLatin1String("viewIntegrated")).toBool(true));
        instantCheck->setChecked(config.value(QLatin1String("viewInstant")).toBool(false));
        parameterTraceCheck->setChecked(config.value(QLatin1String("viewParameters")).toBool(false));
    } else if (has("acquire")) {
        const bool realTime = text("acquire") == QLatin1String("Real-time");
        integratedCheck->setChecked(!realTime);
        instantCheck->setChecked(realTime);
        parameterTraceCheck->setChecked(false);
    }
    rebuildPlotVisibility();
    // Needed even though the setters fire signals: a value equal to the current one fires none,
    // and fit model and y axis only trigger a redraw. It also settles conflicts within the file:
    // "Photon antibunching" saved with "Counts" ends at g2(tau).
    onSettingsChanged();
}

// The column order is a contract with the rows: each row must supply its eleven fields in this
// sequence, in the units named by the suffixes _s and _ps.
QList<QString> CorrelationTab::logCsvHeader() const {
    return {QStringLiteral("sample"),         QStringLiteral("tag_span_s"),
            QStringLiteral("source_channel"), QStringLiteral("target_channel"),
            QStringLiteral("source_tags"),    QStringLiteral("target_tags"),
            QStringLiteral("integrated_histogram_entries"), QStringLiteral("offset_ps"),
            QStringLiteral("bin_ps"),         QStringLiteral("range_ps"),
            QStringLiteral("analysis_mode")};
}

}  // namespace qarn::zandrel::gui
