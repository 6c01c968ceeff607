// The relay server on loopback with system-chosen ports: protocol, limits,
// lifecycle, and its behaviour under descriptor pressure, signals and a
// failing readiness wait. Plain threads only, so ThreadSanitizer sees all.

#include "RelayServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using qarn::zandrel::gui::RelayServer;
using qarn::zandrel::gui::RelayServerStats;
using namespace std::chrono_literals;

namespace {

// Polls a condition until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int connectTo(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `count` bytes arrived, the peer closed, or `limit` passed.
std::string readBytes(int fd, size_t count, std::chrono::milliseconds limit = 60s)
{
    std::string out;
    out.reserve(count);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const size_t have = out.size();
        out.resize(std::min(count, have + 1024 * 1024));
        const ssize_t n = ::recv(fd, out.data() + have, out.size() - have, 0);
        out.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0)
            break;
    }
    return out;
}

std::string readLine(int fd)
{
    std::string line;
    while (line.empty() || line.back() != '\n') {
        const std::string c = readBytes(fd, 1);
        if (c.empty())
            break;
        line += c;
    }
    return line;
}

// True when the peer's side was closed (end of stream) within `waitMs`.
bool closedByServer(int fd, int waitMs = 5000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::vector<uint8_t> records(size_t count, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes(count * 8);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7f);
    return bytes;
}

struct Server : ::testing::Test {
    RelayServer server;
    quint16 streamPort = 0;
    quint16 statusPort = 0;

    void startServer()
    {
        std::string error;
        ASSERT_TRUE(server.start(0, 0, &error)) << error;
        streamPort = server.stats().streamPort;
        statusPort = server.stats().statusPort;
        ASSERT_NE(streamPort, 0);
        ASSERT_NE(statusPort, 0);
    }
    bool streamClientsAre(quint32 n)
    {
        return eventually([&] { return server.stats().streamClients == n; });
    }
};

TEST_F(Server, StatusLineCountersAndLifecycle)
{
    const RelayServerStats zero = server.stats();
    EXPECT_FALSE(zero.running);
    EXPECT_EQ(zero.streamPort, 0);
    EXPECT_EQ(zero.tagsPublished, 0u);
    EXPECT_FALSE(server.running());
    server.publishRaw64(records(4), 4);  // stopped: nothing counted
    EXPECT_EQ(server.stats().tagsPublished, 0u);

    const auto started = std::chrono::steady_clock::now();
    startServer();
    EXPECT_TRUE(server.running());
    const int status = connectTo(statusPort);
    ASSERT_GE(status, 0);
    const int peer = connectTo(streamPort);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(streamClientsAre(1));

    // Nothing published: nothing received.
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);

    server.publishRaw64({}, 5);  // empty: ignored
    const std::vector<uint8_t> bytes = records(1000);
    server.publishRaw64(bytes, 1000);
    const std::string received = readBytes(peer, bytes.size());
    ASSERT_EQ(received, std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(eventually([&] { return server.stats().bytesSent == 8000; }));

    const std::string first = readLine(status);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    // The first line may predate delivery; the next one follows it.
    std::string line = first;
    const std::string expected = "{\"protocol\":1,\"stream_port\":" + std::to_string(streamPort)
        + ",\"status_port\":" + std::to_string(statusPort)
        + ",\"stream_clients\":1,\"tags_published\":1000,\"bytes_published\":8000,\"bytes_sent\":8000,"
          "\"slow_clients_disconnected\":0,\"ingress_overruns\":0}\n";
    if (line != expected)
        line = readLine(status);
    EXPECT_EQ(line, expected);

    server.stop();
    EXPECT_FALSE(server.running());
    const RelayServerStats stopped = server.stats();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.streamClients, 0u);
    EXPECT_EQ(stopped.statusClients, 0u);
    EXPECT_EQ(stopped.streamPort, streamPort);
    EXPECT_EQ(stopped.statusPort, statusPort);
    EXPECT_EQ(stopped.tagsPublished, 1000u);
    EXPECT_EQ(stopped.bytesSent, 8000u);
    EXPECT_TRUE(closedByServer(peer));
    ::close(peer);
    ::close(status);

    startServer();
    const RelayServerStats restarted = server.stats();
    EXPECT_TRUE(restarted.running);
    EXPECT_EQ(restarted.tagsPublished, 0u);
    EXPECT_EQ(restarted.bytesPublished, 0u);
    EXPECT_EQ(restarted.bytesSent, 0u);
}

