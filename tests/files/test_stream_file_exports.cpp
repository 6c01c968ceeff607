// Exported stream file functions: options, argument checks, statuses and
// texts, tag reads and summaries through the C boundary.
#include "file_fixture.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/encoders.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace files_test;
using qarn::sim::Event;

namespace {

// Copies the first n entries into the comparable Tag form the tests use. n has to be the count a
// read call reported, so that it stays within the buffer.
std::vector<Tag> to_tags(const zr_tag* tags, uint64_t n) {
  std::vector<Tag> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back({tags[i].channel, tags[i].time_ps});
  return out;
}

// Files are both written and read back through the exported functions, so a test checks the two
// sides against each other. The helpers use EXPECT, which records a failure and carries on, and a
// handle from open_reader belongs to the test that asked for it.
class StreamFileExports : public TempDirTest {
 protected:
  // A raw64 "ps" file holding `events`.
  std::string raw64_file(const std::vector<Event>& events, const char* name = "r.qntime") {
    const std::string p = path(name);
    // Zeroed options mean defaults for the fields not set below: a zero channel mask becomes 15,
    // and a null layout in external mode becomes "ps", the layout the encoder below produces.
    zr_stream_file_options o{};
    o.format = ZR_FORMAT_RAW64;
    o.mode = ZR_MODE_EXTERNAL;
    o.transport = ZR_TRANSPORT_USB;
    zr_stream_file_writer* w = nullptr;
    EXPECT_EQ(zr_stream_file_writer_open(&w, p.c_str(), &o), ZR_OK);
    const auto bytes = qarn::sim::encode_raw64_ps(events);
    uint64_t written = 0;
    EXPECT_EQ(zr_stream_file_writer_write(w, bytes.data(), bytes.size(), &written), ZR_OK);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(zr_stream_file_writer_close(w), ZR_OK);
    zr_stream_file_writer_free(w);
    return p;
  }

  // The caller must free the returned handle. After a failed open it is null, since EXPECT does
  // not stop the test.
  zr_stream_file_reader* open_reader(const std::string& p) {
    zr_stream_file_reader* r = nullptr;
    EXPECT_EQ(zr_stream_file_reader_open(&r, p.c_str()), ZR_OK);
    return r;
  }

  // Reads one batch from the reader's current position, so repeated calls walk through the file. A
  // chunk of 0 selects the default chunk size.
  std::vector<Tag> read_tags(zr_stream_file_reader* r, uint64_t capacity, uint64_t chunk) {
    std::vector<zr_tag> buf(capacity);
    // Starts nonzero so that a call which left the count alone could not pass for an empty read.
    uint64_t n = 99;
    EXPECT_EQ(zr_stream_file_reader_read_tags(r, buf.data(), capacity, &n, chunk), ZR_OK);
    return to_tags(buf.data(), n);
  }
};

}  // namespace

