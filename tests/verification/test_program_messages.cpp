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
#include <set>
#include <sstream>
#include <string_view>

using namespace verification_test;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs `program` with `args` in `cwd`, HOME in `home`, without the port
// variables of the environment but with `env` set; waits for it.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const fs::path& home, const Env& env = {}) {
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
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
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
  std::string name;
  std::string program;                   // key into kPrograms
  std::vector<std::string> args;         // "{dir}" becomes the case's folder
  std::string ini;                       // written as <cwd>/<program>.ini when not empty
  int code;                              // the exit code
  std::string meaning;                   // a word of the README's text for it
  std::vector<std::string> err_has;      // on standard error ("{dir}" as above)
  bool opens = true;                     // false: nothing is opened (no "open" on standard error)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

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

const std::string kNoPort = "control_port=/dev/ttyQARN_NOPE";
const std::string kOut = "output_root={dir}/out";

// One key of a program: how it is typed, the setting it names, a good value,
// one with text after it, one out of range, an unknown choice (choices
// only), and the exit code of an empty value.
struct KeySpec {
  std::string typed;  // "capture_s", "--range", or "value 2" for the second plain value
  std::string key;    // the setting's name in messages
  std::string good, trailing, out_of_range, unknown;
  int empty_code;
  // Whole-number keys: a good value in exponent form, and one below the
  // key's range (where it has room below 0 or above the type's least).
  std::string exponent = {}, below_range = {};
};

// Per program: the arguments every row starts with, where a good value ends
// (its exit code and a text of its message) and the codes of the refusals.
struct ProgramSpec {
  std::string program;
  std::vector<std::string> base;
  int good_code;
  std::string good_err;
  int not_a_number_code, refused_code;
  std::vector<KeySpec> keys;
};

