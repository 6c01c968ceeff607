// Identity and reference clock: the instrument's three 8-character identity
// texts (or the host identity of an FTDI-only handle), the choice of the
// clock source and output signal, and the decoding of the clock status word.
#include "device/Device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qarn::timing {

namespace {

constexpr uint8_t kReadManufacturer = 0x41;
constexpr uint8_t kReadDeviceClass = 0x42;
constexpr uint8_t kReadSerial = 0x43;
constexpr uint8_t kSetReferenceClock = 0x75;
constexpr uint8_t kReadReferenceClock = 0x76;
constexpr uint32_t kClockReplyMs = 400;
// The instrument switches its clock after acknowledging 0x75; status read
// earlier would describe the old clock.
constexpr int kClockSwitchMs = 100;

// Trailing NULs and blanks (value AND 0xDF zero) are padding; inner ones stay.
void copy_reply_text(const uint8_t payload[8], char field[16]) {
  size_t n = 8;
  while (n > 0 && (payload[n - 1] & 0xDF) == 0) --n;
  std::memset(field, 0, 16);
  std::memcpy(field, payload, n);
}

bool printable_text(const char field[16]) {
  if (field[0] == '\0') return false;
  for (size_t i = 0; i < 16 && field[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void format_identity_text(zr_identity& identity) {
  std::snprintf(identity.id, sizeof identity.id, "%s-%s-%s", identity.mfg, identity.device_class, identity.serial);
}

void copy_cut(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

zr_ref_clock_source source_from_bits(uint8_t bits) {
  switch (bits & 3) {
    case 1: return ZR_REF_INTERNAL;
    case 2: return ZR_REF_EXTERNAL;
    default: return ZR_REF_AUTO;
  }
}

}  // namespace

std::string DeviceImpl::effective_usb_serial() const {
  if (!usb_serial.empty()) return usb_serial;
  if (!ftdi.claim_key.empty()) return ftdi.claim_key;
  if (!ftdi.open_serial.empty()) return ftdi.open_serial;
  return usb_serial_selector;
}

void DeviceImpl::apply_host_identity_override(zr_identity& identity) const {
  if (!ftdi_control) return;
  const std::string serial = effective_usb_serial();
  if (serial.empty()) return;
  copy_cut(identity.serial, sizeof identity.serial, serial);
  format_identity_text(identity);
}

zr_status DeviceImpl::identify(zr_identity& identity, uint32_t timeout_ms) {
  identity = zr_identity{};
  if (const zr_status st =
          refuse_while_link_busy("identify() not allowed while a uart tag stream or count stream is running");
      st != ZR_OK) {
    return st;
  }
  cmd_purge();
  const uint8_t codes[3] = {kReadManufacturer, kReadDeviceClass, kReadSerial};
  char* fields[3] = {identity.mfg, identity.device_class, identity.serial};
  uint8_t payloads[3][8] = {};
  for (int i = 0; i < 3; ++i) {
    zr_status st = send_command(codes[i], nullptr, 0, payloads[i], timeout_ms);
    // A reply that a busy instrument or host delivered just after its wait
    // is no missing instrument: once it has come, the question is asked
    // again. A port without an instrument costs one wait and the short
    // quiet period that shows nothing more is coming.
    if (st == ZR_TIMEOUT && settle_owed_reply(static_cast<uint8_t>(codes[i] | 0x80)))
      st = send_command(codes[i], nullptr, 0, payloads[i], timeout_ms);
    if (st != ZR_OK) return st;
    copy_reply_text(payloads[i], fields[i]);
  }

  const bool printable = printable_text(identity.mfg) && printable_text(identity.device_class) &&
                         printable_text(identity.serial);
  // An FTDI-only handle names the instrument by its USB module: the
  // instrument behind the bridge answers, but its texts are not what the
  // module is known by.
  auto host_identity = [&] {
    identity = zr_identity{};
    std::strcpy(identity.mfg, "QARN");
    std::strcpy(identity.device_class, "TDC");
    copy_cut(identity.serial, sizeof identity.serial, effective_usb_serial());
    format_identity_text(identity);
  };
  const bool host_known = ftdi_control && !effective_usb_serial().empty();
  if (printable) {
    format_identity_text(identity);
    apply_host_identity_override(identity);
    if (host_known) host_identity();
    return ZR_OK;
  }
  if (host_known) {
    host_identity();
    return ZR_OK;
  }
  last_error = "identity reply payload was not printable ASCII mfg=[" + payload_hex(payloads[0]) + "] class=[" +
               payload_hex(payloads[1]) + "] serial=[" + payload_hex(payloads[2]) + "]";
  identity = zr_identity{};
  return ZR_PROTOCOL_ERROR;
}

void DeviceImpl::parse_ref_clock_status_payload(const uint8_t p[8], zr_ref_clock_status& status) {
  status = zr_ref_clock_status{};
  status.requested = source_from_bits(p[0]);
  status.active = source_from_bits(p[1]);
  status.signal = (p[2] & 1) ? ZR_REF_SIGNAL_1PPS : ZR_REF_SIGNAL_10MHZ;
  status.external_present = p[3] & 1;
  status.external_locked = (p[3] >> 1) & 1;
  status.pps_present = (p[3] >> 3) & 1;
  status.fallback = (p[3] >> 4) & 1;
  status.missing_warning = (p[3] >> 5) & 1;
  status.raw = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}

zr_status DeviceImpl::set_reference_clock(zr_ref_clock_source source, zr_ref_signal signal,
                                          zr_ref_clock_status* status) {
  if (source > ZR_REF_EXTERNAL) {
    last_error = "reference clock source must be auto, internal, or external";
    return ZR_INVALID_ARGUMENT;
  }
  if (signal > ZR_REF_SIGNAL_1PPS) {
    last_error = "reference signal must be 10 MHz or 1 PPS";
    return ZR_INVALID_ARGUMENT;
  }
  static const char* const kBusy = "reference clock cannot change while a stream or measurement is active";
  if (streaming || measurement_stream_active) {
    last_error = kBusy;
    return ZR_INVALID_STATE;
  }
  if (const zr_status st = refuse_while_link_busy(kBusy); st != ZR_OK) return st;

  cmd_purge();
  const uint8_t arg = static_cast<uint8_t>(signal * 4 + source);
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kSetReferenceClock, &arg, 1, reply, kClockReplyMs); st != ZR_OK) return st;
  std::this_thread::sleep_for(std::chrono::milliseconds(kClockSwitchMs));
  if (!status) return ZR_OK;

  parse_ref_clock_status_payload(reply, *status);
  cmd_purge();
  if (send_command(kReadReferenceClock, nullptr, 0, reply, kClockReplyMs) == ZR_OK) {
    parse_ref_clock_status_payload(reply, *status);
  } else {
    // The setting was taken; the acknowledgement's status stands in.
    last_error.clear();
  }
  return ZR_OK;
}

zr_status DeviceImpl::get_reference_clock_status(zr_ref_clock_status& status) {
  static const char* const kBusy = "reference clock status cannot be queried while a stream or measurement is active";
  if (streaming || measurement_stream_active) {
    last_error = kBusy;
    return ZR_INVALID_STATE;
  }
  if (const zr_status st = refuse_while_link_busy(kBusy); st != ZR_OK) return st;
  status = zr_ref_clock_status{};
  cmd_purge();
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kReadReferenceClock, nullptr, 0, reply, kClockReplyMs); st != ZR_OK) return st;
  parse_ref_clock_status_payload(reply, status);
  return ZR_OK;
}

}  // namespace qarn::timing
