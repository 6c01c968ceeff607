// The frame every verification program runs in: help words, the ".ini"
// search and line syntax, command-line forms, number conversion, the device
// port, output roots and run folders, report files with their "latest"
// copies, and the exit codes. Header-only; needs no library of the system
// (the programs that reach an instrument add verification_device.hpp).
//
// Programs differ in which of these they use; each function says whose form
// it is when the programs differ.
#pragma once

#include <qarn/timing/types.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarn::verify {

namespace fs = std::filesystem;

// ------------------------------------------------------------ exit codes

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;          // an exception ended the run
inline constexpr int kExitCheckFailed = 2;    // overflow check only
inline constexpr int kExitInvalidConfig = 64; // the configuration failed validation

// A setting refused as it was read, its text naming where it was set, its
// key, its value and what the key takes. A value that is no number ends the
// run as an error (kExitError), any other refusal as a configuration that
// cannot run (kExitInvalidConfig), as the README's table of exit codes says.
class SettingRefused : public std::runtime_error {
 public:
  SettingRefused(const std::string& message, bool not_a_number)
      : std::runtime_error(message), exit_code(not_a_number ? kExitError : kExitInvalidConfig) {}
  int exit_code;
};

// Runs a program's body; a refused setting prints its text and gives its
// exit code, a client-layer error or any standard exception prints its text
// on `err` and gives kExitError. Other exception kinds pass.
template <class Body>
int run_guarded(std::ostream& err, Body&& body) {
  try {
    return body();
  } catch (const SettingRefused& e) {
    err << e.what() << '\n';
    return e.exit_code;
  } catch (const timing::Error& e) {
    err << e.what() << '\n';
    return kExitError;
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return kExitError;
  }
}

// ------------------------------------------------------------------ text

inline constexpr std::array<std::string_view, 4> kHelpWords = {"--help", "-h", "/?", "-?"};

inline bool is_help_word(std::string_view arg) {
  for (std::string_view word : kHelpWords)
    if (arg == word) return true;
  return false;
}

// Any argument after the program name, at any position, exactly a help word.
inline bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (is_help_word(argv[i])) return true;
  return false;
}

// Only 'A'..'Z' change, whatever the locale.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// --------------------------------------------------------------- numbers
// A value is read whole or refused: blanks around it are allowed, anything
// else after the number ("0.5ms", "2s", "160ps") is refused, as is "nan";
// "inf" is out of every range. A refusal is a BadValue that says what was
// expected; the settings trail adds where the value was set, its key and
// its text.

// A value refused as it is read. `not_a_number` decides the exit code: a
// value that is no number at all ends the run as an error, any other
// refusal (out of range, an unknown choice, an empty value where one is
// needed) as a configuration that cannot run.
class BadValue : public std::invalid_argument {
 public:
  BadValue(std::string problem, std::string expected, bool not_a_number)
      : std::invalid_argument(problem + " (expected " + expected + ")"),
        problem(std::move(problem)),
        expected(std::move(expected)),
        not_a_number(not_a_number) {}
  std::string problem;   // "not a number", "out of range", "unknown choice", "no value"
  std::string expected;  // what the key takes
  bool not_a_number;
};

inline constexpr int64_t kInt32Min = -2147483648LL;
inline constexpr int64_t kInt32Max = 2147483647LL;
inline constexpr int64_t kInt64Min = INT64_MIN;
inline constexpr int64_t kInt64Max = INT64_MAX;

