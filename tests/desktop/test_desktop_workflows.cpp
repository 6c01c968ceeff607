// What a user does with running experiments, in the real main window on the
// simulated instrument under its own X display: pause and resume, stop and
// start afresh, reset; a second tab joining the running stream and leaving
// it again; the split view borrowing a running plot and giving it back;
// six running tabs saved to a configuration file and loaded again; a
// measurement log of each kind that has one, read back; a time-tag
// recording checked by the stream-file verification program; the USB
// cable pulled in the middle of a capture, then the instrument reconnected;
// and a whole day of six tabs through a pulled cable and the exit.
//
// Covered elsewhere on the same bench: two tabs sharing one capture and
// stopping it together, and the exit that saves the tabs
// (tests/shell/test_shell_experiments_device.cpp); a second instance
// receiving the relayed tags (tests/shell/test_shell_relay_device.cpp).

#include "desktop/desktop_fixture.hpp"

#include "BarChartWidget.hpp"
#include "CorrelationTab.hpp"
#include "PlotDataFile.hpp"
#include "SplitView.hpp"
#include "TimeTagTab.hpp"

#include <qarn/timing/stream_file.hpp>

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QStatusBar>

#include <algorithm>
#include <limits>
#include <memory>

using namespace qarn::desktoptest;
using qarn::zandrel::gui::BarChartWidget;
using qarn::zandrel::gui::CorrelationTab;
using qarn::zandrel::gui::SplitView;
using qarn::zandrel::gui::TimeTagTab;

namespace {

// A Poisson pair, 0 then 1 after 2.5 ns without jitter, and two more
// inputs: about 60,000 tags a second, far below every display budget.
constexpr qint64 kPairDelayPs = 2500;
const std::string kInstrument =
    "input0 = poisson 40000\n"
    "input1 = poisson 5000\n"
    "input2 = periodic 5000 jitter=25\n"
    "input3 = poisson 5000\n"
    "pair = herald=0 partners=2 fraction=0.25 delay=2500 jitter=0\n";

// The correlation of 0 and 1 with the pair's delay inside the half-range
// and no offset taken off, so the peak sits at the delay itself.
QJsonObject correlationConfig()
{
    return QJsonObject{{QStringLiteral("sourceChannel"), 1},
                       {QStringLiteral("targetChannel"), 2},
                       {QStringLiteral("rangeNs"), 5.0},
                       {QStringLiteral("binNs"), 0.008},
                       {QStringLiteral("offsetMode"), QStringLiteral("None")}};
}

// Where the integrated histogram of a correlation tab peaks, in ps of lag.
qint64 peakLagPs(const CorrelationTab& tab)
{
    const auto& engine = tab.engine();
    const auto& counts = engine.lagCounts();
    const auto highest = std::max_element(counts.begin(), counts.end());
    if (highest == counts.end())
        return std::numeric_limits<qint64>::min();
    const qint64 index = highest - counts.begin();
    return (index - engine.centreBin()) * engine.accumBinPs() + engine.appliedOffsetPs();
}

QString detail(MainWindow& w)
{
    return Access::detailLabel(w)->text();
}

// Every file below `folder` with this suffix.
QStringList filesIn(const QString& folder, const QString& suffix)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(suffix))
            out << path;
    }
    out.sort();
    return out;
}

// The tags of an opened recording from where its reader stands to its end.
quint64 tagsLeftIn(qarn::timing::StreamFileReader& reader)
{
    quint64 tags = 0;
    for (;;) {
        const auto read = reader.decode_next_tags(65536, 1 << 20);
        if (read.empty())
            return tags;
        tags += read.size();
    }
}

// The shared part of a tab's configuration with its log and recording in
// `folder`.
QJsonObject sharedConfigIn(const QString& folder, bool record)
{
    return QJsonObject{
        {QStringLiteral("dataLog"),
         QJsonObject{{QStringLiteral("directory"), folder}, {QStringLiteral("format"), QStringLiteral("csv")}}},
        {QStringLiteral("timeTagRecording"),
         QJsonObject{{QStringLiteral("enabled"), record}, {QStringLiteral("directory"), folder}}}};
}

// Tags shown and left out over the batches a spy has seen: every stream
// tag up to the last one shown.
quint64 streamTagsUpToLastShown(const QSignalSpy& batches)
{
    quint64 n = 0;
    for (const QList<QVariant>& args : batches)
        for (const auto& tag : args.at(0).value<QList<qarn::zandrel::gui::UiTimeTag>>())
            n += 1 + tag.tagsLeftOutBefore;
    return n;
}

}  // namespace

