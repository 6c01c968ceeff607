/*
 * Builds the start page and turns clicks into signals that carry a port or a relay address, after
 * checking that there is something to act on. The device list is the shared state: each entry
 * holds its port, name key and plain label as item data, and the handlers read the selection from
 * there, not from the visible text. A scan runs from setScanning to setDevices and a USB reset
 * from setUsbCycleStarted to setUsbCycleFinished; the first call of each pair locks the controls
 * and the second releases them, so the owner must make both.
 */
#include "SetupPage.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "HeroBanner.hpp"

namespace qarn::zandrel::gui {

namespace {

// Item data of every device entry; placeholders carry an empty port and no
// key, so that every operation needing a selection sees none.
constexpr int kPortRole = Qt::UserRole;
constexpr int kNameKeyRole = Qt::UserRole + 1;
// The label without the user's name, kept so that a rename can rebuild the entry text.
constexpr int kLabelRole = Qt::UserRole + 2;

const char* const kLastDevicePortKey = "setup/lastDevicePort";
const char* const kUploadCalibrationKey = "setup/uploadCalibrationOnConnect";
// Older key of the opposite sense; read only while the one above is absent.
const char* const kSkipCalibrationKey = "setup/skipCalibrationOnConnect";
const char* const kRelayHostKey = "relay/lastHost";
// The network relay dialog of the main window uses these two port keys as well, with the same
// defaults; changing a key or default here alone would make the two dialogs disagree.
const char* const kRelayStreamPortKey = "relay/streamPort";
const char* const kRelayStatusPortKey = "relay/statusPort";
constexpr int kDefaultRelayStreamPort = 7355;
constexpr int kDefaultRelayStatusPort = 7356;

// Only USB FIFO instruments are offered here; serial-port ones are not.
bool isUsbFifoPort(const QString& port) {
    return port.startsWith(QStringLiteral("ftdi://"), Qt::CaseInsensitive);
}

QString entryText(const QString& name, const QString& label) {
    if (name.isEmpty()) return label;
    // The name "Lab A" with the label "Unit 1" gives "Lab A  (Unit 1)". Both texts go into one arg
    // call, so a "%2" typed into a name is not taken for a placeholder, as it would be with two
    // chained calls.
    return QStringLiteral("%1  (%2)").arg(name, label);
}

QPushButton* makeButton(const QString& text, const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // A null objectName leaves the button without one.
    if (objectName) button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

}  // namespace

// The identity is preferred to the port so that a name can follow its unit to another port. The
// identity "FT 12//A" becomes "FT_12__A", then "FT_12_A", and the key is
// "setup/deviceNames/FT_12_A". Changing these rules would cut units off from names already saved.
QString deviceNameKey(const UiDiscoveredDevice& device) {
    QString source = device.identity.trimmed();
    if (source.isEmpty()) source = device.port.trimmed();

    QString suffix;
    suffix.reserve(source.size());
    for (const QChar c : source) {
        const char16_t u = c.unicode();
        const bool asciiKept = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
        // Letters and digits beyond ASCII are kept. A character stored as a surrogate pair is seen
        // as two halves, neither of them a letter, so it is replaced.
        const bool otherKept = u >= 128 && c.isLetterOrNumber();
        // A run of replaced characters leaves several underscores. One replace pass turns four
        // into two, which is why the step below repeats until no pair is left.
        suffix.append(asciiKept || otherKept ? c : QChar(u'_'));
    }
    while (suffix.contains(QStringLiteral("__"))) suffix.replace(QStringLiteral("__"), QStringLiteral("_"));
    // Reached when identity and port are both blank. Entries of the device list do not get here,
    // as setDevices skips ports without the ftdi scheme.
    if (suffix.isEmpty()) suffix = QStringLiteral("unknown");
    return QStringLiteral("setup/deviceNames/") + suffix;
}

QString savedDeviceName(const QString& key) {
    if (key.isEmpty()) return {};
    return QSettings().value(key).toString().trimmed();
}

SetupPage::SetupPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 36, 40, 36);
    layout->setSpacing(18);

    const QString version = QCoreApplication::applicationVersion().trimmed();
    const QString subtitle =
        version.isEmpty() ? tr("Counting, coincidences, and live time-tag correlation")
                          : tr("Counting, coincidences, and live time-tag correlation - Version %1").arg(version);
    layout->addWidget(new HeroBanner(QStringLiteral("qarn.timing"), subtitle, this));

