// Calibration from the main window, the developer settings, the network
// relay dialog and the split view.

#include "MainWindow.hpp"

namespace qarn::zandrel::gui {

// ---- filled with the calibration, developer and relay dialogs -----------

void MainWindow::onCalibrate() {}

void MainWindow::onCalibrationStarted() {}

void MainWindow::onCalibrationFinished(bool ok, QString message)
{
    Q_UNUSED(ok);
    Q_UNUSED(message);
}

void MainWindow::onCalibrationProgress(int percent, const QString& phase)
{
    Q_UNUSED(percent);
    Q_UNUSED(phase);
}

void MainWindow::onCalibrationUploadProgress(int percent)
{
    Q_UNUSED(percent);
}

void MainWindow::onCalibrationUploadStarted(const QString& path)
{
    Q_UNUSED(path);
}

void MainWindow::onCalibrationUploadFinished(bool ok, const QString& message)
{
    Q_UNUSED(ok);
    Q_UNUSED(message);
}

void MainWindow::onCalibrationLoaded(const QString& serial)
{
    Q_UNUSED(serial);
}

void MainWindow::onCalibrationMissing(const QString& serial)
{
    Q_UNUSED(serial);
}

void MainWindow::onCalibrationRestoreFailed(const QString& serial, const QString& message)
{
    Q_UNUSED(serial);
    Q_UNUSED(message);
}

void MainWindow::onNetworkRelay() {}

void MainWindow::onDeveloperSettings() {}

}  // namespace qarn::zandrel::gui
