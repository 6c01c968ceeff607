// Writes the seed corpus of the fuzz targets, one folder per kind of input:
//   files/        stream capture files of every format, both magics, an empty
//                 header, and the parts of a tag file (the file readers)
//   decoder/      option bytes and piece sizes followed by a stream of each
//                 format (the stream decoder)
//   header/       header texts as the writer makes them and as hand-edited
//                 files have them (the header reader)
//   calibration/  calibration files (the calibration file loader)
//   command_link/ operations with the device's answers (the command link)
//   fine_lut/     look-up table files "fine_lut.bin"
//   relay_stream/ a piece size followed by a relay stream of raw64 "ps"
//                 records (the relay client)
// Usage: make_seeds <folder>.
#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>
#include <qarn/timing/stream_header.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <tuple>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two lists of simulated events, one with long gaps and one dense, are encoded in each stream
// format and wrapped in the layout that the target for each folder expects. Fixed generator seeds
// make the events the same on every run. Times rise strictly, by 1 to max_gap a step, and channels
// stay in 0..3. Headers and calibrations go through the library's own writers, while command link
// answers, look-up tables and deliberately odd files are put together byte by byte. The helpers
// end the program at the first failed library call or write, so callers check nothing.
std::vector<qarn::sim::Event> events(size_t count, int64_t max_gap, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<qarn::sim::Event> out;
  int64_t t = 0;
  for (size_t i = 0; i < count; ++i) {
    t += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(max_gap));
    out.push_back({static_cast<uint8_t>(rng() % 4), t});
  }
  return out;
}

void check(zr_status status, const char* what) {
  if (status != ZR_OK) {
    std::fprintf(stderr, "make_seeds: %s failed with %d\n", what, status);
    std::exit(1);
  }
}

// An empty payload skips fwrite, so a null data pointer is fine when size is 0. The result of
// fclose counts too, because buffered bytes may reach the disk only then.
void write_bytes(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_bytes(const std::string& path, const Bytes& bytes) { write_bytes(path, bytes.data(), bytes.size()); }
void write_text(const std::string& path, const std::string& text) { write_bytes(path, text.data(), text.size()); }

// Close is checked before the writer is freed, so a failure to finish the file ends the run
// instead of leaving a bad seed unnoticed.
void stream_file(const std::string& path, zr_stream_file_options options, const Bytes& payload) {
  zr_stream_file_writer* w = nullptr;
  check(zr_stream_file_writer_open(&w, path.c_str(), &options), "open");
  check(zr_stream_file_writer_write(w, payload.data(), payload.size(), nullptr), "write");
  check(zr_stream_file_writer_close(w), "close");
  zr_stream_file_writer_free(w);
}

// Builds the container by hand, for files the writer would not make. The magic must have at least
// 8 characters, as exactly 8 are copied. The header length follows as four bytes, low byte first:
// the 49-character header of legacy_magic gives 31 00 00 00 in hex. With empty header and payload
// the file is just 12 bytes.
void raw_file(const std::string& path, const char* magic, const std::string& json, const Bytes& payload) {
  Bytes out(magic, magic + 8);
  const uint32_t n = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), payload.begin(), payload.end());
  write_bytes(path, out);
}

// The coarse part is the time divided by 3333, but the fine part is the time modulo 200, not the
// remainder of that division. Time 10123 gives coarse 3 and fine 123. The fine value thus stays in
// 0..199, and the words do not carry the exact event times.
Bytes raw64_cf_stream(const std::vector<qarn::sim::Event>& evs) {
  Bytes cf;
  for (const auto& e : evs) {
    qarn::sim::put_be64(cf, qarn::sim::raw64_cf_word(e.channel, static_cast<uint32_t>(e.time_ps / 3333),
                                                     static_cast<uint32_t>(e.time_ps % 200)));
  }
  return cf;
}

