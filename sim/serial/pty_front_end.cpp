#include "pty_front_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qarn::sim {

namespace {
std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error("pseudo-terminal: " + what + ": " + std::strerror(errno));
}
}  // namespace

PtyFrontEnd::PtyFrontEnd(Instrument& instrument, std::string link_path)
    : instrument_(instrument), link_path_(std::move(link_path)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) throw sys_error("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    const auto e = sys_error("grantpt/unlockpt");
    ::close(master_);
    throw e;
  }
  char name[128] = {};
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    const auto e = sys_error("ptsname");
    ::close(master_);
    throw e;
  }
  path_ = name;
  // Packet mode: the master learns when the host flushes its input queue
  // (tcflush), as a USB serial adapter's driver purges what was delivered.
  int packet = 1;
  if (::ioctl(master_, TIOCPKT, &packet) != 0) {
    const auto e = sys_error("TIOCPKT");
    ::close(master_);
    throw e;
  }
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
    const auto e = sys_error("open slave");
    close_pty();
    throw e;
  }
  // Raw before the host opens it: echo and CR/LF mapping would alter frames.
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B3000000);
  ::cfsetospeed(&tio, B3000000);
  ::tcsetattr(slave_, TCSANOW, &tio);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const auto e = sys_error("pipe");
    close_pty();
    throw e;
  }
  if (!link_path_.empty()) {
    ::unlink(link_path_.c_str());
    if (::symlink(path_.c_str(), link_path_.c_str()) != 0) {
      const auto e = sys_error("symlink " + link_path_);
      close_pty();
      ::close(wake_[0]);
      ::close(wake_[1]);
      throw e;
    }
  }
  instrument_.set_link_present(Link::uart, true);
  thread_ = std::thread([this] { run(); });
}

PtyFrontEnd::~PtyFrontEnd() {
  const char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  close_pty();
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!link_path_.empty()) ::unlink(link_path_.c_str());
}

void PtyFrontEnd::close_pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

void PtyFrontEnd::run() {
  // The host's input queue (the slave's line discipline) holds 4096 bytes.
  // Bytes go to it only while it holds under half of that, at most as many as
  // fill it. A host that stops reading thus leaves its queue full, and the
  // only way that queue empties without the host reading is the host's flush,
  // which empties it and raises the flush status in one step: a queue found
  // low is checked for that status before anything more is written, so no
  // byte delivered before a flush can reach the host after it.
  constexpr int kHostQueue = 4096;
  constexpr int kHostQueueLow = kHostQueue / 2;
  std::vector<uint8_t> in(4096);
  std::vector<uint8_t> pending;
  size_t sent = 0;
  // One packet from the master: host bytes for the instrument, or a status.
  // Returns false when nothing was there.
  const auto take_packet = [&](bool& flushed) {
    const ssize_t got = ::read(master_, in.data(), in.size());
    if (got <= 0) return false;
    if (in[0] == TIOCPKT_DATA) {
      if (got > 1) instrument_.host_write(Link::uart, in.data() + 1, static_cast<size_t>(got - 1));
    } else if (in[0] & TIOCPKT_FLUSHREAD) {
      flushed = true;
    }
    return true;
  };
  const auto packet_waiting = [&] {
    pollfd p{master_, POLLIN | POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLPRI)) != 0;
  };
  for (;;) {
    if (master_ >= 0 && !instrument_.link_present(Link::uart)) {
      // The serial adapter is gone: the host's port hangs up.
      closed_ = true;
      close_pty();
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN | POLLPRI, 0}};
    const int n = ::poll(fds, master_ >= 0 ? 2 : 1, 1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    if (master_ < 0) continue;
    if (fds[1].revents & (POLLIN | POLLPRI)) {
      bool flushed = false;
      take_packet(flushed);
      if (flushed) {
        // The host discarded its unread input. What was delivered but not
        // yet in its queue goes too: the bytes held here, those waiting in
        // the instrument's link, and any written to the slave before the
        // flush was seen (the host's own command is not there yet: it is
        // forwarded only after this status was read). The flush this side
        // makes raises a status of its own, read and dropped at once.
        pending.clear();
        sent = 0;
        instrument_.host_purge(Link::uart);
        ::tcflush(slave_, TCIFLUSH);
        bool own = false;
        while (!own && take_packet(own)) {
        }
      }
    }
    if (sent == pending.size()) {
      pending.resize(65536);
      pending.resize(instrument_.host_read(Link::uart, pending.data(), pending.size(), 0));
      sent = 0;
    }
    if (sent == pending.size()) continue;
    int queued = 0;
    if (::ioctl(slave_, TIOCINQ, &queued) != 0 || queued >= kHostQueueLow) continue;
    if (packet_waiting()) continue;  // a flush or a command first
    const size_t room = static_cast<size_t>(kHostQueue - queued);
    const ssize_t put = ::write(master_, pending.data() + sent, std::min(room, pending.size() - sent));
    if (put > 0) sent += static_cast<size_t>(put);
  }
}

}  // namespace qarn::sim
