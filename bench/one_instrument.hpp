// One simulated instrument of the benchmark's process, on a local socket as
// module 0 "QT000001" of the stand-in FTDI run-time library beside the
// program and on a pseudo-terminal, with HOME and TMPDIR in a temporary
// folder. A serial handle on the pseudo-terminal streams through module 0.
// Set up before the first open: the stand-in reads QARN_SIM_CONFIG once, at
// its first call.
#pragma once

#include "instrument_socket_server.hpp"
#include "pty_front_end.hpp"

#include <qarn_sim/instrument.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

struct OneInstrument {
  // The folder is "/tmp/<stem>-XXXXXX".
  explicit OneInstrument(const std::string& stem) {
    std::string name = "/tmp/" + stem + "-XXXXXX";
    if (!mkdtemp(name.data())) std::abort();
    dir = name;
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    instrument = std::make_unique<qarn::sim::Instrument>(qarn::sim::InstrumentConfig{});
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, dir + "/instrument.sock");
    pty = std::make_unique<qarn::sim::PtyFrontEnd>(*instrument, dir + "/ttyInstrument");
    std::ofstream(dir + "/sim.conf") << "ftdi.runtime_dir = " << dir << "/run\n"
                                     << "ftdi.modules = 1\n"
                                     << "ftdi.module.0.socket = " << dir << "/instrument.sock\n";
    setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1);
    setenv("QARN_TIMING_USB_SERIAL", "QT000001", 1);
  }
  ~OneInstrument() {
    pty.reset();
    server.reset();
    instrument.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  OneInstrument(const OneInstrument&) = delete;
  OneInstrument& operator=(const OneInstrument&) = delete;

  std::string dir;
  std::unique_ptr<qarn::sim::Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
  std::unique_ptr<qarn::sim::PtyFrontEnd> pty;
};
