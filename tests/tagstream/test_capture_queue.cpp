// The capture queue and its writer thread: order and completeness under a
// stalled disk, back-pressure at the queue limit, a disk that fails while
// the reading thread waits for room, and a final flush that fails. A named
// pipe stands in for a disk the test can stall and release.
#include <qarn/timing/capture_queue.hpp>

#include "files/file_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <random>
#include <thread>

using qarn::timing::CaptureQueue;
using qarn::timing::Error;
using qarn::timing::StreamFileHeader;
using qarn::timing::StreamFileWriter;

namespace {

using Bytes = std::vector<uint8_t>;

// Above the writer's 1 MiB buffer and the pipe's capacity: every chunk goes
// straight to the pipe and the writer blocks on it until the test reads.
constexpr size_t kBigChunk = (1u << 20) + 4096;

Bytes random_chunk(std::mt19937_64& rng, size_t size) {
  Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

class CaptureQueueTest : public files_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, not a signal
  }
  void TearDown() override {
    if (read_fd_ >= 0) ::close(read_fd_);
    TempDirTest::TearDown();
  }

  // Opens the writer on a named pipe whose read end the test holds.
  void open_on_pipe(StreamFileWriter& file) {
    const std::string fifo = path("disk.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    read_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(read_fd_, 0);
    file.open(fifo, StreamFileHeader{});
    head_bytes_ = file.file_bytes;
  }

  // Reads everything the pipe delivers until the writer closes it.
  Bytes drain_until_closed() {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      pollfd p{read_fd_, POLLIN, 0};
      ::poll(&p, 1, 1000);
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
      if (n == 0) return out;  // writer closed its end
    }
  }

  int read_fd_ = -1;
  uint64_t head_bytes_ = 0;
};

