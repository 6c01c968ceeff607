// The network relay on the controller: sharing the live tag stream through
// the controller's relay server, and opening another instance's relay as the
// data source. The capture loops publish to the server while it has stream
// peers; the relay source's capture is DeviceControllerRelayCapture.cpp.
#include "DeviceController.hpp"

#include "RelayClient.hpp"

namespace qarn::zandrel::gui {

bool DeviceController::setRelayServerEnabled(bool enabled, quint16 streamPort, quint16 statusPort, QString* error)
{
    if (!relayServer)
        relayServer = std::make_unique<RelayServer>();
    if (!enabled) {
        relayServer->stop();
        if (error)
            error->clear();
        return true;
    }
    if (!device && !relayEndpoint) {
        if (error)
            *error = tr("Open a local device or network relay before sharing data.");
        return false;
    }
    std::string message;
    if (!relayServer->start(streamPort, statusPort, &message)) {
        if (error)
            *error = QString::fromStdString(message);
        return false;
    }
    if (error)
        error->clear();
    return true;
}

RelayServerStats DeviceController::relayServerStats() const
{
    return relayServer ? relayServer->stats() : RelayServerStats{};
}

void DeviceController::openRelay(const QString& host, quint16 streamPort, quint16 statusPort)
{
    if (closing) {
        openAfterClose = [this, host, streamPort, statusPort] { openRelay(host, streamPort, statusPort); };
        return;
    }
    if (device || relayEndpoint || relayProbeFuture.isRunning()) {
        emit openFailed(tr("A data source is already open in this window. Close it first."));
        return;
    }
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty()) {
        emit openFailed(tr("Enter a relay host name or IP address."));
        return;
    }
    if (streamPort == 0 || statusPort == 0) {
        emit openFailed(tr("Relay ports must be between 1 and 65535."));
        return;
    }
    RelayEndpoint endpoint;
    endpoint.host = trimmed.toUtf8().toStdString();
    endpoint.streamPort = streamPort;
    endpoint.statusPort = statusPort;
    const quint64 generation = relayOpenGeneration.fetch_add(1) + 1;
    startTask(TaskKind::relayProbe, [this, endpoint, generation] {
        std::string message;
        const bool reached = RelayClient().probe(endpoint, &message);
        postToGui([this, endpoint, generation, reached, message] {
            if (relayOpenGeneration.load() != generation)
                return;
            // The current probe is this one, and its task has ended or is
            // about to: waiting here keeps an openRelay made in answer to
            // this result from being refused as if the probe still ran.
            waitForTask(TaskKind::relayProbe);
            if (!reached) {
                emit openFailed(QString::fromUtf8(message.c_str()));
                return;
            }
            if (device || relayEndpoint)
                return;
            relayEndpoint = endpoint;
            deviceIdentity = tr("Network relay %1:%2")
                                 .arg(QString::fromUtf8(endpoint.host.c_str()))
                                 .arg(endpoint.streamPort);
            deviceSerial = QString::fromUtf8(endpoint.host.c_str());
            calibrationApplied = false;
            clockControlAvailable = false;
            emit opened(deviceIdentity);
        });
    });
}

}  // namespace qarn::zandrel::gui
