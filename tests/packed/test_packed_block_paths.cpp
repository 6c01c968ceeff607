// The standard profile's block decoding (eight 19-bit records at a time,
// with vectors where the processor has them, scalar otherwise)
// against the plain per-record path, on streams made to reach every way a
// run of blocks starts and stops: overflow counts small and large (two
// inputs share one prefix sum only while every count of the block is below
// 2^13), counts folded into the tags after them in sparse streams (and
// what stops such a run: a count followed by anything but its input's
// delta), counts that pile up until the run must stop before a delta could
// need the wrap rule, sync groups, inputs that fall silent or only collect
// overflow, a run's last block at the end of a piece, and pieces of every
// size. After every call the tags and the state must be the same; each
// stream runs on every path of the block decoding (scalar, AVX2, AVX-512
// with VBMI and without).
#include "packed_test_util.hpp"

namespace {

using namespace packed_test;

struct Profile {
  const char* name;
  Mode mode;
  uint8_t mask;
  // Gap mixture in ps: most short, then medium (small counts), long
  // (counts around 2^13) and very long (counts up to the payload's range).
  int short_pct, medium_pct, long_pct;  // the rest very long
  int64_t very_long_ps;
  uint32_t max_overflow_records;
  unsigned silent_after_third;  // inputs without events after the first third
  unsigned overflow_only;       // inputs with a few events that the encoder splits into many overflow counts
};

std::vector<Event> profile_events(std::mt19937_64& rng, const Profile& p, size_t count) {
  std::vector<Event> out;
  int64_t t[4] = {};
  for (int n = 0; n < 4; ++n) t[n] = 1000 + static_cast<int64_t>(rng() % 1'000'000);
  while (out.size() < count) {
    const auto ch = static_cast<uint8_t>(rng() % 4);
    if (!((p.mask >> ch) & 1u)) continue;
    if (out.size() > count / 3 && ((p.silent_after_third >> ch) & 1u)) continue;
    const int roll = static_cast<int>(rng() % 100);
    int64_t gap;
    if ((p.overflow_only >> ch) & 1u) {
      if (rng() % 64 != 0) continue;
      gap = p.very_long_ps;
    } else if (roll < p.short_pct) {
      gap = 1 + static_cast<int64_t>(rng() % 240'000);
    } else if (roll < p.short_pct + p.medium_pct) {
      gap = 500'000 + static_cast<int64_t>(rng() % 5'000'000);
    } else if (roll < p.short_pct + p.medium_pct + p.long_pct) {
      gap = 3'000'000'000 + static_cast<int64_t>(rng() % 3'000'000'000);  // about 2^13 overflow units
    } else {
      gap = p.very_long_ps / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(p.very_long_ps));
    }
    t[ch] += gap;
    out.push_back({ch, t[ch]});
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.time_ps < b.time_ps; });
  return out;
}

