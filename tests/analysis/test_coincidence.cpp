// Software coincidence counting and the periodic phase estimate of the client
// layer, and their exported face zr_analyze_coincidences.
#include <qarn/qarn_timing.h>
#include <qarn/timing/coincidence.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace qarn::timing;

namespace {

CoincidenceWindowConfig windows(std::array<int64_t, 4> w, uint8_t mask = 0, std::array<int64_t, 4> off = {}) {
  CoincidenceWindowConfig c;
  c.window_ps = w;
  c.offset_ps = off;
  c.channel_mask = mask;
  return c;
}

// Literal reading of the definition: every choice of one tag per member
// whose closed windows [t + off - |w|, t + off + |w|] share a point counts.
uint64_t brute_group(const std::vector<TimeTag>& tags, const CoincidenceWindowConfig& cfg, std::vector<int> group) {
  const unsigned mask = cfg.channel_mask == 0 ? 15u : (cfg.channel_mask & 15u);
  std::vector<std::vector<int64_t>> member(group.size());
  for (size_t m = 0; m < group.size(); ++m) {
    if (!(mask & (1u << group[m]))) return 0;
    for (const auto& t : tags)
      if (t.channel == group[m]) member[m].push_back(t.time_ps + cfg.offset_ps[group[m]]);
  }
  uint64_t n = 0;
  std::vector<size_t> pick(group.size(), 0);
  for (const auto& v : member)
    if (v.empty()) return 0;
  for (;;) {
    int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    for (size_t m = 0; m < group.size(); ++m) {
      const int64_t w = std::abs(cfg.window_ps[group[m]]);
      lo = std::max(lo, member[m][pick[m]] - w);
      hi = std::min(hi, member[m][pick[m]] + w);
    }
    if (lo <= hi) ++n;
    size_t m = 0;
    while (m < group.size() && ++pick[m] == member[m].size()) pick[m++] = 0;
    if (m == group.size()) return n;
  }
}

// The plain search, step by step: the rarest member's times in turn, each
// partner's candidates found by bisection of its sorted array, the running
// interval narrowed member by member. Polynomial, so it can judge streams too
// large for the enumeration above.
uint64_t search_group(const std::vector<TimeTag>& tags, const CoincidenceWindowConfig& cfg, std::vector<int> group) {
  const unsigned mask = cfg.channel_mask == 0 ? 15u : (cfg.channel_mask & 15u);
  std::vector<std::vector<int64_t>> member;
  std::vector<int64_t> w;
  for (const int c : group) {
    if (!(mask & (1u << c))) return 0;
    std::vector<int64_t> v;
    for (const auto& t : tags)
      if (t.channel == c) v.push_back(t.time_ps + cfg.offset_ps[c]);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    member.push_back(v);
    w.push_back(std::abs(cfg.window_ps[c]));
  }
  std::vector<size_t> order(group.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return member[a].size() < member[b].size(); });
  std::function<uint64_t(size_t, int64_t, int64_t)> descend = [&](size_t d, int64_t lo, int64_t hi) -> uint64_t {
    if (d == order.size()) return 1;
    const auto& v = member[order[d]];
    const int64_t wj = w[order[d]];
    uint64_t n = 0;
    for (auto it = std::lower_bound(v.begin(), v.end(), lo - wj); it != std::upper_bound(v.begin(), v.end(), hi + wj);
         ++it) {
      const int64_t nlo = std::max(lo, *it - wj), nhi = std::min(hi, *it + wj);
      if (nlo <= nhi) n += descend(d + 1, nlo, nhi);
    }
    return n;
  };
  uint64_t n = 0;
  for (const int64_t t : member[order[0]]) n += descend(1, t - w[order[0]], t + w[order[0]]);
  return n;
}

