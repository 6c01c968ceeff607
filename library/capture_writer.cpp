// Capture queue and writer thread of the capture to file.
#include "capture_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qarn::timing {

namespace {

// Payload bytes in the closed file at the writer's path, by its size on
// disk; `fallback` when that cannot be known (not a regular file).
uint64_t payload_in_file(const StreamFileWriter& file, uint64_t fallback) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file.path, ec)) return fallback;
  const uint64_t size = std::filesystem::file_size(file.path, ec);
  if (ec) return fallback;
  const uint64_t head = file.file_bytes - file.payload_bytes;  // magic, length word, header text
  return std::min(size > head ? size - head : 0, file.payload_bytes);
}

}  // namespace

CaptureQueue::CaptureQueue(size_t chunk_bytes, size_t queue_chunks)
    : chunk_bytes_(chunk_bytes), queue_chunks_(queue_chunks < 1 ? 1 : queue_chunks) {}

CaptureQueue::~CaptureQueue() { stop_and_join(); }

void CaptureQueue::enqueue_chunk(Chunk chunk) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    space_ready_.wait(lock, [this] { return stop_ || error_ || filled_.size() < queue_chunks_; });
    if (error_) std::rethrow_exception(error_);
    if (stop_) throw Error("capture writer stopped", ZR_IO_ERROR);
    filled_.push_back(std::move(chunk));
  }
  data_ready_.notify_one();
}

CaptureQueue::Chunk CaptureQueue::take_free_chunk() {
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

void CaptureQueue::start_writer(StreamFileWriter& file, uint64_t& payload_bytes) {
  writer_ = std::thread(&CaptureQueue::writer_main, this, std::ref(file), std::ref(payload_bytes));
}

void CaptureQueue::writer_main(StreamFileWriter& file, uint64_t& payload_bytes) noexcept {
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

void CaptureQueue::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  data_ready_.notify_all();
  space_ready_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void CaptureQueue::rethrow_writer_error() const {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

size_t CaptureQueue::filled_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_.size();
}

}  // namespace qarn::timing
