// Counting through the controller on simulated instruments of this process,
// reached through the stand-in FTDI run-time library: what the hardware
// counter and coincidence measurements send and refuse (on the instrument's
// transcript), their time-outs and stops, and the software coincidence
// measurement counted against the plain rule over exactly the tags the
// reader decoded, its stop and its failures.
//
// Module 0 (ftdi://QT000001) runs the default inputs in real time; module 1
// (ftdi://QT000002) streams 1,000,000 tags a second on a clock moved by a
// pacer thread. Runs in the ThreadSanitizer pass with Qt's own internals
// suppressed; test_measurement_loops_threads gives it the loops' own threads
// without Qt's pool and event loop.
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "capture_support.hpp"
#include "plain_and_busy.hpp"
#include "controller_bench.hpp"

#include "HardwareMeasurementSettings.hpp"
#include "TagCoincidenceGates.hpp"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using namespace controller_test;
using namespace capture_test;
using namespace std::chrono_literals;
using qarn::zandrel::gui::CoincidenceCounter;
using qarn::zandrel::gui::TagCoincidenceGates;
using qarn::zandrel::gui::UiCoincidenceConfig;
using qarn::zandrel::gui::UiCoincidenceSample;
using qarn::zandrel::gui::UiCounterSample;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

UiCoincidenceConfig coincidenceConfig(double gate, qint64 window, std::array<qint64, 4> offsets = {0, 0, 0, 0})
{
    UiCoincidenceConfig c;
    c.gateSeconds = gate;
    for (auto& w : c.pairWindowPs)
        w = window;
    for (int i = 0; i < 4; ++i)
        c.offsetPs[i] = offsets[i];
    return c;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The plain rule over a tag sequence: kept tags shifted by their offsets in
// ascending time (equal times by input), counted with CoincidenceCounter, cut
// into gates of tag time from the first event.
std::vector<CoincidenceCounter::Counts> referenceGates(const std::vector<TimeTag>& tags, const UiCoincidenceConfig& c)
{
    const quint8 mask = (c.channelMask & 15) ? (c.channelMask & 15) : 15;
    std::vector<std::pair<qint64, int>> events;
    for (const TimeTag& t : tags)
        if (t.channel < 4 && (mask & (1u << t.channel)))
            events.push_back({t.time_ps + c.offsetPs[t.channel], t.channel});
    std::sort(events.begin(), events.end());
    CoincidenceCounter counter;
    qint64 windows[6];
    for (int i = 0; i < 6; ++i)
        windows[i] = std::max<qint64>(c.pairWindowPs[i], 0);
    counter.configure(windows, c.offsetPs);
    const qint64 gate = TagCoincidenceGates::gateLengthPs(c.gateSeconds);
    std::vector<CoincidenceCounter::Counts> out;
    CoincidenceCounter::Counts last;
    qint64 end = events.empty() ? 0 : events.front().first + gate;
    for (const auto& [t, ch] : events) {
        while (t >= end) {
            out.push_back(qarn::zandrel::gui::coincidenceDifference(counter.counts, last));
            last = counter.counts;
            end += gate;
        }
        counter.addTag(ch, t);
    }
    return out;
}

}  // namespace

class ControllerMeasurements : public QObject, private PlainAndBusy {
    Q_OBJECT

private:
    Bench bench;
    std::unique_ptr<DeviceController> controller;
    std::unique_ptr<EventRecorder> events;
    std::atomic<int> passes{0};

    qarn::zandrel::gui::CaptureTestSeams& seams() { return DeviceControllerTestAccess::captureSeams(*controller); }

    void openModule(int module)
    {
        zr_device* dev = nullptr;
        const QByteArray port = QByteArray("ftdi://QT00000") + QByteArray::number(module + 1);
        QCOMPARE(zr_open(&dev, port.constData(), 0), ZR_OK);
        controller->device = std::make_unique<qarn::timing::Device>(dev, true);
        plain->clear_transcript();
        busy->clear_transcript();
    }

