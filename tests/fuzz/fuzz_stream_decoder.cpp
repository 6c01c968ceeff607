// libFuzzer target: the stream decoder fed arbitrary bytes in arbitrary
// pieces, in every format and with any header options.
//
// Input: a selector byte (format: raw64 "ps", raw64 "raw_cf", delta32 or
// packed delta; internal mode; the layout name in capitals), the packed-delta
// width, quantum (2 bytes) and channel mask, a count of piece sizes and those
// sizes, then the stream bytes. The pieces are fed cyclically; a size code of
// 0 is a call without bytes, codes from 0xC0 stand for multiples of 256.
//
// raw64 and delta32 decide every word by the bytes buffered at its position
// and carry their state across calls, so their tags and their leftover
// bytes must not depend on the pieces. Packed delta does not promise that:
// where it locks, and a drop of the lock, depend on what is buffered when it
// probes. For every format the tags must name a valid input (for packed
// delta an active one), and what stays buffered is bounded: fewer than one
// word for raw64 and delta32, a bit offset below 8 for packed delta.
#include "fuzz_common.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <cstdlib>
#include <vector>

namespace {

using qarn::timing::Format;
using qarn::timing::StreamDecoder;
using qarn::timing::StreamFileHeader;
using qarn::timing::TimeTag;

size_t piece_size(uint8_t code) { return code < 0xC0 ? code : size_t{code - 0xBFu} * 256; }

// The limit on what one decoder call may leave buffered, by format.
void check_after_call(const StreamDecoder& d, const std::vector<TimeTag>& tags) {
  switch (d.header.format) {
    case Format::raw64:
      if (d.buffer.size() >= 8) std::abort();
      break;
    case Format::delta32:
      if (d.buffer.size() >= 4) std::abort();
      break;
    case Format::packed_delta: {
      if (d.bit_offset >= 8) std::abort();
      const unsigned active = d.header.channel_mask == 0 ? 15u : (d.header.channel_mask & 15u);
      for (const TimeTag& t : tags) {
        if (!((active >> t.channel) & 1u)) std::abort();
      }
      if (d.header.delta_bits > 31 && !tags.empty()) std::abort();
      break;
    }
  }
  for (const TimeTag& t : tags) {
    if (t.channel > 3) std::abort();
  }
}

void append(std::vector<TimeTag>& all, const StreamDecoder& d, const std::vector<TimeTag>& got) {
  check_after_call(d, got);
  all.insert(all.end(), got.begin(), got.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t selector = in.u8();
  StreamFileHeader h;
  switch (selector & 3u) {
    case 0: h.format = Format::raw64; h.raw64_tag_format = "ps"; break;
    case 1: h.format = Format::raw64; h.raw64_tag_format = (selector & 8u) ? "RAW_CF" : "raw_cf"; break;
    case 2: h.format = Format::delta32; break;
    default: h.format = Format::packed_delta; break;
  }
  h.mode = (selector & 4u) ? qarn::timing::Mode::internal : qarn::timing::Mode::external;
  h.delta_bits = in.u8();
  h.quantum_ps = in.u16();
  h.channel_mask = static_cast<uint8_t>(in.u8() & 15u);
  const size_t n_sizes = 1 + in.u8() % 8u;
  uint8_t sizes[8];
  for (size_t i = 0; i < n_sizes; ++i) sizes[i] = in.u8();
  const uint8_t* stream = in.rest();
  const size_t length = in.left();

  // The whole stream in one call.
  StreamDecoder whole(h);
  std::vector<TimeTag> one;
  append(one, whole, whole.feed(stream, length));
  append(one, whole, whole.feed(nullptr, 0));

  // The same bytes in pieces.
  StreamDecoder split(h);
  std::vector<TimeTag> pieces;
  size_t pos = 0;
  for (size_t k = 0; pos < length; ++k) {
    size_t n = piece_size(sizes[k % n_sizes]);
    if (n == 0) {
      append(pieces, split, split.feed(nullptr, 0));
      n = 1;  // every round of sizes moves on
    }
    n = std::min(n, length - pos);
    append(pieces, split, split.feed(stream + pos, n));
    pos += n;
  }
  append(pieces, split, split.feed(nullptr, 0));

  if (h.format != Format::packed_delta) {
    if (one != pieces) std::abort();
    if (whole.buffer != split.buffer) std::abort();
  }
  return 0;
}
