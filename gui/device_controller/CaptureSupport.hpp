#pragma once
// Pieces of the time-tag capture loop that need no device: the display
// budget that thins the tags shown in the windows, the storage of the
// display batches, the allocator's treatment of big blocks, and the test
// seams of the capture task.

#include "UiRecords.hpp"

#include <qarn/timing/tag_stream_reader.hpp>

#include <QList>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

// A tag reader thread asks for this many stream bytes per read, and posts a
// batch at least this often while tags come.
inline constexpr std::size_t kReaderReadBytes = 1048576;
inline constexpr auto kIdleSleep = std::chrono::milliseconds(2);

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

// From this size on, blocks are mapped from the system for each use and
// handed back to it when freed. The allocator would otherwise raise its
// threshold each time such a block is freed and then serve later big blocks
// from its heaps, where a burst of them (the recording writer's backlog, up
// to 256 MiB of half-megabyte buffers, while the disk falls behind) stays
// held as free room after it drained, and where big blocks freed on another
// thread than the one that made them fragment the heaps over a long run.
inline constexpr int kMappedBlockBytes = 256 * 1024;

// Fixes that threshold at kMappedBlockBytes. Called once at the program's
// start, before any thread.
inline void mapLargeBlocks()
{
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

// Hands the allocator's free pages back to the system once a backlog of
// the reader's queue has drained that went beyond the storage the queue
// keeps: the blocks made for it (512 bytes each, on the reader thread) are
// freed into the allocator's heaps, which keep their pages, so that
// resident memory would stay at the deepest backlog so far (a recording
// lets the queue grow to 128 MiB while the disk falls behind). Used on the
// capture task's thread only.
class BacklogTrim {
public:
    // `madeAtStart`: the queue's blocks made when the stream starts (its
    // reserve); `drainedTags`: a queue this short has drained; `trim` hands
    // the pages back (malloc_trim).
    BacklogTrim(std::size_t madeAtStart, std::size_t drainedTags,
                std::function<void()> trim = [] { malloc_trim(0); })
        : made_(madeAtStart), drainedTags_(drainedTags), trim_(std::move(trim))
    {
    }

    // After each pass: the queue's blocks made so far, and the tags left in it.
    void afterPass(std::size_t made, std::size_t left)
    {
        if (made > made_) {
            made_ = made;
            grown_ = true;
        }
        if (grown_ && left <= drainedTags_) {
            grown_ = false;
            trim_();
        }
    }

private:
    std::size_t made_;
    std::size_t drainedTags_;
    std::function<void()> trim_;
    bool grown_ = false;
};

// Storage of a capture's display batches, handed back by the GUI thread
// once it has run a batch and no tab kept a share of it. A batch's storage
// (two megabytes at the full link) is then made when the capture starts
// instead of once per batch: made on the capture thread and freed on
// the GUI thread hundreds of times a second, those blocks leave the
// allocator's memory fragmented and growing over a long run. Shared by the
// capture task and its posted batches.
class DisplayBatchStorage {
public:
    // Every batch a capture can have at once: one for each batch in flight,
    // the one the GUI thread is running (no longer counted in flight, so
    // that another may be posted meanwhile) and the one being gathered.
    static constexpr std::size_t kKeep = static_cast<std::size_t>(kMaxDisplayBatchesInFlight) + 2;

    // An empty list with room for `tags` tags: a kept one, or a new one.
    QList<UiTimeTag> take(int tags)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!kept_.empty()) {
                QList<UiTimeTag> list = std::move(kept_.back());
                kept_.pop_back();
                if (list.capacity() >= tags)
                    return list;
            }
        }
        QList<UiTimeTag> list;
        list.reserve(tags);
        ++made_;
        return list;
    }

    // Keeps the storage of a batch that nothing else shares, up to kKeep
    // lists; `batch` is left empty either way.
    void giveBack(QList<UiTimeTag>& batch)
    {
        QList<UiTimeTag> list = std::move(batch);
        batch = QList<UiTimeTag>();
        if (!list.isDetached())
            return;  // a tab still holds it: freed with the last share
        list.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() < kKeep)
            kept_.push_back(std::move(list));
    }

    // Makes lists with room for `tags` tags, each page written, and keeps
    // them until `lists` are kept (at most kKeep). A capture prepares the
    // storage of every batch it can have at once, so that its memory is
    // resident from the start instead of growing by a list the first time
    // the GUI thread falls that many batches behind.
    void prepare(std::size_t lists, int tags)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (kept_.size() < std::min(lists, kKeep)) {
            QList<UiTimeTag> list;
            list.reserve(tags);
            list.resize(tags);
            list.clear();  // keeps the capacity
            kept_.push_back(std::move(list));
            ++made_;
        }
    }

    std::size_t kept()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_.size();
    }

    // Lists made so far (prepared or taken new).
    std::size_t made() const { return made_.load(); }

private:
    std::mutex mutex_;
    std::vector<QList<UiTimeTag>> kept_;
    std::atomic<std::size_t> made_{0};
};

