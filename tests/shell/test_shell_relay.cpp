// The network relay dialog, offscreen, with the real relay server on free
// ports from the system and plain TCP peers on loopback.

#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "../relay/relay_support.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace qarn::zandrel::gui;
using qarn::shelltest::ModalDriver;
using Access = MainWindowTestAccess;

namespace {

// A loopback socket bound to a port the system chose; with `listening` it
// also holds the port against another listener.
struct HeldPort {
    // A value of -1 means no socket is held. release() puts it back, so the destructor closes
    // nothing a second time after an explicit release.
    int fd = -1;
    // Stays 0 when any step of the constructor fails, so the tests check it before they use the
    // port.
    quint16 port = 0;
    explicit HeldPort(bool listening)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed structure leaves sin_port at 0, which makes bind() pick a free port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        if (listening && ::listen(fd, 1) != 0)
            return;
        // bind() does not report the port it picked, so it is read back from the socket, in
        // network byte order.
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~HeldPort() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Returns a connected socket that the caller must close, or -1 with nothing left open. A
// connection can succeed here before the server has accepted it, so a caller has to poll for the
// server's peer counts.
int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// What the dialog showed when it opened, before the step changed anything.
struct Seen {
    bool checked = false;
    int stream = 0;
    int status = 0;
    QString info;
    QString exposure;
};

// A step that reads the dialog, optionally sets it, then presses Apply or
// Cancel.
ModalDriver::Step dialogStep(Seen* seen, int checked, int stream, int status, bool apply)
{
    // The capture copies the pointer, not the record, so the Seen must live until the dialog has
    // been answered.
    return [=](QWidget* dialog) {
        auto* box = dialog->findChild<QCheckBox*>();
        auto* streamSpin = dialog->findChild<QSpinBox*>(QStringLiteral("relayStreamPort"));
        auto* statusSpin = dialog->findChild<QSpinBox*>(QStringLiteral("relayStatusPort"));
        // All reading comes before any setting; otherwise the tests would compare their own input
        // instead of the values the dialog offered.
        seen->checked = box->isChecked();
        seen->stream = streamSpin->value();
        seen->status = statusSpin->value();
        seen->info = dialog->findChild<QLabel*>(QStringLiteral("Muted"))->text();
        seen->exposure = dialog->findChild<QLabel*>(QStringLiteral("relayExposure"))->text();
        // 1 ticks the box, 0 clears it, and a negative value leaves it as the dialog set it.
        if (checked >= 0)
            box->setChecked(checked == 1);
        // Zero or a negative port keeps the offered value: a step given -1, -1 applies the ports
        // already in the dialog.
        if (stream > 0)
            streamSpin->setValue(stream);
        if (status > 0)
            statusSpin->setValue(status);
        qarn::shelltest::findButton(dialog, apply ? QStringLiteral("Apply") : QStringLiteral("Cancel"))->click();
    };
}

// The status bar's sharing flag as shown, empty when none shows.
QString sharingFlag(MainWindow& w)
{
    // A label counts as visible only while its window is shown, so a test must call w.show()
    // before it relies on this text.
    for (QLabel* label : w.statusBar()->findChildren<QLabel*>())
        if (label->isVisible() && label->text().startsWith(QStringLiteral("Sharing stream")))
            return label->text();
    return {};
}

QPair<int, int> storedPorts()
{
    // The default of -1 marks a key that was never written, which tells "nothing stored" apart
    // from a stored port.
    QSettings s;
    return {s.value("relay/streamPort", -1).toInt(), s.value("relay/statusPort", -1).toInt()};
}

}  // namespace

class TestShellRelay : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function, so the ports stored by one test do not become the values
    // another finds in its dialog.
    void init() { qarn::shelltest::clearSettings(); }

    void noSourceNoDialog()
    {
        MainWindow w;
        ModalDriver driver;
        w.onNetworkRelay();
        // Gives a dialog opened from the event loop time to appear before the check that none did.
        QTest::qWait(50);
        QVERIFY(driver.seen().isEmpty());
    }

