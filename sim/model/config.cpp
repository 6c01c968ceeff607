// The instrument's text configuration ("key = value" lines).
#include <qarn_sim/instrument_config.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace qarn::sim {

namespace {

// Strips spaces, tabs and carriage returns, so lines ending in CR LF read like plain ones. The
// result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty parts are dropped after trimming, so runs of spaces or a trailing comma add nothing:
// "1,,2" gives two parts. The parts are views into `s`, not copies.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    const std::string_view part = trim(s.substr(0, at));
    if (!part.empty()) out.push_back(part);
    // With no separator left, substr(0, npos) above has already taken the rest, so the last part
    // is stored before the loop ends.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Reads decimal, or hex after 0x, and accepts only text that is used up to its end: "12ps" fails,
// and so does "-1", since from_chars takes no sign for an unsigned type. `out` may have been
// written even when the result is false.
bool parse_u64(std::string_view s, uint64_t& out) {
  s = trim(s);
  int base = 10;
  // A bare "0x" is too short for this branch and then fails as decimal at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Takes the sign off and leaves the digits to parse_u64, so "-0x10" gives -16. `out` changes only
// on success.
bool parse_i64(std::string_view s, int64_t& out) {
  s = trim(s);
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  uint64_t v = 0;
  // Limiting the magnitude to INT64_MAX keeps both the cast and the negation below from
  // overflowing; the price is that INT64_MIN itself is refused.
  if (!parse_u64(s, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool parse_double(std::string_view s, double& out) {
  // strtod needs a terminating zero, which a view into a longer line does not have, hence the
  // copy.
  const std::string text(trim(s));
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Stopping short of the end means trailing text, so "25ps" is refused although 25 has been
  // stored in `out`.
  return end == text.c_str() + text.size();
}

bool parse_bool(std::string_view s, bool& out) {
  s = trim(s);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return out = true, true;
  // The comma operator stores the setting first and then returns true: the result says that the
  // word was understood, not what it means.
  if (s == "0" || s == "false" || s == "no" || s == "off") return out = false, true;
  return false;
}

// "0x41,0x76" or "all".
bool parse_codes(std::string_view s, std::bitset<256>& out) {
  // Each call starts from an empty set, so a later setting replaces an earlier one instead of
  // adding to it, and an empty value selects no code.
  out.reset();
  if (trim(s) == "all") return out.set(), true;
  for (std::string_view part : split(s, ',')) {
    uint64_t v = 0;
    // The bound keeps set() inside the 256 bits; it throws for a larger position. "0x41,0x76" sets
    // bits 65 and 118.
    if (!parse_u64(part, v) || v > 255) return false;
    out.set(v);
  }
  return true;
}

bool parse_link(std::string_view s, Link& out) {
  s = trim(s);
  if (s == "uart") return out = Link::uart, true;
  // Two spellings lead to the same link; any other word leaves `out` as it was.
  if (s == "fifo" || s == "usb") return out = Link::fifo, true;
  return false;
}

// "poisson 12000", "periodic 5000 jitter=25 phase=100 drift=2", "none".
bool parse_source(std::string_view s, SourceConfig& out) {
  const auto words = split(s, ' ');
  if (words.empty()) return false;
  // Options collect in a local object that reaches `out` only after the last word parses, so a
  // rejected poisson or periodic value leaves the previous source in place.
  SourceConfig src;
  if (words[0] == "none") {
    out = src;
    return words.size() == 1;
  }
  if (words[0] == "poisson")
    src.kind = SourceConfig::Kind::poisson;
  else if (words[0] == "periodic")
    src.kind = SourceConfig::Kind::periodic;
  else
    return false;
  // The rate is required and comes second, before any option; the size test must stay first
  // because words[1] may not exist.
  if (words.size() < 2 || !parse_double(words[1], src.rate_hz) || src.rate_hz <= 0) return false;
  for (size_t i = 2; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) return false;
    // For "periodic 5000 jitter=25" the loop starts at the third word and splits it into k =
    // "jitter" and v = "25".
    const std::string_view k = words[i].substr(0, eq), v = words[i].substr(eq + 1);
    if (k == "jitter") {
      if (!parse_double(v, src.jitter_ps)) return false;
    } else if (k == "phase") {
      if (!parse_double(v, src.phase_ps)) return false;
    } else if (k == "drift" && src.kind == SourceConfig::Kind::periodic) {
      if (!parse_double(v, src.drift_ppm_per_s)) return false;
    } else {
      // Unknown options end here, and so does drift on a source that is not periodic: "poisson
      // 12000 drift=2" is refused.
      return false;
    }
  }
  out = src;
  return true;
}

// "herald=0 partners=0x6 fraction=0.3 delay=2500 jitter=40".
bool parse_pair(std::string_view s, PairConfig& out) {
  // Words may come in any order; a key left out keeps the PairConfig default, and a repeated key
  // takes its last value. As in parse_source, `out` is assigned only at the end.
  PairConfig pair;
  for (std::string_view word : split(s, ' ')) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = word.substr(0, eq), v = word.substr(eq + 1);
    uint64_t u = 0;
    if (k == "herald") {
      if (!parse_u64(v, u) || u > 3) return false;
      pair.herald = static_cast<uint8_t>(u);
    } else if (k == "partners") {
      // The value must fit four bits and have at least one set; 0x6 has bits 1 and 2.
      if (!parse_u64(v, u) || u == 0 || u > 15) return false;
      pair.partners = static_cast<uint8_t>(u);
    } else if (k == "fraction") {
      if (!parse_double(v, pair.fraction) || pair.fraction < 0 || pair.fraction > 1) return false;
    } else if (k == "delay") {
      if (!parse_i64(v, pair.delay_ps) || pair.delay_ps < 0) return false;
    } else if (k == "jitter") {
      if (!parse_double(v, pair.jitter_ps)) return false;
    } else {
      return false;
    }
  }
  out = pair;
  return true;
}

// Digits are hex with or without a prefix, unlike in parse_u64: "10 0x1F" gives the bytes 16 and
// 31. An empty value succeeds with an empty list, which is how a list set earlier is cleared.
bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  for (std::string_view part : split(s, ' ')) {
    uint64_t v = 0;
    // from_chars does not accept a 0x prefix even in base 16, so it has to go first.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) part.remove_prefix(2);
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Parses at 64 bits and checks the range before narrowing, so 4294967296 for a 32-bit field is
// refused instead of wrapping to 0. The field changes only on success.
template <typename T>
bool parse_unsigned(std::string_view s, T& out) {
  uint64_t v = 0;
  if (!parse_u64(s, v) || v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

// Applies one setting through a chain of key comparisons in which each branch leaves its verdict
// in `ok`. Several branches parse straight into the configuration, so after bad_value the field
// concerned may already have changed. Ranges are checked here, key by key, and a new key needs its
// own check.
SettingResult apply_config_setting(InstrumentConfig& c, std::string_view key, std::string_view value,
                                   std::string& error) {
  key = trim(key);
  value = trim(value);
  bool ok = true;
  Faults& f = c.faults;
  if (key == "manufacturer") {
    // An identity reply has eight payload bytes, so longer text is cut here.
    c.manufacturer = std::string(value.substr(0, 8));
  } else if (key == "device_class") {
    c.device_class = std::string(value.substr(0, 8));
  } else if (key == "serial") {
    c.serial = std::string(value.substr(0, 8));
  } else if (key == "seed") {
    ok = parse_u64(value, c.seed);
  } else if (key.size() == 6 && key.substr(0, 5) == "input" && key[5] >= '0' && key[5] <= '3') {
    // The condition has limited the digit to 0..3, so "input2" gives index 2, while "input4"
    // matches nothing and ends as an unknown key.
    ok = parse_source(value, c.inputs[static_cast<size_t>(key[5] - '0')]);
  } else if (key == "pair") {
    // Pairs accumulate, one for each such line; "none" is the way to drop those gathered so far.
    if (value == "none") {
      c.pairs.clear();
    } else {
      PairConfig pair;
      ok = parse_pair(value, pair);
      if (ok) c.pairs.push_back(pair);
    }
  } else if (key == "calibration.skew_ps") {
    const auto parts = split(value, ',');
    // The count is checked before any indexing. Because split drops empty parts, "0,,0,0" counts
    // as three and is refused.
    ok = parts.size() == 4;
    for (size_t i = 0; ok && i < 4; ++i) ok = parse_i64(parts[i], c.calibration_source.skew_ps[i]);
  } else if (key == "calibration.jitter_ps") {
    ok = parse_double(value, c.calibration_source.jitter_ps);
  } else if (key == "calibration.ppm") {
    ok = parse_double(value, c.calibration_source.ppm);
  } else if (key == "calibration.wander_ps") {
    ok = parse_double(value, c.calibration_source.wander_ps);
  } else if (key == "reference") {
    if (value == "none") {
      c.reference_present = c.reference_pps = false;
    } else if (value == "10mhz") {
      c.reference_present = true;
      // Cleared explicitly so that this value also overrides an earlier "10mhz+pps".
      c.reference_pps = false;
    } else if (value == "10mhz+pps") {
      c.reference_present = c.reference_pps = true;
    } else {
      ok = false;
    }
  } else if (key == "time_scale") {
    // The instrument divides by this scale when it converts model time to real time, so zero must
    // not pass.
    ok = parse_double(value, c.time_scale) && c.time_scale > 0;
  } else if (key == "manual_clock") {
    ok = parse_bool(value, c.manual_clock);
  } else if (key == "clock_start_ps") {
    ok = parse_i64(value, c.clock_start_ps) && c.clock_start_ps >= 0;
  } else if (key == "uart_baud") {
    double baud = 0;
    ok = parse_double(value, baud) && baud >= 0;
    // 115200 baud gives 11520 bytes per second. This is the same field that uart_bytes_per_second
    // sets, so the later of the two lines wins.
    c.uart_bytes_per_second = baud / 10.0;  // 8N1: ten bits a byte
  } else if (key == "uart_bytes_per_second") {
    ok = parse_double(value, c.uart_bytes_per_second) && c.uart_bytes_per_second >= 0;
  } else if (key == "fifo_bytes_per_second") {
    // Zero is a valid rate: the link code treats it as unlimited.
    ok = parse_double(value, c.fifo_bytes_per_second) && c.fifo_bytes_per_second >= 0;
  } else if (key == "stream_queue_ms") {
    ok = parse_unsigned(value, c.stream_queue_ms);
  } else if (key == "host_queue_bytes") {
    ok = parse_unsigned(value, c.host_queue_bytes);
  } else if (key == "dead_time_ps") {
    // The lower bound is one clock cycle, 3333 ps.
    ok = parse_i64(value, c.intrinsic_dead_time_ps) && c.intrinsic_dead_time_ps >= 3333;
  } else if (key == "packed_max_overflow_records") {
    ok = parse_unsigned(value, c.packed_max_overflow_records);
  } else if (key == "packed_sync_events") {
    ok = parse_unsigned(value, c.packed_sync_events) && c.packed_sync_events > 0;
  } else if (key == "model_thread") {
    uint32_t v = 0;
    // Only the numbers 0 and 1 are taken here, not the words that parse_bool knows.
    ok = parse_unsigned(value, v) && v <= 1;
    c.model_thread = v != 0;
  } else if (key == "packed_sync_interval_us") {
    ok = parse_unsigned(value, c.packed_sync_interval_us);
  } else if (key == "delta32_sync_interval_us") {
    ok = parse_unsigned(value, c.delta32_sync_interval_us);
  } else if (key == "stream_replay_ms") {
    ok = parse_unsigned(value, c.stream_replay_ms);
  } else if (key == "stream_replay_min_rate_hz") {
    ok = parse_double(value, c.stream_replay_min_rate_hz) && c.stream_replay_min_rate_hz >= 0;
  } else if (key == "delta32_sync_events") {
    ok = parse_unsigned(value, c.delta32_sync_events) && c.delta32_sync_events > 0;
  } else if (key == "tdl_min_bin_ps") {
    int64_t v = 0;
    // With bins of 7 ps, a 3333 ps cycle splits into 476 codes, 0 to 475.
    ok = parse_i64(value, v) && v >= 7 && v <= 100;  // at least 7 ps keeps codes below 512
    c.tdl_min_bin_ps = static_cast<int>(v);
  } else if (key == "tdl_max_bin_ps") {
    int64_t v = 0;
    // Not compared with the minimum, since the two lines may come in either order; DelayLines
    // raises a maximum that lies below the minimum.
    ok = parse_i64(value, v) && v >= 1 && v <= 3333;
    c.tdl_max_bin_ps = static_cast<int>(v);
  } else if (key == "truth_capacity") {
    ok = parse_unsigned(value, c.truth_capacity);
  } else if (key == "transcript_capacity") {
    ok = parse_unsigned(value, c.transcript_capacity);
  } else if (key == "transcript_path") {
    c.transcript_path = std::string(value);
  } else if (key == "fault.silent") {
    ok = parse_codes(value, f.silent_codes);
  } else if (key == "fault.lost_probability") {
    ok = parse_double(value, f.lost_reply_probability) && f.lost_reply_probability >= 0 &&
         f.lost_reply_probability <= 1;
  } else if (key == "fault.late") {
    // With a non-zero fault.late_ms, an empty set here makes the delay apply to all codes, not to
    // none.
    ok = parse_codes(value, f.late_codes);
  } else if (key == "fault.late_ms") {
    ok = parse_unsigned(value, f.late_reply_ms);
  } else if (key == "fault.late_count") {
    ok = parse_unsigned(value, f.late_reply_count);
  } else if (key == "fault.late_after") {
    ok = parse_unsigned(value, f.late_reply_after);
  } else if (key == "fault.wrong_echo") {
    ok = parse_codes(value, f.wrong_echo_codes);
  } else if (key == "fault.reply_prefix") {
    ok = parse_hex_bytes(value, f.reply_prefix);
  } else if (key == "fault.garbage_every") {
    ok = parse_unsigned(value, f.garbage_every_bytes);
  } else if (key == "fault.garbage_bytes") {
    ok = parse_unsigned(value, f.garbage_bytes);
  } else if (key == "fault.garbage_before_stream") {
    ok = parse_unsigned(value, f.garbage_before_stream);
  } else if (key == "fault.stall_after_bytes") {
    ok = parse_unsigned(value, f.stall_after_bytes);
  } else if (key == "fault.unplug") {
    // "fifo:100000": that link disappears after that many stream bytes.
    const size_t colon = value.find(':');
    // The order matters: the colon must be known before either half is cut out. "fifo:100000"
    // gives the fifo link and 100000 bytes.
    ok = colon != std::string_view::npos && parse_link(value.substr(0, colon), f.unplug_link) &&
         parse_unsigned(value.substr(colon + 1), f.unplug_after_bytes);
    // Armed only when both halves parsed, so a half-read value cannot trigger the fault.
    f.unplug = ok;
  } else if (key == "fault.no_clock_control") {
    ok = parse_bool(value, f.no_clock_control);
  } else if (key == "fault.reference_lock_after_reads") {
    ok = parse_unsigned(value, f.reference_lock_after_reads);
  } else if (key == "fault.reference_fallback") {
    ok = parse_bool(value, f.reference_fallback);
  } else if (key == "fault.no_count_stream") {
    ok = parse_bool(value, f.no_count_stream);
  } else if (key == "fault.no_coincidence_engine") {
    ok = parse_bool(value, f.no_coincidence_engine);
  } else if (key == "fault.measurement_never_done") {
    ok = parse_bool(value, f.measurement_never_done);
  } else if (key == "fault.overflow_every") {
    ok = parse_unsigned(value, f.overflow_every_bytes);
  } else if (key == "fault.overflow_drop") {
    ok = parse_unsigned(value, f.overflow_drop_bytes);
  } else if (key == "fault.model_stall_after_ms") {
    ok = parse_unsigned(value, f.model_stall_after_ms);
  } else if (key == "fault.model_stall_ms") {
    ok = parse_unsigned(value, f.model_stall_ms);
  } else if (key == "fault.stop_linger_ms") {
    ok = parse_unsigned(value, f.stop_linger_ms);
  } else if (key == "fault.calibration_dead") {
    uint32_t mask = 0;
    // One bit for each of the four inputs: 0x5 selects inputs 0 and 2. The wider variable lets the
    // range check run before the value is narrowed to a byte.
    ok = parse_unsigned(value, mask) && mask <= 0x0F;
    f.calibration_dead = static_cast<uint8_t>(mask);
  } else if (key == "fault.calibration_stuck_code") {
    uint32_t mask = 0;
    ok = parse_unsigned(value, mask) && mask <= 0x0F;
    f.calibration_stuck_code = static_cast<uint8_t>(mask);
  } else if (key == "fault.packed_overflow_lost") {
    uint32_t mask = 0;
    ok = parse_unsigned(value, mask) && mask <= 0x0F;
    f.packed_overflow_lost = static_cast<uint8_t>(mask);
  } else {
    // Returns before `error` is touched, since the caller decides whether an unknown key is a
    // failure.
    return SettingResult::unknown_key;
  }
  if (!ok) {
    error = "bad value for " + std::string(key) + ": '" + std::string(value) + "'";
    return SettingResult::bad_value;
  }
  return SettingResult::applied;
}

// Applies the lines in order to the caller's object, so a repeated key usually overrides the
// earlier one. The first error stops the work, and the lines before it stay applied. With a null
// `unknown`, an unrecognised key is an error; otherwise it is collected there and parsing goes on.
bool parse_instrument_config(std::string_view text, InstrumentConfig& config, std::string& error,
                             std::vector<std::pair<std::string, std::string>>* unknown) {
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline consumes all that is left, which ends the loop. `line` stays
    // valid because only the view's start moves.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank and comment lines are skipped, so messages give the position in the
    // text.
    ++number;
    // A # starts a comment only at the beginning of a line; after a value it belongs to that
    // value.
    if (line.empty() || line[0] == '#') continue;
    // Only the first = separates key and value, so "pair = herald=0 partners=0x6" keeps the later
    // ones in the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = "line " + std::to_string(number) + ": expected key = value";
      return false;
    }
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    std::string why;
    switch (apply_config_setting(config, key, value, why)) {
      case SettingResult::applied: break;
      case SettingResult::bad_value: error = "line " + std::to_string(number) + ": " + why; return false;
      case SettingResult::unknown_key:
        if (!unknown) {
          error = "line " + std::to_string(number) + ": unknown key " + std::string(key);
          return false;
        }
        // Copied into strings because the views end with the text they point into.
        unknown->emplace_back(std::string(key), std::string(value));
        break;
    }
  }
  return true;
}

bool load_instrument_config(const std::string& path, InstrumentConfig& config, std::string& error,
                            std::vector<std::pair<std::string, std::string>>* unknown) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file leaves the buffer empty, which parses successfully and changes nothing.
  text << in.rdbuf();
  // The temporary string lives until the call returns, long enough for the views taken from it.
  return parse_instrument_config(text.str(), config, error, unknown);
}

}  // namespace qarn::sim
