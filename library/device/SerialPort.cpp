#include "device/SerialPort.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

speed_t speed_for(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    default: return 0;
  }
}

// Milliseconds left until `deadline`, rounded up, so a deadline that has not
// quite passed still allows one short wait.
int poll_ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999) / 1000);
}

// The devices this process holds open, by resolved path, with a count per
// path (two handles may open one device). Discovery leaves them alone.
struct HeldPorts {
  std::mutex mutex;
  std::map<std::string, int> paths;
};

// Never destroyed: a port closed by a static object's destructor at exit
// still finds it.
HeldPorts& held_ports() {
  static HeldPorts* const held = new HeldPorts;
  return *held;
}

std::string resolved_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

}  // namespace

bool SerialPort::held_by_this_process(const std::string& path) {
  const std::string key = resolved_path(path);
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  return held.paths.count(key) != 0;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::move_from(SerialPort& other) noexcept {
  handle = other.handle;
  last_error = std::move(other.last_error);
  timed_out = other.timed_out;
  exclusive = other.exclusive;
  restore_settings_on_close = other.restore_settings_on_close;
  held_path_ = std::move(other.held_path_);
  saved_settings_ = other.saved_settings_;
  settings_saved_ = other.settings_saved_;
  other.handle = -1;
  other.last_error.clear();
  other.held_path_.clear();
  other.settings_saved_ = false;
}

SerialPort::SerialPort(SerialPort&& other) noexcept { move_from(other); }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    move_from(other);
  }
  return *this;
}

void SerialPort::set_winerr(const char* context) {
  const int err = errno;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s (errno %d: %s)", context, err, std::strerror(err));
  last_error = buf;
}

// A tty whose device went away fails reads and writes with EIO (or ENXIO /
// ENODEV), sometimes before poll reports the hang-up: name it as such.
void SerialPort::set_io_error(const char* context) {
  const int err = errno;
  char buf[256];
  if (err == EIO || err == ENXIO || err == ENODEV)
    std::snprintf(buf, sizeof buf, "serial device disconnected (%s, errno %d: %s)", context, err, std::strerror(err));
  else
    std::snprintf(buf, sizeof buf, "%s (errno %d: %s)", context, err, std::strerror(err));
  last_error = buf;
}

bool SerialPort::open(const std::string& path, int baud) {
  close();
  last_error.clear();
  if (baud <= 0) {
    last_error = "invalid baud";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    set_winerr(("open " + path + " failed").c_str());  // names the port asked for
    return false;
  }
  const speed_t speed = speed_for(baud);
  bool excl = false;
  bool saved = false;
  termios original{};
  auto fail = [&](const char* context) {
    if (context) set_winerr(context);
    if (saved) tcsetattr(fd, TCSANOW, &original);
    if (excl) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return false;
  };
  if (speed == 0) {
    last_error = "unsupported POSIX baud rate " + std::to_string(baud);
    return fail(nullptr);
  }
  if (exclusive) {
    if (::ioctl(fd, TIOCEXCL) != 0) return fail("TIOCEXCL failed");
    excl = true;
  }
  if (tcgetattr(fd, &original) != 0) return fail("tcgetattr failed");
  saved = true;
  termios tio = original;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return fail("cfset*speed failed");
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr failed");
  // Stale input goes; output stays, as at a purge and a close: frames
  // written before a close are the other end's to read. On a
  // pseudo-terminal an output flush empties what the other end has not
  // read yet, so flushing it at every open lost a frame written just
  // before the port was closed and opened again (the start frame of a USB
  // stream whose FIFO open failed).
  tcflush(fd, TCIFLUSH);
  handle = fd;
  saved_settings_ = original;
  settings_saved_ = true;
  held_path_ = resolved_path(path);
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  ++held.paths[held_path_];
  return true;
}

