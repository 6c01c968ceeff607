// The measurement loops' own threads under ThreadSanitizer: each loop runs
// on a plain std::thread, with no event loop and no thread pool, so the
// loop, the tag stream reader's thread and the test thread meet only through
// the standard library, which the sanitizer sees. What the loops hand to the
// GUI thread stays queued and is dropped with the controller. Runs plain,
// under AddressSanitizer and under ThreadSanitizer (label "threads").
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "capture_support.hpp"
#include "plain_and_busy.hpp"
#include "controller_bench.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace controller_test;
using namespace capture_test;
using qarn::zandrel::gui::UiCoincidenceConfig;

class MeasurementLoopsThreads : public QObject, private PlainAndBusy {
    Q_OBJECT

private:
    Bench bench;

    // Runs `loop` on its own thread until `stopWhen` returns true (polled
    // from this thread), then sets the stop flag. Returns the loop's error
    // text, empty when it ended normally.
    static std::string runLoop(DeviceController& c, const std::function<void()>& loop,
                               const std::function<bool()>& stopWhen)
    {
        std::string error;
        std::atomic<bool> ended{false};
        std::thread thread([&] {
            try {
                loop();
            } catch (const std::exception& e) {
                error = e.what();
            }
            ended = true;
        });
        for (int i = 0; i < 60000 && !ended.load() && !stopWhen(); ++i)
            std::this_thread::sleep_for(1ms);
        c.stopRequested.store(true);
        thread.join();
        return error;
    }

    static void open(DeviceController& c, const char* port)
    {
        zr_device* dev = nullptr;
        QCOMPARE(zr_open(&dev, port, 0), ZR_OK);
        c.device = std::make_unique<qarn::timing::Device>(dev, true);
    }

private slots:
    void initTestCase() { setUpInstruments(bench, "qarn-measure-loop", 100000.0, 1000); }
    void cleanupTestCase() { tearDownInstruments(bench); }
    void init() { bench.initCase(); }
    void cleanup() { bench.cleanupCase(); }

    // The counter loop reads samples until it is stopped from another thread.
    void counterLoopStopsFromAnotherThread()
    {
        DeviceController c;
        open(c, "ftdi://QT000001");
        std::atomic<int> passes{0};
        DeviceControllerTestAccess::captureSeams(c).beforePass = [&passes] { passes.fetch_add(1); };
        const std::string error = runLoop(
            c, [&] { DeviceControllerTestAccess::counterLoop(c, 0.001, true, 100000.0); },
            [&] { return passes.load() >= 20; });
        QCOMPARE(QString::fromStdString(error), QString());
        QVERIFY(passes.load() >= 20);
    }

    // The software coincidence loop with its reader thread: stopped, or
    // failing on cue.
    void coincidenceTagLoopStopsOrFails_data()
    {
        QTest::addColumn<bool>("failOnCue");
        QTest::newRow("stopped") << false;
        QTest::newRow("reader fails") << true;
    }
    void coincidenceTagLoopStopsOrFails()
    {
        QFETCH(bool, failOnCue);
        DeviceController c;
        open(c, "ftdi://QT000002");
        ByteCopy copy;
        auto& seams = DeviceControllerTestAccess::captureSeams(c);
        seams.beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        UiCoincidenceConfig config;
        config.gateSeconds = 0.001;
        for (auto& w : config.pairWindowPs)
            w = 2000;
        config.offsetPs[1] = 50'000'000;
        const std::string error = runLoop(
            c,
            [&] {
                DeviceControllerTestAccess::coincidenceTagLoop(c, quint64(1), QString("external"), 0.0, 4096,
                                                               config);
            },
            [&] {
                if (copy.kept.load() < 256 * 1024)
                    return false;
                if (!failOnCue)
                    return true;
                copy.fail = true;
                return false;  // the loop ends by itself
            });
        QCOMPARE(QString::fromStdString(error),
                 failOnCue ? QString("read_stream_bytes: i/o error (on cue)") : QString());
        QVERIFY(copy.kept.load() >= 256 * 1024);
    }
};

QTEST_GUILESS_MAIN(MeasurementLoopsThreads)
#include "test_measurement_loops_threads.moc"
