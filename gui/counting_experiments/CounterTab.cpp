/*
 * Builds the settings column and the three charts of the counter tab, and turns its controls into
 * the settings the gates are counted with. Almost every control leads to onSettingsChanged, which
 * pushes windows, offsets, gate length and input mask through applyCoincidenceSettings to two
 * counters: the gate cutter `gates` and the shared `tally`. Both get the same values, and start,
 * stop, resume and restart act on them side by side. The applied copies of windows, offsets and
 * gate length decide whether a change clears or restarts the counting or merely redraws. Settings
 * have to be applied before the counters are started.
 */
#include "CounterTab.hpp"

#include "BarChartWidget.hpp"
#include "StatusLine.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// The position in these two tables is the pair index used throughout the tab: for the pair check
// boxes, the window boxes, the colours and the saved arrays. Channels are zero-based here and
// one-based in the labels, so index 3 is {1, 2} and reads "C 2-3". Reordering one table means
// reordering the other, and changes what saved configurations mean.
const char* const kPairLabels[6] = {"C 1-2", "C 1-3", "C 1-4", "C 2-3", "C 2-4", "C 3-4"};
const int kPairChannels[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Range and decimals are set before the value because the spin box clamps and rounds whatever it
// is given. With Qt's default maximum of 99.99, a start value of 1000 set first would be cut. The
// box has no parent yet; the layout it is added to gives it one.
QDoubleSpinBox* makeSpin(const char* name, double min, double max, int decimals, double step,
                         const QString& suffix, double value)
{
    auto* spin = new QDoubleSpinBox;
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(min, max);
    spin->setDecimals(decimals);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setValue(value);
    return spin;
}

QComboBox* makeCombo(const char* name, const QStringList& items)
{
    auto* combo = new QComboBox;
    combo->setObjectName(QString::fromLatin1(name));
    combo->addItems(items);
    return combo;
}

QCheckBox* makeBox(const QString& name, const QString& text, bool checked)
{
    auto* box = new QCheckBox(text);
    box->setObjectName(name);
    box->setChecked(checked);
    return box;
}

// A text that is not among the combo's items leaves the current choice as it is, so a
// configuration with an unknown entry does not empty the selection.
void setComboText(QComboBox* combo, const QJsonValue& value)
{
    const int i = combo->findText(value.toString());
    if (i >= 0)
        combo->setCurrentIndex(i);
}

}  // namespace

