// Operations whose behaviour is not built yet. Each refuses the way an
// operation refuses without an open instrument, so the windows can already
// be wired to the whole surface. They leave this file as they are built.
#include "DeviceController.hpp"

namespace qarn::zandrel::gui {

namespace {

QString notOpenText() { return DeviceController::tr("Device is not open"); }

bool refuse(QString* error)
{
    if (error)
        *error = notOpenText();
    return false;
}

}  // namespace

// ---- Opening ---------------------------------------------------------------

void DeviceController::openPort(const QString& port)
{
    (void)port;
    emit openFailed(notOpenText());
}

void DeviceController::openFirst() { emit openFailed(notOpenText()); }

// ---- Reference clock -------------------------------------------------------

UiClockStatus DeviceController::makeClockStatus(const qarn::timing::ReferenceClockStatus& status, bool available,
                                                const QString& message) const
{
    UiClockStatus out;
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

void DeviceController::emitClockUnavailable(const QString& message)
{
    (void)message;
    emit clockStatusChanged(UiClockStatus{});
}

bool DeviceController::trySetReferenceClock(qarn::timing::ReferenceClockSource source,
                                            qarn::timing::ReferenceSignal signal)
{
    (void)source;
    (void)signal;
    return false;
}

bool DeviceController::applyReferenceClockConfig(qarn::timing::ReferenceClockSource source,
                                                 qarn::timing::ReferenceSignal signal, QString* error)
{
    referenceClockSource = source;
    referenceSignal = signal;
    return refuse(error);
}

void DeviceController::refreshClockStatus() {}

void DeviceController::ensureReferenceClockReadyForMeasurement() {}

// ---- Input settings --------------------------------------------------------

bool DeviceController::setThresholds(const std::array<double, 4>& volts, QString* error)
{
    (void)volts;
    return refuse(error);
}

bool DeviceController::setInputDeadTimesNs(const std::array<double, 4>& ns, std::array<double, 4>* applied,
                                           QString* error)
{
    (void)ns;
    (void)applied;
    return refuse(error);
}

bool DeviceController::setInputDeadTimeNs(double ns, double* applied, QString* error)
{
    (void)ns;
    (void)applied;
    return refuse(error);
}

bool DeviceController::setTdlMasks(const std::array<quint8, 4>& masks, QString* error)
{
    (void)masks;
    return refuse(error);
}

// ---- Calibration -----------------------------------------------------------

void DeviceController::runCalibration(std::size_t total_tags, std::size_t freq_steps, double base_freq_hz)
{
    (void)total_tags;
    (void)freq_steps;
    (void)base_freq_hz;
    emit calibrationFinished(false, notOpenText());
}

void DeviceController::cancelCalibration() { calCancel.store(true); }

QList<UiCalChannelStat> DeviceController::calibrationStats() const { return calStats; }

void DeviceController::armCalSource(bool enable, double hz)
{
    (void)enable;
    (void)hz;
}

void DeviceController::disarmCalSource() {}

const qarn::timing::FineLut* DeviceController::hostTable(int input) const
{
    (void)input;
    return nullptr;
}

bool DeviceController::applyCalibration(bool upload, bool store, QString* report)
{
    (void)upload;
    (void)store;
    return refuse(report);
}

bool DeviceController::saveCalibrationFile(QString* error) { return refuse(error); }

bool DeviceController::loadCalibrationFile() { return false; }

bool DeviceController::loadCalibrationFileFromPath(const QString& path, QString* error)
{
    (void)path;
    return refuse(error);
}

qarn::timing::FineCalibration DeviceController::currentCalibration() const { return {}; }

QString DeviceController::calibrationFilePath() const { return {}; }

void DeviceController::uploadCalibrationFileAsync(const QString& path)
{
    (void)path;
    emit calibrationUploadFinished(false, notOpenText());
}

void DeviceController::uploadCalibrationFile(const QString& path) { uploadCalibrationFileAsync(path); }

void DeviceController::uploadSavedCalibration() { uploadCalibrationFileAsync(calibrationFilePath()); }

bool DeviceController::uploadCalibrationViaPublicApi(const QString& path, QString* error)
{
    (void)path;
    return refuse(error);
}

// ---- Measurements and captures ---------------------------------------------

void DeviceController::startCounterMeasurements(double periodSeconds, bool internalSource, double internalRateHz)
{
    (void)periodSeconds;
    (void)internalSource;
    (void)internalRateHz;
    emit captureError(notOpenText());
}

void DeviceController::startCoincidenceMeasurements(const UiCoincidenceConfig& config, bool internalSource,
                                                    double internalRateHz)
{
    (void)config;
    (void)internalSource;
    (void)internalRateHz;
    emit captureError(notOpenText());
}

void DeviceController::startCoincidenceTagMeasurements(const QString& signalMode, double internalRateHz,
                                                       int batchTags, const UiCoincidenceConfig& config)
{
    (void)signalMode;
    (void)internalRateHz;
    (void)batchTags;
    (void)config;
    emit captureError(notOpenText());
}

// ---- Network relay ---------------------------------------------------------

bool DeviceController::setRelayServerEnabled(bool enabled, quint16 streamPort, quint16 statusPort, QString* error)
{
    (void)enabled;
    (void)streamPort;
    (void)statusPort;
    return refuse(error);
}

RelayServerStats DeviceController::relayServerStats() const
{
    return relayServer ? relayServer->stats() : RelayServerStats{};
}

void DeviceController::openRelay(const QString& host, quint16 streamPort, quint16 statusPort)
{
    (void)host;
    (void)streamPort;
    (void)statusPort;
    emit openFailed(notOpenText());
}

}  // namespace qarn::zandrel::gui