    // First use, Cancel; then sharing on free ports with peers; Cancel
    // while sharing; stopping; sharing again and closing the source. The
    // status bar shows the sharing, its ports and peers, while it lasts.
    void shareAndStop()
    {
        MainWindow w;
        w.show();
        DeviceController* c = Access::controller(w);
        // A default-constructed device is enough of a source for the dialog to open; without one,
        // noSourceNoDialog expects no dialog.
        c->device = std::make_unique<qarn::timing::Device>();
        ModalDriver driver;
        Seen first;
        // Queued before the call, because the checks right after onNetworkRelay() need the dialog
        // answered by then. The step ticks the box and sets ports 1 and 2 before Cancel, so the
        // stored pair of -1, -1 below shows that the edits were dropped.
        driver.then(dialogStep(&first, 1, 1, 2, false));
        w.onNetworkRelay();
        QVERIFY(driver.allStepsDone());
        QVERIFY(!first.checked);
        QCOMPARE(first.stream, 7355);
        QCOMPARE(first.status, 7356);
        QCOMPARE(first.info, QStringLiteral("Peers connect using this computer's network address."));
        QCOMPARE(first.exposure,
                 QStringLiteral("The relay listens on every network interface of this computer without access "
                                "control: anyone who can reach these two ports can read the time-tag stream."));
        QCOMPARE(storedPorts(), qMakePair(-1, -1));
        QVERIFY(!c->relayServerStats().running);
        QCOMPARE(sharingFlag(w), QString());

        // Both sockets are held at once so that the system cannot give the same port twice; they
        // are released before the relay has to listen on them.
        HeldPort a(false), b(false);
        QVERIFY(a.port && b.port);
        const quint16 streamPort = a.port, statusPort = b.port;
        a.release();
        b.release();
        Seen second;
        driver.then(dialogStep(&second, 1, streamPort, statusPort, true));
        w.onNetworkRelay();
        QVERIFY(driver.allStepsDone());
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        QCOMPARE(w.statusBar()->currentMessage(),
                 QStringLiteral("Network relay listening on stream port %1 and status port %2.")
                     .arg(streamPort)
                     .arg(statusPort));
        QCOMPARE(storedPorts(), qMakePair(int(streamPort), int(statusPort)));
        const QString ports = QStringLiteral("Sharing stream: ports %1/%2, ").arg(streamPort).arg(statusPort);
        QCOMPARE(sharingFlag(w), ports + "0 peer(s)");

        // Two stream peers and one status peer: the flag counts stream peers only, so it reads "2
        // peer(s)", while the dialog lists both kinds.
        std::vector<int> peers{connectLoopback(streamPort), connectLoopback(streamPort), connectLoopback(statusPort)};
        for (int fd : peers)
            QVERIFY(fd >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(c->relayServerStats().streamClients == 2 && c->relayServerStats().statusClients == 1,
                                 20000);
        QTRY_COMPARE_WITH_TIMEOUT(sharingFlag(w), ports + "2 peer(s)", 20000);
        Seen third;
        driver.then(dialogStep(&third, 0, 1000, 1001, false));  // Cancel after changing everything
        w.onNetworkRelay();
        QVERIFY(third.checked);
        QCOMPARE(third.stream, int(streamPort));
        QCOMPARE(third.status, int(statusPort));
        QCOMPARE(third.info, QStringLiteral("2 peer stream connection(s), 1 status connection(s)"));
        QCOMPARE(storedPorts(), qMakePair(int(streamPort), int(statusPort)));
        QVERIFY(c->relayServerStats().running);
        QCOMPARE(c->relayServerStats().streamPort, streamPort);

        Seen fourth;
        // Clears the box and leaves the ports alone, so Apply stops the sharing.
        driver.then(dialogStep(&fourth, 0, -1, -1, true));
        w.onNetworkRelay();
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Network relay stopped."));
        QVERIFY(!c->relayServerStats().running);
        QCOMPARE(sharingFlag(w), QString());
        for (int fd : peers)
            ::close(fd);

        // Closing the source stops the sharing, and the flag goes with it.
        Seen fifth;
        // With the ports left as offered, the flag must show the same pair as before, which proves
        // the dialog came back with the stored ports.
        driver.then(dialogStep(&fifth, 1, -1, -1, true));
        w.onNetworkRelay();
        QVERIFY(c->relayServerStats().running);
        QCOMPARE(sharingFlag(w), ports + "0 peer(s)");
        c->close();
        QVERIFY(!c->relayServerStats().running);
        QCOMPARE(sharingFlag(w), QString());
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        c->setRelayServerEnabled(false, 0, 0);
        c->device.reset();
    }

    // A port held by another listener: the server's message in a box, the
    // typed ports stored all the same.
    void portInUse()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        c->device = std::make_unique<qarn::timing::Device>();
        // Keeps listening until the test ends, so the relay cannot take the stream port. The
        // status port is released below, which leaves the stream port as the one in conflict.
        HeldPort held(true);
        HeldPort other(false);
        QVERIFY(held.port && other.port);
        const quint16 statusPort = other.port;
        other.release();
        ModalDriver driver;
        Seen seen;
        QString warning;
        driver.then(dialogStep(&seen, 1, held.port, statusPort, true));
        // The second step answers the message box that follows Apply. The cast relies on that box
        // being a QMessageBox, which the check of the last dialog seen confirms afterwards.
        driver.then([&](QWidget* box) {
            warning = static_cast<QMessageBox*>(box)->text();
            qarn::shelltest::findButton(box, QStringLiteral("OK"))->click();
        });
        w.onNetworkRelay();
        QVERIFY(driver.allStepsDone());
        QCOMPARE(driver.seen().last(), QStringLiteral("QMessageBox 'Network relay'"));
        QVERIFY2(warning.contains(QStringLiteral("could not start relay listener")), qPrintable(warning));
        QCOMPARE(storedPorts(), qMakePair(int(held.port), int(statusPort)));
        QVERIFY(!c->relayServerStats().running);
        c->device.reset();
    }

