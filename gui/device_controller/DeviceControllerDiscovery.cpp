// Device scans and USB port cycles: the setup page's list of instruments and
// its reset of one FTDI module. The two jobs exclude each other; a scan asked
// for while either runs is remembered and run 250 ms after it ends, and a
// successful cycle is followed by a scan 1500 ms later, once the module has
// come back.
#include "DeviceController.hpp"

#include <qarn/timing/device_discovery.hpp>
#include <qarn/timing/ftdi_setup.hpp>

#include <QTimer>

#include <cstring>
#include <exception>

namespace qarn::zandrel::gui {

namespace {

constexpr int kRescanDelayMs = 250;
constexpr int kRescanAfterCycleMs = 1500;
constexpr size_t kSummaryBytes = 512;

QString summaryText(const char* buffer)
{
    return QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, kSummaryBytes)));
}

QString utf8Trimmed(const std::string& text) { return QString::fromStdString(text).trimmed(); }

UiDiscoveredDevice toUiDevice(const qarn::timing::DiscoveredDevice& entry)
{
    const QString id = utf8Trimmed(entry.identity.id);
    const QString mfg = utf8Trimmed(entry.identity.mfg);
    const QString cls = utf8Trimmed(entry.identity.device_class);
    const QString ser = utf8Trimmed(entry.identity.serial);
    QString product = DeviceController::tr("QARN timing");
    if (!mfg.isEmpty() || !cls.isEmpty())
        product = QStringLiteral("%1 %2").arg(mfg, cls).trimmed();
    UiDiscoveredDevice out;
    out.port = QString::fromStdString(entry.port);
    out.identity = id;
    if (!ser.isEmpty())
        out.label = DeviceController::tr("%1  %2").arg(product, ser);
    else if (!id.isEmpty())
        out.label = id;
    else
        out.label = product;
    return out;
}

}  // namespace

void DeviceController::discoverDevices()
{
    if (closing)
        return;
    if (usbCycling || scanning) {
        rescanPending = true;
        return;
    }
    // With both flags clear a task still running has handed back its result
    // and is at its last step: wait for it rather than defer, since nothing
    // would come back to start the deferred scan.
    waitForTask(TaskKind::usbCycle);
    const bool runEepromSetup = !skipEepromSetup;
    scanning = true;
    skipEepromSetup = false;
    emit discoveryStarted();

    startTask(TaskKind::discovery, [this, runEepromSetup] {
        QList<UiDiscoveredDevice> devices;
        QString message;
        try {
            QStringList notes;
            if (runEepromSetup) {
                QString summary;
                if (seams.eepromSetup) {
                    summary = QString::fromStdString(seams.eepromSetup());
                } else {
                    char buffer[kSummaryBytes] = {};
                    qarn::timing::ensure_ftdi_fifo_eeprom_summary(buffer, sizeof buffer);
                    summary = summaryText(buffer);
                }
                if (!summary.isEmpty())
                    notes << summary;
            }
            const std::vector<qarn::timing::DiscoveredDevice> entries =
                seams.discover ? seams.discover() : qarn::timing::Device::discover();
            int customerUsb = 0;
            for (const auto& entry : entries) {
                devices.push_back(toUiDevice(entry));
                if (devices.back().port.startsWith(QLatin1String("ftdi://"), Qt::CaseInsensitive))
                    ++customerUsb;
            }
            message = customerUsb != 0 ? tr("Found %n customer USB device(s).", nullptr, customerUsb)
                                       : tr("No customer USB device was detected.");
            if (!notes.isEmpty())
                message = notes.join(QLatin1Char(' ')) + QLatin1Char(' ') + message;
        } catch (const std::exception& e) {
            devices.clear();
            message = QString::fromUtf8(e.what());
        }
        postToGui([this, devices, message] { onScanFinished(devices, message); });
    });
}

void DeviceController::onScanFinished(const QList<UiDiscoveredDevice>& devices, const QString& message)
{
    scanning = false;
    emit devicesDiscovered(devices, message);
    if (rescanPending && !usbCycling) {
        rescanPending = false;
        QTimer::singleShot(kRescanDelayMs, this, &DeviceController::discoverDevices);
    }
}

void DeviceController::cycleUsbDevice(const QString& port)
{
    if (closing)
        return;
    if (usbCycling) {
        emit usbCycleFinished(false, tr("A USB reset is already in progress."));
        return;
    }
    if (scanning) {
        rescanPending = true;
        emit usbCycleFinished(false, tr("Wait for the current device scan to finish before resetting USB."));
        return;
    }
    if (device) {
        emit usbCycleFinished(false, tr("Close the current device before resetting a USB interface."));
        return;
    }
    const QString p = port.trimmed();
    if (p.isEmpty()) {
        emit usbCycleFinished(false, tr("Select a customer USB device first."));
        return;
    }
    // As in discoverDevices: a scan whose flag is clear is at its last step.
    waitForTask(TaskKind::discovery);
    usbCycling = true;
    rescanPending = false;
    emit usbCycleStarted();

    const QByteArray selector = p.toUtf8();
    startTask(TaskKind::usbCycle, [this, selector] {
        char buffer[kSummaryBytes] = {};
        const bool ok = qarn::timing::cycle_ftdi_usb_device_summary(selector.constData(), buffer, sizeof buffer);
        QString message = summaryText(buffer);
        if (message.isEmpty())
            message = ok ? tr("USB reset completed.") : tr("USB reset failed.");
        postToGui([this, ok, message] { onUsbCycleFinished(ok, message); });
    });
}

void DeviceController::onUsbCycleFinished(bool ok, const QString& message)
{
    usbCycling = false;
    emit usbCycleFinished(ok, message);
    if (ok) {
        skipEepromSetup = true;
        QTimer::singleShot(kRescanAfterCycleMs, this, &DeviceController::discoverDevices);
    } else if (rescanPending) {
        rescanPending = false;
        QTimer::singleShot(kRescanDelayMs, this, &DeviceController::discoverDevices);
    }
}

}  // namespace qarn::zandrel::gui
