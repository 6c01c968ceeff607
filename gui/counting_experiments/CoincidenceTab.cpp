/*
 * Counts coincidences between four inputs per gate and shows them as a table, a bar chart and a
 * rate trace, with optional log rows. Gates come from instrument samples, from tag batches cut by
 * the cutter, or from the capture's tally polled by a timer; all of them end in publishGate or
 * publishEmptyGates. Those update the totals, the trace history and the pending log rows, then ask
 * for a redraw, which refreshDisplay does later from the last stored gate. Edits run through
 * onSettingsChanged, which settles the engine and the gate limit before it configures both
 * counters.
 */
#include "CoincidenceTab.hpp"

#include "BarChartWidget.hpp"
#include "StatusLine.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// Rows 0 to 3 are single inputs, 4 to 9 pairs, 10 to 13 triples and 14 the fourfold. Other code
// relies on these positions: pair p of the window boxes and rate histories is row 4 + p, so pair 3
// is row 7, "C 2-3".
const char* const kRowLabels[15] = {"Ch 1",  "Ch 2",  "Ch 3",    "Ch 4",    "C 1-2",   "C 1-3",   "C 1-4",    "C 2-3",
                                    "C 2-4", "C 3-4", "C 1-2-3", "C 1-2-4", "C 1-3-4", "C 2-3-4", "C 1-2-3-4"};

// Range and decimals are set before the value because the box clamps and rounds a value to the
// limits in force: under Qt's default of two decimals, 3.333 would become 3.33. The box has no
// parent until a layout adopts it.
QDoubleSpinBox* makeSpin(double min, double max, int decimals, double step, const QString& suffix, double value)
{
    auto* spin = new QDoubleSpinBox;
    spin->setRange(min, max);
    spin->setDecimals(decimals);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setValue(value);
    return spin;
}

// The longest gate of each engine. The instrument's period register holds
// 4294967295 cycles of 300 MHz (14.3165576 s), which the gate box's three
// decimals round down to 14.316 s; software gates go up to 60 s.
constexpr double kHardwareGateMaxS = 14.316;
constexpr double kGateMaxS = 60.0;

}  // namespace

