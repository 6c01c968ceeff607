// Device control exports: each checks its pointers, calls one operation of
// the handle's device object and returns its status unchanged. They leave
// the product-level text alone, so a product message stays until the next
// product-level call; the operation's own message is the link-level text.
#include <qarn/qarn_timing.h>

#include "c_api/device_handle.hpp"

#include <algorithm>
#include <array>

using qarn::timing::DeviceImpl;

namespace {

// No exception leaves the boundary: running out of memory for an error text
// inside an operation is an i/o failure of the call. While the library's
// own tag stream reader thread reads this handle, nothing the caller sends
// may reach the device (the reader's reads and the tag stream's own start
// and stop call the device object directly, below this guard). A stream
// started or stopped here also ends the unwrapping of zr_read_tags's
// direct raw64 reads: the next stream's times start from its own origin.
template <typename Fn>
zr_status guarded(zr_device* device, Fn&& fn) noexcept {
  try {
    // The refusal comes before fn is called, so a refused call has no effect on the device. It
    // sits inside the try because it must not throw across the C boundary either.
    if (const zr_status st = refuse_while_reader_runs(device); st != ZR_OK) return st;
    // fn runs before this returns, so the lambdas below can capture their arguments by reference.
    return fn();
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

}  // namespace

extern "C" {

ZR_API zr_status zr_identify(zr_device* device, zr_identity* identity) {
  // Pointers are tested before guarded, as the guard reads the handle and the lambda dereferences
  // identity. The other exports keep this order.
  if (!device || !identity) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.identify(*identity, 250); });
}

// status may be null: the capture passes nullptr to the same operation when it restores the clock.
ZR_API zr_status zr_set_reference_clock(zr_device* device, zr_ref_clock_source source, zr_ref_signal signal,
                                        zr_ref_clock_status* status) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_reference_clock(source, signal, status); });
}

ZR_API zr_status zr_get_reference_clock_status(zr_device* device, zr_ref_clock_status* status) {
  // Here status is the call's one output, so null is refused, unlike in zr_set_reference_clock.
  if (!device || !status) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.get_reference_clock_status(*status); });
}

ZR_API zr_status zr_read_counter(zr_device* device, uint32_t* value) {
  if (!device || !value) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.read_counter(*value); });
}

ZR_API zr_status zr_reset_counter(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.reset_counter(); });
}

// applied is handed on without a test, so a null pointer is the operation's to deal with. The
// cycle count is not range-checked here either.
ZR_API zr_status zr_set_period_cycles(zr_device* device, uint32_t cycles, uint32_t* applied) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_period_cycles(cycles, applied); });
}

// Nothing here fills *out when the guard refuses the call, so callers must look at the status
// before they use the counts.
ZR_API zr_status zr_run_counter(zr_device* device, zr_counts* out, uint32_t timeout_ms) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.run_counter(*out, timeout_ms); });
}

ZR_API zr_status zr_start_count_stream(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.start_count_stream(); });
}

ZR_API zr_status zr_read_count_stream_sample(zr_device* device, zr_counts* out, uint32_t timeout_ms) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.read_count_stream_sample(*out, timeout_ms); });
}

// Any non-zero strict counts as true; the C interface carries booleans as int32_t.
ZR_API zr_status zr_stop_measurement_stream(zr_device* device, int32_t strict) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.stop_measurement_stream(strict != 0); });
}

ZR_API zr_status zr_set_window_cycles(zr_device* device, uint32_t cycles, uint32_t* applied) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_window_cycles(cycles, applied); });
}

// Neither the input number nor the offset is limited at this level; the operation's status tells
// the caller whether they were accepted.
ZR_API zr_status zr_set_hw_coincidence_offset_ps(zr_device* device, uint8_t input, int32_t offset_ps) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_hw_coincidence_offset_ps(input, offset_ps); });
}

ZR_API zr_status zr_set_hw_coincidence_mask(zr_device* device, uint8_t mask) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_hw_coincidence_mask(mask); });
}

ZR_API zr_status zr_run_coincidence(zr_device* device, zr_coincidence_counts* out, uint32_t timeout_ms) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.run_coincidence(*out, timeout_ms); });
}

// Deliberately outside guarded: it sends nothing to the device and just stores a flag, so it is
// not refused while the reader thread runs.
ZR_API zr_status zr_interrupt_runs(zr_device* device, int32_t interrupt) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Non-zero sets the flag and zero clears it. Nothing else in these exports clears it, so a
  // caller who interrupts must pass 0 before expecting later runs to go undisturbed.
  device->impl.runs_interrupted.store(interrupt != 0);
  return ZR_OK;
}

ZR_API zr_status zr_start_coincidence_stream(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.start_coincidence_stream(); });
}

ZR_API zr_status zr_read_coincidence_stream_sample(zr_device* device, zr_coincidence_counts* out,
                                                   uint32_t timeout_ms) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.read_coincidence_stream_sample(*out, timeout_ms); });
}

