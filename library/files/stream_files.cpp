// Exported stream capture file functions: thin handles over the client
// layer's StreamFileWriter and StreamFileReader.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>

#include "files/file_handles.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using qarn::timing::Error;
using qarn::timing::StreamFileHeader;
using qarn::timing::StreamFileReader;
using qarn::timing::StreamFileWriter;
using qarn::timing::TimeTag;
using qarn::timing::files::copy_text;
using qarn::timing::files::create_handle;
using qarn::timing::files::handle_call;

// The writer and its error text share one lifetime: both go when zr_stream_file_writer_free
// deletes the handle.
struct zr_stream_file_writer {
  StreamFileWriter writer;
  std::string last_error;
};

// Every read call works on the one StreamFileReader held here, so what one call takes changes what
// the next one sees until a rewind.
struct zr_stream_file_reader {
  StreamFileReader reader;
  std::string last_error;
};

namespace {

constexpr uint64_t kDefaultReadChunkBytes = 1u << 20;

// Zero is the caller's way to ask for the default, 1048576 bytes; any other value is passed on as
// given.
size_t chunk_or_default(uint64_t chunk_bytes) {
  return static_cast<size_t>(chunk_bytes == 0 ? kDefaultReadChunkBytes : chunk_bytes);
}

// Null options return a default-constructed header untouched, while a zeroed options struct goes
// through the zero-means-default rules below. The function runs inside the open callback, so a
// throw here comes before the file is opened.
StreamFileHeader header_from_options(const zr_stream_file_options* options) {
  StreamFileHeader h;
  if (!options) return h;
  // The checks come before the casts, so no value above the last listed enumerator is turned into
  // a Format, Mode or Transport.
  if (options->format > ZR_FORMAT_PACKED_DELTA || options->mode > ZR_MODE_EXTERNAL ||
      options->transport > ZR_TRANSPORT_USB) {
    throw std::invalid_argument("invalid stream file option enum value");
  }
  h.format = static_cast<qarn::timing::Format>(options->format);
  h.mode = static_cast<qarn::timing::Mode>(options->mode);
  h.transport = static_cast<qarn::timing::Transport>(options->transport);
  // Zero selects all four channels (15). Otherwise the low four bits are kept: 0x13 becomes 3.
  h.channel_mask = options->channel_mask == 0 ? 15 : static_cast<uint8_t>(options->channel_mask & 15u);
  h.tdl_index = options->tdl_index;
  h.delta_bits = options->delta_bits == 0 ? 16 : options->delta_bits;
  h.quantum_ps = options->quantum_ps == 0 ? 8 : options->quantum_ps;
  // Null and the empty string both mean "not given". The fallback depends on h.mode, so the mode
  // must be set before this point.
  if (options->raw64_tag_format && *options->raw64_tag_format) {
    h.raw64_tag_format = options->raw64_tag_format;
  } else {
    h.raw64_tag_format = h.mode == qarn::timing::Mode::internal ? "raw_cf" : "ps";
  }
  return h;
}

// The records as to_zr_tag makes them (the input widened, the padding
// zero), copied sixteen bytes a tag: the input's word keeps its low byte,
// the time word is copied as it is. Runs over every tag a file read hands
// out, so it is written to compile to vector loads, masks and stores. The
// decoded tags of a 1 MiB chunk (about 7 MB) are long out of the cache by
// the time they are handed out: each cache line of them is asked for
// kHandOutAheadBytes ahead of the copy, which keeps more of those reads in
// flight than the processor's own prefetching does.
constexpr size_t kHandOutAheadBytes = 2048;

// Source and destination must not overlap, and dst needs room for n records. The fast path holds
// only if both structs are 16 bytes with the time at offset 8 and the host is little-endian, since
// the mask then falls on the low byte of the first word. The condition is a compile-time one.
void copy_out_tags(const TimeTag* src, size_t n, zr_tag* dst) {
  if constexpr (sizeof(TimeTag) == 16 && sizeof(zr_tag) == 16 && offsetof(TimeTag, time_ps) == 8 &&
                offsetof(zr_tag, time_ps) == 8 && std::endian::native == std::endian::little) {
#if defined(__SSE2__)
    // The arguments run from high lane to low lane: all ones keep the time word, 0xFF keeps one
    // byte of the input word. A first word of 0x1102 thus comes out as 0x02.
    const __m128i keep = _mm_set_epi64x(-1, 0xFF);
    size_t i = 0;
    // With n = 10 this loop copies tags 0 to 7 in two passes and leaves 8 and 9 to the loop after
    // it.
    for (; i + 4 <= n; i += 4) {  // four tags: 64 bytes, a cache line's worth
      // An address past the tags is only a hint; it is never read.
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src + i) + kHandOutAheadBytes),
                   _MM_HINT_T0);
      for (size_t j = 0; j < 4; ++j) {
        // The unaligned load and store forms are used, so neither array has to start on a 16-byte
        // boundary.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + j), _mm_and_si128(v, keep));
      }
    }
    for (; i < n; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_and_si128(v, keep));
    }
