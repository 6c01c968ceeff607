// Opening and closing a source from the main window, and the clock and
// input settings of an open instrument.

#include "MainWindow.hpp"

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "ReferenceClockSettings.hpp"
#include "SetupPage.hpp"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

const QString kReferenceClockModeKey = QStringLiteral("setup/referenceClockMode");

// Library, relay and instrument texts reach these boxes; Qt would read
// markup in them, so they are shown as plain text.
void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool sourceIsOpen(const DeviceController* controller)
{
    return controller->device != nullptr || controller->relayEndpoint.has_value();
}

}  // namespace

// `open` runs once the close of the open source asked for just before has
// been handled (its `closed` comes at once, or once the source's tasks have
// ended) and the loop has turned. Meanwhile the page says `status`, also
// after the close's handler has worded it as closed. Requests made while the
// close is under way replace each other: the user's last choice is the one
// opened, and no stale open (or its failure box) runs before it.
void MainWindow::openOnceClosed(const QString& status, std::function<void()> open)
{
    setupPage->setStatus(status);
    if (!controller->closePending()) {
        QTimer::singleShot(0, this, std::move(open));
        return;
    }
    openAfterClose = [this, status, open = std::move(open)] {
        setupPage->setStatus(status);
        QTimer::singleShot(0, this, open);
    };
    if (openAfterCloseWaiting)
        return;
    openAfterCloseWaiting = true;
    connect(
        controller, &DeviceController::closed, this,
        [this] {
            openAfterCloseWaiting = false;
            if (auto next = std::exchange(openAfterClose, nullptr))
                next();
        },
        Qt::SingleShotConnection);
}

bool MainWindow::reportClosePending()
{
    if (!controller->closePending())
        return false;
    statusBar()->showMessage(tr("Closing the instrument..."));
    return true;
}

void MainWindow::onUsbCycleFinished(bool ok, const QString& message)
{
    setupPage->setUsbCycleFinished(ok, message);
}

// ---- connecting ----------------------------------------------------------

void MainWindow::openInstrumentPort(const QString& port)
{
    controller->skipCalibrationOnConnect = setupPage->skipCalibrationOnConnect();
    controller->referenceClockSource = normalisedClockSource(referenceClockSource);
    controller->referenceSignal = static_cast<qarn::timing::ReferenceSignal>(referenceSignal);
    // Synchronous: opened or openFailed has been handled when it returns.
    controller->openPort(port);
    if (sourceIsOpen(controller))
        setupPage->rememberConnectedPort(port);
    if (controller->device)
        instrumentPort = port;
}

void MainWindow::onConnectRequested(const QString& port)
{
    const QString trimmed = port.trimmed();
    if (!sourceIsOpen(controller)) {
        openInstrumentPort(trimmed);
        return;
    }
    {
        const QScopedValueRollback<bool> reopening(openFollowsClose, true);
        controller->close();
    }
    reportClosePending();
    // Shown after the close, whose handler words the page as closed: this
    // is what stands there until the open has a result.
    openOnceClosed(tr("Reconnecting selected device..."), [this, trimmed] { openInstrumentPort(trimmed); });
}

void MainWindow::onRelayConnectRequested(const QString& host, ushort streamPort, ushort statusPort)
{
    if (!sourceIsOpen(controller)) {
        controller->openRelay(host, streamPort, statusPort);
        return;
    }
    {
        const QScopedValueRollback<bool> reopening(openFollowsClose, true);
        controller->close();
    }
    reportClosePending();
    // Stands there while the relay is probed.
    openOnceClosed(tr("Connecting to network relay..."),
                   [this, host, streamPort, statusPort] { controller->openRelay(host, streamPort, statusPort); });
}