namespace detail {

inline std::string whole_number_text(int64_t low, int64_t high) {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

inline std::string unsigned_number_text(uint64_t low, uint64_t high) {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// A bound as a short text: 3600, 0.001, 30978260.87.
inline std::string bound_text(double value) {
  char text[64];
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) std::snprintf(text, sizeof text, "%.0f", value);
  else std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The text without blanks around it; refused as "no value" when empty (a
// refused setting, whatever the key takes).
inline std::string value_text(const std::string& text, const std::string& expected) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  if (begin == end) throw BadValue("no value", expected, false);
  return text.substr(begin, end - begin);
}

// The whole text as a number in `base` (as strtoll / strtoull take it);
// nothing when anything is left over, ERANGE kept in `range_error`.
inline std::optional<long long> strict_signed(const std::string& text, int base, bool& range_error) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, base);
  range_error = errno == ERANGE;
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

inline std::optional<unsigned long long> strict_unsigned(const std::string& text, int base, bool& range_error) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  range_error = errno == ERANGE;
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// A decimal number written with a point or an exponent ("1e9", "1.5e3",
// "2.0", "-4E2"), read exactly: every whole-number key takes the forms a
// floating-point key takes, as long as the value they write is whole.
struct ExactDecimal {
  bool negative = false;
  bool whole = true;       // no fraction left ("1.5", "1e-3" are not whole)
  bool too_large = false;  // beyond 2^64 - 1 in magnitude
  uint64_t magnitude = 0;
};

// Nothing when the text is not such a number (no point and no exponent, a
// stray character, no digit).
inline std::optional<ExactDecimal> exact_decimal(std::string_view t) {
  ExactDecimal out;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) out.negative = t[i++] == '-';
  std::string digits;  // integer and fraction digits, in order
  int64_t exponent = 0;
  bool any_digit = false, marked = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits += t[i], any_digit = true;
  if (i < t.size() && t[i] == '.') {
    marked = true;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits += t[i], --exponent, any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    marked = true;
    ++i;
    bool exponent_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponent_negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    int64_t e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 100000);
    exponent += exponent_negative ? -e : e;
  }
  if (i != t.size() || !marked) return std::nullopt;
  // Leading zeros say nothing; trailing ones move into the exponent.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return out;  // zero, however written
  digits.erase(0, first);
  while (digits.back() == '0') digits.pop_back(), ++exponent;
  if (exponent < 0) {
    out.whole = false;
    return out;
  }
  if (static_cast<int64_t>(digits.size()) + exponent > 20) {
    out.too_large = true;
    return out;
  }
  uint64_t value = 0;
  const auto times_ten_plus = [&](unsigned digit) {
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    return true;
  };
  for (char c : digits)
    if (!times_ten_plus(static_cast<unsigned>(c - '0'))) return out.too_large = true, out;
  for (int64_t k = 0; k < exponent; ++k)
    if (!times_ten_plus(0)) return out.too_large = true, out;
  out.magnitude = value;
  return out;
}

// A refusal of `t`, which holds no whole number in the plain form: the
// value of a point or exponent form, or the refusal it earns.
inline ExactDecimal exact_whole(const std::string& t, const std::string& expected) {
  const auto d = exact_decimal(t);
  if (!d) throw BadValue("not a number", expected, true);
  if (!d->whole) throw BadValue("not a whole number", expected, true);
  if (d->too_large) throw BadValue("out of range", expected, false);
  return *d;
}

}  // namespace detail

// A whole decimal number from `low` to `high`; a point or an exponent form
// of a whole value is the same number ("1e3", "1.5e3", "2.0").
inline int64_t read_int(const std::string& text, int64_t low, int64_t high) {
  const std::string expected = detail::whole_number_text(low, high);
  const std::string t = detail::value_text(text, expected);
  bool range_error = false;
  if (const auto v = detail::strict_signed(t, 10, range_error)) {
    if (range_error || *v < low || *v > high) throw BadValue("out of range", expected, false);
    return *v;
  }
  const detail::ExactDecimal d = detail::exact_whole(t, expected);
  const uint64_t limit = d.negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (d.magnitude > limit) throw BadValue("out of range", expected, false);
  const int64_t v = d.negative ? static_cast<int64_t>(0 - d.magnitude) : static_cast<int64_t>(d.magnitude);
  if (v < low || v > high) throw BadValue("out of range", expected, false);
  return v;
}

// A whole number 0 or more up to `high`: decimal, or hexadecimal after "0x"
// with `base` 16, or as C writes it (0x hexadecimal, leading 0 octal) with
// `base` 0; a point or an exponent form of a whole value as read_int takes
// it. A sign is refused: "-1" is out of range, not 2^64 - 1.
inline uint64_t read_unsigned(const std::string& text, uint64_t low, uint64_t high, int base = 10) {
  const std::string expected = detail::unsigned_number_text(low, high);
  const std::string t = detail::value_text(text, expected);
  bool range_error = false;
  if (t[0] == '-' || t[0] == '+') {
    // A signed number is a number, but a negative one is never in range.
    const std::string rest = t.substr(1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '+' || is_blank(rest[0]))
      throw BadValue("not a number", expected, true);
    const uint64_t v = read_unsigned(rest, 0, UINT64_MAX, base);  // throws when no number
    if (t[0] == '-' && v != 0) throw BadValue("out of range", expected, false);
    if (v < low || v > high) throw BadValue("out of range", expected, false);
    return v;
  }
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const int used = base == 16 ? (hex ? 16 : 10) : base;
  if (const auto v = detail::strict_unsigned(t, used, range_error)) {
    if (range_error || *v < low || *v > high) throw BadValue("out of range", expected, false);
    return *v;
  }
  if (hex) throw BadValue("not a number", expected, true);
  const uint64_t v = detail::exact_whole(t, expected).magnitude;
  if (v < low || v > high) throw BadValue("out of range", expected, false);
  return v;
}

