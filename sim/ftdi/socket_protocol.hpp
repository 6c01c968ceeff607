// The local-socket protocol between the instrument socket server (run beside
// the pseudo-terminal loop of qarn_instrument_sim) and the stand-in FTDI
// run-time library in attach mode. It carries the byte-port calls of
// qarn::sim::Instrument, one request and one reply at a time.
//
// Request, 12 bytes: op (1), link (1: 0 uart, 1 fifo), two zero bytes,
// a (u32 little-endian), b (u32 little-endian); a write carries `a` data
// bytes after it.
// Reply, 8 bytes: status (1: 0 ok, 1 refused), three zero bytes, value (u32
// little-endian); a read carries `value` data bytes after it.
//
//   op  'H' hello        a = protocol version; value = server's version
//   op  'W' host_write   a = byte count, then the bytes
//   op  'R' host_read    a = most bytes, b = wait for the first byte (ms,
//                        the server waits at most kMaxReadWaitMs); value = count
//   op  'Q' available    value = bytes queued towards the host (saturated)
//   op  'P' host_purge
//   op  'F' fifo stream  a = 1 open, 0 closed
//   op  'L' link present a = 1 present, 0 detached
//
// A refused request ends the connection. When a connection ends, what it
// switched is undone: a FIFO stream it opened is closed and a link it
// detached is attached again, as when the host program exits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qarn::sim::socket_protocol {

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kMaxTransfer = 1u << 24;
inline constexpr uint32_t kMaxReadWaitMs = 100;
inline constexpr size_t kRequestSize = 12;
inline constexpr size_t kReplySize = 8;

enum Op : uint8_t {
  op_hello = 'H',
  op_write = 'W',
  op_read = 'R',
  op_available = 'Q',
  op_purge = 'P',
  op_fifo_stream = 'F',
  op_link_present = 'L',
};

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sends everything; false when the peer is gone.
inline bool send_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Receives exactly `size` bytes. With `wake_fd` >= 0 it gives up (false) as
// soon as that descriptor becomes readable. False on end of stream or error.
inline bool recv_all(int fd, void* data, size_t size, int wake_fd = -1) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (wake_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return false;
    }
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qarn::sim::socket_protocol
