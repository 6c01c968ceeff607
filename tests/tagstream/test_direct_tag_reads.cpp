// zr_read_tags without the library's tag stream: a raw64 stream the caller
// started by hand over the serial link, read tag by tag. Times follow the
// ground truth across the instrument's clock wrap, a new stream starts from
// its own origin, calibration-stream words are decoded, and streams that
// cannot be read this way fail with their status.
#include "tagstream/tagstream_bench.hpp"

#include <pty_front_end.hpp>
#include <qarn/qarn_timing.h>
#include <qarn/timing/types.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::TruthTag;

constexpr int64_t kP = static_cast<int64_t>(qarn::sim::kPeriodPs);
constexpr int64_t kMs = 1000000000;

class DirectReads : public ::testing::Test {
 protected:
  void open(int64_t clock_start_ps = 0) {
    InstrumentConfig c;
    c.truth_capacity = 1u << 20;
    c.clock_start_ps = clock_start_ps;
    instrument = std::make_unique<Instrument>(c);
    pty = std::make_unique<qarn::sim::PtyFrontEnd>(*instrument);
    ASSERT_EQ(zr_open(&dev, pty->path().c_str(), 3000000), ZR_OK);
  }
  void TearDown() override {
    zr_close(dev);
    pty.reset();
    instrument.reset();
  }

  void start_raw64() {
    ASSERT_EQ(zr_set_stream_interface(dev, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK) << zr_last_error(dev);
    ASSERT_EQ(zr_start_stream(dev), ZR_OK) << zr_last_error(dev);
  }

  // Reads until the newest tag is at or after `until_ps`, or `n` tags came.
  std::vector<zr_tag> read_until(int64_t until_ps, size_t n = SIZE_MAX) {
    std::vector<zr_tag> out;
    zr_tag buf[256];
    while (out.size() < n && (out.empty() || out.back().time_ps < until_ps)) {
      size_t got = 0;
      const zr_status st = zr_read_tags(dev, buf, 256, &got, 1.0);
      EXPECT_EQ(st, ZR_OK) << zr_last_error(dev);
      if (st != ZR_OK) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::PtyFrontEnd> pty;
  zr_device* dev = nullptr;
};

// Read tags must be a run of the truth (the first words before the reader
// found the word boundary are lost), with the truth's times exactly.
void expect_exact_run(const std::vector<zr_tag>& tags, const std::vector<int64_t>& times,
                      const std::vector<TruthTag>& truth) {
  ASSERT_FALSE(tags.empty());
  ASSERT_EQ(times.size(), truth.size());
  size_t k = 0;
  while (k < truth.size() && !(truth[k].channel == tags[0].channel && times[k] == tags[0].time_ps)) ++k;
  ASSERT_LT(k, truth.size()) << "the first tag is no tag the instrument sent";
  ASSERT_LE(k + tags.size(), truth.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    ASSERT_EQ(tags[i].channel, truth[k + i].channel) << "tag " << i;
    ASSERT_EQ(tags[i].time_ps, times[k + i]) << "tag " << i;
  }
}

TEST_F(DirectReads, WithoutAStreamTheReadFails) {
  open();
  zr_tag tag;
  size_t got = 9;
  EXPECT_EQ(zr_read_tags(dev, &tag, 1, &got, 0.05), ZR_INVALID_STATE);
  EXPECT_EQ(got, 0u);
  EXPECT_STREQ(zr_last_error(dev), "could not read timestamp stream");
  EXPECT_EQ(zr_read_tags(dev, &tag, 0, &got, 0.05), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_tags(dev, nullptr, 1, &got, 0.05), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_tags(dev, &tag, 1, nullptr, 0.05), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_tags(nullptr, &tag, 1, &got, 0.05), ZR_INVALID_ARGUMENT);

  // A packed-delta stream is no raw64 stream.
  ASSERT_EQ(zr_set_stream_interface(dev, ZR_TRANSPORT_UART, ZR_FORMAT_PACKED_DELTA), ZR_OK);
  ASSERT_EQ(zr_start_stream(dev), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(zr_read_tags(dev, &tag, 1, &got, 0.05), ZR_UNSUPPORTED);
  EXPECT_STREQ(zr_last_error(dev), "could not read timestamp stream");
  EXPECT_EQ(zr_stop_stream(dev, 0), ZR_OK);
}

TEST_F(DirectReads, TimesContinueAcrossTheClockWrap) {
  open(kP - 150 * kMs);
  start_raw64();
  const auto tags = read_until(kP + 100 * kMs);
  EXPECT_EQ(zr_stop_stream(dev, 0), ZR_OK);
  ASSERT_FALSE(tags.empty());
  EXPECT_LT(tags.front().time_ps, kP);
  EXPECT_GE(tags.back().time_ps, kP);
  const auto truth = instrument->take_truth();
  std::vector<int64_t> times;
  for (const auto& t : truth) times.push_back(t.time_ps);
  expect_exact_run(tags, times, truth);
}

// The unwrap state of one stream does not carry into the next: its times
// start in the first period again.
TEST_F(DirectReads, NewStreamStartsFromItsOwnOrigin) {
  open(kP - 100 * kMs);
  start_raw64();
  const auto first = read_until(kP + 50 * kMs);
  ASSERT_GE(first.back().time_ps, kP);
  EXPECT_EQ(zr_stop_stream(dev, 0), ZR_OK);
  start_raw64();
  const auto second = read_until(0, 1);
  ASSERT_FALSE(second.empty());
  EXPECT_LT(second.front().time_ps, kP);
  EXPECT_EQ(zr_stop_stream(dev, 0), ZR_OK);
}

// A calibration stream carries coarse count and fine code: its tags are
// coarse x 3333 ps less the default fine table's value of the code.
TEST_F(DirectReads, CalibrationStreamWordsAreDecoded) {
  open();
  uint32_t divider = 0;
  ASSERT_EQ(zr_set_calibration_freq(dev, 5000.0, &divider), ZR_OK) << zr_last_error(dev);
  ASSERT_EQ(zr_set_stream_interface(dev, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_calibration_stream(dev, 0), ZR_OK) << zr_last_error(dev);
  const auto tags = read_until(INT64_MAX, 2000);
  EXPECT_EQ(zr_stop_calibration_stream(dev, 0), ZR_OK);
  const auto truth = instrument->take_truth();
  const auto lut = qarn::timing::FineLut::default_table();
  std::vector<int64_t> times;
  for (const auto& t : truth) times.push_back(int64_t{t.coarse} * 3333 - lut.ps[t.fine]);
  expect_exact_run(tags, times, truth);
}

}  // namespace
