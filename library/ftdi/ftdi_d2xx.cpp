#include "ftdi/ftdi_d2xx.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qarn::timing {

namespace {

template <typename Fn>
bool bind_proc(void* handle, Fn& entry, const char* name, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("FTDI D2XX runtime is missing required symbol ") + name;
    return false;
  }
  entry = reinterpret_cast<Fn>(symbol);
  return true;
}

template <typename Fn>
void bind_proc_optional(void* handle, Fn& entry, const char* name) {
  entry = reinterpret_cast<Fn>(dlsym(handle, name));
}

bool owner_and_mode_safe(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string stat_reason(const std::string& path, const char* what) {
  const int err = errno;
  char buf[64];
  std::snprintf(buf, sizeof buf, " (errno %d)", err);
  return path + ": cannot inspect " + what + buf;
}

bool path_safe(const std::string& path, const char* what, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = stat_reason(path, what);
    return false;
  }
  if (!owner_and_mode_safe(st)) {
    why = path + ": skipped, " + what + " belongs to another user or is writable by group or others";
    return false;
  }
  return true;
}

D2xxApi load_d2xx() {
  D2xxApi api;
  // The first two places are the library's and the program's own folders;
  // they are where the simulated instrument's stand-in is put, and where a
  // planted file would run inside the program, hence the trust check.
  std::vector<std::string> candidates;
  size_t beside_program = 0;
  if (const std::string dir = module_directory(); !dir.empty()) candidates.push_back(dir + "/libftd2xx.so");
  if (const std::string dir = process_directory(); !dir.empty()) candidates.push_back(dir + "/libftd2xx.so");
  beside_program = candidates.size();
  candidates.emplace_back("libftd2xx.so");
  candidates.emplace_back("/usr/local/lib/libftd2xx.so");
  candidates.emplace_back("/usr/lib/x86_64-linux-gnu/libftd2xx.so");
  candidates.emplace_back("/usr/lib/libftd2xx.so");

  std::string last_error;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    if (i < beside_program && !trusted_runtime_candidate(path, last_error)) continue;
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle != nullptr) {
      api.handle = handle;
      break;
    }
    const char* text = dlerror();
    last_error = text != nullptr ? text : "unknown dlopen error";
  }
  if (api.handle == nullptr) {
    api.error = "FTDI D2XX runtime not available (could not load libftd2xx.so";
    if (!last_error.empty()) api.error += ": " + last_error;
    api.error += ")";
    return api;
  }

  void* h = api.handle;
  // The first missing required entry point is the one reported; the
  // optional ones are bound only into a table that is usable.
  bool required = true;
#define QARN_D2XX_BIND_REQUIRED(name) required = required && bind_proc(h, api.name, #name, api.error);
#define QARN_D2XX_BIND_OPTIONAL(name) bind_proc_optional(h, api.name, #name);
#define QARN_D2XX_SKIP(name)
  QARN_D2XX_ENTRY_POINTS(QARN_D2XX_BIND_REQUIRED, QARN_D2XX_SKIP)
  if (!required) return api;
  QARN_D2XX_ENTRY_POINTS(QARN_D2XX_SKIP, QARN_D2XX_BIND_OPTIONAL)
#undef QARN_D2XX_BIND_REQUIRED
#undef QARN_D2XX_BIND_OPTIONAL
#undef QARN_D2XX_SKIP
  return api;
}

}  // namespace

const D2xxApi& d2xx() {
  // A loader that throws (out of memory) leaves the record unmade, and the
  // next call tries again; any other outcome is final.
  static const D2xxApi api = load_d2xx();
  return api;
}

std::string parent_directory(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return {};
  return path.substr(0, cut);
}

std::string module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) return {};
  return parent_directory(info.dli_fname);
}

std::string process_directory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return parent_directory(std::string(buf, static_cast<size_t>(n)));
}

bool trusted_runtime_candidate(const std::string& path, std::string& why) {
  // The folder as named, then the file that dlopen would map and the folder
  // that really holds it, in case the name is a link.
  const std::string folder = parent_directory(path);
  if (!path_safe(folder.empty() ? "/" : folder, "the folder", why)) return false;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    why = stat_reason(path, "the file");
    return false;
  }
  const std::string real_path(real);
  std::free(real);
  if (!path_safe(real_path, "the file", why)) return false;
  const std::string real_folder = parent_directory(real_path);
  if (real_folder != folder && !path_safe(real_folder.empty() ? "/" : real_folder, "the folder", why)) return false;
  return true;
}

std::string ft_status_text(const std::string& what, unsigned long status) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s failed with FT_STATUS %lu", what.c_str(), status);
  return buf;
}

bool ft_ok(FT_STATUS status, const std::string& what, std::string& error) {
  if (status == FT_OK) return true;
  error = ft_status_text(what, status);
  return false;
}

}  // namespace qarn::timing
