// The stream decoder's fast path (feed and feed_into: whole blocks of
// records, tags written once, the caller's bytes decoded where they lie) against its
// plain path (feed_plain: every byte through the buffer, a word or record
// at a time), for every format: after every call both must have returned
// the same tags and be left in the same state, and a packed-delta decoder
// must have written the same debug lines. The streams carry overflow and
// sync records and are damaged with garbage, cut records and flipped bits,
// so locks are lost and found again; the pieces are of random size, with
// calls without bytes among them.
#include "packed_test_util.hpp"

#include <qarn_sim/encoders.hpp>

#include <functional>

namespace {

using namespace packed_test;
using qarn::timing::Format;

// Every field a call may change, as text.
std::string state_of(const StreamDecoder& d) {
  std::string s = qarn::timing::detail::packed_line(
      "buffer=", d.buffer.size(), " bit_offset=", d.bit_offset,
      " locked=", d.locked, " debug_lines=", d.debug_lines, " sync=", d.sync_chunks_left, "/", d.sync_channel, "/",
      d.sync_value, "/", d.sync_bits, " pending=", d.pending_sync_channel, "/", d.pending_sync_time,
      " epoch=", d.packed_epoch_valid, "/", d.packed_epoch, " held=", d.packed_lock_held,
      " memo=", d.packed_probe_memo.size, "/", d.packed_probe_memo.records_simulated,
      " d32=", d.d32_synced, "/", d.d32_phase, "/", d.d32_base_low, "/", d.d32_base, "/", d.d32_base_pending, "/",
      d.d32_overflow, "/", d.d32_clock_known, "/", d.d32_ref_time, "/", d.d32_ref_clock, "/", d.d32_newest_valid, "/",
      d.d32_newest_time, "/", d.d32_newest_clock);
  for (int n = 0; n < 4; ++n) {
    s += qarn::timing::detail::packed_line(" in", n, "=", d.packed_has_time[n], "/", d.packed_last[n], "/",
                                           d.packed_overflow[n], "/", d.raw_state[n].valid, "/", d.raw_state[n].last,
                                           "/", d.raw_offset[n], "/", d.d32_valid[n], "/", d.d32_last[n], "/",
                                           d.d32_clock[n]);
  }
  // The buffered bytes by an FNV-1a hash.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : d.buffer) h = (h ^ b) * 1099511628211ull;
  return s + qarn::timing::detail::packed_line(" bytes=", h);
}

struct Trace {
  std::vector<std::vector<TimeTag>> tags;  // returned by each call
  std::vector<std::string> states;         // after each call
  std::string debug;
};

Trace run(const StreamFileHeader& h, const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces, bool fast) {
  Trace tr;
  StreamDecoder d(h);
  testing::internal::CaptureStderr();
  // Every other fast call appends to one reused vector after a tag of its
  // own, which must stay untouched.
  std::vector<TimeTag> reused;
  const TimeTag mark{3, -1};
  size_t pos = 0;
  for (const size_t n : pieces) {
    const uint8_t* p = n ? bytes.data() + pos : nullptr;
    if (fast && tr.tags.size() % 2 == 1) {
      reused.assign(1, mark);
      d.feed_into(p, n, reused);
      EXPECT_EQ(reused.front(), mark);
      tr.tags.emplace_back(reused.begin() + 1, reused.end());
    } else {
      tr.tags.push_back(fast ? d.feed(p, n) : d.feed_plain(p, n));
    }
    tr.states.push_back(state_of(d));
    pos += n;
  }
  tr.debug = testing::internal::GetCapturedStderr();
  return tr;
}

::testing::AssertionResult same_trace(const Trace& fast, const Trace& plain) {
  for (size_t i = 0; i < plain.tags.size(); ++i) {
    const auto r = same_tags(fast.tags[i], plain.tags[i]);
    if (!r) return ::testing::AssertionFailure() << "call " << i << ": " << r.message();
    if (fast.states[i] != plain.states[i])
      return ::testing::AssertionFailure() << "call " << i << ": state\n  fast:  " << fast.states[i].substr(0, 600)
                                           << "\n  plain: " << plain.states[i].substr(0, 600);
  }
  if (fast.debug != plain.debug)
    return ::testing::AssertionFailure() << "debug lines differ:\n--- fast\n"
                                         << fast.debug.substr(0, 2000) << "\n--- plain\n"
                                         << plain.debug.substr(0, 2000);
  return ::testing::AssertionSuccess();
}

// Random pieces of 1 byte .. `max_piece`, calls without bytes among them.
std::vector<size_t> pieces_for(std::mt19937_64& rng, size_t total, size_t max_piece) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < total;) {
    if (rng() % 12 == 0) out.push_back(0);
    const size_t n = std::min(random_piece(rng, max_piece), total - pos);
    out.push_back(n);
    pos += n;
  }
  out.push_back(0);
  return out;
}