// Widgets get their first values before any signal is connected, so building the tab does not run
// onSettingsChanged half way through. The calls at the end do the part of that work a new tab
// needs.
CoincidenceTab::CoincidenceTab(QWidget* parent) : ExperimentTab(parent)
{
    auto* settingsSide = new QWidget;
    auto* sideLayout = new QVBoxLayout(settingsSide);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    auto* group = new QGroupBox;
    auto* grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(9);
    grid->setContentsMargins(10, 6, 10, 10);

    // Built with the longer software limit; limitGateToEngine narrows it at the end of the
    // constructor, since the engine box starts on Hardware.
    gateSpin = makeSpin(0.01, kGateMaxS, 3, 0.1, QStringLiteral(" s"), 1.0);
    windowSpin = makeSpin(0.001, 3333333.0, 3, 0.1, QStringLiteral(" ns"), 3.333);
    windowSpin->setToolTip(tr("Coincidence window (full width). Two events on different") + QLatin1Char('\n')
                           + tr("channels coincide when |t_i - t_j| <= window."));
    applyWindowsButton = new QPushButton(tr("Apply to all"));
    auto* windowBox = new QHBoxLayout;
    windowBox->setContentsMargins(0, 0, 0, 0);
    windowBox->setSpacing(6);
    windowBox->addWidget(windowSpin, 1);
    windowBox->addWidget(applyWindowsButton, 0);
    grid->addWidget(new QLabel(tr("Gate")), 0, 0);
    grid->addWidget(gateSpin, 0, 1);
    grid->addWidget(new QLabel(tr("Window")), 0, 2);
    grid->addLayout(windowBox, 0, 3);

    engineCombo = new QComboBox;
    // The order matters: the code tests the index, 0 for Hardware and 1 for Software, not the
    // translated text.
    engineCombo->addItems({tr("Hardware"), tr("Software")});
    engineCombo->setToolTip(tr("Hardware uses the device coincidence engine. Software uses decoded time tags."));
    grid->addWidget(new QLabel(tr("Engine")), 1, 0);
    grid->addWidget(engineCombo, 1, 1);
    engineNote = new QLabel;
    engineNote->setObjectName(QStringLiteral("engineNote"));
    engineNote->setWordWrap(true);
    engineNote->setTextFormat(Qt::PlainText);
    engineNote->hide();
    grid->addWidget(engineNote, 1, 2, 1, 2);

    auto* pairGrid = new QWidget;
    auto* pairLayout = new QGridLayout(pairGrid);
    pairLayout->setContentsMargins(0, 0, 0, 0);
    pairLayout->setHorizontalSpacing(6);
    pairLayout->setVerticalSpacing(4);
    for (int i = 0; i < 6; ++i) {
        // Two pairs share a grid row, each as a label and a box: pair 3 goes to row 1, columns 2
        // and 3.
        pairWindowSpins[i] = makeSpin(0.001, 3333333.0, 3, 0.1, QStringLiteral(" ns"), 3.333);
        pairLayout->addWidget(new QLabel(QString::fromLatin1(kRowLabels[4 + i])), i / 2, 2 * (i % 2));
        pairLayout->addWidget(pairWindowSpins[i], i / 2, 2 * (i % 2) + 1);
    }
    grid->addWidget(new QLabel(tr("Pair windows")), 2, 0);
    grid->addWidget(pairGrid, 2, 1, 1, 3);

    offsetsEnableBox = new QCheckBox(tr("Enable channel offsets"));
    offsetsEnableBox->setToolTip(tr("Apply per-channel timing offsets before coincidence tests."));
    grid->addWidget(offsetsEnableBox, 3, 0, 1, 2);
    for (int i = 0; i < 4; ++i) {
        offsetSpins[i] = makeSpin(-1000000000.0, 1000000000.0, 3, 0.1, QStringLiteral(" ns"), 0.0);
        offsetSpins[i]->setToolTip(tr("Timing offset for channel %1.").arg(i + 1));
        grid->addWidget(new QLabel(tr("Offset %1").arg(i + 1)), 4 + i / 2, 2 * (i % 2));
        grid->addWidget(offsetSpins[i], 4 + i / 2, 2 * (i % 2) + 1);
    }

    showTraceBox = new QCheckBox(tr("Show coincidence trace"));
    showTraceBox->setToolTip(tr("Show pair coincidence rates over time, using the same gate interval as the table."));
    splitCombo = new QComboBox;
    splitCombo->addItems({tr("Stacked plots"), tr("Side-by-side plots")});
    splitCombo->setToolTip(tr("Choose whether the histogram and trace are split vertically or horizontally."));
    grid->addWidget(showTraceBox, 6, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Split")), 6, 2);
    grid->addWidget(splitCombo, 6, 3);
    traceHistorySpin = makeSpin(1.0, 3600.0, 1, 1.0, QStringLiteral(" s"), 30.0);
    traceHistorySpin->setToolTip(tr("Visible history for the coincidence trace."));
    grid->addWidget(new QLabel(tr("Trace history")), 7, 0);
    grid->addWidget(traceHistorySpin, 7, 1);
    statusLabel = makeStatusLine<StatusLine>(tr("idle"));
    grid->addWidget(statusLabel, 8, 0, 1, 4);
    grid->setRowStretch(9, 1);

    countTable = new QTableWidget(15, 4);
    countTable->setHorizontalHeaderLabels({tr("Measurement"), tr("Last Count"), tr("Accumulated"), tr("Rate (Hz)")});
    countTable->verticalHeader()->hide();
    countTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    countTable->setSelectionMode(QAbstractItemView::NoSelection);
    countTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int r = 0; r < 15; ++r) {
        setTableValue(r, 0, rowLabel(r));
        for (int c = 1; c < 4; ++c)
            setTableValue(r, c, QStringLiteral("0"));
    }
    sideLayout->addWidget(group, 0);
    sideLayout->addWidget(countTable, 1);

    plotSplitter = new QSplitter(Qt::Vertical);
    plotSplitter->setChildrenCollapsible(false);
    histogramPlot = new BarChartWidget;
    histogramPlot->setMinimumSize(300, 200);
    histogramPlot->setAxisLabels(tr("pair"), tr("coincidence rate (Hz)"));
    // The bars stand at x = 1 to 6, so half a unit stays free at either end.
    histogramPlot->setXRange(0.5, 6.5);
    histogramPlot->setYRange(0, 1);
    histogramPlot->setXTickLabels({1, 2, 3, 4, 5, 6}, {"1-2", "1-3", "1-4", "2-3", "2-4", "3-4"});
    histogramPlot->setColors(QColor(156, 121, 58), QColor(110, 82, 35));
    tracePlot = new BarChartWidget;
    tracePlot->setMinimumSize(300, 200);
    tracePlot->setAxisLabels(tr("Time (s)"), tr("Coincidence rate (Hz)"));
    tracePlot->setXRange(0, 30);
    tracePlot->setYRange(0, 1);
    histogramCell = makePlotCell(histogramPlot, tr("Coincidence histogram"));
    traceCell = makePlotCell(tracePlot, tr("Coincidence traces"));
    plotSplitter->addWidget(histogramCell);
    plotSplitter->addWidget(traceCell);

    // The settings and the count table stand beside the plots without a
    // scroll area: the table takes the height the settings leave.
    placeSettingsBesidePlots(this, settingsSide, makePlotColumn(*this, plotSplitter, false));

    setUpRedrawTimer(redrawTimer, kRedrawMs, Redraw::Coalescing, this, &CoincidenceTab::refreshDisplay);

    // The callback carries just the counts and the gate length, so the lost-tags flag is asked of
    // the cutter while it is publishing that gate.
    cutter.gatePublished = [this](const CoincidenceCounter::Counts& v, double s) {
        publishGate(v, s, cutter.publishedGateLostTags());
    };
    cutter.emptyGatesPublished = [this](quint64 n, double s) {
        publishEmptyGates(n, s, cutter.publishedGateLostTags());
    };
    cutter.wallClockMs = wallClock;
    tallyTimer.setInterval(kRedrawMs);
    connect(&tallyTimer, &QTimer::timeout, this, &CoincidenceTab::takeCaptureGates);

    // One slot serves all the controls; Qt lets it ignore the value that the signals carry. It
    // therefore reads the widgets afresh and must cope with being called for a change that does
    // not concern the counters.
    const auto changed = [this] { onSettingsChanged(); };
    QList<QDoubleSpinBox*> spins = {gateSpin, windowSpin, traceHistorySpin};
    for (auto* s : pairWindowSpins)
        spins << s;
    for (auto* s : offsetSpins)
        spins << s;
    for (auto* s : spins)
        connect(s, &QDoubleSpinBox::valueChanged, this, changed);
    connect(engineCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(splitCombo, &QComboBox::currentIndexChanged, this, changed);
    connect(offsetsEnableBox, &QCheckBox::toggled, this, changed);
    connect(showTraceBox, &QCheckBox::toggled, this, changed);
    connect(applyWindowsButton, &QPushButton::clicked, this, [this] {
        for (auto* s : pairWindowSpins)
            s->setValue(windowSpin->value());
        // Every box whose value changed has already run this through its own signal; the call also
        // covers a click that changes none of them.
        onSettingsChanged();
    });

    // Names for tests and style sheets.
    gateSpin->setObjectName(QStringLiteral("gateSpin"));
    windowSpin->setObjectName(QStringLiteral("windowSpin"));
    applyWindowsButton->setObjectName(QStringLiteral("applyWindowsButton"));
    engineCombo->setObjectName(QStringLiteral("engineCombo"));
    for (int i = 0; i < 6; ++i)
        pairWindowSpins[i]->setObjectName(QStringLiteral("pairWindowSpin%1").arg(i + 1));
    offsetsEnableBox->setObjectName(QStringLiteral("offsetsEnableBox"));
    for (int i = 0; i < 4; ++i)
        offsetSpins[i]->setObjectName(QStringLiteral("offsetSpin%1").arg(i + 1));
    showTraceBox->setObjectName(QStringLiteral("showTraceBox"));
    splitCombo->setObjectName(QStringLiteral("splitCombo"));
    traceHistorySpin->setObjectName(QStringLiteral("traceHistorySpin"));
    countTable->setObjectName(QStringLiteral("countTable"));
    statusLabel->setObjectName(QStringLiteral("coincidenceStatus"));

    // The gate is limited first, so that the counters are configured with the gate that will
    // really be used.
    limitGateToEngine(gateSpin->value());
    applySettingsToCounter();
    updateTraceVisibility();
}

CoincidenceTab::~CoincidenceTab() = default;

QString CoincidenceTab::experimentType() const { return QStringLiteral("Coincidence"); }
BarChartWidget* CoincidenceTab::plotWidget() const { return histogramPlot; }
QList<QString> CoincidenceTab::logCsvHeader() const { return coincidenceLogHeader(); }

QString CoincidenceTab::rowLabel(int row)
{
    return row >= 0 && row < 15 ? QString::fromLatin1(kRowLabels[row]) : QString();
}

// The floor lies below the box's own minimum of 0.01 s. It keeps the result above zero, since
// rates are divided by a gate length.
double CoincidenceTab::gateSeconds() const { return std::max(gateSpin->value(), 0.001); }

qint64 CoincidenceTab::gateDurationPs() const
{
    // Rounded rather than cut, because a decimal such as 14.316 has no exact binary form and its
    // product could land just below the whole picosecond. A gate of 1 s gives 1,000,000,000,000
    // ps.
    return std::max<qint64>(std::llround(gateSeconds() * 1e12), 1);
}

void CoincidenceTab::readWindows(qint64 (&w)[6]) const
{
    // The boxes hold ns with three decimals, so each step is a whole picosecond: 3.333 ns becomes
    // 3333 ps.
    for (int i = 0; i < 6; ++i)
        w[i] = std::llround(pairWindowSpins[i]->value() * 1000.0);
}

void CoincidenceTab::readOffsets(qint64 (&o)[4]) const
{
    // With the box unchecked the counters get zeros, while the spin boxes keep their numbers for
    // when offsets are enabled again.
    for (int i = 0; i < 4; ++i)
        o[i] = offsetsEnableBox->isChecked() ? std::llround(offsetSpins[i]->value() * 1000.0) : 0;
}

QList<qint64> CoincidenceTab::pairWindowPs() const
{
    qint64 w[6];
    readWindows(w);
    return QList<qint64>(w, w + 6);
}

QList<qint64> CoincidenceTab::offsetPs() const
{
    qint64 o[4];
    readOffsets(o);
    return QList<qint64>(o, o + 4);
}

bool CoincidenceTab::hardwareModeSelected() const { return engineCombo->currentIndex() == 0; }

// Judges the windows and offsets as they stand in the boxes, whichever engine is selected.
// onSettingsChanged uses it to leave Hardware, and loadConfig to choose an engine when a
// configuration names none.
bool CoincidenceTab::hardwareSettingsSupported() const
{
    qint64 w[6];
    qint64 o[4];
    readWindows(w);
    readOffsets(o);
    return coincidenceHardwareSettingsSupported(w, o);
}

bool CoincidenceTab::requiresTagStreaming() const
{
    return coincidenceRequiresTagStreaming(!hardwareModeSelected(), hardwareSettingsSupported());
}

// Locks what defines a count while a run is on. The trace and split controls are left out on
// purpose: they change the display alone and stay usable during a run.
void CoincidenceTab::setAcquisitionSettingsEnabled(bool enabled)
{
    gateSpin->setEnabled(enabled);
    engineCombo->setEnabled(enabled);
    windowSpin->setEnabled(enabled);
    applyWindowsButton->setEnabled(enabled);
    for (auto* s : pairWindowSpins)
        s->setEnabled(enabled);
    offsetsEnableBox->setEnabled(enabled);
    // An offset box needs both conditions, so ending a run does not unlock boxes whose offsets are
    // switched off.
    for (auto* s : offsetSpins)
        s->setEnabled(enabled && offsetsEnableBox->isChecked());
}

// Hands the same windows, offsets and gate to the cutter and the tally, so the result does not
// depend on which of them is counting. A setting added to one has to reach the other here too.
void CoincidenceTab::applySettingsToCounter()
{
    qint64 w[6];
    qint64 o[4];
    readWindows(w);
    readOffsets(o);
    for (auto* s : offsetSpins)
        s->setEnabled(offsetsEnableBox->isChecked() && !isRunning());
    cutter.configure(w, o, gateDurationPs());
    tally->configure(w, o, gateDurationPs(), 15, wallClock);
}

// The tally receives the clock through configure, not through a member of its own as the cutter
// does, so the settings have to be applied again after a change.
void CoincidenceTab::setWallClock(std::function<qint64()> ms)
{
    wallClock = std::move(ms);
    cutter.wallClockMs = wallClock;
    applySettingsToCounter();
}

// Publishes the gates the tally has closed since the last take. It does nothing unless the capture
// does the counting, so the timer, a tag batch, a stop and a resume may all call it freely.
void CoincidenceTab::takeCaptureGates()
{
    if (!captureCounts())
        return;
    inBatch = true;
    // A record with emptyGates above zero stands for a whole run of silent gates and carries no
    // counts worth reading; any other record is one gate.
    const bool any = tally->publishTakenGates(tallyGates, [this](const GateTally::Gate& gate) {
        if (gate.emptyGates > 0)
            publishEmptyGates(gate.emptyGates, gate.gateSeconds, gate.lostTags);
        else
            publishGate(gate.values, gate.gateSeconds, gate.lostTags);
    });
    inBatch = false;
    // Log rows gathered during the take are written together once it is over, not gate by gate.
    if (any)
        flushPendingLogRows();
}

// The engine switches to Software on its own when the instrument cannot
// express the settings: the tab and the engine's tool tip say why.
void CoincidenceTab::updateEngineNote()
{
    qint64 w[6];
    qint64 o[4];
    readWindows(w);
    readOffsets(o);
    const QString refusal = coincidenceHardwareRefusal(w, o);
    const QString tip = tr("Hardware uses the device coincidence engine. Software uses decoded time tags.");
    // A refusal outranks the note on the gate length, so the latter is shown just when Hardware is
    // selected and can count. Asking for 20 s yields a note that names 14.316 s as the limit and
    // 20.000 s as the gate that was cut.
    if (refusal.isEmpty() && hardwareModeSelected() && gateLimitedFrom > 0.0) {
        // The limit appears twice in the text but is passed once, since arg() replaces every %1.
        engineNote->setText(tr("Hardware: the instrument's gate lasts at most %1 s; the gate of %2 s was set to %1 s.")
                                .arg(kHardwareGateMaxS, 0, 'f', 3)
                                .arg(gateLimitedFrom, 0, 'f', 3));
        engineNote->show();
        engineCombo->setToolTip(tip);
        return;
    }
    if (refusal.isEmpty()) {
        engineNote->hide();
        engineNote->clear();
        engineCombo->setToolTip(tip);
        return;
    }
    const QString why = tr("Hardware cannot count with these settings: %1.").arg(refusal);
    engineNote->setText(tr("Software: %1.").arg(refusal));
    engineNote->show();
    engineCombo->setToolTip(tip + QLatin1Char('\n') + why);
}

// Hiding the trace affects its cell alone. publishGate keeps filling the history and the plot is
// still updated, so switching the trace on shows gates already counted.
void CoincidenceTab::updateTraceVisibility()
{
    const bool show = showTraceBox->isChecked();
    traceCell->setVisible(show);
    traceHistorySpin->setEnabled(show);
    splitCombo->setEnabled(show);
    plotSplitter->setOrientation(splitCombo->currentIndex() == 1 ? Qt::Horizontal : Qt::Vertical);
}

// Fits the gate box to the selected engine and remembers a gate it had to shorten. Going to
// Hardware with 20 s sets 14.316 s and gateLimitedFrom to 20. A later call with 14.316 equals the
// limit and takes neither branch, so the note stays; a shorter gate, or going back to Software,
// clears it.
void CoincidenceTab::limitGateToEngine(double asked)
{
    // During a load the engine is not settled yet, and cutting now would lose a long gate meant
    // for Software.
    if (loadingConfig)
        return;
    const double limit = hardwareModeSelected() ? kHardwareGateMaxS : kGateMaxS;
    // Lowering the maximum can itself change the value, and the signal would re-enter
    // onSettingsChanged before gateLimitedFrom is set. The asked value comes in as a parameter for
    // the same reason: the box no longer holds it after setMaximum.
    const QSignalBlocker quiet(gateSpin);
    gateSpin->setMaximum(limit);
    if (asked > limit) {
        gateSpin->setValue(limit);
        gateLimitedFrom = asked;
    } else if (asked < limit) {
        gateLimitedFrom = 0.0;  // a gate chosen since
    }
    gateSpin->setToolTip(
        hardwareModeSelected()
            ? tr("The instrument's gate lasts at most %1 s (4294967295 clock cycles). The Software engine counts "
                 "gates up to %2 s.")
                  .arg(kHardwareGateMaxS, 0, 'f', 3)
                  .arg(kGateMaxS, 0, 'f', 0)
            : QString());
}

// The order of the calls counts: the engine is settled first, then the gate limit that depends on
// it, then the note that reads gateLimitedFrom, and then the counters, which need the gate already
// cut.
void CoincidenceTab::onSettingsChanged()
{
    // A run under way keeps its engine. The switch goes one way: when the settings fit the
    // instrument again, Hardware has to be chosen by hand.
    if (!isRunning() && hardwareModeSelected() && !hardwareSettingsSupported()) {
        engineCombo->setCurrentIndex(1);  // calls this slot again
        return;
    }
    limitGateToEngine(gateSpin->value());
    updateEngineNote();
    applySettingsToCounter();
    updateTraceVisibility();
    trimTraceHistory();
    updateTracePlot();
    // Once there are samples the status line reports results, and an edit leaves it alone.
    if (sampleCount == 0)
        setStatusText(QStringLiteral("%1   gate %2 s   window %3 ns")
                          .arg(hardwareModeSelected() ? QStringLiteral("hardware") : QStringLiteral("software"))
                          .arg(gateSeconds(), 0, 'f', 3)
                          .arg(windowSpin->value(), 0, 'f', 3));
}

QJsonObject CoincidenceTab::saveConfig() const
{
    QJsonObject o;
    o["gateSec"] = gateSpin->value();
    // The mode is stored as a fixed word, not as the translated entry, so it reads back in any
    // language.
    o["acquisitionMode"] = hardwareModeSelected() ? "hardware" : "software";
    o["windowNs"] = windowSpin->value();
    QJsonArray pairs;
    for (auto* s : pairWindowSpins)
        pairs.append(s->value());
    o["pairWindowsNs"] = pairs;
    o["offsetsEnabled"] = offsetsEnableBox->isChecked();
    o["showTrace"] = showTraceBox->isChecked();
    // Stored as the displayed text; loadConfig finds it again just as long as an entry carries the
    // same wording.
    o["splitMode"] = splitCombo->currentText();
    o["traceHistorySec"] = traceHistorySpin->value();
    for (int i = 0; i < 4; ++i)
        o[QStringLiteral("offsetNs%1").arg(i + 1)] = offsetSpins[i]->value();
    return o;
}

// Missing keys leave their widgets as they are, with two exceptions: pair windows fall back to the
// common window, and a missing engine is chosen by what the settings allow. Setting the widgets
// fires onSettingsChanged along the way, so the state is final after the last call.
void CoincidenceTab::loadConfig(const QJsonObject& c)
{
    // The gate is cut to the engine's longest once the engine is known.
    loadingConfig = true;
    if (c.contains("gateSec")) {
        // The box may still carry the Hardware limit, which would clamp a stored 30 s to 14.316 s
        // before the engine is known, so the maximum is opened first.
        const QSignalBlocker quiet(gateSpin);
        gateSpin->setMaximum(kGateMaxS);
        gateSpin->setValue(c["gateSec"].toDouble());
    }
    // windowNs wins when both keys exist. A width in cycles is converted at 3.333... ns each, so 3
    // cycles give 10 ns.
    if (c.contains("windowNs"))
        windowSpin->setValue(c["windowNs"].toDouble());
    else if (c.contains("windowCycles"))
        windowSpin->setValue(c["windowCycles"].toDouble() * 3.3333333333333335);
    if (c.contains("pairWindowsNs")) {
        const QJsonArray a = c["pairWindowsNs"].toArray();
        // A short array leaves the remaining boxes unchanged, and entries past the sixth are
        // ignored.
        for (int i = 0; i < std::min<int>(int(a.size()), 6); ++i)
            pairWindowSpins[i]->setValue(a[i].toDouble());
    } else {
        // Reads the common window after it was restored above, so the pairs take the loaded width
        // and not the previous one.
        for (auto* s : pairWindowSpins)
            s->setValue(windowSpin->value());
    }
    if (c.contains("offsetsEnabled"))
        offsetsEnableBox->setChecked(c["offsetsEnabled"].toBool());
    if (c.contains("showTrace"))
        showTraceBox->setChecked(c["showTrace"].toBool());
    if (c.contains("splitMode")) {
        // findText gives -1 for an unknown text; the current split then stays.
        const int i = splitCombo->findText(c["splitMode"].toString());
        if (i >= 0)
            splitCombo->setCurrentIndex(i);
    }
    if (c.contains("traceHistorySec"))
        traceHistorySpin->setValue(c["traceHistorySec"].toDouble());
    for (int i = 0; i < 4; ++i) {
        const QString key = QStringLiteral("offsetNs%1").arg(i + 1);
        if (c.contains(key))
            offsetSpins[i]->setValue(c[key].toDouble());
    }
    // The engine comes last because the choice depends on the windows and offsets restored above,
    // and because those edits may have moved the box to Software meanwhile. A missing or unknown
    // mode takes the final branch.
    const QString mode = c["acquisitionMode"].toString();
    if (mode == "software")
        engineCombo->setCurrentIndex(1);
    else if (mode == "hardware")
        engineCombo->setCurrentIndex(0);
    else
        engineCombo->setCurrentIndex(hardwareSettingsSupported() ? 0 : 1);
    // Cleared before the closing call, since limitGateToEngine returns early while it is set and
    // the loaded gate has not been checked yet.
    loadingConfig = false;
    onSettingsChanged();
}

// Old results are cleared and the current settings applied before either counter starts, so the
// first gate uses the values now in the boxes.
void CoincidenceTab::onStart()
{
    setAcquisitionSettingsEnabled(false);
    resetCounters();
    applySettingsToCounter();
    cutter.start();
    tally->start();
    // Polling is needed just when the capture counts tags; instrument samples arrive through
    // onCoincidenceSample.
    if (captureCounts() && !hardwareAcquisition)
        tallyTimer.start();
    setStatusText(hardwareAcquisition ? tr("acquiring hardware coincidences...")
                                      : tr("acquiring coincidences from the tag stream..."));
}

void CoincidenceTab::onStop()
{
    // Gates closed since the last timer tick are still waiting in the tally; taking them before
    // the halt gets them into the totals and the log.
    takeCaptureGates();
    tally->halt();
    tallyTimer.stop();
    flushPendingLogRows();
    // refreshDisplay writes the status line itself, so the text about the stop has to be set after
    // it.
    refreshDisplay();
    setAcquisitionSettingsEnabled(true);
    QString text = tr("stopped after %1 sample(s)").arg(sampleCount);
    // A stop or close cuts the instrument's gate under way short; the
    // instrument reports only whole gates, so its counts are lost.
    if (hardwareAcquisition)
        text += QStringLiteral("   ") + tr("the gate under way was discarded");
    setStatusText(text + streamNotes());
}

// Unlike a start, this keeps the totals, the trace and the sample numbers. Gates that were still
// waiting are published before the tally is told to resume.
void CoincidenceTab::onResume()
{
    setAcquisitionSettingsEnabled(false);
    cutter.resume();
    takeCaptureGates();
    tally->resume();
    if (captureCounts() && !hardwareAcquisition)
        tallyTimer.start();
}

// Clears the results without touching the controls or the polling timer, so it can be used in the
// middle of a run; both counters begin anew along with the display.
void CoincidenceTab::resetMeasurement()
{
    resetCounters();
    cutter.start();
    tally->start();
    setStatusText(tr("cleared"));
}

// Pending log rows are dropped here, not written: a caller that wants them in the log has to flush
// first.
void CoincidenceTab::resetCounters()
{
    std::fill(std::begin(accumulatedCounts), std::end(accumulatedCounts), 0);
    sampleCount = 0;
    elapsedSeconds = 0.0;
    gateSecondsHistory.clear();
    // keptSeconds is the running sum of gateSecondsHistory, so the two have to be reset together.
    keptSeconds = 0.0;
    for (auto& h : pairRateHistory)
        h.clear();
    // Without a last gate, and with the redraw timer stopped below, no late redraw can bring the
    // old numbers back.
    haveLast = false;
    pendingLogRows.clear();
    redrawTimer.stop();
    for (int r = 0; r < 15; ++r)
        for (int c = 1; c < 4; ++c)
            setTableValue(r, c, QStringLiteral("0"));
    histogramPlot->setBars({}, {}, 0.55);
    histogramPlot->setYRange(0, 1);
    tracePlot->clearSeries();
    tracePlot->setXRange(0, traceHistorySpin->value());
    tracePlot->setYRange(0, 1);
}

void CoincidenceTab::onTagsBatch(const QList<UiTimeTag>& batch)
{
    if (batch.isEmpty())
        return;
    if (captureCounts()) {
        // The capture counts every tag; the batch only draws.
        takeCaptureGates();
        return;
    }
    inBatch = true;
    // A batch may leave tags out without closing a gate, and then nothing else would ask for a
    // redraw. Comparing the number before and after gets the status note shown anyway.
    const quint64 leftOutBefore = cutter.tagsLeftOut();
    cutter.addBatch(batch);
    inBatch = false;
    flushPendingLogRows();
    if (cutter.tagsLeftOut() != leftOutBefore)
        scheduleRedraw();
}

// The stream notes of the status line: the gates' own and the stream's breaks.
QString CoincidenceTab::streamNotes() const
{
    // Time jumps are taken from whichever counter is in charge, while the tags left out come from
    // the cutter in both cases.
    const quint64 jumps = captureCounts() ? tally->timeJumpsSkipped() : cutter.timeJumpsSkipped();
    return tagStreamNotes(cutter.tagsLeftOut(), jumps) + streamBreakNote();
}

void CoincidenceTab::onCoincidenceSample(const UiCoincidenceSample& sample)
{
    // A sample without a positive gate length takes the one in the box, which keeps the division
    // in publishGate finite.
    publishGate(coincidenceCountsFromSample(sample), sample.gateSeconds > 0 ? sample.gateSeconds : gateSeconds());
    flushPendingLogRows();
}

void CoincidenceTab::publishGate(const CoincidenceCounter::Counts& values, double gateSeconds, bool lostTags)
{
    ++sampleCount;
    elapsedSeconds += gateSeconds;
    for (int r = 0; r < 15; ++r)
        accumulatedCounts[r] += coincidenceRowValue(values, r);
    // The gate lengths and the six rate histories grow by one entry together and are trimmed
    // together; updateTracePlot reads them with one shared index.
    gateSecondsHistory.push_back(gateSeconds);
    keptSeconds += gateSeconds;
    for (int p = 0; p < 6; ++p)
        pairRateHistory[p].push_back(double(values.pairs[p]) / gateSeconds);
    trimTraceHistory();
    // Rows are built only while a log is open; a batch's rows go out at once.
    if (isLogging() && lostTags) {
        // Earlier rows are written first, so that the note lands directly before the row of the
        // gate it speaks of. sampleCount already includes this gate.
        flushPendingLogRows();
        appendLogText(QStringLiteral("# %1\n").arg(lostTagsLogNote(sampleCount, false)), false);
    }
    if (isLogging())
        pendingLogRows.append(
            coincidenceLogRow(sampleCount, elapsedSeconds, gateSeconds, windowSpin->value(), values));
    // When several gates close between two redraws, the table's last count and rate show the
    // newest one, while the accumulated column has them all.
    lastValues = values;
    lastGateSeconds = gateSeconds;
    haveLast = true;
    scheduleRedraw();
}

// A run of empty gates: each is still a sample with its own log row while a
// log is open, but the trace keeps only what its history holds, so the cost
// without a log is bounded by the kept history, not by the gap. A jump of
// the stream's time beyond what the wall clock allows never comes here (the
// cutter skips it).
void CoincidenceTab::publishEmptyGates(quint64 count, double gateSeconds, bool lostTags)
{
    const CoincidenceCounter::Counts zero;
    if (isLogging()) {
        for (quint64 i = 0; i < count; ++i)
            publishGate(zero, gateSeconds, lostTags);
        return;
    }
    const double limit = std::max(traceHistorySpin->value(), 1.0);
    // Two gates more than the history needs. With 30 s of history and 1 s gates, keep is 32: of
    // 1000 empty gates 32 are published, and the other 968 just raise the sample number and the
    // elapsed time.
    const quint64 keep = quint64(std::ceil(limit / gateSeconds)) + 2;
    const quint64 pushed = std::min(count, keep);
    // The surplus is added before the loop, so the published gates end on the right sample number.
    // The accumulated counts need nothing, as the gates are empty.
    if (count > pushed) {
        sampleCount += count - pushed;
        elapsedSeconds += double(count - pushed) * gateSeconds;
    }
    for (quint64 i = 0; i < pushed; ++i)
        publishGate(zero, gateSeconds);
}

void CoincidenceTab::flushPendingLogRows()
{
    if (pendingLogRows.isEmpty())
        return;
    appendLogRows(pendingLogRows, true);
    pendingLogRows.clear();
}

// A timer already running is not restarted; otherwise gates arriving faster than the interval
// would keep putting the redraw off.
void CoincidenceTab::scheduleRedraw()
{
    if (!redrawTimer.isActive())
        redrawTimer.start();
}

// Paints from the stored last gate and the totals, so it may be called directly, as onStop does; a
// redraw still pending is then cancelled as superfluous.
void CoincidenceTab::refreshDisplay()
{
    redrawTimer.stop();
    // Before the first gate the table keeps its zeros, and the status line changes just when there
    // are left-out tags to report.
    if (!haveLast) {
        if (cutter.tagsLeftOut() != 0)
            setStatusText(tr("acquiring coincidences from the tag stream...") + streamNotes());
        return;
    }
    QList<double> xs;
    QList<double> heights;
    double largest = 1.0;
    for (int r = 0; r < 15; ++r) {
        const quint64 v = coincidenceRowValue(lastValues, r);
        const double rate = double(v) / lastGateSeconds;
        setTableValue(r, 1, QString::number(v));
        setTableValue(r, 2, QString::number(accumulatedCounts[r]));
        setTableValue(r, 3, coincidenceRateText(rate));
        // The six pair rows become the bars at x = 1 to 6: row 7, "C 2-3", is drawn at 4.
        if (r >= 4 && r <= 9) {
            xs << double(r - 3);
            heights << rate;
            largest = std::max(largest, rate);
        }
    }
    histogramPlot->setBars(xs, heights, 0.55);
    histogramPlot->setYRange(0, 1.15 * largest);
    updateTracePlot();
    QString status = QStringLiteral("sample %1   gate %2 s   window %3 ns   total %4")
                         .arg(sampleCount)
                         .arg(lastGateSeconds, 0, 'f', 3)
                         .arg(windowSpin->value(), 0, 'f', 3)
                         .arg(lastValues.windowEvents);
    // The held-back events hit their bound: some were counted before every
    // input had reached their time, so offset coincidences may be missing.
    // One word, two numbers by engine: the tool tip names the one shown.
    const QString totalMeaning =
        hardwareAcquisition ? tr("total: the instrument's sum of the four inputs' events in the gate")
                            : tr("total: the gate's pair coincidences summed over the six pairs");
    if (statusLabel->toolTip() != totalMeaning)
        statusLabel->setToolTip(totalMeaning);
    if (captureCounts() ? tally->countedEarly() : cutter.countedEarly())
        status += QStringLiteral("   ") + tr("(counted early: offsets larger than the stream can hold)");
    setStatusText(status + streamNotes());
}

// Drops the oldest gates until the rest fit the history, but leaves at least two. With 30 s of
// history and 14 s gates, the third gate makes 42 s, so one goes and 28 s remain; two gates of 60
// s stay although they exceed it.
void CoincidenceTab::trimTraceHistory()
{
    const double limit = std::max(traceHistorySpin->value(), 1.0);
    while (gateSecondsHistory.size() >= 3 && keptSeconds > limit) {
        keptSeconds -= gateSecondsHistory.front();
        gateSecondsHistory.pop_front();
        for (auto& h : pairRateHistory)
            h.pop_front();
    }
    // The running sum gathers rounding errors from the additions and subtractions; an empty
    // history starts again from an exact zero.
    if (gateSecondsHistory.empty())
        keptSeconds = 0.0;
}

void CoincidenceTab::updateTracePlot()
{
    if (gateSecondsHistory.empty()) {
        tracePlot->clearSeries();
        tracePlot->setYRange(0, 1);
        return;
    }
    static const QColor colors[6] = {QColor(156, 220, 254), QColor(215, 186, 125), QColor(206, 145, 120),
                                     QColor(181, 206, 168), QColor(197, 134, 192), QColor(78, 201, 176)};
    // A long history (an hour of 0.01 s gates is 360,000 per pair) is drawn
    // from its envelope: per run of `step` gates the lowest and the highest
    // rate, in the order they came, so the redraw stays a few thousand
    // points whatever the history holds.
    const std::size_t n = gateSecondsHistory.size();
    // Two points per run and one for the end stay within kMaxTracePoints.
    constexpr std::size_t kRunPoints = kMaxTracePoints - 2;
    // Twice the gate count over kRunPoints, rounded up, so two points per run fit. If
    // kMaxTracePoints were 4002, then 360,000 gates would give a step of 180 and 2000 runs, hence
    // 4000 points and perhaps one for the end.
    const std::size_t step = n >= kMaxTracePoints ? (2 * n + kRunPoints - 1) / kRunPoints : 1;
    QList<QList<double>> xs, ys;
    for (int p = 0; p < 6; ++p) {
        xs.append(QList<double>());
        ys.append(QList<double>());
        // Room for the largest number of points a pair can get, so the lists do not grow while
        // they are filled.
        xs.back().reserve(qsizetype(step == 1 ? n : 2 * (n / step + 1) + 1));
        ys.back().reserve(xs.back().capacity());
    }
    double largest = 1.0;
    double sum = 0.0;
    for (std::size_t from = 0; from < n; from += step) {
        const std::size_t to = std::min(n, from + step);
        double lowX[6], highX[6], low[6], high[6];
        std::size_t lowAt[6], highAt[6];
        for (std::size_t i = from; i < to; ++i) {
            // The time is summed once per gate and shared by the six pairs; a point lies at the
            // end of its gate. The floor keeps the time from standing still.
            sum += std::max(gateSecondsHistory[i], 1e-9);
            for (int p = 0; p < 6; ++p) {
                const std::deque<double>& h = pairRateHistory[p];  // as long as the gate history
                const double v = h[i];
                // The first gate of a run sets both extremes, which hold no value before it. Later
                // gates need a strict difference, so equal values keep the earliest position.
                if (i == from || v < low[p]) {
                    low[p] = v;
                    lowX[p] = sum;
                    lowAt[p] = i;
                }
                if (i == from || v > high[p]) {
                    high[p] = v;
                    highX[p] = sum;
                    highAt[p] = i;
                }
            }
        }
        for (int p = 0; p < 6; ++p) {
            largest = std::max(largest, high[p]);
            // One gate is both extremes when the run is flat or holds a single gate, and one point
            // is enough. Otherwise the earlier extreme goes first, so that x does not run
            // backwards.
            if (lowAt[p] == highAt[p]) {
                xs[p] << lowX[p];
                ys[p] << low[p];
            } else if (lowAt[p] < highAt[p]) {
                xs[p] << lowX[p] << highX[p];
                ys[p] << low[p] << high[p];
            } else {
                xs[p] << highX[p] << lowX[p];
                ys[p] << high[p] << low[p];
            }
        }
    }
    // The line ends at the last gate, wherever its run's extremes were.
    for (int p = 0; p < 6; ++p) {
        // The exact comparison works because the stored x values are copies of this same running
        // sum. back() is valid, since a history that is not empty gives each pair a point.
        if (xs[p].back() != sum) {
            xs[p] << sum;
            ys[p] << pairRateHistory[p].back();
        }
    }
    QList<QString> names;
    QList<QColor> cols;
    for (int p = 0; p < 6; ++p) {
        names << rowLabel(4 + p);
        cols << colors[p];
    }
    tracePlot->setSeries(xs, ys, names, cols, BarChartWidget::Lines);
    tracePlot->setAxisLabels(tr("Time (s)"), tr("Coincidence rate (Hz)"));
    // A young trace fills the axis from the left; one that lasts longer than the chosen history
    // widens it, so no point falls outside.
    tracePlot->setXRange(0, std::max(sum, traceHistorySpin->value()));
    tracePlot->setYRange(0, 1.15 * largest);
}

// The cell is created at its first use and owned by the table from then on; later calls just
// replace its text, so redraws create no new items.
void CoincidenceTab::setTableValue(int row, int column, const QString& text)
{
    QTableWidgetItem* item = countTable->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        countTable->setItem(row, column, item);
    }
    item->setText(text);
}

QString CoincidenceTab::tableText(int row, int column) const
{
    const QTableWidgetItem* item = countTable->item(row, column);
    // A cell that was not filled, or lies outside the table, has no item and reads as an empty
    // string.
    return item ? item->text() : QString();
}

QString CoincidenceTab::statusText() const { return statusLabel->text(); }

void CoincidenceTab::setStatusText(const QString& text) { statusLabel->showText(text); }

}  // namespace qarn::zandrel::gui