// A finite decimal number between `low` and `high`; `low` itself only when
// `low_included`.
inline double read_double(const std::string& text, double low, double high, bool low_included = true) {
  const std::string expected = "a number " + std::string(low_included ? "from " : "above ") +
                               detail::bound_text(low) + (low_included ? " to " : " and at most ") +
                               detail::bound_text(high);
  const std::string t = detail::value_text(text, expected);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod also reads hexadecimal, "nan" and "inf": none is a setting.
  const bool hex = t.find_first_of("xX") != std::string::npos;
  if (end == t.c_str() || *end != '\0' || hex || std::isnan(v)) throw BadValue("not a number", expected, true);
  // "inf" and 1e999 are beyond every bound.
  if (!std::isfinite(v) || v > high || v < low || (!low_included && v == low)) throw BadValue("out of range", expected, false);
  return v;
}

// The whole value in the type's range.
inline int32_t to_int32(const std::string& text) { return static_cast<int32_t>(read_int(text, kInt32Min, kInt32Max)); }
inline int64_t to_int64(const std::string& text) { return read_int(text, kInt64Min, kInt64Max); }
inline uint64_t to_uint64(const std::string& text) { return read_unsigned(text, 0, UINT64_MAX); }
inline double to_double(const std::string& text) {
  return read_double(text, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

// Hexadecimal after a leading "0x" or "0X", else decimal, at most `high`.
inline uint32_t parse_u32(const std::string& text, uint32_t high = UINT32_MAX) {
  return static_cast<uint32_t>(read_unsigned(text, 0, high, 16));
}

// One of `choices` (compared without case), or BadValue "unknown choice"
// naming them all. Each choice is (accepted word, value).
template <class T>
T read_choice(const std::string& text, std::initializer_list<std::pair<std::string_view, T>> choices) {
  std::string expected = "one of";
  std::string_view sep = " ";
  for (const auto& [word, value] : choices) {
    expected += std::string(sep) + std::string(word);
    sep = ", ";
  }
  const std::string t = lower_ascii(detail::value_text(text, expected));
  for (const auto& [word, value] : choices)
    if (t == word) return value;
  throw BadValue("unknown choice", expected, false);
}

// An input number, 0 to 3: the library's numbering, in which the desktop
// program's input 1 is 0. A refusal says so.
inline int32_t read_input(const std::string& text) {
  try {
    return static_cast<int32_t>(read_int(text, 0, 3));
  } catch (const BadValue& e) {
    throw BadValue(e.problem, "an input from 0 to 3, counted from 0 (the desktop program's input 1 is 0)",
                   e.not_a_number);
  }
}

// A yes/no setting: 1, true, yes, on or 0, false, no, off.
inline bool read_switch(const std::string& text) {
  return read_choice<bool>(text, {{"1", true}, {"true", true}, {"yes", true}, {"on", true},
                                  {"0", false}, {"false", false}, {"no", false}, {"off", false}});
}

// A text setting that must not be empty (a path).
inline std::string read_text(const std::string& text, std::string_view expected) {
  return detail::value_text(text, std::string(expected));
}

// Message for a size setting above its limit, or nothing. Validation runs
// before anything is created, and such a message ends the program with
// kExitInvalidConfig.
template <class T>
std::optional<std::string> above_limit(std::string_view key, T value, T limit) {
  if (value <= limit) return std::nullopt;
  return std::string(key) + " must be at most " + std::to_string(limit);
}

// The packed-delta profile: the instrument takes deltas of 8 to 24 bits in
// quanta that are a power of two from 1 to 32768 ps, and streams only the
// profile of 16 bits in 8 ps quanta; any other is refused by the library at
// the stream's start, so a run checks it before it opens or writes anything.
inline constexpr uint64_t kPackedBitsMin = 8, kPackedBitsMax = 24;
inline constexpr uint64_t kPackedQuantumMaxPs = 32768;
inline constexpr unsigned kStreamedPackedBits = 16, kStreamedPackedQuantumPs = 8;

inline uint8_t read_packed_bits(const std::string& text, int base = 0) {
  return static_cast<uint8_t>(read_unsigned(text, kPackedBitsMin, kPackedBitsMax, base));
}

inline uint16_t read_packed_quantum_ps(const std::string& text, int base = 0) {
  const uint64_t q = read_unsigned(text, 1, kPackedQuantumMaxPs, base);
  if (q & (q - 1)) throw BadValue("not a power of two", "a power of two from 1 to 32768 (ps)", false);
  return static_cast<uint16_t>(q);
}

// The refusal of a packed-delta profile the instrument does not stream.
inline std::optional<std::string> packed_profile_refused(unsigned bits, unsigned quantum_ps) {
  if (bits == kStreamedPackedBits && quantum_ps == kStreamedPackedQuantumPs) return std::nullopt;
  return "packed_bits=" + std::to_string(bits) + " packed_quantum_ps=" + std::to_string(quantum_ps) +
         ": the instrument streams packed deltas only with packed_bits=16 and packed_quantum_ps=8";
}

// Longest capture any program makes: an hour (a capture file of the
// internal source at full rate is then well over 100 GB).
inline constexpr double kMaxCaptureSeconds = 3600.0;

// ------------------------------------------------------ where settings came from

// Source text of a command-line setting.
inline constexpr std::string_view kCommandLine = "command line";

// Source text of a ".ini" line: "<path>:<line>", lines counted from 1.
inline std::string file_line(const fs::path& path, size_t line) {
  return path.string() + ":" + std::to_string(line);
}

// Remembers where every setting of a run came from, so that a message about
// a setting can say which file line or argument to change:
//  - a value refused as it is read (BadValue: not a number, out of range,
//    an unknown choice, no value) fails as SettingRefused with
//    "<source>: <key>=<value>: <problem> (expected <what the key takes>)";
//  - a key the program does not know is ignored, as always, but said on the
//    warning stream: "warning: <source>: unknown key <key> ignored".
// Other refusals of a value keep their own text.
class SettingTrail {
 public:
  struct Origin {
    std::string value;
    std::string source;  // kCommandLine or file_line()
  };

  explicit SettingTrail(std::ostream* warnings = nullptr) : warnings_(warnings) {}

  // Runs apply(key, value), which returns whether the program knows the key
  // (a void apply knows every key), and records or reports the setting.
  template <class Apply>
  void apply(const std::string& key, const std::string& value, std::string_view source, Apply&& fn) {
    bool known = true;
    run(key, value, source, [&] {
      if constexpr (std::is_void_v<std::invoke_result_t<Apply&, const std::string&, const std::string&>>)
        fn(key, value);
      else
        known = static_cast<bool>(fn(key, value));
    });
    if (known) origins_[key] = Origin{value, std::string(source)};
    else warn_unknown("key", key, source);
  }

  // A conversion done later on a recorded setting (an offset kept as text
  // until the run needs it): its failure names the setting as apply() does.
  template <class Convert>
  auto convert(const std::string& key, Convert&& fn) -> decltype(fn()) {
    const Origin* origin = find(key);
    if (!origin) return fn();
    return run(key, origin->value, origin->source, fn);
  }

  // "warning: <source>: unknown <what> <name> ignored".
  void warn_unknown(std::string_view what, std::string_view name, std::string_view source) const {
    if (warnings_)
      *warnings_ << "warning: " << source << ": unknown " << what << ' ' << name << " ignored\n";
  }

  const Origin* find(const std::string& key) const {
    const auto it = origins_.find(key);
    return it == origins_.end() ? nullptr : &it->second;
  }

  // For a validation message: one line "  <key>=<value> (<source>)" for each
  // recorded key the message names as a whole word ("channels" names
  // channel_a and channel_b).
  std::string origins_named_in(std::string_view message) const {
    std::string out;
    for (const auto& [key, origin] : origins_)
      if (names_key(message, key)) out += "  " + key + "=" + origin.value + " (" + origin.source + ")\n";
    return out;
  }

 private:
  static bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  static bool names_word(std::string_view message, std::string_view word) {
    for (size_t at = message.find(word); at != std::string_view::npos; at = message.find(word, at + 1)) {
      const bool starts = at == 0 || !is_word_char(message[at - 1]);
      const size_t end = at + word.size();
      if (starts && (end == message.size() || !is_word_char(message[end]))) return true;
    }
    return false;
  }

  static bool names_key(std::string_view message, std::string_view key) {
    if (names_word(message, key)) return true;
    return (key == "channel_a" || key == "channel_b") && names_word(message, "channels");
  }

  template <class Fn>
  static auto run(const std::string& key, const std::string& value, std::string_view source, Fn&& fn)
      -> decltype(fn()) {
    try {
      return fn();
    } catch (const BadValue& e) {
      throw SettingRefused(std::string(source) + ": " + key + "=" + value + ": " + e.what(), e.not_a_number);
    }
  }

  std::ostream* warnings_;
  std::map<std::string, Origin> origins_;
};

// ---------------------------------------------------- configuration file

// Where a program looks for its ".ini" file, in this order: beside the
// executable (the folder of argv[0] made absolute; the current folder when
// that fails), the current folder, and "verification" under the source tree.
// The first two are the same file when the program was started by name.
inline std::vector<fs::path> config_candidates(const char* argv0, std::string_view ini_name,
                                               const fs::path& source_root) {
  const fs::path cwd = fs::current_path();
  fs::path exe_dir = cwd;
  if (argv0 && *argv0) {
    std::error_code ec;
    const fs::path exe = fs::absolute(argv0, ec);
    if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  }
  return {exe_dir / ini_name, cwd / ini_name, source_root / "verification" / ini_name};
}

struct KeyValue {
  std::string key;    // trimmed, lower-cased
  std::string value;  // trimmed
};

// One ".ini" line: '#' starts a comment, the first '=' splits key from value
// (later ones belong to the value). Nothing when there is no '=' or key or
// value is empty.
inline std::optional<KeyValue> parse_config_line(std::string_view line) {
  const size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyValue kv{lower_ascii(trim(line.substr(0, eq))), trim(line.substr(eq + 1))};
  if (kv.key.empty() || kv.value.empty()) return std::nullopt;
  return kv;
}

// Reads the first candidate that opens, handing each setting line to
// apply(key, value) in file order, or to apply(key, value, source) with the
// line's file_line(); returns its path, or nothing when none opens. A
// conversion error thrown by `apply` ends the read and propagates.
template <class Apply>
std::optional<fs::path> read_config_file(const std::vector<fs::path>& candidates, Apply&& apply) {
  for (const fs::path& path : candidates) {
    std::ifstream in(path);
    if (!in.is_open()) continue;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      auto kv = parse_config_line(line);
      if (!kv) continue;
      if constexpr (std::is_invocable_v<Apply&, const std::string&, const std::string&, const std::string&>)
        apply(kv->key, kv->value, file_line(path, number));
      else
        apply(kv->key, kv->value);
    }
    return path;
  }
  return std::nullopt;
}

// ---------------------------------------------------------- command line

enum class ArgKeys {
  like_file,              // internal-stream check: key and value as in the ".ini" file
  dashes_to_underscores,  // overflow check: the same, '-' in the key becoming '_' first
  lowered_untrimmed,      // live capture smoke test: key lower-cased, nothing trimmed
};

// An argument without '=' ("help", "capture_s 2"): a key=value program
// takes none, so it is refused rather than passed over, since the run it
// would start is not the one the user asked for.
inline SettingRefused bare_word_refused(std::string_view arg) {
  return SettingRefused(std::string(kCommandLine) + ": " + std::string(arg) +
                            ": not a setting (expected key=value; --help lists the keys)",
                        false);
}

// key=value arguments: a leading "--" is dropped, the help words are
// skipped (a run that sees one only prints its help), and an argument
// without '=' is refused (bare_word_refused). The ".ini"-like forms skip an
// empty key; an empty value goes on to the program, which refuses it where
// the key needs one ("capture_s=" is no setting).
template <class Apply>
void apply_key_value_args(int argc, char** argv, ArgKeys keys, Apply&& apply) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (is_help_word(arg)) continue;
    if (arg.substr(0, 2) == "--") arg.remove_prefix(2);
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos) throw bare_word_refused(argv[i]);
    std::string key(arg.substr(0, eq));
    const std::string_view value = arg.substr(eq + 1);
    if (keys == ArgKeys::lowered_untrimmed) {
      apply(lower_ascii(key), std::string(value));
      continue;
    }
    if (keys == ArgKeys::dashes_to_underscores)
      for (char& c : key)
        if (c == '-') c = '_';
    KeyValue kv{lower_ascii(trim(key)), trim(value)};
    if (!kv.key.empty()) apply(kv.key, kv.value);
  }
}