// Each row opens a writer, closes it without any payload and reads the header back, so what is
// compared is the options after defaults have been filled in.
TEST_F(StreamFileExports, OptionsBecomeTheHeader) {
  const char* empty = "";
  const struct {
    const char* name;
    bool null_options;
    zr_stream_file_options o;
    // With a null layout the mode decides: internal gives "raw_cf" and external gives "ps". A
    // layout named by the caller wins over the mode, as the last row shows with "raw_cf" in
    // external mode.
    const char* raw64;  // expected
    uint32_t format, mode, transport;
    // The mask keeps its low four bits, so 0x35 comes back as 5, and 0 becomes 15. Likewise 0
    // delta bits become 16 and a quantum of 0 becomes 8, while 12 and 4 are kept.
    uint8_t mask, bits;
    uint16_t quantum;
  } cases[] = {
      {"null options", true, {}, "ps", ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB, 15, 16, 8},
      {"internal, null layout", false, {ZR_FORMAT_RAW64, ZR_MODE_INTERNAL, 0, 0, 2, 0, 0, nullptr}, "raw_cf",
       ZR_FORMAT_RAW64, ZR_MODE_INTERNAL, ZR_TRANSPORT_UART, 15, 16, 8},
      {"internal, empty layout", false, {ZR_FORMAT_DELTA32, ZR_MODE_INTERNAL, 1, 0x35, 0, 12, 4, empty}, "raw_cf",
       ZR_FORMAT_DELTA32, ZR_MODE_INTERNAL, ZR_TRANSPORT_USB, 5, 12, 4},
      {"external, null layout", false, {ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, 1, 3, 0, 0, 0, nullptr}, "ps",
       ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB, 3, 16, 8},
      {"layout copied", false, {ZR_FORMAT_RAW64, ZR_MODE_EXTERNAL, 1, 15, 0, 0, 0, "raw_cf"}, "raw_cf",
       ZR_FORMAT_RAW64, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB, 15, 16, 8},
  };
  for (const auto& c : cases) {
    // The rows share one path, so opening a writer must replace the earlier file. If it appended,
    // the reader would keep finding the first row's header.
    const std::string p = path("o.qntime");
    zr_stream_file_writer* w = nullptr;
    ASSERT_EQ(zr_stream_file_writer_open(&w, p.c_str(), c.null_options ? nullptr : &c.o), ZR_OK) << c.name;
    EXPECT_EQ(zr_stream_file_writer_close(w), ZR_OK);
    zr_stream_file_writer_free(w);

    zr_stream_file_reader* r = open_reader(p);
    zr_stream_file_info info;
    // Filling the struct with a nonzero pattern exposes any checked field that the call fails to
    // set, including a string left without its terminator.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(zr_stream_file_reader_info(r, &info), ZR_OK);
    EXPECT_EQ(info.format, c.format) << c.name;
    EXPECT_EQ(info.mode, c.mode) << c.name;
    EXPECT_EQ(info.transport, c.transport) << c.name;
    EXPECT_EQ(info.channel_mask, c.mask) << c.name;
    EXPECT_EQ(info.delta_bits, c.bits) << c.name;
    EXPECT_EQ(info.quantum_ps, c.quantum) << c.name;
    EXPECT_STREQ(info.raw64_tag_format, c.raw64) << c.name;
    EXPECT_EQ(std::strlen(info.created_utc), 27u) << c.name;  // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"
    // The payload starts after the 8-byte magic, the 4-byte header length and the JSON header
    // itself, hence 12 plus the header's length.
    EXPECT_EQ(info.payload_offset, 12 + std::strlen(zr_stream_file_reader_header_json(r))) << c.name;
    zr_stream_file_reader_free(r);
  }
}

