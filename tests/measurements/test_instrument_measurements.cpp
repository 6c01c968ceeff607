// Count and coincidence measurements counted by the simulated instrument,
// over its pseudo-terminal: the records against the signals the model
// generates, the period and window set-up on the wire, argument refusals,
// and a switch to software that cannot happen (no USB here).
#include "measurements/serial_bench.hpp"

#include <cmath>
#include <cstring>
#include <limits>

using measurements_test::kInf;
using measurements_test::kNan;
using measurements_test::SerialHandle;

namespace {


// Events per input in a gate of `period_s` instrument seconds, for the
// periodic inputs of quiet_config (10 kHz, 2 kHz, none, 500 Hz per real
// second; instrument time runs 0.9999 s per real second).
double expected_events(int input, double period_s) {
  const double rates[4] = {10000, 2000, 0, 500};
  return rates[input] * period_s / 0.9999;
}

using InstrumentMeasurements = SerialHandle;

TEST_F(InstrumentMeasurements, OneCountGateMatchesTheInputs) {
  zr_count_result r{};
  ASSERT_EQ(zr_measure_counts(device, &r, 0.1), ZR_OK) << last_error();
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(r.counts[i], expected_events(i, 0.1), 1.5) << "input " << i;
    sum += r.counts[i];
  }
  EXPECT_EQ(r.total, sum);
  EXPECT_EQ(r.period_s, 0.1);
  EXPECT_EQ(device->period_s, 0.1);
  const auto periods = sent(0x50);
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(be32(&periods[0][5]), 30000000u);
  EXPECT_EQ(device->product_error.get(), "");
}

TEST_F(InstrumentMeasurements, ContinuousCountsFromTheCountStream) {
  ASSERT_EQ(zr_start_count_measurements(device, 0.05), ZR_OK) << last_error();
  EXPECT_TRUE(model.state().count_stream);
  EXPECT_FALSE(device->count_fallback);
  for (int n = 0; n < 3; ++n) {
    zr_count_result r{};
    ASSERT_EQ(zr_read_count_measurement(device, &r, 0.0), ZR_OK) << last_error();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.counts[i], expected_events(i, 0.05), 1.5) << "input " << i;
    EXPECT_EQ(r.period_s, 0.05);
  }
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK) << last_error();
  EXPECT_FALSE(model.state().count_stream);
}

qarn::sim::InstrumentConfig paired_config() {
  auto config = quiet_config();
  // Input 1 fires only as the partner of every event of input 0, 2.5 ns later.
  config.inputs[1] = {};
  config.pairs = {{0, 0x2, 1.0, 2500, 0}};
  return config;
}

class PairedInstrument : public SerialHandle {
 protected:
  PairedInstrument() : SerialHandle(paired_config()) {}
};

TEST_F(PairedInstrument, OneCoincidenceGateCountsThePairs) {
  zr_coincidence_result r{};
  ASSERT_EQ(zr_measure_coincidences(device, 10000, &r, 0.1), ZR_OK) << last_error();
  EXPECT_NEAR(r.singles[0], expected_events(0, 0.1), 1.5);
  EXPECT_NEAR(r.groups[0], r.singles[0], 1) << "pair 0-1";
  EXPECT_EQ(r.groups[1], 0u) << "pair 0-2: input 2 is silent";
  EXPECT_EQ(r.singles_total, r.singles[0] + r.singles[1] + r.singles[2] + r.singles[3]);
  EXPECT_EQ(r.period_s, 0.1);
  EXPECT_EQ(r.window_ps, 10000);
  const auto windows = sent(0x51);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(be32(&windows[0][5]), 3u);

  // Continuous: each sample is one run of the instrument.
  ASSERT_EQ(zr_start_coincidence_measurements(device, 1, 0.05), ZR_OK) << last_error();
  EXPECT_EQ(device->window_ps, 3333);  // 1 ps asks for 1 cycle
  zr_coincidence_result c{};
  ASSERT_EQ(zr_read_coincidence_measurement(device, &c, 0.0), ZR_OK) << last_error();
  EXPECT_NEAR(c.singles[0], expected_events(0, 0.05), 1.5);
  EXPECT_EQ(c.window_ps, 3333);
  EXPECT_NEAR(c.groups[0], c.singles[0], 1) << "2.5 ns apart, inside one cycle";
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);
}

