// The client layer's tag stream reader, as a program uses it on a stream it
// started itself through the exported functions: tags equal to the ground
// truth, a failing read stored and rethrown by every stop and start, a
// device that only times out, the queue limit and records split across
// reads. The last three feed the reader from a byte source of the test.
#include "tagstream/tagstream_bench.hpp"

#include <qarn/timing/tag_stream_reader.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

using namespace tagstream_test;
using qarn::timing::Error;
using qarn::timing::Format;
using qarn::timing::StreamFileHeader;
using qarn::timing::TagStreamReader;
using qarn::timing::TimeTag;

// Large allocations, counted while a test asks: the reader's buffers are to
// be made before its thread starts, not by the thread.
static std::atomic<bool> count_large_allocations{false};
static std::atomic<int> large_allocations{0};

// Every plain form is replaced, so that what one form makes another frees
// (a sanitizer checks that they match).
void* operator new(std::size_t n) {
  if (n >= (size_t{256} << 10) && count_large_allocations.load(std::memory_order_relaxed)) ++large_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Takes up to `n` tags out under the reader's protocol.
std::vector<TimeTag> take(TagStreamReader& r, size_t n) {
  std::lock_guard<std::mutex> lock(r.mutex);
  const size_t k = std::min(n, r.queue.size());
  std::vector<TimeTag> out(r.queue.begin(), r.queue.begin() + static_cast<std::ptrdiff_t>(k));
  r.queue.erase(r.queue.begin(), r.queue.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

size_t queued(TagStreamReader& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.queue.size();
}

StreamFileHeader raw64_header() {
  StreamFileHeader h;
  h.format = Format::raw64;
  h.raw64_tag_format = "ps";
  return h;
}

class ReaderOnDevice : public OnModule {
 protected:
  void start_packed_stream() {
    uint8_t bits = 0;
    uint16_t quantum = 0;
    ASSERT_EQ(zr_set_packed_delta_config(dev, 16, 8, &bits, &quantum), ZR_OK) << zr_last_error(dev);
    ASSERT_EQ(zr_set_stream_interface(dev, ZR_TRANSPORT_USB, ZR_FORMAT_PACKED_DELTA), ZR_OK) << zr_last_error(dev);
    ASSERT_EQ(zr_start_stream(dev), ZR_OK) << zr_last_error(dev);
  }
};

TEST_F(ReaderOnDevice, DeliversTheGroundTruth) {
  start_packed_stream();
  qarn::timing::Device client(dev, false);
  TagStreamReader reader(&client);
  reader.start(StreamFileHeader{}, 65536, 1u << 20);
  std::vector<TimeTag> tags;
  ASSERT_TRUE(wait_until([&] {
    auto more = take(reader, 1u << 20);
    tags.insert(tags.end(), more.begin(), more.end());
    return tags.size() >= 3000;
  }));
  reader.stop();
  EXPECT_FALSE(reader.running.load());
  EXPECT_EQ(reader.dropped.load(), 0u);
  ASSERT_EQ(zr_stop_stream(dev, 0), ZR_OK);
  expect_truth_run(to_zr(tags), model().take_truth());
}

TEST_F(ReaderOnDevice, FailedReadIsRethrownByEveryStopAndStart) {
  start_packed_stream();
  qarn::timing::Device client(dev, false);
  TagStreamReader reader(&client);
  reader.start(StreamFileHeader{}, 0, 0);
  bench->write_config("ftdi.module.0.fault.read_error = 4\n");  // FT_IO_ERROR
  ASSERT_TRUE(wait_until([&] { return !reader.running.load(); }));
  for (int i = 0; i < 2; ++i) {
    try {
      reader.stop();
      ADD_FAILURE() << "stop " << i << " returned";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, ZR_IO_ERROR);
      EXPECT_EQ(std::string(e.what()).rfind("read_stream_bytes: i/o error (", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(reader.start(StreamFileHeader{}, 0, 0), Error);
  EXPECT_FALSE(reader.running.load());
  bench->write_config({});
  EXPECT_EQ(zr_stop_stream(dev, 0), ZR_OK) << zr_last_error(dev);
}

// The reader's part alone, fed by the test.
// A caller whose instrument streams before the reader's start makes the
// read buffer and decode space first: the thread then makes nothing large,
// so its first read follows its start at once.
TEST(TagStreamReaderLoop, BuffersMadeBeforeTheStartAreTheThreadsOwn) {
  TagStreamReader reader(nullptr);
  std::atomic<int> reads{0};
  reader.byte_source = [&](uint8_t*, size_t, size_t& count, uint32_t, std::string&) {
    count = 0;
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ZR_TIMEOUT;
  };
  reader.reserve_queue(100000);
  reader.reserve_buffers(size_t{1} << 20);
  large_allocations = 0;
  count_large_allocations = true;
  reader.start(raw64_header(), size_t{1} << 20, 100000);
  const bool read = wait_until([&] { return reads.load() >= 2; });
  count_large_allocations = false;
  ASSERT_TRUE(read);
  EXPECT_EQ(large_allocations.load(), 0);
  reader.stop();
}

TEST(TagStreamReaderLoop, DeviceThatOnlyTimesOutKeepsTheReaderRunning) {
  TagStreamReader never_started(nullptr);
  EXPECT_NO_THROW(never_started.stop());
  EXPECT_FALSE(never_started.running.load());

  TagStreamReader reader(nullptr);
  std::atomic<int> reads{0};
  std::atomic<uint32_t> timeout_seen{0};
  reader.byte_source = [&](uint8_t*, size_t, size_t& count, uint32_t timeout_ms, std::string&) {
    count = 0;
    timeout_seen = timeout_ms;
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return ZR_TIMEOUT;
  };
  reader.start(raw64_header(), 0, 0);
  ASSERT_TRUE(wait_until([&] { return reads.load() >= 3; }));
  EXPECT_TRUE(reader.running.load());
  EXPECT_EQ(queued(reader), 0u);
  EXPECT_EQ(timeout_seen.load(), 20u);
  EXPECT_NO_THROW(reader.stop());
  EXPECT_FALSE(reader.running.load());
}

TEST(TagStreamReaderLoop, QueueKeepsTheNewestTagsUpToItsLimit) {
  std::vector<qarn::sim::Event> events;
  for (int i = 0; i < 1500; ++i) events.push_back({static_cast<uint8_t>(i % 4), 1000 + 10000 * int64_t{i}});
  const std::vector<uint8_t> bytes = qarn::sim::encode_raw64_ps(events);
  TagStreamReader reader(nullptr);
  std::atomic<bool> served{false};
  size_t asked = 0;
  reader.byte_source = [&](uint8_t* buffer, size_t capacity, size_t& count, uint32_t, std::string&) {
    asked = capacity;
    count = 0;
    if (served.exchange(true) || capacity < bytes.size()) return ZR_TIMEOUT;
    std::copy(bytes.begin(), bytes.end(), buffer);
    count = bytes.size();
    return ZR_OK;
  };
  reader.start(raw64_header(), 1u << 16, 1000);  // the limit is at least 1024
  ASSERT_TRUE(wait_until([&] { return reader.dropped.load() > 0; }));
  EXPECT_EQ(reader.dropped.load(), 476u);
  // The queue never held more than its limit: no storage beyond what start
  // made for it (a block more where the run starts inside one).
  EXPECT_LE(reader.queue.get_allocator().pool->made() * 512, 1024 * sizeof(TimeTag) + 512);
  const auto kept = take(reader, 5000);
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_EQ(kept.front().time_ps, events[476].time_ps);
  EXPECT_EQ(kept.back().time_ps, events.back().time_ps);
  reader.stop();
  EXPECT_EQ(asked, 1u << 16);
}

// Reads of a few bytes split records; a read of hundreds of kilobytes is
// decoded a slice at a time, whose bounds split records too.
TEST(TagStreamReaderLoop, RecordsSplitAcrossReadsAndDecodeSlicesAreCompleted) {
  std::mt19937_64 rng(5);
  std::vector<qarn::sim::Event> events;
  int64_t t = 0;
  for (int i = 0; i < 100000; ++i) {
    t += 1 + static_cast<int64_t>(rng() % 20000);
    events.push_back({static_cast<uint8_t>(rng() % 4), t});
  }
  const std::vector<uint8_t> bytes = qarn::sim::encode_packed_delta(events);
  ASSERT_GT(bytes.size(), 3 * TagStreamReader::kDecodeSliceBytes);
  const struct {
    const char* what;
    size_t read_bytes;  // asked of the reader
    size_t most;        // the source's reads return 1 to `most` bytes
  } cases[] = {
      {"reads of 1 to 37 bytes", 0, 37},
      {"the whole stream in one read", 1u << 20, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TagStreamReader reader(nullptr);
    size_t pos = 0;
    reader.byte_source = [&](uint8_t* buffer, size_t capacity, size_t& count, uint32_t, std::string&) {
      const size_t most = c.most < (1u << 20) ? 1 + rng() % c.most : c.most;
      count = std::min({capacity, bytes.size() - pos, most});
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                bytes.begin() + static_cast<std::ptrdiff_t>(pos + count), buffer);
      pos += count;
      return count ? ZR_OK : ZR_TIMEOUT;
    };
    reader.start(StreamFileHeader{}, c.read_bytes, 1u << 20);
    std::vector<TimeTag> got;
    ASSERT_TRUE(wait_until([&] {
      auto more = take(reader, 200000);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= events.size();
    }));
    reader.stop();
    EXPECT_EQ(reader.dropped.load(), 0u);
    ASSERT_EQ(got.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      ASSERT_EQ(got[i].channel, events[i].channel) << i;
      ASSERT_EQ(got[i].time_ps, events[i].time_ps / 8 * 8) << i;
    }
  }
}

TEST(TagStreamReaderLoop, RestartJoinsTheRunningThread) {
  TagStreamReader reader(nullptr);
  std::atomic<int> live{0};
  std::atomic<int> most{0};
  std::atomic<int> reads{0};
  reader.byte_source = [&](uint8_t*, size_t, size_t& count, uint32_t, std::string&) {
    const int now = ++live;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --live;
    ++reads;
    count = 0;
    return ZR_TIMEOUT;
  };
  for (int run = 1; run <= 3; ++run) {
    reader.start(raw64_header(), 0, 0);
    ASSERT_TRUE(wait_until([&] { return reads.load() >= 3 * run; }));
    ASSERT_TRUE(reader.running.load());
  }
  reader.stop();
  EXPECT_EQ(most.load(), 1) << "two reader threads ran at once";
}

}  // namespace

// The queue's blocks come back for the next tags instead of going to the
// allocator, up to the pool's keep; a queue moved from still frees into a
// pool.
TEST(TagStreamReaderQueue, BlocksTakenOutAreReusedUpToThePoolsKeep) {
  using Queue = decltype(TagStreamReader::queue);
  using Pool = qarn::timing::detail::QueueBlockPool;
  Queue queue;
  const auto fill = [&queue](size_t n) {
    for (size_t i = 0; i < n; ++i) queue.push_back(TimeTag{static_cast<uint8_t>(i % 4), static_cast<int64_t>(i)});
  };
  Pool& pool = *queue.get_allocator().pool;

  fill(100000);
  const size_t made = pool.made();
  EXPECT_GT(made, 100000u / 64);
  for (int round = 0; round < 5; ++round) {
    queue.erase(queue.begin(), queue.end());
    fill(100000);
  }
  EXPECT_LE(pool.made(), made + 2);  // a block or two where the run starts apart
  EXPECT_EQ(queue.back().time_ps, 99999);

  // A backlog beyond the keep (blocks hold at most 64 tags): only the keep
  // stays with the pool.
  fill(Pool::kKeep * 64 + 1000);
  queue.clear();
  EXPECT_EQ(pool.kept(), Pool::kKeep);

  fill(1000);
  Queue moved(std::move(queue));
  queue.clear();
  fill(1000);
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_EQ(queue.size(), 1000u);
}

// Storage reserved for a backlog is made at once: filling the queue to it
// makes no block, a second reserve of the same size none either, and a
// reserve beyond the keep stops at the keep.
TEST(TagStreamReaderQueue, ReservedStorageHoldsABacklogWithoutNewBlocks) {
  using Queue = decltype(TagStreamReader::queue);
  using Pool = qarn::timing::detail::QueueBlockPool;
  Queue queue;
  Pool& pool = *queue.get_allocator().pool;
  const size_t backlog = 200000;
  pool.reserve(backlog * sizeof(TimeTag));
  const size_t made = pool.made();
  EXPECT_GE(made * 512, backlog * sizeof(TimeTag));
  for (size_t i = 0; i < backlog; ++i) queue.push_back(TimeTag{0, static_cast<int64_t>(i)});
  EXPECT_LE(pool.made(), made + 1);  // the run may start inside a block
  pool.reserve(backlog * sizeof(TimeTag));
  EXPECT_LE(pool.made(), made + 1);

  Queue big;
  Pool& big_pool = *big.get_allocator().pool;
  big_pool.reserve(SIZE_MAX / 2);
  EXPECT_EQ(big_pool.made(), Pool::kKeep);
}

// A reader's start makes the storage for its whole queue up front, so a
// backlog up to the limit takes no new block while the stream runs.
TEST(TagStreamReaderQueue, StartReservesTheQueuesLimit) {
  TagStreamReader reader(nullptr);
  reader.byte_source = [](uint8_t*, size_t, size_t& count, uint32_t, std::string&) {
    count = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ZR_TIMEOUT;
  };
  reader.start(raw64_header(), 0, 100000);
  auto& pool = *reader.queue.get_allocator().pool;
  EXPECT_GE(pool.made() * 512, size_t{100000} * sizeof(TimeTag));
  reader.stop();
}
