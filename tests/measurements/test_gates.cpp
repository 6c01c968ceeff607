// Software measurement gates fed by a scripted tag source and clock: no
// device, no thread, no waiting. Each batch of tags becomes readable at a
// given wall time; a read that finds nothing due lets the clock run on by
// its wait.
#include "c_api/device_handle.hpp"
#include "c_api/software_gates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000'000;  // ps per ms

struct Batch {
  int64_t due_ms;
  std::vector<zr_tag> tags;
};

class ScriptedSource {
 public:
  int64_t now = 5000;
  std::deque<Batch> batches;
  std::map<int, zr_status> fail_on_read;  // read number (from 1) -> its failure
  int reads = 0;

  void at(int64_t due_ms, std::vector<zr_tag> tags) { batches.push_back({due_ms, std::move(tags)}); }

  GateTagSource source() {
    GateTagSource s;
    s.now_ms = [this] { return now; };
    s.read = [this](zr_tag* tags, size_t capacity, size_t* count, double timeout_s) {
      ++reads;
      *count = 0;
      if (auto it = fail_on_read.find(reads); it != fail_on_read.end()) return it->second;
      const int64_t wait = std::llround(timeout_s * 1000);
      if (batches.empty() || batches.front().due_ms > now + wait) {
        now += wait;
        return ZR_TIMEOUT;
      }
      now = std::max(now, batches.front().due_ms);
      auto& pending = batches.front().tags;
      const size_t n = std::min(capacity, pending.size());
      std::copy(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n), tags);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (pending.empty()) batches.pop_front();
      *count = n;
      return ZR_OK;
    };
    return s;
  }
};

class Gates : public ::testing::Test {
 protected:
  zr_count_result read_counts(double timeout_s, zr_status expected = ZR_OK) {
    zr_count_result out{};
    EXPECT_EQ(read_tag_count_measurement(device.get(), &out, timeout_s, script.source()), expected);
    return out;
  }
  zr_coincidence_result read_coincidences(double timeout_s, zr_status expected = ZR_OK) {
    zr_coincidence_result out{};
    EXPECT_EQ(read_tag_coincidence_measurement(device.get(), &out, timeout_s, script.source()), expected);
    return out;
  }

  std::unique_ptr<zr_device> device = std::make_unique<zr_device>();
  ScriptedSource script;
};

zr_tag tag(uint32_t channel, int64_t time_ps) { return zr_tag{channel, time_ps}; }

TEST_F(Gates, CountGateEndsAtTheFirstTagAtOrAfterItsEnd) {
  device->period_s = 1.0;
  script.at(script.now, {tag(0, 0), tag(0, 500 * kMs), tag(0, 1000 * kMs)});
  const int64_t start = script.now;
  auto first = read_counts(5.0);
  EXPECT_EQ(first.counts[0], 2u);
  EXPECT_EQ(first.total, 2u);
  EXPECT_EQ(first.period_s, 1.0);

  // The tag at 1.0 s opened the next gate; with no further tags the
  // watchdog closes it once its time is up on the wall clock.
  auto second = read_counts(5.0);
  EXPECT_EQ(second.counts[0], 1u);
  EXPECT_EQ(script.now - start, 1000);
}

TEST_F(Gates, TheWatchdogWaitsAMarginAfterTheLastTagThatCame) {
  device->period_s = 0.1;
  const int64_t t0 = script.now;
  script.at(t0, {tag(0, 0)});
  script.at(t0 + 90, {tag(0, 50 * kMs)});
  auto gate = read_counts(5.0);
  EXPECT_EQ(gate.counts[0], 2u);
  EXPECT_EQ(script.now - t0, 90 + kGateWatchdogMarginMs);
}

