// Two simulated instruments of the test process behind the stand-in FTDI
// run-time library beside the test program: each is served on a socket in a
// private folder (made the process's HOME and TMPDIR) and attached to module
// 0 and 1 of the stand-in, so tests see their ground truth, transcripts and
// state and switch their faults. A GoogleTest environment, set up once per
// process: the stand-in reads its module list at its first call and keeps
// its modules for the life of the process.
#pragma once

#include "instrument_socket_server.hpp"
#include "support/standin_config.hpp"

#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

class TwoInstruments : public ::testing::Environment {
 public:
  // `stem` names the private folder. The stand-in serves `modules` modules;
  // those from the third on have instruments of their own. `fixed_lines`
  // go into the stand-in's configuration before every set of fault switches.
  TwoInstruments(std::string stem, qarn::sim::InstrumentConfig first_config,
                 qarn::sim::InstrumentConfig second_config, int modules = 2, std::string fixed_lines = {})
      : stem_(std::move(stem)),
        first_config_(std::move(first_config)),
        second_config_(std::move(second_config)),
        modules_(modules),
        fixed_lines_(std::move(fixed_lines)) {}

  void SetUp() override {
    dir = make_private_home(stem_);
    ASSERT_FALSE(dir.empty());
    first = std::make_unique<qarn::sim::Instrument>(first_config_);
    second = std::make_unique<qarn::sim::Instrument>(second_config_);
    first_server = std::make_unique<qarn::sim::InstrumentSocketServer>(*first, dir + "/first.sock");
    second_server = std::make_unique<qarn::sim::InstrumentSocketServer>(*second, dir + "/second.sock");
    write_config({});
    ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);
  }

  void TearDown() override {
    first_server.reset();
    second_server.reset();
    first.reset();
    second.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // The stand-in's fault switches ("ftdi.module.0.fault.read_error = 4")
  // take effect at its next call.
  void write_config(const std::string& faults) {
    write_standin_config(dir, modules_, {dir + "/first.sock", dir + "/second.sock"}, fixed_lines_ + faults);
  }

  std::string dir;
  std::unique_ptr<qarn::sim::Instrument> first, second;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> first_server, second_server;

 private:
  std::string stem_;
  qarn::sim::InstrumentConfig first_config_, second_config_;
  int modules_;
  std::string fixed_lines_;
};