// The [4] in the parameter is no check, since C++ passes a plain pointer. The caller must supply
// four readable values.
ZR_API zr_status zr_set_dac_codes(zr_device* device, const uint16_t codes[4]) {
  if (!device || !codes) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_dac_codes(codes); });
}

ZR_API zr_status zr_set_tdl_active_masks(zr_device* device, const uint8_t masks[4]) {
  if (!device || !masks) return ZR_INVALID_ARGUMENT;
  // Reads exactly four elements from the caller, which must therefore exist, and gives the
  // operation the fixed-size array it works with.
  const std::array<uint8_t, 4> copy{masks[0], masks[1], masks[2], masks[3]};
  return guarded(device, [&] { return device->impl.set_tdl_active_masks(copy); });
}

ZR_API zr_status zr_get_tdl_active_masks(zr_device* device, uint8_t masks[4]) {
  if (!device || !masks) return ZR_INVALID_ARGUMENT;
  // The operation fills this local array, and it is copied out on ZR_OK alone. After a refusal or
  // a failure the caller's masks keep their old contents instead of a partial answer.
  std::array<uint8_t, 4> read{};
  const zr_status st = guarded(device, [&] { return device->impl.get_tdl_active_masks(read); });
  if (st == ZR_OK) std::copy(read.begin(), read.end(), masks);
  return st;
}

ZR_API zr_status zr_set_tdl_offset_ps(zr_device* device, uint8_t input, uint8_t tdl, int32_t offset_ps) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_tdl_offset_ps(input, tdl, offset_ps); });
}

// flag becomes a bool, with any non-zero value as true. The input, tdl and code numbers go on
// unchecked.
ZR_API zr_status zr_set_fine_lut_entry(zr_device* device, uint8_t input, uint8_t tdl, uint16_t code,
                                       uint16_t value, int32_t flag) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_fine_lut_entry(input, tdl, code, value, flag != 0, true); });
}

ZR_API zr_status zr_upload_fine_lut(zr_device* device, uint8_t input, uint8_t tdl, const uint16_t* values,
                                    size_t count) {
  // A null table is refused even when count is 0. count must match the memory behind values, as
  // nothing here can verify it.
  if (!device || !values) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.upload_fine_lut(input, tdl, values, count); });
}

// The divider is the one from which the capture works out its real source rate,
// kCalibrationSourceHz / divider, so a caller can do the same sum for the rate obtained.
ZR_API zr_status zr_set_calibration_freq(zr_device* device, double hz, uint32_t* divider) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_calibration_freq(hz, divider); });
}

ZR_API zr_status zr_enable_calibration_source(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.enable_calibration_source(); });
}

ZR_API zr_status zr_disable_calibration_source(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.disable_calibration_source(); });
}

ZR_API zr_status zr_set_stream_interface(zr_device* device, zr_stream_transport transport, zr_stream_format format) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // The two refusals below set the product-level text themselves, as they never reach the device
  // object and so leave no link-level message. While the reader thread runs, the guard answers
  // first and neither text is set.
  return guarded(device, [&] {
    // Tested before the range check, so this transport gets its own status and explanation instead
    // of the general "invalid stream interface".
    if (transport == ZR_TRANSPORT_USB_ASYNC) {
      device->product_error = "High Res / async USB streaming is no longer supported; use High Speed USB";
      return ZR_UNSUPPORTED;
    }
    // Both values arrive from C as plain numbers, so values above the last accepted constant are
    // stopped before the operation sees them.
    if (transport > ZR_TRANSPORT_USB || format > ZR_FORMAT_PACKED_DELTA) {
      device->product_error = "invalid stream interface";
      return ZR_INVALID_ARGUMENT;
    }
    return device->impl.set_stream_interface(transport, format);
  });
}

// The applied width and quantum come back through the two output pointers and may differ from the
// request. A reader of the packed stream must use the applied ones, as the capture does for its
// file header.
ZR_API zr_status zr_set_packed_delta_config(zr_device* device, uint8_t bits, uint16_t quantum_ps, uint8_t* out_bits,
                                            uint16_t* out_quantum_ps) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.set_packed_delta_config(bits, quantum_ps, out_bits, out_quantum_ps); });
}

ZR_API zr_status zr_start_stream(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    // Done only when no stream is running. A start call during a running stream must not throw
    // away the time origin that zr_read_tags is still using for it.
    if (!device->impl.streaming) reset_direct_tag_reads(device);
    return device->impl.start_stream();
  });
}

ZR_API zr_status zr_start_calibration_stream(zr_device* device, uint8_t tdl) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    if (!device->impl.streaming) reset_direct_tag_reads(device);
    // The plain calibration stream is the sweep stream with sweep and dwell both 0, so a change to
    // the operation affects both exports.
    return device->impl.start_calibration_stream(tdl, 0, 0);
  });
}

