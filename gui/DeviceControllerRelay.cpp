// Sharing the live tag stream: the controller starts and stops its relay
// server; the capture loops publish to it while it has stream peers.
#include "DeviceController.hpp"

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

}  // namespace qarn::zandrel::gui
