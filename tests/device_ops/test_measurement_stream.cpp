// Count and coincidence measurement streams over the simulated instrument's
// serial link.
#include "device_ops/sim_device.hpp"

#include <cstring>

using qarn::sim::Direction;
using qarn::timing::DeviceImpl;

namespace {

constexpr uint32_t k50ms = 15'000'000;  // cycles

struct Slot {
  uint8_t slot;
  uint32_t value;
};

// The 0xD8 frames the instrument sent, oldest first.
std::vector<Slot> count_frames(SimDevice& sd) {
  std::vector<Slot> out;
  for (const auto& f : sd.replies(0xD8)) out.push_back({f[4], be32(f.data() + 5)});
  return out;
}

}  // namespace

TEST(CountStream, SamplesAreTheSlotsOfOnePeriod) {
  SimDevice sd;
  ASSERT_EQ(sd.dev.set_period_cycles(k50ms, nullptr), ZR_OK);
  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(hex(sd.sent().at(0)), "55 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(sd.dev.count_stream_running);
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK) << "already running";
  EXPECT_EQ(sd.sent(0x55).size(), 1u);
  EXPECT_EQ(sd.dev.start_coincidence_stream(), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "a different measurement stream is already active");

  // Replay the frames the instrument sent through the host's rule: a sample
  // is complete on the frame that brings the last of slots 0..3; slot 17, if
  // it came before, is its period.
  std::vector<zr_counts> samples;
  for (int i = 0; i < 3; ++i) {
    zr_counts c{};
    ASSERT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_OK) << sd.dev.last_error.get();
    samples.push_back(c);
  }
  std::vector<zr_counts> want;
  std::array<bool, 19> seen{};
  std::array<uint32_t, 19> values{};
  for (const auto& f : count_frames(sd)) {
    if (f.slot >= 19) continue;
    values[f.slot] = f.value;
    seen[f.slot] = true;
    if (!(seen[0] && seen[1] && seen[2] && seen[3])) continue;
    zr_counts c{};
    for (int i = 0; i < 4; ++i) {
      c.counts[i] = values[i];
      c.total += values[i];
    }
    c.period_cycles = seen[17] ? values[17] : k50ms;
    if (!(want.empty() && c.total == 0)) want.push_back(c);
    seen = {};
    values = {};
  }
  ASSERT_GE(want.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&samples[i], &want[i], sizeof(zr_counts)), 0);
    EXPECT_EQ(samples[i].period_cycles, k50ms);
    EXPECT_NEAR(samples[i].counts[0], 500, 2);  // 10 kHz over 50 ms
  }

  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);
  EXPECT_EQ(hex(sd.sent().at(0)), "57 00 00 00 00 00 00 00 00");
  EXPECT_FALSE(sd.dev.measurement_stream_active);
  EXPECT_FALSE(sd.dev.count_stream_running);
  // The link is the host's again.
  uint32_t counter = 0;
  EXPECT_EQ(sd.dev.read_counter(counter), ZR_OK) << sd.dev.last_error.get();
}

TEST(CountStream, FirstAllZeroSampleIsDropped) {
  auto config = quiet_config();
  for (auto& in : config.inputs) in.kind = qarn::sim::SourceConfig::Kind::none;
  SimDevice sd(config);
  ASSERT_EQ(sd.dev.set_period_cycles(k50ms, nullptr), ZR_OK);
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
  zr_counts c{};
  ASSERT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(c.total, 0u) << "a later all-zero sample is returned";
  EXPECT_EQ(c.period_cycles, k50ms);
  // At least two complete periods went by: the first was dropped. (More
  // when the host was slow: the instrument goes on sending while the test
  // reads its transcript.)
  int complete = 0;
  std::array<bool, 4> seen{};
  for (const auto& f : count_frames(sd)) {
    if (f.slot < 4) seen[f.slot] = true;
    if (seen[0] && seen[1] && seen[2] && seen[3]) {
      ++complete;
      seen = {};
    }
  }
  EXPECT_GE(complete, 2);
}

TEST(CountStream, FindsItsFramesAgainAfterLosingAlignment) {
  // A stray byte before every frame the instrument sends: only every tenth
  // frame starts at a multiple of 9 bytes.
  auto config = quiet_config();
  config.faults.reply_prefix = {0x55};
  SimDevice sd(config);
  ASSERT_EQ(sd.dev.set_period_cycles(k50ms, nullptr), ZR_OK);
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
  for (int i = 0; i < 3; ++i) {
    zr_counts c{};
    ASSERT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_OK) << sd.dev.last_error.get();
    EXPECT_NEAR(c.counts[0], 500, 2);
    EXPECT_NEAR(c.counts[1], 100, 2);
    EXPECT_EQ(c.period_cycles, k50ms);
  }
  // Each sample came from one period's frames: the next frame the host
  // reads belongs to the fourth period (the fifth when the first, partial
  // period was all zero and skipped), however many more the instrument has
  // sent meanwhile on a busy machine. Periods are numbered from 0 at 0x55.
  uint16_t sequence = 0;
  uint8_t mode = 0, slot = 0;
  uint32_t value = 0;
  ASSERT_EQ(sd.dev.read_measurement_stream_frame(sequence, mode, slot, value, 5000), ZR_OK) << sd.dev.last_error.get();
  EXPECT_LE(sequence, 4u);
}

