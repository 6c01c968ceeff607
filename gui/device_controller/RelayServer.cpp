#include "RelayServer.hpp"
#include "RelaySocketError.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qarn::zandrel::gui {

namespace {

using Buffer = std::shared_ptr<const std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

constexpr size_t kIngressLimitBytes = 64u * 1024u * 1024u;  // waiting for the server thread
constexpr size_t kPeerLimitBytes = 32u * 1024u * 1024u;     // queued for one stream peer
constexpr int kWaitLimitMs = 20;
constexpr auto kIdleWait = std::chrono::milliseconds(5);
// After an accept failure for want of descriptors or memory the connection
// stays in the backlog and the listener stays readable; it is left out of the
// wait this long so that the thread does not spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::atomic<RelayServer::PollFunction> pollFunction{nullptr};

int waitReady(pollfd* fds, nfds_t count, int timeoutMs)
{
    RelayServer::PollFunction seam = pollFunction.load();
    return seam ? seam(fds, count, timeoutMs) : ::poll(fds, count, timeoutMs);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINTR;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int createListeningSocket(quint16 port, quint16& boundPort, std::string* error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = socketErrorText("could not create relay listener");
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || !setNonBlocking(fd)) {
        if (error)
            *error = socketErrorText("could not start relay listener");
        ::close(fd);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        if (error)
            *error = socketErrorText("could not query relay listener port");
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(bound.sin_port);
    return fd;
}

void appendStatusNumber(std::string& line, const char* key, unsigned long value, bool& first)
{
    if (first)
        first = false;
    else
        line += ',';
    line += '"';
    line += key;
    line += "\":";
    line += std::to_string(value);
}

}  // namespace

struct RelayServer::Impl {
    struct Client {
        int socket = -1;
        std::deque<Buffer> pending;
        size_t frontOffset = 0;
        size_t pendingBytes = 0;
        // When the peer was accepted or last took every byte queued for it.
        Clock::time_point caughtUp{};
        // Chosen to make room for a newcomer; closed by the pass that follows
        // (not at once, so its descriptor number cannot come back to a new
        // peer while this pass's readiness entries still name it).
        bool displaced = false;
    };

    mutable std::mutex mutex;
    std::condition_variable wakeup;
    std::atomic<bool> runFlag{false};
    std::thread thread;
    int streamListener = -1;
    int statusListener = -1;
    std::deque<Buffer> queue;
    size_t queuedBytes = 0;
    bool overrunPending = false;
    RelayServerStats stats;

