// Capture of a stream into a stream capture file on the client layer, on the
// simulated instrument's pseudo-terminal: the file holds every byte read
// behind the header that describes it, and every failure stops the stream.
#include "support/wait_for.hpp"

#include <qarn/timing/stream_capture.hpp>
#include <qarn/timing/verification_device.hpp>

#include <pty_front_end.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

using namespace qarn::timing;

namespace {

class StreamCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qarn_stream_capture_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  bool sent(uint8_t code) const {
    for (const auto& e : instrument.transcript()) {
      if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument &&
          e.frame[0] == code) {
        return true;
      }
    }
    return false;
  }

  qarn::sim::Instrument instrument{qarn::sim::InstrumentConfig{}};
  qarn::sim::PtyFrontEnd pty{instrument};
  Device device = open_device(pty.path(), kVerificationBaud);
  std::filesystem::path dir_;
};

// Every byte read lands behind the header; the header says what the stream
// is; the internal source is set only in internal mode, the packed-delta
// profile only for that format.
TEST_F(StreamCapture, FileHoldsTheStreamBehindItsHeader) {
  const struct {
    Format format;
    Mode mode;
    const char* tag_format;
  } cases[] = {
      {Format::raw64, Mode::internal, "raw_cf"},
      {Format::raw64, Mode::external, "ps"},
      {Format::delta32, Mode::external, "ps"},
      {Format::packed_delta, Mode::internal, "ps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.format) + std::string(c.mode == Mode::internal ? " internal" : " external"));
    instrument.clear_transcript();
    // 2 kHz a input: at low rates every packed-delta tag needs a sync, and
    // the stream must still fit the serial link, or its bytes are lost.
    const std::string file = path("capture.qntime");
    const uint64_t payload = device.stream_to_file_for(file, 0.3, c.mode, c.format, 0, 2, 2000.0, 16, 8,
                                                       Transport::uart, 0, 0);
    EXPECT_FALSE(instrument.state().streaming);
    EXPECT_EQ(sent(0x32), c.mode == Mode::internal) << "internal source frequency";

    StreamFileReader reader;
    reader.open(file);
    EXPECT_EQ(reader.header.format, c.format);
    EXPECT_EQ(reader.header.mode, c.mode);
    EXPECT_EQ(reader.header.transport, Transport::uart);
    EXPECT_EQ(reader.header.channel_mask, 0);
    EXPECT_EQ(reader.header.tdl_index, 2);
    EXPECT_EQ(reader.header.raw64_tag_format, c.tag_format);
    EXPECT_EQ(payload, std::filesystem::file_size(file) - kStreamFilePrefixBytes - reader.header_json.size());
    EXPECT_GT(payload, 0u);
    size_t tags = 0;
    for (;;) {
      const auto batch = reader.decode_next_tags(100000, 65536);
      if (batch.empty()) break;
      tags += batch.size();
    }
    EXPECT_GT(tags, 0u);
  }
}

TEST_F(StreamCapture, NoDurationGivesAHeaderOnlyFile) {
  for (const double duration : {0.0, -1.0}) {
    const std::string file = path("empty.qntime");
    EXPECT_EQ(device.stream_to_file_for(file, duration, Mode::external, Format::raw64, 15, 0, 0.0, 16, 8,
                                        Transport::uart, 0, 1),
              0u);
    StreamFileReader reader;
    reader.open(file);
    EXPECT_EQ(std::filesystem::file_size(file), kStreamFilePrefixBytes + reader.header_json.size());
    EXPECT_FALSE(instrument.state().streaming);
  }
}

// Failures carry the failing step's name; none leaves the stream running.
TEST_F(StreamCapture, FailuresNameTheStepAndStopTheStream) {
  // A profile the instrument does not have: refused before any file exists.
  try {
    device.stream_to_file_for(path("p.qntime"), 0.1, Mode::external, Format::packed_delta, 15, 0, 0.0, 12, 8,
                              Transport::uart, 0, 0);
    ADD_FAILURE() << "12-bit deltas accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("set_packed_delta_config: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path("p.qntime")));

  // A disk that takes nothing: the header fits the write buffer, the
  // payload or the final flush does not; either way the capture fails.
  try {
    device.stream_to_file_for("/dev/full", 0.3, Mode::external, Format::raw64, 15, 0, 0.0, 16, 8, Transport::uart,
                              0, 0);
    ADD_FAILURE() << "a capture to a full disk succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("StreamFileWriter: ", 0), 0u) << e.what();
  }
  // A failed capture sends the stop without waiting for its answer (the
  // link may be what failed): the instrument stops once it has read it.
  EXPECT_TRUE(qarn_test::wait_for([&] { return !instrument.state().streaming; }, std::chrono::seconds(60)))
      << "the stream still runs after the failed capture";

  // The link stalls: reads time out quietly and the capture ends on time.
  qarn::sim::Faults faults;
  faults.stall_after_bytes = 64;
  instrument.set_faults(faults);
  const uint64_t payload = device.stream_to_file_for(path("s.qntime"), 0.3, Mode::external, Format::raw64, 15, 0,
                                                     0.0, 16, 8, Transport::uart, 0, 0);
  EXPECT_LE(payload, 64u);
  EXPECT_FALSE(instrument.state().streaming);
}

TEST_F(StreamCapture, InfiniteDurationIsRefused) {
  try {
    device.stream_to_file_for(path("i.qntime"), std::numeric_limits<double>::infinity(), Mode::external,
                              Format::raw64, 15, 0, 0.0, 16, 8, Transport::uart, 0, 0);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_INVALID_ARGUMENT);
  }
  EXPECT_FALSE(sent(0x12));
}

}  // namespace
