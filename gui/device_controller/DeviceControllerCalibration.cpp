// The calibration run of the delay lines, the internal test signal switch of
// the hardware measurements, and the calibration upload (synchronous inside
// an apply, or as a background task).
#include "DeviceController.hpp"

#include "ControllerFailure.hpp"

#include <qarn/timing/coincidence.hpp>

#include <QDir>
#include <QStringList>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// Offsets of the delay lines against line 0 need this many calibration times
// on both sides; the phase match of the two series must fall within one
// clock cycle (ps).
constexpr std::uint64_t kMinOffsetTimes = 128;
constexpr std::int64_t kOffsetTolerancePs = 3333;
constexpr std::int64_t kCyclePs = 3333;

QString canceledText() { return DeviceController::tr("Calibration canceled."); }

// Times of one input's calibration tags in ps: coarse cycle minus the table's
// picoseconds of the fine code. A code beyond the table subtracts nothing.
std::vector<std::int64_t> calibrationTimes(const std::vector<std::uint32_t>& coarse,
                                           const std::vector<std::uint16_t>& fine, const qarn::timing::FineLut& lut)
{
    const size_t n = std::min(coarse.size(), fine.size());
    std::vector<std::int64_t> times(n);
    for (size_t j = 0; j < n; ++j) {
        std::int64_t t = static_cast<std::int64_t>(coarse[j]) * kCyclePs;
        if (fine[j] < lut.ps.size())
            t -= lut.ps[fine[j]];
        times[j] = t;
    }
    return times;
}

}  // namespace

// ---- Internal test signal ----------------------------------------------------

void DeviceController::armCalSource(bool enable, double hz)
{
    // Pool thread, inside a measurement task that holds the device. A
    // refusal is not fatal to the measurement: the signal simply stays as
    // it was, so the status is ignored.
    if (!device)
        return;
    try {
        double appliedHz = 0.0;
        (void)zr_set_test_signal(device->handle, enable ? 1 : 0, &appliedHz, hz);
    } catch (...) {
    }
}

void DeviceController::disarmCalSource() { armCalSource(false, 1.0); }

// ---- Calibration run ---------------------------------------------------------

void DeviceController::runCalibration(std::size_t total_tags, std::size_t freq_steps, double base_freq_hz)
{
    if (closing) {
        emit calibrationFinished(false, closePendingText());
        return;
    }
    if (!device) {
        emit calibrationFinished(false, tr("Device is not open"));
        return;
    }
    if (capturing.load() || calibrating.load()) {
        emit calibrationFinished(false, tr("Stop the current capture before calibrating"));
        return;
    }
    calibrating.exchange(true);
    calCancel.exchange(false);
    emit calibrationStarted();
    if (!device) {
        // A receiver of calibrationStarted closed the device.
        calibrating.exchange(false);
        emit calibrationFinished(false, tr("Device is not open"));
        return;
    }

    std::uint8_t lines = 0;
    for (const quint8 mask : tdlMasks)
        lines |= static_cast<std::uint8_t>(mask & 0x07);
    if (lines == 0)
        lines = 1;
    std::vector<std::uint8_t> tdls;
    for (std::uint8_t d = 0; d < 3; ++d)
        if (lines & (1u << d))
            tdls.push_back(d);

    const std::uint64_t totalTags = total_tags;
    const std::uint64_t freqSteps = freq_steps;
    const bool started = startTask(TaskKind::calibration, [this, totalTags, freqSteps, base_freq_hz, tdls] {
        calibrationRunTask(totalTags, freqSteps, base_freq_hz, tdls);
    });
    if (!started) {
        calibrating.exchange(false);
        emit calibrationFinished(false, tr("Device is not open"));
    }
}

