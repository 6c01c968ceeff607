// Opening the instrument of a verification program that links the library:
// the port it was given, or the first instrument a scan finds.
#pragma once

#include <common/frame.hpp>

#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/verification_device.hpp>

#include <cstring>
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

// The instrument a request names (resolve_instrument): a failed open says,
// on a line of its own, what was asked for, so that a user who named a
// module by its serial sees that serial and where it was set.
inline timing::Device open_requested(const InstrumentRequest& request) {
  try {
    return open_instrument(request.port);
  } catch (const timing::Error& e) {
    if (request.asked.empty()) throw;
    throw timing::Error(std::string(e.what()) + "\nthe instrument asked for: " + request.asked, e.status);
  }
}

// The open instrument as the reports name it: its identity text and serial
// (Error "identify" when it does not answer) and the port the handle opened.
inline InstrumentInfo describe_instrument(zr_device* handle) {
  zr_identity identity{};
  timing::detail::check(zr_identify(handle, &identity), "identify", handle);
  const timing::Identity id = timing::Identity::from_c(identity);
  InstrumentInfo info{id.id, id.serial, {}};
  zr_device_info device{};
  if (zr_get_device_info(handle, &device) == ZR_OK)
    info.port.assign(device.port, strnlen(device.port, sizeof device.port));
  return info;
}

}  // namespace qarn::verify
