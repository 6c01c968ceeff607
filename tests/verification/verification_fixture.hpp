// Shared helpers of the verification tests: a private folder per test that
// is also the current folder and HOME, argument vectors, and file access.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace verification_test {

namespace fs = std::filesystem;

// Each test runs in its own folder: the current folder is <dir>/work and
// HOME is <dir>/home; both are restored afterwards.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qarn_verify_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::create_directories(work());
    fs::create_directories(dir_ / "home");
    fs::current_path(work());
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path work() const { return dir_ / "work"; }

  fs::path dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

// A mutable argument vector with a null after the last argument.
class Args {
 public:
  Args(std::initializer_list<std::string> args) : store_(args) { rebuild(); }
  explicit Args(std::vector<std::string> args) : store_(std::move(args)) { rebuild(); }
  Args(const Args& other) : store_(other.store_) { rebuild(); }
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  void rebuild() {
    ptrs_.clear();
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Entries directly inside `folder`, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace verification_test