void DeviceController::calibrationRunTask(std::uint64_t totalTags, std::uint64_t freqSteps, double baseFreqHz,
                                          std::vector<std::uint8_t> tdls)
{
    bool ok = false;
    bool threw = false;
    QString message;
    // The run's results are built aside and become the controller's only
    // when the run passes: a failed or cancelled run leaves the tables held
    // before it (those restored from the saved file, or of an earlier run)
    // as they were, and nothing of it can be applied.
    std::vector<PendingCalTdl> runTables;
    QList<UiCalChannelStat> runStats;
    CalibrationOffsets runOffsets{};
    try {
        std::array<std::vector<std::int64_t>, 4> reference;
        std::uint64_t totalSamples = 0;
        int passedChecks = 0;
        double worstShortfall = 0.0;  // largest error per code of a table that failed for its statistics
        // The first delay line on which each input's table stayed the
        // identity table (no tags, or all on one code): its samples and
        // codes, for the message.
        struct Uncalibrated {
            std::uint8_t tdl = 0;
            std::uint64_t samples = 0;
            std::uint64_t codes = 0;
        };
        std::array<std::optional<Uncalibrated>, 4> uncalibrated;
        const std::uint64_t passes = tdls.size();
        for (std::uint64_t p = 0; p < passes; ++p) {
            const std::uint8_t d = tdls[p];
            if (calCancel.load())
                throw std::runtime_error(canceledText().toStdString());
            qarn::timing::FineCalibrationStats stats{};
            qarn::timing::FineCalibrationCapture capture;
            const auto progress = [this, p, passes](std::uint64_t done, std::uint64_t total) {
                if (calCancel.load())
                    throw std::runtime_error(canceledText().toStdString());
                const double all = static_cast<double>(std::max<std::uint64_t>(total * passes, 1));
                const int percent = static_cast<int>(static_cast<double>(p * total + done) * 100.0 / all);
                const QString phase = tr("Calibrating stage %1 of %2...").arg(p + 1).arg(passes);
                postToGui([this, percent, phase] { emit calibrationProgress(percent, phase); });
            };
            // Checked between the reads of the calibration stream too, so a
            // Stop takes effect within milliseconds, not at the end of a
            // step (which takes a second or more on a slow link).
            const auto checkpoint = [this] {
                if (calCancel.load())
                    throw std::runtime_error(canceledText().toStdString());
            };
            const std::array<qarn::timing::FineLut, 4> luts =
                seams.calibrationSweep
                    ? seams.calibrationSweep(*device, stats, capture, totalTags, freqSteps, baseFreqHz, d, progress)
                    : device->run_fine_calibration_all_channels(stats, capture, totalTags, freqSteps, baseFreqHz, d,
                                                                progress, checkpoint);
            if (calCancel.load())
                throw std::runtime_error(canceledText().toStdString());

            PendingCalTdl entry;
            entry.tdl = d;
            entry.luts = luts;
            runTables.push_back(std::move(entry));
            for (size_t i = 0; i < 4; ++i) {
                UiCalChannelStat row;
                row.channel = static_cast<qint32>(i);
                row.tdl = d;
                row.samples = stats.samples[i];
                row.codesPopulated = stats.codes_populated[i];
                row.residualRmsPs = stats.residual_rms_ps[i];
                row.calibrated = stats.calibrated[i];
                row.codeErrorRmsPs = stats.code_error_rms_ps[i];
                row.checkPassed = qarn::timing::calibration_check_passed(stats, i);
                runStats.push_back(row);
                if (stats.calibrated[i] && !row.checkPassed)
                    worstShortfall = std::max(worstShortfall, row.codeErrorRmsPs);
                if (!stats.calibrated[i] && !uncalibrated[i])
                    uncalibrated[i] = Uncalibrated{d, stats.samples[i], stats.codes_populated[i]};

                std::vector<std::int64_t> times = calibrationTimes(capture.coarse[i], capture.fine[i], luts[i]);
                if (d == 0) {
                    reference[i] = std::move(times);
                } else if (!reference[i].empty()) {
                    const std::optional<std::int64_t> offset = qarn::timing::estimate_periodic_phase_offset_ps(
                        reference[i], times, kOffsetTolerancePs, kMinOffsetTimes);
                    if (offset)  // its low 32 bits
                        runOffsets[i][d] = static_cast<qint32>(static_cast<std::uint32_t>(*offset));
                }
                totalSamples += stats.samples[i];
                if (row.checkPassed)
                    ++passedChecks;
            }
        }
        if (totalSamples == 0) {
            message = tr("Calibration captured 0 tags — the calibration stream delivered no data. Check the device "
                         "connection and try again.");
        } else {
            message = tr("Calibration completed: %1 of %2 checks passed using %3 samples.")
                          .arg(passedChecks)
                          .arg(4 * passes)
                          .arg(totalSamples);
            // An input whose table stayed the identity table (the source
            // does not reach it, or its delay line is stuck on one code) has
            // no calibration: applying the run would replace its present
            // tables, exact or not, with the identity table. Nor is a table
            // whose centres are less certain than its codes are wide worth
            // applying: it would make timing worse than the tables in use.
            // Such a run is refused as a whole, so every input keeps the
            // tables it has.
            QStringList failedInputs;
            for (size_t i = 0; i < 4; ++i)
                if (uncalibrated[i])
                    failedInputs << tr("input %1 (delay line %2 gave %3 tags in %4 codes)")
                                        .arg(i + 1)
                                        .arg(uncalibrated[i]->tdl)
                                        .arg(uncalibrated[i]->samples)
                                        .arg(uncalibrated[i]->codes);
            ok = passedChecks > 0 && worstShortfall == 0.0 && failedInputs.isEmpty();
            if (!failedInputs.isEmpty())
                message = tr("Calibration failed: no usable calibration for %1. Nothing was applied or saved: every "
                             "input keeps its present tables. %2 of %3 checks passed using %4 samples.")
                              .arg(failedInputs.join(QStringLiteral(", ")))
                              .arg(passedChecks)
                              .arg(4 * passes)
                              .arg(totalSamples);
            if (worstShortfall > 0.0)
                message += QLatin1Char(' ') +
                           tr("Too few samples: each code's place is uncertain by up to %1 ps (RMS), more than its "
                              "width allows. Calibrate with a longer duration or a higher signal rate.")
                               .arg(worstShortfall, 0, 'f', 1);
        }
    } catch (const std::exception& e) {
        threw = true;
        message = QString::fromUtf8(e.what());
    } catch (...) {
        threw = true;
        message = tr("unknown error");
    }
    const bool canceled = threw && calCancel.load();
    if (canceled)
        message = canceledText();
    // The results change hands on the GUI thread, in the end step (dropped
    // with it when the source was closed meanwhile). The rows of a failed
    // run stay readable: they say what went wrong; a cancel leaves none.
    finishCalibrationTask([this, ok, canceled, message, runTables = std::move(runTables),
                           runStats = std::move(runStats), runOffsets] {
        calStats = canceled ? QList<UiCalChannelStat>{} : runStats;
        runFailed = !ok;
        if (ok) {
            pendingCalibration = runTables;
            for (size_t i = 0; i < 4; ++i)
                for (size_t t = 0; t < 5; ++t)
                    tdlOffsetPs[i][t] = runOffsets[i][t];
        }
        emit calibrationFinished(ok, message);
    });
}

