// The check of the end-to-end stream benchmarks (stream_bench.hpp): what a
// host delivered against the simulated instrument's record of what it sent
// over the whole run. Plain code without the simulator, so that a test can
// feed it streams with planted losses.
//
// Both sides are tallied per input and per stretch of 2^30 ps (about
// 1.07 ms): the number of tags and a checksum of their times. The
// instrument counts every tag it puts into its stream (at any rate, from
// before the stream starts to the end of the run); where its ground truth
// is kept tag by tag, the truth's tally adds the checksums. A tag missing,
// added, or carrying another time changes its stretch's count or checksum;
// a tag out of order on its input is counted apart. A few nanoseconds a tag
// and no list of tags held, so a busy machine slows neither side down into
// giving up.
//
// What the host may lack, and nothing more:
// - the stream's head before the instrument's bytes reached a link the host
//   held open (the record's `from_ps`: the USB FIFO opens for the stream
//   after the start command), the stretch of that moment whole, and then
//   per input at most kSyncAllowance tags before its first delivered one
//   (a decoder that joins the stream there waits for the input's next sync
//   group, sent at least every 1,024 tags of an input);
// - everything from the stretch of the cut (`to_ps`) on: the bench chooses
//   the cut so that everything before it had to reach the host (the host
//   keeps reading until it has, or gives up after a generous wait).
// Any other tag of the record missing, anywhere and on any input, fails
// the check, as does one more than the record holds.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

namespace stream_bench {

// The instrument's time-stamp period: decoded times may sit a whole number
// of these off the record (a host joins a running clock).
constexpr int64_t kP = 3333ll << 32;
constexpr int kStretchBits = 30;
// kP is a whole number of stretches, so a time's place inside its stretch
// does not depend on that offset.
static_assert(kP % (int64_t{1} << kStretchBits) == 0);
constexpr int64_t kStretchesPerP = kP >> kStretchBits;
// Tags of one input a decoder may lose before that input's first sync group
// after it joined a running stream (the instrument's packed-delta encoder
// sends one at least every 1,024 tags of an input).
constexpr uint64_t kSyncAllowance = 1024;

inline int64_t stretch_of(int64_t time_ps) { return time_ps >> kStretchBits; }  // floor, negative times included

// Per input and stretch: tags and (with `sums`) the sum of a mix of each
// time's place in its stretch; with a stream byte given, the first stream
// byte of the stretch's tags.
class StreamTally {
 public:
  explicit StreamTally(bool sums = true) : sums_(sums) {}

  void add(uint32_t channel, int64_t time_ps, uint64_t stream_byte = UINT64_MAX) {
    if (channel > 3) {
      ++foreign;
      return;
    }
    Input& in = inputs_[channel];
    if (in.count == 0) {
      in.first = time_ps;
    } else if (time_ps <= in.last) {
      ++out_of_order;
    }
    in.last = time_ps;
    ++in.count;
    const int64_t stretch = stretch_of(time_ps);
    if (!in.cell || stretch != in.stretch) {
      in.cell = &in.cells[stretch];
      in.stretch = stretch;
    }
    ++in.cell->count;
    if (sums_) in.cell->sum += mix(static_cast<uint64_t>(time_ps) & ((uint64_t{1} << kStretchBits) - 1));
    in.cell->first_byte = std::min(in.cell->first_byte, stream_byte);
  }

  struct Cell {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t first_byte = UINT64_MAX;
  };
  struct Input {
    uint64_t count = 0;
    int64_t first = 0, last = 0;
    std::map<int64_t, Cell> cells;
    Cell* cell = nullptr;  // of `stretch`
    int64_t stretch = 0;
  };
  const Input& input(size_t c) const { return inputs_[c]; }
  uint64_t tags() const {
    return inputs_[0].count + inputs_[1].count + inputs_[2].count + inputs_[3].count;
  }
  bool sums() const { return sums_; }

  uint64_t out_of_order = 0;
  uint64_t foreign = 0;  // inputs above 3

 private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb53fca80ec4full;
    return x ^ (x >> 33);
  }

  bool sums_;
  Input inputs_[4];
};

// The instrument's record of a run, as the check reads it.
struct SentRecord {
  // Per input: tags put into the stream per stretch, over the whole run.
  std::array<std::map<int64_t, uint64_t>, 4> counts;
  // The ground truth's tally (checksums), when it was kept; null: counts
  // only. Its counts must equal `counts` where they are compared (a truth
  // record that ran full is not a truth).
  const StreamTally* truth = nullptr;
  int64_t from_ps = 0;  // from here on the stream's bytes reached the host's open link
  int64_t to_ps = 0;    // the cut: every tag before it had to be delivered
};

// Where the tags of one input begin and end, as a host delivered them.
struct InputEnds {
  uint64_t count = 0;
  int64_t first = 0, last = 0;
};
inline std::array<InputEnds, 4> ends_of(const StreamTally& got) {
  std::array<InputEnds, 4> out;
  for (size_t c = 0; c < 4; ++c) out[c] = {got.input(c).count, got.input(c).first, got.input(c).last};
  return out;
}

