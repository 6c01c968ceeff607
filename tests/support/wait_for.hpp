// Waits for a condition the code under test reaches on another thread (the
// simulated instrument's reader, a program's worker), polling every 5 ms.
// The limit only bounds a failure: a condition that comes returns at once,
// however slow the machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qarn_test {

inline bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qarn_test
