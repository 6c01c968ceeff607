// The client layer's device scan: the library's discovery list copied into
// DiscoveredDevice records, in the library's order.
#pragma once

#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/types.hpp>

#include <memory>
#include <vector>

namespace qarn::timing {

namespace detail {

// The five discovery exports a scan goes through. Device::discover uses the
// library's; a test hands in stand-ins to reach answers the library never
// gives (a null port or identity, a failing scan).
struct DiscoveryCalls {
  zr_status (*discover)(zr_discovery** out) = &zr_discover;
  size_t (*count)(const zr_discovery* list) = &zr_discover_count;
  const char* (*port)(const zr_discovery* list, size_t index) = &zr_discover_port;
  const zr_identity* (*identity)(const zr_discovery* list, size_t index) = &zr_discover_identity;
  void (*free)(zr_discovery* list) = &zr_discover_free;
};

// Throws Error "discover: <status text>" when the scan fails; the list is
// freed on every path.
inline std::vector<DiscoveredDevice> discover_with(const DiscoveryCalls& calls) {
  zr_discovery* raw = nullptr;
  const zr_status status = calls.discover(&raw);
  if (status != ZR_OK) {
    if (raw) calls.free(raw);
    throw_status(status, "discover", nullptr);
  }
  const auto release = [&calls](zr_discovery* list) { calls.free(list); };
  std::unique_ptr<zr_discovery, decltype(release)> list(raw, release);
  const size_t count = calls.count(list.get());
  std::vector<DiscoveredDevice> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DiscoveredDevice entry;
    if (const char* port = calls.port(list.get(), i)) entry.port = port;
    if (const zr_identity* identity = calls.identity(list.get(), i)) entry.identity = Identity::from_c(*identity);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace detail

inline std::vector<DiscoveredDevice> Device::discover() { return detail::discover_with(detail::DiscoveryCalls{}); }

}  // namespace qarn::timing