TEST_F(Gates, ASlowStreamStillFillsItsGatesWhileTagsKeepComing) {
  // Tags reach the host at a tenth of their pace: the gate's 100 ms of tag
  // time take a second of wall time, far beyond the watchdog's margin.
  device->period_s = 0.1;
  const int64_t t0 = script.now;
  for (int batch = 0; batch <= 10; ++batch) {
    script.at(t0 + 100 * batch, {tag(0, (10 * batch) * kMs), tag(1, (10 * batch + 5) * kMs)});
  }
  auto gate = read_counts(0.0);  // the gate plus 1.5 s
  EXPECT_EQ(gate.counts[0], 10u);
  EXPECT_EQ(gate.counts[1], 10u);
  EXPECT_EQ(script.now - t0, 1000);
}

TEST_F(Gates, TagsArrivingAfterTheGateTimeStillCountInTheirGate) {
  // Latency: the last tags of a 100 ms gate reach the host 150 ms after the
  // gate opened on the wall clock.
  device->period_s = 0.1;
  const int64_t t0 = script.now;
  script.at(t0, {tag(0, 0), tag(1, 30 * kMs), tag(0, 60 * kMs)});
  script.at(t0 + 150, {tag(1, 95 * kMs), tag(0, 99 * kMs), tag(0, 100 * kMs), tag(1, 130 * kMs)});
  script.at(t0 + 300, {tag(2, 201 * kMs)});
  auto gate = read_counts(5.0);
  EXPECT_EQ(gate.counts[0], 3u);
  EXPECT_EQ(gate.counts[1], 2u);
  EXPECT_EQ(gate.total, 5u);
  // The rest waits for the next gate, which the tag at 201 ms ends.
  auto next = read_counts(5.0);
  EXPECT_EQ(next.counts[0], 1u);
  EXPECT_EQ(next.counts[1], 1u);
  EXPECT_EQ(next.counts[2], 0u);
}

TEST_F(Gates, WithoutTagsAReadReturnsAnEmptyGateAfterOnePeriod) {
  // Time-outs that are not a positive finite number mean the gate plus
  // 1.5 s; huge ones are capped, not overflowed.
  const double timeouts[] = {5.0,
                             0.0,
                             -1.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             1e300};
  for (double timeout : timeouts) {
    SCOPED_TRACE(timeout);
    device->period_s = 0.2;
    const int64_t start = script.now;
    auto counts = read_counts(timeout);
    EXPECT_EQ(counts.period_s, 0.2);
    EXPECT_EQ(counts.total, 0u);
    EXPECT_GE(script.now - start, 200);
    EXPECT_LT(script.now - start, 260);

    device->window_ps = 3333;
    auto coincidences = read_coincidences(timeout);
    EXPECT_EQ(coincidences.period_s, 0.2);
    EXPECT_EQ(coincidences.window_ps, 3333);
  }
  // A period below 1 ms waits 1 ms and reports 1 ms.
  device->period_s = 0.0001;
  EXPECT_EQ(read_counts(5.0).period_s, 0.001);
}

TEST_F(Gates, ATimeOutShorterThanTheGateWithoutTagsTimesOut) {
  device->period_s = 2.0;
  const int64_t start = script.now;
  auto counts = read_counts(0.5, ZR_TIMEOUT);
  EXPECT_EQ(counts.total, 0u);
  EXPECT_GE(script.now - start, 500);
  read_coincidences(0.5, ZR_TIMEOUT);
}

TEST_F(Gates, TheDeadlineClosesAnOpenGateWithWhatItHolds) {
  device->period_s = 2.0;
  script.at(script.now, {tag(3, 0), tag(3, 10 * kMs)});
  auto counts = read_counts(0.5);
  EXPECT_EQ(counts.counts[3], 2u);
  EXPECT_EQ(counts.period_s, 2.0);
}

TEST_F(Gates, PeriodZeroMakesOneTagGates) {
  device->period_s = 0.0;
  EXPECT_EQ(gate_length_ps(0.0), 1);
  EXPECT_EQ(gate_length_ms(0.0), 1);
  script.at(script.now, {tag(0, 0), tag(1, 0), tag(2, 1), tag(3, 5)});
  EXPECT_EQ(read_counts(1.0).total, 2u);  // both at 0 ps: before the end at 1 ps
  EXPECT_EQ(read_counts(1.0).counts[2], 1u);
  EXPECT_EQ(read_counts(1.0).counts[3], 1u);  // closed by the watchdog
}

