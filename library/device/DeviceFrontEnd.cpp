// The instrument's analog front end and time interpolation: the threshold DAC
// of each input, the tapped delay lines (TDLs) active per input with their
// offsets and fine look-up tables, and the internal calibration source
// (712.5 MHz / 23 divided by a 32-bit divider).
#include "device/Device.hpp"
#include "device/device_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSetCalibrationDivider = 0x32;
constexpr uint8_t kWriteDac = 0x60;
constexpr uint8_t kFineLutEntry = 0x70;
constexpr uint8_t kSetTdlMasks = 0x71;
constexpr uint8_t kGetTdlMasks = 0x72;
constexpr uint8_t kSetTdlOffset = 0x73;

constexpr uint32_t kFrontEndReplyMs = 400;
constexpr uint32_t kDacRetryMs = 700;
constexpr uint32_t kLutEntryMs = 250;
constexpr uint32_t kSourceSwitchMs = 250;
constexpr uint32_t kLutBatchAcksMs = 1000;
// The divider echo gets the front end's reply wait: an instrument (or the
// serial adapter's driver, or a host thread that is not scheduled at once)
// that answers after a few tens of milliseconds is no lost echo, and a
// wait that ran out leaves a late echo behind that the next attempt may
// read in place of its own. A missing echo costs three of these waits.
constexpr uint32_t kDividerEchoMs = kFrontEndReplyMs;
constexpr size_t kLutBatch = 64;   // frames written before their replies are read
constexpr size_t kLutEntries = 512;  // per input and delay line in the instrument
constexpr uint8_t kTdlMaskBits = 0x1F;  // delay lines 0..4

// Delay-line selector byte: input in bits 0..1, delay line AND 7 in bits 2..4.
uint8_t tdl_selector(uint8_t input, uint8_t line) { return static_cast<uint8_t>(input | ((line & 7) << 2)); }

void dac_frame(uint8_t frame[9], uint8_t address, uint16_t code) {
  std::memset(frame, 0, 9);
  frame[0] = kWriteDac;
  frame[6] = address;
  frame[7] = static_cast<uint8_t>(code >> 8);
  frame[8] = static_cast<uint8_t>(code);
}

void lut_frame(uint8_t frame[9], uint8_t selector, uint16_t code, uint16_t value) {
  std::memset(frame, 0, 9);
  frame[0] = kFineLutEntry;
  frame[1] = selector;
  frame[2] = static_cast<uint8_t>(code >> 8);
  frame[3] = static_cast<uint8_t>(code);
  frame[4] = static_cast<uint8_t>(value >> 8);
  frame[5] = static_cast<uint8_t>(value);
}

constexpr const char* kDacRefused = "DAC command not allowed while streaming";
constexpr const char* kDacLinkBusy = "DAC command not allowed while a uart tag stream or count stream is running";

}  // namespace

uint32_t DeviceImpl::calibration_divider(double frequency_hz) {
  const double x = kCalibrationSourceHz / frequency_hz + 0.5;
  if (!(x >= 1.0)) return 1;
  return static_cast<uint32_t>(std::floor(std::min(x, 4294967295.0)));
}

zr_status DeviceImpl::send_dac_once(uint8_t address, uint16_t code, uint32_t timeout_ms) {
  cmd_purge();
  if (!command_link_open()) {
    last_error = "port not open";
    return ZR_INVALID_STATE;
  }
  settle_owed_reply(kWriteDac | 0x80);
  uint8_t frame[9];
  dac_frame(frame, address, code);
  if (!cmd_write(frame, sizeof frame)) {
    last_error = cmd_last_error();
    return ZR_IO_ERROR;
  }
  uint8_t reply[9];
  if (!cmd_read_response_frame(kWriteDac | 0x80, reply, timeout_ms)) return link_read_failure();
  const uint16_t echoed = static_cast<uint16_t>((reply[7] << 8) | reply[8]);
  if (reply[6] == address && echoed == code) return ZR_OK;
  char text[96];
  std::snprintf(text, sizeof text, "DAC ack mismatch: sent flags=0x%02X word=0x%04X, got flags=0x%02X word=0x%04X",
                unsigned{address}, unsigned{code}, unsigned{reply[6]}, unsigned{echoed});
  last_error = text;
  return ZR_PROTOCOL_ERROR;
}