void write_files(const std::string& dir, const std::vector<qarn::sim::Event>& few,
                 const std::vector<qarn::sim::Event>& dense) {
  stream_file(dir + "/raw64_ps.qntime", {ZR_FORMAT_RAW64, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, "ps"},
              qarn::sim::encode_raw64_ps(few));
  stream_file(dir + "/raw64_cf.qntime", {ZR_FORMAT_RAW64, ZR_MODE_INTERNAL, 0, 3, 1, 16, 8, nullptr},
              raw64_cf_stream(dense));
  stream_file(dir + "/delta32.qntime", {ZR_FORMAT_DELTA32, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, nullptr},
              qarn::sim::encode_delta32(few, 16));
  stream_file(dir + "/packed.qntime", {ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, nullptr},
              qarn::sim::encode_packed_delta(dense));
  // The width in the file's options must match the encoder's: the 8 below repeats delta_bits,
  // where the other files say 16.
  qarn::sim::PackedConfig narrow;
  narrow.delta_bits = 8;
  narrow.sync_every = 16;
  stream_file(dir + "/packed_w8.qntime", {ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, 1, 15, 0, 8, 8, nullptr},
              qarn::sim::encode_packed_delta(dense, narrow));

  raw_file(dir + "/legacy_magic.qntime", "ZRSTRM1\n", "{\"stream_format\":\"raw64\",\"raw64_tag_format\":\"ps\"}",
           qarn::sim::encode_raw64_ps(dense));
  raw_file(dir + "/empty_header.qntime", "QNTIME1\n", "", {});

  zr_tag_file_writer* w = nullptr;
  check(zr_tag_file_writer_open(&w, (dir + "/tags.bin").c_str()), "tag open");
  // Set before the first write. The small limit is there to spread the 260 tags over several
  // parts.
  check(zr_tag_file_writer_set_max_file_size(w, 1024), "tag limit");
  std::vector<zr_tag> tags;
  for (const auto& e : few) tags.push_back(zr_tag{e.channel, e.time_ps});
  // The dense events start again near time 0, so times jump backwards after the 60th tag.
  for (const auto& e : dense) tags.push_back(zr_tag{e.channel, e.time_ps});
  check(zr_tag_file_writer_write(w, tags.data(), tags.size(), nullptr), "tag write");
  check(zr_tag_file_writer_close(w), "tag close");
  zr_tag_file_writer_free(w);
}

// Stream decoder input: selector, width, quantum, mask, piece sizes, stream.
void decoder_seed(const std::string& path, uint8_t selector, uint8_t bits, uint16_t quantum, uint8_t mask,
                  std::initializer_list<uint8_t> pieces, const Bytes& stream) {
  // Six fixed bytes come first, with the quantum low byte first and the number of pieces stored
  // less one. The raw64_ps seed starts 0, 16, 8, 0, 15, 3 and then lists its pieces 1, 7, 0, 13.
  // The list must not be empty, or the count would wrap to 255.
  Bytes out{selector, bits, static_cast<uint8_t>(quantum), static_cast<uint8_t>(quantum >> 8), mask,
            static_cast<uint8_t>(pieces.size() - 1)};
  out.insert(out.end(), pieces.begin(), pieces.end());
  out.insert(out.end(), stream.begin(), stream.end());
  write_bytes(path, out);
}

