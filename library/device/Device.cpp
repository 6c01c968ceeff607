#include "device/Device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool env_switch_set(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

bool meas_stream_debug_enabled() {
  static const bool enabled = env_switch_set("QARN_MEAS_STREAM_DEBUG") || env_switch_set("QARN_STREAM_DEBUG");
  return enabled;
}

bool force_internal_on_open_enabled() {
  static const bool enabled = env_switch_set("QARN_FORCE_INTERNAL_ON_OPEN");
  return enabled;
}

std::string payload_hex(const uint8_t* p) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(23);
  for (int i = 0; i < 8; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

DeviceImpl::~DeviceImpl() {
  ftdi.close();
  serial_port.close();
}

bool DeviceImpl::command_link_open() const { return command_link_is_bridge() || serial_port.is_open(); }

std::string DeviceImpl::link_error_text() const {
  return command_link_is_bridge() ? ftdi.last_error : serial_port.last_error;
}

std::string DeviceImpl::cmd_last_error() const { return link_error_text(); }

bool DeviceImpl::cmd_timed_out() const { return command_link_is_bridge() ? ftdi.timed_out : serial_port.timed_out; }

zr_status DeviceImpl::link_read_failure() {
  last_error = link_error_text();
  return cmd_timed_out() ? ZR_TIMEOUT : ZR_IO_ERROR;
}

bool DeviceImpl::cmd_write(const uint8_t* data, size_t size) {
  return command_link_is_bridge() ? ftdi.write_all(data, size) : serial_port.write_all(data, size);
}

bool DeviceImpl::cmd_read_exact(uint8_t* buffer, size_t size, uint32_t timeout_ms) {
  return command_link_is_bridge() ? ftdi.read_exact(buffer, size, timeout_ms)
                                  : serial_port.read_exact(buffer, size, timeout_ms);
}

void DeviceImpl::cmd_purge() {
  if (command_link_is_bridge()) ftdi.purge();
  else serial_port.purge();
}

zr_status DeviceImpl::refuse_while_link_busy(const char* message) {
  const bool uart_stream = streaming && stream_transport == ZR_TRANSPORT_UART;
  if (uart_stream || count_stream_running) {
    last_error = message;
    return ZR_INVALID_STATE;
  }
  return ZR_OK;
}

zr_status DeviceImpl::send_command(uint8_t cmd, const uint8_t* payload, size_t n, uint8_t* reply,
                                   uint32_t timeout_ms) {
  if (!command_link_open()) {
    last_error = "port not open";
    return ZR_INVALID_STATE;
  }
  // A reply to this command that came too late for an earlier send would
  // otherwise be taken for this one's.
  settle_owed_reply(static_cast<uint8_t>(cmd | 0x80));
  uint8_t frame[9] = {cmd, 0, 0, 0, 0, 0, 0, 0, 0};
  if (payload && n > 0) {
    const size_t k = std::min<size_t>(n, 8);
    std::memcpy(frame + 9 - k, payload, k);
  }
  if (!cmd_write(frame, sizeof frame)) {
    last_error = link_error_text();
    return ZR_IO_ERROR;
  }
  uint8_t response[9];
  if (cmd_read_response_frame(static_cast<uint8_t>(cmd | 0x80), response, timeout_ms)) {
    if (reply) std::memcpy(reply, response + 1, 8);
    return ZR_OK;
  }
  return link_read_failure();
}

bool DeviceImpl::cmd_read_response_frame(uint8_t rid, uint8_t frame[9], uint32_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  auto expire = [&] {
    if (command_link_is_bridge()) {
      ftdi.last_error = "FTDI read timeout";
      ftdi.timed_out = true;
    } else {
      serial_port.last_error = "serial read timeout";
      serial_port.timed_out = true;
    }
    return false;
  };
  // The reply that did not come in time may still come, after the next
  // command went out (a busy instrument, a busy host): it is owed.
  auto unanswered = [&] {
    if (cmd_timed_out()) note_owed_reply(rid);
    return false;
  };
  // The input is looked at at least once, also when the deadline passed
  // before this thread got to it (a busy host): a reply already there is no
  // time-out.
  for (bool looked = false;; looked = true) {
    if (looked && Clock::now() >= deadline) {
      expire();
      return unanswered();
    }
    if (!cmd_read_exact(frame, 1, ms_left(deadline))) return unanswered();
    // An owed reply goes whole, and before the one awaited: a byte of its
    // payload could read as the id awaited, and its last bytes then as that
    // reply; and an owed reply of the same command, still in the input or
    // queued in the instrument ahead of this one, is no answer to this send.
    if (take_owed_reply(frame[0])) {
      uint8_t rest[8];
      if (!cmd_read_exact(rest, sizeof rest, ms_left(deadline))) return unanswered();
      continue;
    }
    if (frame[0] == rid) break;
  }
  // The payload follows its id at once; it is read whole also when the
  // deadline passed meanwhile (a host slow to look), since payload bytes
  // left in the input would be scanned as stray bytes by the next wait.
  const bool expired = Clock::now() >= deadline;
  const bool whole = cmd_read_exact(frame + 1, 8, std::max(ms_left(deadline), kOwedQuietMs));
  if (expired) return expire();
  return whole;
}

void DeviceImpl::note_owed_reply(uint8_t rid) {
  if (!(rid & 0x80)) return;
  uint8_t& owed = owed_reply_count[rid & 0x7F];
  if (owed < 0xFF) ++owed;
}

bool DeviceImpl::take_owed_reply(uint8_t id) {
  if (!(id & 0x80)) return false;
  uint8_t& owed = owed_reply_count[id & 0x7F];
  if (owed == 0) return false;
  --owed;
  return true;
}

bool DeviceImpl::settle_owed_reply(uint8_t rid) {
  if (owed_replies(rid) == 0 || !command_link_open()) return false;
  const auto limit = Clock::now() + std::chrono::milliseconds(kOwedSettleLimitMs);
  auto quiet_end = Clock::now() + std::chrono::milliseconds(kOwedQuietMs);
  bool arrived = false;
  bool quiet = false;
  while (owed_replies(rid) > 0) {
    if (Clock::now() >= limit) break;
    const bool quiet_first = quiet_end < limit;
    uint8_t id = 0;
    if (!cmd_read_exact(&id, 1, ms_left(quiet_first ? quiet_end : limit))) {
      // Silence for the whole quiet period: what is still owed will not come.
      quiet = quiet_first && cmd_timed_out();
      break;
    }
    quiet_end = Clock::now() + std::chrono::milliseconds(kOwedQuietMs);
    if (!take_owed_reply(id)) continue;  // a stray byte
    uint8_t rest[8];
    if (!cmd_read_exact(rest, sizeof rest, kOwedQuietMs)) {
      quiet = cmd_timed_out();
      break;
    }
    if (id == rid) arrived = true;
    quiet_end = Clock::now() + std::chrono::milliseconds(kOwedQuietMs);
  }
  if (quiet) owed_reply_count[rid & 0x7F] = 0;
  return arrived;
}

zr_status DeviceImpl::read_frame_by_id(uint8_t rid, uint8_t* payload, uint32_t timeout_ms) {
  if (!command_link_open()) {
    last_error = "port not open";
    return ZR_INVALID_STATE;
  }
  const auto deadline = deadline_after(timeout_ms);
  uint8_t frame[9];
  for (;;) {
    if (Clock::now() >= deadline) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "timed out waiting for RID 0x%02X", rid);
      last_error = buf;
      return ZR_TIMEOUT;
    }
    if (!cmd_read_exact(frame, 9, ms_left(deadline))) return link_read_failure();
    if (frame[0] == rid) {
      if (payload) std::memcpy(payload, frame + 1, 8);
      return ZR_OK;
    }
  }
}