ZR_API zr_status zr_start_calibration_sweep_stream(zr_device* device, uint8_t tdl, uint8_t sweep, uint16_t dwell) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    // The same condition as in zr_start_stream; each start export needs it, since any of them can
    // begin a new stream.
    if (!device->impl.streaming) reset_direct_tag_reads(device);
    return device->impl.start_calibration_stream(tdl, sweep, dwell);
  });
}

ZR_API zr_status zr_start_stream_mode(zr_device* device, int32_t mode, uint8_t tdl) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Any non-zero mode selects the inputs and 0 the internal source, so no value is refused.
  const auto stream_mode = mode != 0 ? DeviceImpl::StreamMode::inputs : DeviceImpl::StreamMode::internal_source;
  return guarded(device, [&] {
    if (!device->impl.streaming) reset_direct_tag_reads(device);
    return device->impl.start_stream_mode(stream_mode, tdl);
  });
}

ZR_API zr_status zr_stop_stream(zr_device* device, int32_t wait_ack) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    // Reset before the stop and whatever its outcome: even if the stop fails, the next direct read
    // begins with a fresh origin.
    reset_direct_tag_reads(device);
    return device->impl.stop_stream(wait_ack != 0);
  });
}

ZR_API zr_status zr_stop_calibration_stream(zr_device* device, int32_t wait_ack) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    // Each stop export carries its own reset, so a new way to stop a stream needs one too.
    reset_direct_tag_reads(device);
    return device->impl.stop_calibration_stream(wait_ack != 0);
  });
}

ZR_API zr_status zr_stop_stream_mode(zr_device* device, int32_t wait_ack) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] {
    reset_direct_tag_reads(device);
    // With wait_ack 0 the stop is sent on as unacknowledged, the form abandon uses after a failed
    // capture.
    return device->impl.stop_stream_mode(wait_ack != 0);
  });
}

// Takes one tag from the stream, so mixing it with zr_read_stream_bytes on the same stream splits
// the data between the two callers.
ZR_API zr_status zr_read_raw64_tag(zr_device* device, zr_raw64_tag* tag, uint32_t timeout_ms) {
  if (!device || !tag) return ZR_INVALID_ARGUMENT;
  return guarded(device, [&] { return device->impl.read_raw64_tag(*tag, timeout_ms); });
}

ZR_API zr_status zr_read_stream_bytes(zr_device* device, uint8_t* buffer, size_t capacity, size_t* count,
                                      uint32_t timeout_ms) {
  // A capacity of 0 is refused, so a result of 0 bytes cannot come from a buffer without room.
  if (!device || !buffer || !count || capacity == 0) return ZR_INVALID_ARGUMENT;
  // Starts at 0 so that *count is defined even when the guard refuses and the read never runs.
  // Once the arguments pass, *count is written on success and failure alike.
  uint64_t got = 0;
  // A time-out comes back as its own status here, while the capture's read turns it into 0 bytes.
  const zr_status st = guarded(device, [&] { return device->impl.read_stream_bytes(buffer, capacity, got, timeout_ms); });
  *count = static_cast<size_t>(got);
  return st;
}

ZR_API zr_status zr_set_stream_channel_mask(zr_device* device, int32_t mask) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Keeps the low four bits: 53 (0x35) gives 5 and -1 gives 15. A value such as 16 leaves 0, which
  // the next line replaces with all four inputs.
  const auto low = static_cast<uint8_t>(mask & 0x0F);
  // Just stored in the device object, with nothing sent, so it stays outside guarded. A capture to
  // file overwrites it with its own mask.
  device->impl.stream_channel_mask = low ? low : 0x0F;
  return ZR_OK;
}

// A second name for zr_start_count_stream. The exports from here on pass straight to another
// export, which does the pointer checks and the guarding, so a change there covers both names.
ZR_API zr_status zr_start_counter_stream(zr_device* device) { return zr_start_count_stream(device); }

ZR_API zr_status zr_read_counter_stream_sample(zr_device* device, zr_counts* out, uint32_t timeout_ms) {
  return zr_read_count_stream_sample(device, out, timeout_ms);
}

// Shares its setting with zr_set_window_cycles: the later call of either name wins.
ZR_API zr_status zr_set_hw_coincidence_window_cycles(zr_device* device, uint32_t cycles, uint32_t* applied) {
  return zr_set_window_cycles(device, cycles, applied);
}

ZR_API zr_status zr_run_hw_coincidence(zr_device* device, zr_coincidence_counts* out, uint32_t timeout_ms) {
  return zr_run_coincidence(device, out, timeout_ms);
}

// A stream started under this name can be read through either name of the sample call, since both
// reach the same operation.
ZR_API zr_status zr_start_hw_coincidence_stream(zr_device* device) { return zr_start_coincidence_stream(device); }

ZR_API zr_status zr_read_hw_coincidence_stream_sample(zr_device* device, zr_coincidence_counts* out,
                                                      uint32_t timeout_ms) {
  return zr_read_coincidence_stream_sample(device, out, timeout_ms);
}

}  // extern "C"
