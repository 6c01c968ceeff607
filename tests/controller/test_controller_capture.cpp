// Time-tag captures through the controller on simulated instruments of this
// process, reached through the stand-in FTDI run-time library: the stream's
// set-up on the instrument's transcript, refusals before the stream starts,
// recordings in parts read back against the batches delivered, and the ways
// a capture ends: stop, reader failure, failure at the stop, a vanished
// module, a full disk, a tag queue overflow and a GUI thread that stalls.
//
// Module 0 (ftdi://QT000001) streams the default inputs (about 25,000 tags
// a second); module 1 (ftdi://QT000002) streams 1,000,000 tags a second on a
// clock moved by a pacer thread. Where a recording must hold every tag, a
// byte source that keeps a copy of every stream byte the reader read stands
// in for the reader's own read: decoding that copy gives exactly the tags the
// reader decoded. Not in the ThreadSanitizer pass: these captures meet the
// GUI thread through Qt's pool, futures and event loop, which it cannot see
// (test_capture_loop_threads gives it the capture loop's own threads).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "controller_bench.hpp"
#include "capture_support.hpp"
#include "plain_and_busy.hpp"

#include "RecordingWriter.hpp"
#include "support/file_size_limit.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace controller_test;
using namespace std::chrono_literals;
using qarn::timing::StreamFileHeader;
using qarn::timing::TagStreamReader;
using qarn::timing::TimeTag;
using qarn::zandrel::gui::kRaw64PsModulus;
using qarn::zandrel::gui::recordingPartPath;
using qarn::zandrel::gui::UiRecordingStatus;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

namespace {

using namespace capture_test;

std::vector<uint8_t> fileBytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Checks each displayed tag's hole mark against the whole stream as
// recorded: it must count exactly the stream's tags between the previous
// displayed tag and this one. Returns the displayed tags that carry a mark,
// or -1 with `why` when a displayed tag is not in the stream or a count is
// off.
int checkHoleMarks(const QList<UiTimeTag>& shown, const std::vector<Tag>& stream, QString& why)
{
    size_t at = 0;  // index in `stream` just past the previous displayed tag
    int marked = 0;
    for (qsizetype k = 0; k < shown.size(); ++k) {
        const UiTimeTag& tag = shown[k];
        size_t found = at;
        const Tag wanted{tag.channel, fold(tag.timePs)};
        while (found < stream.size() && !(stream[found] == wanted))
            ++found;
        if (found == stream.size()) {
            why = QString("displayed tag %1 is not in the stream after the previous one").arg(k);
            return -1;
        }
        if (tag.tagsLeftOutBefore != found - at) {
            why = QString("displayed tag %1 is marked %2, but %3 tags came before it")
                      .arg(k)
                      .arg(tag.tagsLeftOutBefore)
                      .arg(found - at);
            return -1;
        }
        marked += tag.tagsLeftOutBefore > 0;
        at = found + 1;
    }
    return marked;
}

}  // namespace

class ControllerCapture : public QObject, private PlainAndBusy {
    Q_OBJECT

private:
    Bench bench;
    std::unique_ptr<DeviceController> controller;
    std::unique_ptr<EventRecorder> events;
    // Tags of every batch delivered, counted by a direct connection.
    QList<UiTimeTag> delivered;
    int batches = 0;

    qarn::zandrel::gui::CaptureTestSeams& seams() { return DeviceControllerTestAccess::captureSeams(*controller); }

    void openModule(int module)
    {
        zr_device* dev = nullptr;
        const QByteArray port = QByteArray("ftdi://QT00000") + QByteArray::number(module + 1);
        QCOMPARE(zr_open(&dev, port.constData(), 0), ZR_OK);
        controller->device = std::make_unique<qarn::timing::Device>(dev, true);
    }

    void start(const QString& mode, int batchTags, int budget, const UiTimeTagRecordingConfig& recording,
               double rateHz = 100000.0, quint8 mask = 15)
    {
        controller->startCapture(mode, rateHz, batchTags, mask, budget, recording);
    }

    void stopAndWait()
    {
        controller->stopCapture();
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureStopped") == 1, 20000);
        QVERIFY(!controller->capturing.load());
    }

    static UiTimeTagRecordingConfig recordTo(const QString& path, int rotate = 0, int maximum = 0)
    {
        UiTimeTagRecordingConfig c;
        c.path = path;
        c.rotateSeconds = rotate;
        c.maximumDurationSeconds = maximum;
        return c;
    }

