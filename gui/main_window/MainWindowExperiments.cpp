// Experiments in the main window: creating, adding and closing tabs,
// deciding which acquisition serves them (tag-stream experiments share one
// capture, a hardware measurement serves only the tab that started it, a
// start of another kind switches over), and routing the controller's
// batches and samples to them.

#include "MainWindow.hpp"

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "SplitView.hpp"
#include "Themes.hpp"
#include "TimeTagTab.hpp"


#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// Tabs no longer fed by the capture count nothing on its side.
void detachTallies(DeviceController* controller, const QList<QPointer<ExperimentTab>>& tabs)
{
    if (!controller)
        return;
    for (const QPointer<ExperimentTab>& entry : tabs)
        if (entry)
            controller->tallies.detach(entry->streamTally().get());
}

}  // namespace

ExperimentTab* MainWindow::createExperiment(const QString& type)
{
    return makeExperimentTab(type);
}

void MainWindow::addExperimentTab(ExperimentTab* tab)
{
    if (!tab || !experimentTabs)
        return;
    ++experimentCounter;
    const QString title = tr("%1 %2").arg(tab->experimentType(), QString::number(experimentCounter));
    // The tab keeps its title for the places that show it outside the tab
    // bar (the split view's panes).
    tab->setWindowTitle(title);
    connect(tab, &ExperimentTab::startRequested, this, [this, tab] { startExperiment(tab); });
    connect(tab, &ExperimentTab::pauseRequested, this, [this, tab] { pauseExperiment(tab); });
    connect(tab, &ExperimentTab::cancelRequested, this, [this, tab] { cancelExperiment(tab); });
    connect(tab, &ExperimentTab::restartRequested, this, [this, tab] { restartExperiment(tab); });
    connect(tab, &ExperimentTab::splitRequested, this, [this, tab] {
        if (!splitView)
            splitView = new SplitView(this);
        splitView->addExperiment(tab);
    });
    applyChartScheme(tab, paletteFor(themeName).name);
    updateLogContext(tab);
    experimentTabs->addTab(tab, title);
    experimentTabs->setCurrentWidget(tab);
    activeExperiment = tab;
    updateLogContext(tab);
    updateActionStates();
}

void MainWindow::onAddExperiment()
{
    // The configuration file holds at most this many: a tab beyond it could
    // not be saved at exit.
    if (experimentTabs && experimentTabs->count() >= kMaxExperiments) {
        QMessageBox::information(this, tr("New experiment"),
                                 tr("At most %1 experiments can be open at once. Close one before adding another.")
                                     .arg(kMaxExperiments));
        return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle(tr("New experiment"));
    dialog.resize(420, 310);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    for (const char* type : {"Counter", "Correlation", "Multi correlation", "Frequency", "Time tags"}) {
        auto* item = new QListWidgetItem(QString::fromLatin1(type), list);
        item->setData(Qt::UserRole, QString::fromLatin1(type));
    }
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, [&dialog](QListWidgetItem* item) {
        if (item && !item->data(Qt::UserRole).toString().isEmpty())
            dialog.accept();
    });
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QListWidgetItem* current = list->currentItem();
    const QString type = current ? current->data(Qt::UserRole).toString() : QString();
    if (type.isEmpty())
        return;
    if (ExperimentTab* tab = createExperiment(type)) {
        addExperimentTab(tab);
        updateActionStates();
    }
}


// ---- kinds ----------------------------------------------------------------