TEST_F(Gates, ASourceFailureIsReturnedAndTheGateGoesOn) {
  device->period_s = 0.1;
  script.at(script.now, {tag(0, 0), tag(0, 10 * kMs)});
  script.fail_on_read[2] = ZR_IO_ERROR;  // after the first tags opened the gate
  auto failed = read_counts(5.0, ZR_IO_ERROR);
  EXPECT_EQ(failed.total, 0u);
  EXPECT_TRUE(device->count_gate_open);
  script.at(script.now, {tag(0, 50 * kMs), tag(0, 100 * kMs)});
  EXPECT_EQ(read_counts(5.0).counts[0], 3u);
}

TEST_F(Gates, InputsAboveThreeNeitherCountNorMoveCountGates) {
  device->period_s = 0.1;
  script.at(script.now, {tag(4, 0), tag(0, 50 * kMs), tag(7, 140 * kMs), tag(1, 160 * kMs)});
  auto gate = read_counts(5.0);
  EXPECT_EQ(gate.counts[0], 1u);
  EXPECT_EQ(gate.total, 1u);  // opened at 50 ms, ended by input 1 at 160 ms
}

TEST_F(Gates, InputsAboveThreeMoveCoincidenceGatesWithoutCounting) {
  device->period_s = 0.1;
  script.at(script.now, {tag(4, 0), tag(0, 50 * kMs), tag(7, 100 * kMs), tag(1, 120 * kMs)});
  auto gate = read_coincidences(5.0);
  EXPECT_EQ(gate.singles[0], 1u);
  EXPECT_EQ(gate.singles_total, 1u);  // opened at 0 by input 4, ended at 100 ms by input 7
  auto next = read_coincidences(5.0);
  EXPECT_EQ(next.singles[1], 1u);
}

TEST_F(Gates, ResetsForgetGatesAndPendingTags) {
  device->period_s = 0.1;
  script.at(script.now, {tag(0, 0), tag(0, 100 * kMs), tag(0, 110 * kMs)});
  read_counts(5.0);
  ASSERT_FALSE(device->pending.empty());
  device->coincidence_mask = 5;
  device->coincidence_offset_ps = {1, 2, 3, 4};
  device->gate_open = true;
  device->gate_counts[3] = 9;
  device->gate_times[2].push_back(7);
  device->gate_pending.push_back(tag(1, 1));
  reset_count_gate(device.get());
  reset_tag_coincidence_gate(device.get());
  EXPECT_TRUE(device->pending.empty());
  EXPECT_FALSE(device->count_gate_open);
  EXPECT_FALSE(device->gate_open);
  EXPECT_EQ(device->gate_counts[3], 0u);
  EXPECT_TRUE(device->gate_times[2].empty());
  EXPECT_TRUE(device->gate_pending.empty());
  EXPECT_EQ(device->coincidence_mask, 5);
  EXPECT_EQ(device->coincidence_offset_ps[3], 4);
}

TEST(CountGate, CountsSaturateAndTheTotalWraps) {
  zr_device device;
  device.period_s = 1.0;
  device.count_gate_open = true;
  device.count_gate_end_ps = 10;
  ScriptedSource script;
  device.count_gate_wall_ms = script.now;
  device.count_gate_counts = {5000000000ull, 4294967295ull, 3, 0};
  script.at(script.now, {tag(0, 20)});
  zr_count_result out{};
  ASSERT_EQ(read_tag_count_measurement(&device, &out, 1.0, script.source()), ZR_OK);
  EXPECT_EQ(out.counts[0], 4294967295u);
  EXPECT_EQ(out.counts[1], 4294967295u);
  EXPECT_EQ(out.counts[2], 3u);
  EXPECT_EQ(out.total, 1u);  // (2^32 - 1) x 2 + 3 modulo 2^32
}

// ---- coincidence counting

// Counters after feeding `tags` in order into one open gate.
struct Feed {
  uint8_t mask = 15;
  int64_t window_ps = 1000;
  std::array<int64_t, 4> offsets{};
  std::vector<zr_tag> tags;
};

