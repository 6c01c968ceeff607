// A handle on the simulated instrument's pseudo-terminal, with the frames
// the host sent read back from the model's transcript.
#pragma once

#include "c_api/device_handle.hpp"
#include "device_ops/sim_device.hpp"

#include <qarn/qarn_timing.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace measurements_test {

inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

class SerialHandle : public ::testing::Test {
 protected:
  explicit SerialHandle(const qarn::sim::InstrumentConfig& config = quiet_config()) : model(config), pty(model) {}

  void SetUp() override {
    ASSERT_EQ(zr_open(&device, pty.path().c_str(), 3000000), ZR_OK);
    model.clear_transcript();
  }
  void TearDown() override {
    zr_stop_measurement_stream(device, 0);
    zr_close(device);
  }

  void set_faults(const std::function<void(qarn::sim::Faults&)>& change) {
    qarn::sim::Faults f = model.faults();
    change(f);
    model.set_faults(f);
  }

  // Frames the host sent with one code, oldest first.
  std::vector<Frame> sent(uint8_t code) {
    std::vector<Frame> out;
    for (const auto& e : model.transcript()) {
      if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument &&
          e.frame[0] == code) {
        out.push_back(e.frame);
      }
    }
    return out;
  }
  size_t frames_sent() {
    size_t n = 0;
    for (const auto& e : model.transcript()) n += e.direction == qarn::sim::Direction::to_instrument;
    return n;
  }

  std::string last_error() const { return zr_last_error(device); }
  // The product-level text alone (zr_last_error shows the link's text when
  // it is empty).
  std::string product_text() const { return device->product_error.get(); }

  qarn::sim::Instrument model;
  qarn::sim::PtyFrontEnd pty;
  zr_device* device = nullptr;
};

}  // namespace measurements_test
