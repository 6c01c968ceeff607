/*
 * Builds the settings column and the two charts, and keeps engine_ and the capture-side tally_
 * working from one set of values. A changed control lands in onSettingsChanged, which has
 * applySettings reread every control, convert nanoseconds to whole picoseconds and hand the same
 * windows and offsets to both, then redraws. Tag batches go to the engine through onTagsBatch,
 * while gates counted by the tally are pulled by takeCaptureGates and enter the same engine.
 * onStart and onResume choose whether the tally supplies the window counts, and onStop collects
 * its last gates before halting it. Saved configurations are written into the widgets first and
 * reach the engine through applySettings.
 */
#include "MultiCorrelationTab.hpp"

#include "BarChartWidget.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// Creating the layout with host as its parent installs it there, so widgets added to the grid
// later become children of host and are deleted with it.
QGridLayout* makeGrid(QWidget* host, int horizontal, int vertical) {
    auto* grid = new QGridLayout(host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(horizontal);
    grid->setVerticalSpacing(vertical);
    return grid;
}

// Rounds to nearest with halves away from zero, so positive and negative lags are treated alike:
// 2.5 gives 3 and -2.5 gives -3. A plain cast would cut a product such as 289.9999 down to 289 and
// lose a picosecond.
qint64 rnd(double value) { return std::llround(value); }

// Text that matches no item leaves the current choice alone. Without the index check,
// setCurrentIndex(-1) would clear the selection.
void selectText(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text);
    if (index >= 0) combo->setCurrentIndex(index);
}

// Indexed by window: 0 is A and 1 is B, the same order as the second index of centerSpins,
// widthSpins and the engine's window arrays. The letters become part of the widgets' object names.
const char* const kWindowNames[2] = {"A", "B"};

}  // namespace

