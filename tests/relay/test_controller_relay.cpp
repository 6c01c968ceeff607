// The network relay through the device controller: opening a relay source
// (refusals, the probe and its generation), captures on a relay source
// against crafted relays, sharing with an open instrument, and the chain
// A (simulated instrument, sharing) -> B (relay source, recording, sharing)
// -> C (a plain TCP peer) without loss.
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "../controller/capture_support.hpp"
#include "../controller/controller_bench.hpp"
#include "RelayClient.hpp"
#include "relay_support.hpp"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

using namespace controller_test;
using namespace relay_test;
using capture_test::folded;
using capture_test::readRecording;
using capture_test::Tag;
using qarn::zandrel::gui::RelayClient;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

namespace {

// Brings displayed tags into the form readRecording returns, through the same folded() the other
// expectations use, so display and recording can be compared with one QCOMPARE.
std::vector<Tag> foldedDisplay(const QList<UiTimeTag>& tags)
{
    std::vector<TimeTag> out;
    for (const UiTimeTag& t : tags)
        out.push_back(TimeTag{t.channel, t.timePs});
    return folded(out);
}

// Decodes raw64 words by hand rather than through the code under test. `from` and `count` are in
// records, not bytes, and a trailing partial record is ignored because the size is divided by 8.
std::vector<Tag> foldedRecords(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX)
{
    std::vector<Tag> out;
    for (size_t i = from; i < bytes.size() / 8 && out.size() < count; ++i) {
        uint64_t w = 0;
        // The first byte on the wire is the most significant, so each step shifts the earlier
        // bytes up.
        for (int k = 0; k < 8; ++k)
            w = (w << 8) | bytes[8 * i + k];
        // The top three bits are the input and the low 44 bits the time in ps; the bits between
        // are dropped, so times wrap at 2^44 ps, about 17.6 s. The word 0x20000000000003E8 gives
        // input 1 at 1000 ps.
        out.push_back({static_cast<int>(w >> 61), static_cast<int64_t>(w & 0xFFFFFFFFFFFull)});
    }
    return out;
}

// Keeps the pool's threads busy until released, so a task queued meanwhile
// has started (its future runs) but has not run. The tasks meet this thread
// through a mutex of their own besides Qt's pool, so ThreadSanitizer sees
// the order; the destructor waits until every task has left.
class PoolBlocker {
public:
    // Queues one blocking task for each thread the pool may have. Tasks already in the pool can
    // delay the blockers, so a caller must wait for allBusy() before relying on the pool being
    // full.
    PoolBlocker() : count_(QThreadPool::globalInstance()->maxThreadCount())
    {
        // Held until every task is queued: a task that starts early stops at its first line until
        // this constructor is done with the captures.
        std::lock_guard<std::mutex> lock(startSync());
        // Each task holds its own reference to the state. The last one still uses the mutex and
        // the condition variable after counting itself done, when the destructor may already have
        // returned.
        for (int i = 0; i < count_; ++i)
            QThreadPool::globalInstance()->start([state = state_] {
                { std::lock_guard<std::mutex> sync(startSync()); }  // before the task reads its capture
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->busy;
                state->changed.notify_all();
                // Waiting gives the mutex up, which lets the other tasks count themselves busy and
                // allBusy() look.
                state->changed.wait(lock, [&] { return state->release; });
                ++state->done;
                state->changed.notify_all();
            });
    }
    ~PoolBlocker()
    {
        // Comes before the lock below because release() takes the same non-recursive mutex.
        release();
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Also covers blockers that had not started yet: they now run straight through, and the
        // wait ends only when all of them have counted themselves done.
        state_->changed.wait(lock, [&] { return state_->done == count_; });
    }
    // `busy` only grows, so this stays true after release(); it says that every blocker has
    // started, not that the pool is still held.
    bool allBusy() const
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->busy == count_;
    }
    // May be called from another thread and more than once; the destructor calls it again without
    // harm. Setting the flag under the mutex keeps a task from missing the wake-up between its
    // check and its wait.
    void release()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->release = true;
        state_->changed.notify_all();
    }

private:
    // One mutex for all blockers, not part of State: a task has to lock it before it reads the
    // captured pointer, so it cannot be reached through that pointer.
    static std::mutex& startSync()
    {
        static std::mutex m;
        return m;
    }
    // Shared by the blocker and its tasks; every field below the mutex is read and written only
    // while it is held.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int busy = 0;
        int done = 0;
        bool release = false;
    };
    // Fixed at construction, so the number of tasks started and the number waited for agree even
    // if the pool's limit changes meanwhile.
    const int count_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// The simulated instrument and the bench are set up once for all cases, while every case gets a
// new controller and event recorder. Event counts and `delivered` therefore start at zero in each
// case and add up over all captures within it.
class ControllerRelay : public QObject {
    Q_OBJECT

private:
    Bench bench;
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> instrumentServer;
    std::unique_ptr<DeviceController> controller;
    std::unique_ptr<EventRecorder> events;
    // Every tag shown since makeController(), over all captures of the case; `batches` counts the
    // signals that brought them.
    QList<UiTimeTag> delivered;
    int batches = 0;

    void makeController()
    {
        controller = std::make_unique<DeviceController>();
        events = std::make_unique<EventRecorder>(controller.get());
        delivered.clear();
        batches = 0;
        // With `this` as context, a batch emitted on another thread is queued to the test's
        // thread. The list needs no lock, but it grows only while the event loop runs, as it does
        // inside the QTRY macros.
        connect(controller.get(), &DeviceController::tagsBatch, this, [this](const QList<UiTimeTag>& batch) {
            delivered += batch;
            ++batches;
        });
    }

