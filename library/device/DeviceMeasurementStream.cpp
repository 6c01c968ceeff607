// Measurement streams: one count or coincidence sample per measurement
// period. In count mode the instrument runs on its own after 0x55 and sends
// an unsolicited 0xD8 frame per slot value of each period (p0..p1 sequence,
// p2 mode, p3 slot, p4..p7 value); the host collects frames until a sample
// is complete. In coincidence mode nothing runs on the instrument: each
// sample is one one-shot coincidence run.
#include "device/Device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kStartCountStream = 0x55;
constexpr uint8_t kStopMeasurementStream = 0x57;
constexpr uint8_t kMeasurementFrame = 0xD8;
constexpr uint32_t kMeasurementReplyMs = 400;
constexpr uint32_t kLenientStopMs = 150;
constexpr uint32_t kDefaultSampleMs = 1500;
constexpr uint8_t kSlotPeriod = 17;

// Reads whole 9-byte frames until one is a measurement frame. A frame of
// another id is dropped whole, as long as the link keeps its 9-byte
// alignment. It loses it when a reply wait ends inside a frame: a lost 0x55
// acknowledgement is waited for while the first count frames arrive, and a
// period that divides the wait puts the deadline inside a burst of frames
// (so does a 0xD5 byte inside a frame taken for the acknowledgement). A
// frame-by-frame reader would then never see a 0xD8 in byte 0 again; this
// one goes on from the next 0xD8 byte within the rejected frame.
zr_status read_measurement_frame(DeviceImpl& d, uint8_t payload[8], uint32_t timeout_ms) {
  if (!d.command_link_open()) {
    d.last_error = "port not open";
    return ZR_INVALID_STATE;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms ? timeout_ms : kDefaultReplyTimeoutMs);
  uint8_t frame[9];
  size_t have = 0;
  for (;;) {
    if (Clock::now() >= deadline) {
      char text[64];
      std::snprintf(text, sizeof text, "timed out waiting for RID 0x%02X", unsigned{kMeasurementFrame});
      d.last_error = text;
      return ZR_TIMEOUT;
    }
    if (!d.cmd_read_exact(frame + have, sizeof frame - have, ms_left(deadline))) return d.link_read_failure();
    if (frame[0] == kMeasurementFrame) {
      std::memcpy(payload, frame + 1, 8);
      return ZR_OK;
    }
    const uint8_t* next = std::find(frame + 1, frame + 9, kMeasurementFrame);
    have = static_cast<size_t>(frame + 9 - next);
    std::memmove(frame, next, have);
  }
}

}  // namespace

zr_status DeviceImpl::reset_measurement_stream_accumulator() {
  slot_values.fill(0);
  slot_seen.fill(false);
  return ZR_OK;
}

zr_status DeviceImpl::start_measurement_stream(MeasurementStreamMode mode) {
  if (streaming) {
    last_error = "measurement stream not allowed while tag stream is active";
    return ZR_INVALID_STATE;
  }
  if (measurement_stream_active) {
    if (measurement_stream_mode == mode) return ZR_OK;
    last_error = "a different measurement stream is already active";
    return ZR_INVALID_STATE;
  }
  measurement_stream_mode = mode;
  reset_measurement_stream_accumulator();
  measurement_stream_active = true;
  count_stream_running = false;
  first_sample_pending = false;
  if (mode == MeasurementStreamMode::coincidence) return ZR_OK;

  cmd_purge();
  const zr_status st = send_command(kStartCountStream, nullptr, 0, nullptr, kMeasurementReplyMs);
  if (meas_stream_debug_enabled()) {
    std::fprintf(stderr, "meas-stream: start_count status=%d using_usb=%d\n", static_cast<int>(st),
                 command_link_is_bridge() ? 1 : 0);
  }
  // A lost acknowledgement is taken as started: the frames will tell.
  if (st != ZR_OK && st != ZR_TIMEOUT) {
    measurement_stream_active = false;
    return st;
  }
  count_stream_running = true;
  first_sample_pending = true;
  return ZR_OK;
}

zr_status DeviceImpl::start_count_stream() { return start_measurement_stream(MeasurementStreamMode::count); }

zr_status DeviceImpl::start_coincidence_stream() {
  return start_measurement_stream(MeasurementStreamMode::coincidence);
}

