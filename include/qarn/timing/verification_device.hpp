// Opening an instrument by port and stopping whatever stream it runs: the
// device steps of the verification programs that link the library.
#pragma once

#include <qarn/timing/types.hpp>

#include <string>
#include <string_view>

namespace qarn::timing {

// The rate every verification program opens its instrument at.
inline constexpr int kVerificationBaud = 3000000;

// Opens the instrument on `port` and returns a device that owns the handle
// and holds the identity fine tables. At 3,000,000 baud the text goes through
// zr_open_serial, which also takes USB FIFO selectors, serial numbers and
// identity texts; at any other rate it must be a serial port, opened with
// zr_open at that rate. Throws Error "open: <status text>", followed by the
// reason the library gave in parentheses when it gave one, with the
// library's status.
inline Device open_device(std::string_view port, int baud) {
  const std::string text(port);
  zr_device* handle = nullptr;
  const zr_status status =
      baud == kVerificationBaud ? zr_open_serial(&handle, text.c_str()) : zr_open(&handle, text.c_str(), baud);
  detail::check_open(status, "open");
  Device device(handle, true);
  for (FineLut& lut : device.luts) lut = FineLut::default_table();
  return device;
}

// Stops the stream mode running on the device; with `wait_ack` also waits
// for the instrument's acknowledgement. Throws Error "stop_stream_any: ..."
// with the handle's last error text; the device stays open either way.
inline void stop_stream_any(Device& device, bool wait_ack) { device.stop_stream_any(wait_ack); }

}  // namespace qarn::timing
