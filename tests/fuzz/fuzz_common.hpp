// Shared by the fuzz targets: a private scratch folder (under
// QARN_FUZZ_SCRATCH, else on /dev/shm when there is one) into which inputs
// are written as files for the readers to open, and a reader of the option
// bytes that lead an input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// The process's own folder, made on first use and removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    // run_fuzz.sh names a scratch folder that it removes afterwards, also
    // when a crash skips this process's own clean-up.
    const char* scratch = std::getenv("QARN_FUZZ_SCRATCH");
    const fs::path base = scratch && *scratch ? fs::path(scratch)
                          : fs::exists("/dev/shm")   ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
    std::string pattern = (base / "qarn_fuzz_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

inline std::string scratch_path(const char* name) { return (std::filesystem::path(scratch_dir()) / name).string(); }

inline const std::string& input_path() {
  static const std::string path = scratch_path("input.qntime");
  return path;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

inline const std::string& write_input(const uint8_t* data, size_t size) {
  const std::string& path = input_path();
  write_file(path, data, size);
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

// Takes option bytes from the front of an input; past its end every read
// gives zeros, so a short input still makes a complete set of options.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  // Up to `n` bytes; fewer at the end.
  size_t take(size_t n, const uint8_t*& out) {
    out = data_ + pos_;
    const size_t k = n < size_ - pos_ ? n : size_ - pos_;
    pos_ += k;
    return k;
  }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
