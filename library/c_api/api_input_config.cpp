// Input configuration in physical units: reference clock, dead times,
// coincidence offsets, windows and group, thresholds in volts and the test
// signal in hertz. Each converts to the instrument's units (300 MHz cycles,
// 16-bit DAC codes, source dividers), calls the device, reports the applied
// values back in physical units, and records its outcome as the handle's
// product-level text.
#include <qarn/qarn_timing.h>

#include "c_api/boundary_limits.hpp"
#include "c_api/device_handle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

using qarn::timing::cycles_to_ps;
using qarn::timing::DeviceImpl;
using qarn::timing::kMaxCyclePs;
using qarn::timing::kReaderRunning;
using qarn::timing::window_cycles;
using qarn::timing::window_valid;

namespace {

// Both ends of the range are allowed. The check has to come before the conversion, which would
// turn a negative time into 1 cycle instead of refusing it.
bool dead_time_valid(int64_t ps) { return ps >= 0 && ps <= kMaxCyclePs; }

// 0 stays 0 (filter off); otherwise rounded up, at least 1.
uint32_t dead_time_cycles(int64_t ps) {
  // One cycle is 10000/3 ps, about 3333.3 ps, so cycles are ps * 3 / 10000, and adding 9999 rounds
  // up in whole numbers. 3333 ps gives 19998 / 10000 = 1 cycle, 3334 ps gives 20001 / 10000 = 2.
  // The dead time set is thus not shorter than the one asked for.
  if (ps == 0) return 0;
  return static_cast<uint32_t>(std::max<int64_t>(1, (ps * 3 + 9999) / 10000));
}

// NaN and infinities are refused here because threshold_code converts to an unsigned integer,
// which is undefined for them and for values out of range.
bool threshold_valid(double v) { return std::isfinite(v) && v >= 0.0 && v <= 4.0; }

// The DAC's offset binary: 0 V is 0x8000, 2 V 0x0000, 4 V 0x7FFF.
uint16_t threshold_code(double v) {
  // Scales 0 to 4 V onto 0 to 65535, rounds to nearest, then shifts by half the range with
  // wrap-around. 1 V gives 16384.25, cut to 16384, and 16384 + 32768 = 49152, the code 0xC000.
  const auto n = static_cast<uint32_t>(v * 0.25 * 65535.0 + 0.5);
  return static_cast<uint16_t>((n + 32768u) % 65536u);
}

double applied_threshold(uint16_t code) {
  // Adding half the range a second time completes a full turn and undoes the shift of
  // threshold_code. One step is 4/65535 V, about 61 microvolts, so 1 V comes back as about
  // 1.000015 V.
  const uint32_t n = (uint32_t{code} + 32768u) % 65536u;
  return static_cast<double>(n) / 65535.0 * 4.0;
}

// Device operations without an exported forwarder are called directly: the
// same refusal as the forwarders' while the reader thread reads the device.
// No exception leaves the boundary.
template <typename Fn>
zr_status call_device(zr_device* device, Fn&& fn) noexcept {
  // Checked before the call, so a refused operation sends nothing to the device.
  if (reader_running(device)) return ZR_INVALID_STATE;
  try {
    return fn(device->impl);
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

void fill_clock_status(const zr_ref_clock_status& s, zr_clock_status& out) {
  out.requested = s.requested;
  out.active = s.active;
  out.signal = s.signal;
  out.external_present = s.external_present;
  out.external_locked = s.external_locked;
  out.fallback = s.fallback;
  out.missing_warning = s.missing_warning;
  out.raw = s.raw;
  const auto bit = [&](int n) { return (s.raw >> n) & 1u; };
  // With a nonzero active source, bits 11 to 13 are reported as 1 whatever the raw word holds;
  // with 0 they come from the raw word. Bits 19 and 22 are always the raw ones, and the raw field
  // passes the word on unchanged.
  out.status_bit11 = s.active != 0 ? 1u : bit(11);
  out.status_bit12 = s.active != 0 ? 1u : bit(12);
  out.status_bit13 = s.active != 0 ? 1u : bit(13);
  out.status_bit19 = bit(19);
  out.status_bit22 = bit(22);
}

constexpr const char* kDeadTimeFailed = "could not set input dead time";

}  // namespace

extern "C" {

ZR_API zr_status zr_set_clock(zr_device* device, uint32_t source, uint32_t signal, zr_clock_status* out) {
  constexpr const char* kFailed = "could not configure CLKIN and CLKOUT";
  if (!device || source > 2 || signal > 1) return ZR_INVALID_ARGUMENT;
  zr_ref_clock_status status{};
  const zr_status st = zr_set_reference_clock(device, source, signal, &status);
  // Without an output structure there is nothing to read back, so the call returns here and skips
  // the wait.
  if (st != ZR_OK || !out) return product_outcome(device, st, kFailed);
  // The clock module settles before its state is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  zr_ref_clock_status again{};
  // A failed second read does not fail the call: the clock is already set, and the status returned
  // by the setting is reported instead.
  if (zr_get_reference_clock_status(device, &again) == ZR_OK) status = again;
  fill_clock_status(status, *out);
  return product_status(device);
}

ZR_API zr_status zr_get_clock_status(zr_device* device, zr_clock_status* out) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  zr_ref_clock_status status{};
  const zr_status st = zr_get_reference_clock_status(device, &status);
  if (st == ZR_OK) fill_clock_status(status, *out);
  return product_outcome(device, st, "could not read CLKIN and CLKOUT status");
}

ZR_API zr_status zr_set_input_dead_time(zr_device* device, int64_t dead_time_ps, int64_t* applied_ps) {
  if (!device || !dead_time_valid(dead_time_ps)) return ZR_INVALID_ARGUMENT;
  uint32_t applied = 0;
  // The overload without a mask takes one value for the inputs together. The applied time can
  // differ from the request, since it is converted back from whole cycles: 5000 ps asks for 2
  // cycles, about 6667 ps.
  const zr_status st = call_device(device, [&](DeviceImpl& impl) {
    return impl.set_input_deadtime_cycles(dead_time_cycles(dead_time_ps), &applied);
  });
  if (st == ZR_OK && applied_ps) *applied_ps = cycles_to_ps(applied);
  return product_outcome(device, st, kDeadTimeFailed);
}

ZR_API zr_status zr_set_input_dead_time_for_input(zr_device* device, uint32_t input, int64_t dead_time_ps,
                                                  int64_t* applied_ps) {
  if (!device || input > 3 || !dead_time_valid(dead_time_ps)) return ZR_INVALID_ARGUMENT;
  uint32_t applied = 0;
  const zr_status st = call_device(device, [&](DeviceImpl& impl) {
    // The device takes a bit mask, not an index: input 2 becomes 1 << 2 = 4. The check against 3
    // keeps the mask within the four inputs.
    return impl.set_input_deadtime_cycles(static_cast<uint8_t>(1u << input), dead_time_cycles(dead_time_ps),
                                          &applied);
  });
  if (st == ZR_OK && applied_ps) *applied_ps = cycles_to_ps(applied);
  return product_outcome(device, st, kDeadTimeFailed);
}

ZR_API zr_status zr_set_input_dead_times(zr_device* device, const int64_t dead_time_ps[4], int64_t applied_ps[4]) {
  if (!device || !dead_time_ps) return ZR_INVALID_ARGUMENT;
  // All four times are checked before the first is sent, so a bad value in the last place changes
  // nothing on the instrument.
  for (int i = 0; i < 4; ++i) {
    if (!dead_time_valid(dead_time_ps[i])) return ZR_INVALID_ARGUMENT;
  }
  int64_t applied[4] = {};
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t cycles = 0;
    const zr_status st = call_device(device, [&](DeviceImpl& impl) {
      return impl.set_input_deadtime_cycles(static_cast<uint8_t>(1u << i), dead_time_cycles(dead_time_ps[i]),
                                            &cycles);
    });
    // Stops at the first input that fails. The inputs before it have already been set, and the
    // caller's array is not written.
    if (st != ZR_OK) return product_outcome(device, st, "could not set input dead times");
    applied[i] = cycles_to_ps(cycles);
  }
  if (applied_ps) {
    for (int i = 0; i < 4; ++i) applied_ps[i] = applied[i];
  }
  return product_status(device);
}

ZR_API zr_status zr_set_coincidence_offset(zr_device* device, uint32_t input, int64_t offset_ps) {
  // The offset is narrowed to 32 bits for the instrument, so anything beyond about 2.147 ms either
  // way is refused rather than wrapped.
  if (!device || input > 3 || offset_ps < INT32_MIN || offset_ps > INT32_MAX) return ZR_INVALID_ARGUMENT;
  // Software coincidences use the offset even when the instrument refuses it.
  device->coincidence_offset_ps[input] = offset_ps;
  const zr_status st =
      zr_set_hw_coincidence_offset_ps(device, static_cast<uint8_t>(input), static_cast<int32_t>(offset_ps));
  return product_outcome(device, st, "could not set coincidence offset");
}

ZR_API zr_status zr_set_coincidence_window_for_input(zr_device* device, uint32_t input, int64_t window_ps,
                                                     int64_t* applied_ps) {
  if (!device || input > 3 || !window_valid(window_ps)) return ZR_INVALID_ARGUMENT;
  uint32_t applied = 0;
  const zr_status st = call_device(device, [&](DeviceImpl& impl) {
    return impl.set_window_channel_cycles(static_cast<uint8_t>(input), window_cycles(window_ps), &applied);
  });
  // The caller's value is written only on success; after an error it keeps what it held.
  if (st == ZR_OK && applied_ps) *applied_ps = cycles_to_ps(applied);
  return product_outcome(device, st, "could not set coincidence window");
}

ZR_API zr_status zr_set_coincidence_group(zr_device* device, uint8_t mask) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Only the four input bits are kept in the handle, so 0x14 is stored as 4. They are stored
  // before the instrument is asked and stay even if it refuses.
  device->coincidence_mask = static_cast<uint8_t>(mask & 15u);
  return product_outcome(device, zr_set_hw_coincidence_mask(device, mask), "could not set coincidence group");
}

