/*
 * Checks the JSON text form of a capture's StreamFileHeader in both directions: the writer
 * stream_header_to_json and the reader stream_header_from_json. One test pins the writer's exact
 * bytes, others send its output back through the reader, and the rest hand the reader
 * hand-written, cut or random text. Both sides normalise: out-of-range or empty fields turn into
 * valid ones on writing, and missing or unusable members keep the struct's defaults on reading.
 * The tests share sample_header, plus is_utc_stamp for the creation time that the writer fills in
 * itself.
 */
#include <qarn/timing/stream_header.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <random>

using namespace qarn::timing;
using detail::stream_header_from_json;
using detail::stream_header_to_json;

namespace {
// "%Y-%m-%dT%H:%M:%S.uuuuuuZ": digits where the pattern has 'd'.
bool is_utc_stamp(const std::string& s) {
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // With equal lengths settled first, the loop can index both strings by the same i.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Checks the shape only: a 'd' accepts any ASCII digit and other characters must match
    // exactly, so month 99 would pass.
    if (pattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  }
  return true;
}

// Each format setting here differs from its default (mask 5 against 15, delta_bits 12 against 16,
// quantum_ps 16 against 8), so a member lost on the way through JSON shows up as a mismatch
// instead of being hidden by the default.
StreamFileHeader sample_header() {
  StreamFileHeader h;
  h.format = Format::delta32;
  h.mode = Mode::internal;
  h.transport = Transport::usb_async;
  h.channel_mask = 5;
  h.tdl_index = 2;
  h.delta_bits = 12;
  h.quantum_ps = 16;
  h.raw64_tag_format = "raw_cf";
  h.created_utc = "2026-12-14T10:00:00.000001Z";
  h.application = "app \"quoted\"\tand tab";
  h.device_product = "QARN-TDC-SIM00001 \xC3\xA9\xE2\x82\xAC";  // non-ASCII copied unchanged
  h.device_serial = "back\\slash";
  // CR and LF have JSON escapes and must survive the round trip, unlike the control bytes that are
  // replaced by question marks.
  h.device_port = "/dev/ttyUSB0\r\n";
  return h;
}
}  // namespace

TEST(StreamHeaderJson, ExactTextOfKnownHeader) {
  StreamFileHeader h;
  // A fixed stamp is needed because the writer puts the current time in place of an empty one, and
  // the text would then differ on each run.
  h.created_utc = "2026-01-02T03:04:05.000006Z";
  h.application = "a";
  EXPECT_EQ(stream_header_to_json(h),
            "{\"file_type\":\"qarn_timing_raw_stream_capture\",\"schema_version\":1,"
            "\"created_utc\":\"2026-01-02T03:04:05.000006Z\",\"application\":\"a\",\"device_product\":\"\","
            "\"device_serial\":\"\",\"device_port\":\"\",\"stream_format\":\"packed_delta\",\"mode\":\"external\","
            "\"stream_transport\":\"usb\",\"raw64_tag_format\":\"ps\",\"channel_mask\":15,\"tdl_index\":0,"
            "\"packed_delta_config\":{\"delta_bits\":16,\"quantum_ps\":8}}");
}

TEST(StreamHeaderJson, RoundTripWithEscapes) {
  const StreamFileHeader h = sample_header();
  const std::string text = stream_header_to_json(h);
  // The port ends in a line feed, so this holds only if the writer escapes it; the header stays on
  // one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The search starts at the port because the application and product texts before it contain
  // spaces of their own.
  EXPECT_EQ(text.find(' ', text.find("\"device_port\"")), std::string::npos);
  const StreamFileHeader r = stream_header_from_json(text);
  EXPECT_EQ(r.format, h.format);
  EXPECT_EQ(r.mode, h.mode);
  EXPECT_EQ(r.transport, h.transport);
  EXPECT_EQ(r.channel_mask, h.channel_mask);
  EXPECT_EQ(r.tdl_index, h.tdl_index);
  EXPECT_EQ(r.delta_bits, h.delta_bits);
  EXPECT_EQ(r.quantum_ps, h.quantum_ps);
  EXPECT_EQ(r.raw64_tag_format, h.raw64_tag_format);
  EXPECT_EQ(r.created_utc, h.created_utc);
  EXPECT_EQ(r.application, h.application);
  EXPECT_EQ(r.device_product, h.device_product);
  EXPECT_EQ(r.device_serial, h.device_serial);
  EXPECT_EQ(r.device_port, h.device_port);
}

TEST(StreamHeaderJson, ControlBytesBecomeQuestionMarks) {
  StreamFileHeader h;
  // The literal is split because "\x01b" would be read as one hex escape that swallows the 'b'.
  // The four bytes are 'a', 0x01, 'b', 0x1F.
  h.device_serial = std::string("a\x01" "b\x1f", 4);
  const std::string text = stream_header_to_json(h);
  EXPECT_NE(text.find("\"device_serial\":\"a?b?\""), std::string::npos);
  EXPECT_EQ(stream_header_from_json(text).device_serial, "a?b?");
}

