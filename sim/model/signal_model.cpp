/*
 * Builds the event stream of four inputs slice by slice: position_ marks where the last slice
 * ended, and generate() and skip() both carry it forward to their end argument. Outside
 * calibration the events come from a merged Poisson process, periodic sources and delayed pair
 * partners; during calibration a shared edge train replaces them. Times that fall beyond a slice
 * wait in partners_ for a later one. All randomness comes from one generator, so the order of
 * draws is part of what a seed reproduces.
 */
#include "signal_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::sim::model {

namespace {
// A quarter of the minimum, so that subtracting it from an event time in the dead time test cannot
// overflow for times up to about 6.9e18 ps.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 4;

// Nearest whole ps, halves away from zero (as llround, without the call).
int64_t round_ps(double x) { return x >= 0 ? static_cast<int64_t>(x + 0.5) : -static_cast<int64_t>(0.5 - x); }
}  // namespace

// The Poisson inputs are folded into one process with the summed rate, and poisson_share_ holds
// the cumulative shares used to deal its events out. With 1 MHz on input 0 and 3 MHz on input 2
// the shares are 0.25, 0.25, 1, 1.
SignalModel::SignalModel(const InstrumentConfig& config, uint64_t seed, int64_t start_ps)
    : config_(config), rng_(seed), position_(start_ps), start_ps_(start_ps) {
  double total = 0;
  for (int i = 0; i < 4; ++i) {
    const SourceConfig& s = config_.inputs[static_cast<size_t>(i)];
    last_accepted_[i] = kNever;
    dead_time_[i] = config_.intrinsic_dead_time_ps;
    if (s.rate_hz <= 0) continue;
    const double period = kInstrumentPsPerSecond / s.rate_hz;
    if (s.kind == SourceConfig::Kind::periodic) {
      periodic_[i].set_period(period);
      // The phase is reduced to less than one period, so the first edge comes within a period of
      // the start: phase 2500 with period 1000 gives 500. A negative phase counts as zero.
      periodic_[i].next = start_ps + round_ps(std::fmod(std::max(0.0, s.phase_ps), period));
    } else if (s.kind == SourceConfig::Kind::poisson) {
      poisson_rate_[i] = 1.0 / period;
      total += poisson_rate_[i];
    }
  }
  double cumulative = 0;
  for (int i = 0; i < 4; ++i) {
    cumulative += poisson_rate_[i];
    poisson_share_[i] = total > 0 ? cumulative / total : 1.0;
  }
  poisson_share_[3] = 1.0;
  if (total > 0) {
    poisson_mean_ = 1.0 / total;
    poisson_next_ = start_ps + round_ps(rng_.exponential(poisson_mean_));
  }
}

void SignalModel::set_dead_time(uint8_t input, int64_t ps) {
  // The configured intrinsic dead time is a floor; a smaller request is raised to it. The mask
  // keeps the index within the four inputs.
  dead_time_[input & 3u] = std::max<int64_t>(config_.intrinsic_dead_time_ps, ps);
}

// A positive ppm makes the source fast and so shortens the period. Divider 0 is treated as 1.
double SignalModel::calibration_period_ps(uint32_t divider) const {
  return kInstrumentPsPerSecond * static_cast<double>(std::max<uint32_t>(divider, 1)) / kCalibrationSourceHz /
         (1.0 + config_.calibration_source.ppm * 1e-6);
}

// The sweep alternates around the set divider with growing distance: for divider 100 the steps 0
// to 4 give 100, 101, 99, 102, 98. The clamp keeps small dividers from reaching zero or below.
uint32_t SignalModel::current_divider() const {
  if (cal_sweep_ <= 1) return std::max<uint32_t>(cal_divider_, 1);
  const uint32_t k = cal_step_;
  const int64_t offset = static_cast<int64_t>((k + 1) / 2) * ((k % 2) ? 1 : -1);
  const int64_t d = static_cast<int64_t>(cal_divider_) + offset;
  return static_cast<uint32_t>(std::clamp<int64_t>(d, 1, 0xFFFFFFFFll));
}

void SignalModel::start_calibration_step() {
  cal_.set_period(calibration_period_ps(current_divider()));
  // At least one period, because calibration_events() decrements this unsigned counter before
  // testing it for zero.
  cal_periods_left_ = std::max<uint32_t>(cal_dwell_, 1);
}

