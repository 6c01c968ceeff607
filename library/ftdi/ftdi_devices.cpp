#include "ftdi/ftdi_devices.hpp"

#include "ftdi/ftdi_d2xx.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn::timing {

namespace {

std::string group_key(const FtdiDeviceInfo& info) {
  return lower(info.serial_stem.empty() ? info.serial : info.serial_stem);
}

std::map<std::string, std::vector<FtdiDeviceInfo>> group_by_module(const std::vector<FtdiDeviceInfo>& candidates) {
  std::map<std::string, std::vector<FtdiDeviceInfo>> groups;
  for (const FtdiDeviceInfo& info : candidates) groups[group_key(info)].push_back(info);
  for (auto& [key, members] : groups) std::sort(members.begin(), members.end(), preferred_before);
  return groups;
}

std::string claim_error(const char* format, const std::string& key, int err) {
  char buf[192];
  std::snprintf(buf, sizeof buf, format, key.empty() ? "(unknown serial)" : key.c_str(), err);
  return buf;
}

}  // namespace

FtdiClaim& FtdiClaim::operator=(FtdiClaim&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FtdiClaim::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<FtdiDeviceInfo> make_stream_candidate(uint64_t index, uint64_t flags, uint64_t type, uint64_t id,
                                                    uint64_t location, std::string serial, std::string description) {
  if (serial.empty() || description.empty()) return std::nullopt;
  const std::string lower_description = lower(description);
  if (lower_description.find("digilent") != std::string::npos) return std::nullopt;
  FtdiDeviceInfo info;
  info.index = index;
  info.flags = flags;
  info.type = type;
  info.id = id;
  info.location = location;
  info.channel_a = ends_with(lower(serial), "a") || ends_with(lower_description, " a");
  info.serial_stem = is_channel_letter(serial.back()) ? serial.substr(0, serial.size() - 1) : serial;
  info.module_description = (ends_with(lower_description, " a") || ends_with(lower_description, " b"))
                                ? description.substr(0, description.size() - 2)
                                : description;
  info.minimodule = lower_description.find("ft2232h minimodule") != std::string::npos;
  info.opened = (flags & 1u) != 0;
  info.serial = std::move(serial);
  info.description = std::move(description);
  return info;
}

bool preferred_before(const FtdiDeviceInfo& a, const FtdiDeviceInfo& b) {
  if (a.minimodule != b.minimodule) return a.minimodule;
  if (a.channel_a != b.channel_a) return a.channel_a;
  const std::string da = lower(a.description), db = lower(b.description);
  if (da != db) return da < db;
  return lower(a.serial) < lower(b.serial);
}

std::string device_label(const FtdiDeviceInfo& info) {
  std::string label = info.description.empty() ? info.serial : info.description;
  if (!info.serial.empty() && lower(label).find(lower(info.serial)) == std::string::npos) {
    label += " [" + info.serial + "]";
  }
  return label;
}

std::vector<FtdiDeviceInfo> list_stream_candidates(std::string& error) {
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    error = api.error;
    return {};
  }
  DwordSlot count;
  if (!ft_ok(api.FT_CreateDeviceInfoList(count.get()), "FT_CreateDeviceInfoList", error)) return {};
  std::vector<FtdiDeviceInfo> candidates;
  // The count is the run-time's; an index that no longer answers (a module
  // unplugged since) fails the whole list below.
  for (uint64_t index = 0; index < count.value(); ++index) {
    DwordSlot flags, type, id, location;
    char serial[64] = {};
    char description[128] = {};
    FT_HANDLE ignored = nullptr;
    const FT_STATUS status =
        api.FT_GetDeviceInfoDetail(static_cast<DWORD>(index), flags.get(), type.get(), id.get(), location.get(),
                                   serial, description, &ignored);
    if (!ft_ok(status, "FT_GetDeviceInfoDetail", error)) return {};
    // A run-time that fills a buffer to the brim leaves no NUL: read at most
    // the buffer.
    std::string serial_text(serial, strnlen(serial, sizeof serial));
    std::string description_text(description, strnlen(description, sizeof description));
    if (auto info = make_stream_candidate(index, flags.value(), type.value(), id.value(), location.value(),
                                          std::move(serial_text), std::move(description_text))) {
      candidates.push_back(std::move(*info));
    }
  }
  std::sort(candidates.begin(), candidates.end(), preferred_before);
  return candidates;
}

