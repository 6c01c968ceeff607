// Reference clock control: the user's source and output signal applied on
// open, on request and before every capture or measurement, and the state
// reported as UiClockStatus. An image without clock control (a clock command
// answered -3, -4 or -7) is tolerated: control is marked unavailable until
// the next open and the instrument runs on its internal clock.
#include "DeviceController.hpp"

#include <QDebug>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qarn::zandrel::gui {

namespace {

using qarn::timing::ReferenceClockSource;
using qarn::timing::ReferenceClockStatus;

// Used when seams.clockLockTimeout is zero or negative. With a 100 ms sleep before each poll, at
// most 25 polls fit into the 2500 ms.
constexpr auto kLockTimeout = std::chrono::milliseconds(2500);
constexpr auto kLockPoll = std::chrono::milliseconds(100);

// Statuses read as "this image has no clock control" when a clock command returns them. Callers
// then clear clockControlAvailable and carry on; any other failure is treated as a real error.
bool withoutClockControl(int32_t status)
{
    return status == ZR_TIMEOUT || status == ZR_PROTOCOL_ERROR || status == ZR_UNSUPPORTED;
}

QString unavailableOnImage() { return DeviceController::tr("Clock control is unavailable on this device image."); }

}  // namespace

UiClockStatus DeviceController::makeClockStatus(const ReferenceClockStatus& status, bool available,
                                                const QString& message) const
{
    UiClockStatus out;
    // Taken from the controller, not from the status, so a receiver can tell a closed device from
    // an open one without clock control.
    out.deviceOpen = device != nullptr;
    out.clockControlAvailable = available;
    out.requested = static_cast<quint32>(status.requested);
    out.active = static_cast<quint32>(status.active);
    out.signal = static_cast<quint32>(status.signal);
    out.externalPresent = status.external_present;
    out.externalLocked = status.external_locked;
    out.ppsPresent = status.pps_present;
    out.fallback = status.fallback;
    out.missingWarning = status.missing_warning;
    out.raw = status.raw;
    out.message = message;
    return out;
}

// Pairs the stored source and signal with an active source of internal, so the user's choice stays
// visible while it is not in force. The remaining fields keep the defaults of
// ReferenceClockStatus.
UiClockStatus DeviceController::unavailableClockStatus(const QString& message) const
{
    ReferenceClockStatus status;
    status.requested = referenceClockSource;
    status.active = ReferenceClockSource::internal;
    status.signal = referenceSignal;
    return makeClockStatus(status, false, message);
}

void DeviceController::emitClockUnavailable(const QString& message)
{
    emit clockStatusChanged(unavailableClockStatus(message));
}

// Returns true once the instrument accepted the setting and false when there is no device or no
// clock control; both outcomes emit a status. Other library errors are thrown, and the caller must
// catch them.
bool DeviceController::trySetReferenceClock(ReferenceClockSource source, qarn::timing::ReferenceSignal signal)
{
    if (!device) {
        emitClockUnavailable(QString());
        return false;
    }
    // Once the flag is cleared, no further clock command is sent from here.
    if (!clockControlAvailable) {
        emitClockUnavailable(unavailableOnImage());
        return false;
    }
    try {
        zr_ref_clock_status raw{};
        qarn::timing::detail::check(zr_set_reference_clock(device->handle, static_cast<zr_ref_clock_source>(source),
                                                           static_cast<zr_ref_signal>(signal), &raw),
                                    "set_reference_clock", device->handle);
        // The set command fills raw itself, so the new state is reported without a second query.
        emit clockStatusChanged(makeClockStatus(ReferenceClockStatus::from_c(raw), true, QString()));
        return true;
    } catch (const qarn::timing::Error& e) {
        if (!withoutClockControl(e.status))
            throw;
        clockControlAvailable = false;
        const QString message = QString::fromUtf8(e.what());
        qInfo().noquote() << "Reference clock control unavailable on this FPGA image; using fixed internal clock path:"
                          << message;
        emitClockUnavailable(message);
        return false;
    }
}