const std::vector<ProgramSpec>& program_specs() {
  static const std::vector<ProgramSpec> specs = {
      {"zr_verify_internal_stream_xcorr", {kOut, kNoPort}, 1, "open /dev/ttyQARN_NOPE failed", 1, 64,
       {{"capture_s", "capture_s", "2", "0.5ms", "1e9", "", 64},
        {"cal_freq_hz", "cal_freq_hz", "1000", "3.5MHz", "4e7", "", 64},
        {"channel_a", "channel_a", "0", "0th", "4", "", 64, "0e0", "-1"},
        {"channel_b", "channel_b", "2", "2nd", "-1", "", 64, "2e0", "4"},
        {"channel_mask", "channel_mask", "0x3", "3x", "0x10", "", 64, "1.5e1", "-1"},
        {"tdl_index", "tdl_index", "1", "1st", "5", "", 64, "1e0", "-1"},
        {"packed_bits", "packed_bits", "16", "16bits", "25", "", 64, "1.6e1", "7"},
        {"packed_quantum_ps", "packed_quantum_ps", "8", "8ps", "32769", "", 64, "8.0", "0"},
        {"range_ps", "range_ps", "1000", "1ns", "1000000000001", "", 64, "1e3", "0"},
        {"bin_ps", "bin_ps", "4", "4ps", "0", "", 64, "4e0", "-4"},
        {"offset", "offset", "-160", "160ps", "1000000000001", "", 64, "-1.6e2", "-1000000000001"},
        {"max_tags", "max_tags", "100", "100k", "1000000001", "", 64, "1e2", "-1"},
        {"chunk_bytes", "chunk_bytes", "4096", "4k", "67108865", "", 64, "4.096e3", "-1"},
        {"queue_chunks", "queue_chunks", "16", "16x", "4097", "", 64, "1.6e1", "-1"},
        {"dnl_total_tags", "dnl_total_tags", "0", "1e5x", "100000001", "", 64, "0e3", "-1"},
        {"dnl_freq_steps", "dnl_freq_steps", "10", "10x", "100001", "", 64, "1e1", "0"},
        {"dnl_base_freq_hz", "dnl_base_freq_hz", "1000", "1kHz", "0", "", 64},
        {"min_expected_percent", "min_expected_percent", "50", "50%", "101", "", 64},
        {"tdl_active_masks", "tdl_active_masks", "7", "7x", "0x20", "", 64},
        {"transport", "transport", "usb", "", "", "ubs", 64},
        {"format", "format", "packed_delta", "", "", "packd", 64},
        {"reference_clock", "reference_clock", "none", "", "", "extrenal", 64},
        {"output_root", "output_root", "{dir}/out", "", "", "", 64}}},
      {"zr_verify_overflow_frequency", {kOut, kNoPort}, 1, "open /dev/ttyQARN_NOPE failed", 1, 64,
       {{"capture_s", "capture_s", "0.5", "0.5ms", "1e9", "", 64},
        {"frequencies_hz", "frequencies_hz", "1000,2000", "1000,abc", "4e7", "", 64},
        {"--cal-freq-hz", "cal_freq_hz", "1000", "1kHz", "0", "", 64},
        {"channel_mask", "channel_mask", "0x3", "3x", "0x10", "", 64, "3e0", "-1"},
        {"tdl_index", "tdl_index", "1", "1st", "5", "", 64, "1e0", "-1"},
        {"packed_bits", "packed_bits", "16", "16bits", "25", "", 64, "1.6e1", "7"},
        {"packed_quantum_ps", "packed_quantum_ps", "8", "8ps", "32769", "", 64, "8e0", "0"},
        {"chunk_bytes", "chunk_bytes", "4096", "4k", "67108865", "", 64, "4.096e3", "-1"},
        {"queue_chunks", "queue_chunks", "16", "16x", "4097", "", 64, "1.6E1", "-1"},
        {"--tolerance-ppm", "tolerance_ppm", "10", "10ppm", "-1", "", 64},
        {"min_tags_per_channel", "min_tags_per_channel", "8", "8x", "1000000001", "", 64, "8e0", "-1"},
        {"output_root", "output_root", "{dir}/out", "", "", "", 64}}},
      {"zr_verify_gui_live_capture_smoke", {"control_port=/dev/ttyQARN_NOPE"}, 2, "open /dev/ttyQARN_NOPE failed", 2, 2,
       {{"capture_s", "capture_s", "0.3", "0.5ms", "1e9", "", 2},
        {"cal_freq_hz", "cal_freq_hz", "1000", "1kHz", "4e7", "", 2},
        {"threshold_v", "threshold_v", "1.5", "1.5V", "5", "", 2},
        {"channel_mask", "channel_mask", "0x3", "3x", "0x10", "", 2, "3e0", "-1"},
        {"channel_a", "channel_a", "0", "0th", "4", "", 2, "0.0", "-1"},
        {"channel_b", "channel_b", "1", "1st", "4", "", 2, "1e0", "-1"},
        {"coincidence_window_ps", "coincidence_window_ps", "1000", "1ns", "4000001", "", 2, "1e3", "-1"},
        {"packed_bits", "packed_bits", "16", "16bits", "25", "", 2, "1.6e1", "7"},
        {"packed_quantum_ps", "packed_quantum_ps", "8", "8ps", "32769", "", 2, "8e0", "0"},
        {"bin_s", "bin_s", "0.01", "10ms", "0", "", 2},
        {"queue_limit", "queue_limit", "2048", "2k", "67108865", "", 2, "2.048e3", "0"},
        {"dead_time_ps", "dead_time_ps", "1000", "1ns", "14316557650001", "", 2, "1e3", "-2"},
        {"dead_time_ns", "dead_time_ns", "1", "1ns", "-1", "", 2},
        {"tdl_mask", "tdl_mask", "7", "7x", "0x20", "", 2, "7e0", "-1"},
        {"transport", "transport", "usb", "", "", "ubs", 2},
        {"format", "format", "raw64", "", "", "packd", 2},
        {"mode", "mode", "external", "", "", "extrenal", 2},
        {"ref", "ref", "none", "", "", "extrenal", 2},
        {"ref_signal", "ref_signal", "1pps", "", "", "2pps", 2},
        {"load_calibration", "load_calibration", "0", "", "", "maybe", 2},
        {"byte_probe", "byte_probe", "0", "", "", "maybe", 2}}},
      {"zr_verify_stream_file_xcorr", {"{dir}/none.qntime"}, 1, "cannot open {dir}/none.qntime", 1, 64,
       {{"value 2", "channel_a", "2", "2nd", "4", "", 64, "2e0", "-1"},
        {"--range", "range_ps", "100", "160ps", "1000000000001", "", 64, "1e3", "0"},
        {"--bin", "bin_ps", "4", "0.5ps", "1.000000000001e12", "", 64, "4e0", "0"},
        {"--offset", "offset", "-160", "160ps", "1000000000001", "", 64, "-1.6e2", "-1e13"},
        {"--max-tags", "max_tags", "10", "1k", "1000000001", "", 64, "1e1", "-1"},
        {"--out-prefix", "output_prefix", "{dir}/reports/x", "", "", "", 64}}},
  };
  return specs;
}

