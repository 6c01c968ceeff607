// The main window connected to simulated instruments: the stand-in FTDI
// library beside this program serves two modules (the second with an
// external 10 MHz reference), and qarn_instrument_sim serves instruments on
// pseudo-terminals. Runs under its own X display and saves screenshots of
// the workspace to QARN_SHELL_GALLERY_DIR.

#include "../controller/controller_bench.hpp"

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "SetupPage.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

#include <functional>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

// These are the bench's two simulated modules: kUsbPlain is module 0, whose frames go to the
// transcript, and kUsbReference is module 1, which has the 10 MHz reference. initTestCase sets up
// both.
const QString kUsbPlain = QStringLiteral("ftdi://QT000001");
const QString kUsbReference = QStringLiteral("ftdi://QT000002");

// A qarn_instrument_sim on a pseudo-terminal, ended with the test.
class SimProcess {
public:
    // Blocks until the simulator has printed its first line, so port is ready to use when the
    // constructor returns. If the program fails to start or prints nothing in time, port stays
    // empty, and the tests check for that before connecting.
    explicit SimProcess(const QStringList& settings)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QARN_SIM_CONFIG"));  // the bench's file is for the stand-in
        process.setProcessEnvironment(env);
        QStringList args;
        // Each setting becomes its own pair of arguments, for example --set
        // fault.no_clock_control=1.
        for (const QString& s : settings)
            args << QStringLiteral("--set") << s;
        args << QStringLiteral("--die-with-parent");
        process.start(QStringLiteral(QARN_INSTRUMENT_SIM), args);
        // "qarn_instrument_sim: serial SIM00001 on /dev/pts/N"
        QByteArray out;
        // Output may arrive in pieces, so reading goes on until a whole line is in.
        // waitForReadyRead returns false on a timeout or when the process ends, which stops the
        // loop without a line.
        while (!out.contains('\n') && process.waitForReadyRead(10000))
            out += process.readAllStandardOutput();
        // The offset of 4 skips " on " itself, and trimmed() drops the line end: "... SIM00001 on
        // /dev/pts/3\n" gives "/dev/pts/3".
        const int on = out.indexOf(" on ");
        if (on >= 0)
            port = QString::fromUtf8(out.mid(on + 4)).trimmed();
    }
    // Asks the simulator to end, and kills it if it is still running after 5 seconds. The last
    // wait lets a killed process finish before the QProcess member is destroyed, since destroying
    // a running QProcess kills it with a warning.
    ~SimProcess()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    QProcess process;
    QString port;
};

// Joins the shown text and the flagState property, so that one comparison covers both wording and
// colour state, as in "Clock lock: internal|good".
QString flag(QLabel* label)
{
    return label->text() + QLatin1Char('|') + label->property("flagState").toString();
}
// The flags are picked by position: 0 is the calibration upload, 1 the clock lock, 2 the clock
// output and 3 the acquisition. connectFromSetupPageThenClose compares the whole list in that
// order.
QString lockFlag(MainWindow& w)
{
    return flag(Access::flags(w)[1]);
}
QString outFlag(MainWindow& w)
{
    return flag(Access::flags(w)[2]);
}

// Takes the first label named Muted on the setup page. Without one the result is an empty string,
// so a comparison with an expected text fails instead of dereferencing null.
QString setupStatus(MainWindow& w)
{
    auto* label = Access::setupPage(w)->findChild<QLabel*>(QStringLiteral("Muted"));
    return label ? label->text() : QString();
}

// qt_msgbox_label is the object name Qt itself gives to the text label inside a QMessageBox.
QString messageBoxText(QWidget* box)
{
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    return label ? label->text() : QString();
}

// Gives an invalid QVariant while the key has never been written. The clock rows that expect a
// refusal compare with exactly that, so they also notice a default value being stored.
QVariant storedClockMode()
{
    return QSettings().value(QStringLiteral("setup/referenceClockMode"));
}

// Frames the host sent to an instrument, from its transcript file.
int framesSent(const QString& transcript)
{
    // The file is read afresh on each call and the result is a running total, so callers compare a
    // count from before an action with one from after it. A file that cannot be opened counts as
    // 0.
    QFile f(transcript);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(f.readAll().count(" -> "));
}

