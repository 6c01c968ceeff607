// Opening an instrument (by port, or the first a scan finds): open and
// identify it, send the controller's input settings, restore the calibration
// saved for its serial on the host, report, then set the reference clock.
#include "DeviceController.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <exception>

namespace qarn::zandrel::gui {

namespace {

// A fresh client device over `handle`: owning, with identity host tables.
std::unique_ptr<qarn::timing::Device> clientDevice(zr_device* handle)
{
    auto out = std::make_unique<qarn::timing::Device>(handle, true);
    for (auto& lut : out->luts)
        lut = qarn::timing::FineLut::identity(qarn::timing::FineLut::kCyclePs);
    return out;
}

bool isIdentityTable(const qarn::timing::FineLut& lut)
{
    return lut.ps == qarn::timing::FineLut::identity(qarn::timing::FineLut::kCyclePs).ps;
}

}  // namespace

bool DeviceController::refuseOpenWhileBusy()
{
    if (device || relayEndpoint || relayProbeFuture.isRunning()) {
        emit openFailed(
            tr("A device is already open in this window. Close it first, or start a second GUI instance for "
               "another TDC."));
        return true;
    }
    return false;
}

void DeviceController::openPort(const QString& port)
{
    if (closing) {
        openAfterClose = [this, port] { openPort(port); };
        return;
    }
    if (refuseOpenWhileBusy())
        return;
    const QString p = port.trimmed();
    if (p.isEmpty()) {
        emit openFailed(tr("No device port was selected."));
        return;
    }
    const QByteArray text = p.toUtf8();
    // Only a port opened directly has not been asked anything yet.
    const bool direct = p.startsWith(QLatin1String("/dev/")) || p.startsWith(QLatin1String("COM")) ||
                        p.startsWith(QLatin1String("\\\\.\\"));
    openWith([text] {
        zr_device* handle = nullptr;
        const zr_status status = zr_open_serial(&handle, text.constData());
        // The library's reason (an instrument in use by another program,
        // a port that is missing) goes with the status text.
        qarn::timing::detail::check_open(status, "open");
        return clientDevice(handle);
    }, !direct);
}

void DeviceController::openFirst()
{
    if (closing) {
        openAfterClose = [this] { openFirst(); };
        return;
    }
    if (refuseOpenWhileBusy())
        return;
    openWith([] {
        // Only the handle is kept: tables from a look-up table file are not
        // the instrument's calibration.
        qarn::timing::Device first = qarn::timing::Device::open_first(3000000);
        auto out = clientDevice(first.handle);
        out->owned = first.owned;
        first.handle = nullptr;
        first.owned = false;
        return out;
    }, true);
}

void DeviceController::openWith(const std::function<std::unique_ptr<qarn::timing::Device>()>& openStep,
                                bool answeredOnOpen)
{
    // A scan probes serial ports exclusively and its EEPROM set-up may cycle
    // a module; a USB cycle takes a module away. Either would fail this open
    // or pull the instrument from under it: let them end first (their
    // results stay queued).
    waitForTask(TaskKind::discovery);
    waitForTask(TaskKind::usbCycle);

    QStringList notApplied;
    bool loaded = false;
    bool present = false;  // a saved file exists, loaded or not
    QString loadError;
    bool applied = false;
    QString report;
    try {
        device = openStep();
        zr_device* handle = device->handle;
        zr_identity raw{};
        // The library asks again for an identity reply that came just after
        // its wait; a port without an instrument fails after one wait. An
        // instrument that has just answered the open is there: a busy host
        // can still hold this reply past the wait and the quiet period after
        // it (250 + 100 ms), so a time-out then is asked once more.
        zr_status identified = zr_identify(handle, &raw);
        if (identified == ZR_TIMEOUT && answeredOnOpen)
            identified = zr_identify(handle, &raw);
        qarn::timing::detail::check(identified, "identify", handle);
        const qarn::timing::Identity identity = qarn::timing::Identity::from_c(raw);
        deviceIdentity = QString::fromStdString(identity.id);
        deviceSerial = QString::fromStdString(identity.serial).trimmed();
        clockControlAvailable = true;

        // The instrument keeps its own values for a setting it refuses; the
        // user is told after the open (below), never inside it.
        try {
            const auto codes = thresholdDacCodes(thresholdsV);
            qarn::timing::detail::check(zr_set_dac_codes(handle, codes.data()), "set_dac_codes", handle);
        } catch (...) {
            notApplied << tr("thresholds");
        }
        if (deadTimesApplied) {
            try {
                int64_t ps[4];
                int64_t appliedPs[4] = {};
                for (int i = 0; i < 4; ++i)
                    ps[i] = std::llround(deadTimesNs[i] * 1000.0);
                if (zr_set_input_dead_times(handle, ps, appliedPs) == ZR_OK) {
                    for (int i = 0; i < 4; ++i)
                        deadTimesNs[i] = static_cast<double>(appliedPs[i]) / 1000.0;
                } else {
                    notApplied << tr("dead times");
                }
            } catch (...) {
                notApplied << tr("dead times");
            }
        }
        try {
            qarn::timing::detail::check(zr_set_tdl_active_masks(handle, tdlMasks.data()), "set_tdl_active_masks",
                                        handle);
        } catch (...) {
            notApplied << tr("delay-line masks");
        }

        loaded = loadCalibrationFile(&loadError);
        const QString savedPath = calibrationFilePath();
        present = loaded || (!savedPath.isEmpty() && QFileInfo::exists(savedPath));
        if (loaded)
            applied = applyCalibrationHeld(false, false, &report);  // nothing else holds the new device
        calibrationApplied = applied || !isIdentityTable(device->luts[0]);
    } catch (const std::exception& e) {
        device.reset();
        deviceIdentity = QString();
        deviceSerial = QString();
        calibrationApplied = false;
        emit openFailed(QString::fromUtf8(e.what()));
        return;
    }

    emit opened(deviceIdentity);
    if (!notApplied.isEmpty()) {
        const QString text =
            tr("The instrument did not accept these input settings, so it uses its own values: %1. Apply them "
               "again in the input settings.")
                .arg(notApplied.join(QStringLiteral(", ")));
        postToGui([this, text] { emit captureError(text); });
    }
    if (applied) {
        emit calibrationLoaded(deviceSerial);
        if (!skipCalibrationOnConnect) {
            // The upload task sets the reference clock when it is done.
            uploadCalibrationFileAsync(calibrationFilePath());
            return;
        }
    } else if (loaded) {
        emit calibrationRestoreFailed(deviceSerial,
                                      report.isEmpty() ? tr("Saved calibration could not be applied.") : report);
    } else if (present) {
        // A damaged, cut or foreign file is no missing calibration: the
        // user is told why it was not taken.
        emit calibrationRestoreFailed(deviceSerial,
                                      tr("Saved calibration could not be applied.") + QLatin1Char(' ') + loadError);
    } else {
        emit calibrationMissing(deviceSerial);
    }

    // After the signals above have been handled. A capture or calibration
    // started meanwhile owns the handle and sets the clock itself.
    QTimer::singleShot(0, this, [this] {
        if (!device || capturing.load() || calibrating.load())
            return;
        try {
            trySetReferenceClock(referenceClockSource, referenceSignal);
        } catch (...) {
            // Refused clock commands are reported by trySetReferenceClock;
            // nothing else of the set-up concerns the open.
        }
    });
}

}  // namespace qarn::zandrel::gui
