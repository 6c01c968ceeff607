// Calibrating through the controller: the run over the delay lines, the
// pending result applied, saved and uploaded, the background upload and the
// upload on connect.
//
// The stand-in's module FT1 is attached to an instrument of this process
// (served on a local socket): the test reads its fine tables, masks and
// clock choice and switches its faults. Runs on the instrument use its own
// sweep (one stream per delay line) to stay short; the run's bookkeeping
// (progress, offsets, cancel, empty captures) is driven by a stubbed sweep.
//
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "controller_bench.hpp"

#include <sys/resource.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace controller_test;
using namespace std::chrono_literals;
using qarn::sim::Direction;
using qarn::sim::Instrument;
using qarn::sim::TranscriptEvent;
using qarn::timing::FineCalibrationCapture;
using qarn::timing::FineCalibrationStats;
using qarn::timing::FineLut;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

namespace {

constexpr int kRunTimeoutMs = 60000;  // a whole run on a loaded 2-core machine

// Input i's table of delay line t: the identity table raised by
// 100 t + i + 1 ps, so every table is told apart; input 1 of line 0 also
// holds a negative value and one above the cycle.
qarn::timing::FineCalibration calibration(const std::string& serial, std::vector<uint8_t> tdls)
{
    qarn::timing::FineCalibration cal;
    cal.serial = serial;
    for (uint8_t t : tdls) {
        qarn::timing::FineCalibration::TdlEntry entry;
        entry.tdl_index = t;
        for (size_t i = 0; i < 4; ++i) {
            entry.lut[i] = FineLut::identity(3333).ps;
            for (auto& v : entry.lut[i])
                v = std::min<int64_t>(v + 100 * t + static_cast<int64_t>(i) + 1, 3332);
        }
        if (t == 0) {
            entry.lut[1][3] = -20;
            entry.lut[1][4] = 5000;
        }
        cal.tdls.push_back(entry);
    }
    cal.tdl_offset_ps[1][2] = 77;
    cal.tdl_offset_ps[3][1] = -15;
    return cal;
}

std::vector<DeviceController::PendingCalTdl> pendingOf(const qarn::timing::FineCalibration& cal)
{
    std::vector<DeviceController::PendingCalTdl> out;
    for (const auto& entry : cal.tdls) {
        DeviceController::PendingCalTdl p;
        p.tdl = entry.tdl_index;
        for (size_t i = 0; i < 4; ++i)
            p.luts[i].ps = entry.lut[i];
        out.push_back(p);
    }
    return out;
}

std::string calibrationPathFor(const std::string& serial)
{
    char buffer[1024] = {};
    if (zr_get_calibration_path(serial.c_str(), buffer, sizeof buffer) != ZR_OK)
        return {};
    return buffer;
}

// What the instrument must hold after `cal` was uploaded: at most 512 values
// of each table, clamped to 0..3332.
void verifyInstrumentTables(Instrument& model, const qarn::timing::FineCalibration& cal)
{
    for (const auto& entry : cal.tdls)
        for (uint8_t i = 0; i < 4; ++i) {
            const std::vector<int32_t> held = model.fine_lut(i, entry.tdl_index);
            QCOMPARE(held.size(), size_t(512));
            for (size_t k = 0; k < 512; ++k)
                QCOMPARE(int64_t(held[k]), std::clamp<int64_t>(entry.lut[i][k], 0, 3332));
        }
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        if (f.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(f.path().filename().string());
    return out;
}

// A sweep's result made up by a stub: per input, the capture's coarse and
// fine lists and the table returned for it.
struct StubPass {
    std::array<std::vector<uint32_t>, 4> coarse;
    std::array<std::vector<uint16_t>, 4> fine;
    std::array<FineLut, 4> luts;
};

// n calibration tags every 10 cycles whose fine code is `code`. The first
// cycle puts their phase in the middle of the 10-cycle period, so that the
// offsets measured stay clear of its ends.
void periodicTags(StubPass& pass, size_t input, size_t n, uint16_t code)
{
    for (size_t j = 0; j < n; ++j) {
        pass.coarse[input].push_back(static_cast<uint32_t>(1005 + 10 * j));
        pass.fine[input].push_back(code);
    }
}

}  // namespace

class ControllerCalibration : public QObject {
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
        model->clear_transcript();
        // The instrument steps the source itself: one stream per delay line.
        QVERIFY(qputenv("QARN_CAL_FPGA_SWEEP", "1"));
    }
    void cleanup()
    {
        qunsetenv("QARN_CAL_FPGA_SWEEP");
        bench.cleanupCase();
    }

    // ---- The run ---------------------------------------------------------

