// libFuzzer target: any text as a stream file header. The text is read with
// stream_header_from_json; the header is written back with
// stream_header_to_json and read again, which must give the same header.
// Two changes are the writer's documented ones: a control byte other than
// tab, line feed and carriage return is written as "?", and an empty
// creation time is written as the current time. The written text is one
// line without control bytes, and its members read back through
// json_find_string and json_find_uint (the packed-delta profile through
// its nested object) as written.
#include <qarn/timing/stream_header.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using qarn::timing::StreamFileHeader;
namespace d = qarn::timing::detail;

std::string as_written(std::string s) {
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') c = '?';
  }
  return s;
}

bool same(const StreamFileHeader& a, const StreamFileHeader& b) {
  return a.format == b.format && a.mode == b.mode && a.transport == b.transport && a.channel_mask == b.channel_mask &&
         a.tdl_index == b.tdl_index && a.delta_bits == b.delta_bits && a.quantum_ps == b.quantum_ps &&
         a.raw64_tag_format == b.raw64_tag_format && a.created_utc == b.created_utc && a.application == b.application &&
         a.device_product == b.device_product && a.device_serial == b.device_serial && a.device_port == b.device_port;
}

void check_string(std::string_view json, const char* key, const std::string& want) {
  const auto got = d::json_find_string(json, key);
  if (!got || *got != want) std::abort();
}

void check_uint(std::string_view json, const char* key, uint64_t want) {
  const auto got = d::json_find_uint(json, key);
  if (!got || *got != want) std::abort();
}

// A member of the writer's "packed_delta_config" object.
void check_config_uint(std::string_view json, const char* key, uint64_t want) {
  using R = d::JsonObjectReader;
  const size_t config = R::find_member(json, 0, "packed_delta_config");
  if (config == R::npos) std::abort();
  const auto got = R::uint_at(json, R::find_member(json, config, key));
  if (!got || *got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const StreamFileHeader first = d::stream_header_from_json(text);
  if (static_cast<uint32_t>(first.format) > 2 || static_cast<uint32_t>(first.mode) > 1 ||
      static_cast<uint32_t>(first.transport) > 2 || first.channel_mask > 15 || first.raw64_tag_format.empty()) {
    std::abort();
  }
  // The lookups the file readers and tools use on any text.
  for (const char* key : {"stream_format", "device_serial", "created_utc"}) (void)d::json_find_string(text, key);
  for (const char* key : {"delta_bits", "quantum_ps", "channel_mask"}) (void)d::json_find_uint(text, key);

  const std::string json = d::stream_header_to_json(first);
  if (json.size() < 2 || json.front() != '{' || json.compare(json.size() - 2, 2, "}}") != 0) std::abort();
  for (const char c : json) {
    if (static_cast<unsigned char>(c) < 32) std::abort();
  }

  const StreamFileHeader second = d::stream_header_from_json(json);
  StreamFileHeader want = first;
  want.raw64_tag_format = as_written(first.raw64_tag_format);
  want.created_utc = as_written(first.created_utc);
  want.application = as_written(first.application);
  want.device_product = as_written(first.device_product);
  want.device_serial = as_written(first.device_serial);
  want.device_port = as_written(first.device_port);
  if (first.created_utc.empty()) {
    // "%Y-%m-%dT%H:%M:%S.uuuuuuZ"
    if (second.created_utc.size() != 27 || second.created_utc[10] != 'T' || second.created_utc.back() != 'Z') {
      std::abort();
    }
    want.created_utc = second.created_utc;
  }
  if (!same(second, want)) std::abort();
  if (d::stream_header_to_json(second) != d::stream_header_to_json(want)) std::abort();
  if (!first.created_utc.empty() && d::stream_header_to_json(second) != json) std::abort();

  check_string(json, "device_serial", want.device_serial);
  check_string(json, "device_port", want.device_port);
  check_string(json, "raw64_tag_format", want.raw64_tag_format);
  check_uint(json, "channel_mask", want.channel_mask);
  check_uint(json, "tdl_index", want.tdl_index);
  check_config_uint(json, "delta_bits", want.delta_bits);
  check_config_uint(json, "quantum_ps", want.quantum_ps);
  return 0;
}
