// zr_verify_internal_stream_xcorr without an instrument: its settings and
// their check, the fine-code linearity, the read-back of a capture file, the
// pair correlation and the figures and reports made from them.
#include "verification/verification_fixture.hpp"

#include <internal_stream_xcorr/internal_stream_xcorr.hpp>

#include <qarn/timing/stream_file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>

#include <sys/wait.h>

using namespace verification_test;
namespace isx = qarn::verify::internal_stream_xcorr;
using isx::Config;

namespace {

// Turns a throw into its text, so one EXPECT_EQ checks both that a call was refused and why. A
// call that returns normally gives "no error", which differs from the expected refusal texts and
// so fails the row. Only exceptions derived from std::exception are caught; others pass on to the
// test framework.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// True when python3 reads every text as JSON, or when there is no python3.
bool python_parses(const fs::path& folder, const std::vector<std::string>& texts) {
  // The files reach python3 as sys.argv[1:]. json.load raises on the first one it cannot read,
  // which ends python3 with a nonzero status, so one command judges the whole list.
  std::string command = "python3 -c 'import json,sys; [json.load(open(f)) for f in sys.argv[1:]]'";
  for (size_t i = 0; i < texts.size(); ++i) {
    const fs::path file = folder / ("report" + std::to_string(i) + ".json");
    write_text(file, texts[i]);
    // Single quotes keep a path with spaces together as one shell argument.
    command += " '" + file.string() + "'";
  }
  // std::system gives a wait status, not the exit code itself, so the code must be taken out with
  // WIFEXITED and WEXITSTATUS before it is compared with 127.
  const int status = std::system(command.c_str());
  return status == 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127);  // 127: the shell found no python3
}

}  // namespace

// ------------------------------------------------------------ settings

TEST(InternalStreamConfig, KeysAndTheirConversions) {
  // The settings have different types, so each row carries a predicate on the whole Config instead
  // of an expected value.
  struct Case {
    std::string key, value;
    std::function<bool(const Config&)> holds;
  };
  // Keys and choice words are matched without regard to case and surrounding blanks (" Capture_S "
  // with " 2 " gives 2.0), but a path keeps its case, as "Some/Dir" shows. A lone fine-code mask
  // is copied to four inputs. A mask of 0 becomes 1 while 0x10 stays 16, so only zero is replaced;
  // bit 0 is not forced on in the others.
  const Case cases[] = {
      {" Capture_S ", " 2 ", [](const Config& c) { return c.capture_s == 2.0; }},
      {"capture_s", "3600", [](const Config& c) { return c.capture_s == 3600.0; }},
      {"", "3", [](const Config& c) { return c.capture_s == 1.0; }},
      {"ch_a", "2", [](const Config& c) { return c.channel_a == 2; }},
      {"CH_B", "3", [](const Config& c) { return c.channel_b == 3; }},
      {"channel_mask", "0xC", [](const Config& c) { return c.channel_mask == 0x0C; }},
      {"channel_mask", "010", [](const Config& c) { return c.channel_mask == 8; }},  // octal
      {"tdl_index", "4", [](const Config& c) { return c.tdl_index == 4; }},
      {"packed_quantum_ps", "0x10", [](const Config& c) { return c.packed_quantum_ps == 16; }},
      {"offset", "AUTO", [](const Config& c) { return c.offset == "auto"; }},
      {"offset", "-160", [](const Config& c) { return c.offset == "-160"; }},
      {"transport", "UART", [](const Config& c) { return c.transport == qarn::timing::Transport::uart; }},
      {"format", "PackedDelta", [](const Config& c) { return c.format == qarn::timing::Format::packed_delta; }},
      {"format", "Delta32", [](const Config& c) { return c.format == qarn::timing::Format::delta32; }},
      {"format", "raw64", [](const Config& c) { return c.format == qarn::timing::Format::raw64; }},
      {"reference_clock", "Internal", [](const Config& c) { return c.reference_clock == "internal"; }},
      {"reference_clock", "automatic", [](const Config& c) { return c.reference_clock == "auto"; }},
      {"tdl_active_mask", "0x7",
       [](const Config& c) { return c.tdl_active_masks == std::array<uint8_t, 4>{7, 7, 7, 7}; }},
      {"tdl_active_masks", "0", [](const Config& c) { return c.tdl_active_masks == std::array<uint8_t, 4>{1, 1, 1, 1}; }},
      {"tdl_active_masks", "0x1f, 3 ,0,0x10",
       [](const Config& c) { return c.tdl_active_masks == std::array<uint8_t, 4>{31, 3, 1, 16}; }},
      {"output_root", "Some/Dir", [](const Config& c) { return c.output_root == fs::path("Some/Dir"); }},
      {"control_port", "", [](const Config& c) { return c.control_port.empty(); }},  // the first instrument
      {"min_expected_percent", "100", [](const Config& c) { return c.min_expected_percent == 100.0; }},
      {"capture-s", "5", [](const Config& c) { return c.capture_s == 1.0; }},  // not a key of this program
  };
  for (const Case& k : cases) {
    // A fresh Config for each row keeps rows independent. The rows with an empty or unknown key
    // depend on it: they expect capture_s still at its default of 1.0.
    Config c;
    isx::apply_config_line(c, k.key, k.value);
    EXPECT_TRUE(k.holds(c)) << k.key << "=" << k.value;
  }
}