bool DeviceImpl::write_dac_no_ack(uint8_t address, uint16_t code, int count) {
  if (!command_link_is_bridge() || count < 1) return false;
  uint8_t frame[9];
  dac_frame(frame, address, code);
  uint8_t scratch[512];
  for (int i = 0; i < count; ++i) {
    if (!ftdi.write_all(frame, sizeof frame)) return false;
    ftdi.read_available(scratch, sizeof scratch);
    sleep_ms(2);
  }
  drain_usb_command_bridge_quiet(8, 80);
  return true;
}

zr_status DeviceImpl::send_dac(uint8_t address, uint16_t code) {
  if (streaming) {
    last_error = kDacRefused;
    return ZR_INVALID_STATE;
  }
  if (const zr_status st = refuse_while_link_busy(kDacLinkBusy); st != ZR_OK) return st;
  const bool bridge = command_link_is_bridge();
  const int attempts = bridge ? 3 : 1;
  zr_status st = ZR_OK;
  std::string saved;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    st = send_dac_once(address, code, attempt == 0 ? kFrontEndReplyMs : kDacRetryMs);
    if (st == ZR_OK) return ZR_OK;
    saved = last_error.get();
    if (!bridge) break;
    // The bridge may hold half a frame or a stream the instrument still
    // sends; the stop sequence puts both ends back in step.
    recover_usb_command_bridge();
    sleep_ms(10);
  }
  // The bridge loses or garbles echoes under load while the write itself
  // reaches the DAC: repeated blind writes are the protocol's way out.
  if (bridge && (st == ZR_PROTOCOL_ERROR || st == ZR_TIMEOUT) && write_dac_no_ack(address, code, 8)) {
    last_error.clear();
    return ZR_OK;
  }
  if (!saved.empty()) last_error = saved;
  return st;
}

zr_status DeviceImpl::set_dac_codes(const uint16_t* codes) {
  if (!codes) return ZR_INVALID_ARGUMENT;
  for (size_t input = 0; input < 4; ++input) {
    if (const zr_status st = send_dac(kDacAddress[input], codes[input]); st != ZR_OK) return st;
  }
  return ZR_OK;
}

