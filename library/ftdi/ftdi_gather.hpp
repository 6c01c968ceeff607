// The polling loop of the FTDI gathering read, apart from the D2XX handle so
// that its timing rules can be driven by scripted device answers.
#pragma once

#include "ftdi/d2xx.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

namespace qarn::timing {

struct GatherOutcome {
  size_t gathered = 0;
  FT_STATUS status = FT_OK;
  const char* failed_call = nullptr;  // null when no call failed
};

// Collects stream bytes: once some have arrived it keeps polling until 2 ms
// after the start or the buffer is full, whichever comes first; with nothing arriving it gives up
// after four empty polls. It yields the processor between polls instead of
// sleeping. A failing call ends the loop with the bytes gathered so far.
//
// queue_status(uint64_t& queued) and read_some(uint8_t* to, DWORD count,
// uint64_t& got) return an FT_STATUS. Clock gives the time of the window
// (tests pass one that moves with their script).
template <typename Clock = std::chrono::steady_clock, typename QueueStatus, typename ReadSome>
GatherOutcome gather_stream_bytes(QueueStatus&& queue_status, ReadSome&& read_some, uint8_t* buffer,
                                  size_t capacity) {
  constexpr auto kWindow = std::chrono::milliseconds(2);
  constexpr int kEmptyPolls = 4;
  const auto window_end = Clock::now() + kWindow;
  GatherOutcome out;
  int empty_polls = 0;
  for (;;) {
    uint64_t queued = 0;
    if (const FT_STATUS st = queue_status(queued); st != FT_OK) {
      out.status = st;
      out.failed_call = "FT_GetQueueStatus";
      return out;
    }
    if (queued > 0) {
      const uint64_t room = std::min<uint64_t>(capacity - out.gathered, queued);
      const DWORD want = static_cast<DWORD>(std::min<uint64_t>(room, std::numeric_limits<DWORD>::max()));
      uint64_t got = 0;
      if (const FT_STATUS st = read_some(buffer + out.gathered, want, got); st != FT_OK) {
        out.status = st;
        out.failed_call = "FT_Read";
        return out;
      }
      got = std::min<uint64_t>(got, want);
      if (got > 0) {
        out.gathered += static_cast<size_t>(got);
        // A steady stream never empties the queue: the window bounds the
        // call as much as a full buffer does.
        if (out.gathered == capacity || Clock::now() >= window_end) return out;
        continue;
      }
      if (out.gathered > 0) return out;
    } else if (out.gathered > 0) {
      if (Clock::now() >= window_end) return out;
      std::this_thread::yield();
      continue;
    }
    if (++empty_polls >= kEmptyPolls) return out;
    std::this_thread::yield();
  }
}

}  // namespace qarn::timing