// Every key with trailing text, out of range, empty and (for choices) an
// unknown word: refused with what the key takes, the setting unchanged.
TEST(InternalStreamConfig, BadValuesFailWithTheirTexts) {
  // The reason in the text depends on how far the value got. "0.5ms" is no number at all, "1.5e0"
  // is a number but not a whole one, "1e9" is a number beyond the limit, and 24 lies in 1..32768
  // but is no power of two. Hexadecimal is taken for packed_quantum_ps (0x10008 is 65544, so out
  // of range) but not for range_ps, where "0x10" is no number. An oversized input such as
  // 99999999999 must be reported as out of range, not wrapped into a valid one.
  const struct {
    const char* key;
    const char* value;
    const char* text;
  } cases[] = {
      {"capture_s", "abc", "not a number (expected a number above 0 and at most 3600)"},
      {"capture_s", "0.5ms", "not a number (expected a number above 0 and at most 3600)"},
      {"capture_s", "2s", "not a number (expected a number above 0 and at most 3600)"},
      {"capture_s", "0", "out of range (expected a number above 0 and at most 3600)"},
      {"capture_s", "-1", "out of range (expected a number above 0 and at most 3600)"},
      {"capture_s", "1e9", "out of range (expected a number above 0 and at most 3600)"},
      {"capture_s", "", "no value (expected a number above 0 and at most 3600)"},
      {"cal_freq_hz", "3.5MHz", "not a number (expected a number above 0 and at most 30978260.87)"},
      {"cal_freq_hz", "4e7", "out of range (expected a number above 0 and at most 30978260.87)"},
      {"channel_a", "99999999999", "out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {"channel_b", "4", "out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {"channel_b", "1st", "not a number (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
      {"channel_mask", "x", "not a number (expected a whole number from 0 to 15)"},
      {"channel_mask", "0x1C", "out of range (expected a whole number from 0 to 15)"},
      {"tdl_index", "5", "out of range (expected a whole number from 0 to 4)"},
      {"packed_bits", "272", "out of range (expected a whole number from 8 to 24)"},
      {"packed_bits", "7", "out of range (expected a whole number from 8 to 24)"},
      {"packed_quantum_ps", "0x10008", "out of range (expected a whole number from 1 to 32768)"},
      {"packed_quantum_ps", "24", "not a power of two (expected a power of two from 1 to 32768 (ps))"},
      {"range_ps", "0x10", "not a number (expected a whole number from 1 to 1000000000000)"},
      {"range_ps", "1.5e0", "not a whole number (expected a whole number from 1 to 1000000000000)"},
      {"bin_ps", "-", "not a number (expected a whole number from 1 to 1000000000000)"},
      {"bin_ps", "0", "out of range (expected a whole number from 1 to 1000000000000)"},
      {"offset", "160ps", "not a number (expected auto or a whole number from -1000000000000 to 1000000000000 (ps))"},
      {"max_tags", "many", "not a number (expected a whole number from 0 to 1000000000)"},
      {"max_tags", "-1", "out of range (expected a whole number from 0 to 1000000000)"},
      {"chunk_bytes", "67108865", "out of range (expected a whole number from 0 to 67108864)"},
      {"queue_chunks", "4097", "out of range (expected a whole number from 0 to 4096)"},
      {"dnl_total_tags", "100000001", "out of range (expected a whole number from 0 to 100000000)"},
      {"dnl_freq_steps", "0", "out of range (expected a whole number from 1 to 100000)"},
      {"dnl_base_freq_hz", "0", "out of range (expected a number above 0 and at most 30978260.87)"},
      {"min_expected_percent", "101", "out of range (expected a number from 0 to 100)"},
      {"transport", "ubs", "unknown choice (expected one of usb, uart)"},
      {"transport", "ASYNC", "usb_async streaming is no longer supported (expected usb or uart)"},
      {"transport", "usb_async", "usb_async streaming is no longer supported (expected usb or uart)"},
      {"format", "packd", "unknown choice (expected one of raw64, delta32, packed_delta)"},
      {"format", "packed-delta", "unknown choice (expected one of raw64, delta32, packed_delta)"},
      {"format", "", "no value (expected one of raw64, delta32, packed_delta)"},
      {"reference_clock", "extrenal", "unknown choice (expected one of none, internal, external, auto, automatic)"},
      {"reference_clock", "", "no value (expected one of none, internal, external, auto, automatic)"},
      {"tdl_active_masks", "0x27", "out of range (expected a whole number from 0 to 31)"},
      {"tdl_active_masks", "1,2,3", "not four masks (expected one mask, or four separated by commas)"},
      {"tdl_active_masks", "1,2,3,4,5", "not four masks (expected one mask, or four separated by commas)"},
      {"tdl_active_masks", "7,", "not four masks (expected one mask, or four separated by commas)"},
      {"output_root", "", "no value (expected a folder)"},
  };
  for (const auto& k : cases) {
    Config c;
    // Copied before the call, so the comparison below is against the defaults and needs no
    // literals.
    const Config before = c;
    // The row's key and value go into the failure message because many rows share the same
    // expected text.
    EXPECT_EQ(error_text([&] { isx::apply_config_line(c, k.key, k.value); }), k.text) << k.key << "=" << k.value;
    // These three fields stand for a numeric, an enum and a string setting; a refusal that had
    // already stored its value in one of them would show here.
    EXPECT_EQ(c.capture_s, before.capture_s);
    EXPECT_EQ(c.format, before.format);
    EXPECT_EQ(c.reference_clock, before.reference_clock);
  }
}

// Arguments use the same conversions as file lines, with leading dashes dropped from the key:
// "--ch_b=3" sets channel_b. "-h" has no equals sign and changes no setting here.
TEST(InternalStreamConfig, CommandLineOverridesLikeFileLines) {
  Args args{"prog", "CAPTURE_S=2", "--ch_b=3", "capture-s=5", "-h", "offset=12"};
  Config c;
  isx::apply_command_line(c, args.argc(), args.argv());
  // The later "capture-s=5" must not win. A hyphen inside a key is not read as an underscore, so
  // it names no setting and the value stays 2.
  EXPECT_EQ(c.capture_s, 2.0);
  EXPECT_EQ(c.channel_b, 3);
  // The default, as no argument names this key.
  EXPECT_EQ(c.cal_freq_hz, 3'500'000.0);
  EXPECT_EQ(c.offset, "12");
  // An empty value on the command line is refused, not skipped.
  Args empty{"prog", "cal_freq_hz="};
  EXPECT_THROW(isx::apply_command_line(c, empty.argc(), empty.argv()), qarn::verify::SettingRefused);
}

// The fields are written directly, past the per-key ranges of apply_config_line, so validate has
// to catch values such as -1 or NaN by itself. It also checks rules that span several settings,
// which no single key could.
TEST(InternalStreamConfig, CheckRefusesWhatCannotRun) {
  const std::string channels = "channels must be distinct and in 0..3";
  const std::string positive = "capture_s, range_ps, bin_ps, dnl_freq_steps, and dnl_base_freq_hz must be positive";
  const std::string frequency = "cal_freq_hz must be finite and above 0";
  const std::string finite = "capture_s and dnl_base_freq_hz must be finite";
  const std::string in_mask = "channel_a and channel_b must both be in channel_mask";
  // Infinity and NaN take different paths. Infinity is above 0, passes the positive check and is
  // stopped by the finite one; NaN compares false with everything, so for capture_s it is expected
  // to fail the positive check already.
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<void(Config&)> change;
    std::string message;  // empty: accepted
  };
  // Two limits are met exactly and then passed by one step. Bins are 2 x range / bin + 1:
  // 4,000,000 / 8 is 500,000 on each side plus the centre, 1,000,001; 8 ps more adds a bin on both
  // sides, 1,000,003. Buffers are chunk_bytes x (queue_chunks + 2): 8 MiB x 128 is exactly 1 GiB,
  // and 8 MiB x 129 is over. The mask 0x05 is refused with the default pair but accepted once
  // channel_b is 2.
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.channel_a = c.channel_b = 2; }, channels},
      {[](Config& c) { c.channel_b = 4; }, channels},
      {[](Config& c) { c.channel_a = -1; }, channels},
      {[](Config& c) { c.channel_a = 3, c.channel_b = 0; }, ""},  // the larger input may come first
      {[](Config& c) { c.capture_s = 0; }, positive},
      {[](Config& c) { c.capture_s = nan; }, positive},
      {[](Config& c) { c.range_ps = 0; }, positive},
      {[](Config& c) { c.bin_ps = -8; }, positive},
      {[](Config& c) { c.dnl_freq_steps = 0; }, positive},
      {[](Config& c) { c.dnl_base_freq_hz = 0; }, positive},
      {[](Config& c) { c.cal_freq_hz = 0; }, frequency},
      {[](Config& c) { c.cal_freq_hz = -5; }, frequency},
      {[](Config& c) { c.cal_freq_hz = inf; }, frequency},
      {[](Config& c) { c.cal_freq_hz = nan; }, frequency},
      {[](Config& c) { c.cal_freq_hz = 1e-3; }, ""},
      {[](Config& c) { c.capture_s = inf; }, finite},
      {[](Config& c) { c.dnl_base_freq_hz = inf; }, finite},
      {[](Config& c) { c.min_expected_percent = 0; }, ""},
      {[](Config& c) { c.min_expected_percent = -1; }, "min_expected_percent must be finite and not below 0"},
      {[](Config& c) { c.min_expected_percent = nan; }, "min_expected_percent must be finite and not below 0"},
      {[](Config& c) { c.channel_mask = 0x05; }, in_mask},
      {[](Config& c) { c.channel_mask = 0x05, c.channel_b = 2; }, ""},
      {[](Config& c) { c.channel_mask = 0x02; }, in_mask},
      {[](Config& c) { c.range_ps = 4'000'000, c.bin_ps = 8; }, ""},  // 1,000,001 bins
      {[](Config& c) { c.range_ps = 4'000'008, c.bin_ps = 8; }, "range_ps and bin_ps give 1000003 bins; at most 1000001 are allowed"},
      {[](Config& c) { c.chunk_bytes = 8 << 20, c.queue_chunks = 126; }, ""},  // 1 GiB
      {[](Config& c) { c.chunk_bytes = 8 << 20, c.queue_chunks = 127; },
       "chunk_bytes x (queue_chunks + 2) must be at most 1073741824 bytes"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each row changes a default Config, so the first row, which changes nothing, proves that the
    // defaults themselves are accepted.
    Config c;
    cases[i].change(c);
    // validate returns no value when it accepts; value_or turns that into the empty message of the
    // accepted rows. The index names the row, since a lambda cannot be printed.
    EXPECT_EQ(isx::validate(c).value_or(""), cases[i].message) << "case " << i;
  }
  // A mask of 0 stands for all four inputs, while any other mask here passes through as it is.
  // Code that counts or pairs inputs from the mask needs this step first, or 0 would mean no
  // inputs.
  EXPECT_EQ(isx::effective_channel_mask(0), 0x0F);
  EXPECT_EQ(isx::effective_channel_mask(0x05), 0x05);
}

