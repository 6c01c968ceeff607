// One simulated instrument served to the stand-in FTDI run-time library
// beside the test program, for the calibration runs over the USB FIFO of an
// FTDI-only handle ("ftdi://QT000001": commands over the module's
// asynchronous bridge, the calibration stream through its synchronous FIFO).
// Each test gets a HOME of its own (the calibration files live there).
#pragma once

#include "instrument_socket_server.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/instrument.hpp>

#include "support/standin_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace calibration_test {

class UsbBench : public ::testing::Environment {
 public:
  void SetUp() override {
    char name[] = "/tmp/qarn-calibration-usb-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
    qarn::sim::InstrumentConfig config;
    config.transcript_capacity = 1u << 17;
    config.truth_capacity = 1u << 16;
    instrument = std::make_unique<qarn::sim::Instrument>(config);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, dir + "/instrument.sock");
    write_standin_config(dir, 1, {dir + "/instrument.sock"}, {});
    ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);
  }
  void TearDown() override {
    server.reset();
    instrument.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir;
  std::unique_ptr<qarn::sim::Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
};

inline UsbBench* const usb_bench = static_cast<UsbBench*>(::testing::AddGlobalTestEnvironment(new UsbBench));

// A HOME of the test's own; the test opens the handle.
class UsbCalibration : public ::testing::Test {
 protected:
  void SetUp() override {
    model().set_faults({});
    home = usb_bench->dir + "/home-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(home);
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  }
  void TearDown() override {
    zr_close(dev);
    model().set_faults({});
  }

  void open_ftdi() {
    ASSERT_EQ(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
    model().clear_transcript();
  }

  qarn::sim::Instrument& model() { return *usb_bench->instrument; }
  void set_faults(void (*change)(qarn::sim::Faults&)) {
    qarn::sim::Faults f = model().faults();
    change(f);
    model().set_faults(f);
  }

  std::string home;
  zr_device* dev = nullptr;
};

}  // namespace calibration_test
