// The device controller as a whole: its defaults, the records its signals
// carry across queued connections, closing with nothing open, and the task
// machinery every background job shares (start, queued hand-back, end step,
// wait), with the two races it must not have:
//
// - a start between a task's end and the arrival of its end signal must
//   not take the old end signal for its own, nor replace the future of a
//   task that still runs;
// - waiting for a task (destructor, open) must never run it, or deliver
//   what it hands back, inside the wait.
//
// These tests also run in the ThreadSanitizer pass: the controller hands
// over between threads through std::mutex as well as through Qt, so TSan
// sees the order (Qt itself is not instrumented).
#include "controller_bench.hpp"

#include <QMetaType>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace controller_test;
using namespace std::chrono_literals;
using qarn::zandrel::gui::UiClockStatus;
using qarn::zandrel::gui::UiCoincidenceSample;
using qarn::zandrel::gui::UiCounterSample;
using qarn::zandrel::gui::UiDiscoveredDevice;
using qarn::zandrel::gui::UiTimeTag;

namespace {

// Receives the record-carrying signals by their names (string connections).
class NamedReceiver : public QObject {
    Q_OBJECT
public:
    QList<UiTimeTag> tags;
    QList<UiDiscoveredDevice> devices;
    UiCounterSample counter;
    UiCoincidenceSample coincidence;
    UiClockStatus clock;
    int calls = 0;

public slots:
    void onTags(const QList<qarn::zandrel::gui::UiTimeTag>& batch)
    {
        tags = batch;
        ++calls;
    }
    void onDevices(const QList<qarn::zandrel::gui::UiDiscoveredDevice>& list, const QString&)
    {
        devices = list;
        ++calls;
    }
    void onCounter(const qarn::zandrel::gui::UiCounterSample& sample)
    {
        counter = sample;
        ++calls;
    }
    void onCoincidence(const qarn::zandrel::gui::UiCoincidenceSample& sample)
    {
        coincidence = sample;
        ++calls;
    }
    void onClock(const qarn::zandrel::gui::UiClockStatus& status)
    {
        clock = status;
        ++calls;
    }
};

// Occupies every thread of the global pool until released or destroyed.
std::atomic<bool> releasePool{false};
std::atomic<int> poolBlockersRunning{0};

class PoolBlockers {
public:
    PoolBlockers()
    {
        releasePool = false;
        poolBlockersRunning = 0;
        for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount(); ++i)
            QThreadPool::globalInstance()->start([] {
                ++poolBlockersRunning;
                while (!releasePool.load())
                    std::this_thread::sleep_for(1ms);
            });
    }
    ~PoolBlockers()
    {
        releasePool = true;
        QThreadPool::globalInstance()->waitForDone();
    }
};

}  // namespace

