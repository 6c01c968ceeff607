// The live capture smoke test's settings, option checks and statistics,
// without an instrument.
#include "gui_live_capture_smoke.hpp"
#include "verification/verification_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace smoke = qarn::verify::gui_live_capture_smoke;
using qarn::timing::Format;
using qarn::timing::Mode;
using qarn::timing::ReferenceClockSource;
using qarn::timing::ReferenceSignal;
using qarn::timing::TimeTag;
using qarn::timing::Transport;
using verification_test::Args;

namespace {

// Turns bare key=value texts into a Config as the program would. It runs only the parsing step, so
// a combination of settings that check_config refuses still comes back from here, and a refused
// argument leaves as an exception.
smoke::Config parsed(std::vector<std::string> args) {
  // Element 0 stands for the program name, as in a real argv. Without it the first setting would
  // sit in the program name's place.
  args.insert(args.begin(), "zr_verify_gui_live_capture_smoke");
  Args argv(args);
  // Starts from the defaults on every call, so a setting the arguments do not name keeps its
  // default and no case sees the values of the one before.
  smoke::Config config;
  smoke::apply_command_line(config, argv.argc(), argv.argv());
  return config;
}

// The message of what the command line and the option check throw, or "".
std::string refusal(std::vector<std::string> args) {
  // Both steps sit in one try block, so an empty result means the arguments parsed and the
  // finished settings passed the check. The text alone has to tell which step refused.
  try {
    smoke::check_config(parsed(std::move(args)));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SmokeOptions, DefaultsStreamTheComparedInputs) {
  // No arguments at all, so every value below comes from Config itself.
  const smoke::Config c = parsed({});
  EXPECT_EQ(c.control_port, "ftdi://");
  EXPECT_EQ(c.transport, Transport::usb);
  EXPECT_EQ(c.format, Format::packed_delta);
  EXPECT_EQ(c.mode, Mode::internal);
  EXPECT_EQ(c.capture_s, 0.5);
  EXPECT_EQ(c.cal_freq_hz, 10000.0);
  EXPECT_EQ(c.channel_a, 0);
  EXPECT_EQ(c.channel_b, 1);
  // Bit n of the mask stands for input n: 0x03 is inputs 0 and 1, the same two that channel_a and
  // channel_b name. Changing one of these defaults without the others would make the default
  // settings refuse themselves.
  EXPECT_EQ(c.channel_mask, 0x03);
  EXPECT_EQ(c.dead_time_ps, -1);
  // NaN marks a threshold that was not given. It compares unequal even to itself, so EXPECT_EQ
  // could not test for it.
  EXPECT_TRUE(std::isnan(c.threshold_v));
  // The refusal rows in the next test change only a setting or two and leave the rest at the
  // defaults, so they can blame their own arguments only while the plain defaults pass.
  EXPECT_EQ(refusal({}), "");
}

// Checks what each spelling stores, through parsed() alone. That is why channel_mask=12 (inputs 2
// and 3) is accepted here although the option check would refuse it with the default inputs 0 and
// 1.
TEST(SmokeOptions, ArgumentsSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    // A predicate instead of an expected value, because the rows look at fields of different types
    // and some at two fields at once.
    std::function<bool(const smoke::Config&)> holds;
    const char* what;
  };
  // Arguments apply from left to right and the later one wins: mode=ext followed by mode=int ends
  // as internal, and reference_clock=auto after ref=none switches applying the reference back on.
  // An unknown key that has an equals sign changes nothing, so capture-s=2 leaves the default 0.5
  // s.
  const Case cases[] = {
      {{"--CAPTURE_S=2"}, [](const auto& c) { return c.capture_s == 2.0; }, "leading -- and key case"},
      {{"capture_s=3600"}, [](const auto& c) { return c.capture_s == 3600.0; }, "the longest capture"},
      {{"capture-s=2", "=5"}, [](const auto& c) { return c.capture_s == 0.5; }, "no such key"},
      {{"channel_mask=0xF"}, [](const auto& c) { return c.channel_mask == 15; }, "hex mask"},
      {{"channel_mask=12"}, [](const auto& c) { return c.channel_mask == 12; }, "decimal mask"},
      {{"channel_mask=0"}, [](const auto& c) { return c.channel_mask == 0; }, "mask 0 kept"},
      {{"tdl_mask=0x1F"}, [](const auto& c) { return c.tdl_mask == 31; }, "delay-line mask, five bits"},
      {{"dead_time_ns=1.5"}, [](const auto& c) { return c.dead_time_ps == 1500; }, "ns to ps"},
      {{"dead_time_ps=-1"}, [](const auto& c) { return c.dead_time_ps == -1; }, "negative: none"},
      {{"ref=none"},
       [](const auto& c) { return !c.apply_reference && c.reference_source == ReferenceClockSource::internal; },
       "status only"},
      {{"ref=EXT"}, [](const auto& c) { return c.apply_reference && c.reference_source == ReferenceClockSource::external; },
       "external"},
      {{"ref=none", "reference_clock=auto"},
       [](const auto& c) { return c.apply_reference && c.reference_source == ReferenceClockSource::automatic; },
       "auto"},
      {{"ref_signal=PPS"}, [](const auto& c) { return c.reference_signal == ReferenceSignal::one_pps; }, "1 PPS"},
      {{"transport=USB"}, [](const auto& c) { return c.transport == Transport::usb; }, "usb"},
      {{"format=Packed"}, [](const auto& c) { return c.format == Format::packed_delta; }, "packed"},
      {{"format=raw"}, [](const auto& c) { return c.format == Format::raw64; }, "raw64"},
      {{"format=delta"}, [](const auto& c) { return c.format == Format::delta32; }, "delta32"},
      {{"mode=EXTERNAL"}, [](const auto& c) { return c.mode == Mode::external; }, "external"},
      {{"mode=ext", "mode=int"}, [](const auto& c) { return c.mode == Mode::internal; }, "internal"},
      {{"load_calibration=No", "bytes=off"}, [](const auto& c) { return !c.load_calibration && !c.byte_probe; },
       "false words"},
      {{"load_calibration=yes", "byte_probe=1"}, [](const auto& c) { return c.load_calibration && c.byte_probe; },
       "true words"},
      {{"port=/dev/ttyUSB0"}, [](const auto& c) { return c.control_port == "/dev/ttyUSB0"; }, "case kept"},
      {{"PORT= ftdi://X "}, [](const auto& c) { return c.control_port == " ftdi://X "; }, "nothing trimmed"},
      {{"port="}, [](const auto& c) { return c.control_port.empty(); }, "empty port: the first instrument"},
      {{"queue_limit=10", "bin_s=0.001"}, [](const auto& c) { return c.queue_limit == 10 && c.bin_s == 0.001; },
       "raised where used"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.holds(parsed(c.args))) << c.what;
}

// Every key with a value that has trailing text, is out of range, is empty
// or names no choice: refused with key, value and what the key takes.
TEST(SmokeOptions, RefusalsNameTheSetting) {
  // These two texts carry no "command line:" prefix, because they concern how several settings fit
  // together and not the value of one argument.
  const std::string channels = "channel_a/channel_b must be distinct and in 0..3";
  const std::string mask = "channel_mask must include channel_a and channel_b";
  // The texts are compared whole, so a change to a range or a list of choices in the program has
  // to be repeated here. Some rows sit on purpose at an edge: packed_bits=272 is 256 + 16, which
  // would turn into the accepted 16 if it were cut to eight bits before the range check, and
  // channel_a=99999999999 does not fit 32 bits yet must be called out of range, not unreadable.
  const struct {
    std::vector<std::string> args;
    // Rows with an empty message pin the accepted side of a limit. A window of 4000000 passes
    // where 4000001 is refused, and channel_a=1 is refused only because channel_b is 1 by default,
    // so adding channel_b=0 makes it valid.
    std::string message;  // "" accepted
  } cases[] = {
      {{"transport=USB_ASYNC"},
       "command line: transport=USB_ASYNC: usb_async streaming is no longer supported (expected usb)"},
      {{"transport=async"}, "command line: transport=async: usb_async streaming is no longer supported (expected usb)"},
      {{"transport=UART"}, "this GUI-live smoke test is intended for USB FIFO modes"},
      {{"transport=anything"}, "command line: transport=anything: unknown choice (expected one of usb, uart)"},
      {{"format=raw32"},
       "command line: format=raw32: unknown choice (expected one of packed_delta, packed, packed-delta, delta32, "
       "delta, raw64, raw)"},
      {{"mode=foo"}, "command line: mode=foo: unknown choice (expected one of internal, int, external, ext)"},
      {{"mode="}, "command line: mode=: no value (expected one of internal, int, external, ext)"},
      {{"ref=on"},
       "command line: ref=on: unknown choice (expected one of internal, int, external, ext, auto, none, off, "
       "unchanged)"},
      {{"ref_signal=5mhz"}, "command line: ref_signal=5mhz: unknown choice (expected one of 10mhz, 1pps, pps)"},
      {{"byte_probe="},
       "command line: byte_probe=: no value (expected one of 1, true, yes, on, 0, false, no, off)"},
      {{"byte_probe=maybe"},
       "command line: byte_probe=maybe: unknown choice (expected one of 1, true, yes, on, 0, false, no, off)"},
      {{"load_calibration="},
       "command line: load_calibration=: no value (expected one of 1, true, yes, on, 0, false, no, off)"},
      {{"capture_s=abc"}, "command line: capture_s=abc: not a number (expected a number above 0 and at most 3600)"},
      {{"capture_s=0.5ms"},
       "command line: capture_s=0.5ms: not a number (expected a number above 0 and at most 3600)"},
      {{"capture_s=2s"}, "command line: capture_s=2s: not a number (expected a number above 0 and at most 3600)"},
      {{"capture_s=0"}, "command line: capture_s=0: out of range (expected a number above 0 and at most 3600)"},
      {{"capture_s=-1"}, "command line: capture_s=-1: out of range (expected a number above 0 and at most 3600)"},
      {{"capture_s=1e9"}, "command line: capture_s=1e9: out of range (expected a number above 0 and at most 3600)"},
      {{"capture_s="}, "command line: capture_s=: no value (expected a number above 0 and at most 3600)"},
      {{"cal_freq_hz=inf"},
       "command line: cal_freq_hz=inf: out of range (expected a number above 0 and at most 30978260.87)"},
      {{"cal_freq_hz=nan"},
       "command line: cal_freq_hz=nan: not a number (expected a number above 0 and at most 30978260.87)"},
      {{"cal_freq_hz=0"},
       "command line: cal_freq_hz=0: out of range (expected a number above 0 and at most 30978260.87)"},
      {{"cal_freq_hz=10kHz"},
       "command line: cal_freq_hz=10kHz: not a number (expected a number above 0 and at most 30978260.87)"},
      {{"cal_freq_hz=0.001"}, ""},
      {{"threshold_v=5"}, "command line: threshold_v=5: out of range (expected a number from 0 to 4)"},
      {{"threshold_v=0.2V"}, "command line: threshold_v=0.2V: not a number (expected a number from 0 to 4)"},
      {{"channel_a=99999999999"}, "command line: channel_a=99999999999: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {{"channel_b=4"}, "command line: channel_b=4: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {{"channel_a=-1"}, "command line: channel_a=-1: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {{"channel_a=1"}, channels},
      {{"channel_a=1", "channel_b=0"}, ""},
      {{"coincidence_window_ps=x"},
       "command line: coincidence_window_ps=x: not a number (expected a whole number from 0 to 4000000)"},
      {{"coincidence_window_ps=4000001"},
       "command line: coincidence_window_ps=4000001: out of range (expected a whole number from 0 to 4000000)"},
      {{"coincidence_window_ps=-1"},
       "command line: coincidence_window_ps=-1: out of range (expected a whole number from 0 to 4000000)"},
      {{"coincidence_window_ps=4000000"}, ""},
      {{"coincidence_window_ps=0"}, ""},
      {{"queue_limit=q"}, "command line: queue_limit=q: not a number (expected a whole number from 1 to 67108864)"},
      {{"queue_limit=-1"}, "command line: queue_limit=-1: out of range (expected a whole number from 1 to 67108864)"},
      {{"queue_limit=0"}, "command line: queue_limit=0: out of range (expected a whole number from 1 to 67108864)"},
      {{"packed_bits=?"}, "command line: packed_bits=?: not a number (expected a whole number from 8 to 24)"},
      {{"packed_bits=272"}, "command line: packed_bits=272: out of range (expected a whole number from 8 to 24)"},
      {{"packed_quantum_ps=8ps"},
       "command line: packed_quantum_ps=8ps: not a number (expected a whole number from 1 to 32768)"},
      {{"packed_bits=20"},
       "packed_bits=20 packed_quantum_ps=8: the instrument streams packed deltas only with packed_bits=16 and "
       "packed_quantum_ps=8"},
      {{"capture_s"}, "command line: capture_s: not a setting (expected key=value; --help lists the keys)"},
      {{"channel_mask=zz"}, "command line: channel_mask=zz: not a number (expected a whole number from 0 to 15)"},
      {{"channel_mask=0x1F"}, "command line: channel_mask=0x1F: out of range (expected a whole number from 0 to 15)"},
      {{"tdl_mask=0xFF"}, "command line: tdl_mask=0xFF: out of range (expected a whole number from 0 to 31)"},
      {{"bin_s=0"}, "command line: bin_s=0: out of range (expected a number from 0.001 to 1000000)"},
      {{"bin_s=1ms"}, "command line: bin_s=1ms: not a number (expected a number from 0.001 to 1000000)"},
      {{"dead_time_ps=-5"},
       "command line: dead_time_ps=-5: out of range (expected a whole number from -1 to 14316557650000)"},
      {{"dead_time_ns=inf"},
       "command line: dead_time_ns=inf: out of range (expected a number from 0 to 14316557650)"},
      {{"dead_time_ns=1e16"},
       "command line: dead_time_ns=1e16: out of range (expected a number from 0 to 14316557650)"},
      // The stream must carry both compared inputs (0: all four).
      {{"channel_mask=0x0C"}, mask},
      {{"channel_mask=0x01"}, mask},
      {{"channel_mask=0x02"}, mask},
      {{"channel_mask=0"}, ""},
      {{"channel_mask=0x0C", "channel_a=2", "channel_b=3"}, ""},
      {{"channel_mask=0x0A", "channel_a=3", "channel_b=1"}, ""},
  };
  // The arguments are joined into a label, since several rows expect the same message and the
  // message alone would not tell which row failed.
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(refusal(c.args), c.message) << what;
  }
}

TEST(SmokeOptions, RefusedSettingsEndWithExitTwoBeforeAnythingOpens) {
  // Each argument is valid by itself. Mask 0x0C is binary 1100, inputs 2 and 3, while the compared
  // inputs stay at 0 and 1, so only the check across settings can refuse this.
  Args argv{"zr_verify_gui_live_capture_smoke", "channel_mask=0x0C", "capture_s=1"};
  std::ostringstream out, err;
  // No instrument is set up for this test: the check must refuse before the
  // program looks for one.
  EXPECT_EQ(smoke::run(argv.argc(), argv.argv(), out, err), smoke::kExitError);
  // A refusal goes to the error stream alone, so a script that reads the report from standard
  // output gets nothing instead of half a report.
  EXPECT_EQ(out.str(), "");
  // The refusal, then the settings it names and where they came from.
  EXPECT_EQ(err.str(), "channel_mask must include channel_a and channel_b\n  channel_mask=0x0C (command line)\n");

  // A value refused while parsing takes the other path: its message already names the key and
  // value, so one line is printed and no list of settings follows.
  Args zero{"zr_verify_gui_live_capture_smoke", "capture_s=0"};
  std::ostringstream out0, err0;
  EXPECT_EQ(smoke::run(zero.argc(), zero.argv(), out0, err0), smoke::kExitError);
  EXPECT_EQ(err0.str(), "command line: capture_s=0: out of range (expected a number above 0 and at most 3600)\n");
}

// The help runs nothing: no instrument is looked for, and it lists every key.
TEST(SmokeOptions, HelpOpensNothing) {
  // The unreadable capture_s comes before --help on purpose. Help has to win over it, so a user
  // with a wrong argument can still get the list of keys.
  Args argv{"zr_verify_gui_live_capture_smoke", "capture_s=abc", "--help"};
  std::ostringstream out, err;
  EXPECT_EQ(smoke::run(argv.argc(), argv.argv(), out, err), smoke::kExitOk);
  EXPECT_EQ(out.str(), smoke::kHelpText);
  EXPECT_EQ(err.str(), "");
  // A key added to the parser has to be added to the help text and to this list; the loop cannot
  // find new keys by itself.
  for (const char* key : {"port=", "transport=", "format=", "mode=", "capture_s=", "cal_freq_hz=", "threshold_v=",
                          "channel_mask=", "channel_a=", "channel_b=", "coincidence_window_ps=", "packed_bits=",
                          "packed_quantum_ps=", "bin_s=", "queue_limit=", "dead_time_ps=", "dead_time_ns",
                          "load_calibration=", "tdl_mask=", "ref=", "ref_signal=", "byte_probe="}) {
    smoke::Config c;
    EXPECT_NE(smoke::kHelpText.find(key), std::string::npos) << key;
  }
  // Keeps each help line within 80 columns, so it does not wrap in a terminal of the usual width.
  std::istringstream lines{std::string(smoke::kHelpText)};
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// The inputs are lists of times in the order they arrived, and the caller need not sort them. In
// the first case the times 10, 20 and 30 meet 9, 21 and 31, each 1 ps away, which gives 3 at a
// window of 1. The window reaches to both sides, so partners at +5 and -5 both count at a window
// of 5 and one at +6 does not.
TEST(SmokeStatistics, CoincidencesOfUnsortedLists) {
  const struct {
    std::vector<int64_t> a, b;
    int64_t window;
    uint64_t expected;
  } cases[] = {
      {{30, 10, 20}, {21, 9, 31}, 1, 3},  // arrival order is not time order
      {{0}, {5}, 5, 1},                   // both bounds included
      {{0}, {-5}, 5, 1},
      {{0}, {6}, 5, 0},
      {{0, 1, 2}, {1}, 1, 3},  // one partner serves several
      {{}, {1}, 10, 0},
      {{1}, {}, 10, 0},
      {{100, 0}, {0, 100}, 0, 2},
  };
  // The cases have no label, so a failure shows the two counts but not the row.
  for (const auto& c : cases) EXPECT_EQ(smoke::count_coincidences(c.a, c.b, c.window), c.expected);
}

TEST(SmokeStatistics, PerTagStatistics) {
  // 0.001 s is 1,000,000,000 ps per bin. The tags of inputs 0 and 1 all lie within about 1 us, so
  // they share bin 0.
  smoke::TagStats s(smoke::bin_width_ps(0.001));
  // Input 0: intervals of 5, 50 and 950 ns, then a step back of 100 ps.
  for (const int64_t t : {int64_t{0}, int64_t{5'000}, int64_t{55'000}, int64_t{1'005'000}, int64_t{1'004'900}})
    s.add({0, t});
  // Input 1: residues modulo 3333.
  for (const int64_t t : {int64_t{3333}, int64_t{6666}, int64_t{9999}, int64_t{-1}}) s.add({1, t});
  s.add({4, 0});                      // no such input
  s.add({2, 10'000'000'000'000});     // 10 s later: beyond the table's 4096 bins of 1 ms
  const auto& in0 = s.input(0);
  EXPECT_EQ(in0.count, 5u);
  // A tag earlier than the one before it on the same input is counted as a violation and still
  // kept. The step from 1,005,000 to 1,004,900 is the only one, and it also gives the negative
  // smallest interval of -100 ps.
  EXPECT_EQ(in0.order_violations, 1u);
  EXPECT_EQ(in0.max_gap_ps, 950'000);
  EXPECT_EQ(in0.min_dt_ps, -100);
  // The classes overlap: five tags make four intervals, yet the four entries add up to 7. They
  // must not be summed to get a number of intervals.
  EXPECT_EQ(in0.dt_classes, (std::array<uint64_t, 4>{1, 2, 2, 2}));
  // Residues are brought into 0 to 3332. The times 3333, 6666 and 9999 give 0, and -1 gives 3332,
  // where the plain C++ remainder would be -1 and no valid table index.
  const smoke::ResidueSummary r1 = smoke::summarise_residues(s.input(1).residues);
  EXPECT_EQ(r1.unique, 2u);
  EXPECT_EQ(r1.exact_zero, 3u);
  // Each entry is residue:count, with the most frequent first.
  EXPECT_EQ(r1.top, "0:3,3332:1");
  // 5 tags of input 0, 4 of input 1 and 1 of input 2. The tag of input 4 is ignored, while the
  // late one of input 2 counts in the total although it has no bin.
  EXPECT_EQ(s.total(), 10u);
  EXPECT_EQ(s.bin_overflow(), 1u);
  // The late tag would belong in bin 10,000. It raises the overflow count and does not enlarge the
  // table, so one stray time cannot use up memory.
  ASSERT_EQ(s.bins().size(), 1u);
  EXPECT_EQ(s.bins()[0], (std::array<uint64_t, 4>{5, 4, 0, 0}));  // -1 ps, before the first tag, falls in bin 0
  // An input without tags gives an empty text, not an entry with count 0.
  EXPECT_EQ(smoke::summarise_residues(s.input(3).residues).top, "");
}

TEST(SmokeStatistics, StoredTimesAreCappedTogetherWhileCountsStayExact) {
  // The second argument limits the stored times to 3 for each input. It does not limit the
  // counters.
  smoke::TagStats s(smoke::bin_width_ps(0.1), 3);
  for (int64_t t = 0; t < 10; ++t) {
    s.add({0, t * 1000});
    // Input 1 gets half as many tags, each 1 ps after one of input 0, so input 0 reaches the limit
    // first.
    if (t % 2 == 0) s.add({1, t * 1000 + 1});
  }
  EXPECT_EQ(s.input(0).count, 10u);
  EXPECT_EQ(s.input(1).count, 5u);
  EXPECT_TRUE(s.times_capped());
  // The list is full once t = 2 adds 2000, and storing ends at that moment for all inputs, not at
  // the fourth tag.
  EXPECT_EQ(s.input(0).times, (std::vector<int64_t>{0, 1000, 2000}));
  // The tag at 2001 arrives just after input 0 filled up and is left out, although input 1 holds
  // one time only. Both lists thus cover the same stretch of time; if input 1 went on alone, its
  // later times would have no possible partners.
  EXPECT_EQ(s.input(1).times, (std::vector<int64_t>{1}));  // stops with input 0
  // Ten tags 1000 ps apart make nine intervals, all in the first class, including those that came
  // after the limit.
  EXPECT_EQ(s.input(0).dt_classes[0], 9u);  // every tag still counts
}

TEST(SmokeStatistics, TagsQueuedAtTheStopAreCounted) {
  // A reader whose bytes come from a table: raw64 "ps" words of inputs 0 and
  // 1, 1 us apart, all in the first read; then nothing more arrives.
  const struct {
    size_t tags;
    uint64_t kept, dropped;
  } cases[] = {{500, 500, 0}, {3000, 1024, 1976}};
  // 500 tags fit the queue of 1024. Of 3000 tags 1024 stay and 3000 - 1024 = 1976 are dropped, so
  // both sides of the limit are covered.
  for (const auto& c : cases) {
    std::vector<uint8_t> words;
    for (size_t i = 0; i < c.tags; ++i) {
      // The input number starts at bit 61 and the time in ps fills the bits below. The largest
      // time here, 2999 x 1,000,000, is far from reaching bit 61.
      const uint64_t w = (uint64_t{i % 2} << 61) | (i * 1'000'000);
      // The most significant byte goes first, the byte order the reader decodes.
      for (int k = 7; k >= 0; --k) words.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    qarn::timing::StreamFileHeader header;
    header.format = Format::raw64;
    // No device is behind this reader; its bytes come from byte_source, which has to be set before
    // start() because the reading thread calls it from then on.
    qarn::timing::TagStreamReader reader(nullptr);
    size_t sent = 0;
    reader.byte_source = [&](uint8_t* buffer, size_t capacity, size_t& count, uint32_t, std::string&) -> zr_status {
      // Hands out no more than the buffer holds and remembers the position, so a smaller buffer
      // would get the rest on its next calls instead of losing it.
      count = std::min(capacity, words.size() - sent);
      std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(sent), count, buffer);
      sent += count;
      if (count) return ZR_OK;
      // Once the table is used up, the short sleep acts as a read that waited in vain and keeps
      // the reading thread from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ZR_TIMEOUT;
    };
    // The read size is the whole table, so one call can take all of it; 1024 is the queue limit
    // that decides how many tags are kept.
    reader.start(header, words.size(), 1024);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each tag ends up either in the queue or in the dropped count, so their sum reaches the
    // number sent exactly when decoding is done. Collecting earlier would make the expected counts
    // depend on thread timing.
    for (;;) {  // the thread has decoded everything
      {
        // The reading thread fills the queue under this mutex. The inner block releases it before
        // the sleep, or the thread could not go on.
        std::lock_guard<std::mutex> lock(reader.mutex);
        if (reader.queue.size() + reader.dropped.load() == c.tags) break;
      }
      // Turns a reader that never finishes into a failed test after a minute instead of a hang.
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    smoke::TagStats stats(smoke::bin_width_ps(0.1));
    // A capture that ends at once: every tag comes from the queue left at the stop.
    const smoke::Collected got = smoke::collect_tags(reader, stats, 0.0);
    EXPECT_EQ(stats.total(), c.kept) << c.tags;
    EXPECT_EQ(got.drained, c.kept) << c.tags;
    EXPECT_EQ(got.dropped, c.dropped) << c.tags;
    // The inputs alternate, so any unbroken run of an even number of tags holds half of them from
    // input 1: 250 of 500 and 512 of 1024.
    EXPECT_EQ(stats.input(1).count, c.kept / 2) << c.tags;
  }
}

TEST(SmokeStatistics, CaptureTimeRunsFromTheFirstTag) {
  // A slow start (the instrument's first bytes 300 ms after the reader's,
  // as on a busy machine): a 50 ms capture still takes its 50 ms of tags
  // instead of ending before the first one came.
  std::vector<uint8_t> words;
  for (uint64_t i = 0; i < 100; ++i) {
    const uint64_t w = ((i % 2) << 61) | (i * 1'000'000);
    for (int k = 7; k >= 0; --k) words.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  qarn::timing::StreamFileHeader header;
  header.format = Format::raw64;
  qarn::timing::TagStreamReader reader(nullptr);
  // Fixed before the reader starts, so the wait is 300 ms at most from the reader's point of view.
  const auto first_bytes = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  bool sent = false;
  reader.byte_source = [&](uint8_t* buffer, size_t capacity, size_t& count, uint32_t, std::string&) -> zr_status {
    count = 0;
    // The table is delivered once and whole. Until then each call reports zero bytes and a
    // timeout, which the capture has to sit through without ending.
    if (!sent && std::chrono::steady_clock::now() >= first_bytes && capacity >= words.size()) {
      std::copy(words.begin(), words.end(), buffer);
      count = words.size();
      sent = true;
      return ZR_OK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ZR_TIMEOUT;
  };
  reader.start(header, words.size(), 1024);
  smoke::TagStats stats(smoke::bin_width_ps(0.1));
  // Counted from the call, 50 ms would be over long before the first bytes at 300 ms and the total
  // would be 0. The 100 tags span only 99 us, so it is the host's clock and not the tag times that
  // ends the capture.
  smoke::collect_tags(reader, stats, 0.05);
  EXPECT_EQ(stats.total(), 100u);
  EXPECT_EQ(stats.input(1).count, 50u);
}

TEST(SmokeStatistics, PairAnalysis) {
  // Input b 500 ps after every tag of a: the offset takes the 500 ps off.
  std::vector<int64_t> a, b;
  // Tags of one input are 100,000 ps apart, a hundred times the window, so each tag can match its
  // own partner only.
  for (int64_t i = 0; i < 100; ++i) {
    a.push_back(i * 100'000);
    b.push_back(i * 100'000 + 500);
  }
  smoke::PairStats p = smoke::analyse_pair(a, b, 1000);
  // All 100 lags are equal. With the offset of 500 ps taken off they fall on 0, which gives one
  // bin with everything in it and a spread of exactly zero.
  EXPECT_EQ(p.coincidences, 100u);
  EXPECT_EQ(p.offset_ps, 500);
  EXPECT_EQ(p.peak_count, 100);
  EXPECT_EQ(p.peak_center_ps, 0);
  EXPECT_EQ(p.rms_ps, 0.0);

  // No tags: the first bin, -1000 ps, and the ten smallest centres.
  p = smoke::analyse_pair({}, {}, 1000);
  EXPECT_EQ(p.offset_ps, 0);
  EXPECT_EQ(p.peak_count, 0);
  EXPECT_EQ(p.peak_center_ps, -1000);
  ASSERT_EQ(p.top_bins.size(), 10u);
  EXPECT_EQ(p.top_bins.front(), (std::pair<int64_t, int64_t>{-1000, 0}));
  EXPECT_EQ(p.top_bins.back(), (std::pair<int64_t, int64_t>{-928, 0}));

  // Equal counts by centre; lags one clock period away fall in the +-40 ps
  // bands once the window reaches them.
  p = smoke::analyse_pair({0, 1'000'000, 2'000'000}, {8, 999'992, 2'003'341}, 3373);
  EXPECT_EQ(p.offset_ps, 8);
  EXPECT_EQ(p.top_bins[0], (std::pair<int64_t, int64_t>{-16, 1}));
  EXPECT_EQ(p.top_bins[1], (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(p.near_plus_period, 1);
  EXPECT_EQ(p.near_minus_period, 0);
}

TEST(SmokeStatistics, SmallConversions) {
  // Two lower-case digits for each byte with leading zeros kept, and a space between bytes but
  // none at the end.
  EXPECT_EQ(smoke::bytes_to_hex({0x0A, 0xFF, 0x00}), "0a ff 00");
  EXPECT_EQ(smoke::bytes_to_hex({}), "");
  const struct {
    double volts;
    uint16_t code;
  } thresholds[] = {{0, 0x8000}, {-1, 0x8000}, {1, 0xC000}, {2, 0x0000}, {4, 0x7FFF}, {9, 0x7FFF}};
  // 0 to 4 V map onto 16 bits with the top bit inverted. 1 V is 0x4000 and becomes 0xC000, and 2 V
  // is 0x8000 and becomes 0x0000. 4 V would need 0x10000, so it stops at 0xFFFF and becomes
  // 0x7FFF. Voltages outside the range take the code of the nearer end.
  for (const auto& t : thresholds) EXPECT_EQ(smoke::threshold_code(t.volts), t.code) << t.volts;
  EXPECT_EQ(smoke::bin_width_ps(0.1), 100'000'000'000);
  // Widths below 1 ms are raised to 1 ms, and NaN is treated the same way, so later divisions by
  // the width never meet zero.
  EXPECT_EQ(smoke::bin_width_ps(0.0), 1'000'000'000);
  EXPECT_EQ(smoke::bin_width_ps(std::nan("")), 1'000'000'000);
  // The upper limit is 1,000,000 s, or 10^18 ps, which still fits a signed 64-bit number;
  // converting infinity directly would be undefined.
  EXPECT_EQ(smoke::bin_width_ps(HUGE_VAL), 1'000'000'000'000'000'000);
  ::setenv("HOME", "/home/u", 1);
  // HOME is set just before, so the expected path does not depend on who runs the test. The space
  // and the slash of the serial both become underscores; a slash left in would point into another
  // directory.
  EXPECT_EQ(smoke::calibration_path("QT 01/a"), "/home/u/.qarn.timing/calibrations/qarn_cal_QT_01_a.cal");
  // An instrument without a serial still gets a usable file name.
  EXPECT_EQ(smoke::calibration_path(""), "/home/u/.qarn.timing/calibrations/qarn_cal_unknown.cal");
}

TEST(SmokeStatistics, ReferenceStatusLine) {
  qarn::timing::ReferenceClockStatus s;
  s.requested = ReferenceClockSource::external;
  s.active = ReferenceClockSource::internal;
  s.signal = ReferenceSignal::one_pps;
  s.fallback = true;
  s.missing_warning = true;
  s.pps_present = true;  // not written
  // The raw word is printed in hexadecimal exactly as stored. The flags in the line come from
  // their own fields and are not decoded from it.
  s.raw = 0x12c;
  std::ostringstream out;
  // The last argument is put before every key, so the same function can print several statuses
  // under different names.
  smoke::print_ref_status(out, s, "ref");
  // The whole line is compared, so the order of the keys and the closing line break are fixed too.
  // Fields not set above print as 0.
  EXPECT_EQ(out.str(),
            "ref_requested=external ref_active=internal ref_signal=1pps ref_external_present=0 "
            "ref_external_locked=0 ref_fallback=1 ref_missing_warning=1 ref_raw=0x12c\n");
}
