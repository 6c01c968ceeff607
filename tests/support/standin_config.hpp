// The stand-in FTDI run-time library's configuration file for tests: written
// whole under a temporary name and renamed into place, since the stand-in
// re-reads it whenever it changes (fault switches flip with handles open).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// `sockets[i]` attaches module i to an instrument served on that socket;
// `extra` holds further lines (fault switches).
inline void write_standin_config(const std::string& dir, int modules, const std::vector<std::string>& sockets,
                                 const std::string& extra) {
  const std::string temp = dir + "/sim.conf.new";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << "ftdi.runtime_dir = " << dir << "/run\n"
      << "ftdi.modules = " << modules << "\n";
    for (size_t i = 0; i < sockets.size(); ++i) f << "ftdi.module." << i << ".socket = " << sockets[i] << "\n";
    f << extra;
  }
  std::filesystem::rename(temp, dir + "/sim.conf");
}

// A fresh folder under /tmp named after `stem`, made this process's HOME and
// TMPDIR, so that saved calibrations and device locks stay inside it.
// Empty when it cannot be made.
inline std::string make_private_home(const std::string& stem) {
  std::string name = "/tmp/" + stem + "-XXXXXX";
  if (!mkdtemp(name.data())) return {};
  if (setenv("TMPDIR", name.c_str(), 1) != 0 || setenv("HOME", name.c_str(), 1) != 0) return {};
  return name;
}