void MainWindow::onDeviceOpened(QString identity)
{
    openFailureText.clear();
    if (disconnectNotice)
        disconnectNotice->close();
    const bool relay = controller->device == nullptr && controller->relayEndpoint.has_value();

    connectionLabel->setText(identity);
    setWindowTitle(tr("QARN TDC \u2014 %1").arg(identity));

    if (relay)
        setStatusFlag(calUploadFlag, tr("Cal upload: remote source"), QStringLiteral("muted"));
    else if (controller->calibrationApplied)
        setStatusFlag(calUploadFlag, tr("Cal upload: pending"), QStringLiteral("active"));
    else
        setStatusFlag(calUploadFlag, tr("Cal upload: required"), QStringLiteral("warning"));

    acquisitionBusy = false;
    setStatusFlag(acquisitionFlag, tr("Acquisition: idle"), QStringLiteral("muted"));

    pageStack->setCurrentWidget(workspace);
    mainToolBar->hide();
    menuBar()->show();
    statusBar()->showMessage(tr("Device opened"), 2000);

    if (relay) {
        // A relay source has no clock of its own to poll.
        clockPollTimer->stop();
        setStatusFlag(clockLockFlag, tr("Clock lock: remote source"), QStringLiteral("muted"));
        setStatusFlag(clockOutFlag, tr("Clock out: remote source"), QStringLiteral("muted"));
    } else {
        clockPollTimer->start();
        controller->refreshClockStatus();
    }

    // Experiments restored from the configuration stay as they are.
    if (experimentTabs && experimentTabs->count() == 0) {
        if (ExperimentTab* tab = createExperiment(QStringLiteral("Counter")))
            addExperimentTab(tab);
    }
    updateActionStates();
}

void MainWindow::onDeviceOpenFailed(QString message)
{
    openFailureText = message;
    setupPage->setStatus(message);
    showWarning(this, tr("Open failed"), message);
    updateActionStates();
}

void MainWindow::onDeviceClosed()
{
    // The tabs stay, stopped, with their data and settings; a new open
    // finds them ready to start again.
    stopExperimentsForClosedSource();

    connectionLabel->setText(tr("Not connected"));
    setWindowTitle(tr("QARN TDC"));

    const QString muted = QStringLiteral("muted");
    setStatusFlag(calUploadFlag, tr("Cal upload: -"), muted);
    setStatusFlag(clockLockFlag, tr("Clock lock: -"), muted);
    setStatusFlag(clockOutFlag, tr("Clock out: -"), muted);
    acquisitionBusy = false;
    setStatusFlag(acquisitionFlag, tr("Acquisition: idle"), muted);
    acquisitionDetailLabel->setText(tr("idle"));
    // The close stopped the relay server.
    updateRelaySharingFlag();

    // A calibration or upload of the closed source sends no end of its own.
    if (calibrationProgressDialog)
        calibrationProgressDialog->hide();

    clockPollTimer->stop();
    mainToolBar->hide();
    menuBar()->hide();
    pageStack->setCurrentWidget(setupPage);
    // The page lists what is there now: a module pulled or reset while it
    // was open is gone from the list. Not when an open follows at once (a
    // reconnect): the open would wait for the scan. The close's own words
    // stay on the page when the scan ends.
    const bool rescan = !openAfterCloseWaiting && !openFollowsClose;
    if (rescan)
        controller->discoverDevices();
    setupPage->setStatus(tr("Device closed."));
    keptSetupStatus = rescan ? tr("Device closed.") : QString();
    if (statusBar()->currentMessage() == tr("Closing the instrument..."))
        statusBar()->clearMessage();
    updateActionStates();
}

void MainWindow::onDeviceDisconnected(const QString& message)
{
    // The close has been handled: the setup page shows, the flags are reset.
    setupPage->setStatus(message);
    if (!keptSetupStatus.isEmpty())
        keptSetupStatus = message;
    if (disconnectNotice)
        disconnectNotice->close();
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Instrument disconnected"),
                                message + QLatin1Char('\n') +
                                    tr("Plug the instrument in again, then press Reconnect."),
                                QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    QPushButton* reconnect = box->addButton(tr("Reconnect"), QMessageBox::AcceptRole);
    box->setDefaultButton(reconnect);
    const QString port = instrumentPort;
    connect(reconnect, &QPushButton::clicked, this, [this, port] {
        // After the notice has gone, through the setup page's own path.
        QTimer::singleShot(0, this, [this, port] { onConnectRequested(port); });
    });
    disconnectNotice = box;
    box->show();
}

void MainWindow::onCloseDevice()
{
    // Everything else follows from the controller's `closed`, at once or
    // once the source's tasks have ended.
    controller->close();
    reportClosePending();
}

// ---- reference clock -----------------------------------------------------

void MainWindow::loadReferenceClockSettings()
{
    bool ok = false;
    int mode = QSettings().value(kReferenceClockModeKey, kDefaultReferenceClockMode).toInt(&ok);
    if (!ok)
        mode = kDefaultReferenceClockMode;
    const ReferenceClockChoice choice = referenceClockFromMode(mode);
    referenceClockSource = static_cast<quint32>(choice.source);
    referenceSignal = static_cast<quint32>(choice.signal);
}

void MainWindow::saveReferenceClockSettings() const
{
    QSettings().setValue(kReferenceClockModeKey, referenceClockMode(referenceClockSource, referenceSignal));
}