// The widget arrays are filled by index and read back by the same index everywhere: pair p runs
// from 0 to 5, window w is 0 or 1, and input k from 1 to 4 sits at k - 1. Every array slot must be
// filled before applySettings runs at the end, because it reads nearly all of them without a null
// check.
MultiCorrelationTab::MultiCorrelationTab(QWidget* parent) : ExperimentTab(parent) {
    connect(&gateTimer, &QTimer::timeout, this, &MultiCorrelationTab::onGateElapsed);
    // The period is set here, but the timer starts only in onStart or onResume, and only if a
    // capture is attached to the tally. It lets gates reach the traces even when no tag batch
    // arrives.
    tallyTimer_.setInterval(100);
    connect(&tallyTimer_, &QTimer::timeout, this, &MultiCorrelationTab::takeCaptureGates);

    const auto [controls, controlsLayout] = makeSettingsColumn();

    // Channel pairs.
    QFormLayout* pairsForm = addSettingsGroup(controlsLayout, tr("Channel pairs"));
    auto* pairsHost = new QWidget;
    QGridLayout* pairsGrid = makeGrid(pairsHost, 10, 4);
    for (int p = 0; p < 6; ++p) {
        auto* check = new QCheckBox(pairLabel(p));
        check->setChecked(true);
        check->setObjectName(QStringLiteral("pairCheck%1").arg(p));
        // Two pairs to a row: pair 3 goes to row 1, column 1.
        pairsGrid->addWidget(check, p / 2, p % 2);
        pairChecks[static_cast<std::size_t>(p)] = check;
    }
    pairsForm->addRow(pairsHost);

    // Correlation histogram.
    QFormLayout* histogramForm = addSettingsGroup(controlsLayout, tr("Correlation histogram"));
    rangeSpin = makeDecimalSpin(0.01, 1000000.0, 1.0, 3, tr(" ns"), 0.5);
    // The lowest entry, 0.004 ns, equals the floor of 4 ps that applySettings puts on the bin
    // width. Change one and the other must follow.
    binSpin = makeDecimalSpin(0.004, 1000000.0, 0.001, 3, tr(" ns"), 0.008);
    binSpin->setToolTip(tr("Histogram bins must be at least 4 ps."));
    histogramForm->addRow(tr("Half-range"), rangeSpin);
    histogramForm->addRow(tr("Bin width"), binSpin);

    // Trace windows.
    QFormLayout* windowsForm = addSettingsGroup(controlsLayout, tr("Trace windows"));
    for (int w = 0; w < 2; ++w) {
        // These shared fields are only a template. applySettings never reads them; their values
        // take effect when applyWindowsToAllPairs or loadConfig copies them into the per-pair
        // fields.
        allCenterSpins[static_cast<std::size_t>(w)] =
            makeDecimalSpin(-1000000.0, 1000000.0, 0.1, 3, tr(" ns center"), w == 0 ? 0.0 : 1.0);
        allWidthSpins[static_cast<std::size_t>(w)] = makeDecimalSpin(0.001, 1000000.0, 0.1, 3, tr(" ns width"), 0.5);
        allCenterSpins[static_cast<std::size_t>(w)]->setObjectName(QStringLiteral("allCenterSpin%1").arg(kWindowNames[w]));
        allWidthSpins[static_cast<std::size_t>(w)]->setObjectName(QStringLiteral("allWidthSpin%1").arg(kWindowNames[w]));
        narrowSpin(allCenterSpins[static_cast<std::size_t>(w)], -10.0);
        narrowSpin(allWidthSpins[static_cast<std::size_t>(w)], 10.0);
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        rowLayout->addWidget(allCenterSpins[static_cast<std::size_t>(w)], 1);
        rowLayout->addWidget(allWidthSpins[static_cast<std::size_t>(w)], 1);
        windowsForm->addRow(w == 0 ? tr("All A") : tr("All B"), row);
    }
    applyAllButton = new QPushButton(tr("Apply A/B to all pairs"));
    windowsForm->addRow(QString(), applyAllButton);
    auto* perPairHost = new QWidget;
    QGridLayout* perPair = makeGrid(perPairHost, 6, 4);
    const QString headers[5] = {tr("Pair"), tr("A center"), tr("A width"), tr("B center"), tr("B width")};
    // Row 0 holds the captions, which is why the pairs below start at row p + 1.
    for (int c = 0; c < 5; ++c) perPair->addWidget(new QLabel(headers[c]), 0, c);
    for (int p = 0; p < 6; ++p) {
        perPair->addWidget(new QLabel(pairLabel(p)), p + 1, 0);
        for (int w = 0; w < 2; ++w) {
            auto* centre = makeDecimalSpin(-1000000.0, 1000000.0, 0.1, 3, tr(" ns"), w == 0 ? 0.0 : 1.0);
            auto* width = makeDecimalSpin(0.001, 1000000.0, 0.1, 3, tr(" ns"), 0.5);
            // Four fields and the pair's name in the group's width.
            narrowSpin(centre, 0.0);
            narrowSpin(width, 0.0);
            centre->setObjectName(QStringLiteral("centerSpin%1%2").arg(p).arg(kWindowNames[w]));
            width->setObjectName(QStringLiteral("widthSpin%1%2").arg(p).arg(kWindowNames[w]));
            // Column 0 is the pair's name, then come centre and width for A and for B. For w = 1
            // the centre lands in column 3 and the width in column 4, matching the order of
            // headers.
            perPair->addWidget(centre, p + 1, 1 + 2 * w);
            perPair->addWidget(width, p + 1, 2 + 2 * w);
            centerSpins[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)] = centre;
            widthSpins[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)] = width;
        }
    }
    // Only the four field columns stretch, so spare width goes to the numbers and the pair names
    // keep their natural size.
    for (int c = 1; c < 5; ++c) perPair->setColumnStretch(c, 1);
    // The table spans the group under its caption: beside a form label its
    // four columns of fields would not fit the column.
    windowsForm->addRow(new QLabel(tr("Per pair")));
    windowsForm->addRow(perPairHost);

    // Software offsets.
    QFormLayout* offsetsForm = addSettingsGroup(controlsLayout, tr("Software offsets"));
    offsetsEnabledCheck = new QCheckBox(tr("Enable channel offsets"));
    offsetsEnabledCheck->setToolTip(tr("Apply these timestamp offsets before cross-correlation."));
    offsetsForm->addRow(tr("Offsets"), offsetsEnabledCheck);
    auto* offsetsHost = new QWidget;
    QGridLayout* offsetsGrid = makeGrid(offsetsHost, 6, 4);
    for (int k = 1; k <= 4; ++k) {
        auto* spin = makeDecimalSpin(-1000000.0, 1000000.0, 0.1, 3, tr(" ns"), 0.0);
        spin->setObjectName(QStringLiteral("offsetSpin%1").arg(k));
        narrowSpin(spin, -10.0);
        // Two inputs to a row, each taking a label column and a field column. Input 4 gives row 1,
        // with its label in column 2 and its field in column 3.
        offsetsGrid->addWidget(new QLabel(tr("Ch %1").arg(k)), (k - 1) / 2, 2 * ((k - 1) % 2));
        offsetsGrid->addWidget(spin, (k - 1) / 2, 2 * ((k - 1) % 2) + 1);
        offsetSpins[static_cast<std::size_t>(k - 1)] = spin;
    }
    offsetsGrid->setColumnStretch(1, 1);
    offsetsGrid->setColumnStretch(3, 1);
    offsetsForm->addRow(tr("Values"), offsetsHost);
    autoRemoveOffsetsButton = new QPushButton(tr("Auto remove offsets"));
    autoRemoveOffsetsButton->setToolTip(
        tr("Estimate the current pairwise peak positions and apply channel offsets so the peaks move to zero."));
    offsetsForm->addRow(QString(), autoRemoveOffsetsButton);

    // Window traces.
    QFormLayout* tracesForm = addSettingsGroup(controlsLayout, tr("Window traces"));
    gateSpin = makeDecimalSpin(0.001, 60.0, 0.1, 3, tr(" s"), 0.1);
    rateModeCombo = new QComboBox;
    // The order of the items carries meaning: applySettings takes index 1 as per second.
    // Configurations store the visible text instead, so rewording an item stops older saved
    // choices from matching.
    rateModeCombo->addItems({tr("Per interval"), tr("Per second")});
    traceHistorySpin = makeDecimalSpin(0.1, 3600.0, 1.0, 1, tr(" s"), 10.0);
    splitModeCombo = new QComboBox;
    // Index 1 is what updatePlotLayout tests for, so the order must stay. This choice too is saved
    // by its text.
    splitModeCombo->addItems({tr("Vertical split"), tr("Horizontal split")});
    tracesForm->addRow(tr("Integration"), gateSpin);
    tracesForm->addRow(tr("Y value"), rateModeCombo);
    tracesForm->addRow(tr("Trace window"), traceHistorySpin);
    tracesForm->addRow(tr("Plot split"), splitModeCombo);

    reductionBanner = new QLabel(tr("Data reduction active"));
    reductionBanner->setWordWrap(true);
    reductionBanner->setVisible(false);
    reductionBanner->setStyleSheet(QStringLiteral(
        "QLabel { background:#332b12; color:#ffd166; border:1px solid #d09b2c; padding:6px 8px; font-weight:600; }"));
    statusLabel = makeStatusLine(tr("idle"));
    controlsLayout->addWidget(reductionBanner);
    controlsLayout->addWidget(statusLabel);
    controlsLayout->addStretch(1);

    const std::pair<QObject*, const char*> names[] = {
        {rangeSpin, "rangeSpin"},
        {binSpin, "binSpin"},
        {applyAllButton, "applyAllButton"},
        {offsetsEnabledCheck, "offsetsEnabledCheck"},
        {autoRemoveOffsetsButton, "autoRemoveOffsetsButton"},
        {gateSpin, "gateSpin"},
        {rateModeCombo, "rateModeCombo"},
        {traceHistorySpin, "traceHistorySpin"},
        {splitModeCombo, "splitModeCombo"},
        {reductionBanner, "reductionBanner"},
        {statusLabel, "statusLabel"}};
    // Object names let findChild reach these private widgets from outside the class, so renaming
    // one affects whoever looks it up.
    for (const auto& [object, name] : names) object->setObjectName(QString::fromLatin1(name));

    // Plots.
    histogramChart = new BarChartWidget;
    histogramChart->setObjectName(QStringLiteral("histogramChart"));
    histogramChart->setMinimumSize(320, 220);
    histogramChart->setAxisLabels(tr("Lag (ns), second input - first input"), tr("Pairs / bin"));
    histogramChart->setXRange(-0.5, 0.5);
    histogramChart->setYRange(0.0, 1.0);
    traceChart = new BarChartWidget;
    traceChart->setObjectName(QStringLiteral("traceChart"));
    traceChart->setMinimumSize(320, 180);
    traceChart->setAxisLabels(tr("Time (s)"), tr("Window events / interval"));
    traceChart->setXRange(0.0, 10.0);
    traceChart->setYRange(0.0, 1.0);
    // Cells a little more spaced, their reset and axis actions without tool tips.
    PlotCellOptions cell;
    cell.spacing = 4;
    cell.viewToolTips = false;
    QWidget* histogramCell = makePlotCell(histogramChart, tr("Pairwise cross-correlations"), cell);
    traceCell = makePlotCell(traceChart, tr("Window-count traces"), cell);
    plotSplitter = new QSplitter(Qt::Vertical);
    plotSplitter->setObjectName(QStringLiteral("plotSplitter"));
    // Keeps the user from dragging either plot down to nothing.
    plotSplitter->setChildrenCollapsible(false);
    plotSplitter->addWidget(histogramCell);
    plotSplitter->addWidget(traceCell);
    // Extra height or width is shared two to one in favour of the histogram.
    plotSplitter->setStretchFactor(0, 2);
    plotSplitter->setStretchFactor(1, 1);

    placeSettingsBesidePlots(this, inSettingsScrollArea(controls, 320), makePlotColumn(*this, plotSplitter, false));

    // Connections, after every initial value is set.
    for (QCheckBox* check : pairChecks) connect(check, &QCheckBox::toggled, this, &MultiCorrelationTab::onSettingsChanged);
    // The slots ignore the new value they are sent, since onSettingsChanged reads every control
    // again. Any edit therefore applies the full set and asks for a data reset, even one that
    // touches just the plot split.
    for (int w = 0; w < 2; ++w) {
        connect(allCenterSpins[static_cast<std::size_t>(w)], &QDoubleSpinBox::valueChanged, this,
                &MultiCorrelationTab::onSettingsChanged);
        connect(allWidthSpins[static_cast<std::size_t>(w)], &QDoubleSpinBox::valueChanged, this,
                &MultiCorrelationTab::onSettingsChanged);
    }
    connect(applyAllButton, &QPushButton::clicked, this, &MultiCorrelationTab::applyWindowsToAllPairs);
    for (int p = 0; p < 6; ++p)
        for (int w = 0; w < 2; ++w) {
            connect(centerSpins[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)], &QDoubleSpinBox::valueChanged,
                    this, &MultiCorrelationTab::onSettingsChanged);
            connect(widthSpins[static_cast<std::size_t>(p)][static_cast<std::size_t>(w)], &QDoubleSpinBox::valueChanged,
                    this, &MultiCorrelationTab::onSettingsChanged);
        }
    for (QDoubleSpinBox* spin : offsetSpins)
        connect(spin, &QDoubleSpinBox::valueChanged, this, &MultiCorrelationTab::onSettingsChanged);
    connect(autoRemoveOffsetsButton, &QPushButton::clicked, this, &MultiCorrelationTab::autoRemoveOffsets);
    connect(offsetsEnabledCheck, &QCheckBox::toggled, this, &MultiCorrelationTab::onSettingsChanged);
    for (QDoubleSpinBox* spin : {rangeSpin, binSpin, gateSpin, traceHistorySpin})
        connect(spin, &QDoubleSpinBox::valueChanged, this, &MultiCorrelationTab::onSettingsChanged);
    for (QComboBox* combo : {rateModeCombo, splitModeCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, &MultiCorrelationTab::onSettingsChanged);

    // Gives the engine and the tally settings that match the defaults on screen before the first
    // start, and the two render calls then draw both charts from that empty state.
    applySettings(true);
    renderHistogram();
    renderTrace();
}

