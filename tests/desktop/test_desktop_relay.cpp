// A second program as the relay client of the first, each in its own
// process and window on the same X display. The sharing program (a child
// process of this test, with its own folders and stand-in file) opens the
// simulated instrument from its setup page, publishes the tag stream with
// Device > Network relay on loopback and runs a Correlation tab; this
// program connects to it with the setup page's "Connect relay..." and runs
// the same Correlation tab on the relayed tags. Both peaks must sit at the
// simulated pair delay, and at the same lag, within two 8 ps bins.
//
// The child talks to this program over its standard output: "READY <stream
// port> <status port>" once it publishes and its correlation runs, and
// "PEAK <lag ns> <entries>" (its chart's peak line) when its standard input
// closes, after which it stops and exits.

#include "desktop/desktop_fixture.hpp"

#include "BarChartWidget.hpp"
#include "CorrelationTab.hpp"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFormLayout>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStatusBar>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace qarn::desktoptest;
using qarn::zandrel::gui::BarChartWidget;
using qarn::zandrel::gui::CorrelationTab;

namespace {

const char* const kSharerVariable = "QARN_DESKTOP_RELAY_SHARER";

// Input 1 (index 0) heralds a partner on input 2 for a quarter of its
// events 2.5 ns later, without jitter; about 60,000 tags a second in all,
// far below every display budget, so both ends histogram every pair they
// see.
constexpr double kDelayNs = 2.5;
constexpr double kBinNs = 0.008;
const std::string kInstrument =
    "input0 = poisson 40000\n"
    "input1 = poisson 5000\n"
    "input2 = periodic 5000 jitter=25\n"
    "input3 = poisson 5000\n"
    "pair = herald=0 partners=2 fraction=0.25 delay=2500 jitter=0\n";

// Histogram entries each end collects before its peak is read: enough that
// the highest bin stands clear of its neighbours' counting noise.
constexpr quint64 kMinEntries = 5000;

// The pair peak, widened only by the simulated delay lines, lies well
// inside this distance of its highest bin; accidental pairs add about one
// entry a second over the whole half-range, so they do not move its mean.
constexpr double kCentroidHalfWidthNs = 0.1;

// The correlation of inputs 1 and 2, the delay inside a 5 ns half-range,
// 8 ps bins, no offset taken off: the peak sits at the delay itself.
QJsonObject correlationSettings()
{
    return QJsonObject{{"sourceChannel", 1},     {"targetChannel", 2},     {"rangeNs", 5.0},
                       {"binNs", kBinNs},         {"offsetMode", "None"},   {"analysisMode", "Peak / alignment"},
                       {"fitEnabled", false},     {"histogram", "Line"},    {"normalize", "Counts"},
                       {"viewIntegrated", true},  {"viewInstant", false},   {"viewParameters", false}};
}

// What the integrated chart of a correlation tab shows about its peak.
struct ShownPeak {
    double statLineNs = -1e9;  // "Peak: <count> @ <lag> ns" (or "g2 <level>" when sampled)
    double highestXNs = -1e9;  // the x of the drawn series' highest point
    // The drawn series within kCentroidHalfWidthNs of that point: its mean
    // lag, the standard error of that mean, and its entries.
    double centroidNs = -1e9;
    double centroidErrorNs = 0;
    double centroidEntries = 0;
    quint64 entries = 0;       // "Histogram entries: <n>"
    QString lines;             // every stat line, for messages
};

ShownPeak shownPeak(CorrelationTab& tab)
{
    tab.refreshPlot();
    BarChartWidget* chart = tab.integratedChart();
    ShownPeak peak;
    peak.lines = chart->statLineList().join(QStringLiteral(" | "));
    static const QRegularExpression peakLine(QStringLiteral("^Peak: (?:\\d+|g2 [0-9.]+) @ (-?[0-9.]+) ns$"));
    static const QRegularExpression entriesLine(QStringLiteral("^Histogram entries: (\\d+)"));
    for (const QString& line : chart->statLineList()) {
        if (const auto m = peakLine.match(line); m.hasMatch())
            peak.statLineNs = m.captured(1).toDouble();
        if (const auto m = entriesLine.match(line); m.hasMatch())
            peak.entries = m.captured(1).toULongLong();
    }
    if (!chart->seriesYList().isEmpty()) {
        const QList<double>& xs = chart->seriesXList().first();
        const QList<double>& ys = chart->seriesYList().first();
        if (const auto top = std::max_element(ys.begin(), ys.end()); top != ys.end())
            peak.highestXNs = xs.value(top - ys.begin());
        // Lags are taken from the highest point so that the squares keep
        // their precision.
        double sum = 0, first = 0, second = 0;
        for (qsizetype i = 0; i < std::min(xs.size(), ys.size()); ++i)
            if (const double d = xs[i] - peak.highestXNs; std::fabs(d) <= kCentroidHalfWidthNs) {
                sum += ys[i];
                first += d * ys[i];
                second += d * d * ys[i];
            }
        if (sum > 0) {
            const double mean = first / sum;
            peak.centroidNs = peak.highestXNs + mean;
            peak.centroidErrorNs = std::sqrt(std::max(0.0, second / sum - mean * mean) / sum);
            peak.centroidEntries = sum;
        }
    }
    return peak;
}

bool withinTwoBins(double aNs, double bNs)
{
    return std::fabs(aNs - bNs) <= 2 * kBinNs + 1e-9;
}

// Reads the child's standard output into `out` until it holds a whole line
// starting with `word`; that line's words, or nothing when the child ended
// or `timeoutMs` passed first.
std::optional<QList<QByteArray>> awaitLine(QProcess& child, QByteArray& out, const QByteArray& word, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        out += child.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith(word) && out.contains(line + '\n'))
                return line.trimmed().split(' ');
        if (deadline.hasExpired() || child.state() == QProcess::NotRunning)
            return std::nullopt;
        child.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
    }
}

}  // namespace

