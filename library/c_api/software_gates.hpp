// Software measurement gates: count and coincidence gates cut from the time
// tags of the handle's tag stream when the instrument cannot count itself.
// A gate opens at the first tag it gets and ends at the first tag at or
// after its start plus the period, in tag time; tags read past a gate's end
// wait in the handle for the next gate. The gate state lives in the handle
// (device_handle.hpp) and survives between reads.
#pragma once

#include <qarn/qarn_timing.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct zr_device;

// Where the gates take their tags and their wall time from. The handle's
// tag stream (zr_read_tags) and the steady clock in production; tests put
// a scripted source and clock here.
struct GateTagSource {
  // As zr_read_tags: up to `capacity` tags, their number in `*count`,
  // waiting at most `timeout_s`.
  std::function<zr_status(zr_tag* tags, size_t capacity, size_t* count, double timeout_s)> read;
  // Monotonic wall time in whole milliseconds.
  std::function<int64_t()> now_ms;
};

GateTagSource device_tag_source(zr_device* device);

// An open gate whose time is up on the wall clock is closed with what it
// holds once no tag has arrived for this long: the tags have stopped. Well
// inside the 1.5 s that a read's default time-out allows beyond the gate,
// and far beyond the gaps between the tag stream's deliveries.
inline constexpr int64_t kGateWatchdogMarginMs = 500;

// Gate length in tag time: the period in ps, rounded to nearest, at least 1.
int64_t gate_length_ps(double period_s);
// Gate length in wall time: the period (at least 1 ms) in ms, rounded up.
int64_t gate_length_ms(double period_s);

// One count gate into `out` (zero-filled first). Returns ZR_OK with the gate,
// ZR_TIMEOUT when no gate opened before the time-out (`timeout_s`, or the
// period plus 1.5 s when it is not finite and above 0), or the tag source's
// failure (the open gate keeps its counts for the next read).
zr_status read_tag_count_measurement(zr_device* device, zr_count_result* out, double timeout_s);
zr_status read_tag_count_measurement(zr_device* device, zr_count_result* out, double timeout_s,
                                     const GateTagSource& source);
// One coincidence gate; as the count read.
zr_status read_tag_coincidence_measurement(zr_device* device, zr_coincidence_result* out, double timeout_s);
zr_status read_tag_coincidence_measurement(zr_device* device, zr_coincidence_result* out, double timeout_s,
                                           const GateTagSource& source);

// Back to no gate open, with nothing pending. The coincidence mask and
// offsets stay.
void reset_count_gate(zr_device* device);
void reset_tag_coincidence_gate(zr_device* device);

// The coincidence gate's steps for one tag, `now_ms` being the wall time.
// Returns true when the tag ended the open gate: `out` then holds the gate
// and the tag waits at the front of the pending tags.
bool consume_tag_for_coincidence_gate(zr_device* device, const zr_tag& tag, zr_coincidence_result* out,
                                      int64_t now_ms);
// Counts one tag into the open coincidence gate.
void add_tag_coincidence_sample(zr_device* device, const zr_tag& tag);
// Fills `out` from the open coincidence gate and closes it.
void finish_tag_coincidence_gate(zr_device* device, zr_coincidence_result* out);