void SerialPort::close() {
  if (handle < 0) return;
  // Let frames already written leave (bounded: a port nobody drains must
  // not hold up the close), then drop unread input.
  for (int waited_ms = 0; waited_ms < 100; waited_ms += 2) {
    int queued = 0;
    if (::ioctl(handle, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    ::usleep(2000);
  }
  tcflush(handle, TCIFLUSH);
  if (restore_settings_on_close && settings_saved_) tcsetattr(handle, TCSANOW, &saved_settings_);
  if (exclusive) ::ioctl(handle, TIOCNXCL);
  ::close(handle);
  handle = -1;
  settings_saved_ = false;
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  if (auto it = held.paths.find(held_path_); it != held.paths.end() && --it->second <= 0) held.paths.erase(it);
  held_path_.clear();
}

bool SerialPort::check_revents(short revents) {
  if (revents & POLLNVAL) {
    last_error = "serial device invalid (poll reported POLLNVAL)";
    return false;
  }
  // A hang-up may still leave bytes to read; report it once they are gone.
  int waiting = 0;
  if ((revents & (POLLHUP | POLLERR)) && (::ioctl(handle, FIONREAD, &waiting) != 0 || waiting < 1)) {
    last_error = (revents & POLLHUP) ? "serial device disconnected (poll reported POLLHUP)"
                                     : "serial device error (poll reported POLLERR)";
    return false;
  }
  return true;
}

bool SerialPort::write_all(const uint8_t* data, size_t count) {
  timed_out = false;
  if (handle < 0) {
    last_error = "port not open";
    return false;
  }
  size_t done = 0;
  auto last_progress = Clock::now();
  while (done < count) {
    const ssize_t n = ::write(handle, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      last_progress = Clock::now();
      continue;
    }
    if (n == 0) {
      set_winerr("write failed");
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      set_io_error("write failed");
      return false;
    }
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
    if (stalled.count() >= kWriteStallMs) {
      last_error = "serial write timeout (no progress for " + std::to_string(kWriteStallMs) + " ms)";
      return false;
    }
    pollfd p{handle, POLLOUT, 0};
    const int r = ::poll(&p, 1, 50);
    if (r > 0 && !check_revents(p.revents)) return false;
  }
  return true;
}

bool SerialPort::read_exact(uint8_t* buffer, size_t count, uint32_t timeout_ms) {
  timed_out = false;
  if (handle < 0) {
    last_error = "port not open";
    return false;
  }
  if (count == 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t got = 0;
  // A thread that was not scheduled until after the deadline still takes
  // what arrived meanwhile: one last look without waiting before the time-out.
  bool last_look = false;
  for (;;) {
    int left = poll_ms_left(deadline);
    if (left <= 0) {
      if (last_look || timeout_ms == 0) {
        last_error = "serial read timeout";
        timed_out = true;
        return false;
      }
      last_look = true;
      left = 0;
    }
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, left < 50 ? left : 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      set_winerr("poll failed");
      return false;
    }
    if (r == 0) continue;
    if (!check_revents(p.revents)) return false;
    const ssize_t n = ::read(handle, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == count) return true;
    } else if (n == 0) {
      // A raw tty (VMIN = VTIME = 0) reads 0 bytes when its input is empty,
      // which happens after poll said readable if the input was flushed in
      // between (a purge by the adapter's driver). A hang-up shows as POLLHUP.
      if (p.revents & POLLHUP) {
        last_error = "serial device disconnected (end of file)";
        return false;
      }
    } else if (errno != EAGAIN && errno != EINTR) {
      set_io_error("read failed");
      return false;
    }
  }
}

long SerialPort::read_available(uint8_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0 || handle < 0) return 0;
  pollfd p{handle, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) {
    if (errno == EINTR) return 0;
    set_winerr("poll failed");
    return -1;
  }
  if (r > 0 && !check_revents(p.revents)) return -1;
  int waiting = 0;
  // The size query fails with EIO too once the device has gone.
  if (::ioctl(handle, FIONREAD, &waiting) != 0) {
    set_io_error("read failed");
    return -1;
  }
  if (waiting < 1) return 0;
  const size_t want = static_cast<size_t>(waiting) < capacity ? static_cast<size_t>(waiting) : capacity;
  const ssize_t n = ::read(handle, buffer, want);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    set_io_error("read failed");
    return -1;
  }
  return static_cast<long>(n);
}

// Purging discards what the instrument sent and nobody read (stale replies,
// stream tails). Frames this side wrote are left to go out: discarding them
// would silently lose a command written just before (a stop, or a start
// before the port is handed to the USB stream reader).
void SerialPort::purge() {
  if (handle >= 0) tcflush(handle, TCIFLUSH);
}

}  // namespace qarn::timing