// ----------------------------------------------------------- linearity

TEST(InternalStreamLinearity, CodeHistogramTable) {
  // Expected figures for one list of codes; low and high are -1 and range is false when no code
  // lies below 8192.
  struct Case {
    std::vector<uint16_t> codes;
    int32_t low, high;
    uint64_t used;
    double ideal, rms, max_abs;
    bool range;
  };
  // For 100, 101, 101, 103 the range is four codes wide and holds four samples, so the ideal count
  // is 1. The counts 1, 2, 0, 1 deviate by 0, 1, -1, 0, which gives an rms of sqrt(2/4) and a
  // maximum of 1. In the last row 8192 is left out, and two samples spread over 8192 codes give an
  // ideal of 1/4096: both used codes deviate by 4095 and the 8190 unused ones by -1.
  const Case cases[] = {
      {{}, -1, -1, 0, 0, 0, 0, false},
      {{8192, 9000, 65535}, -1, -1, 0, 0, 0, 0, false},  // counted as samples, no range
      {{100, 101, 101, 103}, 100, 103, 3, 1.0, std::sqrt(0.5), 1.0, true},
      {{5, 5, 5}, 5, 5, 1, 3.0, 0, 0, true},
      {{8191, 0, 8192}, 0, 8191, 2, 2.0 / 8192, std::sqrt((2 * 4095.0 * 4095.0 + 8190.0) / 8192), 4095.0, true},
  };
  for (const Case& k : cases) {
    const isx::DnlChannelResult r = isx::code_linearity(k.codes);
    SCOPED_TRACE(testing::PrintToString(k.codes));
    // Counts every code given, also those of 8192 and above that the other figures leave out.
    EXPECT_EQ(r.sample_count, k.codes.size());
    EXPECT_EQ(r.low_code, k.low);
    EXPECT_EQ(r.high_code, k.high);
    EXPECT_EQ(r.used_codes, k.used);
    EXPECT_DOUBLE_EQ(r.ideal_count, k.ideal);
    // The tolerance is relative above 1 and absolute below, because the rms runs from 0 to about
    // 64 in this table.
    EXPECT_NEAR(r.rms_dnl, k.rms, 1e-9 * std::max(1.0, k.rms));
    EXPECT_DOUBLE_EQ(r.max_abs_dnl, k.max_abs);
    EXPECT_EQ(r.has_range, k.range);
  }
}