// Stretches between the delivered time axis and the record's (a whole
// number of periods), from the first input both hold; 0 without one.
inline int64_t axis_shift(const SentRecord& sent, const std::array<InputEnds, 4>& got) {
  for (size_t c = 0; c < 4; ++c) {
    if (sent.counts[c].empty() || got[c].count == 0) continue;
    const int64_t first = sent.truth && sent.truth->input(c).count ? sent.truth->input(c).first
                                                                    : sent.counts[c].begin()->first << kStretchBits;
    const double periods = std::round(static_cast<double>(got[c].first - first) / static_cast<double>(kP));
    return static_cast<int64_t>(periods) * kStretchesPerP;
  }
  return 0;
}

// Whether every input the record holds tags of before the cut was
// delivered up to the cut: a host reading on after its run waits for this.
inline bool delivered_through(const SentRecord& sent, const std::array<InputEnds, 4>& got, int64_t to_ps) {
  const int64_t shift_ps = axis_shift(sent, got) << kStretchBits;
  for (size_t c = 0; c < 4; ++c) {
    const auto& cells = sent.counts[c];
    const bool wanted = !cells.empty() && cells.begin()->first < stretch_of(to_ps);
    if (wanted && (got[c].count == 0 || got[c].last - shift_ps < to_ps)) return false;
  }
  return true;
}

// The cut before the first tag whose encoding starts at or after stream
// byte `byte` (the truth's tally holds each stretch's first byte): a host
// that read the stream up to that byte holds every tag before the cut.
inline int64_t cut_before_byte(const StreamTally& truth, uint64_t byte) {
  int64_t cut = INT64_MAX;
  for (size_t c = 0; c < 4; ++c) {
    for (const auto& [s, cell] : truth.input(c).cells) {
      if (cell.first_byte != UINT64_MAX && cell.first_byte >= byte) {
        cut = std::min(cut, s);
        break;
      }
    }
  }
  return cut == INT64_MAX ? INT64_MAX : cut << kStretchBits;
}

struct CheckResult {
  bool aligned = false;        // every input of the record was delivered
  uint64_t checked = 0;        // delivered tags in the stretches compared exactly
  uint64_t missing = 0;        // tags of the record that did not come
  uint64_t extra = 0;          // tags that came but are not in the record, or out of order
  uint64_t head_missing = 0;   // tags lost while decoders joined the stream (kSyncAllowance per input)
  uint64_t truth_short = 0;    // stretches whose truth tally disagrees with the instrument's count
  bool held() const { return aligned && checked > 0 && missing == 0 && extra == 0 && truth_short == 0; }
};

inline CheckResult check_delivery(const SentRecord& sent, const StreamTally& got) {
  CheckResult r;
  r.extra = got.out_of_order + got.foreign;
  const int64_t shift = axis_shift(sent, ends_of(got));
  const int64_t from = stretch_of(sent.from_ps);
  const int64_t to = stretch_of(sent.to_ps);
  const bool sums = sent.truth && got.sums() && sent.truth->sums();
  r.aligned = true;
  for (size_t c = 0; c < 4; ++c) {
    const auto& tc = sent.counts[c];
    const auto& g = got.input(c);
    const auto& gc = g.cells;
    if (!tc.empty() && tc.begin()->first < to && g.count == 0) r.aligned = false;
    // The stretch of the input's first delivered tag, on the record's axis.
    const int64_t joined = g.count ? stretch_of(g.first) - shift : INT64_MAX;
    uint64_t head = 0;
    auto ti = tc.begin();
    auto gi = gc.begin();
    for (;;) {
      const int64_t ts = ti != tc.end() && ti->first < to ? ti->first : INT64_MAX;
      const int64_t gs = gi != gc.end() && gi->first - shift < to ? gi->first - shift : INT64_MAX;
      if (ts == INT64_MAX && gs == INT64_MAX) break;
      const uint64_t want = ts <= gs ? ti->second : 0;
      const StreamTally::Cell have = gs <= ts ? gi->second : StreamTally::Cell{};
      const int64_t s = std::min(ts, gs);
      if (ts <= gs) ++ti;
      if (gs <= ts) ++gi;
      if (have.count > want) r.extra += have.count - want;
      if (s <= from) continue;  // sent before the host's link was open: need not come
      if (s <= joined) {        // before this input's decoder joined
        if (want > have.count) head += want - have.count;
        continue;
      }
      r.checked += have.count;
      if (want > have.count) {
        r.missing += want - have.count;
      } else if (want == have.count && sums) {
        const auto& truth_cells = sent.truth->input(c).cells;
        const auto t = truth_cells.find(s);
        const uint64_t truth_count = t == truth_cells.end() ? 0 : t->second.count;
        if (truth_count != want) {
          ++r.truth_short;
        } else if (want > 0 && t->second.sum != have.sum) {
          r.missing += want;  // as many tags, other times
          r.extra += have.count;
        }
      }
    }
    r.head_missing += head;
    if (head > kSyncAllowance) r.missing += head;
  }
  return r;
}

}  // namespace stream_bench
