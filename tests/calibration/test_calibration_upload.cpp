// Loading and uploading calibration files, on the serial link of the
// simulated instrument.
#include "c_api/device_handle.hpp"
#include "c_api/saved_calibration.hpp"
#include "files/calibration_file.hpp"

#include <pty_front_end.hpp>
#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qarn::timing::FineCalibration;

namespace {

// A fresh instrument on a pseudo-terminal, a handle on it and a HOME of the
// test's own.
class Upload : public ::testing::Test {
 protected:
  // The terminal is built on the instrument, so it relies on the instrument being constructed
  // first; the declaration order of the members sees to that.
  Upload() : instrument(qarn::sim::InstrumentConfig{}), pty(instrument) {}

  void SetUp() override {
    char name[] = "/tmp/qarn-calibration-upload-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    home = name;
    if (const char* h = std::getenv("HOME")) old_home = h;
    // HOME is replaced before the handle is opened, so nothing done through the handle can find
    // the user's own calibration files.
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    ASSERT_EQ(zr_open(&dev, pty.path().c_str(), 3000000), ZR_OK);
  }
  void TearDown() override {
    // The handle is closed while terminal and instrument still exist, as the fixture's members are
    // destroyed only after TearDown.
    zr_close(dev);
    if (old_home)
      setenv("HOME", old_home->c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  // Codes of the frames the host sent, runs of one code written "70x512".
  std::string sent() const {
    std::vector<std::pair<int, int>> runs;
    for (const auto& e : instrument.transcript()) {
      if (e.event != qarn::sim::TranscriptEvent::frame || e.direction != qarn::sim::Direction::to_instrument) continue;
      // Only neighbouring frames with the same code are joined, so the text keeps the order of
      // sending: 512 frames of code 0x70 and one of 0x73 read "70*512 73".
      if (!runs.empty() && runs.back().first == e.frame[0])
        ++runs.back().second;
      else
        runs.emplace_back(e.frame[0], 1);
    }
    std::string out;
    for (const auto& [code, n] : runs) {
      // Two hex digits, the star, up to ten digits and the closing zero take 14 characters at
      // most.
      char token[16];
      std::snprintf(token, sizeof token, n > 1 ? "%02X*%d" : "%02X", code, n);
      out += (out.empty() ? "" : " ") + std::string(token);
    }
    return out;
  }
  // Returns whole frames, so a test can look at bytes beyond the code. The result is empty when
  // the code was not sent.
  std::vector<std::array<uint8_t, 9>> sent_frames(uint8_t code) const {
    std::vector<std::array<uint8_t, 9>> out;
    for (const auto& e : instrument.transcript()) {
      if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument &&
          e.frame[0] == code) {
        out.push_back(e.frame);
      }
    }
    return out;
  }
  // Changes a copy of the present faults and sets it back, so faults set earlier stay on unless
  // the change clears them. The plain function pointer accepts only lambdas without captures.
  void set_faults(void (*change)(qarn::sim::Faults&)) {
    qarn::sim::Faults f = instrument.faults();
    change(f);
    instrument.set_faults(f);
  }

  std::string save(const FineCalibration& cal, const std::string& name = "upload.cal") {
    const std::string path = home + "/" + name;
    qarn::timing::save_calibration_file(path, cal);
    return path;
  }

  // Must stay declared before pty, which is built from it and is destroyed before it.
  qarn::sim::Instrument instrument;
  qarn::sim::PtyFrontEnd pty;
  zr_device* dev = nullptr;
  std::string home;
  std::optional<std::string> old_home;
};

// Table of input i on delay line `line`: 300 values for input 0 (below 0 and
// above 3332 among them), full 8192-entry tables for the others.
std::vector<int64_t> table(uint8_t line, size_t input) {
  std::vector<int64_t> t(input == 0 ? 300 : 8192);
  for (size_t j = 0; j < t.size(); ++j) t[j] = static_cast<int64_t>(j * (11 + input) + line) - 40;
  // The formula reaches only 299 x 11 - 40 = 3249 plus the line number, so one entry is set by
  // hand to go beyond 3332.
  if (input == 0) t[299] = 5000;
  return t;
}

FineCalibration calibration(std::initializer_list<uint8_t> lines) {
  FineCalibration cal;
  cal.serial = "SIM00001";
  for (uint8_t line : lines) {
    FineCalibration::TdlEntry entry;
    entry.tdl_index = line;
    for (size_t i = 0; i < 4; ++i) entry.lut[i] = table(line, i);
    cal.tdls.push_back(entry);
  }
  for (size_t i = 0; i < 4; ++i) {
    for (size_t d = 0; d < 5; ++d) cal.tdl_offset_ps[i][d] = static_cast<int32_t>(100 * i + 10 * d + 1);
  }
  cal.tdl_offset_ps[2][3] = 40000;  // beyond the instrument's 16 bits
  return cal;
}

// What the instrument must hold for a host table: its first 512 entries in
// 0..3332, zeros where it is shorter.
std::vector<int32_t> held(const std::vector<int64_t>& t) {
  // For input 0 this means 300 limited values and then 212 zeros, with -40 held as 0 and 5000 as
  // 3332.
  std::vector<int32_t> out(512, 0);
  for (size_t j = 0; j < std::min<size_t>(t.size(), 512); ++j)
    out[j] = static_cast<int32_t>(std::clamp<int64_t>(t[j], 0, 3332));
  return out;
}

TEST_F(Upload, TablesOffsetsMasksAndTheClock) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> lines;
    zr_ref_clock_source source;
    zr_ref_signal signal;
    std::string frames;
    uint8_t mask;
  };
  // One delay line: for each of the four inputs 512 frames of 0x70 and one of 0x73. Input 0 sends
  // as many as the rest although its table has only 300 values.
  const std::string line_frames = "70*512 73 70*512 73 70*512 73 70*512 73";
  const Case cases[] = {
      // The clock asked for before the upload is set again afterwards.
      {"lines 0 and 3, external 1 PPS",
       {0, 3},
       ZR_REF_EXTERNAL,
       ZR_REF_SIGNAL_1PPS,
       "76 75 " + line_frames + " " + line_frames + " 71 75",
       0x09},
      // Internal with 10 MHz is what the upload sets: nothing to restore.
      {"line 2, internal 10 MHz", {2}, ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, "76 75 " + line_frames + " 71", 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zr_set_reference_clock(dev, c.source, c.signal, nullptr), ZR_OK) << zr_last_error(dev);
    // Drops the frames of the clock setting above, which would otherwise count as part of the
    // upload.
    instrument.clear_transcript();
    const FineCalibration cal = calibration(c.lines);
    ASSERT_EQ(zr_upload_calibration_file(dev, save(cal).c_str()), ZR_OK) << zr_last_error(dev);
    EXPECT_EQ(sent(), c.frames);
    // The first 0x75 frame is the one the upload sends before the tables; a second one, if any,
    // restores the clock.
    EXPECT_EQ(sent_frames(0x75).front()[8], 0x01) << "internal reference, 10 MHz output";

    const qarn::sim::FirmwareState fw = instrument.state();
    // After the upload the instrument must again have the clock asked for before it, not the one
    // used during it.
    EXPECT_EQ(fw.clock_requested, c.source);
    EXPECT_EQ(fw.clock_signal, c.signal);
    EXPECT_EQ(fw.tdl_masks, (std::array<uint8_t, 4>{c.mask, c.mask, c.mask, c.mask}));
    for (const auto& entry : cal.tdls) {
      for (uint8_t i = 0; i < 4; ++i) {
        // Reads the simulated instrument's memory, so this checks what arrived and not only what
        // was sent.
        EXPECT_EQ(instrument.fine_lut(i, entry.tdl_index), held(entry.lut[i])) << "input " << int{i};
        EXPECT_EQ(fw.tdl_offset_ps[i][entry.tdl_index],
                  std::clamp(cal.tdl_offset_ps[i][entry.tdl_index], -32768, 32767));
      }
    }
    EXPECT_STREQ(zr_last_error(dev), "");
  }
}