    // Opens the simulated instrument through the C interface and places it in the controller
    // directly, without going through the controller's own open. A failed QCOMPARE returns from
    // this helper only, not from the case that called it.
    void openInstrument(DeviceController& c)
    {
        zr_device* dev = nullptr;
        // The serial must be the one initTestCase() gives the simulated instrument.
        QCOMPARE(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
        c.device = std::make_unique<qarn::timing::Device>(dev, true);
    }

    // Opens the relay at `endpoint` through the probe.
    void openRelayAt(quint16 streamPort, quint16 statusPort)
    {
        controller->openRelay("127.0.0.1", streamPort, statusPort);
        // Waits for either answer, so a refusal fails at once instead of after 20 s. The sum must
        // be exactly 1, so this has to be the first open of a case.
        QTRY_VERIFY_WITH_TIMEOUT(events->count("opened") + events->count("openFailed") == 1, 20000);
        QCOMPARE(events->count("opened"), 1);
    }

    // Gives an empty string when the signal never came, which lets a case compare the expected
    // absence of an error in the same way as an error text.
    QString lastText(const QString& signal) const
    {
        const auto list = events->named(signal);
        return list.isEmpty() ? QString() : list.last().args.value(0).toString();
    }

    // `count` is the total since the controller was made, not the number still to come: the second
    // capture of a case waits for 2.
    void waitStopped(EventRecorder& recorder, int count = 1)
    {
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count("captureStopped") == count, 20000);
    }

