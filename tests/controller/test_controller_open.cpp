// Opening and closing an instrument through the controller (also a close
// while a task runs), its reference clock, its input settings and the
// calibration restored on open.
//
// The stand-in's module FT1 is attached to an instrument of this process
// (served on a local socket), and the same instrument is also reachable on a
// pseudo-terminal: the test reads its transcript and state and switches its
// faults. Clock cases that need another reference set-up get instruments of
// their own on pseudo-terminals.
//
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"
#include "pty_front_end.hpp"

#include "controller_bench.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

using namespace controller_test;
using namespace std::chrono_literals;
using qarn::sim::Direction;
using qarn::sim::Instrument;
using qarn::sim::TranscriptEvent;
using qarn::zandrel::gui::UiClockStatus;

namespace {

// Command codes the host sent since the transcript was cleared.
QList<int> commandsSent(const Instrument& model)
{
    QList<int> out;
    for (const auto& e : model.transcript())
        if (e.event == TranscriptEvent::frame && e.direction == Direction::to_instrument)
            out << e.frame[0];
    return out;
}

std::string calibrationPathFor(const std::string& serial)
{
    char buffer[1024] = {};
    if (zr_get_calibration_path(serial.c_str(), buffer, sizeof buffer) != ZR_OK)
        return {};
    return buffer;
}

// A calibration of delay lines `tdls`; input i's table of line t is the
// identity table shifted by 100 t + i + 1 ps, so every table is told apart.
qarn::timing::FineCalibration calibration(const std::string& serial, std::vector<uint8_t> tdls)
{
    qarn::timing::FineCalibration cal;
    cal.serial = serial;
    for (uint8_t t : tdls) {
        qarn::timing::FineCalibration::TdlEntry entry;
        entry.tdl_index = t;
        for (size_t i = 0; i < 4; ++i) {
            entry.lut[i] = qarn::timing::FineLut::identity(3333).ps;
            for (auto& v : entry.lut[i])
                v += 100 * t + static_cast<int64_t>(i) + 1;
        }
        cal.tdls.push_back(entry);
    }
    cal.tdl_offset_ps[1][2] = 77;
    return cal;
}

int64_t tableMark(const qarn::timing::FineLut& lut)
{
    return lut.ps.empty() ? -1 : lut.ps[0] - qarn::timing::FineLut::identity(3333).ps[0];
}

// An instrument of its own on a pseudo-terminal in the case folder.
struct PtyInstrument {
    PtyInstrument(const std::string& link, const qarn::sim::InstrumentConfig& config) : model(config), pty(model, link)
    {
    }
    Instrument model;
    qarn::sim::PtyFrontEnd pty;
};

}  // namespace

