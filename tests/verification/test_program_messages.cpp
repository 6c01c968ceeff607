// The four verification programs as a user starts them, each with the
// mistakes a user makes: a value that is not a number (on the command line
// and in the ".ini" file), a key or flag no program knows, an instrument port
// that does not exist, a capture file that does not exist, a value out of
// range. Each case checks the exit code against the README's table of exit
// codes and that the message names the key, the value or the path and where
// it came from; a failed run leaves no empty time-stamped run folder.
#include "verification/verification_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string_view>

using namespace verification_test;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `cwd`, HOME in `home`, without the port
// variables of the environment; waits for it.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const fs::path& home) {
  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QARN_TIMING_PORT");
    ::unsetenv("QARN_TIMING_USB_SERIAL");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = read_text(out_file);
  o.err = read_text(err_file);
  return o;
}

// The README's exit codes: for each program (a row "| `name` | ... |" of
// the table under "Exit codes"), its last cell "0 ...; 1 ...; 64 ..." as
// code -> meaning.
std::map<std::string, std::map<int, std::string>> readme_exit_codes() {
  std::map<std::string, std::map<int, std::string>> table;
  std::istringstream in(read_text(QARN_README));
  std::string line;
  constexpr std::string_view kRowStart = "| `zr_verify_";
  while (std::getline(in, line)) {
    if (line.rfind(kRowStart, 0) != 0) continue;
    const size_t name_end = line.find('`', 3);
    const size_t last_bar = line.find_last_of('|');
    const size_t cell_bar = line.find_last_of('|', last_bar - 1);
    if (name_end == std::string::npos || last_bar == std::string::npos || cell_bar == std::string::npos) continue;
    const std::string program = line.substr(3, name_end - 3);
    std::istringstream cell(line.substr(cell_bar + 1, last_bar - cell_bar - 1));
    std::string item;
    while (std::getline(cell, item, ';')) {
      std::istringstream words(item);
      int code = -1;
      std::string meaning;
      if (!(words >> code)) continue;
      std::getline(words >> std::ws, meaning);
      while (!meaning.empty() && meaning.back() == ' ') meaning.pop_back();
      table[program][code] = meaning;
    }
  }
  return table;
}

struct Case {
  const char* name;
  const char* program;                   // key into kPrograms
  std::vector<std::string> args;         // "{dir}" becomes the case's folder
  std::string ini;                       // written as <cwd>/<program>.ini when not empty
  int code;                              // the exit code
  const char* meaning;                   // a word of the README's text for it
  std::vector<std::string> err_has;      // on standard error ("{dir}" as above)
};

const std::map<std::string, std::string> kPrograms = {
    {"zr_verify_internal_stream_xcorr", QARN_INTERNAL_STREAM_PROGRAM},
    {"zr_verify_overflow_frequency", QARN_OVERFLOW_PROGRAM},
    {"zr_verify_gui_live_capture_smoke", QARN_SMOKE_PROGRAM},
    {"zr_verify_stream_file_xcorr", QARN_STREAM_FILE_PROGRAM},
};

std::string fill(std::string text, const fs::path& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir.string());
  return text;
}