// Faults spread over a clean stream: runs of garbage, cut bytes (records
// cut short), flipped bits and a repeated stretch.
std::vector<uint8_t> damaged(std::mt19937_64& rng, std::vector<uint8_t> bytes, unsigned faults) {
  for (unsigned f = 0; f < faults && bytes.size() > 64; ++f) {
    const size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0: {
        std::vector<uint8_t> junk(1 + rng() % 300);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
        break;
      }
      case 1:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + rng() % 11)));
        break;
      case 2: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      default: {
        const size_t n = std::min<size_t>(1 + rng() % 64, bytes.size() - at);
        const std::vector<uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
      }
    }
  }
  return bytes;
}

// Events on the inputs of `carrying`: dense stretches with a long gap (one
// or more overflow records, or a new sync) now and then.
// Mixes: 0 even; 1 input 0 has nearly all events of the middle third.
std::vector<Event> events_for(std::mt19937_64& rng, unsigned carrying, size_t count, int64_t long_gap, int mix = 0) {
  std::vector<Event> out;
  int64_t t = 1000 + static_cast<int64_t>(rng() % 1'000'000);
  while (out.size() < count) {
    const bool middle = out.size() > count / 3 && out.size() < 2 * count / 3;
    uint8_t ch = static_cast<uint8_t>(rng() % 4);
    if (mix == 1 && middle && rng() % 40 != 0) ch = 0;
    if (!((carrying >> ch) & 1u)) continue;
    t += 1 + static_cast<int64_t>(rng() % (rng() % 16 == 0 ? long_gap : 60'000));
    out.push_back({ch, t});
  }
  return out;
}

// Time order across inputs loosened: neighbours on different inputs swap
// now and then (each input's own order stays), so a tag may come a little
// before the newest one.
std::vector<Event> swapped_neighbours(std::mt19937_64& rng, std::vector<Event> events) {
  for (size_t i = 1; i < events.size(); ++i)
    if (rng() % 8 == 0 && events[i].channel != events[i - 1].channel) std::swap(events[i], events[i - 1]);
  return events;
}

// delta32 words chosen at random, not from events: deltas over their whole
// range on the inputs of `carrying`, overflow counts up to their largest
// (a clock step of up to 2^41, across wraps of P and round the clock's
// range), sync groups with random time bases, and now and then a word of
// no kind. Every wrap and step-back rule of the decoder gets its turn.
std::vector<uint8_t> delta32_words_at_random(std::mt19937_64& rng, unsigned carrying, size_t words) {
  using namespace qarn::sim;
  std::vector<uint8_t> out;
  auto channel = [&] {
    for (;;) {
      const auto c = static_cast<uint8_t>(rng() % 4);
      if ((carrying >> c) & 1u) return c;
    }
  };
  for (size_t i = 0; i < words; ++i) {
    const uint64_t r = rng() % 1000;
    if (r < 8) {
      put_be32(out, kDelta32Sync);
      put_be32(out, delta32_base_low(static_cast<uint32_t>(rng())));
      put_be32(out, delta32_base_high(static_cast<uint32_t>(rng())));
    } else if (r < 40) {
      put_be32(out, delta32_overflow(static_cast<uint32_t>(rng() % 4 == 0 ? rng() : rng() % 64)));
    } else if (r < 42) {
      put_be32(out, static_cast<uint32_t>(rng()));
    } else {
      const uint32_t v = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 200'000);
      put_be32(out, delta32_tag(channel(), v));
    }
  }
  return out;
}

// raw64 words with the fixed bits right and values at random, so inputs
// step back and forth across half a period (wraps, and steps that are
// not), "ps" values from P up to 2^44 among them; some words of no layout.
std::vector<uint8_t> raw64_words_at_random(std::mt19937_64& rng, unsigned carrying, size_t words, bool raw_cf) {
  std::vector<uint8_t> out;
  uint64_t v[4] = {};
  for (size_t i = 0; i < words; ++i) {
    const auto c = static_cast<uint8_t>(rng() % 4);
    if (!((carrying >> c) & 1u)) continue;
    if (rng() % 64 == 0) {
      qarn::sim::put_be64(out, rng());
      continue;
    }
    // Mostly small steps forward, some far jumps either way.
    v[c] = rng() % 8 == 0 ? rng() : v[c] + rng() % 4'000'000;
    if (raw_cf) {
      qarn::sim::put_be64(out, qarn::sim::raw64_cf_word(c, static_cast<uint32_t>(v[c]), static_cast<uint32_t>(rng())));
    } else {
      qarn::sim::put_be64(out, (static_cast<uint64_t>(c) << 61) | (v[c] & 0xFFFFFFFFFFFull));
    }
  }
  return out;
}

struct Case {
  std::string name;
  StreamFileHeader header;
  std::function<std::vector<uint8_t>(std::mt19937_64&)> stream;
};

StreamFileHeader header_of(Format f, const char* raw64 = "ps") {
  StreamFileHeader h;
  h.format = f;
  h.raw64_tag_format = raw64;
  return h;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"raw64 ps", header_of(Format::raw64), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_raw64_ps(events_for(rng, 15, 20000, 1'000'000'000'000));
                 }});
  out.push_back({"raw64 raw_cf", header_of(Format::raw64, "RAW_CF"), [](std::mt19937_64& rng) {
                   std::vector<uint8_t> bytes;
                   for (const Event& e : events_for(rng, 15, 20000, 100'000'000'000))
                     qarn::sim::put_be64(bytes, qarn::sim::raw64_cf_word(e.channel, static_cast<uint32_t>(e.time_ps / 3333),
                                                                        static_cast<uint32_t>(rng() % 8192)));
                   return bytes;
                 }});
  out.push_back({"delta32", header_of(Format::delta32), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_delta32(events_for(rng, 15, 30000, 1'000'000'000'000),
                                                    static_cast<uint32_t>(1 + rng() % 2000));
                 }});
  out.push_back({"raw64 ps, values at random on 3 inputs", header_of(Format::raw64),
                 [](std::mt19937_64& rng) { return raw64_words_at_random(rng, 0b1011, 20000, false); }});
  out.push_back({"raw64 raw_cf, values at random on 2 inputs", header_of(Format::raw64, "raw_cf"),
                 [](std::mt19937_64& rng) { return raw64_words_at_random(rng, 0b0110, 20000, true); }});
  out.push_back({"raw64 ps, inputs out of time order", header_of(Format::raw64), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_raw64_ps(
                       swapped_neighbours(rng, events_for(rng, 15, 20000, 5'000'000'000'000)));
                 }});
  out.push_back({"delta32, inputs out of time order", header_of(Format::delta32), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_delta32(
                       swapped_neighbours(rng, events_for(rng, 15, 30000, 1'000'000'000'000)),
                       static_cast<uint32_t>(1 + rng() % 2000));
                 }});
  out.push_back({"delta32, dense (long runs of deltas)", header_of(Format::delta32), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_delta32(events_for(rng, 15, 30000, 100'000),
                                                    static_cast<uint32_t>(1 + rng() % 4000));
                 }});
  out.push_back({"delta32, one input", header_of(Format::delta32), [](std::mt19937_64& rng) {
                   return qarn::sim::encode_delta32(events_for(rng, 4, 30000, 3'000'000'000'000), 1u << 30);
                 }});
  out.push_back({"delta32, words at random on 3 inputs", header_of(Format::delta32),
                 [](std::mt19937_64& rng) { return delta32_words_at_random(rng, 0b1101, 40000); }});
  struct Packed {
    const char* name;
    uint8_t bits, mask;
    uint16_t quantum;
    Mode mode;
    unsigned carrying;  // inputs that have events
    int mix;            // see events_for: 1 an imbalance that internal mode reads as a false lock
  };
  const Packed packed[] = {
      {"packed W=16", 16, 15, 8, Mode::external, 15, 0},
      {"packed W=16, 2 inputs (flipped bits name inactive ones)", 16, 5, 8, Mode::external, 5, 0},
      {"packed W=16, 4 ps quantum", 16, 15, 4, Mode::external, 15, 0},
      {"packed W=16 internal", 16, 15, 8, Mode::internal, 15, 0},
      {"packed W=16 internal, inputs far apart in rate", 16, 15, 8, Mode::internal, 15, 1},
      {"packed W=16, events of an inactive input", 16, 7, 8, Mode::external, 15, 0},
      {"packed W=12", 12, 15, 8, Mode::external, 15, 0},
      {"packed W=24 internal", 24, 3, 8, Mode::internal, 3, 0},
  };
  for (const Packed& p : packed) {
    out.push_back({p.name, packed_header(p.mask, p.mode, p.bits, p.quantum), [p](std::mt19937_64& rng) {
                     PackedConfig cfg;
                     cfg.delta_bits = p.bits;
                     cfg.quantum_ps = p.quantum;
                     cfg.channel_mask = p.mask;
                     cfg.sync_every = static_cast<uint32_t>(50 + rng() % 2000);
                     cfg.max_overflow_records = static_cast<uint32_t>(1 + rng() % 3);
                     return qarn::sim::encode_packed_delta(events_for(rng, p.carrying, 60000, 400'000'000, p.mix), cfg);
                   }});
  }
  return out;
}

