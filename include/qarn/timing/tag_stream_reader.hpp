// Background reader of a running instrument stream: one thread per reader
// reads raw stream bytes from an open device with short time-outs, decodes
// them into time tags and appends them to a bounded queue from which other
// threads take them. When the consumers fall behind, the oldest tags are
// dropped and counted, so the instrument is always read and never stalls.
// An error of the thread is stored and rethrown to the thread that stops the
// reader.
//
// Taking tags out: take() or take_each() hand out up to the wanted number of
// tags from the front of `queue` and the stored `error` under one lock; the
// caller rethrows that error, if it holds one, after the lock is released.
// `dropped` and `running` are read without the lock.
#pragma once

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qarn::timing {

namespace detail {

// Storage blocks of the reader's queue, kept for reuse. The queue's blocks
// are made on the reader thread and freed on the thread that takes the tags,
// hundreds of thousands a second at the full link; kept here up to `kKeep`
// blocks, they never go back to the allocator, whose arenas would otherwise
// fragment under that traffic. Blocks of another size pass through. With
// `reserve`, the blocks for a backlog are made at once, so that the queue's
// storage does not grow while the stream runs.
class QueueBlockPool {
 public:
  static constexpr size_t kKeep = 32768;

  QueueBlockPool() = default;
  QueueBlockPool(const QueueBlockPool&) = delete;
  QueueBlockPool& operator=(const QueueBlockPool&) = delete;
  ~QueueBlockPool() {
    for (void* p : free_) ::operator delete(p);
  }

  void* take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (block_bytes_ == 0) {
        block_bytes_ = bytes;
        make_reserve_locked();
      }
      if (bytes == block_bytes_ && !free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
      if (bytes == block_bytes_) ++made_;
    }
    return ::operator new(bytes);
  }

  // Makes blocks now until those made so far hold `bytes` of tags, at most
  // `kKeep` blocks (before the queue's first block, once its size is known).
  // Throws std::bad_alloc, with the blocks made until then kept.
  void reserve(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    reserve_bytes_ = std::max(reserve_bytes_, bytes);
    make_reserve_locked();
  }

  // Blocks made so far, and blocks kept for reuse now.
  size_t made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  size_t kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

  void give(void* p, size_t bytes) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes == block_bytes_ && free_.size() < kKeep) {
        try {
          free_.push_back(p);
          return;
        } catch (...) {
        }
      }
    }
    ::operator delete(p);
  }

 private:
  void make_reserve_locked() {
    if (block_bytes_ == 0) return;
    const size_t want = std::min(kKeep, (reserve_bytes_ + block_bytes_ - 1) / block_bytes_);
    if (made_ >= want) return;
    free_.reserve(free_.size() + (want - made_));
    while (made_ < want) {
      free_.push_back(::operator new(block_bytes_));
      ++made_;
    }
  }

  std::mutex mutex_;
  size_t block_bytes_ = 0;  // the size first asked for: the queue's blocks
  size_t made_ = 0;
  size_t reserve_bytes_ = 0;
  std::vector<void*> free_;
};

// The queue's allocator: every copy shares one pool. A move copies, so that
// a moved-from queue still frees into a pool.
template <class T>
struct QueueAllocator {
  using value_type = T;

  QueueAllocator() : pool(std::make_shared<QueueBlockPool>()) {}
  QueueAllocator(const QueueAllocator&) noexcept = default;
  QueueAllocator& operator=(const QueueAllocator&) noexcept = default;
  template <class U>
  QueueAllocator(const QueueAllocator<U>& other) noexcept : pool(other.pool) {}