void SignalModel::set_calibration(bool on, uint32_t divider, uint8_t sweep, uint16_t dwell) {
  cal_divider_ = divider;
  cal_sweep_ = sweep;
  cal_dwell_ = dwell;
  cal_step_ = 0;
  if (on && !cal_on_) {
    // The source free-runs against the instrument clock: it comes on with a
    // random phase.
    start_calibration_step();
    cal_.next = position_ + round_ps(rng_.uniform() * calibration_period_ps(current_divider()));
    cal_.frac = rng_.uniform();
  } else if (on) {
    // Already running: the sweep restarts at its first step with the new settings, but no new
    // phase is drawn.
    start_calibration_step();
  }
  if (!on && cal_on_) {
    // The inputs see their own sources again from here on.
    for (auto& p : partners_) p.clear();
    // Waiting times of a Poisson process have no memory, so a fresh draw from the present position
    // stands in for the stretch spent in calibration.
    if (poisson_mean_ > 0) poisson_next_ = position_ + round_ps(rng_.exponential(poisson_mean_));
    for (int i = 0; i < 4; ++i) {
      Periodic& p = periodic_[i];
      if (p.whole > 0 && p.next < position_) {
        const double period = static_cast<double>(p.whole) + p.part;
        // Whole periods are stepped so the source keeps its phase: next 1000, position 3500 and
        // period 1000 give three steps, to 4000.
        const auto n = static_cast<int64_t>(static_cast<double>(position_ - p.next) / period) + 1;
        for (int64_t k = 0; k < n; ++k) p.step();
        if (config_.inputs[static_cast<size_t>(i)].drift_ppm_per_s != 0) p.set_period(periodic_period_ps(i, p.next));
      }
    }
  }
  cal_on_ = on;
}

void SignalModel::poisson_events(int64_t end) {
  int64_t t = poisson_next_;
  const double mean = poisson_mean_;
  const double s0 = poisson_share_[0], s1 = poisson_share_[1], s2 = poisson_share_[2];
  while (t < end) {
    const double u = rng_.uniform();
    // If input 3 has no Poisson rate, s2 is exactly 1 and the draw, which stays below 1, cannot
    // select it.
    const uint8_t input = u < s0 ? 0 : u < s1 ? 1 : u < s2 ? 2 : 3;
    poisson_.push_back(InputEvent{t, input});
    // The added 1 makes the times strictly increasing, so poisson_ needs no sorting before the
    // merge.
    t += 1 + static_cast<int64_t>(rng_.exponential(mean));
  }
  // The first event at or after the end is kept as the start of the next slice.
  poisson_next_ = t;
}

// The rate changes linearly with the time since start_ps_: 1000 Hz drifting by 10 ppm per second
// is 1001 Hz after 100 s.
double SignalModel::periodic_period_ps(int i, int64_t at_ps) const {
  const SourceConfig& s = config_.inputs[static_cast<size_t>(i)];
  const double seconds = static_cast<double>(at_ps - start_ps_) / kInstrumentPsPerSecond;
  const double rate = s.rate_hz * (1.0 + s.drift_ppm_per_s * 1e-6 * seconds);
  // A rate driven to zero or below stops the source (one period of a year).
  return rate > 0 ? kInstrumentPsPerSecond / rate : kInstrumentPsPerSecond * 3.15e7;
}

void SignalModel::periodic_events(int i, int64_t end, std::vector<int64_t>& out) {
  const SourceConfig& s = config_.inputs[static_cast<size_t>(i)];
  if (s.kind != SourceConfig::Kind::periodic || periodic_[i].whole <= 0) return;
  Periodic& p = periodic_[i];
  const double jitter = s.jitter_ps;
  const bool drifting = s.drift_ppm_per_s != 0;
  while (p.next < end) {
    int64_t t = p.next;
    // Jitter shifts the emitted time but not p.next, so it does not build up from edge to edge.
    if (jitter > 0) t += round_ps(jitter * rng_.normal());
    out.push_back(std::max(t, position_));
    p.step();
    if (drifting) p.set_period(periodic_period_ps(i, p.next));
  }
}

