// Discovery exports: a scan made once into a list that is read by index and
// freed, opening the first instrument or the one named by serial or
// identity, and the device information of an open handle.
#include <qarn/qarn_timing.h>

#include "c_api/device_handle.hpp"
#include "device/Discovery.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Turns one scan of the buses into an opaque list, and turns a serial, identity or port text into
// an open handle. zr_discover builds the list, and the open functions make a list of their own,
// copy the chosen port out of it and free it before they open. The two vectors run in parallel, so
// one index serves both. The index functions return pointers into the list, which hold until
// zr_discover_free. Exceptions from the scan and from the copies out of it become status codes,
// since the callers are C.
struct zr_discovery {
  std::vector<qarn::timing::DiscoveredDevice> devices;
  std::vector<zr_identity> identities;  // one per device, texts cut to the fields
  std::string left_out;                  // why an instrument seen is not listed; "" when none
  std::string nothing_found;             // why the scan found nothing; "" when it found something
};

namespace {

constexpr int kDiscoveryBaud = 3000000;
constexpr uint32_t kProbeTimeoutMs = 250;

// The size must be at least 1, since size - 1 would wrap at 0. The last byte is kept for the
// terminator: "abcdef" into a field of 4 becomes "abc" and a NUL.
void copy_cut(char* field, size_t size, std::string_view text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

zr_identity to_c(const qarn::timing::Identity& identity) {
  zr_identity out{};
  copy_cut(out.mfg, sizeof out.mfg, identity.mfg);
  copy_cut(out.device_class, sizeof out.device_class, identity.device_class);
  copy_cut(out.serial, sizeof out.serial, identity.serial);
  copy_cut(out.id, sizeof out.id, identity.id);
  return out;
}

// Reads at most size bytes, so a field filled to its end without a NUL gives its whole length. The
// view points into the field and must not outlive it.
std::string_view field_text(const char* field, size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  return {field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size};
}

// Joins manufacturer and class with one space, and with none when either is empty. The port stays
// empty here because an identity does not carry it; both callers fill it in afterwards.
zr_device_info device_info_from_identity(const zr_identity& identity) {
  zr_device_info info{};
  std::string product(field_text(identity.mfg, sizeof identity.mfg));
  const std::string_view device_class = field_text(identity.device_class, sizeof identity.device_class);
  if (!device_class.empty()) {
    if (!product.empty()) product += ' ';
    product += device_class;
  }
  copy_cut(info.product, sizeof info.product, product);
  copy_cut(info.serial, sizeof info.serial, field_text(identity.serial, sizeof identity.serial));
  return info;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only the text is folded, so the prefix must be passed in lower case. The folding covers A to Z
// and does not depend on the locale.
bool starts_with_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool is_ftdi_port(const std::string& port) { return starts_with(port, "ftdi://"); }

// Which texts zr_open_serial opens as they are.
bool is_port_text(std::string_view text) {
  // The comparison is case-sensitive: "COM5" is taken as a port, while "com5" goes through the
  // scan and is compared with serials, identities and listed ports. A serial that begins with one
  // of these prefixes is never looked up as a serial.
  return starts_with(text, "ftdi://") || starts_with(text, "FTDI://") || starts_with(text, "COM") ||
         starts_with(text, "\\\\.\\") || starts_with(text, "/dev/");
}

// The entry zr_open_serial opens for a serial or identity text; null when
// none matches.
const qarn::timing::DiscoveredDevice* pick_entry(const std::vector<qarn::timing::DiscoveredDevice>& devices,
                                                 const std::string& text) {
  using qarn::timing::DiscoveredDevice;
  // Both helpers return a pointer into the devices vector, so the result is valid only while the
  // list lives.
  auto first = [&](auto&& match) -> const DiscoveredDevice* {
    const auto it = std::find_if(devices.begin(), devices.end(), match);
    return it == devices.end() ? nullptr : &*it;
  };
  // Searches from the back, so among several equal matches the one listed last wins.
  auto last = [&](auto&& match) -> const DiscoveredDevice* {
    const auto it = std::find_if(devices.rbegin(), devices.rend(), match);
    return it == devices.rend() ? nullptr : &*it;
  };
  auto serial_is = [&](const DiscoveredDevice& d) { return d.identity.serial == text; };
  auto id_is = [&](const DiscoveredDevice& d) { return d.identity.id == text; };

  if (first(serial_is)) {
    if (auto* d = first([&](const DiscoveredDevice& e) { return serial_is(e) && is_ftdi_port(e.port); })) return d;
    if (auto* d = first([&](const DiscoveredDevice& e) { return id_is(e) && is_ftdi_port(e.port); })) return d;
    return last(serial_is);
  }
  if (first(id_is)) {
    if (auto* d = first([&](const DiscoveredDevice& e) { return id_is(e) && is_ftdi_port(e.port); })) return d;
    return last(id_is);
  }
  // Reached when neither serial nor identity matches: the text may still be the exact port of a
  // listed entry.
  return first([&](const DiscoveredDevice& e) { return e.port == text; });
}

}  // namespace

extern "C" {

// A scan that finds nothing still gives ZR_OK and a list with count 0. The caller's pointer is set
// only once the list is complete, so after a failure it is null and there is nothing to free.
ZR_API zr_status zr_discover(zr_discovery** out) {
  if (!out) return ZR_INVALID_ARGUMENT;
  *out = nullptr;
  zr_discovery* list = new (std::nothrow) zr_discovery;
  if (!list) return ZR_IO_ERROR;
  try {
    list->devices =
        qarn::timing::discover_all(kDiscoveryBaud, kProbeTimeoutMs, &list->left_out, &list->nothing_found);
    list->identities.reserve(list->devices.size());
    // Filled in the order of the devices, which is what lets zr_discover_info check the index
    // against one vector and read both.
    for (const auto& d : list->devices) list->identities.push_back(to_c(d.identity));
  } catch (...) {
    delete list;
    return ZR_IO_ERROR;
  }
  *out = list;
  return ZR_OK;
}

ZR_API size_t zr_discover_count(const zr_discovery* list) { return list ? list->devices.size() : 0; }

ZR_API const char* zr_discover_port(const zr_discovery* list, size_t index) {
  if (!list || index >= list->devices.size()) return nullptr;
  return list->devices[index].port.c_str();
}

ZR_API const zr_identity* zr_discover_identity(const zr_discovery* list, size_t index) {
  if (!list || index >= list->identities.size()) return nullptr;
  return &list->identities[index];
}

ZR_API zr_status zr_discover_info(const zr_discovery* list, size_t index, zr_device_info* info) {
  if (!list || !info || index >= list->devices.size()) return ZR_INVALID_ARGUMENT;
  *info = device_info_from_identity(list->identities[index]);
  copy_cut(info->port, sizeof info->port, list->devices[index].port);
  return ZR_OK;
}

ZR_API const char* zr_discover_left_out(const zr_discovery* list) { return list ? list->left_out.c_str() : ""; }

// A null list is allowed, as delete ignores it.
ZR_API void zr_discover_free(zr_discovery* list) { delete list; }

ZR_API zr_status zr_open_first(zr_device** out) {
  if (!out) return ZR_INVALID_ARGUMENT;
  *out = nullptr;
  set_open_failure({});
  zr_discovery* list = nullptr;
  if (const zr_status st = zr_discover(&list); st != ZR_OK) return st;
  // The port is copied because the list that owns the text is freed before zr_open uses it.
  std::string port;
  try {
    if (!list->devices.empty()) port = list->devices.front().port;
  } catch (...) {
    zr_discover_free(list);
    return ZR_IO_ERROR;
  }
  const bool found = !list->devices.empty();
  // Nothing free: an instrument in use is the reason, not an empty bus;
  // otherwise why nothing answered (no run-time library, no module, no port).
  if (!found) set_open_failure(list->left_out.empty() ? list->nothing_found : list->left_out);
  zr_discover_free(list);
  if (!found) return ZR_NOT_FOUND;
  return zr_open(out, port.c_str(), kDiscoveryBaud);
}

ZR_API zr_status zr_open_serial(zr_device** out, const char* text) {
  if (!out || !text) return ZR_INVALID_ARGUMENT;
  *out = nullptr;
  set_open_failure({});
  const std::string_view wanted(text);
  if (is_port_text(wanted)) {
    if (!starts_with_nocase(wanted, "ftdi://")) return zr_open(out, text, kDiscoveryBaud);
    // Opened into a local handle, so the caller's pointer stays null until the instrument has
    // identified itself.
    zr_device* handle = nullptr;
    if (const zr_status st = zr_open(&handle, text, kDiscoveryBaud); st != ZR_OK) return st;
    zr_identity identity{};
    // A reply a busy machine delivered just after its wait is asked for
    // again inside the identity read; asking here too would make a module
    // without an instrument wait out a second time-out.
    const zr_status st = zr_identify(handle, &identity);
    if (st != ZR_OK) {
      // The handle goes, its text stays for zr_last_error(NULL).
      set_open_failure(zr_last_error(handle));
      zr_close(handle);
      return st;
    }
    *out = handle;
    return ZR_OK;
  }

  zr_discovery* list = nullptr;
  if (const zr_status st = zr_discover(&list); st != ZR_OK) return st;
  std::string port;
  bool found = false;
  try {
    if (const auto* picked = pick_entry(list->devices, std::string(wanted))) {
      port = picked->port;
      found = true;
    }
  } catch (...) {
    zr_discover_free(list);
    return ZR_IO_ERROR;
  }
  zr_discover_free(list);
  if (!found) {
    // Building the message can run out of memory; the result is then still ZR_NOT_FOUND, only
    // without this text.
    try {
      set_open_failure("no instrument with the serial or identity " + std::string(wanted) + " was found");
    } catch (...) {
    }
    return ZR_NOT_FOUND;
  }
  return zr_open(out, port.c_str(), kDiscoveryBaud);
}

// Asks the instrument for its identity on each call. When that fails, the caller's structure is
// left untouched and the status is recorded with the message.
ZR_API zr_status zr_get_device_info(zr_device* device, zr_device_info* info) {
  if (!device || !info) return ZR_INVALID_ARGUMENT;
  zr_identity identity{};
  const zr_status st = zr_identify(device, &identity);
  if (st == ZR_OK) {
    *info = device_info_from_identity(identity);
    copy_cut(info->port, sizeof info->port, device->port);
  }
  try {
    return product_status(device, st, "could not read device information");
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

}  // extern "C"
