#pragma once
// The relay server as the controller holds it until the network relay is
// built: a server that never starts. `stats()` is all zero and `stop()` does
// nothing, so closing a source and the relay dialog see a stopped server.

#include "UiRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn::zandrel::gui {

class RelayServer {
public:
    RelayServer() = default;
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    bool start(quint16 streamPort, quint16 statusPort, std::string* error)
    {
        (void)streamPort;
        (void)statusPort;
        if (error)
            *error = "The network relay is not available in this build.";
        return false;
    }
    void stop() {}
    bool running() const { return false; }
    RelayServerStats stats() const { return {}; }
    void publishRaw64(std::vector<uint8_t> bytes, size_t tagCount)
    {
        (void)bytes;
        (void)tagCount;
    }
};

}  // namespace qarn::zandrel::gui
