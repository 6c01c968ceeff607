// Packed-delta round trips: random events encoded as the instrument sends
// them and fed in random pieces decode to exactly the encoded tags, for the
// standard profile and other widths.
#include "packed_test_util.hpp"

using namespace packed_test;

namespace {

// External signals: the carrying inputs each start early, then random gaps
// from picoseconds to seconds, with bursts; the stream never falls silent
// for half a period, and long runs cross many wraps of P.
std::vector<Event> external_events(std::mt19937_64& rng, unsigned carrying, size_t count) {
  std::vector<uint8_t> inputs;
  for (uint8_t ch = 0; ch < 4; ++ch)
    if ((carrying >> ch) & 1u) inputs.push_back(ch);
  std::vector<Event> out;
  int64_t t = 1 + static_cast<int64_t>(rng() % 1'000'000);
  for (const uint8_t ch : inputs) out.push_back({ch, t += static_cast<int64_t>(rng() % 5000)});
  while (out.size() < count) {
    const uint64_t r = rng() % 1000;
    if (r < 10) {  // a burst on one input
      const uint8_t ch = inputs[rng() % inputs.size()];
      for (int n = 10 + static_cast<int>(rng() % 300); n > 0 && out.size() < count; --n)
        out.push_back({ch, t += 8 + static_cast<int64_t>(rng() % 200)});
      continue;
    }
    int64_t gap;
    if (r < 700)
      gap = static_cast<int64_t>(rng() % 20'000);
    else if (r < 950)
      gap = static_cast<int64_t>(rng() % 1'000'000'000);
    else if (r < 990)
      gap = static_cast<int64_t>(rng() % 200'000'000'000);
    else
      gap = static_cast<int64_t>(rng() % 5'000'000'000'000);  // silence up to 5 s
    out.push_back({inputs[rng() % inputs.size()], t += gap});
  }
  return out;
}

// The internal calibration source: every active input fires once per period
// (below 1 s), each with its own small skew and jitter.
std::vector<Event> internal_events(std::mt19937_64& rng, unsigned active, size_t count, int64_t period) {
  std::vector<Event> out;
  int64_t skew[4];
  for (auto& s : skew) s = static_cast<int64_t>(rng() % 3000);
  for (int64_t k = 1; out.size() < count; ++k) {
    for (uint8_t ch = 0; ch < 4; ++ch)
      if ((active >> ch) & 1u) out.push_back({ch, k * period + skew[ch] + static_cast<int64_t>(rng() % 50)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  return out;
}

struct Shape {
  const char* name;
  PackedConfig cfg;
  Mode mode;
  unsigned carrying;  // external: inputs with events
  int64_t period;     // internal: period of the calibration source
  size_t count;
};

PackedConfig profile(unsigned bits, uint8_t mask, uint32_t sync_every = 1024, uint32_t max_overflow = 1,
                     uint32_t quantum = 8) {
  PackedConfig c;
  c.delta_bits = bits;
  c.channel_mask = mask;
  c.sync_every = sync_every;
  c.max_overflow_records = max_overflow;
  c.quantum_ps = quantum;
  return c;
}

}  // namespace

TEST(PackedRoundTrip, RandomEventsInRandomPieces) {
  const Shape shapes[] = {
      {"standard, four inputs", profile(16, 15), Mode::external, 15, 0, 40000},
      {"standard, two of four inputs carry", profile(16, 15, 300), Mode::external, 0b1010, 0, 30000},
      {"standard, one input", profile(16, 4, 5000), Mode::external, 0b0100, 0, 30000},
      {"standard, many overflow records", profile(16, 15, 2000, 1000), Mode::external, 15, 0, 30000},
      {"standard internal, four inputs", profile(16, 0), Mode::internal, 0, 80'000, 40000},
      {"standard internal, slow source across wraps", profile(16, 15, 64), Mode::internal, 0, 300'000'000'000, 8000},
      {"internal, inputs 0 and 3", profile(16, 9), Mode::internal, 0, 2'000'000, 20000},
      {"W 8", profile(8, 15, 64, 4), Mode::external, 15, 0, 30000},
      {"W 12 internal", profile(12, 15, 128), Mode::internal, 0, 40'000'000, 20000},
      {"W 24", profile(24, 3, 2000, 2), Mode::external, 3, 0, 30000},
      {"W 31", profile(31, 15), Mode::external, 0b0110, 0, 20000},
      {"W 1", profile(1, 3, 8), Mode::external, 3, 0, 3000},
      {"W 5, 64 ps quanta", profile(5, 15, 32, 3, 64), Mode::external, 15, 0, 10000},
      {"W 16, 16 ps quanta", profile(16, 15, 1024, 1, 16), Mode::internal, 0, 1'000'000, 20000},
  };
  std::mt19937_64 rng(20260611);
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    const unsigned active = sh.cfg.channel_mask == 0 ? 15u : sh.cfg.channel_mask;
    const auto events = sh.mode == Mode::internal ? internal_events(rng, active, sh.count, sh.period)
                                                  : external_events(rng, sh.carrying, sh.count);
    const auto bytes = qarn::sim::encode_packed_delta(events, sh.cfg);
    const auto want = expected_tags(events, sh.cfg);
    const auto header = packed_header(sh.cfg.channel_mask, sh.mode, static_cast<uint8_t>(sh.cfg.delta_bits),
                                      static_cast<uint16_t>(sh.cfg.quantum_ps));
    for (const size_t max_piece : {size_t{1} << 20, size_t{64}}) {
      SCOPED_TRACE(max_piece);
      StreamDecoder d(header);
      EXPECT_TRUE(same_tags(feed_in_pieces(d, bytes, rng, max_piece), want));
      EXPECT_TRUE(d.locked);
    }
  }
}

TEST(PackedRoundTrip, LongStreamInMegabytePieces) {
  // Several megabytes: pieces of up to 1 MiB each hold many probe windows.
  std::mt19937_64 rng(99);
  const PackedConfig cfg = profile(16, 15);
  const auto events = external_events(rng, 15, 1'500'000);
  const auto bytes = qarn::sim::encode_packed_delta(events, cfg);
  ASSERT_GT(bytes.size(), 3u << 20);
  const auto want = expected_tags(events, cfg);
  for (int run = 0; run < 2; ++run) {
    StreamDecoder d(packed_header());
    EXPECT_TRUE(same_tags(feed_in_pieces(d, bytes, rng, 1 << 20), want));
  }
}

TEST(PackedRoundTrip, ByteByByte) {
  std::mt19937_64 rng(7);
  for (const unsigned bits : {16u, 3u}) {
    SCOPED_TRACE(bits);
    const PackedConfig cfg = profile(bits, 15, 16);
    const auto events = external_events(rng, 15, 3000);
    const auto bytes = qarn::sim::encode_packed_delta(events, cfg);
    StreamDecoder d(packed_header(15, Mode::external, static_cast<uint8_t>(bits)));
    EXPECT_TRUE(same_tags(feed_in_pieces(d, bytes, rng, 1), expected_tags(events, cfg)));
  }
}

TEST(PackedEncoder, RecordBitsAsSent) {
  // The 48 ps example: a sync group of input 0 carrying 1 quantum, then a
  // plain record of 5 quanta; 5 records of 19 bits and one zero pad bit.
  PackedConfig cfg;
  cfg.channel_mask = 1;
  PackedEncoder e(cfg);
  e.sync(0, 1);
  e.plain(0, 5);
  e.finish();
  const std::vector<uint8_t> bytes = e.take();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x3F, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}));
  StreamDecoder d(packed_header(1));
  EXPECT_EQ(d.feed(bytes.data(), bytes.size()), (std::vector<TimeTag>{{0, 48}}));
}

TEST(PackedEncoder, IncrementalEqualsWhole) {
  std::mt19937_64 rng(3);
  const PackedConfig cfg = profile(12, 15, 100, 2);
  const auto events = external_events(rng, 15, 20000);
  PackedEncoder enc(cfg);
  std::vector<uint8_t> streamed;
  for (const Event& e : events) {
    enc.event(e);
    if (rng() % 50 == 0) enc.drain(streamed);
  }
  enc.finish();
  enc.drain(streamed);
  EXPECT_EQ(enc.pending_bits(), 0u);
  EXPECT_EQ(streamed, qarn::sim::encode_packed_delta(events, cfg));
}

TEST(PackedEncoder, RejectsProfilesWithoutARecordLayout) {
  for (const auto& [bits, quantum] : std::vector<std::pair<unsigned, uint32_t>>{{0, 8}, {32, 8}, {16, 0}, {16, 12}}) {
    PackedConfig c;
    c.delta_bits = bits;
    c.quantum_ps = quantum;
    EXPECT_THROW(PackedEncoder{c}, std::invalid_argument);
  }
}
