// StreamFileWriter and StreamFileReader: file layout, header checks, payload
// reads, batched decoding, and round trips for every stream format.
#include "file_fixture.hpp"

#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

using namespace qarn::timing;
using namespace files_test;
using qarn::sim::Event;

namespace qarn::timing {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// TimeTag. The int cast makes a channel held in a one-byte type print as a number and not as a
// character.
inline void PrintTo(const TimeTag& t, std::ostream* os) { *os << "(" << int(t.channel) << "," << t.time_ps << ")"; }
}  // namespace qarn::timing

namespace {

StreamFileHeader raw64_header(const char* layout = "ps") {
  StreamFileHeader h;
  h.format = Format::raw64;
  h.raw64_tag_format = layout;
  return h;
}

// Expected tags for the formats that carry picosecond times without loss. The order of the events
// is kept, because the tests compare whole vectors.
std::vector<TimeTag> as_tags(const std::vector<Event>& events) {
  std::vector<TimeTag> out;
  for (const Event& e : events) out.push_back({e.channel, e.time_ps});
  return out;
}

// Writes `payload` in random pieces through a writer and closes it.
void write_stream_file(const std::string& path, const StreamFileHeader& h, const std::vector<uint8_t>& payload,
                       std::mt19937_64& rng) {
  StreamFileWriter w;
  w.open(path, h);
  size_t pos = 0;
  while (pos < payload.size()) {
    // A piece has 1 to 70000 bytes, cut to what is left, so the loop ends exactly at the payload's
    // size. The cuts ignore word boundaries, and the file must not depend on where they fall.
    const size_t n = std::min<size_t>(1 + rng() % 70000, payload.size() - pos);
    w.write(payload.data() + pos, n);
    pos += n;
  }
  // Checked before the close, and without the magic, length word and JSON, which count only in
  // file_bytes.
  EXPECT_EQ(w.payload_bytes, payload.size());
  w.close();
}

// Every tag of the file, asked for in random batch sizes with a fixed chunk.
std::vector<TimeTag> read_all_tags(StreamFileReader& r, std::mt19937_64& rng, size_t chunk) {
  std::vector<TimeTag> out;
  for (;;) {
    // The limit is at least 1. A limit of 0 returns an empty batch even when tags remain, and the
    // loop would take that for the end of the file.
    const auto batch = r.decode_next_tags(1 + rng() % 5000, chunk);
    if (batch.empty()) break;
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return out;
}

using StreamFileTest = TempDirTest;

}  // namespace

TEST_F(StreamFileTest, LayoutAndByteCounts) {
  const std::string p = path("a.qntime");
  StreamFileHeader h = raw64_header();
  h.created_utc = "2024-01-02T03:04:05.000006Z";
  // Built after the last change to h, since the test compares this text byte for byte with what
  // the writer puts into the file.
  const std::string json = detail::stream_header_to_json(h);
  {
    StreamFileWriter w;
    w.open(p, h);
    // 12 is the 8-byte magic plus the 4-byte length word. The header counts as soon as the open
    // returns, even while it may still sit in the buffer.
    EXPECT_EQ(w.file_bytes, 12 + json.size());
    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    w.write(payload.data(), payload.size());
    // A null pointer is accepted when the size is 0, and neither count moves. With a nonzero size
    // it is refused, as WriterStateRules checks.
    w.write(nullptr, 0);
    EXPECT_EQ(w.payload_bytes, 100u);
    EXPECT_EQ(w.file_bytes, 112 + json.size());
  }  // destroying the writer writes out the buffer
  const auto bytes = read_file(p);
  ASSERT_EQ(bytes.size(), 112 + json.size());
  EXPECT_EQ(std::memcmp(bytes.data(), "QNTIME1\n", 8), 0);
  // The length is little-endian. The top byte is widened to uint32_t first, because a plain byte
  // promotes to int and a value of 128 or more shifted by 24 would reach the sign bit.
  const uint32_t length = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | uint32_t{bytes[11]} << 24;
  EXPECT_EQ(length, json.size());
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 12 + static_cast<long>(json.size())), json);
  // The payload holds 0 to 99, so a final byte of 99 shows that nothing follows the payload in the
  // file.
  EXPECT_EQ(bytes.back(), 99);

  StreamFileReader r;
  r.open(p);
  EXPECT_EQ(r.header_json, json);
  EXPECT_EQ(r.payload_offset, 12 + json.size());
  EXPECT_EQ(r.header.format, Format::raw64);
  EXPECT_EQ(r.header.created_utc, h.created_utc);
}