const std::vector<Case>& cases() {
  static const std::string kNoPort = "control_port=/dev/ttyQARN_NOPE";
  static const std::string kOut = "output_root={dir}/out";
  static const std::vector<Case> table = {
      // internal-stream check
      {"internal_help", "zr_verify_internal_stream_xcorr", {kNoPort, "--help"}, "", 0, "help", {}},
      {"internal_not_a_number", "zr_verify_internal_stream_xcorr", {kOut, "capture_s=two"}, "", 1, "not a number",
       {"command line: capture_s=two: not a number (stod)"}},
      {"internal_ini_not_a_number", "zr_verify_internal_stream_xcorr", {kOut},
       "# settings\n\ncapture_s = two\n", 1, "not a number",
       {"{dir}/zr_verify_internal_stream_xcorr.ini:3: capture_s=two: not a number (stod)"}},
      {"internal_unknown_key", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "captur_s=1"}, "", 1,
       "instrument", {"warning: command line: unknown key captur_s ignored", "/dev/ttyQARN_NOPE"}},
      {"internal_missing_port", "zr_verify_internal_stream_xcorr", {kOut, kNoPort}, "", 1, "instrument",
       {"open: i/o error\nopen /dev/ttyQARN_NOPE: i/o error (", "No such file or directory"}},
      {"internal_out_of_range", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "capture_s=-1"}, "", 64,
       "out of range", {"capture_s, range_ps", "  capture_s=-1 (command line)"}},
      {"internal_ini_out_of_range", "zr_verify_internal_stream_xcorr", {kOut, kNoPort}, "channel_a=7\n", 64,
       "out of range",
       {"channels must be distinct and in 0..3", "  channel_a=7 ({dir}/zr_verify_internal_stream_xcorr.ini:1)"}},
      // overflow frequency check
      {"overflow_help", "zr_verify_overflow_frequency", {kNoPort, "-?"}, "", 0, "help", {}},
      {"overflow_not_a_number", "zr_verify_overflow_frequency", {kOut, "--tolerance-ppm=ten"}, "", 1,
       "not a number", {"command line: tolerance_ppm=ten: not a number (stod)"}},
      {"overflow_too_large", "zr_verify_overflow_frequency", {kOut, "queue_chunks=99999999999999999999"}, "", 1,
       "not a number", {"command line: queue_chunks=99999999999999999999: out of range (stoull)"}},
      {"overflow_unknown_key", "zr_verify_overflow_frequency", {kOut, kNoPort, "captur_s=1"}, "", 1, "instrument",
       {"warning: command line: unknown key captur_s ignored"}},
      {"overflow_ini_unknown_key", "zr_verify_overflow_frequency", {kOut, kNoPort}, "\ncaptur_s=1\n", 1,
       "instrument", {"warning: {dir}/zr_verify_overflow_frequency.ini:2: unknown key captur_s ignored"}},
      {"overflow_missing_port", "zr_verify_overflow_frequency", {kOut, kNoPort}, "", 1, "instrument",
       {"open: i/o error\nopen /dev/ttyQARN_NOPE: i/o error ("}},
      {"overflow_out_of_range", "zr_verify_overflow_frequency", {kOut, kNoPort, "tolerance_ppm=-5"}, "", 64,
       "out of range",
       {"invalid overflow_frequency configuration\ntolerance_ppm must be finite and not negative\n"
        "  tolerance_ppm=-5 (command line)"}},
      // live capture smoke test: no help words, no ".ini" file
      {"smoke_not_a_number", "zr_verify_gui_live_capture_smoke", {kNoPort, "capture_s=two"}, "", 2,
       "not a number", {"command line: capture_s=two: not a number (stod)"}},
      {"smoke_unknown_key", "zr_verify_gui_live_capture_smoke", {kNoPort, "captur_s=1"}, "", 2, "instrument",
       {"warning: command line: unknown key captur_s ignored", "/dev/ttyQARN_NOPE"}},
      {"smoke_missing_port", "zr_verify_gui_live_capture_smoke", {kNoPort}, "", 2, "instrument",
       {"open: i/o error\nopen /dev/ttyQARN_NOPE: i/o error (", "No such file or directory"}},
      {"smoke_out_of_range", "zr_verify_gui_live_capture_smoke", {kNoPort, "coincidence_window_ps=-5"}, "", 2,
       "out of range",
       {"coincidence_window_ps must be in 0..4000000\n  coincidence_window_ps=-5 (command line)"}},
      // stream-file check: a path and flags, not key=value
      {"stream_file_help", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "/?"}, "", 0, "help", {}},
      {"stream_file_not_a_number", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "--range", "wide"}, "", 1,
       "not a number", {"command line (--range): range_ps=wide: not a number (stoll)"}},
      {"stream_file_ini_not_a_number", "zr_verify_stream_file_xcorr", {}, "bin_ps=eight\n", 1, "not a number",
       {"{dir}/zr_verify_stream_file_xcorr.ini:1: bin_ps=eight: not a number (stoll)"}},
      {"stream_file_unknown_flag", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "--rang=5"}, "", 1,
       "input", {"warning: command line: unknown flag --rang ignored", "{dir}/none.qntime"}},
      {"stream_file_missing_input", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime"}, "", 1, "input",
       {"StreamFileReader: cannot open {dir}/none.qntime (No such file or directory)"}},
      {"stream_file_key_value_input", "zr_verify_stream_file_xcorr", {"input_file=none.qntime"}, "", 1, "input",
       {"cannot open {dir}/input_file=none.qntime",
        "the command line takes the capture's path itself, not input_file=none.qntime"}},
      {"stream_file_out_of_range", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "--bin=0"}, "", 64,
       "out of range", {"range_ps and bin_ps must be positive\n  bin_ps=0 (command line (--bin))"}},
  };
  return table;
}

