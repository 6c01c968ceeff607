#pragma once
// Pieces of the time-tag capture loop that need no device: the display
// budget that thins the tags shown in the windows, and the test seams of
// the capture task.

#include <qarn/timing/tag_stream_reader.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qarn::zandrel::gui {

// Thins the display share of a capture to a budget per 100 ms window, so
// the windows receive about `maxTagsPerSecond` tags a second however fast
// the stream is. Recording and relay never pass through here.
class DisplayBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Tags allowed per 100 ms window: 0 (no limit) for a budget of 0 or
    // less, else maxTagsPerSecond / 10 in whole tags, at least 1.
    static int64_t allowancePerWindow(int maxTagsPerSecond)
    {
        if (maxTagsPerSecond <= 0)
            return 0;
        return maxTagsPerSecond / 10 < 1 ? 1 : maxTagsPerSecond / 10;
    }

    DisplayBudget(int maxTagsPerSecond, Clock::time_point start)
        : budget_(allowancePerWindow(maxTagsPerSecond)), windowStart_(start)
    {
    }

    // Calls take(i) for the indexes, ascending, of the tags of a pass of n
    // tags at `now` that are shown. A window lasts 100 ms from the first
    // pass after the previous one ended; within it at most the allowance is
    // shown, picked evenly over each pass.
    template <typename Take>
    void select(std::size_t n, Clock::time_point now, Take&& take)
    {
        if (budget_ <= 0) {
            for (std::size_t i = 0; i < n; ++i)
                take(i);
            return;
        }
        const bool newWindow = now - windowStart_ > std::chrono::nanoseconds(99'999'999);
        int64_t allowance = 0;
        if (newWindow) {
            allowance = budget_;
            shown_ = 0;
        } else if (shown_ >= budget_) {
            return;
        } else {
            allowance = budget_ - shown_;
        }
        if (static_cast<uint64_t>(allowance) >= n) {
            for (std::size_t i = 0; i < n; ++i)
                take(i);
            shown_ += static_cast<int64_t>(n);
        } else {
            const double step = static_cast<double>(n) / static_cast<double>(allowance);
            double position = 0.0;
            for (int64_t k = 0; k < allowance; ++k) {
                std::size_t i = static_cast<std::size_t>(position);
                if (i > n - 1)
                    i = n - 1;
                take(i);
                position += step;
            }
            shown_ += allowance;
        }
        if (newWindow)
            windowStart_ = now;
    }

    int64_t budget() const { return budget_; }

private:
    int64_t budget_;  // 0: no limit
    int64_t shown_ = 0;
    Clock::time_point windowStart_;
};

// At most this many display batches of a capture wait for the GUI thread;
// while they do, a pass shows nothing (recording and relay go on).
inline constexpr int kMaxDisplayBatchesInFlight = 4;

// Test equipment of the capture task, set before a capture starts; read on
// the task's pool thread. Empty: nothing happens.
struct CaptureTestSeams {
    // After the reader is made, before the stream starts, with the header
    // the reader will decode by (a byte source failing on cue, or one that
    // keeps a copy of the bytes).
    std::function<void(qarn::timing::TagStreamReader&, const qarn::timing::StreamFileHeader&)> beforeReaderStart;
    // At the top of every pass of the loop, before it takes tags.
    std::function<void()> beforePass;
    // After every display batch posted, with the batches then in flight.
    std::function<void(int inFlight)> displayPosted;
    // On the recording writer's thread before each entry (a slow disk).
    std::function<void()> beforeWriterEntry;
};

}  // namespace qarn::zandrel::gui