// One edge reaches all four inputs, each with its own skew and jitter. The times go to partners_
// rather than own_, so that a skewed edge beyond the slice end is held back.
void SignalModel::calibration_events(int64_t end) {
  const CalibrationSourceConfig& c = config_.calibration_source;
  while (cal_.next < end) {
    const int64_t edge = cal_.next;
    for (int i = 0; i < 4; ++i) {
      int64_t t = edge + c.skew_ps[static_cast<size_t>(i)];
      if (c.jitter_ps > 0) t += round_ps(c.jitter_ps * rng_.normal());
      // Jitter goes both ways: an input without skew sees the edge early as
      // often as late. Only a time before this slice (an edge within a few
      // jitters of its start) is held at the slice's start, so that nothing
      // lands in a slice already sent.
      partners_[i].push_back(std::max(t, position_));
    }
    cal_.step();
    if (c.wander_ps > 0) {
      // Unlike jitter, wander moves the train itself and accumulates. The floor keeps frac in [0,
      // 1) for negative sums too: -1.25 moves next back by 2 and leaves 0.75.
      cal_.frac += c.wander_ps * rng_.normal();
      const double whole = std::floor(cal_.frac);
      cal_.next += static_cast<int64_t>(whole);
      cal_.frac -= whole;
    }
    if (cal_sweep_ > 1 && --cal_periods_left_ == 0) {
      cal_step_ = (cal_step_ + 1) % cal_sweep_;
      start_calibration_step();
    }
  }
}

// Appends the events to out without clearing it. Dead time is applied last, so an event that is
// later dropped can still herald a partner.
void SignalModel::generate(int64_t end, std::vector<InputEvent>& out) {
  if (end <= position_) return;
  for (auto& v : own_) v.clear();
  poisson_.clear();
  if (cal_on_) {
    calibration_events(end);
  } else {
    if (poisson_mean_ > 0) poisson_events(end);
    for (int i = 0; i < 4; ++i) periodic_events(i, end, own_[i]);
    for (const PairConfig& pair : config_.pairs) {
      if (pair.fraction <= 0 || (pair.partners & 0x0F) == 0) continue;
      int targets[4];
      int n_targets = 0;
      for (int j = 0; j < 4; ++j)
        if (pair.partners & (1u << j)) targets[n_targets++] = j;
      auto partner = [&](int64_t h) {
        if (rng_.uniform() >= pair.fraction) return;
        // One partner input is picked per pair, with equal chance; a single target costs no draw.
        const int j = targets[n_targets == 1 ? 0 : rng_.below(static_cast<uint64_t>(n_targets))];
        int64_t t = h + std::max<int64_t>(0, pair.delay_ps);
        if (pair.jitter_ps > 0) t += round_ps(pair.jitter_ps * rng_.normal());
        // Jitter cannot put a partner ahead of its herald.
        partners_[j].push_back(std::max(t, h));
      };
      const unsigned herald = pair.herald & 3u;
      for (const InputEvent& e : poisson_)
        if (e.input == herald) partner(e.t);
      // own_ holds just the periodic events here, as partners are merged in further down; a
      // partner therefore does not herald another one.
      for (int64_t h : own_[herald]) partner(h);
    }
  }

  // The other sources of each input, in order, merged over the inputs.
  others_.clear();
  size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    std::vector<int64_t>& own = own_[i];
    std::vector<int64_t>& pending = partners_[i];
    if (!pending.empty()) {
      // Times at or past the end stay pending for a later slice.
      auto split = std::partition(pending.begin(), pending.end(), [end](int64_t t) { return t < end; });
      own.insert(own.end(), pending.begin(), split);
      pending.erase(pending.begin(), split);
    }
    // Mostly in order already (a periodic source's jitter is far below its
    // period): sorting only when needed saves a pass per slice.
    if (!std::is_sorted(own.begin(), own.end())) std::sort(own.begin(), own.end());
    total += own.size();
    // The largest time loses against real events, so the merge can read an exhausted input's head
    // without a bounds check. It is added after total is counted and is not output itself.
    own.push_back(std::numeric_limits<int64_t>::max());  // sentinel
  }
  if (total) {
    const int64_t* head[4] = {own_[0].data(), own_[1].data(), own_[2].data(), own_[3].data()};
    others_.resize(total);
    for (size_t k = 0; k < total; ++k) {
      // Two pairwise comparisons, then a final between the winners. The strict tests give equal
      // times to the lower input.
      const int a = *head[1] < *head[0] ? 1 : 0;
      const int b = *head[3] < *head[2] ? 3 : 2;
      const int best = *head[b] < *head[a] ? b : a;
      others_[k] = InputEvent{*head[best], static_cast<uint8_t>(best)};
      ++head[best];
    }
  }

  // Poisson events and the others in time order, without the events that
  // fall inside their input's dead time.
  out.reserve(out.size() + poisson_.size() + others_.size());
  const InputEvent* p = poisson_.data();
  const InputEvent* const p_end = p + poisson_.size();
  const InputEvent* o = others_.data();
  const InputEvent* const o_end = o + others_.size();
  auto accept = [&](const InputEvent& e) {
    // A rejected event does not extend the dead time: with 100 ps, events at 0, 60 and 120 leave 0
    // and 120. A gap equal to the dead time passes.
    if (e.t - last_accepted_[e.input] < dead_time_[e.input]) return;
    last_accepted_[e.input] = e.t;
    out.push_back(e);
  };
  if (o == o_end) {
    for (; p != p_end; ++p) accept(*p);
  } else {
    while (p != p_end && o != o_end) accept(o->t < p->t ? *o++ : *p++);
    for (; p != p_end; ++p) accept(*p);
    for (; o != o_end; ++o) accept(*o);
  }
  position_ = end;
}

