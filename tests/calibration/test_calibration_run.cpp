// The library's calibration run and the client-layer calibration pass over
// the USB FIFO of the simulated instrument, on FTDI-only handles.
#include "calibration/usb_bench.hpp"

#include "c_api/device_handle.hpp"

#include <qarn/timing/calibration.hpp>
#include <qarn_sim/encoders.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace calibration_test;
namespace fs = std::filesystem;
using qarn::timing::Device;
using qarn::timing::Error;
using qarn::timing::FineCalibration;
using qarn::timing::FineCalibrationCapture;
using qarn::timing::FineCalibrationStats;
using qarn::timing::FineLut;

namespace {

using Frame = std::array<uint8_t, 9>;

// Returns, in transcript order, each command frame sent to the instrument whose first byte is the
// given code. An empty result means the command was not sent since the transcript was last
// cleared, so tests call clear_transcript() just before the step they measure.
std::vector<Frame> sent_frames(const qarn::sim::Instrument& model, uint8_t code) {
  std::vector<Frame> out;
  for (const auto& e : model.transcript()) {
    if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument &&
        e.frame[0] == code) {
      out.push_back(e.frame);
    }
  }
  return out;
}

// The divider travels in the last four bytes, most significant first: bytes 0, 0, 1, 54 give 256 +
// 54 = 310.
uint32_t divider_of(const Frame& f) {
  return (uint32_t{f[5]} << 24) | (uint32_t{f[6]} << 16) | (uint32_t{f[7]} << 8) | f[8];
}

// Reads the file unformatted, so two results compare byte for byte. A file that cannot be opened
// gives an empty string, so an earlier calibration that vanished shows up as a difference.
std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Directory iteration has no defined order, hence the sort before the names are compared with a
// fixed list. Listing the whole folder also exposes stray files left beside the calibration.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A calibration saved earlier, which a failed run must leave as it is.
std::string save_previous(const std::string& serial) {
  // The file goes to the path of the given serial but carries the serial "previous" inside, so an
  // untouched file can be told from one written by a run, which stores the instrument's own
  // serial.
  FineCalibration old;
  old.serial = "previous";
  FineCalibration::TdlEntry entry;
  for (auto& table : entry.lut) table = FineLut::identity(3333).ps;
  old.tdls.push_back(entry);
  const std::string path = qarn::timing::calibration_path_for_serial(serial);
  qarn::timing::save_calibration_file(path, old);
  return path;
}

// Uses EXPECT because the fatal ASSERT macros of GoogleTest only work in functions returning void.
// The struct starts zeroed, so a failed call that writes nothing yields an empty serial.
std::string identity_serial(zr_device* dev) {
  zr_identity id{};
  EXPECT_EQ(zr_identify(dev, &id), ZR_OK);
  return std::string(id.serial);
}

