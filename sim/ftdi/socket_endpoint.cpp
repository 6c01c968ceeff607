// The stand-in's side of the instrument socket: forwards the byte-port calls
// of one module to a running qarn_instrument_sim.
#include "instrument_endpoint.hpp"
#include "socket_protocol.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qarn::sim {
namespace {

namespace sp = socket_protocol;

// Turns byte-port calls into requests and replies on a connected Unix stream socket, so that a
// module can use an instrument running in another process. connect_socket_endpoint makes the
// connection and lets hello() agree on the version before handing the endpoint out. Each exchange
// runs under the mutex, because a reply carries no tag and is matched to its request by order
// alone. A failed transfer or a refusal ends the connection for good: broken_ is set, the socket
// is shut down and later exchanges fail at once. The object owns the descriptor and closes it in
// its destructor.
class SocketEndpoint final : public InstrumentEndpoint {
 public:
  explicit SocketEndpoint(int fd) : fd_(fd) {}
  ~SocketEndpoint() override { ::close(fd_); }

  bool hello() {
    uint32_t version = 0;
    return call(sp::op_hello, Link::uart, sp::kVersion, 0, nullptr, 0, &version) && version == sp::kVersion;
  }

  // Splits the data into requests of at most 16 MiB: 40 MiB go out as 16, 16 and 8. False can
  // follow pieces already delivered.
  bool write(Link link, const uint8_t* data, size_t size) override {
    while (size > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, sp::kMaxTransfer));
      if (!call(sp::op_write, link, n, 0, data, n, nullptr)) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  bool read(Link link, uint8_t* out, size_t max, int timeout_ms, size_t& got) override {
    got = 0;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(max, sp::kMaxTransfer));
    const uint32_t wait = static_cast<uint32_t>(std::max(timeout_ms, 0));
    // Locks here instead of going through call(), because the data bytes follow the reply header
    // and must be drained before another request goes out.
    std::lock_guard lock(mutex_);
    uint32_t count = 0;
    if (!exchange(sp::op_read, link, n, wait, nullptr, 0, &count)) return false;
    // A count above the request would overrun `out`, so it is refused before any data byte is
    // received.
    if (count > n || !sp::recv_all(fd_, out, count)) return broken();
    got = count;
    return true;
  }

  bool available(Link link, size_t& count) override {
    uint32_t v = 0;
    if (!call(sp::op_available, link, 0, 0, nullptr, 0, &v)) return false;
    count = v;
    return true;
  }

  bool purge(Link link) override { return call(sp::op_purge, link, 0, 0, nullptr, 0, nullptr); }

  bool set_fifo_stream_open(bool open) override {
    return call(sp::op_fifo_stream, Link::fifo, open ? 1 : 0, 0, nullptr, 0, nullptr);
  }

  bool set_link_present(Link link, bool present) override {
    return call(sp::op_link_present, link, present ? 1 : 0, 0, nullptr, 0, nullptr);
  }

  // Atomic, since this is asked without the mutex.
  bool usable() const override { return !broken_.load(); }

 private:
  bool call(uint8_t op, Link link, uint32_t a, uint32_t b, const uint8_t* data, size_t size, uint32_t* value) {
    std::lock_guard lock(mutex_);
    uint32_t v = 0;
    if (!exchange(op, link, a, b, data, size, &v)) return false;
    if (value) *value = v;
    return true;
  }

  // One request and its reply header; the caller holds the mutex.
  bool exchange(uint8_t op, Link link, uint32_t a, uint32_t b, const uint8_t* data, size_t size, uint32_t* value) {
    if (broken_) return false;
    uint8_t request[sp::kRequestSize] = {op, static_cast<uint8_t>(link)};
    sp::put_le32(request + 4, a);
    sp::put_le32(request + 8, b);
    uint8_t reply[sp::kReplySize];
    if (!sp::send_all(fd_, request, sizeof request) || (size > 0 && !sp::send_all(fd_, data, size)) ||
        !sp::recv_all(fd_, reply, sizeof reply) || reply[0] != 0)
      return broken();
    *value = sp::get_le32(reply + 4);
    return true;
  }

  bool broken() {
    // The descriptor stays open until the destructor, so its number cannot be reused while this
    // object still holds it.
    broken_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }

  int fd_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace

std::unique_ptr<InstrumentEndpoint> connect_socket_endpoint(const std::string& path, std::string& error) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path, 107 characters pass and 108 do
  // not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "instrument socket path empty or too long: " + path;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = "no instrument serves " + path + " (" + std::strerror(errno) + "); start qarn_instrument_sim first";
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // The endpoint owns fd from here on, so a failed hello() closes it through the destructor.
  auto endpoint = std::make_unique<SocketEndpoint>(fd);
  if (!endpoint->hello()) {
    error = "instrument socket " + path + " does not speak protocol version " + std::to_string(sp::kVersion);
    return nullptr;
  }
  return endpoint;
}

}  // namespace qarn::sim