// Once on every path of the decoders' block decoding.
class DecoderFastPathOn : public ::testing::TestWithParam<DecodePath> {};

TEST_P(DecoderFastPathOn, EqualsPlainPathOnDamagedStreamsInRandomPieces) {
  PACKED_TEST_REQUIRE_PATH(GetParam());
  DecodePathScope use(GetParam());
  DebugEnv debug(true);
  std::mt19937_64 rng(46);
  for (const Case& c : cases()) {
    for (unsigned round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      const auto clean = c.stream(rng);
      // Round 0 is clean; the others carry more faults and smaller pieces.
      const auto bytes = round == 0 ? clean : damaged(rng, clean, round == 1 ? 6 : 40);
      const size_t max_piece = round == 0 ? (size_t{1} << 20) : round == 1 ? 65536 : 300;
      const auto pieces = pieces_for(rng, bytes.size(), max_piece);
      const Trace plain = run(c.header, bytes, pieces, false);
      const Trace fast = run(c.header, bytes, pieces, true);
      ASSERT_TRUE(same_trace(fast, plain));
      size_t tags = 0;
      for (const auto& t : plain.tags) tags += t.size();
      // Something decodes: the comparison is not of nothing.
      EXPECT_GT(tags, 100u) << plain.debug.substr(0, 1500);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, DecoderFastPathOn, ::testing::ValuesIn(qarn::timing::kDecodePaths),
                         decode_path_test_name);

// The delta32 runs word by word, as on a processor without the vector
// blocks: the test above takes the blocks where this one has them.
TEST(DecoderFastPath, Delta32WithoutVectorBlocksEqualsPlainPath) {
#if QARN_RAW64_WIDE
  struct Restore {
    ~Restore() { qarn::timing::detail::d32_wide_blocks = qarn::timing::detail::d32_wide_supported(); }
  } restore;
  qarn::timing::detail::d32_wide_blocks = false;
#endif
  std::mt19937_64 rng(4647);
  for (const Case& c : cases()) {
    if (c.header.format != Format::delta32) continue;
    for (unsigned round = 0; round < 2; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      const auto clean = c.stream(rng);
      const auto bytes = round == 0 ? clean : damaged(rng, clean, 6);
      const auto pieces = pieces_for(rng, bytes.size(), round == 0 ? (size_t{1} << 20) : 65536);
      ASSERT_TRUE(same_trace(run(c.header, bytes, pieces, true), run(c.header, bytes, pieces, false)));
    }
  }
}

// Data handed over the way the capture file reader does it: bytes put
// straight into the decoder's buffer, then a call without bytes.
TEST(DecoderFastPath, BytesPlacedInTheBufferEqualThePlainPath) {
  std::mt19937_64 rng(4646);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = damaged(rng, c.stream(rng), 10);
    StreamDecoder fast(c.header), plain(c.header);
    for (size_t pos = 0; pos < bytes.size();) {
      const size_t n = std::min(random_piece(rng, 65536), bytes.size() - pos);
      fast.buffer.insert(fast.buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
      std::vector<TimeTag> got;
      if (c.header.format == Format::raw64)
        fast.decode_raw64_buffer(got);
      else
        got = fast.feed(nullptr, 0);
      const auto want = plain.feed_plain(bytes.data() + pos, n);
      ASSERT_TRUE(same_tags(got, want)) << "at byte " << pos;
      ASSERT_EQ(state_of(fast), state_of(plain)) << "at byte " << pos;
      pos += n;
    }
  }
}

}  // namespace