// The same through a trail: every setting is recorded with the source
// "command line", bad numbers and unknown keys said as SettingTrail does.
template <class Apply>
void apply_key_value_args(int argc, char** argv, ArgKeys keys, SettingTrail& trail, Apply&& apply) {
  apply_key_value_args(argc, argv, keys, [&](const std::string& key, const std::string& value) {
    trail.apply(key, value, kCommandLine, apply);
  });
}

// Value of the flag "--name": the first argument that is "--name=value" or
// exactly "--name" decides; the latter takes the next argument, and has no
// value as the last one.
inline std::optional<std::string> get_flag(int argc, char** argv, std::string_view name) {
  const std::string bare = "--" + std::string(name);
  const std::string with_value = bare + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, with_value.size()) == with_value) return std::string(arg.substr(with_value.size()));
    if (arg == bare) {
      if (i + 1 < argc) return std::string(argv[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Arguments that are not flags, in order (stream-file check). Any "--..."
// argument is a flag, and one without '=' takes the next argument as its
// value, known flag or not.
inline std::vector<std::string> positional_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() >= 2 && arg.substr(0, 2) == "--") {
      if (arg.find('=') == std::string_view::npos && i + 1 < argc) ++i;
      continue;
    }
    out.emplace_back(arg);
  }
  return out;
}

