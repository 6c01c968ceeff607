// Counter, measurement settings and one-shot runs over the simulated
// instrument's serial link.
#include "device_ops/sim_device.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

using qarn::sim::Direction;
using qarn::timing::DeviceImpl;

namespace {

constexpr uint32_t k100ms = 30'000'000;  // cycles

// Instrument ps per real millisecond (its clock counts 3333 ps per cycle).
constexpr int64_t kPsPerMs = 999'900'000;

// Every reply of a run has 400 ms to come. The simulated instrument in a
// starved process (a sanitizer, a loaded machine) now and then answers
// later, and the run then ends with that reply's time-out, which says
// nothing about the run: such a run goes once more, and the second run's
// outcome counts. A run that ends any other way counts as it is.
zr_status once_more_after_a_late_reply(const DeviceImpl& dev, const std::function<zr_status()>& run) {
  const zr_status st = run();
  if (st != ZR_TIMEOUT || !dev.cmd_timed_out()) return st;
  std::printf("  (a reply came after its wait: the run once more)\n");
  return run();
}

}  // namespace

TEST(Counters, SettingFramesAndAppliedValues) {
  SimDevice sd;
  struct Case {
    const char* name;
    std::function<zr_status(DeviceImpl&, uint32_t*)> call;
    const char* frame;
    uint32_t applied;
  };
  const Case cases[] = {
      {"period 1 s", [](DeviceImpl& d, uint32_t* a) { return d.set_period_cycles(300000000, a); },
       "50 00 00 00 00 11 E1 A3 00", 300000000},
      {"window", [](DeviceImpl& d, uint32_t* a) { return d.set_window_cycles(0x01020304, a); },
       "51 00 00 00 00 01 02 03 04", 0x01020304},
      {"input window", [](DeviceImpl& d, uint32_t* a) { return d.set_window_channel_cycles(3, 7, a); },
       "7A 03 00 00 00 00 00 00 07", 7},
      {"dead time all", [](DeviceImpl& d, uint32_t* a) { return d.set_input_deadtime_cycles(uint32_t{12}, a); },
       "79 0F 00 00 00 00 00 00 0C", 12},
      {"dead time mask", [](DeviceImpl& d, uint32_t* a) { return d.set_input_deadtime_cycles(uint8_t{0xF5}, 3, a); },
       "79 05 00 00 00 00 00 00 03", 3},
      {"coincidence mask 0xF3",
       [](DeviceImpl& d, uint32_t*) { return d.set_hw_coincidence_mask(0xF3); }, "78 00 00 00 00 00 00 00 03", 0},
      {"offset -5000 ps", [](DeviceImpl& d, uint32_t*) { return d.set_hw_coincidence_offset_ps(2, -5000); },
       "77 02 FF FF FF FE 00 00 00", 0},
      {"reset counter", [](DeviceImpl& d, uint32_t*) { return d.reset_counter(); }, "21 00 00 00 00 00 00 00 00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sd.model().clear_transcript();
    uint32_t applied = 0xDEADBEEF;
    ASSERT_EQ(c.call(sd.dev, &applied), ZR_OK) << sd.dev.last_error.get();
    const auto sent = sd.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), c.frame);
    if (c.applied) {
      EXPECT_EQ(applied, c.applied);
    }
  }
  EXPECT_EQ(sd.dev.period_cycles, 300000000u);
  EXPECT_EQ(sd.dev.window_cycles, 0x01020304u);
  EXPECT_EQ(sd.dev.hw_coincidence_mask, 3);
  const auto fw = sd.model().state();
  EXPECT_EQ(fw.coincidence_offset_cycles[2], -2);
  EXPECT_EQ(fw.dead_time_cycles[0], 3u);
  EXPECT_EQ(fw.dead_time_cycles[1], 12u);
  EXPECT_EQ(fw.input_window_cycles[3], 7u);

  uint32_t counter = 1;
  ASSERT_EQ(sd.dev.read_counter(counter), ZR_OK);
  const auto a0 = sd.replies(0xA0);
  ASSERT_FALSE(a0.empty());
  EXPECT_EQ(counter, be32(a0.back().data() + 5));
}

