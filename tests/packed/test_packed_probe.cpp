// The packed-delta alignment probe: its rules on small fixtures, and the
// decoder's probe against a plain reference that decodes every candidate
// on its own, bit by bit.
#include "packed_test_util.hpp"

#include <bit>

using namespace packed_test;
using qarn::timing::PackedAlignment;

namespace {

// The alignment stays at its defaults unless a candidate is accepted. The line is filled in only
// when none is accepted and some candidate failed on balance alone.
struct ReferenceResult {
  PackedAlignment alignment;
  std::string reject_line;  // the debug line of a rejected unbalanced candidate, or empty
};

// Reads count bits with the most significant bit of each byte first, so bit 0 is the top bit of
// buf[0]. There is no bounds check: the caller keeps bit + count within the buffer.
uint64_t read_bits(const std::vector<uint8_t>& buf, uint64_t bit, unsigned count) {
  uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t b = bit + i;
    v = (v << 1) | ((buf[b / 8] >> (7 - b % 8)) & 1u);
  }
  return v;
}

// Every candidate decoded on its own, in order; a candidate replaces the best
// only when strictly better.
ReferenceResult reference_probe(const StreamFileHeader& h, const std::vector<uint8_t>& buf, int W, int R) {
  ReferenceResult res;
  const uint64_t S = buf.size();
  // A record is 2 bits of input number, 1 marker bit and W payload bits, so any R other than W + 3
  // is refused. Returning on an empty buffer also keeps S - 1 below from wrapping around.
  if (S == 0 || W < 1 || R < 1 || W > 31 || R != W + 3) return res;
  const uint64_t A = (uint64_t{1} << W) - 1;
  // Plain records that carry the payload of one sync: 41 / W rounded up. W = 16 gives 56 / 16 = 3,
  // W = 31 gives 2, W = 1 gives 41.
  const int G = (W + 40) / W;
  const unsigned mask = h.channel_mask == 0 ? 15u : (h.channel_mask & 15u);
  const int n_active = std::popcount(mask);
  const bool internal = h.mode == Mode::internal;
  const bool multi = n_active >= 2;
  // Internal mode wants a sync from every active input, external mode from two. With one active
  // input this number is not used, because that case is decided before the check.
  const int required = internal ? n_active : 2;
  const bool strict = multi && internal;
  // The last byte offset tried, itself included: up to 65 offsets with several inputs, 17 with
  // one.
  const uint64_t last_b = multi ? 64 : 16;

  // best holds the accepted candidate so far. unbal holds the best one refused for balance and
  // serves the debug line alone.
  struct Pick {
    bool set = false;
    uint64_t synced = 0, lo = 0, hi = 0, total = 0, drop = 0, bit = 0;
  } best, unbal;

  for (uint64_t b = 0; b <= std::min(last_b, S - 1); ++b) {
    // The window is measured from b, not from the start of the buffer, so in a long buffer later
    // offsets see bytes that earlier ones do not.
    const uint64_t span = std::min<uint64_t>(S - b, 65536);
    // R bit offsets cover each record phase once. Neighbouring byte offsets reach the same phases
    // again: b = 0, o = 8 and b = 1, o = 0 start at the same bit.
    for (uint64_t o = 0; o < std::min<uint64_t>(R, 8 * span); ++o) {
      const uint64_t nrec = (8 * span - o) / R;
      if (nrec < 1) continue;
      uint64_t s = 0;
      // p is the input whose sync group has just completed and waits for its next plain record, or
      // -1. left counts the payload records still due from input group.
      int p = -1, left = 0, group = 0;
      bool synced[4] = {};
      uint64_t count[4] = {};
      // An inconsistent record throws away all that was gathered before it and moves the start to
      // the record after it. The candidate is thus judged on its tail since the last
      // inconsistency, and that is where the lock would sit.
      auto reset = [&](uint64_t k) {
        s = k + 1;
        p = -1;
        left = 0;
        for (int i = 0; i < 4; ++i) synced[i] = false, count[i] = 0;
      };
      for (uint64_t k = 0; k < nrec; ++k) {
        const uint64_t rec = read_bits(buf, 8 * b + o + k * R, static_cast<unsigned>(R));
        const int n = static_cast<int>(rec >> (W + 1));
        const bool marker = (rec >> W) & 1u;
        const uint64_t payload = rec & A;
        const bool act = (mask >> n) & 1u;
        // Inside a sync group nothing but plain records of the same input may come. The group has
        // to be checked before the marker bit is looked at, or a marker here would start a new
        // group instead of breaking this one.
        if (left >= 1) {
          if (act && n == group && !marker) {
            if (--left == 0) p = n;
          } else {
            // The record that breaks the group is dropped with it, even if it is itself a sync
            // marker.
            reset(k);
          }
        } else if (!act) {
          reset(k);
        } else if (marker) {
          // An all-ones payload opens a sync group. Any other marked record is an ordinary
          // overflow: it is consistent, counts as no tag and leaves a waiting p alone.
          if (payload == A) {
            left = G;
            group = n;
          }
        } else if (n == p) {
          // The first plain record after the group applies the sync and is the input's first
          // counted tag. p holds one input, so a group completed by another input before this
          // record takes its place.
          ++count[n];
          synced[n] = true;
          p = -1;
        } else if (synced[n]) {
          ++count[n];
        }
      }
      Pick c;
      c.set = true;
      for (int i = 0; i < 4; ++i) {
        c.synced += synced[i];
        c.total += count[i];
      }
      if (c.synced == 0 || c.total == 0) continue;
      // The first kept record in bits from byte b, split into whole bytes and a rest. With s = 2,
      // R = 19 and o = 3, q is 41: drop is b + 5 and bit is 1.
      const uint64_t q = s * R + o;
      c.drop = b + q / 8;
      c.bit = q % 8;
      if (!multi) {
        if (!best.set || c.synced > best.synced || (c.synced == best.synced && c.total > best.total)) best = c;
        continue;
      }
      uint64_t syn = 0, lo = ~uint64_t{0}, hi = 0, tot = 0;
      // The minimum runs over active inputs only. An inactive one has a count of 0 and would make
      // every candidate look unbalanced.
      for (int i = 0; i < 4; ++i) {
        if (!((mask >> i) & 1u)) continue;
        syn += synced[i];
        lo = std::min(lo, count[i]);
        hi = std::max(hi, count[i]);
        tot += count[i];
      }
      if (syn < static_cast<uint64_t>(required)) continue;
      c.synced = syn;
      c.lo = lo;
      c.hi = hi;
      c.total = tot;
      // The busiest input may have at most twice the tags of the quietest. Counts of 100 and 40
      // fail, as 80 < 100; 100 and 50 pass, as 100 is not below 100.
      if (strict && (lo == 0 || 2 * lo < hi)) {
        if (!unbal.set || c.synced > unbal.synced || (c.synced == unbal.synced && c.total > unbal.total)) unbal = c;
        continue;
      }
      // More synced inputs win, then the higher minimum count, then the higher total. A full tie
      // keeps the earlier candidate, so the loop order is part of the result.
      if (!best.set || c.synced > best.synced || (c.synced == best.synced && c.lo > best.lo) ||
          (c.synced == best.synced && c.lo == best.lo && c.total > best.total))
        best = c;
    }
  }
  if (best.set) {
    res.alignment = {best.drop, best.bit, true};
  } else if (strict && unbal.set) {
    // The text is compared with the decoder's output as a whole string, so wording, spacing and
    // field order have to stay the same in both.
    res.reject_line = "packed-decoder: reject internal alignment drop_bytes=" + std::to_string(unbal.drop) +
                      " bit_offset=" + std::to_string(unbal.bit) + " synced=" + std::to_string(unbal.synced) + "/" +
                      std::to_string(n_active) + " min=" + std::to_string(unbal.lo) +
                      " max=" + std::to_string(unbal.hi) + " total=" + std::to_string(unbal.total);
  }
  return res;
}