class ProgramMessages : public WorkDirTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ProgramMessages, ExitCodeAsDocumentedAndMessageNamesTheSetting) {
  const Case& c = GetParam();
  static const auto documented = readme_exit_codes();
  ASSERT_TRUE(documented.count(c.program)) << "README lists no exit codes for " << c.program;
  const auto& codes = documented.at(c.program);
  ASSERT_TRUE(codes.count(c.code)) << "README lists no exit code " << c.code << " for " << c.program;
  EXPECT_NE(codes.at(c.code).find(c.meaning), std::string::npos)
      << "README: " << c.program << " exit " << c.code << " means \"" << codes.at(c.code) << "\", not \""
      << c.meaning << "\"";

  const fs::path cwd = work();
  if (!c.ini.empty()) write_text(cwd / (std::string(c.program) + ".ini"), c.ini);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(fill(a, cwd));
  const Outcome o = run_program(kPrograms.at(c.program), args, cwd, dir_ / "home");

  EXPECT_EQ(o.code, c.code) << "stdout:\n" << o.out << "stderr:\n" << o.err;
  for (const std::string& text : c.err_has)
    EXPECT_NE(o.err.find(fill(text, cwd)), std::string::npos)
        << "standard error lacks \"" << fill(text, cwd) << "\":\n" << o.err;
  if (c.code == 0) {
    EXPECT_EQ(o.out.rfind(std::string(c.program) + "\n\n", 0), 0u) << o.out;  // the help text
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_EQ(o.err.find("warning: ") == std::string::npos, std::string(c.name).find("unknown") == std::string::npos)
        << "a warning only for an unknown key:\n" << o.err;
  }
  // Nothing was captured, so no run folder may be left (the output root
  // itself may have been made).
  EXPECT_EQ(entries(cwd / "out"), std::vector<std::string>{}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Verification, ProgramMessages, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The README's exit-code table covers every code each program uses.
TEST(ProgramMessagesReadme, ListsEveryExitCodeOfEachProgram) {
  const auto documented = readme_exit_codes();
  const std::map<std::string, std::vector<int>> used = {
      {"zr_verify_internal_stream_xcorr", {0, 1, 2, 64}},
      {"zr_verify_overflow_frequency", {0, 1, 2, 64}},
      {"zr_verify_gui_live_capture_smoke", {0, 1, 2, 3}},
      {"zr_verify_stream_file_xcorr", {0, 1, 64}},
  };
  for (const auto& [program, codes] : used) {
    ASSERT_TRUE(documented.count(program)) << program;
    std::vector<int> listed;
    for (const auto& [code, meaning] : documented.at(program)) listed.push_back(code);
    EXPECT_EQ(listed, codes) << program;
  }
}

}  // namespace
