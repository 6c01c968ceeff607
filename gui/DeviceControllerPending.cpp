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

}  // namespace qarn::zandrel::gui