std::vector<FtdiStreamDevice> list_ftdi_stream_devices(std::string& error) {
  const std::vector<FtdiDeviceInfo> candidates = list_stream_candidates(error);
  std::vector<FtdiStreamDevice> devices;
  if (candidates.empty()) return devices;
  for (const auto& [key, members] : group_by_module(candidates)) {
    const FtdiDeviceInfo& preferred = members.front();
    FtdiStreamDevice device;
    device.serial = preferred.serial;
    device.selector = preferred.serial_stem.empty() ? preferred.serial : preferred.serial_stem;
    device.description = preferred.description;
    device.module_description = preferred.module_description;
    device.in_use = preferred.opened || ftdi_device_claimed(device.selector);
    device.minimodule = preferred.minimodule;
    devices.push_back(std::move(device));
  }
  return devices;
}

std::optional<FtdiDeviceInfo> choose_stream_candidate(const std::vector<FtdiDeviceInfo>& candidates,
                                                      const std::string& serial, const std::string& description,
                                                      std::string& error, FtdiFailure* failure) {
  FtdiFailure unused = FtdiFailure::none;
  FtdiFailure& kind = failure ? *failure : unused;
  kind = FtdiFailure::not_found;
  if (candidates.empty()) {
    error = "No FTDI HS USB stream device available";
    return std::nullopt;
  }
  // A failed request names what was asked for, and the environment variable
  // only when the request came from it.
  const auto available = [&candidates] {
    std::string list;
    for (const FtdiDeviceInfo& info : candidates) list += (list.empty() ? "" : ", ") + info.serial;
    return " (available: " + list + ")";
  };
  std::string requested = serial;
  bool from_environment = false;
  if (requested.empty()) {
    if (const char* env = std::getenv("QARN_TIMING_USB_SERIAL")) requested = env, from_environment = true;
  }
  const std::string wanted = lower(requested);
  if (!wanted.empty()) {
    for (const FtdiDeviceInfo& info : candidates) {
      if (lower(info.serial) == wanted || lower(info.serial_stem) == wanted) {
        kind = FtdiFailure::none;
        return info;
      }
    }
    error = from_environment ? "FTDI serial " + requested + " requested by QARN_TIMING_USB_SERIAL was not found"
                             : "FTDI serial " + requested + " was not found";
    error += available();
    return std::nullopt;
  }
  std::string requested_description = description;
  from_environment = false;
  if (requested_description.empty()) {
    if (const char* env = std::getenv("QARN_TIMING_USB_DESCRIPTION"))
      requested_description = env, from_environment = true;
  }
  const std::string wanted_description = lower(requested_description);
  if (!wanted_description.empty()) {
    for (const FtdiDeviceInfo& info : candidates) {
      if (lower(info.description).find(wanted_description) != std::string::npos ||
          lower(info.module_description).find(wanted_description) != std::string::npos) {
        kind = FtdiFailure::none;
        return info;
      }
    }
    error = from_environment ? "no FTDI module description contains \"" + requested_description +
                                   "\" (requested by QARN_TIMING_USB_DESCRIPTION)"
                             : "no FTDI module description contains \"" + requested_description + "\"";
    error += available();
    return std::nullopt;
  }
  const auto groups = group_by_module(candidates);
  if (groups.size() == 1) {
    kind = FtdiFailure::none;
    return groups.begin()->second.front();
  }
  kind = FtdiFailure::other;
  std::string message = "Multiple FTDI HS USB stream modules are available; set QARN_TIMING_USB_SERIAL. Candidates: ";
  bool first = true;
  for (const auto& [key, members] : groups) {
    if (!first) message += ", ";
    message += device_label(members.front());
    first = false;
  }
  error = message;
  return std::nullopt;
}

std::optional<FtdiDeviceInfo> select_stream_candidate(const std::string& serial, const std::string& description,
                                                      std::string& error, FtdiFailure* failure) {
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    error = api.error;
    // A run-time library that is absent is a missing device; one that
    // loaded but lacks an entry point is broken.
    if (failure) *failure = api.handle == nullptr ? FtdiFailure::not_found : FtdiFailure::other;
    return std::nullopt;
  }
  std::string list_error;
  const std::vector<FtdiDeviceInfo> candidates = list_stream_candidates(list_error);
  if (!list_error.empty()) {
    error = list_error;
    if (failure) *failure = FtdiFailure::other;
    return std::nullopt;
  }
  return choose_stream_candidate(candidates, serial, description, error, failure);
}

