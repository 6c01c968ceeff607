// Shared helpers of the file tests: a private temporary folder per test, raw
// file bytes, and event sets with the gaps that raw64 "ps" unwrapping needs.
#pragma once

#include <qarn_sim/encoders.hpp>

#include "support/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace files_test {

namespace fs = std::filesystem;

inline constexpr int64_t P = static_cast<int64_t>(qarn::sim::kPeriodPs);

// Each test gets its own folder under the system's temporary directory.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qarn_files_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Magic, length word and header text of a stream capture file.
inline std::vector<uint8_t> file_prefix(const char* magic, uint32_t length, const std::string& json) {
  std::vector<uint8_t> out(magic, magic + 8);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Events on four inputs in time order, each input's gaps below `max_gap`,
// starting at `start`.
inline std::vector<qarn::sim::Event> random_events(std::mt19937_64& rng, size_t count, int64_t max_gap,
                                                   int64_t start = 0) {
  std::vector<qarn::sim::Event> out;
  int64_t t[4] = {start, start, start, start};
  for (size_t i = 0; i < count; ++i) {
    const uint8_t ch = static_cast<uint8_t>(rng() % 4);
    t[ch] += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(max_gap));
    out.push_back({ch, t[ch]});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const qarn::sim::Event& a, const qarn::sim::Event& b) { return a.time_ps < b.time_ps; });
  return out;
}

using qarn_test::FileSizeLimit;

// A tag as the comparisons of the file tests see it.
struct Tag {
  uint32_t channel;
  int64_t time_ps;
  bool operator==(const Tag&) const = default;
};

inline void PrintTo(const Tag& t, std::ostream* os) {
  *os << "(" << t.channel << "," << t.time_ps << ")";
}

inline bool have_dev_full() { return fs::exists("/dev/full"); }

}  // namespace files_test
