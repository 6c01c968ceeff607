// zr_verify_overflow_frequency without an instrument: the verdict of one
// input, the settings, and the three reports.
#include "verification/verification_fixture.hpp"

#include <common/frame.hpp>
#include <overflow_frequency/overflow_frequency.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

using namespace verification_test;
namespace ovf = qarn::verify::overflow_frequency;
using ovf::Verdict;

namespace {

// Tags go in one at a time in the order given, so the list order stands in for file order and a
// swapped pair reaches the order check as a step back.
ovf::ChannelStats stats_of(const std::vector<int64_t>& times) {
  ovf::ChannelStats s;
  for (int64_t t : times) s.add(t);
  return s;
}

// n tags 1 ms apart from 5 ms on: exactly 1000 Hz.
std::vector<int64_t> ticks(size_t n) {
  std::vector<int64_t> out;
  // Times are in picoseconds. Tag i lies at 5 ms + i * 1 ms, so 100 tags run from 5 ms to 104 ms:
  // 99 intervals in 99 ms, which is 1000 Hz. The cast keeps the sum in signed 64 bits, like the
  // times themselves.
  for (size_t i = 0; i < n; ++i) out.push_back(5'000'000'000 + static_cast<int64_t>(i) * 1'000'000'000);
  return out;
}

}  // namespace