// The argument that gives `key` the value `value`, and where the program
// says it was set.
std::pair<std::string, std::string> typed(const ProgramSpec& p, const KeySpec& k, const std::string& value) {
  if (k.typed == "value 2") return {value, "command line (value 2)"};
  if (p.program == "zr_verify_stream_file_xcorr") return {k.typed + "=" + value, "command line (" + k.typed + ")"};
  return {k.typed + "=" + value, "command line"};
}

// Every key of every program with a good value, a value with text after
// it, one out of range, an empty one and an unknown choice.
std::vector<Case> key_table() {
  std::vector<Case> out;
  for (const ProgramSpec& p : program_specs()) {
    const std::string short_name = p.program.substr(std::string("zr_verify_").size());
    for (const KeySpec& k : p.keys) {
      std::string id = k.key;
      if (k.typed != k.key) id = k.typed == "value 2" ? "value2" : "flag_" + k.key;
      const auto row = [&](const std::string& kind, const std::string& value, int code, const std::string& problem,
                           const std::string& meaning) {
        Case c;
        c.name = short_name + "_" + id + "_" + kind;
        for (char& ch : c.name)
          if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        c.program = p.program;
        c.args = p.base;
        const auto [arg, source] = typed(p, k, value);
        if (k.typed == "value 2") c.args.insert(c.args.begin() + 1, arg);
        else c.args.push_back(arg);
        c.code = code;
        c.meaning = meaning;
        if (problem.empty()) {
          c.err_has = {p.good_err};
        } else {
          // A list names the entry it refuses.
          std::string said = problem;
          if (k.key == "frequencies_hz" || k.key == "cal_freq_hz") {
            if (!value.empty() && p.program == "zr_verify_overflow_frequency")
              said += " at " + value.substr(value.rfind(',') + 1);
          }
          c.err_has = {source + ": " + k.key + "=" + value + ": " + said + " (expected "};
          c.opens = false;
        }
        out.push_back(std::move(c));
      };
      const bool smoke = p.program == "zr_verify_gui_live_capture_smoke";
      const bool stream_file = p.program == "zr_verify_stream_file_xcorr";
      row("good", k.good, p.good_code, "", stream_file ? "input" : "instrument");
      if (!k.trailing.empty())
        row("trailing_text", k.trailing, p.not_a_number_code,
            "not a number", "not a number");
      if (!k.out_of_range.empty()) row("out_of_range", k.out_of_range, p.refused_code, "out of range", "out of range");
      if (!k.below_range.empty()) row("below_range", k.below_range, p.refused_code, "out of range", "out of range");
      // The exponent form of a good whole value runs as the plain one; a
      // fraction is no whole number.
      if (!k.exponent.empty()) {
        row("exponent", k.exponent, p.good_code, "", stream_file ? "input" : "instrument");
        row("fraction", "2.5e-1", p.not_a_number_code, "not a whole number", "not a number");
      }
      if (!k.unknown.empty()) row("unknown_choice", k.unknown, p.refused_code, "unknown choice", "unknown choice");
      row("empty", "", k.empty_code, "no value", smoke ? "empty" : "empty value");
    }
  }
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    std::vector<Case> t = {
      // internal-stream check
      {"internal_help", "zr_verify_internal_stream_xcorr", {kNoPort, "--help"}, "", 0, "help", {}, false},
      {"internal_ini_not_a_number", "zr_verify_internal_stream_xcorr", {kOut},
       "# settings\n\ncapture_s = two\n", 1, "not a number",
       {"{dir}/zr_verify_internal_stream_xcorr.ini:3: capture_s=two: not a number (expected a number above 0 and at "
        "most 3600)"}, false},
      {"internal_unknown_key", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "captur_s=1"}, "", 1,
       "instrument", {"warning: command line: unknown key captur_s ignored", "/dev/ttyQARN_NOPE"}},
      {"internal_missing_port", "zr_verify_internal_stream_xcorr", {kOut, kNoPort}, "", 1, "instrument",
       {"open: i/o error (open /dev/ttyQARN_NOPE failed (errno 2: No such file or directory))\n"}},
      {"internal_ini_out_of_range", "zr_verify_internal_stream_xcorr", {kOut, kNoPort}, "channel_a=7\n", 64,
       "out of range",
       {"{dir}/zr_verify_internal_stream_xcorr.ini:1: channel_a=7: out of range (expected an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0))"},
       false},
      {"internal_channels_equal", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "channel_b=0"}, "", 64,
       "settings that cannot run",
       {"channels must be distinct and in 0..3\n  channel_b=0 (command line)"}, false},
      // A capture that cannot fit on the disk: refused before anything is made.
      {"internal_disk_too_small", "zr_verify_internal_stream_xcorr",
       {kOut, kNoPort, "capture_s=3600", "cal_freq_hz=30000000", "format=raw64"}, "", 1, "disk space",
       {"not enough free disk space in {dir}/out: the capture (capture_s=3600) may write up to "}, false},
      // overflow frequency check
      {"overflow_help", "zr_verify_overflow_frequency", {kNoPort, "-?"}, "", 0, "help", {}, false},
      {"overflow_too_large", "zr_verify_overflow_frequency", {kOut, "queue_chunks=99999999999999999999"}, "", 64,
       "out of range", {"command line: queue_chunks=99999999999999999999: out of range (expected a whole number from 0 to 4096)"},
       false},
      {"overflow_unknown_key", "zr_verify_overflow_frequency", {kOut, kNoPort, "captur_s=1"}, "", 1, "instrument",
       {"warning: command line: unknown key captur_s ignored"}},
      {"overflow_ini_unknown_key", "zr_verify_overflow_frequency", {kOut, kNoPort}, "\ncaptur_s=1\n", 1,
       "instrument", {"warning: {dir}/zr_verify_overflow_frequency.ini:2: unknown key captur_s ignored"}},
      {"overflow_missing_port", "zr_verify_overflow_frequency", {kOut, kNoPort}, "", 1, "instrument",
       {"open: i/o error (open /dev/ttyQARN_NOPE failed (errno 2: No such file or directory))\n"}},
      {"overflow_disk_too_small", "zr_verify_overflow_frequency",
       {kOut, kNoPort, "capture_s=3600", "frequencies_hz=30000000,30000000,30000000,30000000,30000000,30000000"}, "",
       1, "disk space", {"not enough free disk space in {dir}/out: the captures (capture_s=3600 per frequency) may write up to "},
       false},
      // live capture smoke test: no ".ini" file
      {"smoke_help", "zr_verify_gui_live_capture_smoke", {"--help", "capture_s=two"}, "", 0, "help", {}, false},
      {"smoke_unknown_key", "zr_verify_gui_live_capture_smoke", {kNoPort, "captur_s=1"}, "", 2, "instrument",
       {"warning: command line: unknown key captur_s ignored", "/dev/ttyQARN_NOPE"}},
      {"smoke_missing_port", "zr_verify_gui_live_capture_smoke", {"control_port=/dev/ttyQARN_NOPE"}, "", 2,
       "instrument",
       {"open: i/o error (open /dev/ttyQARN_NOPE failed (errno 2: No such file or directory))\n"
        "the instrument asked for: control_port=/dev/ttyQARN_NOPE (command line)\n"}},
      // "port" is the older name of the same key.
      {"smoke_missing_port_alias", "zr_verify_gui_live_capture_smoke", {"port=/dev/ttyQARN_NOPE"}, "", 2,
       "instrument",
       {"open: i/o error (open /dev/ttyQARN_NOPE failed (errno 2: No such file or directory))\n"
        "the instrument asked for: control_port=/dev/ttyQARN_NOPE (command line)\n"}},
      {"smoke_channels_outside_mask", "zr_verify_gui_live_capture_smoke", {kNoPort, "channel_mask=0x0C"}, "", 2,
       "out of range", {"channel_mask must include channel_a and channel_b\n  channel_mask=0x0C (command line)"}, false},
      // A word without '=' is refused by name before anything runs, with
      // the program's code for a refused setting.
      {"internal_bare_word", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "help"}, "", 64, "cannot run",
       {"command line: help: not a setting (expected key=value; --help lists the keys)\n"}, false},
      {"internal_key_without_value", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "capture_s", "2"}, "", 64,
       "cannot run", {"command line: capture_s: not a setting (expected key=value"}, false},
      {"overflow_bare_word", "zr_verify_overflow_frequency", {kOut, kNoPort, "--capture-s"}, "", 64, "cannot run",
       {"command line: --capture-s: not a setting (expected key=value"}, false},
      {"smoke_bare_word", "zr_verify_gui_live_capture_smoke", {kNoPort, "help"}, "", 2, "out of range",
       {"command line: help: not a setting (expected key=value"}, false},
      {"stream_file_fourth_value", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "0", "1", "extra"}, "", 64,
       "cannot run", {"command line (value 4): extra: not a setting"}, false},
      // A packed-delta profile the instrument does not stream: refused with
      // the settings it names, before anything is opened or written.
      {"internal_packed_profile", "zr_verify_internal_stream_xcorr", {kOut, kNoPort, "packed_bits=12"}, "", 64,
       "cannot run",
       {"packed_bits=12 packed_quantum_ps=8: the instrument streams packed deltas only with packed_bits=16 and "
        "packed_quantum_ps=8\n", "  packed_bits=12 (command line)\n"}, false},
      {"overflow_packed_profile", "zr_verify_overflow_frequency", {kOut, kNoPort}, "packed_quantum_ps=4\n", 64,
       "cannot run", {"the instrument streams packed deltas only with packed_bits=16 and packed_quantum_ps=8\n",
                      "  packed_quantum_ps=4 ({dir}/zr_verify_overflow_frequency.ini:1)\n"}, false},
      {"smoke_packed_profile", "zr_verify_gui_live_capture_smoke", {kNoPort, "packed_bits=24"}, "", 2,
       "out of range", {"the instrument streams packed deltas only with packed_bits=16"}, false},
      {"internal_packed_profile_unused", "zr_verify_internal_stream_xcorr",
       {kOut, kNoPort, "packed_bits=12", "format=raw64"}, "", 1, "instrument", {"open /dev/ttyQARN_NOPE failed"}},
      // A port and a serial that name two instruments.
      {"internal_port_and_serial", "zr_verify_internal_stream_xcorr",
       {kOut, "control_port=/dev/ttyQARN_NOPE", "usb_serial=QT000002"}, "", 64, "cannot run",
       {"control_port=/dev/ttyQARN_NOPE (command line) and usb_serial=QT000002 (command line) name two different "
        "instruments: give one of them\n"}, false},
      {"overflow_port_and_serial", "zr_verify_overflow_frequency", {kOut, "control_port=ftdi://QT000001"},
       "usb_serial=QT000002\n", 64, "cannot run",
       {"control_port=ftdi://QT000001 (command line) and usb_serial=QT000002 "
        "({dir}/zr_verify_overflow_frequency.ini:1) name two different instruments"}, false},
      {"smoke_port_and_serial", "zr_verify_gui_live_capture_smoke", {"port=ftdi://QT000001", "usb_serial=QT000002"},
       "", 2, "out of range", {"name two different instruments"}, false},
      // stream-file check: a path and flags, not key=value
      {"stream_file_help", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "/?"}, "", 0, "help", {}, false},
      {"stream_file_ini_not_a_number", "zr_verify_stream_file_xcorr", {}, "bin_ps=eight\n", 1, "not a number",
       {"{dir}/zr_verify_stream_file_xcorr.ini:1: bin_ps=eight: not a number (expected a whole number from 1 to "
        "1000000000000)"}, false},
      {"stream_file_unknown_flag", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime", "--rang=5"}, "", 1,
       "input", {"warning: command line: unknown flag --rang ignored", "{dir}/none.qntime"}},
      {"stream_file_missing_input", "zr_verify_stream_file_xcorr", {"{dir}/none.qntime"}, "", 1, "input",
       {"StreamFileReader: cannot open {dir}/none.qntime (No such file or directory)"}},
      {"stream_file_empty_input", "zr_verify_stream_file_xcorr", {"{dir}/empty.qntime"}, "", 1, "input",
       {"StreamFileReader: empty file {dir}/empty.qntime"}},
      {"stream_file_not_a_capture", "zr_verify_stream_file_xcorr", {"{dir}/zr_verify_stream_file_xcorr.ini"},
       "# no capture\n", 1, "input",
       {"StreamFileReader: not a Qarn timing stream file: {dir}/zr_verify_stream_file_xcorr.ini"}},
      {"stream_file_key_value_input", "zr_verify_stream_file_xcorr", {"input_file=none.qntime"}, "", 1, "input",
       {"cannot open {dir}/input_file=none.qntime",
        "the command line takes the capture's path itself, not input_file=none.qntime"}},
    };
    for (Case& c : key_table()) t.push_back(std::move(c));
    return t;
  }();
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
  write_text(cwd / "empty.qntime", "");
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
    EXPECT_EQ(o.err.find("warning: ") == std::string::npos, c.name.find("unknown_key") == std::string::npos &&
                                                                c.name.find("unknown_flag") == std::string::npos)
        << "a warning only for an unknown key:\n" << o.err;
  }
  // A refused setting ends the run before anything is opened.
  if (!c.opens) {
    EXPECT_EQ(o.err.find("open"), std::string::npos) << o.err;
    // Settings are checked before any folder is made: not even the output
    // root exists after a refusal.
    EXPECT_FALSE(fs::exists(cwd / "out")) << c.name;
  }
  // Nothing was captured, so no run folder may be left (the output root
  // itself may have been made).
  EXPECT_EQ(entries(cwd / "out"), std::vector<std::string>{}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Verification, ProgramMessages, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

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

// ------------------------------------------------- two simulated modules

// The live programs on a simulated instrument of two USB modules, QT000001
// and QT000002 (the stand-in FTDI run-time library's modules, each with its
// own instrument inside the program). Naming the second module in any way
// the README gives must check that module and no other, and every report
// must say so; a serial that is not attached must end the run before
// anything is written.
struct ModuleCase {
  std::string name;
  std::string program;
  std::vector<std::string> args;  // after the program's own base arguments
  std::string ini;                // the program's ".ini" in the current folder
  Env env;
  std::string serial;             // the module the reports must name; "" when the run is refused
  std::vector<std::string> err_has = {};  // a refusal's text on standard error
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// Short runs at low rates: what is checked is which instrument ran, not the
// verdict, so a check failed on a starved machine (exit 2 or 3) still counts
// when its reports name the module.
const std::map<std::string, std::vector<std::string>> kLiveBase = {
    {"zr_verify_internal_stream_xcorr", {kOut, "capture_s=0.2", "cal_freq_hz=20000", "dnl_total_tags=0"}},
    {"zr_verify_overflow_frequency", {kOut, "capture_s=0.2", "frequencies_hz=2000"}},
    {"zr_verify_gui_live_capture_smoke", {"capture_s=0.2"}},
};

std::vector<ModuleCase> module_cases() {
  std::vector<ModuleCase> out;
  for (const auto& [program, base] : kLiveBase) {
    const std::string short_name = program.substr(std::string("zr_verify_").size());
    const bool smoke = program == "zr_verify_gui_live_capture_smoke";
    const auto add = [&](std::string way, std::vector<std::string> args, std::string ini, Env env,
                         std::string serial, std::vector<std::string> err_has = {}) {
      out.push_back({short_name + "_" + std::move(way), program, std::move(args), std::move(ini), std::move(env),
                     std::move(serial), std::move(err_has)});
    };
    add("usb_serial_key", {"usb_serial=QT000002"}, "", {}, "QT000002");
    add("usb_serial_env", {}, "", {{"QARN_TIMING_USB_SERIAL", "QT000002"}}, "QT000002");
    add("control_port_key", {"control_port=ftdi://QT000002"}, "", {}, "QT000002");
    add("port_env", {}, "", {{"QARN_TIMING_PORT", "ftdi://QT000002"}}, "QT000002");
    // A configured serial beats a port from the environment.
    add("usb_serial_over_port_env", {"usb_serial=QT000002"}, "", {{"QARN_TIMING_PORT", "ftdi://QT000001"}},
        "QT000002");
    if (!smoke) add("usb_serial_ini", {}, "usb_serial = QT000002\n", {}, "QT000002");
    else add("port_alias", {"port=ftdi://QT000002"}, "", {}, "QT000002");
    // Nothing named: the first instrument a scan finds, named in the
    // reports; the smoke test's default port, the first USB module, is
    // refused as ambiguous with the candidates.
    if (!smoke) add("first_found", {}, "", {}, "QT000001");
    else
      add("first_found", {}, "", {}, "",
          {"Multiple FTDI HS USB stream modules are available; set QARN_TIMING_USB_SERIAL. Candidates: "});
    // A serial that is not attached, however it is named: the refusal says
    // what was asked for and where.
    const std::string asked = "the instrument asked for: ";
    add("missing_serial_key", {"usb_serial=QTNOPE"}, "", {}, "",
        {"QTNOPE", asked + "usb_serial=QTNOPE (command line)\n"});
    add("missing_serial_env", {}, "", {{"QARN_TIMING_USB_SERIAL", "QTNOPE"}}, "",
        {"QTNOPE", asked + "QARN_TIMING_USB_SERIAL=QTNOPE (environment)\n"});
    if (!smoke)
      add("missing_serial_ini", {}, "usb_serial=QTNOPE\n", {}, "",
          {"QTNOPE", asked + "usb_serial=QTNOPE ({dir}/" + program + ".ini:1)\n"});
    add("missing_port_key", {"control_port=ftdi://QTNOPE"}, "", {}, "",
        {"QTNOPE", asked + "control_port=ftdi://QTNOPE (command line)\n"});
  }
  return out;
}

class ProgramsOnTwoModules : public WorkDirTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ProgramsOnTwoModules, CheckExactlyTheNamedModuleAndSaySo) {
  const ModuleCase& c = GetParam();
  const fs::path cwd = work();
  write_text(dir_ / "sim.conf", "ftdi.runtime_dir = " + (dir_ / "run").string() + "\nftdi.modules = 2\n");
  fs::create_directories(dir_ / "tmp");
  Env env = {{"QARN_SIM_CONFIG", (dir_ / "sim.conf").string()},
             {"TMPDIR", (dir_ / "tmp").string()},
             {"LD_LIBRARY_PATH", QARN_FTDI_STANDIN_DIR}};
  env.insert(env.end(), c.env.begin(), c.env.end());
  if (!c.ini.empty()) write_text(cwd / (c.program + ".ini"), c.ini);
  std::vector<std::string> args;
  for (const std::string& a : kLiveBase.at(c.program)) args.push_back(fill(a, cwd));
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = run_program(kPrograms.at(c.program), args, cwd, dir_ / "home", env);
  const std::string said = "stdout:\n" + o.out + "stderr:\n" + o.err;

  const bool smoke = c.program == "zr_verify_gui_live_capture_smoke";
  const std::set<std::string> claims = [&] {
    const auto names = entries(dir_ / "tmp" / "QARN_Timing");
    return std::set<std::string>(names.begin(), names.end());
  }();

  if (c.serial.empty()) {
    // The README's code for no instrument, and a message naming what was
    // asked for; nothing written, no module claimed.
    static const auto documented = readme_exit_codes();
    const int code = smoke ? 2 : 1;
    EXPECT_EQ(o.code, code) << said;
    EXPECT_NE(documented.at(c.program).at(code).find("no instrument"), std::string::npos);
    for (const std::string& text : c.err_has) EXPECT_NE(o.err.find(fill(text, cwd)), std::string::npos) << said;
    EXPECT_EQ(o.out.find("Device"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(cwd / "out")) << said;
    EXPECT_EQ(claims.count("ftdi_QT000001.lock") + claims.count("ftdi_QT000002.lock"), 0u)
        << ::testing::PrintToString(claims);
    return;
  }

  const std::set<int> verdicts = smoke ? std::set<int>{0, 3} : std::set<int>{0, 2};
  ASSERT_TRUE(verdicts.count(o.code)) << said;
  const std::string other = c.serial == "QT000001" ? "QT000002" : "QT000001";
  const std::string port = "ftdi://" + c.serial;
  if (smoke) {
    EXPECT_NE(o.out.find("device=QARN-TDC-" + c.serial + "\nserial=" + c.serial + "\nport=" + port + " "),
              std::string::npos)
        << said;
  } else {
    EXPECT_NE(o.out.find("Instrument: serial " + c.serial + ", port " + port + "\n"), std::string::npos) << said;
    // The run folder's summary and JSON, and their latest copies.
    const fs::path root = cwd / "out";
    std::vector<fs::path> summaries{root / "latest_summary.txt"}, jsons{root / "latest.json"};
    for (const std::string& name : entries(root))
      if (fs::is_directory(root / name))
        for (const std::string& file : entries(root / name)) {
          if (file.ends_with(".summary.txt")) summaries.push_back(root / name / file);
          if (file.ends_with(".json")) jsons.push_back(root / name / file);
        }
    ASSERT_EQ(summaries.size(), 2u) << ::testing::PrintToString(entries(root));
    ASSERT_EQ(jsons.size(), 2u);
    for (const fs::path& file : summaries)
      EXPECT_NE(read_text(file).find("\ninstrument=QARN-TDC-" + c.serial + " serial=" + c.serial + " port=" + port +
                                     "\n"),
                std::string::npos)
          << file;
    for (const fs::path& file : jsons)
      EXPECT_NE(read_text(file).find("\"instrument\":{\"id\":\"QARN-TDC-" + c.serial + "\",\"serial\":\"" + c.serial +
                                     "\",\"port\":\"" + port + "\"}"),
                std::string::npos)
          << file;
  }
  EXPECT_EQ((o.out + o.err).find(other), std::string::npos) << said;
  // The module checked was claimed while open; the other one never was.
  EXPECT_EQ(claims.count("ftdi_" + other + ".lock"), 0u) << ::testing::PrintToString(claims);
}

INSTANTIATE_TEST_SUITE_P(Verification, ProgramsOnTwoModules, ::testing::ValuesIn(module_cases()),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

}  // namespace