TEST(Counters, TheEchoDecidesWhatIsApplied) {
  // A falsified echo has bit 0 of its last byte flipped.
  auto config = quiet_config();
  for (uint8_t code : {0x50, 0x78, 0x7A}) config.faults.wrong_echo_codes.set(code);
  SimDevice sd(config);
  uint32_t applied = 0;
  // An echo of 0 means "as requested".
  ASSERT_EQ(sd.dev.set_period_cycles(1, &applied), ZR_OK);
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(sd.dev.period_cycles, 1u);
  ASSERT_EQ(sd.dev.set_period_cycles(300000000, &applied), ZR_OK);
  EXPECT_EQ(applied, 300000001u);
  EXPECT_EQ(sd.dev.period_cycles, 300000001u);
  // The per-input window reports its echo even when it is 0.
  applied = 9;
  ASSERT_EQ(sd.dev.set_window_channel_cycles(0, 1, &applied), ZR_OK);
  EXPECT_EQ(applied, 0u);
  // A mask echo of fewer than two inputs leaves the requested mask.
  ASSERT_EQ(sd.dev.set_hw_coincidence_mask(0x03), ZR_OK);  // echo 0x02
  EXPECT_EQ(sd.dev.hw_coincidence_mask, 0x03);
  ASSERT_EQ(sd.dev.set_hw_coincidence_mask(0x0D), ZR_OK);  // echo 0x0C
  EXPECT_EQ(sd.dev.hw_coincidence_mask, 0x0C);
}