ZR_API zr_status zr_set_input_thresholds(zr_device* device, const double volts[4], double applied_v[4]) {
  if (!device || !volts) return ZR_INVALID_ARGUMENT;
  // Every voltage is checked before any code is made, so the four DACs are written from a complete
  // set or not at all.
  for (int i = 0; i < 4; ++i) {
    if (!threshold_valid(volts[i])) return ZR_INVALID_ARGUMENT;
  }
  uint16_t codes[4];
  for (int i = 0; i < 4; ++i) codes[i] = threshold_code(volts[i]);
  const zr_status st = zr_set_dac_codes(device, codes);
  if (st != ZR_OK) return product_outcome(device, st, "could not set input thresholds");
  for (int i = 0; i < 4; ++i) {
    // The handle remembers the voltage the code stands for, not the one requested, and only after
    // the instrument has accepted it. After a failure the earlier values remain.
    device->threshold_v[i] = applied_threshold(codes[i]);
    if (applied_v) applied_v[i] = device->threshold_v[i];
  }
  return product_status(device);
}

ZR_API zr_status zr_set_input_threshold(zr_device* device, uint32_t input, double* applied_v, double volts) {
  if (!device || input > 3 || !threshold_valid(volts)) return ZR_INVALID_ARGUMENT;
  // Only this input's DAC is written: the others keep whatever the
  // instrument holds, which the handle does not necessarily know.
  const uint16_t code = threshold_code(volts);
  // Goes through call_device because it calls the device object directly, so it is refused while
  // the reader thread runs.
  const zr_status st =
      call_device(device, [&](DeviceImpl& impl) { return impl.send_dac(DeviceImpl::kDacAddress[input], code); });
  if (st != ZR_OK) return product_outcome(device, st, "could not set input threshold");
  device->threshold_v[input] = applied_threshold(code);
  if (applied_v) *applied_v = device->threshold_v[input];
  return product_status(device);
}

ZR_API zr_status zr_set_test_signal(zr_device* device, int32_t enable, double* applied_hz, double hz) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Switching off ignores the frequency, so 0 or NaN may be passed with it. The applied value is
  // then 0 Hz.
  if (enable == 0) {
    const zr_status st = zr_disable_calibration_source(device);
    if (st == ZR_OK && applied_hz) *applied_hz = 0.0;
    return product_outcome(device, st, "could not disable test signal");
  }
  if (!std::isfinite(hz) || !(hz > 0)) return ZR_INVALID_ARGUMENT;
  uint32_t divider = 0;
  // The frequency is set before the source is enabled, so the signal does not start with an
  // earlier divider.
  const zr_status set = zr_set_calibration_freq(device, hz, &divider);
  if (set != ZR_OK) return product_outcome(device, set, "could not configure test signal");
  const zr_status on = zr_enable_calibration_source(device);
  // The applied frequency is the source frequency over the divider in use, so it can differ from
  // the request. A divider of 0 is reported as 0 Hz instead of being divided by.
  if (on == ZR_OK && applied_hz) *applied_hz = divider != 0 ? DeviceImpl::kCalibrationSourceHz / divider : 0.0;
  return product_outcome(device, on, "could not enable test signal");
}

}  // extern "C"
