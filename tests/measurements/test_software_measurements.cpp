// Software measurements: when the simulated instrument's count stream stays
// silent or it has no coincidence engine, the measurements continue on the
// handle's tag stream, which runs over USB through the stand-in FTDI
// run-time library beside this program. The instrument lives in this
// process and serves the stand-in's module over a local socket, so that
// the tests switch its faults and read its state directly.
#include "c_api/device_handle.hpp"
#include "instrument_socket_server.hpp"
#include "support/standin_config.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentSocketServer;
using Kind = qarn::sim::SourceConfig::Kind;

// Periodic inputs count exactly (within one event a gate); input 2 is a
// Poisson source whose counts are checked against its statistics. Input 1
// also carries a partner for half of input 0's events, 2.5 ns later.
constexpr double kRate[4] = {2000, 500, 1000, 200};
constexpr double kPairFraction = 0.5;
// Every input's stream re-syncs after this many of its events.
constexpr uint32_t kSyncEvents = 20;

qarn::sim::InstrumentConfig bench_config() {
  qarn::sim::InstrumentConfig config;
  config.serial = "QT000001";
  config.inputs = {{{Kind::periodic, kRate[0], 0, 0},
                    {Kind::periodic, kRate[1], 0, 37e6},  // never beside input 0's events
                    {Kind::poisson, kRate[2], 0, 0},
                    {Kind::periodic, kRate[3], 0, 0}}};
  config.pairs = {{0, 0x2, kPairFraction, 2500, 40}};
  config.packed_sync_events = kSyncEvents;
  return config;
}

class UsbBench : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = make_private_home("qarn-measurements");
    ASSERT_FALSE(dir.empty());
    instrument = std::make_unique<Instrument>(bench_config());
    server = std::make_unique<InstrumentSocketServer>(*instrument, dir + "/instrument.sock");
    write_standin_config(dir, 1, {dir + "/instrument.sock"}, {});
    ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);
  }
  void TearDown() override {
    server.reset();
    instrument.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<InstrumentSocketServer> server;
};

UsbBench* const bench = static_cast<UsbBench*>(::testing::AddGlobalTestEnvironment(new UsbBench));

class SoftwareMeasurements : public ::testing::Test {
 protected:
  void SetUp() override {
    model().set_faults({});
    ASSERT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_OK);
  }
  void TearDown() override {
    zr_stop_measurements(device);
    zr_stop_tag_stream(device);
    zr_close(device);
    model().set_faults({});
  }

  Instrument& model() { return *bench->instrument; }
  void set_faults(const std::function<void(qarn::sim::Faults&)>& change) {
    qarn::sim::Faults f = model().faults();
    change(f);
    model().set_faults(f);
  }
  std::string last_error() const { return zr_last_error(device); }
  bool tag_stream_running() const { return reader_running(device); }

  // Counts of a software gate against the inputs: the periodic ones within
  // one event, the others within five standard deviations. The first gate
  // after the tag stream started may miss each input's events before its
  // first sync group reached the host (the stream's first bytes are lost
  // while the FIFO channel switches to streaming): up to kSyncEvents each.
  static void expect_counts(const zr_count_result& r, double period_s, bool first_gate = false) {
    ASSERT_EQ(r.period_s, period_s);
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      const double partners = i == 1 ? kPairFraction * kRate[0] * period_s / 0.9999 : 0;
      const double mean = kRate[i] * period_s / 0.9999 + partners;
      const double spread = (i == 2 || i == 1) ? 5 * std::sqrt(mean) + 2 : 1.5;
      const double missing = first_gate ? kSyncEvents : 0;
      EXPECT_LE(r.counts[i], mean + spread) << "input " << i;
      EXPECT_GE(r.counts[i], mean - spread - missing) << "input " << i;
      sum += r.counts[i];
    }
    EXPECT_EQ(r.total, sum);
  }

  // The first gates of a software measurement: the tag stream has just
  // started, and a gate that no tag reached within its period comes back
  // empty. Reads until a gate holds tags and checks that one as a first
  // gate.
  void expect_first_count_gate(zr_count_result r, double period_s) {
    for (int n = 0; r.total == 0 && n < 20; ++n) {
      ASSERT_EQ(r.period_s, period_s);
      ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
    }
    expect_counts(r, period_s, true);
  }

  // The first read waits for the silent count stream, then switches.
  void start_software_counts(double period_s) {
    set_faults([](auto& f) { f.no_count_stream = true; });
    ASSERT_EQ(zr_start_count_measurements(device, period_s), ZR_OK) << last_error();
    ASSERT_FALSE(device->count_fallback);
    zr_count_result r{};
    ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
    ASSERT_TRUE(device->count_fallback);
    ASSERT_TRUE(tag_stream_running());
    expect_first_count_gate(r, period_s);
  }

  void start_software_coincidences(int64_t window_ps, double period_s) {
    set_faults([](auto& f) { f.no_coincidence_engine = true; });
    ASSERT_EQ(zr_start_coincidence_measurements(device, window_ps, period_s), ZR_OK) << last_error();
    zr_coincidence_result r{};
    ASSERT_EQ(zr_read_coincidence_measurement(device, &r, 0.0), ZR_OK) << last_error();
    ASSERT_TRUE(device->coincidence_fallback);
    ASSERT_TRUE(tag_stream_running());
    for (int n = 0; r.singles_total == 0 && n < 20; ++n) {
      ASSERT_EQ(zr_read_coincidence_measurement(device, &r, 0.0), ZR_OK) << last_error();
    }
    ASSERT_GT(r.singles_total, 0u);
  }

  zr_device* device = nullptr;
};