void DeviceImpl::drain_usb_command_bridge_quiet(uint32_t idle_ms, uint32_t limit_ms) {
  if (!command_link_is_bridge()) return;
  uint8_t scratch[4096];
  const int64_t start = now_ms();
  int64_t last = start;
  while (now_ms() < start + limit_ms) {
    if (ftdi.read_available(scratch, sizeof scratch) > 0) {
      last = now_ms();
    } else if (now_ms() - last >= idle_ms) {
      break;
    } else {
      sleep_ms(2);
    }
  }
  ftdi.purge();
}

bool DeviceImpl::recover_usb_command_bridge() {
  if (!command_link_is_bridge()) return true;
  cmd_purge();
  uint8_t scratch[4096];
  for (int round = 0; round < 10; ++round) {
    for (uint8_t code : {0x14, 0x33, 0x57, 0x31}) {
      const uint8_t frame[9] = {code, 0, 0, 0, 0, 0, 0, 0, 0};
      // A link that takes no frame cannot be recovered: pushing the rest
      // would only wait out the write stall again and again.
      if (!ftdi.write_all(frame, sizeof frame)) {
        last_error = "USB command bridge recovery failed: " + ftdi.last_error;
        return false;
      }
    }
    for (int i = 0; i < 5; ++i) {
      ftdi.read_available(scratch, sizeof scratch);
      sleep_ms(1);
    }
  }
  drain_usb_command_bridge_quiet(40, 750);
  last_error.clear();
  return true;
}