// The calibration statistics and the captured codes are separate inputs: the former are carried
// into the result per input, the latter go through the code histogram. Input 3 has statistics but
// no codes, and input 1 has a code but no range.
TEST(InternalStreamLinearity, SummaryOverInputsWithARange) {
  qarn::timing::FineCalibrationStats stats{};
  stats.calibrated = {true, false, true, false};
  stats.codes_populated = {3, 0, 1, 9};
  stats.residual_rms_ps = {1.5, 0, 2.5, 0};
  qarn::timing::FineCalibrationCapture capture;
  capture.fine[0] = {100, 101, 101, 103};  // rms sqrt(1/2), max 1
  capture.fine[1] = {9000};                // no range
  capture.fine[2] = {7, 7};                // rms 0, max 0
  Config config;
  const isx::DnlResult d = isx::linearity(stats, capture, config);
  EXPECT_DOUBLE_EQ(d.worst_max_abs_dnl, 1.0);
  // The mean is taken over the two inputs that have a range: (sqrt(0.5) + 0) / 2. Dividing by four
  // would let inputs without data pull the figure down.
  EXPECT_DOUBLE_EQ(d.mean_rms_dnl, std::sqrt(0.5) / 2);
  EXPECT_EQ(d.channels[1].sample_count, 1u);
  EXPECT_EQ(d.channels[1].low_code, -1);
  EXPECT_TRUE(d.channels[2].calibrated);
  // Carried over although input 3 is not calibrated and has no captured codes.
  EXPECT_EQ(d.channels[3].codes_populated, 9u);
  EXPECT_EQ(d.channels[2].residual_rms_ps, 2.5);
  // The requested total comes from the settings, not from the number of codes found in the
  // capture.
  EXPECT_EQ(d.total_tags_requested, config.dnl_total_tags);
  EXPECT_EQ(d.freq_steps, config.dnl_freq_steps);
}

// ------------------------------------------------------------ read-back

using InternalStreamReadBack = WorkDirTest;

TEST_F(InternalStreamReadBack, ReadsAllTagsOrExactlyMaxTags) {
  // raw64 "ps" words: 70,000 tags over inputs 0..3 in turn, 1 ns apart.
  constexpr uint64_t kTags = 70000;
  std::vector<uint8_t> payload;
  for (uint64_t k = 0; k < kTags; ++k) {
    // The input goes in from bit 61 up and the time in ps below it. The last time, 70,000,000, is
    // far from reaching bit 61, so the two fields cannot overlap.
    const uint64_t word = ((k % 4) << 61) | (1000 * (k + 1));
    // Most significant byte first, so the order in the file does not depend on the host.
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(word >> shift));
  }
  qarn::timing::StreamFileHeader header;
  header.format = qarn::timing::Format::raw64;
  const fs::path file = work() / "tags.qntime";
  {
    // The writer is closed and gone before a reader opens the same file, so the readers see the
    // finished file.
    qarn::timing::StreamFileWriter writer;
    writer.open(file.string(), header);
    writer.write(payload.data(), payload.size());
    writer.close();
  }
  // 0 reads everything; 65,537 needs a second request of exactly one tag.
  for (const uint64_t max_tags : {uint64_t{0}, uint64_t{65537}, uint64_t{100000}}) {
    // A new reader for each limit, so that every pass begins at the first tag.
    qarn::timing::StreamFileReader reader;
    reader.open(file.string());
    const isx::ReadBack data = isx::read_back(reader, max_tags);
    // A limit above the file's content is no error: 100,000 still gives the 70,000 tags there are.
    const uint64_t expected = max_tags == 0 ? kTags : std::min(max_tags, kTags);
    EXPECT_EQ(data.decoded, expected) << max_tags;
    EXPECT_EQ(data.counts[0] + data.counts[1] + data.counts[2] + data.counts[3], expected);
    EXPECT_EQ(data.times[1].size(), data.counts[1]);
    // Stops the test here if input 3 has no tags, as front() on an empty vector is undefined.
    ASSERT_FALSE(data.times[3].empty());
    // The first tag of input 3 is k = 3, at 1000 x (3 + 1) ps.
    EXPECT_EQ(data.times[3].front(), 4000);
  }
}

