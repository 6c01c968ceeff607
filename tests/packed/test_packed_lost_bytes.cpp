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