class ControllerCore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bench.setUp(); }
    void cleanupTestCase() { bench.tearDown(); }
    void init() { bench.initCase(); }
    void cleanup() { bench.cleanupCase(); }

    void newControllerDefaults()
    {
        DeviceController c;
        using Source = qarn::timing::ReferenceClockSource;
        using Signal = qarn::timing::ReferenceSignal;
        const struct {
            const char* what;
            bool holds;
        } rows[] = {
            {"no device", c.device == nullptr},
            {"no relay source", !c.relayEndpoint.has_value()},
            {"relay server made, not running", c.relayServer && !c.relayServer->running()},
            {"relay statistics zero", !c.relayServerStats().running && c.relayServerStats().tagsPublished == 0},
            {"identity and serial empty", c.deviceIdentity.isEmpty() && c.deviceSerial.isEmpty()},
            {"no calibration applied", !c.calibrationApplied},
            {"calibration uploaded on connect", !c.skipCalibrationOnConnect},
            {"clock source internal", c.referenceClockSource == Source::internal},
            {"clock signal 10 MHz", c.referenceSignal == Signal::ten_mhz},
            {"clock control available", c.clockControlAvailable},
            {"no task", c.discoveryFuture.isFinished() && c.usbCycleFuture.isFinished() &&
                            c.relayProbeFuture.isFinished() && c.acquisitionFuture.isFinished() &&
                            c.calibrationFuture.isFinished()},
            {"GUI flags clear", !c.scanning && !c.usbCycling && !c.rescanPending && !c.skipEepromSetup},
            {"task flags clear", !c.capturing && !c.calibrating && !c.stopRequested && !c.calCancel},
            {"generations 0", c.captureGeneration == 0 && c.relayOpenGeneration == 0},
            {"no calibration", c.pendingCalibration.empty() && c.calStats.isEmpty()},
            {"thresholds 0.35 V", c.thresholdsV == std::array<double, 4>{0.35, 0.35, 0.35, 0.35}},
            {"dead times 0 ns, never applied",
             c.deadTimesNs == std::array<double, 4>{0, 0, 0, 0} && !c.deadTimesApplied},
            {"delay-line masks 0x07", c.tdlMasks == std::array<quint8, 4>{7, 7, 7, 7}},
            {"delay-line offsets 0", [&] {
                 for (const auto& input : c.tdlOffsetPs)
                     for (qint32 v : input)
                         if (v != 0)
                             return false;
                 return true;
             }()},
            {"delay line 0", c.tdlIndex == 0},
            {"USB transport, packed delta", c.streamTransport == 0 && c.streamFormat == 0 && !c.uartServiceArmed},
            {"16 bits, 8 ps", c.packedDeltaBits == 16 && c.packedDeltaQuantumPs == 8},
        };
        for (const auto& row : rows)
            QVERIFY2(row.holds, row.what);
    }

    void signalRecordsCrossQueuedConnections()
    {
        const struct {
            const char* name;
            QMetaType type;
        } registrations[] = {
            {"QVector<qarn::zandrel::gui::UiTimeTag>", QMetaType::fromType<QList<UiTimeTag>>()},
            {"qarn::zandrel::gui::UiDiscoveredDevice", QMetaType::fromType<UiDiscoveredDevice>()},
            {"QVector<qarn::zandrel::gui::UiDiscoveredDevice>", QMetaType::fromType<QList<UiDiscoveredDevice>>()},
            {"qarn::zandrel::gui::UiCounterSample", QMetaType::fromType<UiCounterSample>()},
            {"qarn::zandrel::gui::UiCoincidenceSample", QMetaType::fromType<UiCoincidenceSample>()},
            {"qarn::zandrel::gui::UiClockStatus", QMetaType::fromType<UiClockStatus>()},
        };
        DeviceController c;
        for (const auto& r : registrations) {
            const QMetaType byName = QMetaType::fromName(QMetaObject::normalizedType(r.name));
            QVERIFY2(byName.isValid(), r.name);
            QVERIFY2(byName == r.type, r.name);
        }

        EventRecorder byPointer(&c);
        NamedReceiver byName;
        const struct {
            const char* signal;
            const char* slot;
        } named[] = {
            {SIGNAL(tagsBatch(QVector<qarn::zandrel::gui::UiTimeTag>)),
             SLOT(onTags(QVector<qarn::zandrel::gui::UiTimeTag>))},
            {SIGNAL(devicesDiscovered(QVector<qarn::zandrel::gui::UiDiscoveredDevice>, QString)),
             SLOT(onDevices(QVector<qarn::zandrel::gui::UiDiscoveredDevice>, QString))},
            {SIGNAL(counterSample(qarn::zandrel::gui::UiCounterSample)),
             SLOT(onCounter(qarn::zandrel::gui::UiCounterSample))},
            {SIGNAL(coincidenceSample(qarn::zandrel::gui::UiCoincidenceSample)),
             SLOT(onCoincidence(qarn::zandrel::gui::UiCoincidenceSample))},
            {SIGNAL(clockStatusChanged(qarn::zandrel::gui::UiClockStatus)),
             SLOT(onClock(qarn::zandrel::gui::UiClockStatus))},
        };
        for (const auto& n : named)
            QVERIFY2(QObject::connect(&c, n.signal, &byName, n.slot, Qt::QueuedConnection), n.signal);

        UiDiscoveredDevice d{"ftdi://FT1", "QARN-TDC-FT1", "QARN TDC  FT1"};
        UiCounterSample counter{{1, 2, 3, 4}, 10, 300000, 0.001};
        UiCoincidenceSample coincidence{{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {11, 12, 13, 14}, 15, 10, 300, 9, 0.5};
        UiClockStatus clock;
        clock.deviceOpen = true;
        clock.active = 2;
        clock.raw = 0x1234;
        clock.message = "m";
        emit c.tagsBatch({{3, -42}, {1, 7}});
        emit c.devicesDiscovered({d}, "found");
        emit c.counterSample(counter);
        emit c.coincidenceSample(coincidence);
        emit c.clockStatusChanged(clock);
        QCOMPARE(byName.calls, 0);  // queued: nothing arrived inside emit

        QTRY_COMPARE(byPointer.events.size(), 5);
        QTRY_COMPARE(byName.calls, 5);
        const auto tags = byPointer.events[0].args[0].value<QList<UiTimeTag>>();
        QCOMPARE(tags.size(), 2);
        QCOMPARE(tags[0].channel, quint8(3));
        QCOMPARE(tags[0].timePs, qint64(-42));
        QCOMPARE(byName.tags.size(), 2);
        QCOMPARE(byName.tags[1].timePs, qint64(7));
        const auto devices = byPointer.events[1].args[0].value<QList<UiDiscoveredDevice>>();
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].label, d.label);
        QCOMPARE(byName.devices.value(0).identity, d.identity);
        QCOMPARE(byPointer.events[2].args[0].value<UiCounterSample>().counts, counter.counts);
        QCOMPARE(byName.counter.periodCycles, counter.periodCycles);
        QCOMPARE(byPointer.events[3].args[0].value<UiCoincidenceSample>().pairs, coincidence.pairs);
        QCOMPARE(byName.coincidence.windowCycles, coincidence.windowCycles);
        QCOMPARE(byPointer.events[4].args[0].value<UiClockStatus>().raw, clock.raw);
        QCOMPARE(byName.clock.message, clock.message);
    }

    // A pool thread that hands back jobs as fast as the GUI thread runs
    // them (a capture's display batches) must not keep the GUI thread in
    // one call: each job runs in a call of its own, behind the events
    // queued before it was reached (timers, repaints), and the jobs keep
    // the order they were handed back in.
    void handedBackJobsLetQueuedEventsIn()
    {
        DeviceController c;
        QStringList order;
        const auto event = [&](const char* name) {
            QMetaObject::invokeMethod(
                &c, [&order, name] { order << name; }, Qt::QueuedConnection);
        };
        // Two jobs waiting; the first queues an event and hands back two
        // more behind the waiting second job; the second queues another.
        DeviceControllerTestAccess::postToGui(c, [&] {
            order << "job 1";
            event("event 1");
            DeviceControllerTestAccess::postToGui(c, [&] { order << "job 3"; });
            DeviceControllerTestAccess::postToGui(c, [&] { order << "job 4"; });
        });
        DeviceControllerTestAccess::postToGui(c, [&] {
            order << "job 2";
            event("event 2");
        });
        QTRY_COMPARE(order.size(), 6);
        QCOMPARE(order, (QStringList{"job 1", "event 1", "job 2", "event 2", "job 3", "job 4"}));
    }

    void closeWithNothingOpen()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.close();
        QCOMPARE(c.captureGeneration.load(), quint64(1));
        QCOMPARE(c.relayOpenGeneration.load(), quint64(1));
        QVERIFY(c.stopRequested && c.calCancel);
        QVERIFY(!c.relayServer->running());
        QCoreApplication::processEvents();
        QVERIFY(rec.events.isEmpty());
    }

    // Every capture or measurement, however its loop ends, is followed by
    // exactly one captureStopped, with `capturing` false when it arrives.
    void failingLoopEndsWithOneStop()
    {
        DeviceController c;
        EventRecorder rec(&c);
        bool capturingAtStop = true;
        connect(&c, &DeviceController::captureStopped, &c, [&] { capturingAtStop = c.capturing.load(); });
        QVERIFY(DeviceControllerTestAccess::startAcquisition(c, [] { throw std::runtime_error("loop failed"); }));
        QVERIFY(c.capturing);
        QTRY_COMPARE(rec.count("captureStopped"), 1);
        QCOMPARE(rec.names(), (QStringList{"captureError", "captureStopped"}));
        QCOMPARE(rec.events[0].args[0].toString(), QString("loop failed"));
        QVERIFY(!capturingAtStop);
    }

    // A task's loop has ended but its end has not reached the GUI thread
    // (forced: the end step is late). A start must be refused until the old
    // end signal has arrived, so that signal never lands in the new capture.
    void startInTheEndGapNeverTakesTheOldEnd()
    {
        DeviceController c;
        int stops = 0;
        connect(&c, &DeviceController::captureStopped, &c, [&] { ++stops; });
        auto& seams = DeviceControllerTestAccess::seams(c);
        std::atomic<int> ends{0};
        seams.beforeTaskEnd = [&ends] {
            if (ends++ == 0)
                std::this_thread::sleep_for(150ms);
        };
        QVERIFY(DeviceControllerTestAccess::startAcquisition(c, [] {}));

        // Retry a start whenever its guard would pass, as a start operation
        // does; record how many end signals had arrived by then.
        std::atomic<bool> releaseSecond{false};
        int stopsWhenStarted = -1;
        QElapsedTimer t;
        t.start();
        while (stopsWhenStarted < 0 && t.elapsed() < 10000) {
            if (!c.capturing.load() && !c.calibrating.load()) {
                stopsWhenStarted = stops;
                QVERIFY(DeviceControllerTestAccess::startAcquisition(c, [&] {
                    while (!releaseSecond.load() && !c.stopRequested.load())
                        std::this_thread::sleep_for(1ms);
                }));
            }
            QCoreApplication::processEvents();
        }
        QCOMPARE(stopsWhenStarted, 1);
        // The second capture runs: no further end signal may arrive.
        QTest::qWait(50);
        QCOMPARE(stops, 1);
        QVERIFY(c.capturing);
        releaseSecond = true;
        QTRY_COMPARE(stops, 2);
        QVERIFY(!c.capturing);
    }

    // The old task's end signal has arrived but the task has not returned
    // yet (forced: it lingers after handing its end back). A start from that
    // signal, as the main window's queued experiment makes, waits for the
    // old task instead of replacing its future; destroying the controller
    // afterwards waits for the new task and delivers nothing of it.
    void startAfterOldEndWaitsForOldTask()
    {
        auto c = std::make_unique<DeviceController>();
        EventRecorder rec(c.get());
        std::atomic<int> ends{0};
        std::atomic<bool> firstReturned{false};
        DeviceControllerTestAccess::seams(*c).afterTaskEnd = [&] {
            if (ends++ == 0) {
                std::this_thread::sleep_for(200ms);
                firstReturned = true;
            }
        };
        bool secondStarted = false;
        bool firstReturnedAtSecondStart = false;
        DeviceController* raw = c.get();
        connect(raw, &DeviceController::captureStopped, raw, [&] {
            if (secondStarted)
                return;
            secondStarted = DeviceControllerTestAccess::startAcquisition(*raw, [raw] {
                while (!raw->stopRequested.load())
                    std::this_thread::sleep_for(1ms);
            });
            firstReturnedAtSecondStart = firstReturned.load();
        });
        QVERIFY(DeviceControllerTestAccess::startAcquisition(*c, [] {}));
        QTRY_VERIFY(secondStarted);
        QVERIFY(firstReturnedAtSecondStart);
        QVERIFY(c->capturing);

        c.reset();  // stops the second capture and waits for it
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(rec.count("captureStopped"), 1);
        QCOMPARE(ends.load(), 2);
    }

    void destroyDuringSlowScanWaitsAndDeliversNothing()
    {
        auto c = std::make_unique<DeviceController>();
        EventRecorder rec(c.get());
        std::atomic<bool> scanEnded{false};
        auto& seams = DeviceControllerTestAccess::seams(*c);
        seams.eepromSetup = [] { return std::string(); };
        seams.discover = [&scanEnded] {
            std::this_thread::sleep_for(300ms);
            scanEnded = true;
            return std::vector<qarn::timing::DiscoveredDevice>{{"ftdi://FT1", {}}};
        };
        c->discoverDevices();
        QVERIFY(c->scanning);
        c.reset();
        QVERIFY(scanEnded);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(rec.names(), QStringList{"discoveryStarted"});
    }

    // The scan waits behind a full pool when the controller is destroyed.
    // The wait must not run it on the destroying thread, where its result
    // would be delivered inside the destructor.
    void destroyWhileScanQueuedBehindFullPool()
    {
        auto c = std::make_unique<DeviceController>();
        EventRecorder rec(c.get());
        std::atomic<bool> scanRan{false};
        std::atomic<bool> scanOnPoolThread{false};
        const auto testThread = std::this_thread::get_id();
        auto& seams = DeviceControllerTestAccess::seams(*c);
        seams.eepromSetup = [] { return std::string(); };
        seams.discover = [&] {
            scanOnPoolThread = std::this_thread::get_id() != testThread;
            scanRan = true;
            return std::vector<qarn::timing::DiscoveredDevice>{};
        };
        {
            PoolBlockers blockers;
            QTRY_COMPARE(poolBlockersRunning.load(), QThreadPool::globalInstance()->maxThreadCount());
            c->discoverDevices();
            // The destructor blocks this thread: free the pool from another.
            std::thread releaser([] {
                std::this_thread::sleep_for(200ms);
                releasePool = true;
            });
            c.reset();
            releaser.join();
        }
        QVERIFY(scanRan);
        QVERIFY(scanOnPoolThread);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(rec.names(), QStringList{"discoveryStarted"});
    }

private:
    Bench bench;
};

QTEST_GUILESS_MAIN(ControllerCore)
#include "test_controller_core.moc"
