#pragma once
// The tallies' own thread. The capture hands each pass to it and goes on:
// what the tabs count never slows the taking and recording of the stream.
// The hand-off is bounded (kMaxQueuedTags tags waiting); a pass that finds
// it full is not copied, and the tallies hear of it (passMissed with the
// count and the raw tag time it spans) before the next pass they do count,
// so the gates it touches say that they miss tags. While the tally thread
// keeps up, which it does with room to spare at the link's full rate, every
// tag is counted and the counts are exact.
//
// Each pass carries the tallies pinned on the board when the capture took
// it, so a tab's tally counts exactly the passes taken while it was pinned,
// however far behind the tally thread is.

#include "StreamTally.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn::zandrel::gui {

class TallyFeed {
public:
    // Tags waiting for the tally thread at most: as many as the reader's
    // queue holds while recording (about half a second at the full rate).
    static constexpr std::size_t kMaxQueuedTags = std::size_t(1) << 23;

    explicit TallyFeed(const StreamTallies& board, std::size_t maxQueuedTags = kMaxQueuedTags);
    ~TallyFeed();
    TallyFeed(const TallyFeed&) = delete;
    TallyFeed& operator=(const TallyFeed&) = delete;

    // Capture thread: one pass, every tag the reader delivered, for the
    // tallies pinned now. Copies the tags (or notes them as missed) and
    // returns; never waits for the tallies.
    void offer(const qarn::timing::TimeTag* tags, std::size_t n);
    // Capture thread: the stream broke after the tag at raw time afterPs
    // (the reader's place of its latest break); the tallies hear of it
    // before the next pass they get.
    void noteStreamBreak(std::int64_t afterPs);
    // Capture thread: every pass handed so far is counted (and a missed
    // stretch announced), then the tally thread ends. offer() may not follow.
    void finish();

    // Tags the tallies did not count because the hand-off was full.
    std::uint64_t tagsMissed() const { return missedTotal_.load(std::memory_order_relaxed); }

    // Test seam, set before the first offer: runs on the tally thread before
    // each pass is counted (a stalled tally thread).
    std::function<void()> beforeCount;

private:
    using Tallies = std::vector<std::shared_ptr<StreamTally>>;
    struct Missed {
        std::uint64_t count = 0;
        std::int64_t fromPs = 0;
        std::int64_t toPs = 0;
    };
    struct Pass {
        std::vector<qarn::timing::TimeTag> tags;
        std::shared_ptr<const Tallies> tallies;
        Missed missedBefore;
        std::vector<std::int64_t> breaksBefore;
    };
    void run();
    void push(const qarn::timing::TimeTag* tags, std::size_t n);

    const StreamTallies& board_;
    const std::size_t maxQueuedTags_;

    // Capture side.
    Tallies local_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<const Tallies> current_;
    Missed missed_;  // passes not handed since the last handed one
    std::vector<std::int64_t> breaks_;  // breaks noted since the last handed pass
    bool finished_ = false;

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Pass> queue_;
    std::vector<std::vector<qarn::timing::TimeTag>> spare_;
    std::size_t queuedTags_ = 0;
    bool done_ = false;
    std::atomic<std::uint64_t> missedTotal_{0};

    std::thread thread_;
};

}  // namespace qarn::zandrel::gui
