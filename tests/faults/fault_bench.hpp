// The bench of the fault table: one simulated instrument in this process,
// served over a local socket to the stand-in FTDI run-time library beside
// the test program (module QT000001), with its ground truth recorded, so
// that a test switches the instrument's faults, unplugs its module through
// the stand-in's configuration file and compares decoded tags with what
// the instrument sent. HOME and TMPDIR point into a folder of the
// program's own.
#pragma once

#include "instrument_socket_server.hpp"
#include "support/standin_config.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace faults_test {

using qarn::sim::Instrument;
using qarn::sim::TruthTag;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kPort = "ftdi://QT000001";
inline constexpr int64_t kP = static_cast<int64_t>(qarn::sim::kPeriodPs);

class Bench : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = make_private_home("qarn-faults");
    ASSERT_FALSE(dir.empty());
    qarn::sim::InstrumentConfig config;
    config.serial = "QT000001";
    config.truth_capacity = 1u << 21;
    config.transcript_capacity = 4096;
    // Every input re-syncs often, so a stream decodes soon after its start
    // and again soon after bytes were lost.
    config.packed_sync_events = 50;
    instrument = std::make_unique<Instrument>(config);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, dir + "/instrument.sock");
    plug();
    ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);
  }
  void TearDown() override {
    server.reset();
    instrument.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // The stand-in re-reads its file at its next call: an unplugged module is
  // no longer listed and its open handles fail for good.
  void unplug() { write_standin_config(dir, 1, {dir + "/instrument.sock"}, "ftdi.module.0.fault.unplugged = 1\n"); }
  void plug() { write_standin_config(dir, 1, {dir + "/instrument.sock"}, {}); }
  // The module is pulled during a transfer: the read that takes the bytes
  // read from it (from the stand-in's next call on) to `bytes` or past
  // returns what it read, and then the module is gone as with unplug().
  void unplug_during_read(uint64_t bytes) {
    write_standin_config(dir, 1, {dir + "/instrument.sock"},
                         "ftdi.module.0.fault.unplug_after_read = " + std::to_string(bytes) + "\n");
  }

  std::string dir;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
};

inline Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

inline Instrument& model() { return *bench->instrument; }

