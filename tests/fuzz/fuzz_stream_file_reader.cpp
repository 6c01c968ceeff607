// libFuzzer target: any byte string as a stream capture file, opened and read
// through the exported stream file functions. Besides memory and undefined-
// behaviour errors it checks that raw64 and delta32 payloads decode to the
// same tags whatever the chunk size (packed delta may not: where a damaged
// stream loses and regains its lock depends on the pieces), that a summary
// counts what the tag reads return, and that raw reads cover the payload.
#include "fuzz_common.hpp"

#include <qarn/qarn_timing.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<zr_tag> all_tags(zr_stream_file_reader* r, uint64_t capacity, uint64_t chunk) {
  std::vector<zr_tag> out;
  std::vector<zr_tag> buf(capacity);
  for (;;) {
    uint64_t n = 0;
    if (zr_stream_file_reader_read_tags(r, buf.data(), capacity, &n, chunk) != ZR_OK) std::abort();
    if (n > capacity) std::abort();
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
}

bool same(const std::vector<zr_tag>& a, const std::vector<zr_tag>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].channel != b[i].channel || a[i].time_ps != b[i].time_ps) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input(data, size);
  zr_stream_file_reader* r = nullptr;
  const zr_status status = zr_stream_file_reader_open(&r, path.c_str());
  if (status != ZR_OK) {
    if (r != nullptr) std::abort();
    return 0;
  }
  zr_stream_file_info info;
  if (zr_stream_file_reader_info(r, &info) != ZR_OK) std::abort();
  if (info.payload_offset > size || info.payload_offset < 12 + std::strlen(zr_stream_file_reader_header_json(r))) {
    std::abort();
  }

  const uint64_t small_chunk = 1 + fuzz::tail_u64(data, size, 0) % 4096;
  const uint64_t capacity = 1 + fuzz::tail_u64(data, size, 8) % 700;
  const auto first = all_tags(r, capacity, small_chunk);

  if (zr_stream_file_reader_rewind(r) != ZR_OK) std::abort();
  const auto second = all_tags(r, 4096, 0);
  if ((info.format == ZR_FORMAT_RAW64 || info.format == ZR_FORMAT_DELTA32) && !same(first, second)) std::abort();

  if (zr_stream_file_reader_rewind(r) != ZR_OK) std::abort();
  zr_stream_file_tag_summary summary;
  if (zr_stream_file_reader_summarize_tags(r, &summary, small_chunk) != ZR_OK) std::abort();
  // Same chunk size as the first pass, so the same pieces reach the decoder.
  if (summary.total != first.size()) std::abort();

  if (zr_stream_file_reader_rewind(r) != ZR_OK) std::abort();
  std::vector<uint8_t> payload(size + 1);
  uint64_t got = 0, total = 0;
  do {
    if (zr_stream_file_reader_read_payload(r, payload.data(), 1 + small_chunk, &got) != ZR_OK) std::abort();
    total += got;
  } while (got > 0);
  if (total + info.payload_offset != size) std::abort();
  zr_stream_file_reader_free(r);
  return 0;
}
