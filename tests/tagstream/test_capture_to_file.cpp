// Capture to file on the simulated instrument over the stand-in FTDI
// library: the file's header and payload against the ground truth, the
// result record, refused options, the final reads alone, an internal raw64
// capture, a read failure mid-capture, a capture started over a running tag
// stream, a disk that refuses the data, and the tag capture front end.
#include "tagstream/tagstream_bench.hpp"

#include <qarn/timing/stream_file.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

using namespace tagstream_test;
using qarn::timing::Format;
using qarn::timing::Mode;
using qarn::timing::StreamFileReader;

namespace {

// Runs captures through the C interface on the fresh handle that OnModule opens, then judges each
// from two sides: the result record the call filled in, and the file itself, reopened with
// StreamFileReader. The simulated instrument gives a third view, through its state, its transcript
// and its ground truth. SetUp discards truth and transcript from before the test, so what is
// compared belongs to the test's own calls. Faults switched on through the bench's configuration
// are cleared again at the teardown.
class Capture : public OnModule {
 protected:
  static zr_stream_capture_options defaults() {
    zr_stream_capture_options o;
    zr_default_stream_capture_options(&o);
    return o;
  }

  // Every tag of a capture file.
  static std::vector<zr_tag> file_tags(const std::string& file) {
    StreamFileReader reader;
    reader.open(file);
    // The tag limit, about 5.8e17 with a 64-bit size_t, is more than a file can hold, so one call
    // decodes to the end.
    return to_zr(reader.decode_next_tags(std::numeric_limits<size_t>::max() / 32, 1u << 20));
  }

