// Capture of an instrument's stream into a stream capture file, on the
// client layer: the calling thread reads raw stream bytes for a set time and
// hands them, in chunks, through a bounded queue to one writer thread that
// appends them to the file unchanged. Used by the verification programs.
#pragma once

#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::timing {

namespace detail {

// Chunks travel between the reading thread and the writer under one mutex:
// `full` in arrival order towards the file, `free` back for reuse. A chunk
// is in exactly one place at a time (the reader's hand, `full`, the
// writer's hand, `free`).
struct StreamCaptureQueue {
  using Chunk = std::vector<uint8_t>;

  std::mutex mutex;
  std::condition_variable data_ready;   // the writer waits for full chunks
  std::condition_variable space_ready;  // the reader waits for room
  std::deque<Chunk> full;
  std::deque<Chunk> free;
  bool stop = false;
  std::exception_ptr error;

  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    data_ready.notify_all();
    space_ready.notify_all();
  }
};

inline void restore_chunk_size(StreamCaptureQueue::Chunk& chunk, size_t size) {
  if (chunk.size() != size) chunk.resize(size, 0);
}

// The writer thread: writes every full chunk in order, closes the file when
// the reader says no more will come. A failure is stored for the reader and
// stops the queue. The final close is part of the writing: a flush that
// fails there is a failure of the capture, not a silent truncation.
inline void stream_capture_writer(StreamCaptureQueue& q, StreamFileWriter& file, uint64_t& payload,
                                  size_t chunk_size) noexcept {
  try {
    for (;;) {
      StreamCaptureQueue::Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.data_ready.wait(lock, [&] { return q.stop || !q.full.empty(); });
        if (q.full.empty()) break;
        chunk = std::move(q.full.front());
        q.full.pop_front();
      }
      q.space_ready.notify_one();
      file.write(chunk.data(), chunk.size());
      payload += chunk.size();
      restore_chunk_size(chunk, chunk_size);
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.stop) q.free.push_back(std::move(chunk));
      }
      q.space_ready.notify_one();
    }
    file.close();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.error = std::current_exception();
      q.stop = true;
    }
    q.space_ready.notify_all();
    q.data_ready.notify_all();
  }
}

inline StreamCaptureQueue::Chunk take_capture_chunk(StreamCaptureQueue& q, size_t chunk_size) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.free.empty()) {
      StreamCaptureQueue::Chunk chunk = std::move(q.free.front());
      q.free.pop_front();
      restore_chunk_size(chunk, chunk_size);
      return chunk;
    }
  }
  return StreamCaptureQueue::Chunk(chunk_size, 0);
}

}  // namespace detail

// Configures the stream (channel mask, packed-delta profile for that format,
// interface, internal source frequency in internal mode), writes the file's
// header, starts the stream, reads for `duration_s` seconds and stops the
// stream (acknowledged). Returns the payload bytes written (header not
// counted). Chunks are max(chunk_bytes, 4096) bytes; at most
// max(queue_chunks, 2) full chunks wait for the writer. Throws Error with
// the failing operation's name; from the file's creation on, a failure
// leaves the file with its header and every chunk written. A duration of
// zero or less (or NaN) reads nothing; an infinite one is refused.
inline uint64_t Device::stream_to_file_for(const std::string& path, double duration_s, Mode mode, Format format,
                                           uint8_t channel_mask, uint8_t tdl_index, double source_hz,
                                           uint8_t delta_bits, uint16_t quantum_ps, Transport transport,
                                           size_t chunk_bytes, size_t queue_chunks) {
  if (std::isinf(duration_s)) throw Error("stream_to_file_for: duration must be finite", ZR_INVALID_ARGUMENT);
  const size_t chunk_size = std::max<size_t>(chunk_bytes, 4096);
  detail::check(zr_set_stream_channel_mask(handle, channel_mask), "set_stream_channels", handle);
  uint8_t applied_bits = 16;
  uint16_t applied_quantum = 8;
  if (format == Format::packed_delta) {
    detail::check(zr_set_packed_delta_config(handle, delta_bits, quantum_ps, &applied_bits, &applied_quantum),
                  "set_packed_delta_config", handle);
  }
  detail::check(zr_set_stream_interface(handle, static_cast<zr_stream_transport>(transport),
                                        static_cast<zr_stream_format>(format)),
                "set_stream_interface", handle);
  if (mode == Mode::internal) {
    uint32_t divider = 0;
    detail::check(zr_set_calibration_freq(handle, source_hz, &divider), "set_calibration_freq", handle);
  }

  StreamFileHeader header;
  header.format = format;
  header.mode = mode;
  header.transport = transport;
  header.channel_mask = static_cast<uint8_t>(channel_mask & 15);
  header.tdl_index = tdl_index;
  header.delta_bits = format == Format::packed_delta ? applied_bits : delta_bits;
  header.quantum_ps = format == Format::packed_delta ? applied_quantum : quantum_ps;
  header.raw64_tag_format = (format == Format::raw64 && mode == Mode::internal) ? "raw_cf" : "ps";

  StreamFileWriter file;
  file.open(path, header);

  detail::StreamCaptureQueue q;
  uint64_t payload = 0;
  std::thread writer(detail::stream_capture_writer, std::ref(q), std::ref(file), std::ref(payload), chunk_size);
  bool started = false;
  try {
    detail::StreamCaptureQueue::Chunk chunk = detail::take_capture_chunk(q, chunk_size);
    detail::check(zr_start_stream_mode(handle, static_cast<int32_t>(mode), tdl_index), "start_stream(mode)", handle);
    started = true;

    const size_t capacity = std::max<size_t>(queue_chunks, 2);
    using clock = std::chrono::steady_clock;
    auto now_ns = [] {
      return static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
    };
    const double deadline = now_ns() + duration_s * 1e9;
    while (deadline > now_ns()) {
      size_t got = 0;
      const zr_status st = zr_read_stream_bytes(handle, chunk.data(), chunk_size, &got, 20);
      if (st == ZR_TIMEOUT || (st == ZR_OK && got == 0)) continue;
      if (st != ZR_OK) detail::check(st, "read_stream_bytes", handle);
      chunk.resize(got);
      {
        std::unique_lock<std::mutex> lock(q.mutex);
        for (;;) {
          if (q.error) std::rethrow_exception(q.error);
          if (q.stop) throw Error("stream_to_file_for: writer stopped", ZR_IO_ERROR);
          if (q.full.size() < capacity) break;
          q.space_ready.wait(lock);
        }
        q.full.push_back(std::move(chunk));
      }
      q.data_ready.notify_one();
      chunk = detail::take_capture_chunk(q, chunk_size);
    }

    detail::check(zr_stop_stream_mode(handle, 1), "stop_stream_any", handle);
    started = false;
  } catch (...) {
    if (started) zr_stop_stream_mode(handle, 0);
    q.stop_all();
    writer.join();
    throw;
  }
  q.stop_all();
  writer.join();
  if (q.error) std::rethrow_exception(q.error);
  return payload;
}

}  // namespace qarn::timing
