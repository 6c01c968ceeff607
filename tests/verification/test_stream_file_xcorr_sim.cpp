// zr_verify_stream_file_xcorr on a capture of the simulated instrument: the
// check finds the lag the instrument was configured with.
#include "sim/sim_support.hpp"
#include "verification_fixture.hpp"

#include <stream_file_xcorr/stream_file_xcorr.hpp>

#include <qarn/timing/stream_file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace verification_test;
using namespace simtest;
namespace sfx = qarn::verify::stream_file_xcorr;
using StreamFileXcorrSim = WorkDirTest;

TEST_F(StreamFileXcorrSim, SimulatedCaptureShowsTheConfiguredLag) {
  // Input 0 heralds, input 1 follows 2500 ps later with 40 ps rms jitter.
  InstrumentConfig config = quiet_config();
  config.truth_capacity = 0;
  config.inputs[0] = {qarn::sim::SourceConfig::Kind::poisson, 100000, 0, 0};
  config.pairs = {{0, 0x2, 1.0, 2500, 40}};
  Instrument instrument(config);
  start_stream(instrument, 0x81, 0x03);  // packed delta on the USB FIFO, inputs 0 and 1
  std::vector<uint8_t> payload;
  for (int ms = 0; ms < 100; ++ms) {
    instrument.advance_clock(kMs);
    const auto bytes = drain(instrument, Link::fifo);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  send(instrument, Link::uart, frame(0x14));

  qarn::timing::StreamFileHeader header;
  header.format = qarn::timing::Format::packed_delta;
  header.mode = qarn::timing::Mode::external;
  header.transport = qarn::timing::Transport::usb;
  header.channel_mask = 3;
  header.device_serial = instrument.serial();
  const fs::path capture = work() / "logs" / "stream_file_verify" / "sim.qntime";
  fs::create_directories(capture.parent_path());
  {
    qarn::timing::StreamFileWriter writer;
    writer.open(capture.string(), header);
    writer.write(payload.data(), payload.size());
    writer.close();
  }

  // Found by the newest-capture search, with the automatic and a zero offset.
  for (const char* offset : {"auto", "0"}) {
    Args args{"zr_verify_stream_file_xcorr", "--offset", offset, "--out-prefix", std::string("out/") + offset};
    std::ostringstream out, err;
    ASSERT_EQ(sfx::run(args.argc(), args.argv(), dir_ / "project" / "source" / "tree", out, err), 0) << err.str();
    EXPECT_NE(out.str().find("Input:  " + capture.string() + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("mode=offline_existing_file\n"), std::string::npos);

    qarn::timing::StreamFileReader reader;
    reader.open(capture.string());
    sfx::Config settings;
    const std::optional<int64_t> fixed = std::string(offset) == "auto" ? std::nullopt : std::optional<int64_t>(0);
    const sfx::Analysis an = sfx::analyse(reader, settings, fixed);
    ASSERT_GT(an.channel_counts[0], 8000u);
    EXPECT_EQ(an.channel_counts[0], an.channel_counts[1]);
    const auto [peak_count, peak_ps] = an.histogram.peak();
    // Every partner lies inside the window; at 100 kHz a few accidental
    // pairs (about one per thousand tags within +-5 ns) come on top.
    int64_t total = 0;
    for (int64_t c : an.histogram.counts) total += c;
    EXPECT_GE(total, static_cast<int64_t>(an.channel_counts[0]));
    EXPECT_LE(total, static_cast<int64_t>(an.channel_counts[0]) * 1003 / 1000);
    // The jitter, from the bins within 400 ps (10 sigma) of the peak, which
    // leaves the flat accidentals out.
    double n = 0, sum = 0, sum2 = 0;
    for (size_t i = 0; i < an.histogram.counts.size(); ++i) {
      const double lag = static_cast<double>(an.histogram.bin_center_ps[i] - peak_ps);
      if (std::abs(lag) > 400) continue;
      const auto c = static_cast<double>(an.histogram.counts[i]);
      n += c, sum += c * lag, sum2 += c * lag * lag;
    }
    ASSERT_GT(n, 0);
    EXPECT_NEAR(std::sqrt(sum2 / n - (sum / n) * (sum / n)), 40.0, 8.0);
    if (fixed) {
      EXPECT_NEAR(static_cast<double>(peak_ps), 2500.0, 80.0);
    } else {
      EXPECT_NEAR(static_cast<double>(an.offset_ps), 2500.0, 16.0);
      EXPECT_NEAR(static_cast<double>(peak_ps), 0.0, 80.0);
    }
    EXPECT_GT(peak_count, 0);
  }
}
