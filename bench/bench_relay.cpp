// The network relay at the USB link's full rate.
//
// BM_RelayFanOut/peers/stalled/seconds: a publisher hands the relay server
// 512 KiB buffers of raw64 "ps" records at 16.8 million tags/s (134 MB/s)
// for `seconds`, with `peers` loopback peers reading as fast as they can
// and, when `stalled` is 1, one more peer that never reads (small receive
// buffer). Then a burst of 30 MiB is published at once.
// Counters: publish_ns_mean / p50 / p99 / max (cost of one publishRaw64,
// the buffer already made; on a loaded machine the tail is the publisher
// losing its processor, not waiting for the server), published_MB/s, slow_disconnects (the server's
// count), complete (1 when every reading peer received every published
// byte, and bytesSent = readers x bytesPublished without a stalled peer),
// drain_ms (last publish of the run to the last byte at the slowest reader),
// burst_drain_ms (the 30 MiB burst, first publish to the last byte).
//
// BM_RelayRecordDecoder: the client's validation and time base on reads of
// 8,192 records (tags/s). BM_RelayClientReceive: RelayClient::receive from a
// loopback sender writing 2 GiB as fast as it can, counting only (tags/s,
// MB/s): the most a relay source takes in before its own work.
//
// BM_RelayChain/seconds: A, a controller on a simulated instrument of this
// process at the link's rate (four periodic inputs of 4 MHz), shares its
// capture; B opens A's relay as its source, records to tmpfs and shares
// again; C is a plain TCP peer of B and X one of A.
// Counters: tags/s through to C, mb/s, same_bytes (1 when C's bytes equal
// X's from the first byte on), recording_complete (1 when B's recording
// payload equals C's bytes), a_slow / b_slow (peers the servers dropped),
// errors (capture errors of A and B), latency_ms_p50 / p99 (a byte's arrival
// at C minus its arrival at X), model_realtime (below 1 the simulated
// instrument set the pace, not the relay).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "DeviceController.hpp"
#include "RecordingWriter.hpp"
#include "RelayClient.hpp"
#include "RelayServer.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::RelayServer;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

constexpr double kLinkTagsPerSecond = 16.8e6;
constexpr size_t kBufferBytes = size_t{512} << 10;

int connectTo(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A loopback peer reading on its own thread; `onBytes` sees every chunk.
class Peer {
public:
    using OnBytes = std::function<void(const uint8_t*, size_t, Clock::time_point)>;
    Peer(quint16 port, OnBytes onBytes = {}) : fd_(connectTo(port)), onBytes_(std::move(onBytes))
    {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(size_t{1} << 20);
            pollfd p{fd_, POLLIN, 0};
            while (!quit_.load()) {
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    closed_ = true;
                    break;
                }
                if (onBytes_)
                    onBytes_(buffer.data(), static_cast<size_t>(n), Clock::now());
                lastByte_.store(Clock::now().time_since_epoch().count());
                bytes_.fetch_add(static_cast<uint64_t>(n));
            }
        });
    }
    ~Peer()
    {
        quit_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint64_t bytes() const { return bytes_.load(); }
    Clock::time_point lastByte() const { return Clock::time_point(Clock::duration(lastByte_.load())); }
    bool connected() const { return fd_ >= 0; }
    bool closed() const { return closed_.load(); }  // the server closed the connection

private:
    int fd_;
    OnBytes onBytes_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<Clock::rep> lastByte_{0};
    std::thread thread_;
};

std::vector<uint8_t> recordBuffer()
{
    std::vector<uint8_t> out;
    out.reserve(kBufferBytes);
    for (size_t i = 0; out.size() < kBufferBytes; ++i)
        qarn::zandrel::gui::appendDecodedQntimeTag(out, static_cast<int>(i & 3), static_cast<int64_t>(i) * 59);
    return out;
}

