// The time-tag tab on a simulated instrument through the device controller,
// recording on and the capture's display budget of 1,000,000 tags/s above
// the stream's 25,000 tags/s: the rates the tab shows per input match the
// simulator's inputs within statistical error, and the recording holds
// every tag the tab counted, in the same order. Real-time instrument, about
// 2 s.
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "capture_support.hpp"
#include "controller_bench.hpp"

#include "TimeTagTab.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

using namespace controller_test;
using namespace capture_test;
using qarn::zandrel::gui::TimeTagTab;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

class TimeTagSim : public QObject {
    Q_OBJECT

private:
    Bench bench;
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;

private slots:
    void initTestCase()
    {
        std::string pattern = "/tmp/qarn-timetag-sim-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig c;  // inputs 12, 3 (+3 partners), 5 (periodic) and 2 kHz
        c.serial = "QT000001";
        c.packed_sync_events = 50;
        instrument = std::make_unique<qarn::sim::Instrument>(c);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, simDir + "/sim.sock");
        bench.setUp(1, "ftdi.module.0.socket = " + simDir + "/sim.sock\n");
        bench.initCase();
    }
    void cleanupTestCase()
    {
        bench.cleanupCase();
        server.reset();
        instrument.reset();
        bench.tearDown();
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }

    void shownRatesMatchTheInputs()
    {
        TimeTagTab tab;  // 0.1 s bins
        tab.setRunningState(true);
        tab.onStart();
        QList<UiTimeTag> shown;
        const QString path = QString::fromStdString(simDir + "/rates.qntime");
        {
            DeviceController controller;
            zr_device* dev = nullptr;
            QCOMPARE(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
            controller.device = std::make_unique<qarn::timing::Device>(dev, true);
            connect(&controller, &DeviceController::tagsBatch, &tab, [&](const QList<UiTimeTag>& batch) {
                shown += batch;
                tab.onTagsBatch(batch);
            });
            UiTimeTagRecordingConfig recording;
            recording.path = path;
            controller.startCapture(QStringLiteral("external"), 0.0, 65536, 15, 1000000, recording);
            QTRY_VERIFY_WITH_TIMEOUT(tab.bins().closedBinCount() >= 20, 30000);
            controller.stopCapture();
            QTRY_VERIFY_WITH_TIMEOUT(!controller.capturing.load(), 20000);
        }
        tab.onStop();

        // Decoded time runs 0.9999 s per real second: +100 ppm, far inside
        // the statistical error here.
        const double seconds = double(tab.bins().closedBinCount()) * 0.1;
        const double expected[4] = {12000.0, 3000.0 + 0.25 * 12000.0, 5000.0, 2000.0};
        for (int input = 0; input < 4; ++input) {
            const double counted = tab.bins().cumulativeTotal(input);
            const double rate = counted / seconds;
            // Poisson error of the count; the periodic input 2 is far tighter.
            const double sigma = std::sqrt(std::max(counted, 1.0)) / seconds;
            qInfo("input %d: %.1f tags/s shown, %.1f configured, sigma %.1f", input + 1, rate, expected[input], sigma);
            QVERIFY2(std::abs(rate - expected[input]) < 5.0 * sigma + 0.001 * expected[input],
                     qPrintable(QStringLiteral("input %1: %2 tags/s").arg(input + 1).arg(rate)));
        }
        // The recording holds every tag the tab was shown, in order, and the
        // tags between them are exactly those the hole marks count (none
        // below the budget unless the GUI thread fell behind); it may hold a
        // few more after the last delivered batch.
        const std::vector<Tag> recorded = readRecording(path);
        std::size_t at = 0;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            at += shown[i].tagsLeftOutBefore;
            if (at >= recorded.size() || !(recorded[at] == Tag{shown[i].channel, fold(shown[i].timePs)}))
                QFAIL(qPrintable(QStringLiteral("shown tag %1 is not where the recording has it").arg(i)));
            ++at;
        }
    }
};

QTEST_MAIN(TimeTagSim)
#include "test_timetag_sim.moc"
