#pragma once
// Shares the live tag stream over TCP: a stream port carrying raw64 "ps"
// records and a status port sending one JSON line per second. One thread of
// its own fans published buffers out to every stream peer over non-blocking
// sockets; publishers hand over whole buffers and never wait for the network.

#include "UiRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pollfd;

namespace qarn::zandrel::gui {

class RelayServer {
public:
    RelayServer();
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // (Re)starts on the given ports (0: the system picks one). False, with a
    // message in *error when given, if a listener cannot be opened; the server
    // is then stopped. GUI thread.
    bool start(quint16 streamPort, quint16 statusPort, std::string* error);
    // Stops the thread and closes every socket; ports and counters are kept
    // until the next successful start. GUI thread.
    void stop();
    // False once stopped, also when the server thread ended on a fatal error.
    bool running() const;
    RelayServerStats stats() const;
    // Takes over whole raw64 "ps" records; any thread, never blocks on the network.
    void publishRaw64(std::vector<uint8_t> bytes, size_t tagCount);

    // Peers held at once. A newcomer beyond them takes the place of the
    // stream peer furthest behind (or idle longest), or of the status peer
    // connected longest; `peersDisplaced` counts them.
    static constexpr size_t kMaxStreamPeers = 32;
    static constexpr size_t kMaxStatusPeers = 8;

    // Test seam: the readiness wait the server thread calls (nullptr restores
    // the system's poll). Set it only while no server runs.
    using PollFunction = int (*)(struct ::pollfd*, unsigned long, int);
    static void setPollFunctionForTesting(PollFunction function);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace qarn::zandrel::gui
