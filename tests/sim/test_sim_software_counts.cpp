// A one-shot count of 0.5 s on a USB handle whose instrument never finishes
// its own measurement: the library counts the handle's tag stream instead,
// and every input's count must match the simulated instrument's configured
// rate within its statistics. The stream's first milliseconds are lost while
// the host switches the FIFO channel to streaming, so each input counts only
// from its first sync group on: a slow input must re-sync soon (the time
// cadence of the sync groups) for the gate to see its events.
#include "support/standin_config.hpp"

#include <instrument_socket_server.hpp>
#include <qarn/qarn_timing.h>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;

TEST(SimSoftwareCounts, OneShotSoftwareCountsMatchTheConfiguredRates) {
  const std::string dir = make_private_home("qarn-sim-counts");
  ASSERT_FALSE(dir.empty());
  InstrumentConfig config;  // the default inputs
  config.serial = "QT000001";
  config.faults.measurement_never_done = true;  // the instrument's own count never ends
  Instrument instrument(config);
  auto server = std::make_unique<qarn::sim::InstrumentSocketServer>(instrument, dir + "/instrument.sock");
  write_standin_config(dir, 1, {dir + "/instrument.sock"}, "");
  ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);

  zr_device* device = nullptr;
  ASSERT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_OK);
  zr_count_result r{};
  const double gate_s = 0.5;
  ASSERT_EQ(zr_measure_counts(device, &r, gate_s), ZR_OK) << zr_last_error(device);
  zr_close(device);
  const qarn::sim::InstrumentStats stats = instrument.stats();
  server.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  // Expected counts from the configuration: the inputs' own rates in real
  // Hz, plus input 0's partners on input 1; a gate of instrument time.
  double mean[4];
  for (size_t i = 0; i < 4; ++i) mean[i] = config.inputs[i].rate_hz * gate_s / 0.9999;
  for (const auto& pair : config.pairs) mean[1] += pair.fraction * config.inputs[pair.herald].rate_hz * gate_s / 0.9999;
  ASSERT_EQ(r.period_s, gate_s);
  for (size_t i = 0; i < 4; ++i) {
    // Five standard deviations of a Poisson count (input 1 is the sum of two
    // Poisson processes); the periodic input within its events of the first
    // sync interval (10 ms), which the gate may begin before.
    const bool periodic = config.inputs[i].kind == qarn::sim::SourceConfig::Kind::periodic;
    const double spread = periodic ? config.inputs[i].rate_hz * 0.011 + 2 : 5 * std::sqrt(mean[i]);
    EXPECT_NEAR(r.counts[i], mean[i], spread) << "input " << i;
  }
  EXPECT_EQ(stats.stream_bytes_lost > 0, true) << "the stream's start left before the host opened the FIFO";
}

}  // namespace
