// A libftd2xx.so that writes down every D2XX call the library makes, with its
// arguments, and passes it on to the simulated instrument's run-time library.
//
//   QARN_TEST_D2XX_TARGET  the run-time library that does the work
//   QARN_TEST_D2XX_LOG     the file that receives one line per call
//
// Both are read at the first call. A DWORD out-parameter whose 64-bit slot is
// not zero when the call comes in is written down as "bad-slot <call>".
#include "ftdi/d2xx.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

// Holds one function pointer per entry point of the D2XX list, each named after its function, plus
// the log stream. A null pointer means the target does not supply that call, and a null log turns
// recording off without stopping the forwarding.
struct Target {
#define RECORDER_TARGET_MEMBER(name) name##_fn name = nullptr;
  QARN_D2XX_ENTRY_POINTS(RECORDER_TARGET_MEMBER, RECORDER_TARGET_MEMBER)
#undef RECORDER_TARGET_MEMBER
  FILE* log = nullptr;
};

template <typename Fn>
void bind(void* handle, Fn& entry, const char* name) {
  // The null check matters: on glibc a null handle equals RTLD_DEFAULT, so dlsym would find this
  // library's own export of the same name and each call would forward to itself without end.
  entry = reinterpret_cast<Fn>(handle ? dlsym(handle, name) : nullptr);
}

// Runs once, from target(). It must not call note(), which would re-enter the static
// initialisation that is still in progress. When the target cannot be loaded the log is still
// opened, so calls are recorded even though they all fail.
Target load() {
  Target t;
  const char* path = std::getenv("QARN_TEST_D2XX_TARGET");
  // RTLD_LOCAL keeps the target's FT_ names, which are the same as the exports here, out of the
  // global symbol scope.
  void* h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!h) std::fprintf(stderr, "d2xx recorder: cannot load %s: %s\n", path ? path : "(unset)", dlerror());
#define RECORDER_BIND(name) bind(h, t.name, #name);
  QARN_D2XX_ENTRY_POINTS(RECORDER_BIND, RECORDER_BIND)
#undef RECORDER_BIND
  if (const char* log = std::getenv("QARN_TEST_D2XX_LOG")) t.log = std::fopen(log, "a");
  return t;
}

std::mutex log_mutex;

// The function-local static makes the first call load the target exactly once, even when threads
// race. Later changes to the environment have no effect.
const Target& target() {
  static const Target t = load();
  return t;
}

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
  const Target& t = target();
  if (!t.log) return;
  // Held over text, line feed and flush, so lines from different threads cannot mix.
  std::lock_guard lock(log_mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(t.log, format, args);
  va_end(args);
  std::fputc('\n', t.log);
  // Flushed per line, so the log is complete up to the last call even if the process is killed.
  std::fflush(t.log);
}

// Reads eight bytes, so a non-null slot must have that much readable memory behind it. On a
// little-endian machine a zero DWORD followed by a DWORD of 1 reads as 0x100000000 and is
// reported, though the low half alone looks clear.
void check_slot(const char* call, const void* slot) {
  if (!slot) return;
  uint64_t value;
  std::memcpy(&value, slot, sizeof value);
  if (value != 0) note("bad-slot %s", call);
}

}  // namespace

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))
// An entry left null yields FT_OTHER_ERROR to the caller instead of a jump through a null pointer.
#define FORWARD(name, ...) (target().name ? target().name(__VA_ARGS__) : FT_STATUS{FT_OTHER_ERROR})

RECORDER_EXPORT FT_STATUS FT_CreateDeviceInfoList(LPDWORD count) {
  // The check has to come before forwarding, since the target may write its result into the slot.
  // A bad-slot line therefore precedes the line of its call.
  check_slot("FT_CreateDeviceInfoList", count);
  note("FT_CreateDeviceInfoList");
  return FORWARD(FT_CreateDeviceInfoList, count);
}

