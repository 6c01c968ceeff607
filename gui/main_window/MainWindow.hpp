#pragma once
// The desktop program's only top-level window. It owns the device
// controller, the setup page, the experiment tab widget with its tabs, the
// menus, the status-bar flags and the clock poll timer, decides which
// acquisition serves which experiment and routes the controller's results
// to the tabs. The tabs and the setup page never call the controller: their
// requests come here. GUI thread only.
//
// The class is implemented in several files, one per concern:
//   MainWindow.cpp            frame: construction, menus, status bar, actions
//   MainWindowThemes.cpp      View > Theme and the application style
//   MainWindowConnection.cpp  opening and closing a source, clock and inputs
//   MainWindowExperiments.cpp creating, starting and feeding experiments
//   MainWindowConfig.cpp      configuration file and exit
//   MainWindowCalibration.cpp calibration, developer settings, relay, split view

#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "ConfigFile.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/reference_clock.hpp>

#include <functional>

class QAction;
class QActionGroup;
class QCloseEvent;
class QLabel;
class QMessageBox;
class QProgressDialog;
class QStackedWidget;
class QTimer;
class QToolBar;

namespace qarn::zandrel::gui {

class DetachableTabWidget;
class DeviceController;
class ExperimentTab;
class SetupPage;
class SplitView;
struct MainWindowTestAccess;

// Sets a status flag's text and, when it differs from the current one, its
// state ("good", "active", "warning", "bad", "muted"); only a state change
// re-polishes the label so the style sheet's rule for the state applies.
// A null label is ignored.
void setStatusFlag(QLabel* label, const QString& text, const QString& state);

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    // Disconnects and deletes the controller while the window is still
    // whole (see the definition), then lets QWidget delete the rest.
    ~MainWindow() override;

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Opens the port named on the command line; a blank port does nothing.
    void openStartupPort(const QString& port);

    // Marks in `batch` the first tag past each break place of `places` (the
    // newest time before a stream break) with streamBreakBefore, and takes
    // those places out; places past every tag of the batch stay.
    static void markStreamBreaks(QList<UiTimeTag>& batch, QList<qint64>& places);

    // ---- the acquisition source as the experiment tabs see it -----------
    // "network relay", "internal" or "external" (never translated: also the
    // capture's signal mode).
    QString signalModeText() const;
    QString currentStreamTransportText() const;
    // The internal generator's rate in Hz.
    double internalRateHz() const;
    void updateLogContext(ExperimentTab* tab) const;

    void updateActionStates();
    void setAcquisitionIndicator(const QString& text, bool busy, const QString& state);
    void setActiveExperiment(ExperimentTab* tab);

    // ---- themes ----------------------------------------------------------
    void applyTheme(const QString& themeName);
    void applyStyle();
    // Gives every chart of `tab` the colour scheme `scheme`.
    void applyChartScheme(ExperimentTab* tab, const QString& scheme);

    // ---- experiments -----------------------------------------------------
    // A new tab without parent of the kind named exactly by `type`, or null.
    ExperimentTab* createExperiment(const QString& type);
    void addExperimentTab(ExperimentTab* tab);
    void closeExperimentTab(int index);
    void closeAllExperiments();
    // The source closed (File > Close device, a pulled cable, a reconnect):
    // the tabs stay with their data and settings; those that ran are
    // stopped and say "stopped: instrument disconnected", to be started
    // again once a source is open.
    void stopExperimentsForClosedSource();
    void startExperiment(ExperimentTab* tab);
    void pauseExperiment(ExperimentTab* tab);
    void cancelExperiment(ExperimentTab* tab);
    void restartExperiment(ExperimentTab* tab);
    // The experiment tab at an index of the tab widget (or the current one);
    // null for a bad index or a page that is no experiment.
    ExperimentTab* experimentAt(int index) const;
    ExperimentTab* currentExperiment() const;
    // True for every tab of the six kinds: it may join a running tag stream.
    bool isTagStreamExperiment(ExperimentTab* tab) const;
    // The tab's start needs the time-tag stream (false for a null tab).
    bool requiresTagStreaming(ExperimentTab* tab) const;
    UiTimeTagRecordingConfig timeTagRecordingFor(ExperimentTab* tab) const;