TEST(OverflowVerdict, JudgesOneInput) {
  std::vector<int64_t> swapped = ticks(100);
  // Tags 40 and 41 lie at 45 ms and 46 ms; after the swap the order reads 44, 46, 45, 47, which is
  // one step back. The swap stays clear of both ends, so the first and last time do not change.
  std::swap(swapped[40], swapped[41]);
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    double expected_hz;
    double tolerance_ppm;
    uint64_t min_tags;
    Verdict verdict;
  };
  // The tags stay at 1000 Hz and the expected rate moves instead: expecting 1000 / (1 + 30e-6)
  // makes the same tags 30 ppm fast. With a bound of 25 ppm, 26 and 30 fail and 20 passes. A
  // minimum of 0 does not let an input with fewer than two tags through, since a rate needs an
  // interval.
  const Case cases[] = {
      {"no tag even with min 0", {}, 1000, 25, 0, Verdict::too_few_tags},
      {"one tag with min 0", {7}, 1000, 25, 0, Verdict::too_few_tags},
      {"one tag below min", ticks(63), 1000, 25, 64, Verdict::too_few_tags},
      {"all times equal", std::vector<int64_t>(100, 5), 1000, 25, 64, Verdict::zero_span},
      {"one step back", swapped, 1000, 25, 64, Verdict::order_violation},
      {"30 ppm fast", ticks(100), 1000 / (1 + 30e-6), 25, 64, Verdict::rate_off},
      {"26 ppm slow", ticks(100), 1000 / (1 - 26e-6), 25, 64, Verdict::rate_off},
      {"no expected rate", ticks(100), 0, 25, 64, Verdict::rate_off},
      {"20 ppm fast", ticks(100), 1000 / (1 + 20e-6), 25, 64, Verdict::pass},
      {"exact, bound 0 included", ticks(64), 1000, 0, 64, Verdict::pass},
      {"two tags with min 0", ticks(2), 1000, 0, 0, Verdict::pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ovf::ChannelRateResult r = ovf::judge_channel(stats_of(c.times), c.expected_hz, c.tolerance_ppm, c.min_tags);
    EXPECT_EQ(r.verdict, c.verdict) << ovf::verdict_text(r.verdict);
    EXPECT_EQ(r.pass, c.verdict == Verdict::pass);
    EXPECT_EQ(r.count, c.times.size());
    // The error goes into the reports as a number, so it must stay finite even where a plain
    // division would not: no tags, a single tag, a span of zero, or an expected rate of 0.
    EXPECT_TRUE(std::isfinite(r.ppm_error));
  }

  // Order is judged, not hidden: the swapped input keeps the earliest and
  // latest time and the rate of the sorted one.
  const auto sorted = ovf::judge_channel(stats_of(ticks(100)), 1000, 25, 64);
  const auto out_of_order = ovf::judge_channel(stats_of(swapped), 1000, 25, 64);
  EXPECT_EQ(out_of_order.order_violations, 1u);
  EXPECT_EQ(out_of_order.first_ps, sorted.first_ps);
  EXPECT_EQ(out_of_order.last_ps, sorted.last_ps);
  // Exact equality is meant here: count, first and last time are the same for both lists, so the
  // rate must come out identical to the last bit.
  EXPECT_EQ(out_of_order.measured_hz, sorted.measured_hz);
  EXPECT_DOUBLE_EQ(sorted.measured_hz, 1000.0);
  EXPECT_EQ(sorted.first_ps, 5'000'000'000);
  EXPECT_EQ(sorted.last_ps, 104'000'000'000);
}

TEST(OverflowVerdict, CountsStepsBackInFileOrder) {
  EXPECT_EQ(stats_of({1, 2, 2, 3}).order_violations, 0u);  // equal times are no step back
  EXPECT_EQ(stats_of({5, 4, 3, 10, 9}).order_violations, 3u);
  // Each time is compared with the one just before it, not with the latest seen so far: 10 to 1 is
  // the single step back, while a comparison against the running maximum of 10 would count three.
  EXPECT_EQ(stats_of({10, 1, 2, 3}).order_violations, 1u);
}

// Every entry is read whole: one bad entry refuses the list, never the
// defaults or the entries before it.
TEST(OverflowSettings, FrequencyList) {
  struct Case {
    const char* value;
    std::optional<std::vector<double>> list;  // nothing: refused
    const char* problem;
  };
  // Commas, semicolons and blanks all separate entries. A refusal names the first bad entry, as
  // "-1 0 2.5" shows by stopping at -1. Infinity and a value too large for a double count as out
  // of range, while nan counts as not a number.
  const Case cases[] = {
      {"1000;2000", std::vector<double>{1000, 2000}, ""},
      {" 1000, 10000 ;100000 ", std::vector<double>{1000, 10000, 100000}, ""},
      {"1000 2000", std::vector<double>{1000, 2000}, ""},
      {"30978260.86956522", std::vector<double>{30978260.86956522}, ""},
      {"1000,abc,2000", std::nullopt, "not a number at abc"},
      {"1000,abc", std::nullopt, "not a number at abc"},
      {"1000Hz", std::nullopt, "not a number at 1000Hz"},
      {"-1 0 2.5", std::nullopt, "out of range at -1"},
      {"0,-5", std::nullopt, "out of range at 0"},
      {"31000000", std::nullopt, "out of range at 31000000"},
      {"inf,1000", std::nullopt, "out of range at inf"},
      {"1e999", std::nullopt, "out of range at 1e999"},
      {"nan", std::nullopt, "not a number at nan"},
      {"abc", std::nullopt, "not a number at abc"},
      {"", std::nullopt, "no value"},
      {"1000,,2000", std::nullopt, "empty entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      // Both directions are covered: a list that is accepted although it should be refused
      // compares unequal to the empty optional, and a refusal of a good list fails the first check
      // in the handler.
      EXPECT_EQ(ovf::parse_frequency_list(c.value), c.list);
    } catch (const qarn::verify::BadValue& e) {
      EXPECT_FALSE(c.list.has_value());
      EXPECT_EQ(e.problem, c.problem);
      // The message must also tell the user the upper limit, rounded to two decimals; the
      // unrounded 30978260.86956522 is itself accepted in the table above.
      EXPECT_NE(e.expected.find("at most 30978260.87"), std::string::npos) << e.expected;
    }
  }
  // Builds "1,2,...,101". The length of the list is bounded too, and a list this long is refused
  // instead of being cut short.
  std::string many = "1";
  for (int i = 2; i <= 101; ++i) many += "," + std::to_string(i);
  EXPECT_THROW(ovf::parse_frequency_list(many), qarn::verify::BadValue);
}

TEST(OverflowSettings, ConfigLines) {
  ovf::Config config;
  // Blanks around key and value, the case of the key and the carriage return of a CRLF line must
  // not matter.
  ovf::apply_config_line(config, " Capture_S ", " 1.5\r");
  ovf::apply_config_line(config, "channel_mask", "0xc");
  // This key fills the same setting as frequencies_hz, with a list of one entry.
  ovf::apply_config_line(config, "cal_freq_hz", "5000");
  // An unknown key is passed over without an exception, so the tolerance checked below is still
  // its default of 25.
  ovf::apply_config_line(config, "tolerance-ppm", "5");  // not a key: '-' stays in keys given here
  EXPECT_EQ(config.capture_s, 1.5);
  EXPECT_EQ(config.channel_mask, 12);
  EXPECT_EQ(config.frequencies_hz, std::vector<double>{5000});
  EXPECT_EQ(config.tolerance_ppm, 25);
  // Refused values leave the setting as it was.
  EXPECT_THROW(ovf::apply_config_line(config, "capture_s", "abc"), qarn::verify::BadValue);
  // Bit 4 of 0x1c lies beyond the four inputs. The low four bits alone would give 12, the value
  // already stored, so it is the exception that tells a refusal from a silent cut.
  EXPECT_THROW(ovf::apply_config_line(config, "channel_mask", "0x1c"), qarn::verify::BadValue);
  // 65544 is 65536 + 8, so a value cut to 16 bits would pass for the legal 8; the range has to be
  // checked before any narrowing.
  EXPECT_THROW(ovf::apply_config_line(config, "packed_quantum_ps", "65544"), qarn::verify::BadValue);
  EXPECT_THROW(ovf::apply_config_line(config, "min_tags_per_channel", ""), qarn::verify::BadValue);
  EXPECT_THROW(ovf::apply_config_line(config, "frequencies_hz", "1000,abc"), qarn::verify::BadValue);
  EXPECT_EQ(config.capture_s, 1.5);
  EXPECT_EQ(config.channel_mask, 12);
  EXPECT_EQ(config.packed_quantum_ps, 8);
  EXPECT_EQ(config.min_tags_per_channel, 64u);
  EXPECT_EQ(config.frequencies_hz, std::vector<double>{5000});

  EXPECT_EQ(ovf::effective_mask(0), 15);
  // 0x30 has none of the low four bits set. With no input left to select, the result is the same
  // as for 0: all four.
  EXPECT_EQ(ovf::effective_mask(0x30), 15);
  EXPECT_EQ(ovf::effective_mask(3), 3);
}

using OverflowProgram = WorkDirTest;

// Settings that cannot be run end the program before anything is made.
TEST_F(OverflowProgram, RefusesSettingsBeforeMakingAnything) {
  // A value that cannot be read as a number exits with 1, and one that is read but not allowed
  // exits with 64. An empty frequency list also gives 64, and the lack of disk space gives 1.
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  // On the command line "--capture-s" is taken as capture_s, unlike in a config line.
  // packed_bits=12 is inside its range of 8 to 24 and is refused only together with the quantum,
  // hence the different message. The last row asks for seven one-hour runs at 30 MHz, about
  // 7.56e11 source periods.
  const Case cases[] = {
      {{"capture_s=0"}, 64, "command line: capture_s=0: out of range (expected a number above 0 and at most 3600)"},
      {{"--capture-s=inf"}, 64, "command line: capture_s=inf: out of range"},
      {{"capture_s=1e9"}, 64, "command line: capture_s=1e9: out of range"},
      {{"capture_s=nan"}, 1, "command line: capture_s=nan: not a number"},
      {{"capture_s=2s"}, 1, "command line: capture_s=2s: not a number"},
      {{"packed_bits=256"}, 64, "command line: packed_bits=256: out of range (expected a whole number from 8 to 24)"},
      {{"packed_bits=99"}, 64, "command line: packed_bits=99: out of range (expected a whole number from 8 to 24)"},
      {{"packed_bits=12"}, 64, "packed_bits=12 packed_quantum_ps=8: the instrument streams packed deltas only with "
                               "packed_bits=16 and packed_quantum_ps=8\n  packed_bits=12 (command line)\n"},
      {{"packed_quantum_ps=12"}, 64, "packed_quantum_ps=12: not a power of two (expected a power of two from 1 to "
                                     "32768 (ps))"},
      {{"packed_quantum_ps=0x10000"}, 64, "packed_quantum_ps=0x10000: out of range"},
      {{"tolerance_ppm=inf"}, 64, "tolerance_ppm=inf: out of range"},
      {{"tolerance_ppm=-1"}, 64, "tolerance_ppm=-1: out of range"},
      {{"chunk_bytes=67108865"}, 64, "chunk_bytes=67108865: out of range"},
      {{"queue_chunks=4097"}, 64, "queue_chunks=4097: out of range"},
      {{"frequencies_hz=abc"}, 1, "command line: frequencies_hz=abc: not a number at abc"},
      {{"frequencies_hz="}, 64, "command line: frequencies_hz=: no value"},
      {{"frequencies_hz=1000,abc"}, 1, "command line: frequencies_hz=1000,abc: not a number at abc"},
      {{"capture_s=abc"}, 1, "capture_s=abc: not a number"},
      {{"channel_mask=z"}, 1, "channel_mask=z: not a number"},
      // A capture that cannot fit on the disk is refused before anything is made.
      {{"capture_s=3600", "frequencies_hz=30000000,30000000,30000000,30000000,30000000,30000000,30000000"}, 1,
       "not enough free disk space in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{"zr_verify_overflow_frequency", "output_root=out"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Args args(argv);
    std::ostringstream out, err;
    EXPECT_EQ(ovf::run(args.argc(), args.argv(), dir_ / "project" / "source" / "tree", out, err), c.exit);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
    // The output root is given as a relative path, so a folder made too early would show up below
    // the working folder.
    EXPECT_FALSE(fs::exists(work() / "out"));
  }
}

// ------------------------------------------------------------------ reports

namespace {

// The figures are set by hand and the reports must print them as stored: a rate recomputed from
// 350 tags over 349,000,000 ps would read 1000000 Hz instead of 1000.1.
ovf::RunResult sample_run(double hz, const std::string& path) {
  ovf::RunResult run;
  run.requested_hz = hz;
  run.divider = 30978;
  run.effective_hz = ovf::kCalibrationSourceHz / run.divider;
  // The divisor is slightly below one, so the decoded rate lies a little above the real one:
  // 1000.108 against 1000.008 Hz in the reports below.
  run.expected_decoded_hz = run.effective_hz / ovf::kDecodedSecondsPerSecond;
  run.overflow_required = true;
  run.stream_file = path;
  run.payload_bytes = 7000;
  run.decoded_tags = 1400;
  for (size_t ch = 0; ch < 4; ++ch) {
    ovf::ChannelRateResult& c = run.channels[ch];
    c.count = 350;
    c.first_ps = 1000;
    c.last_ps = 349'001'000;
    c.measured_hz = 1000.1;
    c.ppm_error = -12.5;
    c.pass = true;
  }
  // One failed input fails the run while the other three still pass, so the reports have to keep
  // the two levels apart.
  run.channels[2].order_violations = 3;
  run.channels[2].pass = false;
  run.pass = false;
  return run;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char pair[3];
  // The loop variable is unsigned so that a byte such as 0xff prints as "ff"; a negative char
  // would be widened to an int and print more than the two digits the buffer holds.
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

}  // namespace

TEST(OverflowReports, CsvKeepsItsHeaderAndQuotesPaths) {
  // A field is wrapped in quotes and each quote inside it is doubled, so the comma stays part of
  // the field.
  EXPECT_EQ(ovf::csv_quoted("a\"b,c"), "\"a\"\"b,c\"");
  const std::string csv = ovf::csv_text({sample_run(1000, "/runs/x\"y.qntime")});
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            "requested_hz,effective_hz,expected_decoded_hz,divider,overflow_required,channel,count,first_ps,last_ps,"
            "measured_hz,ppm_error,pass,stream_file");
  std::getline(in, line);
  EXPECT_EQ(line, "1000.000,1000.008,1000.108,30978,1,0,350,1000,349001000,1000.100000000,-12.500000,1,"
                  "\"/runs/x\"\"y.qntime\"");
  // Starts at 1 because the row of input 0 has been read already; the failed input 2 gets its row
  // like the others.
  size_t rows = 1;
  while (std::getline(in, line)) ++rows;
  EXPECT_EQ(rows, 4u);
}

TEST(OverflowReports, SummaryListsJudgedInputsAndMarksAFailedRun) {
  ovf::Config config;
  config.channel_mask = 3;
  std::vector<ovf::RunResult> runs{sample_run(1000, "a.qntime"), sample_run(10000, "b.qntime")};
  // The line break in the error has to come out as a blank, so that the run keeps to one line of
  // the summary.
  runs[1].error = "read_stream_bytes: i/o error\n(gone)";
  const std::string text = ovf::summary_text({"/r", "/r/o.csv", "/r/o.json"}, config, runs, false);
  EXPECT_NE(text.find("\nrun requested_hz=1000.000 effective_hz=1000.008 expected_decoded_hz=1000.108 divider=30978 "
                      "overflow_required=true decoded_tags=1400 pass=false\n"
                      "  ch0 count=350 measured_hz=1000.100000 ppm_error=-12.500000 pass=true order_violations=0\n"
                      "  ch1 count=350"),
            std::string::npos)
      << text;
  // Input 2 is outside mask 3 and is left out, although it is the one marked as failed in the
  // sample.
  EXPECT_EQ(text.find("  ch2"), std::string::npos);
  EXPECT_NE(text.find(" pass=false error=read_stream_bytes: i/o error (gone)\n"), std::string::npos) << text;
}

// The JSON parses with a real parser whatever the path and the error hold.
TEST_F(OverflowProgram, JsonParsesAndMarksThePartialRun) {
#ifndef QARN_PYTHON3
  GTEST_SKIP() << "python3 not found";
#else
  ovf::Config config;
  // The report must show the mask in effect, so 0 appears as 15 in the output expected below.
  config.channel_mask = 0;
  // Holds what JSON must escape (quote, backslash, line break, tab), a control byte 0x01, a byte
  // 0xff that is not valid UTF-8, and a valid two-byte character right after it.
  const std::string odd = std::string("/runs/q\"b\\s\nn\tt\x01x\xff") + "\xc3\xa9.qntime";
  std::vector<ovf::RunResult> runs{sample_run(1000, odd), sample_run(10000, "/runs/02.qntime")};
  runs[1].error = "set_calibration_freq: timeout (\"late\")";
  write_text(work() / "report.json", ovf::json_text(config, runs, false, false));
  // Strings are printed as hex of their UTF-8 bytes, so line breaks and control characters inside
  // them cannot disturb the comparison of the output.
  write_text(work() / "show.py",
             "import json, sys\n"
             "d = json.load(open(sys.argv[1]))\n"
             "h = lambda s: s.encode('utf-8').hex()\n"
             "print(d['pass'], d['complete'], d['channel_mask'], len(d['runs']))\n"
             "print(h(d['runs'][0]['stream_file']), 'error' in d['runs'][0])\n"
             "print(h(d['runs'][1]['error']))\n"
             "c = d['runs'][0]['channels'][2]\n"
             "print(c['ppm_error'], c['order_violations'], c['pass'])\n");
  const std::string command =
      std::string(QARN_PYTHON3) + " " + (work() / "show.py").string() + " " + (work() / "report.json").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string shown;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) shown.append(buffer, n);
  // An exit status of 0 shows that Python parsed the file and found every key the script reads.
  // The pipe is read to its end first, so the script is not cut off while writing.
  ASSERT_EQ(::pclose(pipe), 0) << shown;
  // The control byte becomes a question mark and the stray 0xff becomes the character U+00FF,
  // encoded as c3 bf; the valid character after it passes through unchanged.
  const std::string expected_path = std::string("/runs/q\"b\\s\nn\tt?x\xc3\xbf") + "\xc3\xa9.qntime";
  EXPECT_EQ(shown, "False False 15 2\n" + hex(expected_path) + " False\n" +
                       hex("set_calibration_freq: timeout (\"late\")") + "\n-12.5 3 False\n");
#endif
}

// The help lists every key the program takes, and names no folder the
// program does not use.
TEST(OverflowHelp, ListsEveryKey) {
  // Each key is searched with its equals sign, so a mere mention of the word in the text does not
  // count as listing it.
  for (const char* key : {"frequencies_hz=", "capture_s=", "tolerance_ppm=", "min_tags_per_channel=", "channel_mask=",
                          "packed_bits=", "packed_quantum_ps=", "tdl_index=", "chunk_bytes=", "queue_chunks=",
                          "control_port=", "usb_serial=", "output_root=", "Exit codes: 0"})
    EXPECT_NE(ovf::kHelpText.find(key), std::string::npos) << key;
  EXPECT_EQ(ovf::kHelpText.find("QRV-X"), std::string::npos);
}
