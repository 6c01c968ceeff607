// raw64 "ps" decoding eight words at a time (512-bit vectors where the
// processor has them) and word by word, against the plain path. A block
// goes to the vectors only when none of its words needs the exact per-word
// test, so the streams are made to stop and restart that often: words of
// no layout and stray bytes, values from P up, inputs that join late or
// fall silent across a wrap, wraps, and steps back of just under, exactly
// and just over half a period (the edge of the wrap rule), in pieces of
// every size. After every call the tags and the state must be the same;
// each stream runs with the vector blocks on and off.
#include "packed_test_util.hpp"

#include <qarn_sim/encoders.hpp>

namespace {

using namespace packed_test;
using qarn::timing::Format;

constexpr uint64_t kP = qarn::timing::kStreamPeriodPs;
constexpr uint64_t kHalf = kP / 2;

// Restores the vector choice when a test is done.
class WideRaw64 {
 public:
  explicit WideRaw64(bool on) {
#if QARN_RAW64_WIDE
    qarn::timing::detail::raw64_wide_blocks = on && qarn::timing::detail::raw64_wide_supported();
#else
    (void)on;
#endif
  }
  ~WideRaw64() {
#if QARN_RAW64_WIDE
    qarn::timing::detail::raw64_wide_blocks = qarn::timing::detail::raw64_wide_supported();
#endif
  }
  WideRaw64(const WideRaw64&) = delete;
  WideRaw64& operator=(const WideRaw64&) = delete;
};

struct Raw64Profile {
  const char* name;
  unsigned first_inputs;    // inputs with values from the start; the others join later
  int garbage_per_mille;    // words of no layout, stray bytes, values from P up
  int edge_per_mille;       // steps back of half a period and one either side
  int back_per_mille;       // small steps back (inputs out of time order)
  uint64_t max_gap_ps;      // forward steps of the stream's time, 1 .. this
  unsigned silent_stretch;  // inputs without words in every other stretch of 5000 words
};

void put_word(std::vector<uint8_t>& out, unsigned n, uint64_t v) {
  qarn::sim::put_be64(out, (static_cast<uint64_t>(n) << 61) | v);
}

// Words of a stream whose time runs forward (wrapping at P) across the
// inputs, with the faults of the profile mixed in.
std::vector<uint8_t> raw64_stream(std::mt19937_64& rng, const Raw64Profile& pr, size_t words) {
  std::vector<uint8_t> out;
  uint64_t t = rng() % kP;  // the stream's time modulo P
  uint64_t last[4] = {t, t, t, t};
  unsigned inputs = pr.first_inputs;
  for (size_t i = 0; i < words; ++i) {
    if (i % 2000 == 1999) inputs |= 1u << (rng() % 4);  // an input joins
    unsigned live = inputs;
    if ((i / 5000) % 2 == 1 && (live & ~pr.silent_stretch) != 0) live &= ~pr.silent_stretch;
    unsigned n;
    do n = static_cast<unsigned>(rng() % 4);
    while (!((live >> n) & 1u));
    const int roll = static_cast<int>(rng() % 1000);
    if (roll < pr.garbage_per_mille) {
      switch (rng() % 3) {
        case 0: qarn::sim::put_be64(out, rng()); break;
        case 1:
          for (uint64_t k = 1 + rng() % 7; k-- > 0;) out.push_back(static_cast<uint8_t>(rng()));
          break;
        default: put_word(out, n, kP + rng() % ((uint64_t{1} << 44) - kP)); break;
      }
      continue;
    }
    uint64_t v;
    if (roll < pr.garbage_per_mille + pr.edge_per_mille) {
      // Half a period back from the input's value, or one ps either side:
      // only the step of more than half a period is a wrap.
      v = (last[n] + kP - kHalf + 1 - rng() % 3) % kP;
    } else if (roll < pr.garbage_per_mille + pr.edge_per_mille + pr.back_per_mille) {
      v = (last[n] + kP - rng() % 2'000'000) % kP;
    } else {
      t = (t + 1 + rng() % pr.max_gap_ps) % kP;
      v = t;
    }
    last[n] = v;
    put_word(out, n, v);
  }
  return out;
}

// Decodes `bytes` in `pieces` with the fast path and the plain path; both
// must agree after every call. Every other fast call appends to one reused
// vector behind a tag of the test's own.
::testing::AssertionResult fast_equals_plain(const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces,
                                             size_t& tags) {
  StreamFileHeader h;
  h.format = Format::raw64;
  h.raw64_tag_format = "ps";
  StreamDecoder fast(h), plain(h);
  std::vector<TimeTag> reused;
  const TimeTag mark{2, -7};
  size_t pos = 0, call = 0;
  for (const size_t n : pieces) {
    const uint8_t* p = n ? bytes.data() + pos : nullptr;
    std::vector<TimeTag> got;
    if (call % 2 == 1) {
      reused.assign(1, mark);
      fast.feed_into(p, n, reused);
      if (reused.front() != mark) return ::testing::AssertionFailure() << "call " << call << ": tag before overwritten";
      got.assign(reused.begin() + 1, reused.end());
    } else {
      got = fast.feed(p, n);
    }
    const auto want = plain.feed_plain(p, n);
    tags += want.size();
    const auto same = same_tags(got, want);
    if (!same) return ::testing::AssertionFailure() << "call " << call << " at byte " << pos << ": " << same.message();
    for (int k = 0; k < 4; ++k) {
      if (fast.raw_state[k].valid != plain.raw_state[k].valid || fast.raw_state[k].last != plain.raw_state[k].last ||
          fast.raw_offset[k] != plain.raw_offset[k])
        return ::testing::AssertionFailure() << "call " << call << " at byte " << pos << ": input " << k
                                             << " differs: last " << fast.raw_state[k].last << " / "
                                             << plain.raw_state[k].last << ", offset " << fast.raw_offset[k] << " / "
                                             << plain.raw_offset[k];
    }
    if (fast.buffer != plain.buffer)
      return ::testing::AssertionFailure() << "call " << call << " at byte " << pos << ": buffer differs";
    pos += n;
    ++call;
  }
  return ::testing::AssertionSuccess();
}

TEST(Raw64BlockPaths, VectorAndWordStepsEqualThePlainPath) {
  const Raw64Profile profiles[] = {
      // name, first inputs, garbage, edge, back (per mille), max gap ps, silent
      {"clean, many wraps", 15, 0, 0, 0, 4'000'000'000, 0},
      {"clean, dense, one input silent in stretches", 15, 0, 0, 0, 200'000, 0b0100},
      {"garbage now and then", 15, 3, 0, 0, 1'000'000'000, 0},
      {"steps back at the wrap rule's edge", 15, 0, 4, 0, 2'000'000'000, 0},
      {"inputs out of time order", 15, 0, 0, 60, 500'000, 0},
      {"inputs join late, others silent across wraps", 1, 1, 1, 5, 4'000'000'000, 0b1010},
      {"everything at once", 3, 20, 10, 30, 3'000'000'000, 0b0001},
  };
  std::mt19937_64 rng(4664);
  for (const Raw64Profile& pr : profiles) {
    const auto bytes = raw64_stream(rng, pr, 40'000);
    for (const size_t max_piece : {size_t{1} << 20, size_t{4096}, size_t{97}}) {
      std::vector<size_t> pieces;
      for (size_t pos = 0; pos < bytes.size();) {
        const size_t n = rng() % 16 == 0 ? 0 : std::min(random_piece(rng, max_piece), bytes.size() - pos);
        pieces.push_back(n);
        pos += n;
      }
      pieces.push_back(0);
      for (const bool wide : {true, false}) {
        SCOPED_TRACE(std::string(pr.name) + ", pieces up to " + std::to_string(max_piece) +
                     (wide ? ", vector blocks" : ", word by word"));
        WideRaw64 use(wide);
        size_t tags = 0;
        ASSERT_TRUE(fast_equals_plain(bytes, pieces, tags));
        EXPECT_GT(tags, 20'000u);  // the comparison is not of nothing
      }
    }
  }
}

}  // namespace
