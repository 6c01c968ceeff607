// Two program instances end to end: instance A (a child process of this
// test, with its own HOME, TMPDIR, XDG_CONFIG_HOME and simulator
// configuration) opens the simulated instrument, shares it through the
// network relay dialog and runs a time-tag experiment; instance B (this
// process, whose stand-in serves no module, so its scan leaves A's module
// alone) connects to A's relay on loopback and its own time-tag
// experiment receives the relayed tags.

#include "../controller/controller_bench.hpp"

#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "SetupPage.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QCheckBox>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSpinBox>

#include <unistd.h>

#include <cstdio>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

// Instance A: runs until its standard input closes.
class SharingInstance : public QObject {
    Q_OBJECT

private slots:
    // Prints the line "READY stream status" once capture runs, then keeps serving until the parent
    // closes this process's standard input. A failed check returns early, so the parent sees
    // either no READY line or a non-zero exit code.
    void share()
    {
        controller_test::Bench bench;
        bench.setUp(1);
        bench.initCase();
        const quint16 streamPort = qarn::shelltest::freeLoopbackPort(), statusPort = qarn::shelltest::freeLoopbackPort();
        // Zero is taken as "no port found"; the two must also differ, since stream and status are
        // set as separate ports in the dialog.
        QVERIFY(streamPort && statusPort && streamPort != statusPort);
        {
            MainWindow w;
            DeviceController* c = Access::controller(w);
            qarn::shelltest::ModalDriver driver;
            // Queued before the request: a modal dialog runs its own event loop, so code placed
            // after the emit could not answer it.
            driver.pressButton(QStringLiteral("Ignore"));  // no calibration file
            emit Access::setupPage(w)->connectRequested(QStringLiteral("ftdi://QT000001"));
            QVERIFY(c->device);
            QTRY_VERIFY_WITH_TIMEOUT(driver.allStepsDone(), 20000);
            // Also queued ahead, for the dialog that onNetworkRelay() opens. Apply is clicked
            // last, after both ports are in their boxes.
            driver.then([&](QWidget* dialog) {
                dialog->findChild<QCheckBox*>()->setChecked(true);
                dialog->findChild<QSpinBox*>(QStringLiteral("relayStreamPort"))->setValue(streamPort);
                dialog->findChild<QSpinBox*>(QStringLiteral("relayStatusPort"))->setValue(statusPort);
                qarn::shelltest::findButton(dialog, QStringLiteral("Apply"))->click();
            });
            w.onNetworkRelay();
            QVERIFY(c->relayServerStats().running);
            Access::useInternalGenerator(w) = true;
            ExperimentTab* tab = w.createExperiment(QStringLiteral("Time tags"));
            QVERIFY(tab);
            w.addExperimentTab(tab);
            w.startExperiment(tab);
            QTRY_VERIFY_WITH_TIMEOUT(c->capturing.load(), 20000);
            // With ports 40001 and 40002 the parent reads "READY 40001 40002". Standard output is
            // a pipe here and so fully buffered; without the flush the line could stay in this
            // process while the parent waits.
            std::printf("READY %u %u\n", unsigned(streamPort), unsigned(statusPort));
            std::fflush(stdout);
            bool ended = false;
            // A notifier rather than a blocking read: the wait below must keep the event loop
            // turning while the other instance is connected.
            QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
            connect(&input, &QSocketNotifier::activated, this, [&] {
                char buffer[64];
                // Zero is end of file, reached when the parent closes its end or dies; a read
                // error ends the wait too. Bytes that do arrive are dropped.
                if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                    ended = true;
            });
            // The parent's own waits while connected add up to at most 30 + 20 + 60 = 110 s, which
            // fits in these 120 s. Raise this limit along with those.
            QTRY_VERIFY_WITH_TIMEOUT(ended, 120000);
            QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
            w.onCloseDevice();
        }
        bench.cleanupCase();
        bench.tearDown();
    }
};

class TestShellRelayDevice : public QObject {
    Q_OBJECT

private slots:
    void acquisitionOnRelayedTags()
    {
        controller_test::Bench bench;
        bench.setUp(0);
        QProcess a;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QARN_SHELL_SHARING_INSTANCE"), QStringLiteral("1"));
        // The child starts from a copy of this environment, so a simulator configuration set here
        // would otherwise reach it as well.
        env.remove(QStringLiteral("QARN_SIM_CONFIG"));
        a.setProcessEnvironment(env);
        a.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        a.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(a.waitForStarted(10000));
        QByteArray out;
        int at = -1;
        // The child's test log shares this pipe and a read may end in mid-line, so output is
        // gathered until READY and a line end after it are both there. Sixty seconds of silence,
        // or the child's exit, ends the loop.
        while ((at = out.indexOf("READY ")) < 0 || out.indexOf('\n', at) < 0) {
            if (!a.waitForReadyRead(60000))
                break;
            out += a.readAllStandardOutput();
        }
        QVERIFY2(at >= 0, out.constData());
        // "READY 40001 40002" splits into three words; a missing or malformed number becomes 0 and
        // fails the next check.
        const QList<QByteArray> words = out.mid(at, out.indexOf('\n', at) - at).split(' ');
        const quint16 streamPort = words.value(1).toUShort(), statusPort = words.value(2).toUShort();
        QVERIFY(streamPort && statusPort);

        {
            MainWindow w;
            DeviceController* c = Access::controller(w);
            // Both spies exist before the request, so that no early signal is missed.
            QSignalSpy opened(c, &DeviceController::opened);
            QSignalSpy batches(c, &DeviceController::tagsBatch);
            emit Access::setupPage(w)->relayConnectRequested(QStringLiteral("127.0.0.1"), streamPort, statusPort);
            QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 30000);
            QVERIFY(c->relayEndpoint.has_value());
            QCOMPARE(w.signalModeText(), QStringLiteral("network relay"));
            ExperimentTab* tab = w.createExperiment(QStringLiteral("Time tags"));
            w.addExperimentTab(tab);
            w.startExperiment(tab);
            QTRY_VERIFY_WITH_TIMEOUT(c->capturing.load(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!batches.isEmpty(), 60000);
            QVERIFY(!batches.first().first().value<QList<UiTimeTag>>().isEmpty());
            w.onCloseDevice();
        }
        // Closing the pipe is the child's signal to stop; it must come before the wait, or the
        // child would run on to its own time limit.
        a.closeWriteChannel();
        QVERIFY(a.waitForFinished(60000));
        out += a.readAllStandardOutput();
        // The exit code is the child's count of failed tests; its whole log is the message.
        QVERIFY2(a.exitCode() == 0, out.constData());
        bench.tearDown();
    }
};

int main(int argc, char** argv)
{
    qarn::shelltest::ProcessIsolation isolation("TestShellRelayDevice");
    if (!isolation.ok()) {
        std::fprintf(stderr, "cannot make the private HOME and config folders\n");
        return 1;
    }
    QApplication app(argc, argv);
    qarn::shelltest::setProgramIdentity();
    // The child runs this same executable, so the variable alone picks its role. It has passed
    // through the isolation above too, which gives it folders of its own.
    if (qEnvironmentVariableIsSet("QARN_SHELL_SHARING_INSTANCE")) {
        SharingInstance instance;
        char* args[] = {argv[0], nullptr};
        return QTest::qExec(&instance, 1, args);
    }
    TestShellRelayDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_shell_relay_device.moc"