    void runOnTheInstrument()
    {
        const struct {
            const char* name;
            std::array<quint8, 4> masks;
            std::vector<quint8> tdls;
            QString checks;
        } rows[] = {
            {"lines 0-2", {0x07, 0x07, 0x07, 0x07}, {0, 1, 2}, "12 of 12 checks passed"},
            {"lines 1-2", {0x06, 0x02, 0x04, 0x00}, {1, 2}, "8 of 8 checks passed"},
            {"no line", {0x00, 0x00, 0x00, 0x08}, {0}, "4 of 4 checks passed"},
        };
        // 200,000 codes per input and line: 3.0 ps per code, under the
        // widths' 6 ps, so every check passes.
        for (const auto& row : rows) {
            cleanup();
            init();
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY(c.device);
            QTRY_COMPARE(rec.count("calibrationMissing"), 1);
            c.tdlMasks = row.masks;
            c.tdlOffsetPs[2][1] = 99;  // a run starts from zero offsets
            const std::vector<int32_t> instrumentTable = model->fine_lut(0, 0);
            c.runCalibration(800000, 16, 1000000.0);
            QVERIFY(c.calibrating);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
            const auto finished = rec.named("calibrationFinished")[0].args;
            QVERIFY2(finished[0].toBool(), qPrintable(finished[1].toString()));
            const QString message = finished[1].toString();
            QVERIFY2(message.startsWith("Calibration completed: " + row.checks + " using "), qPrintable(message));
            QVERIFY(!c.calibrating && !c.calCancel);
            QCOMPARE(rec.count("calibrationStarted"), 1);

            QCOMPARE(c.pendingCalibration.size(), row.tdls.size());
            const QList<qarn::zandrel::gui::UiCalChannelStat> stats = c.calibrationStats();
            QCOMPARE(stats.size(), qsizetype(4 * row.tdls.size()));
            quint64 samples = 0;
            for (size_t p = 0; p < row.tdls.size(); ++p) {
                QCOMPARE(c.pendingCalibration[p].tdl, row.tdls[p]);
                for (int i = 0; i < 4; ++i) {
                    const auto& s = stats[qsizetype(4 * p + size_t(i))];
                    QCOMPARE(s.channel, i);
                    QCOMPARE(s.tdl, qint32(row.tdls[p]));
                    QVERIFY(s.calibrated && s.checkPassed && s.samples > 0 && s.codesPopulated > 0);
                    QVERIFY(s.codeErrorRmsPs > 0 && s.codeErrorRmsPs < s.residualRmsPs);
                    samples += s.samples;
                }
            }
            QVERIFY(message.endsWith(QString(" using %1 samples.").arg(samples)));
            // Nothing of the run reaches the instrument or a file.
            QVERIFY(!std::filesystem::exists(calibrationPathFor("FT1")));
            QCOMPARE(model->fine_lut(0, 0), instrumentTable);
            if (row.tdls.front() != 0)
                for (const auto& input : c.tdlOffsetPs)
                    for (const qint32 offset : input)
                        QCOMPARE(offset, 0);
            // Progress per pass: before and after the instrument's sweep.
            const auto progress = rec.named("calibrationProgress");
            QCOMPARE(progress.size(), qsizetype(2 * row.tdls.size()));
            QCOMPARE(progress.last().args[0].toInt(), 100);
            QCOMPARE(progress.last().args[1].toString(),
                     QString("Calibrating stage %1 of %1...").arg(row.tdls.size()));
        }
    }

    // Waits until `done`, for as long as the host keeps reading stream bytes
    // from the instrument: the deadline follows the run's work (a slow or
    // sanitized build reads slower), and a run that stops moving fails after
    // kRunTimeoutMs.
    bool waitWhileTheHostReads(const std::function<bool()>& done)
    {
        const auto read = [this] {
            const auto s = model->stats();
            return s.host_bytes_read[0] + s.host_bytes_read[1];
        };
        QElapsedTimer still;
        still.start();
        auto last = read();
        while (!done()) {
            QTest::qWait(50);
            const auto now = read();
            if (now != last) {
                last = now;
                still.restart();
            } else if (still.elapsed() > kRunTimeoutMs) {
                return false;
            }
        }
        return true;
    }

    // The tables against the instrument's true bin centres, one delay line:
    // the default run (2 s at 1000 kHz, 72 steps of the host's own sweep)
    // stays within its stated error per code and passes; a run of the old
    // default's size (10,000 tags: 2,500 codes per input) is off by far more
    // than the quantisation error its check reports, and its checks fail.
    void tablesAgainstTheTrueBins()
    {
        const struct {
            const char* name;
            std::size_t totalTags;
            double rateHz;
            bool hostSweep;
            bool passes;
        } rows[] = {
            {"default run", 2000000, 1000000.0, true, true},
            {"2,500 codes per input", 10000, 100000.0, false, false},
        };
        for (const auto& row : rows) {
            cleanup();
            init();
            if (row.hostSweep)
                qunsetenv("QARN_CAL_FPGA_SWEEP");
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY(c.device);
            c.tdlMasks = {0x01, 0x01, 0x01, 0x01};
            // The run's tables as the sweep made them: a run that fails
            // leaves none held by the controller.
            std::array<FineLut, 4> made;
            DeviceControllerTestAccess::seams(c).calibrationSweep =
                [&made](qarn::timing::Device& device, FineCalibrationStats& stats, FineCalibrationCapture& capture,
                        std::uint64_t totalTags, std::uint64_t steps, double baseHz, std::uint8_t tdl,
                        const Progress& progress) {
                    made = device.run_fine_calibration_all_channels(stats, capture, totalTags, steps, baseHz, tdl,
                                                                    progress);
                    return made;
                };
            c.runCalibration(row.totalTags, 72, row.rateHz);
            // The default run streams for minutes under a sanitizer: wait as
            // long as the host keeps reading calibration tags.
            QVERIFY(waitWhileTheHostReads([&] { return rec.count("calibrationFinished") == 1; }));
            const auto finished = rec.named("calibrationFinished")[0].args;
            const QString message = finished[1].toString();
            QCOMPARE(finished[0].toBool(), row.passes);
            QVERIFY2(message.contains(row.passes ? "4 of 4 checks passed" : "0 of 4 checks passed"),
                     qPrintable(message));
            QCOMPARE(message.contains("Too few samples"), !row.passes);
            const QList<qarn::zandrel::gui::UiCalChannelStat> stats = c.calibrationStats();
            QCOMPARE(stats.size(), qsizetype(4));
            for (int i = 0; i < 4; ++i) {
                const auto& s = stats[i];
                QCOMPARE(s.codeErrorRmsPs, qarn::timing::code_density_error_rms_ps(s.samples));
                QCOMPARE(s.checkPassed, row.passes);
                // The error a tag of this input sees: table minus true centre,
                // over the codes in proportion to their width (the chance a
                // tag falls in them).
                const std::vector<int32_t> truth = model->true_bin_centres(uint8_t(i), 0);
                QCOMPARE(c.pendingCalibration.size(), size_t(row.passes ? 1 : 0));
                const auto& table = made[size_t(i)].ps;
                double sum = 0, weight = 0;
                for (size_t code = 0; code < truth.size() && truth[code] >= 0; ++code) {
                    const double lower = code == 0 ? 0.0 : (truth[code - 1] + truth[code]) / 2.0;
                    const double upper = code + 1 < truth.size() && truth[code + 1] >= 0
                                             ? (truth[code] + truth[code + 1]) / 2.0
                                             : 3333.0;
                    const double e = static_cast<double>(table[code] - truth[code]);
                    sum += (upper - lower) * e * e;
                    weight += upper - lower;
                }
                const double rms = std::sqrt(sum / weight);
                if (row.passes) {
                    // Within its statistics (twice the expected error allows for
                    // the spread of one table), and at most 1 % on a 22 ps peak
                    // of two inputs: sqrt(22^2 + 2 x 3^2) = 22.4.
                    QVERIFY2(rms < 2 * s.codeErrorRmsPs && rms < 3.0,
                             qPrintable(QString("input %1: %2 ps off, %3 expected").arg(i).arg(rms).arg(s.codeErrorRmsPs)));
                } else {
                    QVERIFY2(rms > s.residualRmsPs,
                             qPrintable(QString("input %1: %2 ps off, check claims %3").arg(i).arg(rms).arg(s.residualRmsPs)));
                }
            }
        }
    }

