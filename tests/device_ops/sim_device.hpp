// A device object opened on the simulated instrument's pseudo-terminal, and
// helpers to read the frames that crossed the link from the model's
// transcript.
#pragma once

#include "device/Device.hpp"

#include <pty_front_end.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Frame = std::array<uint8_t, 9>;

// Inputs with known, steady rates and no correlated pairs, so that counts
// are predictable: input 0 at 10 kHz, input 1 at 2 kHz, input 2 silent,
// input 3 at 500 Hz.
inline qarn::sim::InstrumentConfig quiet_config() {
  using Kind = qarn::sim::SourceConfig::Kind;
  qarn::sim::InstrumentConfig config;
  config.inputs = {{{Kind::periodic, 10000, 0, 0},
                    {Kind::periodic, 2000, 0, 0},
                    {Kind::none, 0, 0, 0},
                    {Kind::periodic, 500, 0, 0}}};
  config.pairs.clear();
  return config;
}

class SimDevice {
 public:
  explicit SimDevice(const qarn::sim::InstrumentConfig& config = quiet_config()) : instrument(config), pty(instrument) {
    const zr_status st = dev.open(pty.path(), 3000000);
    EXPECT_EQ(st, ZR_OK) << dev.last_error.get();
  }

  qarn::sim::Instrument& model() { return instrument; }

  // The serial adapter vanishes: the pseudo-terminal hangs up.
  void unplug() {
    instrument.set_link_present(qarn::sim::Link::uart, false);
    for (int i = 0; i < 2000 && !pty.closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pty.closed());
  }

  void set_faults(const std::function<void(qarn::sim::Faults&)>& change) {
    qarn::sim::Faults f = model().faults();
    change(f);
    model().set_faults(f);
  }

  // Frames in one direction, optionally of one id, oldest first.
  std::vector<Frame> frames(qarn::sim::Direction direction, int id = -1) {
    std::vector<Frame> out;
    for (const auto& e : model().transcript()) {
      if (e.direction == direction && (id < 0 || e.frame[0] == id)) out.push_back(e.frame);
    }
    return out;
  }
  std::vector<Frame> sent(int code = -1) { return frames(qarn::sim::Direction::to_instrument, code); }
  std::vector<Frame> replies(int id = -1) { return frames(qarn::sim::Direction::to_host, id); }

  qarn::sim::Instrument instrument;
  qarn::sim::PtyFrontEnd pty;
  qarn::timing::DeviceImpl dev;
};

inline std::string hex(const Frame& f) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) s += ' ';
    s += digits[f[i] >> 4];
    s += digits[f[i] & 15];
  }
  return s;
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
