// Six tabs on one fast stream, in the real main window on the simulated
// instrument under its own X display, with a time-tag recording on, while
// the GUI thread falls behind: at most kMaxDisplayBatchesInFlight display
// batches wait for it whatever happens meanwhile, memory stays bounded, the
// recording still holds every tag of the stream, the tabs that count on the
// capture's side (Counter, Coincidence) count every tag and so name no tags
// left out, and the tabs that estimate from their display share say how
// many tags were left out of it.
//
// The GUI thread is held on purpose (a handler that returns only once the
// capture has met the limit and gone on for many passes beyond it): on a
// fast machine six tabs keep up with this stream, on a slow one they do
// not, and the check must not depend on which.
//
// A machine busy enough may also keep the capture from reading in time, and
// the instrument then loses stream bytes before the program sees them. The
// program cannot keep those tags; it must name the loss (the window's box,
// "stream breaks: N" in every counting tab's status line), which is what is
// checked then. Tags the program itself drops still fail the test.

#include "desktop/desktop_fixture.hpp"

#include "../controller/controller_bench.hpp"

#include "CaptureSupport.hpp"
#include "CoincidenceTab.hpp"
#include "CounterTab.hpp"
#include "TimeTagTab.hpp"

#include <qarn/timing/stream_file.hpp>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QRegularExpression>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

using namespace qarn::desktoptest;
using qarn::zandrel::gui::CoincidenceTab;
using qarn::zandrel::gui::CounterTab;
using qarn::zandrel::gui::DeviceControllerTestAccess;
using qarn::zandrel::gui::TimeTagTab;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::kMaxDisplayBatchesInFlight;

namespace {

// The internal generator drives all four inputs; the instrument's own
// signal settings do not matter here.
const std::string kInstrument = "";
// Per input: 4 x 250,000 tags a second.
constexpr double kGeneratorKHz = 250.0;

// Blocks freed while the window was held stay resident in
// AddressSanitizer's quarantine (256 MiB by default) before they are reused.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kQuarantineMiB = 256.0;
#else
constexpr double kQuarantineMiB = 0.0;
#endif

// Resident memory of this process, in MiB.
double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

QJsonObject sharedConfig(const QString& folder, bool record)
{
    return QJsonObject{{QStringLiteral("timeTagRecording"),
                        QJsonObject{{QStringLiteral("enabled"), record}, {QStringLiteral("directory"), folder}}}};
}

}  // namespace

