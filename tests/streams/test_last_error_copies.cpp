// zr_last_error's copies of a handle's text live as long as the handle: a
// program that opens and closes handles for hours, asking for their texts,
// keeps no memory of handles long gone.
#include "c_api/device_handle.hpp"

#include <qarn/qarn_timing.h>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count (their allocator bypasses malloc's books).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes the allocator has handed out and not had back.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Handles made and closed as zr_open and zr_close do, without a port.
void ask_and_close(size_t handles, const std::string& text) {
  std::vector<zr_device*> open;
  for (size_t i = 0; i < handles; ++i) {
    open.push_back(new zr_device);
    open.back()->product_error = text;
    EXPECT_EQ(zr_last_error(open.back()), text);
  }
  for (zr_device* d : open) zr_close(d);
}

TEST(LastErrorCopies, GoWithTheirHandle) {
  const std::string text(200, 'e');
  ask_and_close(64, text);  // the allocator's own first growth
  const size_t before = heap_in_use();
  ask_and_close(4000, text);
  const size_t after = heap_in_use();
  // 4000 copies of 200 bytes would be 800 kB and more.
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes";
}

TEST(LastErrorCopies, EachThreadKeepsItsOwnUntilItAsksAgain) {
  zr_device* d = new zr_device;
  d->product_error = "first";
  const char* mine = zr_last_error(d);
  std::string theirs;
  std::thread([&] {
    d->product_error = "second";
    theirs = zr_last_error(d);
  }).join();
  EXPECT_STREQ(mine, "first") << "another thread's question leaves this thread's copy alone";
  EXPECT_EQ(theirs, "second");
  EXPECT_STREQ(zr_last_error(d), "second");
  zr_close(d);
}

}  // namespace