TEST(Counters, ArgumentChecksSendNothing) {
  SimDevice sd;
  uint32_t applied = 99;
  EXPECT_EQ(sd.dev.set_window_channel_cycles(4, 1, &applied), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "channel must be 0..3");
  EXPECT_EQ(sd.dev.set_hw_coincidence_offset_ps(4, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "channel must be 0..3");
  EXPECT_EQ(sd.dev.set_input_deadtime_cycles(uint8_t{0xF0}, 1, &applied), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "input dead-time channel mask must select at least one input");
  for (uint8_t mask : {0x00, 0x31, 0x18, 0xF8}) {
    EXPECT_EQ(sd.dev.set_hw_coincidence_mask(mask), ZR_INVALID_ARGUMENT) << int{mask};
    EXPECT_EQ(sd.dev.last_error.get(), "coincidence mask must select 2, 3, or 4 channels");
  }
  EXPECT_EQ(applied, 99u);
  EXPECT_TRUE(sd.sent().empty());
}

TEST(Counters, OffsetRoundsHalvesAwayFromZero) {
  const struct {
    int32_t ps;
    int32_t cycles;
  } cases[] = {{0, 0},          {1666, 0},      {1667, 1},      {-1666, 0},       {-1667, -1},
               {5000, 2},       {-5000, -2},    {3333, 1},      {4999, 1},        {8333, 2},
               {INT32_MAX, 644245}, {INT32_MIN, -644245}};
  for (const auto& c : cases) EXPECT_EQ(DeviceImpl::offset_ps_to_cycles(c.ps), c.cycles) << c.ps;
}

TEST(Counters, WaitBeforePollingIsThePeriodPlus50ms) {
  // The product period x 1000 leaves 32 bits from 4294968 cycles on.
  const struct {
    uint32_t cycles, ms;
  } cases[] = {{0, 50},         {299'999, 50},        {300'000, 51},         {300'000'000, 1050},
               {4'294'967, 64}, {4'294'968, 64},      {600'000'000, 2050},   {4'294'967'295, 14366}};
  for (const auto& c : cases) EXPECT_EQ(DeviceImpl::measurement_wait_ms(c.cycles), c.ms) << c.cycles;
}

TEST(Counters, CounterRunWaitsThePeriodThenReadsTheFourCounts) {
  // The host's wait is read off the instrument's clock. A lazy model whose
  // catch-up was starved (a sanitizer, a loaded machine) stays behind real
  // time for good, so its clock would show less than the host waited; a
  // model on a thread of its own is brought up to real time by every
  // command, so the frames carry the times they were sent at.
  auto config = quiet_config();
  config.model_thread = true;
  SimDevice sd(config);
  ASSERT_EQ(sd.dev.set_period_cycles(k100ms, nullptr), ZR_OK);
  sd.model().clear_transcript();
  zr_counts counts;
  std::memset(&counts, 0x5A, sizeof counts);
  ASSERT_EQ(sd.dev.run_counter(counts, 0), ZR_OK) << sd.dev.last_error.get();

  // 10 kHz, 2 kHz, silent, 500 Hz over 100 ms.
  EXPECT_NEAR(counts.counts[0], 1000, 2);
  EXPECT_NEAR(counts.counts[1], 200, 2);
  EXPECT_EQ(counts.counts[2], 0u);
  EXPECT_NEAR(counts.counts[3], 50, 2);
  EXPECT_EQ(counts.total, counts.counts[0] + counts.counts[1] + counts.counts[2] + counts.counts[3]);
  EXPECT_EQ(counts.period_cycles, k100ms);

  // Start, then nothing until the period and 50 ms have passed, then status
  // polls and the four slots.
  const auto transcript = sd.model().transcript();
  int64_t start_ps = -1, first_poll_ps = -1;
  std::vector<uint8_t> slots;
  for (const auto& e : transcript) {
    if (e.direction != Direction::to_instrument) continue;
    if (e.frame[0] == 0x52) start_ps = e.time_ps;
    if (e.frame[0] == 0x54) {
      if (first_poll_ps < 0) first_poll_ps = e.time_ps;
      slots.push_back(e.frame[8]);
    }
  }
  ASSERT_GE(start_ps, 0);
  EXPECT_GE(first_poll_ps - start_ps, 150 * kPsPerMs - kPsPerMs);
  ASSERT_GE(slots.size(), 5u);
  EXPECT_EQ(slots[0], 16);
  EXPECT_EQ(std::vector<uint8_t>(slots.end() - 4, slots.end()), (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST(Counters, LostStartAcknowledgementStillRuns) {
  auto config = quiet_config();
  config.faults.silent_codes.set(0x52);
  SimDevice sd(config);
  ASSERT_EQ(sd.dev.set_period_cycles(k100ms, nullptr), ZR_OK);
  zr_counts counts{};
  ASSERT_EQ(sd.dev.run_counter(counts, 0), ZR_OK) << sd.dev.last_error.get();
  EXPECT_NEAR(counts.counts[0], 1000, 2);
}

TEST(Counters, CoincidenceRunReadsSinglesGroupsAndWindow) {
  auto config = quiet_config();
  // Every event of input 0 has a partner on input 1 500 ps later.
  config.pairs = {{0, 0x2, 1.0, 500, 0}};
  SimDevice sd(config);
  ASSERT_EQ(sd.dev.set_period_cycles(k100ms, nullptr), ZR_OK);
  ASSERT_EQ(sd.dev.set_window_cycles(3, nullptr), ZR_OK);
  sd.dev.window_cycles = 77;  // overwritten from slot 18
  sd.model().clear_transcript();
  zr_coincidence_counts cc{};
  ASSERT_EQ(sd.dev.run_coincidence(cc, 0), ZR_OK) << sd.dev.last_error.get();

  std::vector<uint8_t> slots;
  for (const auto& f : sd.sent(0x54)) slots.push_back(f[8]);
  const std::vector<uint8_t> tail = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18};
  ASSERT_GE(slots.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(slots.end() - tail.size(), slots.end()), tail);

  // The values as the instrument sent them, slot by slot.
  const auto d4 = sd.replies(0xD4);
  ASSERT_GE(d4.size(), tail.size());
  std::vector<uint32_t> values;
  for (auto it = d4.end() - tail.size(); it != d4.end(); ++it) values.push_back(be32(it->data() + 5));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cc.singles[i], values[i]);
  for (int g = 0; g < 11; ++g) EXPECT_EQ(cc.groups[g], values[4 + g]) << g;
  EXPECT_EQ(cc.singles_total, values[0] + values[1] + values[2] + values[3]);
  EXPECT_EQ(cc.window_cycles, 3u);
  EXPECT_EQ(sd.dev.window_cycles, 3u);
  EXPECT_EQ(cc.period_cycles, k100ms);
  EXPECT_GT(cc.groups[0], 900u) << "pair 0-1";
  EXPECT_EQ(cc.groups[1], 0u) << "pair 0-2: input 2 is silent";
}

TEST(Counters, RunFailures) {
  SimDevice sd;
  ASSERT_EQ(sd.dev.set_period_cycles(k100ms, nullptr), ZR_OK);

  // Done, but no coincidence engine in this build (status word 6).
  sd.set_faults([](qarn::sim::Faults& f) { f.no_coincidence_engine = true; });
  zr_coincidence_counts cc;
  EXPECT_EQ(once_more_after_a_late_reply(sd.dev,
                                         [&] {
                                           std::memset(&cc, 0x5A, sizeof cc);
                                           return sd.dev.run_coincidence(cc, 0);
                                         }),
            ZR_UNSUPPORTED);
  EXPECT_EQ(sd.dev.last_error.get(), "hardware coincidence engine is not active in this FPGA build");
  const zr_coincidence_counts zero{};
  EXPECT_EQ(std::memcmp(&cc, &zero, sizeof cc), 0);
  zr_counts counts{};
  EXPECT_EQ(once_more_after_a_late_reply(sd.dev, [&] { return sd.dev.run_counter(counts, 0); }), ZR_OK)
      << "the counter run needs no engine: " << sd.dev.last_error.get();

  // Never done: the wait of 150 ms exceeds the 100 ms budget, so the polls
  // get 20 ms.
  sd.set_faults([](qarn::sim::Faults& f) {
    f.no_coincidence_engine = false;
    f.measurement_never_done = true;
  });
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(once_more_after_a_late_reply(sd.dev,
                                         [&] {
                                           const auto t0 = std::chrono::steady_clock::now();
                                           const zr_status st = sd.dev.run_counter(counts, 100);
                                           took = std::chrono::steady_clock::now() - t0;
                                           return st;
                                         }),
            ZR_TIMEOUT);
  EXPECT_GE(took, std::chrono::milliseconds(170));
  const std::string text = sd.dev.last_error.get();
  EXPECT_EQ(text.rfind("measurement timeout (last status word=0x", 0), 0u) << text;
  EXPECT_EQ(text.size(), std::string("measurement timeout (last status word=0x00000000)").size());

  sd.set_faults([](qarn::sim::Faults& f) { f.measurement_never_done = false; });
  sd.unplug();
  EXPECT_EQ(sd.dev.run_counter(counts, 0), ZR_IO_ERROR);
  uint32_t value = 5;
  EXPECT_EQ(sd.dev.read_counter(value), ZR_IO_ERROR);
  EXPECT_EQ(value, 0u);
}

TEST(Counters, RefusedDuringMeasurementStreamOrUartTagStream) {
  SimDevice sd;
  struct Op {
    const char* name;
    std::function<zr_status(DeviceImpl&)> call;
  };
  uint32_t value = 0;
  zr_counts counts{};
  zr_coincidence_counts cc{};
  const Op ops[] = {
      {"read_counter", [&](DeviceImpl& d) { return d.read_counter(value); }},
      {"reset_counter", [](DeviceImpl& d) { return d.reset_counter(); }},
      {"set_period_cycles", [](DeviceImpl& d) { return d.set_period_cycles(1, nullptr); }},
      {"set_window_cycles", [](DeviceImpl& d) { return d.set_window_cycles(1, nullptr); }},
      // The state check comes first, even for a bad input.
      {"set_window_channel_cycles", [](DeviceImpl& d) { return d.set_window_channel_cycles(4, 1, nullptr); }},
      {"set_hw_coincidence_mask", [](DeviceImpl& d) { return d.set_hw_coincidence_mask(3); }},
      {"set_hw_coincidence_offset_ps", [](DeviceImpl& d) { return d.set_hw_coincidence_offset_ps(0, 1); }},
      {"run_counter", [&](DeviceImpl& d) { return d.run_counter(counts, 0); }},
      {"run_coincidence", [&](DeviceImpl& d) { return d.run_coincidence(cc, 0); }},
  };
  const char* dead_time = "set_input_deadtime_cycles() not allowed while streaming or measurement streaming";

  // A coincidence stream, a count stream, and the flags of a uart tag stream.
  for (int state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    if (state == 0) {
      ASSERT_EQ(sd.dev.start_coincidence_stream(), ZR_OK);
    } else if (state == 1) {
      ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
    } else {
      sd.dev.streaming = true;
      sd.dev.stream_transport = ZR_TRANSPORT_UART;
    }
    sd.model().clear_transcript();
    const std::string tail = state == 2 ? "() not allowed while a uart tag stream or count stream is running"
                                        : "() not allowed while measurement stream is active";
    value = 7;
    for (const auto& op : ops) {
      EXPECT_EQ(op.call(sd.dev), ZR_INVALID_STATE) << op.name;
      EXPECT_EQ(sd.dev.last_error.get(), op.name + tail);
    }
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(sd.dev.set_input_deadtime_cycles(uint32_t{1}, nullptr), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), dead_time);
    EXPECT_EQ(sd.dev.set_input_deadtime_cycles(uint8_t{0}, 1, nullptr), ZR_INVALID_STATE);
    EXPECT_TRUE(sd.sent().empty()) << "frame sent while refused";
    sd.dev.streaming = false;
    EXPECT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);
  }
  // A usb tag stream leaves the command link free: only the dead times wait.
  sd.dev.streaming = true;
  sd.dev.stream_transport = ZR_TRANSPORT_USB;
  EXPECT_EQ(sd.dev.set_input_deadtime_cycles(uint32_t{1}, nullptr), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.set_period_cycles(k100ms, nullptr), ZR_OK);
}