// Moves the sources on without producing events and returns a count for the stretch, partly drawn
// at random and without dead time applied.
uint64_t SignalModel::skip(int64_t end) {
  if (end <= position_) return 0;
  const double span = static_cast<double>(end - position_);
  uint64_t count = 0;
  if (cal_on_) {
    // Edge by edge as generate() steps them, a sweep's steps included, so
    // that a skipped stretch leaves the sweep where generating would.
    while (cal_.next < end) {
      const double period = static_cast<double>(cal_.whole) + cal_.part;
      if (period <= 0) break;
      // Edges from next up to the end: next 100, end 1050 and period 300 give 4, at 100, 400, 700
      // and 1000, and next becomes 1300.
      auto n = static_cast<uint64_t>(static_cast<double>(end - cal_.next) / period) + 1;
      // The jump stops at the end of the sweep step, since the following step has another period.
      if (cal_sweep_ > 1) n = std::min<uint64_t>(n, cal_periods_left_);
      const double advance = static_cast<double>(n) * period + cal_.frac;
      const auto whole = static_cast<int64_t>(advance);
      cal_.next += whole;
      cal_.frac = advance - static_cast<double>(whole);
      count += 4 * n;
      if (cal_sweep_ > 1) {
        cal_periods_left_ -= static_cast<uint32_t>(n);
        if (cal_periods_left_ == 0) {
          cal_step_ = (cal_step_ + 1) % cal_sweep_;
          start_calibration_step();
        }
      }
    }
  } else {
    if (poisson_mean_ > 0) poisson_next_ = end + round_ps(rng_.exponential(poisson_mean_));
    for (int i = 0; i < 4; ++i) {
      if (poisson_rate_[i] > 0) {
        // A single draw for the number of events replaces drawing each one: 2e9 ps at 1e-6 per ps
        // has mean 2000.
        const uint64_t n = rng_.poisson(span * poisson_rate_[i]);
        count += n;
        for (const PairConfig& pair : config_.pairs)
          if (static_cast<int>(pair.herald & 3u) == i) count += rng_.poisson(static_cast<double>(n) * pair.fraction);
      }
      Periodic& p = periodic_[i];
      if (p.whole > 0 && config_.inputs[static_cast<size_t>(i)].kind == SourceConfig::Kind::periodic &&
          p.next < end) {
        const double period = static_cast<double>(p.whole) + p.part;
        const auto n = static_cast<uint64_t>(static_cast<double>(end - p.next) / period) + 1;
        const double advance = static_cast<double>(n) * period + p.frac;
        const auto whole = static_cast<int64_t>(advance);
        p.next += whole;
        p.frac = advance - static_cast<double>(whole);
        count += n;
        // The jump uses the period in force at its start; the drift is brought up to date
        // afterwards.
        if (config_.inputs[static_cast<size_t>(i)].drift_ppm_per_s != 0) p.set_period(periodic_period_ps(i, p.next));
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    auto& pending = partners_[i];
    const auto before = pending.size();
    // Pending times inside the skipped stretch are counted and dropped; later ones still come out
    // of generate().
    pending.erase(std::remove_if(pending.begin(), pending.end(), [end](int64_t t) { return t < end; }),
                  pending.end());
    count += before - pending.size();
    // Dead time does not carry over a skip, so the next event on the input is accepted.
    last_accepted_[i] = kNever;
  }
  position_ = end;
  return count;
}

}  // namespace qarn::sim::model
