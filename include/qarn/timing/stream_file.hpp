// Stream capture files (".qntime"): the raw bytes of one instrument stream,
// exactly as received, behind a header that says how to decode them.
//
// Layout, offsets from the start of the file:
//   0       8  magic "QNTIME1\n" (files with "ZRSTRM1\n" are read too)
//   8       4  L, byte length of the header text, unsigned little-endian
//   12      L  header text: one JSON object on one line, no terminator
//   12 + L     payload in the header's stream format, to the end of the file
#pragma once

#include <qarn/timing/cloexec_file.hpp>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qarn::timing {

inline constexpr char kStreamFileMagic[8] = {'Q', 'N', 'T', 'I', 'M', 'E', '1', '\n'};
// Magic of files written by earlier releases; read, never written.
inline constexpr char kStreamFileMagicLegacy[8] = {'Z', 'R', 'S', 'T', 'R', 'M', '1', '\n'};
inline constexpr size_t kStreamFilePrefixBytes = 12;  // magic and length word
inline constexpr size_t kStreamFileWriteBufferBytes = 1u << 20;
namespace detail {

// ": <cause> (<path>)" for a failed file operation whose errno is `err`, or
// " (<path>)" when the system gave no cause: appended to a writer's message
// so the user learns what went wrong (a full disk) and with which file.
inline std::string write_failure_detail(int err, const std::string& path) {
  std::string out;
  if (err != 0) out = ": " + std::generic_category().message(err);
  return out + " (" + path + ")";
}

}  // namespace detail

// Largest header text a file may carry. The headers this library writes are
// well below 1 KiB; a bound keeps a damaged or hostile length word from
// making the reader hold a huge text.
inline constexpr size_t kStreamFileMaxHeaderBytes = size_t{1} << 20;

// Creates a stream capture file and appends payload bytes through a 1 MiB
// write buffer, so the many small chunks of a capture become large writes.
// Buffered bytes reach the file only when the buffer fills or the file is
// closed: callers that need to know the data arrived call close(), which
// reports a failed flush; the destructor closes too but cannot report.
class StreamFileWriter {
 public:
  StreamFileWriter() = default;
  StreamFileWriter(const StreamFileWriter&) = delete;
  StreamFileWriter& operator=(const StreamFileWriter&) = delete;
  ~StreamFileWriter() {
    if (file.is_open()) file.close();  // a failure here is lost; close() reports it
  }

