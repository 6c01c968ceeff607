// The tag stream: choosing transport and format (0x15), the packed-delta
// profile (0x74), switching the USB FIFO module between the asynchronous
// command bridge and the synchronous FIFO stream reader, starting the input
// stream (0x12) and the calibration stream (0x34), stopping them (0x14/0x13,
// 0x33/0x35), draining what is still in flight, and reading the stream as
// bytes or as raw64 tags.
//
// The instrument never answers 0x14 and 0x33, and on usb its stream bytes
// reach the host only while the FIFO channel is open in synchronous FIFO
// mode; anything it sends before the reopen is lost on the way.
#include "device/Device.hpp"
#include "device/device_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;
using FifoMode = FtdiStreamReader::Mode;

constexpr uint8_t kStartTagStream = 0x12;
constexpr uint8_t kStopTagStreamAck = 0x13;
constexpr uint8_t kStopTagStream = 0x14;
constexpr uint8_t kSetStreamInterface = 0x15;
constexpr uint8_t kStopCalibrationStream = 0x33;
constexpr uint8_t kStartCalibrationStream = 0x34;
constexpr uint8_t kStopCalibrationStreamAck = 0x35;
constexpr uint8_t kSetPackedProfile = 0x74;

constexpr uint32_t kStreamReplyMs = 250;
constexpr uint32_t kCalibrationStartMs = 80;
constexpr uint32_t kCalibrationStopAckMs = 40;
constexpr uint32_t kSyncStopAckMs = 40;

// The one packed-delta profile: 16-bit deltas in 8 ps quanta (2^3).
constexpr uint8_t kPackedBits = 16;
constexpr uint8_t kPackedQuantumLog2 = 3;
constexpr uint16_t kPackedQuantumPs = 8;

constexpr uint64_t kRaw64InputsMask = 0x9FFFF00000000000ull;
constexpr uint64_t kRaw64CalibrationMask = 0x9FFFE00000000000ull;
constexpr uint64_t kRaw64CalibrationMarker = 0x14B8600000000000ull;

constexpr const char* kBridgeLabel = "FTDI async command bridge";
constexpr const char* kStreamLabel = "FTDI sync FIFO stream";
constexpr const char* kMeasurementActive = "tag stream not allowed while measurement stream is active";

bool accepted(zr_status st) { return st == ZR_OK || st == ZR_TIMEOUT; }

// "QARN_USB_ACK_START": read the acknowledgement of a usb start (diagnostics).
bool usb_ack_start_enabled() {
  static const bool enabled = env_switch_set("QARN_USB_ACK_START");
  return enabled;
}

// The FTDI phase override of "QARN_FTDI_PHASE", read at every selection: an
// integer 0..7 in any C base moves into bits 2..4, with bit 6 set.
uint8_t with_phase_override(uint8_t byte) {
  const char* text = std::getenv("QARN_FTDI_PHASE");
  if (text == nullptr) return byte;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  if (end == text || value < 0 || value > 7) return byte;
  return static_cast<uint8_t>((byte & 0xE3) | (value << 2) | 0x40);
}

uint8_t interface_byte(uint32_t transport, uint32_t format) {
  uint8_t byte = transport == ZR_TRANSPORT_USB ? 0x01 : 0x00;
  if (format == ZR_FORMAT_DELTA32) byte |= 0x02;
  if (format == ZR_FORMAT_PACKED_DELTA) byte |= 0x80;
  return byte;
}

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Keeps the failure text of an operation while a clean-up sequence, whose
// own results do not matter, overwrites it.
class KeepError {
 public:
  explicit KeepError(DeviceImpl& d) : d_(d), text_(d.last_error.get()) {}
  ~KeepError() { d_.last_error = text_; }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  DeviceImpl& d_;
  std::string text_;
};

void write_code(DeviceImpl& d, uint8_t code) {
  const uint8_t frame[9] = {code, 0, 0, 0, 0, 0, 0, 0, 0};
  d.cmd_write(frame, sizeof frame);
}