    auto* intro = new QGroupBox(tr("Intro screen"), this);
    auto* grid = new QGridLayout(intro);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);

    deviceCombo = new QComboBox(intro);
    deviceCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    nameEdit = new QLineEdit(intro);
    nameEdit->setPlaceholderText(tr("Optional name for this unit"));
    refreshButton = makeButton(tr("Refresh"), "IntroActionButton", intro);
    connectButton = makeButton(tr("Connect"), "PrimaryButton", intro);
    connectButton->setDefault(true);
    usbResetButton = makeButton(tr("USB reset selected"), "IntroActionButton", intro);
    usbResetButton->setToolTip(
        tr("Recovery action: disconnect/reconnect the selected FTDI USB device. Close other GUI/script sessions "
           "using that device first."));
    saveNameButton = makeButton(tr("Save name"), nullptr, intro);
    uploadCalibrationCheck = new QCheckBox(tr("Upload saved calibration on connect"), intro);
    uploadCalibrationCheck->setToolTip(
        tr("When checked, the GUI loads the saved per-device calibration file and uploads its LUTs and offsets to "
           "the FPGA after connecting. If no file exists, the device opens immediately and shows a calibration "
           "warning."));

    grid->addWidget(new QLabel(tr("Detected device"), intro), 0, 0);
    grid->addWidget(deviceCombo, 0, 1, 1, 3);
    grid->addWidget(new QLabel(tr("Device name"), intro), 1, 0);
    grid->addWidget(nameEdit, 1, 1, 1, 2);
    grid->addWidget(saveNameButton, 1, 3);
    grid->addWidget(connectButton, 2, 1);
    grid->addWidget(usbResetButton, 2, 2);
    grid->addWidget(refreshButton, 2, 3);
    grid->addWidget(uploadCalibrationCheck, 3, 0, 1, 4);
    layout->addWidget(intro);

    auto* actions = new QHBoxLayout;
    QPushButton* relayButton = makeButton(tr("Connect relay..."), "IntroActionButton", this);
    QPushButton* advancedButton = makeButton(tr("Advanced setup..."), nullptr, this);
    actions->addWidget(relayButton);
    actions->addStretch();
    actions->addWidget(advancedButton);
    layout->addLayout(actions);

    layout->addStretch(1);
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("Muted"));
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setWordWrap(true);
    // The status line carries texts from outside the program (the scan
    // summary holds the FTDI library's and the modules' texts): never markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setText(tr("Ready to scan."));
    layout->addWidget(statusLabel);

    // The empty text lands in kPortRole, which is Qt::UserRole, the role addItem fills. With no
    // name key either, connect, reset and save see no selection until a scan has filled the list.
    deviceCombo->addItem(tr("No scan has run yet"), QString());

    {
        const QSettings settings;
        // The newer key wins when present. Otherwise the older one is inverted: stored as true it
        // gives an unchecked box, and with neither key stored the box is checked.
        const bool upload = settings.contains(QLatin1String(kUploadCalibrationKey))
                                ? settings.value(QLatin1String(kUploadCalibrationKey), true).toBool()
                                : !settings.value(QLatin1String(kSkipCalibrationKey), false).toBool();
        uploadCalibrationCheck->setChecked(upload);
    }

    // Signals are connected after the first entry and the check box state are set, so building the
    // page neither writes settings nor runs updateNameEditor. The refresh click is passed straight
    // on; the page shows no scan until setScanning is called.
    connect(refreshButton, &QPushButton::clicked, this, &SetupPage::refreshRequested);
    connect(connectButton, &QPushButton::clicked, this, &SetupPage::onConnect);
    connect(usbResetButton, &QPushButton::clicked, this, &SetupPage::onUsbCycle);
    connect(saveNameButton, &QPushButton::clicked, this, &SetupPage::onSaveDeviceName);
    connect(nameEdit, &QLineEdit::returnPressed, this, &SetupPage::onSaveDeviceName);
    connect(relayButton, &QPushButton::clicked, this, &SetupPage::onConnectRelay);
    connect(advancedButton, &QPushButton::clicked, this, &SetupPage::showAdvancedSetup);
    // Written on a change, not at start-up, so the older key keeps deciding until the user first
    // toggles the box.
    connect(uploadCalibrationCheck, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(QLatin1String(kUploadCalibrationKey), checked); });
    connect(deviceCombo, &QComboBox::currentIndexChanged, this, [this] { updateNameEditor(); });
}

bool SetupPage::skipCalibrationOnConnect() const { return !uploadCalibrationCheck->isChecked(); }

// onConnect just asks for a connection and stores nothing; the port is reported here by the
// caller, and the next setDevices preselects it.
void SetupPage::rememberConnectedPort(QString port) {
    port = port.trimmed();
    if (port.isEmpty()) return;
    QSettings().setValue(QLatin1String(kLastDevicePortKey), port);
}