TEST_F(SoftwareMeasurements, CountsContinueOnTheTagStreamWhenTheCountStreamIsSilent) {
  start_software_counts(0.2);
  EXPECT_TRUE(model().state().streaming);
  // Later reads go straight to the tag stream.
  for (int n = 0; n < 3; ++n) {
    zr_count_result r{};
    ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
    expect_counts(r, 0.2);
  }
  EXPECT_EQ(device->product_error.get(), "");
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK) << last_error();
  EXPECT_FALSE(device->count_fallback);
  EXPECT_EQ(device->reader, nullptr);
  EXPECT_FALSE(model().state().streaming);
}

TEST_F(SoftwareMeasurements, CoincidencesCountTheInjectedPairs) {
  // Input 1's offset undoes the partners' delay; the window is one cycle.
  ASSERT_EQ(zr_set_coincidence_offset(device, 1, -2500), ZR_OK) << last_error();
  ASSERT_EQ(zr_set_coincidence_group(device, 0x03), ZR_OK) << last_error();
  start_software_coincidences(1000, 0.2);
  EXPECT_EQ(device->window_ps, 3333);
  for (int n = 0; n < 3; ++n) {
    zr_coincidence_result r{};
    ASSERT_EQ(zr_read_coincidence_measurement(device, &r, 0.0), ZR_OK) << last_error();
    EXPECT_EQ(r.period_s, 0.2);
    EXPECT_EQ(r.window_ps, 3333);
    EXPECT_NEAR(r.singles[0], kRate[0] * 0.2 / 0.9999, 1.5);
    const double expected_partners = kPairFraction * r.singles[0];
    const double own = kRate[1] * 0.2 / 0.9999;
    const double partners = r.singles[1] - own;  // within an event of the partners sent
    EXPECT_NEAR(partners, expected_partners, 5 * std::sqrt(expected_partners) + 2);
    // Every partner meets its herald, unless the gate's end falls between
    // them; input 1's own events never come near input 0's.
    EXPECT_NEAR(r.groups[0], partners, 2.5) << "pair 0-1";
    EXPECT_EQ(r.singles[2], 0u) << "input 2 is outside the group";
    EXPECT_EQ(r.groups[1], 0u);
    EXPECT_EQ(r.groups[10], 0u);
  }
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK) << last_error();
  EXPECT_FALSE(device->coincidence_fallback);
  EXPECT_EQ(device->reader, nullptr);
}

