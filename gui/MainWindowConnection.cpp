// Opening and closing a source from the main window, and the clock and
// input settings of an open instrument.

#include "MainWindow.hpp"

#include "DeviceController.hpp"
#include "SetupPage.hpp"

namespace qarn::zandrel::gui {

void MainWindow::onUsbCycleFinished(bool ok, const QString& message)
{
    setupPage->setUsbCycleFinished(ok, message);
}

// ---- filled with the device connection ----------------------------------

void MainWindow::onConnectRequested(const QString& port)
{
    Q_UNUSED(port);
}

void MainWindow::onRelayConnectRequested(const QString& host, ushort streamPort, ushort statusPort)
{
    Q_UNUSED(host);
    Q_UNUSED(streamPort);
    Q_UNUSED(statusPort);
}

void MainWindow::onDeviceOpened(QString identity)
{
    Q_UNUSED(identity);
}

void MainWindow::onDeviceOpenFailed(QString message)
{
    Q_UNUSED(message);
}

void MainWindow::onDeviceClosed() {}

void MainWindow::onCloseDevice() {}

void MainWindow::loadReferenceClockSettings() {}

void MainWindow::onClockSettings() {}

void MainWindow::onClockStatusChanged(UiClockStatus status)
{
    Q_UNUSED(status);
}

void MainWindow::onInputSettings() {}

}  // namespace qarn::zandrel::gui
