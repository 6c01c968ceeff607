// qarn_instrument_sim: one simulated instrument served on a pseudo-terminal.
// Prints the serial port's path, then serves until SIGINT or SIGTERM.
// Test and demo equipment only.
#include "instrument_socket_server.hpp"
#include "pty_front_end.hpp"

#include <qarn_sim/instrument.hpp>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: qarn_instrument_sim [--config FILE] [--set KEY=VALUE]... [--link PATH]\n"
               "                           [--die-with-parent]\n"
               "  --config FILE     instrument settings (default: the file named by QARN_SIM_CONFIG)\n"
               "  --set KEY=VALUE   one setting, applied after the file (see sim/README.md)\n"
               "  --link PATH       symbolic link to the serial port while running\n"
               "  --die-with-parent end when the parent process ends\n");
}

// Settings of the file: plain keys, or keys of the "instrument." family that
// the stand-in FTDI library shares the file with; other keys are not ours.
bool load_file(const std::string& path, qarn::sim::InstrumentConfig& config) {
  std::string error;
  std::vector<std::pair<std::string, std::string>> other;
  if (!qarn::sim::load_instrument_config(path, config, error, &other)) {
    std::fprintf(stderr, "qarn_instrument_sim: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  for (const auto& [key, value] : other) {
    if (key.rfind("instrument.", 0) != 0) continue;
    if (qarn::sim::apply_config_setting(config, key.substr(11), value, error) ==
        qarn::sim::SettingResult::bad_value) {
      std::fprintf(stderr, "qarn_instrument_sim: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qarn::sim::InstrumentConfig config;
  std::string config_path;
  std::vector<std::string> settings;
  std::string link_path;
  bool die_with_parent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "--set" && i + 1 < argc) {
      settings.emplace_back(argv[++i]);
    } else if (arg == "--link" && i + 1 < argc) {
      link_path = argv[++i];
    } else if (arg == "--die-with-parent") {
      die_with_parent = true;
    } else {
      usage();
      return 2;
    }
  }
  if (config_path.empty()) {
    const char* env = std::getenv("QARN_SIM_CONFIG");
    if (env && *env) config_path = env;
  }
  if (!config_path.empty() && !load_file(config_path, config)) return 2;
  for (const std::string& s : settings) {
    const size_t eq = s.find('=');
    std::string error = "expected KEY=VALUE";
    if (eq == std::string::npos ||
        qarn::sim::apply_config_setting(config, s.substr(0, eq), s.substr(eq + 1), error) !=
            qarn::sim::SettingResult::applied) {
      std::fprintf(stderr, "qarn_instrument_sim: --set %s: %s\n", s.c_str(),
                   eq == std::string::npos ? error.c_str() : (error.empty() ? "unknown key" : error.c_str()));
      return 2;
    }
  }
  if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Threads started below inherit the blocked signals; this thread takes
  // them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    qarn::sim::Instrument instrument(config);
    qarn::sim::PtyFrontEnd pty(instrument, link_path);

    // Further front ends serving this same instrument start here and live
    // until the stop signal (the stand-in FTDI library's attach socket).
    auto attach_socket = qarn::sim::InstrumentSocketServer::from_config(instrument, config_path);

    std::printf("qarn_instrument_sim: serial %s on %s\n", config.serial.c_str(), pty.path().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qarn_instrument_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
