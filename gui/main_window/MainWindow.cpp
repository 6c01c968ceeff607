// The main window's frame: construction with every connection it makes,
// the workspace page, menus, tool bar and status bar, the rule that enables
// the menu actions, the texts that describe the acquisition source to the
// experiment tabs, and the start-up open.

#include "MainWindow.hpp"

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ElidingLabel.hpp"
#include "ExperimentTab.hpp"
#include "SetupPage.hpp"
#include "SplitView.hpp"

#include <QAction>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace qarn::zandrel::gui {

namespace {
const char* const kFlagState = "flagState";
}

// Keeps the status bar's warnings whole where the bar is short of room:
// the acquisition detail gives way first (it asks for no width), then the
// static flags, the last of them first, each down to a few letters and an
// ellipsis (the whole text their tool tip). Refits as the bar is resized or
// a label's text or visibility changes.
class StatusBarFitter : public QObject {
public:
    StatusBarFitter(QStatusBar* bar, QLabel* detail, const QList<QLabel*>& givers)
        : QObject(bar), bar_(bar), detail_(detail)
    {
        for (QLabel* label : givers)
            givers_ << label;
        bar->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == bar_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        int need = 0;
        int shown = 0;
        for (QLabel* label : bar_->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (label->isHidden() || label == detail_)
                continue;
            need += label->sizeHint().width();
            ++shown;
        }
        // The bar's margins, the spacing between its widgets and the size
        // grip, generously.
        int deficit = need + 24 + 8 * shown - bar_->width();
        for (QLabel* label : givers_) {
            if (!label)
                continue;
            const int full = label->sizeHint().width();
            const QFontMetrics fm = label->fontMetrics();
            const int frame = full - fm.horizontalAdvance(label->text());
            const int least = std::min(full, frame + fm.horizontalAdvance(label->text().left(4) + QChar(0x2026)) + 2);
            int width = full;
            if (deficit > 0 && !label->isHidden()) {
                const int take = std::min(deficit, full - least);
                width -= take;
                deficit -= take;
            }
            if (label->minimumWidth() != width || label->maximumWidth() != width)
                label->setFixedWidth(width);
        }
    }

    QStatusBar* bar_;
    QPointer<QLabel> detail_;
    QList<QPointer<QLabel>> givers_;
};

void setStatusFlag(QLabel* label, const QString& text, const QString& state)
{
    if (!label)
        return;
    label->setText(text);
    if (label->property(kFlagState).toString() == state)
        return;
    label->setProperty(kFlagState, state);
    // Property selectors are matched at polish time only.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(tr("QARN TDC"));
    resize(1220, 760);
    setMinimumSize(900, 600);
    setDockNestingEnabled(true);
    setDockOptions(QMainWindow::AllowNestedDocks | QMainWindow::AllowTabbedDocks | QMainWindow::GroupedDragging);

    controller = new DeviceController(this);
    loadReferenceClockSettings();
    controller->referenceClockSource = static_cast<qarn::timing::ReferenceClockSource>(referenceClockSource);
    controller->referenceSignal = static_cast<qarn::timing::ReferenceSignal>(referenceSignal);

    pageStack = new QStackedWidget(this);
    setupPage = new SetupPage(pageStack);
    buildWorkspace();
    pageStack->addWidget(setupPage);
    pageStack->addWidget(workspace);
    setCentralWidget(pageStack);

    buildMenus();
    buildToolbar();
    buildStatusBar();
    applyTheme(themeName);

    // The setup page is shown without menus.
    mainToolBar->hide();
    menuBar()->hide();

    connectController();

    clockPollTimer = new QTimer(this);
    clockPollTimer->setInterval(2000);
    connect(clockPollTimer, &QTimer::timeout, controller, &DeviceController::refreshClockStatus);

    loadStartupConfig();
    updateActionStates();

    // The first scan starts once the event loop runs.
    QTimer::singleShot(0, controller, &DeviceController::discoverDevices);
}

MainWindow::~MainWindow()
{
    // Teardown order. QWidget's destructor deletes the children only after
    // this destructor has destroyed the window's own members, and the
    // controller's destruction closes an open source and emits `closed`
    // (and its close waits for tasks whose hand-backs may be delivered).
    // Its handlers would then run on a half-destroyed window. So, while
    // the window is still whole: first cut every connection from the
    // controller (the window, the setup page and the tabs no longer hear
    // it), then delete it. The pages, tabs and timers go with QWidget.
    // The split view gives lent plots back to their tabs as it goes; that
    // reparents widgets, which needs the window whole, so it goes first.
    delete splitView;
    splitView = nullptr;
    if (controller) {
        controller->disconnect();
        if (clockPollTimer)
            clockPollTimer->stop();
        delete controller;
        controller = nullptr;
    }
}