// ----------------------------------------------------------------- device

// The instrument a run is to check, and how it was named.
struct InstrumentRequest {
  std::string port;   // the port text to open; empty: the first instrument found
  std::string asked;  // how it was named ("usb_serial=QT000002 (command line)"); empty: nothing named
};

namespace detail {

inline bool is_ftdi_port(std::string_view port) { return lower_ascii(port.substr(0, 7)) == "ftdi://"; }

inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string();
}

}  // namespace detail

// Settles which instrument a run opens, before anything is written. The
// port is the configured one (`port_key`, e.g. control_port; configured
// empty, the first instrument found), else
// QARN_TIMING_PORT, else `default_port`; the USB serial the configured
// `usb_serial`, else QARN_TIMING_USB_SERIAL. A serial turns into the port
// "ftdi://<serial>", which opens exactly that module or fails naming it
// (never another module, as a scan for the first instrument would). A port
// and a serial that name two different instruments at the same level (both
// configured, or both from the environment) are refused (kExitInvalidConfig);
// a configured one beats one from the environment. `source_of(key)` says
// where a configured key was set (a file line, "command line"), or "".
template <class SourceOf>
InstrumentRequest resolve_instrument(const std::optional<std::string>& configured_port,
                                     const std::string& configured_serial, std::string_view port_key,
                                     SourceOf&& source_of, const std::string& default_port = {}) {
  struct Named {
    std::string value, asked;
    int level = 2;  // 0 configured, 1 environment, 2 nothing / the default
  };
  const auto configured = [&](std::string_view key, const std::string& value) {
    const std::string where = source_of(std::string(key));
    return Named{value, std::string(key) + "=" + value + (where.empty() ? "" : " (" + where + ")"), 0};
  };
  const auto from_env = [](const char* name) {
    const std::string value = detail::env_text(name);
    return Named{value, std::string(name) + "=" + value + " (environment)", 1};
  };

  Named port{default_port, "", 2};
  // A port configured empty is a choice too: the first instrument found.
  if (configured_port) port = configured_port->empty() ? Named{"", "", 0} : configured(port_key, *configured_port);
  else if (!detail::env_text("QARN_TIMING_PORT").empty()) port = from_env("QARN_TIMING_PORT");
  Named serial;
  if (!configured_serial.empty()) serial = configured("usb_serial", configured_serial);
  else if (!detail::env_text("QARN_TIMING_USB_SERIAL").empty()) serial = from_env("QARN_TIMING_USB_SERIAL");

  if (serial.value.empty()) return {port.value, port.asked};
  const bool any_module = port.value.empty() || lower_ascii(port.value) == "ftdi://";
  const bool same_module = detail::is_ftdi_port(port.value) && lower_ascii(port.value.substr(7)) == lower_ascii(serial.value);
  if (any_module || port.level > serial.level) return {"ftdi://" + serial.value, serial.asked};
  if (same_module || port.level < serial.level) return {port.value, port.asked};
  throw SettingRefused(port.asked + " and " + serial.asked + " name two different instruments: give one of them",
                       false);
}

