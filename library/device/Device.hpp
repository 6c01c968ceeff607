// The device object behind every handle: both links that can carry the
// instrument's 9-byte command frames, the host mirror of its settings, the
// state of the running streams, and the command protocol itself.
#pragma once

#include "device/GuardedText.hpp"
#include "device/SerialPort.hpp"
#include "ftdi/FtdiStream.hpp"
#include "ftdi/link_clock.hpp"

#include <qarn/qarn_timing.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn::timing {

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
  // retries; a reply of the same command still owed is settled first
  // (settle_owed_reply).
  zr_status send_command(uint8_t cmd, const uint8_t* payload, size_t n, uint8_t* reply, uint32_t timeout_ms);
  // Waits for one frame with id `rid`, skipping other bytes one at a time.
  // Frames of replies still owed go whole and first, also one of `rid`
  // itself owed from an earlier send: the frames carry no sequence number,
  // and the instrument answers in order. A wait that runs out of time
  // leaves one more reply `rid` owed; it stays owed until it arrives or
  // settle_owed_reply finds the input quiet before `rid` is asked again.
  bool cmd_read_response_frame(uint8_t rid, uint8_t frame[9], uint32_t timeout_ms);
  // Before a command whose reply `rid` is still owed goes out again: reads
  // the command link until every owed reply `rid` has arrived (frames of
  // other owed replies go whole, stray bytes one at a time), or until the
  // input has been quiet for kOwedQuietMs: the owed replies `rid` are then
  // taken as lost and owed no longer. Returns whether an owed reply `rid`
  // arrived. Input that never falls quiet ends it after kOwedSettleLimitMs
  // with the reply still owed, so the next wait takes that one first.
  // Nothing is read when no reply `rid` is owed (false).
  bool settle_owed_reply(uint8_t rid);
  static constexpr uint32_t kOwedQuietMs = 100;
  static constexpr uint32_t kOwedSettleLimitMs = 500;
  // How many replies `rid` are owed.
  unsigned owed_replies(uint8_t rid) const { return (rid & 0x80) ? owed_reply_count[rid & 0x7F] : 0u; }
  // Reads whole 9-byte frames until one carries `rid` (unsolicited streams).
  zr_status read_frame_by_id(uint8_t rid, uint8_t* payload, uint32_t timeout_ms);

  bool cmd_write(const uint8_t* data, size_t size);
  bool cmd_read_exact(uint8_t* buffer, size_t size, uint32_t timeout_ms);
  void cmd_purge();
  std::string cmd_last_error() const;
  // Whether the command link's last failed read ran out of time.
  bool cmd_timed_out() const;
  // After a failed read on the command link: its text into last_error, and
  // ZR_TIMEOUT when the read ran out of time, else ZR_IO_ERROR.
  zr_status link_read_failure();
  bool command_link_open() const;
  bool command_link_is_bridge() const { return ftdi.is_open() && command_bridge; }

  void drain_usb_command_bridge_quiet(uint32_t idle_ms, uint32_t limit_ms);
  // Both push frames without reading replies, drain and clear last_error.
  // A frame the link does not take ends them at once with false and the
  // write's text in last_error (the link is then unusable).
  bool recover_usb_command_bridge();
  bool force_internal_reference_for_command_link();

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

  // ---- Device operations: identity, reference clock, counters, hardware
  // coincidences, measurement streams, input DACs, delay lines and the
  // calibration source. Times on the wire are 300 MHz cycles.

  // Identity (DeviceIdentity.cpp). FTDI-only handles report the host
  // identity "QARN", "TDC", USB serial.
  zr_status identify(zr_identity& identity, uint32_t timeout_ms);
  std::string effective_usb_serial() const;
  void apply_host_identity_override(zr_identity& identity) const;
  zr_status set_reference_clock(zr_ref_clock_source source, zr_ref_signal signal, zr_ref_clock_status* status);
  zr_status get_reference_clock_status(zr_ref_clock_status& status);
  static void parse_ref_clock_status_payload(const uint8_t payload[8], zr_ref_clock_status& status);

  // Counters and one-shot measurements (DeviceCounters.cpp).
  zr_status read_counter(uint32_t& value);
  zr_status reset_counter();
  zr_status set_period_cycles(uint32_t cycles, uint32_t* applied);
  zr_status set_window_cycles(uint32_t cycles, uint32_t* applied);
  zr_status set_window_channel_cycles(uint8_t input, uint32_t cycles, uint32_t* applied);
  zr_status set_input_deadtime_cycles(uint32_t cycles, uint32_t* applied);  // all four inputs
  zr_status set_input_deadtime_cycles(uint8_t input_mask, uint32_t cycles, uint32_t* applied);
  zr_status set_hw_coincidence_mask(uint8_t mask);
  zr_status set_hw_coincidence_offset_ps(uint8_t input, int32_t offset_ps);
  zr_status read_meas_slot(uint8_t slot, uint32_t& value, uint32_t timeout_ms);
  zr_status wait_meas_done(uint32_t budget_ms);
  zr_status run_counter(zr_counts& out, uint32_t timeout_ms);
  zr_status run_coincidence(zr_coincidence_counts& out, uint32_t timeout_ms);
  // ps to cycles, rounded to nearest (halves away from zero), clamped to i32.
  static int32_t offset_ps_to_cycles(int32_t offset_ps);
  // What a one-shot run sleeps before polling: the period in ms, rounded
  // down, plus 50 ms.
  static uint32_t measurement_wait_ms(uint32_t period_cycles);

  // Measurement streams (DeviceMeasurementStream.cpp).
  zr_status start_measurement_stream(MeasurementStreamMode mode);
  zr_status start_count_stream();
  zr_status start_coincidence_stream();
  zr_status stop_measurement_stream(bool strict);
  zr_status reset_measurement_stream_accumulator();
  zr_status read_measurement_stream_frame(uint16_t& sequence, uint8_t& mode, uint8_t& slot, uint32_t& value,
                                          uint32_t timeout_ms);
  zr_status read_count_stream_sample(zr_counts& out, uint32_t timeout_ms);
  zr_status read_coincidence_stream_sample(zr_coincidence_counts& out, uint32_t timeout_ms);

  // Front end and calibration source (DeviceFrontEnd.cpp).
  static constexpr std::array<uint8_t, 4> kDacAddress{0x04, 0x05, 0x06, 0x0B};  // per input
  static constexpr double kCalibrationSourceHz = 30978260.86956522;               // 712.5 MHz / 23
  zr_status send_dac_once(uint8_t address, uint16_t code, uint32_t timeout_ms);
  bool write_dac_no_ack(uint8_t address, uint16_t code, int count);
  zr_status send_dac(uint8_t address, uint16_t code);
  zr_status set_dac_codes(const uint16_t* codes);  // four codes, input 0 first
  zr_status set_tdl_active_masks(const std::array<uint8_t, 4>& masks);
  zr_status get_tdl_active_masks(std::array<uint8_t, 4>& masks);
  zr_status set_tdl_offset_ps(uint8_t input, uint8_t line, int ps);
  zr_status set_fine_lut_entry(uint8_t input, uint8_t line, uint16_t code, uint16_t value, bool flag, bool wait_ack);
  zr_status upload_fine_lut(uint8_t input, uint8_t line, const uint16_t* values, size_t count);
  zr_status set_calibration_inc(uint32_t divider);
  zr_status set_calibration_freq(double frequency_hz, uint32_t* divider);
  zr_status enable_calibration_source();
  zr_status disable_calibration_source();
  // floor(kCalibrationSourceHz / f + 0.5), clamped to 1..4294967295; f > 0.
  static uint32_t calibration_divider(double frequency_hz);

  // Stream interface, start, stop, drain and reads (DeviceStream.cpp). On
  // usb the FTDI handle is the stream reader (synchronous FIFO) while a
  // stream runs; a serial handle has its serial port closed meanwhile and an
  // FTDI-only handle has no command link. A start that fails after its start
  // frame went out stops the instrument again and restores the command link;
  // a stop leaves a command link, or returns ZR_IO_ERROR; a failed stop
  // leaves `streaming` cleared.
  zr_status open_usb_command_bridge_if_needed();
  zr_status open_usb_stream_reader_if_needed();
  void close_usb_stream_reader(bool reopen_serial);
  bool stream_transport_uses_usb() const { return stream_transport == ZR_TRANSPORT_USB; }
  bool sync_usb_stream_active() const;
  zr_status set_stream_interface(uint32_t transport, uint32_t format);
  // Only 16 bits in 8 ps quanta is accepted; out values may be null.
  zr_status set_packed_delta_config(uint8_t delta_bits, uint16_t quantum_ps, uint8_t* out_bits = nullptr,
                                    uint16_t* out_quantum_ps = nullptr);
  zr_status apply_stream_config_for_start();
  zr_status start_stream();
  zr_status start_calibration_stream(uint8_t tdl, uint8_t sweep, uint16_t dwell);
  zr_status start_stream_mode(StreamMode mode, uint8_t tdl);
  zr_status stop_stream(bool acknowledged);
  zr_status stop_calibration_stream(bool acknowledged);
  zr_status stop_stream_mode(bool acknowledged);
  zr_status stop_sync_usb_stream(uint8_t stop, uint8_t ack, bool acknowledged);
  void drain_active_stream_tail(uint32_t quiet_ms, uint32_t budget_ms);
  void drain_async_start_residue();
  void drain_usb_start_residue(uint32_t ms);
  size_t read_active_stream_available(uint8_t* buffer, size_t capacity, bool& failed);
  // Time-outs of 0 mean 250 ms.
  zr_status read_stream_bytes(uint8_t* buffer, size_t capacity, uint64_t& count, uint32_t timeout_ms);
  zr_status read_raw64_tag(zr_raw64_tag& tag, uint32_t timeout_ms);

  SerialPort serial_port;
  std::string port;
  int baud = 0;
  GuardedText last_error;
  bool ftdi_control = false;
  std::string usb_serial_selector;
  std::string usb_serial;
  std::string usb_description_selector;
  uint32_t period_cycles = 300000000;
  // Set from any thread (zr_interrupt_runs): a one-shot run waiting for its
  // period, and every run started while it is set, returns at once.
  std::atomic<bool> runs_interrupted{false};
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
  // Per reply id (low 7 bits): how many replies that did not come in time
  // are still expected.
  std::array<uint8_t, 128> owed_reply_count{};

 private:
  // The link error text of the command link's transport.
  std::string link_error_text() const;
  void note_owed_reply(uint8_t rid);
  // Whether `id` is a reply still owed; one fewer is then owed.
  bool take_owed_reply(uint8_t id);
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
