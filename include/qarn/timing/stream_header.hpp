// The stream description that heads every stream capture file and configures
// every decoder, with its one-line JSON text.
#pragma once

#include <qarn/timing/types.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::timing {

struct StreamFileHeader {
  Format format = Format::packed_delta;
  Mode mode = Mode::external;
  Transport transport = Transport::usb;
  uint8_t channel_mask = 15;  // bit i = input i; 0 means all four
  uint8_t tdl_index = 0;      // delay line of a calibration stream
  uint8_t delta_bits = 16;    // packed-delta payload width W (0 means 16)
  uint16_t quantum_ps = 8;    // packed-delta quantum (0 means 8)
  std::string raw64_tag_format = "ps";  // "ps" or "raw_cf"
  std::string created_utc;
  std::string application;
  std::string device_product;
  std::string device_serial;
  std::string device_port;
};

namespace detail {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += (c < 32) ? '?' : ch; break;
    }
  }
  return out;
}

// A small tolerant reader for the header object. It is not a general JSON
// parser: it walks the members of one object, decodes string values with the
// writer's escapes (\n, \t, \r; any other escaped character stands for itself;
// \u is not decoded) and reads unsigned decimal numbers. Keys match only
// where they stand as member names, so a producer text such as a serial equal
// to "mode" never changes how a file decodes. Anything malformed ends the
// walk; what was read before it stays.
class JsonObjectReader {
 public:
  static constexpr size_t npos = std::string_view::npos;

  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  static size_t skip_space(std::string_view s, size_t pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    return pos;
  }

  // Decodes the string whose opening quote is at `pos`; sets `end` to the
  // position after the closing quote. No value when unterminated.
  static std::optional<std::string> read_string(std::string_view s, size_t pos, size_t& end) {
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    for (size_t i = pos + 1; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        end = i + 1;
        return out;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) return std::nullopt;
        const char e = s[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  // Position after the value that starts at `pos` (after white space), or
  // npos when it does not end inside the text.
  static size_t skip_value(std::string_view s, size_t pos) {
    pos = skip_space(s, pos);
    if (pos >= s.size()) return npos;
    if (s[pos] == '"') {
      size_t end = npos;
      return read_string(s, pos, end) ? end : npos;
    }
    if (s[pos] == '{' || s[pos] == '[') {
      int depth = 0;
      for (size_t i = pos; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
          size_t end = npos;
          if (!read_string(s, i, end)) return npos;
          i = end - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
      }
      return npos;
    }
    while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
    return pos;
  }

  // Calls visit(key, value_position) for each member of the object whose
  // opening brace is the first non-blank character at or after `pos`, in
  // text order, until the object ends or the text stops making sense.
  template <class Visit>
  static void for_each_member(std::string_view s, size_t pos, Visit&& visit) {
    pos = skip_space(s, pos);
    if (pos >= s.size() || s[pos] != '{') return;
    ++pos;
    for (;;) {
      pos = skip_space(s, pos);
      if (pos >= s.size() || s[pos] == '}') return;
      size_t after_key = npos;
      auto key = read_string(s, pos, after_key);
      if (!key) return;
      pos = skip_space(s, after_key);
      if (pos >= s.size() || s[pos] != ':') return;
      const size_t value_pos = skip_space(s, pos + 1);
      if (!visit(std::string_view(*key), value_pos)) return;
      pos = skip_value(s, value_pos);
      if (pos == npos) return;
      pos = skip_space(s, pos);
      if (pos >= s.size() || s[pos] != ',') return;
      ++pos;
    }
  }

  // Value position of the first member named `key` in the object at `pos`.
  static size_t find_member(std::string_view s, size_t pos, std::string_view key) {
    size_t found = npos;
    for_each_member(s, pos, [&](std::string_view k, size_t value_pos) {
      if (k == key) {
        found = value_pos;
        return false;
      }
      return true;
    });
    return found;
  }

  static std::optional<std::string> string_at(std::string_view s, size_t pos) {
    if (pos == npos) return std::nullopt;
    size_t end = npos;
    return read_string(s, pos, end);
  }

  // Unsigned decimal digits; wraps modulo 2^64 like a plain accumulation.
  static std::optional<uint64_t> uint_at(std::string_view s, size_t pos) {
    if (pos == npos) return std::nullopt;
    pos = skip_space(s, pos);
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return std::nullopt;
    uint64_t value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      value = value * 10u + static_cast<uint64_t>(s[pos] - '0');
      ++pos;
    }
    return value;
  }
};

// String value of the top-level member `key`; no value when the member is
// absent, is not a string, or is unterminated.
inline std::optional<std::string> json_find_string(std::string_view json, std::string_view key) {
  return JsonObjectReader::string_at(json, JsonObjectReader::find_member(json, 0, key));
}

// Unsigned number value of the top-level member `key`; no value when absent
// or when the value does not start with a digit.
inline std::optional<uint64_t> json_find_uint(std::string_view json, std::string_view key) {
  return JsonObjectReader::uint_at(json, JsonObjectReader::find_member(json, 0, key));
}

// Current UTC time as "%Y-%m-%dT%H:%M:%S.uuuuuuZ".
inline std::string utc_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(rem / 1000));
  out += frac;
  return out;
}

