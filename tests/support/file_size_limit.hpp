// Lowers the process's file size limit (RLIMIT_FSIZE) for one scope, so that
// a test can make writes fail as on a full device. Writes past the limit fail
// with EFBIG instead of raising SIGXFSZ. The limit is process-wide: every
// thread's writes meet it.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace qarn_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace qarn_test