// A run of 36 steps a delay line at the default duration and rate (a NaN
// duration and a negative rate stand for them) on an instrument that was
// told to use an external 1 PPS reference.
TEST_F(UsbCalibration, RunCalibratesEveryDelayLine) {
  open_ftdi();
  const std::string serial = identity_serial(dev);
  const std::string path = save_previous(serial);
  // Set before the run so that the checks at the end of the test can show the reference choice is
  // still in force once calibration is over.
  ASSERT_EQ(zr_set_reference_clock(dev, ZR_REF_EXTERNAL, ZR_REF_SIGNAL_1PPS, nullptr), ZR_OK);
  model().clear_transcript();

  const zr_calibration_options options{std::nan(""), -1.0, 36};
  ASSERT_EQ(zr_calibrate_ex(dev, &options), ZR_OK) << zr_last_error(dev);
  EXPECT_TRUE(dev->product_error.empty());
  EXPECT_TRUE(dev->calibration_loaded);
  EXPECT_EQ(zr_is_calibrated(dev), 1);
  // Exactly one name is expected: the new calibration replaces the earlier file under the same
  // name, with no temporary file left next to it.
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"qarn_cal_" + serial + ".cal"});

  // 36 steps on each of delay lines 0, 1, 2, the divider of 100 kHz (310)
  // moved by the sweep's offsets, the list starting again at step 33.
  const std::vector<Frame> starts = sent_frames(model(), 0x34);
  const std::vector<Frame> dividers = sent_frames(model(), 0x32);
  ASSERT_EQ(starts.size(), 108u);
  ASSERT_EQ(dividers.size(), 108u);
  for (size_t k = 0; k < starts.size(); ++k) {
    EXPECT_EQ(starts[k], (Frame{0x34, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(k / 36)})) << "step " << k;
    EXPECT_EQ(int64_t{divider_of(dividers[k])}, 310 + qarn::timing::detail::kOffsets[(k % 36) % 33]) << "step " << k;
  }

  FineCalibration cal;
  ASSERT_TRUE(qarn::timing::load_calibration_file(path, cal));
  EXPECT_EQ(cal.serial, serial);
  ASSERT_EQ(cal.tdls.size(), 3u);
  const qarn::sim::FirmwareState fw = model().state();
  for (uint8_t line = 0; line < 3; ++line) {
    EXPECT_EQ(cal.tdls[line].tdl_index, line);
    for (uint8_t input = 0; input < 4; ++input) {
      SCOPED_TRACE("input " + std::to_string(input) + ", delay line " + std::to_string(line));
      const std::vector<int64_t>& table = cal.tdls[line].lut[input];
      ASSERT_EQ(table.size(), 8192u);
      EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
      // The instrument holds the first 512 entries of the file's table.
      const std::vector<int32_t> held = model().fine_lut(input, line);
      // The comparison runs over the length of the instrument's table, which is the shorter one;
      // the size check on the file's table above keeps it in range.
      EXPECT_TRUE(std::equal(held.begin(), held.end(), table.begin()));
      // Each code lies nearer its true centre than the neighbouring centres.
      const std::vector<int32_t> truth = model().true_bin_centres(input, line);
      // Negative centres mark codes that do not occur on this delay line. The loop below relies on
      // the used codes being the leading entries, since it takes this count as its upper bound.
      const size_t codes =
          static_cast<size_t>(std::count_if(truth.begin(), truth.end(), [](int32_t c) { return c >= 0; }));
      ASSERT_GT(codes, 100u);
      for (size_t c = 0; c < codes; ++c) {
        // The first and last codes have a neighbour on one side only and use that gap twice. The
        // tolerance is the wider gap: with centres 10, 18 and 30, code 1 may be off by up to 12.
        // Having more than 100 codes guarantees that the neighbour read here exists.
        const int64_t below = c > 0 ? truth[c] - truth[c - 1] : truth[c + 1] - truth[c];
        const int64_t above = c + 1 < codes ? truth[c + 1] - truth[c] : below;
        ASSERT_LE(std::abs(table[c] - truth[c]), std::max(below, above)) << "code " << c;
      }
      // The instrument's offset is limited to the signed 16-bit range while the file keeps the
      // full value: 40000 in the file would be 32767 in the instrument.
      EXPECT_EQ(fw.tdl_offset_ps[input][line], std::clamp(cal.tdl_offset_ps[input][line], -32768, 32767));
    }
  }
  // 7 sets bits 0, 1 and 2, one for each of the three calibrated delay lines, on all four inputs.
  EXPECT_EQ(fw.tdl_masks, (std::array<uint8_t, 4>{7, 7, 7, 7}));
  EXPECT_EQ(fw.clock_requested, ZR_REF_EXTERNAL);
  EXPECT_EQ(fw.clock_signal, ZR_REF_SIGNAL_1PPS);
}

// An input the source does not reach fails the run before anything is
// saved or uploaded.
TEST_F(UsbCalibration, DeadInputFailsAndKeepsThePreviousFile) {
  open_ftdi();
  const std::string path = save_previous(identity_serial(dev));
  const std::string before = file_bytes(path);
  // The mask has one bit per input: 0x4 silences input 2, the one named in the expected message.
  set_faults([](qarn::sim::Faults& f) { f.calibration_dead = 0x4; });
  model().clear_transcript();

  // A short run: 0.02 s x 100000 Hz x 4 steps makes 8000 tags a delay line, about 2000 for each of
  // four inputs. That is above the 1000 needed, so only the silenced input can fall short.
  const zr_calibration_options options{0.02, 100000.0, 4};
  EXPECT_EQ(zr_calibrate_ex(dev, &options), ZR_IO_ERROR);
  EXPECT_STREQ(zr_last_error(dev),
               "calibration did not receive enough valid samples: input 2 on delay line 0 gave 0 tags in 0 codes "
               "(1000 in 32 needed)");
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(names_in(fs::path(path).parent_path()).size(), 1u);
  EXPECT_TRUE(sent_frames(model(), 0x70).empty());
  EXPECT_FALSE(dev->calibration_loaded);
}