zr_status DeviceImpl::stop_measurement_stream(bool strict) {
  if (!measurement_stream_active) return ZR_OK;
  const bool was_running = count_stream_running;
  measurement_stream_active = false;
  count_stream_running = false;
  first_sample_pending = false;
  reset_measurement_stream_accumulator();
  if (!was_running) return ZR_OK;

  const zr_status st =
      send_command(kStopMeasurementStream, nullptr, 0, nullptr, strict ? kMeasurementReplyMs : kLenientStopMs);
  // Frames sent before the instrument saw the stop are still queued.
  cmd_purge();
  if (st == ZR_OK || st == ZR_TIMEOUT) return ZR_OK;
  return strict ? st : ZR_OK;
}

zr_status DeviceImpl::read_measurement_stream_frame(uint16_t& sequence, uint8_t& mode, uint8_t& slot,
                                                    uint32_t& value, uint32_t timeout_ms) {
  uint8_t p[8] = {};
  const zr_status st = read_measurement_frame(*this, p, timeout_ms);
  if (st != ZR_OK) {
    if (meas_stream_debug_enabled()) {
      std::fprintf(stderr, "meas-stream: read frame status=%d last='%s'\n", static_cast<int>(st),
                   last_error.get().c_str());
    }
    return st;
  }
  sequence = static_cast<uint16_t>((p[0] << 8) | p[1]);
  mode = p[2] & 3;
  slot = p[3];
  value = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  if (meas_stream_debug_enabled()) {
    std::fprintf(stderr, "meas-stream: frame seq=%u mode=%u slot=%u value=%u\n", unsigned{sequence}, unsigned{mode},
                 unsigned{slot}, static_cast<unsigned>(value));
  }
  return ZR_OK;
}

zr_status DeviceImpl::read_count_stream_sample(zr_counts& out, uint32_t timeout_ms) {
  out = zr_counts{};
  if (!measurement_stream_active || measurement_stream_mode != MeasurementStreamMode::count) {
    last_error = "count measurement stream is not active";
    return ZR_INVALID_STATE;
  }
  if (!count_stream_running) {
    last_error = "autonomous count stream is not active";
    return ZR_INVALID_STATE;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms ? timeout_ms : kDefaultSampleMs);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      last_error = "count stream sample timeout";
      return ZR_TIMEOUT;
    }
    // Milliseconds left, rounded up so the last fraction is still waited for.
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    const auto left_ms = static_cast<uint32_t>((left_us + 999) / 1000);
    uint16_t sequence = 0;
    uint8_t mode = 0;
    uint8_t slot = 0;
    uint32_t value = 0;
    // A failure keeps the partial sample for the next call.
    if (const zr_status st = read_measurement_stream_frame(sequence, mode, slot, value, left_ms); st != ZR_OK) {
      return st;
    }
    if (slot >= slot_values.size()) continue;
    slot_values[slot] = value;
    slot_seen[slot] = true;
    if (!(slot_seen[0] && slot_seen[1] && slot_seen[2] && slot_seen[3])) continue;

    for (int i = 0; i < 4; ++i) {
      out.counts[i] = slot_values[i];
      out.total += slot_values[i];
    }
    out.period_cycles = slot_seen[kSlotPeriod] ? slot_values[kSlotPeriod] : period_cycles;
    reset_measurement_stream_accumulator();
    // The instrument's first period after 0x55 may be a partial one it
    // reports as all zero. The four counts are tested, not their 32-bit
    // total, which can wrap to 0 on a real sample.
    if (first_sample_pending) {
      first_sample_pending = false;
      if ((out.counts[0] | out.counts[1] | out.counts[2] | out.counts[3]) == 0) {
        out = zr_counts{};
        continue;
      }
    }
    return ZR_OK;
  }
}

zr_status DeviceImpl::read_coincidence_stream_sample(zr_coincidence_counts& out, uint32_t timeout_ms) {
  out = zr_coincidence_counts{};
  if (!measurement_stream_active || measurement_stream_mode != MeasurementStreamMode::coincidence) {
    last_error = "coincidence measurement stream is not active";
    return ZR_INVALID_STATE;
  }
  // The one-shot run refuses to start while a measurement stream is active;
  // here the stream is this run.
  measurement_stream_active = false;
  const zr_status st = run_coincidence(out, timeout_ms);
  measurement_stream_active = true;
  return st;
}

}  // namespace qarn::timing