    // Leaves every other setting at its default; cases that need an id, parts or a maximum set
    // them on the result.
    static UiTimeTagRecordingConfig recordTo(const QString& path)
    {
        UiTimeTagRecordingConfig c;
        c.path = path;
        return c;
    }
    QString casePath(const QString& name) const { return QString::fromStdString(bench.dir) + "/" + name; }

private slots:
    void initTestCase()
    {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and
        // not a literal.
        std::string pattern = "/tmp/qarn-relay-sim-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig config;
        config.serial = "QT000001";
        config.packed_sync_events = 50;
        instrument = std::make_unique<qarn::sim::Instrument>(config);
        // The socket name must match the one in the bench's configuration below, which is how
        // opening the serial reaches this simulator.
        instrumentServer = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, simDir + "/a.sock");
        bench.setUp(1, "ftdi.module.0.socket = " + simDir + "/a.sock\n");
    }
    void cleanupTestCase()
    {
        // The server was given a reference to the instrument, so it has to go first.
        instrumentServer.reset();
        instrument.reset();
        bench.tearDown();
        // The error code overload keeps a failed removal from throwing out of the cleanup.
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }
    void init()
    {
        bench.initCase();
        makeController();
    }
    void cleanup()
    {
        // The controller goes before the recorder, so whatever it still emits while shutting down
        // finds its listener alive.
        controller.reset();
        events.reset();
        bench.cleanupCase();
    }

    // ---- Opening a relay source --------------------------------------

    void refusals_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("streamPort");
        QTest::addColumn<int>("statusPort");
        QTest::addColumn<int>("source");  // 0 none, 1 instrument, 2 relay
        QTest::addColumn<QString>("message");
        const QString busy = "A data source is already open in this window. Close it first.";
        // Each of the first three rows breaks a single rule and keeps the other values valid, so
        // the message shows which check refused.
        QTest::newRow("blank host") << "  \t " << 7355 << 7356 << 0 << "Enter a relay host name or IP address.";
        QTest::newRow("stream port 0") << "127.0.0.1" << 0 << 7356 << 0 << "Relay ports must be between 1 and 65535.";
        QTest::newRow("status port 0") << "127.0.0.1" << 7355 << 0 << 0 << "Relay ports must be between 1 and 65535.";
        QTest::newRow("instrument open") << "127.0.0.1" << 7355 << 7356 << 1 << busy;
        QTest::newRow("relay open") << "127.0.0.1" << 7355 << 7356 << 2 << busy;
    }
    void refusals()
    {
        QFETCH(QString, host);
        QFETCH(int, streamPort);
        QFETCH(int, statusPort);
        QFETCH(int, source);
        QFETCH(QString, message);
        if (source == 1)
            openInstrument(*controller);
        // Setting the endpoint is enough to count as an open relay; nothing connects to this
        // address, because the open is refused first.
        if (source == 2)
            controller->relayEndpoint = qarn::zandrel::gui::RelayEndpoint{"10.0.0.1", 1, 2};
        // An accepted open would start a probe under a new generation. An unchanged number,
        // together with no unfinished probe, shows that the refusal came before that step.
        const quint64 generation = controller->relayOpenGeneration.load();
        controller->openRelay(host, static_cast<quint16>(streamPort), static_cast<quint16>(statusPort));
        QTRY_COMPARE(events->count("openFailed"), 1);
        QCOMPARE(lastText("openFailed"), message);
        QCOMPARE(controller->relayOpenGeneration.load(), generation);
        QVERIFY(controller->relayProbeFuture.isFinished());
    }

    // Runs three failures and then a success on one controller, so it also shows that a failed
    // probe leaves nothing behind that blocks the next open. The counts of openFailed add up from
    // step to step.
    void probeOutcomes()
    {
        // The relay gives its port back at the end of the block, which leaves a number on which
        // nobody listens and a connection is refused.
        quint16 closedPort = 0;
        {
            const CraftedRelay gone;
            closedPort = gone.port();
        }
        controller->openRelay("127.0.0.1", 7355, closedPort);
        QTRY_VERIFY_WITH_TIMEOUT(events->count("openFailed") == 1, 20000);
        QCOMPARE(lastText("openFailed"), QString("could not connect to relay 127.0.0.1:%1").arg(closedPort));
        // The blanks around the name must be gone from the message, which shows that the host is
        // trimmed before use. The .invalid domain is reserved and never resolves.
        controller->openRelay(" no-such-relay-host.invalid ", 7355, 7356);
        QTRY_VERIFY_WITH_TIMEOUT(events->count("openFailed") == 2, 60000);  // a slow resolver may take long
        QCOMPARE(lastText("openFailed"), QString("could not resolve relay host no-such-relay-host.invalid"));
        QVERIFY(!controller->relayEndpoint);
        // Another service on the status port: it answers, but not as a relay.
        const StatusPort other("SSH-2.0-OpenSSH_9.2\r\n");
        controller->openRelay("127.0.0.1", 7355, other.port());
        QTRY_VERIFY_WITH_TIMEOUT(events->count("openFailed") == 3, 20000);
        QCOMPARE(lastText("openFailed"),
                 QString("127.0.0.1:%1 is not a relay status port: it sent something other than a status line")
                     .arg(other.port()));
        QVERIFY(!controller->relayEndpoint);

        const StatusPort status;
        // Both flags are set as an instrument might have left them, so the checks below show that
        // opening a relay clears them.
        controller->calibrationApplied = true;
        controller->clockControlAvailable = true;
        controller->openRelay(" 127.0.0.1 ", 7355, status.port());
        QTRY_VERIFY_WITH_TIMEOUT(events->count("opened") == 1, 20000);
        // The shown name carries the stream port, although the probe went to the status port.
        // Nothing was set up on 7355, so a stream listener is not needed to open.
        QCOMPARE(lastText("opened"), QString("Network relay 127.0.0.1:7355"));
        QCOMPARE(controller->deviceIdentity, QString("Network relay 127.0.0.1:7355"));
        QCOMPARE(controller->deviceSerial, QString("127.0.0.1"));
        QVERIFY(!controller->calibrationApplied);
        QVERIFY(!controller->clockControlAvailable);
        QVERIFY(controller->relayEndpoint);
        QCOMPARE(controller->relayEndpoint->host, std::string("127.0.0.1"));
        QCOMPARE(controller->relayEndpoint->statusPort, status.port());
        // Still the three failures from above: the successful open added none.
        QCOMPARE(events->count("openFailed"), 3);
    }

    void secondOpenAndCloseDuringAProbe()
    {
        const StatusPort status;
        {
            // With every pool thread held, the first probe stays pending for as long as this block
            // lasts, whatever the machine's speed.
            PoolBlocker blocker;
            QTRY_VERIFY(blocker.allBusy());
            controller->openRelay("127.0.0.1", 7355, status.port());
            // Refused although no relay is open yet: a pending probe already counts as the
            // window's source. The refusal arrives while the pool is still blocked, so it does not
            // depend on a pool thread.
            controller->openRelay("127.0.0.1", 7355, status.port());
            QTRY_COMPARE(events->count("openFailed"), 1);
            QCOMPARE(lastText("openFailed"), QString("A data source is already open in this window. Close it first."));
        }
        // Leaving the block released the pool, and the first probe ran on undisturbed by the
        // refused second open.
        QTRY_VERIFY_WITH_TIMEOUT(events->count("opened") == 1, 20000);  // the first probe's result
        controller->close();
        QTRY_COMPARE(events->count("closed"), 1);

        // Closed while the probe waits for a pool thread: no result follows.
        {
            PoolBlocker blocker;
            QTRY_VERIFY(blocker.allBusy());
            controller->openRelay("127.0.0.1", 7355, status.port());
            // close() keeps this thread until the probe has ended, and the probe needs a pool
            // thread. Only another thread can release the pool then; releasing it after close()
            // would never be reached.
            std::thread releaser([&] {
                std::this_thread::sleep_for(100ms);
                blocker.release();
            });
            controller->close();  // ends once the probe has
            // The probe has ended, but the close is completed only once the event loop runs, which
            // is what the wait below allows.
            QVERIFY(controller->closePending());
            // The thread uses the blocker by reference and has to finish before the blocker leaves
            // scope.
            releaser.join();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!controller->closePending(), 20000);
        QVERIFY(controller->relayProbeFuture.isFinished());
        // Runs the event loop a little longer, so a result queued by the cancelled probe would be
        // delivered and raise the counts below.
        QTest::qWait(200);
        QCOMPARE(events->count("opened"), 1);
        QVERIFY(!controller->relayEndpoint);
        QCOMPARE(events->count("openFailed"), 1);
    }

    // ---- Captures on a relay source ----------------------------------

    void streamPortDownEndsTheCaptureOnly()
    {
        const StatusPort status;
        quint16 closedPort = 0;
        {
            const CraftedRelay gone;
            closedPort = gone.port();
        }
        // Opens although the stream port is closed, since the probe asks the status port alone;
        // the failure shows only when a capture connects.
        openRelayAt(closedPort, status.port());
        controller->startCapture("external", 0.0, 65536, 15, 0, {});
        waitStopped(*events);
        // The filter keeps every event with "capture" in its name, so this checks the order of the
        // two and also that no other capture event came.
        QCOMPARE(events->names().filter("capture"), QStringList({"captureError", "captureStopped"}));
        QCOMPARE(lastText("captureError"), QString("could not connect to relay 127.0.0.1:%1").arg(closedPort));
        QVERIFY(controller->relayEndpoint);
        QVERIFY(!controller->capturing.load());
    }

    void endsOfARelayCapture_data()
    {
        QTest::addColumn<int>("ending");  // 0 stop, 1 relay closes, 2 invalid record
        QTest::addColumn<QString>("error");
        QTest::newRow("stop") << 0 << QString();
        QTest::newRow("relay closes") << 1 << "relay stream closed by peer";
        QTest::newRow("invalid record") << 2 << "relay stream contains an invalid raw64-ps record";
    }
    // Each row sends three tags, waits until they are shown and then ends the capture in its own
    // way. The first tags must survive every ending in both the display and the recording, and the
    // source must stay open for another capture.
    void endsOfARelayCapture()
    {
        QFETCH(int, ending);
        QFETCH(QString, error);
        // Holds the ending back until the first tags are delivered; otherwise both sends could
        // arrive in one read and the invalid record could take the valid tags with it.
        std::atomic<bool> next{false};
        const std::vector<TimeTag> first{{0, 1000}, {1, 2000}, {2, 3000}};
        // The script names `stream` inside its own initializer. It runs only after a connection is
        // accepted, which happens when the capture below starts, long after construction. Watching
        // quit() lets the destructor join the thread when the case ends early.
        CraftedRelay stream([&](int fd) {
            sendAll(fd, encode(first));
            while (!next.load() && !stream.quit().load())
                std::this_thread::sleep_for(1ms);
            // Returning makes CraftedRelay close the socket, which the capture sees as the peer
            // closing.
            if (ending == 1)
                return;
            std::vector<uint8_t> read = encode({{3, 4000}});
            // Bit 50 lies above the 44 time bits and below the three input bits. The record goes
            // out in one send with the good tag before it, and that tag is expected in neither the
            // display nor the recording.
            if (ending == 2)
                putBigEndian(read, 1ull << 50);
            sendAll(fd, read);
            // Keeps the connection open, so the capture ends by the stop or the bad record and not
            // by a close.
            while (!stream.quit().load())
                std::this_thread::sleep_for(1ms);
        });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        // The mask of 0 leaves no input out here: tags on inputs 0 to 3 are all expected.
        controller->startCapture("external", 0.0, 1, 0, 0, recordTo(casePath("rec.qntime")));
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 3, 20000);
        next = true;
        if (ending == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 4, 20000);
            controller->stopCapture();
        }
        waitStopped(*events);
        // For the stop row both sides are empty, as no captureError was recorded.
        QCOMPARE(lastText("captureError"), error);
        QCOMPARE(events->count("captureError"), error.isEmpty() ? 0 : 1);
        QVERIFY(controller->relayEndpoint);
        std::vector<Tag> expected = folded(first);
        if (ending == 0)
            expected.push_back({3, 4000});
        QCOMPARE(foldedDisplay(delivered), expected);
        QCOMPARE(readRecording(casePath("rec.qntime")), expected);

        // The source stays open: the next capture connects again.
        const CraftedRelay again([](int fd) { sendAll(fd, encode({{2, 77}})); });
        // A CraftedRelay accepts a single connection, so the second capture needs a new one; the
        // open endpoint is pointed at it in place, without another probe.
        controller->relayEndpoint->streamPort = again.port();
        controller->startCapture("external", 0.0, 1, 0, 0, {});
        waitStopped(*events, 2);
        QCOMPARE(lastText("captureError"), QString("relay stream closed by peer"));
        // `delivered` still holds the first capture's tags, so only the last one is compared. It
        // arrived although the relay closed right after sending it.
        QCOMPARE(delivered.last().timePs, 77);
    }

    // A relay that accepts the stream connection and then says nothing: the
    // capture runs on, and the controller says how long the relay has been
    // silent until bytes come again or the capture ends.
    void aSilentRelayIsNoticedUntilDataFlows()
    {
        std::atomic<bool> resume{false};
        // The 120 s limits are longer than the waits of the case, so the script does not end the
        // silence by itself before the test asks for it.
        CraftedRelay stream([&](int fd) {
            sendAll(fd, encode({{0, 10}}));
            eventually([&] { return resume.load() || stream.quit().load(); }, 120s);
            sendAll(fd, encode({{1, 20}}));
            eventually([&] { return stream.quit().load(); }, 120s);
        });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        QSignalSpy silent(controller.get(), &DeviceController::relaySilent);
        // Gives -1 before the first notice, which keeps "no notice yet" apart from 0, the value
        // that ends a silence.
        const auto lastSeconds = [&silent] { return silent.isEmpty() ? -1 : silent.last().first().toInt(); };
        controller->startCapture("external", 0.0, 1, 0, 0, {});
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 1, 20000);
        // Two notices are awaited to show that the message repeats with a growing time, and does
        // not come just once at the threshold.
        QTRY_VERIFY_WITH_TIMEOUT(silent.size() >= 2, 60000);
        QVERIFY(silent.at(0).first().toInt() >= RelayClient::kSilenceNoticeAfterS);
        QVERIFY(silent.at(1).first().toInt() > silent.at(0).first().toInt());
        QVERIFY(controller->capturing.load());
        QCOMPARE(events->count("captureError"), 0);

        resume = true;
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 2, 20000);
        // The return of data is announced by a notice of 0 seconds, not by the absence of further
        // notices.
        QTRY_COMPARE_WITH_TIMEOUT(lastSeconds(), 0, 20000);

        // Silent again, and stopped meanwhile: the notice ends before the
        // capture does.
        QTRY_VERIFY_WITH_TIMEOUT(lastSeconds() > 0, 60000);
        controller->stopCapture();
        waitStopped(*events);
        QStringList order = events->names();
        // The anchored pattern keeps exactly these two signals. A plain text filter on "capture"
        // would also let captureError in.
        order = order.filter(QRegularExpression("^(relaySilent|captureStopped)$"));
        // The closing notice must come before captureStopped, so a listener never sees a finished
        // capture still marked as silent.
        QCOMPARE(order.mid(order.size() - 2), QStringList({"relaySilent", "captureStopped"}));
        QCOMPARE(lastSeconds(), 0);
        QCOMPARE(events->count("captureError"), 0);
    }

    void maskFiltersTheDisplayAndRecordingButNotTheRelayedStream()
    {
        // The mask of 5 is binary 101, inputs 0 and 2: three tags of this read pass, none of the
        // second and the one of the third.
        const std::vector<TimeTag> all{{0, 10}, {1, 20}, {2, 30}, {3, 40}, {0, 50}};
        const std::vector<TimeTag> unselected{{1, 60}, {3, 70}};
        const std::vector<TimeTag> last{{2, 80}};
        std::atomic<int> step{0};
        CraftedRelay stream([&](int fd) {
            const std::vector<TimeTag>* reads[] = {&all, &unselected, &last};
            for (int i = 0; i < 3; ++i) {
                // Send number i waits until step is above i, so step 1 releases the first send.
                // This keeps the three sends from merging into one read, on which the batch count
                // depends.
                while (step.load() <= i && !stream.quit().load())
                    std::this_thread::sleep_for(1ms);
                sendAll(fd, encode(*reads[i]));
            }
            while (!stream.quit().load())
                std::this_thread::sleep_for(1ms);
        });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        QString error;
        // Port 0 lets the system choose; the real number is then taken from the server's stats.
        QVERIFY(controller->setRelayServerEnabled(true, 0, 0, &error));
        const int peer = connectToLoopback(controller->relayServerStats().streamPort);
        QVERIFY(peer >= 0);
        // The peer must be counted as a client before the capture starts, or it could miss the
        // first records.
        QTRY_COMPARE(controller->relayServerStats().streamClients, 1u);

        const QString path = casePath("masked/rec.qntime");
        controller->startCapture("external", 0.0, 1, 5, 0, recordTo(path));
        std::vector<uint8_t> relayed;
        std::vector<uint8_t> expected = encode(all);
        step = 1;
        // QTRY evaluates its condition again on every try, so each try appends what has arrived
        // since. The order of the two halves matters: read first, then compare the size.
        QTRY_VERIFY_WITH_TIMEOUT(readAvailable(peer, relayed) && relayed.size() >= expected.size(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 3, 20000);
        QCOMPARE(batches, 1);
        step = 2;
        const std::vector<uint8_t> second = encode(unselected);
        expected.insert(expected.end(), second.begin(), second.end());
        // The second read leaves no trace in the display, so its arrival at the peer is the sign
        // that it was handled and the third may be sent.
        QTRY_VERIFY_WITH_TIMEOUT(readAvailable(peer, relayed) && relayed.size() >= expected.size(), 20000);
        step = 3;
        const std::vector<uint8_t> third = encode(last);
        expected.insert(expected.end(), third.begin(), third.end());
        QTRY_VERIFY_WITH_TIMEOUT(readAvailable(peer, relayed) && relayed.size() >= expected.size(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 4, 20000);
        controller->stopCapture();
        waitStopped(*events);
        QCOMPARE(events->count("captureError"), 0);
        // Compares raw bytes, so the peer must get the unselected inputs too, in the original
        // order and encoding.
        QCOMPARE(relayed, expected);
        QCOMPARE(batches, 2);  // the read of inputs 1 and 3 posted nothing
        const std::vector<Tag> shown{{0, 10}, {2, 30}, {0, 50}, {2, 80}};
        QCOMPARE(foldedDisplay(delivered), shown);

        qarn::timing::StreamFileHeader header;
        // The file holds the same selection as the display, unlike the shared stream.
        QCOMPARE(readRecording(path, &header), shown);
        QCOMPARE(header.format, qarn::timing::Format::raw64);
        QCOMPARE(header.raw64_tag_format, std::string("ps"));
        QCOMPARE(header.mode, qarn::timing::Mode::external);
        QCOMPARE(header.transport, qarn::timing::Transport::usb);
        // The header names the mask of the capture, which tells a reader of the file that the
        // other inputs were left out.
        QCOMPARE(int(header.channel_mask), 5);
        QCOMPARE(int(header.tdl_index), 0);
        QCOMPARE(int(header.delta_bits), 16);
        QCOMPARE(int(header.quantum_ps), 8);
        ::close(peer);
    }

    void thinnedDisplayMarksTheTagsLeftOut()
    {
        // A budget of 100 tags/s shows 10 tags per 100 ms window: of a read
        // of 100, the tags at 0, 10, ..., 90, each after 9 left out; the
        // next read, in a new window, starts after the 9 left at the end.
        std::vector<TimeTag> first, second;
        // Tag i carries the time 1000 (i + 1), so a delivered time gives back the index: 31000 is
        // tag 30.
        for (int i = 0; i < 100; ++i)
            first.push_back({static_cast<uint8_t>(i & 1), 1000 * int64_t(i + 1)});
        for (int i = 100; i < 105; ++i)
            second.push_back({static_cast<uint8_t>(i & 1), 1000 * int64_t(i + 1)});
        std::atomic<bool> next{false};
        CraftedRelay stream([&](int fd) {
            sendAll(fd, encode(first));
            while (!next.load() && !stream.quit().load())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(150ms);  // a new display window
            sendAll(fd, encode(second));
            while (!stream.quit().load())
                std::this_thread::sleep_for(1ms);
        });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        // The fifth argument is the display budget in tags per second; the other cases pass 0,
        // under which nothing is thinned.
        controller->startCapture("external", 0.0, 1, 15, 100, {});
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 10, 20000);
        next = true;
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() == 15, 20000);
        controller->stopCapture();
        waitStopped(*events);
        for (int k = 0; k < 15; ++k) {
            // The first ten shown are tags 0, 10, ..., 90 and the last five are 100 to 104, which
            // fit the new window's allowance of 10 whole. For k = 3 the index is 30 and the time
            // 31000.
            const int index = k < 10 ? 10 * k : 100 + (k - 10);
            QCOMPARE(delivered[k].timePs, 1000 * int64_t(index + 1));
            // A mark counts the tags skipped just before a shown one. Tag 0 has none before it,
            // tags 10 to 90 have 9 each, tag 100 follows the skipped 91 to 99, and 101 to 104
            // follow a shown tag directly.
            const quint32 mark = k == 0 ? 0 : k < 10 ? 9 : k == 10 ? 9 : 0;
            QCOMPARE(delivered[k].tagsLeftOutBefore, mark);
        }
    }

    // A relay's stream port sending `count` tags, one every 2 ms (input i & 3
    // at 1000 + 1000 i ps), counted in `sent`; then open until `quit`.
    static void sendTagEvery2ms(int fd, int count, std::atomic<int>& sent, const std::atomic<bool>& quit)
    {
        // Time and input both follow from the index: tag 5 is input 1 at 6000 ps. A recording can
        // thus be checked for gaps from its first tag alone.
        for (int i = 0; i < count && !quit.load(); ++i) {
            if (!sendAll(fd, encode({{static_cast<uint8_t>(i & 3), 1000 + 1000 * int64_t(i)}})))
                return;
            // Set after the send succeeded, so `sent` never counts a tag that is not yet on its
            // way.
            sent = i + 1;
            std::this_thread::sleep_for(2ms);
        }
        // Staying connected keeps the capture from ending with "closed by peer" before the test
        // stops it.
        while (!quit.load())
            std::this_thread::sleep_for(1ms);
    }

    // Parts of 1 s, ended by a maximum of 2 s while batches keep coming: the
    // capture's own recording, whose clock starts with the capture, and one
    // asked for once tags flow. Only the second knows tags come in its first
    // second (a busy machine may bring the first relayed tag seconds after
    // the capture started), so only its parts must both hold tags; each
    // recording is a gapless stretch of the stream that ends before it does.
    void recordingInPartsUntilItsMaximum()
    {
        // A tag every 2 ms until the test has seen both recordings end.
        std::atomic<int> sent{0};
        // 1 << 20 tags at 2 ms or more each last over half an hour, longer than all waits of this
        // case together, so the stream cannot run dry first.
        CraftedRelay stream([&](int fd) { sendTagEvery2ms(fd, 1 << 20, sent, stream.quit()); });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        QList<qarn::zandrel::gui::UiRecordingStatus> statuses;
        connect(controller.get(), &DeviceController::recordingStatus, this,
                [&](const qarn::zandrel::gui::UiRecordingStatus& s) { statuses << s; });
        // Looks through every status so far and not just the last, because the two recordings
        // report through the same signal.
        const auto ended = [&statuses](quint64 id) {
            return std::any_of(statuses.begin(), statuses.end(), [id](const auto& s) {
                return s.id == id && s.state == qarn::zandrel::gui::UiRecordingStatus::Ended;
            });
        };
        // With a maximum of 2 s and a new part after 1 s, a recording has two parts at most:
        // rec.qntime and rec_part002.qntime.
        const auto inParts = [this](const QString& folder, quint64 id) {
            UiTimeTagRecordingConfig config = recordTo(casePath(folder + "/rec.qntime"));
            config.id = id;
            config.rotateSeconds = 1;
            config.maximumDurationSeconds = 2;
            return config;
        };
        controller->startCapture("external", 0.0, 65536, 15, 0, inParts("own", 0));
        // Asking for the second recording only now ensures that tags are flowing when its first
        // second begins.
        QTRY_VERIFY_WITH_TIMEOUT(!delivered.isEmpty(), 60000);
        QVERIFY(controller->addRecording(inParts("joined", 3)));
        QTRY_VERIFY_WITH_TIMEOUT(ended(0) && ended(3), 60000);
        // Read after both recordings have ended, so any tag with a higher index was sent after
        // that.
        const int sentAtEnd = sent.load();
        // Tag i has the time 1000 + 1000 i. With 1200 sent, this waits for a time above 1201000,
        // tag 1201 or later, which proves that the capture went on after its recordings ended.
        QTRY_VERIFY_WITH_TIMEOUT(!delivered.isEmpty() && delivered.last().timePs > 1000 + 1000 * int64_t(sentAtEnd),
                                 60000);
        controller->stopCapture();
        waitStopped(*events);
        QCOMPARE(events->count("captureError"), 0);

        // Each recording: its parts in order, a gapless stretch of the
        // stream from its tag `first` on, ended while batches went on.
        const auto check = [this](const QString& folder, bool bothPartsHoldTags, int64_t* first) {
            const QString two = casePath(folder + "/rec_part002.qntime");
            // Only the joined recording must have a second part; the capture's own may have ended
            // with fewer if tags came late.
            QVERIFY(QFileInfo::exists(two) || !bothPartsHoldTags);
            QVERIFY(!QFileInfo::exists(casePath(folder + "/rec_part003.qntime")));
            std::vector<Tag> recorded = readRecording(casePath(folder + "/rec.qntime"));
            const size_t inFirstPart = recorded.size();
            if (QFileInfo::exists(two)) {
                const std::vector<Tag> second = readRecording(two);
                recorded.insert(recorded.end(), second.begin(), second.end());
            }
            const QString said = QString("%1: parts of %2 and %3 tags")
                                     .arg(folder).arg(inFirstPart).arg(recorded.size() - inFirstPart);
            QVERIFY2(!bothPartsHoldTags || (inFirstPart > 0 && recorded.size() > inFirstPart), qPrintable(said));
            // An empty recording is allowed for "own" alone, as the check above has failed already
            // for the other; *first then keeps the caller's value.
            if (recorded.empty())
                return;
            *first = (recorded.front().folded - 1000) / 1000;
            // Running over the seam between the parts, this also shows that no tag is lost or
            // written twice at the change of file.
            for (size_t k = 0; k < recorded.size(); ++k)
                QCOMPARE(recorded[k], (Tag{int((*first + int64_t(k)) & 3), 1000 + 1000 * (*first + int64_t(k))}));
            QVERIFY2(delivered.last().timePs > recorded.back().folded, qPrintable(said));
        };
        // The starting values decide the outcome if check() sets nothing: an empty own recording
        // passes as starting at 0, while -1 fails the joined one.
        int64_t ownFirst = 0, joinedFirst = -1;
        check("own", false, &ownFirst);
        check("joined", true, &joinedFirst);
        // A failed check inside the lambda returns from the lambda only, so the case has to ask
        // before it goes on.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ownFirst, int64_t(0));  // the capture's own recording holds the stream from its start
        // At least one tag had been delivered before this recording was asked for, so it cannot
        // hold the start of the stream.
        QVERIFY(joinedFirst > 0);
    }

    // A recording asked for while a relay capture runs holds a gapless
    // stretch of the stream from its start to its end; the capture goes on.
    void aRecordingAddedToARelayCaptureHoldsAStretchOfTheStream()
    {
        std::atomic<int> sent{0};
        CraftedRelay stream([&](int fd) { sendTagEvery2ms(fd, 1500, sent, stream.quit()); });
        const StatusPort status;
        openRelayAt(stream.port(), status.port());
        QList<qarn::zandrel::gui::UiRecordingStatus> statuses;
        connect(controller.get(), &DeviceController::recordingStatus, this,
                [&](const qarn::zandrel::gui::UiRecordingStatus& s) { statuses << s; });
        controller->startCapture("external", 0.0, 65536, 15, 0, {});
        // The two thresholds, 200 and 700, leave about 500 tags between adding and ending, with a
        // good part of the 1500 on either side.
        QTRY_VERIFY_WITH_TIMEOUT(sent.load() > 200, 60000);
        UiTimeTagRecordingConfig joined = recordTo(casePath("joined/rec.qntime"));
        joined.id = 3;
        QVERIFY(controller->addRecording(joined));
        QTRY_VERIFY_WITH_TIMEOUT(sent.load() > 700, 60000);
        controller->endRecording(3);
        // The first status is Running, so a last status with another state means that the request
        // to end has taken effect.
        QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().state != statuses.first().state, 20000);
        // Lets the rest of the stream pass with the recording already ended, so its tags would
        // show up in the file if it were still being written.
        QTRY_VERIFY_WITH_TIMEOUT(sent.load() == 1500, 60000);
        controller->stopCapture();
        waitStopped(*events);
        QCOMPARE(events->count("captureError"), 0);
        QCOMPARE(statuses.first().state, qarn::zandrel::gui::UiRecordingStatus::Running);
        QCOMPARE(statuses.last().state, qarn::zandrel::gui::UiRecordingStatus::Ended);
        QCOMPARE(statuses.last().path, casePath("joined/rec.qntime"));

        const std::vector<Tag> recorded = readRecording(casePath("joined/rec.qntime"));
        QVERIFY(recorded.size() > 100);
        const int64_t first = (recorded.front().folded - 1000) / 1000;
        // Tags must be missing at both ends, or the recording would have covered the start or the
        // end of the stream. Starting at 210 with 500 tags, it ends at tag 709.
        QVERIFY2(first > 0 && first + int64_t(recorded.size()) < 1500,
                 qPrintable(QString("%1 + %2").arg(first).arg(recorded.size())));
        for (size_t k = 0; k < recorded.size(); ++k)
            QCOMPARE(recorded[k], (Tag{int((first + int64_t(k)) & 3), 1000 + 1000 * (first + int64_t(k))}));
    }

    // ---- Sharing -------------------------------------------------------

    void sharingNeedsASourceAndFollowsIt()
    {
        // The old text must be replaced on a refusal and cleared on success, so it is set again
        // before the next call.
        QString error = "stale";
        QVERIFY(!controller->setRelayServerEnabled(true, 0, 0, &error));
        QCOMPARE(error, QString("Open a local device or network relay before sharing data."));
        // Switching sharing off needs no source, and nothing has to be running.
        QVERIFY(controller->setRelayServerEnabled(false, 0, 0, &error));
        QVERIFY(error.isEmpty());

        openInstrument(*controller);
        error = "stale";
        QVERIFY(controller->setRelayServerEnabled(true, 0, 0, &error));
        QVERIFY(error.isEmpty());
        const auto stats = controller->relayServerStats();
        QVERIFY(stats.running);
        QVERIFY(stats.streamPort != 0 && stats.statusPort != 0);

        // A capture on the instrument publishes to a connected peer.
        const int peer = connectToLoopback(stats.streamPort);
        QVERIFY(peer >= 0);
        QTRY_COMPARE(controller->relayServerStats().streamClients, 1u);
        controller->startCapture("external", 0.0, 65536, 15, 0, {});
        std::vector<uint8_t> relayed;
        // 8000 bytes are 1000 records of 8 bytes.
        QTRY_VERIFY_WITH_TIMEOUT(readAvailable(peer, relayed) && relayed.size() >= 8000, 20000);
        controller->stopCapture();
        waitStopped(*events);
        QVERIFY(controller->relayServerStats().tagsPublished > 0);

        // A port in use is refused with the listener's text.
        const CraftedRelay holder;
        // Enabling again on a new port replaces the running server. The old one is already gone
        // when the new port turns out to be taken, so a refusal leaves nothing running.
        QVERIFY(!controller->setRelayServerEnabled(true, holder.port(), 0, &error));
        QVERIFY2(error.startsWith("could not start relay listener (socket error "), qPrintable(error));
        QVERIFY(!controller->relayServerStats().running);

        // Started once more so that close() has a running server to stop.
        QVERIFY(controller->setRelayServerEnabled(true, 0, 0, &error));
        controller->close();
        QVERIFY(!controller->relayServerStats().running);
        // Each try reads what is left in the socket; only when that is used up does the read
        // report the close.
        QTRY_VERIFY(!readAvailable(peer, relayed));  // the old peer went with the first restart
        ::close(peer);
    }

    // ---- A -> B -> C ----------------------------------------------------

    void chainWithoutLoss()
    {
        // A: the simulated instrument, shared; X reads all A publishes.
        DeviceController& a = *controller;
        EventRecorder& aEvents = *events;
        openInstrument(a);
        QString error;
        QVERIFY(a.setRelayServerEnabled(true, 0, 0, &error));
        const auto aStats = a.relayServerStats();
        const int x = connectToLoopback(aStats.streamPort);
        QVERIFY(x >= 0);
        // X is counted before A starts, so it misses nothing and its bytes can be held against A's
        // total.
        QTRY_COMPARE(a.relayServerStats().streamClients, 1u);
        a.startCapture("external", 0.0, 65536, 15, 0, {});

        // B: A's relay as its source, recording and shared; C reads all B publishes.
        DeviceController b;
        EventRecorder bEvents(&b);
        QList<UiTimeTag> bDelivered;
        connect(&b, &DeviceController::tagsBatch, this,
                [&](const QList<UiTimeTag>& batch) { bDelivered += batch; });
        // A is already capturing, so B joins in the middle of the stream and its data begins at
        // some later record of A's.
        b.openRelay("127.0.0.1", aStats.streamPort, aStats.statusPort);
        QTRY_VERIFY_WITH_TIMEOUT(bEvents.count("opened") == 1, 20000);
        QVERIFY(b.setRelayServerEnabled(true, 0, 0, &error));
        const int c = connectToLoopback(b.relayServerStats().streamPort);
        QVERIFY(c >= 0);
        QTRY_COMPARE(b.relayServerStats().streamClients, 1u);
        const QString path = casePath("b.qntime");
        // B records and shares from the same capture; mask 0 and budget 0 neither select inputs
        // nor thin the display.
        b.startCapture("network relay", 0.0, 65536, 0, 0, recordTo(path));

        std::vector<uint8_t> fromA, fromB;
        // Both sockets are read on every try, so neither peer falls behind while the other
        // collects its 20000 records.
        QTRY_VERIFY_WITH_TIMEOUT(readAvailable(x, fromA) && readAvailable(c, fromB) && fromB.size() >= 8 * 20000,
                                 60000);
        // B stops while A is still streaming, which makes the end of B's data B's own doing and
        // leaves A's stream reaching past it.
        b.stopCapture();
        waitStopped(bEvents);
        a.stopCapture();
        waitStopped(aEvents);
        QCOMPARE(aEvents.count("captureError") + bEvents.count("captureError"), 0);
        // Taken after both captures have stopped, so the totals no longer change and the peers can
        // be read up to them.
        const quint64 aPublished = a.relayServerStats().bytesPublished;
        const quint64 bPublished = b.relayServerStats().bytesPublished;
        // Ends on a closed connection too, and leaves the verdict to the exact comparison below
        // instead of waiting out the time limit.
        QTRY_VERIFY_WITH_TIMEOUT(!readAvailable(x, fromA) || fromA.size() >= aPublished, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!readAvailable(c, fromB) || fromB.size() >= bPublished, 60000);
        QCOMPARE(quint64(fromA.size()), aPublished);
        QCOMPARE(quint64(fromB.size()), bPublished);

        // C's bytes are a span of A's stream, starting on a record.
        QVERIFY(fromB.size() % 8 == 0 && !fromB.empty());
        size_t at = SIZE_MAX;
        // Steps by 8 bytes, so a match can begin only on a record of A's stream. If B joined after
        // 3000 records, it is found at 24000.
        for (size_t i = 0; i + fromB.size() <= fromA.size() && at == SIZE_MAX; i += 8)
            if (std::equal(fromB.begin(), fromB.end(), fromA.begin() + static_cast<std::ptrdiff_t>(i)))
                at = i;
        QVERIFY2(at != SIZE_MAX, "C's bytes are not a span of A's stream");

        // B recorded that span whole; it displayed a prefix of it.
        const std::vector<Tag> span = foldedRecords(fromB);
        // The recording must match what C received record for record, with nothing lost at the
        // start or at the stop.
        QCOMPARE(readRecording(path), span);
        const std::vector<Tag> shown = foldedDisplay(bDelivered);
        QVERIFY(!shown.empty() && shown.size() <= span.size());
        QVERIFY(std::equal(shown.begin(), shown.end(), span.begin()));
        ::close(x);
        ::close(c);
    }
};

// Runs the cases under a QCoreApplication, which supplies the event loop for queued signals
// without needing a display.
QTEST_GUILESS_MAIN(ControllerRelay)
#include "test_controller_relay.moc"
