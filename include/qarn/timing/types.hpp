// Shared vocabulary of the client layer: time tags, stream enums, the client
// exception and the client device record over one exported handle.
#pragma once

#include <qarn/qarn_timing.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn::timing {

// One decoded time tag: input 0..3 and picoseconds since the stream origin.
struct TimeTag {
  uint8_t channel = 0;
  int64_t time_ps = 0;

  friend bool operator==(const TimeTag&, const TimeTag&) = default;
};

inline zr_tag to_zr_tag(const TimeTag& tag) {
  zr_tag out{};
  out.channel = tag.channel;
  out.time_ps = tag.time_ps;
  return out;
}

enum class Format : uint32_t { raw64 = 0, delta32 = 1, packed_delta = 2 };
enum class Mode : uint32_t { internal = 0, external = 1 };
enum class Transport : uint32_t { uart = 0, usb = 1, usb_async = 2 };

inline const char* to_string(Format f) {
  switch (f) {
    case Format::delta32: return "delta32";
    case Format::packed_delta: return "packed_delta";
    default: return "raw64";
  }
}
inline const char* to_string(Mode m) { return m == Mode::internal ? "internal" : "external"; }
inline const char* to_string(Transport t) {
  switch (t) {
    case Transport::usb: return "usb";
    case Transport::usb_async: return "usb_async";
    default: return "uart";
  }
}

// The client layer's mirror of zr_status.
enum class Status : int32_t {
  ok = ZR_OK,
  invalid_argument = ZR_INVALID_ARGUMENT,
  io_error = ZR_IO_ERROR,
  timeout = ZR_TIMEOUT,
  protocol_error = ZR_PROTOCOL_ERROR,
  not_found = ZR_NOT_FOUND,
  invalid_state = ZR_INVALID_STATE,
  unsupported = ZR_UNSUPPORTED,
};

// The client layer's exception: a runtime error carrying the zr_status that
// caused it.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int32_t status_code)
      : std::runtime_error(message), status(status_code) {}
  int32_t status;
};

namespace detail {

[[noreturn]] inline void throw_status(zr_status status, const char* what, const char* detail) {
  std::string message = what ? what : "";
  message += ": ";
  message += zr_status_string(status);
  if (detail && *detail) {
    message += " (";
    message += detail;
    message += ")";
  }
  throw Error(message, status);
}

inline void check(zr_status status, const char* what, const zr_device* device) {
  if (status == ZR_OK) return;
  throw_status(status, what, device ? zr_last_error(device) : nullptr);
}

// For an open that made no handle: the reason the library kept for this
// thread (zr_last_error(NULL)) goes into the message.
inline void check_open(zr_status status, const char* what) {
  if (status == ZR_OK) return;
  throw_status(status, what, zr_last_error(nullptr));
}

}  // namespace detail

// Fine-code look-up table: entry i is the picoseconds that fine code i stands
// for within one 3333 ps clock cycle. 8192 entries, one per 13-bit code.
struct FineLut {
  static constexpr size_t kCodes = 8192;
  static constexpr int64_t kCyclePs = 3333;

  std::vector<int64_t> ps;

  // 18.5 ps per code rounded down, capped at 3332 from code 181 on.
  static FineLut default_table() {
    FineLut lut;
    lut.ps.resize(kCodes);
    for (size_t i = 0; i < kCodes; ++i) {
      const int64_t v = static_cast<int64_t>((1 + 37 * i) >> 1);
      lut.ps[i] = v < 3332 ? v : 3332;
    }
    return lut;
  }

  // Builders of calibration.hpp: the table above for any period (entries
  // capped at period - 1), and the table of a code-density histogram.
  static FineLut identity(int64_t period);
  static FineLut from_code_density(const std::vector<uint16_t>& codes, int64_t period);
};

struct FineCalibrationStats;
struct FineCalibrationCapture;
struct DiscoveredDevice;

// Client-layer record over one open handle of the exported interface.
struct Device {
  zr_device* handle = nullptr;
  bool owned = false;
  std::array<FineLut, 4> luts{};

  Device() = default;
  Device(zr_device* h, bool owns) : handle(h), owned(owns) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&& other) noexcept
      : handle(other.handle), owned(other.owned), luts(std::move(other.luts)) {
    other.handle = nullptr;
    other.owned = false;
  }
  Device& operator=(Device&& other) noexcept {
    if (this != &other) {
      reset();
      handle = other.handle;
      owned = other.owned;
      luts = std::move(other.luts);
      other.handle = nullptr;
      other.owned = false;
    }
    return *this;
  }
  ~Device() { reset(); }

  // Stops whatever stream mode runs on the handle (acknowledged or not);
  // throws Error "stop_stream_any: ..." with the handle's last error text.
  void stop_stream_any(bool acked) {
    detail::check(zr_stop_stream_mode(handle, acked ? 1 : 0), "stop_stream_any", handle);
  }

  // Device scan in the library's order, and opening the first instrument it
  // finds with host tables from "fine_lut.bin" when that file is valid
  // (device_discovery.hpp).
  static std::vector<DiscoveredDevice> discover();
  static Device open_first(int baud);

  // Capture of the stream into a stream capture file (stream_capture.hpp).
  uint64_t stream_to_file_for(const std::string& path, double duration_s, Mode mode, Format format,
                              uint8_t channel_mask, uint8_t tdl_index, double source_hz, uint8_t delta_bits,
                              uint16_t quantum_ps, Transport transport, size_t chunk_bytes, size_t queue_chunks);

  // Fine calibration over this handle (calibration.hpp).
  std::vector<zr_raw64_tag> stream_calibration_tags(uint64_t count, double freq_hz, uint8_t tdl_index,
                                                    std::chrono::milliseconds timeout, Transport transport,
                                                    uint8_t sweep_steps, uint16_t dwell);
  std::array<FineLut, 4> run_fine_calibration_all_channels(
      FineCalibrationStats& stats, FineCalibrationCapture& capture, uint64_t total_tags, uint64_t steps,
      double base_hz, uint8_t tdl_index, const std::function<void(uint64_t done, uint64_t total)>& progress);
  // The same, with a `checkpoint` called after every read of the calibration
  // stream (every 5 ms at most while it runs; an empty one is never called).
  // Whatever it throws ends the capture once the stream is stopped, and
  // passes out of the call: a caller stops a long pass inside its steps.
  std::vector<zr_raw64_tag> stream_calibration_tags(uint64_t count, double freq_hz, uint8_t tdl_index,
                                                    std::chrono::milliseconds timeout, Transport transport,
                                                    uint8_t sweep_steps, uint16_t dwell,
                                                    const std::function<void()>& checkpoint);
  std::array<FineLut, 4> run_fine_calibration_all_channels(
      FineCalibrationStats& stats, FineCalibrationCapture& capture, uint64_t total_tags, uint64_t steps,
      double base_hz, uint8_t tdl_index, const std::function<void(uint64_t done, uint64_t total)>& progress,
      const std::function<void()>& checkpoint);

 private:
  void reset() noexcept {
    if (handle && owned) zr_close(handle);
    handle = nullptr;
    owned = false;
  }
};

}  // namespace qarn::timing

// The calibration members declared above are defined there.
#include <qarn/timing/calibration.hpp>
