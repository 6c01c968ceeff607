/*
 * Reads time tags from a relay over TCP and tells whether a status port belongs to one. probe
 * connects to the status port and judges its first line with isRelayStatusLine. receive connects
 * to the stream port, joins bytes into 8-byte records, has a RelayRecordDecoder turn them into
 * tags and hands these to onTags until stop is set or an error is thrown. Both connect through
 * connectSocket and wait through waitFor on non-blocking sockets, so a silent peer cannot hold
 * them past a deadline. The decoder lives for one connection, because it places times by those
 * before.
 */
#include "RelayClient.hpp"
#include "RelaySocketError.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace qarn::zandrel::gui {

namespace {

using Clock = std::chrono::steady_clock;

// 3333 ps x 2^32: the period of the times a record carries.
constexpr uint64_t kPeriodPs = 14315125997568ull;
constexpr uint64_t kValueMask = 0xFFFFFFFFFFFull;        // bits 43..0
constexpr uint64_t kMustBeZero = 0x9FFFF00000000000ull;  // bit 63 and bits 60..44
constexpr std::size_t kReadBytes = 65536;
// Bounds how long a quiet stream can delay the next look at the stop flag.
constexpr int kReadWaitMs = 100;
// Counts per address, not per call: a host with three addresses that do not answer takes up to
// about 9 s.
constexpr auto kConnectWait = std::chrono::seconds(3);
// Longer than any status line (nine keys, values of at most 20 digits).
constexpr std::size_t kStatusLineMaxBytes = 512;

uint64_t loadBigEndian64(const uint8_t* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    return w;
}

// Waits until `fd` has one of `events` or `deadline` passes; a wait cut
// short by a signal goes on for the rest. 1 ready, 0 timed out, -1 failed
// (errno set).
int waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Rounded up so poll does not time out before the deadline: 0.4 ms left waits 1 ms. After
        // the deadline it still polls once with 0, so data already there counts as ready.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p{fd, events, 0};
        // A hang-up or socket error also makes rc positive, so 1 does not promise success; callers
        // check the call that follows.
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc >= 0)
            return rc > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