// The sharing program: runs until its standard input closes.
class SharingProgram : public QObject {
    Q_OBJECT

private slots:
    void shareAndCorrelate()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        qarn::shelltest::clearSettings();
        DesktopSession session;
        QString why;
        QVERIFY2(session.connectFromSetupPage(kSimPort, &why), qPrintable(why));
        MainWindow& w = session.window;
        DeviceController* c = session.controller();

        // Device > Network relay...: publish on two free ports.
        const quint16 streamPort = qarn::shelltest::freeLoopbackPort(), statusPort = qarn::shelltest::freeLoopbackPort();
        QVERIFY(streamPort && statusPort && streamPort != statusPort);
        session.answer(QStringLiteral("Network relay"), [&](QWidget* dialog) {
            dialog->findChild<QCheckBox*>()->setChecked(true);
            dialog->findChild<QSpinBox*>(QStringLiteral("relayStreamPort"))->setValue(streamPort);
            dialog->findChild<QSpinBox*>(QStringLiteral("relayStatusPort"))->setValue(statusPort);
            qarn::shelltest::findButton(dialog, QStringLiteral("Apply"))->click();
        });
        QAction* relay = menuAction(w, QStringLiteral("Network relay"));
        QVERIFY(relay && relay->isEnabled());
        relay->trigger();
        QCOMPARE(w.statusBar()->currentMessage(),
                 QStringLiteral("Network relay listening on stream port %1 and status port %2.")
                     .arg(streamPort)
                     .arg(statusPort));
        QVERIFY(c->relayServerStats().running);

        auto* tab = qobject_cast<CorrelationTab*>(session.newExperiment(QStringLiteral("Correlation")));
        QVERIFY(tab);
        tab->loadConfig(correlationSettings());
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(c->capturing.load() && tab->engine().totalPairs() > 0, kDataTimeoutMs);
        std::printf("READY %u %u\n", unsigned(streamPort), unsigned(statusPort));
        std::fflush(stdout);

