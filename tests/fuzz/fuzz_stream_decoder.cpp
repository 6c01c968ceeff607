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
#include "fuzz_decoder_input.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <cstdlib>
#include <vector>

namespace {

using qarn::timing::Format;
using qarn::timing::StreamDecoder;
using qarn::timing::StreamFileHeader;
using qarn::timing::TimeTag;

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
  const fuzz::DecoderInput input = fuzz::read_decoder_input(data, size);
  const StreamFileHeader& h = input.header;
  const uint8_t* stream = input.stream;
  const size_t length = input.length;

  // The whole stream in one call.
  StreamDecoder whole(h);
  std::vector<TimeTag> one;
  append(one, whole, whole.feed(stream, length));
  append(one, whole, whole.feed(nullptr, 0));

  // The same bytes in pieces.
  StreamDecoder split(h);
  std::vector<TimeTag> pieces;
  fuzz::feed_in_pieces(input, [&](const uint8_t* p, size_t n) { append(pieces, split, split.feed(p, n)); });
  append(pieces, split, split.feed(nullptr, 0));

  if (h.format != Format::packed_delta) {
    if (one != pieces) std::abort();
    if (whole.buffer != split.buffer) std::abort();
  }
  return 0;
}
