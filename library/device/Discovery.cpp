#include "device/Discovery.hpp"

#include "device/Device.hpp"
#include "device/SerialPort.hpp"
#include "ftdi/ftdi_devices.hpp"

#include <glob.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace qarn::timing {

namespace {

struct PatternOverride {
  std::mutex mutex;
  std::optional<std::vector<SerialPortPattern>> patterns;
};

PatternOverride& pattern_override() {
  static PatternOverride o;
  return o;
}

// What discovery lists: the first four bytes of the manufacturer "QARN" and
// the first three of the class "TDC"; the bytes after them do not count.
bool is_listed_instrument(const zr_identity& identity) {
  return std::memcmp(identity.mfg, "QARN", 4) == 0 && std::memcmp(identity.device_class, "TDC", 3) == 0;
}

}  // namespace

const std::vector<SerialPortPattern>& default_serial_port_patterns() {
  static const std::vector<SerialPortPattern> patterns{
      {"/dev/serial/by-id/*", true},
      {"/dev/ttyUSB*", false},
      {"/dev/ttyACM*", false},
  };
  return patterns;
}

std::vector<SerialPortPattern> serial_port_patterns() {
  PatternOverride& o = pattern_override();
  std::lock_guard lock(o.mutex);
  return o.patterns ? *o.patterns : default_serial_port_patterns();
}

void set_serial_port_patterns(std::vector<SerialPortPattern> patterns) {
  PatternOverride& o = pattern_override();
  std::lock_guard lock(o.mutex);
  o.patterns = std::move(patterns);
}

void reset_serial_port_patterns() {
  PatternOverride& o = pattern_override();
  std::lock_guard lock(o.mutex);
  o.patterns.reset();
}

void add_globbed_ports(std::set<std::string>& ports, const std::string& pattern, bool resolve) {
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) != 0) {
    ::globfree(&matches);
    return;
  }
  for (size_t i = 0; i < matches.gl_pathc; ++i) {
    std::string path = matches.gl_pathv[i] ? matches.gl_pathv[i] : "";
    if (path.empty()) continue;
    if (resolve) {
      char real[PATH_MAX];
      if (::realpath(path.c_str(), real) != nullptr && real[0] != '\0') path = real;
    }
    ports.insert(std::move(path));
  }
  ::globfree(&matches);
}

std::vector<std::string> list_serial_ports() {
  std::set<std::string> ports;
  for (const SerialPortPattern& p : serial_port_patterns()) add_globbed_ports(ports, p.glob, p.resolve);
  return {ports.begin(), ports.end()};
}

bool probe_identity(const std::string& port, int baud, uint32_t timeout_ms, zr_identity& identity) {
  identity = zr_identity{};
  DeviceImpl device;
  // The probe reconfigures the port and writes frames to it: nobody else may
  // open it meanwhile, and a device that is no instrument gets its settings
  // back.
  device.serial_port.exclusive = true;
  device.serial_port.restore_settings_on_close = true;
  if (device.open(port, baud) != ZR_OK) return false;
  const bool answered = device.identify(identity, timeout_ms) == ZR_OK && identity.mfg[0] != '\0';
  if (!answered) identity = zr_identity{};
  if (answered && is_listed_instrument(identity)) device.serial_port.restore_settings_on_close = false;
  return answered;
}

std::vector<DiscoveredDevice> discover_all(int baud, uint32_t timeout_ms, std::string* left_out,
                                           std::string* nothing_found) {
  std::vector<DiscoveredDevice> found;
  if (left_out) left_out->clear();
  if (nothing_found) nothing_found->clear();

  std::string ftdi_error;
  const std::vector<FtdiStreamDevice> modules = list_ftdi_stream_devices(ftdi_error);
  size_t minimodules = 0;
  for (const FtdiStreamDevice& module : modules) {
    if (!module.minimodule) continue;
    ++minimodules;
    const std::string key = module.selector.empty() ? module.serial : module.selector;
    if (key.empty()) continue;
    if (module.in_use) {
      // Another holder (a program, or another handle of this one) has it.
      if (left_out && left_out->empty()) *left_out = "FTDI device " + key + " is already in use by another process";
      continue;
    }
    DiscoveredDevice d;
    d.port = "ftdi://" + key;
    d.identity.mfg = "QARN";
    d.identity.device_class = "TDC";
    d.identity.serial = key;
    d.identity.id = "QARN-TDC-" + key;
    found.push_back(std::move(d));
  }

  const std::vector<std::string> serial_ports = list_serial_ports();
  for (const std::string& path : serial_ports) {
    // A port one of this process's handles uses is busy: a probe would
    // reconfigure it and put frames into its command exchange.
    if (SerialPort::held_by_this_process(path)) continue;
    zr_identity identity{};
    if (!probe_identity(path, baud, timeout_ms, identity)) continue;
    if (!is_listed_instrument(identity)) continue;
    found.push_back(DiscoveredDevice{path, Identity::from_c(identity)});
  }

  if (nothing_found && found.empty()) {
    // The reason an open of "the first instrument" gives when there is none.
    std::string why;
    if (!ftdi_error.empty()) why = ftdi_error;
    else if (minimodules == 0) why = "no FTDI FIFO module is attached";
    else why = "every FTDI FIFO module is in use";
    why += serial_ports.empty() ? "; no serial port to probe (/dev/serial/by-id, /dev/ttyUSB*, /dev/ttyACM*)"
                                : "; no serial port answered as an instrument (" +
                                      std::to_string(serial_ports.size()) + " probed)";
    *nothing_found = std::move(why);
  }
  return found;
}

}  // namespace qarn::timing