TEST_F(Upload, InstrumentWithoutClockControl) {
  set_faults([](qarn::sim::Faults& f) { f.no_clock_control = true; });
  instrument.clear_transcript();
  const std::string path = save(calibration({1}));
  ASSERT_EQ(zr_load_calibration_file(dev, path.c_str(), 1), ZR_OK) << zr_last_error(dev);
  // The clock frame is tried once and its failure does not stop the upload; no second one follows
  // the tables.
  EXPECT_EQ(sent(), "76 75 70*512 73 70*512 73 70*512 73 70*512 73 71");
  EXPECT_EQ(instrument.fine_lut(3, 1), held(table(1, 3)));
}

// While a stream runs the clock state cannot be read: nothing is sent.
TEST_F(Upload, RefusedWhileAStreamRuns) {
  ASSERT_EQ(zr_set_stream_interface(dev, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_stream(dev), ZR_OK) << zr_last_error(dev);
  // Cleared after the start, so an empty list below means that the refused upload itself sent
  // nothing.
  instrument.clear_transcript();
  EXPECT_EQ(zr_upload_calibration_file(dev, save(calibration({0})).c_str()), ZR_INVALID_STATE);
  EXPECT_STREQ(zr_last_error(dev), "could not upload calibration");
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(zr_stop_stream(dev, 1), ZR_OK);
}

TEST_F(Upload, LostRepliesEndTheUploadAndTheClockIsSetBack) {
  // The external reference differs from the one used for uploading, so there is a setting to put
  // back after the failure.
  ASSERT_EQ(zr_set_reference_clock(dev, ZR_REF_EXTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_OK);
  set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x73); });
  instrument.clear_transcript();
  EXPECT_EQ(zr_upload_calibration_file(dev, save(calibration({0, 1, 2})).c_str()), ZR_TIMEOUT);
  EXPECT_STREQ(zr_last_error(dev), "could not upload calibration");
  // The first unanswered 0x73 ends the upload: no further tables or lines and no 0x71 follow, only
  // the 0x75 that restores the clock.
  EXPECT_EQ(sent(), "76 75 70*512 73 75");
  EXPECT_EQ(instrument.state().clock_requested, ZR_REF_EXTERNAL);
  // The link-level text is the upload's, not the restore's.
  qarn::timing::DeviceImpl& impl = dev->impl;
  EXPECT_NE(impl.last_error.get().find("timeout"), std::string::npos) << impl.last_error.get();
}