    QString casePath(const QString& name) const { return QString::fromStdString(bench.dir) + "/" + name; }

    // Frames the host sent with `code` since the transcript was cleared.
    static int sent(const qarn::sim::Instrument& model, uint8_t code, uint8_t* lastByte8 = nullptr)
    {
        int n = 0;
        for (const auto& e : model.transcript()) {
            if (e.event == qarn::sim::TranscriptEvent::frame &&
                e.direction == qarn::sim::Direction::to_instrument && e.frame[0] == code) {
                ++n;
                if (lastByte8)
                    *lastByte8 = e.frame[8];
            }
        }
        return n;
    }
    static bool streamStarted(const qarn::sim::Instrument& model) { return sent(model, 0x12) + sent(model, 0x34) > 0; }
    static bool streamStopped(const qarn::sim::Instrument& model)
    {
        return sent(model, 0x13) + sent(model, 0x14) + sent(model, 0x33) + sent(model, 0x35) > 0;
    }

    QString firstError() const
    {
        const auto errors = events->named("captureError");
        return errors.isEmpty() ? QString() : errors.first().args.value(0).toString();
    }

private slots:
    void initTestCase() { setUpInstruments(bench, "qarn-capture-sim", 250000.0, 50); }
    void cleanupTestCase() { tearDownInstruments(bench); }
    void init()
    {
        bench.initCase();
        controller = std::make_unique<DeviceController>();
        events = std::make_unique<EventRecorder>(controller.get());
        delivered.clear();
        batches = 0;
        connect(controller.get(), &DeviceController::tagsBatch, this, [this](const QList<UiTimeTag>& batch) {
            delivered += batch;
            ++batches;
        });
        plain->set_faults({});
        busy->set_faults({});
        plain->clear_transcript();
        busy->clear_transcript();
    }
    void cleanup()
    {
        controller.reset();  // stops a capture still running
        events.reset();
        bench.setFaults("");
        bench.cleanupCase();
    }

    // ---- Set-up ---------------------------------------------------------

