// The exported C boundary: status texts, versions and the device handle.
#include <qarn/qarn_timing.h>

#include "device_handle.hpp"

#include <new>
#include <string>
#include <unordered_map>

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
  // A snapshot per calling thread and handle: the texts may be rewritten by
  // a reader thread, so the pointer handed out refers to this thread's copy
  // and stays valid until this thread asks again for the same handle.
  thread_local std::unordered_map<const zr_device*, std::string> snapshots;
  std::string text = device->product_error.get();
  if (text.empty()) text = device->impl.last_error.get();
  std::string& slot = snapshots[device];
  slot = std::move(text);
  return slot.c_str();
}

ZR_API zr_status zr_open(zr_device** out, const char* port, int baud) {
  if (!out || !port) return ZR_INVALID_ARGUMENT;
  *out = nullptr;
  zr_device* device = new (std::nothrow) zr_device;
  if (!device) return ZR_IO_ERROR;
  zr_status status;
  try {
    status = device->impl.open(port, baud);
    if (status == ZR_OK) device->port = port;
  } catch (const std::bad_alloc&) {
    status = ZR_IO_ERROR;
  }
  if (status != ZR_OK) {
    zr_close(device);
    return status;
  }
  *out = device;
  return ZR_OK;
}

ZR_API void zr_close(zr_device* device) {
  if (!device) return;
  // The tag stream's reader thread reads this handle: it is joined before
  // anything else goes. Nothing is sent to the instrument.
  if (device->reader) {
    try {
      device->reader->stop();
    } catch (...) {
    }
    device->reader.reset();
  }
  device->wrapper.reset();
  delete device;
}

}  // extern "C"