// The display share of a capture: each pass is thinned to the budget, every
// shown tag carries the count of stream tags left out since the previous
// shown one, and the gathered tags go to `post` as one batch at the end of a
// pass once there are `batchTags` of them or 50 ms have passed. A batch's
// storage holds a pass more than a batch, so that it never grows, and comes
// from the DisplayBatchStorage. While kMaxDisplayBatchesInFlight batches wait
// for the GUI thread, a pass shows nothing and counts as left out. Used on
// the capture task's thread only.
class DisplayShare {
public:
    using Clock = DisplayBudget::Clock;
    static constexpr auto kPostInterval = std::chrono::milliseconds(50);

    // Lists of at most this many tags are all made when the share is, one
    // for every batch the capture can have at once (DisplayBatchStorage::kKeep).
    static constexpr int kPreparedStorageTags = 1 << 18;

    DisplayShare(int maxTagsPerSecond, int batchTags, Clock::time_point start)
        : budget_(maxTagsPerSecond, start), batchTags_(batchTags), lastPost_(start)
    {
        if (storageTags() <= kPreparedStorageTags)
            storage_->prepare(DisplayBatchStorage::kKeep, storageTags());
        pending_ = storage_->take(storageTags());
    }

    // Batches posted and not yet run on the GUI thread: the posted job
    // decrements it.
    const std::shared_ptr<std::atomic<int>>& inFlight() const { return inFlight_; }

    // Where the GUI thread hands a batch's storage back once it has run it.
    const std::shared_ptr<DisplayBatchStorage>& storage() const { return storage_; }

    // Stream tags that never reach `offer` (dropped by the reader).
    void leaveOut(uint64_t n) { leftOut_ += n; }

    // Offers a pass of n tags (anything with `channel` and `time_ps`);
    // `post(QList<UiTimeTag> batch, int inFlightNow)` hands a batch on.
    template <typename Tag, typename Post>
    void offer(const Tag* tags, std::size_t n, Clock::time_point now, Post&& post)
    {
        if (inFlight_->load() >= kMaxDisplayBatchesInFlight) {
            leftOut_ += n;
            return;
        }
        std::size_t next = 0;  // first tag of the pass not yet shown or counted
        budget_.select(n, now, [&](std::size_t i) {
            leftOut_ += i - next;
            next = i + 1;
            pending_.push_back(UiTimeTag{tags[i].channel, tags[i].time_ps, saturatedLeftOutCount(leftOut_)});
            leftOut_ = 0;
        });
        leftOut_ += n - next;
        if (!pending_.isEmpty() && (pending_.size() >= batchTags_ || now - lastPost_ >= kPostInterval)) {
            QList<UiTimeTag> batch = std::move(pending_);
            pending_ = storage_->take(storageTags());
            const int posted = inFlight_->fetch_add(1) + 1;
            post(std::move(batch), posted);
            lastPost_ = now;
        }
    }

private:
    // Room for a batch short of full plus a whole pass of the capture loop
    // (which takes at most `batchTags` tags): a batch then never grows.
    int storageTags() const { return batchTags_ > (1 << 29) ? batchTags_ : 2 * batchTags_; }

    DisplayBudget budget_;
    int batchTags_;
    Clock::time_point lastPost_;
    QList<UiTimeTag> pending_;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DisplayBatchStorage> storage_ = std::make_shared<DisplayBatchStorage>();
    uint64_t leftOut_ = 0;  // stream tags left out since the last shown tag
};

// Lets `reader` start before the instrument's stream does: its reads wait
// until `started` is set (each call a 1 ms wait and a time-out until then)
// and then read the stream from its first byte, through the byte source it
// had (a test's) or the device's stream read. Its thread and its storage
// are thus made while nothing piles up in the instrument, and the first
// read follows the start at once. `started` must outlive the reader's
// thread.
inline void readOnceStarted(qarn::timing::TagStreamReader& reader, const std::atomic<bool>& started)
{
    zr_device* const handle = reader.device ? reader.device->handle : nullptr;
    reader.byte_source = [inner = std::move(reader.byte_source), handle, &started](
                             uint8_t* buffer, std::size_t capacity, std::size_t& count, uint32_t timeoutMs,
                             std::string& detail) -> zr_status {
        if (!started.load()) {
            count = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return ZR_TIMEOUT;
        }
        if (inner)
            return inner(buffer, capacity, count, timeoutMs, detail);
        const zr_status status = zr_read_stream_bytes(handle, buffer, capacity, &count, timeoutMs);
        if (status != ZR_OK && status != ZR_TIMEOUT)
            detail = zr_last_error(handle);
        return status;
    };
}

// Test equipment of the capture task, set before a capture starts; read on
// the task's pool thread. Empty: nothing happens.
struct CaptureTestSeams {
    // After the reader is made, before the stream starts, with the header
    // the reader will decode by (a byte source failing on cue, or one that
    // keeps a copy of the bytes).
    std::function<void(qarn::timing::TagStreamReader&, const qarn::timing::StreamFileHeader&)> beforeReaderStart;
    // At the top of every pass of the loop, before it takes tags.
    std::function<void()> beforePass;
    // Before the display share of every pass: false leaves the whole pass
    // out of the display, as a GUI thread that falls behind does.
    std::function<bool()> displaysPass;
    // After every display batch posted, with the batches then in flight.
    std::function<void(int inFlight)> displayPosted;
    // On the recording writer's thread before each entry (a slow disk).
    std::function<void()> beforeWriterEntry;
};

}  // namespace qarn::zandrel::gui