    void run();
    void acceptClients(int listener, std::vector<Client>& peers, size_t cap, Clock::time_point& pausedUntil);
    static void closePeer(Client& peer);
    static void closePeers(std::vector<Client>& peers);
    void joinThread();
    void closeListeners();
    void clearQueueAndCounts();
};

void RelayServer::Impl::closePeer(Client& peer)
{
    // A peer leaving mid-record would see half a record; finish that record
    // when the socket takes it at once (it is at most 7 bytes).
    if (!peer.pending.empty() && peer.frontOffset % 8 != 0) {
        const auto& front = *peer.pending.front();
        const size_t rest = std::min<size_t>(8 - peer.frontOffset % 8, front.size() - peer.frontOffset);
        (void)::send(peer.socket, front.data() + peer.frontOffset, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(peer.socket);
    peer.socket = -1;
    peer.pending.clear();
    peer.pendingBytes = 0;
    peer.frontOffset = 0;
}

void RelayServer::Impl::closePeers(std::vector<Client>& peers)
{
    for (auto& peer : peers)
        closePeer(peer);
    peers.clear();
}

namespace {

// Receives up to 256 bytes and throws them away; false when the peer is gone.
bool drainInput(int fd)
{
    char scratch[256];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return wouldBlock(errno);
    }
}

}  // namespace

void RelayServer::Impl::joinThread()
{
    runFlag.store(false);
    {
        std::lock_guard lock(mutex);
        wakeup.notify_all();
    }
    if (thread.joinable())
        thread.join();
}

void RelayServer::Impl::closeListeners()
{
    if (streamListener >= 0)
        ::close(streamListener);
    if (statusListener >= 0)
        ::close(statusListener);
    streamListener = -1;
    statusListener = -1;
}

void RelayServer::Impl::clearQueueAndCounts()
{
    std::lock_guard lock(mutex);
    queue.clear();
    queuedBytes = 0;
    overrunPending = false;
    stats.running = false;
    stats.streamClients = 0;
    stats.statusClients = 0;
}

void RelayServer::Impl::acceptClients(int listener, std::vector<Client>& peers, size_t cap,
                                      Clock::time_point& pausedUntil)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pausedUntil = Clock::now() + kAcceptBackoff;
            return;
        }
        // A full table makes room: anyone who reaches the port could hold
        // every place with connections that never read, so the newcomer
        // takes the place of the peer furthest behind (most bytes queued),
        // or of the one idle longest (caught up earliest) when none is
        // behind.
        size_t live = 0;
        Client* victim = nullptr;
        for (Client& peer : peers) {
            if (peer.displaced)
                continue;
            ++live;
            if (!victim || peer.pendingBytes > victim->pendingBytes ||
                (peer.pendingBytes == victim->pendingBytes && peer.caughtUp < victim->caughtUp))
                victim = &peer;
        }
        if (live >= cap && victim) {
            victim->displaced = true;
            std::lock_guard lock(mutex);
            ++stats.peersDisplaced;
        }
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client peer;
        peer.socket = fd;
        peer.caughtUp = Clock::now();
        peers.push_back(std::move(peer));
    }
}

