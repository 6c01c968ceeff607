#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/encoders.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace qarn::timing;
using qarn::sim::Event;

namespace qarn::timing {
inline void PrintTo(const TimeTag& t, std::ostream* os) { *os << "(" << int(t.channel) << "," << t.time_ps << ")"; }
}  // namespace qarn::timing

namespace {

constexpr int64_t P = static_cast<int64_t>(kStreamPeriodPs);

StreamFileHeader header_for(Format f, const char* raw64 = "ps") {
  StreamFileHeader h;
  h.format = f;
  h.raw64_tag_format = raw64;
  return h;
}

std::vector<uint8_t> be64(std::initializer_list<uint64_t> words) {
  std::vector<uint8_t> out;
  for (uint64_t w : words) qarn::sim::put_be64(out, w);
  return out;
}

std::vector<TimeTag> feed_whole(const StreamFileHeader& h, const std::vector<uint8_t>& bytes) {
  StreamDecoder d(h);
  return d.feed(bytes.data(), bytes.size());
}

std::vector<TimeTag> feed_in_pieces(const StreamFileHeader& h, const std::vector<uint8_t>& bytes,
                                    std::mt19937_64& rng, size_t max_piece) {
  StreamDecoder d(h);
  std::vector<TimeTag> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t n = std::min<size_t>(1 + rng() % max_piece, bytes.size() - pos);
    auto tags = d.feed(bytes.data() + pos, n);
    out.insert(out.end(), tags.begin(), tags.end());
    pos += n;
  }
  auto tail = d.feed(nullptr, 0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<TimeTag> as_tags(const std::vector<Event>& events) {
  std::vector<TimeTag> out;
  for (const Event& e : events) out.push_back({e.channel, e.time_ps});
  return out;
}

// Events on four inputs with per-input gaps below `max_gap`, in time order.
std::vector<Event> random_events(std::mt19937_64& rng, size_t count, int64_t max_gap, int64_t start = 0) {
  std::vector<Event> out;
  int64_t t[4] = {start, start, start, start};
  for (size_t i = 0; i < count; ++i) {
    const uint8_t ch = static_cast<uint8_t>(rng() % 4);
    t[ch] += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(max_gap));
    out.push_back({ch, t[ch]});
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  return out;
}

}  // namespace

TEST(StreamDecoderConstruction, DefaultsAndQuantumShift) {
  const struct {
    uint8_t bits;
    uint16_t quantum;
    uint8_t want_bits;
    uint16_t want_quantum;
    uint32_t shift;
  } cases[] = {{0, 0, 16, 8, 3}, {12, 12, 12, 12, 2}, {16, 1, 16, 1, 0}, {16, 9, 16, 9, 0}, {24, 64, 24, 64, 6}};
  for (const auto& c : cases) {
    StreamFileHeader h;
    h.delta_bits = c.bits;
    h.quantum_ps = c.quantum;
    StreamDecoder d(h);
    EXPECT_EQ(d.header.delta_bits, c.want_bits);
    EXPECT_EQ(d.header.quantum_ps, c.want_quantum);
    EXPECT_EQ(d.quantum_shift, c.shift);
    EXPECT_EQ(d.fine_lut.ps.size(), 8192u);
    EXPECT_EQ(h.delta_bits, c.bits);  // the caller's record is untouched
  }
}

TEST(Raw64Ps, GarbageTrailingBytesAndUnknownFormat) {
  auto bytes = be64({qarn::sim::raw64_ps_word(2, 1234)});
  bytes.insert(bytes.begin(), {0x80, 0xFF, 0x81});
  StreamDecoder d(header_for(Format::raw64));
  auto tags = d.feed(bytes.data(), bytes.size());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], (TimeTag{2, 1234}));
  EXPECT_TRUE(d.buffer.empty());

  const auto word = be64({qarn::sim::raw64_ps_word(1, 99)});
  EXPECT_TRUE(d.feed(word.data(), 7).empty());
  EXPECT_EQ(d.buffer.size(), 7u);
  tags = d.feed(word.data() + 7, 1);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], (TimeTag{1, 99}));

  StreamFileHeader other = header_for(Format::raw64);
  other.format = static_cast<Format>(5);
  StreamDecoder u(other);
  EXPECT_TRUE(u.feed(bytes.data(), bytes.size()).empty());
  EXPECT_EQ(u.buffer.size(), bytes.size());
}

