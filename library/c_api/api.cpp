// The exported C boundary: status texts, versions and the device handle.
#include <qarn/qarn_timing.h>

#include "c_api/device_handle.hpp"

#include "qarn_timing_version.h"

#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// Why this thread's most recent open made no handle; "" after an open that
// made one. There is no handle to hold it, so each thread keeps its own.
thread_local std::string open_failure;

}  // namespace

void set_open_failure(const std::string& text) noexcept {
  try {
    open_failure = text;
  } catch (...) {
    open_failure.clear();
  }
}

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

ZR_API const char* zr_software_version(void) { return QARN_TIMING_VERSION; }

ZR_API const char* zr_firmware_version(void) { return QARN_TIMING_FIRMWARE_REVISION; }

ZR_API const char* zr_last_error(const zr_device* device) {
  if (!device) return open_failure.c_str();
  // A snapshot per calling thread, kept in the handle: the texts may be
  // rewritten by a reader thread, so the pointer handed out refers to this
  // thread's copy and stays valid until this thread asks again for the same
  // handle, or the handle is closed (which frees every copy).
  try {
    std::string text = device->product_error.get();
    if (text.empty()) text = device->impl.last_error.get();
    std::lock_guard<std::mutex> lock(device->snapshot_mutex);
    std::string& slot = device->snapshots[std::this_thread::get_id()];
    slot = std::move(text);
    return slot.c_str();
  } catch (...) {
    return "";
  }
}

ZR_API zr_status zr_open(zr_device** out, const char* port, int baud) {
  if (!out || !port) return ZR_INVALID_ARGUMENT;
  *out = nullptr;
  set_open_failure({});
  zr_device* device = new (std::nothrow) zr_device;
  if (!device) {
    set_open_failure("out of memory");
    return ZR_IO_ERROR;
  }
  zr_status status;
  try {
    status = device->impl.open(port, baud);
    if (status == ZR_OK) device->port = port;
  } catch (const std::bad_alloc&) {
    status = ZR_IO_ERROR;
    device->impl.last_error = "out of memory";
  }
  if (status != ZR_OK) {
    set_open_failure(device->impl.last_error.get());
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