bool DeviceImpl::force_internal_reference_for_command_link() {
  if (!command_link_is_bridge()) return true;
  cmd_purge();
  for (int i = 0; i < 3; ++i) {
    const uint8_t frame[9] = {0x75, 0, 0, 0, 0, 0, 0, 0, 0x01};
    if (!ftdi.write_all(frame, sizeof frame)) {
      last_error = "internal reference clock on open failed: " + ftdi.last_error;
      return false;
    }
    sleep_ms(10);
  }
  drain_usb_command_bridge_quiet(20, 250);
  last_error.clear();
  return true;
}

void DeviceImpl::reset_link_state() {
  owed_reply_count = {};
  stream_interface_sent = false;
  tdl_masks_valid = false;
  tdl_masks = {};
  packed_config_sent = false;
  streaming = false;
  measurement_stream_active = false;
  // A closed link carries no count stream any more; a flag left set would
  // refuse every command after the next open.
  count_stream_running = false;
  first_sample_pending = false;
  slot_values = {};
  slot_seen = {};
  raw64_aligned = false;
  raw64_buffered = 0;
}

zr_status DeviceImpl::open(std::string_view text, int baud_rate) {
  const bool ftdi_text = (text.size() >= 4 && starts_with_nocase(text, "ftdi")) ||
                         (text.size() >= 8 && (starts_with_nocase(text, "usb-fifo") || starts_with_nocase(text, "usb_fifo")));
  if (ftdi_text) {
    std::string_view serial;
    if (const size_t scheme = text.find("://"); scheme != std::string_view::npos) {
      serial = text.substr(scheme + 3);
    } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
      serial = text.substr(colon + 1);
    }
    return open_ftdi_async(serial, {});
  }
  if (!serial_port.open(std::string(text), baud_rate)) {
    last_error = serial_port.last_error;
    return ZR_IO_ERROR;
  }
  port = std::string(text);
  baud = baud_rate;
  owed_reply_count = {};
  ftdi_control = false;
  usb_serial_selector.clear();
  usb_serial.clear();
  usb_description_selector.clear();
  last_error.clear();
  return ZR_OK;
}

zr_status DeviceImpl::close() {
  ftdi.close();
  command_bridge = false;
  serial_port.close();
  ftdi_control = false;
  usb_serial.clear();
  reset_link_state();
  return ZR_OK;
}

zr_status DeviceImpl::open_usb_fifo(FtdiStreamReader::Mode mode, bool bridge, const char* label) {
  if (ftdi.is_open()) {
    if (ftdi_mode == mode && command_bridge == bridge) return ZR_OK;
    ftdi.close();
    command_bridge = false;
  }
  const bool serial_was_open = serial_port.is_open();
  serial_port.close();
  if (ftdi.open(mode, usb_serial_selector, usb_description_selector)) {
    ftdi_mode = mode;
    command_bridge = bridge;
    usb_serial = !ftdi.claim_key.empty() ? ftdi.claim_key : ftdi.open_serial;
    return ZR_OK;
  }
  if (serial_was_open) serial_port.open(port, baud);
  std::string message = (label && *label) ? std::string(label) + " open failed" : "FTDI USB FIFO open failed";
  if (!ftdi.last_error.empty()) message += ": " + ftdi.last_error;
  last_error = message;
  return ftdi.open_failure == FtdiFailure::not_found ? ZR_NOT_FOUND : ZR_IO_ERROR;
}

zr_status DeviceImpl::open_ftdi_async(std::string_view selector, std::string_view description) {
  ftdi.close();
  command_bridge = false;
  serial_port.close();
  usb_serial.clear();
  reset_link_state();
  ftdi_control = true;
  usb_serial_selector = std::string(selector);
  usb_description_selector = std::string(description);
  port = "ftdi://" + std::string(selector);
  baud = 0;
  const zr_status st = open_usb_fifo(FtdiStreamReader::Mode::async, true, "FTDI async control");
  if (st != ZR_OK) return st;
  sleep_ms(5);
  // A bridge that takes no frame now will take none later: the open fails
  // with the write's own text rather than leaving every command to fail.
  const bool recovered = !command_link_is_bridge() || recover_usb_command_bridge();
  if (!recovered ||
      (force_internal_on_open_enabled() && command_link_is_bridge() && !force_internal_reference_for_command_link())) {
    ftdi.close();
    command_bridge = false;
    return ZR_IO_ERROR;
  }
  return ZR_OK;
}

}  // namespace qarn::timing
