// The record behind every zr_device handle.
#pragma once

#include "c_api/boundary_limits.hpp"
#include "device/Device.hpp"
#include "device/GuardedText.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/tag_stream_reader.hpp>
#include <qarn/timing/types.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct zr_device {
  qarn::timing::DeviceImpl impl;
  std::string port;
  // Product-level text: set by a failing product-level call, cleared by a
  // succeeding one. Guarded, like the link-level text, because a tag stream
  // reader thread and the caller's thread share the handle.
  qarn::timing::GuardedText product_error;
  // zr_last_error's copies, one per asking thread; freed with the handle.
  mutable std::mutex snapshot_mutex;
  mutable std::unordered_map<std::thread::id, std::string> snapshots;
  std::array<double, 4> threshold_v{0.15, 0.15, 0.15, 0.15};
  double period_s = 0.0;
  int64_t window_ps = 0;
  bool calibration_loaded = false;
  // Unwrap state of the direct raw64 tag reads (zr_read_tags without a
  // reader), per input; forgotten whenever a stream starts or stops.
  std::array<int64_t, 4> raw_time_base_ps{};
  std::array<uint64_t, 4> raw_last_time_ps{};
  std::array<bool, 4> raw_time_seen{};
  // The library's tag stream: a client device over this same handle that
  // does not own it, and the reader whose thread reads through it. Installed
  // and dropped together; the reader goes first.
  std::unique_ptr<qarn::timing::Device> wrapper;
  std::unique_ptr<qarn::timing::TagStreamReader> reader;
  // Tags the most recent tag stream dropped, kept after it stopped.
  uint64_t tag_stream_dropped = 0;
  bool skip_calibration_once = false;
  // Software measurements: gates counted on the host from the tag stream
  // when the instrument cannot count. At most one kind runs at a time, since
  // both would share the one tag stream.
  bool count_fallback = false;
  bool count_gate_open = false;
  int64_t count_gate_wall_ms = 0;  // steady clock when the gate opened
  int64_t count_gate_start_ps = 0;
  int64_t count_gate_end_ps = 0;
  std::array<uint64_t, 4> count_gate_counts{};
  std::deque<zr_tag> pending;  // read already, belonging to the next count gate
  bool coincidence_fallback = false;
  bool gate_open = false;
  int64_t gate_wall_ms = 0;
  int64_t gate_start_ps = 0;
  int64_t gate_end_ps = 0;
  uint8_t coincidence_mask = 15;  // inputs of software coincidences, 0 = all
  std::array<int64_t, 4> coincidence_offset_ps{};
  std::array<uint64_t, 15> gate_counts{};          // singles 0..3, then the eleven groups
  std::array<std::deque<int64_t>, 4> gate_times;  // delayed tag times still within reach
  std::deque<zr_tag> gate_pending;                 // read already, belonging to the next gate
};

// Records why an open made no handle, for zr_last_error(NULL) on this
// thread; an empty text after an open that succeeded or gave no reason.
void set_open_failure(const std::string& text) noexcept;

// The product-level status convention: a fixed message on failure, the text
// cleared on success. Returns `status`.
inline zr_status product_status(zr_device* device, zr_status status, const char* message) {
  if (!device) return status;
  if (status != ZR_OK) device->product_error = message ? message : "";
  else device->product_error.clear();
  return status;
}

inline zr_status product_status(zr_device* device) { return product_status(device, ZR_OK, nullptr); }

// True while the library's own tag stream reader thread runs on this handle.
// Its thread then reads the device: the caller's thread must not exchange
// commands with the instrument, nor read or stop its stream, through the
// exported device functions. The tag stream's own start and stop and the
// reader's reads call the device object below those functions.
inline bool reader_running(const zr_device* device) {
  return device && device->reader && device->reader->running.load();
}

// The guard of the exported device functions: ZR_INVALID_STATE while the
// library's reader thread runs, with a product-level text that says why
// (an argument refusal of the boundary, not a device message); else ZR_OK
// and no text changes.
inline zr_status refuse_while_reader_runs(zr_device* device) {
  if (!reader_running(device)) return ZR_OK;
  device->product_error = qarn::timing::kReaderRunning;
  return ZR_INVALID_STATE;
}

// The product-level outcome of an exported function that called the device:
// as product_status, but a refusal because the handle's tag stream reader
// thread reads the device says so after the function's own message.
inline zr_status product_outcome(zr_device* device, zr_status status, const char* message) {
  if (status == ZR_INVALID_STATE && reader_running(device)) {
    device->product_error = std::string(message) + ": " + qarn::timing::kReaderRunning;
    return status;
  }
  return product_status(device, status, message);
}

// Forgets the unwrap state of the direct raw64 tag reads: the next stream's
// times start from its own origin.
inline void reset_direct_tag_reads(zr_device* device) {
  if (!device) return;
  device->raw_time_base_ps.fill(0);
  device->raw_last_time_ps.fill(0);
  device->raw_time_seen.fill(false);
}