zr_coincidence_result feed(const Feed& f) {
  zr_device device;
  device.period_s = 1.0;
  device.window_ps = f.window_ps;
  device.coincidence_mask = f.mask;
  device.coincidence_offset_ps = f.offsets;
  zr_coincidence_result out{};
  for (const zr_tag& t : f.tags) EXPECT_FALSE(consume_tag_for_coincidence_gate(&device, t, &out, 0));
  finish_tag_coincidence_gate(&device, &out);
  EXPECT_FALSE(device.gate_open);
  for (const auto& times : device.gate_times) EXPECT_TRUE(times.empty());
  return out;
}

enum Group { p01, p02, p03, p12, p13, p23, t012, t013, t023, t123, q0123 };

TEST(CoincidenceGate, GroupsAreCountedAtTheTagThatCompletesThem) {
  struct Case {
    const char* what;
    Feed feed;
    std::array<uint32_t, 4> singles;
    std::array<uint32_t, 11> groups;
  };
  const Case cases[] = {
      {"a pair inside the window", {15, 1000, {}, {tag(0, 10000), tag(1, 10800)}}, {1, 1, 0, 0}, {1}},
      {"a pair outside the window", {15, 1000, {}, {tag(0, 10000), tag(1, 11200)}}, {1, 1, 0, 0}, {}},
      {"the window's edge counts", {15, 1000, {}, {tag(0, 10000), tag(1, 11000)}}, {1, 1, 0, 0}, {1}},
      {"an offset aligns the pair", {15, 0, {0, -800, 0, 0}, {tag(0, 10000), tag(1, 10800)}}, {1, 1, 0, 0}, {1}},
      {"an offset delays the first input onto its partner",
       {15, 100, {5000, 0, 0, 0}, {tag(0, 10000), tag(1, 15050)}},
       {1, 1, 0, 0},
       {1}},
      {"a negative window is no window", {15, -5, {}, {tag(0, 10000), tag(1, 10000), tag(2, 10001)}}, {1, 1, 1, 0},
       {1}},
      {"mask 3 leaves inputs 2 and 3 out",
       {3, 1000, {}, {tag(2, 10000), tag(3, 10000), tag(0, 10100), tag(1, 10200)}},
       {1, 1, 0, 0},
       {1}},
      {"mask 0 means all inputs",
       {0, 1000, {}, {tag(0, 10000), tag(1, 10100), tag(2, 10200), tag(3, 10300)}},
       {1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"mask 7 counts no quadruple",
       {7, 1000, {}, {tag(0, 10000), tag(1, 10100), tag(2, 10200), tag(3, 10300)}},
       {1, 1, 1, 0},
       {1, 1, 0, 1, 0, 0, 1}},
      // Inputs 1, 2, 3 close together, then input 0 within the window of all
      // three: the fourth tag adds every group with input 0; 1-2-3 came with
      // the third tag.
      {"the fourth tag completes the groups of input 0",
       {15, 1000, {}, {tag(1, 10000), tag(2, 10100), tag(3, 10200), tag(0, 10300)}},
       {1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"several partners on one input count once",
       {15, 1000, {}, {tag(1, 10000), tag(1, 10500), tag(0, 10600)}},
       {1, 2, 0, 0},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zr_coincidence_result r = feed(c.feed);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.singles[i], c.singles[i]) << "single " << i;
    for (int k = 0; k < 11; ++k) EXPECT_EQ(r.groups[k], c.groups[k]) << "group " << k;
    uint32_t total = 0;
    for (uint32_t s : c.singles) total += s;
    EXPECT_EQ(r.singles_total, total);
    EXPECT_EQ(r.window_ps, c.feed.window_ps);
  }
}

TEST(CoincidenceGate, PartnersStayWhileALargeOffsetCanStillReachThem) {
  // Input 1 is delayed by 10 ns. Its tag at 100 ps (delayed 10,100 ps)
  // comes before the tag of input 2 at 150 ps, whose partner on input 0 at
  // 0 ps must still be there.
  const auto r = feed({15, 200, {0, 10000, 0, 0}, {tag(0, 0), tag(1, 100), tag(2, 150)}});
  EXPECT_EQ(r.groups[p02], 1u);
  EXPECT_EQ(r.groups[p01], 0u);
  EXPECT_EQ(r.groups[p12], 0u);
}

// Plain reference: a tag counts a group when every other member had an
// earlier tag of the same gate within the window of its delayed time.
std::array<uint64_t, 15> reference_counts(const Feed& f) {
  std::array<uint64_t, 15> counters{};
  const unsigned mask = f.mask & 15u;
  auto part = [&](int i) { return mask == 0 || ((mask >> i) & 1u); };
  std::vector<std::pair<int, int64_t>> seen;
  for (const zr_tag& t : f.tags) {
    const int c = static_cast<int>(t.channel);
    if (c > 3 || !part(c)) continue;
    const int64_t d = t.time_ps + f.offsets[c];
    bool present[4] = {};
    for (const auto& [j, e] : seen) {
      if (j != c && part(j) && std::llabs(d - e) <= f.window_ps) present[j] = true;
    }
    int pair = 4;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b, ++pair) {
        if ((a == c && present[b]) || (b == c && present[a])) ++counters[pair];
      }
    }
    const int triples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (int k = 0; k < 4; ++k) {
      bool has_c = false, others = true, inside = true;
      for (int m : triples[k]) {
        if (m == c) has_c = true;
        else if (!present[m]) others = false;
        if (!part(m)) inside = false;
      }
      if (has_c && others && inside) ++counters[10 + k];
    }
    bool all = mask == 0 || mask == 15;
    for (int j = 0; j < 4; ++j) {
      if (j != c && !present[j]) all = false;
    }
    if (all) ++counters[14];
    ++counters[c];
    seen.emplace_back(c, d);
  }
  return counters;
}