void MainWindow::onClockSettings()
{
    using qarn::timing::ReferenceClockSource;
    using qarn::timing::ReferenceSignal;
    // Also nothing for a relay source: it has no clock to set.
    if (!controller->device)
        return;

    const ReferenceClockSource storedSource = normalisedClockSource(referenceClockSource);
    const bool storedPps = referenceSignal == static_cast<quint32>(ReferenceSignal::one_pps);

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Clock settings"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* group = new QGroupBox(tr("Reference clock"), &dialog);
    auto* form = new QFormLayout(group);

    auto* sourceBox = new QComboBox(group);
    sourceBox->setToolTip(tr("Select the clock source used as the measurement timebase."));
    sourceBox->addItem(tr("Automatic"), static_cast<quint32>(ReferenceClockSource::automatic));
    sourceBox->addItem(tr("Internal"), static_cast<quint32>(ReferenceClockSource::internal));
    sourceBox->addItem(tr("External 10 MHz input"), static_cast<quint32>(ReferenceClockSource::external));
    sourceBox->setCurrentIndex(std::max(0, sourceBox->findData(static_cast<quint32>(storedSource))));
    form->addRow(tr("Source"), sourceBox);

    auto* outputBox = new QComboBox(group);
    outputBox->setToolTip(tr("Select the reference signal emitted by the clock output."));
    outputBox->addItem(tr("10 MHz"));
    outputBox->addItem(tr("1 PPS"));
    outputBox->setCurrentIndex(storedPps ? 1 : 0);
    form->addRow(tr("Output"), outputBox);

    QString sourceText = tr("Auto");
    if (storedSource == ReferenceClockSource::internal)
        sourceText = tr("Internal");
    else if (storedSource == ReferenceClockSource::external)
        sourceText = tr("External");
    auto* current = new QLabel(tr("Current: %1 source, %2 output").arg(sourceText, storedPps ? tr("1 PPS") : tr("10 MHz")),
                               group);
    current->setObjectName(QStringLiteral("Muted"));
    current->setWordWrap(true);
    form->addRow(current);
    layout->addWidget(group);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Apply"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    const ReferenceClockSource source = normalisedClockSource(sourceBox->currentData().toUInt() & 0x3u);
    const ReferenceSignal signal = outputBox->currentIndex() == 1 ? ReferenceSignal::one_pps : ReferenceSignal::ten_mhz;
    QString error;
    if (!controller->applyReferenceClockConfig(source, signal, &error)) {
        // The controller stored the refused choice; give it back the one
        // the window shows and keeps, or the next capture would wait for a
        // reference the user was told was not applied.
        controller->referenceClockSource = normalisedClockSource(referenceClockSource);
        controller->referenceSignal = static_cast<ReferenceSignal>(referenceSignal);
        if (!error.isEmpty())
            showWarning(this, tr("Clock settings"), error);
        return;
    }
    referenceClockSource = static_cast<quint32>(source);
    referenceSignal = static_cast<quint32>(signal);
    saveReferenceClockSettings();
    controller->referenceClockSource = source;
    controller->referenceSignal = signal;
    statusBar()->showMessage(tr("Clock settings applied."), 3000);
    controller->refreshClockStatus();
}

void MainWindow::onClockStatusChanged(UiClockStatus status)
{
    updateClockIndicators(status);
}

void MainWindow::updateClockIndicators(const UiClockStatus& status)
{
    // A relay source's flags say "remote source" until it closes; a status
    // meant for an instrument (one closed meanwhile) does not replace them.
    if (controller && !controller->device && controller->relayEndpoint.has_value())
        return;
    const ClockIndicators flags = clockIndicators(status);
    setStatusFlag(clockLockFlag, flags.lockText, flags.lockState);
    setStatusFlag(clockOutFlag, flags.outText, flags.outState);
}

// ---- input settings ------------------------------------------------------