TEST(Raw64Ps, UnwrapRules) {
  const uint64_t half = kStreamPeriodPs / 2;
  const struct {
    std::vector<uint64_t> words;
    std::vector<TimeTag> want;
  } cases[] = {
      {{half + 10, 5}, {{0, static_cast<int64_t>(half + 10)}, {0, P + 5}}},
      {{100, 50}, {{0, 100}, {0, 50}}},
      {{kStreamPeriodPs + 7}, {{0, 7}}},                            // reduced modulo P first
      {{(1ull << 61) | (kStreamPeriodPs - 1), (1ull << 61) | 3}, {{1, P - 1}, {1, P + 3}}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint64_t w : c.words) qarn::sim::put_be64(bytes, w);
    EXPECT_EQ(feed_whole(header_for(Format::raw64), bytes), c.want);
  }
}

TEST(Raw64Ps, LateFirstTagOfAnInputJoinsTheOthersPeriod) {
  // Input 0 runs past two wraps; input 1 first appears just after, and just
  // before, input 0's newest time.
  const std::vector<Event> events = {{0, 0}, {0, P / 2 - 1}, {0, P - 5}, {0, P + P / 2 - 10}, {0, 2 * P - 20}, {0, 2 * P + 100},
                                     {1, 2 * P + 150}, {2, 2 * P - 50}, {3, 2 * P + 100 + P / 3}};
  EXPECT_EQ(feed_whole(header_for(Format::raw64), qarn::sim::encode_raw64_ps(events)), as_tags(events));
}

TEST(Raw64Ps, StraySignBitBytesCostOnlyThemselves) {
  // Bytes with bit 7 set never start a valid word, so each stray byte costs
  // only itself. (A stray 0x00/0x20/0x40/0x60 before an input-0 word can form
  // a valid word: that is inherent to the format.)
  std::mt19937_64 rng(11);
  const auto events = random_events(rng, 400, 1000000);
  std::vector<uint8_t> clean = qarn::sim::encode_raw64_ps(events);
  std::vector<uint8_t> dirty;
  for (size_t i = 0; i < clean.size(); i += 8) {
    if (rng() % 5 == 0) {
      const int stray = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < stray; ++k) dirty.push_back(static_cast<uint8_t>(0x80 | (rng() & 0x7F)));
    }
    dirty.insert(dirty.end(), clean.begin() + static_cast<long>(i), clean.begin() + static_cast<long>(i + 8));
  }
  EXPECT_EQ(feed_in_pieces(header_for(Format::raw64), dirty, rng, 13), as_tags(events));
}

TEST(Raw64RawCf, LayoutSelectionAndCoarseWrap) {
  const auto lut = FineLut::default_table();
  const auto bytes = be64({qarn::sim::raw64_cf_word(0, 10, 2), qarn::sim::raw64_cf_word(0, 0xFFFFFFF0u, 0),
                           qarn::sim::raw64_cf_word(0, 5, 181)});
  for (const char* name : {"raw_cf", "RAW_CF", "Raw_Cf"}) {
    const auto tags = feed_whole(header_for(Format::raw64, name), bytes);
    ASSERT_EQ(tags.size(), 3u) << name;
    EXPECT_EQ(tags[0].time_ps, 10 * 3333 - 37);
    EXPECT_EQ(tags[1].time_ps, static_cast<int64_t>(0xFFFFFFF0ull * 3333));
    EXPECT_EQ(tags[2].time_ps, static_cast<int64_t>(((1ull << 32) + 5) * 3333) - lut.ps[181]);
  }
  // "ps" or an empty text select the "ps" layout, which reads these bytes otherwise.
  const auto as_cf = feed_whole(header_for(Format::raw64, "raw_cf"), bytes);
  for (const char* name : {"ps", ""}) EXPECT_NE(feed_whole(header_for(Format::raw64, name), bytes), as_cf);

  // A shorter table subtracts nothing for codes beyond it.
  StreamDecoder d(header_for(Format::raw64, "raw_cf"));
  d.fine_lut.ps.resize(4);
  const auto w = be64({qarn::sim::raw64_cf_word(3, 7, 100)});
  const auto tags = d.feed(w.data(), w.size());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], (TimeTag{3, 7 * 3333}));
}

