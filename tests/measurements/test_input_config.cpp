// Input configuration in physical units against the simulated instrument:
// the conversions into cycles, DAC codes and dividers as they reach the
// wire, the applied values reported back, argument refusals that send
// nothing, and the product-level texts.
#include "measurements/serial_bench.hpp"

#include <cmath>
#include <limits>

using measurements_test::kInf;
using measurements_test::kNan;
using measurements_test::SerialHandle;

namespace {

// A cycle is 10000/3 ps, so the largest 32-bit count comes to exactly 4,294,967,295 x 10000 / 3
// ps. One ps more rounds up to a count that no longer fits in 32 bits, which makes this the last
// dead time accepted.
constexpr int64_t kMaxCyclePs = 14316557650000;  // 4,294,967,295 cycles

using InputConfig = SerialHandle;

// Checks ps x 3 / 10000 rounded up, and the applied time as cycles x 10000 / 3 rounded to the
// nearest ps. For 3334 ps that is 1.0002, so 2 cycles, reported as 6667 ps; 10001 ps gives 3.0003,
// so 4 cycles and 13333 ps. Zero is allowed and stays 0 cycles.
TEST_F(InputConfig, DeadTimesAreRoundedUpToWholeCycles) {
  struct Case {
    int64_t ps;
    uint32_t cycles;
    int64_t applied_ps;
  };
  const Case cases[] = {
      {0, 0, 0},         {1, 1, 3333},          {3333, 1, 3333},
      {3334, 2, 6667},   {10000, 3, 10000},     {10001, 4, 13333},
      {kMaxCyclePs, 4294967295u, kMaxCyclePs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ps);
    // Each case has to start with an empty transcript, because sent() returns matching frames
    // since the last clear and the case expects exactly one.
    model.clear_transcript();
    // Starts at -1 because the first case applies 0: an output left unwritten would otherwise
    // pass.
    int64_t applied = -1;
    ASSERT_EQ(zr_set_input_dead_time(device, c.ps, &applied), ZR_OK) << last_error();
    const auto frames = sent(0x79);
    ASSERT_EQ(frames.size(), 1u);
    // Byte 1 is a bit mask of inputs, so 0x0F sets all four with one frame; the cycles follow
    // big-endian in bytes 5 to 8.
    EXPECT_EQ(frames[0][1], 0x0F);
    EXPECT_EQ(be32(&frames[0][5]), c.cycles);
    EXPECT_EQ(applied, c.applied_ps);
  }
}

// Input n is addressed by mask 1 << n, and the array call sends one frame per input in input
// order. The transcript is not cleared in between, so frames 0 and 1 belong to the two single
// calls and frames 2 to 5 to the array call.
TEST_F(InputConfig, DeadTimesPerInput) {
  int64_t applied = 0;
  ASSERT_EQ(zr_set_input_dead_time_for_input(device, 2, 3334, &applied), ZR_OK) << last_error();
  ASSERT_EQ(zr_set_input_dead_time_for_input(device, 3, 0, nullptr), ZR_OK) << last_error();
  EXPECT_EQ(applied, 6667);

  const int64_t times[4] = {0, 1, 3334, 10000};
  int64_t all[4] = {-1, -1, -1, -1};
  ASSERT_EQ(zr_set_input_dead_times(device, times, all), ZR_OK) << last_error();
  const auto frames = sent(0x79);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(hex(frames[0]), "79 04 00 00 00 00 00 00 02");
  EXPECT_EQ(hex(frames[1]), "79 08 00 00 00 00 00 00 00");
  const uint8_t masks[4] = {1, 2, 4, 8};
  const uint32_t cycles[4] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[2 + i][1], masks[i]);
    EXPECT_EQ(be32(&frames[2 + i][5]), cycles[i]);
  }
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[1], 3333);
  EXPECT_EQ(all[2], 6667);
  EXPECT_EQ(all[3], 10000);
  // Reads the model's own state as well, to show that the last frame was taken over and not merely
  // sent.
  EXPECT_EQ(model.state().dead_time_cycles[3], 3u);
}

