// Capture of an instrument's stream into a stream capture file, on the
// client layer: the calling thread reads raw stream bytes for a set time and
// hands them, in chunks, through a bounded queue to one writer thread that
// appends them to the file unchanged. Used by the verification programs.
#pragma once

#include <qarn/timing/capture_queue.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

namespace qarn::timing {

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

  // Every chunk is flushed to the file as it is written, so a failure
  // leaves the file holding every chunk before the one that failed.
  CaptureQueue queue(chunk_size, std::max<size_t>(queue_chunks, 2));
  uint64_t payload = 0;
  queue.start_writer(file, payload);
  bool started = false;
  try {
    CaptureQueue::Chunk chunk = queue.take_free_chunk();
    detail::check(zr_start_stream_mode(handle, static_cast<int32_t>(mode), tdl_index), "start_stream(mode)", handle);
    started = true;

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
      queue.enqueue_chunk(std::move(chunk));
      chunk = queue.take_free_chunk();
    }

    detail::check(zr_stop_stream_mode(handle, 1), "stop_stream_any", handle);
    started = false;
  } catch (...) {
    if (started) zr_stop_stream_mode(handle, 0);
    queue.stop_and_join();
    throw;
  }
  queue.stop_and_join();
  queue.rethrow_writer_error();
  return payload;
}

}  // namespace qarn::timing