void MainWindow::connectController()
{
    auto* c = controller;
    connect(setupPage, &SetupPage::refreshRequested, c, &DeviceController::discoverDevices);
    connect(setupPage, &SetupPage::connectRequested, this, &MainWindow::onConnectRequested);
    connect(setupPage, &SetupPage::relayConnectRequested, this, &MainWindow::onRelayConnectRequested);
    connect(setupPage, &SetupPage::usbCycleRequested, c, &DeviceController::cycleUsbDevice);
    connect(c, &DeviceController::discoveryStarted, setupPage, &SetupPage::setScanning);
    connect(c, &DeviceController::devicesDiscovered, setupPage, &SetupPage::setDevices);
    connect(c, &DeviceController::discoveryStarted, this, [this] {
        openFailureText.clear();
        keptSetupStatus.clear();
    });
    connect(c, &DeviceController::devicesDiscovered, this, [this] {
        if (!openFailureText.isEmpty())
            setupPage->setStatus(openFailureText);
        else if (!keptSetupStatus.isEmpty())
            setupPage->setStatus(std::exchange(keptSetupStatus, QString()));
    });
    connect(c, &DeviceController::usbCycleStarted, setupPage, &SetupPage::setUsbCycleStarted);
    connect(c, &DeviceController::usbCycleFinished, this, &MainWindow::onUsbCycleFinished);
    connect(c, &DeviceController::opened, this, &MainWindow::onDeviceOpened);
    connect(c, &DeviceController::openFailed, this, &MainWindow::onDeviceOpenFailed);
    connect(c, &DeviceController::closed, this, &MainWindow::onDeviceClosed);
    connect(c, &DeviceController::deviceDisconnected, this, &MainWindow::onDeviceDisconnected);
    connect(c, &DeviceController::calibrationStarted, this, &MainWindow::onCalibrationStarted);
    connect(c, &DeviceController::calibrationProgress, this, &MainWindow::onCalibrationProgress);
    connect(c, &DeviceController::calibrationUploadProgress, this, &MainWindow::onCalibrationUploadProgress);
    connect(c, &DeviceController::calibrationUploadStarted, this, &MainWindow::onCalibrationUploadStarted);
    connect(c, &DeviceController::calibrationUploadFinished, this, &MainWindow::onCalibrationUploadFinished);
    connect(c, &DeviceController::calibrationFinished, this, &MainWindow::onCalibrationFinished);
    connect(c, &DeviceController::calibrationLoaded, this, &MainWindow::onCalibrationLoaded);
    connect(c, &DeviceController::calibrationMissing, this, &MainWindow::onCalibrationMissing);
    connect(c, &DeviceController::calibrationRestoreFailed, this, &MainWindow::onCalibrationRestoreFailed);
    connect(c, &DeviceController::captureError, this, &MainWindow::onCaptureError);
    connect(c, &DeviceController::streamBreaks, this,
            [this](quint64 breaks, qint64 afterPs, quint64) { onStreamBreaks(breaks, afterPs); });
    connect(c, &DeviceController::relaySilent, this, &MainWindow::onRelaySilent);
    connect(c, &DeviceController::captureStopped, this, [this] { onRelaySilent(0); });
    connect(c, &DeviceController::closed, this, [this] { onRelaySilent(0); });
    connect(c, &DeviceController::captureStopped, this, &MainWindow::onCaptureStopped);
    connect(c, &DeviceController::recordingStatus, this, &MainWindow::onRecordingStatus);
    connect(c, &DeviceController::tagsBatch, this, &MainWindow::onTagsBatch);
    connect(c, &DeviceController::counterSample, this, &MainWindow::onCounterSample);
    connect(c, &DeviceController::coincidenceSample, this, &MainWindow::onCoincidenceSample);
    connect(c, &DeviceController::clockStatusChanged, this, &MainWindow::onClockStatusChanged);
}

void MainWindow::buildWorkspace()
{
    workspace = new QWidget(pageStack);
    auto* layout = new QVBoxLayout(workspace);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(8);

    experimentTabs = new DetachableTabWidget(workspace);
    experimentTabs->setObjectName(QStringLiteral("ExperimentTabs"));
    experimentTabs->setDocumentMode(false);
    experimentTabs->setMovable(true);
    experimentTabs->setTabsClosable(true);
    layout->addWidget(experimentTabs, 1);

    connect(experimentTabs, &DetachableTabWidget::addRequested, this, &MainWindow::onAddExperiment);
    connect(experimentTabs, &QTabWidget::currentChanged, this, &MainWindow::onCurrentTabChanged);
    connect(experimentTabs, &QTabWidget::tabCloseRequested, this, &MainWindow::requestCloseExperimentTab);
}

