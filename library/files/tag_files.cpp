// Exported tag file functions. A tag file is a stream capture file whose
// payload is raw64 "ps" records, one per tag; a long recording is split into
// numbered parts, each a complete stream capture file with its own header.
// The reader decodes with the stream decoder, so the period placement of
// raw64 "ps" times is the decoder's one rule.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>

#include "files/file_handles.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using qarn::timing::StreamFileHeader;
using qarn::timing::StreamFileReader;
using qarn::timing::StreamFileWriter;
using qarn::timing::TimeTag;
using qarn::timing::files::copy_text;
using qarn::timing::files::create_handle;
using qarn::timing::files::handle_call;

namespace {

// 1 GiB for each part, unless zr_tag_file_writer_set_max_file_size changes it.
constexpr uint64_t kDefaultMaxFileSize = uint64_t{1} << 30;
constexpr uint64_t kRecordBytes = 8;
constexpr uint64_t kWriteBatchTags = uint64_t{1} << 20;  // 8 MiB of records per write
constexpr size_t kReadBytes = size_t{1} << 20;
// Also limits how many tags a time seek can leave in `pending`, as the search stops after the
// batch with the first match.
constexpr uint64_t kSeekBatchTags = 16384;
constexpr size_t kRangeScratchTags = 4096;
// Signed on purpose: with an unsigned period, the remainder in tag_record would convert negative
// times to huge positive ones first.
constexpr int64_t kPeriodPs = static_cast<int64_t>(qarn::timing::kStreamPeriodPs);

// The format fields are fixed because tag_record produces just this layout. Metadata can change
// the descriptive strings alone, and a null string leaves the value set before it.
StreamFileHeader tag_file_header(const zr_tag_file_metadata* metadata) {
  StreamFileHeader h;
  h.format = qarn::timing::Format::raw64;
  h.mode = qarn::timing::Mode::external;
  h.transport = qarn::timing::Transport::usb;
  h.channel_mask = 15;
  h.tdl_index = 0;
  h.delta_bits = 16;
  h.quantum_ps = 8;
  h.raw64_tag_format = "ps";
  h.application = "qarn_timing";
  if (metadata) {
    if (metadata->application) h.application = metadata->application;
    if (metadata->device_product) h.device_product = metadata->device_product;
    if (metadata->device_serial) h.device_serial = metadata->device_serial;
    if (metadata->device_port) h.device_port = metadata->device_port;
  }
  return h;
}

// Path of part n: the base path itself for part 0, else the stem, "_", n in
// at least four digits, and the extension (from the last "." after the last
// separator).
std::string tag_file_part_path(const std::string& base, uint64_t n) {
  if (n == 0) return base;
  const size_t dot = base.rfind('.');
  const size_t sep = base.find_last_of("/\\");
  // A dot inside a directory name is no extension: part 1 of "dir.v2/run" is "dir.v2/run_0001",
  // while "dir/run.tags" gives "dir/run_0001.tags".
  const bool has_ext = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  char number[32];
  std::snprintf(number, sizeof number, "_%04llu", static_cast<unsigned long long>(n));
  if (!has_ext) return base + number;
  return base.substr(0, dot) + number + base.substr(dot);
}

// One raw64 "ps" record: input in bits 62..61, time modulo P in bits 43..0.
uint64_t tag_record(const zr_tag& tag) {
  // The remainder takes the sign of the time, so a negative one is moved up by a period: -1 ps is
  // stored as P - 1.
  int64_t r = tag.time_ps % kPeriodPs;
  if (r < 0) r += kPeriodPs;
  // The input must be 0 to 3, which zr_tag_file_writer_write checks beforehand; a larger one would
  // spill into bit 63. Input 3 sets bits 61 and 62.
  return (static_cast<uint64_t>(tag.channel) << 61) | static_cast<uint64_t>(r);
}

}  // namespace

struct zr_tag_file_writer {
  StreamFileWriter writer;
  std::string last_error;
  // Kept after opening because every further part is written with the same header.
  StreamFileHeader header;
  std::string base_path;
  std::string current_path;
  uint64_t max_file_size = kDefaultMaxFileSize;
  uint64_t file_index = 0;
  // Runs on across all parts, while part_tag_count starts again at zero with each part.
  uint64_t tag_count = 0;
  uint64_t part_tag_count = 0;
  bool closed = false;
  std::vector<uint8_t> records;  // encoded batch, reused from batch to batch

  // Closes the finished part (throwing when its data did not all reach the
  // file; the part number then stays, and the next write tries again) and
  // creates the next one.
  void begin_next_part() {
    // Closing comes first since it can throw: the index, path and count then still describe the
    // old part.
    writer.close();
    ++file_index;
    current_path = tag_file_part_path(base_path, file_index);
    writer.open(current_path, header);
    // A zero count sends the write loop into its first-tag branch, which guarantees that the new
    // part receives a tag.
    part_tag_count = 0;
    closed = false;
  }