// Creates the widgets first, then the connections, and only then applies the settings and draws
// once. The helper calls at the end read nearly every control, so they have to come after all of
// them exist.
CounterTab::CounterTab(QWidget* parent) : ExperimentTab(parent)
{
    // ---- left column: the settings groups ----
    const auto [left, leftLayout] = makeSettingsColumn();
    // The layout is captured through a named copy because a structured binding cannot be captured
    // directly in C++17. The copy is just a pointer, so every group still lands in the same
    // column.
    const auto addGroup = [column = leftLayout](QGroupBox* group) {
        return addSettingsGroup(column, group, QFormLayout::AllNonFixedFieldsGrow);
    };

    auto* channelsGroup = new QGroupBox(tr("Channels"));
    auto* channelsForm = addGroup(channelsGroup);
    auto* channelRow = new QHBoxLayout;
    channelRow->setSpacing(8);
    // All four channels start checked. The object names are zero-based while the visible texts
    // count from one: channelBox0 is "Ch 1".
    for (int i = 0; i < 4; ++i) {
        channelBoxes[i] = makeBox(QStringLiteral("channelBox%1").arg(i), tr("Ch %1").arg(i + 1), true);
        channelRow->addWidget(channelBoxes[i]);
    }
    channelRow->addStretch(1);
    channelsForm->addRow(channelRow);

    auto* acquisitionGroup = new QGroupBox(tr("Acquisition"));
    auto* acquisitionForm = addGroup(acquisitionGroup);
    integrationSpin = makeSpin("integrationSpin", 0.001, 60.0, 3, 0.1, QStringLiteral(" s"), 0.1);
    rateModeCombo = makeCombo("rateModeCombo", {tr("Per interval"), tr("Per second")});
    // Off at the start, so the updateCoincidenceUi call at the end of the constructor hides the
    // coincidence settings and their chart.
    coincidenceEnableBox = makeBox(QStringLiteral("coincidenceEnableBox"), tr("Enable coincidence traces"), false);
    coincidenceEnableBox->setToolTip(tr("When enabled, this counter view streams time tags and computes counter "
                                        "traces plus timestamp-window coincidences from the same data."));
    acquisitionForm->addRow(tr("Integration"), integrationSpin);
    acquisitionForm->addRow(tr("Rate"), rateModeCombo);
    acquisitionForm->addRow(tr("Coincidences"), coincidenceEnableBox);

    coincidenceGroup = new QGroupBox(tr("Coincidence mode"));
    auto* coincidenceForm = addGroup(coincidenceGroup);
    globalWindowSpin = makeSpin("globalWindowSpin", 0.0, 1e9, 6, 0.1, QStringLiteral(" ns"), 10.0);
    globalWindowSpin->setToolTip(tr("Global value copied to every selected pair window."));
    applyWindowsButton = new QPushButton(tr("Apply to all"));
    applyWindowsButton->setObjectName(QStringLiteral("applyWindowsButton"));
    auto* windowRow = new QHBoxLayout;
    windowRow->setSpacing(6);
    narrowSpin(globalWindowSpin, 10.0);
    windowRow->addWidget(globalWindowSpin, 1);
    windowRow->addWidget(applyWindowsButton);
    coincidenceForm->addRow(tr("Set all windows"), windowRow);

    auto* pairWindowGrid = new QGridLayout;
    pairWindowGrid->setContentsMargins(0, 0, 0, 0);
    pairWindowGrid->setHorizontalSpacing(6);
    pairWindowGrid->setVerticalSpacing(4);
    // Two pairs share a row, each taking a label column and a field column. Pair 3 goes to row 3 /
    // 2 = 1, with its label in column 2 * (3 % 2) = 2 and its box in column 3.
    for (int i = 0; i < 6; ++i) {
        pairWindowSpins[i] = makeSpin("", 0.0, 1e9, 6, 0.1, QStringLiteral(" ns"), 10.0);
        pairWindowSpins[i]->setObjectName(QStringLiteral("pairWindowSpin%1").arg(i));
        pairWindowSpins[i]->setToolTip(tr("Coincidence full-width window for %1.").arg(pairLabel(i)));
        narrowSpin(pairWindowSpins[i], 10.0);
        pairWindowGrid->addWidget(new QLabel(pairLabel(i)), i / 2, 2 * (i % 2));
        pairWindowGrid->addWidget(pairWindowSpins[i], i / 2, 2 * (i % 2) + 1);
    }
    // The pair windows and the offsets span the group's width under their
    // captions: beside a form label two columns of fields would not fit.
    pairWindowGrid->setColumnStretch(1, 1);
    // Columns 1 and 3 hold the fields, so they take the spare width and the labels keep their
    // natural size.
    pairWindowGrid->setColumnStretch(3, 1);
    coincidenceForm->addRow(new QLabel(tr("Pair windows")));
    coincidenceForm->addRow(pairWindowGrid);

    offsetsEnableBox = makeBox(QStringLiteral("offsetsEnableBox"), tr("Enable software offsets"), false);
    offsetsEnableBox->setToolTip(tr("Apply the per-channel timestamp offsets below before coincidence tests."));
    coincidenceForm->addRow(tr("Offsets"), offsetsEnableBox);
    auto* offsetGrid = new QGridLayout;
    offsetGrid->setContentsMargins(0, 0, 0, 0);
    offsetGrid->setHorizontalSpacing(6);
    offsetGrid->setVerticalSpacing(4);
    // Same grid arithmetic as for the pair windows. Offsets may be negative, unlike windows, so
    // their range runs to both sides of zero.
    for (int n = 0; n < 4; ++n) {
        offsetSpins[n] = makeSpin("", -1e9, 1e9, 6, 0.1, QStringLiteral(" ns"), 0.0);
        offsetSpins[n]->setObjectName(QStringLiteral("offsetSpin%1").arg(n));
        narrowSpin(offsetSpins[n], -10.0);
        offsetGrid->addWidget(new QLabel(tr("Ch %1").arg(n + 1)), n / 2, 2 * (n % 2));
        offsetGrid->addWidget(offsetSpins[n], n / 2, 2 * (n % 2) + 1);
    }
    offsetGrid->setColumnStretch(1, 1);
    offsetGrid->setColumnStretch(3, 1);
    coincidenceForm->addRow(new QLabel(tr("Offset values")));
    coincidenceForm->addRow(offsetGrid);

    auto* pairGrid = new QGridLayout;
    pairGrid->setContentsMargins(0, 0, 0, 0);
    pairGrid->setHorizontalSpacing(8);
    pairGrid->setVerticalSpacing(4);
    for (int i = 0; i < 6; ++i) {
        pairBoxes[i] = makeBox(QStringLiteral("pairBox%1").arg(i), pairLabel(i), true);
        pairGrid->addWidget(pairBoxes[i], i / 2, i % 2);
    }
    coincidenceForm->addRow(tr("Pairs"), pairGrid);
    plotSplitCombo = makeCombo("plotSplitCombo", {tr("Vertical split"), tr("Horizontal split")});
    coincidenceForm->addRow(tr("Plot split"), plotSplitCombo);
    coincidenceHistorySpin = makeSpin("coincidenceHistorySpin", 0.1, 3600.0, 1, 1.0, QStringLiteral(" s"), 10.0);
    coincidenceForm->addRow(tr("Trace window"), coincidenceHistorySpin);

    auto* displayGroup = new QGroupBox(tr("Display"));
    auto* displayForm = addGroup(displayGroup);
    showHistogramBox = makeBox(QStringLiteral("showHistogramBox"), tr("Show count histogram"), false);
    showHistogramBox->setToolTip(tr("Show the count distribution next to the live count traces."));
    historyModeCombo = makeCombo("historyModeCombo", {tr("Time (s)"), tr("Bins")});
    historyBinsSpin = new QSpinBox;
    historyBinsSpin->setObjectName(QStringLiteral("historyBinsSpin"));
    historyBinsSpin->setRange(10, 10000);
    historyBinsSpin->setValue(100);
    timeWindowSpin = makeSpin("timeWindowSpin", 0.1, 3600.0, 1, 1.0, QStringLiteral(" s"), 10.0);
    displayForm->addRow(tr("Histogram"), showHistogramBox);
    displayForm->addRow(tr("Mode"), historyModeCombo);
    displayForm->addRow(tr("Bins"), historyBinsSpin);
    displayForm->addRow(tr("Time window"), timeWindowSpin);

    auto* yGroup = new QGroupBox(tr("Y axis"));
    auto* yForm = addGroup(yGroup);
    yAxisModeCombo = makeCombo("yAxisModeCombo", {tr("Zero minimum"), tr("Auto"), tr("Custom")});
    yMinSpin = makeSpin("yMinSpin", -1e9, 1e9, 2, 1.0, QString(), 0.0);
    yMaxSpin = makeSpin("yMaxSpin", -1e9, 1e9, 2, 1.0, QString(), 1000.0);
    yForm->addRow(tr("Mode"), yAxisModeCombo);
    yForm->addRow(tr("Min"), yMinSpin);
    yForm->addRow(tr("Max"), yMaxSpin);

    // The status line is not added to the column with the statistics widgets below; it is handed
    // to withLinesBelow, which takes it beside the scroll area.
    statusLabel = makeStatusLine<StatusLine>(tr("idle"), QStringLiteral("statusLabel"));
    // With its stream notes (breaks, lost time) the line is wider than the
    // column: wrapped, under the settings, where it never scrolls away.
    statusLabel->setWrapped(true);
    statsBox = makeBox(QStringLiteral("statsBox"), tr("Per-channel statistics"), false);
    statsBox->setToolTip(tr("Show running mean, max and standard deviation of the per-interval counts on each "
                            "channel."));
    statsLabel = makeStatusLine<StatusLine>(QString(), QStringLiteral("Muted"));
    statsLabel->hide();
    maxMarkersBox = makeBox(QStringLiteral("maxMarkersBox"), tr("Show max markers"), false);
    maxMarkersBox->setToolTip(tr("Draw a small colored marker on the Y axis at each channel's best value since "
                                 "reset."));
    resetMaxButton = new QPushButton(tr("Reset max"));
    resetMaxButton->setObjectName(QStringLiteral("resetMaxButton"));
    resetMaxButton->setToolTip(tr("Clear the per-channel max; mean and std keep accumulating."));
    // Hidden until statistics or max markers are switched on; their toggle handlers show it.
    resetMaxButton->hide();

    for (QWidget* w : {static_cast<QWidget*>(statsBox),
                       static_cast<QWidget*>(statsLabel), static_cast<QWidget*>(maxMarkersBox),
                       static_cast<QWidget*>(resetMaxButton)})
        leftLayout->addWidget(w);
    leftLayout->addStretch(1);

    // ---- right column: the three charts and the toolbar ----
    tracePlot = new BarChartWidget;
    tracePlot->setMinimumSize(320, 220);
    tracePlot->setAxisLabels(tr("Time (s)"), tr("Counts / interval"));
    tracePlot->setColors(QColor(64, 150, 120), QColor(34, 105, 82));
    // The ranges set on the three charts are start values for the empty plots. The ten seconds
    // match the default of the time window box.
    tracePlot->setXRange(0, 10);
    tracePlot->setYRange(0, 1);
    histogramPlot = new BarChartWidget;
    histogramPlot->setMinimumSize(320, 180);
    histogramPlot->setAxisLabels(tr("Counts / interval"), tr("Samples / bin"));
    histogramPlot->setColors(QColor(80, 200, 160), QColor(40, 120, 100));
    histogramPlot->setXRange(0, 1);
    histogramPlot->setYRange(0, 1);
    coincidencePlot = new BarChartWidget;
    coincidencePlot->setMinimumSize(320, 180);
    coincidencePlot->setAxisLabels(tr("Time (s)"), tr("Coincidence rate (Hz)"));
    coincidencePlot->setColors(QColor(255, 196, 87), QColor(190, 125, 30));
    coincidencePlot->setXRange(0, 10);
    coincidencePlot->setYRange(0, 1);

    // Quiet captions over the charts; the view actions are on the measurement
    // toolbar.
    PlotCellOptions panel;
    panel.titleRole = QStringLiteral("Muted");
    panel.spacing = 4;
    panel.viewToolbar = false;
    QWidget* tracePanel = makePlotCell(tracePlot, tr("Counter trace"), panel);
    histogramPanel = makePlotCell(histogramPlot, tr("Count histogram"), panel);
    coincidencePanel = makePlotCell(coincidencePlot, tr("Coincidence trace"), panel);
    plotSplitter = new QSplitter(Qt::Vertical);
    plotSplitter->setChildrenCollapsible(false);
    // The order of adding fixes the splitter indices used for the stretch factors: 0 is the count
    // trace with twice the weight, 1 the histogram and 2 the coincidence trace.
    plotSplitter->addWidget(tracePanel);
    plotSplitter->addWidget(histogramPanel);
    plotSplitter->addWidget(coincidencePanel);
    plotSplitter->setStretchFactor(0, 2);
    plotSplitter->setStretchFactor(1, 1);
    plotSplitter->setStretchFactor(2, 1);

    placeSettingsBesidePlots(this, withLinesBelow(inSettingsScrollArea(left, 290), {statusLabel}),
                             makePlotColumn(*this, plotSplitter, true));

    // ---- connections ----
    const auto changed = [this] { onSettingsChanged(); };
    for (auto* box : channelBoxes)
        connect(box, &QCheckBox::toggled, this, changed);
    // The reset button serves both statistics and markers. Each handler therefore combines its own
    // new state with the other box, and the button disappears only when both are off.
    connect(statsBox, &QCheckBox::toggled, this, [this](bool checked) {
        resetMaxButton->setVisible(checked || maxMarkersBox->isChecked());
        updateStats();
    });
    connect(maxMarkersBox, &QCheckBox::toggled, this, [this](bool checked) {
        resetMaxButton->setVisible(checked || statsBox->isChecked());
        updateMaxMarkers();
    });
    connect(resetMaxButton, &QPushButton::clicked, this, [this] { resetMax(); });
    connect(showHistogramBox, &QCheckBox::toggled, this, changed);
    connect(historyModeCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(historyBinsSpin, &QSpinBox::valueChanged, this, changed);
    for (QDoubleSpinBox* spin : {timeWindowSpin, integrationSpin, yMinSpin, yMaxSpin, globalWindowSpin,
                                 coincidenceHistorySpin})
        connect(spin, &QDoubleSpinBox::valueChanged, this, changed);
    connect(rateModeCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(yAxisModeCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(coincidenceEnableBox, &QCheckBox::toggled, this, &CounterTab::onCoincidenceEnableChanged);
    // Each box whose value really changes already triggers onSettingsChanged by its own signal.
    // The call at the end also covers the case where all six boxes held the global value and no
    // signal was sent.
    connect(applyWindowsButton, &QPushButton::clicked, this, [this] {
        for (auto* spin : pairWindowSpins)
            spin->setValue(globalWindowSpin->value());
        onSettingsChanged();
    });
    connect(plotSplitCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(offsetsEnableBox, &QCheckBox::toggled, this, changed);
    for (auto* spin : pairWindowSpins)
        connect(spin, &QDoubleSpinBox::valueChanged, this, changed);
    for (auto* spin : offsetSpins)
        connect(spin, &QDoubleSpinBox::valueChanged, this, changed);
    for (auto* box : pairBoxes)
        connect(box, &QCheckBox::toggled, this, changed);

    setUpRedrawTimer(redrawTimer, kRedrawMs, Redraw::Coalescing, this, &CounterTab::refreshDisplay);
    // The callback receives only the counts and the gate length. The start time and the lost-tag
    // mark of that gate are read back from the cutter, so they must be fetched here, while the
    // gate is being published.
    gates.gatePublished = [this](const CoincidenceCounter::Counts& v, double s) {
        publishTagGate(v, s, gates.gateStartPs(), gates.publishedGateLostTags());
    };
    // A run of n empty gates arrives as one call instead of n calls, with the start time and
    // lost-tag mark read from the cutter in the same way.
    gates.emptyGatesPublished = [this](quint64 n, double s) {
        publishEmptyTagGates(n, s, gates.gateStartPs(), gates.publishedGateLostTags());
    };
    gates.wallClockMs = wallClock;
    // Only the interval is set here. The timer is started by startTallyPolling and stopped in
    // onStop.
    tallyTimer.setInterval(kRedrawMs);
    connect(&tallyTimer, &QTimer::timeout, this, &CounterTab::takeCaptureGates);

    // Gives both counters valid windows, offsets and gate length before anything can start them.
    applyCoincidenceSettings();
    resizeHistories();
    updateYAxisControls();
    updateCoincidenceUi();
    updateHistogramUi();
    updateTracePlot();
    // Set last: until then onSettingsChanged returns at once, so a control signal during
    // construction cannot reach half-built state.
    constructed = true;
}

CounterTab::~CounterTab() = default;

QString CounterTab::experimentType() const { return QStringLiteral("Counter"); }
BarChartWidget* CounterTab::plotWidget() const { return tracePlot; }
QList<QString> CounterTab::logCsvHeader() const { return counterLogHeader(); }
QString CounterTab::statusText() const { return statusLabel->text(); }
// isHidden asks whether the label itself was hidden, not whether it is on screen. The text is
// therefore still returned when the tab or its window is not currently visible.
QString CounterTab::statsText() const { return statsLabel->isHidden() ? QString() : statsLabel->text(); }

// The floor of 1 ms equals the minimum of the integration box, so the gate length can never be
// zero or negative.
double CounterTab::gateSeconds() const { return std::max(integrationSpin->value(), 0.001); }
qint64 CounterTab::tagGateDurationPs() const { return counterGateDurationPs(integrationSpin->value()); }
bool CounterTab::coincidenceEnabled() const { return coincidenceEnableBox && coincidenceEnableBox->isChecked(); }
bool CounterTab::binsMode() const { return historyModeCombo->currentText() == QLatin1String("Bins"); }
bool CounterTab::rateMode() const { return rateModeCombo->currentText() == QLatin1String("Per second"); }

// Returns zero-based channels in rising order. With nothing checked it returns channel 0, so
// callers can count on at least one entry.
QList<int> CounterTab::selectedChannels() const
{
    QList<int> out;
    for (int i = 0; i < 4; ++i)
        if (channelBoxes[i]->isChecked())
            out << i;
    if (out.isEmpty())
        out << 0;
    return out;
}

// Like selectedChannels, never empty: with no pair checked, pair 0 (channels 1 and 2) stands in.
QList<int> CounterTab::selectedCoincidencePairs() const
{
    QList<int> out;
    for (int i = 0; i < 6; ++i)
        if (pairBoxes[i]->isChecked())
            out << i;
    if (out.isEmpty())
        out << 0;
    return out;
}

// Bit i stands for channel i. With coincidence traces on, the channels of the selected pairs are
// added even if their own boxes are off: only Ch 1 checked with pair C 2-4 gives 1 | 2 | 8 = 11.
quint8 CounterTab::channelMask() const
{
    unsigned mask = 0;
    for (int i = 0; i < 4; ++i)
        if (channelBoxes[i]->isChecked())
            mask |= 1u << i;
    if (coincidenceEnabled()) {
        for (int p : selectedCoincidencePairs()) {
            const QPair<int, int> ch = pairChannels(p);
            mask |= (1u << ch.first) | (1u << ch.second);
        }
    }
    // An empty mask becomes 15, all four channels, whereas selectedChannels falls back to the
    // first one. This can happen only with coincidence traces off, since selectedCoincidencePairs
    // always contributes a pair.
    return quint8(mask == 0 ? 15 : mask);
}

// An index outside 0 to 5 gives an empty label instead of reading past the table.
QString CounterTab::pairLabel(int pair)
{
    return pair >= 0 && pair < 6 ? QString::fromLatin1(kPairLabels[pair]) : QString();
}

// An index outside 0 to 5 yields the first pair, so the result always names two valid, different
// channels and can be used for shifts and lookups.
QPair<int, int> CounterTab::pairChannels(int pair)
{
    if (pair < 0 || pair >= 6)
        return {0, 1};
    return {kPairChannels[pair][0], kPairChannels[pair][1]};
}

QColor CounterTab::channelColor(int position)
{
    static const QColor palette[4] = {QColor(215, 186, 125), QColor(156, 220, 254), QColor(206, 145, 120),
                                      QColor(181, 206, 168)};
    // The second modulo brings negative positions into range, because % keeps the sign in C++: -1
    // becomes (-1 + 4) % 4 = 3. Positions from 4 up start the palette again.
    return palette[((position % 4) + 4) % 4];
}

QColor CounterTab::pairColor(int pair)
{
    static const QColor colors[6] = {QColor(255, 196, 87),  QColor(144, 238, 144), QColor(255, 153, 153),
                                     QColor(128, 196, 255), QColor(220, 180, 255), QColor(255, 214, 165)};
    // Wraps like channelColor but over six entries, so -1 gives colour 5.
    return colors[((pair % 6) + 6) % 6];
}

// Shares the mode, bin count and integration time with coincidenceHistoryLimit. The two differ
// only in the time window they pass on, so the count and coincidence traces can keep different
// spans.
int CounterTab::historyLimit() const
{
    return counterHistoryLimit(binsMode(), historyBinsSpin->value(), timeWindowSpin->value(),
                               integrationSpin->value());
}

int CounterTab::coincidenceHistoryLimit() const
{
    return counterHistoryLimit(binsMode(), historyBinsSpin->value(), coincidenceHistorySpin->value(),
                               integrationSpin->value());
}

void CounterTab::updateYAxisControls()
{
    const bool custom = yAxisModeCombo->currentText() == QLatin1String("Custom");
    yMinSpin->setEnabled(custom);
    yMaxSpin->setEnabled(custom);
}

void CounterTab::updateHistogramUi() { histogramPanel->setVisible(showHistogramBox->isChecked()); }

// Redraws the count side: trace, histogram and max markers. The coincidence chart is not touched
// here; onSettingsChanged draws it through updateCoincidenceTracePlot.
void CounterTab::updateTracePlot()
{
    renderCountTrace();
    renderCountHistogram();
    updateHistogramUi();
    updateMaxMarkers();
}

// Converts nanoseconds to whole picoseconds, rounding to the nearest: 10 ns becomes 10000 and
// 0.0004 ns becomes 0. Negative results are raised to 0. The global window is used only where a
// pair has no box of its own.
void CounterTab::readWindows(qint64 (&w)[6]) const
{
    const qint64 global = std::max<qint64>(std::llround(globalWindowSpin->value() * 1000.0), 0);
    for (int i = 0; i < 6; ++i)
        w[i] = pairWindowSpins[i] ? std::max<qint64>(std::llround(pairWindowSpins[i]->value() * 1000.0), 0)
                                  : global;
}

// Yields zeros while offsets are switched off, so the values in the boxes are kept but have no
// effect. Signs survive the conversion: -0.25 ns becomes -250 ps.
void CounterTab::readOffsets(qint64 (&o)[4]) const
{
    const bool on = offsetsEnableBox && offsetsEnableBox->isChecked();
    for (int n = 0; n < 4; ++n)
        o[n] = on && offsetSpins[n] ? std::llround(offsetSpins[n]->value() * 1000.0) : 0;
}

// The counter works in ps with the windows and offsets of the controls.
// Without coincidence traces the gates take only the selected inputs, on
// their own times (no offsets).
void CounterTab::applyCoincidenceSettings()
{
    if (!globalWindowSpin)
        return;
    // From here on the arrays hold what will really be used. They are altered below before being
    // handed to the counters and remembered.
    qint64 w[6];
    qint64 o[4];
    readWindows(w);
    readOffsets(o);
    const bool traces = coincidenceEnabled();
    if (!traces)
        std::fill(std::begin(o), std::end(o), 0);
    // The cutter and the tally receive the same windows, offsets and gate length, so a gate means
    // the same thing whichever of them counts it.
    gates.configure(w, o, tagGateDurationPs());
    // With coincidence traces all four inputs are counted, whatever the channel boxes say. Without
    // them the mask is built from the selection: channels 1 and 3 give 1 | 4 = 5. Since
    // selectedChannels is never empty, the mask is never 0.
    unsigned mask = 15;
    if (!traces) {
        mask = 0;
        for (int c : selectedChannels())
            mask |= 1u << c;
    }
    gateInputMask = quint8(mask);
    tally->configure(w, o, tagGateDurationPs(), gateInputMask, wallClock);
    // Remembers the values as applied, not as displayed. With traces off the offsets are stored as
    // zeros, so editing an offset box then does not count as a change in onSettingsChanged.
    std::copy(std::begin(w), std::end(w), std::begin(appliedWindowsPs));
    std::copy(std::begin(o), std::end(o), std::begin(appliedOffsetsPs));
}

// The offset boxes can be edited only when both the coincidence traces and the offsets are on.
// Index 1 of the split combo places the charts side by side; any other index stacks them.
void CounterTab::updateCoincidenceUi()
{
    const bool on = coincidenceEnabled();
    coincidenceGroup->setVisible(on);
    coincidencePanel->setVisible(on);
    const bool offsetsOn = on && offsetsEnableBox->isChecked();
    for (auto* spin : offsetSpins)
        spin->setEnabled(offsetsOn);
    if (plotSplitter)
        plotSplitter->setOrientation(plotSplitCombo->currentIndex() == 1 ? Qt::Horizontal : Qt::Vertical);
}

// Sorts a change by its cost. A new gate length clears counts and coincidences, new windows or
// offsets restart the counting during a run, and the rest only trims and redraws.
void CounterTab::onSettingsChanged()
{
    if (!constructed)
        return;
    const double g = gateSeconds();
    // The tolerance absorbs floating-point noise. It lies far below the 0.001 s resolution of the
    // integration box, so every real change of that box is noticed.
    if (std::fabs(g - appliedGateSeconds) > 1e-12) {
        appliedGateSeconds = g;
        resetCounters();
        resetCoincidenceCounters();
    }

    // Only a change of what the coincidence counter works with restarts the
    // counting; every other control redraws, since with coincidence traces
    // every input is counted and all six pairs are recorded.
    qint64 oldWindows[6];
    qint64 oldOffsets[4];
    // The copies must be taken before applyCoincidenceSettings, which overwrites the applied
    // arrays; afterwards there would be nothing left to compare with.
    std::copy(std::begin(appliedWindowsPs), std::end(appliedWindowsPs), std::begin(oldWindows));
    std::copy(std::begin(appliedOffsetsPs), std::end(appliedOffsetsPs), std::begin(oldOffsets));
    applyCoincidenceSettings();
    const bool countingChanged = !std::equal(std::begin(oldWindows), std::end(oldWindows), appliedWindowsPs)
        || !std::equal(std::begin(oldOffsets), std::end(oldOffsets), appliedOffsetsPs);

    updateCoincidenceUi();
    trimCoincidenceHistory();
    resizeHistories();
    updateYAxisControls();
    // loadConfig changes many controls in a row and each one ends up here. Drawing is left out
    // until its final call, made with `loading` cleared.
    if (!loading) {
        renderCountTrace();
        renderCountHistogram();
        updateHistogramUi();
        updateMaxMarkers();
        updateCoincidenceTracePlot();
        updateStats();
    }

    // Needs all three conditions: without coincidence traces the windows do not matter, and
    // outside a run onStart applies the settings and starts the counters itself.
    if (coincidenceEnabled() && isRunning() && countingChanged)
        restartSoftwareCounting();

    if (sampleCount != 0)
        statusLabel->showText(tr("display updated; integration changes apply on the next start"));
    else
        statusLabel->showText(tr("integration %1 s").arg(g, 0, 'f', 3));
}

// Counting starts again with the new windows or offsets: the open gate and
// its tags are dropped and the next tag opens a gate; the trace stays.
void CounterTab::restartSoftwareCounting()
{
    // The run goes on with new settings: the tags left out so far still
    // thin the gates kept, so their count stays (and so do the time jumps).
    takeCaptureGates();
    applyCoincidenceSettings();
    // Cutter and tally are restarted together, so neither carries on with a gate opened under the
    // earlier windows.
    gates.restartCounting();
    tally->restartCounting();
}

// During a run the change is handed on as a restart request and the method returns, leaving the
// settings to be applied by onStart. When idle it is treated like any other setting. The controls
// are shown or hidden first, so the view follows the box in both cases.
void CounterTab::onCoincidenceEnableChanged(bool)
{
    updateCoincidenceUi();
    if (isRunning()) {
        emit restartRequested();
        return;
    }
    onSettingsChanged();
}

// Stores the state of the controls, not the applied settings: windows and offsets are in
// nanoseconds, and offsets are written even while switched off. Arrays go by channel or pair
// index, and combos are stored as their visible text.
QJsonObject CounterTab::saveConfig() const
{
    QJsonObject o;
    QJsonArray channels;
    for (auto* box : channelBoxes)
        channels.append(box->isChecked());
    o["channels"] = channels;
    o["showHistogram"] = showHistogramBox->isChecked();
    o["display"] = historyModeCombo->currentText();
    o["historyBins"] = historyBinsSpin->value();
    o["timeWindowSec"] = timeWindowSpin->value();
    o["rateMode"] = rateModeCombo->currentText();
    o["integrationSec"] = integrationSpin->value();
    o["yAxisMode"] = yAxisModeCombo->currentText();
    o["yMin"] = yMinSpin->value();
    o["yMax"] = yMaxSpin->value();
    o["showStats"] = statsBox->isChecked();
    o["showMaxMarkers"] = maxMarkersBox->isChecked();
    o["coincidenceEnabled"] = coincidenceEnableBox->isChecked();
    o["coincidenceWindowNs"] = globalWindowSpin->value();
    QJsonArray windows;
    for (auto* spin : pairWindowSpins)
        windows.append(spin->value());
    o["coincidencePairWindowsNs"] = windows;
    o["coincidenceHistorySec"] = coincidenceHistorySpin->value();
    o["coincidenceSplit"] = plotSplitCombo->currentText();
    o["coincidenceOffsetsEnabled"] = offsetsEnableBox->isChecked();
    QJsonArray offsets;
    for (auto* spin : offsetSpins)
        offsets.append(spin->value());
    o["coincidenceOffsetsNs"] = offsets;
    QJsonArray pairs;
    for (auto* box : pairBoxes)
        pairs.append(box->isChecked());
    o["coincidencePairs"] = pairs;
    return o;
}

// A key that is absent leaves its control unchanged, so a partial configuration is merged into the
// current settings. Numbers outside a box's range are clamped by the box: an integrationSec that
// is not a number reads as 0 and ends up as 0.001.
void CounterTab::loadConfig(const QJsonObject& c)
{
    loading = true;
    // Copies by position and stops at the shorter of the two lengths. A list of two values sets
    // the first two boxes and leaves the others; surplus entries are ignored.
    const auto boolArray = [&c](const char* key, QCheckBox* const* boxes, int count) {
        if (!c.contains(QLatin1String(key)) || !c[QLatin1String(key)].isArray())
            return;
        const QJsonArray a = c[QLatin1String(key)].toArray();
        for (int i = 0; i < std::min<int>(int(a.size()), count); ++i)
            boxes[i]->setChecked(a[i].toBool());
    };
    const auto numberArray = [&c](const char* key, QDoubleSpinBox* const* spins, int count) {
        if (!c.contains(QLatin1String(key)) || !c[QLatin1String(key)].isArray())
            return;
        const QJsonArray a = c[QLatin1String(key)].toArray();
        for (int i = 0; i < std::min<int>(int(a.size()), count); ++i)
            spins[i]->setValue(a[i].toDouble());
    };

    boolArray("channels", channelBoxes, 4);
    // showHistogram wins when both keys are present. Otherwise plotMode decides: "Histogram"
    // switches the chart on and any other value switches it off.
    if (c.contains("showHistogram"))
        showHistogramBox->setChecked(c["showHistogram"].toBool());
    else if (c.contains("plotMode"))
        showHistogramBox->setChecked(c["plotMode"].toString() == QLatin1String("Histogram"));
    if (c.contains("display"))
        setComboText(historyModeCombo, c["display"]);
    if (c.contains("historyBins"))
        historyBinsSpin->setValue(c["historyBins"].toInt());
    if (c.contains("timeWindowSec"))
        timeWindowSpin->setValue(c["timeWindowSec"].toDouble());
    if (c.contains("rateMode"))
        setComboText(rateModeCombo, c["rateMode"]);
    if (c.contains("integrationSec"))
        integrationSpin->setValue(c["integrationSec"].toDouble());
    if (c.contains("yAxisMode"))
        setComboText(yAxisModeCombo, c["yAxisMode"]);
    if (c.contains("yMin"))
        yMinSpin->setValue(c["yMin"].toDouble());
    if (c.contains("yMax"))
        yMaxSpin->setValue(c["yMax"].toDouble());
    if (c.contains("showStats"))
        statsBox->setChecked(c["showStats"].toBool());
    if (c.contains("showMaxMarkers"))
        maxMarkersBox->setChecked(c["showMaxMarkers"].toBool());
    if (c.contains("coincidenceEnabled"))
        coincidenceEnableBox->setChecked(c["coincidenceEnabled"].toBool());
    // Setting the global box does not touch the pair boxes, as only the apply button copies it.
    // With no list of pair windows the single value is therefore spread over all six here: 5 gives
    // every pair 5 ns.
    if (c.contains("coincidenceWindowNs")) {
        globalWindowSpin->setValue(c["coincidenceWindowNs"].toDouble());
        if (!c.contains("coincidencePairWindowsNs"))
            for (auto* spin : pairWindowSpins)
                spin->setValue(c["coincidenceWindowNs"].toDouble());
    }
    // Where a list exists but is shorter than six, the remaining pairs keep the windows they had,
    // not the global one.
    numberArray("coincidencePairWindowsNs", pairWindowSpins, 6);
    if (c.contains("coincidenceHistorySec"))
        coincidenceHistorySpin->setValue(c["coincidenceHistorySec"].toDouble());
    if (c.contains("coincidenceSplit"))
        setComboText(plotSplitCombo, c["coincidenceSplit"]);
    if (c.contains("coincidenceOffsetsEnabled"))
        offsetsEnableBox->setChecked(c["coincidenceOffsetsEnabled"].toBool());
    numberArray("coincidenceOffsetsNs", offsetSpins, 4);
    boolArray("coincidencePairs", pairBoxes, 6);
    // Cleared before the last call, so that this one pass draws the charts that were held back
    // while the controls were being set.
    loading = false;
    onSettingsChanged();
}

// Clears the old run, applies the current controls and only then starts both counters, so the
// first gate already has the right length, windows and inputs. Coincidence data is cleared only if
// those traces are on.
void CounterTab::onStart()
{
    resetCounters();
    if (coincidenceEnabled())
        resetCoincidenceCounters();
    applyCoincidenceSettings();
    gates.start();
    tally->start();
    startTallyPolling();
    statusLabel->showText(coincidenceEnabled() ? tr("acquiring counter + coincidence trace...")
                                               : tr("acquiring tag-count trace..."));
}

// The order matters: finished gates are fetched before the tally is halted, then log rows are
// flushed and the charts drawn at once instead of waiting for the redraw timer. The sample count
// is put in the message last.
void CounterTab::onStop()
{
    takeCaptureGates();
    tally->halt();
    tallyTimer.stop();
    flushPendingLogRows();
    refreshDisplay();
    statusLabel->showText(tr("stopped after %1 sample(s)").arg(sampleCount) + streamNotes());
}

// With coincidence traces a resume is a new time segment: the open gate is
// dropped with its tags and coincidences and the next tag opens a gate.
// Without them the open gate stays: on a time base that went on, every gate
// that elapsed on the tag clock during the pause closes as a zero sample;
// one that restarted (a tag before the open gate) begins afresh.
void CounterTab::onResume()
{
    // The resumed capture's breaks are measured from its own tags.
    haveNewestTag = false;
    // Lost time still pending belongs to the stretch before the pause and must not be charged to
    // the gates after it.
    lostTime.forgetPending();
    applyCoincidenceSettings();
    // Gates finished before the pause are collected before the tally is told to resume or
    // continue, so they stay apart from what follows.
    takeCaptureGates();
    if (coincidenceEnabled()) {
        gates.resume();
        tally->resume();
    } else {
        gates.continueAfterPause();
        tally->continueAfterPause();
    }
    startTallyPolling();
}

// The cutter gets the clock directly, while the tally takes it as an argument of configure. That
// is why the settings are applied again here; without it the tally would keep using the previous
// clock.
void CounterTab::setWallClock(std::function<qint64()> ms)
{
    wallClock = std::move(ms);
    gates.wallClockMs = wallClock;
    applyCoincidenceSettings();
}

// The timer runs only if a capture is counting at the moment of start or resume; otherwise there
// are no capture gates to poll.
void CounterTab::startTallyPolling()
{
    if (captureCounts())
        tallyTimer.start();
}

// Unlike onStart, this clears the coincidence data even when the traces are off, and it neither
// starts nor stops the counters.
void CounterTab::resetMeasurement()
{
    resetCounters();
    resetCoincidenceCounters();
    applyCoincidenceSettings();
    statusLabel->showText(tr("cleared"));
}

}  // namespace qarn::zandrel::gui