// Records at random on the inputs of `mask` (a sync for each first), in
// stretches of several kinds: dense (an overflow count of 1..3 now and
// then), mixed counts (small, around 2^13 to 2^14, and near the payload's
// top), one input with runs of counts at and above 2^13, one input
// collecting large counts for dozens of records before each of its deltas, so that counts pass the bound of a run and deltas the
// range the wrap rule guards, and counts each right before their input's
// delta (the folded blocks of sparse streams; only when `kinds` is 6) with
// now and then another record between. A sync of a random input now and
// then.
std::vector<uint8_t> records_at_random(std::mt19937_64& rng, uint8_t mask, size_t count, int kinds = 5) {
  PackedConfig cfg;
  cfg.channel_mask = mask;
  qarn::sim::PackedEncoder enc(cfg);
  std::vector<uint8_t> inputs;
  for (uint8_t n = 0; n < 4; ++n)
    if ((mask >> n) & 1u) inputs.push_back(n);
  uint64_t cur[4] = {};  // quanta, as the decoder adds them up
  for (const uint8_t n : inputs) {
    cur[n] = 1000 + rng() % 100'000;
    enc.sync(n, cur[n]);
  }
  int kind = 0;
  uint8_t heavy = inputs[0];
  for (size_t i = 0; i < count; ++i) {
    if (i % 1000 == 0) {
      kind = static_cast<int>(rng() % static_cast<uint64_t>(kinds));
      heavy = inputs[rng() % inputs.size()];
    }
    uint8_t n = (kind == 3 || kind == 4) && rng() % 10 < 6 ? heavy : inputs[rng() % inputs.size()];
    // Counts before deltas: the input furthest behind, so that the inputs
    // stay within the order slack of each other.
    if (kind == 5) n = *std::min_element(inputs.begin(), inputs.end(), [&](uint8_t a, uint8_t b) { return cur[a] < cur[b]; });
    if (rng() % 400 == 0) {
      cur[n] += 1 + rng() % 1000;
      enc.sync(n, cur[n] & ((uint64_t{1} << 41) - 1));
      continue;
    }
    bool marker = false;
    uint64_t payload = rng() % 0x10000;
    if (kind <= 1) {
      marker = rng() % 10 == 0;
      if (marker) payload = 1 + rng() % 3;
    } else if (kind == 2) {
      marker = rng() % 10 < 3;
      const uint64_t r = rng() % 3;
      if (marker) payload = r == 0 ? 1 + rng() % 3 : r == 1 ? 7000 + rng() % 10'000 : 0xF000 + rng() % 0xFFF;
    } else if (kind == 4) {
      // Runs of counts at and above 2^13 on one input: eight of 2^13 - 1
      // still fit one half of a lane, eight a little larger would not.
      marker = n == heavy ? rng() % 10 != 0 : rng() % 10 == 0;
      const uint64_t r = rng() % 3;
      if (marker) payload = n != heavy ? 1 : r == 0 ? 8191 : r == 1 ? 8192 : 12'000 + rng() % 4384;
    } else if (kind == 5) {
      // A count right before its input's delta for about half the tags (as
      // long gaps give them), a quarter of the counts so large (up to 11.5
      // ms) that those of eight tags often add up past 2^16; now and then a
      // count followed by another input's record, a second count or a sync.
      if (rng() % 2 == 0) {
        const uint64_t c = rng() % 4 == 0 ? 16'384 + rng() % 5'600 : rng() % 0x2000;
        enc.record(n, true, c);
        cur[n] += c << 16;
        if (rng() % 64 == 0) continue;
      }
    } else {
      marker = n == heavy ? rng() % 40 != 0 : rng() % 10 == 0;
      if (marker) payload = n == heavy ? 0xF000 + rng() % 0xFFF : 1;
    }
    enc.record(n, marker, payload);
    cur[n] += marker ? payload << 16 : payload;
  }
  enc.finish();
  std::vector<uint8_t> out;
  enc.drain(out);
  return out;
}

// Decodes `bytes` in `pieces` with the fast path (feed) and the plain path
// (feed_plain); both must agree after every call.
::testing::AssertionResult fast_equals_plain(const StreamFileHeader& h, const std::vector<uint8_t>& bytes,
                                             const std::vector<size_t>& pieces, size_t& tags) {
  StreamDecoder fast(h), plain(h);
  size_t pos = 0, call = 0;
  for (const size_t n : pieces) {
    const uint8_t* p = n ? bytes.data() + pos : nullptr;
    const auto got = fast.feed(p, n);
    const auto want = plain.feed_plain(p, n);
    tags += want.size();
    const auto same = same_tags(got, want);
    if (!same) return ::testing::AssertionFailure() << "call " << call << " at byte " << pos << ": " << same.message();
    if (fast.packed_last != plain.packed_last || fast.packed_overflow != plain.packed_overflow ||
        fast.packed_has_time != plain.packed_has_time || fast.locked != plain.locked ||
        fast.bit_offset != plain.bit_offset || fast.buffer != plain.buffer ||
        fast.sync_chunks_left != plain.sync_chunks_left || fast.pending_sync_channel != plain.pending_sync_channel ||
        fast.pending_sync_time != plain.pending_sync_time || fast.packed_epoch != plain.packed_epoch ||
        fast.packed_lock_held != plain.packed_lock_held)
      return ::testing::AssertionFailure() << "call " << call << " at byte " << pos << ": state differs";
    pos += n;
    ++call;
  }
  return ::testing::AssertionSuccess();
}

// Each test runs once on every path of the block decoding.
class PackedBlockPaths : public ::testing::TestWithParam<DecodePath> {};

