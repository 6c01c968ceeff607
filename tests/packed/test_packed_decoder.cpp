// Packed-delta decoding: record rules, lock and drop, the decoder-wide
// epoch, re-probing after drops, the debug lines, and the alignment search
// that goes on across calls.
#include "packed_test_util.hpp"

#include <functional>

using namespace packed_test;

namespace {

constexpr uint64_t kA16 = 0xFFFF;
// Quanta of 8 ps: 1 s and the P-wrap step X = 2^44 - P.
constexpr uint64_t kSecondQ = 125'000'000'000;
constexpr uint64_t kXQ = ((uint64_t{1} << 44) - qarn::timing::kStreamPeriodPs) / 8;

PackedEncoder records(unsigned bits = 16) {
  PackedConfig cfg;
  cfg.delta_bits = bits;
  return PackedEncoder(cfg);
}

// A delta of q quanta as the instrument sends it: overflow records, then
// the plain record.
void delta_records(PackedEncoder& e, uint8_t ch, uint64_t q) {
  const unsigned W = e.config().delta_bits;
  uint64_t units = q >> W;
  while (units > 0) {
    const uint64_t c = std::min(units, e.all_ones() - 1);
    e.overflow(ch, c);
    units -= c;
  }
  e.plain(ch, q & e.all_ones());
}

// Empty overflow records up to the next byte boundary, so a feed can end
// exactly after a record.
void align(PackedEncoder& e, uint8_t ch) {
  while (e.pending_bits() != 0) e.overflow(ch, 0);
}

// Inputs 0 and 1 with times 800 and 1600 ps, ending on a byte boundary.
PackedEncoder locked_on_two(unsigned bits) {
  auto e = records(bits);
  e.sync(0, 100);
  e.plain(0, 0);
  e.sync(1, 200);
  e.plain(1, 0);
  align(e, 0);
  return e;
}

std::vector<uint8_t> finished(PackedEncoder& e) {
  e.finish();
  return e.take();
}

struct Feed {
  std::vector<uint8_t> bytes;
  std::vector<TimeTag> want;
  bool locked = true;
  int64_t buffered = -1;  // bytes left in the decoder; -1: not checked
};

struct Case {
  std::string name;
  StreamFileHeader header;
  std::vector<Feed> feeds;
};

// One input with a time T = first_q quanta, then `tail` writes more records.
std::vector<uint8_t> one_input(uint64_t first_q, const std::function<void(PackedEncoder&)>& tail) {
  auto e = records();
  e.sync(0, first_q);
  e.plain(0, 0);
  tail(e);
  return finished(e);
}

std::vector<Case> edge_cases() {
  std::vector<Case> cases;
  {
    auto e = records();
    e.sync(0, 1);
    e.plain(0, 5);
    cases.push_back({"sync then plain gives 48 ps", packed_header(1), {{finished(e), {{0, 48}}}}});
  }
  {
    auto e = records();
    e.sync(0, 1000);
    e.plain(0, 0);
    e.overflow(0, 2);
    e.plain(0, 1);
    cases.push_back({"overflow counts units of 2^W quanta",
                     packed_header(1),
                     {{finished(e), {{0, 8000}, {0, 8000 + ((2 << 16) + 1) * 8}}}}});
  }
  {
    auto e = records();
    e.sync(0, 10);
    e.plain(0, 0);
    e.plain(1, 5);  // input 1 has no time yet
    e.sync(1, 20);
    e.plain(1, 0);
    e.plain(1, 1);
    cases.push_back({"plain record of an input without a time is skipped",
                     packed_header(3),
                     {{finished(e), {{0, 80}, {1, 160}, {1, 168}}}}});
  }
  // A drop: the records before it in the same call are returned. The lock is
  // taken in an earlier feed: a probe that sees the bad record itself starts
  // after it.
  {
    auto e = locked_on_two(16);
    const auto head = e.take();
    e.plain(0, 10);
    e.plain(2, 7);  // input 2 is not active
    e.sync(0, 5000);
    e.plain(0, 0);
    e.sync(1, 6000);
    e.plain(1, 0);
    e.plain(1, 3);
    cases.push_back({"inactive input drops; earlier tags kept, the rest locks again in the same call",
                     packed_header(3),
                     {{head, {{0, 800}, {1, 1600}}},
                      {finished(e), {{0, 880}, {0, 40000}, {1, 48000}, {1, 48024}}}}});
  }
  for (const bool marked : {false, true}) {
    auto e = locked_on_two(16);
    const auto head = e.take();
    e.plain(0, 10);
    e.overflow(0, kA16);  // opens a sync group of input 0
    if (marked)
      e.overflow(0, 1);
    else
      e.plain(1, 1);
    cases.push_back({marked ? "marked record inside a sync group drops" : "foreign input inside a sync group drops",
                     packed_header(3),
                     {{head, {{0, 800}, {1, 1600}}}, {finished(e), {{0, 880}}, false}}});
  }
  // Internal mode limits one input's step to 1 s; external mode does not.
  const struct {
    Mode mode;
    uint64_t q;
    bool applies;
  } steps[] = {{Mode::internal, kSecondQ, true}, {Mode::internal, kSecondQ + 1, false}, {Mode::external, kSecondQ + 1, true}};
  for (const auto& st : steps) {
    auto e = records();
    e.sync(0, 0);
    e.plain(0, 1);
    delta_records(e, 0, st.q);
    std::vector<TimeTag> want = {{0, 8}};
    if (st.applies) want.push_back({0, 8 + static_cast<int64_t>(st.q) * 8});
    cases.push_back({std::string(to_string(st.mode)) + " delta of " + std::to_string(st.q) + " quanta",
                     packed_header(1, st.mode),
                     {{finished(e), want, st.applies}}});
  }
  // With W = 31 and 1024 ps quanta one plain record alone can exceed 1 s.
  for (const uint64_t payload : {uint64_t{976'562'500}, uint64_t{976'562'501}}) {
    auto e = records(31);
    e.sync(0, 0);
    e.plain(0, 1);
    e.plain(0, payload);
    const bool applies = payload * 1024 <= 1'000'000'000'000;
    std::vector<TimeTag> want = {{0, 1024}};
    if (applies) want.push_back({0, 1024 + static_cast<int64_t>(payload) * 1024});
    cases.push_back({"internal, W 31, 1024 ps quanta: one record of " + std::to_string(payload) + " quanta",
                     packed_header(1, Mode::internal, 31, 1024),
                     {{finished(e), want, applies}}});
  }
  // A second sync of an input with time T = 10,000,000 ps.
  const struct {
    Mode mode;
    int64_t step_q;
    bool applies;
  } syncs[] = {
      {Mode::external, -125'000, true},   // 1 us back: applied
      {Mode::external, -125'001, false},  // 1 us + 8 ps back
      {Mode::external, 0, false},         // on the last time
      {Mode::external, 7, true},
      {Mode::internal, -1, false},
      {Mode::internal, 0, false},
      {Mode::internal, static_cast<int64_t>(kSecondQ), true},
      {Mode::internal, static_cast<int64_t>(kSecondQ) + 1, false},
  };
  for (const auto& st : syncs) {
    const uint64_t first = 1'250'000;
    const uint64_t second = static_cast<uint64_t>(static_cast<int64_t>(first) + st.step_q);
    const auto bytes = one_input(first, [&](PackedEncoder& e) {
      e.sync(0, second);
      e.plain(0, 0);
    });
    std::vector<TimeTag> want = {{0, 10'000'000}};
    if (st.applies) want.push_back({0, static_cast<int64_t>(second) * 8});
    cases.push_back({std::string(to_string(st.mode)) + " second sync " + std::to_string(st.step_q) + " quanta away",
                     packed_header(1, st.mode),
                     {{bytes, want, st.applies}}});
  }
  cases.push_back({"delta 8 ps short of its range end is a step back",
                   packed_header(1),
                   {{one_input(1000, [](PackedEncoder& e) { delta_records(e, 0, (uint64_t{1} << 41) - 1); }),
                     {{0, 8000}, {0, 7992}}}}});
  cases.push_back({"delta X + 800 ps is a wrap of P",
                   packed_header(1),
                   {{one_input(1000, [](PackedEncoder& e) { delta_records(e, 0, kXQ + 100); }),
                     {{0, 8000}, {0, 8800}}}}});
  // Internal balance: 5000 tags of which input 3 has none are a false lock;
  // below 4096 tags the check does not apply.
  for (const int tail : {5000, 4000}) {
    auto e = records();
    std::vector<TimeTag> first;
    int64_t t[4];
    for (uint8_t ch = 0; ch < 4; ++ch) {
      e.sync(ch, 100 + ch);
      e.plain(ch, 0);
      t[ch] = (100 + ch) * 8;
      first.push_back({ch, t[ch]});
    }
    for (int round = 0; round < 2; ++round) {
      for (uint8_t ch = 0; ch < 4; ++ch) {
        e.plain(ch, 1);
        first.push_back({ch, t[ch] += 8});
      }
    }
    align(e, 0);
    const auto head = e.take();
    std::vector<TimeTag> second;
    for (int i = 0; i < tail; ++i) {
      const uint8_t ch = static_cast<uint8_t>(i % 3);
      e.plain(ch, 1);
      second.push_back({ch, t[ch] += 8});
    }
    const bool kept = tail < 4096;
    cases.push_back({std::to_string(tail) + " internal tags without input 3",
                     packed_header(0, Mode::internal),
                     {{head, first}, {finished(e), kept ? second : std::vector<TimeTag>{}, kept}}});
  }
  {
    const auto bytes = one_input(1, [](PackedEncoder& e) {
      for (int i = 0; i < 100; ++i) e.plain(0, 3);
    });
    const std::vector<uint8_t> a(bytes.begin(), bytes.begin() + 100), b(bytes.begin() + 100, bytes.begin() + 150);
    cases.push_back({"W = 32 decodes nothing and consumes nothing",
                     packed_header(15, Mode::external, 32),
                     {{a, {}, false, 100}, {b, {}, false, 150}}});
  }
  // All-ones bytes read as sync starts followed by marked records: never in step.
  cases.push_back({"bytes that never align are cut to 4096 once above 65,536",
                   packed_header(),
                   {{std::vector<uint8_t>(4095, 0xFF), {}, false, 4095},
                    {std::vector<uint8_t>(65536 - 4095, 0xFF), {}, false, 65536},
                    {std::vector<uint8_t>(1, 0xFF), {}, false, 4096}}});
  return cases;
}

}  // namespace

TEST(PackedDecoder, EdgeCases) {
  for (const Case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    StreamDecoder d(c.header);
    for (size_t i = 0; i < c.feeds.size(); ++i) {
      SCOPED_TRACE("feed " + std::to_string(i));
      const Feed& f = c.feeds[i];
      EXPECT_EQ(d.feed(f.bytes.data(), f.bytes.size()), f.want);
      EXPECT_EQ(d.locked, f.locked);
      if (f.buffered >= 0) {
        EXPECT_EQ(static_cast<int64_t>(d.buffer.size()), f.buffered);
      }
    }
  }
}

TEST(PackedDecoder, ConsumeAndDropLock) {
  StreamDecoder d(packed_header());
  d.buffer.assign(10, 0xAB);
  d.bit_offset = 5;
  d.consume_packed_records(2);  // 5 + 38 bits: 5 bytes and 3 bits
  EXPECT_EQ(d.buffer.size(), 5u);
  EXPECT_EQ(d.bit_offset, 3u);
  d.consume_packed_records(0);
  EXPECT_EQ(d.buffer.size(), 5u);

  d.locked = true;
  d.packed_last = {1, 2, 3, 4};
  d.packed_has_time = {true, true, false, true};
  d.packed_overflow = {5, 0, 0, 1};
  d.sync_chunks_left = 2;
  d.sync_channel = 3;
  d.sync_value = 77;
  d.sync_bits = 16;
  d.pending_sync_channel = 1;
  d.pending_sync_time = 99;
  d.debug_lines = 7;
  d.drop_packed_lock();
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.bit_offset, 0u);
  EXPECT_EQ(d.packed_last, (std::array<int64_t, 4>{}));
  EXPECT_EQ(d.packed_has_time, (std::array<bool, 4>{}));
  EXPECT_EQ(d.packed_overflow, (std::array<uint64_t, 4>{}));
  EXPECT_EQ(d.sync_chunks_left, 0);
  EXPECT_EQ(d.sync_channel, 0u);
  EXPECT_EQ(d.sync_value, 0u);
  EXPECT_EQ(d.sync_bits, 0u);
  EXPECT_EQ(d.pending_sync_channel, -1);
  EXPECT_EQ(d.pending_sync_time, 0);
  EXPECT_EQ(d.buffer.size(), 5u);
  EXPECT_EQ(d.debug_lines, 7u);
}

// ---------------------------------------------------------------------------
// The epoch: after a drop, or for an input that syncs late, syncs land in
// the period of the stream's newest time, not in the first period.

namespace {

// Inputs 0 and 2 every 10 ms (+ jitter) from 0 to `until`; more events
// come from `extra`.
std::vector<Event> steady(int64_t until, std::vector<Event> extra, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Event> ev = std::move(extra);
  for (int64_t t = 1000; t < until; t += 10'000'000'000) {
    ev.push_back({0, t + static_cast<int64_t>(rng() % 1'000'000)});
    ev.push_back({2, t + 3'000'000 + static_cast<int64_t>(rng() % 1'000'000)});
  }
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  return ev;
}

// True when `got` is `want` with some tags left out, in order.
bool ordered_subset(const std::vector<TimeTag>& got, const std::vector<TimeTag>& want) {
  size_t j = 0;
  for (const TimeTag& g : got) {
    while (j < want.size() && !(want[j] == g)) ++j;
    if (j == want.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

TEST(PackedEpoch, InputsThatSyncLateOrStaySilentLandInTheCurrentPeriod) {
  // Input 1 first appears after more than one wrap of P; input 3 appears at
  // the start and then stays silent for 20 s across a wrap, while inputs 0
  // and 2 keep the stream going.
  const int64_t late = P + 3 * P / 8 + 12345;
  const auto events = steady(2 * P, {{1, late}, {1, late + 80}, {3, 500'000}, {3, 20'000'000'000'000}}, 1);
  PackedConfig cfg;
  cfg.sync_every = 64;
  const auto bytes = qarn::sim::encode_packed_delta(events, cfg);
  StreamDecoder d(packed_header());
  EXPECT_TRUE(same_tags(d.feed(bytes.data(), bytes.size()), expected_tags(events, cfg)));
}

TEST(PackedEpoch, DropAfterSeveralPeriodsKeepsThePeriod) {
  // Input 2 is not active: its record in the middle drops the lock; the
  // inputs sync again and must continue in the current period.
  auto events = steady(3 * P, {}, 2);
  for (Event& e : events) e.channel = e.channel == 2 ? 1 : e.channel;
  std::vector<Event> before, after;
  for (const Event& e : events) (e.time_ps < 2 * P + P / 3 ? before : after).push_back(e);
  PackedConfig cfg;
  cfg.channel_mask = 3;
  cfg.sync_every = 16;
  PackedEncoder enc(cfg);
  enc.events(before);
  enc.plain(2, 1);
  enc.events(after);
  enc.finish();
  const auto bytes = enc.take();

  const auto want = expected_tags(events, cfg);
  for (const size_t piece : {size_t{4096}, size_t{1000}}) {
    SCOPED_TRACE(piece);
    StreamDecoder d(packed_header(3));
    std::vector<TimeTag> got;
    for (size_t pos = 0; pos < bytes.size(); pos += piece)
      append(got, d.feed(bytes.data() + pos, std::min(piece, bytes.size() - pos)));
    EXPECT_TRUE(d.locked);
    EXPECT_TRUE(ordered_subset(got, want));
    // Only tags between the drop and each input's next sync are missing.
    EXPECT_GE(got.size() + 2 * cfg.sync_every, want.size());
    EXPECT_LT(got.size(), want.size());
  }
}
TEST(PackedEpoch, FalseLockCannotRunTheEpochAway) {
  // Garbage that happens to look like synced records locks, and its deltas
  // run input 0 periods ahead; an inactive record ends the false lock.
  auto e = records();
  e.sync(0, 10);
  e.plain(0, 0);
  e.sync(1, 20);
  e.plain(1, 0);
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 200; ++j) e.overflow(0, kA16 - 1);
    e.plain(0, 1);
  }
  align(e, 0);
  const auto garbage = e.take();
  e.plain(2, 0);
  // The real stream, in the first period.
  e.sync(0, 1'000'000);
  e.plain(0, 5);
  e.sync(1, 2'000'000);
  e.plain(1, 7);
  e.plain(0, 9);
  const auto real = finished(e);

  StreamDecoder d(packed_header(3));
  const auto wild = d.feed(garbage.data(), garbage.size());
  ASSERT_EQ(wild.size(), 22u);
  EXPECT_GT(wild.back().time_ps, 5 * P);
  EXPECT_EQ(d.feed(real.data(), real.size()),
            (std::vector<TimeTag>{{0, 8'000'040}, {1, 16'000'056}, {0, 8'000'112}}));
}
// ---------------------------------------------------------------------------
// Re-probing after a drop happens in the same call, is bounded per call, and
// the balance check judges each locked stretch on its own.

TEST(PackedReprobe, BalanceCheckDiscardsOnlyTheImbalancedStretch) {
  PackedConfig cfg;
  cfg.sync_every = 256;
  PackedEncoder enc(cfg);
  std::vector<Event> first, second;
  int64_t t = 1000;
  for (int i = 0; i < 6000; ++i) first.push_back({static_cast<uint8_t>(i % 4), t += 2000});
  enc.events(std::vector<Event>(first.begin(), first.begin() + 1000));
  const auto head = enc.take();
  enc.events(std::vector<Event>(first.begin() + 1000, first.end()));
  enc.overflow(0, kA16);  // a sync group of input 0 ...
  enc.plain(1, 0);        // ... broken by input 1: drop
  // Balanced for more than one probe window, so the rest locks again; then
  // input 3 falls silent and the stretch as a whole is imbalanced.
  for (int i = 0; i < 32000; ++i) second.push_back({static_cast<uint8_t>(i % 4), t += 2000});
  for (int i = 0; i < 300000; ++i) second.push_back({static_cast<uint8_t>(i % 3), t += 2000});
  enc.events(second);
  enc.finish();
  const auto rest = enc.take();

  DebugEnv env(true);
  StreamDecoder d(packed_header(15, Mode::internal));
  testing::internal::CaptureStderr();
  auto got = d.feed(head.data(), head.size());
  append(got, d.feed(rest.data(), rest.size()));
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(same_tags(got, expected_tags(first, cfg)));
  EXPECT_FALSE(d.locked);
  // The second call dropped, locked again and discarded what followed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("packed-decoder: drop sync channel mismatch ch=1 expected=0 record=", 0), 0u);
  EXPECT_EQ(lines[2].rfind("packed-decoder: locked bits=16 ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("packed-decoder: drop internal imbalanced lock ", 0), 0u);
}
TEST(PackedReprobe, GarbageHeavyPieceCostsBoundedProbesPerCall) {
  // A megabyte of tiny stretches that each lock and drop at once: every one
  // needs a probe of up to a full window. One call stops re-probing once its
  // budget is spent and leaves the rest buffered for the next call.
  auto e = records();
  for (uint64_t i = 0; e.buffered_bytes() < (1u << 20); ++i) {
    e.sync(0, 100 + i);
    e.plain(0, 0);
    e.plain(1, 0);  // input 1 is not active
  }
  const auto bytes = finished(e);
  const uint64_t max_probes =
      1 + qarn::timing::detail::kPackedReprobeBudget / qarn::timing::detail::kPackedProbeSpan;
  DebugEnv env(true);
  StreamDecoder d(packed_header(1));
  size_t left = bytes.size();
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    testing::internal::CaptureStderr();
    const auto tags = call == 0 ? d.feed(bytes.data(), bytes.size()) : d.feed(nullptr, 0);
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    const auto locks = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("packed-decoder: locked ", 0) == 0; });
    EXPECT_GE(locks, 2);  // re-probed after a drop in the same call
    EXPECT_LE(static_cast<uint64_t>(locks), max_probes);
    EXPECT_EQ(tags.size(), static_cast<size_t>(locks));
    // Each probe moves on by at most one window (plus its byte offsets).
    EXPECT_LT(d.buffer.size(), left);
    EXPECT_LE(left - d.buffer.size(), max_probes * (qarn::timing::detail::kPackedProbeSpan + 80));
    left = d.buffer.size();
  }
}

TEST(PackedDebug, LinesAndTheirCap) {
  auto e = locked_on_two(16);
  const auto head = e.take();
  e.plain(0, 10);
  e.plain(2, 7);  // record 1: inactive
  e.sync(0, 5000);
  e.plain(0, 0);
  e.sync(1, 6000);
  e.plain(1, 0);
  const auto rest = finished(e);
  // The drop consumes 2 records (38 bits): 4 bytes, and the next stretch
  // starts at bit 6 of the next byte.
  const std::vector<std::string> want = {
      "packed-decoder: locked bits=16 drop_bytes=0 bit_offset=0 raw_bytes=" + std::to_string(head.size()),
      "packed-decoder: drop inactive ch=2 active_mask=0x3 record=1 records=" + std::to_string(rest.size() * 8 / 19),
      "packed-decoder: locked bits=16 drop_bytes=0 bit_offset=6 raw_bytes=" + std::to_string(rest.size() - 4),
      "packed-decoder: no alignment bits=16 width=19 raw_bytes=4096",
  };
  const std::vector<uint8_t> never(4096, 0xFF);
  for (const bool on : {true, false}) {
    DebugEnv env(on);
    StreamDecoder d(packed_header(3));
    StreamDecoder other(packed_header());
    testing::internal::CaptureStderr();
    d.feed(head.data(), head.size());
    d.feed(rest.data(), rest.size());
    other.feed(never.data(), never.size());
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines, on ? want : std::vector<std::string>{});
  }
  {
    DebugEnv env(true);
    StreamDecoder d(packed_header());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 250; ++i) d.packed_debug_log("line " + std::to_string(i));
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "packed-decoder: line 199");
    EXPECT_EQ(d.debug_lines, 200u);
  }
}
TEST(PackedDebug, ImbalanceLine) {
  auto cases = edge_cases();
  const auto it = std::find_if(cases.begin(), cases.end(),
                               [](const Case& c) { return c.name == "5000 internal tags without input 3"; });
  ASSERT_NE(it, cases.end());
  DebugEnv env(true);
  StreamDecoder d(it->header);
  testing::internal::CaptureStderr();
  for (const Feed& f : it->feeds) d.feed(f.bytes.data(), f.bytes.size());
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "packed-decoder: drop internal imbalanced lock min=0 max=1667 total=5000 records=5000");
}

// ---------------------------------------------------------------------------
// While unlocked, the search keeps its state between calls. Whatever the
// pieces, each call must leave the decoder exactly where searching the whole
// buffer again (probe_packed_alignment) would: same tags, same state, same
// debug lines.

namespace {

namespace dt = qarn::timing::detail;

// The decoder's packed-delta call with a fresh search of the whole buffer on
// every call.
std::vector<TimeTag> feed_searching_afresh(StreamDecoder& d, const uint8_t* data, size_t size) {
  if (data && size) d.buffer.insert(d.buffer.end(), data, data + size);
  const unsigned W = d.header.delta_bits;
  if (W == 0 || W > 31) return {};
  const unsigned R = W + 3;
  const dt::PackedProfile pp = dt::packed_profile(d);
  std::vector<TimeTag> out;
  bool first_probe = true;
  uint64_t budget = dt::kPackedReprobeBudget;
  for (;;) {
    if (!d.locked) {
      if (!first_probe) {
        const uint64_t cost = std::min<uint64_t>(d.buffer.size(), dt::kPackedProbeSpan);
        if (cost > budget) break;
        budget -= cost;
      }
      first_probe = false;
      const auto a = d.probe_packed_alignment(static_cast<int>(W), static_cast<int>(R));
      if (!a.found) {
        if (d.buffer.size() < dt::kPackedKeepBytes) break;
        dt::packed_debug(d, "no alignment bits=", W, " width=", R, " raw_bytes=", d.buffer.size());
        if (d.buffer.size() > dt::kPackedProbeSpan) {
          d.buffer.erase(d.buffer.begin(), d.buffer.end() - static_cast<std::ptrdiff_t>(dt::kPackedKeepBytes));
          d.bit_offset = 0;
        }
        break;
      }
      d.buffer.erase(d.buffer.begin(), d.buffer.begin() + static_cast<std::ptrdiff_t>(a.drop_bytes));
      d.locked = true;
      d.bit_offset = a.bit_offset;
      dt::packed_debug(d, "locked bits=", W, " drop_bytes=", a.drop_bytes, " bit_offset=", a.bit_offset,
                       " raw_bytes=", d.buffer.size());
    }
    const bool lost = W == 16 && d.quantum_shift == 3 ? dt::decode_packed_segment<16, 3>(d, pp, out)
                                                      : dt::decode_packed_segment<0>(d, pp, out);
    if (!lost) break;
  }
  return out;
}

// Everything a call may change. The buffer is always the tail of what was
// fed, so its size says which bytes it holds.
std::string decoder_state(const StreamDecoder& d) {
  std::string s = dt::packed_line("buffered=", d.buffer.size(), " bit_offset=", d.bit_offset, " locked=", d.locked,
                              " debug_lines=", d.debug_lines, " sync=", d.sync_chunks_left, "/", d.sync_channel, "/",
                              d.sync_value, "/", d.sync_bits, " pending=", d.pending_sync_channel, "/",
                              d.pending_sync_time, " epoch=", d.packed_epoch_valid, "/", d.packed_epoch,
                              " held=", d.packed_lock_held);
  for (int n = 0; n < 4; ++n)
    s += dt::packed_line(" in", n, "=", d.packed_has_time[n], "/", d.packed_last[n], "/", d.packed_overflow[n]);
  return s;
}

struct Trace {
  std::vector<std::string> states;  // after each call
  std::vector<std::vector<TimeTag>> tags;
  std::string debug;
};

template <class FeedFn>
Trace run_pieces(const StreamFileHeader& h, const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces,
                 FeedFn feed) {
  Trace tr;
  StreamDecoder d(h);
  testing::internal::CaptureStderr();
  size_t pos = 0;
  for (const size_t n : pieces) {
    tr.tags.push_back(feed(d, n ? bytes.data() + pos : nullptr, n));
    tr.states.push_back(decoder_state(d));
    pos += n;
  }
  tr.debug = testing::internal::GetCapturedStderr();
  return tr;
}

// Piece sizes covering `total` bytes: all `fixed` bytes, or (fixed 0) spread
// over 1 .. 4096 bytes with a call without bytes now and then; a last call
// without bytes ends every feed.
std::vector<size_t> piece_sizes(std::mt19937_64& rng, size_t total, size_t fixed) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < total;) {
    if (fixed == 0 && rng() % 16 == 0) out.push_back(0);
    const size_t n = std::min(fixed ? fixed : random_piece(rng, 4096), total - pos);
    out.push_back(n);
    pos += n;
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> noise(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Events on the inputs of `carrying`, from picosecond to millisecond gaps.
std::vector<Event> busy_events(std::mt19937_64& rng, unsigned carrying, size_t count) {
  std::vector<Event> out;
  int64_t t = 1000;
  while (out.size() < count) {
    const uint8_t ch = static_cast<uint8_t>(rng() % 4);
    if (!((carrying >> ch) & 1u)) continue;
    t += 1 + static_cast<int64_t>(rng() % (rng() % 8 == 0 ? 1'000'000'000 : 20'000));
    out.push_back({ch, t});
  }
  return out;
}

void add(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

struct SearchCase {
  std::string name;
  StreamFileHeader header;
  std::vector<uint8_t> bytes;
  size_t piece;                // fixed piece size; 0: random pieces
  std::vector<TimeTag> truth;  // when set: the tags the call sequence must give
};

std::vector<SearchCase> search_cases() {
  std::mt19937_64 rng(2024);
  std::vector<SearchCase> cases;
  auto stream = [&](const PackedConfig& cfg, unsigned carrying, size_t events) {
    return qarn::sim::encode_packed_delta(busy_events(rng, carrying, events), cfg);
  };
  PackedConfig standard;
  cases.push_back({"random bytes, 1-byte pieces", packed_header(), noise(rng, 5000), 1, {}});
  cases.push_back({"random bytes, 7-byte pieces, internal", packed_header(15, Mode::internal), noise(rng, 6000), 7, {}});
  cases.push_back({"random bytes through two cuts", packed_header(), noise(rng, 150'000), 0, {}});
  cases.push_back({"a raw64 stream, 3-byte pieces", packed_header(),
                   qarn::sim::encode_raw64_ps(busy_events(rng, 15, 600)), 3, {}});
  {
    SearchCase c{"random bytes, then a stream, 1-byte pieces", packed_header(), noise(rng, 3000), 1, {}};
    const auto events = busy_events(rng, 15, 1500);
    add(c.bytes, qarn::sim::encode_packed_delta(events, standard));
    c.truth = expected_tags(events, standard);
    cases.push_back(c);
  }
  {
    // Each stream is cut inside a record, so every lock ends in a drop.
    PackedConfig cfg;
    cfg.delta_bits = 12;
    cfg.channel_mask = 1;
    cfg.sync_every = 20;
    SearchCase c{"one input, W=12: streams cut mid-record between random bytes, 2-byte pieces",
                 packed_header(1, Mode::external, 12), {}, 2, {}};
    for (int part = 0; part < 3; ++part) {
      add(c.bytes, noise(rng, 300));
      auto s = stream(cfg, 1, 400);
      s.resize(s.size() / 2 + part);
      add(c.bytes, s);
    }
    cases.push_back(c);
  }
  {
    // Internal mode wants all four inputs evenly filled: input 3 carries one
    // event in twenty, so candidates are rejected as unbalanced over and over.
    std::vector<Event> events;
    for (int64_t i = 0; events.size() < 4000; ++i)
      events.push_back({static_cast<uint8_t>(i % 20 == 19 ? 3 : i % 3), 1000 + 2000 * i});
    SearchCase c{"internal, input 3 rare, 5-byte pieces", packed_header(15, Mode::internal),
                 qarn::sim::encode_packed_delta(events, standard), 5, {}};
    cases.push_back(c);
  }
  {
    // A stream at the last byte offset tried (64), behind records of the
    // inactive input 3 and a sync start that leaves every earlier start in
    // an open group: only the start at byte 64 sees the first sync whole.
    PackedConfig cfg;
    cfg.channel_mask = 7;
    cfg.sync_every = 64;
    PackedEncoder e(cfg);
    e.bits(0, 18);  // 64 bytes are 512 bits: 18 bits and 26 records of 19 bits
    for (int i = 0; i < 25; ++i) e.record(3, true, 0xFFFF);
    e.overflow(0, 0xFFFF);
    const auto events = busy_events(rng, 7, 3000);
    e.events(events);
    SearchCase c{"a stream at byte 64 behind a broken sync start, 1-byte pieces", packed_header(7), finished(e), 1,
                 expected_tags(events, cfg)};
    cases.push_back(c);
  }
  {
    PackedConfig cfg;
    cfg.delta_bits = 24;
    cfg.channel_mask = 5;
    cfg.sync_every = 8;
    SearchCase c{"W=24, inputs 0 and 2, flipped bits, random pieces", packed_header(5, Mode::external, 24),
                 stream(cfg, 5, 20'000), 0, {}};
    for (int flips = 0; flips < 6; ++flips) c.bytes[rng() % c.bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back(c);
  }
  {
    SearchCase c{"random bytes past a cut, then a stream, random pieces", packed_header(), noise(rng, 70'000), 0, {}};
    add(c.bytes, stream(standard, 15, 20'000));
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

TEST(PackedSearch, ResumedSearchEqualsFreshSearchOnEveryCall) {
  std::mt19937_64 rng(99);
  for (const SearchCase& c : search_cases()) {
    SCOPED_TRACE(c.name);
    const auto pieces = piece_sizes(rng, c.bytes.size(), c.piece);
    DebugEnv env(true);
    const Trace got = run_pieces(c.header, c.bytes, pieces,
                                 [](StreamDecoder& d, const uint8_t* p, size_t n) { return d.feed(p, n); });
    const Trace want = run_pieces(c.header, c.bytes, pieces, feed_searching_afresh);
    ASSERT_EQ(got.states.size(), want.states.size());
    for (size_t i = 0; i < got.states.size(); ++i) {
      ASSERT_EQ(got.tags[i], want.tags[i]) << "call " << i;
      ASSERT_EQ(got.states[i], want.states[i]) << "call " << i;
    }
    EXPECT_EQ(got.debug, want.debug);
    if (!c.truth.empty()) {
      std::vector<TimeTag> all;
      for (const auto& t : got.tags) append(all, t);
      EXPECT_TRUE(same_tags(all, c.truth));
    }
  }
}

// The equality above holds just as well when every call searches afresh;
// what resuming buys is work. Unaligned bytes fed one at a time must cost
// each residue's scan every record once: about 8 records per byte fed over
// all residues, where searching the whole buffer again on every call costs
// about 4 x bytes^2.
TEST(PackedSearch, BytesFedOneAtATimeAreSimulatedOnce) {
  std::mt19937_64 rng(7);
  for (const bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal" : "external");
    const size_t total = 4000;  // below the search span: no cut resets the search
    const std::vector<uint8_t> bytes = noise(rng, total);
    StreamDecoder d(packed_header(15, internal ? Mode::internal : Mode::external));
    for (const uint8_t b : bytes) d.feed(&b, 1);
    ASSERT_FALSE(d.locked) << "random bytes took a lock; pick another seed";
    ASSERT_EQ(d.buffer.size(), total);
    EXPECT_GT(d.packed_probe_memo.records_simulated, 0u);
    EXPECT_LE(d.packed_probe_memo.records_simulated, 2 * 8 * total);
  }
}
