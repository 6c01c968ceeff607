// Shared by the file reader fuzz targets: each input becomes the content of a
// file in a private folder (under QARN_FUZZ_SCRATCH, else on /dev/shm when
// there is one), which the readers then open like any capture or tag file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string& input_path() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    // run_fuzz.sh names a scratch folder that it removes afterwards, also
    // when a crash skips this process's own clean-up.
    const char* scratch = std::getenv("QARN_FUZZ_SCRATCH");
    const fs::path base = scratch && *scratch ? fs::path(scratch)
                          : fs::exists("/dev/shm")   ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
    std::string pattern = (base / "qarn_fuzz_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    static const std::string dir = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return (fs::path(pattern) / "input.qntime").string();
  }();
  return path;
}

inline const std::string& write_input(const uint8_t* data, size_t size) {
  const std::string& path = input_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return path;
}

// A little-endian number from the input's last bytes, for call arguments
// that the mutator can steer. 0 for short inputs.
inline uint64_t tail_u64(const uint8_t* data, size_t size, size_t skip) {
  if (size < skip + 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{data[size - skip - 8 + i]} << (8 * i);
  return v;
}

}  // namespace fuzz