    // ---- the experiments fed by the running acquisition ------------------
    void addRunningConsumer(ExperimentTab* tab);
    // With `notify` a live matching entry gets onStop() and
    // setRunningState(false) before it leaves the list.
    void removeRunningConsumer(ExperimentTab* tab, bool notify);
    void clearRunningConsumers(bool notify);
    bool isRunningConsumer(ExperimentTab* tab) const;
    int runningConsumerCount() const;
    ExperimentTab* firstRunningConsumer() const;

    // The controller operations the orchestration calls. Empty members call
    // the controller; tests put recorders in their place.
    struct AcquisitionCalls {
        std::function<void(const QString& signalMode, double internalRateHz, int batchTags, quint8 channelMask,
                           int maxTagsPerSecond, const UiTimeTagRecordingConfig& recording)>
            startCapture;
        std::function<void(double periodSeconds, bool internalSource, double internalRateHz)>
            startCounterMeasurements;
        std::function<void(const UiCoincidenceConfig& config, bool internalSource, double internalRateHz)>
            startCoincidenceMeasurements;
        std::function<void()> stopCapture;
        std::function<void()> refreshClockStatus;
        std::function<bool(const UiTimeTagRecordingConfig& recording)> addRecording;
        std::function<void(quint64 id)> endRecording;
    };
    void setAcquisitionCalls(AcquisitionCalls calls) { acquisitionCalls = std::move(calls); }

    // ---- configuration ---------------------------------------------------
    QString defaultConfigPath() const;
    QJsonObject collectUiConfig() const;
    QJsonArray collectExperimentsConfig() const;
    void applyUiConfig(const QJsonObject& ui);
    // Replaces the open experiments by those of the array; a running
    // acquisition is stopped first.
    void applyExperimentsConfig(const QJsonArray& experiments);
    // Bounds of a configuration file the program reads; it writes none
    // beyond them, and opens no more experiment tabs than it can save.
    static constexpr qint64 kMaxConfigBytes = configfile::kMaxBytes;
    static constexpr int kMaxExperiments = configfile::kMaxExperiments;
    // True when the file was written and committed; a failed save leaves
    // an earlier file as it was. A document beyond the bounds is not
    // written (false), so the next start never meets a file it refuses.
    bool saveConfigFile(const QString& path, bool includeUi, bool includeExperiments);
    // Writes `root` as saveConfigFile does (same bounds, same safe replace).
    bool writeConfigFile(const QString& path, const QJsonObject& root);
    // True when the file was read and its top level is a JSON object within
    // the bounds; a refused file changes nothing, and `why` (when given)
    // then says why in words for the user.
    bool loadConfigFile(const QString& path, QString* why = nullptr);
    // The start-up load of "last_config.json". A file there that is refused
    // is moved aside to "last_config.json.refused" (replacing an older one),
    // so the exit's save cannot overwrite it, and the user is told once.
    void loadStartupConfig();

protected:
    void closeEvent(QCloseEvent* event) override;

public slots:
    void onCloseDevice();
    void onCalibrate();
    void onInputSettings();
    void onClockSettings();
    void onNetworkRelay();
    void onDeveloperSettings();
    void onAddExperiment();
    void onDeviceOpened(QString identity);
    void onDeviceOpenFailed(QString message);
    void onCalibrationStarted();
    void onCalibrationFinished(bool ok, QString message);
    void onCaptureError(QString message);
    void onStreamBreaks(quint64 breaks, qint64 lastBreakAfterPs);
    // A relay source silent for `seconds` (0: data flows again): a notice
    // in the status bar, never a dialog.
    void onRelaySilent(int seconds);
    // The status bar's sharing flag from the relay server's numbers: shown
    // with its ports and peers while this instance publishes its stream,
    // refreshed every second until it stops.
    void updateRelaySharingFlag();
    void onCaptureStopped();
    // A recording's status (DeviceController::recordingStatus), for the tab
    // that asked for it.
    void onRecordingStatus(const UiRecordingStatus& status);
    void onTagsBatch(QList<qarn::zandrel::gui::UiTimeTag> batch);
    void onCounterSample(qarn::zandrel::gui::UiCounterSample sample);
    void onCoincidenceSample(qarn::zandrel::gui::UiCoincidenceSample sample);
    void onClockStatusChanged(qarn::zandrel::gui::UiClockStatus status);
    void onSaveAll();
    void onSaveUiConfig();
    void onSaveExperimentConfig();
    void onLoadConfig();

private:
    friend struct MainWindowTestAccess;