inline std::string stream_header_to_json(StreamFileHeader header) {
  if (header.created_utc.empty()) header.created_utc = utc_timestamp_now();
  if (header.raw64_tag_format.empty()) header.raw64_tag_format = header.mode == Mode::internal ? "raw_cf" : "ps";

  const auto fmt = static_cast<uint32_t>(header.format);
  const char* format_text = fmt == 1 ? "delta32" : fmt == 2 ? "packed_delta" : "raw64";
  const char* mode_text = static_cast<uint32_t>(header.mode) == 0 ? "internal" : "external";
  const auto tr = static_cast<uint32_t>(header.transport);
  const char* transport_text = tr == 1 ? "usb" : tr == 2 ? "usb_async" : "uart";

  std::string out;
  out.reserve(512);
  out += "{\"file_type\":\"qarn_timing_raw_stream_capture\",\"schema_version\":1";
  auto add_string = [&out](const char* key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":\"";
    out += json_escape(value);
    out += '"';
  };
  auto add_number = [&out](const char* key, uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
  };
  add_string("created_utc", header.created_utc);
  add_string("application", header.application);
  add_string("device_product", header.device_product);
  add_string("device_serial", header.device_serial);
  add_string("device_port", header.device_port);
  add_string("stream_format", format_text);
  add_string("mode", mode_text);
  add_string("stream_transport", transport_text);
  add_string("raw64_tag_format", header.raw64_tag_format);
  add_number("channel_mask", header.channel_mask & 15u);
  add_number("tdl_index", header.tdl_index);
  out += ",\"packed_delta_config\":{\"delta_bits\":";
  out += std::to_string(header.delta_bits);
  out += ",\"quantum_ps\":";
  out += std::to_string(header.quantum_ps);
  out += "}}";
  return out;
}

inline StreamFileHeader stream_header_from_json(std::string_view json) {
  using R = JsonObjectReader;
  StreamFileHeader h;
  // Walk the top level once; the first occurrence of a member wins.
  std::optional<std::string> format, mode, transport, raw64, created, app, product, serial, port;
  std::optional<uint64_t> mask, tdl, top_bits, top_quantum, cfg_bits, cfg_quantum;
  R::for_each_member(json, 0, [&](std::string_view key, size_t pos) {
    auto take_string = [&](std::optional<std::string>& slot) {
      if (!slot) slot = R::string_at(json, pos);
    };
    auto take_uint = [&](std::optional<uint64_t>& slot) {
      if (!slot) slot = R::uint_at(json, pos);
    };
    if (key == "stream_format") take_string(format);
    else if (key == "mode") take_string(mode);
    else if (key == "stream_transport") take_string(transport);
    else if (key == "raw64_tag_format") take_string(raw64);
    else if (key == "created_utc") take_string(created);
    else if (key == "application") take_string(app);
    else if (key == "device_product") take_string(product);
    else if (key == "device_serial") take_string(serial);
    else if (key == "device_port") take_string(port);
    else if (key == "channel_mask") take_uint(mask);
    else if (key == "tdl_index") take_uint(tdl);
    else if (key == "delta_bits") take_uint(top_bits);
    else if (key == "quantum_ps") take_uint(top_quantum);
    else if (key == "packed_delta_config" && !cfg_bits && !cfg_quantum) {
      R::for_each_member(json, pos, [&](std::string_view inner, size_t inner_pos) {
        if (inner == "delta_bits" && !cfg_bits) cfg_bits = R::uint_at(json, inner_pos);
        else if (inner == "quantum_ps" && !cfg_quantum) cfg_quantum = R::uint_at(json, inner_pos);
        return true;
      });
    }
    return true;
  });

  if (format) {
    const std::string f = ascii_lowered(*format);
    if (f == "packed_delta" || f == "packeddelta") h.format = Format::packed_delta;
    else if (f == "delta32") h.format = Format::delta32;
    else h.format = Format::raw64;
  }
  if (mode) h.mode = ascii_lowered(*mode) == "internal" ? Mode::internal : Mode::external;
  if (transport) {
    const std::string t = ascii_lowered(*transport);
    if (t == "usb_async" || t == "usb-async" || t == "usbasync") h.transport = Transport::usb_async;
    else if (t == "usb") h.transport = Transport::usb;
    else h.transport = Transport::uart;
  }
  if (raw64) h.raw64_tag_format = *raw64;
  if (created) h.created_utc = *created;
  if (app) h.application = *app;
  if (product) h.device_product = *product;
  if (serial) h.device_serial = *serial;
  if (port) h.device_port = *port;
  if (mask) h.channel_mask = static_cast<uint8_t>((*mask & 0xFFu) & 15u);
  if (tdl) h.tdl_index = static_cast<uint8_t>(*tdl & 0xFFu);
  // The writer puts the packed-delta profile inside "packed_delta_config";
  // hand-edited files may carry it at the top level.
  if (auto bits = cfg_bits ? cfg_bits : top_bits) h.delta_bits = static_cast<uint8_t>(*bits & 0xFFu);
  if (auto q = cfg_quantum ? cfg_quantum : top_quantum) h.quantum_ps = static_cast<uint16_t>(*q & 0xFFFFu);
  if (h.raw64_tag_format.empty()) h.raw64_tag_format = h.mode == Mode::internal ? "raw_cf" : "ps";
  return h;
}

}  // namespace detail
}  // namespace qarn::timing