// The one gate starts with the tag stream, so it is a first gate; long
// enough for the stream's first tags to reach it.
TEST_F(SoftwareMeasurements, OneGateMeasurementsFallBackForTheirGateOnly) {
  set_faults([](auto& f) { f.measurement_never_done = true; });
  zr_count_result counts{};
  ASSERT_EQ(zr_measure_counts(device, &counts, 0.5), ZR_OK) << last_error();
  expect_counts(counts, 0.5, true);
  EXPECT_FALSE(device->count_fallback);
  EXPECT_EQ(device->reader, nullptr);
  EXPECT_FALSE(model().state().streaming);

  set_faults([](auto& f) {
    f.measurement_never_done = false;
    f.no_coincidence_engine = true;
  });
  ASSERT_EQ(zr_set_coincidence_group(device, 0x0F), ZR_OK) << last_error();
  zr_coincidence_result coincidences{};
  ASSERT_EQ(zr_measure_coincidences(device, 5000, &coincidences, 0.5), ZR_OK) << last_error();
  EXPECT_EQ(coincidences.window_ps, 6667);
  EXPECT_LE(coincidences.singles[0], kRate[0] * 0.5 / 0.9999 + 1.5);
  EXPECT_GE(coincidences.singles[0], kRate[0] * 0.5 / 0.9999 - 1.5 - kSyncEvents) << "a first gate";
  EXPECT_GT(coincidences.groups[0], 0u) << "pair 0-1, 2.5 ns apart";
  EXPECT_FALSE(device->coincidence_fallback);
  EXPECT_EQ(device->reader, nullptr);
}

TEST_F(SoftwareMeasurements, SwitchingToTheOtherKindIsRefusedAndLeavesTheRunningOneAlone) {
  start_software_counts(0.1);
  constexpr const char* kCounting = "software count measurements are running on this handle";

  EXPECT_EQ(zr_start_coincidence_measurements(device, 1000, 0.1), ZR_INVALID_STATE);
  EXPECT_NE(last_error().find(kCounting), std::string::npos) << last_error();
  EXPECT_EQ(last_error().rfind("could not start coincidence measurements: ", 0), 0u) << last_error();
  zr_coincidence_result coincidences{};
  EXPECT_EQ(zr_measure_coincidences(device, 1000, &coincidences, 0.1), ZR_INVALID_STATE);
  EXPECT_NE(last_error().find(kCounting), std::string::npos) << last_error();
  // A read's switch to software coincidences is refused the same way.
  EXPECT_EQ(zr_read_coincidence_measurement(device, &coincidences, 0.1), ZR_INVALID_STATE);
  EXPECT_EQ(last_error().rfind("could not read coincidence measurement: ", 0), 0u) << last_error();
  EXPECT_NE(last_error().find(kCounting), std::string::npos) << last_error();

  // The count measurement runs on, its tag stream untouched.
  EXPECT_TRUE(device->count_fallback);
  EXPECT_FALSE(device->coincidence_fallback);
  EXPECT_TRUE(tag_stream_running());
  for (int n = 0; n < 2; ++n) {
    zr_count_result r{};
    ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
    expect_counts(r, 0.1);
  }
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);

  start_software_coincidences(1000, 0.1);
  EXPECT_EQ(zr_start_count_measurements(device, 0.1), ZR_INVALID_STATE);
  EXPECT_NE(last_error().find("software coincidence measurements are running"), std::string::npos) << last_error();
  zr_count_result counts{};
  EXPECT_EQ(zr_measure_counts(device, &counts, 0.1), ZR_INVALID_STATE);
  EXPECT_EQ(zr_read_count_measurement(device, &counts, 0.1), ZR_INVALID_STATE);
  EXPECT_TRUE(device->coincidence_fallback);
  EXPECT_TRUE(tag_stream_running());
  zr_coincidence_result r{};
  ASSERT_EQ(zr_read_coincidence_measurement(device, &r, 0.0), ZR_OK) << last_error();
  EXPECT_NEAR(r.singles[0], kRate[0] * 0.1 / 0.9999, 1.5);
}

TEST_F(SoftwareMeasurements, ANewStartEndsTheRunningSoftwareMeasurementBeforeSettingThePeriod) {
  start_software_counts(0.1);
  ASSERT_EQ(zr_start_count_measurements(device, 0.2), ZR_OK) << last_error();
  EXPECT_FALSE(device->count_fallback);
  EXPECT_EQ(device->reader, nullptr);
  EXPECT_EQ(model().state().period_cycles, 60000000u);
  EXPECT_TRUE(model().state().count_stream);
  EXPECT_EQ(device->period_s, 0.2);
  // The count stream is still silent: the next read switches again.
  zr_count_result r{};
  ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
  EXPECT_TRUE(device->count_fallback);
  expect_first_count_gate(r, 0.2);
}

}  // namespace