void DeviceController::cancelCalibration() { calCancel.store(true); }

QList<UiCalChannelStat> DeviceController::calibrationStats() const
{
    // A run rewrites the rows on its own thread; they are whole again when
    // calibrationFinished arrives.
    if (calibrating.load())
        return {};
    return calStats;
}

// ---- Apply and upload ----------------------------------------------------------

bool DeviceController::applyCalibration(bool upload, bool store, QString* report)
{
    if (!device)
        return fail(report, tr("Device is not open"));
    // A capture or a calibration task owns the handle; and the main window
    // processes events during a synchronous upload, so a capture started
    // there must find the device taken.
    if (capturing.load() || calibrating.load())
        return fail(report, tr("Stop the current capture or calibration before applying calibration data"));
    if (runFailed)
        return fail(report, tr("The last calibration run failed; it left no calibration to apply"));
    if (pendingCalibration.empty())
        return fail(report, tr("No calibration result to apply"));
    calibrating.exchange(true);
    bool ok = false;
    try {
        ok = applyCalibrationHeld(upload, store, report);
    } catch (...) {
        calibrating.exchange(false);
        throw;
    }
    calibrating.exchange(false);
    return ok;
}

bool DeviceController::applyCalibrationHeld(bool upload, bool store, QString* report)
{
    if (!device)
        return fail(report, tr("Device is not open"));
    if (pendingCalibration.empty())
        return fail(report, tr("No calibration result to apply"));
    if (upload)
        calCancel.store(false);

    const auto failed = [this, report](const QString& text) {
        calCancel.store(false);
        if (report)
            *report = text;
        if (!text.contains(QStringLiteral("canceled"), Qt::CaseInsensitive)) {
            if (QThread::currentThread() == thread())
                emit captureError(text);
            else
                postToGui([this, text] { emit captureError(text); });
        }
        return false;
    };

    try {
        for (int input = 0; input < 4; ++input)
            device->luts[static_cast<size_t>(input)] = *hostTable(input);

        if (!upload) {
            if (store) {
                QString error;
                if (!saveCalibrationFile(&error))
                    return failed(error);
            }
            calibrationApplied = true;
            calCancel.store(false);
            if (store && report)
                *report = tr("Calibration saved for a future session.");
            return true;
        }

        QString file = calibrationFilePath();
        // Without `store` the upload goes through a file of its own in a
        // private folder (mode 0700, unique name), removed in every outcome:
        // a fixed name in the shared temporary folder could be held or
        // planted by another user, and the serial comes from the instrument.
        std::optional<QTemporaryDir> scratch;
        if (store) {
            QString error;
            if (!saveCalibrationFile(&error))
                return failed(error);
        } else {
            QString root = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
            if (root.isEmpty())
                root = QDir::tempPath();
            QDir().mkpath(root);
            scratch.emplace(QDir(root).filePath(QStringLiteral("qarn_cal_upload_XXXXXX")));
            if (!scratch->isValid())
                return failed(tr("Could not create a temporary folder for the calibration upload: %1")
                                  .arg(scratch->errorString()));
            file = scratch->filePath(QStringLiteral("qarn_cal_upload.cal"));
            qarn::timing::save_calibration_file(file.toStdString(), currentCalibration());
        }
        emit calibrationUploadProgress(0);
        QString error;
        if (!uploadCalibrationViaPublicApi(file, &error))
            return failed(error);
        emit calibrationUploadProgress(100);
    } catch (const std::exception& e) {
        return failed(QString::fromUtf8(e.what()));
    }
    calibrationApplied = true;
    calCancel.store(false);
    if (report)
        *report = tr("Calibration applied to all inputs.");
    return true;
}