        bool ended = false;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        connect(&input, &QSocketNotifier::activated, this, [&] {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                ended = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 240000);
        input.setEnabled(false);

        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= kMinEntries, kDataTimeoutMs);
        const ShownPeak peak = shownPeak(*tab);
        QVERIFY(session.saveScreenshot(QStringLiteral("relay_sharer_correlation.png"), tab));
        std::printf("PEAK %.3f %llu %.6f %.6f\n", peak.statLineNs, static_cast<unsigned long long>(peak.entries),
                    peak.centroidNs, peak.centroidErrorNs);
        std::fflush(stdout);
        QVERIFY2(session.unexpected().isEmpty(), qPrintable(session.unexpected().join("; ")));
        w.onCloseDevice();
    }
};

class TestDesktopRelay : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
    }

    void relayClientShowsTheSameCorrelationPeak()
    {
        QProcess sharer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kSharerVariable), QStringLiteral("1"));
        sharer.setProcessEnvironment(env);
        sharer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sharer.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(sharer.waitForStarted(10000));
        QByteArray out;
        const auto ready = awaitLine(sharer, out, "READY ", 3 * kDataTimeoutMs);
        QVERIFY2(ready && ready->size() == 3, out.constData());
        const quint16 streamPort = ready->at(1).toUShort(), statusPort = ready->at(2).toUShort();
        QVERIFY(streamPort && statusPort);

        qarn::shelltest::clearSettings();
        DesktopSession session;
        QVERIFY(session.exposed);
        MainWindow& w = session.window;
        DeviceController* c = session.controller();

        // The setup page's "Connect relay..." as a user fills it in.
        session.answer(QStringLiteral("Connect network relay"), [&](QWidget* dialog) {
            auto* form = dialog->findChild<QFormLayout*>();
            for (QWidget* field : dialog->findChildren<QWidget*>()) {
                auto* label = form ? qobject_cast<QLabel*>(form->labelForField(field)) : nullptr;
                const QString name = label ? label->text() : QString();
                if (auto* host = qobject_cast<QLineEdit*>(field); host && name == QStringLiteral("Host"))
                    host->setText(QStringLiteral("127.0.0.1"));
                else if (auto* port = qobject_cast<QSpinBox*>(field))
                    port->setValue(name == QStringLiteral("Stream port") ? streamPort : statusPort);
            }
            qarn::shelltest::findButton(dialog, QStringLiteral("Connect"))->click();
        });
        QPushButton* connectRelay = nullptr;
        for (auto* b : Access::setupPage(w)->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Connect relay...") && b->isVisible())
                connectRelay = b;
        QVERIFY(connectRelay);
        QSignalSpy opened(c, &DeviceController::opened);
        QSignalSpy failed(c, &DeviceController::openFailed);
        QTest::mouseClick(connectRelay, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(opened.count() + failed.count() > 0, kOpenTimeoutMs);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QCOMPARE(Access::connectionLabel(w)->text(), QStringLiteral("Network relay 127.0.0.1:%1").arg(streamPort));
        QCOMPARE(w.signalModeText(), QStringLiteral("network relay"));
        QTRY_VERIFY_WITH_TIMEOUT(Access::pageStack(w)->currentWidget() == Access::workspace(w), kOpenTimeoutMs);

        auto* tab = qobject_cast<CorrelationTab*>(session.newExperiment(QStringLiteral("Correlation")));
        QVERIFY(tab);
        tab->loadConfig(correlationSettings());
        QSignalSpy stopped(c, &DeviceController::captureStopped);
        QSignalSpy errors(c, &DeviceController::captureError);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QVERIFY(c->capturing.load());
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= kMinEntries || !errors.isEmpty(), kDataTimeoutMs);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString()));

        const ShownPeak here = shownPeak(*tab);
        qInfo("relay client: peak at %.3f ns (highest drawn point %.3f ns, mean %.5f +- %.5f ns) over %llu entries",
              here.statLineNs, here.highestXNs, here.centroidNs, here.centroidErrorNs,
              static_cast<unsigned long long>(here.entries));
        QVERIFY2(here.entries >= kMinEntries, qPrintable(here.lines));
        QVERIFY2(withinTwoBins(here.statLineNs, kDelayNs), qPrintable(here.lines));
        QVERIFY2(withinTwoBins(here.highestXNs, kDelayNs), qPrintable(QString::number(here.highestXNs)));
        QVERIFY(session.saveScreenshot(QStringLiteral("relay_client_correlation.png"), tab));

        // Stop, then close the relay source: the capture ends without an
        // error and the window goes back to the setup page.
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, kDataTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(Access::detailLabel(w)->text(), QStringLiteral("idle"), kDataTimeoutMs);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString()));
        w.onCloseDevice();
        QVERIFY(!c->relayEndpoint.has_value());
        QCOMPARE(Access::pageStack(w)->currentWidget(), static_cast<QWidget*>(Access::setupPage(w)));
        QVERIFY2(session.unexpected().isEmpty(), qPrintable(session.unexpected().join("; ")));

        // The sharing program's own peak, read when its input closes.
        sharer.closeWriteChannel();
        const auto there = awaitLine(sharer, out, "PEAK ", 3 * kDataTimeoutMs);
        QVERIFY2(there && there->size() == 5, out.constData());
        const double sharerPeakNs = there->at(1).toDouble();
        const double sharerCentroidNs = there->at(3).toDouble(), sharerCentroidErrorNs = there->at(4).toDouble();
        qInfo("sharing program: peak at %.3f ns (mean %.5f +- %.5f ns) over %s entries", sharerPeakNs,
              sharerCentroidNs, sharerCentroidErrorNs, there->at(2).constData());
        QVERIFY2(there->at(2).toULongLong() >= kMinEntries, out.constData());
        QVERIFY2(withinTwoBins(sharerPeakNs, kDelayNs), out.constData());
        QVERIFY2(withinTwoBins(sharerPeakNs, here.statLineNs),
                 qPrintable(QStringLiteral("sharer %1 ns, client %2 ns").arg(sharerPeakNs).arg(here.statLineNs)));
        // Both histograms are made of the same tags (the client's of a later
        // stretch of them): their peaks' mean lags agree within five standard
        // errors, a bound well under a bin, which a relayed time shift of a
        // few ps breaks.
        const double allowedNs = 5 * std::hypot(here.centroidErrorNs, sharerCentroidErrorNs);
        QVERIFY2(here.centroidErrorNs > 0 && sharerCentroidErrorNs > 0 && allowedNs < kBinNs / 2, out.constData());
        QVERIFY2(std::fabs(sharerCentroidNs - here.centroidNs) <= allowedNs,
                 qPrintable(QStringLiteral("mean lag: sharer %1 ns, client %2 ns, allowed difference %3 ns")
                                .arg(sharerCentroidNs, 0, 'f', 5)
                                .arg(here.centroidNs, 0, 'f', 5)
                                .arg(allowedNs, 0, 'f', 5)));
        QVERIFY(sharer.waitForFinished(kDataTimeoutMs));
        out += sharer.readAllStandardOutput();
        QVERIFY2(sharer.exitStatus() == QProcess::NormalExit && sharer.exitCode() == 0, out.constData());
    }
};

int main(int argc, char** argv)
{
    const bool sharing = qEnvironmentVariableIsSet(kSharerVariable);
    DesktopProcess process(sharing ? "TestDesktopRelaySharer" : "TestDesktopRelay", kInstrument);
    if (!process.ok()) {
        std::fprintf(stderr, "cannot make the private folders\n");
        return 1;
    }
    QApplication app(argc, argv);
    qarn::shelltest::setProgramIdentity();
    if (sharing) {
        SharingProgram program;
        char* args[] = {argv[0], nullptr};
        return QTest::qExec(&program, 1, args);
    }
    TestDesktopRelay test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_relay.moc"