TEST_F(StreamFileTest, OpenChecksTheHeaderBeforeTrustingIt) {
  const std::string json = "{\"stream_format\":\"raw64\"}";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t status;  // 0: opens
    const char* message;
  } cases[] = {
      // The file is named, so a program handed the wrong one says which.
      {"empty file", {}, ZR_IO_ERROR, "StreamFileReader: empty file {path}"},
      {"five bytes", {'Q', 'N', 'T', 'I', 'M'}, ZR_IO_ERROR, "StreamFileReader: truncated magic in {path}"},
      {"wrong magic", file_prefix("QNTIME2\n", 0, ""), ZR_PROTOCOL_ERROR,
       "StreamFileReader: not a Qarn timing stream file: {path}"},
      {"magic and two bytes", {'Q', 'N', 'T', 'I', 'M', 'E', '1', '\n', 1, 0}, ZR_IO_ERROR,
       "stream file: truncated header length"},
      {"length one beyond the file", file_prefix("QNTIME1\n", static_cast<uint32_t>(json.size() + 1), json),
       ZR_IO_ERROR, "StreamFileReader: truncated JSON header"},
      // 4 GiB claimed by a 12-byte file: refused before anything is allocated.
      {"length 2^32-1", file_prefix("QNTIME1\n", 0xFFFFFFFFu, ""), ZR_IO_ERROR,
       "StreamFileReader: JSON header of 4294967295 bytes exceeds the limit of 1048576 bytes"},
      // A header as long as the bound is read; one byte more is refused, also
      // when the file really holds it.
      {"header of 1 MiB", file_prefix("QNTIME1\n", 1u << 20, json + std::string((1u << 20) - json.size(), ' ')), 0,
       ""},
      {"header of 1 MiB and one byte",
       file_prefix("QNTIME1\n", (1u << 20) + 1, json + std::string((1u << 20) + 1 - json.size(), ' ')),
       ZR_IO_ERROR, "StreamFileReader: JSON header of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"exact length", file_prefix("QNTIME1\n", static_cast<uint32_t>(json.size()), json), 0, ""},
      {"older magic", file_prefix("ZRSTRM1\n", static_cast<uint32_t>(json.size()), json), 0, ""},
  };
  for (const auto& c : cases) {
    // The cases share one path. write_file truncates, so a short case keeps no bytes of the 1 MiB
    // case before it.
    const std::string p = path("case.qntime");
    write_file(p, c.bytes);
    StreamFileReader r;
    try {
      r.open(p);
      // Also catches a case that should be refused but opens, since its expected status is not 0.
      EXPECT_EQ(c.status, 0) << c.name;
      EXPECT_EQ(r.header.format, Format::raw64) << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.status, c.status) << c.name;
      std::string message = c.message;
      // The folder name is made at run time, so the table holds the six characters {path} and the
      // real path replaces them here.
      if (const size_t at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, p);
      EXPECT_EQ(e.what(), message) << c.name;
      EXPECT_FALSE(r.is_open()) << c.name;
    }
  }

  // The writer makes no header its reader would refuse.
  {
    StreamFileHeader big = raw64_header();
    // The name alone fills the 1048576 bytes a header may have, so the JSON around it pushes the
    // header over the bound.
    big.application.assign(1u << 20, 'a');
    StreamFileWriter w;
    try {
      w.open(path("big.qntime"), big);
      ADD_FAILURE() << "a header beyond the bound was written";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, ZR_INVALID_ARGUMENT);
      EXPECT_STREQ(e.what(), "StreamFileWriter: header is too large");
    }
  }

  StreamFileReader r;
  // The second path is the test's folder. On Linux a directory can be opened for reading and fails
  // only when read, yet the reader must report it like a missing file. One reader serves both
  // attempts, so a failed open must not block the next.
  for (const std::string& missing : {path("missing.qntime"), dir_.string()}) {
    try {
      r.open(missing);
      ADD_FAILURE() << missing;
    } catch (const Error& e) {
      EXPECT_EQ(e.status, ZR_IO_ERROR);
      EXPECT_EQ(std::string(e.what()), "StreamFileReader: cannot open " + missing);
    }
  }
}

