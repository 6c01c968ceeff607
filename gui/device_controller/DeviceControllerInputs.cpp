// Per-input settings sent through the library: thresholds as DAC codes, dead
// times, active delay-line masks. GUI thread only; refused while a task
// holds the device (a calibration run or upload shares the handle as much
// as a capture does, and the library has no locks).
#include "DeviceController.hpp"

#include "ControllerFailure.hpp"

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

QString notOpen() { return DeviceController::tr("Device is not open"); }

}  // namespace

// 0 V is mid-scale (0x8000); the DAC's full range is 4 V above it, so 2 V
// and more wrap into 0x0000..0x7FFF: n with its top bit inverted.
quint16 DeviceController::thresholdDacCode(double volts)
{
    const double x = volts * 0.25;
    quint32 n = 0;
    if (x > 0)  // also keeps a NaN out of the conversion below
        n = static_cast<quint32>(std::trunc(std::min(x, 1.0) * 65535.0 + 0.5));
    return static_cast<quint16>((n + 0x8000u) % 65536u);
}

std::array<quint16, 4> DeviceController::thresholdDacCodes(const std::array<double, 4>& volts)
{
    std::array<quint16, 4> codes{};
    for (size_t i = 0; i < 4; ++i)
        codes[i] = thresholdDacCode(volts[i]);
    return codes;
}

bool DeviceController::setThresholds(const std::array<double, 4>& volts, QString* error)
{
    if (!device)
        return fail(error, notOpen());
    if (capturing.load())
        return fail(error, tr("Stop the current capture before changing thresholds"));
    if (calibrating.load())
        return fail(error, tr("Wait for calibration or calibration upload to finish before changing thresholds"));
    for (double v : volts)
        if (std::isnan(v))
            return fail(error, tr("Input threshold must be a number"));
    try {
        const auto codes = thresholdDacCodes(volts);
        qarn::timing::detail::check(zr_set_dac_codes(device->handle, codes.data()), "set_dac_codes",
                                    device->handle);
    } catch (const std::exception& e) {
        return fail(error, QString::fromUtf8(e.what()));
    }
    thresholdsV = volts;
    return true;
}

bool DeviceController::setInputDeadTimesNs(const std::array<double, 4>& ns, std::array<double, 4>* applied,
                                           QString* error)
{
    if (!device)
        return fail(error, notOpen());
    if (capturing.load())
        return fail(error, tr("Stop the current capture before changing input dead time"));
    if (calibrating.load())
        return fail(error,
                    tr("Wait for calibration or calibration upload to finish before changing input dead time"));
    int64_t ps[4];
    for (size_t i = 0; i < 4; ++i) {
        if (!std::isfinite(ns[i]) || ns[i] < 0)
            return fail(error, tr("Input dead time must be zero or positive"));
        ps[i] = std::llround(ns[i] * 1000.0);
    }
    int64_t appliedPs[4] = {};
    const zr_status status = zr_set_input_dead_times(device->handle, ps, appliedPs);
    if (status != ZR_OK) {
        QString text = QString::fromUtf8(zr_status_string(status));
        const QString detail = QString::fromUtf8(zr_last_error(device->handle));
        if (!detail.isEmpty())
            text += QStringLiteral(": ") + detail;
        return fail(error, text);
    }
    for (size_t i = 0; i < 4; ++i)
        deadTimesNs[i] = static_cast<double>(appliedPs[i]) / 1000.0;
    deadTimesApplied = true;
    if (applied)
        *applied = deadTimesNs;
    return true;
}

bool DeviceController::setInputDeadTimeNs(double ns, double* applied, QString* error)
{
    std::array<double, 4> all{};
    if (!setInputDeadTimesNs({ns, ns, ns, ns}, &all, error))
        return false;
    if (applied)
        *applied = all[0];
    return true;
}

bool DeviceController::setTdlMasks(const std::array<quint8, 4>& masks, QString* error)
{
    // A calibration upload reads the stored masks on its thread: nothing is
    // stored while one runs.
    if (calibrating.load())
        return fail(error,
                    tr("Wait for calibration or calibration upload to finish before changing developer settings"));
    for (size_t i = 0; i < 4; ++i)
        tdlMasks[i] = masks[i] & 0x07;
    if (!device)
        return true;
    if (capturing.load())
        return fail(error, tr("Stop the current capture before changing developer settings"));
    try {
        qarn::timing::detail::check(zr_set_tdl_active_masks(device->handle, tdlMasks.data()), "set_tdl_active_masks",
                                    device->handle);
    } catch (const std::exception& e) {
        return fail(error, QString::fromUtf8(e.what()));
    }
    return true;
}

}  // namespace qarn::zandrel::gui