// Owns one socket and closes it on each way out of its scope, exceptions included. Copying is off
// because two owners would close the same descriptor twice.
class SocketCloser {
public:
    explicit SocketCloser(int fd) : fd_(fd) {}
    ~SocketCloser() { ::close(fd_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int fd_;
};

// One address of the resolver's list: a connected socket or -1.
int connectTo(const addrinfo& a)
{
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0)
        return -1;
    // Made non-blocking before connect, since a blocking connect could not be held to
    // kConnectWait.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0)
        return fd;
    // A non-blocking connect interrupted by a signal goes on in the
    // background like one in progress.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        ::close(fd);
        return -1;
    }
    if (waitFor(fd, POLLOUT, Clock::now() + kConnectWait) == 1) {
        // Writable means just that the attempt has ended; SO_ERROR holds its result, 0 for a
        // connection made.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

// A connected, non-blocking TCP socket to the host and stream port of
// `endpoint`, or -1 with a message.
int connectSocket(const RelayEndpoint& endpoint, std::string* error)
{
    const auto fail = [error](std::string message) {
        if (error)
            *error = std::move(message);
        return -1;
    };
    if (endpoint.host.empty())
        return fail("relay host is empty");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const std::string port = std::to_string(endpoint.streamPort);
    if (::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &results) != 0 || results == nullptr) {
        if (results)
            ::freeaddrinfo(results);
        return fail("could not resolve relay host " + endpoint.host);
    }
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects.
    for (const addrinfo* a = results; a != nullptr && fd < 0; a = a->ai_next)
        fd = connectTo(*a);
    ::freeaddrinfo(results);
    if (fd < 0)
        return fail("could not connect to relay " + endpoint.host + ":" + port);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// Turns records into tags whose times run on past the period. The caller must supply 8 * count
// readable bytes. When a record is refused, out keeps its earlier contents and newest_ is
// unchanged, as it is stored only at the end.
void RelayRecordDecoder::decode(const uint8_t* records, std::size_t count, std::vector<qarn::timing::TimeTag>& out)
{
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The whole read is checked before any of it is handed out.
    for (std::size_t i = 0; i < count; ++i)
        if (loadBigEndian64(records + 8 * i) & kMustBeZero)
            throw std::runtime_error("relay stream contains an invalid raw64-ps record");
    const std::size_t first = out.size();
    out.reserve(first + count);
    int64_t newest = newest_;
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t w = loadBigEndian64(records + 8 * i);
        uint64_t v = w & kValueMask;  // below 2^44 < 2P: one subtraction reduces it
        if (v >= kPeriodPs)
            v -= kPeriodPs;
        // Whole periods that put v nearest the newest time, never below 0.
        uint64_t periods = 0;
        // Record times repeat each period, so the newest time chooses the period. With newest
        // 14315125997000 and v 100, ahead is 14315125996900 and periods 0; the rest exceeds half a
        // period, so periods becomes 1 and the time 14315125997668. A late v of 14315125997000
        // after that is 668 behind and keeps 0. The rule fits records within half a period, about
        // 7.16 s, of the newest.
        if (newest > 0 && static_cast<uint64_t>(newest) > v) {
            const uint64_t ahead = static_cast<uint64_t>(newest) - v;
            periods = ahead / kPeriodPs;
            if (ahead - periods * kPeriodPs > kPeriodPs / 2)
                ++periods;
        }
        // Dividing the room left, rather than multiplying first, keeps the test itself from
        // overflowing.
        if (periods > (kMax - v) / kPeriodPs) {
            out.resize(first);
            throw std::runtime_error("relay stream times left the 64-bit range of picoseconds");
        }
        const int64_t t = static_cast<int64_t>(v + periods * kPeriodPs);
        // A late tag does not pull the reference back, and out keeps the stream's order, which
        // need not be sorted.
        if (t > newest)
            newest = t;
        out.push_back(qarn::timing::TimeTag{static_cast<uint8_t>((w >> 61) & 3u), t});
    }
    newest_ = newest;
}

// Accepts one exact form: the nine keys in this order, unsigned numbers, no spaces and nothing
// after the brace, so a carriage return at the end is refused as well.
bool isRelayStatusLine(std::string_view line)
{
    static constexpr std::string_view kKeys[] = {"protocol",       "stream_port",     "status_port",
                                                 "stream_clients", "tags_published",  "bytes_published",
                                                 "bytes_sent",     "slow_clients_disconnected",
                                                 "ingress_overruns"};
    const auto take = [&line](std::string_view text) {
        if (line.substr(0, text.size()) != text)
            return false;
        line.remove_prefix(text.size());
        return true;
    };
    if (!take("{"))
        return false;
    bool first = true;
    for (const std::string_view key : kKeys) {
        if (!first && !take(","))
            return false;
        first = false;
        if (!take("\"") || !take(key) || !take("\":"))
            return false;
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
            ++digits;
        // 20 digits hold the largest 64-bit number. 0 passes; 07 and a missing value do not.
        if (digits == 0 || digits > 20 || (digits > 1 && line[0] == '0'))
            return false;
        // Compares the whole number, so 10 fails although it begins with 1.
        if (key == "protocol" && line.substr(0, digits) != "1")
            return false;
        line.remove_prefix(digits);
    }
    return line == "}";
}

bool RelayClient::probe(const RelayEndpoint& endpoint, std::string* error) const
{
    RelayEndpoint status = endpoint;
    // connectSocket dials streamPort, so the copy carries the status port there.
    status.streamPort = endpoint.statusPort;
    const int fd = connectSocket(status, error);
    if (fd < 0)
        return false;
    const SocketCloser closer(fd);
    // Any TCP listener accepts a connection; a relay's status port also
    // speaks: its first line tells it from another service on that port.
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.statusPort);
    const auto refuse = [&](const std::string& why) {
        if (error)
            *error = where + " is not a relay status port: " + why;
        return false;
    };
    // One deadline for the whole line, set after connecting, so bytes that trickle in do not
    // extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStatusLineWaitMs);
    std::string line;
    char chunk[256];
    for (;;) {
        const std::size_t end = line.find('\n');
        if (end != std::string::npos) {
            if (!isRelayStatusLine(std::string_view(line).substr(0, end)))
                return refuse("it sent something other than a status line");
            return true;
        }
        // Tested once no newline was found, so a peer that sends without end cannot grow line past
        // 512 bytes plus one chunk of 256.
        if (line.size() > kStatusLineMaxBytes)
            return refuse("it sent something other than a status line");
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready < 0) {
            if (error)
                *error = socketErrorText(("could not read relay status from " + where).c_str());
            return false;
        }
        if (ready == 0)
            return refuse("it sent no status line within " + std::to_string(kStatusLineWaitMs / 1000) + " s");
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0)
            return refuse("it closed the connection without a status line");
        if (n < 0) {
            // poll can report data that recv then does not find; the next wait keeps to the same
            // deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            if (error)
                *error = socketErrorText(("could not read relay status from " + where).c_str());
            return false;
        }
        line.append(chunk, static_cast<std::size_t>(n));
    }
}