TEST(CountStream, Failures) {
  SimDevice sd;
  ASSERT_EQ(sd.dev.set_period_cycles(k50ms, nullptr), ZR_OK);
  zr_counts c;
  std::memset(&c, 0x5A, sizeof c);
  const zr_counts zero{};
  EXPECT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "count measurement stream is not active");
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  ASSERT_EQ(sd.dev.start_coincidence_stream(), ZR_OK);
  EXPECT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "count measurement stream is not active");
  ASSERT_EQ(sd.dev.stop_measurement_stream(false), ZR_OK);

  // The instrument takes 0x55 but never sends a frame.
  sd.set_faults([](qarn::sim::Faults& f) { f.no_count_stream = true; });
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
  EXPECT_EQ(sd.dev.read_count_stream_sample(c, 120), ZR_TIMEOUT);
  EXPECT_TRUE(sd.dev.last_error.contains("time")) << sd.dev.last_error.get();
  ASSERT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);

  // A lost acknowledgement of the start or the stop counts as success. The
  // wait for it ends as the eighth period's frames arrive: the frames that
  // follow must still be found.
  sd.set_faults([](qarn::sim::Faults& f) {
    f.no_count_stream = false;
    f.silent_codes.set(0x55);
    f.silent_codes.set(0x57);
  });
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
  EXPECT_TRUE(sd.dev.count_stream_running);
  EXPECT_EQ(sd.dev.read_count_stream_sample(c, 0), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);

  // A stop that cannot reach the instrument: reported only when strict, the
  // stream is over either way.
  for (bool strict : {false, true}) {
    SimDevice gone;
    ASSERT_EQ(gone.dev.start_count_stream(), ZR_OK);
    gone.unplug();
    EXPECT_EQ(gone.dev.stop_measurement_stream(strict), strict ? ZR_IO_ERROR : ZR_OK);
    EXPECT_FALSE(gone.dev.measurement_stream_active);
    EXPECT_FALSE(gone.dev.count_stream_running);
  }

  // A failed start leaves no stream behind.
  SimDevice gone;
  gone.unplug();
  EXPECT_EQ(gone.dev.start_count_stream(), ZR_IO_ERROR);
  EXPECT_FALSE(gone.dev.measurement_stream_active);
}

TEST(CoincidenceStream, EachSampleIsOneRun) {
  SimDevice sd;
  ASSERT_EQ(sd.dev.set_period_cycles(k50ms, nullptr), ZR_OK);
  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.start_coincidence_stream(), ZR_OK);
  EXPECT_TRUE(sd.sent().empty()) << "nothing runs on the instrument";
  ASSERT_EQ(sd.dev.start_coincidence_stream(), ZR_OK);
  EXPECT_EQ(sd.dev.start_count_stream(), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "a different measurement stream is already active");

  zr_coincidence_counts cc{};
  ASSERT_EQ(sd.dev.read_coincidence_stream_sample(cc, 0), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(sd.sent(0x53).size(), 1u);
  EXPECT_NEAR(cc.singles[0], 500, 2);
  EXPECT_TRUE(sd.dev.measurement_stream_active);

  // Without the engine the run fails and the stream stays.
  sd.set_faults([](qarn::sim::Faults& f) { f.no_coincidence_engine = true; });
  EXPECT_EQ(sd.dev.read_coincidence_stream_sample(cc, 0), ZR_UNSUPPORTED);
  EXPECT_TRUE(sd.dev.measurement_stream_active);
  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);
  EXPECT_TRUE(sd.sent().empty()) << "no 0x57 for a coincidence stream";
  EXPECT_EQ(sd.dev.read_coincidence_stream_sample(cc, 0), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "coincidence measurement stream is not active");
}

TEST(MeasurementStream, RefusedWhileATagStreamRuns) {
  SimDevice sd;
  sd.dev.streaming = true;
  for (auto start : {&DeviceImpl::start_count_stream, &DeviceImpl::start_coincidence_stream}) {
    EXPECT_EQ((sd.dev.*start)(), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), "measurement stream not allowed while tag stream is active");
    EXPECT_FALSE(sd.dev.measurement_stream_active);
  }
  EXPECT_TRUE(sd.sent().empty());
}