// Provokes a real failure first so that there is a text to preserve, then runs the refusals
// against it. A refused argument must leave four things alone: the wire, the output variables, the
// product text and, as the last success shows, the handle's ability to go on working.
TEST_F(InputConfig, ArgumentErrorsSendNothingAndKeepTheTexts) {
  // A product message from an earlier failure stays through the refusals.
  set_faults([](auto& f) { f.silent_codes.set(0x79); });
  ASSERT_EQ(zr_set_input_dead_time(device, 5, nullptr), ZR_TIMEOUT);
  ASSERT_EQ(last_error(), "could not set input dead time");
  // The silence has to be lifted here, or the valid call after the table would time out as well.
  set_faults([](auto& f) { f.silent_codes.reset(); });
  model.clear_transcript();

  const int64_t good[4] = {0, 0, 0, 0};
  // The bad entry is the third one. As no frame at all may go out, the whole array must be checked
  // before the first input is written; checking entry by entry while sending would leave inputs 0
  // and 1 changed. The voltage array below does the same for thresholds.
  const int64_t one_bad[4] = {0, 0, kMaxCyclePs + 1, 0};
  const double volts[4] = {0, 1, 2, 3};
  const double bad_volts[4] = {0, 1, 4.0000001, 3};
  int64_t i64 = 7;
  double d = 7;
  // The table's limits are the nearest values just outside each range where there is one. The
  // window of kMaxCyclePs + 1 would still round to 4,294,967,295 cycles, yet it is refused, so the
  // limit applies to the picoseconds and not to the rounded count.
  const std::pair<const char*, std::function<zr_status()>> calls[] = {
      {"dead time below 0", [&] { return zr_set_input_dead_time(device, -1, &i64); }},
      {"dead time beyond 32-bit cycles", [&] { return zr_set_input_dead_time(device, kMaxCyclePs + 1, &i64); }},
      {"dead time of input 4", [&] { return zr_set_input_dead_time_for_input(device, 4, 0, &i64); }},
      {"dead times null", [&] { return zr_set_input_dead_times(device, nullptr, nullptr); }},
      {"one dead time out of range", [&] { return zr_set_input_dead_times(device, one_bad, nullptr); }},
      {"offset of input 4", [&] { return zr_set_coincidence_offset(device, 4, 0); }},
      {"offset of 2^31 ps", [&] { return zr_set_coincidence_offset(device, 0, 2147483648LL); }},
      {"offset below -2^31 ps", [&] { return zr_set_coincidence_offset(device, 0, -2147483649LL); }},
      {"window 0", [&] { return zr_set_coincidence_window_for_input(device, 0, 0, &i64); }},
      {"window below 0", [&] { return zr_set_coincidence_window_for_input(device, 0, -5, &i64); }},
      {"window beyond 32-bit cycles",
       [&] { return zr_set_coincidence_window_for_input(device, 0, kMaxCyclePs + 1, &i64); }},
      {"window of input 4", [&] { return zr_set_coincidence_window_for_input(device, 4, 1000, &i64); }},
      {"thresholds null", [&] { return zr_set_input_thresholds(device, nullptr, nullptr); }},
      {"one threshold above 4 V", [&] { return zr_set_input_thresholds(device, bad_volts, nullptr); }},
      {"threshold below 0 V", [&] { return zr_set_input_threshold(device, 0, &d, -1e-9); }},
      {"threshold above 4 V", [&] { return zr_set_input_threshold(device, 0, &d, 4.0000001); }},
      {"threshold NaN", [&] { return zr_set_input_threshold(device, 0, &d, kNan); }},
      {"threshold infinite", [&] { return zr_set_input_threshold(device, 0, &d, kInf); }},
      {"threshold of input 4", [&] { return zr_set_input_threshold(device, 4, &d, 1.0); }},
      {"test signal at 0 Hz", [&] { return zr_set_test_signal(device, 1, &d, 0.0); }},
      {"test signal below 0 Hz", [&] { return zr_set_test_signal(device, 1, &d, -5.0); }},
      {"test signal at NaN Hz", [&] { return zr_set_test_signal(device, 1, &d, kNan); }},
      {"test signal at infinite Hz", [&] { return zr_set_test_signal(device, 1, &d, kInf); }},
      {"clock source 3", [&] { return zr_set_clock(device, 3, 0, nullptr); }},
      {"clock signal 2", [&] { return zr_set_clock(device, 0, 2, nullptr); }},
      {"clock status null", [&] { return zr_get_clock_status(device, nullptr); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "could not set input dead time");
  }
  // Both variables are shared by the calls that pass an output, so a single write by one of them
  // would show here.
  EXPECT_EQ(i64, 7);
  EXPECT_EQ(d, 7);
  // Counts frames of every code, so a refusal that sent something unrelated to its own setting
  // would be noticed too.
  EXPECT_EQ(frames_sent(), 0u);
  EXPECT_EQ(zr_set_input_dead_times(device, good, nullptr), ZR_OK);
  // A success clears the product text. It is read directly because last_error() would fall back to
  // the link's text once this one is empty.
  EXPECT_EQ(product_text(), "");

  // A null handle, for every function of the family.
  EXPECT_EQ(zr_set_input_dead_time(nullptr, 0, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_set_coincidence_group(nullptr, 3), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_set_input_thresholds(nullptr, volts, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_set_test_signal(nullptr, 0, nullptr, 1.0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_set_clock(nullptr, 0, 0, nullptr), ZR_INVALID_ARGUMENT);
}

// Inputs are written one after the other and the first failure ends the call, so a timeout on
// input 0 leaves one frame in the transcript. The text is the plural one of the array call, not
// that of the single setter.
TEST_F(InputConfig, AFailingDeadTimeWritesNoOutputs) {
  set_faults([](auto& f) { f.silent_codes.set(0x79); });
  const int64_t times[4] = {0, 1, 2, 3};
  int64_t applied[4] = {-1, -1, -1, -1};
  EXPECT_EQ(zr_set_input_dead_times(device, times, applied), ZR_TIMEOUT);
  EXPECT_EQ(sent(0x79).size(), 1u);  // stopped at the first input
  EXPECT_EQ(applied[0], -1);
  EXPECT_EQ(last_error(), "could not set input dead times");
}

// Checks ps x 3 / 10000 rounded to nearest, where dead times round up: 4999 ps is 1.4997 and gives
// 1 cycle, 5000 ps is exactly 1.5 and gives 2, 8334 ps is 2.5002 and gives 3. The floor of one
// cycle matters for 1 and 1666 ps, which would otherwise round to 0.
TEST_F(InputConfig, WindowsAreRoundedToTheNearestCycleAndAtLeastOne) {
  struct Case {
    int64_t ps;
    uint32_t cycles;
    int64_t applied_ps;
  };
  const Case cases[] = {
      {1, 1, 3333},       {1666, 1, 3333},  // half a cycle or less still 1
      {1667, 1, 3333},    {4999, 1, 3333},   {5000, 2, 6667},  // one and a half: halves up
      {3333, 1, 3333},    {8333, 2, 6667},   {8334, 3, 10000},
      {kMaxCyclePs, 4294967295u, kMaxCyclePs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ps);
    model.clear_transcript();
    int64_t applied = -1;
    ASSERT_EQ(zr_set_coincidence_window_for_input(device, 1, c.ps, &applied), ZR_OK) << last_error();
    const auto frames = sent(0x7A);
    ASSERT_EQ(frames.size(), 1u);
    // Byte 1 holds the input's number here, not a mask as in the dead time frame: input 1 would be
    // 2 as a mask.
    EXPECT_EQ(frames[0][1], 1);
    EXPECT_EQ(be32(&frames[0][5]), c.cycles);
    EXPECT_EQ(applied, c.applied_ps);
  }
  EXPECT_EQ(device->window_ps, 0);  // software gates take theirs from a measurement start
}

TEST_F(InputConfig, ThresholdsBecomeDacCodes) {
  struct Case {
    double volts;
    uint16_t code;
    double applied;
  };
  const Case cases[] = {
      {0.0, 0x8000, 0.0},
      {2.0, 0x0000, 32768.0 / 65535.0 * 4.0},
      {4.0, 0x7FFF, 4.0},
      {0.15, 0x899A, 2458.0 / 65535.0 * 4.0},
      {1.0, 0xC000, 16384.0 / 65535.0 * 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    double applied = -1;
    ASSERT_EQ(zr_set_input_threshold(device, 2, &applied, c.volts), ZR_OK) << last_error();
    EXPECT_EQ(model.state().dac_codes[2], c.code);
    // Compared exactly, so the expected values are written in the order of operations n / 65535 x
    // 4; another order could differ in the last bit.
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(device->threshold_v[2], c.applied);
  }

  const double volts[4] = {0.0, 2.0, 4.0, 1.0};
  double applied[4] = {};
  ASSERT_EQ(zr_set_input_thresholds(device, volts, applied), ZR_OK) << last_error();
  const auto codes = model.state().dac_codes;
  EXPECT_EQ(codes[0], 0x8000);
  EXPECT_EQ(codes[1], 0x0000);
  EXPECT_EQ(codes[2], 0x7FFF);
  EXPECT_EQ(codes[3], 0xC000);
  EXPECT_EQ(applied[2], 4.0);
  EXPECT_EQ(device->threshold_v[1], 32768.0 / 65535.0 * 4.0);
}

// The four starting codes are all different, so a write that touched a neighbour or restored a
// remembered value would show. For input 3, 2 V is code 0x0000, which is distinct from the 0x4444
// it replaces.
TEST_F(InputConfig, OneThresholdWritesOnlyItsOwnDac) {
  // Codes written directly are not known to the handle: setting one input
  // must leave the others as the instrument holds them.
  const uint16_t codes[4] = {0x1111, 0x2222, 0x3333, 0x4444};
  ASSERT_EQ(zr_set_dac_codes(device, codes), ZR_OK);
  model.clear_transcript();
  double applied = 0;
  ASSERT_EQ(zr_set_input_threshold(device, 3, &applied, 2.0), ZR_OK) << last_error();
  const auto frames = sent(0x60);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(hex(frames[0]), "60 00 00 00 00 00 0B 00 00");
  const auto state = model.state().dac_codes;
  EXPECT_EQ(state[0], 0x1111);
  EXPECT_EQ(state[1], 0x2222);
  EXPECT_EQ(state[2], 0x3333);
  EXPECT_EQ(state[3], 0x0000);
  EXPECT_EQ(applied, 32768.0 / 65535.0 * 4.0);
}

// The echo is wrong, so the host can't take the write as done: neither the output nor the stored
// voltage may move. The 0.15 V expected is what the handle holds before any threshold has been set
// on it.
TEST_F(InputConfig, AFailingThresholdKeepsTheStoredValue) {
  set_faults([](auto& f) { f.wrong_echo_codes.set(0x60); });
  double applied = -1;
  EXPECT_EQ(zr_set_input_threshold(device, 1, &applied, 3.0), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(applied, -1);
  EXPECT_EQ(device->threshold_v[1], 0.15);
  EXPECT_EQ(last_error(), "could not set input threshold");
  const double volts[4] = {1, 1, 1, 1};
  EXPECT_EQ(zr_set_input_thresholds(device, volts, nullptr), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(last_error(), "could not set input thresholds");
}

// The handle's copy, used by the software gates, is updated even when the instrument's setting is
// refused. Offsets are stored in ps as given, while the wire carries cycles: -2147483648 x 3 /
// 10000 = -644245.09, sent as -644245 in bytes 2 to 5, signed and big-endian.
TEST_F(InputConfig, OffsetsAndGroupStayOnTheHandleEvenWhenRefused) {
  ASSERT_EQ(zr_set_coincidence_offset(device, 1, -2147483648LL), ZR_OK) << last_error();
  const auto frames = sent(0x77);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][1], 1);
  EXPECT_EQ(static_cast<int32_t>(be32(&frames[0][2])), -644245);  // cycles, rounded to nearest
  EXPECT_EQ(device->coincidence_offset_ps[1], -2147483648LL);

  // Refused while a measurement stream runs: kept for software gates anyway.
  ASSERT_EQ(zr_start_coincidence_stream(device), ZR_OK);
  EXPECT_EQ(zr_set_coincidence_offset(device, 2, 2500), ZR_INVALID_STATE);
  EXPECT_EQ(device->coincidence_offset_ps[2], 2500);
  EXPECT_EQ(last_error(), "could not set coincidence offset");
  // The stream has to end before the group is tested, so that the refusal below comes from the
  // argument and not from the running stream.
  ASSERT_EQ(zr_stop_measurement_stream(device, 1), ZR_OK);

  // One input is too few for the instrument; the software gate keeps it.
  EXPECT_EQ(zr_set_coincidence_group(device, 0x31), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(device->coincidence_mask, 1);
  EXPECT_EQ(last_error(), "could not set coincidence group");
  ASSERT_EQ(zr_set_coincidence_group(device, 0xF6), ZR_OK) << last_error();
  EXPECT_EQ(device->coincidence_mask, 6);
  EXPECT_EQ(model.state().coincidence_mask, 6);
  EXPECT_EQ(product_text(), "");
}

// The frequency is 30978260.87 Hz over a whole divider, so a request is met only approximately:
// 100 kHz needs 309.78, becomes 310 and yields about 99,930 Hz. A request above the base, such as
// 31 MHz, gets the undivided base. Any nonzero switch value turns the signal on, as the 7 shows.
TEST_F(InputConfig, TestSignalReportsTheFrequencyProduced) {
  double applied = -1;
  ASSERT_EQ(zr_set_test_signal(device, 1, &applied, 100000.0), ZR_OK) << last_error();
  EXPECT_EQ(applied, 30978260.86956522 / 310);
  EXPECT_TRUE(model.state().source_on);
  EXPECT_EQ(model.state().divider, 310u);

  ASSERT_EQ(zr_set_test_signal(device, 7, &applied, 31e6), ZR_OK) << last_error();
  EXPECT_EQ(applied, 30978260.86956522);

  // Switching off reads no frequency.
  ASSERT_EQ(zr_set_test_signal(device, 0, &applied, kNan), ZR_OK) << last_error();
  EXPECT_EQ(applied, 0.0);
  EXPECT_FALSE(model.state().source_on);

  // Each of the three steps has its own text, so each is made to fail by its own code. set_faults
  // changes a copy of the current faults, so they add up until they are reset.
  set_faults([](auto& f) { f.silent_codes.set(0x30); });
  applied = -1;
  EXPECT_EQ(zr_set_test_signal(device, 1, &applied, 1000.0), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not enable test signal");
  EXPECT_EQ(applied, -1);
  set_faults([](auto& f) { f.silent_codes.set(0x31); });
  EXPECT_EQ(zr_set_test_signal(device, 0, &applied, 1.0), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not disable test signal");
  // Both silences go, leaving the wrong echo to 0x32 as the one fault, so the text must come from
  // the configuring step.
  set_faults([](auto& f) {
    f.silent_codes.reset();
    f.wrong_echo_codes.set(0x32);
  });
  EXPECT_EQ(zr_set_test_signal(device, 1, &applied, 1000.0), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(last_error(), "could not configure test signal");
}

// Code 0x75 sets the clock and 0x76 reads its status. With an output record the status is read
// twice, and the separate bit fields must agree with the raw word they come from, except where an
// active source forces them to 1.
TEST_F(InputConfig, ClockStatusInTheFormOfTheClockSettings) {
  zr_clock_status status{};
  ASSERT_EQ(zr_set_clock(device, 1, 1, &status), ZR_OK) << last_error();
  EXPECT_EQ(sent(0x76).size(), 2u) << "the switch's own read, and one after the clock settled";
  EXPECT_EQ(status.requested, 1u);
  EXPECT_EQ(status.active, 1u);
  EXPECT_EQ(status.signal, 1u);
  // With an active source the three status bits read 1 whatever the word.
  EXPECT_EQ(status.status_bit11, 1u);
  EXPECT_EQ(status.status_bit12, 1u);
  EXPECT_EQ(status.status_bit13, 1u);
  EXPECT_EQ(status.status_bit19, (status.raw >> 19) & 1u);
  EXPECT_EQ(status.status_bit22, (status.raw >> 22) & 1u);
  EXPECT_EQ(model.state().clock_requested, 1);

  zr_clock_status read{};
  ASSERT_EQ(zr_get_clock_status(device, &read), ZR_OK) << last_error();
  EXPECT_EQ(read.requested, 1u);
  EXPECT_EQ(read.raw, status.raw);

  // Without an output record the clock is set and not read again.
  model.clear_transcript();
  ASSERT_EQ(zr_set_clock(device, 0, 0, nullptr), ZR_OK) << last_error();
  EXPECT_EQ(sent(0x75).size(), 1u);
  EXPECT_EQ(sent(0x76).size(), 1u);
}

// Both the switch and the plain read must give up with a timeout and their own text. The 77 is put
// in beforehand to show that neither call writes a partial status into the caller's record.
TEST_F(InputConfig, AnImageWithoutClockControlTimesOut) {
  set_faults([](auto& f) { f.no_clock_control = true; });
  zr_clock_status status{};
  status.raw = 77;
  EXPECT_EQ(zr_set_clock(device, 1, 0, &status), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not configure CLKIN and CLKOUT");
  EXPECT_EQ(zr_get_clock_status(device, &status), ZR_TIMEOUT);
  EXPECT_EQ(last_error(), "could not read CLKIN and CLKOUT status");
  EXPECT_EQ(status.raw, 77u);
}

}  // namespace
