// The capture loop's own threads under ThreadSanitizer: the loop runs on a
// plain std::thread, with no event loop and no thread pool, so its reader,
// loop and recording writer threads meet only through the standard
// library's mutexes, condition variables and atomics, which the sanitizer
// sees. What the loop hands to the GUI thread stays queued and is dropped
// with the controller. Runs plain, under AddressSanitizer and under
// ThreadSanitizer (label "threads").
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "capture_support.hpp"
#include "controller_bench.hpp"

#include "GateTally.hpp"

#include <exception>
#include <memory>
#include <string>
#include <thread>

using namespace controller_test;
using namespace capture_test;
using qarn::zandrel::gui::GateTally;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

class CaptureLoopThreads : public QObject {
    Q_OBJECT

private:
    Bench bench;
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> busy;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
    std::unique_ptr<Pacer> pacer;

    // Runs the capture loop on its own thread until `stopWhen` returns true
    // (polled from this thread), then asks it to stop. Returns the loop's
    // error text, empty when it ended normally.
    std::string runLoop(DeviceController& c, int batchTags, const QString& path, const std::function<bool()>& stopWhen)
    {
        std::string error;
        std::atomic<bool> ended{false};
        UiTimeTagRecordingConfig recording;
        recording.path = path;
        std::thread loop([&] {
            try {
                DeviceControllerTestAccess::captureLoop(c, quint64(1), QString("external"), 0.0, batchTags,
                                                        quint8(15), 16000000, recording);
            } catch (const std::exception& e) {
                error = e.what();
            }
            ended = true;
        });
        while (!ended.load() && !stopWhen())
            std::this_thread::sleep_for(5ms);
        c.stopRequested.store(true);
        loop.join();
        return error;
    }

private slots:
    void initTestCase()
    {
        std::string pattern = "/tmp/qarn-capture-loop-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig b;
        b.serial = "QT000001";
        b.manual_clock = true;
        b.pairs.clear();
        for (auto& s : b.inputs)
            s = {qarn::sim::SourceConfig::Kind::poisson, 100000.0, 0, 0};
        b.packed_sync_events = 50;
        busy = std::make_unique<qarn::sim::Instrument>(b);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*busy, simDir + "/busy.sock");
        pacer = std::make_unique<Pacer>(*busy);
        bench.setUp(1, "ftdi.module.0.socket = " + simDir + "/busy.sock\n");
    }
    void cleanupTestCase()
    {
        pacer.reset();
        server.reset();
        busy.reset();
        bench.tearDown();
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }
    void init() { bench.initCase(); }
    void cleanup() { bench.cleanupCase(); }

    // Stopped, or failing on cue with tags still queued behind a slow loop:
    // either way the recording holds exactly the tags the reader decoded.
    void theRecordingHoldsEveryDecodedTag_data()
    {
        QTest::addColumn<bool>("failOnCue");
        QTest::newRow("stopped") << false;
        QTest::newRow("reader fails") << true;
    }
    void theRecordingHoldsEveryDecodedTag()
    {
        QFETCH(bool, failOnCue);
        DeviceController c;
        zr_device* dev = nullptr;
        QCOMPARE(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
        c.device = std::make_unique<qarn::timing::Device>(dev, true);
        ByteCopy copy;
        auto& seams = DeviceControllerTestAccess::captureSeams(c);
        seams.beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        seams.beforePass = [] { std::this_thread::sleep_for(2ms); };
        const QString path = QString::fromStdString(bench.dir + "/loop.qntime");
        const std::string error = runLoop(c, 4096, path, [&] {
            if (copy.kept.load() < 512 * 1024)
                return false;
            if (!failOnCue)
                return true;
            copy.fail = true;
            return false;  // the loop ends by itself
        });
        QCOMPARE(QString::fromStdString(error),
                 failOnCue ? QString("read_stream_bytes: i/o error (on cue)") : QString());
        const std::vector<Tag> expected = folded(copy.decoded());
        QVERIFY(expected.size() > 4096);
        QCOMPARE(readRecording(path), expected);
    }

    // A tab's tally, fed by the loop on its thread while this thread steers
    // and reads it, and with the display taking nothing: every gate holds
    // exactly the recorded stream's tags.
    void aTallyCountsEveryTagTheDisplayLeavesOut()
    {
        DeviceController c;
        zr_device* dev = nullptr;
        QCOMPARE(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
        c.device = std::make_unique<qarn::timing::Device>(dev, true);
        DeviceControllerTestAccess::captureSeams(c).displaysPass = [] { return false; };
        auto tally = std::make_shared<GateTally>();
        const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
        const qint64 offsets[4] = {0, 0, 0, 0};
        const qint64 gatePs = 2'000'000'000;  // 2 ms
        tally->configure(windows, offsets, gatePs);
        tally->start();
        c.tallies.attach(tally);
        std::vector<std::array<quint64, 4>> counted;
        std::vector<GateTally::Gate> part;
        const auto take = [&] {
            tally->takeGates(part);
            for (const GateTally::Gate& g : part)
                for (quint64 k = 0; k < std::max<quint64>(g.emptyGates, 1); ++k)
                    counted.push_back({g.values.singles[0], g.values.singles[1], g.values.singles[2],
                                       g.values.singles[3]});
        };
        const QString path = QString::fromStdString(bench.dir + "/tally.qntime");
        const std::string error = runLoop(c, 4096, path, [&] {
            take();
            return counted.size() >= 100;
        });
        QCOMPARE(QString::fromStdString(error), QString());
        take();
        std::vector<Tag> stream = readRecording(path);
        std::stable_sort(stream.begin(), stream.end(),
                         [](const Tag& x, const Tag& y) { return x.folded < y.folded; });
        QVERIFY(!stream.empty());
        std::vector<std::array<quint64, 4>> expected(std::size_t((stream.back().folded - stream.front().folded) / gatePs));
        for (const Tag& t : stream) {
            const std::size_t g = std::size_t((t.folded - stream.front().folded) / gatePs);
            if (g < expected.size())
                ++expected[g][std::size_t(t.channel)];
        }
        QVERIFY(counted.size() >= 100 && counted.size() <= expected.size());
        for (std::size_t g = 0; g < counted.size(); ++g)
            QVERIFY2(counted[g] == expected[g], qPrintable(QString("gate %1 differs").arg(g)));
    }
};

QTEST_GUILESS_MAIN(CaptureLoopThreads)
#include "test_capture_loop_threads.moc"
