// The network relay dialog: shares the open data source with other program
// instances through this instance's relay server.

#include "MainWindow.hpp"

#include "DeviceController.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

namespace qarn::zandrel::gui {

namespace {
// The connect dialog in SetupPage.cpp reads and writes the same two keys, so ports applied here
// prefill that dialog, and the other way round.
const QString kStreamPortKey = QStringLiteral("relay/streamPort");
const QString kStatusPortKey = QStringLiteral("relay/statusPort");
}  // namespace

// Fills a modal dialog from the server's state, then hands the chosen ports and on/off state to
// the controller. It needs an open device or a relay endpoint; without either it returns with no
// message.
void MainWindow::onNetworkRelay()
{
    if (!controller || (!controller->device && !controller->relayEndpoint))
        return;
    // Read once: the numbers are not refreshed while the dialog is open.
    const RelayServerStats stats = controller->relayServerStats();

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Network relay"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* group = new QGroupBox(tr("Share this data source"), &dialog);
    auto* form = new QFormLayout(group);
    auto* publish = new QCheckBox(tr("Publish complete time-tag stream"), group);
    // The box starts at the server's present state, so clearing it and applying is how a running
    // relay is stopped.
    publish->setChecked(stats.running);
    form->addRow(publish);
    auto* streamPort = new QSpinBox(group);
    streamPort->setObjectName(QStringLiteral("relayStreamPort"));
    // The range must be set before the value: a spin box starts with 0 to 99, so 7355 would be cut
    // to 99. It also lets the casts to quint16 below lose nothing.
    streamPort->setRange(1, 65535);
    auto* statusPort = new QSpinBox(group);
    statusPort->setObjectName(QStringLiteral("relayStatusPort"));
    statusPort->setRange(1, 65535);
    form->addRow(tr("Stream port"), streamPort);
    form->addRow(tr("Status port"), statusPort);
    auto* info = new QLabel(group);
    info->setObjectName(QStringLiteral("Muted"));
    info->setWordWrap(true);
    form->addRow(new QLabel(group), info);
    // The server has no access control by design: the user must know who
    // can read what it shares.
    auto* exposure = new QLabel(tr("The relay listens on every network interface of this computer without access "
                                   "control: anyone who can reach these two ports can read the time-tag stream."),
                                group);
    exposure->setObjectName(QStringLiteral("relayExposure"));
    exposure->setWordWrap(true);
    form->addRow(exposure);
    if (stats.running) {
        streamPort->setValue(stats.streamPort);
        statusPort->setValue(stats.statusPort);
        QString peers = tr("%1 peer stream connection(s), %2 status connection(s)")
                            .arg(stats.streamClients)
                            .arg(stats.statusClients);
        // With 3 stream peers, 1 status peer and 2 displaced the text ends "1 status
        // connection(s), 2 dropped to make room for newcomers"; with none displaced the last part
        // is left out.
        if (stats.peersDisplaced > 0)
            peers += tr(", %1 dropped to make room for newcomers").arg(stats.peersDisplaced);
        info->setText(peers);
    } else {
        QSettings settings;
        // A stored value that is not a number converts to 0, which the range raises to 1.
        streamPort->setValue(settings.value(kStreamPortKey, 7355).toInt());
        statusPort->setValue(settings.value(kStatusPortKey, 7356).toInt());
        info->setText(tr("Peers connect using this computer's network address."));
    }
    layout->addWidget(group);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Apply | QDialogButtonBox::Cancel, &dialog);
    // Apply does not raise the button box's accepted signal, so its click is wired to accept
    // directly; without this the button would do nothing.
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // exec runs its own event loop, in which the controller may go away, so the pointer is tested
    // a second time.
    if (dialog.exec() != QDialog::Accepted || !controller)
        return;

    {
        // Stored first, whatever the outcome.
        QSettings settings;
        settings.setValue(kStreamPortKey, streamPort->value());
        settings.setValue(kStatusPortKey, statusPort->value());
    }
    const bool enable = publish->isChecked();
    QString error;
    // Called for stopping too, with the ports still passed. On failure the method ends inside this
    // block, before the sharing label and the status bar are touched.
    if (!controller->setRelayServerEnabled(enable, static_cast<quint16>(streamPort->value()),
                                           static_cast<quint16>(statusPort->value()), &error)) {
        QMessageBox box(QMessageBox::Warning, tr("Network relay"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    updateRelaySharingFlag();
    if (enable) {
        // Read again because the copy in stats was taken before the change.
        const RelayServerStats now = controller->relayServerStats();
        statusBar()->showMessage(tr("Network relay listening on stream port %1 and status port %2.")
                                     .arg(now.streamPort)
                                     .arg(now.statusPort),
                                 6000);
    } else {
        statusBar()->showMessage(tr("Network relay stopped."), 6000);
    }
}

// Called directly after a change and by its own timer while sharing. Without a controller it works
// on default-constructed stats, so the pointer is not followed.
void MainWindow::updateRelaySharingFlag()
{
    if (!relaySharingLabel)
        return;
    const RelayServerStats stats = controller ? controller->relayServerStats() : RelayServerStats{};
    // Stopping the timer ends the polling once nothing is shared; the next call that finds the
    // server running starts it again.
    if (!stats.running) {
        if (relaySharingTimer)
            relaySharingTimer->stop();
        relaySharingLabel->hide();
        relaySharingLabel->clear();
        return;
    }
    relaySharingLabel->setText(tr("Sharing stream: ports %1/%2, %3 peer(s)")
                                   .arg(stats.streamPort)
                                   .arg(stats.statusPort)
                                   .arg(stats.streamClients));
    relaySharingLabel->setToolTip(
        tr("The network relay publishes the time-tag stream on stream port %1 and status port %2 to anyone "
           "who can reach them: %3 peer stream connection(s), %4 status connection(s).")
            .arg(stats.streamPort)
            .arg(stats.statusPort)
            .arg(stats.streamClients)
            .arg(stats.statusClients));
    relaySharingLabel->show();
    if (!relaySharingTimer) {
        // Peers come and go without a signal: their number is read again.
        relaySharingTimer = new QTimer(this);
        relaySharingTimer->setInterval(1000);
        connect(relaySharingTimer, &QTimer::timeout, this, &MainWindow::updateRelaySharingFlag);
    }
    // Starting an active timer would restart its interval, so a call between two ticks leaves it
    // alone.
    if (!relaySharingTimer->isActive())
        relaySharingTimer->start();
}

// Zero or less takes the warning down; 5 shows "No data from the relay for 5 s". There is no timer
// here, so the number changes only with the next call.
void MainWindow::onRelaySilent(int seconds)
{
    if (!relaySilenceLabel)
        return;
    if (seconds <= 0) {
        relaySilenceLabel->hide();
        relaySilenceLabel->clear();
        return;
    }
    relaySilenceLabel->setText(tr("No data from the relay for %1 s").arg(seconds));
    relaySilenceLabel->show();
}

}  // namespace qarn::zandrel::gui