TEST_F(CaptureQueueTest, StalledDiskHoldsBackTheReaderAndLosesNothing) {
  StreamFileWriter file;
  open_on_pipe(file);
  uint64_t payload = 0;
  CaptureQueue queue(kBigChunk, 2);
  queue.start_writer(file, payload);

  std::mt19937_64 rng(11);
  std::vector<Bytes> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(random_chunk(rng, kBigChunk - static_cast<size_t>(i) * 1000));

  // The writer takes the first chunk and blocks on the stalled disk.
  queue.enqueue_chunk(chunks[0]);
  while (queue.filled_count() != 0) std::this_thread::yield();
  queue.enqueue_chunk(chunks[1]);
  queue.enqueue_chunk(chunks[2]);
  EXPECT_EQ(queue.filled_count(), 2u);

  // A third waiting chunk has no room until the writer takes one.
  std::promise<void> handed_over;
  std::future<void> handed = handed_over.get_future();
  std::thread reader([&] {
    queue.enqueue_chunk(chunks[3]);
    handed_over.set_value();
    queue.enqueue_chunk(chunks[4]);
  });
  // The disk stays stalled for 200 ms: the hand-over must not complete.
  EXPECT_EQ(handed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(queue.filled_count(), 2u);

  // The disk comes back: everything is written, in order, even what still
  // waits when the queue is stopped.
  Bytes got;
  std::thread disk([&] { got = drain_until_closed(); });
  reader.join();
  EXPECT_EQ(handed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  queue.stop_and_join();
  disk.join();
  EXPECT_NO_THROW(queue.rethrow_writer_error());

  Bytes want;
  for (const auto& c : chunks) want.insert(want.end(), c.begin(), c.end());
  ASSERT_EQ(got.size(), head_bytes_ + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + static_cast<std::ptrdiff_t>(head_bytes_)));
  EXPECT_EQ(payload, want.size());
}

TEST_F(CaptureQueueTest, WrittenChunksComeBackForReuse) {
  const std::string target = path("out.qntime");
  StreamFileWriter file;
  file.open(target, StreamFileHeader{});
  uint64_t payload = 0;
  CaptureQueue queue(4096, 4);
  queue.start_writer(file, payload);

  CaptureQueue::Chunk first = queue.take_free_chunk();
  ASSERT_EQ(first.size(), 4096u);
  first.assign(100, 0xAB);  // a short read: the chunk shrinks to what arrived
  const uint8_t* storage = first.data();
  queue.enqueue_chunk(std::move(first));
  // Until the writer hands it back, fresh chunks are allocated.
  CaptureQueue::Chunk again;
  for (;;) {
    again = queue.take_free_chunk();
    if (again.data() == storage) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(again.size(), 4096u);
  EXPECT_EQ(again[99], 0xAB);
  EXPECT_EQ(again[100], 0) << "grown bytes are zero";
  queue.stop_and_join();
  EXPECT_NO_THROW(queue.rethrow_writer_error());
  EXPECT_EQ(payload, 100u);
  EXPECT_EQ(std::filesystem::file_size(target), file.file_bytes);
}

TEST_F(CaptureQueueTest, DiskFailingWhileTheReaderWaitsWakesIt) {
  StreamFileWriter file;
  open_on_pipe(file);
  uint64_t payload = 0;
  CaptureQueue queue(kBigChunk, 2);
  queue.start_writer(file, payload);
  std::mt19937_64 rng(12);
  const Bytes chunk = random_chunk(rng, kBigChunk);
  queue.enqueue_chunk(chunk);
  while (queue.filled_count() != 0) std::this_thread::yield();
  queue.enqueue_chunk(chunk);
  queue.enqueue_chunk(chunk);

  std::promise<int32_t> status;
  std::string text;
  std::thread reader([&] {
    try {
      queue.enqueue_chunk(chunk);  // waits for room
      status.set_value(0);
    } catch (const Error& e) {
      text = e.what();
      status.set_value(e.status);
    }
  });
  // The disk goes away under the blocked writer.
  ::close(read_fd_);
  read_fd_ = -1;
  EXPECT_EQ(status.get_future().get(), ZR_IO_ERROR);
  reader.join();
  // The writer's text first, then the cause and the file.
  EXPECT_EQ(text.rfind("StreamFileWriter: payload write failed: ", 0), 0u) << text;

  // The error stays stored: the next hand-over and the final stop report it.
  try {
    queue.enqueue_chunk(chunk);
    ADD_FAILURE() << "hand-over after a writer failure succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
  }
  queue.stop_and_join();
  EXPECT_THROW(queue.rethrow_writer_error(), Error);
}

TEST_F(CaptureQueueTest, StoppedQueueRefusesChunks) {
  StreamFileWriter file;
  file.open(path("out.qntime"), StreamFileHeader{});
  uint64_t payload = 0;
  CaptureQueue queue(4096, 2);
  queue.start_writer(file, payload);
  queue.stop_and_join();
  try {
    queue.enqueue_chunk(CaptureQueue::Chunk(10));
    ADD_FAILURE() << "a stopped queue took a chunk";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_STREQ(e.what(), "capture writer stopped");
  }
  EXPECT_NO_THROW(queue.rethrow_writer_error());
}

// Short reads (under 1 KiB) would wait in the writer's buffer; the disk
// refuses part of them: the capture fails, and only bytes on disk count.
TEST_F(CaptureQueueTest, RefusedBytesFailAndCountOnlyWhatReachedTheDisk) {
  const std::string target = path("out.qntime");
  StreamFileWriter file;
  file.open(target, StreamFileHeader{});
  const uint64_t head = file.file_bytes;
  uint64_t payload = 0;
  {
    files_test::FileSizeLimit limit(head + 1500);
    CaptureQueue queue(4096, 8);
    queue.start_writer(file, payload);
    for (int i = 0; i < 3; ++i) {
      try {
        queue.enqueue_chunk(CaptureQueue::Chunk(1000, static_cast<uint8_t>(i)));
      } catch (const Error&) {
        // the writer failed already: the hand-over reports it
      }
    }
    queue.stop_and_join();
    try {
      queue.rethrow_writer_error();
      ADD_FAILURE() << "a truncated file was reported as written";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, ZR_IO_ERROR);
      EXPECT_STREQ(e.what(), "StreamFileWriter: payload write failed");
    }
  }
  EXPECT_EQ(std::filesystem::file_size(target), head + 1500);
  EXPECT_EQ(payload, 1500u);
}

TEST_F(CaptureQueueTest, DeviceFullAtCloseIsAnError) {
  if (!files_test::have_dev_full()) GTEST_SKIP() << "no /dev/full";
  StreamFileWriter file;
  file.open("/dev/full", StreamFileHeader{});
  uint64_t payload = 0;
  CaptureQueue queue(4096, 2);
  queue.start_writer(file, payload);
  queue.enqueue_chunk(CaptureQueue::Chunk(100, 1));
  queue.stop_and_join();
  EXPECT_THROW(queue.rethrow_writer_error(), Error);
}

}  // namespace