TEST_F(StreamFileTest, EmptyHeaderReadsAsDefaults) {
  const std::string p = path("h0.qntime");
  // With a length of 0 there is no JSON at all, not even an empty object, and the payload starts
  // right after the 12 fixed bytes.
  auto bytes = file_prefix("QNTIME1\n", 0, "");
  bytes.push_back(0xAB);
  write_file(p, bytes);
  StreamFileReader r;
  r.open(p);
  EXPECT_EQ(r.payload_offset, 12u);
  EXPECT_EQ(r.header.format, Format::packed_delta);
  EXPECT_EQ(r.header.mode, Mode::external);
  EXPECT_EQ(r.header.channel_mask, 15);
  EXPECT_EQ(r.header.raw64_tag_format, "ps");
  uint8_t b = 0;
  EXPECT_EQ(r.read_payload(&b, 1), 1u);
  EXPECT_EQ(b, 0xAB);
}

TEST_F(StreamFileTest, PayloadReadsAndRewind) {
  const std::string p = path("p.qntime");
  std::vector<uint8_t> payload(5000);
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so
  // data shifted by a few bytes does not match. Index 37, for example, gives 259, stored as 3.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  {
    StreamFileWriter w;
    w.open(p, raw64_header());
    w.write(payload.data(), payload.size());
    w.close();
  }
  StreamFileReader r;
  r.open(p);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(r.read_payload(buf.data(), buf.size()), 4096u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), payload.begin()));
  // 5000 - 4096 leaves 904 bytes. A short count is not an error, and further reads at the end keep
  // returning 0.
  EXPECT_EQ(r.read_payload(buf.data(), buf.size()), 904u);
  EXPECT_EQ(r.read_payload(buf.data(), buf.size()), 0u);
  EXPECT_EQ(r.read_payload(buf.data(), buf.size()), 0u);
  // Rewinding has to work after the end was reached, so the end-of-file state must not stick.
  r.rewind_payload();
  EXPECT_EQ(r.read_payload(buf.data(), 3), 3u);
  EXPECT_EQ(buf[1], payload[1]);

  try {
    r.read_payload(nullptr, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "StreamFileReader: null buffer");
  }
  StreamFileReader closed;
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto op : {+[](StreamFileReader& x) { x.rewind_payload(); },
                  +[](StreamFileReader& x) { (void)x.read_payload(nullptr, 0); },
                  +[](StreamFileReader& x) { (void)x.decode_next_tags(1, 8); }}) {
    try {
      op(closed);
      ADD_FAILURE();
    } catch (const Error& e) {
      // The state is checked ahead of the arguments' effect: even a read of 0 bytes into a null
      // buffer, harmless on an open reader, is an error here.
      EXPECT_EQ(e.status, ZR_INVALID_STATE);
      EXPECT_STREQ(e.what(), "StreamFileReader: not open");
    }
  }
}

TEST_F(StreamFileTest, DecodeInBatchesKeepsTheRestPending) {
  const std::string p = path("b.qntime");
  // Three 8-byte words and five more bytes make 29, so the last five never complete a word.
  auto payload = qarn::sim::encode_raw64_ps({{0, 10}, {1, 20}, {2, 30}});
  payload.insert(payload.end(), {1, 2, 3, 4, 5});  // a partial trailing word is ignored
  {
    StreamFileWriter w;
    w.open(p, raw64_header());
    w.write(payload.data(), payload.size());
  }
  StreamFileReader r;
  r.open(p);
  // Asking for no tags consumes none: the next call still gets all three.
  EXPECT_TRUE(r.decode_next_tags(0, 1 << 20).empty());
  // A limit far beyond the file reserves nothing for tags that never come.
  EXPECT_EQ(r.decode_next_tags(std::numeric_limits<size_t>::max(), 1 << 20).size(), 3u);
  // The rewind must also restart the decoding. Were the five leftover bytes kept in front of the
  // first word, the words after them would be cut in the wrong places.
  r.rewind_payload();
  // One chunk covers the whole payload, so the third tag is already read when this call returns
  // two. It has to be kept for the next call.
  EXPECT_EQ(r.decode_next_tags(2, 1 << 20), (std::vector<TimeTag>{{0, 10}, {1, 20}}));
  EXPECT_EQ(r.decode_next_tags(2, 1 << 20), (std::vector<TimeTag>{{2, 30}}));
  EXPECT_TRUE(r.decode_next_tags(2, 1 << 20).empty());
  EXPECT_TRUE(r.decode_next_tags(2, 1 << 20).empty());
  r.rewind_payload();
  // A chunk of 3 bytes is shorter than a word, so the first tag is complete only in the third
  // chunk. A chunk that yields no tag must not be taken for the end.
  EXPECT_EQ(r.decode_next_tags(10, 3).size(), 3u);
}

