// Packed delta with bytes lost from the stream (a starved host, a full
// instrument queue): the lock that was in step goes on at a false alignment
// after the gap. With every input active any record is a valid one, so no
// record rule notices; the decoder has to see it in the times (records come
// in time order) and search again, instead of handing out garbage tags for
// the next hundred thousand records.
#include "packed_test_util.hpp"

#include <set>
#include <utility>

using namespace packed_test;

namespace {

// Four periodic inputs near 4 MHz, as the desktop soak sends them: input 1
// the partner of input 0 1.5 ns later, inputs 2 and 3 a little off in rate.
std::vector<Event> four_periodic_inputs(int64_t until_ps) {
  std::vector<Event> ev;
  const double period[4] = {250'000.0, 250'000.0, 250'000.0 / (1 + 71e-6), 250'000.0 / (1 - 53e-6)};
  const double phase[4] = {1000.0, 2500.0, 78'777.0, 156'555.0};
  for (uint8_t ch = 0; ch < 4; ++ch)
    for (double t = phase[ch]; t < static_cast<double>(until_ps); t += period[ch])
      ev.push_back({ch, static_cast<int64_t>(t)});
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  return ev;
}

}  // namespace

TEST(PackedLostBytes, AGapInTheStreamCostsTheTagsAroundItAndNoGarbage) {
  const auto events = four_periodic_inputs(40'000'000'000);  // 40 ms, 640,000 tags
  PackedConfig cfg;
  PackedEncoder enc(cfg);
  enc.events(events);
  enc.finish();
  const auto bytes = enc.take();
  const auto want = expected_tags(events, cfg);
  const std::set<std::pair<int, int64_t>> truth = [&] {
    std::set<std::pair<int, int64_t>> s;
    for (const TimeTag& t : want) s.insert({t.channel, t.time_ps});
    return s;
  }();

  struct Gap {
    const char* name;
    size_t at;     // first byte lost
    size_t bytes;  // bytes lost
    uint64_t most_breaks;
    uint64_t fewest_breaks;
  };
  // A gap that keeps the alignment and costs a few records only leaves
  // times short until the inputs' next syncs: no break can be seen there.
  const Gap gaps[] = {
      {"one byte", 300'001, 1, 1, 1},
      {"five bytes", 700'003, 5, 1, 1},
      {"a stretch of 5,774 bytes", 1'000'000, 5774, 1, 1},
      {"19 bytes: whole records, the alignment kept", 400'000, 19, 1, 0},
  };
  for (const Gap& g : gaps) {
    SCOPED_TRACE(g.name);
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(g.at));
    damaged.insert(damaged.end(), bytes.begin() + static_cast<std::ptrdiff_t>(g.at + g.bytes), bytes.end());
    for (const size_t piece : {size_t{65536}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      StreamDecoder d(packed_header());
      std::mt19937_64 rng(piece);
      const auto got = feed_in_pieces(d, damaged, rng, piece);
      size_t garbage = 0;
      for (const TimeTag& t : got) garbage += truth.count({t.channel, t.time_ps}) == 0;
      // Records decoded at a false alignment until the times run apart by
      // the order slack of 12 ms (or, where only one input comes out of it,
      // until an inconsistency): some, never the run up to the next chance
      // inconsistency of a lock on all four inputs (about 2^17 records).
      EXPECT_LE(garbage, 2000u);
      // What is lost: the records of the gap and, after the search, each
      // input's events up to its next sync (every 1024 of its events).
      const size_t lost_records = g.bytes * 8 / 19 + 1;
      EXPECT_GE(got.size() + lost_records + 4 * 2 * cfg.sync_every + garbage, want.size());
      EXPECT_LE(got.size(), want.size());
      // Counted as a break of the stream, placed at the gap: the stream's
      // time runs evenly over its bytes, and garbage decoded after the gap
      // runs ahead by at most the order slack.
      EXPECT_LE(d.stream_breaks, g.most_breaks);
      EXPECT_GE(d.stream_breaks, g.fewest_breaks);
      if (d.stream_breaks > 0) {
        const double at_ps = 40e9 * static_cast<double>(g.at) / static_cast<double>(bytes.size());
        EXPECT_GT(static_cast<double>(d.last_break_after_ps), at_ps - 1e9);
        EXPECT_LT(static_cast<double>(d.last_break_after_ps), at_ps + 13e9);
      }
    }
  }
}

// Where no byte is lost, nothing counts as a break: neither the stream
// itself nor the same stream joined in its middle, as a host joins one.
TEST(PackedLostBytes, AWholeStreamOrOneJoinedInItsMiddleHasNoBreak) {
  const auto events = four_periodic_inputs(20'000'000'000);
  PackedConfig cfg;
  PackedEncoder enc(cfg);
  enc.events(events);
  enc.finish();
  const auto bytes = enc.take();
  for (const size_t from : {size_t{0}, size_t{1}, size_t{123'457}}) {
    SCOPED_TRACE(from);
    const std::vector<uint8_t> joined(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    StreamDecoder d(packed_header());
    std::mt19937_64 rng(from);
    const auto got = feed_in_pieces(d, joined, rng, 65536);
    EXPECT_GT(got.size(), 100'000u);
    EXPECT_EQ(d.stream_breaks, 0u);
    EXPECT_EQ(d.break_skipped_bytes, 0u);
  }
}

// Whole records lost (a stretch that starts and ends on record boundaries)
// keep the alignment: each input's next delta runs on from its time before
// the gap, and only the input's next sync shows the gap, as a jump forward
// that leaves the other inputs far behind. The break must then be named at
// the newest time before the gap (where a recording's reader finds it), not
// at the synced time after it, and counted once. Each input sends an
// overflow record with nearly every tag here, so records and tags differ in
// number: the search must go on after the record of the tag that fell
// behind, not before the gap (which would hand out the tags before it again
// and find the same break again and again).
TEST(PackedLostBytes, WholeRecordsLostAreOneBreakNamedBeforeTheGap) {
  // Four inputs near 250 kHz (4 us: an overflow record before each plain
  // one), 100 ms, 475 kB.
  std::vector<Event> events;
  const double period[4] = {4'000'000.0, 4'000'130.0, 3'999'870.0, 4'000'310.0};
  for (uint8_t ch = 0; ch < 4; ++ch)
    for (double t = 1000.0 + 977.0 * ch; t < 100e9; t += period[ch]) events.push_back({ch, static_cast<int64_t>(t)});
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  PackedConfig cfg;
  PackedEncoder enc(cfg);
  std::vector<uint64_t> starts;  // first bit of each event's records
  for (const Event& e : events) {
    starts.push_back(enc.bits_written());
    enc.event(e);
  }
  enc.finish();
  const auto bytes = enc.take();
  ASSERT_EQ(enc.record_bits(), 19u);

  struct Cut {
    const char* name;
    size_t from_block;  // 19-byte blocks of 8 records: both ends on a record boundary
    size_t blocks;
    size_t more;  // bytes lost past the blocks (not 0: the alignment is lost)
  };
  // Past the stream's first search and its first syncs, so the lock has
  // held when the bytes go missing.
  const Cut cuts[] = {
      {"20 ms of whole records", 8000, 5000, 0},
      {"40 ms of whole records", 6000, 10000, 0},
      {"20 ms and 7 bytes", 8000, 5000, 7},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const size_t from = 19 * c.from_block, to = from + 19 * c.blocks + c.more;
    ASSERT_LT(to, bytes.size());
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
    damaged.insert(damaged.end(), bytes.begin() + static_cast<std::ptrdiff_t>(to), bytes.end());
    // The last event wholly before the gap and the first wholly after it.
    const size_t after = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), 8 * to) - starts.begin());
    const size_t before = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), 8 * from) - starts.begin()) - 1;
    const int64_t before_ps = enc.decoded_time(events[before].time_ps);
    const int64_t after_ps = enc.decoded_time(events[after].time_ps);

    for (const size_t piece : {size_t{0}, size_t{65536}, size_t{512}}) {
      SCOPED_TRACE(piece);
      StreamDecoder d(packed_header());
      std::vector<TimeTag> got;
      if (piece == 0) {
        append(got, d.feed(damaged.data(), damaged.size()));
        append(got, d.feed(nullptr, 0));
      } else {
        std::mt19937_64 rng(piece);
        got = feed_in_pieces(d, damaged, rng, piece);
      }
      EXPECT_EQ(d.stream_breaks, 1u);
      EXPECT_GE(d.last_break_after_ps, before_ps);
      size_t in_gap = 0, twice = 0;
      std::set<std::pair<int, int64_t>> seen;
      for (const TimeTag& t : got) {
        in_gap += t.time_ps > d.last_break_after_ps && t.time_ps < after_ps;
        twice += !seen.insert({t.channel, t.time_ps}).second;
      }
      EXPECT_EQ(twice, 0u);
      if (c.more == 0) {
        // Named before the gap: after the last tag before it, by at most
        // the tags that ran on from there until an input's sync showed the
        // gap; the recording's gap lies right after that time. (A lost
        // alignment instead decodes a few records of garbage, which may run
        // ahead by the order slack before the search starts again.)
        EXPECT_LT(d.last_break_after_ps, before_ps + 12'000'000'000);
        EXPECT_EQ(in_gap, 0u);
      }
      // The tags after the gap come back, all but those of each input up to
      // its next sync after the search (every 1024 of its events).
      const auto back = std::count_if(got.begin(), got.end(), [&](const TimeTag& t) { return t.time_ps >= after_ps; });
      EXPECT_GE(static_cast<size_t>(back) + 4 * 2 * cfg.sync_every, events.size() - after);
    }
  }
}