// The window's first scan ends with a text on the setup page; cases that
// read that line wait for it first.
void waitForFirstScan(MainWindow& w)
{
    // The spy only counts signals sent after it is attached. Call this right after constructing
    // the window, before any event processing, or the first scan may already have been reported
    // and the wait would run out.
    QSignalSpy scanned(Access::controller(w), &DeviceController::devicesDiscovered);
    QTRY_COMPARE_WITH_TIMEOUT(scanned.count(), 1, 10000);
}

// An instrument without a saved calibration asks whether to calibrate,
// right after it opened; the cases here answer Ignore.
void answerCalibrationQuestion(qarn::shelltest::ModalDriver& driver)
{
    // Queue this before connecting, because the box comes up by itself once the instrument has
    // opened. Any other box gets Escape so that it does not hold up the test;
    // expectCalibrationQuestionAnswered then fails on its title.
    driver.then([](QWidget* box) {
        QAbstractButton* ignore = qarn::shelltest::findButton(box, QStringLiteral("Ignore"));
        if (box->windowTitle() == QStringLiteral("Calibration required") && ignore)
            ignore->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
    });
}

// The counterpart of answerCalibrationQuestion, called after the connect. It waits until the step
// has run and no modal window is left, so the next dialog a test opens is not confused with this
// one. value(0) is an empty string if no box was seen, which fails the comparison.
void expectCalibrationQuestionAnswered(qarn::shelltest::ModalDriver& driver)
{
    QTRY_VERIFY_WITH_TIMEOUT(driver.allStepsDone(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 10000);
    QCOMPARE(driver.seen().value(0), QStringLiteral("QMessageBox 'Calibration required'"));
}

// Once the layout has caught up with the flags' texts (no flag clipped).
void saveShot(MainWindow& w, const QString& name)
{
    // A flag narrower than its size hint would be cut off in the picture. The check is retried
    // while events run, so the layout has time to follow a changed text; the window has to be
    // shown first.
    for (QLabel* flag : Access::flags(w))
        QTRY_VERIFY(flag->width() >= flag->sizeHint().width());
    const QString dir = qEnvironmentVariable("QARN_SHELL_GALLERY_DIR");
    // With the variable unset the path would become "/" plus the name, so the test stops here
    // instead of trying to write to the root directory.
    QVERIFY(!dir.isEmpty());
    QVERIFY(w.grab().save(dir + QLatin1Char('/') + name));
}

}  // namespace

