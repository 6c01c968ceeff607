// The FTDI D2XX run-time library, bound at run time: the process-wide table
// of its entry points and the one form in which a failing call is reported.
// Private to the FTDI transport.
#pragma once

#include "ftdi/d2xx.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qarn::timing {

// Filled once, by the first call of d2xx(), and never changed afterwards. The
// run-time library is never unloaded.
struct D2xxApi {
  void* handle = nullptr;
  // Empty when the table is usable, otherwise why it is not.
  std::string error;
  // One member per entry point of QARN_D2XX_ENTRY_POINTS; the optional ones
  // may stay null in a usable table.
#define QARN_D2XX_MEMBER(name) name##_fn name = nullptr;
  QARN_D2XX_ENTRY_POINTS(QARN_D2XX_MEMBER, QARN_D2XX_MEMBER)
#undef QARN_D2XX_MEMBER

  // All thirteen required entry points are bound exactly when this holds.
  bool usable() const { return handle != nullptr && error.empty(); }
};

// The process-wide table. The first call searches for and binds
// libftd2xx.so; its outcome, success or failure, holds for the life of the
// process. Thread-safe.
const D2xxApi& d2xx();

// Folder of the file holding this code, as the dynamic loader reports it;
// empty when it reports none.
std::string module_directory();
// Folder of the running program ("/proc/self/exe"); empty when unreadable.
std::string process_directory();
// `path` up to its last '/' or '\'; empty without a separator or when the
// only one is the first character.
std::string parent_directory(const std::string& path);

// Whether a run-time library found in the library's or the program's folder
// may be loaded: the file and its folder must belong to root or the running
// user and be writable by neither group nor others, so that nobody else can
// place code there. On false `why` names the reason.
bool trusted_runtime_candidate(const std::string& path, std::string& why);

// "<what> failed with FT_STATUS <status>", cut to 127 characters.
std::string ft_status_text(const std::string& what, unsigned long status);
// True for FT_OK; otherwise `error` becomes ft_status_text(what, status).
bool ft_ok(FT_STATUS status, const std::string& what, std::string& error);

// A DWORD out-parameter: a 64-bit slot set to zero before the call, so the
// value reads right whether the run-time stores 32 or 64 bits.
class DwordSlot {
 public:
  LPDWORD get() { return words_; }
  uint64_t value() const {
    uint64_t v = 0;
    std::memcpy(&v, words_, sizeof v);
    return v;
  }

 private:
  alignas(8) DWORD words_[8 / sizeof(DWORD)] = {};
};

}  // namespace qarn::timing