void RelayServer::Impl::run()
{
    std::vector<Client> streamPeers;
    std::vector<Client> statusPeers;
    std::vector<pollfd> fds;
    Clock::time_point lastStatus = Clock::now();
    Clock::time_point streamPausedUntil{};
    Clock::time_point statusPausedUntil{};
    bool fatal = false;

    while (runFlag.load()) {
        // 1-2. Take what was published; an overrun drops every stream peer.
        std::deque<Buffer> taken;
        bool overrun = false;
        {
            std::lock_guard lock(mutex);
            taken.swap(queue);
            queuedBytes = 0;
            overrun = overrunPending;
            overrunPending = false;
        }
        if (overrun) {
            closePeers(streamPeers);
            std::lock_guard lock(mutex);
            ++stats.slowClientsDisconnected;
        }

        // 3. Fan-out: one shared buffer per publish, referenced by every peer.
        for (const Buffer& buffer : taken) {
            for (size_t i = 0; i < streamPeers.size();) {
                Client& peer = streamPeers[i];
                if (peer.pendingBytes + buffer->size() > kPeerLimitBytes) {
                    closePeer(peer);
                    streamPeers.erase(streamPeers.begin() + static_cast<std::ptrdiff_t>(i));
                    std::lock_guard lock(mutex);
                    ++stats.slowClientsDisconnected;
                    continue;
                }
                peer.pending.push_back(buffer);
                peer.pendingBytes += buffer->size();
                ++i;
            }
        }
        taken.clear();

        // 4. Wait for readiness. poll copes with descriptors of any number.
        const Clock::time_point now = Clock::now();
        fds.clear();
        const bool watchStream = streamListener >= 0 && now >= streamPausedUntil;
        const bool watchStatus = statusListener >= 0 && now >= statusPausedUntil;
        fds.push_back({watchStream ? streamListener : -1, POLLIN, 0});
        fds.push_back({watchStatus ? statusListener : -1, POLLIN, 0});
        for (const Client& peer : streamPeers)
            fds.push_back({peer.socket, static_cast<short>(POLLIN | (peer.pending.empty() ? 0 : POLLOUT)), 0});
        for (const Client& peer : statusPeers)
            fds.push_back({peer.socket, POLLIN, 0});
        const int ready = waitReady(fds.data(), fds.size(), kWaitLimitMs);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;  // harmless: the next pass waits again
            fatal = true;
            break;
        }

        // 6. New peers get buffers from the next pass on.
        if (fds[0].revents != 0)
            acceptClients(streamListener, streamPeers, kMaxStreamPeers, streamPausedUntil);
        if (fds[1].revents != 0)
            acceptClients(statusListener, statusPeers, kMaxStatusPeers, statusPausedUntil);

        // 7. Stream peers: throw their input away, send until the socket is full.
        // The first accepted peers' poll entries start at index 2; peers
        // accepted just now have none and wait for the next pass.
        size_t slot = 2;
        std::vector<Client> keptStream;
        keptStream.reserve(streamPeers.size());
        for (size_t i = 0; i < streamPeers.size(); ++i) {
            Client& peer = streamPeers[i];
            const short revents = slot < fds.size() && fds[slot].fd == peer.socket ? fds[slot].revents : 0;
            if (slot < fds.size() && fds[slot].fd == peer.socket)
                ++slot;
            bool keep = !peer.displaced;
            if (keep && (revents & POLLIN) != 0)
                keep = drainInput(peer.socket);
            else if ((revents & (POLLHUP | POLLERR)) != 0)
                keep = false;
            if (keep && !peer.pending.empty() && (revents & POLLOUT) != 0) {
                uint64_t sent = 0;
                while (!peer.pending.empty()) {
                    const auto& front = *peer.pending.front();
                    const ssize_t n = ::send(peer.socket, front.data() + peer.frontOffset,
                                             front.size() - peer.frontOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent += static_cast<uint64_t>(n);
                        peer.frontOffset += static_cast<size_t>(n);
                        peer.pendingBytes -= static_cast<size_t>(n);
                        if (peer.frontOffset == front.size()) {
                            peer.pending.pop_front();
                            peer.frontOffset = 0;
                            if (peer.pending.empty())
                                peer.caughtUp = Clock::now();
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && !wouldBlock(errno))
                        keep = false;
                    break;
                }
                if (sent > 0) {
                    std::lock_guard lock(mutex);
                    stats.bytesSent += sent;
                }
            }
            if (keep)
                keptStream.push_back(std::move(peer));
            else
                closePeer(peer);
        }
        streamPeers.swap(keptStream);

        // 8. Status peers send nothing of use; their input is thrown away.
        std::vector<Client> keptStatus;
        keptStatus.reserve(statusPeers.size());
        const size_t statusBase = slot;
        for (size_t i = 0; i < statusPeers.size(); ++i) {
            Client& peer = statusPeers[i];
            const size_t at = statusBase + i;
            const short revents = at < fds.size() && fds[at].fd == peer.socket ? fds[at].revents : 0;
            bool keep = !peer.displaced;
            if (keep && (revents & POLLIN) != 0)
                keep = drainInput(peer.socket);
            else if ((revents & (POLLHUP | POLLERR)) != 0)
                keep = false;
            if (keep)
                keptStatus.push_back(std::move(peer));
            else
                closePeer(peer);
        }
        statusPeers.swap(keptStatus);

        // 9. One status line per second, built even without status peers.
        const Clock::time_point clock = Clock::now();
        if (clock - lastStatus > std::chrono::nanoseconds(999'999'999)) {
            RelayServerStats copy;
            {
                std::lock_guard lock(mutex);
                copy = stats;
            }
            std::string line = "{";
            bool first = true;
            appendStatusNumber(line, "protocol", 1, first);
            appendStatusNumber(line, "stream_port", copy.streamPort, first);
            appendStatusNumber(line, "status_port", copy.statusPort, first);
            appendStatusNumber(line, "stream_clients", streamPeers.size(), first);
            appendStatusNumber(line, "tags_published", copy.tagsPublished, first);
            appendStatusNumber(line, "bytes_published", copy.bytesPublished, first);
            appendStatusNumber(line, "bytes_sent", copy.bytesSent, first);
            appendStatusNumber(line, "slow_clients_disconnected", copy.slowClientsDisconnected, first);
            appendStatusNumber(line, "ingress_overruns", copy.ingressOverruns, first);
            line += "}\n";
            std::vector<Client> receiving;
            for (Client& peer : statusPeers) {
                ssize_t n;
                do
                    n = ::send(peer.socket, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                while (n < 0 && errno == EINTR);
                if (n == static_cast<ssize_t>(line.size()))
                    receiving.push_back(std::move(peer));
                else
                    closePeer(peer);
            }
            statusPeers.swap(receiving);
            lastStatus = clock;
        }

        // 10-11. Publish the peer counts; idle on the condition variable only
        // when no peer waits for its socket to drain.
        bool backlog = false;
        for (const Client& peer : streamPeers)
            backlog = backlog || !peer.pending.empty();
        std::unique_lock lock(mutex);
        stats.streamClients = static_cast<quint32>(streamPeers.size());
        stats.statusClients = static_cast<quint32>(statusPeers.size());
        if (!backlog && queue.empty() && !overrunPending && runFlag.load())
            wakeup.wait_for(lock, kIdleWait);
    }

    closePeers(streamPeers);
    closePeers(statusPeers);
    if (fatal) {
        // Nobody would be served any more: say so instead of accepting into
        // the backlog. The joining thread reads the listeners after the join.
        closeListeners();
        runFlag.store(false);
    }
    std::lock_guard lock(mutex);
    stats.streamClients = 0;
    stats.statusClients = 0;
    if (fatal) {
        stats.running = false;
        queue.clear();
        queuedBytes = 0;
    }
}

RelayServer::RelayServer() : impl(std::make_unique<Impl>()) {}

RelayServer::~RelayServer()
{
    stop();
}

bool RelayServer::start(quint16 streamPort, quint16 statusPort, std::string* error)
{
    impl->joinThread();
    impl->closeListeners();
    impl->clearQueueAndCounts();

    quint16 boundStream = 0;
    quint16 boundStatus = 0;
    const int stream = createListeningSocket(streamPort, boundStream, error);
    if (stream < 0)
        return false;
    const int status = createListeningSocket(statusPort, boundStatus, error);
    if (status < 0) {
        ::close(stream);
        return false;
    }
    {
        std::lock_guard lock(impl->mutex);
        impl->streamListener = stream;
        impl->statusListener = status;
        impl->stats = RelayServerStats{};
        impl->stats.running = true;
        impl->stats.streamPort = boundStream;
        impl->stats.statusPort = boundStatus;
        impl->runFlag.store(true);
    }
    impl->thread = std::thread([this] { impl->run(); });
    return true;
}

void RelayServer::stop()
{
    impl->joinThread();
    impl->closeListeners();
    impl->clearQueueAndCounts();
}

bool RelayServer::running() const
{
    return impl->runFlag.load();
}

RelayServerStats RelayServer::stats() const
{
    std::lock_guard lock(impl->mutex);
    return impl->stats;
}

void RelayServer::publishRaw64(std::vector<uint8_t> bytes, size_t tagCount)
{
    if (bytes.empty() || !impl->runFlag.load())
        return;
    const size_t size = bytes.size();
    Buffer buffer = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::deque<Buffer> dropped;  // freed after the lock is released
    {
        std::lock_guard lock(impl->mutex);
        if (!impl->runFlag.load())
            return;
        if (impl->queuedBytes + size <= kIngressLimitBytes) {
            impl->queuedBytes += size;
            impl->stats.tagsPublished += tagCount;
            impl->stats.bytesPublished += size;
            impl->queue.push_back(std::move(buffer));
        } else {
            dropped.swap(impl->queue);
            impl->queuedBytes = 0;
            ++impl->stats.ingressOverruns;
            impl->overrunPending = true;
        }
    }
    // Woken outside the lock, so the server thread does not wake only to
    // wait for it while the publisher still holds it.
    impl->wakeup.notify_one();
}

void RelayServer::setPollFunctionForTesting(PollFunction function)
{
    pollFunction.store(function);
}

}  // namespace qarn::zandrel::gui
