/*
 * Wires the settings widgets and three stacked charts of the tab to the frequency engine and the
 * log. A settings change ends in onSettingsChanged, which copies the widget values into the engine
 * and then redraws from the engine's state. Tag batches go to the engine, whose callbacks report
 * finished bins and a detected base. Bins are gathered while a batch is processed and handed to
 * the log after it, or earlier in pieces, while flushing is left to the refresh timer or to
 * onStop. The charts follow the timer and the settings, not the batches.
 */
#include "FrequencyTab.hpp"

#include "BarChartWidget.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QJsonValue>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

QString formatFrequency(double hz) {
    const double a = std::fabs(hz);
    const char* unit = "%1 Hz";
    double v = hz;
    if (a >= 1e9) {
        unit = "%1 GHz";
        v = hz / 1e9;
    } else if (a >= 1e6) {
        unit = "%1 MHz";
        v = hz / 1e6;
    } else if (a >= 1000.0) {
        unit = "%1 kHz";
        v = hz / 1000.0;
    }
    return QCoreApplication::translate("FrequencyTab", unit).arg(v, 0, 'f', 6);
}

namespace {

QDoubleSpinBox* makeDoubleSpin(double min, double max, double step, int decimals,
                               const QString& suffix, double value, const QString& toolTip = {}) {
    auto* spin = makeDecimalSpin(min, max, step, decimals, suffix, value, SpinEdits::EachKey);
    if (!toolTip.isEmpty()) spin->setToolTip(toolTip);
    return spin;
}

}  // namespace

