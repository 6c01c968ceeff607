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

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "UiRecords.hpp"

#include <qarn/timing/reference_clock.hpp>

class QAction;
class QActionGroup;
class QCloseEvent;
class QLabel;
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

    // ---- experiments -----------------------------------------------------
    // A new tab without parent of the kind named exactly by `type`, or null.
    ExperimentTab* createExperiment(const QString& type);
    void addExperimentTab(ExperimentTab* tab);
    void closeExperimentTab(int index);
    void closeAllExperiments();
    void startExperiment(ExperimentTab* tab);
    void pauseExperiment(ExperimentTab* tab);
    void cancelExperiment(ExperimentTab* tab);
    void restartExperiment(ExperimentTab* tab);

    // ---- configuration ---------------------------------------------------
    QString defaultConfigPath() const;
    bool loadConfigFile(const QString& path);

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
    void onCaptureStopped();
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
    void onCalibrationProgress(int percent, const QString& phase);
    void onCalibrationUploadProgress(int percent);
    void onCalibrationUploadStarted(const QString& path);
    void onCalibrationUploadFinished(bool ok, const QString& message);
    void onCalibrationLoaded(const QString& serial);
    void onCalibrationMissing(const QString& serial);
    void onCalibrationRestoreFailed(const QString& serial, const QString& message);

    void loadReferenceClockSettings();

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
    bool stopPending = false;
    bool acquisitionBusy = false;
    int experimentCounter = 0;
    bool useInternalGenerator = false;
    double internalRateKHz = 10.0;
    double calibrationDurationS = 0.1;
    double calibrationRateKHz = 100.0;
    int calibrationFrequencySteps = 72;
    quint32 referenceClockSource = static_cast<quint32>(qarn::timing::ReferenceClockSource::internal);
    quint32 referenceSignal = static_cast<quint32>(qarn::timing::ReferenceSignal::ten_mhz);
    QAction* closeDeviceAction = nullptr;
    QAction* calibrateAction = nullptr;
    QAction* clockSettingsAction = nullptr;
    QAction* networkRelayAction = nullptr;
    QAction* inputSettingsAction = nullptr;
    QAction* developerSettingsAction = nullptr;
    QAction* newExperimentAction = nullptr;
};

}  // namespace qarn::zandrel::gui
