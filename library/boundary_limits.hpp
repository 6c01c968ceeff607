// Conversions, limits and texts that several exported functions share, so
// that each rule has one definition. Internal to the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qarn::timing {

// Slack of a measurement read's default time-out beyond its gate period, s:
// room for the instrument to close the gate and for the reply to arrive.
inline constexpr double kReadSlackS = 1.5;

// The refusal that follows a function's own message while the handle's tag
// stream reader thread reads the device.
inline constexpr const char* kReaderRunning =
    "a tag stream is running on this handle; stop it with zr_stop_tag_stream first";

// A coincidence window in ps as 300 MHz cycles (10000/3 ps each): rounded to
// nearest, halves up, at least 1. The caller has checked that the window is
// positive and fits 32 bits of cycles.
inline uint32_t window_cycles(int64_t window_ps) {
  return static_cast<uint32_t>(std::max<int64_t>(1, (window_ps * 3 + 5000) / 10000));
}

// A wait in seconds as 32-bit milliseconds: rounded up, at least 1 (also for
// NaN and for waits of zero or less), at most 4294967295.
inline uint32_t ms32_at_least_1(double seconds) {
  return static_cast<uint32_t>(std::max(1.0, std::ceil(std::min(seconds * 1000.0, 4294967295.0))));
}

}  // namespace qarn::timing
