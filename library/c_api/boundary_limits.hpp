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

// Cycles of the 300 MHz clock are 10000/3 ps: ps x 3 / 10000 cycles, exact
// in 64-bit integers for every time that fits 32-bit cycles.
inline constexpr int64_t kMaxCycles = 4294967295;
inline constexpr int64_t kMaxCyclePs = kMaxCycles * 10000 / 3;  // 14,316,557,650,000 ps

// Applied cycles back in ps, rounded to nearest (x / 3 never falls on a
// half).
inline int64_t cycles_to_ps(uint32_t cycles) { return (int64_t{cycles} * 10000 + 1) / 3; }

// A coincidence window in ps fits 32 bits of cycles and is positive.
inline bool window_valid(int64_t window_ps) { return window_ps > 0 && window_ps <= kMaxCyclePs; }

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
