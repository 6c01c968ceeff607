// Opening the instrument of a verification program that links the library:
// the port it was given, or the first instrument a scan finds.
#pragma once

#include <common/frame.hpp>

#include <qarn/qarn_timing.h>
#include <qarn/timing/verification_device.hpp>

#include <string>

namespace qarn::verify {

// The instrument on `port`, or the first one a scan finds when `port` is
// empty. A failed open names the port ("open /dev/ttyNOPE: i/o error ...");
// a scan that finds nothing says why, as the desktop program does: the only
// instrument in use by another program ("open_first: no free QARN device
// found (FTDI device ... is already in use by another process)"), or why
// nothing answered (no FTDI run-time library, no module, no serial port).
inline timing::Device open_instrument(const std::string& port) {
  if (!port.empty()) {
    try {
      return timing::open_device(port, timing::kVerificationBaud);
    } catch (const timing::Error& e) {
      throw name_port_in_open_failure(e, port);
    }
  }
  zr_device* handle = nullptr;
  const zr_status status = zr_open_first(&handle);
  if (status == ZR_NOT_FOUND) {
    const std::string why = zr_last_error(nullptr);
    const bool in_use = why.find("already in use") != std::string::npos;
    throw timing::Error(std::string(in_use ? "open_first: no free QARN device found" : "open_first: no QARN device found") +
                            (why.empty() ? "" : " (" + why + ")"),
                        ZR_NOT_FOUND);
  }
  if (status != ZR_OK) timing::detail::check_open(status, "open");
  timing::Device device(handle, true);
  for (timing::FineLut& lut : device.luts) lut = timing::FineLut::default_table();
  return device;
}

}  // namespace qarn::verify