class ControllerOpen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        bench.setUp();
        model = std::make_unique<Instrument>(qarn::sim::InstrumentConfig{});
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*model, bench.root + "/instrument.sock");
        bench.moduleLayout = "ftdi.module.0.serial = FT1\nftdi.module.0.socket = " + bench.root + "/instrument.sock\n";
        bench.setFaults("");
    }
    void cleanupTestCase()
    {
        server.reset();
        model.reset();
        bench.tearDown();
    }
    void init()
    {
        bench.initCase();
        model->set_faults({});
        pty = std::make_unique<qarn::sim::PtyFrontEnd>(*model, bench.dir + "/tty0");
        model->clear_transcript();
    }
    void cleanup()
    {
        pty.reset();
        bench.cleanupCase();
    }

    // ---- Opening ---------------------------------------------------------

    void openSignalOrderAndSavedCalibration()
    {
        const struct {
            const char* name;
            bool viaPty;
            std::string fileSerial;  // empty: no file saved
            std::string savedUnder;
            size_t cutTo;  // the saved file is cut to this many bytes; 0: whole
            QString identity;
            QString report;
            QString message;  // of calibrationRestoreFailed
        } rows[] = {
            {"saved calibration", false, "FT1", "FT1", 0, "QARN-TDC-FT1", "calibrationLoaded", ""},
            {"no file", false, "", "", 0, "QARN-TDC-FT1", "calibrationMissing", ""},
            {"file of another serial", false, "OTHER", "FT1", 0, "QARN-TDC-FT1", "calibrationRestoreFailed",
             "Saved calibration could not be applied. Calibration file serial OTHER does not match the open "
             "device serial FT1."},
            {"truncated file", false, "FT1", "FT1", 40, "QARN-TDC-FT1", "calibrationRestoreFailed",
             "Saved calibration could not be applied. Could not open calibration file:\n%1\nThe file is truncated."},
            {"module's file, opened on the pty", true, "FT1", "FT1", 0, "QARN-TDC-SIM00001", "calibrationMissing",
             ""},
        };
        for (const auto& row : rows) {
            cleanup();
            init();
            if (!row.fileSerial.empty()) {
                const std::string path = calibrationPathFor(row.savedUnder);
                qarn::timing::save_calibration_file(path, calibration(row.fileSerial, {0}));
                if (row.cutTo > 0)
                    std::filesystem::resize_file(path, row.cutTo);
            }
            DeviceController c;
            EventRecorder rec(&c);
            c.skipCalibrationOnConnect = true;  // the upload on connect: test_controller_calibration
            c.openPort(row.viaPty ? ptyPort() : QString("ftdi://FT1"));
            QVERIFY2(c.device != nullptr, row.name);
            QTRY_VERIFY2(rec.count("clockStatusChanged") == 1, row.name);
            QCOMPARE(rec.names(), (QStringList{"opened", row.report, "clockStatusChanged"}));
            QCOMPARE(rec.events[0].args[0].toString(), row.identity);
            const QString serial = row.viaPty ? "SIM00001" : "FT1";
            QCOMPARE(c.deviceSerial, serial);
            QCOMPARE(rec.events[1].args[0].toString(), serial);
            if (!row.message.isEmpty())  // %1: the saved file of this case's HOME
                QCOMPARE(rec.events[1].args[1].toString(),
                         QString(row.message).replace("%1", QString::fromStdString(calibrationPathFor("FT1"))));
            const auto clock = rec.events[2].args[0].value<UiClockStatus>();
            QVERIFY(clock.deviceOpen && clock.clockControlAvailable);
            QCOMPARE(clock.requested, 1u);
            const bool loaded = row.report == "calibrationLoaded";
            QCOMPARE(c.calibrationApplied, loaded);
            QCOMPARE(tableMark(c.device->luts[3]), loaded ? int64_t(4) : int64_t(0));
            c.close();
            QVERIFY(!c.device && c.deviceIdentity.isNull() && c.deviceSerial.isNull() && !c.calibrationApplied);
            QTRY_COMPARE(rec.count("closed"), 1);
        }
    }

    void openRefusalsAndFailures()
    {
        DeviceController c;
        EventRecorder rec(&c);

        c.openPort(" \t ");
        QTRY_COMPARE(rec.count("openFailed"), 1);
        QCOMPARE(rec.events.last().args[0].toString(), QString("No device port was selected."));

        zr_device* raw = nullptr;
        const zr_status refused = zr_open_serial(&raw, "ftdi://NOPE");
        QVERIFY(refused != ZR_OK);
        c.openPort("ftdi://NOPE");
        QTRY_COMPARE(rec.count("openFailed"), 2);
        const QString reason = QString::fromUtf8(zr_last_error(nullptr));
        QVERIFY(!reason.isEmpty());
        QCOMPARE(rec.events.last().args[0].toString(),
                 QString("open: ") + zr_status_string(refused) + " (" + reason + ")");
        QVERIFY(commandsSent(*model).isEmpty());

        // An instrument another program holds: the library's reason is shown.
        {
            DeviceController holder;
            holder.openPort("ftdi://FT1");
            QVERIFY(holder.device);
            c.openPort("ftdi://FT1");
            QTRY_COMPARE(rec.count("openFailed"), 3);
            const QString inUse = rec.events.last().args[0].toString();
            QVERIFY2(inUse.startsWith("open: ") && inUse.contains("already in use by another"), qPrintable(inUse));
            QVERIFY(!c.device);
        }

        // A relay probe in flight counts as an open source.
        QPromise<void> probe;
        probe.start();
        c.relayProbeFuture = probe.future();
        c.openPort("ftdi://FT1");
        probe.finish();
        QTRY_COMPARE(rec.count("openFailed"), 4);
        const QString already =
            "A device is already open in this window. Close it first, or start a second GUI instance for another TDC.";
        QCOMPARE(rec.events.last().args[0].toString(), already);
        QVERIFY(!c.device);

        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        c.openPort("ftdi://FT1");
        QTRY_COMPARE(rec.count("openFailed"), 5);
        QCOMPARE(rec.events.last().args[0].toString(), already);
        QCOMPARE(rec.count("opened"), 1);
    }

    // Over USB the library's open already asks for the identity; over the
    // serial port the controller's identify step does. Either asks once: a
    // port without an instrument is answered after one reply wait.
    void failedIdentifyClosesTheHandle()
    {
        auto faults = model->faults();
        faults.silent_codes.set(0x41);
        model->set_faults(faults);
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(!c.device);
        QVERIFY(c.deviceIdentity.isEmpty() && c.deviceSerial.isEmpty());
        QCOMPARE(commandsSent(*model).count(0x41), 1);
        model->clear_transcript();
        c.openPort(ptyPort());
        QVERIFY(!c.device);
        QVERIFY(c.deviceIdentity.isEmpty() && c.deviceSerial.isEmpty());
        QCOMPARE(commandsSent(*model).count(0x41), 1);
        QTRY_COMPARE(rec.count("openFailed"), 2);
        QVERIFY2(rec.events[0].args[0].toString().startsWith("open: timeout"),
                 qPrintable(rec.events[0].args[0].toString()));
        QVERIFY2(rec.events[1].args[0].toString().startsWith("identify: timeout ("),
                 qPrintable(rec.events[1].args[0].toString()));
        // Nothing of the failed opens holds the module or the port.
        model->set_faults({});
        for (const char* port : {"ftdi://FT1", ""}) {
            const std::string text = *port ? std::string(port) : pty->path();
            zr_device* again = nullptr;
            QCOMPARE(zr_open(&again, text.c_str(), 3000000), ZR_OK);
            zr_close(again);
        }
    }

    // A busy machine: the instrument's first identity reply comes just
    // after the 250 ms wait for it (20 ms). The open still succeeds, over
    // USB and over the serial port, and the late reply is taken for no
    // later command: the input settings sent next reach the instrument.
    void lateFirstIdentityReplyStillOpens()
    {
        const struct {
            const char* port;  // "": the pseudo-terminal
            const char* identity;
            double volts;
            quint16 code;
        } rows[] = {{"ftdi://FT1", "QARN-TDC-FT1", 1.999, 0xFFEF}, {"", "QARN-TDC-SIM00001", 4, 0x7FFF}};
        for (const auto& row : rows) {
            qarn::sim::Faults faults;
            faults.late_codes.set(0x41);
            faults.late_reply_ms = 270;
            faults.late_reply_count = 1;
            model->set_faults(faults);
            DeviceController c;
            c.thresholdsV = {row.volts, row.volts, row.volts, row.volts};
            QString failure;
            QObject::connect(&c, &DeviceController::openFailed, [&failure](const QString& m) { failure = m; });
            c.openPort(*row.port ? QString(row.port) : ptyPort());
            QVERIFY2(c.device, qPrintable(QString("%1: %2").arg(row.identity, failure)));
            QCOMPARE(c.deviceIdentity, QString(row.identity));
            QCOMPARE(model->state().dac_codes, (std::array<uint16_t, 4>{row.code, row.code, row.code, row.code}));
            c.close();
            model->set_faults({});
        }
    }

    // An instrument that answered the open, then was held up past the wait
    // and its quiet period (a starved host): the controller's own identity
    // read asks once more and the open succeeds. (A port opened directly,
    // which nothing has asked yet, is still answered after one wait: above.)
    void identityHeldUpAfterTheOpenIsAskedAgain()
    {
        qarn::sim::Faults faults;
        faults.late_codes.set(0x41);
        // Past the 250 ms wait and the 100 ms quiet after it, within the
        // second wait.
        faults.late_reply_ms = 450;
        faults.late_reply_count = 1;
        faults.late_reply_after = 1;  // the library's open read it on time
        model->set_faults(faults);
        model->clear_transcript();
        DeviceController c;
        QString failure;
        QObject::connect(&c, &DeviceController::openFailed, [&failure](const QString& m) { failure = m; });
        c.openPort("ftdi://FT1");
        QVERIFY2(c.device, qPrintable(failure));
        QCOMPARE(c.deviceIdentity, QStringLiteral("QARN-TDC-FT1"));
        QCOMPARE(commandsSent(*model).count(0x41), 3);
        c.close();
        model->set_faults({});
    }

    void openWaitsForARunningScan()
    {
        DeviceController c;
        std::atomic<bool> scanEnded{false};
        auto& seams = DeviceControllerTestAccess::seams(c);
        seams.eepromSetup = [] { return std::string(); };
        seams.discover = [&scanEnded] {
            std::this_thread::sleep_for(300ms);
            scanEnded = true;
            return std::vector<qarn::timing::DiscoveredDevice>{};
        };
        EventRecorder rec(&c);
        c.discoverDevices();
        c.openPort("ftdi://FT1");
        QVERIFY(scanEnded);
        QVERIFY(c.device);
        // The scan's result was left queued, and still arrives.
        QTRY_COMPARE(rec.count("devicesDiscovered"), 1);
    }

    void settingsRefusedAtOpenAreReportedAfterwards()
    {
        auto faults = model->faults();
        faults.silent_codes.set(0x60);  // DAC writes unanswered
        model->set_faults(faults);
        DeviceController c;
        EventRecorder rec(&c);
        int errors = 0;
        connect(&c, &DeviceController::captureError, &c, [&] { ++errors; });
        c.openPort(ptyPort());
        QVERIFY(c.device);
        QCOMPARE(errors, 0);  // never inside the open
        QTRY_COMPARE(rec.count("captureError"), 1);
        QVERIFY(rec.named("captureError")[0].args[0].toString().contains("thresholds"));
        QVERIFY(!rec.named("captureError")[0].args[0].toString().contains("masks"));
        QCOMPARE(rec.count("opened"), 1);
        QCOMPARE(c.thresholdsV, (std::array<double, 4>{0.35, 0.35, 0.35, 0.35}));
        QTest::qWait(50);
        QCOMPARE(errors, 1);
    }

    void clockSetUpAfterOpenSkippedWhileATaskHoldsTheDevice()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        c.capturing = true;  // a capture started before the zero-delay timer ran
        model->clear_transcript();
        QTRY_COMPARE(rec.count("calibrationMissing"), 1);
        QCoreApplication::processEvents();
        QCOMPARE(rec.count("clockStatusChanged"), 0);
        QVERIFY(!commandsSent(*model).contains(0x75));
        c.capturing = false;
    }

    // ---- Look-up table file of Device::open_first ------------------------

    void openFirstLookUpTableFile()
    {
        bench.setFaults("");  // FT1 the only instrument a scan lists
        pty.reset();
        const auto block = [](uint32_t n) {
            std::string out(reinterpret_cast<const char*>(&n), 4);
            for (uint32_t i = 0; i < n && i < 16; ++i) {
                const int64_t v = 1000 + i;
                out.append(reinterpret_cast<const char*>(&v), 8);
            }
            return out;
        };
        const auto header = [](const char* magic, uint32_t version) {
            return std::string(magic, 4) + std::string(reinterpret_cast<const char*>(&version), 4);
        };
        const std::string ten = block(10);
        const struct {
            const char* name;
            bool write;
            std::string bytes;
            size_t size;  // of every table; 8192: the identity tables
        } rows[] = {
            {"missing", false, "", 8192},
            {"wrong magic", true, header("ZLUX", 1) + ten + ten + ten + ten, 8192},
            {"version 2", true, header("ZLUT", 2) + ten + ten + ten + ten, 8192},
            {"n = 0 in the third table", true, header("ZLUT", 1) + ten + ten + block(0) + ten, 8192},
            {"n = 1048577", true, header("ZLUT", 1) + block(1048577), 8192},
            {"cut short", true, header("ZLUT", 1) + ten + ten + ten + ten.substr(0, 40), 8192},
            {"four tables of 10", true, header("ZLUT", 1) + ten + ten + ten + ten + "tail", 10},
        };
        for (const auto& row : rows) {
            std::filesystem::remove("fine_lut.bin");
            if (row.write) {
                std::ofstream f("fine_lut.bin", std::ios::binary);
                f << row.bytes;
            }
            qarn::timing::Device device = qarn::timing::Device::open_first(3000000);
            QVERIFY2(device.handle && device.owned, row.name);
            for (const auto& lut : device.luts) {
                QVERIFY2(lut.ps.size() == row.size, row.name);
                if (row.size == 8192)
                    QVERIFY2(lut.ps == qarn::timing::FineLut::identity(3333).ps, row.name);
                else
                    QVERIFY2(lut.ps[9] == 1009, row.name);
            }
        }
        // The controller keeps only the handle of open_first.
        DeviceController c;
        c.openFirst();
        QVERIFY(c.device);
        QCOMPARE(c.device->luts[0].ps.size(), size_t(8192));
        QVERIFY(!c.calibrationApplied);
    }

    // A second program's first-open while the first holds the only
    // instrument: the scan lists nothing free, and says why.
    void openFirstWhenTheOnlyInstrumentIsInUse()
    {
        bench.setFaults("");
        pty.reset();  // FT1 the only instrument a scan lists
        DeviceController holder;
        holder.openPort("ftdi://FT1");
        QVERIFY(holder.device);

        zr_device* raw = nullptr;
        QCOMPARE(int(zr_open_first(&raw)), int(ZR_NOT_FOUND));
        QVERIFY(!raw);
        const QString reason = QString::fromUtf8(zr_last_error(nullptr));
        QCOMPARE(reason, QString("FTDI device FT1 is already in use by another process"));

        DeviceController second;
        EventRecorder rec(&second);
        second.openFirst();
        QTRY_COMPARE(rec.count("openFailed"), 1);
        QCOMPARE(rec.events.last().args[0].toString(), "open_first: no free QARN device found (" + reason + ")");
        QVERIFY(!second.device);

        // Once it is free, the same open takes it.
        holder.close();
        second.openFirst();
        QVERIFY(second.device);
        QCOMPARE(second.deviceSerial, QString("FT1"));
    }

    // ---- Reference clock -------------------------------------------------

    void clockApplyInternal()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        rec.events.clear();
        QString error = "untouched";
        QVERIFY(c.applyReferenceClockConfig(qarn::timing::ReferenceClockSource::internal,
                                            qarn::timing::ReferenceSignal::ten_mhz, &error));
        QVERIFY(error.isEmpty());
        QTRY_COMPARE(rec.events.size(), 1);
        const auto status = rec.events[0].args[0].value<UiClockStatus>();
        QVERIFY(status.deviceOpen && status.clockControlAvailable);
        QCOMPARE(status.active, 1u);
        QVERIFY(status.message.isEmpty());

        // While a task holds the device the choice is only stored.
        c.calibrating = true;
        QVERIFY(!c.applyReferenceClockConfig(qarn::timing::ReferenceClockSource::external,
                                             qarn::timing::ReferenceSignal::one_pps, &error));
        QCOMPARE(error, QString("Stop the current capture or calibration before changing clock settings."));
        QCOMPARE(c.referenceClockSource, qarn::timing::ReferenceClockSource::external);
        c.refreshClockStatus();  // emits nothing
        c.calibrating = false;
        c.capturing = true;
        c.refreshClockStatus();  // emits nothing either
        c.capturing = false;
        QCoreApplication::processEvents();
        QCOMPARE(rec.events.size(), 1);
    }

    void clockWithoutClockControl()
    {
        auto faults = model->faults();
        faults.no_clock_control = true;
        model->set_faults(faults);
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("clockStatusChanged"), 1, 10000);
        QVERIFY(!c.clockControlAvailable);
        auto status = rec.named("clockStatusChanged")[0].args[0].value<UiClockStatus>();
        QVERIFY(!status.clockControlAvailable && status.deviceOpen);
        QVERIFY2(status.message.startsWith("set_reference_clock: timeout"), qPrintable(status.message));
        QCOMPARE(status.active, 1u);

        model->clear_transcript();
        c.refreshClockStatus();
        QString error;
        QVERIFY(!c.applyReferenceClockConfig(qarn::timing::ReferenceClockSource::internal,
                                             qarn::timing::ReferenceSignal::ten_mhz, &error));
        QCOMPARE(error, QString("Clock control is unavailable on this device image."));
        QTRY_COMPARE(rec.count("clockStatusChanged"), 3);
        for (int i = 1; i < 3; ++i)
            QCOMPARE(rec.named("clockStatusChanged")[i].args[0].value<UiClockStatus>().message,
                     QString("Clock control is unavailable on this device image."));
        QVERIFY(commandsSent(*model).isEmpty());

        model->set_faults({});
        c.close();
        c.openPort("ftdi://FT1");
        QVERIFY(c.clockControlAvailable);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 4);
        QVERIFY(rec.named("clockStatusChanged")[3].args[0].value<UiClockStatus>().clockControlAvailable);
    }

    void clockBeforeAMeasurement()
    {
        using Source = qarn::timing::ReferenceClockSource;
        const struct {
            const char* name;
            bool reference;
            uint32_t lockAfterReads;
            bool fallback;
            int timeoutMs;  // 0: the real deadline
            bool ready;
            int minimumStatuses;
            // Status replies that come 1.5 s late, the first ones from the
            // measurement's own set command on: its status read and the
            // first poll time out, and the stale replies come in later
            // polls (how many statuses are seen then depends on the timing).
            uint32_t lateStatusReplies = 0;
        } rows[] = {
            {"locked at once", true, 0, false, 400, true, 1},
            // The library's set command reads the status once itself.
            {"locked after 3 polls", true, 4, false, 2000, true, 4},
            {"fallback keeps polling", true, 0, true, 400, false, 3},
            // Polled every 100 ms until the 2.5 s deadline: about 24 statuses
            // on an idle machine, fewer when each poll waits for its turn on
            // a loaded one (16 to 19 seen at load 15). The deadline is
            // checked below by the time taken; here only that it polled on.
            {"never locked, real deadline", false, 0, false, 0, false, 3},
            {"a poll answered late", true, 4, false, 6000, true, 2, 2},
        };
        for (const auto& row : rows) {
            bench.cleanupCase();
            bench.initCase();
            qarn::sim::InstrumentConfig config;
            config.reference_present = row.reference;
            config.faults.reference_lock_after_reads = row.lockAfterReads;
            config.faults.reference_fallback = row.fallback;
            PtyInstrument instrument(bench.dir + "/tty1", config);
            DeviceController c;
            EventRecorder rec(&c);
            c.referenceClockSource = Source::external;
            QString openFailure;
            QObject::connect(&c, &DeviceController::openFailed, [&openFailure](const QString& m) { openFailure = m; });
            c.openPort(QString::fromStdString(instrument.pty.path()));
            QVERIFY2(c.device, qPrintable(QString("%1: %2").arg(row.name, openFailure)));
            QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
            rec.events.clear();
            DeviceControllerTestAccess::seams(c).clockLockTimeout = std::chrono::milliseconds(row.timeoutMs);
            if (row.lateStatusReplies) {
                auto faults = instrument.model.faults();
                faults.late_codes.set(0x76);
                faults.late_reply_ms = 1500;
                faults.late_reply_count = row.lateStatusReplies;
                instrument.model.set_faults(faults);
            }

            // On a thread of its own, holding the device as a capture task does.
            c.capturing = true;
            QString failure;
            QElapsedTimer t;
            t.start();
            std::thread task([&] {
                try {
                    c.ensureReferenceClockReadyForMeasurement();
                } catch (const std::exception& e) {
                    failure = QString::fromUtf8(e.what());
                }
            });
            task.join();
            const qint64 took = t.elapsed();
            c.capturing = false;
            QTRY_VERIFY2(rec.count("clockStatusChanged") >= row.minimumStatuses,
                         qPrintable(QString("%1: %2 statuses, %3").arg(row.name).arg(rec.count("clockStatusChanged")).arg(failure)));
            if (row.ready) {
                QVERIFY2(failure.isEmpty(), qPrintable(failure));
                if (!row.lateStatusReplies)
                    QCOMPARE(rec.count("clockStatusChanged"), row.minimumStatuses);
                const auto last = rec.events.last().args[0].value<UiClockStatus>();
                QVERIFY2(last.externalLocked && last.active == 2, row.name);
            } else {
                QCOMPARE(failure, QString("External 10 MHz reference is selected, but the device is not locked to CLKIN."));
                if (row.timeoutMs == 0)
                    QVERIFY2(took >= 2400, qPrintable(QString::number(took)));
            }
        }
    }

    // ---- Input settings --------------------------------------------------

    void thresholdCodes()
    {
        DeviceController c;
        c.openPort(ptyPort());
        QVERIFY(c.device);
        const struct {
            double volts;
            quint16 code;
        } rows[] = {{0, 0x8000}, {0.35, 0x9666}, {1.999, 0xFFEF}, {2, 0x0000}, {4, 0x7FFF}, {10, 0x7FFF}, {-1, 0x8000}};
        for (const auto& row : rows) {
            QString error;
            QVERIFY(c.setThresholds({row.volts, 0, 0, row.volts}, &error));
            const auto state = model->state();
            QCOMPARE(state.dac_codes[0], row.code);
            QCOMPARE(state.dac_codes[3], row.code);
            QCOMPARE(state.dac_codes[1], quint16(0x8000));
            QCOMPARE(c.thresholdsV[0], row.volts);
        }
    }

    void deadTimesAndMasks()
    {
        DeviceController c;
        QVERIFY(c.setTdlMasks({0xFF, 0x01, 0x00, 0x0A}));  // no device: only stored
        QCOMPARE(c.tdlMasks, (std::array<quint8, 4>{0x07, 0x01, 0x00, 0x02}));
        c.openPort(ptyPort());
        QVERIFY(c.device);
        QCOMPARE(model->state().tdl_masks, (std::array<uint8_t, 4>{0x07, 0x01, 0x00, 0x02}));

        std::array<double, 4> applied{};
        QString error;
        QVERIFY(c.setInputDeadTimesNs({1.0, 0.0004, 0, 10}, &applied, &error));
        QCOMPARE(applied[0], 3.333);
        QCOMPARE(applied[1], 0.0);
        QCOMPARE(applied[3], 10.0);
        QCOMPARE(model->state().dead_time_cycles, (std::array<uint32_t, 4>{1, 0, 0, 3}));
        QVERIFY(c.deadTimesApplied);

        model->clear_transcript();
        for (double bad : {-0.001, std::numeric_limits<double>::infinity(), std::nan("")}) {
            QVERIFY(!c.setInputDeadTimesNs({1, 1, bad, 1}, &applied, &error));
            QCOMPARE(error, QString("Input dead time must be zero or positive"));
        }
        QVERIFY(!c.setThresholds({0.1, std::nan(""), 0.1, 0.1}, &error));
        QCOMPARE(error, QString("Input threshold must be a number"));
        QCOMPARE(c.thresholdsV[1], 0.35);
        QCOMPARE(c.deadTimesNs[0], 3.333);
        QVERIFY(commandsSent(*model).isEmpty());
    }

    void inputSettingsRefusedWhileATaskHoldsTheDevice()
    {
        DeviceController c;
        QString error;
        QVERIFY(!c.setThresholds({1, 1, 1, 1}, &error));
        QCOMPARE(error, QString("Device is not open"));
        QVERIFY(!c.setInputDeadTimesNs({1, 1, 1, 1}, nullptr, &error));
        QCOMPARE(error, QString("Device is not open"));
        c.openPort(ptyPort());
        QVERIFY(c.device);
        model->clear_transcript();

        c.capturing = true;
        QVERIFY(!c.setThresholds({1, 1, 1, 1}, &error));
        QCOMPARE(error, QString("Stop the current capture before changing thresholds"));
        QVERIFY(!c.setInputDeadTimesNs({1, 1, 1, 1}, nullptr, &error));
        QCOMPARE(error, QString("Stop the current capture before changing input dead time"));
        QVERIFY(!c.setTdlMasks({1, 1, 1, 1}, &error));
        QCOMPARE(error, QString("Stop the current capture before changing developer settings"));
        QCOMPARE(c.tdlMasks, (std::array<quint8, 4>{1, 1, 1, 1}));  // stored for the next open
        c.capturing = false;

        c.calibrating = true;
        QVERIFY(!c.setThresholds({1, 1, 1, 1}, &error));
        QCOMPARE(error, QString("Wait for calibration or calibration upload to finish before changing thresholds"));
        QVERIFY(!c.setInputDeadTimesNs({1, 1, 1, 1}, nullptr, &error));
        QCOMPARE(error,
                 QString("Wait for calibration or calibration upload to finish before changing input dead time"));
        QVERIFY(!c.setTdlMasks({2, 2, 2, 2}, &error));
        QCOMPARE(error,
                 QString("Wait for calibration or calibration upload to finish before changing developer settings"));
        QCOMPARE(c.tdlMasks, (std::array<quint8, 4>{1, 1, 1, 1}));  // the upload reads them: untouched
        c.calibrating = false;

        QVERIFY(commandsSent(*model).isEmpty());
        QCOMPARE(c.thresholdsV[0], 0.35);
    }

    // ---- Calibration load ------------------------------------------------

    void calibrationLoad()
    {
        DeviceController c;
        c.deviceSerial = "FT1";
        const std::string path = bench.dir + "/cal.cal";
        qarn::timing::save_calibration_file(path, calibration("FT1", {0, 2}));
        QString error;
        QVERIFY(c.loadCalibrationFileFromPath(QString::fromStdString(" " + path + " "), &error));
        QCOMPARE(c.pendingCalibration.size(), size_t(2));
        QCOMPARE(c.pendingCalibration[1].tdl, quint8(2));
        QCOMPARE(tableMark(c.pendingCalibration[1].luts[3]), int64_t(204));
        QCOMPARE(c.tdlOffsetPs[1][2], 77);
        const auto kept = c.pendingCalibration;

        const std::string other = bench.dir + "/other.cal";
        qarn::timing::save_calibration_file(other, calibration("FT9", {1}));
        // The file format holds at least one delay line: an empty one comes
        // through the reading seam.
        const std::string empty = bench.dir + "/empty.cal";
        DeviceControllerTestAccess::seams(c).loadCalibration = [&](const std::string& p,
                                                                   qarn::timing::FineCalibration& out) {
            if (p != empty)
                return qarn::timing::load_calibration_file(p, out);
            out = calibration("FT1", {});
            return true;
        };
        const struct {
            std::string path;
            QString text;
        } refusals[] = {
            {other, "Calibration file serial FT9 does not match the open device serial FT1."},
            {empty, QString::fromStdString("Calibration file contains no TDL LUTs:\n" + empty)},
            {bench.dir + "/missing.cal", QString::fromStdString("Could not open calibration file:\n" + bench.dir +
                                                                "/missing.cal")},
            {"  ", "No calibration file path was provided"},
        };
        for (const auto& r : refusals) {
            QVERIFY(!c.loadCalibrationFileFromPath(QString::fromStdString(r.path), &error));
            QCOMPARE(error, r.text);
            QCOMPARE(c.pendingCalibration.size(), kept.size());
            QCOMPARE(c.pendingCalibration[1].luts[0].ps, kept[1].luts[0].ps);
        }

        // An empty serial on either side is accepted.
        const std::string anonymous = bench.dir + "/anonymous.cal";
        qarn::timing::save_calibration_file(anonymous, calibration("", {1}));
        QVERIFY(c.loadCalibrationFileFromPath(QString::fromStdString(anonymous), &error));
        c.deviceSerial.clear();
        QVERIFY(c.loadCalibrationFileFromPath(QString::fromStdString(other), &error));
        QCOMPARE(c.pendingCalibration[0].tdl, quint8(1));
    }

    void hostTableChoice()
    {
        DeviceController c;
        const auto pending = [](std::vector<quint8> tdls) {
            std::vector<DeviceController::PendingCalTdl> out;
            for (size_t k = 0; k < tdls.size(); ++k) {
                DeviceController::PendingCalTdl e;
                e.tdl = tdls[k];
                for (auto& lut : e.luts)
                    lut.ps = {static_cast<int64_t>(k)};  // the entry's position
                out.push_back(e);
            }
            return out;
        };
        const struct {
            std::vector<quint8> tdls;
            int tdlIndex;
            int64_t chosen;  // position; -1: none
        } rows[] = {
            {{}, 0, -1},  {{0}, 0, 0},        {{2, 0, 1}, 0, 1}, {{0, 1, 0}, 0, 2},
            {{2, 1}, 0, 1}, {{2, 1, 1}, 0, 1}, {{2, 1, 1}, 2, 0}, {{3, 2}, 4, 1},
        };
        for (const auto& row : rows) {
            c.pendingCalibration = pending(row.tdls);
            c.tdlIndex = row.tdlIndex;
            const auto* table = c.hostTable(2);
            QCOMPARE(table ? table->ps[0] : int64_t(-1), row.chosen);
        }
        c.tdlIndex = 0;
    }

    void calibrationAppliedAfterOpen()
    {
        // Applied on the host only: loaded tables in, nothing sent or saved.
        qarn::timing::save_calibration_file(calibrationPathFor("SIM00001"), calibration("SIM00001", {1, 0}));
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort(ptyPort());
        QVERIFY(c.calibrationApplied);
        QCOMPARE(tableMark(c.device->luts[2]), int64_t(3));  // delay line 0's tables
        QVERIFY(!commandsSent(*model).contains(0x70));
        QTRY_COMPARE(rec.count("calibrationLoaded"), 1);
        c.close();  // once the upload of the restored tables has ended
        QTRY_VERIFY_WITH_TIMEOUT(!c.closePending(), 20000);
        QVERIFY(!c.calibrationApplied);
    }

    // ---- A close while a task runs -------------------------------------

    // The task holds on after the close's stop until the test releases it
    // (a stream that drains slowly), 10 s at most. The close returns at
    // once; until the task has ended every start is refused with the same
    // reason and an open waits. Then the source closes, `closed` comes,
    // and the waiting open opens the instrument again; nothing of the
    // closed task follows.
    void closeWhileATaskRunsEndsAfterTheTask()
    {
        // Before the controller: its destruction closes and emits.
        QStringList seen;  // direct connections: in the order emitted
        std::atomic<bool> release{false};
        std::atomic<bool> ended{false};
        DeviceController c;
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        connect(&c, &DeviceController::closed, &c, [&] { seen << "closed"; });
        connect(&c, &DeviceController::opened, &c, [&] { seen << "opened"; });
        connect(&c, &DeviceController::openFailed, &c, [&](const QString& m) { seen << "openFailed " + m; });
        connect(&c, &DeviceController::captureStopped, &c, [&] { seen << "captureStopped"; });
        connect(&c, &DeviceController::captureError, &c, [&](const QString& m) { seen << "captureError " + m; });
        connect(&c, &DeviceController::calibrationFinished, &c,
                [&](bool ok, const QString& m) { seen << QString("calibrationFinished %1 %2").arg(ok).arg(m); });
        connect(&c, &DeviceController::calibrationUploadFinished, &c, [&](bool ok, const QString& m) {
            seen << QString("calibrationUploadFinished %1 %2").arg(ok).arg(m);
        });
        QVERIFY(DeviceControllerTestAccess::startAcquisition(c, [&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!release.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ended = true;
        }));

        c.close();
        QVERIFY2(!ended.load(), "the close waited for the task");
        QVERIFY(c.closePending());
        QVERIFY(c.device);  // still the task's
        c.close();          // asked again: the same close
        QVERIFY(c.closePending());

        const QString refusal = "The instrument is being closed; wait until it has closed.";
        const struct {
            const char* start;
            std::function<void()> call;
            QString said;
        } starts[] = {
            {"counter", [&] { c.startCounterMeasurements(0.1, true, 1000.0); }, "captureError " + refusal},
            {"coincidence", [&] { c.startCoincidenceMeasurements({}, true, 1000.0); }, "captureError " + refusal},
            {"coincidence tags", [&] { c.startCoincidenceTagMeasurements("internal", 1000.0, 4096, {}); },
             "captureError " + refusal},
            {"capture", [&] { c.startCapture("internal", 1000.0, 4096, 15, 0, {}); }, "captureError " + refusal},
            {"calibration run", [&] { c.runCalibration(); }, "calibrationFinished 0 " + refusal},
            {"calibration upload", [&] { c.uploadSavedCalibration(); }, "calibrationUploadFinished 0 " + refusal},
        };
        for (const auto& row : starts) {
            seen.clear();
            row.call();
            QCOMPARE(seen, QStringList{row.said});
            QVERIFY2(c.calibrationFuture.isFinished(), row.start);
        }
        seen.clear();
        c.openPort("ftdi://FT1");
        QCoreApplication::processEvents();
        QVERIFY(seen.isEmpty());
        QVERIFY(c.closePending());

        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!c.closePending(), 10000);
        QCOMPARE(seen, (QStringList{"closed", "opened"}));
        QVERIFY(c.device && !c.capturing);
        zr_identity identity{};
        QCOMPARE(zr_identify(c.device->handle, &identity), ZR_OK);
        QTest::qWait(50);
        QCOMPARE(seen, (QStringList{"closed", "opened"}));
    }

    // Destroyed while its close waits for a task: the destructor waits for
    // the task and nothing the task handed back is delivered.
    void destroyDuringAPendingCloseWaitsForTheTask()
    {
        std::atomic<bool> release{false};
        std::atomic<bool> ended{false};
        auto c = std::make_unique<DeviceController>();
        EventRecorder rec(c.get());
        c->openPort("ftdi://FT1");
        QVERIFY(c->device);
        QVERIFY(DeviceControllerTestAccess::startAcquisition(*c, [&] {
            while (!release.load())
                std::this_thread::sleep_for(1ms);
            ended = true;
        }));
        c->close();
        QVERIFY(c->closePending());
        std::thread releaser([&] {
            std::this_thread::sleep_for(100ms);
            release = true;
        });
        c.reset();
        releaser.join();
        QVERIFY(ended.load());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!rec.names().contains("captureStopped"));
    }

private:
    // The shared instrument's pseudo-terminal, opened by its device path.
    QString ptyPort() const { return QString::fromStdString(pty->path()); }

    Bench bench;
    std::unique_ptr<Instrument> model;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
    std::unique_ptr<qarn::sim::PtyFrontEnd> pty;
};

QTEST_GUILESS_MAIN(ControllerOpen)
#include "test_controller_open.moc"
