/*
 * Shares one Instrument with the clients of a local stream socket. The constructor claims the
 * socket path and starts the acceptor thread, which waits on the listening socket and on an
 * eventfd that the destructor makes readable. Each accepted client becomes a list entry with its
 * own thread, which answers one fixed-size request at a time by calling the instrument directly. A
 * connection thread only marks itself done at its end; joining it and closing its descriptor fall
 * to the acceptor, or to the destructor once the acceptor has been joined.
 */
#include "instrument_socket_server.hpp"

#include "sim_config.hpp"
#include "socket_protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace qarn::sim {
namespace {

namespace sp = socket_protocol;

// The text comes from errno at the time of the call, so callers that fail without a system call
// set errno first, and callers that clean up build the error before close or unlink can change it.
std::runtime_error socket_error(const std::string& what, const std::string& path) {
  return std::runtime_error("instrument socket " + path + ": " + what + " (" + std::strerror(errno) + ")");
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for its NUL: with the 108-byte sun_path of Linux, 107 characters fit
  // and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when some process accepts connections on the socket file.
bool someone_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

InstrumentSocketServer::InstrumentSocketServer(Instrument& instrument, std::string path)
    : instrument_(instrument), path_(std::move(path)) {
  sockaddr_un addr;
  if (!fill_address(path_, addr)) {
    errno = ENAMETOOLONG;
    throw socket_error("path empty or too long", path_);
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path counts as a file in the way even
  // if it points to a socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      throw socket_error("a file that is not a socket is in the way", path_);
    }
    if (someone_listens(addr)) {
      errno = EADDRINUSE;
      throw socket_error("another server is running", path_);
    }
    ::unlink(path_.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw socket_error("socket", path_);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    auto e = socket_error("bind/listen", path_);
    ::close(listen_fd_);
    throw e;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    auto e = socket_error("eventfd", path_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    throw e;
  }
  // Started last and in the body: the loop uses both descriptors as well as mutex_ and
  // connections_, which are declared after acceptor_ and so are constructed later.
  acceptor_ = std::thread([this] { accept_loop(); });
}

InstrumentSocketServer::~InstrumentSocketServer() {
  const uint64_t one = 1;
  // The counter stays non-zero, so every poll on wake_fd_ returns at once.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // Once the acceptor is gone the list can neither grow nor be reaped, so the shutdowns below
  // reach every remaining connection.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (Connection& c : connections_) c.thread.join();
  // Closed only after the joins, so that no serve thread still uses a descriptor number that the
  // system may hand out again.
  for (Connection& c : connections_) ::close(c.fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

std::unique_ptr<InstrumentSocketServer> InstrumentSocketServer::from_config(Instrument& instrument,
                                                                           const std::string& config_path) {
  if (config_path.empty()) return nullptr;
  std::string error;
  auto lines = read_config_lines(config_path, error);
  if (!lines) throw std::runtime_error("instrument socket: " + error);
  std::string path;
  for (const ConfigLine& l : *lines)
    if (l.key == "socket") path = l.value;
  if (path.empty()) return nullptr;
  return std::make_unique<InstrumentSocketServer>(instrument, path);
}

void InstrumentSocketServer::reap_finished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void InstrumentSocketServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when no new client arrives.
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    reap_finished();
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A list keeps its elements in place when others are added or erased, which the reference held
    // by the thread relies on. fd is set before the thread starts because serve reads it first.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void InstrumentSocketServer::serve(Connection& connection) {
  const int fd = connection.fd;
  bool fifo_opened = false;
  bool detached[2] = {false, false};
  std::vector<uint8_t> buffer;

  for (;;) {
    uint8_t request[sp::kRequestSize];
    if (!sp::recv_all(fd, request, sizeof request, wake_fd_)) break;
    const uint8_t op = request[0];
    const uint8_t link_byte = request[1];
    const uint32_t a = sp::get_le32(request + 4);
    const uint32_t b = sp::get_le32(request + 8);
    uint8_t reply[sp::kReplySize] = {};
    uint32_t value = 0;
    // Tested ahead of the switch for every operation, which also keeps detached[link_byte] within
    // its two elements.
    bool refused = link_byte > 1;
    bool lost = false;
    const Link link = link_byte == 1 ? Link::fifo : Link::uart;

    if (!refused) {
      switch (op) {
        case sp::op_hello:
          value = sp::kVersion;
          refused = a != sp::kVersion;
          break;
        case sp::op_write:
          // The payload of a refused write stays unread and would be taken for the next request,
          // so the connection has to end after the reply.
          if (a > sp::kMaxTransfer) {
            refused = true;
            break;
          }
          buffer.resize(a);
          if (!sp::recv_all(fd, buffer.data(), a, wake_fd_)) {
            // The break leaves only the switch; this flag ends the loop without a reply.
            lost = true;
            break;
          }
          instrument_.host_write(link, buffer.data(), a);
          break;
        case sp::op_read: {
          const uint32_t max = std::min(a, sp::kMaxTransfer);
          buffer.resize(max);
          const int wait = static_cast<int>(std::min(b, sp::kMaxReadWaitMs));
          value = static_cast<uint32_t>(instrument_.host_read(link, buffer.data(), max, wait));
          break;
        }
        case sp::op_available:
          value = static_cast<uint32_t>(
              std::min<size_t>(instrument_.host_available(link), std::numeric_limits<uint32_t>::max()));
          break;
        case sp::op_purge:
          instrument_.host_purge(link);
          break;
        case sp::op_fifo_stream:
          instrument_.set_fifo_stream_open(a != 0);
          fifo_opened = a != 0;
          break;
        case sp::op_link_present:
          instrument_.set_link_present(link, a != 0);
          detached[link_byte] = a == 0;
          break;
        default:
          refused = true;
      }
    }
    if (lost) break;
    reply[0] = refused ? 1 : 0;
    sp::put_le32(reply + 4, value);
    if (!sp::send_all(fd, reply, sizeof reply)) break;
    if (op == sp::op_read && !refused && value > 0 && !sp::send_all(fd, buffer.data(), value)) break;
    if (refused) break;
  }
  // The host side went away: leave the instrument as an unplugged host
  // would, with its FIFO stream closed and its links attached.
  if (fifo_opened) instrument_.set_fifo_stream_open(false);
  if (detached[0]) instrument_.set_link_present(Link::uart, true);
  if (detached[1]) instrument_.set_link_present(Link::fifo, true);
  // Must stay the last step: from here on reap_finished may join this thread, close the descriptor
  // and erase the connection.
  connection.done.store(true);
}

}  // namespace qarn::sim