TEST(StreamHeaderJson, WriterNormalisesFields) {
  StreamFileHeader h;
  // The three casts give values outside the named enumerators; the writer must still emit a name
  // the reader knows: raw64, uart and external.
  h.format = static_cast<Format>(7);
  h.transport = static_cast<Transport>(9);
  h.mode = static_cast<Mode>(5);
  h.channel_mask = 0x1F;
  // An empty tag format is filled in according to the mode: "ps" for external, which mode 5 falls
  // back to, and "raw_cf" once the mode is internal.
  h.raw64_tag_format.clear();
  const std::string text = stream_header_to_json(h);
  EXPECT_NE(text.find("\"stream_format\":\"raw64\""), std::string::npos);
  EXPECT_NE(text.find("\"stream_transport\":\"uart\""), std::string::npos);
  EXPECT_NE(text.find("\"mode\":\"external\""), std::string::npos);
  EXPECT_NE(text.find("\"channel_mask\":15"), std::string::npos);
  EXPECT_NE(text.find("\"raw64_tag_format\":\"ps\""), std::string::npos);
  h.mode = Mode::internal;
  EXPECT_NE(stream_header_to_json(h).find("\"raw64_tag_format\":\"raw_cf\""), std::string::npos);
  // The defaults are applied to the writer's copy only.
  EXPECT_TRUE(h.raw64_tag_format.empty());
  EXPECT_TRUE(h.created_utc.empty());
}

TEST(StreamHeaderJson, CreationTimeFormat) {
  const std::string text = stream_header_to_json(StreamFileHeader{});
  const auto created = detail::json_find_string(text, "created_utc");
  ASSERT_TRUE(created);
  EXPECT_TRUE(is_utc_stamp(*created)) << *created;
}