// The link commands go over once no stream reader holds the FTDI handle: the
// serial port of a serial handle (the FTDI handle closed), the command
// bridge of an FTDI-only handle. ZR_OK when it is open; otherwise the
// failure with its text in last_error.
zr_status restore_command_link(DeviceImpl& d) {
  if (d.ftdi_control) {
    if (d.command_link_is_bridge()) return ZR_OK;
    return d.open_usb_fifo(FifoMode::async, true, kBridgeLabel);
  }
  d.close_usb_stream_reader(true);
  if (d.serial_port.is_open()) return ZR_OK;
  d.last_error = d.serial_port.last_error.empty() ? std::string("port not open") : d.serial_port.last_error;
  return ZR_IO_ERROR;
}

// A start that failed after its start frame may have left the instrument
// streaming while the host stays idle: the unacknowledged stop goes out on
// whatever link can be opened, what the stream still sends is drained, and
// the command link is back. The start's own failure text is kept.
void abandon_started_stream(DeviceImpl& d, uint8_t stop_code) {
  KeepError keep(d);
  if (restore_command_link(d) != ZR_OK) return;
  d.cmd_purge();
  for (int i = 0; i < 3; ++i) {
    write_code(d, stop_code);
    sleep_ms(1);
  }
  // No purge of the command link after this: it would also drop stop frames
  // still on their way out. The drain empties what the stream sent.
  d.drain_active_stream_tail(d.stream_transport_uses_usb() ? 8 : 40, d.stream_transport_uses_usb() ? 120 : 750);
}

void clear_raw64(DeviceImpl& d) {
  d.raw64_buffered = 0;
  d.raw64_aligned = false;
}

// The first steps of every stream start: on an FTDI-only handle the command
// bridge opens for the start frames, the stream settings go out (a failure
// gives the command link back), and the command link is purged.
zr_status prepare_stream_start(DeviceImpl& d, bool usb) {
  if (usb && d.ftdi_control) {
    if (const zr_status st = d.open_usb_fifo(FifoMode::async, true, kBridgeLabel); st != ZR_OK) return st;
  }
  if (const zr_status st = d.apply_stream_config_for_start(); st != ZR_OK) {
    KeepError keep(d);
    restore_command_link(d);
    return st;
  }
  d.cmd_purge();
  return ZR_OK;
}

// The last step of every stream start, after the instrument accepted it: on
// usb the command bridge gives way to the synchronous FIFO stream reader (a
// failure there abandons the started stream); then the host counts as
// streaming in `mode`.
zr_status enter_streaming(DeviceImpl& d, bool usb, uint8_t stop_code, DeviceImpl::StreamMode mode) {
  if (usb) {
    d.ftdi.close();
    d.command_bridge = false;
    if (const zr_status st = d.open_usb_fifo(FifoMode::sync_fifo, false, kStreamLabel); st != ZR_OK) {
      abandon_started_stream(d, stop_code);
      return st;
    }
  }
  d.streaming = true;
  d.stream_mode = mode;
  d.stream_cal_source_on = false;
  clear_raw64(d);
  return ZR_OK;
}

void mark_idle(DeviceImpl& d) {
  d.streaming = false;
  d.stream_cal_source_on = false;
  clear_raw64(d);
}

// After a stop without a command link the host cannot reach the instrument
// to stop it again: the stream is given up as stopped.
zr_status command_link_lost(DeviceImpl& d) {
  mark_idle(d);
  if (d.last_error.empty()) d.last_error = "port not open";
  return ZR_IO_ERROR;
}

// A failed stop: the stream reader is gone and the link that failed is the
// only way to the instrument, so a stream left marked as running would only
// refuse every later start and selection. The handle goes idle; the status
// tells the caller the instrument may not have heard the stop.
zr_status settle_failed_stop(DeviceImpl& d, zr_status st) {
  if (!d.command_link_open()) return command_link_lost(d);
  mark_idle(d);
  return st;
}

// Why a frame could not go out: the link's own text, or, without a link,
// why the serial port did not come back.
std::string link_failure_text(const DeviceImpl& d) {
  if (d.command_link_open()) return d.cmd_last_error();
  if (!d.ftdi_control && !d.serial_port.last_error.empty()) return d.serial_port.last_error;
  return "port not open";
}

// A stop that fails after the stream reader held a read failure back (its
// read returned the bytes gathered before it): that failure came first and
// is the cause the caller needs, so it is what the stop reports.
zr_status first_failure(DeviceImpl& d, const std::string& read_failure, zr_status stop_status) {
  if (stop_status == ZR_OK || read_failure.empty()) return stop_status;
  d.last_error = read_failure;
  return ZR_IO_ERROR;
}