  // Creates (or truncates) `path` and writes magic, length and header text,
  // into the write buffer, or through to the file with `write_through`.
  // A file still open from an earlier open() is closed first without a
  // report; call close() before to learn whether its data arrived.
  void open(const std::string& path_in, const StreamFileHeader& header_in, bool write_through = false) {
    if (file.is_open()) file.close();
    file.clear();
    header = header_in;
    path = path_in;
    file.clear();
    file.open(path, std::ios::out | std::ios::binary | std::ios::trunc, kStreamFileWriteBufferBytes);
    if (!file.is_open()) throw Error("StreamFileWriter: cannot open " + path, ZR_IO_ERROR);
    const std::string json = detail::stream_header_to_json(header);
    if (json.size() > kStreamFileMaxHeaderBytes) {
      file.close();
      throw Error("StreamFileWriter: header is too large", ZR_INVALID_ARGUMENT);
    }
    const uint32_t length = static_cast<uint32_t>(json.size());
    const char length_le[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                               static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    file.write(kStreamFileMagic, sizeof kStreamFileMagic);
    file.write(length_le, sizeof length_le);
    file.write(json.data(), static_cast<std::streamsize>(json.size()));
    // With `write_through` the header reaches the file now: a full disk
    // fails the open, not a later flush after a capture has shown tags.
    errno = 0;
    if (file && write_through) file.flush();
    if (!file) {
      const int err = errno;
      file.close();
      file.clear();
      throw Error("StreamFileWriter: failed to write header" + detail::write_failure_detail(err, path), ZR_IO_ERROR);
    }
    payload_bytes = 0;
    file_bytes = kStreamFilePrefixBytes + json.size();
  }

  void write(const void* data, size_t size) {
    if (!file.is_open() || !file) throw Error("StreamFileWriter: not open", ZR_INVALID_STATE);
    if (!data && size > 0) throw Error("StreamFileWriter: null data", ZR_INVALID_ARGUMENT);
    if (size == 0) return;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    // streamsize is signed: very large writes go out in pieces.
    constexpr size_t kMaxPiece = size_t{1} << 62;
    while (left > 0) {
      const size_t n = std::min(left, kMaxPiece);
      errno = 0;
      file.write(p, static_cast<std::streamsize>(n));
      if (!file) {
        throw Error("StreamFileWriter: payload write failed" + detail::write_failure_detail(errno, path),
                    ZR_IO_ERROR);
      }
      p += n;
      left -= n;
    }
    payload_bytes += size;
    file_bytes += size;
  }

  // Writes out what the buffer holds and closes the file. Throws -2 when the
  // file's data did not all reach it: the final flush or the close failed,
  // or an earlier write had already failed. Afterwards the writer is closed
  // either way; closing a closed writer does nothing.
  void close() {
    if (!file.is_open()) return;
    const bool failed_before = !file;
    errno = 0;
    file.close();  // flushes; sets failbit when the flush or the close fails
    const int err = errno;
    const bool failed = failed_before || !file;
    file.clear();
    if (failed) {
      std::string message = "StreamFileWriter: failed to write buffered data to " + path;
      if (err != 0 && !failed_before) message += ": " + std::generic_category().message(err);
      throw Error(message, ZR_IO_ERROR);
    }
  }

  bool is_open() const { return file.is_open(); }

  CloexecOutFile file;
  StreamFileHeader header;
  uint64_t payload_bytes = 0;
  uint64_t file_bytes = 0;  // magic, length word, header text and payload
  std::string path;
};

// Opens a stream capture file, checks and parses its header, hands out raw
// payload bytes and decodes the payload into time tags in batches. The
// decoding position is the file position plus the decoder's state plus the
// decoded tags not yet handed out; open() and rewind_payload() reset it.
class StreamFileReader {
 public:
  // Chunks above this are read in several steps: the decoded result is the
  // same, and a caller's chunk size never becomes one huge allocation.
  static constexpr size_t kMaxReadChunk = size_t{64} << 20;
  // Header text is read in steps of this size, so a damaged length word
  // never allocates more than the file delivers.
  static constexpr size_t kHeaderReadStep = size_t{64} << 10;
  // Near the end of the file a large chunk shrinks to what is left, but not
  // below this.
  static constexpr size_t kMinClampedChunk = size_t{64} << 10;

  StreamFileReader() = default;
  StreamFileReader(const StreamFileReader&) = delete;
  StreamFileReader& operator=(const StreamFileReader&) = delete;

  // Opens `path` and reads its header; the file stays positioned at the first
  // payload byte. On failure the reader is left closed.
  void open(const std::string& path) {
    close_file();
    try {
      open_checked(path);
    } catch (...) {
      close_file();
      throw;
    }
  }

  // Up to `size` raw payload bytes; fewer only at the end of the file, 0
  // once the payload is exhausted.
  size_t read_payload(void* out, size_t size) {
    if (!file.is_open()) throw Error("StreamFileReader: not open", ZR_INVALID_STATE);
    if (file.eof()) {
      file.clear();
      return 0;
    }
    if (!out && size > 0) throw Error("StreamFileReader: null buffer", ZR_INVALID_ARGUMENT);
    const size_t want = std::min<size_t>(size, static_cast<size_t>(std::numeric_limits<std::streamsize>::max()));
    file.read(static_cast<char*>(out), static_cast<std::streamsize>(want));
    if (file.bad()) throw Error("StreamFileReader: payload read failed", ZR_IO_ERROR);
    const size_t got = static_cast<size_t>(file.gcount());
    file.clear();
    return got;
  }

