// The input layout of the decoder fuzz targets, which share their seeds: a
// selector byte (bits 0-1 the format: raw64 "ps", raw64 "raw_cf", delta32 or
// packed delta; bit 2 internal mode; bit 3 the raw64 layout name in
// capitals; higher bits left to each target), the packed-delta width,
// quantum (2 bytes) and channel mask, a count of piece sizes and those sizes,
// then the stream bytes.
#pragma once

#include "fuzz_common.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzz {

struct DecoderInput {
  uint8_t selector = 0;
  qarn::timing::StreamFileHeader header;
  size_t n_sizes = 1;
  uint8_t sizes[8] = {};
  const uint8_t* stream = nullptr;
  size_t length = 0;
};

inline DecoderInput read_decoder_input(const uint8_t* data, size_t size) {
  using qarn::timing::Format;
  Bytes in(data, size);
  DecoderInput d;
  d.selector = in.u8();
  auto& h = d.header;
  switch (d.selector & 3u) {
    case 0: h.format = Format::raw64; h.raw64_tag_format = "ps"; break;
    case 1: h.format = Format::raw64; h.raw64_tag_format = (d.selector & 8u) ? "RAW_CF" : "raw_cf"; break;
    case 2: h.format = Format::delta32; break;
    default: h.format = Format::packed_delta; break;
  }
  h.mode = (d.selector & 4u) ? qarn::timing::Mode::internal : qarn::timing::Mode::external;
  h.delta_bits = in.u8();
  h.quantum_ps = in.u16();
  h.channel_mask = static_cast<uint8_t>(in.u8() & 15u);
  d.n_sizes = 1 + in.u8() % 8u;
  for (size_t i = 0; i < d.n_sizes; ++i) d.sizes[i] = in.u8();
  d.stream = in.rest();
  d.length = in.left();
  return d;
}

// Calls `call(bytes, n)` for the stream in the input's pieces, taken
// cyclically: a size code of 0 is a call without bytes (and the next piece
// one byte), codes from 0xC0 stand for multiples of 256.
template <typename Call>
void feed_in_pieces(const DecoderInput& d, Call&& call) {
  size_t pos = 0;
  for (size_t k = 0; pos < d.length; ++k) {
    const uint8_t code = d.sizes[k % d.n_sizes];
    size_t n = code < 0xC0 ? code : size_t{code - 0xBFu} * 256;
    if (n == 0) {
      call(nullptr, 0);
      n = 1;  // every round of sizes moves on
    }
    n = std::min(n, d.length - pos);
    call(d.stream + pos, n);
    pos += n;
  }
}

}  // namespace fuzz