    // Frames the host sent since the transcript was cleared, in order.
    static std::vector<std::array<uint8_t, 9>> sentFrames(const qarn::sim::Instrument& model)
    {
        std::vector<std::array<uint8_t, 9>> out;
        for (const auto& e : model.transcript())
            if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument)
                out.push_back(e.frame);
        return out;
    }
    static std::vector<std::array<uint8_t, 9>> sent(const qarn::sim::Instrument& model, uint8_t code)
    {
        std::vector<std::array<uint8_t, 9>> out;
        for (const auto& f : sentFrames(model))
            if (f[0] == code)
                out.push_back(f);
        return out;
    }
    // Index of the last frame with one of `codes`, -1 when none.
    static int lastIndexOf(const qarn::sim::Instrument& model, std::initializer_list<uint8_t> codes)
    {
        const auto frames = sentFrames(model);
        for (int i = int(frames.size()) - 1; i >= 0; --i)
            if (std::find(codes.begin(), codes.end(), frames[i][0]) != codes.end())
                return i;
        return -1;
    }

    // The measurement's own signals, in order of arrival.
    QStringList results() const
    {
        return events->names().filter(QRegularExpression("^(capture|counterSample|coincidenceSample|stop)"));
    }

    QString firstError() const
    {
        const auto errors = events->named("captureError");
        return errors.isEmpty() ? QString() : errors.first().args.value(0).toString();
    }
    void waitStopped(int timeoutMs = 30000)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(events->count("captureStopped") == 1, qPrintable(events->names().join(" ")),
                                  timeoutMs);
        QVERIFY(!controller->capturing.load());
    }
    void stopAndWait()
    {
        controller->stopCapture();
        waitStopped();
    }
    // Waits without running the GUI thread's events until the loop has begun
    // `more` further passes, so what it posts meanwhile stays queued.
    void holdGuiThreadFor(int more)
    {
        const int target = passes.load() + more;
        for (int i = 0; i < 60000 && passes.load() < target; ++i)
            std::this_thread::sleep_for(1ms);
        QVERIFY(passes.load() >= target);
    }