// The order matters: widgets get their start values before any signal is connected, so no slot
// runs on a half-built tab, and the charts and engine callbacks exist before the closing
// onSettingsChanged applies and draws everything once.
FrequencyTab::FrequencyTab(QWidget* parent) : ExperimentTab(parent) {
    // 2. Settings panel.
    const auto [panel, panelLayout] = makeSettingsColumn();

    QFormLayout* input = addSettingsGroup(panelLayout, tr("Input"));
    // Created without a parent, like the widgets below; the layout it is added to hands it to its
    // own widget, which then deletes it.
    channelSpin = new QSpinBox;
    // Inputs count from 1 for the user; channelMask subtracts 1 and clamps to 0..3, so a wider
    // range here would need a change there too.
    channelSpin->setRange(1, 4);
    channelSpin->setSingleStep(1);
    channelSpin->setValue(1);
    input->addRow(tr("Channel"), channelSpin);

    QFormLayout* frequency = addSettingsGroup(panelLayout, tr("Frequency"));
    autoBaseCheck = new QCheckBox(tr("Auto detect base at start"));
    autoBaseCheck->setChecked(true);
    autoBaseCheck->setToolTip(tr("Use the first completed frequency bin as the base for this measurement."));
    frequency->addRow(autoBaseCheck);
    // Zero is a valid entry and means that no base is known: the charts then show plain
    // frequencies and periods instead of offsets from a base.
    baseSpin = makeDoubleSpin(0.0, 1'000'000'000.0, 100.0, 6, tr(" Hz"), 1000.0,
                              tr("Expected/base frequency. Used for ppm drift and period-error histogram."));
    frequency->addRow(tr("Base"), baseSpin);
    baseStatusLabel = new QLabel(tr("Base: detecting at start"));
    baseStatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    frequency->addRow(tr("Detected"), baseStatusLabel);
    binSecondsSpin = makeDoubleSpin(0.000001, 60.0, 0.001, 6, tr(" s"), 0.1,
                                    tr("Integration bin for the frequency trace. Frequency is computed from "
                                       "tag-to-tag span inside each bin."));
    frequency->addRow(tr("Bin"), binSecondsSpin);
    historySpin = new QSpinBox;
    historySpin->setRange(10, 100'000);
    historySpin->setSingleStep(1);
    historySpin->setValue(300);
    frequency->addRow(tr("History"), historySpin);

    QFormLayout* histogram = addSettingsGroup(panelLayout, tr("Period histogram"));
    histRangeSpin = makeDoubleSpin(0.001, 1'000'000'000.0, 10.0, 3, tr(" ns"), 5.0,
                                   tr("Half-range around the expected period. If base is zero, this is the raw "
                                      "period range around zero."));
    histogram->addRow(tr("Half-range"), histRangeSpin);
    // This width is in ps while the half-range above is in ns: the defaults of 5 ns and 10 ps span
    // 10,000 ps, or 1000 bin widths.
    histBinSpin = makeDoubleSpin(1.0, 1'000'000'000.0, 10.0, 1, tr(" ps"), 10.0);
    histogram->addRow(tr("Bin"), histBinSpin);

    QFormLayout* plots = addSettingsGroup(panelLayout, tr("Plots"));
    showOffsetCheck = new QCheckBox(tr("Frequency offset"));
    showOffsetCheck->setChecked(true);
    plots->addRow(showOffsetCheck);
    showDriftCheck = new QCheckBox(tr("Frequency drift"));
    plots->addRow(showDriftCheck);
    showHistogramCheck = new QCheckBox(tr("Period histogram"));
    plots->addRow(showHistogramCheck);

    QFormLayout* yAxis = addSettingsGroup(panelLayout, tr("Trace Y axis"));
    yAxisModeCombo = new QComboBox;
    // onSettingsChanged and applyTraceYRange recognise the mode by comparing these translated
    // texts, so a reworded entry has to be changed there as well.
    yAxisModeCombo->addItems({tr("Zero minimum"), tr("Auto"), tr("Custom")});
    yAxisModeCombo->setCurrentIndex(1);
    yAxis->addRow(tr("Mode"), yAxisModeCombo);
    yMinSpin = makeDoubleSpin(-1e12, 1e12, 1.0, 6, QString(), -1.0);
    yAxis->addRow(tr("Min"), yMinSpin);
    yMaxSpin = makeDoubleSpin(-1e12, 1e12, 1.0, 6, QString(), 1.0);
    yAxis->addRow(tr("Max"), yMaxSpin);
    statusLabel = makeStatusLine(QString(), QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    panelLayout->addWidget(statusLabel);
    panelLayout->addStretch(1);

    // Names for tests and style sheets.
    channelSpin->setObjectName(QStringLiteral("channelSpin"));
    autoBaseCheck->setObjectName(QStringLiteral("autoBaseCheck"));
    baseSpin->setObjectName(QStringLiteral("baseSpin"));
    baseStatusLabel->setObjectName(QStringLiteral("baseStatusLabel"));
    binSecondsSpin->setObjectName(QStringLiteral("binSecondsSpin"));
    historySpin->setObjectName(QStringLiteral("historySpin"));
    histRangeSpin->setObjectName(QStringLiteral("histRangeSpin"));
    histBinSpin->setObjectName(QStringLiteral("histBinSpin"));
    showOffsetCheck->setObjectName(QStringLiteral("showOffsetCheck"));
    showDriftCheck->setObjectName(QStringLiteral("showDriftCheck"));
    showHistogramCheck->setObjectName(QStringLiteral("showHistogramCheck"));
    yAxisModeCombo->setObjectName(QStringLiteral("yAxisModeCombo"));
    yMinSpin->setObjectName(QStringLiteral("yMinSpin"));
    yMaxSpin->setObjectName(QStringLiteral("yMaxSpin"));

    // 3. Connections.
    connect(channelSpin, &QSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    // This box has its own slot because the engine must also be told whether to wait for a new
    // base; that slot ends in onSettingsChanged like the others.
    connect(autoBaseCheck, &QCheckBox::toggled, this, &FrequencyTab::onAutoBaseToggled);
    connect(baseSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(binSecondsSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(historySpin, &QSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(histRangeSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(histBinSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(showOffsetCheck, &QCheckBox::toggled, this, &FrequencyTab::onSettingsChanged);
    connect(showDriftCheck, &QCheckBox::toggled, this, &FrequencyTab::onSettingsChanged);
    connect(showHistogramCheck, &QCheckBox::toggled, this, &FrequencyTab::onSettingsChanged);
    connect(yAxisModeCombo, &QComboBox::currentIndexChanged, this, &FrequencyTab::onSettingsChanged);
    connect(yMinSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);
    connect(yMaxSpin, &QDoubleSpinBox::valueChanged, this, &FrequencyTab::onSettingsChanged);

    // 4. Charts in their cells, one above the other.
    auto* charts = new QSplitter(Qt::Vertical);
    // Dragging a splitter handle cannot shrink a chart to nothing, which leaves the check boxes as
    // the way to hide one.
    charts->setChildrenCollapsible(false);
    // Sets the chart and cell pointers that the first onSettingsChanged draws into.
    createPlotCells(charts);

    // 5.-7. Settings beside the charts over the measurement toolbar.
    placeSettingsBesidePlots(this, inSettingsScrollArea(panel, 300), makePlotColumn(*this, charts, false));

    // 8. Refresh timer, run by the lifecycle only.
    setUpRedrawTimer(refreshTimer, 200, Redraw::Periodic, this, &FrequencyTab::refreshPlots);

    // Both callbacks capture this; the engine is a member, so they are destroyed along with the
    // tab they point to.
    engine_.baseDetected = [this](double hz) { baseDetected(hz); };
    engine_.binCompleted = [this](const FrequencyBinRecord& r) { logBin(r); };

    // 9.
    onSettingsChanged();
}

// The engine's queues and the timer are members; the base closes an open log.
FrequencyTab::~FrequencyTab() = default;

QString FrequencyTab::experimentType() const {
    return QStringLiteral("Frequency");
}

// The offset trace stands for the tab where a single chart is asked for; the pointer is null until
// createPlotCells has run.
BarChartWidget* FrequencyTab::plotWidget() const {
    return frequencyChart;
}

// The columns have to stay in step with the fields written by both forms in logBin, the CSV line
// and the row of fields.
QList<QString> FrequencyTab::logCsvHeader() const {
    return frequencyLogHeader();
}

quint8 FrequencyTab::channelMask() const {
    if (!channelSpin) return 1;
    // Input 3 gives 1 << 2 = 4. The clamp keeps the shift within the four input bits.
    return static_cast<quint8>(1u << std::clamp(channelSpin->value() - 1, 0, 3));
}

// ---- lifecycle ---------------------------------------------------------------

void FrequencyTab::onStart() {
    // A start discards the previous results before the timer can draw them; onResume leaves this
    // out and so continues the same measurement.
    resetAll();
    refreshTimer.start();
}

void FrequencyTab::onStop() {
    refreshTimer.stop();
    // With the timer stopped no further tick will flush, so rows appended since the last one are
    // flushed here.
    flushLogRows();
}

void FrequencyTab::onResume() {
    engine_.resume();
    refreshTimer.start();
}

void FrequencyTab::resetMeasurement() {
    resetAll();
}

void FrequencyTab::resetAll() {
    // The engine is cleared first because the base label below is written from its state.
    engine_.resetAll();
    updateBaseStatusLabel();
    // The charts are emptied directly, since a reset can also come while the refresh timer is
    // stopped and nothing else would redraw them.
    for (BarChartWidget* chart : {frequencyChart, driftChart, periodChart}) {
        if (!chart) continue;
        chart->clearSeries();
        chart->setStatLines({}, {});
    }
}

void FrequencyTab::onTagsBatch(const QList<UiTimeTag>& tags) {
    // Bins that finish reach logBin through the engine's callback and collect in batchCsv_ or
    // batchRows_, so both buffers are handed over only after this call.
    engine_.onTagsBatch(tags);
    // The batch's rows go to the log together: one hand-over to its writer
    // instead of one per bin.
    appendCsvLines();
    if (!batchRows_.isEmpty()) {
        appendLogRows(batchRows_, false);
        batchRows_.clear();
        logRowsPending_ = true;
    }
}

// ---- log ---------------------------------------------------------------------

void FrequencyTab::logBin(const FrequencyBinRecord& record) {
    // Rows are only texts for an open log; bins down to 1 us would otherwise
    // format hundreds of thousands of dropped rows a second.
    if (!isLogging()) return;
    // A CSV part takes the batch's lines as one text, formatted without a
    // QString per field; a binary part takes rows of fields. No flush per
    // row: the refresh timer flushes at most every 200 ms, and closing the
    // log flushes the rest.
    if (measurementLog().isPartOpen() && measurementLog().openPartFormat() == 0) {
        // The size is checked after each line, so a piece can exceed the limit by part of one
        // line: 65,530 bytes plus a line of 80 makes 65,610, handed over at once.
        appendFrequencyCsvLine(batchCsv_, record);
        // Pieces of about 64 KiB: large enough to make each hand-over cheap,
        // small enough that the text's copies stay out of fresh mappings.
        if (batchCsv_.size() >= kCsvPieceBytes) appendCsvLines();
    } else {
        // This branch also takes bins that finish while logging is on but no part is open.
        batchRows_.append(frequencyLogRow(record));
    }
}

void FrequencyTab::appendCsvLines() {
    if (batchCsv_.isEmpty()) return;
    // Latin-1 turns each byte into one character, which is right as long as the CSV lines hold no
    // multi-byte text.
    appendLogText(QString::fromLatin1(batchCsv_), false);
    batchCsv_.resize(0);  // keeps the capacity for the next piece
    logRowsPending_ = true;
}

// The flag limits flushing to times when something was appended, so idle timer ticks cost no
// flush.
void FrequencyTab::flushLogRows() {
    if (!logRowsPending_) return;
    logRowsPending_ = false;
    flushLog();
}

// ---- settings ----------------------------------------------------------------

void FrequencyTab::onAutoBaseToggled(bool ticked) {
    // The engine's mode and waiting state are set before the reset and before the label is
    // rewritten, since the label reads the waiting state.
    engine_.setAutoBase(ticked);
    engine_.setAwaitingAutoBase(ticked);
    if (ticked && isRunning()) resetAll();
    onSettingsChanged();
}

void FrequencyTab::baseDetected(double hz) {
    if (baseSpin) {
        // Without the blocker, valueChanged would run onSettingsChanged from inside the engine's
        // callback, feeding the detected base back as a setting and redrawing every chart.
        const QSignalBlocker block(baseSpin);
        baseSpin->setValue(hz);
    }
    // The label takes the base from the engine, not from the spin box, which rounds to six
    // decimals and stops at 1e9.
    updateBaseStatusLabel();
}

void FrequencyTab::onSettingsChanged() {
    // 1. At least one plot stays shown.
    if (showOffsetCheck && showDriftCheck && showHistogramCheck && !showOffsetCheck->isChecked() &&
        !showDriftCheck->isChecked() && !showHistogramCheck->isChecked()) {
        // Unticking the last shown plot brings the offset plot back. The signal is blocked so that
        // this correction does not enter onSettingsChanged a second time.
        const QSignalBlocker block(showOffsetCheck);
        showOffsetCheck->setChecked(true);
    }
    // 2.-4.
    const bool custom = yAxisModeCombo && yAxisModeCombo->currentText() == tr("Custom");
    if (yMinSpin) yMinSpin->setEnabled(custom);
    if (yMaxSpin) yMaxSpin->setEnabled(custom);
    // The base can be edited only in manual mode; with auto detection on, the box just displays
    // what baseDetected wrote.
    if (baseSpin) baseSpin->setEnabled(!(autoBaseCheck && autoBaseCheck->isChecked()));
    updatePlotVisibility();

    // 5.-11. The engine's parameters.
    FrequencyControls c;
    // The input is passed counting from 1, whereas the engine's sourceChannel() counts from 0 and
    // gets + 1 for display.
    c.channel = channelSpin ? channelSpin->value() : 1;
    c.autoBase = autoBaseCheck && autoBaseCheck->isChecked();
    c.baseHz = baseSpin ? baseSpin->value() : 0.0;
    c.binSeconds = binSecondsSpin ? binSecondsSpin->value() : 0.0;
    c.historyBins = historySpin ? historySpin->value() : 0;
    c.histRangeNs = histRangeSpin ? histRangeSpin->value() : 0.0;
    c.histBinPs = histBinSpin ? histBinSpin->value() : 0.0;
    // The result is kept until the end, so a restart is requested only after the new settings are
    // applied and drawn.
    const bool channelChanged = engine_.applyControls(c);

    // The label and the traces read the engine, so they follow applyControls. Drawing here makes a
    // change visible while the tab is stopped and the timer is not running.
    updateBaseStatusLabel();
    renderFrequencyTrace();
    renderDriftTrace();
    renderPeriodHistogram();
    updatePlotVisibility();

    // 12.
    if (channelChanged && isRunning()) emit restartRequested();
}

// Bins time only unbroken runs of tags: what stream breaks lost is not in them.
QString FrequencyTab::statusText() const {
    // Three spaces separate the notes, and the split below cuts there, so a note must not contain
    // three spaces in a row itself.
    const QString text = tr("%1 bin(s)").arg(engine_.sampleCount()) + tagStreamNotes(engine_.tagsLeftOut(), 0) +
                         lostTimeNote(engine_.streamBreaks(), engine_.lostTimePs()) + streamBreakNote();
    // One note a line: the settings column is narrow.
    return text.split(QStringLiteral("   "), Qt::SkipEmptyParts).join(QLatin1Char('\n'));
}

void FrequencyTab::updateStatusLine() {
    if (statusLabel) statusLabel->setText(statusText());
}

void FrequencyTab::updateBaseStatusLabel() {
    if (!baseStatusLabel) return;
    // Manual mode is tested first, since the engine's waiting state matters only while auto
    // detection is ticked.
    if (!autoBaseCheck || !autoBaseCheck->isChecked())
        baseStatusLabel->setText(tr("Manual: %1").arg(formatFrequency(engine_.baseHz())));
    else if (engine_.awaitingAutoBase())
        baseStatusLabel->setText(tr("Base: detecting at start"));
    else
        baseStatusLabel->setText(tr("Detected: %1").arg(formatFrequency(engine_.baseHz())));
}

void FrequencyTab::updatePlotVisibility() {
    // A cell without its check box is hidden. The splitter gives the room of a hidden cell to the
    // cells still shown.
    const auto show = [](QWidget* cell, const QCheckBox* check) {
        if (cell) cell->setVisible(check && check->isChecked());
    };
    show(frequencyCell, showOffsetCheck);
    show(driftCell, showDriftCheck);
    show(periodCell, showHistogramCheck);
}

// ---- configuration -----------------------------------------------------------

QJsonObject FrequencyTab::saveConfig() const {
    // loadConfig looks up these same keys and skips a missing one, so a key renamed on one side
    // only would silently stop being restored.
    QJsonObject o;
    o.insert(QStringLiteral("channel"), channelSpin ? channelSpin->value() : 1);
    o.insert(QStringLiteral("autoBaseFrequency"), autoBaseCheck && autoBaseCheck->isChecked());
    o.insert(QStringLiteral("baseHz"), baseSpin ? baseSpin->value() : 0.0);
    o.insert(QStringLiteral("binSeconds"), binSecondsSpin ? binSecondsSpin->value() : 0.0);
    o.insert(QStringLiteral("historyBins"), historySpin ? historySpin->value() : 0);
    o.insert(QStringLiteral("histRangeNs"), histRangeSpin ? histRangeSpin->value() : 0.0);
    o.insert(QStringLiteral("histBinPs"), histBinSpin ? histBinSpin->value() : 0.0);
    o.insert(QStringLiteral("showOffsetPlot"), showOffsetCheck && showOffsetCheck->isChecked());
    o.insert(QStringLiteral("showDriftPlot"), showDriftCheck && showDriftCheck->isChecked());
    o.insert(QStringLiteral("showHistogramPlot"), showHistogramCheck && showHistogramCheck->isChecked());
    // The mode is stored as the displayed text, which is what loadConfig hands to setCurrentText.
    o.insert(QStringLiteral("yAxisMode"), yAxisModeCombo ? yAxisModeCombo->currentText() : QStringLiteral("Auto"));
    o.insert(QStringLiteral("yMin"), yMinSpin ? yMinSpin->value() : -1.0);
    o.insert(QStringLiteral("yMax"), yMaxSpin ? yMaxSpin->value() : 1.0);
    return o;
}

void FrequencyTab::loadConfig(const QJsonObject& o) {
    // In this order; each present key goes through its widget's signals, so
    // each already applies the settings.
    const auto has = [&o](const char* key) { return o.contains(QLatin1String(key)); };
    const auto value = [&o](const char* key) { return o.value(QLatin1String(key)); };
    // A value that is not a number becomes 0 and the spin box then clamps it to its range, here to
    // input 1; in the same way a stored history of 5 becomes 10.
    if (has("channel") && channelSpin) channelSpin->setValue(value("channel").toInt(0));
    // The base comes before the auto flag, so that when loading unticks auto detection, the slot
    // already finds the stored base in the spin box.
    if (has("baseHz") && baseSpin) baseSpin->setValue(value("baseHz").toDouble(0.0));
    if (has("autoBaseFrequency") && autoBaseCheck)
        autoBaseCheck->setChecked(value("autoBaseFrequency").toBool(true));
    if (has("binSeconds") && binSecondsSpin) binSecondsSpin->setValue(value("binSeconds").toDouble(0.0));
    if (has("historyBins") && historySpin) historySpin->setValue(value("historyBins").toInt(0));
    if (has("histRangeNs") && histRangeSpin) histRangeSpin->setValue(value("histRangeNs").toDouble(0.0));
    if (has("histBinPs") && histBinSpin) histBinSpin->setValue(value("histBinPs").toDouble(0.0));
    if (has("showOffsetPlot") && showOffsetCheck)
        showOffsetCheck->setChecked(value("showOffsetPlot").toBool(true));
    if (has("showDriftPlot") && showDriftCheck) showDriftCheck->setChecked(value("showDriftPlot").toBool(false));
    if (has("showHistogramPlot") && showHistogramCheck)
        showHistogramCheck->setChecked(value("showHistogramPlot").toBool(false));
    // The combo box is not editable, so a text that matches no entry leaves the current mode as it
    // is.
    if (has("yAxisMode") && yAxisModeCombo) yAxisModeCombo->setCurrentText(value("yAxisMode").toString());
    if (has("yMin") && yMinSpin) yMinSpin->setValue(value("yMin").toDouble(0.0));
    if (has("yMax") && yMaxSpin) yMaxSpin->setValue(value("yMax").toDouble(0.0));
    // Setting a widget to the value it already has emits no signal, so this call makes sure the
    // settings are applied even when nothing changed.
    onSettingsChanged();
}

}  // namespace qarn::zandrel::gui
