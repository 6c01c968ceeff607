// The client layer's device scan: the library's discovery list copied into
// DiscoveredDevice records, in the library's order; and opening the first
// instrument a scan finds.
#pragma once

#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/types.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qarn::timing {

namespace detail {

// The five discovery exports a scan goes through. Device::discover uses the
// library's; a test hands in stand-ins to reach answers the library never
// gives (a null port or identity, a failing scan).
struct DiscoveryCalls {
  zr_status (*discover)(zr_discovery** out) = &zr_discover;
  size_t (*count)(const zr_discovery* list) = &zr_discover_count;
  const char* (*port)(const zr_discovery* list, size_t index) = &zr_discover_port;
  const zr_identity* (*identity)(const zr_discovery* list, size_t index) = &zr_discover_identity;
  void (*free)(zr_discovery* list) = &zr_discover_free;
  const char* (*left_out)(const zr_discovery* list) = &zr_discover_left_out;
};

// Throws Error "discover: <status text>" when the scan fails; the list is
// freed on every path. `left_out`, when given, receives the scan's reason
// for leaving out an instrument it saw (one in use), "" when there is none.
inline std::vector<DiscoveredDevice> discover_with(const DiscoveryCalls& calls, std::string* left_out = nullptr) {
  zr_discovery* raw = nullptr;
  const zr_status status = calls.discover(&raw);
  if (status != ZR_OK) {
    if (raw) calls.free(raw);
    throw_status(status, "discover", nullptr);
  }
  const auto release = [&calls](zr_discovery* list) { calls.free(list); };
  std::unique_ptr<zr_discovery, decltype(release)> list(raw, release);
  const size_t count = calls.count(list.get());
  std::vector<DiscoveredDevice> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DiscoveredDevice entry;
    if (const char* port = calls.port(list.get(), i)) entry.port = port;
    if (const zr_identity* identity = calls.identity(list.get(), i)) entry.identity = Identity::from_c(*identity);
    out.push_back(std::move(entry));
  }
  if (left_out) {
    const char* why = calls.left_out ? calls.left_out(list.get()) : nullptr;
    *left_out = why ? why : "";
  }
  return out;
}

// The look-up table file: "ZLUT", uint32 version 1, then for inputs 0..3 a
// uint32 entry count n (1..1048576) and n int64 picoseconds per fine code,
// all in the host's byte order; anything after the fourth table is ignored.
// True and `out` replaced only when all four tables were read; otherwise
// `out` is left as it was.
inline constexpr const char* kFineLutFile = "fine_lut.bin";
inline constexpr uint32_t kFineLutMaxEntries = 1048576;

inline bool read_fine_lut_file(const std::string& path, std::array<FineLut, 4>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  char magic[4] = {};
  uint32_t version = 0;
  if (!file.read(magic, sizeof magic) || !file.read(reinterpret_cast<char*>(&version), sizeof version)) return false;
  if (std::memcmp(magic, "ZLUT", 4) != 0 || version != 1) return false;
  std::array<FineLut, 4> tables;
  for (FineLut& table : tables) {
    uint32_t n = 0;
    if (!file.read(reinterpret_cast<char*>(&n), sizeof n) || n == 0 || n > kFineLutMaxEntries) return false;
    table.ps.resize(n);
    if (!file.read(reinterpret_cast<char*>(table.ps.data()), static_cast<std::streamsize>(n * sizeof(int64_t))))
      return false;
  }
  out = std::move(tables);
  return true;
}

}  // namespace detail

inline std::vector<DiscoveredDevice> Device::discover() { return detail::discover_with(detail::DiscoveryCalls{}); }

// Opens the first instrument of a scan: through zr_open_serial at 3,000,000
// baud (which also takes FTDI selectors), zr_open at any other rate. Throws
// Error -5 "open_first: no QARN device found" for an empty scan, "open_first:
// no free QARN device found (<scan's reason>)" when the scan left out an
// instrument in use, and "open: <status text> (<library's reason>)" when the
// library refuses the port. The host tables come from the look-up table file in the working
// directory when it is valid, else they are the identity tables; the file is
// never an error.
inline Device Device::open_first(int baud) {
  std::string left_out;
  const std::vector<DiscoveredDevice> devices = detail::discover_with(detail::DiscoveryCalls{}, &left_out);
  if (devices.empty()) {
    if (!left_out.empty()) throw Error("open_first: no free QARN device found (" + left_out + ")", ZR_NOT_FOUND);
    throw Error("open_first: no QARN device found", ZR_NOT_FOUND);
  }
  const std::string& port = devices.front().port;
  zr_device* handle = nullptr;
  const zr_status status =
      baud == 3000000 ? zr_open_serial(&handle, port.c_str()) : zr_open(&handle, port.c_str(), baud);
  detail::check_open(status, "open");
  Device device(handle, true);
  for (FineLut& lut : device.luts) lut = FineLut::identity(FineLut::kCyclePs);
  detail::read_fine_lut_file(detail::kFineLutFile, device.luts);
  return device;
}

}  // namespace qarn::timing
