// POSIX serial link to the instrument: raw 8N1, no flow control, a
// non-blocking descriptor and poll-driven reads with millisecond deadlines.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn::timing {

class SerialPort {
 public:
  // A write that makes no progress for this long fails: a tty that never
  // drains must not block the caller (devices are opened on GUI threads).
  static constexpr uint32_t kWriteStallMs = 1000;

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;

  bool open(const std::string& path, int baud);
  void close();
  bool is_open() const { return handle >= 0; }

  bool write_all(const uint8_t* data, size_t count);
  // Time-out 0 is already expired.
  bool read_exact(uint8_t* buffer, size_t count, uint32_t timeout_ms);
  // Bytes read without waiting; 0 when nothing waits, -1 when the device
  // failed or went away (then last_error says why).
  long read_available(uint8_t* buffer, size_t capacity);
  void purge();
  void set_winerr(const char* context);
  void set_io_error(const char* context);

  // Whether an open SerialPort of this process holds the device at `path`
  // (compared by resolved path, so a /dev/serial/by-id link matches the
  // device it names).
  static bool held_by_this_process(const std::string& path);

  int handle = -1;
  std::string last_error;
  // Whether the last failed read ran out of time (its text says so too;
  // statuses are decided on this flag, not on the words).
  bool timed_out = false;
  // Set before open: take exclusive access (TIOCEXCL) before anything is
  // changed, so that no other open of the device succeeds while this one
  // holds it; given up at close.
  bool exclusive = false;
  // When set at close, the terminal settings the device had before open
  // configured it are put back first.
  bool restore_settings_on_close = false;

 private:
  void move_from(SerialPort& other) noexcept;

  std::string held_path_;  // resolved path registered while open
  termios saved_settings_{};
  bool settings_saved_ = false;

  // Checks poll flags for a vanished device; sets last_error and returns
  // false on hang-up or error.
  bool check_revents(short revents);
};

}  // namespace qarn::timing