  // Back to the first payload byte with fresh decoder state.
  void rewind_payload() {
    if (!file.is_open()) throw Error("StreamFileReader: not open", ZR_INVALID_STATE);
    file.clear();
    file.seekg(static_cast<std::streamoff>(payload_offset), std::ios::beg);
    if (!file) {
      file.clear();
      throw Error("StreamFileReader: failed to seek payload", ZR_IO_ERROR);
    }
    reset_decoding();
  }

  // The next at most `max_tags` decoded tags of the payload, in stream
  // order; fewer only when the payload ends. The payload is read in chunks
  // of `read_bytes`.
  std::vector<TimeTag> decode_next_tags(size_t max_tags, size_t read_bytes) {
    std::vector<TimeTag> out;
    if (max_tags == 0) return out;
    // Room for what is decoded already, not for the caller's whole limit: a
    // large limit on a small file must not allocate for tags that never come.
    out.reserve(std::min(max_tags, pending.size() - pending_pos));
    take_tags(max_tags, read_bytes, [&out](const TimeTag* tags, size_t n) { out.insert(out.end(), tags, tags + n); });
    return out;
  }

  // Hands the next at most `max_tags` decoded tags to `sink(const TimeTag*,
  // size_t)` in runs of stream order, without copying them first; returns how
  // many were handed. The same decoding as decode_next_tags.
  template <class Sink>
  size_t take_tags(size_t max_tags, size_t read_bytes, Sink&& sink) {
    if (max_tags == 0) return 0;
    if (!decoder) decoder = std::make_unique<StreamDecoder>(header);
    size_t handed = 0;
    for (;;) {
      const size_t available = pending.size() - pending_pos;
      if (available > 0) {
        const size_t n = std::min(available, max_tags - handed);
        sink(pending.data() + pending_pos, n);
        pending_pos += n;
        handed += n;
      }
      if (pending_pos == pending.size()) {
        pending.clear();
        pending_pos = 0;
      }
      if (handed == max_tags) return handed;
      if (!decode_next_chunk(read_bytes)) return handed;
    }
  }

  bool is_open() const { return file.is_open(); }

  CloexecInFile file;
  StreamFileHeader header;
  std::string header_json;
  uint64_t payload_offset = 0;
  std::unique_ptr<StreamDecoder> decoder;
  std::vector<TimeTag> pending;
  uint64_t pending_pos = 0;

 private:
  void open_checked(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::is_directory(status)) {
      throw Error("StreamFileReader: cannot open " + path, ZR_IO_ERROR);
    }
    file.open(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) throw Error("StreamFileReader: cannot open " + path, ZR_IO_ERROR);
    // Size of a regular file, to check the header length before reading it.
    bool size_known = false;
    uint64_t size = 0;
    if (!ec && std::filesystem::is_regular_file(status)) {
      const auto n = std::filesystem::file_size(path, ec);
      if (!ec) {
        size_known = true;
        size = n;
      }
    }

