// The main window's side of connecting, offscreen, with the controller's
// signals emitted by the test: what an open, a failed open and a close show,
// the stored reference-clock choice, and the clock flags for every status.

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "ReferenceClockSettings.hpp"
#include "RelayServer.hpp"
#include "SetupPage.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPromise>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <memory>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;
using qarn::timing::ReferenceClockSource;
using qarn::timing::ReferenceSignal;

Q_DECLARE_METATYPE(ReferenceClockSource)
Q_DECLARE_METATYPE(ReferenceSignal)

namespace {

class StubTab : public ExperimentTab {
public:
    QString experimentType() const override { return QStringLiteral("Stub"); }
};

QString flagState(QLabel* label)
{
    return label->property("flagState").toString();
}

// "text|state" of the three connection flags (upload, lock, out).
QStringList connectionFlags(MainWindow& w)
{
    QStringList out;
    const QList<QLabel*> flags = Access::flags(w);
    for (int i = 0; i < 3; ++i)
        out << flags[i]->text() + QLatin1Char('|') + flagState(flags[i]);
    return out;
}

QStringList tabTitles(MainWindow& w)
{
    QStringList out;
    DetachableTabWidget* tabs = Access::experimentTabs(w);
    for (int i = 0; i < tabs->count(); ++i)
        out << tabs->tabText(i);
    return out;
}

// The setup page's status line (its first "Muted" label, as in its own
// tests).
QString setupStatus(MainWindow& w)
{
    auto* label = Access::setupPage(w)->findChild<QLabel*>(QStringLiteral("Muted"));
    return label ? label->text() : QStringLiteral("(no status label)");
}

// A label shows `text` literally when it is at least as wide as the plain
// characters; read as markup the tags would vanish and it would be narrower.
bool showsLiterally(const QLabel* label, const QString& text)
{
    return label->text() == text && label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(text);
}

// Makes the controller hold a source, as a successful open leaves it.
void holdSource(DeviceController* c, bool relay, bool calibrationApplied)
{
    if (relay)
        c->relayEndpoint = RelayEndpoint{"127.0.0.1", 7355, 7356};
    else
        c->device = std::make_unique<qarn::timing::Device>();
    c->calibrationApplied = calibrationApplied;
}

// The window's first scan ends with a text on the setup page; tests that
// read that line wait for it first.
void waitForFirstScan(MainWindow& w)
{
    QSignalSpy scanned(Access::controller(w), &DeviceController::devicesDiscovered);
    QTRY_COMPARE_WITH_TIMEOUT(scanned.count(), 1, 10000);
}

UiClockStatus clockStatus(bool open, bool control, quint32 requested, quint32 active, quint32 signal, bool present,
                          bool locked, bool fallback, bool missing)
{
    UiClockStatus s;
    s.deviceOpen = open;
    s.clockControlAvailable = control;
    s.requested = requested;
    s.active = active;
    s.signal = signal;
    s.externalPresent = present;
    s.externalLocked = locked;
    s.fallback = fallback;
    s.missingWarning = missing;
    return s;
}

}  // namespace

class TestShellConnection : public QObject {
    Q_OBJECT

private slots:
    void init() { qarn::shelltest::clearSettings(); }

    // An open, then the close, then a second open: pages, menus, title,
    // connection text, flags, clock poll and tabs at each step.
    void openCloseOpen_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::addColumn<bool>("calibrationApplied");
        QTest::addColumn<bool>("tabBefore");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QStringList>("tabs");