// Gate timer, engine (tag buffers, histograms, traces) and controls are
// members or children; the base then closes an open log.
MultiCorrelationTab::~MultiCorrelationTab() = default;

QString MultiCorrelationTab::experimentType() const { return QStringLiteral("Multi correlation"); }

BarChartWidget* MultiCorrelationTab::plotWidget() const { return histogramChart; }

QColor MultiCorrelationTab::pairColor(int p) {
    static const QColor colours[6] = {QColor(0x40, 0x9c, 0xff), QColor(0x50, 0xc8, 0xa0), QColor(0xeb, 0xa0, 0x46),
                                      QColor(0xdc, 0x78, 0xaa), QColor(0xaa, 0x8c, 0xff), QColor(0xe6, 0xd2, 0x64)};
    // The double modulo maps any int into 0 to 5, negatives included: 7 gives 1, and -1 gives -1,
    // then 5, then 5. A single modulo would index before the array for negative p.
    return colours[((p % 6) + 6) % 6];
}

// ---- settings ----------------------------------------------------------------------

void MultiCorrelationTab::applySettings(bool resetData) {
    // Turns the controls into integer picoseconds and passes the result on to the engine and the
    // tally. It redraws no curves, so callers follow it with the render methods where they need
    // them. It also runs from the constructor, before any data exists.
    MultiCorrelationSettings s;
    s.rangePs = std::max<qint64>(rnd(rangeSpin->value() * 1000.0), 1);
    // The width and count come from binsFor as a matched pair. Both are stored from its answer,
    // not from the spin box, so the two always belong together.
    const MultiCorrelationBins bins =
        MultiCorrelationEngine::binsFor(s.rangePs, std::max<qint64>(rnd(binSpin->value() * 1000.0), 4));
    s.binPs = bins.binPs;
    s.binCount = bins.binCount;
    for (std::size_t p = 0; p < 6; ++p) {
        s.pairEnabled[p] = pairChecks[p] && pairChecks[p]->isChecked();
        for (std::size_t w = 0; w < 2; ++w) {
            // Nothing here ties a window to the histogram's range. By default B is centred on 1 ns
            // with a width of 0.5 ns, so it reaches from 0.75 to 1.25 ns while the half-range is
            // 0.5 ns.
            s.windowCenterPs[p][w] = rnd(centerSpins[p][w]->value() * 1000.0);
            // The control shows a full width in ns and the engine wants half of it in ps, hence
            // 500 and not 1000: 0.5 ns becomes 250 ps. The floor of 1 ps keeps a window from
            // shrinking to zero.
            s.windowHalfWidthPs[p][w] = std::max<qint64>(rnd(widthSpins[p][w]->value() * 500.0), 1);
        }
    }
    const bool offsets = offsetsEnabledCheck->isChecked();
    for (std::size_t i = 0; i < 4; ++i) {
        // With offsets off, zeros are applied but the spin boxes keep their numbers, so switching
        // them on again brings the old values back.
        s.offsetPs[i] = offsets ? rnd(offsetSpins[i]->value() * 1000.0) : 0;
        offsetSpins[i]->setEnabled(offsets);
    }
    s.gateSeconds = gateSpin->value();
    s.perSecond = rateModeCombo->currentIndex() == 1;
    s.traceWindowSeconds = traceHistorySpin->value();
    // The engine must have the new settings before gateDurationPs is read below, or the tally
    // would count with the previous gate length.
    engine_.applySettings(s, resetData);
    WindowCountTally::Settings counted;
    // The tally gets the very same windows, offsets and pair selection as the engine, so its gates
    // describe the lags that the engine's settings describe.
    counted.windowCenterPs = s.windowCenterPs;
    counted.windowHalfWidthPs = s.windowHalfWidthPs;
    counted.offsetPs = s.offsetPs;
    counted.pairEnabled = s.pairEnabled;
    counted.gatePs = engine_.gateDurationPs();
    tally_->configure(counted);
    updatePlotLayout();
}