void expect_matches_brute(const std::vector<TimeTag>& tags, const CoincidenceWindowConfig& cfg) {
  const CoincidenceAnalysis r = analyze_coincidences(tags, cfg);
  const std::vector<std::vector<int>> pairs{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const std::vector<std::vector<int>> triples{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(r.pairs[k], brute_group(tags, cfg, pairs[k])) << "pair " << k;
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(r.triples[k], brute_group(tags, cfg, triples[k])) << "triple " << k;
  EXPECT_EQ(r.quadruple, brute_group(tags, cfg, {0, 1, 2, 3}));
}

}  // namespace

TEST(AnalyzeCoincidences, NoTagsCopiesConfigAndAppliesMask) {
  const auto cfg = windows({1, -2, 3, 4}, 0, {5, 6, -7, 8});
  const CoincidenceAnalysis r = analyze_coincidences(nullptr, 0, cfg);
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.pairs, (std::array<uint64_t, 6>{}));
  EXPECT_EQ(r.quadruple, 0u);
  EXPECT_EQ(r.channel_mask, 15);
  EXPECT_EQ(r.window_ps, (std::array<int64_t, 4>{1, -2, 3, 4}));
  EXPECT_EQ(r.offset_ps, (std::array<int64_t, 4>{5, 6, -7, 8}));
  EXPECT_EQ(analyze_coincidences(nullptr, 0, windows({}, 0xF3)).channel_mask, 3);
}

TEST(AnalyzeCoincidences, NullArrayWithTagsThrows) {
  try {
    analyze_coincidences(nullptr, 1, {});
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "analyze_coincidences: null tag array");
  }
}

TEST(AnalyzeCoincidences, KnownAnswers) {
  const struct {
    const char* name;
    std::vector<TimeTag> tags;
    CoincidenceWindowConfig cfg;
    std::array<uint64_t, 4> singles;
    std::array<uint64_t, 6> pairs;
    std::array<uint64_t, 4> triples;
    uint64_t quadruple;
  } cases[] = {
      {"sum of windows reaches", {{0, 1000}, {1, 1005}}, windows({2, 3, 0, 0}), {1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"one short", {{0, 1000}, {1, 1005}}, windows({2, 2, 0, 0}), {1, 1, 0, 0}, {}, {}, 0},
      {"negative windows as absolute", {{0, 1000}, {1, 1005}}, windows({-2, -3, 0, 0}), {1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"no de-duplication", {{0, 1000}, {1, 998}, {1, 1003}}, windows({5, 0, 0, 0}), {1, 2, 0, 0}, {2, 0, 0, 0, 0, 0}, {}, 0},
      {"offset moves input 1", {{0, 1000}, {1, 900}}, windows({}, 0, {0, 100, 0, 0}), {1, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"zero windows need identical times", {{0, 7}, {1, 7}, {2, 8}}, windows({}), {1, 1, 1, 0}, {1, 0, 0, 0, 0, 0}, {}, 0},
      {"chain without common point", {{0, 0}, {1, 10}, {2, 20}}, windows({5, 5, 5, 5}), {1, 1, 1, 0},
       {1, 0, 0, 1, 0, 0}, {0, 0, 0, 0}, 0},
      {"all four together", {{0, 0}, {1, 3}, {2, -3}, {3, 1}}, windows({3, 3, 3, 3}), {1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}, 1},
      {"mask 0x13 keeps inputs 0 and 1", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, windows({}, 0x13), {1, 1, 0, 0},
       {1, 0, 0, 0, 0, 0}, {}, 0},
      {"inputs above 3 ignored", {{0, 0}, {4, 0}, {255, 0}}, windows({}), {1, 0, 0, 0}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    const CoincidenceAnalysis r = analyze_coincidences(c.tags, c.cfg);
    EXPECT_EQ(r.singles, c.singles) << c.name;
    EXPECT_EQ(r.total, c.singles[0] + c.singles[1] + c.singles[2] + c.singles[3]) << c.name;
    EXPECT_EQ(r.pairs, c.pairs) << c.name;
    EXPECT_EQ(r.triples, c.triples) << c.name;
    EXPECT_EQ(r.quadruple, c.quadruple) << c.name;
  }
}

TEST(CountCoincidenceGroup, RefusedGroupsCountZero) {
  const std::array<std::vector<int64_t>, 4> times{{{0}, {0}, {}, {0}}};
  const auto all = windows({});
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 1, 0, 0}, 2), 1u);
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 2, 0, 0}, 2), 0u);  // input 2 has no times
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 4, 0, 0}, 2), 0u);
  EXPECT_EQ(detail::count_coincidence_group(times, all, {-1, 0, 0, 0}, 2), 0u);
  EXPECT_EQ(detail::count_coincidence_group(times, windows({}, 0x9), {0, 1, 0, 0}, 2), 0u);
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 1, 3, 0}, 3), 1u);
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 1, 3, 0}, 1), 0u);
  EXPECT_EQ(detail::count_coincidence_group(times, all, {0, 1, 3, 0}, 5), 0u);
}