// Sends 0x31 (source off) after a stop. A lost reply counts as done.
zr_status source_off_after_stop(DeviceImpl& d) {
  d.cmd_purge();
  const zr_status st = d.send_command(kCalibrationSourceOff, nullptr, 0, nullptr, kStreamReplyMs);
  return st == ZR_TIMEOUT ? ZR_OK : st;
}

}  // namespace

// ---- links ----------------------------------------------------------------

zr_status DeviceImpl::open_usb_command_bridge_if_needed() {
  if (!ftdi_control) return ZR_OK;
  return open_usb_fifo(FifoMode::async, true, kBridgeLabel);
}

zr_status DeviceImpl::open_usb_stream_reader_if_needed() {
  if (!stream_transport_uses_usb()) return ZR_OK;
  return open_usb_fifo(FifoMode::sync_fifo, false, kStreamLabel);
}

void DeviceImpl::close_usb_stream_reader(bool reopen_serial) {
  ftdi.close();
  command_bridge = false;
  if (reopen_serial && !ftdi_control && !serial_port.is_open() && !port.empty()) serial_port.open(port, baud);
}

bool DeviceImpl::sync_usb_stream_active() const {
  return stream_transport_uses_usb() && ftdi.is_open() && !command_bridge && ftdi_mode == FifoMode::sync_fifo;
}

// ---- selection ------------------------------------------------------------

zr_status DeviceImpl::set_stream_interface(uint32_t transport, uint32_t format) {
  if (streaming) {
    last_error = "stream interface cannot change while streaming";
    return ZR_INVALID_STATE;
  }
  if (const zr_status st = refuse_while_link_busy("stream interface cannot change while a count stream is running");
      st != ZR_OK) {
    return st;
  }
  if (transport == ZR_TRANSPORT_USB_ASYNC) {
    last_error = "High Res / async USB streaming is no longer supported; use High Speed USB";
    return ZR_UNSUPPORTED;
  }
  if (transport > ZR_TRANSPORT_USB_ASYNC) {
    last_error = "invalid stream transport";
    return ZR_INVALID_ARGUMENT;
  }
  if (format > ZR_FORMAT_PACKED_DELTA) {
    last_error = "invalid stream format";
    return ZR_INVALID_ARGUMENT;
  }
  if (ftdi_control && transport == ZR_TRANSPORT_UART) {
    last_error = "UART stream transport is unavailable on an FTDI-only control handle";
    return ZR_UNSUPPORTED;
  }

  uint8_t byte = interface_byte(transport, format);
  if (ftdi_control || transport == ZR_TRANSPORT_USB) byte = with_phase_override(byte);

  cmd_purge();
  zr_status st = send_command(kSetStreamInterface, &byte, 1, nullptr, kStreamReplyMs);
  if (!accepted(st)) {
    if (!ftdi_control) return st;
    if (command_link_is_bridge()) recover_usb_command_bridge();
    cmd_purge();
    st = send_command(kSetStreamInterface, &byte, 1, nullptr, kStreamReplyMs);
    if (!accepted(st)) return st;
  }

  if (transport != stream_transport && !(ftdi_control && command_link_is_bridge())) {
    ftdi.close();
    command_bridge = false;
    if (!ftdi_control && !serial_port.is_open() && !port.empty()) serial_port.open(port, baud);
  }
  stream_transport = transport;
  stream_format = format;
  stream_interface_sent = true;
  stream_interface_byte = byte;
  return ZR_OK;
}