class TestDesktopBackpressure : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
    }

    void sixTabsOnAStreamTheWindowCannotKeepUpWith()
    {
        DesktopSession session;
        QString why;
        QVERIFY2(session.connectFromSetupPage(kSimPort, &why), qPrintable(why));
        MainWindow& w = session.window;
        DeviceController* c = session.controller();
        Access::useInternalGenerator(w) = true;
        Access::internalRateKHz(w) = kGeneratorKHz;

        // The counter starts the stream (display budget 16 M tags/s, so
        // nothing is thinned) and records it; the other five join.
        const QString folder = DesktopProcess::current()->root() + QStringLiteral("/load");
        const auto entry = [&](const QString& type, QJsonObject config, bool record) {
            return QJsonObject{{QStringLiteral("type"), type},
                               {QStringLiteral("config"), config},
                               {QStringLiteral("sharedConfig"), sharedConfig(folder, record)}};
        };
        w.applyExperimentsConfig(QJsonArray{
            entry(QStringLiteral("Counter"),
                  {{QStringLiteral("coincidenceEnabled"), true}, {QStringLiteral("integrationSec"), 0.2}}, true),
            entry(QStringLiteral("Coincidence"),
                  {{QStringLiteral("acquisitionMode"), QStringLiteral("software")}, {QStringLiteral("gateSec"), 0.2}},
                  false),
            entry(QStringLiteral("Time tags"), {}, false),
            entry(QStringLiteral("Correlation"), {{QStringLiteral("rangeNs"), 5.0}}, false),
            entry(QStringLiteral("Multi correlation"), {{QStringLiteral("rangeNs"), 5.0}}, false),
            entry(QStringLiteral("Frequency"), {}, false),
        });
        QCOMPARE(session.tabs()->count(), 6);

        std::atomic<int> mostInFlight{0};
        std::atomic<long> passes{0};
        auto& seams = DeviceControllerTestAccess::captureSeams(*c);
        seams.displayPosted = [&mostInFlight](int inFlight) {
            int seen = mostInFlight.load();
            while (inFlight > seen && !mostInFlight.compare_exchange_weak(seen, inFlight)) {
            }
        };
        seams.beforePass = [&passes] { passes.fetch_add(1); };

        QSignalSpy batches(c, &DeviceController::tagsBatch);
        QVERIFY(press(w.experimentAt(0), QStringLiteral("Play")));
        QVERIFY(Access::detailLabel(w)->text().startsWith(QStringLiteral("counter + coincidence (")));
        for (int i = 1; i < 6; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Play")));
        QCOMPARE(w.runningConsumerCount(), 6);
        QTRY_VERIFY_WITH_TIMEOUT(batches.count() >= 10, kDataTimeoutMs);
        const double residentBefore = residentMiB();

        // Hold the GUI thread until the capture has met the limit and then
        // run 100 passes more: nothing of them may pile up for the window.
        {
            QElapsedTimer held;
            held.start();
            while (mostInFlight.load() < kMaxDisplayBatchesInFlight && held.elapsed() < kDataTimeoutMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const long atLimit = passes.load();
            while (passes.load() < atLimit + 100 && held.elapsed() < kDataTimeoutMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QVERIFY2(passes.load() >= atLimit + 100, "the capture stood still while the window was held");
        }
        QCOMPARE(mostInFlight.load(), kMaxDisplayBatchesInFlight);
        const int batchesBeforeRelease = batches.count();
        // Once the window runs again, the waiting batches arrive and the
        // stream goes on.
        QTRY_VERIFY_WITH_TIMEOUT(batches.count() >= batchesBeforeRelease + kMaxDisplayBatchesInFlight + 5,
                                 kDataTimeoutMs);
        QVERIFY(mostInFlight.load() <= kMaxDisplayBatchesInFlight);
        const double residentAfter = residentMiB();

        // The tags left out reach every counting tab, all of them.
        const auto leftOutSoFar = [&batches] {
            quint64 n = 0;
            for (const QList<QVariant>& args : batches)
                for (const UiTimeTag& tag : args.at(0).value<QList<UiTimeTag>>())
                    n += tag.tagsLeftOutBefore;
            return n;
        };
        QVERIFY(leftOutSoFar() > 0);
        QVERIFY(session.saveScreenshot(QStringLiteral("backpressure_counter.png"), w.experimentAt(0)));

        QVERIFY(press(w.experimentAt(0), QStringLiteral("Pause")));  // the others carry on
        for (int i = 1; i < 6; ++i)
            QVERIFY(press(w.experimentAt(i), QStringLiteral("Pause")));
        QTRY_COMPARE_WITH_TIMEOUT(Access::detailLabel(w)->text(), QStringLiteral("idle"), kDataTimeoutMs);
        seams = {};
        const quint64 leftOut = leftOutSoFar();
        const QString note = QStringLiteral("tags left out: %1").arg(leftOut);
        auto* counter = static_cast<CounterTab*>(session.tabOfType(QStringLiteral("Counter")));
        auto* coincidence = static_cast<CoincidenceTab*>(session.tabOfType(QStringLiteral("Coincidence")));
        auto* timeTags = session.tabOfType(QStringLiteral("Time tags"));
        auto* multi = session.tabOfType(QStringLiteral("Multi correlation"));
        // The counter and the coincidence tab counted every tag on the
        // capture's side: nothing was left out of their counts.
        QVERIFY2(!counter->statusText().contains(QStringLiteral("tags left out")), qPrintable(counter->statusText()));
        QVERIFY2(!coincidence->statusText().contains(QStringLiteral("tags left out")),
                 qPrintable(coincidence->statusText()));
        QVERIFY(counter->samples() > 0 && coincidence->samples() > 0);
        const QString timeTagStatus = timeTags->findChild<QLabel*>(QStringLiteral("statusLabel"))->text();
        QVERIFY2(timeTagStatus.contains(note), qPrintable(timeTagStatus + " / " + note));
        // Stream breaks a tab counted were reported by the window and are
        // named in its status line, each tab's own count (a tab paused
        // earlier saw fewer).
        const std::pair<ExperimentTab*, QString> statuses[] = {
            {counter, counter->statusText()}, {coincidence, coincidence->statusText()}, {timeTags, timeTagStatus}};
        for (const auto& [tab, status] : statuses) {
            if (tab->streamBreakCount() == 0)
                continue;
            const QString breaks = QStringLiteral("stream breaks: %1 ").arg(tab->streamBreakCount());
            QVERIFY2(status.contains(breaks), qPrintable(status + " / " + breaks));
            QVERIFY2(!session.instrumentLosses().isEmpty(), "stream breaks counted, none reported");
        }
        if (!session.instrumentLosses().isEmpty())
            qInfo() << "the instrument lost stream bytes:" << session.instrumentLosses();
        // The banner is redrawn by its gate timer, which stops with the
        // tab: it shows the count of its last redraw.
        auto* banner = multi->findChild<QLabel*>(QStringLiteral("reductionBanner"));
        const QRegularExpression bannerNote(QStringLiteral(", (\\d+) stream tag\\(s\\) left out before display"));
        const QRegularExpressionMatch shown = bannerNote.match(banner->text());
        QVERIFY2(!banner->isHidden() && shown.hasMatch(), qPrintable(banner->text()));
        QVERIFY2(shown.captured(1).toULongLong() > 0 && shown.captured(1).toULongLong() <= leftOut,
                 qPrintable(banner->text()));

        // The recording holds every tag the stream brought, shown or not.
        quint64 streamed = 0;
        for (const QList<QVariant>& args : batches)
            streamed += quint64(args.at(0).value<QList<UiTimeTag>>().size());
        streamed += leftOut;
        QStringList files;
        QDirIterator it(folder, {QStringLiteral("*.qntime")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        QCOMPARE(files.size(), 1);
        qarn::timing::StreamFileReader reader;
        reader.open(files.first().toStdString());
        quint64 recorded = 0;
        for (auto read = reader.decode_next_tags(1 << 20, 8 << 20); !read.empty();
             read = reader.decode_next_tags(1 << 20, 8 << 20))
            recorded += read.size();
        QVERIFY2(recorded >= streamed,
                 qPrintable(QStringLiteral("%1 recorded, %2 streamed").arg(recorded).arg(streamed)));

        // Bounded: what the held window cost is the few batches in flight
        // (a batch is at most 65536 tags of 16 bytes), not the stream.
        QVERIFY2(residentAfter - residentBefore < 256.0 + kQuarantineMiB,
                 qPrintable(QStringLiteral("%1 MiB, then %2 MiB").arg(residentBefore).arg(residentAfter)));
        QVERIFY2(session.unexpected().isEmpty(), qPrintable(session.unexpected().join("; ")));
        w.onCloseDevice();
    }
};

QARN_DESKTOP_TEST_MAIN(TestDesktopBackpressure, kInstrument)
#include "test_desktop_backpressure.moc"