void MultiCorrelationTab::updatePlotLayout() {
    // Qt::Horizontal puts the plots side by side, Qt::Vertical stacks them.
    plotSplitter->setOrientation(splitModeCombo->currentIndex() == 1 ? Qt::Horizontal : Qt::Vertical);
}

void MultiCorrelationTab::onSettingsChanged() {
    applySettings(true);
    updatePlotLayout();
    renderHistogram();
    renderTrace();
    // A gate that is partly filled when the settings change would mix counts from the old and the
    // new windows. While running, the engine therefore drops its open gate and the tally starts
    // counting afresh.
    if (isRunning()) {
        takeCaptureGates();
        engine_.abandonGate();
        tally_->restartCounting();
    }
}

void MultiCorrelationTab::applyWindowsToAllPairs() {
    for (std::size_t p = 0; p < 6; ++p)
        for (std::size_t w = 0; w < 2; ++w) {
            // setValue signals only if the value changes, and these fields are connected to
            // onSettingsChanged. The call after the loops makes sure the settings are applied even
            // when every pair already held the shared values.
            centerSpins[p][w]->setValue(allCenterSpins[w]->value());
            widthSpins[p][w]->setValue(allWidthSpins[w]->value());
        }
    onSettingsChanged();
}

// ---- acquisition ------------------------------------------------------------------------