TEST_F(InstrumentMeasurements, ArgumentErrorsSendNothingAndLeaveTheRecord) {
  zr_count_result counts;
  std::memset(&counts, 0x5A, sizeof counts);
  zr_coincidence_result coincidences;
  std::memset(&coincidences, 0x5A, sizeof coincidences);
  const zr_count_result counts_before = counts;
  const zr_coincidence_result coincidences_before = coincidences;

  // 1e-9 s is 0.3 cycles: a period of nothing.
  const double bad_durations[] = {0.0, -1.0, kNan, kInf, -kInf, 14.4, 1e-9, 1.6e-9};
  for (double d : bad_durations) {
    SCOPED_TRACE(d);
    EXPECT_EQ(zr_start_count_measurements(device, d), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(zr_measure_counts(device, &counts, d), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(zr_start_coincidence_measurements(device, 1000, d), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(zr_measure_coincidences(device, 1000, &coincidences, d), ZR_INVALID_ARGUMENT);
  }
  const int64_t bad_windows[] = {0, -1, 14316557650001};
  for (int64_t w : bad_windows) {
    SCOPED_TRACE(w);
    EXPECT_EQ(zr_start_coincidence_measurements(device, w, 1.0), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(zr_measure_coincidences(device, w, &coincidences, 1.0), ZR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(zr_measure_counts(device, nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_measure_coincidences(device, 1000, nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_count_measurement(device, nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_coincidence_measurement(device, nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_start_count_measurements(nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_count_measurement(nullptr, &counts, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stop_measurements(nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(std::memcmp(&counts, &counts_before, sizeof counts), 0);
  EXPECT_EQ(std::memcmp(&coincidences, &coincidences_before, sizeof coincidences), 0);
  EXPECT_EQ(frames_sent(), 0u);

  // The longest period that fits 32 bits of cycles, and the shortest that
  // rounds to one cycle.
  ASSERT_EQ(zr_start_count_measurements(device, 14.3), ZR_OK) << last_error();
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);
  ASSERT_EQ(zr_start_count_measurements(device, 1.7e-9), ZR_OK) << last_error();
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);
  const auto periods = sent(0x50);
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(be32(&periods[0][5]), 4290000000u);
  EXPECT_EQ(be32(&periods[1][5]), 1u);
}

TEST_F(InstrumentMeasurements, FailingSetUpNamesTheStepAndKeepsThePeriod) {
  device->period_s = 0.25;
  device->window_ps = 777;
  set_faults([](auto& f) { f.silent_codes.set(0x50); });
  zr_count_result r;
  std::memset(&r, 0x5A, sizeof r);
  EXPECT_EQ(zr_measure_counts(device, &r, 0.1), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not set measurement duration");
  EXPECT_EQ(r.total, 0u) << "zero-filled after the argument checks";
  set_faults([](auto& f) {
    f.silent_codes.reset();
    f.silent_codes.set(0x51);
  });
  EXPECT_EQ(zr_start_coincidence_measurements(device, 1000, 0.1), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not set coincidence window");
  EXPECT_EQ(device->period_s, 0.25);
  EXPECT_EQ(device->window_ps, 777);
}

TEST_F(InstrumentMeasurements, AStopWithNothingRunningIsFine) {
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);
  EXPECT_EQ(zr_read_count_measurement(device, nullptr, 0), ZR_INVALID_ARGUMENT);
}

// Without a USB module the software measurement cannot start: the switch
// fails and the instrument's status is returned.
TEST_F(InstrumentMeasurements, AFailedSwitchReturnsTheInstrumentsStatus) {
  set_faults([](auto& f) {
    f.no_count_stream = true;
    f.no_coincidence_engine = true;
  });
  ASSERT_EQ(zr_start_count_measurements(device, 0.05), ZR_OK) << last_error();
  zr_count_result counts{};
  EXPECT_EQ(zr_read_count_measurement(device, &counts, 0.3), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not read count measurement");
  EXPECT_FALSE(device->count_fallback);
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);

  zr_coincidence_result coincidences{};
  EXPECT_EQ(zr_measure_coincidences(device, 1000, &coincidences, 0.05), ZR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "coincidence measurement failed");
  ASSERT_EQ(zr_start_coincidence_measurements(device, 1000, 0.05), ZR_OK) << last_error();
  // The instrument's answer (no engine) ends the read; the wait is one a
  // busy machine keeps, not what is tested.
  EXPECT_EQ(zr_read_coincidence_measurement(device, &coincidences, 5.0), ZR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "could not read coincidence measurement");
  EXPECT_FALSE(device->coincidence_fallback);
  ASSERT_EQ(zr_stop_measurements(device), ZR_OK);

  set_faults([](auto& f) { f.measurement_never_done = true; });
  EXPECT_EQ(zr_measure_counts(device, &counts, 0.01), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "count measurement failed");
}

}  // namespace