zr_status DeviceImpl::set_packed_delta_config(uint8_t delta_bits, uint16_t quantum_ps, uint8_t* out_bits,
                                              uint16_t* out_quantum_ps) {
  if (const zr_status st =
          refuse_while_link_busy("packed-delta profile cannot change while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  const bool power_of_two = quantum_ps != 0 && (quantum_ps & (quantum_ps - 1)) == 0;
  if (!power_of_two) {
    last_error = "quantum_ps must be a power of two in 1..32768";
    return ZR_INVALID_ARGUMENT;
  }
  const bool bits_in_range = delta_bits >= 8 && delta_bits <= 24;
  if (!bits_in_range) {
    last_error = "delta_bits must be in 8..24";
    return ZR_INVALID_ARGUMENT;
  }
  if (delta_bits != kPackedBits || quantum_ps != kPackedQuantumPs) {
    last_error = "only the 16-bit / 8 ps packed-delta stream profile is supported";
    return ZR_UNSUPPORTED;
  }

  const uint8_t payload[2] = {kPackedBits, kPackedQuantumLog2};
  uint16_t applied_quantum = kPackedQuantumPs;
  auto exchange = [&]() {
    uint8_t reply[8] = {};
    cmd_purge();
    const zr_status st = send_command(kSetPackedProfile, payload, sizeof payload, reply, kStreamReplyMs);
    if (st == ZR_OK && (reply[6] & 0x1F) == kPackedBits && (reply[7] & 0x0F) == kPackedQuantumLog2) {
      applied_quantum = static_cast<uint16_t>(1u << (reply[7] & 0x0F));
    }
    return st;
  };
  zr_status st = exchange();
  if (!accepted(st)) {
    if (!ftdi_control) return st;
    if (command_link_is_bridge()) recover_usb_command_bridge();
    st = exchange();
    if (!accepted(st)) return st;
  }
  packed_config_sent = true;
  packed_delta_bits = kPackedBits;
  packed_quantum_ps = kPackedQuantumPs;
  if (out_bits) *out_bits = kPackedBits;
  if (out_quantum_ps) *out_quantum_ps = applied_quantum;
  return ZR_OK;
}

zr_status DeviceImpl::apply_stream_config_for_start() {
  if (stream_format == ZR_FORMAT_PACKED_DELTA) {
    if (const zr_status st = set_packed_delta_config(packed_delta_bits, packed_quantum_ps); st != ZR_OK) return st;
  }
  return set_stream_interface(stream_transport, stream_format);
}

// ---- starts ---------------------------------------------------------------

zr_status DeviceImpl::start_stream() {
  if (streaming) return ZR_OK;
  if (measurement_stream_active) {
    last_error = kMeasurementActive;
    return ZR_INVALID_STATE;
  }
  const bool usb = stream_transport_uses_usb();
  if (const zr_status st = prepare_stream_start(*this, usb); st != ZR_OK) return st;
  const uint8_t mask = stream_channel_mask;
  const bool debug = meas_stream_debug_enabled();

  if (usb && !usb_ack_start_enabled()) {
    const uint8_t frame[9] = {kStartTagStream, 0, 0, 0, 0, 0, 0, 0, mask};
    if (!cmd_write(frame, sizeof frame)) {
      last_error = cmd_last_error();
      KeepError keep(*this);
      restore_command_link(*this);
      return ZR_IO_ERROR;
    }
    if (debug) std::fprintf(stderr, "stream-start: usb no-ack requested_mask=0x%X\n", unsigned{mask & 0xFu});
    sleep_ms(2);
  } else if (usb) {
    const zr_status st = send_command(kStartTagStream, &mask, 1, nullptr, kStreamReplyMs);
    if (debug) {
      std::fprintf(stderr, "stream-start: usb ack-diagnostic status=%d requested_mask=0x%X\n", static_cast<int>(st),
                   unsigned{mask & 0xFu});
    }
    if (!accepted(st)) {
      abandon_started_stream(*this, kStopTagStream);
      return st;
    }
  } else {
    uint8_t reply[8] = {};
    const zr_status st = send_command(kStartTagStream, &mask, 1, reply, kStreamReplyMs);
    if (debug) {
      std::fprintf(stderr, "stream-start: status=%d requested_mask=0x%X\n", static_cast<int>(st),
                   unsigned{mask & 0xFu});
    }
    if (!accepted(st)) {
      abandon_started_stream(*this, kStopTagStream);
      return st;
    }
    if (st == ZR_OK) {
      const unsigned acked = reply[7] & 0xFu;
      if (debug) {
        std::fprintf(stderr, "stream-start: requested_mask=0x%X ack_mask=0x%X\n", unsigned{mask & 0xFu}, acked);
      }
      const unsigned expected = mask == 0 ? 0xFu : (mask & 0xFu);
      if (acked != expected) {
        char text[96];
        std::snprintf(text, sizeof text, "stream start mask mismatch: requested 0x%X, device acked 0x%X",
                      unsigned{mask & 0xFu}, acked);
        last_error = text;
        abandon_started_stream(*this, kStopTagStream);
        return ZR_PROTOCOL_ERROR;
      }
    }
  }

  return enter_streaming(*this, usb, kStopTagStream, StreamMode::inputs);
}

zr_status DeviceImpl::start_calibration_stream(uint8_t tdl, uint8_t sweep, uint16_t dwell) {
  if (streaming) return ZR_OK;
  if (measurement_stream_active) {
    last_error = kMeasurementActive;
    return ZR_INVALID_STATE;
  }
  if (tdl > 4) {
    last_error = "tdl_index must be 0..4";
    return ZR_INVALID_ARGUMENT;
  }
  const bool usb = stream_transport_uses_usb();
  if (const zr_status st = prepare_stream_start(*this, usb); st != ZR_OK) return st;
  const uint8_t payload[4] = {sweep, static_cast<uint8_t>(dwell >> 8), static_cast<uint8_t>(dwell), tdl};
  const bool debug = meas_stream_debug_enabled();

  if (usb && !usb_ack_start_enabled()) {
    const uint8_t frame[9] = {kStartCalibrationStream, 0, 0, 0, 0, payload[0], payload[1], payload[2], payload[3]};
    if (!cmd_write(frame, sizeof frame)) {
      last_error = cmd_last_error();
      KeepError keep(*this);
      restore_command_link(*this);
      return ZR_IO_ERROR;
    }
    if (debug) {
      std::fprintf(stderr, "cal-stream-start: usb no-ack tdl=%u sweep=%u dwell=%u\n", unsigned{tdl}, unsigned{sweep},
                   unsigned{dwell});
    }
    sleep_ms(2);
  } else {
    const zr_status st = send_command(kStartCalibrationStream, payload, sizeof payload, nullptr, kCalibrationStartMs);
    if (debug && usb) {
      std::fprintf(stderr, "cal-stream-start: usb ack-diagnostic status=%d tdl=%u sweep=%u dwell=%u\n",
                   static_cast<int>(st), unsigned{tdl}, unsigned{sweep}, unsigned{dwell});
    }
    if (!accepted(st)) {
      abandon_started_stream(*this, kStopCalibrationStream);
      return st;
    }
  }

  return enter_streaming(*this, usb, kStopCalibrationStream, StreamMode::internal_source);
}

zr_status DeviceImpl::start_stream_mode(StreamMode mode, uint8_t tdl) {
  if (mode == StreamMode::inputs) return start_stream();
  if (stream_format == ZR_FORMAT_RAW64) return start_calibration_stream(tdl, 0, 0);

  // Switching the source on under a running stream has no link to go over
  // (usb: the stream reader holds the FTDI handle; uart: the link carries
  // stream bytes); with a measurement stream active the start is refused
  // anyway, and the source keeps the state it had.
  if (streaming) {
    last_error = "internal source cannot be switched on while a stream is running";
    return ZR_INVALID_STATE;
  }
  if (measurement_stream_active) {
    last_error = kMeasurementActive;
    return ZR_INVALID_STATE;
  }
  if (stream_transport_uses_usb() && ftdi_control) {
    if (const zr_status st = open_usb_fifo(FifoMode::async, true, kBridgeLabel); st != ZR_OK) return st;
  }
  cmd_purge();
  if (const zr_status st = send_command(kCalibrationSourceOn, nullptr, 0, nullptr, kStreamReplyMs); !accepted(st)) {
    return st;
  }
  if (const zr_status st = start_stream(); st != ZR_OK) {
    KeepError keep(*this);
    cmd_purge();
    send_command(kCalibrationSourceOff, nullptr, 0, nullptr, kStreamReplyMs);
    return st;
  }
  stream_mode = StreamMode::internal_source;
  stream_cal_source_on = true;
  return ZR_OK;
}

// ---- stops ----------------------------------------------------------------

zr_status DeviceImpl::stop_sync_usb_stream(uint8_t stop, uint8_t ack, bool acknowledged) {
  ftdi.close();
  command_bridge = false;
  if (ftdi_control) {
    if (const zr_status st = open_usb_fifo(FifoMode::async, true, kBridgeLabel); st != ZR_OK) return st;
  } else if (!serial_port.is_open() && !port.empty()) {
    serial_port.open(port, baud);
  }
  sleep_ms(5);
  cmd_purge();

  const bool calibration = stop == kStopCalibrationStream;
  const uint8_t stop_frame[9] = {stop, 0, 0, 0, 0, 0, 0, 0, 0};
  if (cmd_write(stop_frame, sizeof stop_frame)) {
    uint8_t scratch[4096];
    for (int i = 0; i < 3; ++i) {
      if (i > 0) cmd_write(stop_frame, sizeof stop_frame);
      if (ftdi.is_open()) ftdi.read_available(scratch, sizeof scratch);
      sleep_ms(1);
    }
    if (calibration) drain_active_stream_tail(2, 25);
    else drain_active_stream_tail(8, 120);
  } else if (calibration && command_link_is_bridge()) {
    recover_usb_command_bridge();
    drain_active_stream_tail(2, 25);
  } else {
    last_error = link_failure_text(*this);
    return ZR_IO_ERROR;
  }

  if (acknowledged) {
    cmd_purge();
    const uint8_t ack_frame[9] = {ack, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!cmd_write(ack_frame, sizeof ack_frame)) {
      if (calibration && command_link_is_bridge()) {
        recover_usb_command_bridge();
        return ZR_OK;
      }
      last_error = link_failure_text(*this);
      return ZR_IO_ERROR;
    }
    // The drain and the purge leave the link empty, so the reply (when the
    // instrument sends one in time) starts a 9-byte frame; one lost or late
    // counts as given.
    const zr_status st = read_frame_by_id(static_cast<uint8_t>(ack | 0x80), nullptr, kSyncStopAckMs);
    if (!accepted(st)) {
      if (!calibration) return st;
      if (!command_link_is_bridge()) return st;
      if (st != ZR_IO_ERROR) return ZR_INVALID_STATE;
      recover_usb_command_bridge();
      return ZR_OK;
    }
  }

  if (!ftdi_control) {
    close_usb_stream_reader(true);
  } else if (command_link_is_bridge()) {
    recover_usb_command_bridge();
  }
  return ZR_OK;
}

zr_status DeviceImpl::stop_stream(bool acknowledged) {
  if (!streaming) return ZR_OK;
  const bool source_on = stream_cal_source_on;

  if (sync_usb_stream_active()) {
    clear_raw64(*this);
    const std::string read_failure = ftdi.take_pending_read_error();
    if (const zr_status st = stop_sync_usb_stream(kStopTagStream, kStopTagStreamAck, acknowledged); st != ZR_OK) {
      return first_failure(*this, read_failure, settle_failed_stop(*this, st));
    }
    mark_idle(*this);
    if (!command_link_open()) return first_failure(*this, read_failure, command_link_lost(*this));
    if (!source_on) return ZR_OK;
    if (ftdi_control && !acknowledged) {
      cmd_purge();
      return ZR_OK;
    }
    return source_off_after_stop(*this);
  }

  // A uart stream, or a usb stream whose reader is gone.
  if (ftdi_control && !command_link_is_bridge() && open_usb_fifo(FifoMode::async, true, kBridgeLabel) != ZR_OK) {
    return command_link_lost(*this);
  }
  const uint8_t stop_frame[9] = {kStopTagStream, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!cmd_write(stop_frame, sizeof stop_frame)) {
    last_error = link_failure_text(*this);
    return settle_failed_stop(*this, ZR_IO_ERROR);
  }
  if (ftdi_control) {
    for (int i = 0; i < 4; ++i) {
      write_code(*this, kStopTagStream);
      if (source_on) write_code(*this, kCalibrationSourceOff);
      sleep_ms(2);
    }
  }
  mark_idle(*this);
  drain_active_stream_tail(40, 750);
  if (!ftdi_control) {
    if (restore_command_link(*this) != ZR_OK) return command_link_lost(*this);
  } else {
    cmd_purge();
    if (!command_link_open()) return command_link_lost(*this);
  }

  if (acknowledged) {
    cmd_purge();
    const zr_status st = send_command(kStopTagStreamAck, nullptr, 0, nullptr, kStreamReplyMs);
    if (accepted(st)) return source_on ? source_off_after_stop(*this) : ZR_OK;
    if (source_on) {
      KeepError keep(*this);
      source_off_after_stop(*this);
    }
    return st;
  }
  if (!source_on || ftdi_control) return ZR_OK;
  return source_off_after_stop(*this);
}

zr_status DeviceImpl::stop_calibration_stream(bool acknowledged) {
  if (!streaming) return ZR_OK;

  if (sync_usb_stream_active()) {
    clear_raw64(*this);
    const std::string read_failure = ftdi.take_pending_read_error();
    const zr_status st = stop_sync_usb_stream(kStopCalibrationStream, kStopCalibrationStreamAck, acknowledged);
    if (st != ZR_OK) return first_failure(*this, read_failure, settle_failed_stop(*this, st));
    mark_idle(*this);
    if (!command_link_open()) return first_failure(*this, read_failure, command_link_lost(*this));
    return ZR_OK;
  }

  if (ftdi_control && !command_link_is_bridge() && open_usb_fifo(FifoMode::async, true, kBridgeLabel) != ZR_OK) {
    return command_link_lost(*this);
  }
  const uint8_t stop_frame[9] = {kStopCalibrationStream, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!cmd_write(stop_frame, sizeof stop_frame)) {
    if (command_link_is_bridge()) {
      recover_usb_command_bridge();
    } else {
      last_error = link_failure_text(*this);
      return settle_failed_stop(*this, ZR_IO_ERROR);
    }
  }
  mark_idle(*this);
  drain_active_stream_tail(2, 25);
  if (!ftdi_control) {
    if (restore_command_link(*this) != ZR_OK) return command_link_lost(*this);
  } else {
    cmd_purge();
    if (!command_link_open()) return command_link_lost(*this);
  }
  if (!acknowledged) return ZR_OK;

  cmd_purge();
  const zr_status st = send_command(kStopCalibrationStreamAck, nullptr, 0, nullptr, kCalibrationStopAckMs);
  if (accepted(st)) return ZR_OK;
  if (!command_link_is_bridge()) return st;
  if (st != ZR_IO_ERROR) return ZR_INVALID_STATE;
  recover_usb_command_bridge();
  return ZR_OK;
}

zr_status DeviceImpl::stop_stream_mode(bool acknowledged) {
  if (stream_cal_source_on || stream_mode == StreamMode::inputs) return stop_stream(acknowledged);
  return stop_calibration_stream(acknowledged);
}

// ---- drains ---------------------------------------------------------------

void DeviceImpl::drain_active_stream_tail(uint32_t quiet_ms, uint32_t budget_ms) {
  const bool usb = stream_transport_uses_usb();
  uint8_t scratch[4096];
  const int64_t start = now_ms();
  int64_t last_data = start;
  while (now_ms() - start < budget_ms) {
    const long n = usb ? static_cast<long>(ftdi.read_available(scratch, sizeof scratch))
                       : serial_port.read_available(scratch, sizeof scratch);
    if (n > 0) {
      last_data = now_ms();
      continue;
    }
    if (usb && !ftdi.last_error.empty()) break;
    if (now_ms() - last_data > quiet_ms) break;
    sleep_ms(2);
  }
  if (usb) ftdi.purge();
  else cmd_purge();
}

void DeviceImpl::drain_async_start_residue() {
  uint8_t scratch[4096];
  const int64_t start = now_ms();
  while (now_ms() - start < 50) {
    ftdi.read_available(scratch, sizeof scratch);
    sleep_ms(1);
  }
  ftdi.purge();
}

void DeviceImpl::drain_usb_start_residue(uint32_t ms) {
  if (!stream_transport_uses_usb()) return;
  uint8_t scratch[4096];
  const int64_t start = now_ms();
  while (now_ms() - start < ms) {
    ftdi.read_available(scratch, sizeof scratch);
    sleep_ms(1);
  }
  ftdi.purge();
}

// ---- reads ----------------------------------------------------------------

size_t DeviceImpl::read_active_stream_available(uint8_t* buffer, size_t capacity, bool& failed) {
  failed = false;
  if (stream_transport_uses_usb()) {
    const size_t n = ftdi.read_available(buffer, capacity);
    if (n == 0 && !ftdi.last_error.empty()) {
      last_error = ftdi.last_error;
      failed = true;
    }
    return n;
  }
  // A serial device that went away (hang-up, error) fails the read instead
  // of leaving the reader waiting for bytes that cannot come.
  const long n = serial_port.read_available(buffer, capacity);
  if (n < 0) {
    last_error = serial_port.last_error;
    failed = true;
    return 0;
  }
  return static_cast<size_t>(n);
}

zr_status DeviceImpl::read_stream_bytes(uint8_t* buffer, size_t capacity, uint64_t& count, uint32_t timeout_ms) {
  count = 0;
  if (!streaming) {
    last_error = "not currently streaming";
    return ZR_INVALID_STATE;
  }
  if (buffer == nullptr || capacity == 0) {
    last_error = "raw stream buffer must be non-null and non-empty";
    return ZR_INVALID_ARGUMENT;
  }
  const auto deadline = deadline_after(timeout_ms);
  const bool usb = stream_transport_uses_usb();
  for (;;) {
    if (Clock::now() >= deadline) {
      last_error = "raw stream byte timeout";
      return ZR_TIMEOUT;
    }
    if (usb) {
      const size_t n = ftdi.read(buffer, capacity);
      if (n > 0) {
        count = n;
        return ZR_OK;
      }
      if (!ftdi.last_error.empty()) {
        last_error = ftdi.last_error;
        return ZR_IO_ERROR;
      }
    } else {
      bool failed = false;
      const size_t n = read_active_stream_available(buffer, capacity, failed);
      if (n > 0) {
        count = n;
        return ZR_OK;
      }
      if (failed) return ZR_IO_ERROR;
    }
    sleep_ms(1);
  }
}

zr_status DeviceImpl::read_raw64_tag(zr_raw64_tag& tag, uint32_t timeout_ms) {
  tag = zr_raw64_tag{};
  if (!streaming) {
    last_error = "not currently streaming";
    return ZR_INVALID_STATE;
  }
  if (stream_format != ZR_FORMAT_RAW64) {
    last_error = "decoded tag reader only supports raw64 streams; use read_stream_bytes for packed formats";
    return ZR_UNSUPPORTED;
  }
  // A calibration (internal-source) stream carries "raw_cf" words with their
  // marker; an inputs stream carries "ps" words, whose bits 60..44 are zero.
  // Testing only bit 63 would lock onto words one or two bytes off.
  const bool calibration = stream_mode == StreamMode::internal_source;
  auto valid = [calibration](uint64_t w) {
    return calibration ? (w & kRaw64CalibrationMask) == kRaw64CalibrationMarker : (w & kRaw64InputsMask) == 0;
  };
  uint8_t* const buf = raw64_buffer.data();
  const size_t cap = raw64_buffer.size();
  const auto deadline = deadline_after(timeout_ms);

  // ZR_OK after new bytes or a pause, else the read failure.
  auto read_more = [&]() -> zr_status {
    bool failed = false;
    const size_t n = read_active_stream_available(buf + raw64_buffered, cap - raw64_buffered, failed);
    if (n > 0) {
      raw64_buffered += n;
      return ZR_OK;
    }
    if (failed) return ZR_IO_ERROR;
    sleep_ms(1);
    return ZR_OK;
  };
  auto drop_front = [&](size_t n) {
    std::memmove(buf, buf + n, raw64_buffered - n);
    raw64_buffered -= n;
  };

  for (;;) {
    if (Clock::now() >= deadline) {
      last_error = "raw64 tag timeout";
      return ZR_TIMEOUT;
    }
    if (raw64_aligned) {
      if (raw64_buffered < 8) {
        if (const zr_status st = read_more(); st != ZR_OK) return st;
        continue;
      }
      const uint64_t w = be64(buf);
      if (valid(w)) {
        drop_front(8);
        tag.channel = static_cast<uint8_t>((w >> 61) & 3);
        if (calibration) {
          tag.coarse = static_cast<uint32_t>((w >> 13) & 0xFFFFFFFFull);
          tag.fine = static_cast<uint16_t>(w & 0x1FFF);
        }
        tag.raw = w;
        return ZR_OK;
      }
      raw64_aligned = false;
    }
    if (raw64_buffered < 16) {
      if (const zr_status st = read_more(); st != ZR_OK) return st;
      continue;
    }
    // A tag boundary is where two valid words follow each other.
    bool short_of_bytes = false;
    bool found = false;
    for (size_t i = 0; i < 8; ++i) {
      if (raw64_buffered < 16 + i) {
        short_of_bytes = true;
        break;
      }
      if (valid(be64(buf + i)) && valid(be64(buf + i + 8))) {
        drop_front(i);
        raw64_aligned = true;
        found = true;
        break;
      }
    }
    if (found) continue;
    if (short_of_bytes) {
      if (const zr_status st = read_more(); st != ZR_OK) return st;
      continue;
    }
    // No boundary among the first eight offsets: none of those bytes starts
    // a tag pair, so they go, and the search goes on after them.
    drop_front(8);
  }
}

}  // namespace qarn::timing