#else
    // The same masking without SSE2. Going through memcpy avoids reading the structs through a
    // uint64_t pointer, which the aliasing rules forbid.
    for (size_t i = 0; i < n; ++i) {
      uint64_t w[2];
      std::memcpy(w, src + i, sizeof w);
      w[0] &= 0xFFu;
      std::memcpy(dst + i, w, sizeof w);
    }
#endif
  } else {
    // With any other layout or byte order the fields are converted one record at a time.
    for (size_t i = 0; i < n; ++i) dst[i] = qarn::timing::to_zr_tag(src[i]);
  }
}

}  // namespace

extern "C" {

ZR_API zr_status zr_stream_file_writer_open(zr_stream_file_writer** out, const char* path,
                                            const zr_stream_file_options* options) {
  if (!out || !path) return ZR_INVALID_ARGUMENT;
  // The options are checked inside the callback, so a bad enum value takes the same error route as
  // a file that cannot be opened.
  return create_handle(out, [&](zr_stream_file_writer& handle) {
    handle.writer.open(path, header_from_options(options));
  });
}

ZR_API zr_status zr_stream_file_writer_write(zr_stream_file_writer* writer, const void* bytes, uint64_t size,
                                             uint64_t* out_written) {
  // Cleared before the arguments are checked, so a rejected call also reports 0 bytes.
  if (out_written) *out_written = 0;
  if (!writer || (!bytes && size > 0)) return ZR_INVALID_ARGUMENT;
  return handle_call(*writer, [&] {
    writer->writer.write(bytes, static_cast<size_t>(size));
    // Reached only when write() did not throw: the caller sees either the full size or 0, never a
    // partial count.
    if (out_written) *out_written = size;
  });
}

ZR_API uint64_t zr_stream_file_writer_payload_bytes(const zr_stream_file_writer* writer) {
  return writer ? writer->writer.payload_bytes : 0;
}

// Closing does not delete the handle: the byte count and error text can still be asked for, and
// zr_stream_file_writer_free is still needed.
ZR_API zr_status zr_stream_file_writer_close(zr_stream_file_writer* writer) {
  if (!writer) return ZR_INVALID_ARGUMENT;
  return handle_call(*writer, [&] { writer->writer.close(); });
}

ZR_API void zr_stream_file_writer_free(zr_stream_file_writer* writer) { delete writer; }

// The pointer leads into the handle's own string, so it must not be used after the handle is freed
// or its error text changes.
ZR_API const char* zr_stream_file_writer_last_error(const zr_stream_file_writer* writer) {
  return writer ? writer->last_error.c_str() : "";
}

ZR_API zr_status zr_stream_file_reader_open(zr_stream_file_reader** out, const char* path) {
  if (!out || !path) return ZR_INVALID_ARGUMENT;
  return create_handle(out, [&](zr_stream_file_reader& handle) {
    handle.reader.open(path);
  });
}

ZR_API zr_status zr_stream_file_reader_info(const zr_stream_file_reader* reader, zr_stream_file_info* info) {
  if (!reader || !info) return ZR_INVALID_ARGUMENT;
  // Zeroing first gives every field without an assignment below a defined value.
  std::memset(info, 0, sizeof *info);
  const StreamFileHeader& h = reader->reader.header;
  info->format = static_cast<uint32_t>(h.format);
  info->mode = static_cast<uint32_t>(h.mode);
  info->transport = static_cast<uint32_t>(h.transport);
  info->channel_mask = h.channel_mask;
  info->tdl_index = h.tdl_index;
  info->delta_bits = h.delta_bits;
  info->quantum_ps = h.quantum_ps;
  // The destination size goes along because the header strings have any length and the info fields
  // are fixed arrays.
  copy_text(info->raw64_tag_format, sizeof info->raw64_tag_format, h.raw64_tag_format);
  copy_text(info->created_utc, sizeof info->created_utc, h.created_utc);
  info->payload_offset = reader->reader.payload_offset;
  return ZR_OK;
}

// The text belongs to the reader and must not be used after zr_stream_file_reader_free.
ZR_API const char* zr_stream_file_reader_header_json(const zr_stream_file_reader* reader) {
  return reader ? reader->reader.header_json.c_str() : "";
}

ZR_API zr_status zr_stream_file_reader_read_payload(zr_stream_file_reader* reader, void* buffer, uint64_t size,
                                                    uint64_t* out_read) {
  // The count is mandatory here, unlike in the writer, and is tested on its own first so that it
  // can be zeroed before the other checks.
  if (!out_read) return ZR_INVALID_ARGUMENT;
  *out_read = 0;
  if (!reader || (!buffer && size > 0)) return ZR_INVALID_ARGUMENT;
  return handle_call(*reader,
                     [&] { *out_read = reader->reader.read_payload(buffer, static_cast<size_t>(size)); });
}

ZR_API zr_status zr_stream_file_reader_rewind(zr_stream_file_reader* reader) {
  if (!reader) return ZR_INVALID_ARGUMENT;
  return handle_call(*reader, [&] { reader->reader.rewind_payload(); });
}

ZR_API zr_status zr_stream_file_reader_read_tags(zr_stream_file_reader* reader, zr_tag* tags, uint64_t capacity,
                                                 uint64_t* out_count, uint64_t chunk_bytes) {
  if (!out_count) return ZR_INVALID_ARGUMENT;
  *out_count = 0;
  if (!reader || (!tags && capacity > 0)) return ZR_INVALID_ARGUMENT;
  // Nothing is taken from the file for an empty request. This path bypasses handle_call, so it
  // clears the old error text itself.
  if (capacity == 0) {
    reader->last_error.clear();
    return ZR_OK;
  }
  return handle_call(*reader, [&] {
    // Decoded tags go straight into the caller's array; nothing is reserved
    // for a capacity the file may never fill.
    zr_tag* dst = tags;
    // take_tags may hand over its tags in several pieces. Each piece is appended at dst, so pieces
    // of 3 and 5 tags leave dst - tags at 8, which is the count returned.
    reader->reader.take_tags(static_cast<size_t>(capacity), chunk_or_default(chunk_bytes),
                             [&dst](const TimeTag* src, size_t n) {
                               copy_out_tags(src, n, dst);
                               dst += n;
                             });
    *out_count = static_cast<uint64_t>(dst - tags);
  });
}

// Counts from the reader's present position, without a rewind, and uses up the tags it counts.
// Rewind before the call to cover the whole file, and again to read the tags afterwards.
ZR_API zr_status zr_stream_file_reader_summarize_tags(zr_stream_file_reader* reader,
                                                      zr_stream_file_tag_summary* summary, uint64_t chunk_bytes) {
  if (!reader || !summary) return ZR_INVALID_ARGUMENT;
  std::memset(summary, 0, sizeof *summary);
  return handle_call(*reader, [&] {
    // Results are gathered in a local copy, so a failure midway leaves the caller's summary all
    // zero and not half filled.
    zr_stream_file_tag_summary s{};
    const size_t chunk = chunk_or_default(chunk_bytes);
    auto count = [&s](const TimeTag* src, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const unsigned c = src[i].channel;
        // The per-channel arrays are indexed by c, so other values are left out, also from the
        // total.
        if (c > 3) continue;
        // First and last follow file order, not time order: times 50, 20, 70 on one channel give
        // first 50, last 70 and count 3.
        if (s.counts[c] == 0) s.first_ps[c] = src[i].time_ps;
        s.last_ps[c] = src[i].time_ps;
        ++s.counts[c];
        ++s.total;
      }
    };
    constexpr size_t kBatch = size_t{1} << 20;
    // A full batch means more tags may follow; a short one ends the loop. 2,500,000 tags take
    // three calls, the last returning 402,848.
    while (reader->reader.take_tags(kBatch, chunk, count) == kBatch) {
    }
    *summary = s;
  });
}

ZR_API void zr_stream_file_reader_free(zr_stream_file_reader* reader) { delete reader; }

ZR_API const char* zr_stream_file_reader_last_error(const zr_stream_file_reader* reader) {
  return reader ? reader->last_error.c_str() : "";
}

}  // extern "C"