TEST_F(Server, PortInUseLeavesServerStopped)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const quint16 taken = ntohs(address.sin_port);

    for (const bool onStatus : {false, true}) {
        std::string error;
        EXPECT_FALSE(onStatus ? server.start(0, taken, &error) : server.start(taken, 0, &error));
        EXPECT_EQ(error, "could not start relay listener (socket error " + std::to_string(EADDRINUSE) + ")");
        EXPECT_FALSE(server.running());
        EXPECT_FALSE(server.stats().running);
    }
    ::close(holder);
}

TEST_F(Server, StalledPeerIsDroppedWhileTheOtherReceivesEverything)
{
    startServer();
    const int stalled = connectTo(streamPort, 4096);
    const int reader = connectTo(streamPort);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(streamClientsAre(2));

    constexpr size_t kBuffers = 40;  // 40 MiB: past one peer's limit, within the ingress limit
    constexpr size_t kTags = 128 * 1024;
    std::string received;
    std::thread readThread([&] { received = readBytes(reader, kBuffers * kTags * 8); });
    std::string expected;
    for (size_t i = 0; i < kBuffers; ++i) {
        std::vector<uint8_t> bytes = records(kTags, static_cast<uint8_t>(i));
        expected.append(bytes.begin(), bytes.end());
        server.publishRaw64(std::move(bytes), kTags);
    }
    readThread.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return server.stats().slowClientsDisconnected == 1; }));
    EXPECT_EQ(server.stats().streamClients, 1u);
    EXPECT_EQ(server.stats().ingressOverruns, 0u);
    // What the stalled peer got before the drop ends on a record boundary.
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(stalled, chunk, sizeof chunk, 0)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(got.size() % 8, 0u);
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0);
    ::close(stalled);
    ::close(reader);
}

TEST_F(Server, IngressOverrunCountsWithoutPeerAndDropsPeers)
{
    startServer();
    constexpr size_t kOver = 8 * 1024 * 1024 + 1;  // tags: one record past 64 MiB
    server.publishRaw64(std::vector<uint8_t>(kOver * 8), kOver);
    ASSERT_TRUE(eventually([&] { return server.stats().slowClientsDisconnected == 1; }));
    EXPECT_EQ(server.stats().ingressOverruns, 1u);
    EXPECT_EQ(server.stats().tagsPublished, 0u);
    EXPECT_EQ(server.stats().bytesPublished, 0u);

    const int peer = connectTo(streamPort);
    ASSERT_TRUE(streamClientsAre(1));
    server.publishRaw64(std::vector<uint8_t>(kOver * 8), kOver);
    EXPECT_TRUE(closedByServer(peer));
    EXPECT_TRUE(eventually([&] { return server.stats().slowClientsDisconnected == 2; }));
    EXPECT_EQ(server.stats().ingressOverruns, 2u);
    ::close(peer);
}

TEST_F(Server, PeerClosingDuringSendsIsDroppedQuietly)
{
    // No SIGPIPE handler: a send raising it would end this test program.
    startServer();
    const int leaving = connectTo(streamPort, 4096);
    ASSERT_TRUE(streamClientsAre(1));
    for (int i = 0; i < 8; ++i)
        server.publishRaw64(records(64 * 1024), 64 * 1024);
    ASSERT_FALSE(readBytes(leaving, 1000).empty());
    ::close(leaving);
    for (int i = 0; i < 8; ++i)
        server.publishRaw64(records(64 * 1024), 64 * 1024);
    EXPECT_TRUE(streamClientsAre(0));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stats().slowClientsDisconnected, 0u);
}