void RelayClient::receive(const RelayEndpoint& endpoint, const std::atomic<bool>& stop,
                          const std::function<void(const std::vector<qarn::timing::TimeTag>&)>& onTags,
                          const std::function<void(int seconds)>& onSilence) const
{
    std::string message;
    const int fd = connectSocket(endpoint, &message);
    if (fd < 0)
        throw std::runtime_error(message);
    const SocketCloser closer(fd);

    RelayRecordDecoder decoder;
    // An unfinished record (0 to 7 bytes) stays at the front for the next read.
    std::vector<uint8_t> buffer(kReadBytes + 8);
    // At most 7 between reads, so held plus a full read of 65536 bytes fits the buffer.
    std::size_t held = 0;
    std::vector<qarn::timing::TimeTag> tags;
    tags.reserve(kReadBytes / 8 + 1);
    Clock::time_point lastBytes = Clock::now();
    int silentReported = 0;  // whole seconds last handed to onSilence; 0: none
    for (;;) {
        if (stop.load())
            return;
        const int ready = waitFor(fd, POLLIN, Clock::now() + std::chrono::milliseconds(kReadWaitMs));
        if (ready < 0)
            throw std::runtime_error(socketErrorText("relay receive failed"));
        if (ready == 0) {
            if (onSilence) {
                const auto silent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastBytes);
                const int seconds = static_cast<int>(std::min<std::chrono::seconds::rep>(silent.count(), 1 << 30));
                // Timeouts come about ten times a second; the comparison passes each whole second
                // on just once.
                if (seconds >= kSilenceNoticeAfterS && seconds != silentReported) {
                    silentReported = seconds;
                    onSilence(seconds);
                }
            }
            continue;
        }
        const ssize_t n = ::recv(fd, buffer.data() + held, kReadBytes, 0);
        if (n == 0) {
            // A close that meets a stop request is a normal end, not an error.
            if (stop.load())
                return;
            throw std::runtime_error("relay stream closed by peer");
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS)
                continue;
            throw std::runtime_error(socketErrorText("relay receive failed"));
        }
        lastBytes = Clock::now();
        if (silentReported != 0) {
            // The 0 tells onSilence that bytes are back, before the tags of this read are handed
            // over, and is sent only after a reported silence.
            silentReported = 0;
            if (onSilence)
                onSilence(0);
        }
        // With 3 bytes held and 18 read, total is 21: whole is 2, held becomes 5, and those bytes
        // move from offset 16 to the front.
        const std::size_t total = held + static_cast<std::size_t>(n);
        const std::size_t whole = total / 8;
        // The vector is reused for the next read, so onTags has to copy what it wants to keep.
        tags.clear();
        decoder.decode(buffer.data(), whole, tags);
        held = total - whole * 8;
        std::memmove(buffer.data(), buffer.data() + whole * 8, held);
        if (!tags.empty())
            onTags(tags);
    }
}

}  // namespace qarn::zandrel::gui