struct Probed {
  PackedAlignment alignment;
  std::string reject_line;
};

// The decoder's probe, with its debug output.
Probed probe(const StreamFileHeader& h, const std::vector<uint8_t>& buf, int W, int R) {
  DebugEnv env(true);
  StreamDecoder d(h);
  // The bytes go straight into the buffer instead of through feed(), so the probe sees exactly
  // these bytes, whatever their number.
  d.buffer = buf;
  testing::internal::CaptureStderr();
  Probed out;
  out.alignment = d.probe_packed_alignment(W, R);
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  // Only the first captured line is kept for the comparison.
  if (!lines.empty()) out.reject_line = lines.front();
  return out;
}

::testing::AssertionResult same_result(const Probed& got, const ReferenceResult& want) {
  const auto& a = got.alignment;
  const auto& b = want.alignment;
  // Offsets are compared for failed probes too, so a probe that finds nothing has to leave them as
  // the reference does.
  if (a.found != b.found || a.drop_bytes != b.drop_bytes || a.bit_offset != b.bit_offset)
    return ::testing::AssertionFailure() << "got found=" << a.found << " drop=" << a.drop_bytes << " bit=" << a.bit_offset
                                         << ", want found=" << b.found << " drop=" << b.drop_bytes
                                         << " bit=" << b.bit_offset;
  if (got.reject_line != want.reject_line)
    return ::testing::AssertionFailure() << "debug line '" << got.reject_line << "', want '" << want.reject_line << "'";
  return ::testing::AssertionSuccess();
}

