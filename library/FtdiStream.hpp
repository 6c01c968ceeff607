// The FTDI USB FIFO transport: one D2XX handle of the instrument's FIFO
// module, opened either as the asynchronous command bridge or as the
// synchronous FIFO stream reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn::timing {

class FtdiStreamReader {
 public:
  enum class Mode : uint32_t { sync_fifo = 0, async = 1 };

  FtdiStreamReader() = default;
  ~FtdiStreamReader();
  FtdiStreamReader(const FtdiStreamReader&) = delete;
  FtdiStreamReader& operator=(const FtdiStreamReader&) = delete;
  FtdiStreamReader(FtdiStreamReader&& other) noexcept;
  FtdiStreamReader& operator=(FtdiStreamReader&& other) noexcept;

  bool open(Mode mode, const std::string& serial_selector, const std::string& description_selector);
  void close();
  bool is_open() const { return handle != nullptr; }

  // Gathering read; 0 with last_error set on failure.
  size_t read(uint8_t* buffer, size_t capacity);
  // Bytes read without waiting; 0 also when nothing is queued.
  size_t read_available(uint8_t* buffer, size_t capacity);
  // Time-out 0 means 250 ms.
  bool read_exact(uint8_t* buffer, size_t count, uint32_t timeout_ms);
  bool write_all(const uint8_t* data, size_t count);
  void purge();

  void* handle = nullptr;  // D2XX handle
  int claim_fd = -1;       // locked claim file of the module
  bool reset_bit_mode_on_close = false;
  std::string open_serial;
  std::string claim_key;
  std::string description;
  std::string last_error;
};

}  // namespace qarn::timing
