// Calibration from the main window on the simulated instrument (stand-in
// FTDI library beside this program), under its own X display: the open
// without a saved file asks, "Calibrate now" runs a short calibration with
// its progress and result dialogs, Apply uploads and saves the per-serial
// file, a reconnect uploads it again, and Stop ends a run quietly.
// Screenshots go to QARN_SHELL_GALLERY_DIR.

#include "../controller/controller_bench.hpp"

#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "SetupPage.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>

#include <functional>
#include <set>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

const QString kPort = QStringLiteral("ftdi://QT000001");

QString uploadFlag(MainWindow& w)
{
    QLabel* l = Access::flags(w)[0];
    return l->text() + QLatin1Char('|') + l->property("flagState").toString();
}

// Answers the modal widgets of a calibration by title: each is handled
// once, from the event queue (a handler may open the next one). Widgets
// nobody expects are noted and closed with Escape.
class CalibrationDriver : public QObject {
public:
    using Handler = std::function<void(QWidget*)>;
    explicit CalibrationDriver(std::map<QString, Handler> handlers) : handlers_(std::move(handlers))
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    QStringList seen;
    QStringList unexpected;

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || handled_.count(w))
            return;
        handled_.insert(w);
        const QString title = w->windowTitle();
        const bool progress = qobject_cast<QProgressDialog*>(w) != nullptr;
        const QString key = progress ? QStringLiteral("progress") : title;
        seen << key;
        auto it = handlers_.find(key);
        if (it == handlers_.end()) {
            unexpected << title;
            QMetaObject::invokeMethod(this, [t = QPointer<QWidget>(w)] {
                if (t) QTest::keyClick(t, Qt::Key_Escape);
            }, Qt::QueuedConnection);
            return;
        }
        Handler h = it->second;
        QMetaObject::invokeMethod(this, [h, t = QPointer<QWidget>(w)] {
            if (t) h(t);
        }, Qt::QueuedConnection);
    }
    std::map<QString, Handler> handlers_;
    std::set<QWidget*> handled_;  // a shown-again progress dialog is the same object: fine, it needs nothing
    QTimer timer_;
};

// Short settings in the calibration dialog, then Start. 0.5 s at 1000 kHz
// gives 125,000 codes per input: the shortest run whose tables pass their
// checks with room (3.9 ps per code against the widths' 6 ps).
void startShortCalibration(QWidget* dialog, int steps, double durationS = 0.5, double rateKHz = 1000.0)
{
    auto spins = dialog->findChildren<QDoubleSpinBox*>();
    spins[0]->setValue(durationS);
    spins[1]->setValue(rateKHz);
    dialog->findChild<QSpinBox*>()->setValue(steps);
    qarn::shelltest::findButton(dialog, QStringLiteral("Start calibration"))->click();
}

void saveShot(QWidget* w, const QString& name)
{
    const QString dir = qEnvironmentVariable("QARN_SHELL_GALLERY_DIR");
    if (!dir.isEmpty())
        w->grab().save(dir + QLatin1Char('/') + name);
}

}  // namespace

class TestShellCalibrationDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        bench.setUp(1);
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    void calibrateApplyAndReconnect()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DeviceController* c = Access::controller(w);
        QStringList resultRows;
        CalibrationDriver driver({
            {QStringLiteral("Calibration required"),
             [](QWidget* box) { qarn::shelltest::findButton(box, QStringLiteral("Calibrate now"))->click(); }},
            {QStringLiteral("Calibration"), [](QWidget* d) { startShortCalibration(d, 2); }},
            {QStringLiteral("progress"), [](QWidget*) {}},
            {QStringLiteral("Calibration result"),
             [&resultRows](QWidget* d) {
                 auto* table = d->findChild<QTableWidget*>();
                 for (int r = 0; table && r < table->rowCount(); ++r)
                     resultRows << table->item(r, 0)->text();
                 saveShot(d, QStringLiteral("calibration_result.png"));
                 qarn::shelltest::findButton(d, QStringLiteral("Apply"))->click();
             }},
        });
        emit Access::setupPage(w)->connectRequested(kPort);
        QVERIFY(c->device);
        QCOMPARE(uploadFlag(w), QStringLiteral("Cal upload: required|warning"));
        QTRY_COMPARE_WITH_TIMEOUT(uploadFlag(w), QStringLiteral("Cal upload: uploaded|good"), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 30000);
        QCOMPARE(resultRows, (QStringList{"IN1", "IN2", "IN3", "IN4"}));
        QCOMPARE(driver.seen.mid(0, 3), (QStringList{"Calibration required", "Calibration", "progress"}));
        QVERIFY(driver.seen.contains(QStringLiteral("Calibration result")));
        QVERIFY2(driver.unexpected.isEmpty(), qPrintable(driver.unexpected.join("; ")));
        const QString file = qEnvironmentVariable("HOME") + "/.qarn.timing/calibrations/qarn_cal_QT000001.cal";
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        QCOMPARE(c->calibrationFilePath(), file);

        // Reconnect: the saved file is loaded and queued, then uploaded.
        w.onCloseDevice();
        QString flagAtLoad;
        connect(c, &DeviceController::calibrationLoaded, this, [&] { flagAtLoad = uploadFlag(w); });
        emit Access::setupPage(w)->connectRequested(kPort);
        QCOMPARE(flagAtLoad, QStringLiteral("Cal upload: queued|active"));
        QTRY_COMPARE_WITH_TIMEOUT(uploadFlag(w), QStringLiteral("Cal upload: uploaded|good"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 30000);
        QVERIFY2(driver.unexpected.isEmpty(), qPrintable(driver.unexpected.join("; ")));
        w.onCloseDevice();
    }

    // Stop in the progress dialog: the status bar says so, no box.
    void stopDuringRun()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DeviceController* c = Access::controller(w);
        QSignalSpy progress(c, &DeviceController::calibrationProgress);
        CalibrationDriver driver({
            {QStringLiteral("Calibration required"),
             [](QWidget* box) { qarn::shelltest::findButton(box, QStringLiteral("Ignore"))->click(); }},
            {QStringLiteral("Calibration"), [](QWidget* d) { startShortCalibration(d, 24); }},
            {QStringLiteral("progress"), [](QWidget*) {}},
        });
        emit Access::setupPage(w)->connectRequested(kPort);
        QTRY_VERIFY_WITH_TIMEOUT(driver.seen.contains(QStringLiteral("Calibration required")), 30000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(Access::actions(w)[1]->isEnabled());
        Access::actions(w)[1]->trigger();  // Device > Calibrate...
        QTRY_VERIFY_WITH_TIMEOUT(progress.count() > 0, 60000);
        QProgressDialog* dialog = Access::calibrationProgressDialog(w);
        QVERIFY(dialog && dialog->isVisible());
        saveShot(dialog, QStringLiteral("calibration_progress.png"));
        qarn::shelltest::findButton(dialog, QStringLiteral("Stop"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(Access::detailLabel(w)->text(), QStringLiteral("idle"), 10000);
        QVERIFY2(w.statusBar()->currentMessage().contains(QStringLiteral("canceled"), Qt::CaseInsensitive),
                 qPrintable(w.statusBar()->currentMessage()));
        QTest::qWait(100);
        QVERIFY2(driver.unexpected.isEmpty(), qPrintable(driver.unexpected.join("; ")));
        QVERIFY(!driver.seen.contains(QStringLiteral("Calibration failed")));
        QCOMPARE(uploadFlag(w), QStringLiteral("Cal upload: required|warning"));
        w.onCloseDevice();
    }

private:
    controller_test::Bench bench;
};

QARN_SHELL_TEST_MAIN(TestShellCalibrationDevice)
#include "test_shell_calibration_device.moc"