// Four inputs synced, then plain records until input i has counts[i] tags
// (its sync-applying record included).
std::vector<uint8_t> counted_stream(const std::array<int, 4>& counts) {
  PackedEncoder e;
  for (uint8_t ch = 0; ch < 4; ++ch) {
    if (counts[ch] == 0) continue;
    e.sync(ch, 100 * (ch + 1));
    e.plain(ch, 1);
  }
  // Rounds start at 1 because the sync-applying record was the first tag. A count of 40 gets that
  // one and rounds 1 to 39; a count of 0 gets no record at all.
  for (int round = 1; round < *std::max_element(counts.begin(), counts.end()); ++round)
    for (uint8_t ch = 0; ch < 4; ++ch)
      if (round < counts[ch]) e.plain(ch, 1);
  e.finish();
  return e.take();
}

}  // namespace

TEST(PackedProbe, Rules) {
  const std::vector<uint8_t> clean = counted_stream({30, 30, 30, 30});
  std::vector<uint8_t> garbage5 = {0x13, 0xC7, 0x5A, 0xE1, 0x08};
  garbage5.insert(garbage5.end(), clean.begin(), clean.end());
  // The candidates at bit 0 and at bit 19 tie: the plain record of an input
  // without a time counts for neither. The earlier one wins.
  PackedEncoder e;
  // The plain record fills bits 0 to 18, so the sync starts at bit 19, which the probe reaches as
  // byte 1, bit offset 11. Both candidates end with one synced input and one tag.
  e.plain(0, 7);
  e.sync(0, 1);
  e.plain(0, 5);
  e.finish();
  const std::vector<uint8_t> tie = e.take();

  const struct {
    const char* name;
    StreamFileHeader header;
    std::vector<uint8_t> buffer;
    bool found;
    int64_t records_from;  // >= 0: the lock must sit on the record grid of a stream starting at this bit
    uint64_t drop, bit;
    std::string line;
  } cases[] = {
      {"5 garbage bytes before a clean stream", packed_header(15, Mode::internal), garbage5, true, 40, 0, 0, ""},
      {"internal, all four active, input 3 never syncs", packed_header(0, Mode::internal),
       counted_stream({30, 30, 30, 0}), false, -1, 0, 0, ""},
      {"external, all four active: two synced inputs are enough", packed_header(0, Mode::external),
       counted_stream({30, 30, 0, 0}), true, -1, 0, 0, ""},
      {"internal 100/100/100/40 is unbalanced", packed_header(15, Mode::internal),
       counted_stream({100, 100, 100, 40}), false, -1, 0, 0,
       "packed-decoder: reject internal alignment drop_bytes=0 bit_offset=0 synced=4/4 min=40 max=100 total=340"},
      {"internal 100/100/100/50 is balanced", packed_header(15, Mode::internal), counted_stream({100, 100, 100, 50}),
       true, -1, 0, 0, ""},
      {"one active input: equal totals keep the earlier candidate", packed_header(1), tie, true, -1, 0, 0, ""},
      {"empty buffer", packed_header(), {}, false, -1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probed got = probe(c.header, c.buffer, 16, 19);
    EXPECT_EQ(got.alignment.found, c.found);
    EXPECT_EQ(got.reject_line, c.line);
    if (c.found && c.records_from >= 0) {
      // Garbage may happen to decode as valid records, so a lock before bit 40 is fine if it is a
      // whole number of records away: 21 - 40 = -19 passes. Adding 19 handles the negative
      // remainder that C++ gives for a negative difference.
      const int64_t bit = static_cast<int64_t>(got.alignment.drop_bytes * 8 + got.alignment.bit_offset);
      EXPECT_EQ(((bit - c.records_from) % 19 + 19) % 19, 0);
    } else if (c.found) {
      EXPECT_EQ(got.alignment.drop_bytes, c.drop);
      EXPECT_EQ(got.alignment.bit_offset, c.bit);
    }
    // Checks the reference on the hand-made cases as well, before the random tests below rely on
    // it.
    EXPECT_TRUE(same_result(got, reference_probe(c.header, c.buffer, 16, 19)));
  }
  // The decoder keeps searching while an input never syncs.
  StreamDecoder d(packed_header(0, Mode::internal));
  // No tag comes out and no byte is dropped, so a later sync of input 3 could still complete the
  // search over the same bytes.
  const auto three = counted_stream({30, 30, 30, 0});
  EXPECT_TRUE(d.feed(three.data(), three.size()).empty());
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.buffer.size(), three.size());
}