  // Encodes n tags and writes them in one call. The caller keeps n within kWriteBatchTags, so the
  // buffer never grows past 8 MiB.
  void write_batch(const zr_tag* tags, uint64_t n) {
    records.resize(static_cast<size_t>(n * kRecordBytes));
    uint8_t* out = records.data();
    for (uint64_t i = 0; i < n; ++i) {
      // The swap puts the highest byte first in the file on a little-endian host: record
      // 0x2000000000000001 is stored as 20, six zero bytes, 01.
      const uint64_t be = __builtin_bswap64(tag_record(tags[i]));
      std::memcpy(out + i * kRecordBytes, &be, kRecordBytes);
    }
    writer.write(records.data(), records.size());
  }
};

// Position is held in two places: tags in `pending` come before whatever the stream reader
// delivers next. Each seek or rewind has to reset both.
struct zr_tag_file_reader {
  StreamFileReader reader;
  std::string last_error;
  std::deque<zr_tag> pending;  // taken by a time seek or range, served first
};

extern "C" {

ZR_API zr_status zr_tag_file_writer_open(zr_tag_file_writer** out, const char* path) {
  return zr_tag_file_writer_open_ex(out, path, nullptr);
}

ZR_API zr_status zr_tag_file_writer_open_ex(zr_tag_file_writer** out, const char* path,
                                            const zr_tag_file_metadata* metadata) {
  if (!out || !path) return ZR_INVALID_ARGUMENT;
  return create_handle(out, [&](zr_tag_file_writer& handle) {
    // Header and base path are stored in the handle before the file is opened, as begin_next_part
    // needs them for later parts.
    handle.header = tag_file_header(metadata);
    handle.base_path = path;
    handle.current_path = tag_file_part_path(handle.base_path, 0);
    handle.writer.open(handle.current_path, handle.header);
  });
}

ZR_API zr_status zr_tag_file_writer_write(zr_tag_file_writer* writer, const zr_tag* tags, uint64_t count,
                                          uint64_t* out_written) {
  if (!writer || (!tags && count > 0)) return ZR_INVALID_ARGUMENT;
  if (out_written) *out_written = 0;
  // Tested before the closed flag, so an empty write succeeds even on a closed writer.
  if (count == 0) {
    writer->last_error.clear();
    return ZR_OK;
  }
  // All tags are checked before the first is written, so one bad input rejects the whole call and
  // leaves the file unchanged.
  for (uint64_t i = 0; i < count; ++i) {
    if (tags[i].channel > 3) {
      writer->last_error = "tag input is out of range";
      return ZR_INVALID_ARGUMENT;
    }
  }
  if (writer->closed) {
    writer->last_error = "tag file writer is closed";
    return ZR_INVALID_STATE;
  }
  // Each pass writes one batch, cut to what still fits in the part, or starts a new part and
  // writes nothing. The loop ends when all tags are stored or something throws.
  return handle_call(*writer, [&] {
    uint64_t done = 0;
    while (done < count) {
      uint64_t batch = std::min(count - done, kWriteBatchTags);
      if (writer->max_file_size != 0) {
        const uint64_t size = writer->writer.file_bytes;
        // With a limit of 1000 and 904 bytes in the file, room is 96 and at most 12 tags go in. At
        // 996 bytes room is 4, less than a record, so the next part begins. The subtraction is
        // guarded because the size may already exceed a limit that was lowered later.
        const uint64_t room = size >= writer->max_file_size ? 0 : writer->max_file_size - size;
        if (writer->part_tag_count == 0) {
          // Every part gets at least one tag, even when its header alone
          // reaches the limit.
          batch = room < kRecordBytes ? 1 : std::min(batch, room / kRecordBytes);
        } else if (room < kRecordBytes) {
          writer->begin_next_part();
          // No tag was used up; the next pass works out the room again from the new part's header
          // size.
          continue;
        } else {
          batch = std::min(batch, room / kRecordBytes);
        }
      }
      writer->write_batch(tags + done, batch);
      // The counters move only after the batch was written, so if a later batch throws,
      // out_written still tells how many tags the finished ones held.
      writer->tag_count += batch;
      writer->part_tag_count += batch;
      done += batch;
      if (out_written) *out_written = done;
    }
  });
}

// Zero turns splitting off, and 1 to 7 bytes are refused. The limit is looked at again for each
// batch, so a change takes effect at the next write and leaves the data already written alone.
ZR_API zr_status zr_tag_file_writer_set_max_file_size(zr_tag_file_writer* writer, uint64_t bytes) {
  if (!writer) return ZR_INVALID_ARGUMENT;
  if (bytes > 0 && bytes < kRecordBytes) {
    writer->last_error = "max file size must be zero or at least one tag";
    return ZR_INVALID_ARGUMENT;
  }
  writer->max_file_size = bytes;
  writer->last_error.clear();
  return ZR_OK;
}

ZR_API uint64_t zr_tag_file_writer_file_index(const zr_tag_file_writer* writer) {
  return writer ? writer->file_index : 0;
}

// The text changes when a new part begins, so fetch the pointer again after each write.
ZR_API const char* zr_tag_file_writer_current_path(const zr_tag_file_writer* writer) {
  return writer ? writer->current_path.c_str() : "";
}

ZR_API uint64_t zr_tag_file_writer_tag_count(const zr_tag_file_writer* writer) {
  return writer ? writer->tag_count : 0;
}

ZR_API zr_status zr_tag_file_writer_close(zr_tag_file_writer* writer) {
  if (!writer) return ZR_INVALID_ARGUMENT;
  // Set before the close is tried, so later writes are refused even if closing fails. Calling
  // close again tries the writer's close once more.
  writer->closed = true;
  return handle_call(*writer, [&] { writer->writer.close(); });
}

ZR_API void zr_tag_file_writer_free(zr_tag_file_writer* writer) { delete writer; }

ZR_API const char* zr_tag_file_writer_last_error(const zr_tag_file_writer* writer) {
  return writer ? writer->last_error.c_str() : "";
}

ZR_API zr_status zr_tag_file_reader_open(zr_tag_file_reader** out, const char* path) {
  if (!out || !path) return ZR_INVALID_ARGUMENT;
  return create_handle(out, [&](zr_tag_file_reader& handle) {
    handle.reader.open(path);
  });
}

ZR_API zr_status zr_tag_file_reader_info(const zr_tag_file_reader* reader, zr_tag_file_info* info) {
  if (!reader || !info) return ZR_INVALID_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  const StreamFileHeader& h = reader->reader.header;
  copy_text(info->created_utc, sizeof info->created_utc, h.created_utc);
  copy_text(info->application, sizeof info->application, h.application);
  copy_text(info->device_product, sizeof info->device_product, h.device_product);
  copy_text(info->device_serial, sizeof info->device_serial, h.device_serial);
  copy_text(info->device_port, sizeof info->device_port, h.device_port);
  return ZR_OK;
}

ZR_API zr_status zr_tag_file_reader_read(zr_tag_file_reader* reader, zr_tag* tags, uint64_t capacity,
                                         uint64_t* out_count) {
  // A capacity of zero is an error here, whereas zr_stream_file_reader_read_tags accepts it.
  if (!reader || !tags || capacity == 0 || !out_count) return ZR_INVALID_ARGUMENT;
  *out_count = 0;
  uint64_t n = 0;
  // Tags left over from a seek are earlier in the file than anything the stream reader still
  // holds, so they must go out first. Their count is stored before decoding starts, and a decoding
  // error cannot hide them.
  while (n < capacity && !reader->pending.empty()) {
    tags[n++] = reader->pending.front();
    reader->pending.pop_front();
  }
  *out_count = n;
  return handle_call(*reader, [&] {
    if (n == capacity) return;
    // The request is fixed at capacity - n before the callback raises n. Skipped tags use up part
    // of it too, so the writes to tags stay inside the array.
    reader->reader.take_tags(static_cast<size_t>(capacity - n), kReadBytes, [&](const TimeTag* src, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        if (src[i].channel > 3) continue;
        tags[n++] = qarn::timing::to_zr_tag(src[i]);
      }
      *out_count = n;
    });
  });
}

