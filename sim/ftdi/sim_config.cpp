/*
 * Turns the text of a configuration file into the settings of the simulated modules. The text is
 * first split into numbered key and value lines, which parse_standin_config then walks twice: once
 * for the module count and the global values, and once for the lines that address a single module.
 * Between the two passes the modules are created with defaults and copies of the global values, so
 * a module's own line takes effect over a global one wherever it stands in the file. The first bad
 * line ends the parse with an error text and no configuration.
 */
#include "sim_config.hpp"

#include <qarn_sim/instrument_config.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace qarn::sim {
namespace {

// The error text for ftdi.modules spells this limit out, so the two must change together.
constexpr size_t kMaxModules = 16;

// Dropping '\r' lets files with CRLF line ends parse. The result points into the caller's
// characters and must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts decimal or 0x-prefixed hexadecimal and requires that the whole text is used: "0x10"
// gives 16, while "12a", "-1", a bare "0x" and 4294967296 fail. `out` may already be changed on
// failure, as "12a" stores 12 first.
bool parse_u32(std::string_view s, uint32_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parse_bool(std::string_view s, bool& out) {
  // The comma operator stores the value and then returns true for "recognised", so a parsed "off"
  // also returns true. Spellings are case-sensitive.
  if (s == "1" || s == "true" || s == "yes" || s == "on") return out = true, true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return out = false, true;
  return false;
}

std::string default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A variable that is set but empty counts as unset; otherwise the folder would land in the root
  // directory.
  if (xdg && *xdg) return std::string(xdg) + "/qarn-sim";
  return "/tmp/qarn-sim-" + std::to_string(::getuid());
}

std::string default_serial(size_t index) {
  std::string n = std::to_string(index + 1);
  // Pads the one-based number to six digits: index 0 gives QT000001 and index 9 gives QT000010.
  // The min keeps the unsigned subtraction from wrapping for longer numbers.
  return "QT" + std::string(6 - std::min<size_t>(6, n.size()), '0') + n;
}

FtdiModuleConfig default_module(size_t index) {
  FtdiModuleConfig m;
  m.serial_stem = default_serial(index);
  m.description = "FT2232H MiniModule";
  return m;
}

// Applies one fault switch; false when the name or value is not known.
bool set_fault(FtdiFaults& f, std::string_view name, std::string_view value) {
  if (name == "read_error") return parse_u32(value, f.read_error);
  if (name == "write_zero") return parse_bool(value, f.write_zero);
  if (name == "unplugged") return parse_bool(value, f.unplugged);
  if (name == "unplug_after_read") return parse_u32(value, f.unplug_after_read);
  if (name == "open_elsewhere") return parse_bool(value, f.open_elsewhere);
  if (name == "eeprom_read_error") return parse_u32(value, f.eeprom_read_error);
  if (name == "eeprom_program_error") return parse_u32(value, f.eeprom_program_error);
  if (name == "cycle_error") return parse_u32(value, f.cycle_error);
  if (name == "sync_fifo_error") return parse_u32(value, f.sync_fifo_error);
  return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool read_config_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  // For an empty file this sets the fail state of `all`, but str() still gives an empty text, so
  // the file counts as read.
  all << in.rdbuf();
  text = all.str();
  return true;
}

std::optional<std::vector<ConfigLine>> read_config_lines(const std::string& path, std::string& error) {
  std::string text;
  if (!read_config_text(path, text)) {
    error = "cannot read " + path + " (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  return split_config_lines(text, path, error);
}

std::optional<std::vector<ConfigLine>> split_config_lines(const std::string& text, const std::string& name,
                                                          std::string& error) {
  std::vector<ConfigLine> lines;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // file.
    ++number;
    std::string_view s = trim(line);
    if (s.empty() || s.front() == '#') continue;
    // Only the first '=' separates, so "a = b = c" gives key "a" and value "b = c". A '#' after
    // the value likewise stays part of it.
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
      error = (name.empty() ? "" : name + " ") + "line " + std::to_string(number) + ": expected key = value";
      return std::nullopt;
    }
    lines.push_back({number, std::string(trim(s.substr(0, eq))), std::string(trim(s.substr(eq + 1)))});
  }
  return lines;
}

FtdiStandInConfig default_standin_config() {
  FtdiStandInConfig c;
  c.runtime_dir = default_runtime_dir();
  c.modules.push_back(default_module(0));
  return c;
}

