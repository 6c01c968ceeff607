// The FTDI USB FIFO transport: one D2XX handle of the instrument's FIFO
// module, opened either as the asynchronous command bridge or as the
// synchronous FIFO stream reader, together with the module's claim.
#pragma once

#include "ftdi/ftdi_devices.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qarn::timing {

class FtdiStreamReader {
 public:
  enum class Mode : uint32_t { sync_fifo = 0, async = 1 };

  // Writes go out in pieces of at most this many bytes; a write that makes
  // no progress for kWriteStallMs fails.
  static constexpr size_t kWriteChunk = 65536;
  static constexpr uint32_t kWriteStallMs = 1000;

  FtdiStreamReader() = default;
  ~FtdiStreamReader();
  FtdiStreamReader(const FtdiStreamReader&) = delete;
  FtdiStreamReader& operator=(const FtdiStreamReader&) = delete;
  FtdiStreamReader(FtdiStreamReader&& other) noexcept;
  FtdiStreamReader& operator=(FtdiStreamReader&& other) noexcept;

  bool open(Mode mode, const std::string& serial_selector, const std::string& description_selector);
  void close();
  bool is_open() const { return handle != nullptr; }

  // Gathering read for stream bytes: collects for up to 2 ms once data flows.
  // 0 with last_error set on failure. A failure after bytes were gathered
  // returns those bytes; the next call reports it.
  size_t read(uint8_t* buffer, size_t capacity);
  // The failure such a read holds back for the next call; it is then
  // held no longer.
  std::string take_pending_read_error() { return std::exchange(pending_read_error_, {}); }
  const std::string& pending_read_error() const { return pending_read_error_; }
  // Keeps a failure met after bytes were handed over, for the next call.
  void hold_read_error(std::string text) { pending_read_error_ = std::move(text); }
  // Bytes read without waiting; 0 also when nothing is queued.
  size_t read_available(uint8_t* buffer, size_t capacity);
  // Time-out 0 means 250 ms. A time-out leaves the text "timeout".
  bool read_exact(uint8_t* buffer, size_t count, uint32_t timeout_ms);
  bool write_all(const uint8_t* data, size_t count);
  // Empties both queues; reports nothing.
  void purge();

  void* handle = nullptr;  // D2XX handle
  FtdiClaim claim;         // the module's claim while open
  bool reset_bit_mode_on_close = false;
  std::string open_serial;  // channel serial passed to FT_OpenEx
  std::string claim_key;    // module key: the channel's serial stem, or its serial
  std::string description;
  std::string last_error;
  // Beside the texts, what they mean: why the last open failed, and whether
  // the last failed read ran out of time.
  FtdiFailure open_failure = FtdiFailure::none;
  bool timed_out = false;

 private:
  // Failure of a gathering read that still returned bytes.
  std::string pending_read_error_;
};

}  // namespace qarn::timing