RECORDER_EXPORT FT_STATUS FT_GetDeviceInfoDetail(DWORD index, LPDWORD flags, LPDWORD type, LPDWORD id, LPDWORD location,
                                                 LPVOID serial, LPVOID description, FT_HANDLE* handle) {
  // Each of the four slots is tested separately, so one call can log up to four identical bad-slot
  // lines. Null slots are skipped.
  check_slot("FT_GetDeviceInfoDetail", flags);
  check_slot("FT_GetDeviceInfoDetail", type);
  check_slot("FT_GetDeviceInfoDetail", id);
  check_slot("FT_GetDeviceInfoDetail", location);
  note("FT_GetDeviceInfoDetail %u", index);
  return FORWARD(FT_GetDeviceInfoDetail, index, flags, type, id, location, serial, description, handle);
}

RECORDER_EXPORT FT_STATUS FT_OpenEx(PVOID arg, DWORD how, FT_HANDLE* handle) {
  note("FT_OpenEx %s %u", static_cast<const char*>(arg), how);
  return FORWARD(FT_OpenEx, arg, how, handle);
}

RECORDER_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
  note("FT_Close");
  return FORWARD(FT_Close, handle);
}

RECORDER_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got) {
  check_slot("FT_Read", got);
  // Logs the size asked for, not the number of bytes that arrived.
  note("FT_Read %u", count);
  return FORWARD(FT_Read, handle, buffer, count, got);
}

RECORDER_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD written) {
  check_slot("FT_Write", written);
  note("FT_Write %u", count);
  return FORWARD(FT_Write, handle, buffer, count, written);
}

RECORDER_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  note("FT_ResetDevice");
  return FORWARD(FT_ResetDevice, handle);
}

RECORDER_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
  // The mask is written in decimal, so 3 gives "FT_Purge 3", unlike the hexadecimal of
  // FT_SetBitMode.
  note("FT_Purge %u", mask);
  return FORWARD(FT_Purge, handle, mask);
}

RECORDER_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) {
  note("FT_SetTimeouts %u %u", read_ms, write_ms);
  return FORWARD(FT_SetTimeouts, handle, read_ms, write_ms);
}

RECORDER_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR ms) {
  note("FT_SetLatencyTimer %u", ms);
  return FORWARD(FT_SetLatencyTimer, handle, ms);
}

RECORDER_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_size, DWORD out_size) {
  note("FT_SetUSBParameters %u %u", in_size, out_size);
  return FORWARD(FT_SetUSBParameters, handle, in_size, out_size);
}

RECORDER_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* queued) {
  check_slot("FT_GetQueueStatus", queued);
  note("FT_GetQueueStatus");
  return FORWARD(FT_GetQueueStatus, handle, queued);
}

RECORDER_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode) {
  // Two digits at least: a mask of 255 and a mode of 0 give "0xff 0x00".
  note("FT_SetBitMode 0x%02x 0x%02x", mask, mode);
  return FORWARD(FT_SetBitMode, handle, mask, mode);
}

RECORDER_EXPORT FT_STATUS FT_CyclePort(FT_HANDLE handle) {
  note("FT_CyclePort");
  return FORWARD(FT_CyclePort, handle);
}

RECORDER_EXPORT FT_STATUS FT_EE_ReadEx(FT_HANDLE handle, PFT_PROGRAM_DATA data, char* manufacturer,
                                       char* manufacturer_id, char* description, char* serial) {
  note("FT_EE_ReadEx");
  return FORWARD(FT_EE_ReadEx, handle, data, manufacturer, manufacturer_id, description, serial);
}

RECORDER_EXPORT FT_STATUS FT_EE_ProgramEx(FT_HANDLE handle, PFT_PROGRAM_DATA data, char* manufacturer,
                                          char* manufacturer_id, char* description, char* serial) {
  note("FT_EE_ProgramEx");
  return FORWARD(FT_EE_ProgramEx, handle, data, manufacturer, manufacturer_id, description, serial);
}

// Every entry point of the list is recorded, with the type the library
// calls it through.
#define RECORDER_CHECK(name) \
  static_assert(std::is_same_v<decltype(&name), name##_fn>, #name " is not recorded as the library declares it");
// C linkage leaves parameter types out of the symbol name, so the linker would accept a wrong
// signature; this turns a mismatch into a compile error.
QARN_D2XX_ENTRY_POINTS(RECORDER_CHECK, RECORDER_CHECK)
#undef RECORDER_CHECK