void MultiCorrelationTab::takeCaptureGates() {
    // Does nothing unless onStart or onResume selected the capture as the source of window counts,
    // so callers may call it freely. It runs from the timer, with each batch, on a settings
    // change, and on stop and resume.
    if (!engine_.windowCountsFromCapture()) return;
    tally_->takeGates(tallyGates_);
    if (tallyGates_.empty()) return;
    engine_.takeCountedGates(tallyGates_);
    tallyGates_.clear();
    statusLabel->setText(engine_.gateStatusText());
    // The trace alone is redrawn, as these gates carry window counts and add nothing to the lag
    // histograms.
    if (engine_.takeTraceChanged()) renderTrace();
}

void MultiCorrelationTab::onTagsBatch(const QList<UiTimeTag>& batch) {
    // Gates already finished by the capture go in ahead of the new batch, so the status and trace
    // below include them.
    takeCaptureGates();
    const MultiCorrelationEngine::BatchResult result = engine_.onTagsBatch(batch);
    // A batch that did not count leaves the banner, status and plots as they are. One that counted
    // but was not processed still updates the banner and the gate status, then skips the drawing.
    if (!result.counted) return;
    updateDataReductionBanner();
    if (result.gatesClosed > 0) statusLabel->setText(engine_.gateStatusText());
    if (!result.processed) return;
    // Histogram and trace redraw at most every 100 ms, however many gates a
    // batch closed.
    if (engine_.renderDue()) {
        // takeTraceChanged is asked only once a redraw is due, so a batch that comes too early
        // leaves a pending trace change for a later one to pick up.
        renderHistogram();
        if (engine_.takeTraceChanged()) renderTrace();
    }
}