    void buildWorkspace();
    void buildMenus();
    void buildToolbar();
    void buildStatusBar();
    void buildThemeMenu();
    void connectController();

    // Handlers of the connections the constructor makes.
    void onCurrentTabChanged(int index);
    void onConnectRequested(const QString& port);
    void onRelayConnectRequested(const QString& host, ushort streamPort, ushort statusPort);
    void onUsbCycleFinished(bool ok, const QString& message);
    void onDeviceClosed();
    // After the controller closed an instrument that vanished mid-capture:
    // says so on the setup page and in a notice that offers to reconnect.
    void onDeviceDisconnected(const QString& message);
    void onCalibrationProgress(int percent, const QString& phase);
    void onCalibrationUploadProgress(int percent);
    void onCalibrationUploadStarted(const QString& path);
    void onCalibrationUploadFinished(bool ok, const QString& message);
    void onCalibrationLoaded(const QString& serial);
    void onCalibrationMissing(const QString& serial);
    void onCalibrationRestoreFailed(const QString& serial, const QString& message);

    void loadReferenceClockSettings();
    void saveReferenceClockSettings() const;
    void updateClockIndicators(const UiClockStatus& status);
    // The instrument open of a connect request: hands the controller the
    // choices made here, opens, and remembers a port that opened.
    void openInstrumentPort(const QString& port);
    // Before File > Load configuration replaces the tabs with those of
    // `path`: asks when tabs hold data or a measurement or recording runs.
    // True to go on (nothing to lose, or the user chose Load).
    bool confirmReplacingExperiments(const QString& path);
    // A tab's close button: asks first while the tab records time tags.
    void requestCloseExperimentTab(int index);
    // Runs `open` once the close asked for just before has been handled;
    // a later request replaces one still waiting.
    void openOnceClosed(const QString& status, std::function<void()> open);
    // While a close is under way: says so in the status bar; true then.
    bool reportClosePending();

    // Orchestration helpers (MainWindowExperiments.cpp).
    void startOrResume(ExperimentTab* tab);
    void stopAcquisitionFor(ExperimentTab* tab);
    void callStartCapture(const QString& signalMode, double internalRateHz, int batchTags, quint8 channelMask,
                          int maxTagsPerSecond, const UiTimeTagRecordingConfig& recording);
    void callStopCapture();
    void reportJoinLimits(ExperimentTab* tab);
    // The tab's title as its tab (or dock pane) shows it.
    QString experimentTitle(ExperimentTab* tab) const;
    // Why a switch to `tab` stops the running acquisition's tabs.
    QString switchReasonFor(ExperimentTab* tab) const;
    // The tab's recording request (empty path when its recording is off),
    // named by a new id that routes its statuses back to the tab.
    UiTimeTagRecordingConfig recordingRequestFor(ExperimentTab* tab);
    // Ends the recordings of `tab` (and of tabs gone) in the running capture.
    void endRecordingsOf(ExperimentTab* tab);