    void setUpOnTheTranscript_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("internal");
        QTest::addColumn<QString>("readerLayout");
        QTest::newRow("mask 0 is all four") << "external" << 0 << 0 << false << "ps";
        QTest::newRow("mask 5") << "external" << 0 << 5 << false << "ps";
        QTest::newRow("internal") << "internal" << 0 << 15 << true << "ps";
        QTest::newRow("Internal") << "Internal" << 0 << 15 << true << "ps";
        QTest::newRow("INTERNAL raw64") << "INTERNAL" << 2 << 15 << true << "raw_cf";
        QTest::newRow("raw64 inputs") << "external" << 2 << 15 << false << "ps";
        QTest::newRow("another word") << "internal generator" << 1 << 0 << false << "ps";
    }
    void setUpOnTheTranscript()
    {
        QFETCH(QString, mode);
        QFETCH(int, format);
        QFETCH(int, mask);
        QFETCH(bool, internal);
        QFETCH(QString, readerLayout);
        openModule(0);
        // As the open names the instrument.
        controller->deviceIdentity = QStringLiteral("QARN-TDC-QT000001");
        controller->deviceSerial = QStringLiteral("QT000001");
        controller->streamFormat = format;
        std::mutex m;
        StreamFileHeader readerHeader;
        std::atomic<bool> started{false};
        seams().beforeReaderStart = [&](TagStreamReader&, const StreamFileHeader& h) {
            std::lock_guard<std::mutex> lock(m);
            readerHeader = h;
            started = true;
        };
        const QString file = casePath("setup.qntime");
        start(mode, 65536, 0, recordTo(file), 100000.0, static_cast<quint8>(mask));
        QTRY_VERIFY2_WITH_TIMEOUT(started.load(), qPrintable(events->names().join(" ") + ": " + firstError()), 10000);
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));

        const int expectedMask = mask == 0 ? 15 : mask;
        std::lock_guard<std::mutex> lock(m);
        QCOMPARE(int(readerHeader.channel_mask), expectedMask);
        QCOMPARE(QString::fromStdString(readerHeader.raw64_tag_format), readerLayout);
        QCOMPARE(readerHeader.mode, internal ? qarn::timing::Mode::internal : qarn::timing::Mode::external);
        QCOMPARE(int(readerHeader.format), format == 0 ? 2 : format == 1 ? 1 : 0);
        StreamFileHeader recorded;
        readRecording(file, &recorded);
        QCOMPARE(int(recorded.channel_mask), expectedMask);
        QCOMPARE(recorded.format, qarn::timing::Format::raw64);
        QCOMPARE(QString::fromStdString(recorded.raw64_tag_format), QString("ps"));
        QCOMPARE(recorded.mode, readerHeader.mode);
        // Where the file came from: the program and the open instrument.
        QCOMPARE(QString::fromStdString(recorded.application),
                 (QCoreApplication::applicationName() + " " + QCoreApplication::applicationVersion()).trimmed());
        QVERIFY(!recorded.application.empty());
        QCOMPARE(QString::fromStdString(recorded.device_product), QStringLiteral("QARN-TDC-QT000001"));
        QCOMPARE(QString::fromStdString(recorded.device_serial), QStringLiteral("QT000001"));

        // The instrument's side: the calibration source frequency only in
        // internal mode; raw64 there starts the calibration stream, otherwise
        // the tag stream starts with the mask.
        QCOMPARE(sent(*plain, 0x32) > 0, internal);
        if (internal && format == 2) {
            QVERIFY(sent(*plain, 0x34) > 0);
        } else {
            uint8_t startMask = 0;
            QVERIFY(sent(*plain, 0x12, &startMask) > 0);
            QCOMPARE(int(startMask & 0x0F), expectedMask);
        }
        QVERIFY(streamStopped(*plain));
    }

    void refusalsBeforeTheStreamStarts_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("transport");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");  // the error's beginning
        QTest::newRow("0 Hz") << "internal" << 0.0 << 16 << 0 << "" << "set_calibration_freq: invalid argument";
        QTest::newRow("-5 Hz") << "internal" << -5.0 << 16 << 0 << "" << "set_calibration_freq: invalid argument";
        QTest::newRow("12-bit profile") << "external" << 0.0 << 12 << 0 << "" << "set_packed_delta_config: ";
        QTest::newRow("UART service not armed")
            << "external" << 0.0 << 16 << 1 << ""
            << "UART-service streaming is a developer-only mode and is not armed. Enable it explicitly in Settings "
               "-> Developer settings, or use a USB transport.";
        QTest::newRow("uncreatable folder") << "external" << 0.0 << 16 << 0 << "blocker/sub/rec.qntime"
                                            << "Could not create time-tag output folder: ";
    }
    void refusalsBeforeTheStreamStarts()
    {
        QFETCH(QString, mode);
        QFETCH(double, rate);
        QFETCH(int, bits);
        QFETCH(int, transport);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        openModule(0);
        std::ofstream(bench.dir + "/blocker") << "a file, not a folder";
        controller->packedDeltaBits = static_cast<quint8>(bits);
        controller->streamTransport = transport;
        plain->clear_transcript();
        start(mode, 65536, 0, recordTo(path.isEmpty() ? QString() : casePath(path)), rate);
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureStopped") == 1, 10000);
        QCOMPARE(events->names().filter(QRegularExpression("^capture")),
                 QStringList({"captureError", "captureStopped"}));
        QVERIFY2(firstError().startsWith(expected), qPrintable(firstError()));
        if (!path.isEmpty())
            QCOMPARE(firstError(), expected + casePath("blocker/sub"));
        QVERIFY(!streamStarted(*plain));
        QVERIFY(!controller->capturing.load());
    }

    void startRefusals()
    {
        start("external", 65536, 0, {});
        QCOMPARE(events->names(), QStringList());
        QTRY_COMPARE(events->names(), QStringList({"captureError"}));
        QCOMPARE(firstError(), QString("Device is not open"));

        openModule(0);
        controller->calibrating.store(true);
        start("external", 65536, 0, {});
        QTRY_COMPARE(events->count("captureError"), 2);
        QCOMPARE(events->named("captureError").last().args.value(0).toString(),
                 QString("Wait for calibration or calibration upload to finish before starting capture"));
        controller->calibrating.store(false);
        QVERIFY(!controller->capturing.load());
    }

    // ---- Running and stopping -------------------------------------------

    void aSecondStartChangesNothingAndStopDropsQueuedBatches()
    {
        openModule(0);
        start("external", 65536, 0, recordTo("   "));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        const quint64 generation = controller->captureGeneration.load();
        start("internal", 65536, 0, {});
        QCOMPARE(controller->captureGeneration.load(), generation);
        // Batches pile up while the GUI thread is busy, then the stop comes.
        std::this_thread::sleep_for(300ms);
        const int before = batches;
        controller->stopCapture();
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureStopped") == 1, 20000);
        QTest::qWait(100);
        QCOMPARE(batches, before);
        QCOMPARE(events->count("captureError"), 0);
        QCOMPARE(sent(*plain, 0x32), 0);  // the second start did not reach the instrument
        // A blank path records nothing.
        QCOMPARE(QDir(QString::fromStdString(bench.dir)).entryList({"*.qntime"}, QDir::Files), QStringList());
    }

    void recordingInPartsReadsBackAsTheDeliveredTags()
    {
        openModule(0);
        const QString base = casePath("made/for/it/rec_20250101_120000.qntime");
        start("external", 65536, 0, recordTo(base, 1, 3));
        // Batches go on after the recording ended.
        QTRY_VERIFY_WITH_TIMEOUT(events->count("tagsBatch") > 0 && events->named("tagsBatch").last().ms > 3600, 20000);
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));

        QVERIFY(QFileInfo::exists(recordingPartPath(base, 1)));
        QVERIFY(QFileInfo::exists(recordingPartPath(base, 2)));
        QVERIFY(!QFileInfo::exists(recordingPartPath(base, 3)));
        std::vector<Tag> recorded;
        const QRegularExpression utcMs("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$");
        for (int part = 0; part < 3; ++part) {
            StreamFileHeader h;
            // A part is cut by the wall clock: one whose second passed with
            // no tags delivered (a starved machine) holds its header alone.
            const std::vector<Tag> tags = readRecording(recordingPartPath(base, part), &h);
            recorded.insert(recorded.end(), tags.begin(), tags.end());
            QCOMPARE(h.format, qarn::timing::Format::raw64);
            QCOMPARE(QString::fromStdString(h.raw64_tag_format), QString("ps"));
            QVERIFY2(utcMs.match(QString::fromStdString(h.created_utc)).hasMatch(), h.created_utc.c_str());
        }
        QVERIFY(!recorded.empty());
        // Exactly the first tags delivered, without a gap between parts. A
        // GUI thread that falls behind (a busy machine) is shown fewer: each
        // delivered tag's hole mark counts the recorded tags before it that
        // were left out of the display.
        size_t at = 0;
        for (const UiTimeTag& shown : delivered) {
            at += shown.tagsLeftOutBefore;
            if (at >= recorded.size())
                break;
            const Tag d{shown.channel, fold(shown.timePs)};
            if (!(recorded[at] == d))
                QFAIL(qPrintable(QString("tag %1 of the recording differs from the delivered one").arg(at)));
            ++at;
        }
        QVERIFY2(at >= recorded.size(), qPrintable(QString("%1 of %2 recorded tags delivered").arg(at).arg(recorded.size())));
        // At most about three seconds of a 25,000 tags/s stream. The parts are
        // cut by the wall clock, and on a busy machine the stream may start
        // late in the first second and the simulated instrument fall behind
        // the clock, so the recording is asked only for more than its first
        // second's worth.
        QVERIFY2(recorded.size() > 25000 && recorded.size() < 110000, qPrintable(QString::number(recorded.size())));
    }

    // Above the display budget each shown tag says how many stream tags
    // were left out just before it.
    void thinnedTagsAreCountedInTheHoleMarks()
    {
        openModule(1);
        const QString base = casePath("thinned.qntime");
        start("external", 4096, 100000, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(delivered.size() > 30000, 20000);
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));
        QString why;
        const int marked = checkHoleMarks(delivered, readRecording(base), why);
        QVERIFY2(marked >= 0, qPrintable(why));
        QVERIFY(marked >= 2);  // every 100 ms window over its 10,000 tags ends in a hole
    }

    void twoCapturesOnOneStemKeepBothRecordings()
    {
        openModule(0);
        const QString base = casePath("same_20250101_120000.qntime");
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        stopAndWait();
        const std::vector<uint8_t> first = fileBytes(base);
        QVERIFY(!readRecording(base).empty());
        events->events.clear();
        const int before = batches;
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > before, 10000);
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));
        QCOMPARE(fileBytes(base), first);
        QVERIFY(!readRecording(casePath("same_20250101_120000-2.qntime")).empty());
    }

    // A recording asked for while the capture runs (a tab joining it) holds
    // exactly the stream's tags from some pass on to the pass that ended it;
    // the capture's own recording goes on around it. Each reports its file
    // and a growing size, and its end, before the capture's stop.
    void aRecordingAddedToTheRunningCaptureHoldsTheStreamFromItsStartToItsEnd()
    {
        openModule(0);
        QList<UiRecordingStatus> statuses;
        int stopsSeen = -1;  // statuses before captureStopped
        connect(controller.get(), &DeviceController::recordingStatus, this,
                [&](const UiRecordingStatus& s) { statuses << s; });
        connect(controller.get(), &DeviceController::captureStopped, this, [&] { stopsSeen = int(statuses.size()); });
        const auto of = [&](quint64 id) {
            QList<UiRecordingStatus> out;
            for (const UiRecordingStatus& s : statuses)
                if (s.id == id)
                    out << s;
            return out;
        };
        UiTimeTagRecordingConfig own = recordTo(casePath("own.qntime"));
        own.id = 1;
        start("external", 65536, 0, own);
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        QCOMPARE(of(1).value(0).path, casePath("own.qntime"));

        UiTimeTagRecordingConfig joined = recordTo(casePath("later/joined.qntime"));
        joined.id = 2;
        QVERIFY(controller->addRecording(joined));
        // Its file, then a size that grows while it runs.
        QTRY_VERIFY_WITH_TIMEOUT(of(2).size() >= 3 && of(2).last().bytes > of(2).at(1).bytes, 20000);
        for (const UiRecordingStatus& s : of(2)) {
            QCOMPARE(s.state, UiRecordingStatus::Running);
            QCOMPARE(s.path, casePath("later/joined.qntime"));
        }
        controller->endRecording(2);
        QTRY_VERIFY_WITH_TIMEOUT(!of(2).isEmpty() && of(2).last().state == UiRecordingStatus::Ended, 10000);
        const quint64 endedBytes = of(2).last().bytes;
        QCOMPARE(QFileInfo(casePath("later/joined.qntime")).size(), qint64(endedBytes));
        // The capture and its own recording go on.
        const int before = batches;
        QTRY_VERIFY_WITH_TIMEOUT(batches > before + 2, 10000);
        QVERIFY(controller->capturing.load());
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));
        QCOMPARE(of(2).last().state, UiRecordingStatus::Ended);
        QCOMPARE(of(1).last().state, UiRecordingStatus::Ended);
        QCOMPARE(stopsSeen, int(statuses.size()));
        QCOMPARE(QFileInfo(casePath("own.qntime")).size(), qint64(of(1).last().bytes));

        const std::vector<Tag> all = readRecording(casePath("own.qntime"));
        const std::vector<Tag> part = readRecording(casePath("later/joined.qntime"));
        QVERIFY2(part.size() > 1000 && part.size() + 1000 < all.size(),
                 qPrintable(QString("%1 of %2").arg(part.size()).arg(all.size())));
        const auto at = std::search(all.begin(), all.end(), part.begin(), part.end(),
                                    [](const Tag& a, const Tag& b) { return a == b; });
        QVERIFY2(at != all.end(), "the added recording is no unbroken stretch of the stream");
        QVERIFY(at != all.begin());  // it began after the capture did
        QVERIFY(at + std::ptrdiff_t(part.size()) != all.end());  // and ended before it
    }

    // A recording asked for while no capture takes one says why at once;
    // one asked for just as the capture ends is told it never began.
    void aRecordingWithoutACaptureSaysWhy()
    {
        QList<UiRecordingStatus> statuses;
        connect(controller.get(), &DeviceController::recordingStatus, this,
                [&](const UiRecordingStatus& s) { statuses << s; });
        UiTimeTagRecordingConfig joined = recordTo(casePath("nothing_runs.qntime"));
        joined.id = 7;
        QVERIFY(!controller->addRecording(joined));
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses[0].id, quint64(7));
        QCOMPARE(statuses[0].state, UiRecordingStatus::Failed);
        QCOMPARE(statuses[0].message, QStringLiteral("No time-tag capture runs to record."));
        QVERIFY(!QFileInfo::exists(casePath("nothing_runs.qntime")));

        openModule(0);
        start("external", 65536, 0, UiTimeTagRecordingConfig{});
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        controller->stopCapture();  // the loop ends before its next pass
        joined.id = 8;
        controller->addRecording(joined);
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureStopped") == 1, 20000);
        QCOMPARE(statuses.size(), 2);
        QCOMPARE(statuses[1].id, quint64(8));
        QCOMPARE(statuses[1].state, UiRecordingStatus::Failed);
    }

    // ---- Failures -------------------------------------------------------

    void aFailingReaderEndsTheCaptureWithEveryTagRecorded()
    {
        openModule(0);
        ByteCopy copy;
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        const QString base = casePath("failing.qntime");
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY2_WITH_TIMEOUT(batches > 1, qPrintable(events->names().join(" ") + ": " + firstError()), 10000);
        copy.fail = true;
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureStopped") == 1, 20000);
        QCOMPARE(events->names().filter(QRegularExpression("^capture")),
                 QStringList({"captureError", "captureStopped"}));
        QCOMPARE(firstError(), QString("read_stream_bytes: i/o error (on cue)"));
        QVERIFY(streamStopped(*plain));
        QCOMPARE(readRecording(base), folded(copy.decoded()));
        // The instrument still answers: an i/o error alone is no disconnect.
        QVERIFY(controller->device != nullptr);
        QCOMPARE(events->count("deviceDisconnected") + events->count("closed"), 0);
    }

    // The reader fails only inside its stop, after the loop's last pass: the
    // stream still stops and the recording is still complete and closed.
    void aReaderFailingAtTheStopStillStopsTheStreamAndClosesTheRecording()
    {
        openModule(0);
        ByteCopy copy;
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) {
            copy.header = h;
            TagStreamReader* reader = &r;
            zr_device* handle = r.device->handle;
            // Once the stop is asked for, the read under way fails, but only
            // when the loop has ended and stops the reader; its bytes are lost.
            r.byte_source = [this, &copy, reader, handle](uint8_t* b, size_t c, size_t& n, uint32_t t,
                                                          std::string& d) {
                zr_status s = ZR_OK;
                n = 0;
                if (!controller->stopRequested.load())
                    s = zr_read_stream_bytes(handle, b, c, &n, t);
                if (!controller->stopRequested.load()) {
                    if (s == ZR_OK)
                        copy.keep(b, n);
                    return s;
                }
                while (!reader->stop_requested.load())
                    std::this_thread::yield();
                n = 0;
                d = "at the stop";
                return zr_status(ZR_IO_ERROR);
            };
        };
        const QString base = casePath("stopfail.qntime");
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY2_WITH_TIMEOUT(batches > 1, qPrintable(events->names().join(" ") + ": " + firstError()), 10000);
        stopAndWait();
        QCOMPARE(events->names().filter(QRegularExpression("^capture")),
                 QStringList({"captureError", "captureStopped"}));
        QCOMPARE(firstError(), QString("read_stream_bytes: i/o error (at the stop)"));
        QVERIFY(streamStopped(*plain));
        QCOMPARE(readRecording(base), folded(copy.decoded()));
    }

    // The module vanishes while the loop is behind the reader: the tags
    // still queued reach the recording, then the controller closes the
    // instrument and says it was disconnected, in place of the raw error
    // and a captureStopped that would leave a dead handle looking open.
    void aVanishedModuleClosesTheInstrumentWithEveryDecodedTagInTheRecording()
    {
        openModule(1);
        controller->deviceIdentity = QStringLiteral("QARN-TDC-QT000002");
        ByteCopy copy;
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        seams().beforePass = [] { std::this_thread::sleep_for(20ms); };
        const QString base = casePath("unplugged.qntime");
        start("external", 4096, 16000000, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 2, 10000);
        bench.setFaults("ftdi.module.1.fault.unplugged = 1\n");
        QTRY_VERIFY_WITH_TIMEOUT(events->count("deviceDisconnected") == 1, 30000);
        QCOMPARE(events->names().filter(QRegularExpression("^(capture|closed|device)")),
                 QStringList({"closed", "deviceDisconnected"}));
        const QString message = events->named("deviceDisconnected").first().args.value(0).toString();
        QVERIFY2(message.startsWith("The instrument QARN-TDC-QT000002 was disconnected. Last error: "
                                    "read_stream_bytes: "),
                 qPrintable(message));
        QVERIFY(controller->device == nullptr);
        QVERIFY(controller->deviceIdentity.isEmpty());
        QVERIFY(!controller->capturing.load());
        const std::vector<Tag> expected = folded(copy.decoded());
        QVERIFY(expected.size() > 4096);
        QCOMPARE(readRecording(base), expected);
    }

    // A full disk: the recording's buffered data cannot reach the file. The
    // capture must fail with the writer's text, not end as a success.
    void aRecordingThatCannotBeWrittenFailsTheCapture()
    {
        openModule(0);
        const QString base = casePath("full.qntime");
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        {
            qarn_test::FileSizeLimit limit(2048);
            QTest::qWait(300);
            stopAndWait();
        }
        QCOMPARE(events->names().filter(QRegularExpression("^capture")),
                 QStringList({"captureError", "captureStopped"}));
        QVERIFY2(firstError().startsWith("StreamFileWriter: "), qPrintable(firstError()));
        QVERIFY(streamStopped(*plain));
    }

    void anOverflowIsReportedAndTheCaptureGoesOn()
    {
        openModule(1);
        std::atomic<int> passes{0};
        seams().beforePass = [&passes] {
            if (passes.fetch_add(1) == 1)
                std::this_thread::sleep_for(1s);
        };
        start("external", 1024, 0, {});
        QTRY_VERIFY_WITH_TIMEOUT(events->count("captureError") == 1, 20000);
        const QRegularExpression overflow("^The tag stream overflowed: (\\d+) tags were dropped; the capture goes on\\.$");
        const auto match = overflow.match(firstError());
        QVERIFY2(match.hasMatch(), qPrintable(firstError()));
        QVERIFY(match.captured(1).toLongLong() > 0);
        const int batchesAtError = batches;
        QTRY_VERIFY_WITH_TIMEOUT(batches > batchesAtError + 2, 10000);
        stopAndWait();
        // A loop slower than the stream (under a sanitizer) loses more: the
        // total then comes once more at the end.
        const auto errors = events->named("captureError");
        QVERIFY(errors.size() <= 2);
        if (errors.size() == 2) {
            const auto total = QRegularExpression("^The tag stream overflowed: (\\d+) tags were dropped in total\\.$")
                                   .match(errors.last().args.value(0).toString());
            QVERIFY2(total.hasMatch(), qPrintable(errors.last().args.value(0).toString()));
            QVERIFY(total.captured(1).toLongLong() > match.captured(1).toLongLong());
        }
        // The dropped tags show as holes before the tags after them (every
        // tag is shown here, so nothing else is left out).
        quint64 marks = 0;
        for (const UiTimeTag& t : delivered)
            marks += t.tagsLeftOutBefore;
        QVERIFY2(marks >= match.captured(1).toULongLong(), qPrintable(QString::number(marks)));
    }

    // The host stops reading while the instrument streams: its receive
    // queue fills, then its FIFO, which drops the stream bytes that follow.
    // The capture must say so at once, with the count of breaks and the
    // instrument time where the recording's gap begins; the tabs hear the
    // count through streamBreaks.
    void streamBytesLostInTheInstrumentAreReportedAndTheGapIsFound()
    {
        openModule(1);
        std::atomic<bool> held{false};
        std::atomic<bool> holding{false};
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader&) {
            zr_device* handle = r.device->handle;
            TagStreamReader* reader = &r;
            r.byte_source = [&, handle, reader](uint8_t* b, size_t c, size_t& n, uint32_t t, std::string& d) {
                while (held.load() && !reader->stop_requested.load()) {
                    holding = true;
                    std::this_thread::sleep_for(1ms);
                }
                holding = false;
                n = 0;
                const zr_status st = zr_read_stream_bytes(handle, b, c, &n, t);
                if (st != ZR_OK)
                    d = zr_last_error(handle);
                return st;
            };
        };
        QList<std::pair<quint64, qint64>> breaks;
        connect(controller.get(), &DeviceController::streamBreaks, this,
                [&breaks](quint64 count, qint64 afterPs, quint64) { breaks.append({count, afterPs}); });
        // The newest tag time the windows were shown before the first report.
        qint64 shownBeforeReport = std::numeric_limits<qint64>::min();
        connect(controller.get(), &DeviceController::tagsBatch, this, [&](const QList<UiTimeTag>& batch) {
            if (breaks.isEmpty())
                for (const UiTimeTag& t : batch)
                    shownBeforeReport = std::max(shownBeforeReport, t.timePs);
        });
        const QString base = casePath("instrument_lost.qntime");
        start("external", 65536, 0, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 2, 20000);
        QVERIFY(events->count("captureError") == 0);

        const uint64_t lostBefore = busy->stats().stream_bytes_lost;
        held = true;
        // Held until the instrument has dropped a good stretch of stream.
        QTRY_VERIFY_WITH_TIMEOUT(holding.load() && busy->stats().stream_bytes_lost > lostBefore + 1000000, 60000);
        held = false;
        QTRY_VERIFY_WITH_TIMEOUT(!breaks.isEmpty(), 30000);
        stopAndWait();

        // Reported at once, as an error the capture goes on after.
        const QRegularExpression first(
            "^The instrument lost stream bytes before the computer read them \\(stream breaks: (\\d+), the latest "
            "after ([0-9.]+) s of instrument time\\); the capture goes on\\. The recording lacks the tags there\\.$");
        const auto match = first.match(firstError());
        QVERIFY2(match.hasMatch(), qPrintable(firstError()));
        QVERIFY(match.captured(1).toULongLong() >= 1);
        QCOMPARE(breaks.first().first, match.captured(1).toULongLong());
        // Reported before any tag decoded after it reached the windows, which
        // mark the first tag past its place as the break's.
        QVERIFY2(shownBeforeReport <= breaks.first().second,
                 qPrintable(QString("shown up to %1 ps before the report of a break after %2 ps")
                                .arg(shownBeforeReport)
                                .arg(breaks.first().second)));
        for (const auto& e : events->named("captureError"))
            QVERIFY2(!e.args.value(0).toString().contains("overflowed"), qPrintable(e.args.value(0).toString()));

        // The recording's gap: the widest interval between tags, far above
        // the stream's own (four 250 kHz inputs), right after the time of
        // the first break.
        const std::vector<Tag> tags = readRecording(base);
        QVERIFY(tags.size() > 100000);
        size_t widest = 1;
        for (size_t i = 1; i < tags.size(); ++i)
            if (tags[i].folded - tags[i - 1].folded > tags[widest].folded - tags[widest - 1].folded)
                widest = i;
        const int64_t gapPs = tags[widest].folded - tags[widest - 1].folded;
        QVERIFY2(gapPs > 100'000'000'000, qPrintable(QString::number(gapPs)));
        // The first report names its latest break: the gap's own when it
        // is the only one, else (a busy host broke the stream again before
        // the capture's next pass) one that came after it. The decoder
        // finds a break when a tag falls more than its order slack behind
        // the newest: the records decoded from the misaligned bytes before
        // that keep the order within the slack and stay in the recording,
        // so the gap's start and the newest time named before the break lie
        // up to the slack apart, either way.
        const int64_t slackPs = static_cast<int64_t>(qarn::timing::detail::kPackedOrderSlackPs);
        const int64_t afterPs = fold(breaks.first().second);
        const QString said = QString("gap after %1 ps, %2 break(s) reported, the latest after %3 ps")
                                 .arg(tags[widest - 1].folded).arg(breaks.first().first).arg(afterPs);
        if (breaks.first().first == 1)
            QVERIFY2(std::llabs(tags[widest - 1].folded - afterPs) <= slackPs, qPrintable(said));
        else
            QVERIFY2(afterPs - tags[widest - 1].folded >= -slackPs, qPrintable(said));
    }

    // The GUI thread stalls 2 s at full rate: few display batches wait for
    // it, and the recording still holds every tag.
    void aStalledGuiThreadHoldsFewBatchesAndTheRecordingIsComplete()
    {
        openModule(1);
        ByteCopy copy;
        std::atomic<int> mostInFlight{0};
        seams().beforeReaderStart = [&](TagStreamReader& r, const StreamFileHeader& h) { copy.install(r, h); };
        seams().displayPosted = [&mostInFlight](int inFlight) {
            int seen = mostInFlight.load();
            while (inFlight > seen && !mostInFlight.compare_exchange_weak(seen, inFlight)) {
            }
        };
        const QString base = casePath("stalled.qntime");
        start("external", 65536, 16000000, recordTo(base));
        QTRY_VERIFY_WITH_TIMEOUT(batches > 0, 10000);
        std::this_thread::sleep_for(2s);
        QTest::qWait(200);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(delivered.cbegin(), delivered.cend(),
                                             [](const UiTimeTag& t) { return t.tagsLeftOutBefore > 0; }),
                                 10000);
        stopAndWait();
        QVERIFY2(events->count("captureError") == 0, qPrintable(firstError()));
        QVERIFY(mostInFlight.load() <= qarn::zandrel::gui::kMaxDisplayBatchesInFlight);
        const std::vector<Tag> expected = folded(copy.decoded());
        QVERIFY(expected.size() > 100000);
        QCOMPARE(readRecording(base), expected);
        // Passes not shown while the windows were behind are holes.
        QString why;
        const int marked = checkHoleMarks(delivered, readRecording(base), why);
        QVERIFY2(marked > 0, qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(ControllerCapture)
#include "test_controller_capture.moc"