void write_decoder(const std::string& dir, const std::vector<qarn::sim::Event>& few,
                   const std::vector<qarn::sim::Event>& dense) {
  decoder_seed(dir + "/raw64_ps", 0, 16, 8, 15, {1, 7, 0, 13}, qarn::sim::encode_raw64_ps(few));
  // The low two bits of the selector pick the format, 0 to 3 in the order of these seeds, and
  // adding 4 marks internal mode. This one is 5, and packed_internal is 7.
  decoder_seed(dir + "/raw64_cf", 1 | 4, 16, 8, 15, {9, 200}, raw64_cf_stream(dense));
  decoder_seed(dir + "/delta32", 2, 16, 8, 15, {3, 5, 0xC1}, qarn::sim::encode_delta32(few, 16));
  decoder_seed(dir + "/packed", 3, 16, 8, 15, {0xC2, 17}, qarn::sim::encode_packed_delta(dense));
  decoder_seed(dir + "/packed_internal", 3 | 4, 16, 8, 15, {0xFF}, qarn::sim::encode_packed_delta(dense));
  qarn::sim::PackedConfig narrow;
  narrow.delta_bits = 8;
  narrow.sync_every = 16;
  decoder_seed(dir + "/packed_w8", 3, 8, 8, 15, {64, 1}, qarn::sim::encode_packed_delta(dense, narrow));
  // Width, quantum and mask appear again as arguments of decoder_seed and must agree with these
  // fields. Mask 5 has bits 0 and 2 set.
  qarn::sim::PackedConfig fine;
  fine.delta_bits = 12;
  fine.quantum_ps = 1;
  fine.channel_mask = 5;
  fine.sync_every = 8;
  decoder_seed(dir + "/packed_w12_q1", 3, 12, 1, 5, {33}, qarn::sim::encode_packed_delta(dense, fine));
}

void write_headers(const std::string& dir) {
  using qarn::timing::StreamFileHeader;
  namespace d = qarn::timing::detail;
  // One header object is used twice: first almost at its defaults, then with the changes below
  // added.
  StreamFileHeader h;
  h.created_utc = "2026-01-02T03:04:05.000006Z";
  write_text(dir + "/default.json", d::stream_header_to_json(h));
  h.format = qarn::timing::Format::raw64;
  h.mode = qarn::timing::Mode::internal;
  h.raw64_tag_format = "raw_cf";
  h.transport = qarn::timing::Transport::usb_async;
  h.channel_mask = 5;
  h.tdl_index = 3;
  // Quotes, a tab and backslashes force the JSON writer to escape.
  h.application = "fuzz \"seed\"\twith\\escapes";
  h.device_product = "QARN-TDC-SIM00001";
  h.device_serial = "SIM00001";
  h.device_port = "/dev/pts/7";
  write_text(dir + "/internal.json", d::stream_header_to_json(h));
  // Unusual spacing and spelling, an empty tag format, and an unknown key whose nested object
  // holds a second "mode".
  write_text(dir + "/hand_edited.json",
             "{ \"stream_format\" : \"PackedDelta\", \"delta_bits\": 8, \"quantum_ps\": 4,\n"
             "  \"mode\": \"Internal\", \"raw64_tag_format\": \"\", \"extra\": [1, {\"mode\": \"x\"}] }");
  // The first value is itself the name of a key. 65544 is 65536 + 8, so cut to 16 bits it would
  // pass as a quantum of 8; 300 does not fit in 8 bits either.
  write_text(dir + "/nested.json",
             "{\"device_serial\":\"mode\",\"packed_delta_config\":{\"delta_bits\":12,\"quantum_ps\":65544},"
             "\"channel_mask\":300,\"stream_transport\":\"USB-Async\",\"created_utc\":\"a\\\"b\"}");
  write_text(dir + "/empty.json", "{}");
}