namespace {

// Paths and library texts reach this box; Qt would read markup in them.
void showCaptureError(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, MainWindow::tr("Capture error"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

enum class Kind { counter, coincidence, correlation, multiCorrelation, frequency, timeTags, other };

// In the order the kinds are checked: the first class the tab is of.
Kind kindOf(ExperimentTab* tab)
{
    if (dynamic_cast<CounterTab*>(tab))
        return Kind::counter;
    if (dynamic_cast<CoincidenceTab*>(tab))
        return Kind::coincidence;
    if (dynamic_cast<CorrelationTab*>(tab))
        return Kind::correlation;
    if (dynamic_cast<MultiCorrelationTab*>(tab))
        return Kind::multiCorrelation;
    if (dynamic_cast<FrequencyTab*>(tab))
        return Kind::frequency;
    if (dynamic_cast<TimeTagTab*>(tab))
        return Kind::timeTags;
    return Kind::other;
}

// The inputs a tab of a streaming kind wants from the stream (bit 0 =
// input 1); 0 counts as all four.
quint8 wantedInputs(ExperimentTab* tab)
{
    if (auto* counter = dynamic_cast<CounterTab*>(tab))
        return counter->channelMask() == 0 ? quint8(15) : quint8(counter->channelMask() & 15);
    return 15;
}

// "3, 4" for the inputs of a mask, labelled 1 to 4.
QString inputLabels(quint8 mask)
{
    QStringList out;
    for (int input = 0; input < 4; ++input)
        if (mask & (1u << input))
            out << QString::number(input + 1);
    return out.join(QStringLiteral(", "));
}

}  // namespace

QString MainWindow::experimentTitle(ExperimentTab* tab) const
{
    const int index = experimentTabs && tab ? experimentTabs->indexOf(tab) : -1;
    return index >= 0 ? experimentTabs->tabText(index) : tab ? tab->windowTitle() : QString();
}

QString MainWindow::switchReasonFor(ExperimentTab* tab) const
{
    // What the tab's start will run, as requiredTagStreaming and the start
    // below decide it.
    QString what = tr("the tag stream");
    if (controller && !controller->relayEndpoint.has_value() && !requiresTagStreaming(tab)) {
        if (kindOf(tab) == Kind::counter)
            what = tr("a hardware counter measurement");
        else if (kindOf(tab) == Kind::coincidence)
            what = tr("a hardware coincidence measurement");
    }
    return tr("the %1 tab started %2").arg(experimentTitle(tab), what);
}

ExperimentTab* MainWindow::experimentAt(int index) const
{
    if (!experimentTabs || index < 0 || index >= experimentTabs->count())
        return nullptr;
    return qobject_cast<ExperimentTab*>(experimentTabs->widget(index));
}

ExperimentTab* MainWindow::currentExperiment() const
{
    return experimentTabs ? experimentAt(experimentTabs->currentIndex()) : nullptr;
}

bool MainWindow::isTagStreamExperiment(ExperimentTab* tab) const
{
    return tab && kindOf(tab) != Kind::other;
}

bool MainWindow::requiresTagStreaming(ExperimentTab* tab) const
{
    if (!tab)
        return false;
    switch (kindOf(tab)) {
    case Kind::counter:
        return tab->timeTagRecordingEnabled() || static_cast<CounterTab*>(tab)->coincidenceEnabled();
    case Kind::coincidence:
        return tab->timeTagRecordingEnabled() || static_cast<CoincidenceTab*>(tab)->requiresTagStreaming();
    default:
        return true;
    }
}

UiTimeTagRecordingConfig MainWindow::timeTagRecordingFor(ExperimentTab* tab) const
{
    return tab ? tab->timeTagRecordingConfig() : UiTimeTagRecordingConfig{};
}

// ---- consumer list ------------------------------------------------------------
//
// Tab code runs inside every walk of the list (onTagsBatch, onStop,
// setRunningState), and anything reaching the window from there (a message
// box's nested event loop, a tab's own signal) may change the list. So each
// walk goes over a copy and skips an entry that died or left the list
// meanwhile.

void MainWindow::addRunningConsumer(ExperimentTab* tab)
{
    if (!tab || isRunningConsumer(tab))
        return;
    runningConsumers.append(QPointer<ExperimentTab>(tab));
    // The tab counts on the capture's side, over every tag, while it is fed.
    if (controller)
        controller->tallies.attach(tab->streamTally());
    tab->noteStreamBreaks(streamBreaks, streamLastBreakAfterPs);
}

void MainWindow::removeRunningConsumer(ExperimentTab* tab, bool notify)
{
    bool found = false;
    for (qsizetype i = runningConsumers.size() - 1; i >= 0; --i) {
        ExperimentTab* entry = runningConsumers.at(i);
        if (!entry || entry == tab) {
            found = found || (entry && entry == tab);
            runningConsumers.removeAt(i);
        }
    }
    if (found && controller)
        controller->tallies.detach(tab->streamTally().get());
    if (acquisitionTab == tab || (!acquisitionTab && !tab))
        acquisitionTab = firstRunningConsumer();
    // A tab that leaves the stream ends its recording; the capture goes on.
    if (found || !tab)
        endRecordingsOf(tab);
    if (notify && found && tab) {
        QPointer<ExperimentTab> guard(tab);
        tab->onStop();
        if (guard)
            guard->setRunningState(false);
    }
}

void MainWindow::clearRunningConsumers(bool notify)
{
    const QList<QPointer<ExperimentTab>> taken = std::exchange(runningConsumers, {});
    detachTallies(controller, taken);
    // No tab is fed any more: none records either.
    for (auto it = recordingTabs.cbegin(); it != recordingTabs.cend(); ++it)
        if (acquisitionCalls.endRecording)
            acquisitionCalls.endRecording(it.key());
        else if (controller)
            controller->endRecording(it.key());
    if (!notify)
        return;
    for (const QPointer<ExperimentTab>& entry : taken) {
        // Skip the dead and any tab started again by code run meanwhile.
        if (!entry || isRunningConsumer(entry))
            continue;
        entry->onStop();
        if (entry)
            entry->setRunningState(false);
    }
}

bool MainWindow::isRunningConsumer(ExperimentTab* tab) const
{
    if (!tab)
        return false;
    for (const QPointer<ExperimentTab>& entry : runningConsumers)
        if (entry && entry == tab)
            return true;
    return false;
}

int MainWindow::runningConsumerCount() const
{
    int count = 0;
    for (const QPointer<ExperimentTab>& entry : runningConsumers)
        if (entry)
            ++count;
    return count;
}

ExperimentTab* MainWindow::firstRunningConsumer() const
{
    for (const QPointer<ExperimentTab>& entry : runningConsumers)
        if (entry)
            return entry;
    return nullptr;
}

// ---- closing --------------------------------------------------------------------

void MainWindow::requestCloseExperimentTab(int index)
{
    ExperimentTab* tab = experimentAt(index);
    if (!tab)
        return;
    bool records = false;
    for (auto it = recordingTabs.cbegin(); it != recordingTabs.cend(); ++it)
        records = records || it.value() == tab;
    if (records) {
        QMessageBox box(QMessageBox::Question, tr("Close the experiment?"),
                        tr("%1 is recording time tags. Closing it ends its recording.").arg(experimentTitle(tab)),
                        QMessageBox::Cancel, this);
        box.setTextFormat(Qt::PlainText);
        QPushButton* close = box.addButton(tr("Close"), QMessageBox::AcceptRole);
        box.setDefaultButton(QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        const QPointer<ExperimentTab> guard(tab);
        box.exec();
        if (box.clickedButton() != close || !guard)
            return;
        // The box's loop may have moved the tab.
        index = experimentTabs->indexOf(guard.data());
    }
    closeExperimentTab(index);
}

void MainWindow::closeExperimentTab(int index)
{
    ExperimentTab* tab = experimentAt(index);
    if (!tab)
        return;
    if (isRunningConsumer(tab)) {
        removeRunningConsumer(tab, false);
        if (controller && controller->capturing.load() && runningConsumerCount() == 0)
            callStopCapture();
    }
    if (activeExperiment == tab)
        activeExperiment = nullptr;
    experimentTabs->removeTab(index);
    delete tab;
    updateActionStates();
}

void MainWindow::closeAllExperiments()
{
    if (experimentTabs) {
        while (experimentTabs->count() > 0) {
            QWidget* page = experimentTabs->widget(0);
            experimentTabs->removeTab(0);
            delete page;
        }
    }
    activeExperiment = nullptr;
    acquisitionTab = nullptr;
    // A consumer that survives here lives in a dock pane: nothing feeds it
    // any more, so it is told to stop rather than left showing running.
    clearRunningConsumers(true);
    pausedTab = nullptr;
    queuedStartTab = nullptr;
    stopPending = false;
    acquisitionBusy = false;
}

void MainWindow::stopExperimentsForClosedSource()
{
    const QList<QPointer<ExperimentTab>> stopped = std::exchange(runningConsumers, {});
    detachTallies(controller, stopped);
    acquisitionTab = nullptr;
    pausedTab = nullptr;
    queuedStartTab = nullptr;
    switchReason.clear();
    stopPending = false;
    acquisitionBusy = false;
    // The capture's recordings were closed with it; their end statuses are
    // still on their way to the tabs (recordingTabs routes them).
    for (const QPointer<ExperimentTab>& entry : stopped) {
        if (!entry)
            continue;
        entry->onStop();
        if (entry)
            entry->setRunningState(false);
        if (entry)
            entry->noteStoppedBy(tr("instrument disconnected"));
    }
    if (!activeExperiment)
        activeExperiment = currentExperiment();
}

// ---- controller calls --------------------------------------------------------------

void MainWindow::callStartCapture(const QString& signalMode, double internalRateHz, int batchTags,
                                  quint8 channelMask, int maxTagsPerSecond,
                                  const UiTimeTagRecordingConfig& recording)
{
    streamMask = channelMask == 0 ? quint8(15) : quint8(channelMask & 15);
    streamRecording = !recording.path.isEmpty();
    streamBreaks = 0;
    streamLastBreakAfterPs = 0;
    pendingBreakPlaces.clear();
    for (const QPointer<ExperimentTab>& entry : QList<QPointer<ExperimentTab>>(runningConsumers))
        if (entry)
            entry->noteStreamBreaks(0, 0);
    if (acquisitionCalls.startCapture)
        acquisitionCalls.startCapture(signalMode, internalRateHz, batchTags, channelMask, maxTagsPerSecond,
                                      recording);
    else if (controller)
        controller->startCapture(signalMode, internalRateHz, batchTags, channelMask, maxTagsPerSecond, recording);
}

UiTimeTagRecordingConfig MainWindow::recordingRequestFor(ExperimentTab* tab)
{
    UiTimeTagRecordingConfig recording = timeTagRecordingFor(tab);
    if (recording.path.isEmpty())
        return recording;
    recording.id = ++lastRecordingId;
    recordingTabs.insert(recording.id, QPointer<ExperimentTab>(tab));
    return recording;
}

void MainWindow::endRecordingsOf(ExperimentTab* tab)
{
    for (auto it = recordingTabs.cbegin(); it != recordingTabs.cend(); ++it) {
        if (it.value() && it.value() != tab)
            continue;
        if (acquisitionCalls.endRecording)
            acquisitionCalls.endRecording(it.key());
        else if (controller)
            controller->endRecording(it.key());
    }
}

void MainWindow::onRecordingStatus(const UiRecordingStatus& status)
{
    const QPointer<ExperimentTab> tab = recordingTabs.value(status.id);
    if (status.state != UiRecordingStatus::Running)
        recordingTabs.remove(status.id);
    if (!tab)
        return;
    if (auto* timeTags = qobject_cast<TimeTagTab*>(tab.data())) {
        timeTags->showRecordingStatus(status);
    } else if (status.state == UiRecordingStatus::Failed) {
        // Tabs of the other kinds show no recording line: the bar says it.
        const int index = experimentTabs ? experimentTabs->indexOf(tab) : -1;
        const QString title = index >= 0 ? experimentTabs->tabText(index) : tab->windowTitle();
        statusBar()->showMessage(tr("%1: time-tag recording failed: %2").arg(title, status.message));
    }
}

void MainWindow::callStopCapture()
{
    if (acquisitionCalls.stopCapture)
        acquisitionCalls.stopCapture();
    else if (controller)
        controller->stopCapture();
}

// ---- starting, pausing, stopping ----------------------------------------------------

void MainWindow::startOrResume(ExperimentTab* tab)
{
    if (pausedTab && pausedTab == tab)
        tab->onResume();
    else
        tab->onStart();
}

void MainWindow::reportJoinLimits(ExperimentTab* tab)
{
    // A joining tab takes the running capture as it is: inputs outside the
    // capture's mask get no tags (its recording, if any, holds the stream's
    // inputs from the join on).
    const QString title = experimentTabs && experimentTabs->indexOf(tab) >= 0
                              ? experimentTabs->tabText(experimentTabs->indexOf(tab))
                              : tab->windowTitle();
    const quint8 missing = wantedInputs(tab) & quint8(~streamMask & 15);
    if (missing != 0)
        statusBar()->showMessage(
            tr("%1 joined the running stream; inputs %2 are not in it").arg(title, inputLabels(missing)));
}

void MainWindow::startExperiment(ExperimentTab* tab)
{
    if (!tab || !controller || (!controller->device && !controller->relayEndpoint))
        return;
    if (controller->closePending()) {
        // The source is on its way out (its tasks are ending); its `closed`
        // stops the tabs. Refused as the controller refuses such a start.
        showCaptureError(this, DeviceController::closePendingText());
        return;
    }
    const QString signal = signalModeText();
    const QString transport = currentStreamTransportText();

    if (controller->capturing.load()) {
        if (acquisitionBusy && isTagStreamExperiment(tab)) {
            // Join the running stream with its settings as they are.
            activeExperiment = tab;
            updateLogContext(tab);
            updateActionStates();
            updateLogContext(tab);
            if (!isRunningConsumer(tab)) {
                const bool resume = pausedTab && pausedTab == tab;
                if (auto* coincidence = dynamic_cast<CoincidenceTab*>(tab))
                    coincidence->hardwareAcquisition = false;
                QPointer<ExperimentTab> guard(tab);
                tab->setRunningState(true);
                if (resume)
                    tab->onResume();
                else
                    tab->onStart();
                if (resume && pausedTab == tab)
                    pausedTab = nullptr;
                if (!guard)
                    return;
                addRunningConsumer(tab);
                // Its own recording of the shared stream, from now on.
                const UiTimeTagRecordingConfig recording = recordingRequestFor(tab);
                if (!recording.path.isEmpty()) {
                    if (acquisitionCalls.addRecording)
                        acquisitionCalls.addRecording(recording);
                    else
                        controller->addRecording(recording);
                }
                if (!guard)
                    return;
                reportJoinLimits(tab);
            }
            acquisitionDetailLabel->setText(tr("shared stream (%1, %2)").arg(signal, transport));
            updateActionStates();
            return;
        }
        if (stopPending) {
            queuedStartTab = tab;
            if (!switchReason.isEmpty())
                switchReason = switchReasonFor(tab);
            acquisitionDetailLabel->setText(tr("stopping, queued start"));
            updateActionStates();
            return;
        }
        // Switch: stop the running acquisition; the tab starts at captureStopped.
        // The tabs it served are told why they stopped.
        stopPending = true;
        queuedStartTab = tab;
        switchReason = switchReasonFor(tab);
        acquisitionDetailLabel->setText(tr("switching acquisition"));
        setStatusFlag(acquisitionFlag, tr("Acquisition: switching"), QStringLiteral("active"));
        callStopCapture();
        updateActionStates();
        return;
    }

    // Nothing runs: start. What a refused start must put back.
    const QString flagTextBefore = acquisitionFlag->text();
    const QString flagStateBefore = acquisitionFlag->property("flagState").toString();
    const QString detailBefore = acquisitionDetailLabel->text();
    const bool busyBefore = acquisitionBusy;
    const QPointer<ExperimentTab> acquisitionTabBefore = acquisitionTab;
    const QPointer<ExperimentTab> pausedTabBefore = pausedTab;

    stopPending = false;
    const bool streaming = controller->relayEndpoint.has_value() || requiresTagStreaming(tab);
    const Kind kind = kindOf(tab);
    if (kind == Kind::coincidence)
        static_cast<CoincidenceTab*>(tab)->hardwareAcquisition = !streaming;

    activeExperiment = tab;
    updateLogContext(tab);
    updateActionStates();
    updateLogContext(tab);
    acquisitionTab = tab;
    // Nothing runs, so no entry is still fed; one left over is told so.
    for (const QPointer<ExperimentTab>& entry : std::exchange(runningConsumers, {})) {
        if (entry && entry != tab && controller)
            controller->tallies.detach(entry->streamTally().get());
        if (entry && entry != tab) {
            entry->onStop();
            if (entry)
                entry->setRunningState(false);
        }
    }
    // The last capture's stream breaks are not this acquisition's (a
    // hardware measurement has no stream that could break).
    streamBreaks = 0;
    streamLastBreakAfterPs = 0;
    addRunningConsumer(tab);
    QPointer<ExperimentTab> guard(tab);
    tab->setRunningState(true);
    const bool resume = pausedTab && pausedTab == tab;
    pausedTab = nullptr;
    if (resume)
        tab->onResume();
    else
        tab->onStart();
    if (!guard)
        return;

    const double rate = 1000.0 * internalRateKHz;
    const UiTimeTagRecordingConfig recording = recordingRequestFor(tab);

    startCallRunning = true;
    startRefused = false;
    startRefusal.clear();
    QString detail;
    QString flagText = tr("Acquisition: tag stream");
    QString flagState = QStringLiteral("active");
    bool busy = true;
    switch (kind) {
    case Kind::counter: {
        auto* counter = static_cast<CounterTab*>(tab);
        if (streaming) {
            callStartCapture(signal, rate, 65536, counter->channelMask(), 16000000, recording);
            detail = tr("counter + coincidence (%1, %2)").arg(signal, transport);
        } else {
            const double gate = counter->gateSeconds();
            if (acquisitionCalls.startCounterMeasurements)
                acquisitionCalls.startCounterMeasurements(gate, useInternalGenerator, rate);
            else
                controller->startCounterMeasurements(gate, useInternalGenerator, rate);
            detail = tr("counter (%1, hardware)").arg(signal);
            flagText = tr("Acquisition: hardware counter");
            flagState = QStringLiteral("good");
            busy = false;
        }
        break;
    }
    case Kind::coincidence: {
        auto* coincidence = static_cast<CoincidenceTab*>(tab);
        if (streaming) {
            callStartCapture(signal, rate, 65536, 15, 16000000, recording);
            detail = tr("coincidence (%1, %2)").arg(signal, transport);
        } else {
            UiCoincidenceConfig config;
            config.gateSeconds = coincidence->gateSeconds();
            const QList<qint64> windows = coincidence->pairWindowPs();
            for (int i = 0; i < 6 && i < windows.size(); ++i)
                config.pairWindowPs[i] = windows.at(i);
            const QList<qint64> offsets = coincidence->offsetPs();
            for (int i = 0; i < 4 && i < offsets.size(); ++i)
                config.offsetPs[i] = offsets.at(i);
            config.channelMask = 15;
            if (acquisitionCalls.startCoincidenceMeasurements)
                acquisitionCalls.startCoincidenceMeasurements(config, useInternalGenerator, rate);
            else
                controller->startCoincidenceMeasurements(config, useInternalGenerator, rate);
            detail = tr("coincidence (%1, hardware)").arg(signal);
            flagText = tr("Acquisition: hardware coincidence");
            flagState = QStringLiteral("good");
            busy = false;
        }
        break;
    }
    case Kind::correlation:
        callStartCapture(signal, rate, 65536, static_cast<CorrelationTab*>(tab)->channelMask(), 16000000,
                         recording);
        detail = tr("correlation (%1, %2)").arg(signal, transport);
        break;
    case Kind::multiCorrelation:
        callStartCapture(signal, rate, 65536, 15, 16000000, recording);
        detail = tr("multi correlation (%1, %2)").arg(signal, transport);
        break;
    case Kind::frequency:
        callStartCapture(signal, rate, 65536, 15, 1000000, recording);
        detail = tr("frequency (%1, %2)").arg(signal, transport);
        break;
    case Kind::timeTags:
        callStartCapture(signal, rate, 65536, 15, 1000000, recording);
        detail = tr("time tags (%1, %2)").arg(signal, transport);
        break;
    default:
        callStartCapture(signal, 100000.0, 4096, 15, 200000, recording);
        detail = tr("streaming (%1, %2)").arg(signal, transport);
        break;
    }
    startCallRunning = false;

    if (startRefused && !controller->capturing.load()) {
        // The controller refused at once (no source, a calibration running):
        // no captureStopped follows, so the start is undone here and the
        // window is as it was before; then the refusal is shown.
        const QString message = std::exchange(startRefusal, QString());
        startRefused = false;
        recordingTabs.remove(recording.id);
        runningConsumers.removeIf([&](const QPointer<ExperimentTab>& e) { return !e || e == tab; });
        acquisitionTab = acquisitionTabBefore;
        pausedTab = pausedTabBefore;
        acquisitionBusy = busyBefore;
        setStatusFlag(acquisitionFlag, flagTextBefore, flagStateBefore);
        acquisitionDetailLabel->setText(detailBefore);
        if (guard)
            guard->onStop();
        if (guard)
            guard->setRunningState(false);
        updateActionStates();
        showCaptureError(this, message);
        return;
    }
    acquisitionDetailLabel->setText(detail);
    setAcquisitionIndicator(flagText, busy, flagState);
    updateActionStates();
    if (std::exchange(startRefused, false)) {
        // An error during a start that still runs: its captureStopped
        // follows and cleans up; the message is shown now.
        showCaptureError(this, std::exchange(startRefusal, QString()));
    }
}

void MainWindow::stopAcquisitionFor(ExperimentTab* tab)
{
    // `tab` is the only consumer: stop the acquisition; its onStop() comes
    // with captureStopped.
    stopPending = true;
    tab->setRunningState(false);
    acquisitionDetailLabel->setText(tr("stopping"));
    callStopCapture();
    updateActionStates();
}

void MainWindow::pauseExperiment(ExperimentTab* tab)
{
    if (!tab || !controller || !controller->capturing.load() || !isRunningConsumer(tab))
        return;
    pausedTab = tab;
    if (runningConsumerCount() > 1) {
        removeRunningConsumer(tab, true);
        acquisitionDetailLabel->setText(tr("shared stream (%1, %2)").arg(signalModeText(), currentStreamTransportText()));
        updateActionStates();
        return;
    }
    stopAcquisitionFor(tab);
}

void MainWindow::cancelExperiment(ExperimentTab* tab)
{
    if (!tab)
        return;
    pausedTab = nullptr;
    if (queuedStartTab && queuedStartTab == tab) {
        // Stop on the tab waiting for the running acquisition to stop: it
        // no longer starts when the controller reports the stop.
        queuedStartTab = nullptr;
        switchReason.clear();
        acquisitionDetailLabel->setText(tr("stopping"));
    }
    if (controller && controller->capturing.load() && isRunningConsumer(tab)) {
        if (runningConsumerCount() > 1) {
            removeRunningConsumer(tab, true);
            acquisitionDetailLabel->setText(
                tr("shared stream (%1, %2)").arg(signalModeText(), currentStreamTransportText()));
            updateActionStates();
            return;
        }
        stopAcquisitionFor(tab);
        return;
    }
    tab->setRunningState(false);
    updateActionStates();
}

void MainWindow::restartExperiment(ExperimentTab* tab)
{
    if (!tab)
        return;
    pausedTab = nullptr;
    QPointer<ExperimentTab> guard(tab);
    tab->resetMeasurement();
    if (!guard)
        return;
    if (controller && controller->capturing.load() && isRunningConsumer(tab)) {
        statusBar()->showMessage(tr("Measurement reset."), 1500);
        updateActionStates();
        return;
    }
    startExperiment(tab);
}

// ---- the controller's results ------------------------------------------------------

void MainWindow::onCaptureError(QString message)
{
    if (startCallRunning) {
        // The refusal of the start call under way: shown once it is undone.
        startRefused = true;
        startRefusal = message;
        return;
    }
    showCaptureError(this, message);
}

void MainWindow::onStreamBreaks(quint64 breaks, qint64 lastBreakAfterPs)
{
    // The capture reports a break before any batch holding a tag decoded
    // after it. Breaks that came between two reports share the latest place.
    if (breaks > streamBreaks)
        pendingBreakPlaces.append(lastBreakAfterPs);
    streamBreaks = breaks;
    streamLastBreakAfterPs = lastBreakAfterPs;
    // Tab code may change the list (see above): a copy is walked.
    for (const QPointer<ExperimentTab>& entry : QList<QPointer<ExperimentTab>>(runningConsumers))
        if (entry && isRunningConsumer(entry))
            entry->noteStreamBreaks(breaks, lastBreakAfterPs);
}

void MainWindow::onCaptureStopped()
{
    stopPending = false;
    // Every recording of the capture has reported its end by now.
    recordingTabs.clear();
    // The window is idle before any tab code runs, so a start made from
    // inside that code (a nested event loop) is not undone afterwards.
    const QList<QPointer<ExperimentTab>> stopped = std::exchange(runningConsumers, {});
    detachTallies(controller, stopped);
    const QString reason = std::exchange(switchReason, QString());
    acquisitionTab = nullptr;
    acquisitionDetailLabel->setText(tr("idle"));
    setAcquisitionIndicator(tr("Acquisition: idle"), false, QStringLiteral("muted"));
    for (const QPointer<ExperimentTab>& entry : stopped) {
        if (!entry || isRunningConsumer(entry))
            continue;
        entry->onStop();
        if (entry)
            entry->setRunningState(false);
        // Stopped for another tab's start, not by its own Stop.
        if (entry && !reason.isEmpty() && entry != queuedStartTab)
            entry->noteStoppedBy(reason);
    }
    // A relay source has no clock of its own: its flags keep "remote source".
    const bool relaySource = controller && !controller->device && controller->relayEndpoint.has_value();
    if (!relaySource && acquisitionCalls.refreshClockStatus)
        acquisitionCalls.refreshClockStatus();
    else if (!relaySource && controller)
        controller->refreshClockStatus();
    if (queuedStartTab) {
        ExperimentTab* next = queuedStartTab;
        queuedStartTab = nullptr;
        startExperiment(next);
    } else {
        updateActionStates();
    }
}

void MainWindow::onTagsBatch(QList<UiTimeTag> batch)
{
    markStreamBreaks(batch, pendingBreakPlaces);
    const QList<QPointer<ExperimentTab>> consumers = runningConsumers;
    runningConsumers.removeIf([](const QPointer<ExperimentTab>& e) { return e.isNull(); });
    for (qsizetype i = consumers.size() - 1; i >= 0; --i) {
        ExperimentTab* tab = consumers.at(i);
        if (tab && isRunningConsumer(tab))
            tab->onTagsBatch(batch);
    }
}

void MainWindow::markStreamBreaks(QList<UiTimeTag>& batch, QList<qint64>& places)
{
    // The first tag past a break's place is the first decoded after it:
    // the tabs leave the time from the tag before to it out of their time.
    for (qsizetype p = 0; p < places.size();) {
        const qint64 place = places.at(p);
        const auto at = std::find_if(batch.cbegin(), batch.cend(),
                                     [place](const UiTimeTag& tag) { return tag.timePs > place; });
        if (at == batch.cend()) {
            ++p;  // its tags are still to come
            continue;
        }
        batch[at - batch.cbegin()].streamBreakBefore = true;
        places.removeAt(p);
    }
}

void MainWindow::onCounterSample(UiCounterSample sample)
{
    if (auto* counter = dynamic_cast<CounterTab*>(acquisitionTab.data()))
        counter->onCounterSample(sample);
}

void MainWindow::onCoincidenceSample(UiCoincidenceSample sample)
{
    if (auto* coincidence = dynamic_cast<CoincidenceTab*>(acquisitionTab.data()))
        coincidence->onCoincidenceSample(sample);
}

}  // namespace qarn::zandrel::gui