// All tests share one bench and one transcript path, set up once for the run. Saved settings and
// the bench's case state are renewed before each test function and each data row, so no case
// depends on what an earlier one stored.
class TestShellConnectionDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        bench.setUp(2);
        // Module 0 is the one behind kUsbPlain, which is why inputSettings connects to that port
        // when it counts frames.
        transcript = QString::fromStdString(bench.root) + QStringLiteral("/module0.transcript");
        // The layout is plain "key = value" lines: module 0 writes a transcript, module 1 has a 10
        // MHz reference. Module 0 gets no reference, and the "waiting" row of clockSettings relies
        // on that.
        bench.moduleLayout = "ftdi.module.0.transcript_path = " + transcript.toStdString() +
                             "\nftdi.module.1.reference = 10mhz\n";
        bench.setFaults("");
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        // Several tests check that a key is absent, such as setup/lastDevicePort after a failed
        // open. That only means something if nothing is left over from an earlier case or from the
        // user's own settings.
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    // The setup page's Connect on the stand-in: the workspace with the
    // first Counter tab, the port remembered, the clock polled; then
    // File > Close device takes the window back.
    void connectFromSetupPageThenClose()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DeviceController* c = Access::controller(w);
        qarn::shelltest::ModalDriver driver;
        answerCalibrationQuestion(driver);
        QSignalSpy opened(c, &DeviceController::opened);
        // The port is sent with a leading space, while the remembered port is later compared
        // without it, so this also covers the trimming of typed input.
        emit Access::setupPage(w)->connectRequested(QStringLiteral(" ") + kUsbPlain);
        // No waiting here: the open has to be complete by the time the signal's handlers return.
        QCOMPARE(opened.count(), 1);
        expectCalibrationQuestionAnswered(driver);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::workspace(w));
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC \u2014 QARN-TDC-QT000001"));
        QCOMPARE(Access::connectionLabel(w)->text(), QStringLiteral("QARN-TDC-QT000001"));
        QCOMPARE(QSettings().value(QStringLiteral("setup/lastDevicePort")).toString(), kUsbPlain);
        QVERIFY(Access::clockPollTimer(w)->isActive());
        QCOMPARE(Access::experimentTabs(w)->count(), 1);
        QCOMPARE(Access::experimentTabs(w)->tabText(0), QStringLiteral("Counter 1"));
        // The lock state arrives some time after the open, so it is waited for. The output flag on
        // the next line is then expected to be there already.
        QTRY_COMPARE_WITH_TIMEOUT(lockFlag(w), QStringLiteral("Clock lock: internal|good"), 10000);
        QCOMPARE(outFlag(w), QStringLiteral("Clock out: 10 MHz|good"));
        QVERIFY(w.menuBar()->isVisible());
        saveShot(w, QStringLiteral("connected_usb.png"));

        // The first entry of the actions is File > Close device. Triggering it goes through the
        // menu's own path, while the call further down uses the slot directly.
        QAction* close = Access::actions(w)[0];
        QVERIFY(close->isEnabled());
        close->trigger();
        QVERIFY(c->device == nullptr);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QCOMPARE(setupStatus(w), QStringLiteral("Device closed."));
        QStringList flags;
        for (QLabel* l : Access::flags(w))
            flags << flag(l);
        QCOMPARE(flags, (QStringList{"Cal upload: -|muted", "Clock lock: -|muted", "Clock out: -|muted",
                                     "Acquisition: idle|muted"}));
        QCOMPARE(Access::experimentTabs(w)->count(), 1);  // kept for the next open
        QVERIFY(!Access::clockPollTimer(w)->isActive());
        QVERIFY(!w.menuBar()->isVisible());
        // With nothing open, Close device changes nothing.
        w.onCloseDevice();
        QCOMPARE(setupStatus(w), QStringLiteral("Device closed."));
    }

    // The command line's port: a pty instrument.
    void startupPortOnPty()
    {
        // Declared before the window so that it is destroyed after it; the instrument must outlive
        // the window that talks to it.
        SimProcess sim({});
        QVERIFY2(!sim.port.isEmpty(), "the simulator printed its port");
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        qarn::shelltest::ModalDriver driver;
        answerCalibrationQuestion(driver);
        QSignalSpy opened(Access::controller(w), &DeviceController::opened);
        w.openStartupPort(sim.port);
        QCOMPARE(opened.count(), 1);
        expectCalibrationQuestionAnswered(driver);
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC \u2014 QARN-TDC-SIM00001"));
        QCOMPARE(Access::experimentTabs(w)->tabText(0), QStringLiteral("Counter 1"));
        QTRY_COMPARE_WITH_TIMEOUT(lockFlag(w), QStringLiteral("Clock lock: internal|good"), 10000);
        QCOMPARE(outFlag(w), QStringLiteral("Clock out: 10 MHz|good"));
        // Unlike a connect from the setup page, a port given at start-up is not remembered for the
        // next run.
        QVERIFY(!QSettings().contains(QStringLiteral("setup/lastDevicePort")));
        saveShot(w, QStringLiteral("connected_pty.png"));
        w.onCloseDevice();
    }

    // A port that does not exist: the text on the setup page and in the
    // box, and no port remembered.
    void failedOpenStoresNoPort()
    {
        MainWindow w;
        // A scan ending later would write its own text over the failure message that is compared
        // below.
        waitForFirstScan(w);
        qarn::shelltest::ModalDriver driver;
        QString boxText;
        // Fills boxText and closes the box. The box is answered while the connect request is still
        // being handled, so the text can be compared right after the emit without waiting.
        driver.then([&boxText](QWidget* box) {
            boxText = box->windowTitle() + QLatin1Char('|') + messageBoxText(box);
            qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        });
        QSignalSpy failed(Access::controller(w), &DeviceController::openFailed);
        emit Access::setupPage(w)->connectRequested(QStringLiteral("/dev/qarn-no-such-port"));
        QCOMPARE(failed.count(), 1);
        // The signal's first argument is the reference text: the box and the setup page must both
        // show exactly this message.
        const QString message = failed.at(0).at(0).toString();
        QVERIFY(!message.isEmpty());
        QCOMPARE(boxText, QStringLiteral("Open failed|") + message);
        QCOMPARE(setupStatus(w), message);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QVERIFY(!QSettings().contains(QStringLiteral("setup/lastDevicePort")));
    }

    // Device > Clock settings on instruments with and without a reference,
    // one without clock control, and while a capture runs. A refused apply
    // leaves the setting, the window and the controller on the old choice.
    void clockSettings_data()
    {
        QTest::addColumn<QString>("port");  // "pty" for the image without clock control
        QTest::addColumn<bool>("capturing");
        // Positions in the dialog's combo boxes. For the source, 0 is automatic, 1 internal and 2
        // external; for the output, 0 is 10 MHz and 1 is 1 PPS.
        QTest::addColumn<int>("sourceIndex");
        QTest::addColumn<int>("outputIndex");
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("out");
        // The stored number holds the source in its low two bits and the output above them:
        // external with 1 PPS is 2 + 1 * 4 = 6. An invalid QVariant means that nothing may be
        // stored.
        QTest::addColumn<QVariant>("stored");
        // The text of the refusal box. Empty means the apply must succeed, and clockSettings
        // chooses its checks by this.
        QTest::addColumn<QString>("box");

        const QString out10 = QStringLiteral("Clock out: 10 MHz|good");
        QTest::newRow("external, reference present and locked")
            << kUsbReference << false << 2 << 0 << "Clock lock: external|good" << out10 << QVariant(2) << "";
        QTest::newRow("external with 1 PPS out, locked")
            << kUsbReference << false << 2 << 1 << "Clock lock: external|good" << "Clock out: 1 PPS|good"
            << QVariant(6) << "";
        // Choosing external is accepted and stored even though no reference is present; only the
        // lock flag shows that the instrument is still waiting for one.
        QTest::newRow("external without a reference")
            << kUsbPlain << false << 2 << 0 << "Clock lock: waiting|warning" << out10 << QVariant(2) << "";
        // Automatic is source 0, so only the output counts in the stored value: 0 + 1 * 4 = 4.
        // Without a reference the module locks to its internal clock.
        QTest::newRow("automatic with 1 PPS")
            << kUsbPlain << false << 0 << 1 << "Clock lock: internal|good" << "Clock out: 1 PPS|good" << QVariant(4)
            << "";
        QTest::newRow("image without clock control")
            << "pty" << false << 2 << 0 << "Clock lock: unavailable|warning" << "Clock out: unavailable|warning"
            << QVariant() << "Clock control is unavailable on this device image.";
        // This module could lock to its reference, so flags that still read internal and 10 MHz
        // show that the refused choice never reached the instrument.
        QTest::newRow("capture running")
            << kUsbReference << true << 2 << 1 << "Clock lock: internal|good" << out10 << QVariant()
            << "Stop the current capture or calibration before changing clock settings.";
    }
    void clockSettings()
    {
        QFETCH(QString, port);
        QFETCH(bool, capturing);
        QFETCH(int, sourceIndex);
        QFETCH(int, outputIndex);
        QFETCH(QString, lock);
        QFETCH(QString, out);
        QFETCH(QVariant, stored);
        QFETCH(QString, box);

        // Stays empty for the USB rows. It is declared before the window so that the simulator is
        // still running while the window is destroyed.
        std::unique_ptr<SimProcess> sim;
        if (port == QStringLiteral("pty")) {
            sim = std::make_unique<SimProcess>(QStringList{QStringLiteral("fault.no_clock_control=1")});
            QVERIFY(!sim->port.isEmpty());
            port = sim->port;
        }
        MainWindow w;
        DeviceController* c = Access::controller(w);
        qarn::shelltest::ModalDriver driver;
        answerCalibrationQuestion(driver);
        emit Access::setupPage(w)->connectRequested(port);
        QVERIFY(c->device != nullptr);
        expectCalibrationQuestionAnswered(driver);
        // The open's own clock set-up and first status have come in.
        QTRY_VERIFY_WITH_TIMEOUT(lockFlag(w) != QStringLiteral("Clock lock: -|muted"), 10000);
        // Leaves time for updates that follow the first flag change, so they do not mix with the
        // dialog's own effects.
        QTest::qWait(100);
        // Only the controller's flag is set; no capture really runs. It is cleared again right
        // after the dialog, before the checks and the close.
        if (capturing)
            c->capturing.store(true);

        QStringList dialogState;
        // The step is queued first because onClockSettings does not return until the dialog has
        // been dealt with. The lambda captures by reference, which works because everything it
        // uses lives until the end of the test.
        driver.then([&](QWidget* dialog) {
            const auto combos = dialog->findChildren<QComboBox*>();
            QLabel* current = nullptr;
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->objectName() == QStringLiteral("Muted"))
                    current = l;
            // If the dialog is not built as expected, dialogState stays empty and the comparison
            // after the dialog fails.
            if (combos.size() != 2 || !current)
                return;
            // Read before anything is changed, so this records what the dialog opened with.
            dialogState << dialog->windowTitle() << combos[0]->currentText() << combos[1]->currentText()
                        << current->text();
            combos[0]->setCurrentIndex(sourceIndex);
            combos[1]->setCurrentIndex(outputIndex);
            qarn::shelltest::findButton(dialog, QStringLiteral("Apply"))->click();
        });
        QString boxText;
        // The second step is queued only for rows that expect a refusal; in the others no box
        // would come to use it up, and allStepsDone would stay false.
        if (!box.isEmpty()) {
            driver.then([&boxText](QWidget* b) {
                boxText = b->windowTitle() + QLatin1Char('|') + messageBoxText(b);
                qobject_cast<QMessageBox*>(b)->button(QMessageBox::Ok)->click();
            });
        }
        w.onClockSettings();
        c->capturing.store(false);

        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(QStringLiteral("; "))));
        QVERIFY(driver.allStepsDone());
        QCOMPARE(dialogState, (QStringList{"Clock settings", "Internal", "10 MHz",
                                           "Current: Internal source, 10 MHz output"}));
        QCOMPARE(storedClockMode(), stored);
        if (box.isEmpty()) {
            QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Clock settings applied."));
            // Takes the stored number apart again: 6 gives 6 & 3 = 2 for external and 6 >> 2 = 1
            // for 1 PPS. The window, the controller and the settings must all agree on it.
            const auto choice = static_cast<quint32>(stored.toInt());
            QCOMPARE(Access::referenceClockSource(w), choice & 3u);
            QCOMPARE(static_cast<quint32>(c->referenceClockSource), choice & 3u);
            QCOMPARE(static_cast<quint32>(c->referenceSignal), choice >> 2);
        } else {
            QCOMPARE(boxText, QStringLiteral("Clock settings|") + box);
            // Source 1 with signal 0 is internal with 10 MHz, the state before the dialog. Both
            // the window's copy and the controller's have to be unchanged.
            QCOMPARE(Access::referenceClockSource(w), 1u);
            QCOMPARE(Access::referenceSignal(w), 0u);
            QCOMPARE(c->referenceClockSource, qarn::timing::ReferenceClockSource::internal);
            QCOMPARE(c->referenceSignal, qarn::timing::ReferenceSignal::ten_mhz);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lockFlag(w), lock, 10000);
        QCOMPARE(outFlag(w), out);
        // The other rows run with the window hidden; only this one is shown, because the
        // screenshot needs a laid-out window.
        if (QTest::currentDataTag() == QByteArray("external, reference present and locked")) {
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            saveShot(w, QStringLiteral("clock_external.png"));
        }
        w.onCloseDevice();
    }

    // Device > Input settings on the module with a transcript: the dialog
    // shows the stored values, reports what the instrument applied, and a
    // Cancel or a refusal sends nothing.
    void inputSettings_data()
    {
        // Untouched needs a negative value, since 0.0 is a real choice that turns the dead time
        // off.
        QTest::addColumn<double>("allDead");  // < 0: untouched
        QTest::addColumn<double>("in4Dead");  // < 0: untouched
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("box");

        // The message reports the value the instrument applied, not the one typed in: 1 ns is
        // asked for and 3.333 ns comes back.
        QTest::newRow("1 ns on all inputs")
            << 1.0 << -1.0 << false << false
            << "Thresholds updated; input dead time set to 3.333 ns on all inputs" << "";
        // Only IN4 is changed. As the inputs now differ, the message lists each of them instead of
        // giving one value for all.
        QTest::newRow("0, 0, 0, 10 ns")
            << -1.0 << 10.0 << false << false
            << "Input settings updated: IN1 0.000 ns, IN2 0.000 ns, IN3 0.000 ns, IN4 10.000 ns" << "";
        QTest::newRow("all off") << 0.0 << -1.0 << false << false
                                 << "Thresholds updated; input dead time disabled" << "";
        // "Apply to all channels" only fills the dialog's boxes. After Cancel there must be no
        // message, no frame sent and no changed value.
        QTest::newRow("cancel after apply to all") << 5.0 << -1.0 << true << false << "" << "";
        QTest::newRow("capture running")
            << 1.0 << -1.0 << false << true << "" << "Stop the current capture before changing thresholds";
    }
    void inputSettings()
    {
        QFETCH(double, allDead);
        QFETCH(double, in4Dead);
        QFETCH(bool, cancel);
        QFETCH(bool, capturing);
        QFETCH(QString, message);
        QFETCH(QString, box);

        MainWindow w;
        DeviceController* c = Access::controller(w);
        qarn::shelltest::ModalDriver driver;
        answerCalibrationQuestion(driver);
        emit Access::setupPage(w)->connectRequested(kUsbPlain);
        QVERIFY(c->device != nullptr);
        expectCalibrationQuestionAnswered(driver);
        QTRY_COMPARE_WITH_TIMEOUT(lockFlag(w), QStringLiteral("Clock lock: internal|good"), 10000);
        // Four different values, so that a swapped or repeated input would show up in the dialog's
        // boxes.
        const std::array<double, 4> stored{0.5, 1.0, 1.5, 2.0};
        QVERIFY(c->setThresholds(stored));
        // The clock poll sends frames of its own, which would spoil the count. It is stopped
        // first, then frames already under way get 50 ms to reach the transcript, and only then is
        // the starting count taken.
        Access::clockPollTimer(w)->stop();
        QTest::qWait(50);
        const int framesBefore = framesSent(transcript);
        if (capturing)
            c->capturing.store(true);

        QList<double> shown;
        driver.then([&](QWidget* dialog) {
            const auto boxes = dialog->findChildren<QDoubleSpinBox*>();
            const auto copies = dialog->findChildren<QPushButton*>();
            QList<QPushButton*> applyAll;
            for (QPushButton* b : copies)
                if (b->text() == QStringLiteral("Apply to all channels"))
                    applyAll << b;
            // The ten boxes are two groups of five: 0 is the threshold for all channels and 1 to 4
            // are the inputs, 5 is the dead time for all channels and 6 to 9 are the inputs. Hence
            // boxes[9] below is the dead time of IN4.
            if (boxes.size() != 10 || applyAll.size() != 2)
                return;
            for (QDoubleSpinBox* b : boxes)
                shown << b->value();
            // Both groups' "All channels" copied into the inputs' boxes.
            boxes[0]->setValue(3.0);
            applyAll[0]->click();
            if (allDead >= 0.0) {
                boxes[5]->setValue(allDead);
                applyAll[1]->click();
            }
            if (in4Dead >= 0.0)
                boxes[9]->setValue(in4Dead);
            qarn::shelltest::findButton(dialog, cancel ? QStringLiteral("Cancel") : QStringLiteral("Apply"))
                ->click();
        });
        QString boxText;
        if (!box.isEmpty()) {
            driver.then([&boxText](QWidget* b) {
                boxText = b->windowTitle() + QLatin1Char('|') + messageBoxText(b);
                qobject_cast<QMessageBox*>(b)->button(QMessageBox::Ok)->click();
            });
        }
        // Removes any text left from connecting, so an empty status bar afterwards means that the
        // dialog reported nothing.
        w.statusBar()->clearMessage();
        w.onInputSettings();
        c->capturing.store(false);

        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(QStringLiteral("; "))));
        QVERIFY(driver.allStepsDone());
        // The first five values are thresholds, the last five dead times. The threshold box for
        // all channels opens with 0.5, the same as IN1, followed by the four stored values.
        QCOMPARE(shown, (QList<double>{0.5, 0.5, 1.0, 1.5, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
        QCOMPARE(w.statusBar()->currentMessage(), message);
        if (!box.isEmpty())
            QCOMPARE(boxText, QStringLiteral("Input settings|") + box);
        // An empty message marks the rows where nothing may be sent: the frame count, the
        // thresholds and the dead times must be as before the dialog.
        if (message.isEmpty()) {
            QCOMPARE(framesSent(transcript), framesBefore);
            QCOMPARE(c->thresholdsV, stored);
            QCOMPARE(c->deadTimesNs, (std::array<double, 4>{0.0, 0.0, 0.0, 0.0}));
        } else {
            // More frames show that the instrument was really addressed, not just the controller's
            // copy changed. The exact number is left open.
            QVERIFY(framesSent(transcript) > framesBefore);
            QCOMPARE(c->thresholdsV, (std::array<double, 4>{3.0, 3.0, 3.0, 3.0}));
        }
        w.onCloseDevice();
    }

private:
    controller_test::Bench bench;
    QString transcript;
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included at the end, after the class is complete.
QARN_SHELL_TEST_MAIN(TestShellConnectionDevice)
#include "test_shell_connection_device.moc"