// What a report says about the instrument it checked.
struct InstrumentInfo {
  std::string id;      // identity text ("QARN-TDC-QT000002")
  std::string serial;  // the instrument's serial as it identifies itself
  std::string port;    // the port that was opened ("ftdi://QT000002", "/dev/ttyUSB0")
};

// One line for a summary or the console: "id=... serial=... port=...".
inline std::string instrument_line(const InstrumentInfo& instrument) {
  return "instrument=" + instrument.id + " serial=" + instrument.serial + " port=" + instrument.port;
}

// ------------------------------------------------------------ disk space

// Most bytes a stream of `tags_per_s` tags in `format` writes in `seconds`:
// 8 bytes a raw64 record, 4 a delta32 one, (bits + 3) / 8 rounded up a
// packed-delta one; a quarter more for overflow records and the capture's
// run-over, and 16 MiB for the header and the last chunks.
inline uint64_t stream_bytes_bound(double seconds, double tags_per_s, timing::Format format, unsigned packed_bits) {
  double record = 8.0;
  if (format == timing::Format::delta32) record = 4.0;
  if (format == timing::Format::packed_delta) record = std::ceil((packed_bits + 3.0) / 8.0);
  const double bytes = std::max(seconds, 0.0) * std::max(tags_per_s, 0.0) * record * 1.25 + 16.0 * (1 << 20);
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

// Free bytes for this user on the file system that holds `path` (or its
// nearest folder that exists); nothing when it cannot be asked.
inline std::optional<uint64_t> free_bytes(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  const fs::space_info space = fs::space(at, ec);
  if (ec) return std::nullopt;
  return space.available;
}

// What must stay free on the disk beside a capture's own bytes.
inline constexpr uint64_t kDiskReserveBytes = uint64_t{64} << 20;

// Refuses, before anything is written, a run whose files would not fit:
// Error -2 "not enough free disk space in <folder>: <what> may write up to
// N MB and M MB are free". A disk that cannot be asked is not refused.
inline void require_free_space(const fs::path& folder, uint64_t bytes, const std::string& what) {
  const std::optional<uint64_t> available = free_bytes(folder);
  if (!available || (*available >= bytes && *available - bytes >= kDiskReserveBytes)) return;
  const auto mb = [](uint64_t b) { return std::to_string((b + (1 << 20) - 1) >> 20); };
  throw timing::Error("not enough free disk space in " + folder.string() + ": " + what + " may write up to " +
                          mb(bytes) + " MB and " + mb(*available) + " MB are free",
                      ZR_IO_ERROR);
}

// ----------------------------------------------------- roots and folders

// The folder two levels above the source-tree root.
inline fs::path project_root(const fs::path& source_root) {
  fs::path root = source_root.lexically_normal();
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
  return root.parent_path().parent_path();
}

// Default output root of a program: <project root>/logs/verification/<name>.
inline fs::path default_output_root(const fs::path& source_root, std::string_view program_folder) {
  return project_root(source_root) / "logs" / "verification" / program_folder;
}

// A configured output root, made absolute against the current folder, or
// the program's default.
inline fs::path output_root(const std::optional<fs::path>& configured, const fs::path& source_root,
                            std::string_view program_folder) {
  if (configured) return fs::absolute(*configured);
  return default_output_root(source_root, program_folder);
}

// Local time as "%Y%m%d_%H%M%S".
inline std::string run_stamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, n);
}