TEST(AnalyzeCoincidences, MatchesBruteForceOnRandomSets) {
  std::mt19937_64 rng(109);
  for (int round = 0; round < 300; ++round) {
    std::vector<TimeTag> tags;
    const int n = static_cast<int>(rng() % 40);
    // A narrow time range on a coarse grid makes equal times and window
    // edges (|t - u| == w_t + w_u) frequent; negative times included.
    const int64_t grid = 1 + static_cast<int64_t>(rng() % 3);
    for (int i = 0; i < n; ++i)
      tags.push_back({static_cast<uint8_t>(rng() % 4), (static_cast<int64_t>(rng() % 60) - 30) * grid});
    CoincidenceWindowConfig cfg;
    for (int c = 0; c < 4; ++c) {
      cfg.window_ps[c] = static_cast<int64_t>(rng() % 9) - 4;
      cfg.offset_ps[c] = round % 3 == 0 ? 0 : static_cast<int64_t>(rng() % 11) - 5;
    }
    cfg.channel_mask = round % 5 == 0 ? static_cast<uint8_t>(rng() % 32) : 0;
    SCOPED_TRACE(round);
    expect_matches_brute(tags, cfg);
  }
}

TEST(AnalyzeCoincidences, MatchesSearchOnAdversarialStreams) {
  // Streams of a few thousand tags that stress the counting order: bursts of
  // equal times on every input, windows whose sums equal the grid step (so
  // pairs sit exactly on the window's edge), one window far wider than the
  // rest, times out of order, and wide windows over dense inputs where every
  // tag has dozens of partners. Consecutive calls of different sizes on one
  // thread also check that the reused working memory carries nothing over.
  std::mt19937_64 rng(63);
  auto gen = [&](int kind, int n) {
    std::vector<TimeTag> tags;
    int64_t t = -50000;
    while (static_cast<int>(tags.size()) < n) {
      switch (kind) {
        case 0:  // bursts: up to 12 tags at one time, on random inputs
          t += 10 * static_cast<int64_t>(rng() % 40);
          for (int k = static_cast<int>(rng() % 12); k >= 0; --k) tags.push_back({static_cast<uint8_t>(rng() % 4), t});
          break;
        case 1:  // on a 10 ps grid, a few steps apart: edges everywhere
          t += 10 * static_cast<int64_t>(rng() % 4);
          tags.push_back({static_cast<uint8_t>(rng() % 4), t});
          break;
        case 2:  // dense Poisson, shuffled afterwards
          t += static_cast<int64_t>(rng() % 200);
          tags.push_back({static_cast<uint8_t>(rng() % 6), t});  // inputs 4, 5 ignored
          break;
      }
    }
    if (kind == 2) std::shuffle(tags.begin(), tags.end(), rng);
    return tags;
  };
  const struct {
    const char* name;
    int kind;
    int size;
    CoincidenceWindowConfig cfg;
  } cases[] = {
      {"bursts, zero windows", 0, 3000, windows({0, 0, 0, 0})},
      {"bursts, windows and offsets", 0, 2000, windows({5, 15, 0, 25}, 0, {0, 10, -20, 5})},
      {"grid, window sums equal the step", 1, 4000, windows({5, 5, -5, 5})},
      {"grid, uneven windows", 1, 3000, windows({0, 10, 20, 3}, 0, {10, 0, -10, 0})},
      {"grid, one wide window", 1, 2000, windows({400, 0, 0, 0})},
      {"grid, mask 0x0d", 1, 3000, windows({10, 10, 10, 10}, 0x0d)},
      {"dense out of order, wide windows", 2, 2000, windows({300, 200, 500, 100}, 0, {0, -150, 60, 0})},
      {"dense out of order, narrow windows", 2, 5000, windows({1, 0, 2, 1})},
  };
  const std::vector<std::vector<int>> groups{{0, 1}, {0, 2}, {0, 3},    {1, 2},    {1, 3},    {2, 3},
                                             {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {0, 1, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TimeTag> tags = gen(c.kind, c.size);
    const CoincidenceAnalysis r = analyze_coincidences(tags, c.cfg);
    std::vector<uint64_t> got(r.pairs.begin(), r.pairs.end());
    got.insert(got.end(), r.triples.begin(), r.triples.end());
    got.push_back(r.quadruple);
    // The group counter on its own, members in any order, agrees too.
    std::array<std::vector<int64_t>, 4> times;
    const unsigned mask = c.cfg.channel_mask == 0 ? 15u : (c.cfg.channel_mask & 15u);
    for (const auto& t : tags)
      if (t.channel < 4 && (mask & (1u << t.channel))) times[t.channel].push_back(t.time_ps + c.cfg.offset_ps[t.channel]);
    for (auto& v : times) std::sort(v.begin(), v.end());
    uint64_t coincidences = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const uint64_t want = search_group(tags, c.cfg, groups[g]);
      EXPECT_EQ(got[g], want) << "group " << g;
      std::array<int, 4> members{};
      std::reverse_copy(groups[g].begin(), groups[g].end(), members.begin());
      EXPECT_EQ(detail::count_coincidence_group(times, c.cfg, members, static_cast<int>(groups[g].size())), want)
          << "group " << g << " alone";
      coincidences += got[g];
    }
    EXPECT_GT(coincidences, 0u) << "a stream that meets nowhere judges nothing";

    // The exported face splits the caller's records itself: same counts.
    std::vector<zr_tag> ctags;
    for (const auto& t : tags) ctags.push_back({t.channel >= 4 ? 0x100u + t.channel : t.channel, t.time_ps});
    zr_coincidence_window_config ccfg{};
    std::copy(c.cfg.offset_ps.begin(), c.cfg.offset_ps.end(), ccfg.offset_ps);
    std::copy(c.cfg.window_ps.begin(), c.cfg.window_ps.end(), ccfg.window_ps);
    ccfg.channel_mask = c.cfg.channel_mask;
    zr_coincidence_analysis out;
    ASSERT_EQ(zr_analyze_coincidences(ctags.data(), ctags.size(), &ccfg, &out), ZR_OK);
    EXPECT_EQ(std::vector<uint64_t>(out.pairs, out.pairs + 6), std::vector<uint64_t>(got.begin(), got.begin() + 6));
    EXPECT_EQ(std::vector<uint64_t>(out.triples, out.triples + 4), std::vector<uint64_t>(got.begin() + 6, got.begin() + 10));
    EXPECT_EQ(out.quadruple, r.quadruple);
    EXPECT_EQ(out.total, r.total);
  }
}

// A record larger than the kept working memory is analysed in the memory of
// the one before it (no fresh pages, no zero-fill per call), stale contents
// of that memory change no count, and the memory goes back once a call
// needs no more than the keep.
TEST(AnalyzeCoincidences, LargeRecordsReuseTheirWorkingMemoryAndGiveItBackAfter) {
  const size_t n = detail::kCoincidenceScratchKeep + 4096;
  std::vector<TimeTag> tags(n);
  for (size_t i = 0; i < n; ++i) tags[i] = {static_cast<uint8_t>(i % 4), static_cast<int64_t>(i / 4) * 1000 + 7};
  const auto cfg = windows({10, 10, 10, 10});
  const CoincidenceAnalysis first = analyze_coincidences(tags, cfg);
  const detail::CoincidenceScratch& scratch = detail::coincidence_scratch();
  ASSERT_GE(scratch.capacity(), n);
  const int64_t* memory = detail::coincidence_scratch().room(n);
  // Four simultaneous inputs: every pair, triple and the quadruple coincide.
  EXPECT_EQ(first.pairs[0], n / 4);
  EXPECT_EQ(first.quadruple, n / 4);

  std::vector<TimeTag> shifted = tags;
  for (TimeTag& t : shifted)
    if (t.channel == 3) t.time_ps += 500;  // input 3 meets nobody now
  const CoincidenceAnalysis second = analyze_coincidences(shifted, cfg);
  EXPECT_EQ(detail::coincidence_scratch().room(n), memory) << "the large record's memory was not reused";
  EXPECT_EQ(second.pairs[0], n / 4);
  EXPECT_EQ(second.pairs[2], 0u);  // inputs 0 and 3
  EXPECT_EQ(second.quadruple, 0u);

  const std::vector<TimeTag> small(tags.begin(), tags.begin() + 4000);
  EXPECT_EQ(analyze_coincidences(small, cfg).quadruple, 1000u);
  EXPECT_LE(scratch.capacity(), detail::kCoincidenceScratchKeep);
}

TEST(AnalyzeCoincidences, ExtremeTimesAndWindowsSaturate) {
  // Offsets that push times past the int64 range, and a window of INT64_MIN,
  // saturate at the ends of the axis instead of wrapping or trapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<TimeTag> tags{{0, kMax}, {1, kMin}, {2, 0}, {3, kMax - 1}};
  const std::array<int64_t, 4> off{10, -10, 0, 0};
  // Widest windows: input 0 covers [0, kMax], input 1 [kMin, -1], input 2
  // everything but kMin, input 3 [-1, kMax].
  const CoincidenceAnalysis wide = analyze_coincidences(tags, windows({kMin, kMin, kMin, kMin}, 0, off));
  EXPECT_EQ(wide.pairs, (std::array<uint64_t, 6>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(wide.triples, (std::array<uint64_t, 4>{0, 0, 1, 1}));
  EXPECT_EQ(wide.quadruple, 0u);
  const CoincidenceAnalysis narrow = analyze_coincidences(tags, windows({1, 1, 1, 1}, 0, off));
  EXPECT_EQ(narrow.pairs, (std::array<uint64_t, 6>{0, 0, 1, 0, 0, 0}));
}

TEST(ZrAnalyzeCoincidences, MatchesClientLayerAndIgnoresHighInputs) {
  const std::vector<zr_tag> tags{{0, 1000}, {1, 1003}, {257, 1000}, {2, 1001}, {4, 1000}};
  zr_coincidence_window_config cfg{};
  for (int c = 0; c < 4; ++c) cfg.window_ps[c] = -2;
  cfg.offset_ps[2] = 1;
  zr_coincidence_analysis out;
  ASSERT_EQ(zr_analyze_coincidences(tags.data(), tags.size(), &cfg, &out), ZR_OK);
  EXPECT_EQ(out.singles[0], 1u);
  EXPECT_EQ(out.singles[3], 0u);
  EXPECT_EQ(out.total, 3u);
  // 0-1: 3 <= 4; 0-2: 2 <= 4; 1-2: 1 <= 4; 0-1-2 share [1001, 1002].
  EXPECT_EQ(out.pairs[0], 1u);
  EXPECT_EQ(out.pairs[1], 1u);
  EXPECT_EQ(out.pairs[3], 1u);
  EXPECT_EQ(out.triples[0], 1u);
  EXPECT_EQ(out.channel_mask, 15);
  EXPECT_EQ(out.window_ps[0], -2);
  EXPECT_EQ(out.offset_ps[2], 1);

  // A null configuration: windows 0, so only the identical times of 0 and
  // the ignored inputs would meet.
  ASSERT_EQ(zr_analyze_coincidences(tags.data(), tags.size(), nullptr, &out), ZR_OK);
  EXPECT_EQ(out.total, 3u);
  EXPECT_EQ(out.pairs[0] + out.pairs[1] + out.pairs[3], 0u);
  EXPECT_EQ(out.channel_mask, 15);

  ASSERT_EQ(zr_analyze_coincidences(nullptr, 0, nullptr, &out), ZR_OK);
  EXPECT_EQ(out.total, 0u);
}

TEST(ZrAnalyzeCoincidences, RefusedArgumentsLeaveRecordUntouched) {
  zr_coincidence_analysis out;
  std::memset(&out, 0xAB, sizeof out);
  const zr_tag tag{0, 0};
  EXPECT_EQ(zr_analyze_coincidences(&tag, 1, nullptr, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_analyze_coincidences(nullptr, 1, nullptr, &out), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(out.total, 0xABABABABABABABABull);
}

TEST(PeriodicPhaseOffset, KnownAnswers) {
  auto series = [](int64_t first, int n, int64_t period = 1000) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i * period);
    return v;
  };
  auto reversed = [](std::vector<int64_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  const std::vector<int64_t> a = series(0, 200);
  const struct {
    const char* name;
    std::vector<int64_t> a, b;
    int64_t tolerance;
    uint64_t min_count;
    std::optional<int64_t> expected;
  } cases[] = {
      {"plain offset", a, series(250, 200), 3333, 128, 250},
      {"phases do not wrap", a, series(950, 200), 3333, 128, 950},
      {"beyond tolerance", a, series(950, 200), 900, 128, std::nullopt},
      {"at tolerance", a, series(950, 200), 950, 128, 950},
      {"negative times fold into [0, P)", series(-100000, 200), series(-99750, 200), 3333, 128, 250},
      {"b in any order", a, reversed(series(250, 200)), 3333, 128, 250},
      {"a too short", series(0, 127), series(250, 200), 3333, 128, std::nullopt},
      {"b too short", a, series(250, 127), 3333, 128, std::nullopt},
      {"no spacing", {5}, {5}, 3333, 0, std::nullopt},
      {"period below 1", {5, 5, 5}, {5}, 3333, 0, std::nullopt},
      {"b empty", a, {}, 3333, 0, std::nullopt},
      // Phases of b at 0 and 20 around a's phase 10: the tie goes to 20.
      {"tie to the later phase", series(10, 200), {0, 20}, 3333, 0, 10},
      {"all of b below", series(900, 5), {100}, 3333, 0, -800},
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_periodic_phase_offset_ps(c.a, c.b, c.tolerance, c.min_count), c.expected) << c.name;
}

TEST(PeriodicPhaseOffset, NearestPhaseOverSampledSeries) {
  // 100000 times of a, every 20th one 1 ps late (phase 1, else 0); b trails
  // by 400 +- 2 ps with outliers. The nearest phase of b to every phase of a
  // is b's earliest phase, 398: the 4000 sampled differences are 397 (a
  // quarter of the samples fall on phase 1) and 398, whose upper median is
  // 398. Outliers at phase 1900 never win.
  std::mt19937_64 rng(7);
  std::vector<int64_t> a, b;
  for (int64_t i = 0; i < 100000; ++i) {
    a.push_back(i * 3333 + (i % 20 == 0 ? 1 : 0));
    b.push_back(i * 3333 + 400 + static_cast<int64_t>(rng() % 5) - 2 + (i % 97 == 0 ? 1500 : 0));
  }
  EXPECT_EQ(estimate_periodic_phase_offset_ps(a, b, 3333, 128), std::optional<int64_t>(398));
}
