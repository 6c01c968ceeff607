// The device object behind every handle: both links that can carry the
// instrument's 9-byte command frames, the host mirror of its settings, the
// state of the running streams, and the command protocol itself.
#pragma once

#include "FtdiStream.hpp"
#include "SerialPort.hpp"
#include "guarded_text.hpp"

#include <qarn/qarn_timing.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn::timing {

// Reply time-out used when an operation passes 0.
inline constexpr uint32_t kDefaultReplyTimeoutMs = 250;

class DeviceImpl {
 public:
  enum class StreamMode : uint32_t { internal_source = 0, inputs = 1 };
  enum class MeasurementStreamMode : uint32_t { count = 0, coincidence = 1 };

  DeviceImpl() = default;
  ~DeviceImpl();
  DeviceImpl(const DeviceImpl&) = delete;
  DeviceImpl& operator=(const DeviceImpl&) = delete;

  zr_status open(std::string_view port_text, int baud_rate);
  zr_status close();

  // One command frame and its reply. `payload` of `n` bytes sits at the end
  // of the 8 payload bytes; `reply` (8 bytes) may be null. Neither purges nor
  // retries.
  zr_status send_command(uint8_t cmd, const uint8_t* payload, size_t n, uint8_t* reply, uint32_t timeout_ms);
  // Waits for one frame with id `rid`, skipping other bytes one at a time.
  bool cmd_read_response_frame(uint8_t rid, uint8_t frame[9], uint32_t timeout_ms);
  // Reads whole 9-byte frames until one carries `rid` (unsolicited streams).
  zr_status read_frame_by_id(uint8_t rid, uint8_t* payload, uint32_t timeout_ms);

  bool cmd_write(const uint8_t* data, size_t size);
  bool cmd_read_exact(uint8_t* buffer, size_t size, uint32_t timeout_ms);
  void cmd_purge();
  std::string cmd_last_error() const;
  bool command_link_open() const;
  bool command_link_is_bridge() const { return ftdi.is_open() && command_bridge; }

  void drain_usb_command_bridge_quiet(uint32_t idle_ms, uint32_t limit_ms);
  void recover_usb_command_bridge();
  void force_internal_reference_for_command_link();

  // FTDI-only control handle: opens the module's channel as command bridge.
  zr_status open_ftdi_async(std::string_view selector, std::string_view description);
  // Opens the FTDI handle in `mode`, as command bridge or not; closes the
  // serial port while it is open (it is reopened when this fails).
  zr_status open_usb_fifo(FtdiStreamReader::Mode mode, bool bridge, const char* label);

  // Commands other than the stream stops must not go out while stream bytes
  // share the command link (a uart tag stream) or unsolicited frames flow
  // (the count stream): a purge-and-resync reply reader could take stream
  // bytes for the reply. Returns ZR_OK, or ZR_INVALID_STATE with `message`
  // in last_error.
  zr_status refuse_while_link_busy(const char* message);

  SerialPort serial_port;
  std::string port;
  int baud = 0;
  GuardedText last_error;
  bool ftdi_control = false;
  std::string usb_serial_selector;
  std::string usb_serial;
  std::string usb_description_selector;
  uint32_t period_cycles = 300000000;
  uint32_t window_cycles = 1;
  uint8_t hw_coincidence_mask = 3;
  uint8_t stream_channel_mask = 0x0F;
  bool streaming = false;
  StreamMode stream_mode = StreamMode::internal_source;
  bool stream_cal_source_on = false;
  uint32_t stream_transport = ZR_TRANSPORT_USB;
  uint32_t stream_format = ZR_FORMAT_PACKED_DELTA;
  bool stream_interface_sent = false;
  uint8_t stream_interface_byte = 0;
  bool tdl_masks_valid = false;
  std::array<uint8_t, 4> tdl_masks{};
  bool packed_config_sent = false;
  uint8_t packed_delta_bits = 16;
  uint16_t packed_quantum_ps = 8;
  FtdiStreamReader ftdi;
  FtdiStreamReader::Mode ftdi_mode = FtdiStreamReader::Mode::async;
  bool command_bridge = false;
  bool raw64_aligned = false;
  std::array<uint8_t, 128> raw64_buffer{};
  uint64_t raw64_buffered = 0;
  bool measurement_stream_active = false;
  bool count_stream_running = false;
  MeasurementStreamMode measurement_stream_mode = MeasurementStreamMode::count;
  bool first_sample_pending = false;
  std::array<uint32_t, 19> slot_values{};
  std::array<bool, 19> slot_seen{};

 private:
  // The link error text of the command link's transport.
  std::string link_error_text() const;
  void reset_link_state();
};

// Measurement-stream diagnostics on standard error ("QARN_MEAS_STREAM_DEBUG",
// else "QARN_STREAM_DEBUG"); read once per process.
bool meas_stream_debug_enabled();
// "QARN_FORCE_INTERNAL_ON_OPEN"; read once per process.
bool force_internal_on_open_enabled();
// An environment switch: set, with a first character that is neither NUL nor '0'.
bool env_switch_set(const char* name);
// The 8 payload bytes as "41 42 00 00 00 00 00 00".
std::string payload_hex(const uint8_t* p);

}  // namespace qarn::timing