TEST_F(Upload, LoadingWithoutUploadAndMissingFiles) {
  const std::string good = save(calibration({0}));
  const std::string damaged = home + "/damaged.cal";
  fs::copy_file(good, damaged);
  // Cut by one byte, so the copy is refused as truncated.
  fs::resize_file(damaged, fs::file_size(good) - 1);
  instrument.clear_transcript();

  // With 0 as the last argument the file is only read and checked. Damaged, missing and folder
  // paths all give ZR_NOT_FOUND below, even when an upload is asked for.
  EXPECT_EQ(zr_load_calibration_file(dev, good.c_str(), 0), ZR_OK);
  EXPECT_EQ(zr_load_calibration_file(dev, damaged.c_str(), 1), ZR_NOT_FOUND);
  EXPECT_EQ(zr_load_calibration_file(dev, (home + "/missing.cal").c_str(), 1), ZR_NOT_FOUND);
  EXPECT_EQ(zr_load_calibration_file(dev, home.c_str(), 1), ZR_NOT_FOUND);
  EXPECT_EQ(zr_load_calibration_file(dev, nullptr, 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_load_calibration_file(nullptr, good.c_str(), 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_load_calibration_for_serial(dev, nullptr, 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_load_calibration_for_serial(dev, "NOSUCH", 1), ZR_NOT_FOUND);
  EXPECT_EQ(zr_upload_calibration_file(dev, nullptr), ZR_INVALID_ARGUMENT);
  // Covers all the calls above: neither the load without upload nor the refused ones sent a frame.
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(zr_upload_calibration_file(dev, damaged.c_str()), ZR_NOT_FOUND);
  EXPECT_STREQ(zr_last_error(dev), "could not upload calibration");
}

// The instrument's own serial names its file on a serial handle.
TEST_F(Upload, SavedCalibrationOfTheInstrument) {
  EXPECT_EQ(zr_is_calibrated(dev), 0);
  EXPECT_EQ(zr_upload_saved_calibration(dev), ZR_NOT_FOUND);
  EXPECT_STREQ(zr_last_error(dev), "could not upload saved calibration");
  std::string failure;
  EXPECT_EQ(load_saved_calibration(dev, failure), ZR_NOT_FOUND);
  // A missing file gives a status but no failure text, unlike the folder case below, whose text
  // must name the path.
  EXPECT_EQ(failure, "");

  const std::string path = qarn::timing::calibration_path_for_serial("SIM00001");
  fs::create_directories(path);
  EXPECT_EQ(zr_is_calibrated(dev), 0) << "a folder";
  EXPECT_EQ(load_saved_calibration(dev, failure), ZR_IO_ERROR);
  EXPECT_NE(failure.find(path), std::string::npos) << failure;
  // Removes only the folder in the file's place; its parents stay for the save that follows.
  fs::remove(path);

  const FineCalibration cal = calibration({1});
  qarn::timing::save_calibration_file(path, cal);
  EXPECT_EQ(zr_is_calibrated(dev), 1) << "a file, though nothing was uploaded";
  EXPECT_EQ(zr_load_calibration(dev, 0), ZR_OK);
  instrument.clear_transcript();
  EXPECT_EQ(zr_upload_saved_calibration(dev), ZR_OK);
  EXPECT_STREQ(zr_last_error(dev), "");
  EXPECT_EQ(instrument.fine_lut(2, 1), held(table(1, 2)));
  // Uploading through this call leaves the flag unset, although the tables are now in the
  // instrument.
  EXPECT_FALSE(dev->calibration_loaded);

  set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x70); });
  EXPECT_EQ(load_saved_calibration(dev, failure), ZR_TIMEOUT);
  EXPECT_NE(failure.find("upload: timeout"), std::string::npos) << failure;
  // Clears the silent codes so that the same handle can be tried again: a timed-out upload must
  // not prevent a later one.
  set_faults([](qarn::sim::Faults& f) { f.silent_codes.reset(); });
  EXPECT_EQ(load_saved_calibration(dev, failure), ZR_OK) << failure;

  EXPECT_EQ(zr_is_calibrated(nullptr), 0);
  EXPECT_EQ(zr_load_calibration(nullptr, 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_upload_saved_calibration(nullptr), ZR_INVALID_ARGUMENT);
}

}  // namespace
