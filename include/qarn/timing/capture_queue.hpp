// The bounded hand-over between the reading thread of a capture to file and
// its writer thread. The reading thread queues byte chunks and waits for the
// disk only while the queue is full; the writer thread appends them to the
// open stream capture file in order and hands the emptied chunks back for
// reuse, so a capture in steady state circulates a fixed set of buffers. A
// failure of the writer thread is stored and reaches the reading thread at
// its next hand-over or when it stops the queue.
//
// Each chunk is flushed to the file before it counts as written, so the
// payload count the writer keeps is what reached the disk, also after a
// failure. The library's capture and the client layer's stream_to_file_for
// both run on this queue.
#pragma once

#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::timing {

class CaptureQueue {
 public:
  using Chunk = std::vector<uint8_t>;

  // `queue_chunks`: filled chunks that may wait before the reading thread
  // blocks (at least 1 is used).
  CaptureQueue(size_t chunk_bytes, size_t queue_chunks)
      : chunk_bytes_(chunk_bytes), queue_chunks_(queue_chunks < 1 ? 1 : queue_chunks) {}
  // Stops and joins a writer still running; its error, if any, is dropped.
  ~CaptureQueue() { stop_and_join(); }
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;

  // Reading thread. Waits while `queue_chunks` chunks are waiting; rethrows
  // the writer's stored failure (it stays stored), and throws ZR_IO_ERROR
  // "capture writer stopped" after the queue was stopped without one.
  void enqueue_chunk(Chunk chunk) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      space_ready_.wait(lock, [this] { return stop_ || error_ || filled_.size() < queue_chunks_; });
      if (error_) std::rethrow_exception(error_);
      if (stop_) throw Error("capture writer stopped", ZR_IO_ERROR);
      filled_.push_back(std::move(chunk));
    }
    data_ready_.notify_one();
  }

  // Reading thread: a chunk of exactly `chunk_bytes` bytes, reused from the
  // written ones when one is free (grown bytes are zero).
  Chunk take_free_chunk() {
    Chunk chunk;
    bool reused = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        chunk = std::move(free_.front());
        free_.pop_front();
        reused = true;
      }
    }
    if (reused) {
      chunk.resize(chunk_bytes_);
      return chunk;
    }
    return Chunk(chunk_bytes_);
  }

  // Starts the writer thread, once, after `file` has been opened. The thread
  // alone uses `file` and `payload_bytes` until it is joined. Each chunk is
  // written through to the file before its length is added to
  // `payload_bytes`; after a failure that count is what the file holds. When
  // the queue is stopped the thread writes every chunk still waiting and
  // then closes the file; a close that fails is a failure like a failed
  // write.
  void start_writer(StreamFileWriter& file, uint64_t& payload_bytes) {
    writer_ = std::thread(&CaptureQueue::writer_main, this, std::ref(file), std::ref(payload_bytes));
  }

  // Reading thread, once at the end or on failure: stops the queue and joins
  // the writer. Waiting chunks are still written unless the writer failed.
  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    data_ready_.notify_all();
    space_ready_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  // After stop_and_join: rethrows the writer's failure, if it had one.
  void rethrow_writer_error() const {
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error = error_;
    }
    if (error) std::rethrow_exception(error);
  }

  // Chunks waiting to be written (for observers; takes the lock).
  size_t filled_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_.size();
  }

 private:
  // Payload bytes in the closed file at the writer's path, by its size on
  // disk; `fallback` when that cannot be known (not a regular file).
  static uint64_t payload_in_file(const StreamFileWriter& file, uint64_t fallback) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file.path, ec)) return fallback;
    const uint64_t size = std::filesystem::file_size(file.path, ec);
    if (ec) return fallback;
    const uint64_t head = file.file_bytes - file.payload_bytes;  // magic, length word, header text
    return std::min(size > head ? size - head : 0, file.payload_bytes);
  }

  void writer_main(StreamFileWriter& file, uint64_t& payload_bytes) noexcept {
    std::exception_ptr failure;
    try {
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          data_ready_.wait(lock, [this] { return stop_ || !filled_.empty(); });
          if (filled_.empty()) break;
          chunk = std::move(filled_.front());
          filled_.pop_front();
        }
        space_ready_.notify_one();
        file.write(chunk.data(), chunk.size());
        // A chunk counts once it has left the write buffer: a disk that
        // refuses buffered bytes shows here, not only at the close.
        file.file.flush();
        if (!file.file) throw Error("StreamFileWriter: payload write failed", ZR_IO_ERROR);
        payload_bytes += chunk.size();
        chunk.resize(chunk_bytes_);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // After the stop nobody takes chunks any more: this one is freed.
          if (!stop_) free_.push_back(std::move(chunk));
        }
        space_ready_.notify_one();
      }
      // Everything queued is written: the file's last buffered bytes go out
      // now, and a failure here means the file is incomplete.
      file.close();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // The file is incomplete; a regular file says how much of the refused
    // chunk still reached it.
    try {
      file.close();
    } catch (...) {
    }
    payload_bytes = payload_in_file(file, payload_bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = failure;
      stop_ = true;
    }
    data_ready_.notify_all();
    space_ready_.notify_all();
  }

  const size_t chunk_bytes_;
  const size_t queue_chunks_;
  mutable std::mutex mutex_;
  std::condition_variable data_ready_;
  std::condition_variable space_ready_;
  std::deque<Chunk> filled_;
  std::deque<Chunk> free_;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread writer_;
};

}  // namespace qarn::timing
