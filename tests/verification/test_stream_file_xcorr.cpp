// zr_verify_stream_file_xcorr: settings and input choice, the analysis on
// captures with known lags, the run's files and exit codes, and golden
// reports.
#include "verification_fixture.hpp"

#include <stream_file_xcorr/stream_file_xcorr.hpp>

#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>

using namespace verification_test;
namespace sfx = qarn::verify::stream_file_xcorr;
using qarn::sim::Event;
using qarn::timing::Format;
using qarn::timing::StreamFileHeader;
using qarn::timing::StreamFileReader;
using qarn::timing::StreamFileWriter;

namespace {

// What a call of run() in the fixture brings back: the exit code and the two output streams as
// text. The code starts at -1, which no test here expects, so a result that was never filled in
// cannot pass for 0, 1 or 64.
struct Result {
  int code = -1;
  std::string out, err;
};

// Splits with getline, so a final newline adds no empty last entry: "a\n" and "a" both give one
// line. The line counts and the uses of back() further down rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a missing comma, a changed indent or extra text at the end counts as
// absent, which a plain find() would let through.
bool has_line(const std::string& text, const std::string& line) {
  const auto all = lines_of(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Writes a capture holding `events` (in time order) in the given format.
void write_capture(const fs::path& path, const std::vector<Event>& events, Format format = Format::raw64,
                   uint8_t mask = 15) {
  // The header tells the reader how to decode the payload, so the format and tag format set here
  // must agree with the encoder chosen below; "ps" goes with encode_raw64_ps.
  StreamFileHeader header;
  header.format = format;
  header.mode = qarn::timing::Mode::external;
  header.channel_mask = mask;
  header.raw64_tag_format = "ps";
  std::vector<uint8_t> payload;
  switch (format) {
    case Format::raw64: payload = qarn::sim::encode_raw64_ps(events); break;
    case Format::delta32: payload = qarn::sim::encode_delta32(events); break;
    case Format::packed_delta: payload = qarn::sim::encode_packed_delta(events); break;
  }
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  StreamFileWriter writer;
  writer.open(path.string(), header);
  writer.write(payload.data(), payload.size());
  // Callers read the file back or set its modification time as soon as this returns, so all
  // writing has to be finished here.
  writer.close();
}

// `pairs` events on input a, each with a partner `lag_ps` later on input b;
// pairs 40 to 140 ns apart, all times whole 8 ps quanta.
std::vector<Event> lagged_pairs(uint8_t a, uint8_t b, int64_t lag_ps, size_t pairs, uint64_t seed = 1) {
  // The generator's sequence for a given seed is fixed by the C++ standard, and the plain modulo
  // below avoids the distributions, whose results differ between libraries. The same seed
  // therefore gives the same times everywhere.
  std::mt19937_64 rng(seed);
  std::vector<Event> out;
  int64_t t = 1'000'000;
  for (size_t i = 0; i < pairs; ++i) {
    // The gap is 8 × 5000 = 40000 ps at least and 8 × 17499 = 139992 ps at most. It must stay well
    // above the lags in use, so that the nearest event on the other input is the partner and not a
    // neighbouring pair.
    t += 8 * static_cast<int64_t>(5000 + rng() % 12500);
    out.push_back({a, t});
    // The start time is 125000 × 8 ps, so times on a are whole quanta; times on b are too when
    // lag_ps is a multiple of 8, such as 1232 = 154 × 8.
    out.push_back({b, t + lag_ps});
  }
  // A negative lag puts the partner before its event, so the pushed order is not yet time order.
  // The sort is stable, so with lag 0 the event on a stays ahead of its partner on b.
  std::stable_sort(out.begin(), out.end(), [](const Event& x, const Event& y) { return x.time_ps < y.time_ps; });
  return out;
}

// Fixture that calls the program in-process inside a temporary tree. The path helpers state where
// the program is expected to look and write; they create nothing themselves, so a test can also
// check that a folder is absent.
class StreamFileXcorr : public WorkDirTest {
 protected:
  // Lies two levels below "project", because the default reports are expected in project/logs,
  // outside the source tree.
  fs::path source_root() const { return dir_ / "project" / "source" / "tree"; }
  fs::path out_root() const { return dir_ / "project" / "logs" / "verification" / "stream_file_xcorr"; }
  fs::path bin() const { return dir_ / "bin"; }
  // make_synthetic_capture() is given no path, so this spells out the place where the tests expect
  // its file. SyntheticCaptureLayout checks that the two agree.
  fs::path synthetic() const {
    return work() / "QRV-X" / "logs" / "stream_file_verify" / "verification" / "synthetic_raw64_xcorr.qntime";
  }

  // Runs the program as if started as <dir>/bin/zr_verify_stream_file_xcorr.
  Result run(std::vector<std::string> args) {
    // The first argument stands for the program's own path; its folder, bin(), is the first place
    // searched for the ".ini" file. The vector is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), (bin() / "zr_verify_stream_file_xcorr").string());
    Args a(args);
    std::ostringstream out, err;
    Result r;
    // The program writes to the two string streams instead of the console, which lets the tests
    // compare its output byte for byte.
    r.code = sfx::run(a.argc(), a.argv(), source_root(), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Settings after the ".ini" search and the command line, as the run sees
  // them before it resolves paths.
  sfx::Config settings(std::vector<std::string> args, std::optional<fs::path>* read = nullptr) {
    args.insert(args.begin(), (bin() / "zr_verify_stream_file_xcorr").string());
    Args a(args);
    sfx::Config config;
    // The file must be loaded before the command line is applied, since the later step overwrites
    // the earlier. In the other order, range_ps=1 in the file would beat --range=100.
    const auto path = sfx::load_config(config, a.argv(), source_root());
    if (read) *read = path;
    sfx::apply_command_line(config, a.argc(), a.argv());
    return config;
  }

  // The value of "key=" in the summary printed by a run.
  static std::string value(const Result& r, const std::string& key) {
    // The match is anchored at the start of the line and includes the "=": for "ch0" the line
    // "ch0=50" gives "50". The first match wins.
    for (const std::string& line : lines_of(r.out))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    // A missing key gives a text that equals no expected value and names the key in the failure
    // message.
    return "<no " + key + ">";
  }
};

}  // namespace

// ------------------------------------------------------------- settings

TEST_F(StreamFileXcorr, HelpAnywhereWritesOnlyTheHelp) {
  // Input 9 is out of range and in.qntime does not exist, so exit code 0 with an empty error
  // stream shows that the help is printed before settings or input can be refused.
  write_text(work() / "zr_verify_stream_file_xcorr.ini", "channel_a=9\n");
  const Result r = run({"in.qntime", "2", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, sfx::kHelpText);
  EXPECT_EQ(r.err, "");
  // It lists what the program takes, and nothing it does not.
  for (const char* taken : {"--range", "--bin", "--offset", "--max-tags", "--out-prefix", "input_file=",
                            "output_prefix=", "channel_a=", "channel_b=", "range_ps=", "bin_ps=", "offset=",
                            "max_tags=", "Exit codes: 0", " 64 "})
    EXPECT_NE(sfx::kHelpText.find(taken), std::string::npos) << taken;
  EXPECT_EQ(sfx::kHelpText.find("Run with no command-line arguments"), std::string::npos);
  for (const std::string& line : lines_of(std::string(sfx::kHelpText))) EXPECT_LE(line.size(), 80u) << line;
  // The help run leaves the disk as it was: the working folder holds just the file written above,
  // and no log folder has been made.
  EXPECT_EQ(entries(work()), (std::vector<std::string>{"zr_verify_stream_file_xcorr.ini"}));
  EXPECT_FALSE(fs::exists(dir_ / "project"));
}

TEST_F(StreamFileXcorr, FileCommandLineAndFlagsInPrecedence) {
  const fs::path ini = work() / "zr_verify_stream_file_xcorr.ini";
  // Each row gives the text of the ".ini" file, the command line and the settings expected from
  // both. Offset is text because "auto" is a legal value beside numbers, and a null input means
  // that none was named.
  const struct {
    const char* name;
    std::string ini_text;
    std::vector<std::string> args;
    int32_t a, b;
    int64_t range, bin;
    std::string offset;
    uint64_t max_tags;
    std::optional<fs::path> input;
  } cases[] = {
      {"defaults", "", {}, 0, 1, 5000, 8, "auto", 0, std::nullopt},
      {"file keys and aliases", "CH_A = 2 # first\nch_b=3\nrange_ps=100\nbin_ps=4\nOFFSET = AUTO\nmax_tags=7\n"
       "source_file=x.qntime\nbogus=1\n", {}, 2, 3, 100, 4, "auto", 7, fs::path("x.qntime")},
      {"empty values change nothing", "offset=\nchannel_b=\n", {}, 0, 1, 5000, 8, "auto", 0, std::nullopt},
      {"positional values", "channel_a=3\n", {"file.qntime", "2", "3"}, 2, 3, 5000, 8, "auto", 0,
       fs::path("file.qntime")},
      {"flag with its value apart", "", {"--range", "2000", "file.qntime"}, 0, 1, 2000, 8, "auto", 0,
       fs::path("file.qntime")},
      {"unknown flag swallows the next", "", {"--verbose", "file.qntime"}, 0, 1, 5000, 8, "auto", 0, std::nullopt},
      {"first flag wins", "range_ps=1\n", {"--range=100", "--range=200"}, 0, 1, 100, 8, "auto", 0, std::nullopt},
      {"flags over the file", "bin_ps=4\noffset=12\nmax_tags=1\n", {"--bin=2", "--offset=-40", "--max-tags", "5"},
       0, 1, 5000, 2, "-40", 5, std::nullopt},
      {"offset lower-cased", "", {"--offset=AUTO"}, 0, 1, 5000, 8, "auto", 0, std::nullopt},
      {"key=value is an input name", "", {"range_ps=100"}, 0, 1, 5000, 8, "auto", 0, fs::path("range_ps=100")},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each row, so no row inherits keys from the one before. The
    // "defaults" row reads an empty file, not a missing one.
    write_text(ini, c.ini_text);
    // In the "positional values" row, for example, the file sets channel_a=3, but the second plain
    // argument makes it 2. In the "unknown flag" row, --verbose takes file.qntime as its value, so
    // no input is left.
    const sfx::Config got = settings(c.args);
    EXPECT_EQ(got.channel_a, c.a) << c.name;
    EXPECT_EQ(got.channel_b, c.b) << c.name;
    EXPECT_EQ(got.range_ps, c.range) << c.name;
    EXPECT_EQ(got.bin_ps, c.bin) << c.name;
    EXPECT_EQ(got.offset, c.offset) << c.name;
    EXPECT_EQ(got.max_tags, c.max_tags) << c.name;
    EXPECT_EQ(got.input_file, c.input) << c.name;
  }
}

// Files are added from the lowest priority to the highest and none is removed, so each step proves
// that the new place outranks those already filled. The values 3, 2 and 1 tell which file was
// read; adding them in the opposite order would show nothing.
TEST_F(StreamFileXcorr, IniSearchOrder) {
  const std::string name = "zr_verify_stream_file_xcorr.ini";
  std::optional<fs::path> read;
  EXPECT_EQ(settings({}, &read).channel_a, 0);
  EXPECT_EQ(read, std::nullopt);

  write_text(source_root() / "verification" / name, "channel_a=3\n");
  EXPECT_EQ(settings({}, &read).channel_a, 3);
  EXPECT_EQ(read, source_root() / "verification" / name);

  write_text(work() / name, "channel_a=2\n");
  EXPECT_EQ(settings({}, &read).channel_a, 2);
  EXPECT_EQ(read, work() / name);

  write_text(bin() / name, "channel_a=1\n");
  EXPECT_EQ(settings({}, &read).channel_a, 1);
  EXPECT_EQ(read, bin() / name);
}

TEST_F(StreamFileXcorr, RelativePathsAreTakenFromTheIniFolder) {
  // The ".ini" file lies in bin(), so the relative prefix here and the relative input on the
  // command line must both resolve against bin(), not the working folder.
  write_text(bin() / "zr_verify_stream_file_xcorr.ini", "output_prefix=reports/x\n");
  sfx::make_synthetic_capture();
  fs::create_directories(bin() / "captures");
  fs::copy_file(synthetic(), bin() / "captures" / "c.qntime");
  const Result r = run({"captures/c.qntime"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "Config: " + (bin() / "zr_verify_stream_file_xcorr.ini").string()));
  EXPECT_TRUE(has_line(r.out, "Input:  " + (bin() / "captures" / "c.qntime").string()));
  EXPECT_TRUE(has_line(r.out, "Output: " + (bin() / "reports" / "x").string() + ".[csv|json|svg]"));
  EXPECT_TRUE(fs::exists(bin() / "reports" / "x.csv"));
}

// The exit code and the messages of settings that cannot be run; none of
// them leaves a run folder.
TEST_F(StreamFileXcorr, RefusedSettingsCreateNoRunFolder) {
  // The input is a valid capture, so the rows that use it can be refused only because of their
  // settings.
  sfx::make_synthetic_capture();
  const std::string input = synthetic().string();
  write_text(work() / "not_a_capture.qntime", "plain text");
  write_text(work() / "empty.qntime", "");
  // Code 64 goes with values that are understood but not allowed: out of range, conflicting,
  // missing or one too many. Code 1 goes with text that is no whole number and with files that
  // cannot be read. The bin count in the messages is 2 × (range / bin) + 1, so range 500001 with
  // bin 1 gives 1000003.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      // A refusal is followed by the settings it names and where they came from.
      {{input, "1", "1"}, 64,
       "channels must be distinct and in 0..3\n  channel_a=1 (command line (value 2))\n"
       "  channel_b=1 (command line (value 3))\n"},
      // A value out of its key's range names key, value, source and range.
      {{input, "0", "4"}, 64, "command line (value 3): channel_b=4: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))\n"},
      {{input, "-1", "0"}, 64,
       "command line (value 2): channel_a=-1: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))\n"},
      {{input, "--bin=0"}, 64,
       "command line (--bin): bin_ps=0: out of range (expected a whole number from 1 to 1000000000000)\n"},
      {{input, "--range=-5"}, 64,
       "command line (--range): range_ps=-5: out of range (expected a whole number from 1 to 1000000000000)\n"},
      // An exponent form is the whole number it writes, as for every key.
      {{input, "--range=1e12", "--bin", "1"}, 64,
       "range_ps and bin_ps give 2000000000001 bins; at most 1000001 are allowed\n"
       "  bin_ps=1 (command line (--bin))\n  range_ps=1e12 (command line (--range))\n"},
      {{input, "--range=1.5e0"}, 1,
       "command line (--range): range_ps=1.5e0: not a whole number (expected a whole number from 1 to 1000000000000)\n"},
      // A fourth plain value is no setting.
      {{input, "2", "3", "4"}, 64,
       "command line (value 4): 4: not a setting (expected at most the capture's path, channel_a and channel_b; "
       "--help lists the flags)\n"},
      {{input, "--range=1000000000001", "--bin=1000000000"}, 64,
       "command line (--range): range_ps=1000000000001: out of range (expected a whole number from 1 to "
       "1000000000000)\n"},
      {{input, "--bin=0.5ps"}, 1,
       "command line (--bin): bin_ps=0.5ps: not a number (expected a whole number from 1 to 1000000000000)\n"},
      {{input, "--range=500001", "--bin=1"}, 64,
       "range_ps and bin_ps give 1000003 bins; at most 1000001 are allowed\n"
       "  bin_ps=1 (command line (--bin))\n  range_ps=500001 (command line (--range))\n"},
      {{input, "--offset=1000000000001"}, 64,
       "command line (--offset): offset=1000000000001: out of range (expected auto or a whole number from "
       "-1000000000000 to 1000000000000 (ps))\n"},
      {{input, "--offset", "160ps"}, 1,
       "command line (--offset): offset=160ps: not a number (expected auto or a whole number from "
       "-1000000000000 to 1000000000000 (ps))\n"},
      {{input, "--offset=abc"}, 1,
       "command line (--offset): offset=abc: not a number (expected auto or a whole number from -1000000000000 "
       "to 1000000000000 (ps))\n"},
      {{input, "x"}, 1, "command line (value 2): channel_a=x: not a number (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))\n"},
      {{input, "--max-tags=many"}, 1,
       "command line (--max-tags): max_tags=many: not a number (expected a whole number from 0 to 1000000000)\n"},
      {{input, "--max-tags", "-1"}, 64,
       "command line (--max-tags): max_tags=-1: out of range (expected a whole number from 0 to 1000000000)\n"},
      {{input, "--out-prefix="}, 64,
       "command line (--out-prefix): output_prefix=: no value (expected a path prefix for the reports)\n"},
      {{(work() / "missing.qntime").string()}, 1,
       "StreamFileReader: cannot open " + (work() / "missing.qntime").string() + " (No such file or directory)\n"},
      {{"not_a_capture.qntime"}, 1,
       "StreamFileReader: not a Qarn timing stream file: " + (work() / "not_a_capture.qntime").string() + "\n"},
      {{"empty.qntime"}, 1, "StreamFileReader: empty file " + (work() / "empty.qntime").string() + "\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    // A run that goes ahead announces its report path on a line starting with "Output: ", so its
    // absence shows that the refusal came earlier.
    EXPECT_EQ(r.out.find("Output: "), std::string::npos) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(out_root()));

  // The range limit itself is accepted.
  EXPECT_EQ(sfx::validate([] {
              sfx::Config c;
              // 2 × 500000 + 1 is 1000001 bins, exactly the maximum; one picosecond more is the
              // refused row above. A null result from validate means accepted.
              c.range_ps = 500000;
              c.bin_ps = 1;
              return c;
            }()),
            std::nullopt);
}

TEST_F(StreamFileXcorr, DefaultOutputPrefix) {
  // The name is the input's stem with each byte other than a letter, digit, "-" or "_" turned into
  // "_", then "_xcorr_chA_chB". The two UTF-8 bytes of the accented letter and the dot after it
  // give three underscores in "caf___x". A path without a file name uses "stream_file" as its
  // stem.
  const struct {
    fs::path input;
    int32_t a, b;
    std::string name;
  } cases[] = {
      {"/data/run 1.qntime", 0, 1, "run_1_xcorr_ch0_ch1"},
      {"/data/", 2, 3, "stream_file_xcorr_ch2_ch3"},
      {"/data/.qntime", 0, 1, "_qntime_xcorr_ch0_ch1"},
      {"/data/..", 0, 1, "___xcorr_ch0_ch1"},
      {"/data/caf\xC3\xA9.x.qntime", 3, 0, "caf___x_xcorr_ch3_ch0"},
      {"rel/a-b_C.qntime", 1, 2, "a-b_C_xcorr_ch1_ch2"},
  };
  for (const auto& c : cases) {
    const fs::path prefix = sfx::default_output_prefix(c.input, c.a, c.b, source_root());
    EXPECT_EQ(prefix.filename().string(), c.name) << c.input;
    // The prefix is output root / run folder / name, so the output root is two parents up.
    EXPECT_EQ(prefix.parent_path().parent_path(), out_root()) << c.input;
    // Choosing the prefix also creates the run folder, so the function must not be called for
    // settings that may still be refused.
    EXPECT_TRUE(fs::is_directory(prefix.parent_path())) << c.input;
  }
  EXPECT_EQ(entries(out_root()).size(), std::size(cases));  // a run folder of its own for each
}

// ------------------------------------------------------------ input choice

TEST_F(StreamFileXcorr, NewestCaptureSearch) {
  EXPECT_EQ(sfx::newest_qntime_file(source_root()), std::nullopt);

  // The three captures lie under the three log folders that are searched, at different depths, and
  // this one has its extension in capitals. All of them must be found.
  const fs::path first = work() / "QRV-X" / "logs" / "stream_file_verify" / "a" / "run.QNTIME";
  const fs::path second = work() / "logs" / "stream_file_verify" / "b.qntime";
  const fs::path third = dir_ / "project" / "logs" / "stream_file_verify" / "deep" / "er" / "c.qntime";
  const auto events = lagged_pairs(0, 1, 100, 10);
  write_capture(first, events);
  write_capture(second, events);
  write_capture(third, events);
  // This file keeps its current time while the captures are moved an hour back. It is the newest
  // file in the tree, and its extension alone must rule it out.
  write_text(work() / "logs" / "stream_file_verify" / "newest.txt", "not a capture");
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(first, t0);
  fs::last_write_time(second, t0);
  // One second older than the other two, so the first check is a tie between `first` and `second`
  // alone.
  fs::last_write_time(third, t0 - std::chrono::seconds(1));
  EXPECT_EQ(sfx::newest_qntime_file(source_root()), first);  // equal times: the first folder wins

  // Now the capture in the last folder is the newest, which shows that time decides first and
  // folder order merely breaks ties.
  fs::last_write_time(third, t0 + std::chrono::seconds(1));
  EXPECT_EQ(sfx::newest_qntime_file(source_root()), third);

  // The program's own synthetic capture is never taken for a capture, even
  // when it is the newest file.
  sfx::make_synthetic_capture();
  // The synthetic file lies under the same log folder as `first` and is now the newest by almost
  // an hour, so it would win the search if it were not recognised.
  fs::last_write_time(synthetic(), t0 + std::chrono::hours(1));
  EXPECT_TRUE(sfx::is_synthetic_capture(synthetic()));
  EXPECT_FALSE(sfx::is_synthetic_capture(third));
  EXPECT_EQ(sfx::newest_qntime_file(source_root()), third);
}

TEST_F(StreamFileXcorr, SyntheticRunsAreLabelledAndNeverReused) {
  // The first turn leaves a synthetic file on disk. The second must again report that no capture
  // was found, rather than pick up that file as a real one.
  for (int run_number = 0; run_number < 2; ++run_number) {
    const Result r = run({});
    ASSERT_EQ(r.code, 0) << r.err;
    // rfind with position 0 is a test for "starts with": the notice must come before anything else
    // the run prints.
    EXPECT_EQ(r.out.rfind("No stream capture found; generated synthetic verification file:\n  " +
                              synthetic().string() + "\nInput:  " + synthetic().string() + "\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(value(r, "mode"), "synthetic");
    EXPECT_EQ(value(r, "decoded_tags"), "4000");
    EXPECT_EQ(value(r, "ch0"), "2000");
    EXPECT_EQ(value(r, "ch1"), "2000");
    EXPECT_EQ(value(r, "coincidences"), "2000");
    EXPECT_EQ(value(r, "peak_count"), "2000");
    // The automatic offset takes up the whole 160 ps lag between the two inputs, so every
    // coincidence falls in the bin at 0 and the spread is zero.
    EXPECT_EQ(value(r, "peak_ps"), "0");
    EXPECT_EQ(value(r, "rms_ps"), "0.0");
    EXPECT_EQ(r.out.find("warning="), std::string::npos);
  }
  // Each run had a run folder of its own, even within one second.
  EXPECT_EQ(entries(out_root()).size(), 7u) << ::testing::PrintToString(entries(out_root()));
}

TEST_F(StreamFileXcorr, SyntheticCaptureLayout) {
  const fs::path path = sfx::make_synthetic_capture();
  EXPECT_EQ(path, synthetic());
  StreamFileReader reader;
  reader.open(path.string());
  EXPECT_EQ(reader.header.format, Format::raw64);
  EXPECT_EQ(reader.header.mode, qarn::timing::Mode::external);
  EXPECT_EQ(reader.header.transport, qarn::timing::Transport::usb);
  // Bits 0 and 1 are set, for the two inputs that carry tags.
  EXPECT_EQ(reader.header.channel_mask, 3);
  EXPECT_EQ(reader.header.raw64_tag_format, "ps");
  // 4000 tags of 8 bytes each.
  EXPECT_EQ(fs::file_size(path) - reader.payload_offset, 32000u);
  const auto tags = reader.decode_next_tags(5, 1 << 20);
  ASSERT_EQ(tags.size(), 5u);
  // The pattern is a tag on input 0 every 20000 ps, starting at 10000, with its partner on input 1
  // following 160 ps later.
  EXPECT_EQ(tags[0], (qarn::timing::TimeTag{0, 10000}));
  EXPECT_EQ(tags[1], (qarn::timing::TimeTag{1, 10160}));
  EXPECT_EQ(tags[2], (qarn::timing::TimeTag{0, 30000}));
  EXPECT_EQ(tags[4], (qarn::timing::TimeTag{0, 50000}));
}

// --------------------------------------------------------------- analysis

TEST_F(StreamFileXcorr, KnownLagsInEveryFormat) {
  // The rows cover a partner that comes later, earlier and at the same time, and a pair whose
  // first input has the higher number. Each lag is a multiple of the 8 ps bin and within the
  // default range of 5000 ps, so it falls on a bin centre even without an offset.
  const struct {
    Format format;
    uint8_t a, b;
    int64_t lag;
  } cases[] = {
      {Format::raw64, 0, 1, 1232},
      {Format::delta32, 2, 3, -808},
      {Format::packed_delta, 1, 3, 2504},
      {Format::packed_delta, 3, 0, 0},
  };
  for (const auto& c : cases) {
    const fs::path path = work() / "lag.qntime";
    write_capture(path, lagged_pairs(c.a, c.b, c.lag, 3000), c.format);
    const std::string where = std::string(qarn::timing::to_string(c.format)) + " lag " + std::to_string(c.lag);
    // The same file is analysed twice. With no offset given, the lag is estimated and the peak
    // moves to 0; with a fixed offset of 0, the peak stays at the lag itself.
    for (const bool automatic : {true, false}) {
      sfx::Config config;
      config.channel_a = c.a;
      config.channel_b = c.b;
      // Decoding moves the reader through the file, so each analysis needs a newly opened one.
      StreamFileReader reader;
      reader.open(path.string());
      const sfx::Analysis an = sfx::analyse(reader, config, automatic ? std::nullopt : std::optional<int64_t>(0));
      EXPECT_EQ(an.decoded_tags, 6000u) << where;
      EXPECT_EQ(an.channel_counts[c.a], 3000u) << where;
      EXPECT_EQ(an.offset_ps, automatic ? c.lag : 0) << where;
      // peak() gives the count first and the bin centre second. All 3000 pairs share one bin, and
      // events of different pairs are over 37000 ps apart, far outside the range, so they add
      // nothing.
      EXPECT_EQ(an.histogram.peak(), (std::pair<int64_t, int64_t>{3000, automatic ? 0 : c.lag})) << where;
    }
  }
}

TEST_F(StreamFileXcorr, TagLimitAndEmptyInputs) {
  sfx::make_synthetic_capture();
  // The limit counts tags, not pairs: 1000 tags are 500 pairs, and 4001 is more than the file
  // holds, so all 4000 are read. With offset 150 a lag of 10 ps remains; for 4 ps bins that is
  // halfway between the centres 8 and 12, and it is counted in the upper one.
  const struct {
    std::vector<std::string> args;
    std::string decoded, ch_a, coincidences, peak_count, peak_ps;
  } cases[] = {
      {{"--max-tags=1000"}, "1000", "500", "500", "500", "0"},
      {{"--max-tags=4001"}, "4000", "2000", "2000", "2000", "0"},
      {{"--offset=0"}, "4000", "2000", "2000", "2000", "160"},
      {{"--offset", "150", "--bin=4"}, "4000", "2000", "2000", "2000", "12"},
      {{"--max-tags=1000", "--range=100", "--bin=10"}, "1000", "500", "500", "500", "0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{synthetic().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(value(r, "decoded_tags"), c.decoded) << where;
    EXPECT_EQ(value(r, "ch0"), c.ch_a) << where;
    EXPECT_EQ(value(r, "coincidences"), c.coincidences) << where;
    EXPECT_EQ(value(r, "peak_count"), c.peak_count) << where;
    EXPECT_EQ(value(r, "peak_ps"), c.peak_ps) << where;
    // The file is named on the command line here, yet the run must still label it as synthetic.
    EXPECT_EQ(value(r, "mode"), "synthetic") << where;
  }

  // Inputs 2 and 3 have no tags in this file. That is a valid result with exit code 0, not an
  // error.
  const Result empty = run({synthetic().string(), "2", "3"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(value(empty, "ch2"), "0");
  EXPECT_EQ(value(empty, "ch3"), "0");
  EXPECT_EQ(value(empty, "coincidences"), "0");
  EXPECT_EQ(value(empty, "peak_count"), "0");
  // With all counts zero, the peak is the first bin. Its centre is -625 × 8 = -5000 ps for the
  // default range and bin.
  EXPECT_EQ(value(empty, "peak_ps"), "-5000");
  EXPECT_EQ(value(empty, "rms_ps"), "0.0");
}

TEST(StreamFileXcorrOffset, NearestNeighbourMedian) {
  EXPECT_EQ(sfx::auto_offset_ps({200}, {100, 300}), 100);  // a tie goes to the later tag
  // With no tags on either side there is no neighbour to measure, and the offset is 0.
  EXPECT_EQ(sfx::auto_offset_ps({}, {1}), 0);
  EXPECT_EQ(sfx::auto_offset_ps({1}, {}), 0);
  EXPECT_EQ(sfx::auto_offset_ps({500, 100}, {50}), -50);  // the upper median of -450 and -50
  // 10000 tags: every second of the first 8000 sorted tags is sampled, so
  // the last 2000 (lag 1000) never outvote the first 8000 (lag 10).
  std::vector<int64_t> a, b;
  for (int64_t i = 0; i < 10000; ++i) {
    a.push_back(i * 100000);
    // Tags are 100000 ps apart and the larger lag is 1000 ps, so the nearest tag in b is always
    // the partner; the next candidate is at least 99000 ps away.
    b.push_back(i * 100000 + (i < 8000 ? 10 : 1000));
  }
  // Only a is turned round while b stays ascending: the result must not depend on the order in
  // which a is passed.
  std::reverse(a.begin(), a.end());
  EXPECT_EQ(sfx::auto_offset_ps(a, b), 10);
}

// ----------------------------------------------------- files of a run

TEST_F(StreamFileXcorr, RunWritesReportsSummaryAndLatestSet) {
  // The relative path has a space in it. With no ".ini" file present it resolves against the
  // working folder, and the space becomes "_" in the report names.
  write_capture(work() / "data" / "run 1.qntime", lagged_pairs(0, 1, 160, 50));
  const Result r = run({"data/run 1.qntime"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto runs = entries(out_root());
  ASSERT_EQ(runs.size(), 6u) << ::testing::PrintToString(runs);
  // The run folder comes first in the sorted list because its name starts with a digit and the
  // shared files start with letters.
  const fs::path folder = out_root() / runs[0];
  EXPECT_EQ(runs[0].size(), 15u);  // %Y%m%d_%H%M%S
  EXPECT_EQ(runs[0][8], '_');
  const fs::path prefix = folder / "run_1_xcorr_ch0_ch1";
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"run_1_xcorr_ch0_ch1.csv", "run_1_xcorr_ch0_ch1.json",
                                                       "run_1_xcorr_ch0_ch1.summary.txt", "run_1_xcorr_ch0_ch1.svg"}));
  EXPECT_EQ(std::vector<std::string>(runs.begin() + 1, runs.end()),
            (std::vector<std::string>{"latest.csv", "latest.json", "latest.svg", "latest_summary.txt",
                                      "open_latest_plot.bat"}));

  const std::string summary = read_text(fs::path(prefix.string() + ".summary.txt"));
  // The latest set must hold the same bytes as the reports in the run folder, so someone opening
  // it sees exactly the last run.
  EXPECT_EQ(read_text(out_root() / "latest_summary.txt"), summary);
  EXPECT_EQ(read_text(out_root() / "latest.csv"), read_text(fs::path(prefix.string() + ".csv")));
  EXPECT_EQ(read_text(out_root() / "latest.json"), read_text(fs::path(prefix.string() + ".json")));
  EXPECT_EQ(read_text(out_root() / "latest.svg"), read_text(fs::path(prefix.string() + ".svg")));
  // In a batch file, %~dp0 is the folder of the batch file itself, so the plot opens whatever the
  // current folder is. The line ends are CR LF, as Windows expects.
  EXPECT_EQ(read_text(out_root() / "open_latest_plot.bat"), "@echo off\r\nstart \"\" \"%~dp0latest.svg\"\r\n");

  const std::string input = (work() / "data" / "run 1.qntime").string();
  // This fixes the whole console output: the two path lines, the summary file's text unchanged,
  // then the two paths of the latest set.
  EXPECT_EQ(r.out, "Input:  " + input + "\nOutput: " + prefix.string() + ".[csv|json|svg]\n" + summary +
                       "latest_plot=" + (out_root() / "latest.svg").string() + "\nlatest_summary=" +
                       (out_root() / "latest_summary.txt").string() + "\n");
  const auto lines = lines_of(summary);
  // The capture has just been written, so there is no age warning, which would add one more line
  // at the end.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Qarn timing stream-file cross-correlation verification");
  EXPECT_EQ(lines[1], "mode=offline_existing_file");
  EXPECT_EQ(lines[2], "input=" + input);
  EXPECT_EQ(lines[4], "csv=" + prefix.string() + ".csv");
  EXPECT_EQ(lines[8], "ch0=50");
  EXPECT_EQ(lines[12], "peak_ps=0");
}

TEST_F(StreamFileXcorr, StaleInputWarns) {
  const fs::path input = work() / "old.qntime";
  write_capture(input, lagged_pairs(0, 1, 40, 20));
  // Two hours is clearly past the one-hour limit named in the warning.
  fs::last_write_time(input, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const Result r = run({input.string(), "--out-prefix=out/old"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string warning =
      "warning=input file is older than one hour; this is not a fresh hardware calibration check";
  // stoll throws if the key is missing, because value() then returns text without a number. The
  // upper bound leaves 100 seconds for a slow machine.
  const int64_t age = std::stoll(value(r, "input_age_seconds"));
  EXPECT_GE(age, 7200);
  EXPECT_LT(age, 7300);
  const std::string text = read_text(work() / "out" / "old.summary.txt");
  // back() on an empty vector is undefined, so the test has to stop here if the summary is empty.
  ASSERT_FALSE(lines_of(text).empty());
  EXPECT_EQ(lines_of(text).back(), warning);
  EXPECT_TRUE(has_line(r.out, warning));
  // A configured prefix says where the reports go: no run folder and no
  // latest set in the default output root, and the console names none.
  EXPECT_EQ(entries(out_root()), std::vector<std::string>{});
  EXPECT_EQ(r.out.find("latest_"), std::string::npos) << r.out;
}

TEST_F(StreamFileXcorr, ReportWriteFailuresEndTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  sfx::make_synthetic_capture();
  fs::create_directories(work() / "out");
  // Opening /dev/full works but writing to it fails for lack of space, so this link makes the JSON
  // report fail at the write and not at the open. The reports are written in the order CSV, JSON,
  // SVG, which the checks below rely on.
  fs::create_symlink("/dev/full", work() / "out" / "x.json");
  const Result r = run({synthetic().string(), "--out-prefix", "out/x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "could not write JSON output: " + (work() / "out" / "x.json").string() + "\n");
  EXPECT_TRUE(fs::exists(work() / "out" / "x.csv"));     // written before
  EXPECT_FALSE(fs::exists(work() / "out" / "x.svg"));    // never started
  EXPECT_FALSE(fs::exists(out_root() / "latest.csv"));  // nothing published

  fs::remove(work() / "out" / "x.json");
  // A folder in the place of the SVG file makes the open itself fail, hence the different message.
  // The JSON link has to go first, or the run would stop there again.
  fs::create_directories(work() / "out" / "x.svg");
  const Result r2 = run({synthetic().string(), "--out-prefix", "out/x"});
  EXPECT_EQ(r2.code, 1);
  EXPECT_EQ(r2.err, "could not open SVG output\n");
}

TEST_F(StreamFileXcorr, FailedLatestPublicationFailsTheRunAndKeepsTheOldSet) {
  sfx::make_synthetic_capture();
  // A good run first, so that there is an old set to keep.
  ASSERT_EQ(run({synthetic().string()}).code, 0);
  const std::string old_csv = read_text(out_root() / "latest.csv");

  // The staging name of latest.svg is taken: nothing of the new set appears.
  const fs::path blocked = out_root() / (".latest.svg." + std::to_string(::getpid()) + ".tmp");
  fs::create_directories(blocked);
  // The other bin width makes this run's CSV differ from the first one. Without it, the comparison
  // with old_csv would pass even if the file had been replaced.
  const Result r = run({synthetic().string(), "--bin=4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("could not publish " + (out_root() / "latest.svg").string() + ": ", 0), 0u) << r.err;
  // Each run wrote its own reports into a run folder of its own first.
  size_t summaries = 0;
  // Names that start with a dot are skipped, which leaves out the blocking folder made above.
  for (const std::string& name : entries(out_root()))
    if (name[0] != '.' && fs::is_directory(out_root() / name))
      for (const std::string& file : entries(out_root() / name)) summaries += file.ends_with(".summary.txt");
  EXPECT_EQ(summaries, 2u);
  EXPECT_EQ(read_text(out_root() / "latest.csv"), old_csv);
  EXPECT_EQ(r.out.find("latest_plot="), std::string::npos);
}

// ---------------------------------------------------------------- reports

namespace {

// A small fixed result: range 16 ps, bin 8 ps (5 bins), largest count 3.
sfx::Analysis fixed_analysis() {
  // Built by hand, without a capture, so the report tests depend on the formatting alone. The
  // values must agree with each other: 7 + 9 + 0 + 2 gives the 18 decoded tags, and the negative
  // offset makes the reports show a sign.
  sfx::Analysis an;
  an.header.format = Format::packed_delta;
  an.header.mode = qarn::timing::Mode::internal;
  an.header.transport = qarn::timing::Transport::usb_async;
  an.header.delta_bits = 16;
  an.header.quantum_ps = 8;
  an.channel_counts = {7, 9, 0, 2};
  an.decoded_tags = 18;
  an.offset_ps = -24;
  an.histogram.bin_center_ps = {-16, -8, 0, 8, 16};
  an.histogram.counts = {1, 3, 2, 0, 1};
  return an;
}

// Range and bin must match the histogram in fixed_analysis(): 2 × 16 / 8 + 1 = 5 bins. The inputs
// keep their defaults, 0 and 1.
sfx::Config fixed_config() {
  sfx::Config c;
  c.range_ps = 16;
  c.bin_ps = 8;
  return c;
}

// Reads an expected report from the folder set at build time. The comparison is exact, so a
// deliberate change to a report's text needs the matching golden file changed with it.
std::string golden(const std::string& name) { return read_text(fs::path(QARN_VERIFICATION_GOLDEN_DIR) / name); }

}  // namespace

TEST(StreamFileXcorrReports, GoldenFiles) {
  const sfx::Analysis an = fixed_analysis();
  const sfx::Config config = fixed_config();
  // The paths are just text to print and need not exist. The age is a fixed 5 seconds, so the
  // summary does not depend on the clock.
  sfx::SummaryFacts facts;
  facts.input = "/data/run 1.qntime";
  facts.input_age_seconds = 5;
  facts.csv = "/out/run_1_xcorr_ch0_ch1.csv";
  facts.json = "/out/run_1_xcorr_ch0_ch1.json";
  facts.svg = "/out/run_1_xcorr_ch0_ch1.svg";
  EXPECT_EQ(sfx::csv_report(an.histogram), golden("xcorr_ch0_ch1.csv"));
  EXPECT_EQ(sfx::json_report(facts.input, config, an), golden("xcorr_ch0_ch1.json"));
  EXPECT_EQ(sfx::svg_report(0, 1, an.offset_ps, an.histogram), golden("xcorr_ch0_ch1.svg"));
  EXPECT_EQ(sfx::summary_text(facts, config, an), golden("xcorr_ch0_ch1.summary.txt"));
}

// A header read from a file may hold numbers that have no name. The report must still print one:
// an unknown format reads as raw64, an unknown mode as external and an unknown transport as uart.
TEST(StreamFileXcorrReports, HeaderNamesInJson) {
  const struct {
    uint32_t format, mode, transport;
    const char *format_text, *mode_text, *transport_text;
  } cases[] = {
      {0, 0, 0, "raw64", "internal", "uart"},
      {1, 1, 1, "delta32", "external", "usb"},
      {2, 7, 2, "packed_delta", "external", "usb_async"},
      {9, 1, 9, "raw64", "external", "uart"},
  };
  for (const auto& c : cases) {
    sfx::Analysis an = fixed_analysis();
    // The numbers are cast rather than named so that values outside the enumerations, such as 7
    // and 9, can be put in the header.
    an.header.format = static_cast<Format>(c.format);
    an.header.mode = static_cast<qarn::timing::Mode>(c.mode);
    an.header.transport = static_cast<qarn::timing::Transport>(c.transport);
    const std::string json = sfx::json_report("/x", fixed_config(), an);
    EXPECT_TRUE(has_line(json, std::string("  \"stream_format\":\"") + c.format_text + "\",")) << json;
    EXPECT_TRUE(has_line(json, std::string("  \"mode\":\"") + c.mode_text + "\",")) << json;
    EXPECT_TRUE(has_line(json, std::string("  \"transport\":\"") + c.transport_text + "\",")) << json;
  }
}

TEST(StreamFileXcorrReports, SvgOfTheSyntheticDefaults) {
  qarn::timing::XcorrHistogram h = qarn::timing::xcorr_histogram({0}, {0}, 5000, 8, 0);
  // Range 5000 and bin 8 give 625 bins on each side of the middle one, so index 625 is the bin at
  // 0 ps. Its count is set to the 2000 pairs of the synthetic capture without building them.
  h.counts[625] = 2000;
  const std::string svg = sfx::svg_report(0, 1, 160, h);
  EXPECT_TRUE(has_line(svg, "<text x=\"450\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">xcorr ch0 vs ch1  "
                            "offset 160 ps, peak 2000, RMS 0 ps</text>"));
  // The highest bar fills the full plot height, from y = 40 down to 40 + 270 = 310, the same span
  // as the dashed line below.
  EXPECT_TRUE(has_line(svg, "<rect x=\"475\" y=\"40\" width=\"1\" height=\"270\" fill=\"steelblue\"/>"));
  EXPECT_TRUE(has_line(svg, "<line x1=\"475\" y1=\"40\" x2=\"475\" y2=\"310\" stroke=\"crimson\" "
                            "stroke-dasharray=\"4,3\"/>"));
  size_t bars = 0;
  // Each comparison adds 0 or 1. The 1250 empty bins must draw no bar, which leaves a single one.
  for (const std::string& l : lines_of(svg)) bars += l.rfind("<rect x=", 0) == 0;
  EXPECT_EQ(bars, 1u);
  // One heading line and 2 × 625 + 1 = 1251 bins.
  EXPECT_EQ(lines_of(sfx::csv_report(h)).size(), 1252u);
}

TEST(StreamFileXcorrReports, PathsInJsonStayValid) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/a \"b\"\\c", "/a \\\"b\\\"\\\\c"},
      {"/t\tn\nr\r", "/t\\tn\\nr\\r"},
      {std::string("/x\x01y\x1f", 5), "/x?y?"},
      {"/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"/latin1 \xE9t\xE9", "/latin1 \\u00e9t\\u00e9"},
      {"/\xC0\xAF overlong", "/\\u00c0\\u00af overlong"},
      {"/\xED\xA0\x80 surrogate", "/\\u00ed\\u00a0\\u0080 surrogate"},
      {"/cut \xE2\x82", "/cut \\u00e2\\u0082"},
      {"/\xF4\x90\x80\x80 beyond", "/\\u00f4\\u0090\\u0080\\u0080 beyond"},
      {"/\x7F", "/\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(sfx::json_path_text(c.path), c.want) << c.path;
}

// A real JSON parser accepts the report, whatever bytes the input path holds.
TEST_F(StreamFileXcorr, JsonReportParses) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // The name mixes quotes, a tab, a control byte, a lone E9 byte and a valid two-byte UTF-8
  // letter. C3 cannot continue a sequence begun by E9, so E9 is escaped by itself, and the parser
  // sees the same accented letter twice.
  const fs::path input = work() / std::string("odd \"name\"\t\x01\xE9\xC3\xA9.qntime");
  write_capture(input, lagged_pairs(0, 1, 80, 30));
  ASSERT_EQ(run({input.string()}).code, 0);
  fs::path report;  // the run folder's JSON report
  // Only folders are entered, so latest.json, which lies directly in the output root, is not taken
  // for the run's own report.
  for (const std::string& name : entries(out_root()))
    if (fs::is_directory(out_root() / name))
      for (const std::string& file : entries(out_root() / name))
        if (file.ends_with(".json")) report = out_root() / name / file;
  ASSERT_FALSE(report.empty());
  // The Python code sits in single quotes for the shell, so it must not contain one itself. It
  // exits with 0 only if the 30 pairs are counted and the path reads back with "?" in place of the
  // control byte.
  const std::string check = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                            "sys.exit(0 if d[\"xcorr\"][\"total_coincidences\"]==30 and "
                            "d[\"source_file\"].endswith(\"odd \\\"name\\\"\\t?\\u00e9\\u00e9.qntime\") else 1)' ";
  EXPECT_EQ(std::system((check + "'" + report.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("python3 -m json.tool " + (out_root() / "latest.json").string() + " >/dev/null").c_str()), 0);
}