inline std::string run_stamp_now() { return run_stamp(std::time(nullptr)); }

// Creates a new run folder <root>/<stamp> (with the root's missing parents)
// and returns it. A run folder is never shared: when the name exists, as it
// does for a second run in the same second, "_2", "_3", ... is appended.
inline fs::path create_run_folder(const fs::path& root, const std::string& stamp) {
  fs::create_directories(root);
  constexpr int kMaxSuffix = 9999;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const fs::path folder = root / (n == 1 ? stamp : stamp + "_" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(folder, ec)) return folder;
    if (ec && !fs::exists(folder)) throw fs::filesystem_error("cannot create run folder", folder, ec);
  }
  throw timing::Error("could not create a run folder for " + stamp + " in " + root.string(), ZR_IO_ERROR);
}

// Removes a run folder that is still empty when the run ends, however it
// ends: a run that failed before it wrote anything (no instrument, a refused
// setting, an unreadable input) leaves no empty time-stamped folder behind.
// A folder with any file in it stays.
class EmptyRunFolderSweep {
 public:
  EmptyRunFolderSweep() = default;
  explicit EmptyRunFolderSweep(fs::path folder) : folder_(std::move(folder)) {}
  EmptyRunFolderSweep(const EmptyRunFolderSweep&) = delete;
  EmptyRunFolderSweep& operator=(const EmptyRunFolderSweep&) = delete;
  ~EmptyRunFolderSweep() {
    if (folder_.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder_, ec) && fs::is_empty(folder_, ec) && !ec) fs::remove(folder_, ec);
  }
  void watch(fs::path folder) { folder_ = std::move(folder); }

 private:
  fs::path folder_;
};

// An open failure of the port `port`: a text that names the port already
// (the library names a serial port it could not open) passes unchanged;
// otherwise the first line is the failure as the client layer says it
// without its detail ("open: not found"), the second names the port with
// the library's reason ("open ftdi://X: not found (...)"). Same status.
// Other texts pass unchanged.
inline timing::Error name_port_in_open_failure(const timing::Error& e, const std::string& port) {
  const std::string_view text = e.what();
  constexpr std::string_view kOpen = "open: ";
  if (text.substr(0, kOpen.size()) != kOpen || text.find(port) != std::string_view::npos) return e;
  const size_t detail = text.find(" (");
  const std::string_view plain = text.substr(0, detail);
  return timing::Error(std::string(plain) + "\nopen " + port + ": " + std::string(text.substr(kOpen.size())),
                       e.status);
}

// ------------------------------------------------------- report formatting

// A number with `decimals` digits after the point, as printf's "%.*f" (any
// magnitude: 1e300 gives all its 301 digits).
inline std::string fixed(double value, int decimals) {
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The stream's default notation of a double: six significant digits,
// exponent form for large and small magnitudes (1e+06, 1e-05).
inline std::string general(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// "true" / "false".
inline const char* json_flag(bool value) { return value ? "true" : "false"; }

// One line of text for a summary: line breaks and other control bytes of a
// message become blanks.
inline std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

namespace detail {

// Length of the valid UTF-8 sequence at text[i], or 0.
inline size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;  // up to U+10FFFF
  else return 0;
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}


}  // namespace detail

// A path (or any text) as the body of a JSON string: quote and backslash
// escaped, line feed, carriage return and tab as \n, \r, \t, other control
// bytes as '?', valid UTF-8 unchanged and every other byte as \u00XX.
inline std::string json_path_text(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size() + 8);
  for (size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += '?';
      ++i;
      continue;
    }
    const size_t len = detail::utf8_sequence(path, i);
    if (len == 0) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(path.substr(i, len));
    i += len;
  }
  return out;
}

