// The bounded hand-over between the reading thread of a capture to file and
// its writer thread. The reading thread queues byte chunks and waits for the
// disk only while the queue is full; the writer thread appends them to the
// open stream capture file in order and hands the emptied chunks back for
// reuse, so a capture in steady state circulates a fixed set of buffers. A
// failure of the writer thread is stored and reaches the reading thread at
// its next hand-over or when it stops the queue.
#pragma once

#include <qarn/timing/stream_file.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn::timing {

class CaptureQueue {
 public:
  using Chunk = std::vector<uint8_t>;

  // `queue_chunks`: filled chunks that may wait before the reading thread
  // blocks (at least 1 is assumed; the capture passes at least 2).
  CaptureQueue(size_t chunk_bytes, size_t queue_chunks);
  // Stops and joins a writer still running; its error, if any, is dropped.
  ~CaptureQueue();
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;

  // Reading thread. Waits while `queue_chunks` chunks are waiting; rethrows
  // the writer's stored failure (it stays stored), and throws -2 "capture
  // writer stopped" after the queue was stopped without one.
  void enqueue_chunk(Chunk chunk);
  // Reading thread: a chunk of exactly `chunk_bytes` bytes, reused from the
  // written ones when one is free (grown bytes are zero).
  Chunk take_free_chunk();

  // Starts the writer thread, once, after `file` has been opened. The thread
  // alone uses `file` until it is joined. Each chunk is written through to
  // the file before its length is added to `payload_bytes`; after a failure
  // that count is what the file holds. When the queue is stopped the thread
  // writes every chunk still waiting and then closes the file; a close that
  // fails is a failure like a failed write.
  void start_writer(StreamFileWriter& file, uint64_t& payload_bytes);

  // Reading thread, once at the end or on failure: stops the queue and joins
  // the writer. Waiting chunks are still written unless the writer failed.
  void stop_and_join();
  // After stop_and_join: rethrows the writer's failure, if it had one.
  void rethrow_writer_error() const;

  // Chunks waiting to be written (for observers; takes the lock).
  size_t filled_count() const;

 private:
  void writer_main(StreamFileWriter& file, uint64_t& payload_bytes) noexcept;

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