// A single object is changed step by step and saved three times, so later files inherit what
// earlier steps set.
void write_calibrations(const std::string& dir) {
  using qarn::timing::FineCalibration;
  FineCalibration cal;
  cal.serial = "SIM00001";
  cal.tdls.resize(1);
  // The last entries run from 3332 to 3335, on both sides of 3333.
  for (size_t input = 0; input < 4; ++input) cal.tdls[0].lut[input] = {0, 19, 37, 3332 + static_cast<int64_t>(input)};
  cal.tdl_offset_ps[2][0] = -40;
  qarn::timing::save_calibration_file(dir + "/one_line.cal", cal);

  cal.tdls.resize(3);
  // Line numbers are neither consecutive nor sorted, so a table's place in the list differs from
  // its line number.
  const uint8_t lines[3] = {0, 4, 2};
  for (size_t e = 0; e < 3; ++e) {
    cal.tdls[e].tdl_index = lines[e];
    for (size_t input = 0; input < 4; ++input) {
      cal.tdls[e].lut[input].clear();
      // Table lengths differ by input: 40, 50, 60 and 70 entries. The halves are rounded down, so
      // code 3 gives 111 / 2 = 55, less e. The cast to signed comes before the subtraction because
      // code 0 gives -1 and -2 for the later lines.
      for (size_t code = 0; code < 40 + 10 * input; ++code) {
        cal.tdls[e].lut[input].push_back(static_cast<int64_t>(code * 37 / 2) - static_cast<int64_t>(e));
      }
    }
  }
  cal.tdl_offset_ps[1][4] = 123456;
  qarn::timing::save_calibration_file(dir + "/three_lines.cal", cal);
  cal.serial.clear();
  cal.tdls.resize(1);
  qarn::timing::save_calibration_file(dir + "/no_serial.cal", cal);
}

// Command link input: operations of 9 bytes each, then the device's chunks.
struct LinkSeed {
  Bytes ops;
  Bytes script;