void MainWindow::onCurrentTabChanged(int index)
{
    if (!experimentTabs || index < 0 || index >= experimentTabs->count())
        return;
    auto* tab = qobject_cast<ExperimentTab*>(experimentTabs->widget(index));
    if (!tab)
        return;
    activeExperiment = tab;
    updateLogContext(tab);
    updateActionStates();
}

void MainWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    closeDeviceAction = file->addAction(tr("&Close device"));
    connect(closeDeviceAction, &QAction::triggered, this, &MainWindow::onCloseDevice);
    file->addSeparator();
    connect(file->addAction(tr("&Load configuration...")), &QAction::triggered, this, &MainWindow::onLoadConfig);
    file->addSeparator();
    connect(file->addAction(tr("Save &all...")), &QAction::triggered, this, &MainWindow::onSaveAll);
    connect(file->addAction(tr("Save &UI config...")), &QAction::triggered, this, &MainWindow::onSaveUiConfig);
    connect(file->addAction(tr("Save &experiment config...")), &QAction::triggered, this,
            &MainWindow::onSaveExperimentConfig);
    file->addSeparator();
    connect(file->addAction(tr("E&xit")), &QAction::triggered, this, &QWidget::close);

    QMenu* device = menuBar()->addMenu(tr("&Device"));
    calibrateAction = device->addAction(tr("&Calibrate..."));
    connect(calibrateAction, &QAction::triggered, this, &MainWindow::onCalibrate);
    clockSettingsAction = device->addAction(tr("Clock settings..."));
    connect(clockSettingsAction, &QAction::triggered, this, &MainWindow::onClockSettings);
    networkRelayAction = device->addAction(tr("Network relay..."));
    connect(networkRelayAction, &QAction::triggered, this, &MainWindow::onNetworkRelay);
    inputSettingsAction = device->addAction(tr("&Input settings..."));
    connect(inputSettingsAction, &QAction::triggered, this, &MainWindow::onInputSettings);
    device->addSeparator();
    developerSettingsAction = device->addAction(tr("De&veloper settings..."));
    developerSettingsAction->setToolTip(tr("TDL masks, calibration controls, and stream-format settings."));
    connect(developerSettingsAction, &QAction::triggered, this, &MainWindow::onDeveloperSettings);

    QMenu* experiments = menuBar()->addMenu(tr("&Experiments"));
    newExperimentAction = experiments->addAction(tr("&New experiment..."));
    connect(newExperimentAction, &QAction::triggered, this, &MainWindow::onAddExperiment);

    buildThemeMenu();
}

void MainWindow::buildToolbar()
{
    // Stays empty and hidden; every path that shows the menu bar keeps it so.
    mainToolBar = addToolBar(tr("Main"));
    mainToolBar->setObjectName(QStringLiteral("MainToolBar"));
    mainToolBar->setMovable(false);
    mainToolBar->setFloatable(false);
}

void MainWindow::buildStatusBar()
{
    connectionLabel = new QLabel(tr("Not connected"), this);
    // The static flags give way to a warning where the bar is short.
    calUploadFlag = new ElidingLabel(tr("Cal upload: -"), this);
    clockLockFlag = new ElidingLabel(tr("Clock lock: -"), this);
    clockOutFlag = new ElidingLabel(tr("Clock out: -"), this);
    acquisitionFlag = new QLabel(tr("Acquisition: idle"), this);
    // The detail gives way before the flags and a warning are cut.
    acquisitionDetailLabel = new ElidingLabel(tr("idle"), this);
    for (QLabel* flag : {calUploadFlag, clockLockFlag, clockOutFlag, acquisitionFlag}) {
        flag->setObjectName(QStringLiteral("StatusFlag"));
        setStatusFlag(flag, flag->text(), QStringLiteral("muted"));
    }
    // Shown only while a relay source is silent.
    relaySilenceLabel = new QLabel(this);
    relaySilenceLabel->setObjectName(QStringLiteral("StatusFlag"));  // styled as a warning flag
    relaySilenceLabel->setTextFormat(Qt::PlainText);
    setStatusFlag(relaySilenceLabel, QString(), QStringLiteral("warning"));
    relaySilenceLabel->hide();
    // Shown only while this instance publishes its stream to the network.
    relaySharingLabel = new QLabel(this);
    relaySharingLabel->setObjectName(QStringLiteral("StatusFlag"));
    relaySharingLabel->setTextFormat(Qt::PlainText);
    setStatusFlag(relaySharingLabel, QString(), QStringLiteral("active"));
    relaySharingLabel->hide();
    // The connection label shows the instrument's identity: plain text only.
    connectionLabel->setTextFormat(Qt::PlainText);
    // Without stretch: the bar draws a temporary message only in the room
    // left of its permanent widgets, which a stretching label would take.
    statusBar()->addPermanentWidget(relaySilenceLabel, 0);
    statusBar()->addPermanentWidget(relaySharingLabel, 0);
    statusBar()->addPermanentWidget(connectionLabel, 0);
    for (QLabel* label : {calUploadFlag, clockLockFlag, clockOutFlag, acquisitionFlag, acquisitionDetailLabel})
        statusBar()->addPermanentWidget(label, 0);
    new StatusBarFitter(statusBar(), acquisitionDetailLabel, {clockOutFlag, clockLockFlag, calUploadFlag});
    // A temporary message ("Loaded configuration from <path>") is drawn in
    // the room left of the permanent widgets: while one shows, the detail
    // gives up what the message needs; a message longer than the whole
    // room shows whole in the bar's tool tip.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& message) {
        if (message.isEmpty()) {
            acquisitionDetailLabel->setMaximumWidth(QWIDGETSIZE_MAX);
            statusBar()->setToolTip(QString());
            return;
        }
        int others = 0;
        for (QLabel* label : statusBar()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label != acquisitionDetailLabel && label->isVisible())
                others += label->sizeHint().width();
        // The bar's margins and the spacing between its widgets, generously.
        const int slack = 16 + 8 * static_cast<int>(statusBar()->findChildren<QLabel*>().size());
        const int room =
            statusBar()->width() - others - statusBar()->fontMetrics().horizontalAdvance(message) - slack;
        acquisitionDetailLabel->setMaximumWidth(std::max(0, room));
        statusBar()->setToolTip(room < 0 ? message : QString());
    });
}

