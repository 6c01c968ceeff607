// Signal model: what arrives at the four inputs. Each input has its own
// source (periodic with jitter, Poisson, or nothing), correlated partner
// events follow heralds, and the internal calibration source, when on,
// replaces them all. Times are analog arrival times in instrument ps.
#pragma once

#include "rng.hpp"

#include <qarn_sim/instrument_config.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace qarn::sim::model {

struct InputEvent {
  int64_t t = 0;
  uint8_t input = 0;
};

class SignalModel {
 public:
  SignalModel(const InstrumentConfig& config, uint64_t seed, int64_t start_ps);

  // Switches the calibration source on or off at `at_ps` (the model's
  // position must be there already). `sweep` > 1 steps the divider through
  // 0, +1, -1, +2, -2 ... every `dwell` source periods, again and again.
  void set_calibration(bool on, uint32_t divider, uint8_t sweep, uint16_t dwell);
  bool calibration_on() const { return cal_on_; }

  // Extra dead time of one input (on top of the intrinsic one).
  void set_dead_time(uint8_t input, int64_t ps);

  // Appends the events in [position, end) in time order; position = end.
  void generate(int64_t end, std::vector<InputEvent>& out);

  // Moves to `end` without producing events; returns about how many there
  // would have been.
  uint64_t skip(int64_t end);

  int64_t position() const { return position_; }

  // Divider the source runs at now (moves during a sweep).
  uint32_t current_divider() const;

 private:
  struct Periodic {
    int64_t next = 0;     // nominal time of the next event
    double frac = 0;      // fractional ps carried
    int64_t whole = 0;    // period, whole ps
    double part = 0;      // period, fractional ps
    void set_period(double ps) {
      whole = static_cast<int64_t>(ps);
      part = ps - static_cast<double>(whole);
    }
    void step() {
      next += whole;
      frac += part;
      if (frac >= 1.0) {
        frac -= 1.0;
        ++next;
      }
    }
  };

  void poisson_events(int64_t end);
  void periodic_events(int input, int64_t end, std::vector<int64_t>& out);
  // Period of periodic input `input` at model time `at_ps` (it drifts when
  // the source has a drift), in instrument ps.
  double periodic_period_ps(int input, int64_t at_ps) const;
  void calibration_events(int64_t end);
  double calibration_period_ps(uint32_t divider) const;
  void start_calibration_step();

  InstrumentConfig config_;
  Rng rng_;
  int64_t position_;
  int64_t start_ps_;  // the model's first time; drifting sources count from it
  std::array<Periodic, 4> periodic_{};
  // The Poisson inputs together are one Poisson process of the summed rate
  // whose events fall on each input by its share: generated in time order.
  double poisson_mean_ = 0;              // mean gap of the sum, ps
  std::array<double, 4> poisson_share_{};  // cumulative shares
  std::array<double, 4> poisson_rate_{};   // per input, events per ps
  int64_t poisson_next_ = 0;
  std::vector<InputEvent> poisson_;
  std::array<std::vector<int64_t>, 4> own_;       // other sources, this slice
  std::array<std::vector<int64_t>, 4> partners_;  // pending partner events, any order
  std::vector<InputEvent> others_;
  std::array<int64_t, 4> last_accepted_{};
  std::array<int64_t, 4> dead_time_{};

  bool cal_on_ = false;
  uint32_t cal_divider_ = 310;
  uint8_t cal_sweep_ = 0;
  uint16_t cal_dwell_ = 0;
  uint32_t cal_step_ = 0;
  uint32_t cal_periods_left_ = 0;
  Periodic cal_;
};

}  // namespace qarn::sim::model