bool DeviceController::applyReferenceClockConfig(ReferenceClockSource source, qarn::timing::ReferenceSignal signal,
                                                 QString* error)
{
    // Stored before any check, so a choice made with no device open, or refused below, is still
    // what the next ensureReferenceClockReadyForMeasurement sends.
    referenceClockSource = source;
    referenceSignal = signal;
    if (!device) {
        emitClockUnavailable(QString());
        if (error)
            error->clear();
        return true;
    }
    // A running task uses the same device handle on its own thread, so no clock command may be
    // sent beside it.
    if (capturing.load() || calibrating.load()) {
        if (error)
            *error = tr("Stop the current capture or calibration before changing clock settings.");
        return false;
    }
    bool ok = false;
    try {
        ok = trySetReferenceClock(referenceClockSource, referenceSignal);
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        if (error)
            *error = message;
        emit captureError(message);
        return false;
    }
    if (ok) {
        if (error)
            error->clear();
        return true;
    }
    // The device is open here, so false can only mean missing clock control. The caller gets the
    // general text, while a library message, if there was one, went out with the status.
    if (error)
        *error = unavailableOnImage();
    return false;
}

void DeviceController::refreshClockStatus()
{
    if (!device) {
        emitClockUnavailable(QString());
        return;
    }
    // Returns without emitting, so receivers keep the last status they were given.
    if (capturing.load() || calibrating.load())
        return;
    if (!clockControlAvailable) {
        emitClockUnavailable(unavailableOnImage());
        return;
    }
    try {
        zr_ref_clock_status raw{};
        qarn::timing::detail::check(zr_get_reference_clock_status(device->handle, &raw), "reference_clock_status",
                                    device->handle);
        emit clockStatusChanged(makeClockStatus(ReferenceClockStatus::from_c(raw), true, QString()));
    } catch (const qarn::timing::Error& e) {
        // Only these statuses clear the flag. After another error the emitted status says
        // unavailable, yet the next refresh queries the instrument again.
        if (withoutClockControl(e.status))
            clockControlAvailable = false;
        emitClockUnavailable(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        emitClockUnavailable(QString::fromUtf8(e.what()));
    }
}

void DeviceController::ensureReferenceClockReadyForMeasurement()
{
    // On the task's thread: the records reach the windows through the
    // GUI-thread mailbox, in order with the task's other hand-backs.
    const auto post = [this](const UiClockStatus& status) {
        // The status is captured by value because the posted call may run after this function has
        // returned.
        postToGui([this, status] { emit clockStatusChanged(status); });
    };
    if (!device || !clockControlAvailable)
        return;
    zr_device* handle = device->handle;
    ReferenceClockStatus last;
    try {
        zr_ref_clock_status raw{};
        qarn::timing::detail::check(zr_set_reference_clock(handle, static_cast<zr_ref_clock_source>(referenceClockSource),
                                                           static_cast<zr_ref_signal>(referenceSignal), &raw),
                                    "set_reference_clock", handle);
        last = ReferenceClockStatus::from_c(raw);
        post(makeClockStatus(last, true, QString()));
    } catch (const qarn::timing::Error& e) {
        // Other errors leave through the task, so the measurement does not start on a clock
        // setting that failed.
        if (!withoutClockControl(e.status))
            throw;
        clockControlAvailable = false;
        post(unavailableClockStatus(QString::fromUtf8(e.what())));
        return;
    }
    // Only an external source has a lock to wait for.
    if (referenceClockSource != ReferenceClockSource::external)
        return;

    const auto timeout = seams.clockLockTimeout.count() > 0 ? seams.clockLockTimeout : kLockTimeout;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts as ZR_OK so the first pass judges the status returned by the set command: an
    // instrument already locked returns without sleeping.
    zr_status polled = ZR_OK;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // An instrument that stopped answering is no clock that did not lock.
            qarn::timing::detail::check(polled, "reference_clock_status", handle);
            throw std::runtime_error("External 10 MHz reference is selected, but the device is not locked to CLKIN.");
        }
        // A signal at the input is not enough: the instrument must also run on it, be locked to it
        // and not have fallen back.
        if (polled == ZR_OK && last.active == ReferenceClockSource::external && last.external_present &&
            last.external_locked && !last.fallback)
            return;
        std::this_thread::sleep_for(kLockPoll);
        zr_ref_clock_status raw{};
        polled = zr_get_reference_clock_status(handle, &raw);
        // A status a busy machine delivered after its wait: the next poll
        // asks again while the deadline lasts.
        if (polled == ZR_TIMEOUT)
            continue;
        // Any failure other than a timeout ends the wait at once, including the two that the set
        // command above tolerates.
        qarn::timing::detail::check(polled, "reference_clock_status", handle);
        last = ReferenceClockStatus::from_c(raw);
        // Each answered poll is posted, so receivers can follow the lock while the task waits.
        post(makeClockStatus(last, true, QString()));
    }
}

}  // namespace qarn::zandrel::gui
