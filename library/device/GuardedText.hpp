// An error text that one thread may write while another reads it (a tag
// stream reader thread and the caller's thread share one handle).
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace qarn::timing {

class GuardedText {
 public:
  GuardedText() = default;
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  GuardedText& operator=(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    return *this;
  }
  GuardedText& operator=(const char* text) { return *this = std::string(text ? text : ""); }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.empty();
  }
  bool contains(const char* needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qarn::timing
