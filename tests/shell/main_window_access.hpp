/*
 * Hands the shell tests direct access to fields of a MainWindow, through static functions that
 * take the window and hold no state of their own. Pointers are returned by value, so a test can
 * use the object behind one but cannot make the window point elsewhere. A non-const reference
 * exposes the field itself: assigning through it changes the window at once, with no setter run
 * and no signal emitted. Such a reference is valid only while the window lives.
 */
#pragma once
// Reaches the main window's members from the shell tests.

#include "MainWindow.hpp"

#include <QMessageBox>

namespace qarn::zandrel::gui {

struct MainWindowTestAccess {
    static DeviceController* controller(MainWindow& w) { return w.controller; }
    static QStackedWidget* pageStack(MainWindow& w) { return w.pageStack; }
    static SetupPage* setupPage(MainWindow& w) { return w.setupPage; }
    static QWidget* workspace(MainWindow& w) { return w.workspace; }
    static DetachableTabWidget* experimentTabs(MainWindow& w) { return w.experimentTabs; }
    static QToolBar* mainToolBar(MainWindow& w) { return w.mainToolBar; }
    static QLabel* connectionLabel(MainWindow& w) { return w.connectionLabel; }
    static QList<QLabel*> flags(MainWindow& w)
    {
        return {w.calUploadFlag, w.clockLockFlag, w.clockOutFlag, w.acquisitionFlag};
    }
    static QLabel* detailLabel(MainWindow& w) { return w.acquisitionDetailLabel; }
    // The reference follows later theme changes; copy the string to compare the names before and
    // after one.
    static const QString& themeName(MainWindow& w) { return w.themeName; }
    static QActionGroup* themeActions(MainWindow& w) { return w.themeActions; }
    static QTimer* clockPollTimer(MainWindow& w) { return w.clockPollTimer; }
    // Returned by reference so that a test can put its own tab here; the QPointer turns null when
    // that tab is destroyed.
    static QPointer<ExperimentTab>& activeExperiment(MainWindow& w) { return w.activeExperiment; }
    static quint32& referenceClockSource(MainWindow& w) { return w.referenceClockSource; }
    static quint32& referenceSignal(MainWindow& w) { return w.referenceSignal; }
    static QProgressDialog* calibrationProgressDialog(MainWindow& w) { return w.calibrationProgressDialog; }
    static SplitView* splitView(MainWindow& w) { return w.splitView; }
    static double& calibrationDurationS(MainWindow& w) { return w.calibrationDurationS; }
    static double& calibrationRateKHz(MainWindow& w) { return w.calibrationRateKHz; }
    static int& calibrationFrequencySteps(MainWindow& w) { return w.calibrationFrequencySteps; }
    static bool& useInternalGenerator(MainWindow& w) { return w.useInternalGenerator; }
    static QMessageBox* disconnectNotice(MainWindow& w) { return w.disconnectNotice; }
    static double& internalRateKHz(MainWindow& w) { return w.internalRateKHz; }
    static QHash<quint64, QPointer<ExperimentTab>>& recordingTabs(MainWindow& w) { return w.recordingTabs; }
    // In the order of the enable rule's table.
    static QList<QAction*> actions(MainWindow& w)
    {
        // The list carries no names, so an action's position is its only link to its table row.
        return {w.closeDeviceAction,   w.calibrateAction,    w.clockSettingsAction,  w.inputSettingsAction,
                w.developerSettingsAction, w.networkRelayAction, w.newExperimentAction};
    }
};

}  // namespace qarn::zandrel::gui