    // Stop and close during one long stream (the instrument's sweep: a
    // single progress report before it): the run notices inside the stream,
    // stops it and ends without the report that would follow the stream;
    // Stop reports the run canceled, a close reports nothing more.
    void stopInsideAStream()
    {
        for (const bool byClose : {false, true}) {
            cleanup();
            init();
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY(c.device);
            c.tdlMasks = {0x01, 0x01, 0x01, 0x01};
            // 4e9 tags: more than ten minutes of the link.
            c.runCalibration(4000000000ull, 16, 1000000.0);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationProgress"), 1, kRunTimeoutMs);
            QTRY_VERIFY_WITH_TIMEOUT(model->state().streaming, kRunTimeoutMs);
            if (byClose) {
                c.close();  // the device goes once the run's task ended
                QTRY_VERIFY_WITH_TIMEOUT(!c.closePending(), kRunTimeoutMs);
                QVERIFY(!c.device);
                QTRY_VERIFY_WITH_TIMEOUT(!model->state().streaming, kRunTimeoutMs);
                // The closed session's hand-backs are dropped: no report of
                // the run follows the close.
                QCoreApplication::processEvents();
                QCOMPARE(rec.count("calibrationFinished"), 0);
            } else {
                c.cancelCalibration();
                QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
                QCOMPARE(rec.named("calibrationFinished")[0].args,
                         (QVariantList{false, QString("Calibration canceled.")}));
            }
            QCOMPARE(rec.count("calibrationProgress"), 1);
            QVERIFY(!model->state().streaming);
            // A close leaves its cancel set (the next run clears it).
            QVERIFY(!c.calibrating && c.calCancel == byClose);
        }
    }