// A failure after valid tables were measured, during the upload, must leave the file on disk
// unchanged. The new calibration may therefore replace the old one only once the instrument has
// accepted it.
TEST_F(UsbCalibration, FailedUploadKeepsThePreviousFile) {
  open_ftdi();
  const std::string serial = identity_serial(dev);
  const std::string path = save_previous(serial);
  const std::string before = file_bytes(path);
  // The instrument stops answering command 0x73, so the run ends with a time-out rather than an
  // error reply.
  set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x73); });

  const zr_calibration_options options{0.02, 100000.0, 4};
  EXPECT_EQ(zr_calibrate_ex(dev, &options), ZR_TIMEOUT);
  EXPECT_STREQ(zr_last_error(dev), "could not upload calibration");
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"qarn_cal_" + serial + ".cal"});
  // 512 is the number of entries the instrument holds for one input and delay line, so the upload
  // ended after one table's worth of entries instead of going on to the others.
  EXPECT_EQ(sent_frames(model(), 0x70).size(), 512u);
  EXPECT_FALSE(dev->calibration_loaded);
}

TEST_F(UsbCalibration, OptionsAreChecked) {
  open_ftdi();
  const double inf = HUGE_VAL;
  struct Case {
    zr_calibration_options options;
    const char* text;
  };
  // Infinite values are refused one by one with the first text; finite values whose product is too
  // large get the second. The product is duration x rate x steps: 2 x 100000 x 84 = 16,800,000
  // just exceeds 2^24 = 16,777,216, and 16777217 steps at one tag each exceed it by one.
  const Case cases[] = {
      {{0.1, inf, 72}, "invalid calibration options"},
      {{inf, 100000.0, 72}, "invalid calibration options"},
      {{1e200, 1e200, 72}, "invalid calibration duration/rate"},
      // Tags per delay line above 2^24.
      {{1.0, 1e9, 72}, "invalid calibration duration/rate"},
      {{2.0, 100000.0, 84}, "invalid calibration duration/rate"},
      {{1.0, 1.0, 16777217}, "invalid calibration duration/rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zr_calibrate_ex(dev, &c.options), ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(zr_last_error(dev), c.text);
  }
  EXPECT_EQ(sent_frames(model(), 0x41).size(), 0u) << "nothing was asked of the instrument";
  EXPECT_EQ(zr_calibrate_ex(nullptr, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_calibrate(nullptr), ZR_INVALID_ARGUMENT);
  zr_calibration_options defaults{};
  // The function hands back the pointer it was given, including null, so its result can be passed
  // straight on to another call.
  EXPECT_EQ(zr_default_calibration_options(&defaults), &defaults);
  EXPECT_EQ(defaults.duration_s, 0.1);
  EXPECT_EQ(defaults.rate_hz, 100000.0);
  EXPECT_EQ(defaults.steps, 72u);
  EXPECT_EQ(zr_default_calibration_options(nullptr), nullptr);
}

// ---- the client-layer pass ---------------------------------------------------

class Pass : public UsbCalibration {
 protected:
  // The order matters: the base set-up comes first, open_ftdi() then provides dev, and only after
  // that can the client-layer Device borrow it. Both views share one handle, which lets tests
  // inspect dev after calls made through device.
  void SetUp() override {
    UsbCalibration::SetUp();
    open_ftdi();
    device.handle = dev;
  }

  // Runs a pass with the sweep switches given (null: unset).
  std::array<FineLut, 4> run(uint64_t total, uint64_t steps, const char* fpga, const char* host,
                             const char* dwell = nullptr) {
    // Environment variables belong to the whole process, so the switches are set just before the
    // pass and removed after it; otherwise one case would steer the next.
    set_env("QARN_CAL_FPGA_SWEEP", fpga);
    set_env("QARN_CAL_HOST_SWEEP", host);
    set_env("QARN_CAL_SWEEP_DWELL", dwell);
    progress.clear();
    // The 1 after the rate is the delay line, seen again as the last byte of the expected start
    // frames. The callback records every progress report for the tests to compare.
    auto tables = device.run_fine_calibration_all_channels(
        stats, capture, total, steps, 100000.0, 1,
        [this](uint64_t done, uint64_t all) { progress.emplace_back(done, all); });
    set_env("QARN_CAL_FPGA_SWEEP", nullptr);
    set_env("QARN_CAL_HOST_SWEEP", nullptr);
    set_env("QARN_CAL_SWEEP_DWELL", nullptr);
    return tables;
  }
  static void set_env(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  Device device;  // does not own the handle
  FineCalibrationStats stats;
  FineCalibrationCapture capture;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

TEST_F(Pass, SweepChoiceSweepAndDwell) {
  struct Case {
    const char* name;
    uint64_t total, steps;
    const char* fpga;
    const char* host;
    const char* dwell;
    std::vector<Frame> starts;  // sweep in p4, dwell in p5..p6, delay line in p7
  };
  // The start frame of a plain stream: sweep length and dwell are zero and only the delay line is
  // given. A sweep driven by the host sends it once per step.
  const Frame host_step{0x34, 0, 0, 0, 0, 0, 0, 0, 1};
  // The computed dwell shares the tags over steps and four inputs, rounded down: 2000 / (8 x 4) =
  // 62.5 gives 62, and 80000 / (72 x 4) = 277 is capped to 256, bytes 1 and 0. A dwell from the
  // environment is not held to 256: 0x1000 passes as 4096, and 100000 is cut to 65535.
  const Case cases[] = {
      {"instrument sweep", 2000, 8, "1", "", nullptr, {{0x34, 0, 0, 0, 0, 8, 0, 62, 1}}},
      {"dwell capped at 256", 80000, 72, "yes", nullptr, nullptr, {{0x34, 0, 0, 0, 0, 72, 1, 0, 1}}},
      {"at most 255 steps", 2000, 300, "1", nullptr, nullptr, {{0x34, 0, 0, 0, 0, 255, 0, 1, 1}}},
      {"one step is a plain stream", 2000, 1, "1", nullptr, nullptr, {host_step}},
      {"dwell 0x1000", 2000, 8, "1", nullptr, "0x1000", {{0x34, 0, 0, 0, 0, 8, 0x10, 0x00, 1}}},
      {"dwell above 65535", 2000, 8, "1", nullptr, "100000", {{0x34, 0, 0, 0, 0, 8, 0xFF, 0xFF, 1}}},
      {"dwell 0 keeps the computed one", 2000, 8, "1", nullptr, "0", {{0x34, 0, 0, 0, 0, 8, 0, 62, 1}}},
      {"dwell without digits", 2000, 8, "1", nullptr, "x7", {{0x34, 0, 0, 0, 0, 8, 0, 62, 1}}},
      {"host sweep asked for too", 2000, 2, "yes", "1", nullptr, {host_step, host_step}},
      {"instrument sweep switched off", 2000, 2, "False", nullptr, nullptr, {host_step, host_step}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model().clear_transcript();
    run(c.total, c.steps, c.fpga, c.host, c.dwell);
    EXPECT_EQ(sent_frames(model(), 0x34), c.starts);
    uint64_t tags = 0;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(capture.fine[i].size(), capture.coarse[i].size());
      EXPECT_EQ(stats.samples[i], capture.fine[i].size());
      tags += capture.fine[i].size();
    }
    // The same capture object serves every case, so this sum only matches if each pass replaces
    // the tags of the one before.
    EXPECT_EQ(tags, c.total);
    // Two starts mean a host sweep, which reports after each of its two steps. A single start,
    // whatever its sweep length, reports 0 of 1 and then 1 of 1.
    if (c.starts.size() > 1) {
      EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
    } else {
      EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 1}}));
    }
  }
}