  // Pads with zeros to exactly 9 bytes, so {2} becomes 2 and eight zeros; write() relies on this
  // size to count the operations.
  void op(std::initializer_list<uint8_t> bytes) {
    Bytes one(bytes);
    one.resize(9, 0);
    ops.insert(ops.end(), one.begin(), one.end());
  }
  // A chunk: the answer to the next write, or (late) bytes that arrive while
  // the host waits.
  void chunk(const Bytes& bytes, bool late = false) {
    // The length has seven bits, so longer data is split into chunks of at most 127 bytes. The 135
    // late bytes of the count stream become 0xFF with 127 bytes, then 0x88 with 8. The test for at
    // == 0 lets empty data through once, as a chunk of length 0.
    for (size_t at = 0; at < bytes.size() || at == 0; at += 127) {
      const size_t n = std::min<size_t>(127, bytes.size() - at);
      script.push_back(static_cast<uint8_t>(n | (late ? 0x80u : 0u)));
      script.insert(script.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
      if (bytes.empty()) break;
    }
  }
  void write(const std::string& path) const {
    // The count is stored less one, so at least one operation is needed, and 256 is the most a
    // byte can express.
    Bytes out{static_cast<uint8_t>(ops.size() / 9 - 1)};
    out.insert(out.end(), ops.begin(), ops.end());
    out.insert(out.end(), script.begin(), script.end());
    write_bytes(path, out);
  }
};

// Frames are always 9 bytes: the id, then up to 8 payload bytes, with zeros for the rest.
Bytes frame(uint8_t id, std::initializer_list<uint8_t> payload) {
  Bytes f{id};
  f.insert(f.end(), payload.begin(), payload.end());
  f.resize(9, 0);
  return f;
}

// Numbers go high byte first. Sequence 7, slot 2 and value 99 give D8 00 07 00 02 00 00 00 63.
Bytes count_frame(uint16_t sequence, uint8_t slot, uint32_t value) {
  return frame(0xD8, {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, slot,
                      static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// Each block is one independent session. Its operations are listed first and its chunks after
// them, in the order in which the host will meet them, so moving one means moving its answer too.
void write_command_link(const std::string& dir, const std::vector<qarn::sim::Event>& few,
                        const std::vector<qarn::sim::Event>& dense) {
  {  // identify, with stale bytes ahead of the first reply
    LinkSeed s;
    s.op({0});
    // The stale 0xC3 is also the id of the third reply, so a search for ids can meet it too early.
    Bytes first{0x00, 0xC3, 0x11};
    const Bytes reply = frame(0xC1, {'Q', 'A', 'R', 'N'});
    first.insert(first.end(), reply.begin(), reply.end());
    s.chunk(first);
    s.chunk(frame(0xC2, {'T', 'D', 'C', ' ', ' '}));
    s.chunk(frame(0xC3, {'S', 'I', 'M', '0', '0', '0', '0', '1'}));
    s.write(dir + "/identify");
  }
  {  // clock status, counter, period echo, masks
    LinkSeed s;
    s.op({1});
    s.op({2});
    // The period goes out low byte first, and the echo below returns it high byte first: both are
    // 0x11E1A300, or 300,000,000.
    s.op({4, 0x00, 0xA3, 0xE1, 0x11});
    s.op({11});
    s.op({8, 0x0B});
    s.chunk(frame(0xF6, {1, 2, 1, 0x1B, 0xDE, 0xAD, 0xBE, 0xEF}));
    s.chunk(frame(0xA0, {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    s.chunk(frame(0xD0, {0, 0, 0, 0, 0x11, 0xE1, 0xA3, 0x00}));
    s.chunk(frame(0xF2, {0x07, 0x1F, 0x03, 0xFF}));
    s.chunk(frame(0xF8, {0, 0, 0, 0, 0, 0, 0, 0x0B}));
    s.write(dir + "/settings");
  }
  {  // count stream: acknowledgement, an all-zero first period, two samples, stop
    LinkSeed s;
    s.op({19, 1, 1});
    s.chunk(frame(0xD5, {}));
    Bytes frames;
    // The sequence number counts frames, not periods, and runs from 0 to 14 over three periods of
    // five slots.
    uint16_t seq = 0;
    for (uint32_t period = 0; period < 3; ++period) {
      for (uint8_t slot : {0, 1, 2, 3, 17}) {
        const Bytes f = count_frame(seq++, slot, period == 0 ? 0 : 1000 * period + slot);
        frames.insert(frames.end(), f.begin(), f.end());
      }
    }
    s.chunk(frames, true);
    s.chunk(frame(0xD7, {}));
    s.write(dir + "/count_stream");
  }
  {  // fine table upload of three entries and a DAC write
    LinkSeed s;
    s.op({15, 1, 2, 2, 0});
    // Here too the byte order turns: 0x34, 0x12 in the operation comes back as 0x12, 0x34.
    s.op({14, 0x04, 0x34, 0x12});
    Bytes acks;
    for (int i = 0; i < 3; ++i) {
      const Bytes f = frame(0xF0, {});
      acks.insert(acks.end(), f.begin(), f.end());
    }
    s.chunk(acks);
    s.chunk(frame(0xE0, {0, 0, 0, 0, 0, 0x04, 0x12, 0x34}));
    s.write(dir + "/lut_and_dac");
  }
  {  // calibration divider: a wrong echo, then the right one
    LinkSeed s;
    s.op({16, 100, 0, 0, 0});
    Bytes replies = frame(0xB2, {0, 0, 0, 0, 0, 0, 0, 99});
    const Bytes good = frame(0xB2, {0, 0, 0, 0, 0, 0, 0, 100});
    replies.insert(replies.end(), good.begin(), good.end());
    // Both echoes travel in one chunk, so the right one is already waiting behind the wrong one.
    s.chunk(replies);
    s.write(dir + "/calibration_divider");
  }
  {  // raw64 tags over the link: "ps" words one byte off, then "raw_cf" words
    LinkSeed s;
    s.op({21, 6});
    s.op({21, 7});
    Bytes ps{0x5A};
    const Bytes words = qarn::sim::encode_raw64_ps(few);
    // Takes eight 8-byte words; the byte ahead of them shifts each word off its boundary.
    ps.insert(ps.end(), words.begin(), words.begin() + 64);
    s.chunk(ps, true);
    const Bytes cf = raw64_cf_stream(dense);
    s.chunk(Bytes(cf.begin(), cf.begin() + 96), true);
    s.write(dir + "/raw64_tags");
  }
  {  // unsolicited frames, off their 9-byte grid and among other frames, and a
     // packed-delta profile exchange
    LinkSeed s;
    s.op({22});
    s.op({20, 0xD8});
    s.op({18, 1});
    // Two leading bytes put the count frame at offset 2 instead of on a multiple of 9.
    Bytes off_grid{0x01, 0x02};
    const Bytes a = count_frame(7, 2, 99);
    off_grid.insert(off_grid.end(), a.begin(), a.end());
    s.chunk(off_grid, true);
    Bytes mixed = frame(0xA0, {1, 2, 3});
    const Bytes b = count_frame(8, 3, 5);
    mixed.insert(mixed.end(), b.begin(), b.end());
    s.chunk(mixed, true);
    s.chunk(frame(0xF4, {0, 0, 0, 0, 0, 0, 16, 3}));
    s.write(dir + "/frames");
  }
}

// "ZLUT", version 1, four tables of `n` entries; a count of 0 in the third
// when `broken`.
void write_fine_luts(const std::string& dir) {
  for (const auto& [name, n, broken] : {std::tuple{"ten.bin", 10u, false}, std::tuple{"zero.bin", 3u, true}}) {
    Bytes b{'Z', 'L', 'U', 'T', 1, 0, 0, 0};
    for (uint32_t input = 0; input < 4; ++input) {
      // The condition groups as (broken && input == 2), so only that table is empty and the others
      // keep n entries.
      const uint32_t count = broken && input == 2 ? 0 : n;
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
      // Entries are 8 bytes, low byte first, and entry 3 of input 2 is 3 * 18 + 2 = 56. The
      // product is widened to 64 bits because the shifts go up to 56, which a 32-bit value does
      // not allow.
      for (uint32_t k = 0; k < count; ++k)
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>((uint64_t{k} * 18 + input) >> (8 * i)));
    }
    write_bytes(dir + "/" + name, b);
  }
}

// Relay streams: the records a relay sends, cut into writes of 1, 7 and 256
// bytes; one with a record that has a reserved bit set.
void write_relay_streams(const std::string& dir, const std::vector<qarn::sim::Event>& few) {
  const Bytes records = qarn::sim::encode_raw64_ps(few);
  // The leading byte holds the piece size less one, which lets 255 stand for 256; the file name
  // gives the real size.
  for (const uint8_t piece : {0, 6, 255}) {
    Bytes b{piece};
    b.insert(b.end(), records.begin(), records.end());
    write_bytes(dir + "/piece_" + std::to_string(piece + 1) + ".bin", b);
  }
  Bytes bad{63};
  bad.insert(bad.end(), records.begin(), records.end());
  // Skips the size byte and five 8-byte records, so the bit is set in the first byte of the sixth
  // and five good records precede it.
  bad[1 + 8 * 5] |= 0x80;
  write_bytes(dir + "/reserved_bit.bin", bad);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The folders must exist before any seed is written, since fopen does not create them. Folders
  // that are already there are no error.
  for (const char* sub : {"files", "decoder", "header", "calibration", "command_link", "fine_lut", "relay_stream"}) {
    std::filesystem::create_directories(dir + "/" + sub);
  }
  const auto few = events(60, 2'000'000'000'000, 1);  // crosses the 3333 x 2^32 ps period
  // At most 50,000 ps a step keeps all 200 events within 10,000,000 ps.
  const auto dense = events(200, 50'000, 2);
  write_files(dir + "/files", few, dense);
  write_decoder(dir + "/decoder", few, dense);
  write_headers(dir + "/header");
  write_calibrations(dir + "/calibration");
  write_command_link(dir + "/command_link", few, dense);
  write_fine_luts(dir + "/fine_lut");
  write_relay_streams(dir + "/relay_stream", few);
  return 0;
}
