// Helpers of the simulator tests: frames, exchanges on a manual clock, and
// the comparison of decoded tags with the instrument's ground truth.
#pragma once

#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace simtest {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::Link;
using Frame = std::array<uint8_t, 9>;

inline constexpr int64_t kMs = 1000000000;  // instrument ps per (model) millisecond
inline constexpr int64_t kP = 3333ll << 32;

inline Frame frame(uint8_t code, std::initializer_list<uint8_t> payload = {}) {
  Frame f{};
  f[0] = code;
  size_t i = 9 - payload.size();
  for (uint8_t b : payload) f[i++] = b;
  return f;
}

inline Frame frame32(uint8_t code, uint32_t v) {
  return frame(code, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v)});
}

inline uint32_t value32(const std::vector<uint8_t>& reply, size_t at = 5) {
  return (uint32_t{reply[at]} << 24) | (uint32_t{reply[at + 1]} << 16) | (uint32_t{reply[at + 2]} << 8) | reply[at + 3];
}

// A quiet instrument on a manual clock: no input signals unless the test
// sets them, truth recording on.
inline InstrumentConfig quiet_config() {
  InstrumentConfig c;
  c.manual_clock = true;
  for (auto& s : c.inputs) s = {};
  c.pairs.clear();
  c.truth_capacity = 8u << 20;
  return c;
}

inline std::vector<uint8_t> drain(Instrument& in, Link link) {
  std::vector<uint8_t> out(in.host_available(link));
  out.resize(in.host_read(link, out.data(), out.size(), 0));
  return out;
}

inline void send(Instrument& in, Link link, const Frame& f) { in.host_write(link, f.data(), f.size()); }

// One command and whatever the instrument sent back within `wait_ps`.
inline std::vector<uint8_t> exchange(Instrument& in, Link link, const Frame& f, int64_t wait_ps = kMs) {
  drain(in, link);
  send(in, link, f);
  in.advance_clock(wait_ps);
  return drain(in, link);
}

// Starts a tag stream in the given interface format, as a serial handle
// does: commands and replies on the serial link, the stream on the FIFO
// (usb) or the serial link (uart).
inline void start_stream(Instrument& in, uint8_t interface_byte, uint8_t mask = 0x0F) {
  in.set_fifo_stream_open(true);
  exchange(in, Link::uart, frame(0x15, {interface_byte}));
  send(in, Link::uart, frame(0x12, {mask}));
}

inline std::vector<qarn::timing::TimeTag> decode(qarn::timing::StreamDecoder& decoder, const std::vector<uint8_t>& bytes,
                                                 std::mt19937_64& rng, size_t max_piece = 4096) {
  std::vector<qarn::timing::TimeTag> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t n = std::min<size_t>(1 + rng() % max_piece, bytes.size() - pos);
    auto tags = decoder.feed(bytes.data() + pos, n);
    out.insert(out.end(), tags.begin(), tags.end());
    pos += n;
  }
  auto tail = decoder.feed(nullptr, 0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Decoded tags are the truth shifted by one constant (the decoder places
// the first time within the instrument's clock period); `period` > 0
// requires that shift to be a whole number of periods.
inline void expect_truth(const std::vector<qarn::timing::TimeTag>& decoded,
                         const std::vector<qarn::sim::TruthTag>& truth, int64_t period) {
  ASSERT_EQ(decoded.size(), truth.size());
  ASSERT_FALSE(truth.empty());
  const int64_t shift = decoded[0].time_ps - truth[0].time_ps;
  if (period > 0) {
    EXPECT_EQ(shift % period, 0) << "shift " << shift;
  }
  size_t bad = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (decoded[i].channel != truth[i].channel || decoded[i].time_ps - shift != truth[i].time_ps) {
      if (++bad <= 5)
        ADD_FAILURE() << "tag " << i << ": decoded (" << int(decoded[i].channel) << ", " << decoded[i].time_ps
                      << ") truth (" << int(truth[i].channel) << ", " << truth[i].time_ps << ")";
    }
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace simtest
