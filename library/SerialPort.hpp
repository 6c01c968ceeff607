// POSIX serial link to the instrument: raw 8N1, no flow control, a
// non-blocking descriptor and poll-driven reads with millisecond deadlines.
#pragma once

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

  int handle = -1;
  std::string last_error;

 private:
  // Checks poll flags for a vanished device; sets last_error and returns
  // false on hang-up or error.
  bool check_revents(short revents);
};

}  // namespace qarn::timing
