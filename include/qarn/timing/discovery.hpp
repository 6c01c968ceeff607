// Records of a device scan: the identity an instrument reports and one
// discovered port with it, as zr_discover lists them.
#pragma once

#include <qarn/qarn_timing.h>

#include <cstring>
#include <string>

namespace qarn::timing {

// An instrument's identity: manufacturer, device class, serial and the
// identity text "%s-%s-%s" of the three.
struct Identity {
  std::string mfg;
  std::string device_class;
  std::string serial;
  std::string id;

  // Copies of the record's four texts, each up to its first NUL and never
  // beyond its field (16, 16, 16 and 48 bytes).
  static Identity from_c(const zr_identity& identity) {
    Identity out;
    out.mfg = field(identity.mfg, sizeof identity.mfg);
    out.device_class = field(identity.device_class, sizeof identity.device_class);
    out.serial = field(identity.serial, sizeof identity.serial);
    out.id = field(identity.id, sizeof identity.id);
    return out;
  }

  friend bool operator==(const Identity&, const Identity&) = default;

 private:
  static std::string field(const char* text, size_t size) {
    const void* nul = std::memchr(text, '\0', size);
    return std::string(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size);
  }
};

// One entry of a scan: the port text zr_open accepts ("ftdi://" and a
// module's selector, or a serial device path) and the identity of the
// instrument there.
struct DiscoveredDevice {
  std::string port;
  Identity identity;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

}  // namespace qarn::timing
