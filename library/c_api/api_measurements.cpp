// Count and coincidence measurements over a gate period: continuous (start,
// read, stop) or one gate (measure). The instrument's own counters are
// preferred; when its measurement stream cannot be started or does not
// deliver, the measurement switches to software gates counted on the host
// from the handle's tag stream (software_gates.cpp), in the same records.
//
// Both kinds of software measurement would share the one tag stream, so at
// most one runs: a switch to the other kind is refused and leaves the
// running one alone. And while a software measurement's reader thread reads
// the device no command may be exchanged with the instrument: a new start or
// one-gate measurement of the same kind ends the running one (its tag
// stream stopped) before it sets the period and window.
#include <qarn/qarn_timing.h>

#include "c_api/boundary_limits.hpp"
#include "c_api/device_handle.hpp"
#include "c_api/software_gates.hpp"

#include <algorithm>
#include <cmath>
#include <string>

using qarn::timing::cycles_to_ps;
using qarn::timing::kMaxCycles;
using qarn::timing::kReadSlackS;
using qarn::timing::ms32_at_least_1;
using qarn::timing::kReaderRunning;
using qarn::timing::window_cycles;
using qarn::timing::window_valid;

namespace {

constexpr long double kCyclesPerSecond = 3e8L;

constexpr const char* kDurationFailed = "could not set measurement duration";
constexpr const char* kWindowFailed = "could not set coincidence window";
constexpr const char* kStartCountFailed = "could not start count measurements";
constexpr const char* kReadCountFailed = "could not read count measurement";
constexpr const char* kMeasureCountFailed = "count measurement failed";
constexpr const char* kStartCoincidenceFailed = "could not start coincidence measurements";
constexpr const char* kReadCoincidenceFailed = "could not read coincidence measurement";
constexpr const char* kMeasureCoincidenceFailed = "coincidence measurement failed";
constexpr const char* kStopMeasurementsFailed = "could not stop measurements";

enum class Kind { count, coincidence };

// A period must come to at least one whole cycle: 0 would reach the
// instrument as a period of nothing, and every rate computed from it would
// divide by 0.
bool duration_valid(double duration_s) {
  if (!std::isfinite(duration_s) || !(duration_s > 0)) return false;
  const long double cycles = static_cast<long double>(duration_s) * kCyclesPerSecond;
  return cycles <= kMaxCycles && std::round(cycles) >= 1;
}

uint32_t period_cycles(double duration_s) {
  return static_cast<uint32_t>(std::llround(static_cast<long double>(duration_s) * kCyclesPerSecond));
}

double cycles_to_s(uint32_t cycles) { return static_cast<double>(cycles / kCyclesPerSecond); }

// The time-out of a read: the caller's, or the period plus 1.5 s.
double read_timeout_s(const zr_device* device, double timeout_s) {
  return (std::isfinite(timeout_s) && timeout_s > 0) ? timeout_s : device->period_s + kReadSlackS;
}

// The software measurement that keeps one of `kind` from starting.
const char* software_refusal(const zr_device* device, Kind kind) {
  if (kind == Kind::count && device->coincidence_fallback) {
    return "software coincidence measurements are running on this handle; stop them with zr_stop_measurements "
           "first";
  }
  if (kind == Kind::coincidence && device->count_fallback) {
    return "software count measurements are running on this handle; stop them with zr_stop_measurements first";
  }
  return nullptr;
}

zr_status refuse(zr_device* device, const char* message, const char* reason) {
  device->product_error = std::string(message) + ": " + reason;
  return ZR_INVALID_STATE;
}

// No exception leaves the boundary (only running out of memory for a text
// can throw here).
template <typename Fn>
zr_status boundary(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

// Starts the tag stream for a software measurement of `kind`, on the real
// inputs, without loading the calibration. Refused (ZR_INVALID_STATE) while
// a software measurement of the other kind runs, before anything is stopped.
zr_status start_tag_fallback(zr_device* device, Kind kind) {
  if (software_refusal(device, kind)) return ZR_INVALID_STATE;
  zr_stop_measurement_stream(device, 0);
  zr_stream_options options;
  zr_default_stream_options(&options);
  options.internal_source = 0;
  const unsigned mask = device->coincidence_mask & 15u;
  for (unsigned i = 0; i < 4; ++i) {
    options.input_enabled[i] = (kind == Kind::count || mask == 0 || ((mask >> i) & 1u)) ? 1 : 0;
  }
  device->skip_calibration_once = true;
  const zr_status st = zr_start_tag_stream_ex(device, &options);
  device->skip_calibration_once = false;
  if (st != ZR_OK) return st;
  if (kind == Kind::count) {
    device->count_fallback = true;
    reset_count_gate(device);
  } else {
    device->coincidence_fallback = true;
    reset_tag_coincidence_gate(device);
  }
  return ZR_OK;
}

zr_status start_tag_count_fallback(zr_device* device) { return start_tag_fallback(device, Kind::count); }

zr_status start_tag_coincidence_fallback(zr_device* device) { return start_tag_fallback(device, Kind::coincidence); }

// The outcome of a switch to software that did not happen: the refusal
// with its reason, or `status` (the instrument's) with `message`.
zr_status failed_switch(zr_device* device, Kind kind, zr_status status, const char* message) {
  if (const char* why = software_refusal(device, kind)) return refuse(device, message, why);
  return product_outcome(device, status, message);
}

// Ends a software count measurement, if one runs: its gate state always,
// its tag stream when it has one.
void leave_software_counts(zr_device* device) {
  const bool running = device->count_fallback;
  device->count_fallback = false;
  reset_count_gate(device);
  if (running) zr_stop_tag_stream(device);
}

void leave_software_coincidences(zr_device* device) {
  const bool running = device->coincidence_fallback;
  device->coincidence_fallback = false;
  reset_tag_coincidence_gate(device);
  if (running) zr_stop_tag_stream(device);
}

void fill_counts(const zr_counts& counts, zr_count_result* out) {
  std::copy(std::begin(counts.counts), std::end(counts.counts), out->counts);
  out->total = counts.total;
  out->period_s = cycles_to_s(counts.period_cycles);
}

void fill_coincidences(const zr_coincidence_counts& counts, zr_coincidence_result* out) {
  std::copy(std::begin(counts.singles), std::end(counts.singles), out->singles);
  out->singles_total = counts.singles_total;
  std::copy(std::begin(counts.groups), std::end(counts.groups), out->groups);
  out->period_s = cycles_to_s(counts.period_cycles);
  out->window_ps = cycles_to_ps(counts.window_cycles);
}

}  // namespace

extern "C" {

ZR_API zr_status zr_start_count_measurements(zr_device* device, double duration_s) {
  if (!device || !duration_valid(duration_s)) return ZR_INVALID_ARGUMENT;
  return boundary([&] {
    if (const char* why = software_refusal(device, Kind::count)) return refuse(device, kStartCountFailed, why);
    leave_software_counts(device);
    uint32_t applied = 0;
    const zr_status period = zr_set_period_cycles(device, period_cycles(duration_s), &applied);
    if (period != ZR_OK) return product_outcome(device, period, kDurationFailed);
    device->period_s = cycles_to_s(applied);
    const zr_status st = zr_start_count_stream(device);
    if (st == ZR_OK || start_tag_count_fallback(device) == ZR_OK) return product_status(device);
    return failed_switch(device, Kind::count, st, kStartCountFailed);
  });
}

ZR_API zr_status zr_read_count_measurement(zr_device* device, zr_count_result* out, double timeout_s) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  *out = zr_count_result{};
  return boundary([&] {
    if (device->count_fallback) {
      return product_outcome(device, read_tag_count_measurement(device, out, timeout_s), kReadCountFailed);
    }
    zr_counts counts{};
    const zr_status st =
        zr_read_count_stream_sample(device, &counts, ms32_at_least_1(read_timeout_s(device, timeout_s)));
    if (st == ZR_OK) {
      fill_counts(counts, out);
      return product_status(device);
    }
    if (st != ZR_TIMEOUT) return product_outcome(device, st, kReadCountFailed);
    // The count stream does not deliver: count on the tag stream from here on.
    if (start_tag_count_fallback(device) != ZR_OK) return failed_switch(device, Kind::count, st, kReadCountFailed);
    return product_outcome(device, read_tag_count_measurement(device, out, timeout_s), kReadCountFailed);
  });
}

ZR_API zr_status zr_measure_counts(zr_device* device, zr_count_result* out, double duration_s) {
  if (!device || !out || !duration_valid(duration_s)) return ZR_INVALID_ARGUMENT;
  *out = zr_count_result{};
  return boundary([&] {
    if (const char* why = software_refusal(device, Kind::count)) return refuse(device, kMeasureCountFailed, why);
    leave_software_counts(device);
    const uint32_t cycles = period_cycles(duration_s);
    uint32_t applied = 0;
    const zr_status period = zr_set_period_cycles(device, cycles, &applied);
    if (period != ZR_OK) return product_outcome(device, period, kDurationFailed);
    device->period_s = cycles_to_s(applied != 0 ? applied : cycles);
    const double wait_s = duration_s + kReadSlackS;
    zr_counts counts{};
    const zr_status st = zr_run_counter(device, &counts, ms32_at_least_1(wait_s));
    if (st == ZR_OK) {
      fill_counts(counts, out);
      return product_status(device);
    }
    if (st != ZR_TIMEOUT) return product_outcome(device, st, kMeasureCountFailed);
    if (start_tag_count_fallback(device) != ZR_OK) return failed_switch(device, Kind::count, st, kMeasureCountFailed);
    const zr_status read = read_tag_count_measurement(device, out, wait_s);
    leave_software_counts(device);
    return product_outcome(device, read, kMeasureCountFailed);
  });
}

ZR_API zr_status zr_start_coincidence_measurements(zr_device* device, int64_t window_ps, double duration_s) {
  if (!device || !duration_valid(duration_s) || !window_valid(window_ps)) return ZR_INVALID_ARGUMENT;
  return boundary([&] {
    if (const char* why = software_refusal(device, Kind::coincidence)) {
      return refuse(device, kStartCoincidenceFailed, why);
    }
    leave_software_coincidences(device);
    uint32_t applied_period = 0;
    const zr_status period = zr_set_period_cycles(device, period_cycles(duration_s), &applied_period);
    if (period != ZR_OK) return product_outcome(device, period, kDurationFailed);
    uint32_t applied_window = 0;
    const zr_status window = zr_set_window_cycles(device, window_cycles(window_ps), &applied_window);
    if (window != ZR_OK) return product_outcome(device, window, kWindowFailed);
    device->period_s = cycles_to_s(applied_period);
    device->window_ps = cycles_to_ps(applied_window);
    const zr_status st = zr_start_coincidence_stream(device);
    if (st == ZR_OK || start_tag_coincidence_fallback(device) == ZR_OK) return product_status(device);
    return failed_switch(device, Kind::coincidence, st, kStartCoincidenceFailed);
  });
}

ZR_API zr_status zr_read_coincidence_measurement(zr_device* device, zr_coincidence_result* out,
                                                 double timeout_s) {
  if (!device || !out) return ZR_INVALID_ARGUMENT;
  *out = zr_coincidence_result{};
  return boundary([&] {
    if (device->coincidence_fallback) {
      return product_outcome(device, read_tag_coincidence_measurement(device, out, timeout_s), kReadCoincidenceFailed);
    }
    zr_coincidence_counts counts{};
    const zr_status st =
        zr_read_coincidence_stream_sample(device, &counts, ms32_at_least_1(read_timeout_s(device, timeout_s)));
    if (st == ZR_OK) {
      fill_coincidences(counts, out);
      return product_status(device);
    }
    // An interrupted run is no instrument that cannot count.
    if (device->impl.runs_interrupted.load()) return product_outcome(device, st, kReadCoincidenceFailed);
    // Whatever kept the instrument from counting, count on the tag stream.
    if (start_tag_coincidence_fallback(device) != ZR_OK) {
      return failed_switch(device, Kind::coincidence, st, kReadCoincidenceFailed);
    }
    return product_outcome(device, read_tag_coincidence_measurement(device, out, timeout_s), kReadCoincidenceFailed);
  });
}

ZR_API zr_status zr_measure_coincidences(zr_device* device, int64_t window_ps, zr_coincidence_result* out,
                                         double duration_s) {
  if (!device || !out || !duration_valid(duration_s) || !window_valid(window_ps)) return ZR_INVALID_ARGUMENT;
  *out = zr_coincidence_result{};
  return boundary([&] {
    if (const char* why = software_refusal(device, Kind::coincidence)) {
      return refuse(device, kMeasureCoincidenceFailed, why);
    }
    leave_software_coincidences(device);
    const uint32_t cycles = period_cycles(duration_s);
    uint32_t applied_period = 0;
    const zr_status period = zr_set_period_cycles(device, cycles, &applied_period);
    if (period != ZR_OK) return product_outcome(device, period, kDurationFailed);
    const uint32_t window = window_cycles(window_ps);
    uint32_t applied_window = 0;
    const zr_status window_st = zr_set_window_cycles(device, window, &applied_window);
    if (window_st != ZR_OK) return product_outcome(device, window_st, kWindowFailed);
    device->period_s = cycles_to_s(applied_period != 0 ? applied_period : cycles);
    device->window_ps = cycles_to_ps(applied_window != 0 ? applied_window : window);
    const double wait_s = duration_s + kReadSlackS;
    zr_coincidence_counts counts{};
    const zr_status st = zr_run_coincidence(device, &counts, ms32_at_least_1(wait_s));
    if (st == ZR_OK) {
      fill_coincidences(counts, out);
      return product_status(device);
    }
    if (device->impl.runs_interrupted.load()) return product_outcome(device, st, kMeasureCoincidenceFailed);
    if (start_tag_coincidence_fallback(device) != ZR_OK) {
      return failed_switch(device, Kind::coincidence, st, kMeasureCoincidenceFailed);
    }
    const zr_status read = read_tag_coincidence_measurement(device, out, wait_s);
    leave_software_coincidences(device);
    return product_outcome(device, read, kMeasureCoincidenceFailed);
  });
}

ZR_API zr_status zr_stop_measurements(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return boundary([&] {
    zr_status st;
    if (device->coincidence_fallback) {
      device->coincidence_fallback = false;
      reset_tag_coincidence_gate(device);
      st = zr_stop_tag_stream(device);
    } else if (device->count_fallback) {
      device->count_fallback = false;
      reset_count_gate(device);
      st = zr_stop_tag_stream(device);
    } else {
      st = zr_stop_measurement_stream(device, 1);
    }
    return product_outcome(device, st, kStopMeasurementsFailed);
  });
}

}  // extern "C"