// Keeps at least `count` descriptors open so that new ones number above them.
struct DescriptorBallast {
    std::vector<int> fds;
    rlimit saved{};
    explicit DescriptorBallast(size_t count)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit raised = saved;
        raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, count + 512);
        ::setrlimit(RLIMIT_NOFILE, &raised);
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::dup(0);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    }
    ~DescriptorBallast()
    {
        for (int fd : fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// Whoever reaches the port can fill the table with peers that never read;
// a genuine newcomer still gets in, in place of the peer furthest behind,
// and the others keep their streams.
TEST_F(Server, AFullTableMakesRoomByDroppingThePeerFurthestBehind)
{
    startServer();
    const int behind = connectTo(streamPort);
    ASSERT_TRUE(streamClientsAre(1));
    // 16 MiB for a peer that reads nothing: more than the kernel holds.
    server.publishRaw64(records(1 << 21), 1 << 21);
    ASSERT_TRUE(eventually([&] { return server.stats().bytesSent > 0; }));
    std::vector<int> idle;
    for (size_t i = 1; i < RelayServer::kMaxStreamPeers; ++i)
        idle.push_back(connectTo(streamPort));
    ASSERT_TRUE(streamClientsAre(static_cast<quint32>(RelayServer::kMaxStreamPeers)));

    const int newcomer = connectTo(streamPort);
    ASSERT_GE(newcomer, 0);
    // The peer behind is closed once it has read what the kernel held for it.
    std::string rest = readBytes(behind, size_t{1} << 24, 30s);
    EXPECT_LT(rest.size(), size_t{1} << 24);
    EXPECT_TRUE(closedByServer(behind, 0));
    EXPECT_TRUE(eventually([&] { return server.stats().peersDisplaced == 1; }));
    EXPECT_EQ(server.stats().streamClients, RelayServer::kMaxStreamPeers);

    const std::vector<uint8_t> bytes = records(64, 3);
    server.publishRaw64(bytes, 64);
    EXPECT_EQ(readBytes(newcomer, bytes.size()), std::string(bytes.begin(), bytes.end()));
    for (int fd : idle)
        EXPECT_EQ(readBytes(fd, bytes.size()), std::string(bytes.begin(), bytes.end()));
    for (int fd : idle)
        ::close(fd);
    ::close(newcomer);
    ::close(behind);
}

TEST_F(Server, ServesDescriptorsAbove1024AndCapsPeers)
{
    DescriptorBallast ballast(1100);
    ASSERT_EQ(ballast.fds.size(), 1100u) << "descriptor limit too low for this test";
    startServer();

    std::vector<int> peers;
    for (size_t i = 0; i < RelayServer::kMaxStreamPeers; ++i) {
        peers.push_back(connectTo(streamPort));
        ASSERT_GT(peers.back(), 1024);
    }
    ASSERT_TRUE(streamClientsAre(static_cast<quint32>(RelayServer::kMaxStreamPeers)));
    // A newcomer at a full table takes the place of the peer idle longest
    // (none is behind): the first.
    const int beyond = connectTo(streamPort);
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(closedByServer(peers.front()));
    ::close(peers.front());
    peers.front() = beyond;
    EXPECT_TRUE(eventually([&] { return server.stats().peersDisplaced == 1; }));

    std::vector<int> statusPeers;
    for (size_t i = 0; i <= RelayServer::kMaxStatusPeers; ++i)
        statusPeers.push_back(connectTo(statusPort));
    EXPECT_TRUE(closedByServer(statusPeers.front()));
    EXPECT_TRUE(eventually([&] { return server.stats().statusClients == RelayServer::kMaxStatusPeers; }));
    EXPECT_TRUE(eventually([&] { return server.stats().peersDisplaced == 2; }));

    const std::vector<uint8_t> bytes = records(512);
    server.publishRaw64(bytes, 512);
    for (int fd : peers)
        EXPECT_EQ(readBytes(fd, bytes.size()), std::string(bytes.begin(), bytes.end()));
    for (int fd : peers)
        ::close(fd);
    for (int fd : statusPeers)
        ::close(fd);
    ASSERT_TRUE(streamClientsAre(0));

    // A flood of short connections leaves the server serving.
    // A flood of connection attempts (40 rounds of 50 at once, far beyond
    // the cap and the backlog) leaves the server serving.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(streamPort);
    for (int round = 0; round < 40; ++round) {
        std::vector<int> attempts;
        for (int i = 0; i < 50; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            attempts.push_back(fd);
        }
        std::vector<pollfd> waits;
        for (int fd : attempts)
            waits.push_back({fd, POLLOUT, 0});
        ::poll(waits.data(), waits.size(), 50);
        for (int fd : attempts)
            ::close(fd);
    }
    // The server works through the flood's 2000 attempts before it reaches
    // this one: on a busy machine that takes far longer than the default wait.
    // Flood peers it accepted count against the cap until it sees them gone,
    // so a connection made meanwhile may be refused at the cap: connect again.
    int last = -1;
    ASSERT_TRUE(eventually(
        [&] {
            if (last < 0)
                last = connectTo(streamPort);
            server.publishRaw64(records(1), 1);
            if (!readBytes(last, 8, 1s).empty())
                return true;
            if (closedByServer(last, 0)) {
                ::close(last);
                last = -1;
            }
            return false;
        },
        120s));
    ::close(last);
    EXPECT_TRUE(server.running());
}

double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST_F(Server, OutOfDescriptorsDoesNotSpinAndRecovers)
{
    startServer();
    // The peer's socket exists before the descriptors run out; it connects
    // afterwards and waits in the backlog while accept fails.
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    std::vector<int> filler;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    {
        // Lower the limit to just above what is open, then use up the rest.
        int highest = 0;
        for (int fd; (fd = ::dup(0)) >= 0 && fd < 4096;) {
            filler.push_back(fd);
            highest = fd;
            if (filler.size() > 64)
                break;
        }
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd; (fd = ::dup(0)) >= 0;)
            filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(streamPort);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);  // the span over which a spinning thread would burn a core
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_EQ(server.stats().streamClients, 0u);
    EXPECT_LT(cpu, 0.5 * wall) << "server thread busy while accept fails";

    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(streamClientsAre(1));
    server.publishRaw64(records(3), 3);
    EXPECT_EQ(readBytes(waiting, 24).size(), 24u);
    ::close(waiting);
}

void noOp(int) {}

TEST_F(Server, SignalsWithoutRestartDoNotEndTheServer)
{
    struct sigaction action {};
    action.sa_handler = noOp;  // deliberately without SA_RESTART
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    startServer();  // the server thread inherits this thread's open mask
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);  // so the signals land on the server

    const int peer = connectTo(streamPort);
    ASSERT_TRUE(streamClientsAre(1));
    for (int i = 0; i < 200; ++i) {
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    const std::vector<uint8_t> bytes = records(100);
    server.publishRaw64(bytes, 100);
    EXPECT_EQ(readBytes(peer, bytes.size()), std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(server.running());
    const int second = connectTo(streamPort);
    EXPECT_TRUE(streamClientsAre(2));

    server.stop();
    ::close(peer);
    ::close(second);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

std::atomic<bool> failWait{false};
int failingPoll(pollfd* fds, unsigned long count, int timeoutMs)
{
    if (failWait.load()) {
        errno = EINVAL;
        return -1;
    }
    return ::poll(fds, count, timeoutMs);
}

TEST_F(Server, FatalWaitErrorClosesListenersAndReportsStopped)
{
    RelayServer::setPollFunctionForTesting(failingPoll);
    startServer();
    const int peer = connectTo(streamPort);
    ASSERT_TRUE(streamClientsAre(1));
    failWait = true;
    EXPECT_TRUE(eventually([&] { return !server.running(); }));
    EXPECT_FALSE(server.stats().running);
    EXPECT_EQ(server.stats().streamClients, 0u);
    EXPECT_TRUE(closedByServer(peer));
    ::close(peer);
    EXPECT_LT(connectTo(streamPort), 0) << "listener still accepting";
    server.publishRaw64(records(2), 2);
    EXPECT_EQ(server.stats().tagsPublished, 0u);

    failWait = false;
    RelayServer::setPollFunctionForTesting(nullptr);
    server.stop();
    startServer();  // and it can be started again
    EXPECT_TRUE(server.running());
}

}  // namespace