bool DeviceController::uploadCalibrationViaPublicApi(const QString& path, QString* error)
{
    if (!device)
        return fail(error, tr("Device is not open"));
    zr_device* handle = device->handle;
    const QByteArray file = path.toUtf8();
    const zr_status status = zr_upload_calibration_file(handle, file.constData());
    if (status != ZR_OK) {
        QString text = QString::fromUtf8(zr_status_string(status));
        const char* last = zr_last_error(handle);
        if (last && *last)
            text += QStringLiteral(": ") + QString::fromUtf8(last);
        return fail(error, text);
    }
    try {
        // The upload set every mask from the file's delay lines and the
        // clock to the internal reference: the controller's own choices go
        // out again.
        qarn::timing::detail::check(zr_set_tdl_active_masks(handle, tdlMasks.data()), "set_tdl_active_masks",
                                    handle);
        (void)trySetReferenceClock(referenceClockSource, referenceSignal);
    } catch (const std::exception& e) {
        return fail(error, QString::fromUtf8(e.what()));
    }
    if (error)
        error->clear();
    return true;
}

void DeviceController::uploadCalibrationFileAsync(const QString& path)
{
    if (closing) {
        emit calibrationUploadFinished(false, closePendingText());
        return;
    }
    if (!device) {
        emit calibrationUploadFinished(false, tr("Device is not open"));
        return;
    }
    if (capturing.load() || calibrating.load()) {
        emit calibrationUploadFinished(
            false, tr("Stop the current capture or calibration before uploading calibration data"));
        return;
    }
    calibrating.exchange(true);
    calCancel.exchange(false);
    emit calibrationUploadStarted(path);
    emit calibrationUploadProgress(0);
    if (!device) {
        // A receiver of the signals above closed the device.
        calibrating.exchange(false);
        emit calibrationUploadFinished(false, tr("Device is not open"));
        return;
    }
    const bool started = startTask(TaskKind::calibration, [this, path] {
        bool ok = false;
        QString message;
        try {
            if (loadCalibrationFileFromPath(path, &message)) {
                QString report;
                if (!applyCalibrationHeld(false, false, &report)) {
                    message = report;
                } else {
                    QString uploadError;
                    ok = uploadCalibrationViaPublicApi(path, &uploadError);
                    message = ok ? tr("Calibration uploaded to the device.") : uploadError;
                }
            }
        } catch (const std::exception& e) {
            ok = false;
            message = QString::fromUtf8(e.what());
        } catch (...) {
            ok = false;
            message = tr("unknown error");
        }
        finishCalibrationTask([this, ok, message] {
            // The uploaded file's tables are the ones held now.
            if (ok)
                runFailed = false;
            emit calibrationUploadFinished(ok, message);
        });
    });
    if (!started) {
        calibrating.exchange(false);
        emit calibrationUploadFinished(false, tr("Device is not open"));
    }
}

void DeviceController::uploadCalibrationFile(const QString& path) { uploadCalibrationFileAsync(path); }

void DeviceController::uploadSavedCalibration() { uploadCalibrationFileAsync(calibrationFilePath()); }

}  // namespace qarn::zandrel::gui
