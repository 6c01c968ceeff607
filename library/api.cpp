// The exported C boundary: status texts, versions and the device handle.
#include <qarn/qarn_timing.h>

#include "device_handle.hpp"

extern "C" {

ZR_API const char* zr_status_string(zr_status status) {
  switch (status) {
    case ZR_OK: return "ok";
    case ZR_INVALID_ARGUMENT: return "invalid argument";
    case ZR_IO_ERROR: return "i/o error";
    case ZR_TIMEOUT: return "timeout";
    case ZR_PROTOCOL_ERROR: return "protocol error";
    case ZR_NOT_FOUND: return "not found";
    case ZR_INVALID_STATE: return "invalid state";
    case ZR_UNSUPPORTED: return "unsupported";
    default: return "unknown";
  }
}

ZR_API const char* zr_software_version(void) { return "0.3.0"; }

ZR_API const char* zr_firmware_version(void) { return "REV-001"; }

ZR_API const char* zr_last_error(const zr_device* device) {
  if (!device) return "";
  if (!device->product_error.empty()) return device->product_error.c_str();
  return device->link_error().c_str();
}

ZR_API void zr_close(zr_device* device) { delete device; }

}  // extern "C"