namespace {

// Records rich in what the probe looks at: sync groups (some broken),
// plain records of synced and unsynced inputs, overflow records and a few
// records of inactive inputs.
std::vector<uint8_t> structured(std::mt19937_64& rng, unsigned W, unsigned active, size_t records) {
  PackedConfig cfg;
  cfg.delta_bits = W;
  PackedEncoder e(cfg);
  std::vector<uint8_t> inputs;
  for (uint8_t ch = 0; ch < 4; ++ch)
    if ((active >> ch) & 1u) inputs.push_back(ch);
  // About one record in 16 draws from all four inputs, active or not. active needs at least one of
  // its low four bits set, or the modulo would divide by zero.
  auto pick = [&] { return rng() % 16 == 0 ? static_cast<uint8_t>(rng() % 4) : inputs[rng() % inputs.size()]; };
  for (size_t i = 0; i < records; ++i) {
    const uint8_t ch = pick();
    switch (rng() % 8) {
      case 0: {
        e.overflow(ch, e.all_ones());
        // One group in eight is a chunk short, so whatever record follows is read as its last
        // chunk or breaks it.
        const unsigned chunks = e.sync_chunks() - (rng() % 8 == 0 ? 1 : 0);
        for (unsigned k = 0; k < chunks; ++k) e.plain(rng() % 16 == 0 ? pick() : ch, rng());
        break;
      }
      // The modulo keeps the payload below all ones, so this overflow cannot open a sync group.
      case 1: e.overflow(ch, rng() % e.all_ones()); break;
      case 2: e.record(pick(), rng() % 2, rng()); break;
      default: e.plain(ch, rng()); break;
    }
  }
  e.finish();
  return e.take();
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// An encoded stream of random events, with garbage, flipped bits and cuts.
std::vector<uint8_t> damaged_stream(std::mt19937_64& rng, unsigned W, unsigned active, size_t max_bytes) {
  PackedConfig cfg;
  cfg.delta_bits = W;
  cfg.channel_mask = static_cast<uint8_t>(active);
  // A sync at least every 40 events gives even these short streams some to find.
  cfg.sync_every = 1 + rng() % 40;
  std::vector<Event> ev;
  int64_t t = 0;
  for (size_t i = 0; i < max_bytes; ++i) {
    // Steps are at least 1 ps, so the events are in time order as built. About a quarter are drawn
    // from a range of up to 100 us, the others from up to 3 ns.
    t += 1 + static_cast<int64_t>(rng() % (rng() % 4 == 0 ? 100'000'000 : 3000));
    ev.push_back({static_cast<uint8_t>(rng() % 4), t});
  }
  auto bytes = qarn::sim::encode_packed_delta(ev, cfg);
  auto prefix = random_bytes(rng, rng() % 80);
  bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
  // An empty stream gets no flips, since the modulo by its size would divide by zero.
  for (int flips = bytes.empty() ? 0 : static_cast<int>(rng() % 4); flips > 0; --flips) {
    const size_t at = rng() % bytes.size();
    bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
  // Cuts the tail but never lengthens the buffer, and may end in the middle of a record.
  bytes.resize(std::min(bytes.size(), 1 + rng() % max_bytes));
  return bytes;
}

}  // namespace

TEST(PackedProbe, MatchesReferenceOnRandomBuffers) {
  std::mt19937_64 rng(4242);
  const unsigned widths[] = {16, 16, 16, 1, 2, 5, 8, 12, 13, 24, 31};
  int found = 0, rejected = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    const unsigned W = widths[rng() % std::size(widths)];
    const uint8_t mask = static_cast<uint8_t>(rng() % 16);
    const Mode mode = rng() % 2 ? Mode::internal : Mode::external;
    const StreamFileHeader h = packed_header(mask, mode, static_cast<uint8_t>(W));
    const unsigned active = mask == 0 ? 15u : mask;
    std::vector<uint8_t> buf;
    switch (iter % 4) {
      case 0: buf = random_bytes(rng, rng() % 200); break;
      case 1: buf = damaged_stream(rng, W, active, 300); break;
      default: {
        // A quarter of these buffers draw a width of W - 1, W or W + 1, so many are read with the
        // wrong record length. The clamp keeps it in 1 to 31: for W = 1 a draw of 0 would give
        // width 0.
        const unsigned w = rng() % 4 == 0 ? std::clamp(W + static_cast<unsigned>(rng() % 3) - 1, 1u, 31u) : W;
        buf = structured(rng, w, active, 1 + rng() % 120);
        break;
      }
    }
    SCOPED_TRACE("iteration " + std::to_string(iter) + " W=" + std::to_string(W) + " mask=" + std::to_string(mask) +
                 " size=" + std::to_string(buf.size()));
    const auto want = reference_probe(h, buf, static_cast<int>(W), static_cast<int>(W + 3));
    found += want.alignment.found;
    rejected += !want.reject_line.empty();
    ASSERT_TRUE(same_result(probe(h, buf, static_cast<int>(W), static_cast<int>(W + 3)), want));
  }
  // The buffers exercise both outcomes and the rejected-balance line.
  EXPECT_GT(found, 300);
  // Without these floors the test could pass on buffers where both sides find nothing.
  EXPECT_GT(rejected, 20);
}

TEST(PackedProbe, MatchesReferenceAroundTheWindowSize) {
  // Spans are cut at 65,536 bytes per byte offset; buffers just around that
  // size give candidates of different lengths.
  std::mt19937_64 rng(77);
  int found = 0;
  // At 65,536 + 64 bytes the last byte offset, 64, still has a full window; one byte more leaves a
  // byte beyond it. At 65,536 only offset 0 has a full window.
  const size_t sizes[] = {65535, 65536, 65537, 65536 + 64, 65536 + 65, 70000};
  for (const size_t size : sizes) {
    for (const Mode mode : {Mode::internal, Mode::external}) {
      // Internal mode runs the balance rule on four inputs, external mode the single-input ranking
      // with its shorter range of byte offsets.
      const uint8_t mask = mode == Mode::internal ? 15 : 1;
      SCOPED_TRACE(std::to_string(size) + " " + to_string(mode));
      std::vector<uint8_t> buf = damaged_stream(rng, 16, mask, 40000);
      // The damaged stream may have been cut to very few bytes, so records are added until the
      // size is reached and the excess is cut off.
      while (buf.size() < size) {
        const auto more = structured(rng, 16, mask, 2000);
        buf.insert(buf.end(), more.begin(), more.end());
      }
      buf.resize(size);
      const StreamFileHeader h = packed_header(mask, mode);
      const auto want = reference_probe(h, buf, 16, 19);
      found += want.alignment.found;
      ASSERT_TRUE(same_result(probe(h, buf, 16, 19), want));
    }
  }
  EXPECT_GT(found, 2);
}

TEST(PackedProbe, OutsideTheRecordLayoutFindsNothing) {
  const auto bytes = counted_stream({10, 10, 10, 10});
  const StreamFileHeader h = packed_header();
  // -1/2 and 32/35 satisfy R = W + 3 and fail on the width alone; 16/20 has a valid width and
  // fails on the record length.
  for (const auto& [W, R] : std::vector<std::pair<int, int>>{{0, 19}, {16, 0}, {-1, 2}, {32, 35}, {16, 20}}) {
    SCOPED_TRACE(std::to_string(W) + "/" + std::to_string(R));
    EXPECT_FALSE(probe(h, bytes, W, R).alignment.found);
  }
}
