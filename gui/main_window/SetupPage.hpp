#pragma once
// The first page of the main window: lists the instruments a scan found,
// names a unit, asks to connect to it or to reset its USB port, or to
// connect to another instance's network relay. It never calls the device
// controller: its requests are signals, and the scan and USB-cycle results
// come back through its public slots. Some per-user choices live in the
// settings store. GUI thread only.

#include <QList>
#include <QString>
#include <QWidget>

#include "UiRecords.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qarn::zandrel::gui {

// Settings key of a unit's user name: "setup/deviceNames/" followed by the
// identity text (or the port when the identity is blank) with every
// character that is not a letter or digit replaced by one "_".
QString deviceNameKey(const UiDiscoveredDevice& device);
// The name saved under `key`, trimmed; empty for an empty key or none saved.
QString savedDeviceName(const QString& key);

class SetupPage : public QWidget {
    Q_OBJECT

public:
    explicit SetupPage(QWidget* parent = nullptr);

    // True when the saved calibration is not to be uploaded on connect.
    bool skipCalibrationOnConnect() const;
    // Stores the trimmed port as the last one connected to; a blank port is
    // ignored.
    void rememberConnectedPort(QString port);

signals:
    void refreshRequested();
    void connectRequested(QString port);
    void relayConnectRequested(QString host, ushort streamPort, ushort statusPort);
    void usbCycleRequested(QString port);

public slots:
    void setScanning();
    void setDevices(QList<qarn::zandrel::gui::UiDiscoveredDevice> devices, QString message);
    void setStatus(QString message);
    void setUsbCycleStarted();
    void setUsbCycleFinished(bool ok, QString message);

private slots:
    void onConnect();
    void onConnectRelay();
    void onUsbCycle();
    void showAdvancedSetup();
    void onSaveDeviceName();

private:
    QString selectedPort() const;
    QString selectedDeviceNameKey() const;
    void updateNameEditor();

    QComboBox* deviceCombo = nullptr;
    QLineEdit* nameEdit = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* usbResetButton = nullptr;
    QPushButton* saveNameButton = nullptr;
    QCheckBox* uploadCalibrationCheck = nullptr;
    QLabel* statusLabel = nullptr;
};

}  // namespace qarn::zandrel::gui