void BM_RelayFanOut(benchmark::State& state)
{
    const size_t readers = static_cast<size_t>(state.range(0));
    const bool stalled = state.range(1) != 0;
    const auto duration = std::chrono::seconds(state.range(2));
    const std::vector<uint8_t> source = recordBuffer();
    const size_t tagsPerBuffer = source.size() / 8;
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * tagsPerBuffer / kLinkTagsPerSecond));

    for (auto _ : state) {
        RelayServer server;
        std::string error;
        if (!server.start(0, 0, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < readers; ++i)
            peers.push_back(std::make_unique<Peer>(server.stats().streamPort));
        const int stalledPeer = stalled ? connectTo(server.stats().streamPort, 4096) : -1;
        const uint32_t expectedPeers = static_cast<uint32_t>(readers + (stalled ? 1 : 0));
        waitUntil([&] { return server.stats().streamClients == expectedPeers; }, std::chrono::seconds(10));

        std::vector<double> publishNs;
        publishNs.reserve(16384);
        const auto publish = [&] {
            std::vector<uint8_t> copy = source;
            const auto t0 = Clock::now();
            server.publishRaw64(std::move(copy), tagsPerBuffer);
            publishNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        };
        const auto allReceived = [&] {
            const uint64_t published = server.stats().bytesPublished;
            for (const auto& p : peers)
                if (p->bytes() < published)
                    return false;
            return true;
        };
        // Every reader has everything or was dropped: waiting longer changes nothing.
        const auto settled = [&] {
            const uint64_t published = server.stats().bytesPublished;
            for (const auto& p : peers)
                if (p->bytes() < published && !p->closed())
                    return false;
            return true;
        };

        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < duration) {
            publish();
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto lastPublish = Clock::now();
        waitUntil(settled, std::chrono::seconds(120));
        // The server counts a send after it returned; the peer may be first.
        waitUntil([&] { return stalled || server.stats().bytesSent == readers * server.stats().bytesPublished; },
                  std::chrono::seconds(5));
        Clock::time_point drained = lastPublish;
        for (const auto& p : peers)
            drained = std::max(drained, p->lastByte());
        const double runSeconds = std::chrono::duration<double>(lastPublish - start).count();
        const auto runStats = server.stats();
        const bool complete = allReceived() && (stalled || runStats.bytesSent == readers * runStats.bytesPublished);

        // A burst of 30 MiB at once.
        const auto burstStart = Clock::now();
        for (int i = 0; i < 60; ++i)
            publish();
        const bool burstDone = waitUntil(settled, std::chrono::seconds(120)) && allReceived();
        Clock::time_point burstEnd = burstStart;
        for (const auto& p : peers)
            burstEnd = std::max(burstEnd, p->lastByte());

        const auto stats = server.stats();
        double sum = 0;
        for (double ns : publishNs)
            sum += ns;
        state.counters["publish_ns_mean"] = sum / static_cast<double>(publishNs.size());
        std::sort(publishNs.begin(), publishNs.end());
        state.counters["publish_ns_p50"] = publishNs[publishNs.size() / 2];
        state.counters["publish_ns_p99"] = publishNs[publishNs.size() * 99 / 100];
        state.counters["publish_ns_max"] = publishNs.back();
        state.counters["published_MB/s"] = static_cast<double>(runStats.bytesPublished) / runSeconds / 1e6;
        state.counters["slow_disconnects"] = static_cast<double>(stats.slowClientsDisconnected);
        state.counters["ingress_overruns"] = static_cast<double>(stats.ingressOverruns);
        state.counters["complete"] = complete && burstDone ? 1 : 0;
        state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(drained - lastPublish).count();
        state.counters["burst_drain_ms"] =
            burstDone ? std::chrono::duration<double, std::milli>(burstEnd - burstStart).count() : -1;
        peers.clear();
        if (stalledPeer >= 0)
            ::close(stalledPeer);
        server.stop();
    }
}
BENCHMARK(BM_RelayFanOut)
    ->Args({1, 0, 30})
    ->Args({4, 0, 30})
    ->Args({4, 1, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- The client alone --------------------------------------------------------

// RelayRecordDecoder on reads of 8,192 records: validation and the
// stream's time base. Counter: tags/s.
void BM_RelayRecordDecoder(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = recordBuffer();
    const size_t count = std::min<size_t>(8192, bytes.size() / 8);
    qarn::zandrel::gui::RelayRecordDecoder decoder;
    std::vector<qarn::timing::TimeTag> tags;
    tags.reserve(count);
    for (auto _ : state) {
        tags.clear();
        decoder.decode(bytes.data(), count, tags);
        benchmark::DoNotOptimize(tags.data());
    }
    state.counters["tags/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RelayRecordDecoder);

// RelayClient::receive from a loopback sender writing as fast as it can,
// with a handler that only counts: the most a relay source can take in.
// Counters: tags/s, MB/s.
void BM_RelayClientReceive(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = recordBuffer();
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        const quint16 port = ntohs(a.sin_port);
        constexpr uint64_t kTotal = uint64_t{2} << 30;  // 2 GiB
        std::thread sender([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            for (uint64_t sent = 0; sent < kTotal;) {
                const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<uint64_t>(n);
            }
            ::close(fd);
        });
        std::atomic<bool> stop{false};
        uint64_t tags = 0;
        const auto start = Clock::now();
        try {
            qarn::zandrel::gui::RelayClient().receive({"127.0.0.1", port, port}, stop,
                                                     [&](const std::vector<qarn::timing::TimeTag>& t) {
                                                         tags += t.size();
                                                     });
        } catch (const std::exception&) {
            // the sender's close ends the stream
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sender.join();
        ::close(listener);
        state.counters["tags/s"] = static_cast<double>(tags) / seconds;
        state.counters["MB/s"] = static_cast<double>(tags) * 8 / seconds / 1e6;
    }
}
BENCHMARK(BM_RelayClientReceive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The chain ------------------------------------------------------------

constexpr size_t kModules = 4;
size_t nextModule = 0;

class SimFolder {
public:
    SimFolder()
    {
        char name[] = "/tmp/qarn-bench-relay-XXXXXX";
        if (!mkdtemp(name))
            return;
        dir = name;
        std::ofstream f(dir + "/sim.conf");
        f << "ftdi.runtime_dir = " << dir << "/run\n"
          << "ftdi.modules = " << kModules << "\n";
        for (size_t i = 0; i < kModules; ++i)
            f << "ftdi.module." << i << ".socket = " << socket(i) << "\n";
        f.close();
        setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
    }
    ~SimFolder()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    std::string socket(size_t i) const { return dir + "/module" + std::to_string(i) + ".sock"; }
    std::string port(size_t i) const
    {
        char text[32];
        std::snprintf(text, sizeof text, "ftdi://QT%06zu", i + 1);
        return text;
    }
    std::string dir;
};

SimFolder& simFolder()
{
    static SimFolder f;
    return f;
}

// The instrument of one run; a pacer thread moves its clock with the wall
// clock, at most 1 ms a step.
struct Simulated {
    explicit Simulated(size_t module)
    {
        qarn::sim::InstrumentConfig c;
        c.pairs.clear();
        for (auto& s : c.inputs)
            s = {qarn::sim::SourceConfig::Kind::periodic, 4.0e6, 0, 0};
        for (int i = 0; i < 4; ++i)
            c.inputs[i].phase_ps = 60.0 * i;
        c.manual_clock = true;
        instrument = std::make_unique<qarn::sim::Instrument>(c);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, simFolder().socket(module));
        pacer = std::thread([this] {
            constexpr int64_t kMaxStepPs = 999900000;
            auto last = Clock::now();
            while (!quit.load()) {
                const auto now = Clock::now();
                const int64_t ps =
                    static_cast<int64_t>(std::chrono::duration<double, std::nano>(now - last).count() * 999.9);
                last = now;
                instrument->advance_clock(std::min(ps, kMaxStepPs));
                modelPs += std::min(ps, kMaxStepPs);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Simulated()
    {
        quit = true;
        pacer.join();
        server.reset();
        instrument.reset();
    }
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
    std::atomic<bool> quit{false};
    std::atomic<int64_t> modelPs{0};
    std::thread pacer;
};

// A running hash of a byte stream taken 8 bytes at a time (FNV-1a over
// words), whatever the chunks it comes in.
class StreamHash {
public:
    void add(const uint8_t* p, size_t n)
    {
        bytes_ += n;
        while (n > 0 && held_ > 0 && held_ < 8) {
            carry_[held_++] = *p++;
            --n;
        }
        if (held_ == 8) {
            word(carry_);
            held_ = 0;
        }
        for (; n >= 8; p += 8, n -= 8)
            word(p);
        for (; n > 0; --n)
            carry_[held_++] = *p++;
    }
    uint64_t value() const { return h_ ^ held_; }
    uint64_t bytes() const { return bytes_; }

private:
    void word(const uint8_t* p)
    {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h_ = (h_ ^ w) * 1099511628211ull;
    }
    uint64_t h_ = 14695981039346656037ull;
    uint64_t bytes_ = 0;
    uint8_t carry_[8] = {};
    size_t held_ = 0;
};

// C's bytes against X's (both connected before A's stream starts, so C's
// must equal X's from the first byte on), and the delay of each of C's
// chunks behind the arrival of the same bytes at X.
class SpanCheck {
public:
    void fromX(const uint8_t* p, size_t n, Clock::time_point t)
    {
        x_.add(p, n);
        std::lock_guard<std::mutex> lock(mutex_);
        xArrivals_.push_back({x_.bytes(), t});
    }
    void fromC(const uint8_t* p, size_t n, Clock::time_point t)
    {
        c_.add(p, n);
        std::lock_guard<std::mutex> lock(mutex_);
        while (!xArrivals_.empty() && xArrivals_.front().first < c_.bytes())
            xArrivals_.pop_front();
        if (!xArrivals_.empty())
            latenciesMs_.push_back(std::chrono::duration<double, std::milli>(t - xArrivals_.front().second).count());
    }
    // After both peers' threads have read everything.
    bool same() const { return c_.bytes() == x_.bytes() && c_.value() == x_.value(); }
    uint64_t cBytes() const { return c_.bytes(); }
    uint64_t cHash() const { return c_.value(); }
    double latencyPercentile(double q)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (latenciesMs_.empty())
            return -1;
        std::sort(latenciesMs_.begin(), latenciesMs_.end());
        return latenciesMs_[static_cast<size_t>(q * static_cast<double>(latenciesMs_.size() - 1))];
    }

private:
    StreamHash x_, c_;  // each touched by its peer's thread only
    std::mutex mutex_;
    std::deque<std::pair<uint64_t, Clock::time_point>> xArrivals_;  // (X's bytes so far, arrival)
    std::vector<double> latenciesMs_;
};

void runEvents(std::chrono::milliseconds ms)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(ms.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Condition>
bool processUntil(Condition condition, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        runEvents(std::chrono::milliseconds(5));
    }
    return true;
}

void BM_RelayChain(benchmark::State& state)
{
    const auto duration = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        if (nextModule >= kModules) {
            state.SkipWithError("out of simulated modules");
            return;
        }
        const size_t module = nextModule++;
        Simulated sim(module);

        DeviceController a, b;
        int errors = 0, aStopped = 0, bStopped = 0;
        QObject::connect(&a, &DeviceController::captureError, [&](const QString& m) {
            ++errors;
            std::fprintf(stderr, "A: %s\n", qPrintable(m));
        });
        QObject::connect(&b, &DeviceController::captureError, [&](const QString& m) {
            ++errors;
            std::fprintf(stderr, "B: %s (a stopped %d)\n", qPrintable(m), aStopped);
        });
        QObject::connect(&a, &DeviceController::captureStopped, [&] { ++aStopped; });
        QObject::connect(&b, &DeviceController::captureStopped, [&] { ++bStopped; });
        uint64_t bDisplayed = 0;
        QObject::connect(&b, &DeviceController::tagsBatch,
                         [&](const QList<UiTimeTag>& batch) { bDisplayed += static_cast<uint64_t>(batch.size()); });
        bool bOpened = false;
        QObject::connect(&b, &DeviceController::opened, [&] { bOpened = true; });

        zr_device* dev = nullptr;
        if (zr_open(&dev, simFolder().port(module).c_str(), 0) != ZR_OK) {
            state.SkipWithError("could not open the simulated instrument");
            return;
        }
        a.device = std::make_unique<qarn::timing::Device>(dev, true);
        QString error;
        a.setRelayServerEnabled(true, 0, 0, &error);
        const auto aStats = a.relayServerStats();
        SpanCheck check;
        Peer x(aStats.streamPort, [&](const uint8_t* p, size_t n, Clock::time_point t) { check.fromX(p, n, t); });

        b.openRelay("127.0.0.1", aStats.streamPort, aStats.statusPort);
        if (!processUntil([&] { return bOpened; }, std::chrono::seconds(20))) {
            state.SkipWithError("B could not open A's relay");
            return;
        }
        b.setRelayServerEnabled(true, 0, 0, &error);
        Peer c(b.relayServerStats().streamPort,
               [&](const uint8_t* p, size_t n, Clock::time_point t) { check.fromC(p, n, t); });
        processUntil([&] { return b.relayServerStats().streamClients == 1; }, std::chrono::seconds(10));
        const std::string recording = "/dev/shm/qarn-bench-relay-" + std::to_string(::getpid()) + ".qntime";
        UiTimeTagRecordingConfig config;
        config.path = QString::fromStdString(recording);
        b.startCapture("network relay", 0.0, 65536, 15, 16000000, config);
        // Both peers of A are connected before A's stream starts, so C's
        // bytes must equal X's from the first byte on.
        processUntil([&] { return a.relayServerStats().streamClients == 2; }, std::chrono::seconds(10));

        const int64_t model0 = sim.modelPs.load();
        const auto start = Clock::now();
        a.startCapture("external", 0.0, 65536, 15, 16000000, {});
        runEvents(duration);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double modelSeconds = static_cast<double>(sim.modelPs.load() - model0) / 1e12;
        a.stopCapture();
        processUntil([&] { return aStopped == 1; }, std::chrono::seconds(60));
        // What A published reaches B and C before B stops.
        const uint64_t aPublished = a.relayServerStats().bytesPublished;
        processUntil([&] { return b.relayServerStats().bytesPublished >= aPublished || bStopped > 0; },
                     std::chrono::seconds(60));
        b.stopCapture();
        processUntil([&] { return bStopped == 1; }, std::chrono::seconds(60));
        const auto bStats = b.relayServerStats();
        processUntil([&] { return check.cBytes() >= bStats.bytesPublished && x.bytes() >= aPublished; },
                     std::chrono::seconds(60));

        // B's recording against C's bytes.
        StreamHash recorded;
        try {
            qarn::timing::StreamFileReader reader;
            reader.open(recording);
            std::vector<uint8_t> chunk(size_t{8} << 20);
            for (size_t n; (n = reader.read_payload(chunk.data(), chunk.size())) > 0;)
                recorded.add(chunk.data(), n);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "recording: %s\n", e.what());
        }
        std::filesystem::remove(recording);

        const double tags = static_cast<double>(check.cBytes()) / 8.0;
        state.counters["tags/s"] = tags / seconds;
        state.counters["mb/s"] = static_cast<double>(check.cBytes()) / seconds / 1e6;
        state.counters["same_bytes"] = check.same() && check.cBytes() == aPublished ? 1 : 0;
        state.counters["recording_complete"] =
            recorded.bytes() == check.cBytes() && recorded.value() == check.cHash() ? 1 : 0;
        state.counters["a_slow"] = static_cast<double>(a.relayServerStats().slowClientsDisconnected);
        state.counters["b_slow"] = static_cast<double>(bStats.slowClientsDisconnected);
        state.counters["errors"] = errors;
        state.counters["latency_ms_p50"] = check.latencyPercentile(0.5);
        state.counters["latency_ms_p99"] = check.latencyPercentile(0.99);
        state.counters["model_realtime"] = modelSeconds / seconds;
        state.counters["b_displayed/s"] = static_cast<double>(bDisplayed) / seconds;
        b.close();
        a.close();
    }
}
BENCHMARK(BM_RelayChain)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    simFolder();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
