// The calibration saved per instrument serial: its path, loading it into the
// pending state and saving the pending state (applying and uploading it are
// in DeviceControllerCalibration.cpp).
#include "DeviceController.hpp"

#include "ControllerFailure.hpp"

#include <exception>
#include <string>

namespace qarn::zandrel::gui {

namespace {

constexpr size_t kPathBytes = 1024;

}  // namespace

// An empty result stands for two cases, no open serial and a failed lookup, and callers test only
// for emptiness: loading then stops at its empty-path check and saving returns an error before it
// writes.
QString DeviceController::calibrationFilePath() const
{
    if (deviceSerial.isEmpty())
        return QString();
    const QByteArray serial = deviceSerial.toUtf8();
    char buffer[kPathBytes] = {};
    if (zr_get_calibration_path(serial.constData(), buffer, sizeof buffer) != ZR_OK)
        return QString();
    // The length is capped at the buffer size, so the conversion stays inside the buffer even if
    // no terminator was written.
    return QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, sizeof buffer)));
}

bool DeviceController::loadCalibrationFile(QString* error)
{
    return loadCalibrationFileFromPath(calibrationFilePath(), error);
}

// Everything is read and checked in locals first; pendingCalibration and tdlOffsetPs change only
// after the last check, so a failed load leaves the previous pending calibration whole.
bool DeviceController::loadCalibrationFileFromPath(const QString& path, QString* error)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return fail(error, tr("No calibration file path was provided"));
    qarn::timing::FineCalibration file;
    std::string why;
    // A loader set in the seams gets no place for a reason, so when it fails the message ends
    // after the path.
    const bool read = seams.loadCalibration ? seams.loadCalibration(trimmed.toStdString(), file)
                                            : qarn::timing::load_calibration_file(trimmed.toStdString(), file, &why);
    if (!read) {
        QString text = tr("Could not open calibration file:\n%1").arg(trimmed);
        if (!why.empty()) {
            // The reader's reason, as a sentence of its own.
            QString reason = QString::fromStdString(why);
            reason[0] = reason[0].toUpper();
            text += QLatin1Char('\n') + reason + QLatin1Char('.');
        }
        return fail(error, text);
    }
    const QByteArray ownSerial = deviceSerial.toUtf8();
    // The serials are compared only when both are known: a file without a serial loads for any
    // device, and any file loads while no serial is set.
    if (!ownSerial.isEmpty() && !file.serial.empty() && ownSerial.toStdString() != file.serial)
        return fail(error, tr("Calibration file serial %1 does not match the open device serial %2.")
                               .arg(QString::fromStdString(file.serial), deviceSerial));
    std::vector<PendingCalTdl> entries;
    entries.reserve(file.tdls.size());
    for (const auto& tdl : file.tdls) {
        PendingCalTdl entry;
        entry.tdl = tdl.tdl_index;
        for (size_t i = 0; i < 4; ++i)
            entry.luts[i].ps = tdl.lut[i];
        entries.push_back(std::move(entry));
    }
    // An empty pendingCalibration means "nothing pending" to hostTable and saveCalibrationFile, so
    // a file without tables must not replace what is there.
    if (entries.empty())
        return fail(error, tr("Calibration file contains no TDL LUTs:\n%1").arg(trimmed));
    pendingCalibration = std::move(entries);
    for (size_t i = 0; i < 4; ++i)
        for (size_t t = 0; t < 5; ++t)
            tdlOffsetPs[i][t] = file.tdl_offset_ps[i][t];
    return true;
}

// The pointer returned leads into pendingCalibration and dangles once a later load replaces that
// vector. Null means nothing is pending or the input lies outside 0 to 3.
const qarn::timing::FineLut* DeviceController::hostTable(int input) const
{
    if (pendingCalibration.empty() || input < 0 || input > 3)
        return nullptr;
    const PendingCalTdl* chosen = nullptr;
    for (const auto& entry : pendingCalibration)
        if (entry.tdl == tdlIndex)
            chosen = &entry;  // the last of several
    // No entry matches tdlIndex. With entries for 3, 1 and 1 and tdlIndex 2, the strict comparison
    // picks the first 1 and keeps it over the second.
    if (!chosen)
        for (const auto& entry : pendingCalibration)
            if (!chosen || entry.tdl < chosen->tdl)
                chosen = &entry;  // the first with the smallest delay line
    return &chosen->luts[static_cast<size_t>(input)];
}

// Builds an independent copy, the reverse of the load. The serial is the open device's, so a table
// loaded from a file without one is saved under this device's serial.
qarn::timing::FineCalibration DeviceController::currentCalibration() const
{
    qarn::timing::FineCalibration out;
    out.serial = deviceSerial.toStdString();
    for (const auto& entry : pendingCalibration) {
        qarn::timing::FineCalibration::TdlEntry tdl;
        tdl.tdl_index = entry.tdl;
        for (size_t i = 0; i < 4; ++i)
            tdl.lut[i] = entry.luts[i].ps;
        out.tdls.push_back(std::move(tdl));
    }
    for (size_t i = 0; i < 4; ++i)
        for (size_t t = 0; t < 5; ++t)
            out.tdl_offset_ps[i][t] = tdlOffsetPs[i][t];
    return out;
}

bool DeviceController::saveCalibrationFile(QString* error)
{
    if (deviceSerial.isEmpty())
        return fail(error, tr("No device serial; cannot name the calibration file"));
    if (pendingCalibration.empty())
        return fail(error, tr("No calibration result to save"));
    // The writer reports failure by throwing; the exception becomes the error text here, so
    // callers need only check the result.
    try {
        const QString path = calibrationFilePath();
        if (path.isEmpty())
            return fail(error, tr("No device serial; cannot name the calibration file"));
        qarn::timing::save_calibration_file(path.toStdString(), currentCalibration());
    } catch (const std::exception& e) {
        return fail(error, QString::fromUtf8(e.what()));
    }
    return true;
}

}  // namespace qarn::zandrel::gui