// Clearing the list drops the selection, and the placeholder has no port. The buttons stay
// disabled until setDevices, so a scan that fails or finds nothing must end with that call too.
void SetupPage::setScanning() {
    deviceCombo->clear();
    deviceCombo->addItem(tr("Scanning..."), QString());
    deviceCombo->setEnabled(false);
    refreshButton->setEnabled(false);
    connectButton->setEnabled(false);
    usbResetButton->setEnabled(false);
    setStatus(tr("Scanning connected devices..."));
}

void SetupPage::setDevices(QList<UiDiscoveredDevice> devices, QString message) {
    deviceCombo->clear();
    const QString lastPort = QSettings().value(QLatin1String(kLastDevicePortKey)).toString().trimmed();
    // Stays -1 when the last port is not among the entries; the combo box then keeps its first
    // entry, which it selects by itself when an empty list gets an item.
    int selectIndex = -1;
    int listed = 0;
    for (const UiDiscoveredDevice& device : devices) {
        if (!isUsbFifoPort(device.port)) continue;
        const QString key = deviceNameKey(device);
        deviceCombo->addItem(entryText(savedDeviceName(key), device.label));
        const int index = deviceCombo->count() - 1;
        // The data is attached after the entry is added. Adding the first entry already changes
        // the current index, so updateNameEditor runs at a moment when port and key are still
        // missing; the call near the end of this method puts the name field right.
        deviceCombo->setItemData(index, device.port, kPortRole);
        deviceCombo->setItemData(index, key, kNameKeyRole);
        deviceCombo->setItemData(index, device.label, kLabelRole);
        // A later match wins.
        if (!lastPort.isEmpty() && device.port.compare(lastPort, Qt::CaseInsensitive) == 0) selectIndex = index;
        ++listed;
    }
    if (listed > 0) {
        deviceCombo->setEnabled(true);
        if (selectIndex >= 0) deviceCombo->setCurrentIndex(selectIndex);
    } else {
        deviceCombo->addItem(tr("No customer USB device detected"), QString());
        deviceCombo->setEnabled(false);
    }
    refreshButton->setEnabled(true);
    // Enabled even with nothing listed: onConnect then answers with a hint in the status line. The
    // reset button, in contrast, needs a listed device.
    connectButton->setEnabled(true);
    usbResetButton->setEnabled(listed > 0);
    updateNameEditor();
    setStatus(message);
}

void SetupPage::setStatus(QString message) { statusLabel->setText(message); }

// Unlike setScanning this keeps the list, so the selected entry is still there when the reset
// ends.
void SetupPage::setUsbCycleStarted() {
    deviceCombo->setEnabled(false);
    refreshButton->setEnabled(false);
    connectButton->setEnabled(false);
    usbResetButton->setEnabled(false);
    setStatus(tr("Resetting selected USB device..."));
}

void SetupPage::setUsbCycleFinished(bool ok, QString message) {
    // The list and the reset button come back only if the current entry has a port, so a
    // placeholder stays locked. Refresh and connect are released either way, also after a failed
    // reset.
    const bool haveSelection = !selectedPort().isEmpty();
    deviceCombo->setEnabled(haveSelection);
    usbResetButton->setEnabled(haveSelection);
    refreshButton->setEnabled(true);
    connectButton->setEnabled(true);
    // A given message takes precedence; ok matters just for choosing the text when there is none.
    if (!message.isEmpty())
        setStatus(message);
    else
        setStatus(ok ? tr("USB reset completed.") : tr("USB reset failed."));
}

// Locks no controls and learns no result itself; what follows the request reaches the page through
// setStatus.
void SetupPage::onConnect() {
    const QString port = selectedPort();
    if (port.isEmpty()) {
        setStatus(tr("Select a detected device first."));
        return;
    }
    setStatus(tr("Connecting to selected device..."));
    emit connectRequested(port);
}