TEST_P(PackedBlockPaths, BlocksEqualThePlainPath) {
  PACKED_TEST_REQUIRE_PATH(GetParam());
  DecodePathScope use(GetParam());
  const Profile profiles[] = {
      // name, mode, mask, short, medium, long, very long ps, max ovf records, silent, overflow-only
      {"dense, small counts", Mode::external, 15, 88, 10, 0, 2'000'000, 1, 0, 0},
      {"counts around 2^13 now and then", Mode::external, 15, 80, 10, 8, 40'000'000'000, 4, 0, 0},
      {"long gaps: counts pile up to the run's bound", Mode::external, 15, 50, 10, 20, 2'000'000'000'000, 64, 0, 0},
      {"internal: a lower bound on counts", Mode::internal, 15, 60, 10, 20, 400'000'000'000, 64, 0, 0},
      {"two inputs fall silent", Mode::external, 15, 85, 10, 3, 40'000'000'000, 8, 0b1010, 0},
      {"an input that mostly collects overflow", Mode::external, 15, 88, 10, 0, 30'000'000'000, 64, 0, 0b0100},
      {"inputs 0 and 2 only", Mode::external, 5, 80, 15, 3, 40'000'000'000, 8, 0, 0},
  };
  struct Stream {
    std::string name;
    StreamFileHeader header;
    std::vector<uint8_t> bytes;
  };
  std::mt19937_64 rng(4608);
  std::vector<Stream> streams;
  auto add_profile = [&](const Profile& p) {
    PackedConfig cfg;
    cfg.channel_mask = p.mask;
    cfg.sync_every = static_cast<uint32_t>(200 + rng() % 3000);
    cfg.max_overflow_records = p.max_overflow_records;
    streams.push_back({p.name, packed_header(p.mask, p.mode),
                       qarn::sim::encode_packed_delta(profile_events(rng, p, 150'000), cfg)});
  };
  for (const Profile& p : profiles) add_profile(p);
  streams.push_back({"records at random", packed_header(15), records_at_random(rng, 15, 200'000)});
  streams.push_back({"records at random, internal", packed_header(15, Mode::internal),
                     records_at_random(rng, 15, 200'000)});
  streams.push_back({"records at random on inputs 1 and 3", packed_header(10), records_at_random(rng, 10, 200'000)});
  // Sparse streams: an overflow count before most tags.
  add_profile({"sparse", Mode::external, 15, 10, 55, 35, 40'000'000'000, 4, 0, 0});
  add_profile({"sparse, internal", Mode::internal, 15, 10, 55, 35, 40'000'000'000, 4, 0, 0});
  add_profile({"sparse on inputs 1 and 2", Mode::external, 6, 5, 45, 50, 40'000'000'000, 4, 0, 0});
  streams.push_back({"records at random, counts before deltas", packed_header(15), records_at_random(rng, 15, 200'000, 6)});
  streams.push_back({"records at random, counts before deltas, internal", packed_header(15, Mode::internal),
                     records_at_random(rng, 15, 200'000, 6)});
  for (const Stream& st : streams) {
    const auto& bytes = st.bytes;
    const StreamFileHeader& h = st.header;
    for (const size_t max_piece : {size_t{1} << 20, size_t{4096}, size_t{97}}) {
      std::vector<size_t> pieces;
      for (size_t pos = 0; pos < bytes.size();) {
        const size_t n = std::min(random_piece(rng, max_piece), bytes.size() - pos);
        pieces.push_back(n);
        pos += n;
      }
      {
        SCOPED_TRACE(st.name + ", pieces up to " + std::to_string(max_piece));
        size_t tags = 0;
        ASSERT_TRUE(fast_equals_plain(h, bytes, pieces, tags));
        // The comparison is not of nothing. Records at random lock only
        // briefly: their inputs' times run apart at once, which drops the
        // lock (records out of time order).
        const bool at_random = st.name.rfind("records at random", 0) == 0;
        EXPECT_GT(tags, at_random ? 1'000u : 10'000u);
      }
    }
  }
}

// The order check's first look as the blocks take it: by groups of blocks,
// from the times they decode (512-bit blocks, 16 blocks a group) or from the
// inputs' running times (scalar and AVX2 blocks, every 32 blocks). Four
// inputs in step, then input 0 jumps ahead by its overflow and falls silent,
// so the next tag of the input furthest back lies behind input 0's last one
// by exactly the slack (kept) or one quantum more (records out of step: the
// lock drops). The jump lands at every place within a group of blocks and
// comes as one large count or
// as three below 2^13 (the blocks' two ways of adding up counts). With
// `counted`, a count of nothing comes before every delta, so that the tags
// are decoded by the folded blocks of sparse streams. The fast path must
// equal the plain path, and the plain path must have dropped one quantum
// past.
TEST_P(PackedBlockPaths, BlocksSeeATagBehindAtEveryPlaceInTheirOrderGroups) {
  PACKED_TEST_REQUIRE_PATH(GetParam());
  constexpr uint64_t kSlackQuanta = qarn::timing::detail::kPackedOrderSlackPs / 8;
  constexpr uint64_t kStep = 100;  // quanta between an input's tags while in step
  const StreamFileHeader h = packed_header(15);
  bool counted = false;
  auto step = [&](PackedEncoder& enc, uint8_t n) {
    if (counted) enc.overflow(n, 0);
    enc.plain(n, kStep);
  };
  // A sync and the record that applies it for each input, then `rounds`
  // rounds of one plain record per input.
  auto in_step = [&](PackedEncoder& enc, size_t rounds) {
    for (uint8_t n = 0; n < 4; ++n) {
      enc.sync(n, 1000);
      enc.plain(n, kStep);
    }
    for (size_t r = 0; r < rounds; ++r)
      for (uint8_t n = 0; n < 4; ++n) step(enc, n);
  };
  auto bytes_of = [](PackedEncoder& enc) {
    enc.finish();
    std::vector<uint8_t> out;
    enc.drain(out);
    return out;
  };
  // Every path's blocks take the order check's first look themselves.
  DecodePathScope use(GetParam());
  const std::string path_name = qarn::timing::decode_path_name(GetParam());
  // Rounds of four records: 34 put the jump at every place modulo 8 x 16
  // records (and some), 64 modulo 8 x 32.
  const size_t round_count = GetParam() >= DecodePath::avx512 ? 34 : 64;
  for (const bool with_counts : {false, true}) {
    counted = with_counts;
    for (size_t rounds = 500; rounds < 500 + round_count; ++rounds) {
      for (const uint8_t tail : {0, 1, 2, 3}) {
        // The in-step part ends `tail` records into a round, so the jump's
        // record falls at every place within a group of blocks.
        PackedEncoder head;
        in_step(head, rounds);
        for (uint8_t n = 1; n <= tail; ++n) step(head, n);
        StreamDecoder ref(h);
        const auto head_bytes = bytes_of(head);
        ref.feed_plain(head_bytes.data(), head_bytes.size());
        ASSERT_TRUE(ref.locked);
        // Input 0's last time, and the oldest last time of the others,
        // whose next tag is the one furthest behind after the jump.
        const int64_t t0 = ref.packed_last[0];
        const int64_t t1 = std::min({ref.packed_last[1], ref.packed_last[2], ref.packed_last[3]});
        for (const bool three_counts : {false, true}) {
          size_t kept = 0;
          for (const uint64_t extra : {0, 1}) {
            SCOPED_TRACE(path_name + " blocks, rounds " + std::to_string(rounds) +
                         ", tail " + std::to_string(tail) + (three_counts ? ", three counts" : ", one count") +
                         ", behind by the slack + " + std::to_string(extra) +
                         (counted ? ", a count before every delta" : ""));
            // Input 0's next tag at t1 + kStep + slack + extra (quanta past t1).
            const int64_t past_t1 = static_cast<int64_t>(kStep + kSlackQuanta + extra);
            const uint64_t jump = static_cast<uint64_t>((t1 - t0) / 8 + past_t1);
            PackedEncoder enc;
            in_step(enc, rounds);
            for (uint8_t n = 1; n <= tail; ++n) step(enc, n);
            const uint64_t count = jump >> 16;
            // The overflow comes in 130 records, most of them counting
            // nothing, so that at some place a group of blocks holds the
            // jump's tag alone and the tags behind it only in the next group.
            for (int z = 0; z < (three_counts ? 127 : 129); ++z) enc.overflow(0, 0);
            if (three_counts) {
              ASSERT_LT(count, 3u * 8191);
              enc.overflow(0, count / 3);
              enc.overflow(0, count / 3);
              enc.overflow(0, count - 2 * (count / 3));
            } else {
              enc.overflow(0, count);
            }
            enc.plain(0, jump & 0xFFFF);
            // With counts, a sync group of input 0 (never applied: input 0
            // falls silent) stops the run of blocks, so that the tags after
            // it start a run of folded blocks.
            if (counted) enc.sync(0, 0);
            for (size_t r = 0; r < 70; ++r)
              for (uint8_t n = 1; n < 4; ++n) step(enc, n);
            const auto bytes = bytes_of(enc);
            size_t tags = 0;
            ASSERT_TRUE(fast_equals_plain(h, bytes, {bytes.size(), 0}, tags));
            if (extra == 0) {
              kept = tags;
              EXPECT_EQ(tags, 4 * (rounds + 1) + tail + 1 + 3 * 70);
            } else {
              EXPECT_LT(tags, kept);
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, PackedBlockPaths, ::testing::ValuesIn(qarn::timing::kDecodePaths),
                         decode_path_test_name);

}  // namespace

// The order check's first look (eight tags a vector, the newest time before
// each lane a prefix maximum carried from vector to vector; or groups of 16
// tags; or tag by tag with a branch on the newest) against the tag-by-tag
// look of the second, on stretches made to sit at the
// edge: steps back of exactly the slack and one more, a tag behind in a
// vector's first, middle or last lane, the newest time before the stretch,
// steps near the slack, and stretches that end in a part vector.
#if QARN_PACKED_WIDE
class PackedOrderCheck : public ::testing::TestWithParam<DecodePath> {};

TEST_P(PackedOrderCheck, VectorsAgreeWithTheTagByTagLook) {
  PACKED_TEST_REQUIRE_PATH(GetParam());
  using qarn::timing::TimeTag;
  namespace d = qarn::timing::detail;
  constexpr int64_t kSlack = static_cast<int64_t>(d::kPackedOrderSlackPs);
  constexpr size_t kLanes = 8;  // tags a vector
  std::mt19937_64 rng(46);
  struct Kind {
    const char* name;
    int64_t back;  // how far one tag is put behind the newest before it
  };
  const Kind kinds[] = {{"in order", 0},          {"back by the slack", kSlack},
                        {"back by one more", kSlack + 1}, {"back far", 50 * kSlack},
                        {"back a little", kSlack / 2}};
  size_t behind_seen = 0;
  for (int round = 0; round < 4000; ++round) {
    const Kind& kind = kinds[round % 5];
    const size_t n = 1 + rng() % (8 * kLanes + 5);
    std::vector<TimeTag> tags(n);
    int64_t t = static_cast<int64_t>(rng() % 1'000'000'000) - 500'000'000;
    // Some stretches climb in steps near the slack.
    const bool wide_steps = rng() % 3 == 0;
    for (size_t i = 0; i < n; ++i) {
      t += wide_steps && rng() % 8 == 0 ? kSlack - 2 + static_cast<int64_t>(rng() % 5)
                                        : static_cast<int64_t>(rng() % 50'000);
      tags[i] = TimeTag{static_cast<uint8_t>(rng() % 4), t};
    }
    if (kind.back != 0) {
      // One tag stepped back from the newest before it: at a vector's edge
      // now and then, anywhere otherwise.
      size_t at = 1 + rng() % n;
      if (rng() % 2) at = std::min(n, kLanes * (1 + rng() % 3) + (rng() % 3) - 1);
      if (at >= n) at = n - 1;
      if (at > 0) {
        int64_t newest = tags[0].time_ps;
        for (size_t i = 1; i < at; ++i) newest = std::max(newest, tags[i].time_ps);
        tags[at].time_ps = newest - kind.back;
      }
    }
    const bool have_before = rng() % 2 == 0;
    const int64_t before = have_before ? tags[0].time_ps + (rng() % 2 ? kSlack + 1 : -1) : 0;

    std::vector<TimeTag> out = tags;
    size_t late = 0;
    const bool want = d::packed_out_of_order(out, 0, have_before, before, late) != out.size();
    int64_t top = have_before ? before : d::kPackedNoTime;
    const bool got = GetParam() == DecodePath::scalar ? d::packed_any_far_behind_scalar(tags.data(), tags.size(), top)
                     : GetParam() == DecodePath::avx2 ? d::packed_any_far_behind_avx2(tags.data(), tags.size(), top)
                                                      : d::packed_any_far_behind_wide(tags.data(), tags.size(), top);
    ASSERT_EQ(got, want) << kind.name << ", round " << round << ", " << n << " tags";
    if (!want) {
      int64_t newest = have_before ? before : d::kPackedNoTime;
      for (const TimeTag& tag : tags) newest = std::max(newest, tag.time_ps);
      ASSERT_EQ(top, newest) << kind.name << ", round " << round;
    }
    behind_seen += want;
  }
  // Both answers came up.
  EXPECT_GT(behind_seen, 500u);
  EXPECT_LT(behind_seen, 3500u);
}

// The scalar answer, the AVX2 one (groups of 16 tags) and the 512-bit one
// (eight tags a vector, as the 512-bit paths of both kinds take it).
INSTANTIATE_TEST_SUITE_P(EveryLook, PackedOrderCheck,
                         ::testing::Values(DecodePath::scalar, DecodePath::avx2, DecodePath::avx512),
                         decode_path_test_name);
#endif