private slots:
    void initTestCase() { setUpInstruments(bench, "qarn-measure-sim", 250000.0, 50, true); }
    void cleanupTestCase() { tearDownInstruments(bench); }
    void init()
    {
        bench.initCase();
        controller = std::make_unique<DeviceController>();
        events = std::make_unique<EventRecorder>(controller.get());
        passes = 0;
        seams().beforePass = [this] { passes.fetch_add(1); };
        plain->set_faults({});
        busy->set_faults({});
        plain->clear_transcript();
        busy->clear_transcript();
    }
    void cleanup()
    {
        controller.reset();  // stops a measurement still running
        events.reset();
        bench.setFaults("");
        bench.cleanupCase();
    }

    // ---- Starting ---------------------------------------------------------

    // Without an instrument, or while a calibration runs, each start refuses
    // at once and starts nothing.
    void startRefusals()
    {
        const auto startAll = [this] {
            controller->startCounterMeasurements(1.0, false, 0.0);
            controller->startCoincidenceMeasurements(coincidenceConfig(1.0, 3333), false, 0.0);
            controller->startCoincidenceTagMeasurements("external", 0.0, 1024, coincidenceConfig(1.0, 3333));
        };
        startAll();
        openModule(0);
        controller->calibrating.store(true);
        startAll();
        controller->calibrating.store(false);
        QTest::qWait(50);
        QStringList texts;
        for (const auto& e : events->named("captureError"))
            texts << e.args.value(0).toString();
        const QString counting = "Wait for calibration or calibration upload to finish before starting counting";
        const QString coincidences =
            "Wait for calibration or calibration upload to finish before starting coincidences";
        QCOMPARE(texts, QStringList({"Device is not open", "Device is not open", "Device is not open", counting,
                                     coincidences, coincidences}));
        QCOMPARE(results().filter("captureStopped").size(), 0);
        QVERIFY(!controller->capturing.load());
        QCOMPARE(controller->captureGeneration.load(), quint64(0));
        QVERIFY(sentFrames(*plain).empty());
    }

    // ---- What the hardware engines are sent -----------------------------

    void hardwareGatesAndTimeOuts()
    {
        using namespace qarn::zandrel::gui;
        struct Case {
            const char* name;
            double gate;
            double measured;
            uint32_t cycles;
            uint32_t readMs;
            uint32_t runMs;
        };
        const Case cases[] = {
            {"0 s", 0.0, 0.001, 300'000, 502, 1500},
            {"negative", -1.0, 0.001, 300'000, 502, 1500},
            {"NaN", kNaN, 0.001, 300'000, 502, 1500},
            {"1 s", 1.0, 1.0, 300'000'000, 2500, 1500},
            {"2 s", 2.0, 2.0, 600'000'000, 4500, 2500},
            {"14.3 s still fits", 14.3, 14.3, 4'290'000'000u, 29100, 14800},
        };
        for (const Case& c : cases) {
            const double g = hardwareGateSeconds(c.gate);
            QCOMPARE(g, c.measured);
            QVERIFY2(hardwarePeriodCycles(g) == c.cycles, c.name);
            QVERIFY2(counterReadTimeoutMs(g) == c.readMs, c.name);
            QVERIFY2(coincidenceRunTimeoutMs(g) == c.runMs, c.name);
        }
        for (double refused : {14.4, 60.0, kInf}) {
            QString text;
            try {
                hardwarePeriodCycles(hardwareGateSeconds(refused));
            } catch (const std::exception& e) {
                text = QString::fromUtf8(e.what());
            }
            QVERIFY2(text.contains("4294967295 clock cycles"), qPrintable(QString::number(refused) + ": " + text));
        }
    }

    void hardwareCoincidenceSettings_data()
    {
        QTest::addColumn<qint64>("window");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("unequal");
        QTest::addColumn<int>("windowCycles");  // 0: refused
        QTest::addColumn<int>("offsetCycles");
        QTest::addColumn<QString>("refusal");
        const QString windowText = "The requested coincidence window requires time-tag streaming.";
        const QString offsetText = "The requested coincidence offset requires time-tag streaming.";
        const QString rangeText = "Hardware coincidence offset is outside the supported range.";
        QTest::newRow("window 3333") << qint64(3333) << qint64(0) << false << 1 << 0 << "";
        QTest::newRow("window 10000") << qint64(10000) << qint64(0) << false << 3 << 0 << "";
        QTest::newRow("window 3334") << qint64(3334) << qint64(0) << false << 0 << 0 << windowText;
        QTest::newRow("window 1000") << qint64(1000) << qint64(0) << false << 0 << 0 << windowText;
        QTest::newRow("window 0") << qint64(0) << qint64(0) << false << 0 << 0 << windowText;
        QTest::newRow("window -5") << qint64(-5) << qint64(0) << false << 0 << 0 << windowText;
        QTest::newRow("offset 3333") << qint64(3333) << qint64(3333) << false << 1 << 1 << "";
        QTest::newRow("offset -3333") << qint64(3333) << qint64(-3333) << false << 1 << -1 << "";
        QTest::newRow("offset 6667") << qint64(3333) << qint64(6667) << false << 1 << 2 << "";
        QTest::newRow("offset 10000") << qint64(3333) << qint64(10000) << false << 1 << 3 << "";
        QTest::newRow("offset 3334") << qint64(3333) << qint64(3334) << false << 0 << 0 << offsetText;
        QTest::newRow("offset 2147483648") << qint64(3333) << qint64(2147483648) << false << 0 << 0 << rangeText;
        QTest::newRow("unequal windows") << qint64(3333) << qint64(0) << true << 0 << 0
                                         << "Hardware coincidence measurements require one shared window.";
    }
    // Accepted settings on the instrument's transcript; refused ones reach
    // it not at all.
    void hardwareCoincidenceSettings()
    {
        QFETCH(qint64, window);
        QFETCH(qint64, offset);
        QFETCH(bool, unequal);
        QFETCH(int, windowCycles);
        QFETCH(int, offsetCycles);
        QFETCH(QString, refusal);
        openModule(0);
        UiCoincidenceConfig config = coincidenceConfig(0.0, window, {0, 0, offset, 0});
        if (unequal)
            config.pairWindowPs[4] = window + 3333;
        controller->startCoincidenceMeasurements(config, false, 0.0);
        if (!refusal.isEmpty()) {
            waitStopped();
            QCOMPARE(results(), QStringList({"captureError", "captureStopped"}));
            QCOMPARE(firstError(), refusal);
            QVERIFY(sentFrames(*plain).empty());
            return;
        }
        QTRY_VERIFY2_WITH_TIMEOUT(events->count("coincidenceSample") >= 1, qPrintable(firstError()), 20000);
        stopAndWait();
        QCOMPARE(events->count("captureError"), 0);
        const auto periods = sent(*plain, 0x50);
        QVERIFY(!periods.empty());
        QCOMPARE(be32(&periods.front()[5]), 300'000u);  // gate 0 is 1 ms
        const auto windows = sent(*plain, 0x51);
        QVERIFY(!windows.empty());
        QCOMPARE(int(be32(&windows.front()[5])), windowCycles);
        const auto offsets = sent(*plain, 0x77);
        QCOMPARE(offsets.size(), size_t(4));
        QCOMPARE(int(offsets[2][1]), 2);
        QCOMPARE(int32_t(be32(&offsets[2][2])), offsetCycles);
        const auto sample = events->named("coincidenceSample").first().args.value(0).value<UiCoincidenceSample>();
        QCOMPARE(sample.periodCycles, 300'000u);
        QCOMPARE(sample.gateSeconds, 0.001);
        QCOMPARE(int(sample.windowCycles), windowCycles);
        QCOMPARE(sample.pairs.size(), 6);
        QCOMPARE(sample.triples.size(), 4);
    }

    void gatesBeyondThePeriodRegisterAreRefused_data()
    {
        QTest::addColumn<bool>("counter");
        QTest::addColumn<double>("gate");
        QTest::newRow("counter 60 s") << true << 60.0;
        QTest::newRow("counter infinite") << true << kInf;
        QTest::newRow("coincidence 60 s") << false << 60.0;
        QTest::newRow("coincidence 14.4 s") << false << 14.4;
    }
    // A gate the 32-bit period register cannot hold is refused before
    // anything is sent, not wrapped into another gate.
    void gatesBeyondThePeriodRegisterAreRefused()
    {
        QFETCH(bool, counter);
        QFETCH(double, gate);
        openModule(0);
        if (counter)
            controller->startCounterMeasurements(gate, true, 100000.0);
        else
            controller->startCoincidenceMeasurements(coincidenceConfig(gate, 3333), true, 100000.0);
        waitStopped();
        QCOMPARE(results(), QStringList({"captureError", "captureStopped"}));
        QVERIFY2(firstError().contains("at most 4294967295 clock cycles"), qPrintable(firstError()));
        QVERIFY(sentFrames(*plain).empty());
    }

    void longHardwareGateEndsPromptly_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("close") << QString("close");
        QTest::newRow("stop") << QString("stop");
        QTest::newRow("module pulled") << QString("pulled");
    }
    // A close, a Stop or a pulled module during a 14 s hardware gate ends
    // the measurement within a second, not at the gate's end: the gate
    // waiting in the library is cut short and its partial counts are
    // discarded (no sample); a pulled module is reported as disconnected.
    void longHardwareGateEndsPromptly()
    {
        QFETCH(QString, how);
        openModule(0);
        QSignalSpy closed(controller.get(), &DeviceController::closed);
        controller->startCoincidenceMeasurements(coincidenceConfig(14.0, 3333), false, 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(!sent(*plain, 0x53).empty(), 20000);
        QElapsedTimer clock;
        clock.start();
        if (how == "close") {
            controller->close();
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
        } else if (how == "stop") {
            controller->stopCapture();
            waitStopped(10000);
        } else {
            bench.setFaults("ftdi.module.0.fault.unplugged = 1\n");
            QTRY_COMPARE_WITH_TIMEOUT(events->count("deviceDisconnected"), 1, 10000);
        }
        const qint64 tookMs = clock.elapsed();
        QVERIFY2(tookMs < 1000, qPrintable(QString("%1 ms").arg(tookMs)));
        QTest::qWait(100);  // whatever the ended task still hands back
        QCOMPARE(events->count("coincidenceSample"), 0);
        if (how == "stop")
            QCOMPARE(results(), QStringList({"captureStopped"}));
        else
            QCOMPARE(events->count("captureError"), 0);
        QVERIFY(!controller->capturing.load());
    }

    void counterGatesOnTheTranscript_data()
    {
        QTest::addColumn<double>("gate");
        QTest::addColumn<uint>("cycles");
        QTest::newRow("0 s") << 0.0 << 300'000u;
        QTest::newRow("NaN") << kNaN << 300'000u;
        QTest::newRow("0.25 s") << 0.25 << 75'000'000u;
    }
    void counterGatesOnTheTranscript()
    {
        QFETCH(double, gate);
        QFETCH(uint, cycles);
        openModule(0);
        controller->startCounterMeasurements(gate, false, 0.0);
        QTRY_VERIFY2_WITH_TIMEOUT(events->count("counterSample") >= 2, qPrintable(firstError()), 20000);
        stopAndWait();
        QCOMPARE(events->count("captureError"), 0);
        const auto periods = sent(*plain, 0x50);
        QCOMPARE(periods.size(), size_t(1));
        QCOMPARE(be32(&periods.front()[5]), cycles);
        const auto sample = events->named("counterSample").last().args.value(0).value<UiCounterSample>();
        QCOMPARE(sample.periodCycles, cycles);
        QCOMPARE(sample.gateSeconds, cycles / 3e8);
        QCOMPARE(sample.counts.size(), 4);
        QCOMPARE(sample.total, sample.counts[0] + sample.counts[1] + sample.counts[2] + sample.counts[3]);
        QVERIFY(!sent(*plain, 0x57).empty());
    }

    // ---- Counter time-outs, stops and the order of results --------------

    // Reads that time out (the instrument answers the start but sends no
    // count frame): two in a row, a sample, two more keep the measurement
    // running; three in a row end it with the count stream stopped and the
    // test signal off.
    void counterReadTimeOuts_data()
    {
        QTest::addColumn<QString>("faultyPasses");  // pass numbers (from 1) whose reads find no frame
        QTest::addColumn<bool>("ends");
        QTest::newRow("two, a sample, two") << "1 2 4 5" << false;
        QTest::newRow("three in a row") << "1 2 3 4 5 6 7 8" << true;
    }
    void counterReadTimeOuts()
    {
        QFETCH(QString, faultyPasses);
        QFETCH(bool, ends);
        QList<int> faulty;
        for (const QString& p : faultyPasses.split(' '))
            faulty << p.toInt();
        openModule(0);
        seams().beforePass = [this, faulty] {
            const int pass = passes.fetch_add(1) + 1;
            qarn::sim::Faults f;
            f.no_count_stream = faulty.contains(pass);
            plain->set_faults(f);
        };
        plain->set_faults([] {
            qarn::sim::Faults f;
            f.no_count_stream = true;
            return f;
        }());
        controller->startCounterMeasurements(0.0, true, 100000.0);
        if (ends) {
            waitStopped();
            QCOMPARE(results(), QStringList({"captureError", "captureStopped"}));
            QCOMPARE(firstError(), QString("autonomous counter stream timed out; firmware did not emit count frames"));
            QCOMPARE(passes.load(), 3);
            QVERIFY(!sent(*plain, 0x57).empty());
            // The test signal was switched on, and off again at the end.
            QVERIFY(!sent(*plain, 0x30).empty());
            QCOMPARE(sentFrames(*plain)[size_t(lastIndexOf(*plain, {0x30, 0x31}))][0], uint8_t(0x31));
            return;
        }
        QTRY_VERIFY2_WITH_TIMEOUT(passes.load() >= 7,
                                  qPrintable(QStringLiteral("%1 passes: %2 %3")
                                                 .arg(passes.load())
                                                 .arg(results().join(' '), firstError())),
                                  30000);
        stopAndWait();
        QCOMPARE(events->count("captureError"), 0);
        QVERIFY(events->count("counterSample") >= 2);
    }

    // A stop during a 10 s gate ends the measurement long before the gate
    // would: the read waits in slices and the stop is seen between them.
    void aStopDuringALongGateIsSeenBetweenSlices()
    {
        openModule(0);
        controller->startCounterMeasurements(10.0, false, 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(!sent(*plain, 0x55).empty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(passes.load() == 1, 10000);
        controller->stopCapture();
        // Without slices the read would return only with the sample, at the
        // end of the 10 s gate.
        waitStopped(5000);
        QCOMPARE(events->count("counterSample"), 0);
        QCOMPARE(events->count("captureError"), 0);
        QVERIFY(!sent(*plain, 0x57).empty());
    }

    // Samples posted before the stop still arrive, then captureStopped; a
    // second start meanwhile emits nothing and changes nothing.
    void samplesPostedBeforeAStopStillArrive()
    {
        openModule(0);
        controller->startCounterMeasurements(0.0, false, 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(events->count("counterSample") >= 1, 20000);
        const quint64 generation = controller->captureGeneration.load();
        controller->startCoincidenceMeasurements(coincidenceConfig(0.0, 3333), false, 0.0);
        controller->startCoincidenceTagMeasurements("external", 0.0, 1024, coincidenceConfig(0.0, 3333));
        controller->startCounterMeasurements(1.0, false, 0.0);
        QCOMPARE(controller->captureGeneration.load(), generation);
        holdGuiThreadFor(5);
        events->mark("stop");
        controller->stopCapture();
        waitStopped();
        const QStringList names = events->names();
        const int stop = int(names.indexOf("stop"));
        QVERIFY(stop >= 0);
        QVERIFY2(names.indexOf("counterSample", stop) > stop, qPrintable(names.join(" ")));
        QCOMPARE(names.last(), QString("captureStopped"));
        QCOMPARE(events->count("captureError"), 0);
        QCOMPARE(sent(*plain, 0x50).size(), size_t(1));
    }

    // ---- Coincidence run failures ---------------------------------------

    void coincidenceRunFailures_data()
    {
        QTest::addColumn<bool>("noEngine");
        QTest::addColumn<QString>("text");
        QTest::newRow("no coincidence engine") << true << "run_coincidence: unsupported";
        QTest::newRow("run never done") << false << "run_coincidence: timeout";
    }
    void coincidenceRunFailures()
    {
        QFETCH(bool, noEngine);
        QFETCH(QString, text);
        qarn::sim::Faults f;
        f.no_coincidence_engine = noEngine;
        f.measurement_never_done = !noEngine;
        plain->set_faults(f);
        openModule(0);
        controller->startCoincidenceMeasurements(coincidenceConfig(0.0, 3333), true, 100000.0);
        waitStopped();
        QCOMPARE(results(), QStringList({"captureError", "captureStopped"}));
        QVERIFY2(firstError().startsWith(text), qPrintable(firstError()));
        QCOMPARE(sentFrames(*plain)[size_t(lastIndexOf(*plain, {0x30, 0x31}))][0], uint8_t(0x31));
    }

    // ---- Software coincidences over time tags ---------------------------

    // Every gate delivered equals the plain rule over exactly the tags the
    // reader decoded (a copy of every stream byte it read, decoded again);
    // after the stop nothing more arrives, not even samples already queued.
    void softwareGatesFollowTheRuleAndStopAtOnce()
    {
        openModule(0);
        ByteCopy copy;
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        // Input 1 has a partner 2.5 ns after a quarter of input 0's events;
        // the offset moves it onto them.
        UiCoincidenceConfig config = coincidenceConfig(0.01, 1000, {0, -2500, 0, 0});
        config.pairWindowPs[5] = 30'000'000;
        controller->startCoincidenceTagMeasurements("external", 0.0, 1024, config);
        QTRY_VERIFY2_WITH_TIMEOUT(events->count("coincidenceSample") >= 30, qPrintable(firstError()), 30000);
        holdGuiThreadFor(50);
        events->mark("stop");
        controller->stopCapture();
        waitStopped();
        QCOMPARE(events->count("captureError"), 0);
        const QStringList names = events->names();
        QVERIFY(names.contains("stop"));
        QCOMPARE(names.indexOf("coincidenceSample", names.indexOf("stop")), -1);
        QVERIFY(!sent(*plain, 0x13).empty() || !sent(*plain, 0x14).empty());

        const auto expected = referenceGates(copy.decoded(), config);
        const auto delivered = events->named("coincidenceSample");
        QVERIFY(size_t(delivered.size()) <= expected.size());
        quint64 pairs01 = 0;
        for (int g = 0; g < delivered.size(); ++g) {
            const auto s = delivered[g].args.value(0).value<UiCoincidenceSample>();
            const CoincidenceCounter::Counts& e = expected[size_t(g)];
            const QString where = QString("gate %1").arg(g);
            for (int i = 0; i < 4; ++i) {
                QVERIFY2(s.singles[i] == e.singles[i], qPrintable(where));
                QVERIFY2(s.triples[i] == e.triples[i], qPrintable(where));
            }
            for (int i = 0; i < 6; ++i)
                QVERIFY2(s.pairs[i] == e.pairs[i], qPrintable(where));
            QVERIFY2(s.quadruple == e.quadruple && s.total == e.windowEvents, qPrintable(where));
            QCOMPARE(s.gateSeconds, 0.01);
            QCOMPARE(s.periodCycles, 3'000'000u);
            QCOMPARE(s.windowCycles, 9000u);  // the widest window, 30 us
            pairs01 += s.pairs[0];
        }
        QVERIFY(pairs01 > 0);
    }

    // Once the stream start was attempted, every way out stops the reader
    // and then the stream, and reports the first error. The reader starts
    // before the stream does: when its start fails, no stream was started.
    void softwareFailuresStopTheStream_data()
    {
        QTest::addColumn<bool>("atReaderStart");
        QTest::newRow("reader fails while running") << false;
        QTest::newRow("reader start fails before the stream starts") << true;
    }
    void softwareFailuresStopTheStream()
    {
        QFETCH(bool, atReaderStart);
        openModule(0);
        ByteCopy copy;
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) {
            copy.install(r, h);
            if (atReaderStart) {
                // A previous run that failed: starting again rethrows its error.
                copy.fail = true;
                r.start(h, 4096, 131072);
                for (int i = 0; i < 20000; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(r.mutex);
                        if (r.error)
                            break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            }
        };
        controller->startCoincidenceTagMeasurements("external", 0.0, 1024, coincidenceConfig(0.01, 1000));
        if (!atReaderStart) {
            QTRY_VERIFY_WITH_TIMEOUT(copy.kept.load() > 4096, 20000);
            copy.fail = true;
        }
        waitStopped();
        QCOMPARE(events->names().filter(QRegularExpression("^capture")),
                 QStringList({"captureError", "captureStopped"}));
        QCOMPARE(firstError(), QString("read_stream_bytes: i/o error (on cue)"));
        const int start = lastIndexOf(*plain, {0x12});
        const int stop = lastIndexOf(*plain, {0x13, 0x14});
        if (atReaderStart) {
            QCOMPARE(start, -1);
            return;
        }
        QVERIFY(start >= 0);
        QVERIFY2(stop > start, "the stream was left running");
    }

    // Gates that cannot be cut are refused before anything is sent.
    void softwareGateRefusals()
    {
        openModule(0);
        controller->startCoincidenceTagMeasurements("external", 0.0, 1024, coincidenceConfig(kInf, 1000));
        waitStopped();
        QCOMPARE(results(), QStringList({"captureError", "captureStopped"}));
        QVERIFY2(firstError().startsWith("A software coincidence gate can last at most 4611686 s"),
                 qPrintable(firstError()));
        QVERIFY(sentFrames(*plain).empty());
    }

    // Tags the reader had to drop are reported: the counts lack them.
    void softwareOverflowIsReported()
    {
        openModule(1);
        seams().beforePass = [this] {
            if (passes.fetch_add(1) == 1)
                std::this_thread::sleep_for(1s);
        };
        controller->startCoincidenceTagMeasurements("external", 0.0, 1024, coincidenceConfig(0.001, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureError") >= 1, 20000);
        const QRegularExpression overflow(
            "^The tag stream overflowed: (\\d+) tags were dropped; the coincidence counts lack them\\.$");
        const auto match = overflow.match(firstError());
        QVERIFY2(match.hasMatch(), qPrintable(firstError()));
        QVERIFY(match.captured(1).toLongLong() > 0);
        const int samples = events->count("coincidenceSample");
        QTRY_VERIFY_WITH_TIMEOUT(events->count("coincidenceSample") > samples, 20000);
        stopAndWait();
        QVERIFY(events->count("captureError") <= 2);
    }
};

QTEST_GUILESS_MAIN(ControllerMeasurements)
#include "test_controller_measurements.moc"