TEST(Delta32, SyncGrammar) {
  using namespace qarn::sim;
  auto words = [](std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) put_be32(out, w);
    return out;
  };
  const uint32_t S = kDelta32Sync;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<TimeTag> want;
  } cases[] = {
      {"garbage before sync", [&] {
         auto b = words({0x12345678u, S, delta32_base_low(1000), delta32_base_high(0), delta32_tag(1, 5),
                         delta32_tag(1, 7)});
         b.insert(b.begin(), {0x01, 0x02});
         return b;
       }(),
       {{1, 1005}, {1, 1012}}},
      {"tag before base loses sync", words({S, delta32_tag(0, 5), delta32_base_low(1), delta32_base_high(0),
                                             delta32_tag(0, 5), S, delta32_base_low(1), delta32_base_high(0),
                                             delta32_tag(0, 5)}),
       {{0, 6}}},
      {"overflow before first tag loses sync",
       words({S, delta32_base_low(1), delta32_base_high(0), delta32_overflow(1), delta32_tag(0, 5)}), {}},
      {"input without time and without base is dropped",
       words({S, delta32_base_low(100), delta32_base_high(1), delta32_tag(2, 0), delta32_tag(3, 9),
              delta32_overflow(2), delta32_tag(2, 1)}),
       {{2, (1ll << 25) + 100}, {2, (1ll << 25) + 100 + (2ll << 25) + 1}}},
      {"non-sync control word with S=3 is ignored",
       words({S, delta32_base_low(10), delta32_base_high(0), 0xEB000000u, delta32_tag(0, 1)}), {{0, 11}}},
      {"base not after last time drops tag",
       words({S, delta32_base_low(500), delta32_base_high(0), delta32_tag(0, 0), S, delta32_base_low(400),
              delta32_base_high(0), delta32_tag(0, 0), delta32_tag(0, 3), S, delta32_base_low(900),
              delta32_base_high(0), delta32_tag(0, 0)}),
       {{0, 500}, {0, 900}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_whole(header_for(Format::delta32), c.bytes), c.want);
    StreamDecoder d(header_for(Format::delta32));
    std::vector<TimeTag> got;
    for (uint8_t b : c.bytes) {
      auto t = d.feed(&b, 1);
      got.insert(got.end(), t.begin(), t.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Delta32, NoSyncKeepsLastThreeBytes) {
  StreamDecoder d(header_for(Format::delta32));
  const std::vector<uint8_t> junk(100, 0x11);
  EXPECT_TRUE(d.feed(junk.data(), junk.size()).empty());
  EXPECT_EQ(d.buffer.size(), 3u);
  const std::vector<uint8_t> two = {0xEB, 0x5A};
  StreamDecoder small(header_for(Format::delta32));
  small.feed(two.data(), two.size());
  EXPECT_EQ(small.buffer.size(), 2u);
}

// Stream bytes lost mid-way (the instrument's FIFO overflowed): the words
// after the gap are out of step, the decoder loses sync at the first one
// that breaks the grammar, counts one break placed after the newest good
// tag, and counts what it discards (that word and the bytes searched over)
// until the next sync word. Fed whole, bytewise and in random pieces, the
// figures must agree: a byte kept for the next piece is not counted twice.
TEST(Delta32, BytesLostMidStreamCountABreakItsSkippedBytesAndItsPlace) {
  using namespace qarn::sim;
  std::vector<uint8_t> b;
  const auto put = [&b](std::initializer_list<uint32_t> ws) {
    for (uint32_t w : ws) put_be32(b, w);
  };
  put({kDelta32Sync, delta32_base_low(1000), delta32_base_high(0), delta32_tag(0, 0), delta32_tag(0, 10),
       delta32_tag(0, 20)});
  // First gap: the first two bytes of tag(0, 0x30) are lost, so the next
  // word reads 00 30 14 00 (neither a delta nor a control word).
  b.insert(b.end(), {0x00, 0x30});
  put({delta32_tag(0, 0x40), delta32_tag(0, 0x50)});  // then 00 40 | 14 00 00 50 searched over
  put({kDelta32Sync, delta32_base_low(5000), delta32_base_high(0), delta32_tag(0, 0), delta32_tag(0, 7)});
  // Second gap: the last byte of a delta is all that is left of it, so
  // 09 14 00 00 breaks sync; 00 | 12 34 56 is searched over.
  b.push_back(0x09);
  put({delta32_tag(0, 0)});
  b.insert(b.end(), {0x12, 0x34, 0x56});
  put({kDelta32Sync, delta32_base_low(9000), delta32_base_high(0), delta32_tag(0, 0)});
  const std::vector<TimeTag> want = {{0, 1000}, {0, 1010}, {0, 1030}, {0, 5000}, {0, 5007}, {0, 9000}};

  std::mt19937_64 rng(58);
  for (const size_t most : {b.size(), size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(most);
    StreamDecoder d(header_for(Format::delta32));
    std::vector<TimeTag> got;
    for (size_t pos = 0; pos < b.size();) {
      const size_t n = std::min<size_t>(1 + rng() % most, b.size() - pos);
      const auto t = d.feed(b.data() + pos, n);
      got.insert(got.end(), t.begin(), t.end());
      pos += n;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.stream_breaks, 2u);
    EXPECT_EQ(d.break_skipped_bytes, (4u + 2u + 4u) + (4u + 1u + 3u));
    EXPECT_EQ(d.last_break_after_ps, 5007);
  }
}

// A long stream as the instrument sends it, a gap of a few bytes in its
// middle: one break placed at the gap's time, the bytes skipped at most
// those from the gap to the sync word after it, the same figures whether
// fed whole or in pieces. The stream whole, or joined in its middle as a
// host joins a running stream, has no break and skips nothing.
TEST(Delta32, AGapInAnEncodedStreamIsOneBreakAtItsTime) {
  std::mt19937_64 rng(581);
  const auto events = random_events(rng, 20000, 2'000'000);
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;  // first byte of each event's words
  qarn::sim::Delta32Encoder encoder(256);
  for (const Event& e : events) {
    starts.push_back(bytes.size());
    encoder.put(bytes, e.channel, e.time_ps);
  }
  for (const size_t from : {size_t{0}, size_t{4001}}) {
    SCOPED_TRACE(from);
    StreamDecoder d(header_for(Format::delta32));
    // Joined: the events before the join, and each input's up to its next
    // time base (one every 256 events, for one input at a time).
    EXPECT_GT(d.feed(bytes.data() + from, bytes.size() - from).size(), events.size() - from / 4 - 4 * 256);
    d.feed(nullptr, 0);
    EXPECT_EQ(d.stream_breaks, 0u);
    EXPECT_EQ(d.break_skipped_bytes, 0u);
  }
  const size_t at = bytes.size() / 2 + 1;
  const size_t hit = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
  for (const size_t lost : {size_t{1}, size_t{2}, size_t{3}, size_t{4097}}) {
    SCOPED_TRACE(lost);
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    damaged.insert(damaged.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + lost), bytes.end());
    size_t next_sync = at;
    while (detail::load_be32(damaged.data() + next_sync) != qarn::sim::kDelta32Sync) ++next_sync;
    const size_t resumed = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at + lost) - starts.begin());

    StreamDecoder whole(header_for(Format::delta32));
    const auto want = whole.feed(damaged.data(), damaged.size());
    StreamDecoder d(header_for(Format::delta32));
    std::vector<TimeTag> got;
    for (size_t pos = 0; pos < damaged.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 4096, damaged.size() - pos);
      const auto t = d.feed(damaged.data() + pos, n);
      got.insert(got.end(), t.begin(), t.end());
      pos += n;
    }
    EXPECT_EQ(got, want);
    EXPECT_LT(got.size(), events.size());
    EXPECT_EQ(d.stream_breaks, 1u);
    EXPECT_EQ(d.break_skipped_bytes, whole.break_skipped_bytes);
    EXPECT_EQ(d.last_break_after_ps, whole.last_break_after_ps);
    EXPECT_GT(d.break_skipped_bytes, 0u);
    EXPECT_LE(d.break_skipped_bytes, next_sync - at + 4);
    // After the last whole event before the gap; a tag decoded out of step
    // just after the gap may run one delta (under 2^25 ps) ahead.
    EXPECT_GE(d.last_break_after_ps, events[hit - 1].time_ps);
    EXPECT_LT(d.last_break_after_ps, events[resumed].time_ps + (int64_t{1} << 25));
  }
}