zr_status DeviceImpl::set_tdl_active_masks(const std::array<uint8_t, 4>& masks) {
  if (const zr_status st =
          refuse_while_link_busy("set_tdl_active_masks() not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  std::array<uint8_t, 4> m{};
  for (size_t i = 0; i < 4; ++i) m[i] = masks[i] & kTdlMaskBits;
  if (tdl_masks_valid && m == tdl_masks) return ZR_OK;
  const uint8_t payload[8] = {m[0], m[1], m[2], m[3], 0, 0, 0, 0};
  if (const zr_status st = send_command(kSetTdlMasks, payload, sizeof payload, nullptr, kFrontEndReplyMs);
      st != ZR_OK) {
    return st;
  }
  tdl_masks = m;
  tdl_masks_valid = true;
  return ZR_OK;
}

zr_status DeviceImpl::get_tdl_active_masks(std::array<uint8_t, 4>& masks) {
  if (const zr_status st =
          refuse_while_link_busy("get_tdl_active_masks() not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kGetTdlMasks, nullptr, 0, reply, kFrontEndReplyMs); st != ZR_OK) return st;
  for (size_t i = 0; i < 4; ++i) masks[i] = reply[i] & kTdlMaskBits;
  return ZR_OK;
}

zr_status DeviceImpl::set_tdl_offset_ps(uint8_t input, uint8_t line, int ps) {
  if (streaming) {
    last_error = "set_tdl_offset not allowed while streaming";
    return ZR_INVALID_STATE;
  }
  if (const zr_status st =
          refuse_while_link_busy("set_tdl_offset not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  if (input > 3) {
    last_error = "channel must be 0..3";
    return ZR_INVALID_ARGUMENT;
  }
  const auto offset = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(ps, -32768, 32767)));
  const uint8_t payload[8] = {tdl_selector(input, line), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset), 0, 0, 0, 0, 0};
  return send_command(kSetTdlOffset, payload, sizeof payload, nullptr, kFrontEndReplyMs);
}

zr_status DeviceImpl::set_fine_lut_entry(uint8_t input, uint8_t line, uint16_t code, uint16_t value, bool flag,
                                         bool wait_ack) {
  if (streaming) {
    last_error = "set_fine_lut not allowed while streaming";
    return ZR_INVALID_STATE;
  }
  if (const zr_status st =
          refuse_while_link_busy("set_fine_lut not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  if (input > 3) {
    last_error = "channel must be 0..3";
    return ZR_INVALID_ARGUMENT;
  }
  if (code >= kLutEntries) {
    last_error = "fine LUT code out of range";
    return ZR_INVALID_ARGUMENT;
  }
  uint8_t frame[9];
  lut_frame(frame, tdl_selector(input, line), code, static_cast<uint16_t>(value | (flag ? 0x8000 : 0)));
  if (wait_ack) return send_command(kFineLutEntry, frame + 1, 8, nullptr, kLutEntryMs);
  if (!cmd_write(frame, sizeof frame)) {
    last_error = cmd_last_error();
    return ZR_IO_ERROR;
  }
  return ZR_OK;
}

zr_status DeviceImpl::upload_fine_lut(uint8_t input, uint8_t line, const uint16_t* values, size_t count) {
  if (streaming) {
    last_error = "upload_fine_lut not allowed while streaming";
    return ZR_INVALID_STATE;
  }
  if (const zr_status st =
          refuse_while_link_busy("upload_fine_lut not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  if (!values || count < 1 || count > kLutEntries) return ZR_INVALID_ARGUMENT;
  cmd_purge();
  if (input > 3) {
    last_error = "channel must be 0..3";
    return ZR_INVALID_ARGUMENT;
  }
  settle_owed_reply(kFineLutEntry | 0x80);
  const uint8_t selector = tdl_selector(input, line);
  // A batch goes out in one write, so the instrument's replies to the first
  // frames cannot hold up the rest; its input buffer takes a whole batch.
  uint8_t frames[kLutBatch * 9];
  for (size_t first = 0; first < count; first += kLutBatch) {
    const size_t n = std::min(kLutBatch, count - first);
    for (size_t i = 0; i < n; ++i) {
      const auto code = static_cast<uint16_t>(first + i);
      lut_frame(frames + 9 * i, selector, code, values[code]);
    }
    if (!cmd_write(frames, 9 * n)) {
      last_error = cmd_last_error();
      return ZR_IO_ERROR;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLutBatchAcksMs);
    for (size_t acked = 0; acked < n; ++acked) {
      uint8_t reply[9];
      const bool expired = Clock::now() >= deadline;
      if (!expired && cmd_read_response_frame(kFineLutEntry | 0x80, reply, ms_left(deadline))) continue;
      // A link that failed, rather than one that stayed silent, is an i/o
      // error with the link's own text, as in every other exchange.
      if (!expired && !cmd_timed_out() && !cmd_last_error().empty()) {
        last_error = "fine LUT upload: " + cmd_last_error();
        return ZR_IO_ERROR;
      }
      char text[96];
      std::snprintf(text, sizeof text, "fine LUT upload: timed out draining acks (%zu/%zu)", acked, n);
      last_error = text;
      return ZR_TIMEOUT;
    }
  }
  return ZR_OK;
}

zr_status DeviceImpl::set_calibration_inc(uint32_t divider) {
  static const char* const kLinkBusy =
      "set_calibration_freq not allowed while a uart tag stream or count stream is running";
  if (const zr_status st = refuse_while_link_busy(kLinkBusy); st != ZR_OK) return st;
  uint8_t frame[9] = {kSetCalibrationDivider, 0, 0, 0, 0};
  frame[5] = static_cast<uint8_t>(divider >> 24);
  frame[6] = static_cast<uint8_t>(divider >> 16);
  frame[7] = static_cast<uint8_t>(divider >> 8);
  frame[8] = static_cast<uint8_t>(divider);
  auto echo_of = [](const uint8_t* p) {  // p0..p7 of a 0xB2 reply
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  };

  zr_status result = ZR_TIMEOUT;
  uint32_t last_echo = 0;
  std::string link_text;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool bridge = command_link_is_bridge();
    if (bridge) drain_usb_command_bridge_quiet(2, 20);
    else if (serial_port.is_open()) serial_port.purge();
    if (!bridge) settle_owed_reply(kSetCalibrationDivider | 0x80);
    if (!cmd_write(frame, sizeof frame)) {
      last_error = cmd_last_error();
      return ZR_IO_ERROR;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDividerEchoMs);
    // A failed read: a time-out ends the attempt, any other failure the
    // operation.
    bool link_failed = false;
    auto read_failed = [&] {
      link_text = cmd_last_error();
      if (cmd_timed_out() || link_text.empty()) {
        result = ZR_TIMEOUT;
        return;
      }
      link_failed = true;
    };
    if (bridge) {
      // Byte scan: the bridge may deliver stale bytes and partial frames, so
      // every byte after a rejected 0xB2 is scanned again.
      uint8_t pending[8];
      size_t pending_n = 0;
      auto next_byte = [&](uint8_t& b) {
        if (pending_n > 0) {
          b = pending[0];
          std::memmove(pending, pending + 1, --pending_n);
          return true;
        }
        return ftdi.read_exact(&b, 1, ms_left(deadline));
      };
      bool matched = false;
      // Bytes already taken in are scanned even after the deadline, and one
      // last short read follows it: whether a late wrong echo is followed by
      // silence (a time-out) or by more bytes must not hang on how late the
      // host got to it.
      bool last_read = false;
      while (true) {
        if (pending_n == 0 && Clock::now() >= deadline) {
          if (last_read) break;
          last_read = true;
        }
        uint8_t b = 0;
        if (!next_byte(b)) {
          read_failed();
          break;
        }
        if (b != (kSetCalibrationDivider | 0x80)) continue;
        uint8_t p[8];
        size_t got = 0;
        while (got < 8 && next_byte(p[got])) ++got;
        if (got < 8) {
          read_failed();
          break;
        }
        if (echo_of(p) == divider) {
          matched = true;
          break;
        }
        last_echo = echo_of(p);
        result = ZR_PROTOCOL_ERROR;
        std::memcpy(pending, p, 8);
        pending_n = 8;
      }
      if (matched) return ZR_OK;
    } else {
      uint8_t reply[9];
      if (cmd_read_response_frame(kSetCalibrationDivider | 0x80, reply, ms_left(deadline))) {
        if (echo_of(reply + 1) == divider) return ZR_OK;
        last_echo = echo_of(reply + 1);
        result = ZR_PROTOCOL_ERROR;
      } else {
        read_failed();
      }
    }
    if (link_failed) {
      last_error = link_text;
      return ZR_IO_ERROR;
    }
    if (bridge) recover_usb_command_bridge();
    sleep_ms(5);
  }
  if (result == ZR_PROTOCOL_ERROR) {
    char text[128];
    std::snprintf(text, sizeof text, "calibration frequency ACK did not echo divider %lu%s%lu",
                  static_cast<unsigned long>(divider), ", last echoed ", static_cast<unsigned long>(last_echo));
    last_error = text;
    return ZR_PROTOCOL_ERROR;
  }
  last_error = link_text;
  return ZR_TIMEOUT;
}

zr_status DeviceImpl::set_calibration_freq(double frequency_hz, uint32_t* divider) {
  if (const zr_status st = refuse_while_link_busy(
          "set_calibration_freq not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  if (!(frequency_hz > 0)) {
    last_error = "freq_hz must be > 0";
    return ZR_INVALID_ARGUMENT;
  }
  const uint32_t d = calibration_divider(frequency_hz);
  const zr_status st = set_calibration_inc(d);
  if (st == ZR_OK && divider) *divider = d;
  return st;
}

zr_status DeviceImpl::enable_calibration_source() {
  if (const zr_status st = refuse_while_link_busy(
          "enable_calibration_source not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  cmd_purge();
  return send_command(kCalibrationSourceOn, nullptr, 0, nullptr, kSourceSwitchMs);
}

zr_status DeviceImpl::disable_calibration_source() {
  if (const zr_status st = refuse_while_link_busy(
          "disable_calibration_source not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  cmd_purge();
  return send_command(kCalibrationSourceOff, nullptr, 0, nullptr, kSourceSwitchMs);
}

}  // namespace qarn::timing
