// Waits and deadlines of the device code: the reply time-out an operation
// gets when it passes 0, the time left of a deadline handed to a transport,
// and monotonic milliseconds for the stream's bookkeeping. Internal to the
// library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qarn::timing {

// Reply time-out used when an operation passes 0.
inline constexpr uint32_t kDefaultReplyTimeoutMs = 250;

// Milliseconds left until `deadline`, rounded up to at least 1 (and at most
// 2^32-1), so that one deadline covers a whole exchange: a transport never
// sees 0 (which means "expired" to one reader and "the 250 ms default" to
// another).
inline uint32_t ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (us <= 1000) return 1;
  return static_cast<uint32_t>(std::min<long long>((us + 999) / 1000, 0xFFFFFFFFll));
}

// `timeout_ms` from now; 0 stands for kDefaultReplyTimeoutMs.
inline std::chrono::steady_clock::time_point deadline_after(uint32_t timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms ? timeout_ms : kDefaultReplyTimeoutMs);
}

// Milliseconds of the steady clock.
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace qarn::timing