  // The queue's blocks of tags come from the pool; its map of block
  // pointers does not.
  T* allocate(size_t n) {
    if constexpr (std::is_same_v<T, TimeTag>) return static_cast<T*>(pool->take(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if constexpr (std::is_same_v<T, TimeTag>) {
      pool->give(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const QueueAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  std::shared_ptr<QueueBlockPool> pool;
};

}  // namespace detail

class TagStreamReader {
 public:
  // Time-out of every read of the reader thread: a stop takes effect within
  // one time-out plus one decoding pass.
  static constexpr uint32_t kReadTimeoutMs = 20;
  static constexpr uint64_t kDefaultQueueLimit = 8388608;
  static constexpr size_t kMinQueueLimit = 1024;
  static constexpr size_t kMinReadBytes = 4096;
  // Bytes of a read decoded at a time (see `run`).
  static constexpr size_t kDecodeSliceBytes = 65536;

  // Where the reader thread takes its bytes from, when set before `start`:
  // reads at most `capacity` bytes into `buffer` within `timeout_ms`, stores
  // their number in `count` and returns a zr_status; a failure's text goes
  // to `detail`. Unset, the thread calls zr_read_stream_bytes on
  // `device->handle` and takes the detail from zr_last_error. The library's
  // own tag stream reads below its exported functions this way.
  using ByteSource = std::function<zr_status(uint8_t* buffer, size_t capacity, size_t& count, uint32_t timeout_ms,
                                             std::string& detail)>;

  // The device must outlive the reader thread. Nothing is started.
  explicit TagStreamReader(Device* reader_device) : device(reader_device) {}

  // Stops like stop() but swallows every error, the stored one included.
  // The device is not touched.
  ~TagStreamReader() {
    stop_requested.store(true);
    try {
      if (thread.joinable()) thread.join();
    } catch (...) {
    }
    running.store(false);
  }

  TagStreamReader(const TagStreamReader&) = delete;
  TagStreamReader& operator=(const TagStreamReader&) = delete;

  // Makes the storage for a queue of `limit` tags, or for as much of it as
  // the pool keeps, rather than while the stream runs. start() does this
  // too; a caller whose instrument streams before start() calls it first:
  // the allocator writes each block's header as it makes it, so the 16 MiB
  // the pool keeps for the default limit are faulted in here, which takes a
  // busy machine tens to hundreds of milliseconds while the stream piles up
  // in the instrument. Repeating it costs nothing.
  void reserve_queue(uint64_t limit) {
    const uint64_t tags = std::max<uint64_t>(kMinQueueLimit, limit);
    queue.get_allocator().pool->reserve(static_cast<size_t>(std::min<uint64_t>(tags, SIZE_MAX / sizeof(TimeTag))) *
                                        sizeof(TimeTag));
  }

  // Makes the thread's read buffer for reads of `read_bytes` and its decode
  // space now, pages written, rather than when the thread starts: a caller
  // whose instrument streams before start() calls it first (2 MiB and more
  // of fresh memory take a busy machine tens of milliseconds while the
  // stream piles up in the instrument). Not while the thread runs.
  // Repeating it costs nothing.
  void reserve_buffers(size_t read_bytes) {
    const size_t chunk = std::max(kMinReadBytes, read_bytes);
    if (read_buffer_.size() != chunk) {
      read_buffer_.clear();
      read_buffer_.shrink_to_fit();
      read_buffer_.resize(chunk);
    }
    // Room for a tag per byte of a slice: the densest stream, packed deltas
    // of 8 bits, takes 11 bits a tag. Sized by each read, it would grow in
    // steps for as long as reads keep getting fuller, as they do while the
    // host catches up on a backlog.
    const size_t slice = std::min(chunk, kDecodeSliceBytes);
    if (decoded_.capacity() < slice) {
      decoded_.resize(slice);
      decoded_.clear();
    }
  }

  // (Re)starts the reader thread for a stream described by `header`. A
  // previous run is stopped first, and an error it stored is rethrown here
  // instead of starting: make a new reader for every stream. The header is
  // copied into the thread.
  void start(const StreamFileHeader& header, size_t read_bytes, size_t limit) {
    stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.clear();
      error = nullptr;
    }
    queue_limit = std::max<uint64_t>(kMinQueueLimit, limit);
    reserve_queue(queue_limit);
    reserve_buffers(read_bytes);
    dropped.store(0);
    stream_breaks.store(0);
    break_skipped_bytes.store(0);
    last_break_after_ps.store(0);
    stop_requested.store(false);
    running.store(true);
    thread = std::thread(&TagStreamReader::run, this, header, std::max(kMinReadBytes, read_bytes));
  }

  // The thread body; only `start` calls it.
  void run(StreamFileHeader header, size_t chunk_bytes) {
    try {
      StreamDecoder decoder(header);
      // A read is decoded and queued a slice at a time, so the decoded tags
      // of one slice are all that is held here. Both were made by start()
      // or, before the stream started, by reserve_buffers().
      reserve_buffers(chunk_bytes);
      std::vector<uint8_t>& buffer = read_buffer_;
      std::vector<TimeTag>& tags = decoded_;
      const size_t slice_bytes = std::min(chunk_bytes, kDecodeSliceBytes);
      tags.clear();
      std::string source_detail;
      const auto publish_breaks = [&] {
        if (decoder.stream_breaks != stream_breaks.load(std::memory_order_relaxed)) {
          // The time first: a reader that sees the new count sees its place.
          last_break_after_ps.store(decoder.last_break_after_ps);
          break_skipped_bytes.store(decoder.break_skipped_bytes);
          stream_breaks.store(decoder.stream_breaks);
        } else if (decoder.break_skipped_bytes != break_skipped_bytes.load(std::memory_order_relaxed)) {
          break_skipped_bytes.store(decoder.break_skipped_bytes);
        }
      };
      while (!stop_requested.load()) {
        size_t count = 0;
        zr_status status;
        if (byte_source) {
          status = byte_source(buffer.data(), buffer.size(), count, kReadTimeoutMs, source_detail);
        } else {
          status = zr_read_stream_bytes(device->handle, buffer.data(), buffer.size(), &count, kReadTimeoutMs);
        }
        if (status == ZR_TIMEOUT || (status == ZR_OK && count == 0)) continue;
        if (status != ZR_OK) {
          detail::throw_status(status, "read_stream_bytes",
                               byte_source ? source_detail.c_str() : zr_last_error(device->handle));
        }
        for (size_t at = 0; at < count; at += slice_bytes) {
          tags.clear();
          decoder.feed_into(buffer.data() + at, std::min(slice_bytes, count - at), tags);
          // A break is published before the tags decoded after it: whoever
          // takes those tags from the queue already sees the break and its
          // place.
          publish_breaks();
          if (!tags.empty()) push(tags);
        }
      }
    } catch (...) {
      try {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::current_exception();
      } catch (...) {
        // The lock itself failed: the error cannot be stored, but the
        // thread still ends without taking the process down.
      }
    }
    running.store(false);
  }

  // Asks the thread to end, joins it and rethrows the error it stored. The
  // error stays stored: a second stop rethrows it again. Returns at once on
  // a reader that was never started.
  void stop() {
    stop_requested.store(true);
    if (thread.joinable()) thread.join();
    running.store(false);
    std::exception_ptr stored;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stored = error;
    }
    if (stored) std::rethrow_exception(stored);
  }

  // Removes up to `n` of the oldest queued tags and calls `each(tag)` on
  // every one in queue order, under the lock: `each` must not touch the
  // reader. With `error` given, copies the stored error there under the same
  // lock. Returns the number removed.
  template <class Each>
  size_t take_each(size_t n, Each&& each, std::exception_ptr* error = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    if (error) *error = this->error;
    const size_t taken = std::min(n, queue.size());
    const auto end = queue.begin() + static_cast<std::ptrdiff_t>(taken);
    for (auto it = queue.begin(); it != end; ++it) each(*it);
    queue.erase(queue.begin(), end);
    return taken;
  }

  // Moves up to `n` of the oldest queued tags to the end of `out`, like
  // take_each.
  size_t take(size_t n, std::vector<TimeTag>& out, std::exception_ptr* error = nullptr) {
    return take_each(n, [&out](const TimeTag& tag) { out.push_back(tag); }, error);
  }

  Device* device;
  std::thread thread;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> dropped{0};  // tags removed over the limit since start
  // Breaks the decoder found in the stream since start (StreamDecoder::
  // stream_breaks): stream bytes lost before they reached the host. Updated
  // after each read's bytes are decoded and queued; the tags before a break
  // are queued before its count shows.
  std::atomic<uint64_t> stream_breaks{0};
  std::atomic<uint64_t> break_skipped_bytes{0};  // discarded re-finding the lock after breaks
  std::atomic<int64_t> last_break_after_ps{0};   // newest decoded time before the latest break
  std::mutex mutex;                  // guards queue and error
  std::deque<TimeTag, detail::QueueAllocator<TimeTag>> queue;  // oldest first
  uint64_t queue_limit = kDefaultQueueLimit;
  std::exception_ptr error;
  ByteSource byte_source;

 private:
  // The thread's read buffer and decoded slice (reserve_buffers).
  std::vector<uint8_t> read_buffer_;
  std::vector<TimeTag> decoded_;

  // One decoded batch under one lock. On overflow the oldest tags go first,
  // before the new ones are added, so the queue never holds more than its
  // limit (nor more storage than `start` made for it).
  void push(const std::vector<TimeTag>& tags) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t total = queue.size() + tags.size();
    uint64_t skipped = 0;  // of the new tags, dropped before they are queued
    if (total > queue_limit) {
      const uint64_t excess = total - queue_limit;
      const uint64_t from_queue = std::min<uint64_t>(excess, queue.size());
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(from_queue));
      skipped = excess - from_queue;
      dropped.fetch_add(excess);
    }
    queue.insert(queue.end(), tags.begin() + static_cast<std::ptrdiff_t>(skipped), tags.end());
  }
};

}  // namespace qarn::timing
