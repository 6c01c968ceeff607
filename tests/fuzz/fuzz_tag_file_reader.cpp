// libFuzzer target: any byte string as a tag file, read through the exported
// tag file functions by position, by time and by ranges. Checks the bounds
// of every result besides memory and undefined-behaviour errors.
#include "fuzz_common.hpp"

#include <qarn/qarn_timing.h>

#include <cstdlib>
#include <vector>

// The input becomes a file whose tags are first read to the end into `tags`, the reference for the
// later checks. An index and a time derived from the same input then drive a seek by position, a
// seek by time, a time range and a tag range. One reader serves them all, so each call also runs
// on the state left by the ones before. Input that the open call refuses ends the run early,
// provided the handle stayed null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input(data, size);
  zr_tag_file_reader* r = nullptr;
  if (zr_tag_file_reader_open(&r, path.c_str()) != ZR_OK) {
    if (r != nullptr) std::abort();
    return 0;
  }
  zr_tag_file_info info;
  if (zr_tag_file_reader_info(r, &info) != ZR_OK) std::abort();

  // Every tag, in small reads.
  std::vector<zr_tag> tags;
  std::vector<zr_tag> buf(257);
  for (;;) {
    uint64_t n = 0;
    // The request runs from 1 to 257, so it never exceeds buf; with full reads it asks for 1, then
    // 2, then 4 tags.
    if (zr_tag_file_reader_read(r, buf.data(), 1 + tags.size() % 257, &n) != ZR_OK) std::abort();
    if (n == 0) break;
    for (uint64_t i = 0; i < n; ++i) {
      if (buf[i].channel > 3) std::abort();
      tags.push_back(buf[i]);
    }
  }

  // Reaches up to two places past the end: with 5 tags, index is 0 to 7, and 5 to 7 must yield no
  // tag.
  const uint64_t index = fuzz::tail_u64(data, size, 0) % (tags.size() + 3);
  const int64_t t0 = static_cast<int64_t>(fuzz::tail_u64(data, size, 8));
  const int64_t t1 = tags.empty() ? t0 : tags[index % tags.size()].time_ps;
  const int64_t start = t0 < t1 ? t0 : t1;
  const int64_t end = t0 < t1 ? t1 : t0;

  uint64_t n = 0;
  if (zr_tag_file_reader_seek_tag(r, index) != ZR_OK) std::abort();
  if (zr_tag_file_reader_read(r, buf.data(), 1, &n) != ZR_OK) std::abort();
  if (n != (index < tags.size() ? 1u : 0u)) std::abort();
  if (n == 1 && (buf[0].channel != tags[index].channel || buf[0].time_ps != tags[index].time_ps)) std::abort();

  if (zr_tag_file_reader_seek_time(r, t1) != ZR_OK) std::abort();
  if (zr_tag_file_reader_read(r, buf.data(), 1, &n) != ZR_OK) std::abort();
  if (n == 1 && buf[0].time_ps < t1) std::abort();
  // With tags present, t1 is the time of one of them, so the seek must find a tag.
  if (!tags.empty() && n != 1) std::abort();

  if (zr_tag_file_reader_read_time_range(r, start, end, buf.data(), buf.size(), &n) != ZR_OK) std::abort();
  if (n > buf.size()) std::abort();
  for (uint64_t i = 0; i < n; ++i) {
    if (buf[i].time_ps < start || buf[i].time_ps >= end) std::abort();
  }
  if (zr_tag_file_reader_read(r, buf.data(), buf.size(), &n) != ZR_OK) std::abort();

  const uint64_t first = index / 2;
  if (zr_tag_file_reader_read_tag_range(r, first, index + 1, buf.data(), buf.size(), &n) != ZR_OK) std::abort();
  if (n > buf.size() || n > index + 1 - first) std::abort();
  for (uint64_t i = 0; i < n; ++i) {
    if (buf[i].time_ps != tags[first + i].time_ps) std::abort();
  }
  if (zr_tag_file_reader_rewind(r) != ZR_OK) std::abort();
  zr_tag_file_reader_free(r);
  return 0;
}
