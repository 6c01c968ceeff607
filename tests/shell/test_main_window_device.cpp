// The main window on the simulated instrument behind the stand-in FTDI
// library (beside this program): the start-up open waits for the first
// scan, and the window is destroyed cleanly with the instrument open.

#include "../controller/controller_bench.hpp"

#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QPointer>
#include <QSignalSpy>
#include <QStackedWidget>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {
const QString kPort = QStringLiteral("ftdi://QT000001");
}

class TestMainWindowDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bench.setUp(1); }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    // As main() arms it: the window's zero-delay scan first, then the
    // zero-delay start-up open. The open waits until the scan has ended,
    // and the scan's result, delivered after the open, changes no page.
    void startupOpenAfterFirstScan()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        std::atomic<bool> scanEnded{false};
        DeviceControllerTestAccess::seams(*c).discover = [&scanEnded] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            scanEnded.store(true);
            return std::vector<qarn::timing::DiscoveredDevice>{};
        };
        bool openedAfterScan = false;
        QSignalSpy opened(c, &DeviceController::opened);
        QSignalSpy failed(c, &DeviceController::openFailed);
        QSignalSpy discovered(c, &DeviceController::devicesDiscovered);
        connect(c, &DeviceController::opened, this, [&] { openedAfterScan = scanEnded.load(); },
                Qt::DirectConnection);
        // The instrument has no saved calibration: the window asks, once.
        qarn::shelltest::ModalDriver driver;
        driver.pressButton(QStringLiteral("Ignore"));
        QTimer::singleShot(0, &w, [&w] { w.openStartupPort(QStringLiteral("  ") + kPort + QStringLiteral(" ")); });

        QTRY_COMPARE_WITH_TIMEOUT(opened.count() + failed.count(), 1, 10000);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(opened.at(0).at(0).toString(), QStringLiteral("QARN-TDC-QT000001"));
        QVERIFY(openedAfterScan);
        QVERIFY(c->device != nullptr);
        // A start-up port is not the last used one.
        QVERIFY(!QSettings().contains(QStringLiteral("setup/lastDevicePort")));
        QWidget* pageAfterOpen = Access::pageStack(w)->currentWidget();
        QTRY_COMPARE(discovered.count(), 1);
        QCOMPARE(Access::pageStack(w)->currentWidget(), pageAfterOpen);
        QCOMPARE(pageAfterOpen, Access::workspace(w));
        QTRY_VERIFY_WITH_TIMEOUT(driver.allStepsDone(), 10000);
        QVERIFY(driver.failures().isEmpty());
    }

    void blankStartupPortOpensNothing()
    {
        MainWindow w;
        QSignalSpy opened(Access::controller(w), &DeviceController::opened);
        QSignalSpy failed(Access::controller(w), &DeviceController::openFailed);
        w.openStartupPort(QStringLiteral("   "));
        QTest::qWait(50);
        QCOMPARE(opened.count() + failed.count(), 0);
        QVERIFY(Access::controller(w)->device == nullptr);
    }

    // Destroying the window closes the instrument while the window is still
    // whole: no window handler hears the controller's `closed` during the
    // teardown, and the module is free again afterwards.
    void destroyedWithInstrumentOpen()
    {
        auto* w = new MainWindow;
        DeviceController* c = Access::controller(*w);
        c->openPort(kPort);
        QVERIFY(c->device != nullptr);
        int heardClosed = 0;
        connect(c, &DeviceController::closed, w, [&heardClosed, w] {
            ++heardClosed;
            // What a closed handler touches: the window's own members.
            Access::activeExperiment(*w).clear();
            (void)Access::pageStack(*w)->currentIndex();
        });
        QPointer<DeviceController> controller(c);
        delete w;
        QVERIFY(controller.isNull());
        QCOMPARE(heardClosed, 0);

        DeviceController again;
        QSignalSpy opened(&again, &DeviceController::opened);
        again.openPort(kPort);
        QCOMPARE(opened.count(), 1);
        again.close();
    }

private:
    controller_test::Bench bench;
};

QARN_SHELL_TEST_MAIN(TestMainWindowDevice)
#include "test_main_window_device.moc"
