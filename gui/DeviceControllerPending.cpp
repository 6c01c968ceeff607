// Operations whose behaviour is not built yet. Each refuses the way an
// operation refuses without an open instrument, so the windows can already
// be wired to the whole surface. They leave this file as they are built.
#include "DeviceController.hpp"

namespace qarn::zandrel::gui {

namespace {

QString notOpenText() { return DeviceController::tr("Device is not open"); }

}  // namespace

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