// Records are found by decoding from the start and dropping tags, so the cost grows with the
// index. Index 40000 takes batches of 16384, 16384 and 7232.
ZR_API zr_status zr_tag_file_reader_seek_tag(zr_tag_file_reader* reader, uint64_t index) {
  if (!reader) return ZR_INVALID_ARGUMENT;
  return handle_call(*reader, [&] {
    // Otherwise tags from an earlier time seek would be served before the ones at the new
    // position.
    reader->pending.clear();
    reader->reader.rewind_payload();
    uint64_t left = index;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min(left, kSeekBatchTags));
      const size_t got = reader->reader.take_tags(want, kReadBytes, [](const TimeTag*, size_t) {});
      // An index past the end is no error: the reader stays at the end of the file and the next
      // read returns 0 tags.
      if (got == 0) break;
      left -= got;
    }
  });
}

// The range includes first and excludes end. For 10 to 15 with capacity 3 it returns tags 10 to
// 12, and a following plain read goes on at 13.
ZR_API zr_status zr_tag_file_reader_read_tag_range(zr_tag_file_reader* reader, uint64_t first, uint64_t end,
                                                   zr_tag* tags, uint64_t capacity, uint64_t* out_count) {
  if (!reader || !tags || !out_count || capacity == 0 || end < first) return ZR_INVALID_ARGUMENT;
  *out_count = 0;
  // An empty range leaves the reading position where it was.
  if (end == first) return ZR_OK;
  const zr_status status = zr_tag_file_reader_seek_tag(reader, first);
  if (status != ZR_OK) return status;
  return zr_tag_file_reader_read(reader, tags, std::min(end - first, capacity), out_count);
}

