// Packed-delta decoding of StreamDecoder (included by stream_decoder.hpp).
#pragma once

#include <qarn/timing/stream_decoder.hpp>

#include <cstdio>
#include <cstdlib>

namespace qarn::timing {

inline void StreamDecoder::consume_packed_records(uint64_t n) {
  const uint64_t width = static_cast<uint64_t>(header.delta_bits) + 3u;
  const uint64_t bits = width * n + bit_offset;
  bit_offset = bits % 8u;
  const uint64_t bytes = std::min<uint64_t>(bits / 8u, buffer.size());
  if (bytes) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
}

inline void StreamDecoder::drop_packed_lock() {
  locked = false;
  bit_offset = 0;
  packed_last = {};
  packed_has_time = {};
  packed_overflow = {};
  sync_chunks_left = 0;
  sync_channel = 0;
  sync_value = 0;
  sync_bits = 0;
  pending_sync_time = 0;
  pending_sync_channel = -1;
}

inline void StreamDecoder::packed_debug_log(const std::string& line) const {
  if (!std::getenv("QARN_PACKED_DEBUG") || debug_lines >= 200) return;
  ++debug_lines;
  std::fprintf(stderr, "packed-decoder: %s\n", line.c_str());
}

inline PackedAlignment StreamDecoder::probe_packed_alignment(int, int) const { return {}; }

inline std::vector<TimeTag> StreamDecoder::feed_packed_delta() { return {}; }

}  // namespace qarn::timing