TEST_F(StreamFileExports, RefusedOptionsCreateNoHandle) {
  // Each row has one unacceptable value among otherwise usable ones: the format, then the mode,
  // then the transport.
  const zr_stream_file_options refused[] = {
      {3, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB, 15, 0, 16, 8, nullptr},
      {ZR_FORMAT_RAW64, 2, ZR_TRANSPORT_USB, 15, 0, 16, 8, nullptr},
      {ZR_FORMAT_RAW64, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB_ASYNC, 15, 0, 16, 8, nullptr},
  };
  for (const auto& o : refused) {
    // A non-null junk pointer, never dereferenced, so that the null check below proves the failed
    // open cleared the handle.
    zr_stream_file_writer* w = reinterpret_cast<zr_stream_file_writer*>(this);
    EXPECT_EQ(zr_stream_file_writer_open(&w, path("x.qntime").c_str(), &o), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(w, nullptr);
    // The options have to be checked before the file is created, or a refused call would leave a
    // file behind.
    EXPECT_FALSE(fs::exists(path("x.qntime")));
  }
  zr_stream_file_writer* w = nullptr;
  // Null options are valid, so the missing directory is what fails here, and it counts as an I/O
  // error rather than a bad argument.
  EXPECT_EQ(zr_stream_file_writer_open(&w, path("no/dir/x.qntime").c_str(), nullptr), ZR_IO_ERROR);
  EXPECT_EQ(w, nullptr);
  zr_stream_file_reader* r = reinterpret_cast<zr_stream_file_reader*>(this);
  EXPECT_EQ(zr_stream_file_reader_open(&r, path("missing").c_str()), ZR_IO_ERROR);
  EXPECT_EQ(r, nullptr);
  // A wrong magic means the file could be read but is not in this format, which is reported as a
  // protocol error, not an I/O error.
  write_file(path("bad"), file_prefix("NOTQARN\n", 0, ""));
  EXPECT_EQ(zr_stream_file_reader_open(&r, path("bad").c_str()), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(r, nullptr);
  // The length word promises 0xFFFFFFF0 header bytes but two follow. The open must fail with a
  // status instead of relying on that length.
  write_file(path("huge"), file_prefix("QNTIME1\n", 0xFFFFFFF0u, "{}"));
  EXPECT_EQ(zr_stream_file_reader_open(&r, path("huge").c_str()), ZR_IO_ERROR);
  EXPECT_EQ(r, nullptr);
}

// Live handles w and r are kept beside the null ones, so the end of the test can show that the
// refused calls left them unchanged.
TEST_F(StreamFileExports, NullAndBadArguments) {
  const std::string p = raw64_file({{0, 1}});
  zr_stream_file_writer* w = nullptr;
  ASSERT_EQ(zr_stream_file_writer_open(&w, path("w.qntime").c_str(), nullptr), ZR_OK);
  zr_stream_file_reader* r = open_reader(p);
  zr_tag tag{};
  uint64_t n = 7;
  char byte = 0;
  zr_stream_file_info info{};
  zr_stream_file_tag_summary summary{};

  EXPECT_EQ(zr_stream_file_writer_open(nullptr, "x", nullptr), ZR_INVALID_ARGUMENT);
  zr_stream_file_writer* w2 = nullptr;
  EXPECT_EQ(zr_stream_file_writer_open(&w2, nullptr, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_writer_write(nullptr, "x", 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(n, 0u);  // the out count is cleared even for a null handle
  // Null data is refused because the length is 1. A null pointer with length 0 is a valid empty
  // write, as WriterCountsAndClose shows.
  EXPECT_EQ(zr_stream_file_writer_write(w, nullptr, 1, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_writer_close(nullptr), ZR_INVALID_ARGUMENT);
  // Functions that return a value instead of a status have no way to report a null handle, so they
  // give 0 or an empty text.
  EXPECT_EQ(zr_stream_file_writer_payload_bytes(nullptr), 0u);
  EXPECT_STREQ(zr_stream_file_writer_last_error(nullptr), "");
  zr_stream_file_writer_free(nullptr);

  zr_stream_file_reader* r2 = nullptr;
  EXPECT_EQ(zr_stream_file_reader_open(nullptr, p.c_str()), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_open(&r2, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_info(nullptr, &info), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_info(r, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_STREQ(zr_stream_file_reader_header_json(nullptr), "");
  // The reader insists on a count pointer because a short read is normal. The writer's count is
  // optional, and other tests pass null for it.
  EXPECT_EQ(zr_stream_file_reader_read_payload(r, &byte, 1, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_read_payload(nullptr, &byte, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_read_payload(r, nullptr, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_rewind(nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_read_tags(r, &tag, 1, nullptr, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_read_tags(nullptr, &tag, 1, &n, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_read_tags(r, nullptr, 1, &n, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_summarize_tags(nullptr, &summary, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_stream_file_reader_summarize_tags(r, nullptr, 0), ZR_INVALID_ARGUMENT);
  EXPECT_STREQ(zr_stream_file_reader_last_error(nullptr), "");
  zr_stream_file_reader_free(nullptr);

  // None of these touched the handles' texts or positions.
  EXPECT_STREQ(zr_stream_file_writer_last_error(w), "");
  EXPECT_STREQ(zr_stream_file_reader_last_error(r), "");
  EXPECT_EQ(read_tags(r, 4, 0), (std::vector<Tag>{{0, 1}}));
  // This writer is freed while still open: free does not require a close first, but then no status
  // tells whether the data was written.
  zr_stream_file_writer_free(w);
  zr_stream_file_reader_free(r);
}

TEST_F(StreamFileExports, WriterCountsAndClose) {
  zr_stream_file_writer* w = nullptr;
  ASSERT_EQ(zr_stream_file_writer_open(&w, path("w.qntime").c_str(), nullptr), ZR_OK);
  uint64_t n = 5;
  // An empty write succeeds and still sets the count, here from 5 to 0.
  EXPECT_EQ(zr_stream_file_writer_write(w, nullptr, 0, &n), ZR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zr_stream_file_writer_write(w, "abcdef", 6, &n), ZR_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(zr_stream_file_writer_payload_bytes(w), 6u);
  EXPECT_EQ(zr_stream_file_writer_close(w), ZR_OK);
  // Closing again is harmless and reports success. Writing after the close is an invalid state,
  // and the byte count stays readable until the handle is freed.
  EXPECT_EQ(zr_stream_file_writer_close(w), ZR_OK);
  EXPECT_EQ(zr_stream_file_writer_write(w, "x", 1, &n), ZR_INVALID_STATE);
  EXPECT_STREQ(zr_stream_file_writer_last_error(w), "StreamFileWriter: not open");
  EXPECT_EQ(zr_stream_file_writer_payload_bytes(w), 6u);
  zr_stream_file_writer_free(w);

  zr_stream_file_reader* r = open_reader(path("w.qntime"));
  // The payload carries no terminator. The zeroed 16-byte buffer supplies it after the 6 bytes
  // read, which the string comparison below depends on.
  char buf[16] = {};
  EXPECT_EQ(zr_stream_file_reader_read_payload(r, buf, sizeof buf, &n), ZR_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_STREQ(buf, "abcdef");
  // The end of the payload is ZR_OK with a count of 0, so callers must look at the count to know
  // when to stop.
  EXPECT_EQ(zr_stream_file_reader_read_payload(r, buf, sizeof buf, &n), ZR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zr_stream_file_reader_rewind(r), ZR_OK);
  EXPECT_EQ(zr_stream_file_reader_read_payload(r, buf, 2, &n), ZR_OK);
  EXPECT_EQ(n, 2u);
  zr_stream_file_reader_free(r);
}

// Linux lets /dev/full be opened but fails writes to it for lack of space. Three bytes stay in the
// buffer, so the loss first shows when close flushes them.
TEST_F(StreamFileExports, CloseReportsDataThatNeverReachedTheDevice) {
  if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
  zr_stream_file_writer* w = nullptr;
  ASSERT_EQ(zr_stream_file_writer_open(&w, "/dev/full", nullptr), ZR_OK);
  EXPECT_EQ(zr_stream_file_writer_write(w, "abc", 3, nullptr), ZR_OK);  // buffered
  EXPECT_EQ(zr_stream_file_writer_close(w), ZR_IO_ERROR);
  EXPECT_STREQ(zr_stream_file_writer_last_error(w),
               "StreamFileWriter: failed to write buffered data to /dev/full: No space left on device");
  // A close that failed has still closed the writer, so the lost data cannot be retried through
  // this handle.
  EXPECT_EQ(zr_stream_file_writer_write(w, "x", 1, nullptr), ZR_INVALID_STATE);
  zr_stream_file_writer_free(w);

  // Past a file size limit the same holds for a regular file. (Small writes
  // are buffered; large ones go straight to the file.)
  ASSERT_EQ(zr_stream_file_writer_open(&w, path("limited.qntime").c_str(), nullptr), ZR_OK);
  const std::vector<uint8_t> piece(500, 1);
  // 100 pieces of 500 bytes make 50,000 bytes, well over the 4096-byte limit, yet each piece is
  // small enough to be buffered.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(zr_stream_file_writer_write(w, piece.data(), piece.size(), nullptr), ZR_OK);
  }
  {
    // The limit is set after the writes have succeeded, so the flush inside close is the step that
    // meets it.
    FileSizeLimit limit(4096);
    EXPECT_EQ(zr_stream_file_writer_close(w), ZR_IO_ERROR);
  }
  zr_stream_file_writer_free(w);
}

TEST_F(StreamFileExports, ReadTagsAndSummaries) {
  // Input 0 has tags at 10, 30 and 60, input 1 at 20 and 50, input 3 at 40, and input 2 has none.
  // The expected summaries below follow from this.
  const std::vector<Event> events = {{0, 10}, {1, 20}, {0, 30}, {3, 40}, {1, 50}, {0, 60}};
  zr_stream_file_reader* r = open_reader(raw64_file(events));
  std::vector<zr_tag> none(1);
  uint64_t n = 9;
  EXPECT_EQ(zr_stream_file_reader_read_tags(r, nullptr, 0, &n, 0), ZR_OK);
  EXPECT_EQ(n, 0u);

  // A capacity far beyond the file reserves nothing for tags that never come.
  std::vector<zr_tag> small(16);
  // The stated capacity of 2^40 is larger than the 16-entry buffer. This works here because the
  // file holds just six tags.
  EXPECT_EQ(zr_stream_file_reader_read_tags(r, small.data(), uint64_t{1} << 40, &n, 0), ZR_OK);
  EXPECT_EQ(n, events.size());
  EXPECT_EQ(zr_stream_file_reader_read_tags(r, small.data(), 4, &n, 0), ZR_OK);
  EXPECT_EQ(n, 0u);

  // Chunk size 1 decodes exactly as the default.
  EXPECT_EQ(zr_stream_file_reader_rewind(r), ZR_OK);
  const auto whole = read_tags(r, 100, 0);
  EXPECT_EQ(zr_stream_file_reader_rewind(r), ZR_OK);
  std::vector<Tag> bytewise;
  for (;;) {
    // A one-byte chunk splits each 8-byte record, so the decoder has to carry partial records from
    // one chunk to the next.
    const auto part = read_tags(r, 4, 1);
    if (part.empty()) break;
    bytewise.insert(bytewise.end(), part.begin(), part.end());
  }
  EXPECT_EQ(bytewise, whole);
  EXPECT_EQ(whole.size(), events.size());

  // Summaries cover the tags from the current position to the end.
  EXPECT_EQ(zr_stream_file_reader_rewind(r), ZR_OK);
  // Left uninitialised on purpose of the checks below: the call must fill in the entries of inputs
  // without tags too.
  zr_stream_file_tag_summary s;
  ASSERT_EQ(zr_stream_file_reader_summarize_tags(r, &s, 0), ZR_OK);
  EXPECT_EQ(s.total, 6u);
  EXPECT_EQ(s.counts[0], 3u);
  EXPECT_EQ(s.counts[1], 2u);
  EXPECT_EQ(s.counts[2], 0u);
  EXPECT_EQ(s.counts[3], 1u);
  EXPECT_EQ(s.first_ps[0], 10);
  EXPECT_EQ(s.last_ps[0], 60);
  // An input without tags reports 0 for both times, the same as a tag at time 0 would, so its
  // count has to be consulted first.
  EXPECT_EQ(s.first_ps[2], 0);
  EXPECT_EQ(s.last_ps[2], 0);
  EXPECT_EQ(s.first_ps[3], 40);

  EXPECT_EQ(zr_stream_file_reader_rewind(r), ZR_OK);
  // Reading two tags leaves those at 30, 40, 50 and 60. The summary then counts 4, with input 0
  // starting at 30 and input 1 at 50.
  EXPECT_EQ(read_tags(r, 2, 0).size(), 2u);
  ASSERT_EQ(zr_stream_file_reader_summarize_tags(r, &s, 3), ZR_OK);
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.first_ps[0], 30);
  EXPECT_EQ(s.first_ps[1], 50);
  // The previous summary consumed the rest of the file, so this one covers nothing and must
  // overwrite the old counts with zeros.
  ASSERT_EQ(zr_stream_file_reader_summarize_tags(r, &s, 0), ZR_OK);
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.counts[0], 0u);
  zr_stream_file_reader_free(r);
}