// Waits until `done` holds, checking every millisecond, for at most
// `limit_ms` or until `quit` is set.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 5000,
                       const std::atomic<bool>* quit = nullptr) {
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (Clock::now() >= end || (quit && quit->load())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process: the library's own (a tag stream reader, a
// capture writer), the test's, and the simulator's (the socket server and
// one thread per connection of the stand-in).
inline size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The thread count once it has settled at `limit` or below, or after 2 s. A
// thread that has just been joined can still be listed in /proc/self/task
// for a moment (the kernel wakes the joiner before it removes the task),
// so one reading right after a call returns may count one thread too many;
// a thread really left running is still there when the wait ends.
inline size_t settled_thread_count(size_t limit) {
  size_t n = thread_count();
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (n > limit && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

// Runs `action` from a thread of its own once `ready` holds (checked every
// millisecond for up to 20 s): a fault that strikes while a blocking call
// of the library is under way. Joined when it goes out of scope.
class WhenReady {
 public:
  WhenReady(std::function<bool()> ready, std::function<void()> action)
      : thread_([this, ready = std::move(ready), action = std::move(action)] {
          if (wait_until(ready, 20000, &quit_)) {
            action();
            fired_ = true;
          }
        }) {}
  ~WhenReady() { finish(); }
  WhenReady(const WhenReady&) = delete;
  WhenReady& operator=(const WhenReady&) = delete;

  // Stops waiting (an action under way completes) and joins; true when the
  // action ran.
  bool finish() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    return fired_.load();
  }

 private:
  std::atomic<bool> quit_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A call that hangs would hold the whole run until the test driver's own
// time-out, without a word on where: a cell still running long after its
// deadline ends the run, naming the cell. One thread for the whole run.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(const std::string& cell, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    cell_ = cell;
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    wake_.notify_all();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    cell_.clear();
    wake_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (cell_.empty()) {
        wake_.wait(lock);
      } else if (Clock::now() >= deadline_) {
        std::fprintf(stderr, "%s: still running long after its deadline (a hang); ending the run\n", cell_.c_str());
        std::abort();
      } else {
        wake_.wait_until(lock, deadline_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string cell_;
  Clock::time_point deadline_{};
  bool quit_ = false;
  std::thread thread_;
};

// Stream bytes the host has read from the FIFO so far (bytes only queued
// for the host die with a module that vanishes).
inline uint64_t fifo_bytes_read() { return model().stats().host_bytes_read[1]; }

// Decoded tags against the instrument's ground truth: the stream's first
// bytes are lost while the host opens the FIFO, and each input decodes from
// its next sync group on; from there no tag of any input may be missing,
// and the order is the stream's. Times may sit a whole number of time-stamp
// periods off the truth. Returns what is wrong, or "" when nothing is.
inline std::string truth_run_mismatch(const std::vector<zr_tag>& tags, const std::vector<TruthTag>& truth) {
  std::array<std::vector<size_t>, 4> of_input;  // truth indexes per input
  for (size_t k = 0; k < truth.size(); ++k) of_input[truth[k].channel & 3u].push_back(k);
  std::array<size_t, 4> next{};
  std::array<bool, 4> started{};
  int64_t shift = 0;
  bool have_shift = false;
  size_t last_index = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const unsigned c = tags[i].channel;
    if (c >= 4) return "tag " + std::to_string(i) + " has input " + std::to_string(c);
    const auto& list = of_input[c];
    if (!started[c]) {
      size_t j = 0;
      for (; j < list.size(); ++j) {
        const int64_t d = tags[i].time_ps - truth[list[j]].time_ps;
        if (d % kP == 0 && (!have_shift || d == shift)) break;
      }
      if (j == list.size()) return "tag " + std::to_string(i) + " of input " + std::to_string(c) + " was never sent";
      if (!have_shift) shift = tags[i].time_ps - truth[list[j]].time_ps;
      have_shift = true;
      started[c] = true;
      next[c] = j;
    }
    if (next[c] >= list.size()) return "tag " + std::to_string(i) + " lies beyond the truth";
    const size_t k = list[next[c]++];
    if (tags[i].time_ps - shift != truth[k].time_ps) {
      return "tag " + std::to_string(i) + " of input " + std::to_string(c) +
             " is not the next one sent (a tag was lost)";
    }
    if (i > 0 && k < last_index) return "tag " + std::to_string(i) + " is out of stream order";
    last_index = k;
  }
  return {};
}

// How many of the decoded tags are tags the instrument sent (input and time
// within the time-stamp period), in any order.
inline size_t tags_in_truth(const std::vector<zr_tag>& tags, const std::vector<TruthTag>& truth) {
  std::unordered_set<uint64_t> sent;
  auto key = [](unsigned channel, int64_t time_ps) {
    return (uint64_t{channel & 3u} << 62) | static_cast<uint64_t>(((time_ps % kP) + kP) % kP);
  };
  for (const TruthTag& t : truth) sent.insert(key(t.channel, t.time_ps));
  size_t n = 0;
  for (const zr_tag& t : tags) n += sent.count(key(t.channel, t.time_ps));
  return n;
}

// Payload bytes of a stream capture file: its size less the header.
inline int64_t payload_on_disk(const std::string& path) {
  zr_stream_file_reader* reader = nullptr;
  if (zr_stream_file_reader_open(&reader, path.c_str()) != ZR_OK) return -1;
  zr_stream_file_info info{};
  zr_stream_file_reader_info(reader, &info);
  zr_stream_file_reader_free(reader);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size) - static_cast<int64_t>(info.payload_offset);
}

}  // namespace faults_test
