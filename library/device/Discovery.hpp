// Which instruments are attached: FTDI FIFO modules read from the D2XX
// device list (nothing is sent to them), then serial devices, each opened
// in turn and asked for its identity.
#pragma once

#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qarn::timing {

// One glob of serial devices to probe; with `resolve` each match is replaced
// by the real path it names (so a by-id link and its ttyUSB device count
// once).
struct SerialPortPattern {
  std::string glob;
  bool resolve = false;
};

// "/dev/serial/by-id/*" resolved, then "/dev/ttyUSB*" and "/dev/ttyACM*".
const std::vector<SerialPortPattern>& default_serial_port_patterns();
// The patterns list_serial_ports searches: the defaults unless replaced.
std::vector<SerialPortPattern> serial_port_patterns();
// Replaces the patterns for this process (a test's pseudo-terminals);
// reset_serial_port_patterns goes back to the defaults.
void set_serial_port_patterns(std::vector<SerialPortPattern> patterns);
void reset_serial_port_patterns();

// Adds every path `pattern` matches to `ports`; with `resolve`, the real
// path when it can be computed. No match and glob failures add nothing.
void add_globbed_ports(std::set<std::string>& ports, const std::string& pattern, bool resolve);
// Serial device paths to probe: unique, ascending byte-wise.
std::vector<std::string> list_serial_ports();
// Opens `port` with exclusive access and reads its identity; true when it
// answered with a non-empty manufacturer. A port that does not answer as an
// instrument gets its terminal settings back.
bool probe_identity(const std::string& port, int baud, uint32_t timeout_ms, zr_identity& identity);
// FTDI modules first (idle FT2232H minimodules, in selector order), then
// serial instruments whose identity starts "QARN" / "TDC". Serial devices
// this process holds open are not probed. Reports no errors; only
// exceptions (memory) leave it. `left_out`, when given, receives why the
// first module left out because it is in use was left out ("" when none
// was), so that a scan that finds nothing free can say so. `nothing_found`,
// when given, receives why a scan found nothing at all: the FTDI run-time
// library's load failure or that no FIFO module is attached, and what the
// serial ports did ("" when something was found).
std::vector<DiscoveredDevice> discover_all(int baud, uint32_t timeout_ms, std::string* left_out = nullptr,
                                           std::string* nothing_found = nullptr);

}  // namespace qarn::timing
