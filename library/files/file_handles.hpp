// Helpers shared by the stream file and tag file exports: the boundary's
// exception capture and fixed-array text copies.
#pragma once

#include <qarn/qarn_timing.h>
#include <qarn/timing/types.hpp>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qarn::timing::files {

// Called inside a catch-all handler: maps the exception in flight to its
// status and stores its text in `message` (the handle's last error).
inline zr_status capture_exception(std::string& message) {
  // Assigning the text may itself run out of memory; the status still holds.
  auto keep = [&message](const char* text) noexcept {
    try {
      message = text;
    } catch (...) {
      message.clear();
    }
  };
  try {
    throw;
  } catch (const Error& e) {
    keep(e.what());
    return e.status;
  } catch (const std::bad_alloc& e) {
    keep(e.what());
    return ZR_IO_ERROR;
  } catch (const std::invalid_argument& e) {
    keep(e.what());
    return ZR_INVALID_ARGUMENT;
  } catch (const std::exception& e) {
    keep(e.what());
    return ZR_IO_ERROR;
  } catch (...) {
    keep("unknown error");
    return ZR_IO_ERROR;
  }
}

// Copies `text` into a fixed array of `size` characters: cut to size - 1 and
// NUL-terminated.
inline void copy_text(char* out, size_t size, std::string_view text) {
  if (size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Runs `body` on a file handle: an exception becomes its status and its text
// the handle's last error; success clears that text. A body may return a
// zr_status: one other than ZR_OK is returned as it is, with the text the
// body left.
template <class Handle, class Body>
zr_status handle_call(Handle& handle, Body&& body) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<Body&>, zr_status>) {
      if (const zr_status status = body(); status != ZR_OK) return status;
    } else {
      body();
    }
  } catch (...) {
    return capture_exception(handle.last_error);
  }
  handle.last_error.clear();
  return ZR_OK;
}

// Allocates a handle and lets `init` open it; the caller gets the handle only
// when both succeed (`*out` stays null otherwise, and the failure's text,
// with no handle to keep it, is dropped).
template <class Handle, class Init>
zr_status create_handle(Handle** out, Init&& init) {
  *out = nullptr;
  Handle* handle = nullptr;
  try {
    handle = new Handle;
    init(*handle);
  } catch (...) {
    std::string discarded;
    const zr_status status = capture_exception(discarded);
    delete handle;
    return status;
  }
  *out = handle;
  return ZR_OK;
}

}  // namespace qarn::timing::files