        QTest::newRow("instrument, saved calibration applied")
            << false << true << false << QStringList{"Cal upload: pending|active"} << QStringList{"Counter 1"};
        QTest::newRow("instrument without calibration")
            << false << false << false << QStringList{"Cal upload: required|warning"} << QStringList{"Counter 1"};
        QTest::newRow("instrument, restored tab kept")
            << false << false << true << QStringList{"Cal upload: required|warning"} << QStringList{"Stub 1"};
        QTest::newRow("relay source")
            << true << true << false
            << QStringList{"Cal upload: remote source|muted", "Clock lock: remote source|muted",
                           "Clock out: remote source|muted"}
            << QStringList{"Counter 1"};
    }
    void openCloseOpen()
    {
        QFETCH(bool, relay);
        QFETCH(bool, calibrationApplied);
        QFETCH(bool, tabBefore);
        QFETCH(QStringList, flags);
        QFETCH(QStringList, tabs);

        MainWindow w;
        DeviceController* c = Access::controller(w);
        if (tabBefore)
            w.addExperimentTab(new StubTab);
        QSignalSpy clock(c, &DeviceController::clockStatusChanged);
        const QString identity = relay ? QStringLiteral("Network relay 127.0.0.1:7355") : QStringLiteral("QARN-TDC-X1");

        holdSource(c, relay, calibrationApplied);
        emit c->opened(identity);

        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::workspace(w));
        QVERIFY(!w.menuBar()->isHidden());
        QVERIFY(Access::mainToolBar(w)->isHidden());
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC \u2014 ") + identity);
        QCOMPARE(Access::connectionLabel(w)->text(), identity);
        QCOMPARE(connectionFlags(w).mid(0, flags.size()), flags);
        QCOMPARE(Access::flags(w)[3]->text(), QStringLiteral("Acquisition: idle"));
        QCOMPARE(flagState(Access::flags(w)[3]), QStringLiteral("muted"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Device opened"));
        // An instrument's clock is polled, and asked once at once.
        QCOMPARE(Access::clockPollTimer(w)->isActive(), !relay);
        QCOMPARE(Access::clockPollTimer(w)->interval(), 2000);
        QCOMPARE(clock.count(), relay ? 0 : 1);
        QCOMPARE(tabTitles(w), tabs);
        QCOMPARE(Access::activeExperiment(w).data(), Access::experimentTabs(w)->currentWidget());
        QVERIFY(Access::actions(w)[0]->isEnabled());  // Close device

        // The end of a capture asks an instrument's clock again, never a
        // relay's; a clock status meant for an instrument leaves a relay's
        // flags alone.
        emit c->captureStopped();
        QCOMPARE(clock.count(), relay ? 0 : 2);
        emit c->clockStatusChanged(UiClockStatus{});
        QCOMPARE(connectionFlags(w).mid(0, flags.size()), flags);

        c->close();  // emits closed
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QVERIFY(w.menuBar()->isHidden());
        QVERIFY(Access::mainToolBar(w)->isHidden());
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC"));
        QCOMPARE(Access::connectionLabel(w)->text(), QStringLiteral("Not connected"));
        QCOMPARE(connectionFlags(w),
                 (QStringList{"Cal upload: -|muted", "Clock lock: -|muted", "Clock out: -|muted"}));
        QCOMPARE(Access::detailLabel(w)->text(), QStringLiteral("idle"));
        QVERIFY(!Access::clockPollTimer(w)->isActive());
        // The tabs stay for the next source.
        QCOMPARE(tabTitles(w), tabs);
        QVERIFY(!Access::actions(w)[0]->isEnabled());

        // The next open finds them and adds none.
        holdSource(c, relay, calibrationApplied);
        emit c->opened(identity);
        QCOMPARE(tabTitles(w), tabs);
        QCOMPARE(Access::activeExperiment(w).data(), Access::experimentTabs(w)->currentWidget());
        c->close();
    }

    // A failed open keeps the setup page and shows the text on it and in a
    // box; texts from outside the program show literally there and in the
    // connection label.
    void openFailedAndOutsideTexts()
    {
        MainWindow w;
        waitForFirstScan(w);
        DeviceController* c = Access::controller(w);
        const QString message = QStringLiteral("open: i/o error (<b>ttyX</b> gone)");
        qarn::shelltest::ModalDriver driver;
        bool boxLiteral = false;
        driver.then([&](QWidget* box) {
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            boxLiteral = box->windowTitle() == QStringLiteral("Open failed") && label && showsLiterally(label, message);
            qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        });
        emit c->openFailed(message);
        QVERIFY(driver.allStepsDone());
        QVERIFY(driver.failures().isEmpty());
        QVERIFY(boxLiteral);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QVERIFY(w.menuBar()->isHidden());
        QCOMPARE(setupStatus(w), message);
        // The summary of a scan that ran before the failure (a start-up open
        // waits for it, and its result comes inside the box or after it)
        // leaves the failure standing; the next scan's summary replaces it.
        emit c->devicesDiscovered({}, QStringLiteral("Found 0 customer USB device(s)."));
        QCOMPARE(setupStatus(w), message);
        emit c->discoveryStarted();
        emit c->devicesDiscovered({}, QStringLiteral("Found 0 customer USB device(s)."));
        QCOMPARE(setupStatus(w), QStringLiteral("Found 0 customer USB device(s)."));

        const QString identity = QStringLiteral("<b>QARN</b>-TDC-<i>1</i>");
        holdSource(c, false, false);
        emit c->opened(identity);
        QVERIFY(showsLiterally(Access::connectionLabel(w), identity));
        c->close();
    }

    // Connecting while a source is open closes it first (its tabs stay) and
    // opens only after the close was handled and the loop turned once.
    void reconnectClosesFirst()
    {
        MainWindow w;
        waitForFirstScan(w);
        DeviceController* c = Access::controller(w);
        holdSource(c, false, false);
        emit c->opened(QStringLiteral("QARN-TDC-X1"));
        QSignalSpy closed(c, &DeviceController::closed);
        QSignalSpy failed(c, &DeviceController::openFailed);
        qarn::shelltest::ModalDriver driver;
        driver.pressButton(QStringLiteral("OK"));

        emit Access::setupPage(w)->connectRequested(QStringLiteral(" /nonexistent/qarn-port "));
        QCOMPARE(closed.count(), 1);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(setupStatus(w), QStringLiteral("Reconnecting selected device..."));
        QCOMPARE(tabTitles(w), QStringList{"Counter 1"});
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("open: ")));
        QTRY_VERIFY(driver.allStepsDone());
        QVERIFY(driver.failures().isEmpty());
        QVERIFY(!QSettings().contains(QStringLiteral("setup/lastDevicePort")));
    }

    // Connecting while a task of the open source ends slowly (a future
    // that the test finishes): the close waits for the task without holding
    // the window, Play meanwhile is refused with the reason, and the open
    // follows the close.
    void reconnectWhileATaskEnds()
    {
        MainWindow w;
        waitForFirstScan(w);
        DeviceController* c = Access::controller(w);
        holdSource(c, false, false);
        emit c->opened(QStringLiteral("QARN-TDC-X1"));
        auto* tab = new StubTab;
        w.addExperimentTab(tab);
        QPromise<void> task;
        task.start();
        c->acquisitionFuture = task.future();
        c->capturing = true;
        QSignalSpy closed(c, &DeviceController::closed);
        QSignalSpy failed(c, &DeviceController::openFailed);
        qarn::shelltest::ModalDriver driver;
        QString refusal;
        driver.then([&refusal](QWidget* box) {
            if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                refusal = box->windowTitle() + ": " + text->text();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        driver.pressButton(QStringLiteral("OK"));  // the failed open

        emit Access::setupPage(w)->connectRequested(QStringLiteral("/nonexistent/qarn-port"));
        QVERIFY(c->closePending());
        QCOMPARE(closed.count(), 0);
        emit tab->startRequested();
        QTRY_COMPARE(refusal, QStringLiteral("Capture error: The instrument is being closed; wait until it has "
                                             "closed."));
        QTest::qWait(50);
        QCOMPARE(closed.count(), 0);
        QCOMPARE(failed.count(), 0);

        task.finish();
        QTRY_COMPARE(closed.count(), 1);
        QVERIFY(!c->device && !c->capturing);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("open: ")));
        QTRY_VERIFY(driver.allStepsDone());
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
    }

    // Two Connects while the close waits for a task: only the latest is
    // opened once the close is done (one open, one failure box), and the
    // status bar says the instrument is being closed meanwhile.
    void twoConnectsDuringAPendingCloseOpenTheLatest()
    {
        MainWindow w;
        waitForFirstScan(w);
        DeviceController* c = Access::controller(w);
        holdSource(c, false, false);
        emit c->opened(QStringLiteral("QARN-TDC-X1"));
        QPromise<void> task;
        task.start();
        c->acquisitionFuture = task.future();
        c->capturing = true;
        QSignalSpy closed(c, &DeviceController::closed);
        QSignalSpy failed(c, &DeviceController::openFailed);
        qarn::shelltest::ModalDriver driver;
        driver.pressButton(QStringLiteral("OK"));  // the one failed open

        emit Access::setupPage(w)->connectRequested(QStringLiteral("/nonexistent/qarn-first"));
        QVERIFY(c->closePending());
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Closing the instrument..."));
        emit Access::setupPage(w)->connectRequested(QStringLiteral("/nonexistent/qarn-latest"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Closing the instrument..."));
        QTest::qWait(50);
        QCOMPARE(failed.count(), 0);

        task.finish();
        QTRY_COMPARE(closed.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("qarn-latest")),
                 qPrintable(failed.at(0).at(0).toString()));
        QTRY_VERIFY(driver.allStepsDone());
        // Nothing else is queued: a stale open would fail (and box) again.
        QTest::qWait(300);
        QCOMPARE(failed.count(), 1);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        QVERIFY(w.statusBar()->currentMessage() != QStringLiteral("Closing the instrument..."));
    }

    // A relay source against a relay server of this process on loopback:
    // a refused probe first, then the source, then a second connect that
    // closes it and opens again.
    void relaySourceOnLoopback()
    {
        RelayServer server;
        std::string error;
        QVERIFY2(server.start(0, 0, &error), error.c_str());
        const RelayServerStats ports = server.stats();
        MainWindow w;
        waitForFirstScan(w);
        DeviceController* c = Access::controller(w);
        QSignalSpy opened(c, &DeviceController::opened);
        QSignalSpy failed(c, &DeviceController::openFailed);
        QSignalSpy closed(c, &DeviceController::closed);
        QSignalSpy clock(c, &DeviceController::clockStatusChanged);
        qarn::shelltest::ModalDriver driver;

        // Nothing listens on port 1: the probe is refused.
        driver.pressButton(QStringLiteral("OK"));
        emit Access::setupPage(w)->relayConnectRequested(QStringLiteral("127.0.0.1"), ports.streamPort, 1);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 15000);
        QTRY_VERIFY(driver.allStepsDone());
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));

        emit Access::setupPage(w)->relayConnectRequested(QStringLiteral("127.0.0.1"), ports.streamPort,
                                                          ports.statusPort);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 15000);
        const QString identity = QStringLiteral("Network relay 127.0.0.1:%1").arg(ports.streamPort);
        QCOMPARE(opened.at(0).at(0).toString(), identity);
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC \u2014 ") + identity);
        QCOMPARE(connectionFlags(w), (QStringList{"Cal upload: remote source|muted", "Clock lock: remote source|muted",
                                                  "Clock out: remote source|muted"}));
        QVERIFY(!Access::clockPollTimer(w)->isActive());
        QCOMPARE(tabTitles(w), QStringList{"Counter 1"});
        w.onClockSettings();
        w.onInputSettings();
        QTest::qWait(50);
        QCOMPARE(clock.count(), 0);

        emit Access::setupPage(w)->relayConnectRequested(QStringLiteral("127.0.0.1"), ports.streamPort,
                                                          ports.statusPort);
        QCOMPARE(closed.count(), 1);
        QCOMPARE(setupStatus(w), QStringLiteral("Connecting to network relay..."));
        QCOMPARE(opened.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 2, 15000);
        QCOMPARE(tabTitles(w), QStringList{"Counter 1"});
        QCOMPARE(driver.seen(), QStringList{"QMessageBox 'Open failed'"});
        c->close();
        server.stop();
    }

    // The stored value to the choice and back.
    void referenceClockModeTable_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<ReferenceClockSource>("source");
        QTest::addColumn<ReferenceSignal>("signal");
        QTest::addColumn<int>("written");
        const auto A = ReferenceClockSource::automatic;
        const auto I = ReferenceClockSource::internal;
        const auto E = ReferenceClockSource::external;
        const auto M = ReferenceSignal::ten_mhz;
        const auto P = ReferenceSignal::one_pps;
        QTest::newRow("0 automatic") << 0 << A << M << 0;
        QTest::newRow("1 internal") << 1 << I << M << 1;
        QTest::newRow("2 external") << 2 << E << M << 2;
        QTest::newRow("3 automatic") << 3 << A << M << 0;
        QTest::newRow("4 automatic 1 PPS") << 4 << A << P << 4;
        QTest::newRow("5 internal 1 PPS") << 5 << I << P << 5;
        QTest::newRow("6 external 1 PPS") << 6 << E << P << 6;
        QTest::newRow("7 automatic 1 PPS") << 7 << A << P << 4;
        QTest::newRow("higher bits of 6") << (6 | 0x7ff8) << E << P << 6;
        QTest::newRow("higher bits of 1") << (1 | 0x10) << I << M << 1;
        QTest::newRow("negative") << -1 << A << P << 4;
    }
    void referenceClockModeTable()
    {
        QFETCH(int, mode);
        QFETCH(ReferenceClockSource, source);
        QFETCH(ReferenceSignal, signal);
        QFETCH(int, written);
        const ReferenceClockChoice choice = referenceClockFromMode(mode);
        QCOMPARE(choice.source, source);
        QCOMPARE(choice.signal, signal);
        QCOMPARE(referenceClockMode(static_cast<quint32>(source), static_cast<quint32>(signal)), written);
    }

    // The window reads the setting once and hands the choice to the
    // controller; a source number outside the enum is written as automatic.
    void referenceClockSettingInTheWindow_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<quint32>("source");
        QTest::addColumn<quint32>("signal");
        QTest::newRow("missing key") << QVariant() << 1u << 0u;
        QTest::newRow("3") << QVariant(3) << 0u << 0u;
        QTest::newRow("6") << QVariant(6) << 2u << 1u;
        QTest::newRow("13") << QVariant(13) << 1u << 1u;
        QTest::newRow("not a number") << QVariant(QStringLiteral("x")) << 1u << 0u;
    }
    void referenceClockSettingInTheWindow()
    {
        QFETCH(QVariant, stored);
        QFETCH(quint32, source);
        QFETCH(quint32, signal);
        if (stored.isValid())
            QSettings().setValue(QStringLiteral("setup/referenceClockMode"), stored);
        MainWindow w;
        QCOMPARE(Access::referenceClockSource(w), source);
        QCOMPARE(Access::referenceSignal(w), signal);
        QCOMPARE(static_cast<quint32>(Access::controller(w)->referenceClockSource), source);
        QCOMPARE(static_cast<quint32>(Access::controller(w)->referenceSignal), signal);
    }

    // Every rule of the clock flags and their order, through the
    // controller's signal.
    void clockIndicatorTable_data()
    {
        QTest::addColumn<UiClockStatus>("status");
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("out");
        const quint32 A = 0, I = 1, E = 2;
        const QString out10 = QStringLiteral("Clock out: 10 MHz|good");
        const QString outPps = QStringLiteral("Clock out: 1 PPS|good");
        // open, control, requested, active, signal, present, locked, fallback, missing
        QTest::newRow("closed wins over a locked status")
            << clockStatus(false, true, E, E, 0, true, true, false, false) << "Clock lock: -|muted"
            << "Clock out: -|muted";
        QTest::newRow("no clock control wins over a locked status")
            << clockStatus(true, false, E, E, 0, true, true, false, false) << "Clock lock: unavailable|warning"
            << "Clock out: unavailable|warning";
        QTest::newRow("external present and locked")
            << clockStatus(true, true, E, E, 0, true, true, false, false) << "Clock lock: external|good" << out10;
        QTest::newRow("external active, 1 PPS out")
            << clockStatus(true, true, A, E, 1, true, true, false, false) << "Clock lock: external|good" << outPps;
        QTest::newRow("external active, not locked")
            << clockStatus(true, true, E, E, 0, true, false, false, false) << "Clock lock: waiting|warning" << out10;
        QTest::newRow("external active, not present")
            << clockStatus(true, true, E, E, 1, false, true, false, false) << "Clock lock: waiting|warning" << outPps;
        QTest::newRow("external active, fallback")
            << clockStatus(true, true, E, E, 0, true, true, true, false) << "Clock lock: waiting|warning" << out10;
        // The instrument is not on the reference: never "external".
        QTest::newRow("external requested, internal active, no warning")
            << clockStatus(true, true, E, I, 0, true, true, false, false) << "Clock lock: waiting|warning" << out10;
        QTest::newRow("external requested, internal active, missing")
            << clockStatus(true, true, E, I, 0, false, false, false, true) << "Clock lock: waiting|warning" << out10;
        QTest::newRow("external requested, fallback")
            << clockStatus(true, true, E, I, 0, false, false, true, false) << "Clock lock: waiting|warning" << out10;
        QTest::newRow("internal fallback")
            << clockStatus(true, true, A, I, 0, false, false, true, false) << "Clock lock: internal fallback|good"
            << out10;
        QTest::newRow("internal fallback, missing")
            << clockStatus(true, true, A, I, 1, false, false, true, true)
            << "Clock lock: internal fallback|warning" << outPps;
        QTest::newRow("internal") << clockStatus(true, true, I, I, 0, false, false, false, false)
                                  << "Clock lock: internal|good" << out10;
        QTest::newRow("internal, missing")
            << clockStatus(true, true, I, I, 0, false, false, false, true) << "Clock lock: internal|warning" << out10;
    }
    void clockIndicatorTable()
    {
        QFETCH(UiClockStatus, status);
        QFETCH(QString, lock);
        QFETCH(QString, out);
        MainWindow w;
        emit Access::controller(w)->clockStatusChanged(status);
        QCOMPARE(connectionFlags(w).mid(1), (QStringList{lock, out}));
    }

    // Clock and input settings exist only for an open instrument: with
    // nothing open or with a relay source no dialog opens.
    void settingsDialogsNeedAnInstrument_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::newRow("nothing open") << false;
        QTest::newRow("relay source") << true;
    }
    void settingsDialogsNeedAnInstrument()
    {
        QFETCH(bool, relay);
        MainWindow w;
        if (relay)
            Access::controller(w)->relayEndpoint = RelayEndpoint{"127.0.0.1", 7355, 7356};
        qarn::shelltest::ModalDriver driver;
        w.onClockSettings();
        w.onInputSettings();
        QTest::qWait(50);
        QVERIFY2(driver.seen().isEmpty(), qPrintable(driver.seen().join(QStringLiteral(", "))));
    }
};

QARN_SHELL_TEST_MAIN(TestShellConnection)
#include "test_shell_connection.moc"