    // Members in the order the rest of the shell relies on.
    DeviceController* controller = nullptr;
    QStackedWidget* pageStack = nullptr;
    SetupPage* setupPage = nullptr;
    QWidget* workspace = nullptr;
    DetachableTabWidget* experimentTabs = nullptr;
    QToolBar* mainToolBar = nullptr;
    QLabel* connectionLabel = nullptr;
    QLabel* calUploadFlag = nullptr;
    QLabel* clockLockFlag = nullptr;
    QLabel* clockOutFlag = nullptr;
    QLabel* acquisitionFlag = nullptr;
    QLabel* acquisitionDetailLabel = nullptr;
    QLabel* relaySilenceLabel = nullptr;  // hidden unless the relay source is silent
    QLabel* relaySharingLabel = nullptr;  // hidden unless the relay server publishes
    QTimer* relaySharingTimer = nullptr;
    QString themeName = QStringLiteral("qarn");
    QActionGroup* themeActions = nullptr;
    QProgressDialog* calibrationProgressDialog = nullptr;
    SplitView* splitView = nullptr;
    QTimer* clockPollTimer = nullptr;
    QPointer<ExperimentTab> activeExperiment;
    QPointer<ExperimentTab> acquisitionTab;
    QList<QPointer<ExperimentTab>> runningConsumers;
    QPointer<ExperimentTab> pausedTab;
    QPointer<ExperimentTab> queuedStartTab;
    // Set while a switch to queuedStartTab stops the running acquisition:
    // what the tabs it served are told at captureStopped.
    QString switchReason;
    bool stopPending = false;
    // The last open failure while no scan has started since: a scan that was
    // already running delivers its summary later (often inside the failure's
    // own box) and must not replace the failure on the setup page.
    QString openFailureText;
    // What the setup page said when a close started a scan of its own: said
    // again once the scan's result has been listed.
    QString keptSetupStatus;
    bool acquisitionBusy = false;
    int experimentCounter = 0;
    bool useInternalGenerator = false;
    double internalRateKHz = 10.0;
    // The default run: 2 s at 1000 kHz, 2,000,000 tags per delay line, so
    // 500,000 fine codes per input. Each code's centre is then uncertain by
    // 3333 ps / sqrt(6 x 500,000) = 1.9 ps RMS (2.4 ps at worst), well
    // under the code widths' own 6 ps, and widens a correlation of two
    // inputs (22 ps) by under 1 %. (0.1 s at 100 kHz gave 2,500 codes per
    // input and 27 ps: tables worse than those in the instrument.)
    double calibrationDurationS = 2.0;
    double calibrationRateKHz = 1000.0;
    int calibrationFrequencySteps = 72;
    qint64 calibrationStartedMs = -1;  // QDateTime::currentMSecsSinceEpoch at the run's start
    int calibrationPercent = 0;
    QString calibrationPhase;
    QTimer* calibrationClockTimer = nullptr;
    quint32 referenceClockSource = static_cast<quint32>(qarn::timing::ReferenceClockSource::internal);
    quint32 referenceSignal = static_cast<quint32>(qarn::timing::ReferenceSignal::ten_mhz);
    QAction* closeDeviceAction = nullptr;
    QAction* calibrateAction = nullptr;
    QAction* clockSettingsAction = nullptr;
    QAction* networkRelayAction = nullptr;
    QAction* inputSettingsAction = nullptr;
    QAction* developerSettingsAction = nullptr;
    QAction* newExperimentAction = nullptr;
    AcquisitionCalls acquisitionCalls;
    // A start call to the controller is under way; a captureError during it
    // is the controller's refusal of that start (message kept here).
    bool startCallRunning = false;
    bool startRefused = false;
    QString startRefusal;
    // The recording and input mask of the running tag stream, for the
    // notes shown when a tab joins it.
    bool streamRecording = false;
    quint8 streamMask = 15;
    // The running capture's stream breaks (DeviceController::streamBreaks),
    // handed to every tab that runs on it, joining ones included.
    quint64 streamBreaks = 0;
    qint64 streamLastBreakAfterPs = 0;
    // Places of breaks whose first tag after has not come yet: the next
    // batch tag past each is marked streamBreakBefore for the tabs.
    QList<qint64> pendingBreakPlaces;
    // The port of the instrument open now (or last open): what the
    // disconnect notice's Reconnect opens again.
    QString instrumentPort;
    // Non-modal, so that a capture's other boxes and the setup page stay
    // usable; gone once an instrument opens again.
    QPointer<QMessageBox> disconnectNotice;
    // The open asked for while a close is under way: only the latest one
    // runs once the controller's `closed` came (one connection waits for it).
    std::function<void()> openAfterClose;
    bool openAfterCloseWaiting = false;
    // Set while a Connect closes the open source: its open follows.
    bool openFollowsClose = false;
    // The running capture's recordings by id, with the tab that asked.
    QHash<quint64, QPointer<ExperimentTab>> recordingTabs;
    quint64 lastRecordingId = 0;
};

}  // namespace qarn::zandrel::gui