void MainWindow::updateActionStates()
{
    const bool hardware = controller && controller->device != nullptr;
    const bool source = hardware || (controller && controller->relayEndpoint.has_value());
    const bool calibrating = controller && controller->calibrating.load();
    const bool idle = controller && !controller->capturing.load() && !calibrating;
    const auto enable = [](QAction* action, bool on) {
        if (action)
            action->setEnabled(on);
    };
    enable(closeDeviceAction, source && idle);
    for (QAction* action : {calibrateAction, clockSettingsAction, inputSettingsAction, developerSettingsAction})
        enable(action, hardware && idle);
    enable(networkRelayAction, source);
    enable(newExperimentAction, source && !calibrating);
}

void MainWindow::setAcquisitionIndicator(const QString& text, bool busy, const QString& state)
{
    acquisitionBusy = busy;
    setStatusFlag(acquisitionFlag, text, state);
}

QString MainWindow::signalModeText() const
{
    if (controller && controller->relayEndpoint)
        return QStringLiteral("network relay");
    return useInternalGenerator ? QStringLiteral("internal") : QStringLiteral("external");
}

QString MainWindow::currentStreamTransportText() const
{
    if (!controller)
        return {};
    if (controller->relayEndpoint)
        return tr("Network relay / Raw64");
    QString format;
    switch (controller->streamFormat) {
    case 1:
        format = tr("Delta32");
        break;
    case 2:
        format = tr("Raw64");
        break;
    default:
        format = tr("Packed delta (16 bit / 8 ps)");
        break;
    }
    return tr("%1 / %2").arg(tr("USB"), format);
}

double MainWindow::internalRateHz() const
{
    return 1000.0 * internalRateKHz;
}

void MainWindow::updateLogContext(ExperimentTab* tab) const
{
    if (!tab || !controller)
        return;
    tab->setLogContext(controller->deviceIdentity, controller->deviceSerial, signalModeText(),
                       currentStreamTransportText());
}

void MainWindow::setActiveExperiment(ExperimentTab* tab)
{
    if (!tab)
        return;
    activeExperiment = tab;
    updateLogContext(tab);
    updateActionStates();
}

void MainWindow::openStartupPort(const QString& port)
{
    const QString trimmed = port.trimmed();
    if (trimmed.isEmpty())
        return;
    pageStack->setCurrentIndex(0);
    mainToolBar->hide();
    menuBar()->hide();
    setupPage->setStatus(tr("Opening %1...").arg(trimmed));
    controller->skipCalibrationOnConnect = setupPage->skipCalibrationOnConnect();
    controller->referenceClockSource = static_cast<qarn::timing::ReferenceClockSource>(referenceClockSource);
    controller->referenceSignal = static_cast<qarn::timing::ReferenceSignal>(referenceSignal);
    // The open waits for a running scan to end; its result arrives as
    // opened or openFailed. A start-up port is not stored as the last one.
    controller->openPort(trimmed);
    if (controller->device)
        instrumentPort = trimmed;
}

}  // namespace qarn::zandrel::gui