TEST(Delta32, LateFirstTagOfAnInputJoinsTheOthersEpoch) {
  // Input 3 first appears after the stream has passed several 2^41 ps blocks
  // and one wrap of P: it must land near the other inputs, not modulo 2^41.
  std::vector<Event> events;
  for (int64_t t = 1000; t < P + 4'000'000'000'000; t += 400'000'000'000) events.push_back({0, t});
  const int64_t late = events.back().time_ps + 12345;
  events.push_back({3, late});
  events.push_back({0, late + 5});
  EXPECT_EQ(feed_whole(header_for(Format::delta32), qarn::sim::encode_delta32(events)), as_tags(events));
}

TEST(Delta32, TimeBasesStayInStepAcrossManyWrapsFromAnyStartingClock) {
  // The stream starts when the instrument clock is far past 2^41 and runs
  // through three wraps of P with a time base every few tags: every decoded
  // interval must equal the true one.
  std::mt19937_64 rng(99);
  const int64_t start = 5 * (int64_t{1} << 41) + 123456789;
  const auto events = random_events(rng, 3000, 150'000'000'000, start);
  ASSERT_GT(events.back().time_ps - events.front().time_ps, 3 * P);
  for (uint32_t resync : {1u, 3u, 40u}) {
    const auto tags = feed_whole(header_for(Format::delta32), qarn::sim::encode_delta32(events, resync));
    ASSERT_EQ(tags.size(), events.size()) << resync;
    const int64_t offset = tags[0].time_ps - events[0].time_ps;
    for (size_t i = 0; i < tags.size(); ++i) {
      ASSERT_EQ(tags[i].channel, events[i].channel) << i;
      ASSERT_EQ(tags[i].time_ps - offset, events[i].time_ps) << "tag " << i << " resync " << resync;
    }
  }
}

TEST(RoundTrip, AllFormatsWholeBytewiseAndRandomPieces) {
  std::mt19937_64 rng(20261214);
  // Gaps up to 1 s per input carry the streams across several wraps of P
  // (delta32 cannot tell a longer gap from a wrap without a new time base).
  const struct {
    size_t count;
    int64_t max_gap;
  } shapes[] = {{3000, 50'000}, {2000, 1'000'000'000'000}, {500, 10'000'000}};
  for (const auto& shape : shapes) {
    const auto events = random_events(rng, shape.count, shape.max_gap);
    const auto want = as_tags(events);
    const struct {
      StreamFileHeader header;
      std::vector<uint8_t> bytes;
    } streams[] = {
        {header_for(Format::raw64), qarn::sim::encode_raw64_ps(events)},
        {header_for(Format::delta32), qarn::sim::encode_delta32(events, 1 + rng() % 300)},
    };
    for (const auto& s : streams) {
      SCOPED_TRACE(to_string(s.header.format));
      const auto whole = feed_whole(s.header, s.bytes);
      for (size_t i = 0; i < std::min(whole.size(), want.size()); ++i) {
        if (!(whole[i] == want[i])) {
          ADD_FAILURE() << "first difference at " << i << ": " << int(whole[i].channel) << "," << whole[i].time_ps
                        << " want " << int(want[i].channel) << "," << want[i].time_ps;
          break;
        }
      }
      EXPECT_EQ(whole, want);
      EXPECT_EQ(feed_in_pieces(s.header, s.bytes, rng, 1), want);
      EXPECT_EQ(feed_in_pieces(s.header, s.bytes, rng, 7), want);
      EXPECT_EQ(feed_in_pieces(s.header, s.bytes, rng, 4096), want);
    }
  }
}

TEST(RoundTrip, RawCfPiecesMatchWhole) {
  std::mt19937_64 rng(5);
  std::vector<uint8_t> bytes;
  uint32_t coarse[4] = {0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u};
  for (int i = 0; i < 5000; ++i) {
    const uint8_t ch = static_cast<uint8_t>(rng() % 4);
    coarse[ch] += static_cast<uint32_t>(rng() % 200);
    qarn::sim::put_be64(bytes, qarn::sim::raw64_cf_word(ch, coarse[ch], static_cast<uint32_t>(rng() % 8192)));
  }
  const auto h = header_for(Format::raw64, "raw_cf");
  const auto whole = feed_whole(h, bytes);
  EXPECT_EQ(whole.size(), 5000u);
  EXPECT_EQ(feed_in_pieces(h, bytes, rng, 1), whole);
  EXPECT_EQ(feed_in_pieces(h, bytes, rng, 13), whole);
}