    // A capture on a relay that stays silent: the status bar says so, with
    // no dialog, until the capture ends.
    void silentRelayNoticeInTheStatusBar()
    {
        MainWindow w;
        w.show();
        DeviceController* c = Access::controller(w);
        // The handler sends nothing and waits until quit() is set or two minutes pass, longer than
        // the 60 and 20 second waits below together, so the silence outlasts the test.
        relay_test::CraftedRelay stream([&stream](int) {
            relay_test::eventually([&stream] { return stream.quit().load(); }, std::chrono::minutes(2));
        });
        c->relayEndpoint = stream.endpoint();
        ModalDriver driver;
        // Searches afresh on each call, so the same check can be polled both for the notice
        // appearing and for it going away.
        const auto notice = [&w]() -> QLabel* {
            for (QLabel* label : w.statusBar()->findChildren<QLabel*>())
                if (label->isVisible() && label->text().startsWith(QStringLiteral("No data from the relay")))
                    return label;
            return nullptr;
        };
        QVERIFY(!notice());
        c->startCapture(QStringLiteral("external"), 0.0, 1, 0, 0, {});
        QTRY_VERIFY_WITH_TIMEOUT(notice() != nullptr, 60000);
        // The anchored pattern accepts nothing around the notice: "No data from the relay for 5 s"
        // yields 5, and anything under 3 seconds fails.
        const QRegularExpressionMatch shown =
            QRegularExpression(QStringLiteral("^No data from the relay for (\\d+) s$")).match(notice()->text());
        QVERIFY2(shown.hasMatch() && shown.captured(1).toInt() >= 3, qPrintable(notice()->text()));
        QVERIFY(c->capturing.load());
        c->stopCapture();
        QTRY_VERIFY_WITH_TIMEOUT(!c->capturing.load(), 20000);
        QTRY_VERIFY(!notice());
        QVERIFY(driver.seen().isEmpty());
        // The window is declared before the relay and so outlives it; clearing the endpoint keeps
        // the controller from holding the address of a relay that is gone.
        c->relayEndpoint.reset();
    }
};

QARN_SHELL_TEST_MAIN(TestShellRelay)
#include "test_shell_relay.moc"