namespace {

// One group of the input settings dialog: an explanation, an "All channels"
// box with its copy button, and one box per input.
std::array<QDoubleSpinBox*, 4> addInputGroup(QDialog& dialog, QVBoxLayout* layout, const QString& title,
                                             const QString& explanation, const std::array<double, 4>& values,
                                             const std::function<void(QDoubleSpinBox*)>& configure)
{
    auto* group = new QGroupBox(title, &dialog);
    auto* form = new QFormLayout(group);
    auto* note = new QLabel(explanation, group);
    note->setObjectName(QStringLiteral("Muted"));
    note->setWordWrap(true);
    form->addRow(note);

    auto* allRow = new QWidget(group);
    auto* allLayout = new QHBoxLayout(allRow);
    allLayout->setContentsMargins(0, 0, 0, 0);
    auto* all = new QDoubleSpinBox(allRow);
    configure(all);
    all->setValue(values[0]);
    auto* copy = new QPushButton(MainWindow::tr("Apply to all channels"), allRow);
    allLayout->addWidget(all, 1);
    allLayout->addWidget(copy, 0);
    form->addRow(MainWindow::tr("All channels"), allRow);

    std::array<QDoubleSpinBox*, 4> boxes{};
    for (int i = 0; i < 4; ++i) {
        boxes[i] = new QDoubleSpinBox(group);
        configure(boxes[i]);
        boxes[i]->setValue(values[i]);
        form->addRow(MainWindow::tr("IN%1").arg(i + 1), boxes[i]);
    }
    // Only fills the inputs' boxes; nothing is sent before the dialog is
    // accepted, and the "All channels" box itself is never applied.
    QObject::connect(copy, &QPushButton::clicked, group, [all, boxes] {
        for (QDoubleSpinBox* box : boxes)
            box->setValue(all->value());
    });
    layout->addWidget(group);
    return boxes;
}

}  // namespace

void MainWindow::onInputSettings()
{
    // No instrument (nothing open, or a relay source): nothing to set.
    if (!controller->device)
        return;

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Input settings"));
    dialog.setMinimumWidth(440);
    auto* layout = new QVBoxLayout(&dialog);

    const auto thresholds = addInputGroup(
        dialog, layout, tr("Thresholds"), tr("Per-channel input threshold (0 - 4 V). Current values shown."),
        controller->thresholdsV, [](QDoubleSpinBox* box) {
            box->setRange(0.0, 4.0);
            box->setDecimals(3);
            box->setSingleStep(0.01);
            box->setSuffix(QStringLiteral(" V"));
            box->setKeyboardTracking(false);
        });
    const QString deadTimeTip = tr("Hardware rounds upward to whole 300 MHz TDC clock cycles (~3.333 ns).");
    const auto deadTimes = addInputGroup(
        dialog, layout, tr("Dead time"),
        tr("Per-input dead time. Events on the same input inside that input's interval are suppressed before "
           "streaming, counters, and coincidences. Set 0 ns to disable an input's filter."),
        controller->deadTimesNs, [&deadTimeTip](QDoubleSpinBox* box) {
            box->setRange(0.0, 1000000.0);
            box->setDecimals(3);
            box->setSingleStep(1.0);
            box->setSuffix(QStringLiteral(" ns"));
            box->setSpecialValueText(tr("Off"));
            box->setToolTip(deadTimeTip);
            box->setKeyboardTracking(false);
        });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* apply = buttons->button(QDialogButtonBox::Ok);
    apply->setText(tr("Apply"));
    apply->setAutoDefault(true);
    apply->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    std::array<double, 4> volts{};
    std::array<double, 4> ns{};
    for (int i = 0; i < 4; ++i) {
        volts[i] = thresholds[i]->value();
        ns[i] = deadTimes[i]->value();
    }
    QString error;
    if (!controller->setThresholds(volts, &error)) {
        showWarning(this, tr("Input settings"), error);
        updateActionStates();
        return;
    }
    std::array<double, 4> applied{};
    if (!controller->setInputDeadTimesNs(ns, &applied, &error)) {
        showWarning(this, tr("Input settings"),
                    tr("Thresholds were updated, but dead time could not be applied: %1").arg(error));
        updateActionStates();
        return;
    }
    // The instrument's values (whole 300 MHz cycles), not the typed ones.
    const auto fixed = [](double value) { return QString::number(value, 'f', 3); };
    if (std::all_of(applied.begin(), applied.end(), [&applied](double v) { return v == applied[0]; })) {
        if (applied[0] <= 0.0)
            statusBar()->showMessage(tr("Thresholds updated; input dead time disabled"), 4000);
        else
            statusBar()->showMessage(
                tr("Thresholds updated; input dead time set to %1 ns on all inputs").arg(fixed(applied[0])), 4000);
    } else {
        statusBar()->showMessage(tr("Input settings updated: IN1 %1 ns, IN2 %2 ns, IN3 %3 ns, IN4 %4 ns")
                                     .arg(fixed(applied[0]), fixed(applied[1]), fixed(applied[2]), fixed(applied[3])),
                                 6000);
    }
    updateActionStates();
}

}  // namespace qarn::zandrel::gui