    char magic[8];
    // Each failure names the file: a program that was handed the wrong one
    // says which.
    if (!read_exact(magic, sizeof magic)) {
      if (file.gcount() == 0) throw Error("StreamFileReader: empty file " + path, ZR_IO_ERROR);
      throw Error("StreamFileReader: truncated magic in " + path, ZR_IO_ERROR);
    }
    if (std::memcmp(magic, kStreamFileMagic, 8) != 0 && std::memcmp(magic, kStreamFileMagicLegacy, 8) != 0) {
      throw Error("StreamFileReader: not a Qarn timing stream file: " + path, ZR_PROTOCOL_ERROR);
    }
    unsigned char length_le[4];
    if (!read_exact(length_le, sizeof length_le)) {
      throw Error("stream file: truncated header length", ZR_IO_ERROR);
    }
    const uint64_t length = uint64_t{length_le[0]} | uint64_t{length_le[1]} << 8 | uint64_t{length_le[2]} << 16 |
                            uint64_t{length_le[3]} << 24;
    if (length > kStreamFileMaxHeaderBytes) {
      throw Error("StreamFileReader: JSON header of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(kStreamFileMaxHeaderBytes) + " bytes",
                  ZR_IO_ERROR);
    }
    if (size_known && length > size - std::min<uint64_t>(size, kStreamFilePrefixBytes)) {
      throw Error("StreamFileReader: truncated JSON header", ZR_IO_ERROR);
    }
    std::string json;
    while (json.size() < length) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(length - json.size(), kHeaderReadStep));
      const size_t at = json.size();
      json.resize(at + step);
      if (!read_exact(json.data() + at, step)) throw Error("StreamFileReader: truncated JSON header", ZR_IO_ERROR);
    }
    header_json = std::move(json);
    header = detail::stream_header_from_json(header_json);
    payload_offset = kStreamFilePrefixBytes + length;
    file_size = size_known ? size : 0;
    file_size_known = size_known;
    reset_decoding();
  }

  bool read_exact(void* out, size_t size) {
    file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<size_t>(file.gcount()) == size;
  }

  void close_file() {
    if (file.is_open()) file.close();
    file.clear();
    reset_decoding();
  }

  void reset_decoding() {
    decoder.reset();
    pending.clear();
    pending_pos = 0;
    end_flushed = false;
  }

  // Reads one chunk into the decoder and decodes what it can into `pending`
  // (which is empty here). At the end of the payload the decoder gets one
  // final call without new bytes, so whatever it still holds (for example
  // what follows a lost packed-delta lock) is decoded. Returns false when
  // the payload is exhausted and nothing more can come out.
  bool decode_next_chunk(size_t read_bytes) {
    size_t chunk = std::clamp<size_t>(read_bytes, 1, kMaxReadChunk);
    if (file_size_known && chunk > kMinClampedChunk) {
      // Large chunks shrink to what the file still held at open, so the
      // chunk's storage never grows far beyond the file; a file that grows
      // meanwhile is still read in fair steps.
      const auto pos = file.tellg();
      if (pos >= 0 && static_cast<uint64_t>(pos) <= file_size) {
        const uint64_t left = file_size - static_cast<uint64_t>(pos);
        chunk = static_cast<size_t>(std::clamp<uint64_t>(left, kMinClampedChunk, chunk));
      }
    }
    // The chunk is read into storage of its own that is not zeroed first
    // and handed to the decoder where it lies: the decoder decodes whole
    // records in place and keeps only what it cannot decode yet, exactly as
    // if the bytes had been appended to its buffer.
    if (chunk > chunk_capacity) {
      chunk_bytes.reset();
      chunk_bytes = std::make_unique_for_overwrite<uint8_t[]>(chunk);
      chunk_capacity = chunk;
    }
    const size_t got = read_payload(chunk_bytes.get(), chunk);
    if (got == 0) {
      if (end_flushed) return false;
      end_flushed = true;
    } else {
      end_flushed = false;
    }
    // `pending` is empty here; its storage is kept from chunk to chunk. A
    // decoding that fails part way hands out none of its tags.
    try {
      decoder->feed_into(got > 0 ? chunk_bytes.get() : nullptr, got, pending);
    } catch (...) {
      pending.clear();
      throw;
    }
    return got > 0 || !pending.empty();
  }

  uint64_t file_size = 0;
  bool file_size_known = false;
  bool end_flushed = false;  // the decoder has had its end-of-payload call
  // The last chunk read (decode_next_chunk); its storage is kept and grows
  // only for a larger chunk.
  std::unique_ptr<uint8_t[]> chunk_bytes;
  size_t chunk_capacity = 0;
};

}  // namespace qarn::timing