void MultiCorrelationTab::resetAccumulators() {
    // The engine and the tally restart together, so that histograms and window counts cover the
    // same stretch of data. Drawing right after clears the old curves without waiting for the next
    // batch.
    engine_.resetAccumulators();
    tally_->start();
    renderHistogram();
    renderTrace();
    updateDataReductionBanner();
}

void MultiCorrelationTab::onStart() {
    resetAccumulators();
    applySettings(true);
    gateTimer.stop();
    engine_.abandonGate();
    engine_.restartRenderClock();
    // The source of the window counts is settled here for the run: the tally if a capture is
    // attached, in which case the timer polls it. Otherwise takeCaptureGates returns at once.
    engine_.setWindowCountsFromCapture(tally_->attached());
    if (tally_->attached()) tallyTimer_.start();
    statusLabel->setText(tr("acquiring multi-channel correlations..."));
}

void MultiCorrelationTab::onStop() {
    // The last finished gates must be fetched before the tally halts, so that the final plots and
    // the sample count below include them. This call may also write a gate status, which the
    // closing text then replaces.
    takeCaptureGates();
    tally_->halt();
    tallyTimer_.stop();
    gateTimer.stop();
    renderHistogram();
    renderTrace();
    QString text = tr("stopped after %1 trace sample(s), %2 tag(s)").arg(engine_.gateCount()).arg(engine_.processedTags());
    // The source count appears only if fewer tags were processed than arrived, for example "800
    // tag(s) from 1000 source tag(s)".
    if (engine_.processedTags() < engine_.sourceTags()) text += tr(" from %1 source tag(s)").arg(engine_.sourceTags());
    statusLabel->setText(text + streamBreakNote());
}

void MultiCorrelationTab::onResume() {
    gateTimer.stop();
    // Unlike onStart, this neither clears data nor applies settings, so histograms and traces
    // carry on from where they stopped. Whether a capture is attached is checked again, since that
    // may differ from the earlier run.
    engine_.resume();
    takeCaptureGates();
    tally_->resume();
    engine_.setWindowCountsFromCapture(tally_->attached());
    if (tally_->attached()) tallyTimer_.start();
}

void MultiCorrelationTab::resetMeasurement() {
    // Clears the measured data and leaves the controls and their settings alone.
    resetAccumulators();
    updateDataReductionBanner();
    statusLabel->setText(tr("cleared"));
}

void MultiCorrelationTab::onGateElapsed() {
    engine_.closeGate();
    renderTrace();
}

void MultiCorrelationTab::updateDataReductionBanner() {
    if (!reductionBanner) return;
    const QString text = engine_.dataReductionText();
    // Empty text from the engine means there is no reduction to report, so the banner is hidden.
    if (text.isEmpty()) {
        reductionBanner->setVisible(false);
        return;
    }
    reductionBanner->setText(text);
    reductionBanner->setVisible(true);
}

// ---- offsets -------------------------------------------------------------------------------