std::string ftdi_claim_folder() {
  std::string folder = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') folder = tmp;
  if (folder.back() != '/') folder += '/';
  return folder + "QARN_Timing";
}

namespace {

std::string claim_file_name(const std::string& key) {
  std::string name;
  for (char c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep = (u < 0x80 && std::isalnum(u)) || c == '-' || c == '_';
    name += keep ? c : '_';
  }
  if (name.empty()) name = "unknown";
  return "ftdi_" + name + ".lock";
}

}  // namespace

std::string ftdi_claim_path(const std::string& key) { return ftdi_claim_folder() + "/" + claim_file_name(key); }

namespace {

// The claim folder is shared by every user of the machine, as the system's
// temporary folder is: writable by all and sticky, so that each user can
// make lock files in it but none can remove or replace another's. A folder
// this process owns is given that mode (it may have been made under a
// umask, or by an older build); one owned by root is trusted as it is; one
// owned by any other user is used only while it is sticky, since otherwise
// its owner's processes could swap the lock files under everyone else.
bool claim_folder_usable(int dir, std::string& why) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    why = "cannot inspect the claim folder (errno " + std::to_string(errno) + ")";
    return false;
  }
  constexpr mode_t kShared = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;  // 01777
  if (st.st_uid == ::geteuid()) {
    if ((st.st_mode & 07777) != kShared && ::fchmod(dir, kShared) != 0) {
      why = "cannot make the claim folder shared (errno " + std::to_string(errno) + ")";
      return false;
    }
    return true;
  }
  if (st.st_uid == 0 || (st.st_mode & S_ISVTX) != 0) return true;
  why = "the claim folder belongs to another user and is not sticky";
  return false;
}

}  // namespace

std::optional<FtdiClaim> try_claim_ftdi_device(const std::string& key, std::string& error, FtdiFailure* failure) {
  if (failure) *failure = FtdiFailure::other;
  const std::string folder = ftdi_claim_folder();
  ::mkdir(folder.c_str(), 01777);
  // Neither the folder nor the lock file may be a symbolic link planted to
  // point elsewhere. The file is opened relative to the folder that was
  // checked.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    error = claim_error("could not create FTDI device claim file for %s (errno %d)", key, errno);
    return std::nullopt;
  }
  std::string why;
  if (!claim_folder_usable(dir, why)) {
    ::close(dir);
    error = "could not create FTDI device claim file for " + (key.empty() ? std::string("(unknown serial)") : key) +
            ": " + why;
    return std::nullopt;
  }
  const std::string name = claim_file_name(key);
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  // A lock file another user made before the files were opened to all is
  // still lockable read-only: flock needs no write access.
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    error = claim_error("could not create FTDI device claim file for %s (errno %d)", key, open_errno);
    return std::nullopt;
  }
  // Every user must be able to open the file later: the umask is undone on
  // a file this process owns.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      error = "FTDI device " + (key.empty() ? std::string("(unknown serial)") : key) +
              " is already in use by another QARN Timing process";
      if (failure) *failure = FtdiFailure::in_use;
    } else {
      error = claim_error("could not lock FTDI device claim file for %s (errno %d)", key, err);
    }
    return std::nullopt;
  }
  if (failure) *failure = FtdiFailure::none;
  return FtdiClaim(fd);
}

bool ftdi_device_claimed(const std::string& key) {
  // A probe only looks: a module whose lock file does not exist is held by
  // nobody, and its file is not made, so that a scan leaves no lock file
  // behind for the modules it merely listed. An existing file is locked
  // for an instant, read-only (flock needs no write access).
  const int dir = ::open(ftdi_claim_folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  std::string why;
  if (!claim_folder_usable(dir, why)) {
    ::close(dir);
    return false;
  }
  const int fd = ::openat(dir, claim_file_name(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also ends the lock this probe may have taken
  return held;
}

}  // namespace qarn::timing