class TestDesktopWorkflows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
    }

    void init()
    {
        qarn::shelltest::clearSettings();
        session = std::make_unique<DesktopSession>();
        QString why;
        QVERIFY2(session->connectFromSetupPage(kSimPort, &why), qPrintable(why));
    }

    void cleanup()
    {
        if (session) {
            QVERIFY2(session->unexpected().isEmpty(), qPrintable(session->unexpected().join("; ")));
            session->window.onCloseDevice();
            session.reset();
        }
        DesktopProcess::current()->setStandInFaults("");
    }

    // Pause keeps the data and Play resumes it; Reset clears it while the
    // stream runs on; Stop then Play starts afresh.
    void pauseResumeResetStop()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        auto* tab = qobject_cast<CorrelationTab*>(session->newExperiment(QStringLiteral("Correlation")));
        QVERIFY(tab);
        tab->loadConfig(correlationConfig());
        QSignalSpy stopped(c, &DeviceController::captureStopped);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QVERIFY(tab->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= 200, kDataTimeoutMs);

        // Pause of the only consumer stops the capture; the data stay.
        QVERIFY(press(tab, QStringLiteral("Pause")));
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, kDataTimeoutMs);
        QCOMPARE(detail(w), QStringLiteral("idle"));
        QVERIFY(!tab->isRunning());
        QVERIFY(!c->capturing.load());
        const quint64 paused = tab->engine().totalPairs();
        QVERIFY(paused >= 200);
        QTest::qWait(200);  // nothing arrives any more
        QCOMPARE(tab->engine().totalPairs(), paused);

        // Play resumes: a new capture, the pairs counted so far kept.
        QVERIFY(press(tab, QStringLiteral("Play")));
        QVERIFY(tab->isRunning());
        QVERIFY(c->capturing.load());
        QCOMPARE(tab->engine().totalPairs(), paused);
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= paused + 200, kDataTimeoutMs);
        const qint64 peak = peakLagPs(*tab);
        QVERIFY2(std::abs(peak - kPairDelayPs) <= 2 * 8, qPrintable(QString::number(peak)));

        // Reset clears the histogram; the capture goes on and fills it again.
        const int stopsBefore = stopped.count();
        QVERIFY(press(tab, QStringLiteral("Reset measurement")));
        QVERIFY(tab->engine().totalPairs() < paused);
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Measurement reset."));
        QVERIFY(c->capturing.load());
        QVERIFY(tab->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= 200, kDataTimeoutMs);
        QCOMPARE(stopped.count(), stopsBefore);

        // Stop, then Play: a fresh start with nothing of the earlier pairs.
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), stopsBefore + 1, kDataTimeoutMs);
        QVERIFY(tab->engine().totalPairs() >= 200);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QCOMPARE(tab->engine().totalPairs(), quint64(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= 100, kDataTimeoutMs);
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
    }

    // A time-tag tab joins the running correlation capture and receives
    // its tags; its Pause leaves the capture running for the correlation,
    // and its Play joins again with its counts kept.
    void secondTabJoinsAndLeaves()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        auto* correlation = qobject_cast<CorrelationTab*>(session->newExperiment(QStringLiteral("Correlation")));
        QVERIFY(correlation);
        correlation->loadConfig(correlationConfig());
        QSignalSpy stopped(c, &DeviceController::captureStopped);
        QVERIFY(press(correlation, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(correlation->engine().totalPairs() >= 50, kDataTimeoutMs);

        auto* tags = qobject_cast<TimeTagTab*>(session->newExperiment(QStringLiteral("Time tags")));
        QVERIFY(tags);
        QVERIFY(press(tags, QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 2);
        QVERIFY(detail(w).startsWith(QStringLiteral("shared stream (")));
        QTRY_VERIFY_WITH_TIMEOUT(tags->bins().tagCount() >= 1000, kDataTimeoutMs);

        QVERIFY(press(tags, QStringLiteral("Pause")));
        QCOMPARE(w.runningConsumerCount(), 1);
        QVERIFY(!tags->isRunning());
        const quint64 kept = tags->bins().tagCount();
        const quint64 pairs = correlation->engine().totalPairs();
        QTRY_VERIFY_WITH_TIMEOUT(correlation->engine().totalPairs() > pairs + 50, kDataTimeoutMs);
        QCOMPARE(tags->bins().tagCount(), kept);
        QVERIFY(c->capturing.load());

        QVERIFY(press(tags, QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 2);
        QVERIFY(tags->bins().tagCount() >= kept);
        QTRY_VERIFY_WITH_TIMEOUT(tags->bins().tagCount() >= kept + 1000, kDataTimeoutMs);
        QCOMPARE(stopped.count(), 0);  // one capture all along

        QVERIFY(press(correlation, QStringLiteral("Stop")));
        QVERIFY(c->capturing.load());
        QVERIFY(press(tags, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, kDataTimeoutMs);
    }

    // The tab's Split lends its running plot to the split view, where it
    // keeps being drawn; closing the split view gives it back.
    void splitViewBorrowsAndReturnsPlot()
    {
        MainWindow& w = session->window;
        auto* tab = qobject_cast<TimeTagTab*>(session->newExperiment(QStringLiteral("Time tags")));
        QVERIFY(tab);
        BarChartWidget* plot = tab->plotWidget();
        QVERIFY(plot);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(tab->bins().closedBinCount() >= 2, kDataTimeoutMs);

        QVERIFY(press(tab, QStringLiteral("Split")));
        SplitView* view = Access::splitView(w);
        QVERIFY(view);
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QCOMPARE(view->entryList().size(), 1);
        QVERIFY(tab->isPlotLent());
        QVERIFY(view->isAncestorOf(plot));
        QVERIFY(plot->isVisible());
        // Drawn while lent: the rate lines move on.
        const auto drawn = [plot] { return plot->seriesXList(); };
        const auto before = drawn();
        QTRY_VERIFY_WITH_TIMEOUT(drawn() != before, kDataTimeoutMs);
        QVERIFY(!plot->seriesXList().isEmpty());
        QVERIFY(session->saveScreenshot(QStringLiteral("workflows_split_lent.png")));
        QVERIFY(view->grab().save(qEnvironmentVariable("QARN_DESKTOP_GALLERY_DIR") +
                                  QStringLiteral("/workflows_split_pane.png")));

        view->close();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->isPlotLent(), 10000);
        QVERIFY(tab->isAncestorOf(plot));
        QVERIFY(!view->isAncestorOf(plot));
        session->tabs()->setCurrentWidget(tab);
        QTRY_VERIFY(plot->isVisible());
        const auto back = drawn();
        QTRY_VERIFY_WITH_TIMEOUT(drawn() != back, kDataTimeoutMs);
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
    }

    // Six tabs, all running on one stream, saved with File > Save all and
    // loaded with File > Load configuration: the load stops the capture,
    // and the same six kinds come back with the settings they were saved
    // with.
    void sixTabsThroughAConfigurationFile()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        const QString folder = DesktopProcess::current()->root() + QStringLiteral("/six");
        QVERIFY(QDir().mkpath(folder));
        // The configuration file is the only way to a coincidence tab.
        const QJsonArray six = sixTabs(folder);
        const QString seed = folder + QStringLiteral("/seed.json");
        {
            QFile f(seed);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                              {QStringLiteral("experiments"), six}})
                        .toJson());
        }
        QVERIFY(session->loadConfiguration(seed));
        QCOMPARE(session->tabs()->count(), 6);
        QSignalSpy stopped(c, &DeviceController::captureStopped);
        for (int i = 0; i < 6; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 6);
        QCOMPARE(stopped.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            qobject_cast<CorrelationTab*>(session->tabOfType(QStringLiteral("Correlation")))->engine().totalPairs() >= 50,
            kDataTimeoutMs);
        const QString path = folder + QStringLiteral("/six.json");
        QAction* saveAll = menuAction(w, QStringLiteral("Save all"));
        QVERIFY(saveAll);
        session->expectFile(path);
        saveAll->trigger();
        QVERIFY(c->capturing.load());  // saving changes nothing
        // What the file holds, as written (a running frequency tab with its
        // base auto-detected updates its base while it runs, so the window's
        // settings a moment earlier or later may differ from the file's).
        QJsonArray saved;
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            saved = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("experiments")).toArray();
        }
        QCOMPARE(saved.size(), 6);

        QVERIFY(session->loadConfiguration(path));
        QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, kDataTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
        QVERIFY(!c->capturing.load());
        QCOMPARE(w.runningConsumerCount(), 0);
        QCOMPARE(session->tabs()->count(), 6);
        const QJsonArray loaded = w.collectExperimentsConfig();
        QCOMPARE(loaded.size(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(loaded.at(i).toObject(), saved.at(i).toObject());
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(w.experimentAt(i)->experimentType(), six.at(i).toObject().value("type").toString());
            QVERIFY(!w.experimentAt(i)->isRunning());
        }
        // What was asked for in the seed survived both trips.
        for (int i = 0; i < 6; ++i) {
            const QJsonObject asked = six.at(i).toObject().value("config").toObject();
            const QJsonObject got = w.experimentAt(i)->saveConfig();
            for (auto it = asked.begin(); it != asked.end(); ++it)
                QVERIFY2(got.value(it.key()) == it.value(),
                         qPrintable(w.experimentAt(i)->experimentType() + QLatin1Char(' ') + it.key()));
        }
        // And they run again.
        QVERIFY(press(w.experimentAt(0), QStringLiteral("Play")));
        QVERIFY(c->capturing.load());
        QVERIFY(press(w.experimentAt(0), QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
    }

    // Each kind's Start log / Stop log on one running stream; every log is
    // read back: the header with the tab's settings, then its rows (the
    // multi-correlation log has plot snapshots only).
    void measurementLogsReadBack()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        const QString root = DesktopProcess::current()->root() + QStringLiteral("/logs");
        const QJsonArray six = sixTabs(root);
        QJsonArray five;
        for (const QJsonValue& v : six)
            if (v.toObject().value("type").toString() != QStringLiteral("Time tags"))
                five.append(v);
        w.applyExperimentsConfig(five);
        QCOMPARE(session->tabs()->count(), 5);
        for (int i = 0; i < 5; ++i) {
            ExperimentTab* tab = w.experimentAt(i);
            QVERIFY(tab->supportsLogging());
            QVERIFY(press(tab, QStringLiteral("Play")));
        }
        QCOMPARE(w.runningConsumerCount(), 5);
        QVERIFY(!TimeTagTab().supportsLogging());
        QStringList paths;
        QList<QJsonObject> settingsAtStart;
        for (int i = 0; i < 5; ++i) {
            ExperimentTab* tab = w.experimentAt(i);
            QVERIFY(press(tab, QStringLiteral("Start log")));
            QVERIFY2(tab->isLogging(), qPrintable(tab->experimentType()));
            paths << tab->logFilePath();
            settingsAtStart << tab->saveConfig();
        }
        // A snapshot in every log (one a second) and rows where the kind
        // writes them: waited for in the files themselves, so a busy machine
        // that runs the tabs' timers late only takes longer.
        const auto written = [&] {
            for (int i = 0; i < 5; ++i) {
                ExperimentTab* tab = w.experimentAt(i);
                tab->measurementLog().waitForWriter();
                const LogFile log = readLog(paths.at(i));  // no footer yet: only the counts matter
                const bool rowsDue = tab->experimentType() != QStringLiteral("Multi correlation");
                if (log.snapshots < 1 || (rowsDue && log.rows < 1))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(written(), kDataTimeoutMs);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Stop log")));
            QVERIFY(!w.experimentAt(i)->isLogging());
        }
        QVERIFY(c->capturing.load());
        for (int i = 0; i < 5; ++i) {
            ExperimentTab* tab = w.experimentAt(i);
            tab->measurementLog().waitForWriter();
            const LogFile log = readLog(paths.at(i));
            const QString kind = tab->experimentType();
            QVERIFY2(log.ok, qPrintable(kind + ": " + log.why));
            QCOMPARE(log.experiment, kind);
            QCOMPARE(log.device, QStringLiteral("QARN-TDC-QT000001"));
            QCOMPARE(QJsonDocument::fromJson(log.settings.toUtf8()).object(), settingsAtStart.at(i));
            QVERIFY2(log.snapshots >= 1, qPrintable(kind));
            if (kind == QStringLiteral("Multi correlation")) {
                QVERIFY2(log.rows == 0, qPrintable(kind));
            } else {
                QCOMPARE(log.header, tab->logCsvHeader());
                QVERIFY2(log.rows >= 1, qPrintable(kind));
            }
        }
        QVERIFY(press(w.experimentAt(0), QStringLiteral("Stop")));
        for (int i = 1; i < 5; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
    }

    // A correlation run with its recording on; the recording, checked by
    // zr_verify_stream_file_xcorr, holds every tag of the capture and the
    // pair's peak at its delay.
    void recordingCheckedByVerificationProgram()
    {
        MainWindow& w = session->window;
        const QString folder = DesktopProcess::current()->root() + QStringLiteral("/recording");
        auto* tab = qobject_cast<CorrelationTab*>(session->newExperiment(QStringLiteral("Correlation")));
        QVERIFY(tab);
        tab->loadConfig(correlationConfig());
        tab->loadSharedConfig(sharedConfigIn(folder, true));
        QSignalSpy batches(session->controller(), &DeviceController::tagsBatch);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= 1000, kDataTimeoutMs);
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
        const quint64 streamed = streamTagsUpToLastShown(batches);
        const QStringList files = filesIn(folder, QStringLiteral(".qntime"));
        QCOMPARE(files.size(), 1);

        const QString prefix = folder + QStringLiteral("/check");
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral(QARN_VERIFY_STREAM_FILE_XCORR),
                    {files.first(), QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("--range"),
                     QStringLiteral("5000"), QStringLiteral("--bin"), QStringLiteral("8"), QStringLiteral("--offset"),
                     QStringLiteral("0"), QStringLiteral("--out-prefix"), prefix});
        QVERIFY(check.waitForFinished(120000));
        const QString out = QString::fromUtf8(check.readAll());
        QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, qPrintable(out));
        const auto value = [&out](const QString& key) {
            for (const QString& line : out.split(QLatin1Char('\n')))
                if (line.startsWith(key + QLatin1Char('=')))
                    return line.mid(key.size() + 1).toLongLong();
            return std::numeric_limits<qint64>::min();
        };
        QVERIFY2(quint64(value(QStringLiteral("decoded_tags"))) >= streamed,
                 qPrintable(QStringLiteral("%1 recorded, %2 streamed\n").arg(value("decoded_tags")).arg(streamed) + out));
        QVERIFY2(std::abs(value(QStringLiteral("peak_ps")) - kPairDelayPs) <= 2 * 8, qPrintable(out));
        QVERIFY2(value(QStringLiteral("coincidences")) >= qint64(tab->engine().totalPairs()) / 2, qPrintable(out));
        QVERIFY(QFile::exists(prefix + QStringLiteral(".json")));
    }

    // The module vanishes in the middle of a recorded capture: the window
    // shows the instrument closed, as File > Close device does, says that it
    // was disconnected and offers to reconnect, without a modal box; the
    // tabs stay, stopped, with their data and settings, and say why; the
    // recording holds the tags up to the pull. Plugged in again, Reconnect
    // opens it, the same tabs are there and start again.
    void cablePulledMidCapture()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        const QString folder = DesktopProcess::current()->root() + QStringLiteral("/pulled");
        auto* tab = qobject_cast<CorrelationTab*>(session->newExperiment(QStringLiteral("Correlation")));
        QVERIFY(tab);
        tab->loadConfig(correlationConfig());
        tab->loadSharedConfig(sharedConfigIn(folder, true));
        auto* tags = qobject_cast<TimeTagTab*>(session->newExperiment(QStringLiteral("Time tags")));
        QVERIFY(tags);
        QSignalSpy batches(c, &DeviceController::tagsBatch);
        QSignalSpy errors(c, &DeviceController::captureError);
        QSignalSpy disconnected(c, &DeviceController::deviceDisconnected);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QVERIFY(press(tags, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().totalPairs() >= 300 && tags->bins().tagCount() >= 1000,
                                 kDataTimeoutMs);
        const int tabCount = session->tabs()->count();
        const QJsonObject settings = tab->saveConfig();

        DesktopProcess::current()->setStandInFaults("ftdi.module.0.fault.unplugged = 1\n");
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kDataTimeoutMs);
        const QString message = disconnected.first().value(0).toString();
        QVERIFY2(message.startsWith(QStringLiteral("The instrument QARN-TDC-QT000001 was disconnected. Last error: ")),
                 qPrintable(message));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(0).toString()));
        QVERIFY(c->device == nullptr);
        QVERIFY(!c->capturing.load());

        // Closed, as a close leaves the window.
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QCOMPARE(Access::connectionLabel(w)->text(), QStringLiteral("Not connected"));
        QStringList flags;
        for (QLabel* flag : Access::flags(w))
            flags << flag->text() + QLatin1Char('|') + flag->property("flagState").toString();
        QCOMPARE(flags, (QStringList{"Cal upload: -|muted", "Clock lock: -|muted", "Clock out: -|muted",
                                     "Acquisition: idle|muted"}));
        QCOMPARE(detail(w), QStringLiteral("idle"));
        // The tabs stay, stopped, with their data and settings.
        QCOMPARE(session->tabs()->count(), tabCount);
        QVERIFY(!tab->isRunning() && !tags->isRunning());
        QCOMPARE(tab->stopNote(), QStringLiteral("stopped: instrument disconnected"));
        QCOMPARE(tags->stopNote(), QStringLiteral("stopped: instrument disconnected"));
        const quint64 pairsKept = tab->engine().totalPairs();
        const quint64 tagsKept = tags->bins().tagCount();
        QVERIFY(pairsKept >= 300 && tagsKept >= 1000);
        QCOMPARE(tab->saveConfig(), settings);
        QVERIFY(!Access::actions(w)[0]->isEnabled());
        QVERIFY(!w.menuBar()->isVisible());
        auto* status = Access::setupPage(w)->findChild<QLabel*>(QStringLiteral("Muted"));
        QVERIFY(status);
        QCOMPARE(status->text(), message);
        // The page lists the instruments that are there: the pulled module
        // is gone once the scan that the close started has ended.
        auto* list = Access::setupPage(w)->findChild<QComboBox*>();
        QVERIFY(list);
        QTRY_VERIFY_WITH_TIMEOUT(list->findData(kSimPort) < 0 && list->count() == 1 && !list->isEnabled() &&
                                     !c->scanning,
                                 kOpenTimeoutMs);
        QCOMPARE(list->itemText(0), QStringLiteral("No customer USB device detected"));
        QCOMPARE(status->text(), message);

        // The notice: the cause, and Reconnect, in a box that blocks nothing.
        QMessageBox* notice = Access::disconnectNotice(w);
        QVERIFY(notice);
        QVERIFY(notice->isVisible());
        QVERIFY(!notice->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QCOMPARE(notice->windowTitle(), QStringLiteral("Instrument disconnected"));
        QVERIFY2(notice->text().startsWith(message), qPrintable(notice->text()));
        QAbstractButton* reconnect = qarn::shelltest::findButton(notice, QStringLiteral("Reconnect"));
        QVERIFY(reconnect);
        QVERIFY(session->saveScreenshot(QStringLiteral("workflows_cable_pulled.png")));

        const quint64 streamed = streamTagsUpToLastShown(batches);
        const QStringList files = filesIn(folder, QStringLiteral(".qntime"));
        QCOMPARE(files.size(), 1);
        qarn::timing::StreamFileReader reader;
        reader.open(files.first().toStdString());
        const quint64 recorded = tagsLeftIn(reader);
        QVERIFY2(recorded >= streamed, qPrintable(QStringLiteral("%1 recorded, %2 streamed").arg(recorded).arg(streamed)));

        // Plugged in again: Reconnect opens the same instrument, the notice
        // goes, and a new capture streams.
        DesktopProcess::current()->setStandInFaults("");
        QSignalSpy opened(c, &DeviceController::opened);
        reconnect->click();
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, kOpenTimeoutMs);
        QCOMPARE(opened.first().value(0).toString(), QStringLiteral("QARN-TDC-QT000001"));
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load() && QApplication::activeModalWidget() == nullptr,
                                 kOpenTimeoutMs);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::workspace(w));
        QTRY_VERIFY(!Access::disconnectNotice(w));
        // The same tabs, their data still shown until they start again.
        QCOMPARE(session->tabs()->count(), tabCount);
        QCOMPARE(tab->engine().totalPairs(), pairsKept);
        QCOMPARE(tags->bins().tagCount(), tagsKept);
        QCOMPARE(tab->saveConfig(), settings);
        QVERIFY(press(tags, QStringLiteral("Play")));
        QVERIFY(tags->stopNote().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(tags->isRunning() && tags->bins().tagCount() >= 1000 &&
                                     tags->bins().tagCount() != tagsKept,
                                 kDataTimeoutMs);
        QVERIFY(press(tags, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), kDataTimeoutMs);
    }

    // A physicist's day: six tabs with data and a recording, the set saved;
    // the cable pulled: every tab stays with its plot and settings and says
    // why it stopped, the recording is whole and says where it came from;
    // plugged in again and Reconnect: the same six tabs start again. At the
    // exit, Cancel keeps the program running, and No keeps the set saved
    // before, not the seventh tab opened since.
    void aDayOfSixTabsThroughAPulledCableAndTheExit()
    {
        MainWindow& w = session->window;
        DeviceController* c = session->controller();
        const QString folder = DesktopProcess::current()->root() + QStringLiteral("/day");
        QVERIFY(QDir().mkpath(folder));
        const QString seed = folder + QStringLiteral("/seed.json");
        {
            QFile f(seed);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                              {QStringLiteral("experiments"), sixTabs(folder)}})
                        .toJson());
        }
        QVERIFY(session->loadConfiguration(seed));
        QCOMPARE(session->tabs()->count(), 6);
        auto* correlation = qobject_cast<CorrelationTab*>(session->tabOfType(QStringLiteral("Correlation")));
        QVERIFY(correlation);
        const QString recordings = folder + QStringLiteral("/recorded");
        correlation->loadSharedConfig(sharedConfigIn(recordings, true));
        // The set as saved at an earlier exit.
        QVERIFY(w.saveConfigFile(w.defaultConfigPath(), true, true));
        const QJsonArray savedSet = w.collectExperimentsConfig();

        for (int i = 0; i < 6; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 6);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int i = 0; i < 6; ++i)
                    if (!hasData(w.experimentAt(i)))
                        return false;
                return correlation->engine().totalPairs() >= 100;
            }(),
            kDataTimeoutMs);

        // The cable pulled.
        QSignalSpy disconnected(c, &DeviceController::deviceDisconnected);
        DesktopProcess::current()->setStandInFaults("ftdi.module.0.fault.unplugged = 1\n");
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kDataTimeoutMs);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::setupPage(w));
        QCOMPARE(session->tabs()->count(), 6);
        QCOMPARE(w.runningConsumerCount(), 0);
        QList<QByteArray> plots;
        for (int i = 0; i < 6; ++i) {
            ExperimentTab* tab = w.experimentAt(i);
            QVERIFY(!tab->isRunning());
            QCOMPARE(tab->stopNote(), QStringLiteral("stopped: instrument disconnected"));
            QVERIFY2(hasData(tab), qPrintable(tab->experimentType()));
            plots << qarn::zandrel::gui::plotfile::toBinary(tab->plotWidget()->plotData());
        }
        const QJsonArray settings = w.collectExperimentsConfig();
        QCOMPARE(settings.size(), 6);
        const quint64 pairs = correlation->engine().totalPairs();
        // The recording: closed whole, naming the program and the instrument.
        const QStringList files = filesIn(recordings, QStringLiteral(".qntime"));
        QCOMPARE(files.size(), 1);
        {
            qarn::timing::StreamFileReader reader;
            reader.open(files.first().toStdString());
            QCOMPARE(QString::fromStdString(reader.header.device_product), QStringLiteral("QARN-TDC-QT000001"));
            QVERIFY(!reader.header.device_serial.empty());
            QVERIFY(!reader.header.application.empty());
            const quint64 recorded = tagsLeftIn(reader);
            QVERIFY(recorded >= pairs);
        }

        // Plugged in again; Reconnect.
        DesktopProcess::current()->setStandInFaults("");
        QMessageBox* notice = Access::disconnectNotice(w);
        QVERIFY(notice);
        QAbstractButton* reconnect = qarn::shelltest::findButton(notice, QStringLiteral("Reconnect"));
        QVERIFY(reconnect);
        QSignalSpy opened(c, &DeviceController::opened);
        reconnect->click();
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, kOpenTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load() && QApplication::activeModalWidget() == nullptr,
                                 kOpenTimeoutMs);
        QCOMPARE(Access::pageStack(w)->currentWidget(), Access::workspace(w));
        QCOMPARE(session->tabs()->count(), 6);
        QCOMPARE(w.collectExperimentsConfig(), settings);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(qarn::zandrel::gui::plotfile::toBinary(w.experimentAt(i)->plotWidget()->plotData()),
                     plots.at(i));
        QCOMPARE(correlation->engine().totalPairs(), pairs);
        QVERIFY(session->saveScreenshot(QStringLiteral("workflows_day_reconnected.png"), correlation));
        // And they start again.
        for (int i = 0; i < 6; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 6);
        for (int i = 0; i < 6; ++i)
            QVERIFY(w.experimentAt(i)->stopNote().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(correlation->engine().totalPairs() >= 100 && c->capturing.load(), kDataTimeoutMs);

        // The exit, with a seventh tab opened since the set was saved.
        QVERIFY(session->newExperiment(QStringLiteral("Time tags")));
        QCOMPARE(session->tabs()->count(), 7);
        const auto exitAnswer = [](QMessageBox::StandardButton button) {
            return [button](QWidget* widget) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                QVERIFY(box);
                QVERIFY(box->informativeText().contains(QStringLiteral("The running acquisition stops")));
                box->button(button)->click();
            };
        };
        session->answer(QStringLiteral("Save settings?"), exitAnswer(QMessageBox::Cancel));
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QVERIFY(c->capturing.load());
        const quint64 before = correlation->engine().totalPairs();
        QTRY_VERIFY_WITH_TIMEOUT(correlation->engine().totalPairs() > before, kDataTimeoutMs);

        session->answer(QStringLiteral("Save settings?"), exitAnswer(QMessageBox::No));
        QVERIFY(w.close());
        QVERIFY(!w.isVisible());
        QFile file(w.defaultConfigPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(written.value(QStringLiteral("experiments")).toArray(), savedSet);
        QVERIFY(written.contains(QStringLiteral("ui")));

        // The program ends as its window goes: the capture stops and the
        // second recording is closed with what was shown.
        const quint64 shownPairs = correlation->engine().totalPairs();
        QVERIFY2(session->unexpected().isEmpty(), qPrintable(session->unexpected().join("; ")));
        session.reset();
        const QStringList both = filesIn(recordings, QStringLiteral(".qntime"));
        QCOMPARE(both.size(), 2);
        const QString second = both.at(0) == files.first() ? both.at(1) : both.at(0);
        qarn::timing::StreamFileReader reader;
        reader.open(second.toStdString());
        const quint64 recorded = tagsLeftIn(reader);
        QVERIFY2(recorded >= shownPairs, qPrintable(QStringLiteral("%1 tags, %2 pairs").arg(recorded).arg(shownPairs)));
    }

