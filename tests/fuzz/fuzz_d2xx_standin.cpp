// A stand-in FTDI D2XX run-time library for the command link fuzz target:
// one FIFO module whose receive side plays back a script of device bytes
// from memory. Built as libftd2xx.so beside the target, where the library's
// run-time binding finds it; the target hands it the script of each input
// through qarn_fuzz_d2xx_play.
//
// Script: chunks, each a header byte (bits 0..6 the length, bit 7 "late")
// and that many bytes (fewer at the end of the script). A chunk that is not
// late is the device's answer to the next write: the write puts it into the
// receive queue, after any late chunks before it. A late chunk arrives while
// the host waits for bytes: a queue status asked for on an empty queue
// releases it. A purge of the
// receive side drops what was released and not read. When the queue is
// empty and no late chunk is due, the queue status fails with FT_IO_ERROR:
// a device that has nothing more to say fails the host's read at once,
// where the real one would let it run into its time-out.
#include "../../library/ftdi/d2xx.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

constexpr const char* kSerial = "QFZ0001A";
constexpr const char* kDescription = "Qarn Fuzz FIFO A";

struct Module {
  const uint8_t* script = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::deque<uint8_t> rx;
  bool open = false;
  unsigned long writes = 0;
  unsigned long odd_writes = 0;  // writes that are not whole 9-byte frames
};

Module module;

bool next_is_late() { return module.pos < module.size && (module.script[module.pos] & 0x80u); }

void release_next() {
  if (module.pos >= module.size) return;
  const size_t n = std::min<size_t>(module.script[module.pos] & 0x7Fu, module.size - module.pos - 1);
  const uint8_t* p = module.script + module.pos + 1;
  module.rx.insert(module.rx.end(), p, p + n);
  module.pos += 1 + n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void qarn_fuzz_d2xx_play(const uint8_t* script, size_t size) {
  module.script = script;
  module.size = size;
  module.pos = 0;
  module.rx.clear();
  module.writes = 0;
  module.odd_writes = 0;
}

__attribute__((visibility("default"))) unsigned long qarn_fuzz_d2xx_odd_writes() { return module.odd_writes; }

__attribute__((visibility("default"))) FT_STATUS FT_CreateDeviceInfoList(LPDWORD count) {
  *count = 1;
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_GetDeviceInfoDetail(DWORD index, LPDWORD flags, LPDWORD type,
                                                                        LPDWORD id, LPDWORD location, LPVOID serial,
                                                                        LPVOID description, FT_HANDLE* handle) {
  if (index != 0) return FT_DEVICE_NOT_FOUND;
  *flags = module.open ? FT_FLAGS_OPENED : 0;
  *type = FT_DEVICE_2232H;
  *id = 0x04036010;
  *location = 0x11;
  std::strcpy(static_cast<char*>(serial), kSerial);
  std::strcpy(static_cast<char*>(description), kDescription);
  *handle = nullptr;
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_OpenEx(PVOID arg, DWORD flags, FT_HANDLE* handle) {
  if (flags != FT_OPEN_BY_SERIAL_NUMBER || std::strcmp(static_cast<const char*>(arg), kSerial) != 0) {
    return FT_DEVICE_NOT_FOUND;
  }
  if (module.open) return FT_DEVICE_NOT_OPENED;
  module.open = true;
  *handle = &module;
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_Close(FT_HANDLE handle) {
  if (handle != &module || !module.open) return FT_INVALID_HANDLE;
  module.open = false;
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD want, LPDWORD got) {
  if (handle != &module || !module.open) return FT_INVALID_HANDLE;
  const size_t n = std::min<size_t>(want, module.rx.size());
  std::copy_n(module.rx.begin(), n, static_cast<uint8_t*>(buffer));
  module.rx.erase(module.rx.begin(), module.rx.begin() + static_cast<long>(n));
  *got = static_cast<DWORD>(n);
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_Write(FT_HANDLE handle, LPVOID, DWORD size, LPDWORD written) {
  if (handle != &module || !module.open) return FT_INVALID_HANDLE;
  ++module.writes;
  if (size % 9 != 0) ++module.odd_writes;
  // Late bytes still due arrived before the answer to this write.
  while (next_is_late()) release_next();
  release_next();
  *written = size;
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* queued) {
  if (handle != &module || !module.open) return FT_INVALID_HANDLE;
  while (module.rx.empty() && next_is_late()) release_next();
  *queued = static_cast<DWORD>(module.rx.size());
  return module.rx.empty() ? FT_IO_ERROR : FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
  if (handle != &module || !module.open) return FT_INVALID_HANDLE;
  if (mask & FT_PURGE_RX) module.rx.clear();
  return FT_OK;
}

__attribute__((visibility("default"))) FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  return handle == &module ? FT_OK : FT_INVALID_HANDLE;
}
__attribute__((visibility("default"))) FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD, DWORD) {
  return handle == &module ? FT_OK : FT_INVALID_HANDLE;
}
__attribute__((visibility("default"))) FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR) {
  return handle == &module ? FT_OK : FT_INVALID_HANDLE;
}
__attribute__((visibility("default"))) FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD, DWORD) {
  return handle == &module ? FT_OK : FT_INVALID_HANDLE;
}
__attribute__((visibility("default"))) FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR, UCHAR) {
  return handle == &module ? FT_OK : FT_INVALID_HANDLE;
}

}  // extern "C"