// `text` as a quoted JSON string.
inline std::string json_quoted(std::string_view text) { return "\"" + json_path_text(text) + "\""; }

// Full width at half maximum of a Gaussian per standard deviation,
// 2 sqrt(2 ln 2), as the correlation reports print it.
inline constexpr double kFwhmPerSigma = 2.354820045;

// ------------------------------------------------------------ report files

// Writes `text` as the whole file. Throws Error -2 with `open_failure` when
// the file cannot be created, and with `write_failure` when its bytes did not
// all reach it (checked after the close, which flushes).
inline void write_file_checked(const fs::path& path, std::string_view text, const std::string& open_failure,
                               const std::string& write_failure) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw timing::Error(open_failure, ZR_IO_ERROR);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw timing::Error(write_failure, ZR_IO_ERROR);
}

// A text report. The internal-stream and stream-file checks create the
// parent folder first; the overflow check does not.
inline void write_text_file(const fs::path& path, std::string_view text, bool create_parent = true) {
  if (create_parent && path.has_parent_path()) fs::create_directories(path.parent_path());
  write_file_checked(path, text, "could not open text output", "could not write text output: " + path.string());
}

// A report file of the correlation checks; `kind` ("CSV", "JSON", "SVG")
// names it in the failure texts.
inline void write_report(const fs::path& path, std::string_view text, std::string_view kind) {
  write_file_checked(path, text, "could not open " + std::string(kind) + " output",
                     "could not write " + std::string(kind) + " output: " + path.string());
}

// `prefix` with `suffix` appended to its last component ("run/x" + ".csv").
inline fs::path with_suffix(const fs::path& prefix, std::string_view suffix) {
  return fs::path(prefix.string() + std::string(suffix));
}

// Opens latest.svg from the batch file's own folder.
inline constexpr std::string_view kOpenLatestPlotBat = "@echo off\r\nstart \"\" \"%~dp0latest.svg\"\r\n";

// Internal-stream check: a byte-exact copy of a report into the latest set.
inline void copy_file_contents(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) throw timing::Error("could not open source for latest output", ZR_IO_ERROR);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw timing::Error("could not open latest output", ZR_IO_ERROR);
  out << in.rdbuf();
  out.close();
  if (!out || in.bad()) throw timing::Error("could not write latest output", ZR_IO_ERROR);
}

// Overflow check: the output root with its parents, failing with the path
// and the system's text.
inline void create_output_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw timing::Error("could not create output root " + root.string() + ": " + ec.message(), ZR_IO_ERROR);
}

// Overflow check: replaces `target` by a copy of `source`.
inline void copy_file_checked(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  ec.clear();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw timing::Error("could not publish " + target.string() + ": " + ec.message(), ZR_IO_ERROR);
}

struct LatestFile {
  std::string name;  // file name inside the output root
  std::string text;  // its whole content
};

namespace detail {

// Creates `path` (mode 0644 before the umask) holding `text`; the system's
// error when any step fails, the file then possibly half written.
inline std::error_code write_whole_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return {e, std::generic_category()};
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace detail

// Publishes the latest set in `root`: every file is first written in full
// under a temporary name, and only when all were written are they renamed
// over the old ones, so readers never see a half-written latest file and a
// failed run leaves the previous set as it was. Throws Error -2
// "could not publish <target>: <system text>".
inline void publish_latest(const fs::path& root, const std::vector<LatestFile>& files) {
  const std::string tag = "." + std::to_string(::getpid()) + ".tmp";
  std::vector<std::pair<fs::path, fs::path>> staged;  // temporary, target
  auto discard = [&staged] {
    std::error_code ignored;
    for (const auto& [temp, target] : staged) fs::remove(temp, ignored);
  };
  for (const LatestFile& file : files) {
    const fs::path target = root / file.name;
    const fs::path temp = root / ("." + file.name + tag);
    staged.emplace_back(temp, target);
    if (const std::error_code ec = detail::write_whole_file(temp, file.text)) {
      discard();
      throw timing::Error("could not publish " + target.string() + ": " + ec.message(), ZR_IO_ERROR);
    }
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    std::error_code ec;
    fs::rename(staged[i].first, staged[i].second, ec);
    if (ec) {
      const fs::path target = staged[i].second;
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));  // already renamed
      discard();
      throw timing::Error("could not publish " + target.string() + ": " + ec.message(), ZR_IO_ERROR);
    }
  }
}

}  // namespace qarn::verify
