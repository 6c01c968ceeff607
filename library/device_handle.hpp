// The record behind every zr_device handle.
#pragma once

#include "Device.hpp"
#include "guarded_text.hpp"

#include <qarn/qarn_timing.h>

#include <array>
#include <string>

struct zr_device {
  qarn::timing::DeviceImpl impl;
  std::string port;
  // Product-level text: set by a failing product-level call, cleared by a
  // succeeding one. Guarded, like the link-level text, because a tag stream
  // reader thread and the caller's thread share the handle.
  qarn::timing::GuardedText product_error;
  std::array<double, 4> threshold_v{0.15, 0.15, 0.15, 0.15};
  double period_s = 0.0;
  int64_t window_ps = 0;
  bool calibration_loaded = false;
};

// The product-level status convention: a fixed message on failure, the text
// cleared on success. Returns `status`.
inline zr_status product_status(zr_device* device, zr_status status, const char* message) {
  if (!device) return status;
  if (status != ZR_OK) device->product_error = message ? message : "";
  else device->product_error.clear();
  return status;
}

inline zr_status product_status(zr_device* device) { return product_status(device, ZR_OK, nullptr); }