ZR_API zr_status zr_tag_file_reader_seek_time(zr_tag_file_reader* reader, int64_t time_ps) {
  if (!reader) return ZR_INVALID_ARGUMENT;
  return handle_call(*reader, [&] {
    reader->pending.clear();
    reader->reader.rewind_payload();
    // File order, not time order: times need not be sorted, so the first tag
    // at or after the time can be anywhere. Tags after it in its batch wait
    // in `pending`, the rest in the stream file reader.
    bool found = false;
    auto scan = [&](const TimeTag* src, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        if (src[i].channel > 3) continue;
        // Once a match is found the time is no longer tested. Seeking 10 in times 5, 20, 8 drops 5
        // and keeps both 20 and 8.
        if (!found && src[i].time_ps < time_ps) continue;
        found = true;
        reader->pending.push_back(qarn::timing::to_zr_tag(src[i]));
      }
    };
    while (!found) {
      // Zero tags means the end of the file. The seek still succeeds, with nothing pending.
      if (reader->reader.take_tags(kSeekBatchTags, kReadBytes, scan) == 0) break;
    }
  });
}

// Returns tags from start_ps up to but not including end_ps, and stops at the first tag in file
// order that reaches end_ps. For 10 to 30 in times 5, 20, 8, 25, 30, 12 it stores 20 and 25 and
// puts 30 and 12 back.
ZR_API zr_status zr_tag_file_reader_read_time_range(zr_tag_file_reader* reader, int64_t start_ps, int64_t end_ps,
                                                    zr_tag* tags, uint64_t capacity, uint64_t* out_count) {
  if (!reader || !tags || !out_count || capacity == 0 || end_ps < start_ps) return ZR_INVALID_ARGUMENT;
  *out_count = 0;
  if (end_ps == start_ps) return ZR_OK;
  zr_status status = zr_tag_file_reader_seek_time(reader, start_ps);
  if (status != ZR_OK) return status;
  return handle_call(*reader, [&]() -> zr_status {
    // Tags are read here first, because those outside the range must not reach the caller's array.
    std::vector<zr_tag> scratch(static_cast<size_t>(std::min<uint64_t>(capacity, kRangeScratchTags)));
    uint64_t stored = 0;
    while (stored < capacity) {
      uint64_t got = 0;
      // Asking for no more than the space left means a full result never strands tags in the
      // scratch buffer.
      status = zr_tag_file_reader_read(reader, scratch.data(), std::min<uint64_t>(capacity - stored, scratch.size()),
                                       &got);
      if (status != ZR_OK) {
        *out_count = stored;
        return status;
      }
      // The end of the file closes the range as well.
      if (got == 0) break;
      for (uint64_t i = 0; i < got; ++i) {
        if (scratch[i].time_ps >= end_ps) {
          // The tag that ends the range, and what followed it, are read next.
          reader->pending.insert(reader->pending.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(i),
                                 scratch.begin() + static_cast<std::ptrdiff_t>(got));
          *out_count = stored;
          return ZR_OK;
        }
        // Needed despite the seek: after the first match, earlier times can still turn up in an
        // unsorted file.
        if (scratch[i].time_ps >= start_ps) tags[stored++] = scratch[i];
      }
      *out_count = stored;
    }
    return ZR_OK;
  });
}

ZR_API zr_status zr_tag_file_reader_rewind(zr_tag_file_reader* reader) {
  if (!reader) return ZR_INVALID_ARGUMENT;
  return handle_call(*reader, [&] {
    // Both halves of the position are reset, or old pending tags would come out before the first
    // tag of the file.
    reader->pending.clear();
    reader->reader.rewind_payload();
  });
}

ZR_API void zr_tag_file_reader_free(zr_tag_file_reader* reader) { delete reader; }

ZR_API const char* zr_tag_file_reader_last_error(const zr_tag_file_reader* reader) {
  return reader ? reader->last_error.c_str() : "";
}

}  // extern "C"