void MultiCorrelationTab::autoRemoveOffsets() {
    std::array<double, 4> corrections{};
    QList<int> withoutPeak;
    // The estimate needs the histograms gathered so far and must come before onSettingsChanged,
    // which resets them. A failed estimate with no pairs listed means there is no data to use;
    // with pairs listed, none gave a clear enough peak. A successful one can still list pairs that
    // were left out.
    const bool estimated = engine_.estimateOffsetCorrections(corrections, &withoutPeak);
    QStringList unclear;
    for (const int p : withoutPeak) unclear << pairLabel(p);
    if (!estimated) {
        statusLabel->setText(unclear.isEmpty()
                                 ? tr("run correlation data before auto offset removal")
                                 : tr("no clear peak in %1: offsets unchanged").arg(unclear.join(QStringLiteral(", "))));
        return;
    }
    // The histograms were taken with the offsets in force, which are 0 while
    // offsets are off whatever the spin boxes hold.
    const std::array<qint64, 4> inForce = engine_.settings().offsetPs;
    {
        // Signals are held back here and in the loop below. Otherwise each step would run
        // onSettingsChanged, applying a half-updated set of offsets and resetting the data every
        // time.
        const QSignalBlocker block(offsetsEnabledCheck);
        offsetsEnabledCheck->setChecked(true);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const QSignalBlocker block(offsetSpins[i]);
        // The correction is in ns and adds to the offset in force, kept in ps. With 200 ps in
        // force and a correction of -1.25 ns, the field becomes 0.2 - 1.25 = -1.05 ns.
        offsetSpins[i]->setValue(static_cast<double>(inForce[i]) / 1000.0 + corrections[i]);
    }
    // Applies the four new offsets in one go. The status is written afterwards because this call
    // can set a gate status of its own while running.
    onSettingsChanged();
    QStringList parts;
    for (std::size_t i = 0; i < 4; ++i)
        parts << tr("Ch%1 %2 ns").arg(i + 1).arg(offsetSpins[i]->value(), 0, 'f', 3);
    QString status = tr("applied offsets: %1").arg(parts.join(QStringLiteral(", ")));
    if (!unclear.isEmpty())
        status += tr(" (no clear peak in %1, left out)").arg(unclear.join(QStringLiteral(", ")));
    statusLabel->setText(status);
}

// ---- configuration ---------------------------------------------------------------------------

namespace {

// The key names must match those that loadConfig looks up.
QJsonObject windowObject(double centre, double width) {
    QJsonObject o;
    o.insert(QStringLiteral("centerNs"), centre);
    o.insert(QStringLiteral("widthNs"), width);
    return o;
}

}  // namespace

// Values are saved in the units of the controls, ns and seconds, not in the engine's picoseconds,
// so loading passes through the same rounding and limits as typing. Arrays are stored by index,
// with pairWindows nested as pair, then window.
QJsonObject MultiCorrelationTab::saveConfig() const {
    QJsonObject o;
    QJsonArray pairs;
    for (QCheckBox* check : pairChecks) pairs.append(check->isChecked());
    o.insert(QStringLiteral("pairs"), pairs);
    o.insert(QStringLiteral("rangeNs"), rangeSpin->value());
    o.insert(QStringLiteral("binNs"), binSpin->value());
    o.insert(QStringLiteral("gateSec"), gateSpin->value());
    o.insert(QStringLiteral("traceHistorySec"), traceHistorySpin->value());
    o.insert(QStringLiteral("rateMode"), rateModeCombo->currentText());
    o.insert(QStringLiteral("splitMode"), splitModeCombo->currentText());
    QJsonArray windows;
    for (std::size_t w = 0; w < 2; ++w) windows.append(windowObject(allCenterSpins[w]->value(), allWidthSpins[w]->value()));
    o.insert(QStringLiteral("windows"), windows);
    QJsonArray pairWindows;
    for (std::size_t p = 0; p < 6; ++p) {
        QJsonArray both;
        for (std::size_t w = 0; w < 2; ++w) both.append(windowObject(centerSpins[p][w]->value(), widthSpins[p][w]->value()));
        pairWindows.append(both);
    }
    o.insert(QStringLiteral("pairWindows"), pairWindows);
    // The offset values are saved even when offsets are off, so they survive a round trip along
    // with the switch.
    o.insert(QStringLiteral("offsetsEnabled"), offsetsEnabledCheck->isChecked());
    QJsonArray offsets;
    for (QDoubleSpinBox* spin : offsetSpins) offsets.append(spin->value());
    o.insert(QStringLiteral("offsetsNs"), offsets);
    return o;
}