void SetupPage::onConnectRelay() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Connect network relay"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    auto* hostEdit = new QLineEdit(&dialog);
    auto* streamPort = new QSpinBox(&dialog);
    auto* statusPort = new QSpinBox(&dialog);
    // Set before the stored ports are filled in, since the default maximum of 99 would cut them.
    // The upper limit also makes the casts to ushort below lossless.
    streamPort->setRange(1, 65535);
    statusPort->setRange(1, 65535);
    form->addRow(tr("Host"), hostEdit);
    form->addRow(tr("Stream port"), streamPort);
    form->addRow(tr("Status port"), statusPort);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Open | QDialogButtonBox::Cancel, &dialog);
    // Open has the accept role, so the box's accepted signal fires for it; changing the text does
    // not change the role.
    buttons->button(QDialogButtonBox::Open)->setText(tr("Connect"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    {
        const QSettings settings;
        hostEdit->setText(settings.value(QLatin1String(kRelayHostKey), QString()).toString());
        streamPort->setValue(settings.value(QLatin1String(kRelayStreamPortKey), kDefaultRelayStreamPort).toInt());
        statusPort->setValue(settings.value(QLatin1String(kRelayStatusPortKey), kDefaultRelayStatusPort).toInt());
    }

    if (dialog.exec() != QDialog::Accepted) return;
    const QString host = hostEdit->text().trimmed();
    // A blank host ends here before anything is stored, so the ports typed with it are dropped and
    // the earlier settings stay.
    if (host.isEmpty()) {
        setStatus(tr("Enter a relay host name or IP address."));
        return;
    }
    const auto stream = static_cast<ushort>(streamPort->value());
    const auto status = static_cast<ushort>(statusPort->value());
    {
        // Stored before the attempt, so the address is offered again even if the connection fails.
        QSettings settings;
        settings.setValue(QLatin1String(kRelayHostKey), host);
        settings.setValue(QLatin1String(kRelayStreamPortKey), static_cast<int>(stream));
        settings.setValue(QLatin1String(kRelayStatusPortKey), static_cast<int>(status));
    }
    setStatus(tr("Connecting to network relay..."));
    emit relayConnectRequested(host, stream, status);
}

// Sends the request and leaves the controls as they are; they are locked when the owner calls
// setUsbCycleStarted.
void SetupPage::onUsbCycle() {
    const QString port = selectedPort();
    if (port.isEmpty()) {
        setStatus(tr("Select a detected customer USB device first."));
        return;
    }
    emit usbCycleRequested(port);
}

// Every control in the cluster group is disabled, and nothing is read from the dialog or stored
// when it closes.
void SetupPage::showAdvancedSetup() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Advanced setup"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* cluster = new QGroupBox(tr("Multi-device cluster"), &dialog);
    auto* form = new QFormLayout(cluster);
    form->setSpacing(10);
    auto* role = new QComboBox(cluster);
    role->addItems({tr("Primary"), tr("Secondary"), tr("Reference clock")});
    role->setEnabled(false);
    auto* sync = new QComboBox(cluster);
    sync->addItems({tr("Standalone"), tr("Shared clock"), tr("Common start")});
    sync->setEnabled(false);
    auto* addDevice = new QPushButton(tr("Add device"), cluster);
    addDevice->setEnabled(false);
    auto* note = new QLabel(tr("Multi-device roles are reserved and not yet enabled."), cluster);
    note->setObjectName(QStringLiteral("Muted"));
    note->setWordWrap(true);
    form->addRow(tr("Role"), role);
    form->addRow(tr("Sync"), sync);
    form->addRow(addDevice);
    form->addRow(note);
    layout->addWidget(cluster);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so rejected is the signal to connect; accepted would not fire.
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

void SetupPage::onSaveDeviceName() {
    const QString key = selectedDeviceNameKey();
    // Needed because Return in the name field also leads here, even when the save button is
    // disabled or the entry is a placeholder.
    if (key.isEmpty()) return;
    const QString name = nameEdit->text().trimmed();
    {
        QSettings settings;
        // An empty name removes the key instead of storing a blank, so no empty entries pile up in
        // the settings.
        if (name.isEmpty())
            settings.remove(key);
        else
            settings.setValue(key, name);
    }
    const int index = deviceCombo->currentIndex();
    // Rebuilt from the plain label, not from the visible text, which may already contain the old
    // name. Clearing "Lab A" on "Lab A  (Unit 1)" leaves "Unit 1". The current index does not
    // change, so the name field is not reloaded.
    if (index >= 0) deviceCombo->setItemText(index, entryText(name, deviceCombo->itemData(index, kLabelRole).toString()));
    setStatus(name.isEmpty() ? tr("Device name cleared.") : tr("Device name saved."));
}

// With no current entry the item data is an invalid variant, which converts to an empty string;
// callers need just the one test for empty.
QString SetupPage::selectedPort() const { return deviceCombo->currentData(kPortRole).toString().trimmed(); }

QString SetupPage::selectedDeviceNameKey() const {
    return deviceCombo->currentData(kNameKeyRole).toString().trimmed();
}

// Loads the saved name of the current entry, replacing any text typed but not saved. Both a key
// and a port are required, so the field and its button are disabled for placeholders.
void SetupPage::updateNameEditor() {
    const QString key = selectedDeviceNameKey();
    const bool usable = !key.isEmpty() && !selectedPort().isEmpty();
    // Keeps the field's own signals quiet until this method returns, so filling it in does not
    // look like typing to a listener.
    const QSignalBlocker blocker(nameEdit);
    nameEdit->setEnabled(usable);
    nameEdit->setText(usable ? savedDeviceName(key) : QString());
    saveNameButton->setEnabled(usable);
}

}  // namespace qarn::zandrel::gui
