// The serial front end: the host's side of the pseudo-terminal, configured
// as the library configures a serial port (raw 8N1, 3,000,000 baud).
#include "pty_front_end.hpp"
#include "sim_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace simtest;
using qarn::sim::PtyFrontEnd;
using qarn::sim::SourceConfig;

namespace {

// The host's serial port on a path.
class HostPort {
 public:
  explicit HostPort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B3000000);
    ::cfsetospeed(&tio, B3000000);
    ok_ = ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    ::tcflush(fd_, TCIOFLUSH);
  }
  ~HostPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && ok_; }

  // Discards the input nobody read, as the library's purge does.
  void flush_input() { ::tcflush(fd_, TCIFLUSH); }

  void write_frame(const Frame& f) { ASSERT_EQ(::write(fd_, f.data(), f.size()), 9); }

  // Reads until `n` bytes arrived or `timeout_ms` passed. `hangup` is set when
  // the port hung up or failed.
  std::vector<uint8_t> read(size_t n, int timeout_ms, bool* hangup = nullptr) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (r <= 0) continue;
      uint8_t buf[65536];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) {
        out.insert(out.end(), buf, buf + got);
      } else if ((p.revents & (POLLHUP | POLLERR)) || (got < 0 && errno != EAGAIN)) {
        // A raw tty reads 0 bytes when its input emptied between the poll and
        // the read (the front end flushes what it wrote after the host's
        // flush): that is no data yet. Gone is a hang-up or an error.
        if (hangup) *hangup = true;
        break;
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

InstrumentConfig realtime_config() {
  InstrumentConfig c = quiet_config();
  c.manual_clock = false;
  return c;
}

}  // namespace

TEST(SimPty, FrameExchangeAt3000000Baud) {
  Instrument in(realtime_config());
  PtyFrontEnd pty(in);
  HostPort port(pty.path());
  ASSERT_TRUE(port.ok()) << pty.path();
  port.write_frame(frame(0x41));
  EXPECT_EQ(port.read(9, 1000), (std::vector<uint8_t>{0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0}));
  // A stored setting survives the host closing and reopening the port.
  port.write_frame(frame32(0x50, 123456));
  EXPECT_EQ(port.read(9, 1000).size(), 9u);
  {
    HostPort again(pty.path());
    ASSERT_TRUE(again.ok());
  }
  HostPort reopened(pty.path());
  reopened.write_frame(frame(0x54, {17}));
  const auto slot = reopened.read(9, 1000);
  ASSERT_EQ(slot.size(), 9u);
  EXPECT_EQ(value32(slot), 123456u);
}

TEST(SimPty, UartStreamDecodesToTheGroundTruth) {
  InstrumentConfig c = realtime_config();
  c.inputs[0] = {SourceConfig::Kind::poisson, 20000, 0, 0};
  c.inputs[2] = {SourceConfig::Kind::periodic, 5000, 30, 0};
  Instrument in(c);
  PtyFrontEnd pty(in);
  HostPort port(pty.path());
  ASSERT_TRUE(port.ok());
  port.write_frame(frame(0x15, {0x80}));  // uart, packed delta
  ASSERT_EQ(port.read(9, 1000).size(), 9u);
  port.write_frame(frame(0x12, {0x05}));
  auto bytes = port.read(15000, 3000);
  port.write_frame(frame(0x14));
  const auto tail = port.read(1u << 20, 150);  // quiet after the stop
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  ASSERT_GT(bytes.size(), 15000u);
  ASSERT_EQ(bytes[0], 0x92);
  bytes.erase(bytes.begin(), bytes.begin() + 9);
  qarn::timing::StreamFileHeader h;
  h.format = qarn::timing::Format::packed_delta;
  h.channel_mask = 0x05;
  qarn::timing::StreamDecoder decoder(h);
  std::mt19937_64 rng(1);
  expect_truth(decode(decoder, bytes, rng), in.take_truth(), kP);
}

// After a stop the host purges its input and asks for a reply: the first
// byte it reads is that reply's, however much stream was delivered and left
// unread (in the host's queue, the front end, and the instrument's link).
TEST(SimPty, HostFlushDiscardsEverythingDeliveredBeforeIt) {
  InstrumentConfig c = realtime_config();
  c.inputs[0] = {SourceConfig::Kind::poisson, 2000000, 0, 0};
  Instrument in(c);
  in.set_link_rate(Link::uart, 0);
  PtyFrontEnd pty(in);
  HostPort port(pty.path());
  ASSERT_TRUE(port.ok());
  port.write_frame(frame(0x15, {0x80}));
  ASSERT_EQ(port.read(9, 1000).size(), 9u);
  port.write_frame(frame(0x12, {0x01}));
  ::usleep(200000);  // stream arrives, unread
  port.write_frame(frame(0x14));
  // The stop has reached the instrument and the stream's tail has left it
  // (as the library's drain waits before it purges); what was delivered
  // stays unread.
  const auto stopped = [&] {
    return !in.state().streaming && in.stats().stream_bytes_waiting[static_cast<int>(Link::uart)] == 0;
  };
  // Waited for as long as the model keeps making or moving stream bytes: a
  // sanitizer build on a busy machine makes the 200 ms of stream slowly.
  uint64_t moved = 0;
  auto last_move = std::chrono::steady_clock::now();
  while (!stopped()) {
    const qarn::sim::InstrumentStats s = in.stats();
    const uint64_t now_moved = s.events + s.host_bytes_delivered[static_cast<int>(Link::uart)];
    if (now_moved != moved) {
      moved = now_moved;
      last_move = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_move > std::chrono::seconds(10)) {
      break;
    }
    ::usleep(10000);
  }
  ASSERT_TRUE(stopped());
  // More than the host's queue (4096 bytes) holds: the front end held some too.
  ASSERT_GT(in.stats().host_bytes_read[static_cast<int>(Link::uart)], 4096u);
  port.flush_input();
  port.write_frame(frame(0x41));
  EXPECT_EQ(port.read(9, 1000), (std::vector<uint8_t>{0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0}));
  EXPECT_TRUE(port.read(1, 100).empty());
}

TEST(SimPty, UnpluggedSerialLinkHangsUpTheHostsPort) {
  Instrument in(realtime_config());
  PtyFrontEnd pty(in);
  HostPort port(pty.path());
  ASSERT_TRUE(port.ok());
  in.set_link_present(Link::uart, false);
  bool hangup = false;
  port.read(1, 2000, &hangup);
  EXPECT_TRUE(hangup);
  EXPECT_TRUE(pty.closed());
}

TEST(SimPty, ProgramPrintsItsPortAndAnswers) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(QARN_INSTRUMENT_SIM, QARN_INSTRUMENT_SIM, "--set", "serial=SIM00042", "--die-with-parent",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch = 0;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(out[0], &ch, 1) == 1) line += ch;
  ::close(out[0]);
  const auto at = line.find(" on ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_NE(line.find("SIM00042"), std::string::npos);
  const std::string path = line.substr(at + 4, line.find('\n') - at - 4);
  {
    HostPort port(path);
    ASSERT_TRUE(port.ok()) << path;
    port.write_frame(frame(0x43));
    EXPECT_EQ(port.read(9, 2000), (std::vector<uint8_t>{0xC3, 'S', 'I', 'M', '0', '0', '0', '4', '2'}));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