// ---------------------------------------------------------- correlation

TEST(InternalStreamCorrelation, AutomaticOffsetIsTheUpperMedianNearestLag) {
  // The lags are 10, 20, 30 and 40. With an even number the upper of the two middle ones is taken,
  // 30, not their mean of 25, so the offset is a lag that was really measured.
  EXPECT_EQ(isx::auto_offset_ps({0, 1000, 2000, 3000}, {10, 1020, 2030, 3040}), 30);
  EXPECT_EQ(isx::auto_offset_ps({100}, {90, 110}), 10);  // a tie takes the later tag
  // Without tags on either side there is no lag to take, and the offset falls back to 0.
  EXPECT_EQ(isx::auto_offset_ps({}, {1, 2}), 0);
  EXPECT_EQ(isx::auto_offset_ps({1, 2}, {}), 0);
  // 10,000 tags of a give a step of 2: only the even tags' lags are sampled
  // (a step of 1 would give the odd tags' 900 as the upper median).
  std::vector<int64_t> a, b;
  // Tags lie 100,000 ps apart, far more than the shifts of 500 and 900, so the nearest partner of
  // each tag is the one with the same k.
  for (int64_t k = 0; k < 10000; ++k) {
    a.push_back(k * 100000);
    b.push_back(k * 100000 + (k % 2 == 0 ? 500 : 900));
  }
  EXPECT_EQ(isx::auto_offset_ps(a, b), 500);
}

// Input n fires 100 x n ps after a common 1 us grid, so the lag from input a to input b is 100 x
// (b - a) ps. The 5000 ps range is much shorter than the grid, so each tag meets only its partner
// of the same period and a pair totals 1000.
TEST(InternalStreamCorrelation, MainPairAndPairsOfTheMask) {
  isx::ReadBack data;
  for (int64_t k = 0; k < 1000; ++k)
    for (size_t input = 0; input < 4; ++input) data.times[input].push_back(k * 1'000'000 + 100 * int64_t(input));
  for (size_t input = 0; input < 4; ++input) data.counts[input] = 1000;

  // A given offset is used as it is, even when it does not centre the peak.
  const isx::PairXcorrResult fixed = isx::correlate_pair(data, 0, 2, 5000, 8, 120);
  EXPECT_EQ(fixed.offset_ps, 120);
  const isx::Moments fm = isx::moments(fixed.histogram);
  EXPECT_EQ(fm.total, 1000);
  EXPECT_EQ(fm.peak_ps, 80);  // lag 200 - 120
  // With no offset given, correlate_pair finds it from the tags. The order of the inputs sets the
  // sign: from input 3 to input 1 the lag is 100 - 300 = -200, and taking it off puts the peak at
  // 0.
  const isx::PairXcorrResult automatic = isx::correlate_pair(data, 3, 1, 5000, 8, std::nullopt);
  EXPECT_EQ(automatic.offset_ps, -200);
  EXPECT_EQ(isx::moments(automatic.histogram).peak_ps, 0);

  // 0x0D has bits 0, 2 and 3 set, which gives three pairs, each with the lower input first and
  // ordered by first and then second input.
  const auto pairs = isx::correlate_pairs(data, 0x0D, 5000, 8);
  // Has to be fatal, because the lines below index the three pairs.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(std::make_pair(pairs[0].channel_a, pairs[0].channel_b), std::make_pair(0, 2));
  EXPECT_EQ(std::make_pair(pairs[1].channel_a, pairs[1].channel_b), std::make_pair(0, 3));
  EXPECT_EQ(std::make_pair(pairs[2].channel_a, pairs[2].channel_b), std::make_pair(2, 3));
  // Each pair gets its own automatic offset; from input 0 to input 3 that is 300 ps.
  EXPECT_EQ(pairs[1].offset_ps, 300);
  // A single input has no partner, so the list is empty rather than holding an input paired with
  // itself.
  EXPECT_TRUE(isx::correlate_pairs(data, 0x01, 5000, 8).empty());
  // With no pairs the summary is plain zeros. The smallest peak count in particular must not show
  // the starting value of a search for a minimum.
  const isx::PairwiseSummary none = isx::summarise_pairs({});
  EXPECT_EQ(none.pair_count, 0u);
  EXPECT_EQ(none.max_fwhm_ps, 0.0);
  EXPECT_EQ(none.min_peak_count, 0);
}

TEST(InternalStreamCorrelation, MomentsAndPairwiseSummary) {
  // Two equal counts at -10 and 10: the mean is 0 and sigma is sqrt((100 + 100) / 2) = 10,
  // dividing by the total and not by the total less one, which would give about 14.1. The peak is
  // a tie, and the first bin wins.
  qarn::timing::XcorrHistogram two{{-10, 10}, {1, 1}};
  const isx::Moments m = isx::moments(two);
  EXPECT_EQ(m.total, 2);
  EXPECT_EQ(m.peak_count, 1);
  EXPECT_EQ(m.peak_ps, -10);
  EXPECT_DOUBLE_EQ(m.mean_ps, 0.0);
  EXPECT_DOUBLE_EQ(m.sigma_ps, 10.0);
  EXPECT_DOUBLE_EQ(m.fwhm_ps, 23.54820045);  // 2.354820045 sigma, not 2.355
  // A total of 0 must give zeros; dividing by it would put NaN into the reports.
  const isx::Moments empty = isx::moments({{-8, 0, 8}, {0, 0, 0}});
  EXPECT_EQ(empty.mean_ps, 0.0);
  EXPECT_EQ(empty.sigma_ps, 0.0);

  // The worst figures are a maximum and a minimum. The wide pair has sigma 20 and a peak of 5, the
  // tall one sigma 0 and a peak of 9, so the summary must report 20 and 5.
  isx::PairXcorrResult wide{0, 1, 0, {{-20, 20}, {5, 5}}};
  isx::PairXcorrResult tall{0, 2, 0, {{0, 8}, {9, 0}}};
  const isx::PairwiseSummary s = isx::summarise_pairs({wide, tall});
  EXPECT_EQ(s.pair_count, 2u);
  EXPECT_DOUBLE_EQ(s.max_sigma_ps, 20.0);
  EXPECT_DOUBLE_EQ(s.max_fwhm_ps, 2.354820045 * 20.0);
  EXPECT_EQ(s.min_peak_count, 5);
}