std::optional<FtdiStandInConfig> parse_standin_config(const std::vector<ConfigLine>& lines, std::string& error) {
  FtdiStandInConfig c;
  c.runtime_dir = default_runtime_dir();
  size_t count = 1;
  auto fail = [&](const ConfigLine& l, const std::string& what) {
    error = "line " + std::to_string(l.line) + ": " + what;
    return std::nullopt;
  };
  // An instrument setting is checked on a scratch configuration so that a
  // bad value shows up here, with its line, and not at the first open.
  InstrumentConfig scratch;
  // Returns false only for a bad value. An unknown key returns true with `known` false, and the
  // caller decides: the global pass skips it, the module pass rejects it.
  auto instrument_setting = [&](const ConfigLine& l, std::string_view key, bool& known) {
    std::string why;
    const SettingResult r = apply_config_setting(scratch, key, l.value, why);
    known = r != SettingResult::unknown_key;
    if (r == SettingResult::bad_value) {
      error = "line " + std::to_string(l.line) + ": " + l.key + ": " + why;
      return false;
    }
    return true;
  };

  // Module count and global settings first, so that module lines may come
  // before or after them.
  FtdiFaults global_faults;
  std::vector<std::pair<std::string, std::string>> global_instrument;
  std::string global_socket;
  for (const ConfigLine& l : lines) {
    std::string_view key = l.key;
    if (key == "socket") {
      global_socket = l.value;
    } else if (key == "ftdi.runtime_dir") {
      if (l.value.empty()) return fail(l, "ftdi.runtime_dir is empty");
      c.runtime_dir = l.value;
    } else if (key == "ftdi.modules") {
      uint32_t n = 0;
      if (!parse_u32(l.value, n) || n > kMaxModules) return fail(l, "ftdi.modules must be 0..16");
      count = n;
    } else if (starts_with(key, "ftdi.fault.")) {
      if (!set_fault(global_faults, key.substr(11), l.value)) return fail(l, "bad fault switch " + l.key);
    } else if (starts_with(key, "ftdi.")) {
      // Module lines wait for the second pass, because the index check needs the final module
      // count.
      if (!starts_with(key, "ftdi.module.")) return fail(l, "unknown key " + l.key);
    } else {
      // "instrument.KEY" is accepted as another spelling of KEY.
      if (starts_with(key, "instrument.")) key.remove_prefix(11);
      bool known = false;
      if (!instrument_setting(l, key, known)) return std::nullopt;
      if (known) global_instrument.emplace_back(std::string(key), l.value);
    }
  }

  for (size_t i = 0; i < count; ++i) {
    c.modules.push_back(default_module(i));
    c.modules.back().faults = global_faults;
    c.modules.back().instrument = global_instrument;
  }
  // With ftdi.modules = 0 there is no element to write to. A ftdi.module.0.socket line replaces
  // this value in the second pass, and an empty one brings back the in-process model.
  if (count > 0) c.modules[0].socket = global_socket;

  for (const ConfigLine& l : lines) {
    std::string_view key = l.key;
    if (!starts_with(key, "ftdi.module.")) continue;
    key.remove_prefix(12);
    // Splits at the first dot only: "1.fault.read_error" gives index 1 and name
    // "fault.read_error".
    size_t dot = key.find('.');
    uint32_t index = 0;
    if (dot == std::string_view::npos || !parse_u32(key.substr(0, dot), index))
      return fail(l, "expected ftdi.module.<index>.<key>");
    if (index >= count) return fail(l, "module index " + std::to_string(index) + " not below ftdi.modules");
    FtdiModuleConfig& m = c.modules[index];
    std::string_view name = key.substr(dot + 1);
    if (name == "serial") {
      if (l.value.size() > kMaxSerialStem) return fail(l, "serial longer than 14 characters");
      m.serial_stem = l.value;
    } else if (name == "description") {
      if (l.value.size() > kMaxModuleDescription) return fail(l, "description longer than 61 characters");
      m.description = l.value;
    } else if (name == "socket") {
      m.socket = l.value;
    } else if (name == "eeprom") {
      if (l.value != "fifo" && l.value != "uart") return fail(l, "eeprom must be fifo or uart");
      m.eeprom_fifo = l.value == "fifo";
    } else if (starts_with(name, "fault.")) {
      if (!set_fault(m.faults, name.substr(6), l.value)) return fail(l, "bad fault switch " + l.key);
    } else {
      bool known = false;
      if (!instrument_setting(l, name, known)) return std::nullopt;
      if (!known) return fail(l, "unknown key " + l.key);
      m.instrument.emplace_back(std::string(name), l.value);
    }
  }

  std::set<std::string> stems;
  for (const FtdiModuleConfig& m : c.modules) {
    // Default serials take part as well: with two modules, giving module 0 the serial QT000002
    // clashes with the default of module 1. Empty stems are exempt and may repeat.
    if (!m.serial_stem.empty() && !stems.insert(m.serial_stem).second) {
      error = "two modules with serial " + m.serial_stem;
      return std::nullopt;
    }
  }
  return c;
}

std::string config_path_from_env() {
  const char* p = std::getenv(kConfigEnv);
  // getenv returns null for an unset variable, and a std::string must not be built from a null
  // pointer.
  return p ? p : "";
}

}  // namespace qarn::sim
