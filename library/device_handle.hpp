// The record behind every zr_device handle.
#pragma once

#include <qarn/qarn_timing.h>

#include <string>

struct zr_device {
  std::string port;
  std::string product_error;

  // Link-level text of the device object.
  const std::string& link_error() const { return link_error_text; }

  std::string link_error_text;
};

// Internal: the product-level status convention (a fixed message on failure,
// cleared on success).
inline zr_status product_status(zr_device* device, zr_status status, const char* message) {
  if (!device) return status;
  if (status != ZR_OK) device->product_error = message ? message : "";
  else device->product_error.clear();
  return status;
}