TEST_F(Pass, InputWithoutTagsKeepsTheIdentityTable) {
  // Bit 1 silences input 1. Unlike the library's run, which fails on a dead input, this pass
  // succeeds and marks the input as not calibrated.
  set_faults([](qarn::sim::Faults& f) { f.calibration_dead = 0x2; });
  // With neither switch set the host drives the sweep, hence one progress report for each of the
  // three steps.
  const auto tables = run(6000, 3, nullptr, nullptr);
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    if (i == 1) {
      EXPECT_EQ(tables[i].ps, FineLut::identity(3333).ps);
      EXPECT_FALSE(stats.calibrated[i]);
      EXPECT_EQ(stats.samples[i], 0u);
      EXPECT_EQ(stats.codes_populated[i], 0u);
      EXPECT_EQ(stats.residual_rms_ps[i], 0.0);
      continue;
    }
    EXPECT_TRUE(stats.calibrated[i]);
    // 6000 tags over three live inputs whose edges come in turn.
    EXPECT_NEAR(static_cast<double>(stats.samples[i]), 2000.0, 3.0);
    // About 110 to 420 codes a delay line, each a small share of the cycle.
    EXPECT_GT(stats.codes_populated[i], 100u);
    EXPECT_GT(stats.residual_rms_ps[i], 2.0);
    EXPECT_LT(stats.residual_rms_ps[i], 10.0);
  }

  // Zero tags from the instrument sweep: start, stop, identity tables.
  const auto none = run(0, 72, "1", nullptr);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(none[i].ps, FineLut::identity(3333).ps);
    EXPECT_EQ(stats.samples[i], 0u);
  }
  EXPECT_FALSE(model().state().streaming);
}