// A missing key leaves its control unchanged, so a partial configuration changes only what it
// names. Short arrays set just their leading entries, and surplus entries are ignored: a "pairs"
// list of three leaves pairs 3 to 5 as they were.
void MultiCorrelationTab::loadConfig(const QJsonObject& config) {
    const auto has = [&](const char* key) { return config.contains(QLatin1String(key)); };
    const auto value = [&](const char* key) { return config.value(QLatin1String(key)); };

    if (has("pairs")) {
        const QJsonArray pairs = value("pairs").toArray();
        for (qsizetype i = 0; i < std::min<qsizetype>(pairs.size(), 6); ++i)
            pairChecks[static_cast<std::size_t>(i)]->setChecked(pairs.at(i).toBool(false));
    }
    const std::pair<const char*, QDoubleSpinBox*> numbers[] = {
        {"rangeNs", rangeSpin}, {"binNs", binSpin}, {"gateSec", gateSpin}, {"traceHistorySec", traceHistorySpin}};
    // A value that is not a number reads as 0.0, and setValue then limits it to the control's
    // range: a text under "binNs" ends up as 0.004 ns.
    for (const auto& [key, spin] : numbers)
        if (has(key)) spin->setValue(value(key).toDouble(0.0));
    if (has("rateMode")) selectText(rateModeCombo, value("rateMode").toString());
    if (has("splitMode")) selectText(splitModeCombo, value("splitMode").toString());
    // A shared window is also copied to all six pairs, so a configuration without "pairWindows"
    // still sets every pair. This must come before "pairWindows", or it would overwrite the
    // individual values: an A centre of 2 reaches all pairs first, then pair 3 can replace its own
    // with 5.
    if (has("windows")) {
        const QJsonArray windows = value("windows").toArray();
        for (qsizetype w = 0; w < std::min<qsizetype>(windows.size(), 2); ++w) {
            const QJsonObject o = windows.at(w).toObject();
            const std::size_t wi = static_cast<std::size_t>(w);
            if (o.contains(QLatin1String("centerNs"))) {
                const double v = o.value(QLatin1String("centerNs")).toDouble(0.0);
                allCenterSpins[wi]->setValue(v);
                for (auto& pair : centerSpins) pair[wi]->setValue(v);
            }
            if (o.contains(QLatin1String("widthNs"))) {
                const double v = o.value(QLatin1String("widthNs")).toDouble(0.0);
                allWidthSpins[wi]->setValue(v);
                for (auto& pair : widthSpins) pair[wi]->setValue(v);
            }
        }
    }
    if (has("pairWindows")) {
        const QJsonArray pairs = value("pairWindows").toArray();
        for (qsizetype p = 0; p < std::min<qsizetype>(pairs.size(), 6); ++p) {
            const QJsonArray both = pairs.at(p).toArray();
            for (qsizetype w = 0; w < std::min<qsizetype>(both.size(), 2); ++w) {
                const QJsonObject o = both.at(w).toObject();
                const std::size_t pi = static_cast<std::size_t>(p), wi = static_cast<std::size_t>(w);
                // Centre and width are checked separately, so an entry that gives just one of them
                // keeps the shared or earlier value for the other.
                if (o.contains(QLatin1String("centerNs")))
                    centerSpins[pi][wi]->setValue(o.value(QLatin1String("centerNs")).toDouble(0.0));
                if (o.contains(QLatin1String("widthNs")))
                    widthSpins[pi][wi]->setValue(o.value(QLatin1String("widthNs")).toDouble(0.0));
            }
        }
    }
    if (has("offsetsEnabled")) offsetsEnabledCheck->setChecked(value("offsetsEnabled").toBool(false));
    if (has("offsetsNs")) {
        const QJsonArray offsets = value("offsetsNs").toArray();
        for (qsizetype i = 0; i < std::min<qsizetype>(offsets.size(), 4); ++i)
            offsetSpins[static_cast<std::size_t>(i)]->setValue(offsets.at(i).toDouble(0.0));
    }
    // Controls whose value changed have already signalled, but a configuration equal to the
    // current state signals nothing. This call makes loading apply the settings and reset the data
    // in either case.
    applySettings(true);
    renderHistogram();
    renderTrace();
}

}  // namespace qarn::zandrel::gui