  // Measured from the file on disk and the offset its header gives, so it checks the byte count of
  // the result record independently.
  static uint64_t payload_size(const std::string& file) {
    StreamFileReader reader;
    reader.open(file);
    return std::filesystem::file_size(file) - reader.payload_offset;
  }
};

TEST_F(Capture, PackedCaptureHoldsTheGroundTruth) {
  auto o = defaults();
  o.duration_s = 0.3;
  o.channel_mask = 0x1B;  // modulo 16: inputs 0, 1, 3
  zr_stream_capture_result r;
  // The fill makes a field the capture forgets to write visible: a zero expected below would read
  // as 0xAB bytes.
  std::memset(&r, 0xAB, sizeof r);
  ASSERT_EQ(zr_capture_stream_to_file(dev, path("run.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
  EXPECT_STREQ(zr_last_error(dev), "");
  EXPECT_FALSE(model().state().streaming);
  // 0x1B is 27, and 27 modulo 16 is 11, or 0x0B: bit 4 is gone before the mask reaches the
  // instrument, and the file header must carry the same reduced mask.
  EXPECT_EQ(model().state().stream_mask, 0x0B);

  EXPECT_EQ(std::string(r.path), path("run.qntime"));
  EXPECT_EQ(r.payload_bytes, payload_size(r.path));
  EXPECT_GT(r.payload_bytes, 1000u);
  // The lower bound is the requested time; the upper one only leaves room for a slow machine.
  EXPECT_GE(r.capture_s, 0.3);
  EXPECT_LT(r.capture_s, 2.0);
  EXPECT_GE(r.total_s, r.capture_s);
  EXPECT_GE(r.tail_reads, 1u);
  EXPECT_LE(r.tail_reads, 2u);
  EXPECT_EQ(r.calibration_attempted, 1u);
  EXPECT_EQ(r.calibration_loaded, 0u);
  EXPECT_EQ(r.ref_before_valid, 1u);
  EXPECT_EQ(r.ref_end_valid, 1u);
  EXPECT_EQ(r.ref_set, 0u);
  EXPECT_EQ(r.source_hz, 0.0);

  StreamFileReader reader;
  reader.open(r.path);
  EXPECT_EQ(reader.header.format, Format::packed_delta);
  EXPECT_EQ(reader.header.mode, Mode::external);
  EXPECT_EQ(reader.header.channel_mask, 0x0B);
  EXPECT_EQ(reader.header.delta_bits, 16);
  EXPECT_EQ(reader.header.quantum_ps, 8);
  EXPECT_EQ(reader.header.raw64_tag_format, "ps");
  const auto tags = file_tags(r.path);
  // Bit 2 is clear in 0x0B, so a tag of input 2 would mean the mask was not applied.
  for (const auto& t : tags) EXPECT_NE(t.channel, 2u);
  expect_truth_run(tags, model().take_truth());
}

TEST_F(Capture, RefusedOptionsLeaveTheResultAlone) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row changes one
    // field of otherwise valid defaults.
    void (*change)(zr_stream_capture_options&);
    const char* text;
  } cases[] = {
      {"usb_async", [](zr_stream_capture_options& o) { o.transport = 2; }, "invalid stream capture options"},
      {"format 3", [](zr_stream_capture_options& o) { o.format = 3; }, "invalid stream capture options"},
      {"mode 2", [](zr_stream_capture_options& o) { o.mode = 2; }, "invalid stream capture options"},
      {"endless", [](zr_stream_capture_options& o) { o.duration_s = std::numeric_limits<double>::infinity(); },
       "stream capture duration must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = defaults();
    c.change(o);
    zr_stream_capture_result r;
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(zr_capture_stream_to_file(dev, path("x.qntime").c_str(), &o, &r), ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(zr_last_error(dev), c.text);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[0], 0xAB);
    // Eight untouched fill bytes: a refusal returns without clearing or partly filling the
    // caller's record.
    EXPECT_EQ(r.payload_bytes, 0xABABABABABABABABull);
  }
  // SetUp cleared the transcript after opening the handle, so an empty list means the options were
  // refused before anything was sent to the instrument.
  EXPECT_EQ(host_actions(model()), "");
  EXPECT_FALSE(std::filesystem::exists(path("x.qntime")));
  zr_stream_capture_result r{};
  EXPECT_EQ(zr_capture_stream_to_file(nullptr, "x", nullptr, &r), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_capture_stream_to_file(dev, nullptr, nullptr, &r), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_capture_stream_to_file(dev, "x", nullptr, nullptr), ZR_INVALID_ARGUMENT);
}

TEST_F(Capture, ZeroDurationRunsOnlyTheFinalReads) {
  // NaN compares false with every number, so it has to end up with zero and the negative value
  // instead of keeping a timed loop running. All rounds write the same path, so the size check
  // also shows that a later capture replaces the earlier file.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto o = defaults();
    o.duration_s = d;
    zr_stream_capture_result r{};
    ASSERT_EQ(zr_capture_stream_to_file(dev, path("tail.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
    EXPECT_GE(r.tail_reads, 1u);
    EXPECT_EQ(r.payload_bytes, r.tail_bytes);
    EXPECT_EQ(payload_size(r.path), r.tail_bytes);
  }
}

TEST_F(Capture, InternalRaw64CaptureSkipsTheCalibrationAndWritesRawCf) {
  auto o = defaults();
  o.mode = ZR_MODE_INTERNAL;
  o.format = ZR_FORMAT_RAW64;
  o.tdl_index = 2;
  o.source_hz = 200e3;
  o.duration_s = 0.1;
  zr_stream_capture_result r{};
  ASSERT_EQ(zr_capture_stream_to_file(dev, path("cal.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(r.calibration_attempted, 0u);
  EXPECT_EQ(r.ref_before_valid, 0u);
  // 30978260.87 / 200000 is about 154.89, which becomes the whole divider 155. The result then
  // reports the rate really produced, about 199859.7 Hz, not the 200 kHz asked for.
  EXPECT_EQ(r.applied_divider, 155u);
  EXPECT_DOUBLE_EQ(r.source_hz, 30978260.86956522 / 155);
  EXPECT_EQ(model().state().calibration_line, 2);
  StreamFileReader reader;
  reader.open(r.path);
  EXPECT_EQ(reader.header.raw64_tag_format, "raw_cf");
  EXPECT_EQ(reader.header.mode, Mode::internal);
  EXPECT_EQ(reader.header.tdl_index, 2);
  // 200 kHz on each of the four inputs, over the instrument time the 0.1 s
  // capture covered (less than 0.1 s when the simulated instrument is starved).
  std::array<uint64_t, 4> per_input{};
  for (const auto& t : file_tags(r.path))
    if (t.channel < 4) ++per_input[t.channel];
  for (int n = 0; n < 4; ++n) EXPECT_GT(per_input[n], 0u) << "input " << n;
}

TEST_F(Capture, VanishedModuleEndsTheCaptureAndKeepsWhatWasQueued) {
  // The module goes away once the capture has read some stream.
  const uint64_t before = model().stats().host_bytes_read[1];
  // The capture call blocks the test's thread, so the fault has to come from a second one.
  std::thread unplug([&] {
    wait_until([&] { return model().stats().host_bytes_read[1] > before + 20000; });
    bench->write_config("ftdi.module.0.fault.unplugged = 1\n");
  });
  auto o = defaults();
  o.duration_s = 5.0;
  zr_stream_capture_result r{};
  const zr_status st = zr_capture_stream_to_file(dev, path("cut.qntime").c_str(), &o, &r);
  unplug.join();
  EXPECT_EQ(st, ZR_IO_ERROR);
  EXPECT_EQ(std::string(zr_last_error(dev)).rfind("read_stream_bytes: ", 0), 0u) << zr_last_error(dev);
  EXPECT_LT(r.total_s, 5.0);
  // Unlike refused options, a capture that fails midway still fills in the result. The count must
  // match the file, so the chunks already queued were written before the call returned.
  EXPECT_GT(r.payload_bytes, 0u);
  EXPECT_EQ(payload_size(path("cut.qntime")), r.payload_bytes);
}

// The reader thread of a running tag stream reads the same device: the
// capture ends the tag stream before it touches the device.
TEST_F(Capture, CaptureOverARunningTagStreamStopsItFirst) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  auto o = defaults();
  o.duration_s = 0.2;
  zr_stream_capture_result r{};
  ASSERT_EQ(zr_capture_stream_to_file(dev, path("over.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(dev->reader, nullptr);
  EXPECT_EQ(dev->wrapper, nullptr);
  EXPECT_FALSE(model().state().streaming);
  EXPECT_GT(r.payload_bytes, 0u);
}

// A tag stream whose reader failed still has the instrument streaming: the
// capture that ends it stops the instrument before setting up its own
// stream, even when told not to stop a running stream itself.
TEST_F(Capture, CaptureAfterAFailedReaderStopsTheInstrumentFirst) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  bench->write_config("ftdi.module.0.fault.read_error = 4\n");  // FT_IO_ERROR
  // The reader meets the error on its own thread, so its end has to be waited for.
  ASSERT_TRUE(wait_until([&] { return !dev->reader->running.load(); }));
  // The fault must be gone before the capture, whose own reads would fail on it too.
  bench->write_config({});
  // Without this precondition the test would prove nothing: only the host's reader has ended, not
  // the stream.
  ASSERT_TRUE(model().state().streaming);
  // Otherwise the searches below could match commands from the start of the tag stream.
  model().clear_transcript();
  auto o = defaults();
  o.duration_s = 0.1;
  o.stop_running_stream = 0;
  zr_stream_capture_result r{};
  ASSERT_EQ(zr_capture_stream_to_file(dev, path("after.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
  const std::string actions = host_actions(model());
  const size_t stop = actions.find("f>14");
  const size_t profile = actions.find("f>74");
  // A missing stop gives npos, the largest size_t, and fails the comparison below. A missing
  // profile would let any stop pass, so it is ruled out first.
  ASSERT_NE(profile, std::string::npos) << actions;
  EXPECT_LT(stop, profile) << "the instrument still streamed when the capture set up its own stream: " << actions;
  EXPECT_FALSE(model().state().streaming);
  EXPECT_EQ(dev->reader, nullptr);
}

// /dev/full can be opened but refuses written data with "no space left". Only the start of the
// message is checked, so the test does not depend on which write fails. The instrument must be
// stopped on this path too.
TEST_F(Capture, DiskThatRefusesTheDataFailsTheCapture) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto o = defaults();
  o.duration_s = 0.2;
  zr_stream_capture_result r{};
  EXPECT_EQ(zr_capture_stream_to_file(dev, "/dev/full", &o, &r), ZR_IO_ERROR);
  EXPECT_EQ(std::string(zr_last_error(dev)).rfind("StreamFileWriter: ", 0), 0u) << zr_last_error(dev);
  EXPECT_EQ(r.payload_bytes, 0u);
  EXPECT_FALSE(model().state().streaming);
}

// This front end corrects options where zr_capture_stream_to_file refuses them: an infinite
// duration is an error there and one second here. The file header shows what the corrected values
// became.
TEST_F(Capture, TagCaptureNormalisesItsOptions) {
  const double inf = std::numeric_limits<double>::infinity();
  zr_file_capture_options o;
  zr_default_file_capture_options(&o);
  o.duration_s = inf;                    // runs for one second
  o.stream.internal_source = 2;          // real inputs
  o.stream.input_enabled[0] = 0;         // all off: all four
  o.stream.input_enabled[1] = 0;
  o.stream.input_enabled[2] = 0;
  o.stream.input_enabled[3] = 0;
  o.chunk_bytes = 100;                   // raised to 4096
  zr_file_capture_result r;
  std::memset(&r, 0xAB, sizeof r);
  ASSERT_EQ(zr_capture_tags_to_file(dev, path("tags.qntime").c_str(), &o, &r), ZR_OK) << zr_last_error(dev);
  EXPECT_GE(r.capture_s, 1.0);
  EXPECT_LT(r.capture_s, 3.0);
  EXPECT_EQ(std::string(r.path), path("tags.qntime"));
  EXPECT_EQ(r.payload_bytes, payload_size(r.path));
  EXPECT_EQ(r.source_hz, 0.0);
  StreamFileReader reader;
  reader.open(r.path);
  EXPECT_EQ(reader.header.mode, Mode::external);
  EXPECT_EQ(reader.header.channel_mask, 15);
  EXPECT_EQ(reader.header.format, Format::packed_delta);
}

TEST_F(Capture, TagCaptureRefusals) {
  // 256 and 65536 are one more than 8 and 16 bits can hold, and would turn into 0 if narrowed
  // unchecked. The last two rows are in range but differ from the 16 bits and 8 ps the instrument
  // streams, hence the other status.
  struct Case {
    const char* name;
    uint32_t delta_bits, quantum_ps;
    zr_status status;
    const char* text;
  } cases[] = {
      {"width", 256, 8, ZR_INVALID_ARGUMENT, "invalid packed-delta width"},
      {"quantum", 16, 65536, ZR_INVALID_ARGUMENT, "invalid timestamp quantum"},
      {"instrument profile", 12, 8, ZR_UNSUPPORTED, "could not capture tags to file"},
      {"instrument quantum", 16, 4, ZR_UNSUPPORTED, "could not capture tags to file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zr_file_capture_options o;
    zr_default_file_capture_options(&o);
    o.delta_bits = c.delta_bits;
    o.quantum_ps = c.quantum_ps;
    o.duration_s = 0.1;
    zr_file_capture_result r;
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(zr_capture_tags_to_file(dev, path("t.qntime").c_str(), &o, &r), c.status);
    EXPECT_STREQ(zr_last_error(dev), c.text);
    // Here a refusal does clear the record: the 0xAB fill is replaced by a zero count and an empty
    // path, while zr_capture_stream_to_file leaves it alone.
    EXPECT_EQ(r.payload_bytes, 0u);
    EXPECT_EQ(r.path[0], '\0');
  }
  zr_file_capture_result r{};
  EXPECT_EQ(zr_capture_tags_to_file(dev, nullptr, nullptr, &r), ZR_INVALID_ARGUMENT);
}

}  // namespace