    // Progress, the delay-line offsets and the stored rows, on passes a stub
    // makes up.
    void progressAndOffsetsOfStubbedPasses()
    {
        // Line 0 tables: entry 5 is 700 ps on every input. Line 1 and 2
        // tables are 10 entries long: a code of 20 is beyond them.
        std::map<uint8_t, StubPass> passes;
        for (uint8_t d = 0; d < 3; ++d)
            for (size_t i = 0; i < 4; ++i)
                passes[d].luts[i].ps.assign(d == 0 ? 8192 : 10, 0);
        for (size_t i = 0; i < 4; ++i) {
            passes[0].luts[i].ps[5] = 700;
            passes[1].luts[i].ps[5] = 660;
        }
        // input 0: line 1 with 660 ps for the same code: 40 ps later.
        periodicTags(passes[0], 0, 200, 5);
        periodicTags(passes[1], 0, 200, 5);
        // input 1: line 1 with 127 times only, line 2 with 128 whose code is
        // beyond the table: the full 700 ps.
        periodicTags(passes[0], 1, 200, 5);
        periodicTags(passes[1], 1, 127, 5);
        periodicTags(passes[2], 1, 128, 20);
        // input 2: a reference of 127 times.
        periodicTags(passes[0], 2, 127, 5);
        periodicTags(passes[1], 2, 200, 5);
        // input 3: no reference at all; line 2's coarse list is longer than
        // its fine list (only the pairs count).
        periodicTags(passes[2], 3, 200, 5);
        passes[2].coarse[3].push_back(99999);

        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        std::vector<std::uint64_t> seenTotals;
        std::atomic<bool> input4Calibrated{false};
        DeviceControllerTestAccess::seams(c).calibrationSweep =
            [&](qarn::timing::Device&, FineCalibrationStats& stats, FineCalibrationCapture& capture,
                std::uint64_t totalTags, std::uint64_t steps, double baseHz, std::uint8_t tdl,
                const Progress& progress) {
                seenTotals = {totalTags, steps, std::uint64_t(baseHz)};
                for (std::uint64_t k = 0; k < 72; ++k)
                    progress(k + 1, 72);
                const StubPass& pass = passes.at(tdl);
                for (size_t i = 0; i < 4; ++i) {
                    capture.coarse[i] = pass.coarse[i];
                    capture.fine[i] = pass.fine[i];
                    stats.samples[i] = pass.fine[i].size();
                    stats.codes_populated[i] = tdl + 1;
                    stats.residual_rms_ps[i] = 0.5 * i;
                    stats.calibrated[i] = i != 3 || input4Calibrated.load();
                }
                return pass.luts;
            };
        c.runCalibration(1234, 72, 5000.0);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
        QCOMPARE(seenTotals, (std::vector<std::uint64_t>{1234, 72, 5000}));

        const auto progress = rec.named("calibrationProgress");
        QCOMPARE(progress.size(), qsizetype(3 * 72));
        QCOMPARE(progress[72 + 35].args[0].toInt(), 50);  // step 36 of the second pass
        QCOMPARE(progress[72 + 35].args[1].toString(), QString("Calibrating stage 2 of 3..."));
        QCOMPARE(progress[0].args[0].toInt(), 0);  // 1/216 truncated
        QCOMPARE(progress.last().args[0].toInt(), 100);

        const auto finished = rec.named("calibrationFinished")[0].args;
        // Input 4 stayed uncalibrated on every line: the run is refused.
        QCOMPARE(finished[0].toBool(), false);
        const quint64 samples = (200 + 200 + 127) + (200 + 127 + 200) + (128 + 200);
        QCOMPARE(finished[1].toString(),
                 QString("Calibration failed: no usable calibration for input 4 (delay line 0 gave 0 tags in 1 "
                         "codes). Nothing was applied or saved: every input keeps its present tables. 9 of 12 checks "
                         "passed using %1 samples.")
                     .arg(samples));
        const auto stats = c.calibrationStats();
        QCOMPARE(stats.size(), qsizetype(12));
        QCOMPARE(stats[6].channel, 2);
        QCOMPARE(stats[6].tdl, 1);
        QCOMPARE(stats[6].samples, quint64(200));
        QCOMPARE(stats[6].codesPopulated, quint64(2));
        QCOMPARE(stats[6].residualRmsPs, 1.0);
        QVERIFY(!stats[7].calibrated);
        // A refused run leaves the offsets held before it.
        for (int i = 0; i < 4; ++i)
            for (int d = 0; d < 5; ++d)
                QCOMPARE(c.tdlOffsetPs[i][d], 0);

        // The same passes with input 4 calibrated: the run passes and its
        // offsets are held. offset[input][line]
        input4Calibrated = true;
        c.runCalibration(1234, 72, 5000.0);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 2, kRunTimeoutMs);
        QVERIFY2(rec.named("calibrationFinished")[1].args[0].toBool(),
                 qPrintable(rec.named("calibrationFinished")[1].args[1].toString()));
        const qint32 expected[4][5] = {{0, 40, 0, 0, 0}, {0, 0, 700, 0, 0}, {}, {}};
        for (int i = 0; i < 4; ++i)
            for (int d = 0; d < 5; ++d)
                QCOMPARE(c.tdlOffsetPs[i][d], expected[i][d]);
        QCOMPARE(c.pendingCalibration.size(), size_t(3));
    }

    // One input without a calibration (the source does not reach input 3,
    // or its delay line is stuck on one code) while the other three pass:
    // the run is refused and names the input, and nothing reaches the
    // instrument or a file. The library's own run refuses the same.
    void oneInputWithoutCalibration()
    {
        const struct {
            const char* name;
            bool dead;
            QString failure;
        } rows[] = {
            {"source does not reach input 3", true, "input 3 (delay line 0 gave 0 tags in 0 codes)"},
            {"input 3 stuck on one code", false, "input 3 (delay line 0 gave %1 tags in 1 codes)"},
        };
        for (const auto& row : rows) {
            cleanup();
            init();
            auto faults = model->faults();
            faults.calibration_dead = row.dead ? 0x04 : 0;
            faults.calibration_stuck_code = row.dead ? 0 : 0x04;
            model->set_faults(faults);
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY(c.device);
            QTRY_COMPARE(rec.count("calibrationMissing"), 1);
            c.tdlMasks = {0x01, 0x01, 0x01, 0x01};
            const std::vector<int32_t> instrumentTable = model->fine_lut(2, 0);
            c.runCalibration(800000, 16, 1000000.0);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
            const auto finished = rec.named("calibrationFinished")[0].args;
            const QString message = finished[1].toString();
            QVERIFY2(!finished[0].toBool(), qPrintable(message));

            const QList<qarn::zandrel::gui::UiCalChannelStat> stats = c.calibrationStats();
            QCOMPARE(stats.size(), qsizetype(4));
            for (int i = 0; i < 4; ++i)
                QCOMPARE(stats[i].checkPassed, i != 2);
            QCOMPARE(stats[2].calibrated, false);
            const QString failure = row.dead ? row.failure : row.failure.arg(stats[2].samples);
            if (!row.dead)
                QVERIFY(stats[2].samples > 0);
            QVERIFY2(message.startsWith("Calibration failed: no usable calibration for " + failure + ". "),
                     qPrintable(message));
            QVERIFY2(message.contains("every input keeps its present tables. 3 of 4 checks passed using "),
                     qPrintable(message));
            for (const char* other : {"input 1", "input 2", "input 4"})
                QVERIFY2(!message.contains(other), qPrintable(message));
            QVERIFY(!std::filesystem::exists(calibrationPathFor("FT1")));
            QCOMPARE(model->fine_lut(2, 0), instrumentTable);
        }
    }

    // A run that fails (input 3 gets no calibration tag) after the saved
    // calibration was restored at the open: apply is refused, the
    // instrument's tables, the held tables and the saved file stay as they
    // were; the next run that passes can be applied again.
    void failedRunKeepsTheSavedTablesAndCannotBeApplied()
    {
        const auto saved = calibration("FT1", {0});
        const std::string path = calibrationPathFor("FT1");
        qarn::timing::save_calibration_file(path, saved);
        DeviceController c;
        EventRecorder rec(&c);
        c.skipCalibrationOnConnect = true;
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("calibrationLoaded"), 1);
        c.tdlMasks = {0x01, 0x01, 0x01, 0x01};
        std::array<std::vector<int32_t>, 4> instrument;
        for (uint8_t i = 0; i < 4; ++i)
            instrument[i] = model->fine_lut(i, 0);

        auto faults = model->faults();
        faults.calibration_dead = 0x04;
        model->set_faults(faults);
        c.runCalibration(800000, 16, 1000000.0);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
        QVERIFY(!rec.named("calibrationFinished")[0].args[0].toBool());

        QCOMPARE(c.pendingCalibration.size(), size_t(1));
        for (size_t i = 0; i < 4; ++i)
            QCOMPARE(c.pendingCalibration[0].luts[i].ps, saved.tdls[0].lut[i]);
        QCOMPARE(c.tdlOffsetPs[1][2], 77);
        QCOMPARE(c.tdlOffsetPs[3][1], -15);
        QString report;
        for (const bool upload : {true, false}) {
            QVERIFY(!c.applyCalibration(upload, true, &report));
            QCOMPARE(report, QString("The last calibration run failed; it left no calibration to apply"));
        }
        for (uint8_t i = 0; i < 4; ++i)
            QCOMPARE(model->fine_lut(i, 0), instrument[i]);
        qarn::timing::FineCalibration file;
        QVERIFY(qarn::timing::load_calibration_file(path, file));
        QCOMPARE(file.tdls.size(), size_t(1));
        QCOMPARE(file.tdls[0].lut[2], saved.tdls[0].lut[2]);

        faults.calibration_dead = 0;
        model->set_faults(faults);
        c.runCalibration(800000, 16, 1000000.0);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 2, kRunTimeoutMs);
        QVERIFY2(rec.named("calibrationFinished")[1].args[0].toBool(),
                 qPrintable(rec.named("calibrationFinished")[1].args[1].toString()));
        QVERIFY(c.pendingCalibration[0].luts[2].ps != saved.tdls[0].lut[2]);
        QVERIFY2(c.applyCalibration(true, false, &report), qPrintable(report));
    }

    // Runs that end without a calibration worth applying.
    void runsWithoutAUsableResult()
    {
        const struct {
            const char* name;
            std::string fault;  // on the instrument; empty: a stub that captures nothing
            QString message;
            bool prefix;
        } rows[] = {
            {"no calibration tag", "dead", "stream_calibration_tags: raw64 tag timeout", true},
            {"stuck delay lines", "stuck",
             "Calibration failed: no usable calibration for input 1 (delay line 0 gave ", true},
            {"nothing captured", "",
             "Calibration captured 0 tags — the calibration stream delivered no data. Check the device connection "
             "and try again.",
             false},
        };
        for (const auto& row : rows) {
            cleanup();
            init();
            auto faults = model->faults();
            faults.calibration_dead = row.fault == "dead" ? 0x0F : 0;
            faults.calibration_stuck_code = row.fault == "stuck" ? 0x0F : 0;
            model->set_faults(faults);
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY(c.device);
            c.tdlMasks = {0x01, 0x01, 0x01, 0x01};
            if (row.fault.empty())
                DeviceControllerTestAccess::seams(c).calibrationSweep =
                    [](qarn::timing::Device&, FineCalibrationStats&, FineCalibrationCapture&, std::uint64_t,
                       std::uint64_t, double, std::uint8_t, const Progress&) {
                        std::array<FineLut, 4> identity;
                        identity.fill(FineLut::identity(3333));
                        return identity;
                    };
            c.runCalibration(20000, 16, 100000.0);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
            const auto finished = rec.named("calibrationFinished")[0].args;
            const QString message = finished[1].toString();
            QVERIFY2(!finished[0].toBool(), row.name);
            QVERIFY2(row.prefix ? message.startsWith(row.message) : message == row.message, qPrintable(message));
            QVERIFY(!c.calibrating && !c.calCancel);
            // An error emits nothing else: the main window shows the result.
            QCOMPARE(rec.count("captureError"), 0);
        }
    }

    void cancelAndFailureDuringARun()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("calibrationMissing"), 1);
        auto& seams = DeviceControllerTestAccess::seams(c);

        // Cancel while the first pass sweeps: its next progress report ends
        // the run, and a cancel leaves the tables held before it.
        c.pendingCalibration = pendingOf(calibration("FT1", {0}));
        c.tdlOffsetPs[1][1] = 5;
        std::atomic<int> sweeps{0};
        seams.calibrationSweep = [&](qarn::timing::Device&, FineCalibrationStats&, FineCalibrationCapture&,
                                     std::uint64_t, std::uint64_t, double, std::uint8_t, const Progress& progress) {
            ++sweeps;
            progress(0, 4);
            for (int i = 0; i < 3000 && !c.calCancel.load(); ++i)
                std::this_thread::sleep_for(10ms);
            progress(1, 4);  // throws once cancelled
            return std::array<FineLut, 4>{};
        };
        c.runCalibration(100, 4, 100000.0);
        QTRY_COMPARE(rec.count("calibrationProgress"), 1);
        QVERIFY(c.calibrationStats().isEmpty());  // rows are rewritten meanwhile
        c.cancelCalibration();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 1, kRunTimeoutMs);
        QCOMPARE(rec.named("calibrationFinished")[0].args,
                 (QVariantList{false, QString("Calibration canceled.")}));
        QCOMPARE(sweeps.load(), 1);
        QVERIFY(c.calStats.isEmpty());
        QCOMPARE(c.pendingCalibration.size(), size_t(1));
        QCOMPARE(c.pendingCalibration[0].luts[2].ps, calibration("FT1", {0}).tdls[0].lut[2]);
        QCOMPARE(c.tdlOffsetPs[1][1], 5);
        QVERIFY(!c.calibrating && !c.calCancel);

        // A run started from the end of the previous one and cancelled at
        // once keeps its Cancel.
        QMetaObject::Connection restart =
            connect(&c, &DeviceController::calibrationFinished, &c, [&] { c.runCalibration(100, 4, 100000.0); });
        c.runCalibration(100, 4, 100000.0);
        QTRY_COMPARE(rec.count("calibrationProgress"), 2);
        c.cancelCalibration();
        QTRY_COMPARE(rec.count("calibrationStarted"), 3);
        disconnect(restart);
        QTRY_COMPARE(rec.count("calibrationProgress"), 3);
        c.cancelCalibration();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 3, kRunTimeoutMs);
        QCOMPARE(rec.named("calibrationFinished")[2].args[1].toString(), QString("Calibration canceled."));
        QVERIFY(!c.calibrating && !c.calCancel);

        // The sweep of the second pass fails: the first pass's rows say
        // what the run found, but its table is not held for an apply.
        seams.calibrationSweep = [this](qarn::timing::Device& device, FineCalibrationStats& stats,
                                        FineCalibrationCapture& capture, std::uint64_t totalTags,
                                        std::uint64_t steps, double baseHz, std::uint8_t tdl,
                                        const Progress& progress) {
            if (tdl == 1) {
                auto faults = model->faults();
                faults.calibration_dead = 0x0F;
                model->set_faults(faults);
            }
            return device.run_fine_calibration_all_channels(stats, capture, totalTags, steps, baseHz, tdl, progress);
        };
        c.runCalibration(20000, 16, 100000.0);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationFinished"), 4, kRunTimeoutMs);
        QCOMPARE(rec.named("calibrationFinished")[3].args,
                 (QVariantList{false, QString("stream_calibration_tags: raw64 tag timeout")}));
        QCOMPARE(c.pendingCalibration.size(), size_t(1));
        QCOMPARE(c.pendingCalibration[0].luts[2].ps, calibration("FT1", {0}).tdls[0].lut[2]);
        QCOMPARE(c.calibrationStats().size(), qsizetype(4));
        QVERIFY(c.calibrationStats()[3].calibrated);
    }

    // ---- Refusals --------------------------------------------------------

    void refusalsWhileTheDeviceIsTakenOrMissing()
    {
        DeviceController c;
        EventRecorder rec(&c);
        QString report;
        c.runCalibration();
        c.uploadSavedCalibration();
        QVERIFY(!c.applyCalibration(true, true, &report));
        QCOMPARE(report, QString("Device is not open"));
        QTRY_COMPARE(rec.events.size(), qsizetype(2));
        QCOMPARE(rec.names(), (QStringList{"calibrationFinished", "calibrationUploadFinished"}));
        for (const auto& e : rec.events)
            QCOMPARE(e.args, (QVariantList{false, QString("Device is not open")}));

        qarn::timing::save_calibration_file(calibrationPathFor("FT1"), calibration("FT1", {0}));
        c.skipCalibrationOnConnect = true;
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        rec.events.clear();

        const QString runRefused = "Stop the current capture before calibrating";
        const QString uploadRefused = "Stop the current capture or calibration before uploading calibration data";
        const QString applyRefused = "Stop the current capture or calibration before applying calibration data";

        // A capture holds the device.
        std::atomic<bool> release{false};
        QVERIFY(DeviceControllerTestAccess::startAcquisition(c, [&] {
            while (!release.load() && !c.stopRequested.load())
                std::this_thread::sleep_for(5ms);
        }));
        c.runCalibration();
        c.uploadSavedCalibration();
        report.clear();
        QVERIFY(!c.applyCalibration(true, true, &report));
        QCOMPARE(report, applyRefused);
        QVERIFY(!c.applyCalibration(false, false, &report));
        QTRY_COMPARE(rec.events.size(), qsizetype(2));
        QCOMPARE(rec.events[0].args, (QVariantList{false, runRefused}));
        QCOMPARE(rec.events[1].args, (QVariantList{false, uploadRefused}));
        release = true;
        QTRY_COMPARE(rec.count("captureStopped"), 1);
        QTRY_VERIFY(!c.capturing);
        rec.events.clear();

        // An upload holds the device.
        c.uploadSavedCalibration();
        QVERIFY(c.calibrating);
        c.runCalibration();
        c.uploadSavedCalibration();
        QVERIFY(!c.applyCalibration(false, true, &report));
        QCOMPARE(report, applyRefused);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 2, kRunTimeoutMs);
        QCOMPARE(rec.count("calibrationUploadStarted"), 1);
        QCOMPARE(rec.named("calibrationFinished")[0].args, (QVariantList{false, runRefused}));
        QCOMPARE(rec.named("calibrationUploadFinished")[0].args, (QVariantList{false, uploadRefused}));
        QCOMPARE(rec.named("calibrationUploadFinished")[1].args[0].toBool(), true);
        QCOMPARE(rec.count("calibrationStarted"), 0);
        QCOMPARE(rec.count("captureError"), 0);
        QVERIFY(!c.calibrating);
    }

    // ---- Upload ----------------------------------------------------------

    void backgroundUpload()
    {
        const auto cal = calibration("FT1", {0, 1, 2});
        const std::string path = calibrationPathFor("FT1");
        qarn::timing::save_calibration_file(path, cal);
        DeviceController c;
        EventRecorder rec(&c);
        c.skipCalibrationOnConnect = true;
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        rec.events.clear();
        c.pendingCalibration.clear();  // the upload loads the file again
        c.tdlMasks = {0x01, 0x03, 0x00, 0x05};
        c.referenceClockSource = qarn::timing::ReferenceClockSource::automatic;

        c.uploadSavedCalibration();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 1, kRunTimeoutMs);
        QCOMPARE(rec.names(), (QStringList{"calibrationUploadStarted", "calibrationUploadProgress",
                                           "clockStatusChanged", "calibrationUploadFinished"}));
        QCOMPARE(rec.events[0].args[0].toString(), QString::fromStdString(path));
        QCOMPARE(rec.events[1].args[0].toInt(), 0);
        QCOMPARE(rec.events[3].args, (QVariantList{true, QString("Calibration uploaded to the device.")}));
        verifyInstrumentTables(*model, cal);
        const auto state = model->state();
        QCOMPARE(state.tdl_offset_ps[1][2], int16_t(77));
        QCOMPARE(state.tdl_offset_ps[3][1], int16_t(-15));
        QCOMPARE(state.tdl_masks, (std::array<uint8_t, 4>{0x01, 0x03, 0x00, 0x05}));
        QCOMPARE(state.clock_requested, uint8_t(0));  // the controller's choice, not the upload's internal
        QCOMPARE(c.pendingCalibration.size(), size_t(3));
        QCOMPARE(c.device->luts[2].ps, cal.tdls[0].lut[2]);
        QVERIFY(c.calibrationApplied);

        // The table writes go unanswered: the status text and the device's
        // last error; the file's tables stay applied on the host.
        auto faults = model->faults();
        faults.silent_codes.set(0x70);
        model->set_faults(faults);
        c.device->luts[2] = FineLut::identity(3333);
        rec.events.clear();
        c.uploadCalibrationFile(QString::fromStdString(path));
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 1, kRunTimeoutMs);
        const auto failed = rec.named("calibrationUploadFinished")[0].args;
        QCOMPARE(failed[0].toBool(), false);
        QVERIFY2(failed[1].toString().startsWith(QString(zr_status_string(ZR_TIMEOUT)) + ": "),
                 qPrintable(failed[1].toString()));
        QVERIFY2(failed[1].toString().contains("could not upload calibration"), qPrintable(failed[1].toString()));
        QCOMPARE(c.device->luts[2].ps, cal.tdls[0].lut[2]);

        // A file of another instrument, and no file.
        rec.events.clear();
        const std::string other = bench.dir + "/other.cal";
        qarn::timing::save_calibration_file(other, calibration("FT9", {1}));
        c.uploadCalibrationFile(QString::fromStdString(other));
        QTRY_COMPARE(rec.count("calibrationUploadFinished"), 1);
        c.deviceSerial.clear();
        c.uploadSavedCalibration();
        QTRY_COMPARE(rec.count("calibrationUploadFinished"), 2);
        const auto results = rec.named("calibrationUploadFinished");
        QCOMPARE(results[0].args[1].toString(),
                 QString("Calibration file serial FT9 does not match the open device serial FT1."));
        QCOMPARE(results[1].args[1].toString(), QString("No calibration file path was provided"));
    }

    void uploadOnConnect()
    {
        const auto cal = calibration("FT1", {0, 2});
        qarn::timing::save_calibration_file(calibrationPathFor("FT1"), cal);
        DeviceController c;
        EventRecorder rec(&c);
        c.referenceClockSource = qarn::timing::ReferenceClockSource::automatic;
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 1, kRunTimeoutMs);
        // Let a zero-delay timer, if one was started, run too.
        QTest::qWait(100);
        QCOMPARE(rec.names(), (QStringList{"opened", "calibrationLoaded", "calibrationUploadStarted",
                                           "calibrationUploadProgress", "clockStatusChanged",
                                           "calibrationUploadFinished"}));
        QVERIFY(rec.named("calibrationUploadFinished")[0].args[0].toBool());
        verifyInstrumentTables(*model, cal);
        // The clock set-up was the upload's: the controller's choice went
        // out after the library's internal reference.
        QCOMPARE(model->state().clock_requested, uint8_t(0));
    }

    // Connect on an open instrument closes it and opens again at once: the
    // open waits for the close and runs as soon as the task has ended, maybe
    // before the GUI thread has run the task's end step, which is still
    // queued then. The reopen must find the device free, upload the saved
    // calibration and set the clock; nothing of the closed session may
    // arrive after it.
    void reconnectWhileACaptureOrACalibrationRuns()
    {
        const auto cal = calibration("FT1", {0});
        qarn::timing::save_calibration_file(calibrationPathFor("FT1"), cal);
        const QStringList watched{"opened", "closed", "calibrationUploadStarted", "calibrationUploadFinished",
                                  "captureStopped", "calibrationFinished", "captureError"};
        for (const bool capture : {true, false}) {
            const char* row = capture ? "recording capture" : "calibration run";
            DeviceController c;
            EventRecorder rec(&c);
            c.openPort("ftdi://FT1");
            QVERIFY2(c.device, row);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 1, kRunTimeoutMs);
            QCOMPARE(model->state().clock_requested, uint8_t(1));
            if (capture) {
                UiTimeTagRecordingConfig recording;
                recording.path = QString::fromStdString(bench.dir + "/reconnect.qntime");
                c.startCapture("internal", 100000.0, 4096, 15, 0, recording);
                QTRY_VERIFY_WITH_TIMEOUT(rec.count("tagsBatch") > 0, kRunTimeoutMs);
            } else {
                DeviceControllerTestAccess::seams(c).calibrationSweep =
                    [&c](qarn::timing::Device&, FineCalibrationStats&, FineCalibrationCapture&, std::uint64_t,
                         std::uint64_t, double, std::uint8_t, const Progress& progress) {
                        progress(0, 4);
                        while (!c.calCancel.load())
                            std::this_thread::sleep_for(1ms);
                        progress(1, 4);  // throws once cancelled
                        return std::array<FineLut, 4>{};
                    };
                c.runCalibration(100, 4, 100000.0);
                QTRY_COMPARE(rec.count("calibrationProgress"), 1);
            }
            c.referenceClockSource = qarn::timing::ReferenceClockSource::automatic;

            c.close();
            QVERIFY2(c.closePending(), row);
            c.openPort("ftdi://FT1");
            QTRY_VERIFY2_WITH_TIMEOUT(!c.closePending(), row, kRunTimeoutMs);
            QVERIFY2(c.device, row);
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("calibrationUploadFinished"), 2, kRunTimeoutMs);
            QCoreApplication::processEvents();
            QStringList seen = rec.names();
            seen.removeIf([&](const QString& name) { return !watched.contains(name); });
            QCOMPARE(seen, (QStringList{"opened", "calibrationUploadStarted", "calibrationUploadFinished", "closed",
                                        "opened", "calibrationUploadStarted", "calibrationUploadFinished"}));
            QVERIFY2(rec.named("calibrationUploadFinished")[1].args[0].toBool(), row);
            QCOMPARE(model->state().clock_requested, uint8_t(0));
            QVERIFY2(!c.capturing && !c.calibrating, row);
            c.close();
        }
    }

    // ---- Apply -----------------------------------------------------------

    void applyWithStoreAndUpload()
    {
        const auto cal = calibration("FT1", {0, 1});
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        rec.events.clear();
        c.pendingCalibration = pendingOf(cal);
        c.tdlOffsetPs[1][2] = 77;
        c.tdlOffsetPs[3][1] = -15;

        // A capture asked for while the upload runs (the main window
        // processes events at its progress reports) finds the device taken.
        QList<bool> heldDuringUpload;
        connect(&c, &DeviceController::calibrationUploadProgress, &c, [&](int) {
            heldDuringUpload << c.calibrating.load();
            c.startCapture("internal", 1000.0, 65536, 15, 16000000, {});
        });
        QString report;
        QVERIFY(c.applyCalibration(true, true, &report));
        QCOMPARE(report, QString("Calibration applied to all inputs."));
        QCOMPARE(heldDuringUpload, (QList<bool>{true, true}));
        QVERIFY(!c.calibrating && !c.capturing && c.calibrationApplied);
        QTRY_COMPARE(rec.count("captureError"), 2);
        QCOMPARE(rec.named("captureError")[0].args[0].toString(),
                 QString("Wait for calibration or calibration upload to finish before starting capture"));
        QCOMPARE(rec.count("captureStopped"), 0);
        const auto progress = rec.named("calibrationUploadProgress");
        QCOMPARE(progress.size(), qsizetype(2));
        QCOMPARE(progress[0].args[0].toInt(), 0);
        QCOMPARE(progress[1].args[0].toInt(), 100);
        verifyInstrumentTables(*model, cal);
        QCOMPARE(model->state().tdl_masks, (std::array<uint8_t, 4>{0x07, 0x07, 0x07, 0x07}));
        qarn::timing::FineCalibration saved;
        QVERIFY(qarn::timing::load_calibration_file(calibrationPathFor("FT1"), saved));
        QCOMPARE(saved.serial, std::string("FT1"));
        QCOMPARE(saved.tdls.size(), size_t(2));
        QCOMPARE(saved.tdls[1].lut[3], cal.tdls[1].lut[3]);
        QCOMPARE(saved.tdl_offset_ps, cal.tdl_offset_ps);
    }

    // Without `store` the upload goes through a private temporary file that
    // never outlives the apply, whatever its outcome; an instrument's serial
    // never names a path.
    void applyWithoutStoreLeavesNoTemporaryFile()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        const QString tempRoot = QDir::tempPath();
        QCOMPARE(tempRoot.toStdString(), bench.dir);  // the case's own TMPDIR
        for (const bool fails : {false, true}) {
            auto faults = model->faults();
            faults.silent_codes.set(0x70, fails);
            model->set_faults(faults);
            c.deviceSerial = "../../escape";  // as an instrument could answer it
            const auto cal = calibration("../../escape", {0});
            c.pendingCalibration = pendingOf(cal);
            rec.events.clear();
            QString report;
            QCOMPARE(c.applyCalibration(true, false, &report), !fails);
            QCOMPARE(c.calibrating.load(), false);
            QVERIFY(leftovers(bench.dir, "qarn_cal_upload").empty());
            // A name built from the serial would resolve to the case folder.
            QVERIFY(!std::filesystem::exists(bench.dir + "/escape.cal"));
            QVERIFY(!std::filesystem::exists(calibrationPathFor("../../escape")));
            if (fails) {
                QVERIFY2(report.contains("could not upload calibration"), qPrintable(report));
                QTRY_COMPARE(rec.count("captureError"), 1);
                QCOMPARE(rec.named("captureError")[0].args[0].toString(), report);
                QCOMPARE(rec.count("calibrationUploadProgress"), 1);
            } else {
                QCOMPARE(report, QString("Calibration applied to all inputs."));
                verifyInstrumentTables(*model, cal);
                QTRY_COMPARE(rec.count("calibrationUploadProgress"), 2);
            }
        }
    }

    void applyFailuresOfTheSave()
    {
        DeviceController c;
        EventRecorder rec(&c);
        c.openPort("ftdi://FT1");
        QVERIFY(c.device);
        QTRY_COMPARE(rec.count("clockStatusChanged"), 1);
        rec.events.clear();
        c.pendingCalibration = pendingOf(calibration("FT1", {0}));

        // No serial to name the file after: the library identifies no
        // instrument without one, so the serial is cleared after the open.
        c.deviceSerial.clear();
        const QString noSerial = "No device serial; cannot name the calibration file";
        for (const bool upload : {false, true}) {
            QString report;
            QVERIFY(!c.applyCalibration(upload, true, &report));
            QCOMPARE(report, noSerial);
        }
        QTRY_COMPARE(rec.count("captureError"), 2);
        for (const auto& e : rec.named("captureError"))
            QCOMPARE(e.args[0].toString(), noSerial);
        QCOMPARE(rec.count("calibrationUploadProgress"), 0);
        c.deviceSerial = "FT1";

        // A full disk: the save fails and the previous file stays whole.
        const std::string path = calibrationPathFor("FT1");
        const auto previous = calibration("FT1", {0});
        qarn::timing::save_calibration_file(path, previous);
        c.pendingCalibration = pendingOf(calibration("FT1", {0, 1, 2}));
        rec.events.clear();
        QString report;
        {
            struct sigaction ignore {};
            struct sigaction old {};
            ignore.sa_handler = SIG_IGN;
            QCOMPARE(sigaction(SIGXFSZ, &ignore, &old), 0);
            rlimit saved{};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit small = saved;
            small.rlim_cur = 4096;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
            const bool ok = c.applyCalibration(true, true, &report);
            setrlimit(RLIMIT_FSIZE, &saved);
            sigaction(SIGXFSZ, &old, nullptr);
            QVERIFY(!ok);
        }
        QCOMPARE(report, QString("save_calibration_file: write failed"));
        QTRY_COMPARE(rec.count("captureError"), 1);
        QCOMPARE(rec.count("calibrationUploadProgress"), 0);
        qarn::timing::FineCalibration kept;
        QVERIFY(qarn::timing::load_calibration_file(path, kept));
        QCOMPARE(kept.tdls.size(), size_t(1));
        QCOMPARE(kept.tdls[0].lut[1], previous.tdls[0].lut[1]);
        QCOMPARE(leftovers(std::filesystem::path(path).parent_path().string(), "qarn_cal_FT1.cal.tmp").size(),
                 size_t(0));
    }

private:
    Bench bench;
    std::unique_ptr<Instrument> model;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
};

QTEST_GUILESS_MAIN(ControllerCalibration)
#include "test_controller_calibration.moc"