private:
    // Something non-zero in the tab's plot.
    static bool hasData(ExperimentTab* tab)
    {
        const BarChartWidget* plot = tab ? tab->plotWidget() : nullptr;
        if (!plot)
            return false;
        const auto data = plot->plotData();
        const auto any = [](const QList<double>& values) {
            return std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; });
        };
        if (any(data.barsY))
            return true;
        return std::any_of(data.seriesY.begin(), data.seriesY.end(), any);
    }

    // One tab of each kind, streaming: the counter counts coincidences on
    // its tag gates, the coincidence tab counts in software.
    static QJsonArray sixTabs(const QString& folder)
    {
        const auto entry = [&folder](const QString& type, QJsonObject config) {
            return QJsonObject{{QStringLiteral("type"), type},
                               {QStringLiteral("config"), config},
                               {QStringLiteral("sharedConfig"), sharedConfigIn(folder + QLatin1Char('/') + type, false)}};
        };
        return QJsonArray{
            entry(QStringLiteral("Counter"), {{QStringLiteral("coincidenceEnabled"), true},
                                              {QStringLiteral("integrationSec"), 0.2}}),
            entry(QStringLiteral("Coincidence"), {{QStringLiteral("acquisitionMode"), QStringLiteral("software")},
                                                  {QStringLiteral("gateSec"), 0.2}}),
            entry(QStringLiteral("Time tags"), {{QStringLiteral("binSeconds"), 0.05}}),
            entry(QStringLiteral("Correlation"), correlationConfig()),
            entry(QStringLiteral("Multi correlation"), {{QStringLiteral("rangeNs"), 5.0}}),
            entry(QStringLiteral("Frequency"), {{QStringLiteral("binSeconds"), 0.5}}),
        };
    }

    // A CSV measurement log as read back.
    struct LogFile {
        bool ok = false;
        QString why;
        QString experiment, device, settings;
        QStringList header;
        int rows = 0;       // lines of the header's width outside snapshots
        int snapshots = 0;  // "# Plot snapshot:" blocks, each with its "series,x,y" line
    };
    static LogFile readLog(const QString& path)
    {
        LogFile log;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            log.why = QStringLiteral("cannot open ") + path;
            return log;
        }
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        if (lines.value(0) != QStringLiteral("# QARN Timing measurement log")) {
            log.why = QStringLiteral("no log header");
            return log;
        }
        int i = 1;
        const auto take = [&](const QString& key) {
            const QString line = lines.value(i);
            if (!line.startsWith(key))
                return QString();
            ++i;
            return line.mid(key.size());
        };
        log.experiment = take(QStringLiteral("# Experiment: "));
        take(QStringLiteral("# Started: "));
        log.device = take(QStringLiteral("# Device: "));
        take(QStringLiteral("# Serial: "));
        take(QStringLiteral("# Source: "));
        take(QStringLiteral("# Stream transport: "));
        log.settings = take(QStringLiteral("# Settings JSON: "));
        const QString headerLine = lines.value(i++);
        log.header = headerLine.isEmpty() ? QStringList{} : headerLine.split(QLatin1Char(','));
        bool inSnapshot = false, stoppedSeen = false;
        for (; i < lines.size(); ++i) {
            const QString& line = lines.at(i);
            if (line.isEmpty())
                continue;
            if (stoppedSeen) {
                log.why = QStringLiteral("text after the footer: ") + line;
                return log;
            }
            if (line.startsWith(QStringLiteral("# Plot snapshot: "))) {
                if (lines.value(i + 1) != QStringLiteral("series,x,y")) {
                    log.why = QStringLiteral("a snapshot without its column line");
                    return log;
                }
                ++i;
                ++log.snapshots;
                inSnapshot = true;
            } else if (line.startsWith(QStringLiteral("# Stopped: "))) {
                stoppedSeen = true;
            } else if (line.startsWith(QLatin1Char('#'))) {
                inSnapshot = false;
            } else {
                const int fields = int(line.count(QLatin1Char(',')) + 1);
                // A snapshot's lines carry a series name first.
                bool number = false;
                line.section(QLatin1Char(','), 0, 0).toDouble(&number);
                if (inSnapshot && fields == 3 && !number)
                    continue;
                inSnapshot = false;
                if (log.header.isEmpty() || fields != log.header.size()) {
                    log.why = QStringLiteral("a line of neither kind: ") + line;
                    return log;
                }
                ++log.rows;
            }
        }
        if (!stoppedSeen) {
            log.why = QStringLiteral("no footer");
            return log;
        }
        log.ok = true;
        return log;
    }

    std::unique_ptr<DesktopSession> session;
};

QARN_DESKTOP_TEST_MAIN(TestDesktopWorkflows, kInstrument)
#include "test_desktop_workflows.moc"
