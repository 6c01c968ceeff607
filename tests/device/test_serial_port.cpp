#include "device/SerialPort.hpp"
#include "device/pty_pair.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using qarn::timing::SerialPort;

TEST(SerialPort, OpenFailures) {
  PtyPair pty;
  ASSERT_FALSE(pty.slave_path.empty());
  const struct {
    std::string path;
    int baud;
    std::string text_prefix;
  } cases[] = {
      {"/nonexistent/ttyQ0", 3000000, "open /nonexistent/ttyQ0 failed (errno 2: "},
      {pty.slave_path, 0, "invalid baud"},
      {pty.slave_path, -5, "invalid baud"},
      {pty.slave_path, 250000, "unsupported POSIX baud rate 250000"},
      {"/dev/null", 3000000, "tcgetattr failed (errno "},
  };
  for (const auto& c : cases) {
    SerialPort port;
    EXPECT_FALSE(port.open(c.path, c.baud)) << c.path;
    EXPECT_EQ(port.last_error.rfind(c.text_prefix, 0), 0u) << port.last_error;
    EXPECT_FALSE(port.is_open());
  }
}

TEST(SerialPort, OpensRaw8N1At3MBaudAndDiscardsPendingInput) {
  PtyPair pty;
  ASSERT_EQ(::write(pty.master, "stale", 5), 5);
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000)) << port.last_error;
  termios tio{};
  ASSERT_EQ(tcgetattr(port.handle, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B3000000));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & ICANON, 0u);
  uint8_t buf[16];
  EXPECT_EQ(port.read_available(buf, sizeof buf), 0);
}

namespace {

// Everything the other end of `pty` can read now (the poll's bound only
// ends a read that finds nothing more).
std::vector<uint8_t> read_other_end(const PtyPair& pty, size_t at_most) {
  std::vector<uint8_t> got(at_most);
  size_t n = 0;
  pollfd readable{pty.master, POLLIN, 0};
  while (n < at_most && ::poll(&readable, 1, 500) > 0) {
    const ssize_t r = ::read(pty.master, got.data() + n, got.size() - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  got.resize(n);
  return got;
}

}  // namespace

// Frames written just before a close are still delivered when the port is
// opened again before the other end has read them (the start frame of a
// USB stream whose FIFO open closes the serial port and, failing, opens it
// again). The other end here has not read for a while: its line discipline
// holds 4 kB, and what came after waits in the pseudo-terminal's own
// buffers, which an output flush on this side would empty.
TEST(SerialPort, FramesWrittenBeforeACloseOutliveTheNextOpen) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000)) << port.last_error;
  std::vector<uint8_t> sent(8192, 0x55);
  const uint8_t frame[9] = {0x12, 0, 0, 0, 0, 0, 0, 0, 0x0F};
  sent.insert(sent.end(), frame, frame + sizeof frame);
  ASSERT_TRUE(port.write_all(sent.data(), sent.size())) << port.last_error;
  port.close();
  ASSERT_TRUE(port.open(pty.slave_path, 3000000)) << port.last_error;
  const std::vector<uint8_t> got = read_other_end(pty, sent.size() + 64);
  ASSERT_EQ(got.size(), sent.size()) << "bytes written before the close were lost at the next open";
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
}

TEST(SerialPort, ReadExactGathersPiecesAndTimesOut) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000));
  std::thread writer([&] {
    const uint8_t frame[9] = {0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0};
    for (int piece = 0; piece < 3; ++piece) {
      ASSERT_EQ(::write(pty.master, frame + 3 * piece, 3), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  uint8_t got[9] = {};
  EXPECT_TRUE(port.read_exact(got, 9, 2000)) << port.last_error;
  writer.join();
  EXPECT_EQ(got[0], 0xC1);
  EXPECT_EQ(got[4], 'N');

  EXPECT_FALSE(port.read_exact(got, 1, 0));
  EXPECT_EQ(port.last_error, "serial read timeout");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.read_exact(got, 1, 60));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  EXPECT_EQ(port.last_error, "serial read timeout");
}

TEST(SerialPort, ClosedPort) {
  SerialPort port;
  const uint8_t b = 1;
  EXPECT_FALSE(port.write_all(&b, 1));
  EXPECT_EQ(port.last_error, "port not open");
  uint8_t buf[4];
  EXPECT_FALSE(port.read_exact(buf, 1, 10));
  EXPECT_EQ(port.last_error, "port not open");
  port.last_error = "kept";
  EXPECT_EQ(port.read_available(buf, sizeof buf), 0);
  EXPECT_EQ(port.last_error, "kept");
}

TEST(SerialPort, VanishedDeviceIsAnErrorNotATimeout) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000));
  pty.close_master();
  uint8_t buf[9];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.read_exact(buf, 9, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(port.last_error.find("timeout"), std::string::npos) << port.last_error;
  EXPECT_EQ(port.read_available(buf, sizeof buf), -1);
}

TEST(SerialPort, WriteThatMakesNoProgressFails) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000));
  // Nobody reads the master end: the pty buffer fills and the write stalls.
  std::vector<uint8_t> big(4 << 20, 0x55);
  EXPECT_FALSE(port.write_all(big.data(), big.size()));
  EXPECT_EQ(port.last_error, "serial write timeout (no progress for 1000 ms)");
}

// The input flushed between poll and read (an adapter's driver purging what
// it delivered) leaves a raw tty reading 0 bytes: no data yet, not a
// disconnected device.
TEST(SerialPort, InputFlushedUnderAReadIsNotADisconnection) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.open(pty.slave_path, 3000000)) << port.last_error;
  const int flusher = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(flusher, 0);
  std::atomic<bool> done{false};
  std::thread purger([&] {
    const uint8_t b = 0x5A;
    while (!done.load()) {
      if (::write(pty.master, &b, 1) != 1) break;
      ::tcflush(flusher, TCIFLUSH);
    }
  });
  uint8_t buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    if (!port.read_exact(buf, sizeof buf, 20)) {
      ASSERT_TRUE(port.timed_out) << port.last_error;
      EXPECT_EQ(port.last_error, "serial read timeout");
    }
  }
  done = true;
  purger.join();
  ::close(flusher);
}
