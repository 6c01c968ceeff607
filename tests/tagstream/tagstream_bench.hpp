// The bench of the tag stream and capture tests: the stand-in FTDI run-time
// library beside the test program serves two modules attached to
// instruments of this process, so the tests see their ground truth,
// transcripts and state and switch their faults. Module QT000001 streams
// the default inputs (about 25,000 tags a second) with its ground truth
// recorded; module QT000002 streams about 8 million tags a second, on a
// clock that a Pacer moves while a test uses it. HOME and TMPDIR point into
// a folder of the program's own.
#pragma once

#include "c_api/device_handle.hpp"
#include "streams/stream_support.hpp"
#include "support/two_instruments.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tagstream_test {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::TruthTag;
using streams_test::host_actions;
using streams_test::wait_until;

inline constexpr int64_t kP = static_cast<int64_t>(qarn::sim::kPeriodPs);

inline InstrumentConfig plain_config() {
  InstrumentConfig plain;
  plain.serial = "QT000001";
  plain.truth_capacity = 1u << 22;
  plain.packed_sync_events = 50;
  return plain;
}

inline InstrumentConfig busy_config() {
  InstrumentConfig busy;
  busy.serial = "QT000002";
  busy.manual_clock = true;  // moved by a Pacer while a test uses it
  busy.pairs.clear();
  for (auto& s : busy.inputs) s = {qarn::sim::SourceConfig::Kind::poisson, 2.0e6, 0, 0};
  return busy;
}

using Bench = TwoInstruments;

inline Bench* const bench = static_cast<Bench*>(
    ::testing::AddGlobalTestEnvironment(new Bench("qarn-tagstream", plain_config(), busy_config())));

// Moves a manual-clock instrument with the wall clock, at most 1 ms a step,
// so its model works in this thread and never holds the instrument long: a
// model slower than the wall clock (under a sanitizer) slows the stream
// down instead of starving the host's reads.
class Pacer {
 public:
  explicit Pacer(Instrument& instrument) : instrument_(instrument) {
    thread_ = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (!quit_.load()) {
        const auto now = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(now - last).count();
        last = now;
        instrument_.advance_clock(std::min<int64_t>(static_cast<int64_t>(ns * 999.9), 999900000));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Pacer() {
    quit_ = true;
    thread_.join();
  }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

 private:
  Instrument& instrument_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// A test on an FTDI-only handle of the first module, with a folder of its
// own for files. Whatever a test leaves running stops at the teardown.
class OnModule : public ::testing::Test {
 protected:
  void SetUp() override {
    model().set_faults({});
    std::string pattern = bench->dir + "/test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    ASSERT_EQ(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
    model().take_truth();
    model().clear_transcript();
  }
  void TearDown() override {
    zr_close(dev);
    model().set_faults({});
    model().set_link_present(qarn::sim::Link::fifo, true);
    bench->write_config({});
    // The next bridge recovery stops any stream still running.
    zr_device* cleanup = nullptr;
    if (zr_open(&cleanup, "ftdi://QT000001", 0) == ZR_OK) zr_close(cleanup);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  Instrument& model() { return *bench->first; }
  std::string path(const std::string& name) const { return (std::filesystem::path(folder) / name).string(); }

  zr_device* dev = nullptr;
  std::string folder;
};

// Decoded tags must be the instrument's ground truth without a gap: what
// was sent before the host held the FIFO open is lost on the way, and each
// input's tags decode from that input's next sync group on; after that
// nothing of any input is missing, and the order is the stream's. Times may
// sit a whole number of time-stamp periods off the truth.
inline void expect_truth_run(const std::vector<zr_tag>& tags, const std::vector<TruthTag>& truth) {
  ASSERT_FALSE(tags.empty());
  std::array<std::vector<size_t>, 4> of_input;  // truth indexes per input
  for (size_t k = 0; k < truth.size(); ++k) of_input[truth[k].channel].push_back(k);
  std::array<size_t, 4> next{};                 // per input: position in of_input of the next expected tag
  std::array<bool, 4> started{};
  int64_t shift = 0;
  bool have_shift = false;
  size_t last_index = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const unsigned c = tags[i].channel;
    ASSERT_LT(c, 4u);
    const auto& list = of_input[c];
    if (!started[c]) {
      // The input's first decoded tag: find it in the truth.
      size_t j = 0;
      for (; j < list.size(); ++j) {
        const int64_t d = tags[i].time_ps - truth[list[j]].time_ps;
        if (d % kP == 0 && (!have_shift || d == shift)) break;
      }
      ASSERT_LT(j, list.size()) << "tag " << i << " of input " << c << " is no tag the instrument sent";
      if (!have_shift) shift = tags[i].time_ps - truth[list[j]].time_ps;
      have_shift = true;
      started[c] = true;
      next[c] = j;
    }
    ASSERT_LT(next[c], list.size()) << "tag " << i << " beyond the truth";
    const size_t k = list[next[c]++];
    ASSERT_EQ(tags[i].time_ps - shift, truth[k].time_ps) << "tag " << i << " of input " << c << " (a tag was lost)";
    ASSERT_TRUE(i == 0 || k > last_index) << "tag " << i << " out of stream order";
    last_index = k;
  }
}

inline std::vector<zr_tag> to_zr(const std::vector<qarn::timing::TimeTag>& in) {
  std::vector<zr_tag> out;
  out.reserve(in.size());
  for (const auto& t : in) out.push_back(qarn::timing::to_zr_tag(t));
  return out;
}

}  // namespace tagstream_test