TEST(CoincidenceGate, MatchesAPlainReferenceOnRandomStreams) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    Feed f;
    f.mask = static_cast<uint8_t>(rng() % 16);
    f.window_ps = static_cast<int64_t>(rng() % 3000);
    for (auto& o : f.offsets) o = static_cast<int64_t>(rng() % 20001) - 10000;  // far beyond the spacing
    int64_t t = 0;
    const int n = 2 + static_cast<int>(rng() % 60);
    std::array<int64_t, 4> last{-1, -1, -1, -1};
    for (int i = 0; i < n; ++i) {
      t += static_cast<int64_t>(rng() % 1500);
      const auto c = static_cast<uint32_t>(rng() % 5);  // input 4 now and then
      // One input's tags come in increasing time, as the instrument sends them.
      if (c < 4 && t <= last[c]) continue;
      if (c < 4) last[c] = t;
      f.tags.push_back(tag(c, t));
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto expected = reference_counts(f);
    const auto got = feed(f);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got.singles[i], expected[i]) << "single " << i;
    for (int k = 0; k < 11; ++k) ASSERT_EQ(got.groups[k], expected[4 + k]) << "group " << k;
  }
}

TEST_F(Gates, CoincidenceGatesAreCutInUndelayedTagTime) {
  device->period_s = 0.001;  // 1 ms = 1e9 ps
  device->window_ps = 500;
  device->coincidence_offset_ps = {0, 0, 0, 0};
  script.at(script.now, {tag(0, 0), tag(1, 400), tag(0, 999'999'900), tag(1, 1'000'000'100), tag(2, 1'000'000'200)});
  auto first = read_coincidences(1.0);
  EXPECT_EQ(first.singles[0], 2u);
  EXPECT_EQ(first.singles[1], 1u);
  EXPECT_EQ(first.groups[p01], 1u);  // the pair across the gate's end is lost to both gates
  EXPECT_EQ(first.period_s, 0.001);
  EXPECT_EQ(first.window_ps, 500);
  auto second = read_coincidences(1.0);
  EXPECT_EQ(second.singles[1], 1u);
  EXPECT_EQ(second.singles[2], 1u);
  EXPECT_EQ(second.groups[p12], 1u);
  EXPECT_EQ(second.groups[p01], 0u);
}

}  // namespace
