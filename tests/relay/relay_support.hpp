#pragma once
// Helpers of the relay suites: raw64 "ps" records as bytes, blocking sends,
// and a crafted relay (a loopback listener that runs a script on the one
// connection it accepts).

#include "RecordingWriter.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/types.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

using namespace std::chrono_literals;
using qarn::timing::TimeTag;
using qarn::zandrel::gui::appendDecodedQntimeTag;
using qarn::zandrel::gui::RelayEndpoint;

// Polls a condition until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::vector<uint8_t> encode(const std::vector<TimeTag>& tags)
{
    std::vector<uint8_t> out;
    for (const TimeTag& t : tags)
        appendDecodedQntimeTag(out, t.channel, t.time_ps);
    return out;
}

inline void putBigEndian(std::vector<uint8_t>& out, uint64_t w)
{
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

inline bool sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

// A listening socket on 127.0.0.1 at a port the system chooses; `port` is
// 0 when it could not listen.
inline int listenOnLoopback(quint16& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
        return listener;
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return listener;
}

// A listener on 127.0.0.1 that accepts one connection and runs `script` on
// it on its own thread, then closes it.
class CraftedRelay {
public:
    explicit CraftedRelay(std::function<void(int)> script = {}) : script_(std::move(script))
    {
        listener_ = listenOnLoopback(port_);
        if (port_ == 0)
            return;
        if (script_) {
            thread_ = std::thread([this] {
                pollfd p{listener_, POLLIN, 0};
                while (!quit_.load())
                    if (::poll(&p, 1, 50) > 0)
                        break;
                if (quit_.load())
                    return;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                script_(fd);
                ::close(fd);
            });
        }
    }
    ~CraftedRelay()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    RelayEndpoint endpoint() const { return RelayEndpoint{"127.0.0.1", port_, port_}; }
    std::atomic<bool>& quit() { return quit_; }

private:
    std::function<void(int)> script_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A status line as a relay server sends it once a second.
inline std::string statusLine(quint16 streamPort = 7355, quint16 statusPort = 7356)
{
    return "{\"protocol\":1,\"stream_port\":" + std::to_string(streamPort) + ",\"status_port\":" +
           std::to_string(statusPort) +
           ",\"stream_clients\":0,\"tags_published\":0,\"bytes_published\":0,\"bytes_sent\":0,"
           "\"slow_clients_disconnected\":0,\"ingress_overruns\":0}\n";
}

// A status port on 127.0.0.1 that greets every connection it accepts with
// `greeting` (a status line unless told otherwise) and keeps it open until
// destroyed; accepts on its own thread.
class StatusPort {
public:
    explicit StatusPort(std::string greeting = statusLine()) : greeting_(std::move(greeting))
    {
        listener_ = listenOnLoopback(port_);
        if (port_ == 0)
            return;
        thread_ = std::thread([this] {
            std::vector<int> peers;
            pollfd p{listener_, POLLIN, 0};
            while (!quit_.load()) {
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    continue;
                sendAll(fd, reinterpret_cast<const uint8_t*>(greeting_.data()), greeting_.size());
                peers.push_back(fd);
            }
            for (int fd : peers)
                ::close(fd);
        });
    }
    ~StatusPort()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    StatusPort(const StatusPort&) = delete;
    StatusPort& operator=(const StatusPort&) = delete;
    quint16 port() const { return port_; }
    RelayEndpoint endpoint() const { return RelayEndpoint{"127.0.0.1", port_, port_}; }

private:
    const std::string greeting_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int connectToLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends what `fd` has to `out` without waiting longer than `waitMs`;
// false once the peer closed or the read failed.
inline bool readAvailable(int fd, std::vector<uint8_t>& out, int waitMs = 10)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return true;
    uint8_t chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0)
        out.insert(out.end(), chunk, chunk + n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

}  // namespace relay_test