TEST(InternalStreamCorrelation, ThroughputAndExpectedFigures) {
  // 1,000,000 bytes in 2 s are 0.5 MB/s. They hold 8,000,000 bits, divided by 19 bits a record:
  // the 16 passed in plus 3. The mask 0x05 has two inputs, so 1000 Hz gives 2000 tags a second and
  // 4000 in all; 7000 decoded tags are then 175 percent, which is not cut off at 100.
  const isx::Figures f = isx::figures(1'000'000, 7'000, 2.0, 16, 0x05, 1000.0);
  EXPECT_DOUBLE_EQ(f.payload_MBps, 0.5);
  EXPECT_DOUBLE_EQ(f.wire_records, 8e6 / 19);
  EXPECT_DOUBLE_EQ(f.wire_Mrecords_per_s, 8e6 / 19 / 2 / 1e6);
  EXPECT_DOUBLE_EQ(f.decoded_tags_per_s, 3500.0);
  EXPECT_DOUBLE_EQ(f.expected_tags_per_s, 2000.0);  // two inputs
  EXPECT_DOUBLE_EQ(f.expected_tags, 4000.0);
  EXPECT_DOUBLE_EQ(f.expected_percent, 175.0);
  // The whole-mask figure once the mask of 0 became all four inputs.
  EXPECT_DOUBLE_EQ(isx::figures(0, 4000, 1.0, 16, isx::effective_channel_mask(0), 1000.0).expected_percent, 100.0);
  // With a rate of 0 nothing is expected, and the percentage is 0 instead of a division by zero.
  EXPECT_EQ(isx::figures(0, 5, 1.0, 16, 0x0F, 0.0).expected_percent, 0.0);
  EXPECT_DOUBLE_EQ(isx::figures(0, 5, 0.0, 16, 0x01, 1.0).decoded_tags_per_s, 5.0);  // capture 0 counts as 1 s
}

// -------------------------------------------------------------- reports

using InternalStreamReports = WorkDirTest;

TEST_F(InternalStreamReports, JsonVariantsParseAndKeepTheirLayout) {
  Config config;
  config.channel_mask = 0x01 | 0x02;
  isx::RunResult run;
  // Holds a quote, a backslash and a tab, which JSON does not allow unescaped inside a string.
  run.stream_file = "/data/a \"b\"\\c\td.qntime";
  run.divider = 155;
  run.effective_hz = isx::kCalibrationSourceHz / 155;
  run.payload_bytes = 1000;
  run.data.decoded = 10;
  run.data.counts = {5, 5, 0, 0};
  // The only lag, 137 ps, equals the offset, so the single coincidence falls in the bin at 0.
  run.main = {0, 1, 137, qarn::timing::xcorr_histogram({0}, {137}, 5000, 8, 137)};

  // No pairs, no sweep: "pairs" holds one empty line, the JSON ends after
  // the pairwise block.
  const std::string plain = isx::json_report(config, run);
  EXPECT_NE(plain.find("  \"stream_file\":\"/data/a \\\"b\\\"\\\\c\\td.qntime\",\n"), std::string::npos) << plain;
  // Pins how the numbers are written: a whole value without decimals, a large one with an
  // exponent.
  EXPECT_NE(plain.find("  \"capture_s\":1,\n  \"cal_freq_hz\":3.5e+06,\n"), std::string::npos);
  EXPECT_NE(plain.find("  \"channel_counts\":{\"ch0\":5,\"ch1\":5,\"ch2\":0,\"ch3\":0},\n"), std::string::npos);
  EXPECT_NE(plain.find("    \"pairs\":{\n\n    },\n"), std::string::npos);
  EXPECT_NE(plain.find("      \"fwhm_ps\":0.000\n    }\n  },\n"), std::string::npos);
  // The end of the text is compared because without a sweep no comma may follow the pairwise
  // block; one there would make the JSON invalid.
  EXPECT_TRUE(plain.ends_with("      \"min_peak_count\":0\n    }\n  }\n}\n"));

  // One pair and a sweep with an input without codes below 8192.
  run.pairs = isx::correlate_pairs(run.data, 0x03, 5000, 8);
  isx::DnlResult dnl;
  // Input 0 has a range and input 3 has a sample but none, so the report has to write both forms
  // of the code limits.
  dnl.channels[0] = isx::code_linearity({100, 101});
  dnl.channels[3] = isx::code_linearity({9000});
  run.dnl = dnl;
  const std::string full = isx::json_report(config, run);
  EXPECT_NE(full.find("      \"ch0_ch1\":{\n        \"channel_a\":0,\n"), std::string::npos) << full;
  EXPECT_NE(full.find("          \"fwhm_ps\":0.000\n        }\n      }\n    },\n"), std::string::npos);
  // The -1 that marks a missing range inside the program becomes null in the report, so a reader
  // cannot take it for a code.
  EXPECT_NE(full.find("\"low_code\":null,\n        \"high_code\":null,\n"), std::string::npos);
  EXPECT_NE(full.find("        \"low_code\":100,\n"), std::string::npos);
  EXPECT_NE(full.find("\"calibrated\":false,\n"), std::string::npos);
  // The flag is internal: it decides between null and a number and is not written itself.
  EXPECT_EQ(full.find("has_range"), std::string::npos);
  // The searches above look at fragments only; a real parser shows that both texts are valid JSON
  // as a whole.
  EXPECT_TRUE(python_parses(work(), {plain, full})) << plain << full;
}

TEST(InternalStreamReportsText, SvgOfAnEmptyMainPairAndSummaryWithoutSweep) {
  isx::RunResult run;
  run.main = {0, 1, -5, qarn::timing::xcorr_histogram({}, {}, 5000, 8, -5)};
  // 5000 / 8 gives 625 bins on each side plus the centre one. Without tags the histogram still has
  // its bins, all at zero, and the drawing below relies on that.
  ASSERT_EQ(run.main.histogram.counts.size(), 1251u);
  const std::string svg = isx::svg_report(run.main);
  EXPECT_EQ(svg.find("fill=\"steelblue\""), std::string::npos);  // no bars
  EXPECT_NE(svg.find(">fresh API internal xcorr ch0 vs ch1  offset -5 ps, peak 0, RMS 0 ps</text>\n"),
            std::string::npos);
  EXPECT_NE(svg.find("<line x1=\"70\" y1=\"40\" x2=\"70\" y2=\"310\" stroke=\"crimson\" stroke-dasharray=\"4,3\"/>\n"),
            std::string::npos);  // maxc 1, peak at the first centre
  // The plot runs from x 70 to x 880, and its right end is labelled with the range.
  EXPECT_NE(svg.find("<text x=\"880\" y=\"328\" text-anchor=\"middle\">5000</text>\n"), std::string::npos);

  // Bars of one unit, each at its own X; the tallest reaches the top.
  run.main = {0, 1, 0, qarn::timing::xcorr_histogram({0, 0}, {0, 16}, 5000, 8, 0)};
  const std::string bars = isx::svg_report(run.main);
  EXPECT_NE(bars.find("<rect x=\"475\" y=\"40\" width=\"1\" height=\"270\" fill=\"steelblue\"/>\n"),
            std::string::npos) << bars;
  EXPECT_NE(bars.find("<rect x=\"476\" y=\"40\" width=\"1\" height=\"270\" fill=\"steelblue\"/>\n"),
            std::string::npos);

  Config config;
  const std::string summary = isx::summary_text(config, run, {"x.csv", "x.json", "x.svg"});
  // The pairwise lines are written even with no pairs, whereas the sweep's lines are left out
  // altogether when there was no sweep.
  EXPECT_NE(summary.find("pairwise_count=0\npairwise_worst_fwhm_ps=0.0\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("dnl_"), std::string::npos);
  // The summary file carries the check's verdict and its reason.
  EXPECT_NE(summary.find("\nverdict=fail\nreason=check failed: no tags were decoded from the capture\n"),
            std::string::npos)
      << summary;

  // A passing run says so, with no reason.
  config.capture_s = 1.0;
  // Two inputs at 1000 Hz for 1 s are expected to give 2000 tags, so the 2000 set below are 100
  // percent. The check also needs coincidences in the main pair, which its histogram supplies.
  config.channel_mask = 0x03;
  run.effective_hz = 1000;
  run.data.decoded = 2000;
  run.main = {0, 1, 0, qarn::timing::xcorr_histogram({0, 0}, {0, 16}, 5000, 8, 0)};
  const std::string passed = isx::summary_text(config, run, {"x.csv", "x.json", "x.svg"});
  EXPECT_NE(passed.find("\nverdict=pass\n"), std::string::npos) << passed;
  EXPECT_EQ(passed.find("reason="), std::string::npos) << passed;
}

TEST(InternalStreamReportsText, CheckFailsWithoutTagsTooFewTagsOrCoincidences) {
  // Four inputs at 1000 Hz for 1 s: 4000 tags expected.
  Config config;
  config.capture_s = 1.0;
  isx::RunResult run;
  run.effective_hz = 1000.0;
  run.main = {0, 1, 0, qarn::timing::xcorr_histogram({}, {}, 5000, 8, 0)};
  // The absence of tags is reported first, although the empty histogram would fail the coincidence
  // check as well.
  EXPECT_EQ(isx::check_failure(config, run).value_or(""), "check failed: no tags were decoded from the capture");
  // Exactly the expected number, so only the missing coincidences are left to fail.
  run.data.decoded = 4000;
  EXPECT_EQ(isx::check_failure(config, run).value_or(""), "check failed: no coincidences between ch0 and ch1");
  // A single count in any bin is enough, wherever it lies. It stays in place for the rows below,
  // so only the tag count decides them.
  run.main.histogram.counts[3] = 1;
  EXPECT_FALSE(isx::check_failure(config, run).has_value());

  // The lower bound on expected_percent (default 90): a capture that lost
  // data fails with its figures, one at the bound passes, the key moves it.
  struct Case {
    uint64_t decoded;
    const char* min_key;  // nullptr: the default
    bool fails;
  };
  // Against 4000 expected tags, 3600 is exactly 90 percent and passes. 3599 is 89.975, which would
  // print as 90.0 but still fails, so the comparison must use the unrounded figure. 4044 is 101.1
  // percent and passes, as there is no upper bound.
  for (const Case& c : {Case{2600, nullptr, true}, Case{3599, nullptr, true}, Case{3600, nullptr, false},
                        Case{4044, nullptr, false}, Case{2600, "60", false}, Case{3999, "100", true}}) {
    Config k;
    k.capture_s = 1.0;
    // Set through its key rather than the field, so the row also shows that the key reaches the
    // check.
    if (c.min_key) isx::apply_config_line(k, "min_expected_percent", c.min_key);
    run.data.decoded = c.decoded;
    const auto failure = isx::check_failure(k, run);
    EXPECT_EQ(failure.has_value(), c.fails) << c.decoded << " " << (c.min_key ? c.min_key : "default");
    // Of the two rows with 2600 tags, only the one with the default bound fails, so the text can
    // be given with its figures of 65.0 and 90.0.
    if (failure && c.decoded == 2600) {
      EXPECT_EQ(*failure, "check failed: decoded 2600 tags, expected_percent=65.0 is below "
                          "min_expected_percent=90.0 (tags were lost between the instrument and the file)");
    }
  }
}

// ------------------------------------------------- refusals before the device

using InternalStreamRun = WorkDirTest;

TEST_F(InternalStreamRun, RefusalsEndTheRunBeforeAnyInstrumentIsOpened) {
  const fs::path source_root = dir_ / "project" / "source" / "tree";
  const fs::path out_root = dir_ / "out";
  struct Case {
    std::vector<std::string> args;
    // A value that cannot be read as a number ends with 1. Values out of range, unknown choices, a
    // wrong number of masks and settings that contradict each other end with 64.
    int code;
    std::string err;  // start of standard error
  };
  // Rules across settings are followed by the settings involved, but only those that were given:
  // the mask row names two channels yet lists just channel_mask, as the channels kept their
  // defaults.
  const Case cases[] = {
      // A refusal keeps its text and is followed by the settings it names.
      {{"channel_a=2", "channel_b=2"}, 64,
       "channels must be distinct and in 0..3\n  channel_a=2 (command line)\n  channel_b=2 (command line)\n"},
      {{"channel_mask=0x05"}, 64,
       "channel_a and channel_b must both be in channel_mask\n  channel_mask=0x05 (command line)\n"},
      // A value refused as it is read names source, key, value and what the key takes.
      {{"cal_freq_hz=inf"}, 64,
       "command line: cal_freq_hz=inf: out of range (expected a number above 0 and at most 30978260.87)\n"},
      {{"offset=abc"}, 1,
       "command line: offset=abc: not a number (expected auto or a whole number from -1000000000000 to "
       "1000000000000 (ps))\n"},
      {{"capture_s=abc"}, 1, "command line: capture_s=abc: not a number (expected a number above 0 and at most 3600)\n"},
      {{"capture_s=0.5ms"}, 1,
       "command line: capture_s=0.5ms: not a number (expected a number above 0 and at most 3600)\n"},
      {{"capture_s=1e9"}, 64, "command line: capture_s=1e9: out of range (expected a number above 0 and at most 3600)\n"},
      {{"transport=ubs"}, 64, "command line: transport=ubs: unknown choice (expected one of usb, uart)\n"},
      {{"reference_clock=extrenal"}, 64,
       "command line: reference_clock=extrenal: unknown choice (expected one of none, internal, external, auto, "
       "automatic)\n"},
      {{"format=packd"}, 64,
       "command line: format=packd: unknown choice (expected one of raw64, delta32, packed_delta)\n"},
      {{"tdl_active_masks=1,2,3"}, 64,
       "command line: tdl_active_masks=1,2,3: not four masks (expected one mask, or four separated by commas)\n"},
  };
  for (const Case& k : cases) {
    // The first element takes the place of the program name. The output root points into the
    // test's own folder, so that anything a run left behind would be found there afterwards.
    std::vector<std::string> argv{"zr_verify_internal_stream_xcorr", "output_root=" + out_root.string()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    Args args(argv);
    std::ostringstream out, err;
    EXPECT_EQ(isx::run(args.argc(), args.argv(), source_root, out, err), k.code) << k.args[0];
    // Compares the whole of standard error, so a refusal may print nothing beyond its own text.
    EXPECT_EQ(err.str(), k.err);
    // The absence of a "Device:" line shows that the run ended before it reported an instrument.
    EXPECT_EQ(out.str().find("Device:"), std::string::npos);
  }
  // No refusal leaves a run folder behind (the output root itself may stay).
  EXPECT_EQ(entries(out_root), std::vector<std::string>{});

  // Help wins over a bad setting, even one placed before it: "capture_s=abc" alone ends with 1,
  // but here the exit code is 0. The request for help therefore has to be looked for before any
  // setting is applied.
  Args help{"zr_verify_internal_stream_xcorr", "capture_s=abc", "/?"};
  std::ostringstream out, err;
  EXPECT_EQ(isx::run(help.argc(), help.argv(), source_root, out, err), 0);
  EXPECT_EQ(out.str(), isx::kHelpText);
  std::istringstream lines{std::string(isx::kHelpText)};
  // Keeps each line of the help within an 80-column console.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // It lists what the program takes, not "no command-line arguments".
  for (const char* key : {"control_port=", "usb_serial=", "capture_s=", "cal_freq_hz=", "channel_a=", "channel_b=",
                          "channel_mask=", "transport=", "format=", "packed_bits=", "packed_quantum_ps=", "tdl_index=",
                          "range_ps=", "bin_ps=", "offset=", "max_tags=", "chunk_bytes=", "queue_chunks=",
                          "dnl_total_tags=", "dnl_freq_steps=", "dnl_base_freq_hz=", "reference_clock=",
                          "tdl_active_masks=", "min_expected_percent=", "output_root=", "Exit codes: 0"})
    EXPECT_NE(isx::kHelpText.find(key), std::string::npos) << key;
  EXPECT_EQ(isx::kHelpText.find("no command-line arguments"), std::string::npos);
}