TEST_F(Pass, CaptureOfNoTagsStartsAndStops) {
  model().clear_transcript();
  EXPECT_TRUE(
      device
          .stream_calibration_tags(0, 100000.0, 3, std::chrono::milliseconds(2000), qarn::timing::Transport::usb, 0, 0)
          .empty());
  EXPECT_EQ(sent_frames(model(), 0x34), (std::vector<Frame>{{0x34, 0, 0, 0, 0, 0, 0, 0, 3}}));
  EXPECT_FALSE(sent_frames(model(), 0x33).empty());
  EXPECT_FALSE(dev->impl.streaming);
  EXPECT_FALSE(model().state().streaming);
}

// Bytes between the words are passed over; every tag read is one the
// instrument sent, in order.
TEST_F(Pass, CaptureResynchronisesAfterStrayBytes) {
  // Neither 5 nor 3 is a multiple of the 8-byte word, so each insertion shifts the word boundary
  // and the reader must find it again. 3000 tags fill 24000 bytes, which gives about six
  // interruptions after the first.
  set_faults([](qarn::sim::Faults& f) {
    f.garbage_before_stream = 5;
    f.garbage_every_bytes = 4000;
    f.garbage_bytes = 3;
  });
  // The result is dropped on purpose: it empties the record, so that the truth taken later starts
  // with this capture.
  model().take_truth();
  const auto tags = device.stream_calibration_tags(3000, 100000.0, 0, std::chrono::milliseconds(2000),
                                                   qarn::timing::Transport::usb, 0, 0);
  ASSERT_EQ(tags.size(), 3000u);
  const std::vector<qarn::sim::TruthTag> truth = model().take_truth();
  // The host need not begin with the first tag sent, so its first word is looked up in the truth.
  // From there on the sequences must agree without a gap. The size check below keeps the indexing
  // within the record.
  const auto first = std::find_if(truth.begin(), truth.end(), [&](const auto& t) {
    return qarn::sim::raw64_cf_word(t.channel, t.coarse, t.fine) == tags[0].raw;
  });
  ASSERT_NE(first, truth.end());
  ASSERT_GE(static_cast<size_t>(truth.end() - first), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    const qarn::sim::TruthTag& t = first[static_cast<std::ptrdiff_t>(i)];
    // The raw word is compared first, then the decoded fields, so a decoding error shows
    // separately from a lost or damaged word.
    ASSERT_EQ(tags[i].raw, qarn::sim::raw64_cf_word(t.channel, t.coarse, t.fine)) << "tag " << i;
    ASSERT_EQ(tags[i].channel, t.channel);
    ASSERT_EQ(tags[i].coarse, t.coarse);
    ASSERT_EQ(tags[i].fine, t.fine);
  }
}

TEST_F(Pass, NoTagsTimesOutAndStopsTheStream) {
  // All four inputs are silent, so the stream starts but no tag arrives and only the 300 ms limit
  // can end the call.
  set_faults([](qarn::sim::Faults& f) { f.calibration_dead = 0xF; });
  try {
    device.stream_calibration_tags(10, 100000.0, 0, std::chrono::milliseconds(300), qarn::timing::Transport::usb, 0, 0);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_TIMEOUT);
    EXPECT_STREQ(e.what(), "stream_calibration_tags: raw64 tag timeout");
  }
  // The exception must not leave the stream running: both the host's flag and the instrument's own
  // state are checked, as either could stay set alone.
  EXPECT_FALSE(dev->impl.streaming);
  EXPECT_FALSE(model().state().streaming);

  // A failing set-up step names itself.
  try {
    // Here a negative rate is an error, whereas zr_calibrate_ex takes it as a request for the
    // default. The message starts with the step that failed, not with the name of the capture
    // call.
    device.stream_calibration_tags(10, -1.0, 0, std::chrono::milliseconds(300), qarn::timing::Transport::usb, 0, 0);
    ADD_FAILURE() << "a negative frequency was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "set_calibration_freq: invalid argument (freq_hz must be > 0)");
  }
}

}  // namespace