// Names match regardless of case, and spellings such as "USB-Async" and "usbasync" mean the same
// transport. A mask keeps its low four bits: 300 is 0x12C, which leaves 0xC, or 12. A
// raw64_tag_format that is present but empty takes the mode's default, "raw_cf" for internal,
// while a missing one stays "ps" even then.
TEST(StreamHeaderJson, ReaderNormalisation) {
  const struct {
    const char* json;
    Format format;
    Mode mode;
    Transport transport;
    uint8_t mask, bits;
    uint16_t quantum;
    const char* raw64;
  } cases[] = {
      {"{}", Format::packed_delta, Mode::external, Transport::usb, 15, 16, 8, "ps"},
      {"", Format::packed_delta, Mode::external, Transport::usb, 15, 16, 8, "ps"},
      {R"({"stream_format":"PackedDelta","stream_transport":"USB-Async","mode":"Internal"})", Format::packed_delta,
       Mode::internal, Transport::usb_async, 15, 16, 8, "ps"},
      {R"({"stream_format":"RAW","stream_transport":"serial","mode":"x"})", Format::raw64, Mode::external,
       Transport::uart, 15, 16, 8, "ps"},
      {R"({"stream_format":"delta32","stream_transport":"usbasync"})", Format::delta32, Mode::external,
       Transport::usb_async, 15, 16, 8, "ps"},
      {R"({"channel_mask":300,"packed_delta_config":{"delta_bits":-1,"quantum_ps":65544}})", Format::packed_delta,
       Mode::external, Transport::usb, 12, 16, 8, "ps"},
      {R"({"mode":"internal","raw64_tag_format":""})", Format::packed_delta, Mode::internal, Transport::usb, 15, 16,
       8, "raw_cf"},
      {R"({"mode":"internal"})", Format::packed_delta, Mode::internal, Transport::usb, 15, 16, 8, "ps"},
      // A number where a text belongs is unreadable: the default stays.
      {R"({"mode":1,"x":"internal"})", Format::packed_delta, Mode::external, Transport::usb, 15, 16, 8, "ps"},
      // Hand-edited: blanks, line breaks, the profile at the top level.
      {"{ \"stream_format\" : \"raw64\" ,\n \"delta_bits\" : 24 , \"quantum_ps\": 4 }", Format::raw64,
       Mode::external, Transport::usb, 15, 24, 4, "ps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const StreamFileHeader h = stream_header_from_json(c.json);
    EXPECT_EQ(h.format, c.format);
    EXPECT_EQ(h.mode, c.mode);
    EXPECT_EQ(h.transport, c.transport);
    EXPECT_EQ(h.channel_mask, c.mask);
    EXPECT_EQ(h.delta_bits, c.bits);
    EXPECT_EQ(h.quantum_ps, c.quantum);
    EXPECT_EQ(h.raw64_tag_format, c.raw64);
  }
}

TEST(StreamHeaderJson, ProducerTextsNeverActAsKeys) {
  // Serial, port, application and product texts that equal format keys are
  // written before the format members; they must not change how it decodes.
  StreamFileHeader h;
  // Non-default settings, so that a lookup misled by the texts below cannot pass by falling back
  // to defaults.
  h.format = Format::delta32;
  h.mode = Mode::internal;
  h.delta_bits = 12;
  h.quantum_ps = 4;
  h.application = "delta_bits";
  h.device_product = "quantum_ps";
  h.device_serial = "mode";
  // The writer puts the port right before the real "stream_format" key, so the quoted word occurs
  // first as a value. The reader has to tell the two apart by position, not by the first match.
  h.device_port = "stream_format";
  const StreamFileHeader r = stream_header_from_json(stream_header_to_json(h));
  EXPECT_EQ(r.format, Format::delta32);
  EXPECT_EQ(r.mode, Mode::internal);
  EXPECT_EQ(r.delta_bits, 12);
  EXPECT_EQ(r.quantum_ps, 4);
  EXPECT_EQ(r.device_serial, "mode");
  EXPECT_EQ(r.device_port, "stream_format");

  // Keys nested in other objects are not members of the header.
  const StreamFileHeader n =
      stream_header_from_json(R"({"extra":{"mode":"internal","delta_bits":3},"stream_format":"raw64"})");
  // Both values inside "extra" are ignored and the defaults remain. The delta profile is the
  // exception to top-level lookup: it is also read from packed_delta_config.
  EXPECT_EQ(n.mode, Mode::external);
  EXPECT_EQ(n.delta_bits, 16);
  EXPECT_EQ(n.format, Format::raw64);
}

TEST(StreamHeaderJson, EscapedAndUnterminatedValues) {
  EXPECT_EQ(stream_header_from_json(R"({"created_utc":"a\"b"})").created_utc, "a\"b");
  EXPECT_EQ(stream_header_from_json(R"({"created_utc":"a\u0041"})").created_utc, "au0041");
  EXPECT_EQ(stream_header_from_json(R"({"created_utc":"abc)").created_utc, "");
  // The text ends on the backslash itself, so there is no escaped character to read; like a
  // missing closing quote, this leaves the default.
  EXPECT_EQ(stream_header_from_json(R"({"created_utc":"abc\)").created_utc, "");
}

TEST(StreamHeaderJson, TruncatedAndRandomTextsNeverCrash) {
  const std::string full = stream_header_to_json(sample_header());
  for (size_t n = 0; n <= full.size(); ++n) {
    // The view ends at n while the full text goes on behind it, so the reader has to respect the
    // view's length and cannot count on a terminator.
    const StreamFileHeader h = stream_header_from_json(std::string_view(full).substr(0, n));
    EXPECT_LE(h.channel_mask, 15);
  }
  // Every prefix that holds the whole "mode" member reads it.
  const size_t after_mode = full.find("\"stream_transport\"");
  // This prefix ends with the comma after the mode value, so a missing closing brace does not cost
  // the members already complete.
  EXPECT_EQ(stream_header_from_json(full.substr(0, after_mode)).mode, Mode::internal);

  std::mt19937 rng(7);
  // Mostly JSON punctuation, digits and key letters, so that random texts get further into the
  // parser than plain noise; about a quarter of the characters are arbitrary bytes, including
  // zero.
  const std::string alphabet = "{}[]\":,\\ 0123456789abcmode_format";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 80);
    for (int k = 0; k < len; ++k) {
      text += (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    (void)stream_header_from_json(text);
    std::string mutated = full;
    // Overwrites up to three bytes in place, since positions may repeat. Only survival is tested
    // here, as the damaged text has no defined result.
    for (int k = 0; k < 3; ++k) mutated[rng() % mutated.size()] = static_cast<char>(rng() % 256);
    (void)stream_header_from_json(mutated);
  }
}

TEST(StreamHeaderJson, NumbersIndependentOfLocale) {
  const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
  // A null locale only queries the current one. The returned string may be overwritten by the next
  // setlocale call, hence the copy.
  std::string previous = setlocale(LC_ALL, nullptr);
  bool set = false;
  for (const char* l : locales) {
    // A failed setlocale returns null and changes nothing, so the loop can simply try the next
    // name.
    if (setlocale(LC_ALL, l)) {
      set = true;
      break;
    }
  }
  if (!set) GTEST_SKIP() << "no comma-decimal locale installed";
  StreamFileHeader h;
  // Any non-empty text keeps the writer from stamping the time; the stamp gets its own check under
  // this locale below.
  h.created_utc = "x";
  h.quantum_ps = 12345;
  h.channel_mask = 9;
  const std::string text = stream_header_to_json(h);
  EXPECT_NE(text.find("\"quantum_ps\":12345"), std::string::npos);
  const StreamFileHeader r = stream_header_from_json(text);
  EXPECT_EQ(r.quantum_ps, 12345);
  EXPECT_EQ(r.channel_mask, 9);
  const std::string stamped = stream_header_to_json(StreamFileHeader{});
  const auto created = detail::json_find_string(stamped, "created_utc");
  ASSERT_TRUE(created);
  EXPECT_TRUE(is_utc_stamp(*created)) << *created;
  setlocale(LC_ALL, previous.c_str());
}