TEST_F(StreamFileTest, RoundTripEveryFormat) {
  std::mt19937_64 rng(5);
  const auto events = random_events(rng, 30000, 3'000'000'000);  // spans several periods
  struct Case {
    const char* name;
    StreamFileHeader header;
    std::vector<uint8_t> payload;
    std::vector<TimeTag> want;
  };
  std::vector<Case> cases;
  cases.push_back({"raw64 ps", raw64_header("ps"), qarn::sim::encode_raw64_ps(events), as_tags(events)});
  {
    std::vector<uint8_t> cf;
    for (const Event& e : events) {
      const uint64_t cycles = static_cast<uint64_t>(e.time_ps) / 3333;
      qarn::sim::put_be64(cf, qarn::sim::raw64_cf_word(e.channel, static_cast<uint32_t>(cycles), 0));
    }
    std::vector<TimeTag> want;
    // The words carry whole cycles of 3333 ps, so the remainder is lost: a time of 10000 is 3
    // cycles and comes back as 9999.
    for (const Event& e : events) want.push_back({e.channel, e.time_ps / 3333 * 3333});
    cases.push_back({"raw64 raw_cf", raw64_header("raw_cf"), cf, want});
  }
  {
    StreamFileHeader h;
    h.format = Format::delta32;
    cases.push_back({"delta32", h, qarn::sim::encode_delta32(events, 1000), as_tags(events)});
  }
  {
    qarn::sim::PackedEncoder enc;  // width 16, quantum 8: the file header's defaults
    enc.events(events);
    enc.finish();
    StreamFileHeader h;
    h.format = Format::packed_delta;
    std::vector<TimeTag> want;
    // The packed format stores times in coarser steps, so the expected times come from the
    // encoder's own mapping and not from as_tags.
    for (const Event& e : events) want.push_back({e.channel, enc.decoded_time(e.time_ps)});
    cases.push_back({"packed delta", h, enc.take(), want});
  }
  for (const auto& c : cases) {
    const std::string p = path("rt.qntime");
    write_stream_file(p, c.header, c.payload, rng);
    // Shows that the random pieces were joined without loss, before any decoding can hide or cause
    // a difference.
    ASSERT_EQ(read_file(p).size(), 12 + detail::stream_header_to_json(c.header).size() + c.payload.size())
        << c.name;
    StreamFileReader r;
    r.open(p);
    // The chunks are 1 MiB, then 4093 bytes, which cuts 8-byte words because 4093 = 8 * 511 + 5,
    // then single bytes. One reader makes the three passes, so each rewind must clear what the
    // pass before left.
    for (size_t chunk : {size_t{1} << 20, size_t{4093}, size_t{1}}) {
      r.rewind_payload();
      EXPECT_EQ(read_all_tags(r, rng, chunk), c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST_F(StreamFileTest, WriterStateRules) {
  StreamFileWriter never;
  try {
    never.write("x", 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_INVALID_STATE);
    EXPECT_STREQ(e.what(), "StreamFileWriter: not open");
  }
  StreamFileWriter w;
  try {
    w.open(path("no/such/dir/x.qntime"), raw64_header());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_EQ(std::string(e.what()), "StreamFileWriter: cannot open " + path("no/such/dir/x.qntime"));
  }
  // The same writer is used after its failed open, which must leave it ready for another.
  w.open(path("w.qntime"), raw64_header());
  try {
    // This refusal does not fail the writer: the write of "abc" below still succeeds.
    w.write(nullptr, 3);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "StreamFileWriter: null data");
  }
  w.write("abc", 3);
  w.close();
  w.close();  // closing a closed writer does nothing
  EXPECT_THROW(w.write("x", 1), Error);
  // Reopening starts a new file with fresh counts.
  w.open(path("w2.qntime"), raw64_header());
  EXPECT_EQ(w.payload_bytes, 0u);
  w.write("x", 1);
  w.close();
  // The first file still ends with its own last byte, so neither the refused write nor the
  // reopening touched it.
  EXPECT_EQ(read_file(path("w.qntime")).back(), 'c');
}

TEST_F(StreamFileTest, FullDeviceIsReportedByCloseOrWrite) {
  if (!have_dev_full()) GTEST_SKIP() << "no /dev/full";
  // Small writes stay in the 1 MiB buffer: only the close can tell.
  StreamFileWriter w;
  // Opening /dev/full succeeds, while writes to it fail with "No space left on device". The header
  // is only buffered here, so the open reports nothing.
  w.open("/dev/full", raw64_header());
  w.write("0123456789", 10);
  try {
    w.close();
    ADD_FAILURE() << "a lost flush must be reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_EQ(std::string(e.what()),
              "StreamFileWriter: failed to write buffered data to /dev/full: No space left on device");
  }
  // A close that throws still closes the writer, which is why it can be opened again below.
  EXPECT_FALSE(w.is_open());

  // Written through, the header alone meets the full device at the open.
  try {
    // The third argument makes the header go to the device within the open, so the error comes
    // from there and not from a later close.
    w.open("/dev/full", raw64_header(), true);
    ADD_FAILURE() << "a header that never reached the device must be reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_STREQ(e.what(), "StreamFileWriter: failed to write header: No space left on device (/dev/full)");
  }
  EXPECT_FALSE(w.is_open());

  // A write larger than the buffer fails at once; the writer then stays failed.
  w.open("/dev/full", raw64_header());
  // 3 << 20 is 3145728 bytes, three times the 1 MiB buffer, so the data cannot just wait there.
  const std::vector<uint8_t> big(3 << 20, 0x55);
  try {
    w.write(big.data(), big.size());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_STREQ(e.what(), "StreamFileWriter: payload write failed: No space left on device (/dev/full)");
  }
  try {
    w.write("x", 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The second write gives a state error, not another I/O error: the writer remembers the
    // failure and does not try the device again.
    EXPECT_EQ(e.status, ZR_INVALID_STATE);
  }
  // Closing a closed writer does nothing, but closing a failed one throws, so a caller who missed
  // the write error still learns of the loss.
  EXPECT_THROW(w.close(), Error);
}

TEST_F(StreamFileTest, EndOfPayloadGivesTheDecoderItsLastCall) {
  // Packed-delta streams with damage that can break the decoder's lock: read
  // in chunks of a given size, a file must decode exactly like one decoder fed
  // the payload in pieces of that size and then called once more without
  // bytes, which decodes whatever it still held when the payload ended.
  const struct {
    int garbage_bytes;
    size_t piece;
  } cases[] = {{2000, 4096}, {2000, 1 << 20}, {200000, 4096}, {200000, 1 << 20}};
  for (const auto& c : cases) {
    // The seed is the same for each case, so the two cases with equal garbage have identical
    // payloads and differ only in the piece size.
    std::mt19937_64 rng(9);
    const auto before = random_events(rng, 3000, 400'000);
    // Starts 1000000 ps after the latest earlier event. random_events sorts by time, so back() is
    // that event.
    const auto after = random_events(rng, 3000, 400'000, before.back().time_ps + 1'000'000);
    std::vector<uint8_t> payload = qarn::sim::encode_packed_delta(before);
    for (int i = 0; i < c.garbage_bytes; ++i) payload.push_back(static_cast<uint8_t>(rng()));
    const auto tail = qarn::sim::encode_packed_delta(after);
    payload.insert(payload.end(), tail.begin(), tail.end());

    StreamFileHeader h;  // packed delta, width 16, quantum 8
    StreamDecoder reference(h);
    std::vector<TimeTag> want;
    for (size_t pos = 0; pos < payload.size(); pos += c.piece) {
      const auto out = reference.feed(payload.data() + pos, std::min(c.piece, payload.size() - pos));
      want.insert(want.end(), out.begin(), out.end());
    }
    const auto last = reference.feed(nullptr, 0);
    want.insert(want.end(), last.begin(), last.end());
    // Keeps the comparison below from passing on two nearly empty results: the reference must give
    // at least as many tags as the 3000 events before the damage.
    ASSERT_GE(want.size(), before.size());

    write_stream_file(path("eof.qntime"), h, payload, rng);
    StreamFileReader r;
    r.open(path("eof.qntime"));
    std::vector<TimeTag> got;
    for (;;) {
      // The chunk must equal the reference's piece size, since recovery from damage may depend on
      // where the input is cut. The limit of 7777 only splits the output, and tags still pending
      // must come out before the end is reported.
      const auto batch = r.decode_next_tags(7777, c.piece);
      if (batch.empty()) break;
      got.insert(got.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(got, want) << c.garbage_bytes << " garbage bytes, pieces of " << c.piece;
  }
}
