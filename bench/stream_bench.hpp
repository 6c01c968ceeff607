// Harness of the end-to-end stream benchmarks (bench_tagstream,
// bench_capture): simulated instruments of this process behind the stand-in
// FTDI run-time library beside the program, their clocks paced by the wall
// clock, and the check of what the host received against the instruments'
// record of what they sent over the whole run (stream_check.hpp): the
// instrument counts every tag of its stream per input and stretch, and
// where its ground truth is kept, the pacer tallies it for the checksums.
#pragma once

#include "instrument_socket_server.hpp"
#include "stream_check.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/instrument.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stream_bench {

using Clock = std::chrono::steady_clock;

// The process's temporary folder (HOME and TMPDIR point there) and the
// stand-in's module list: module i serves the instrument on socket(i).
class Modules {
 public:
  Modules(const std::string& stem, size_t count) {
    std::string name = "/tmp/" + stem + "-XXXXXX";
    if (!mkdtemp(name.data())) std::abort();
    dir = name;
    std::ofstream f(dir + "/sim.conf");
    f << "ftdi.runtime_dir = " << dir << "/run\n"
      << "ftdi.modules = " << count << "\n";
    for (size_t i = 0; i < count; ++i) f << "ftdi.module." << i << ".socket = " << socket(i) << "\n";
    f.close();
    setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
  }
  ~Modules() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  std::string socket(size_t i) const { return dir + "/module" + std::to_string(i) + ".sock"; }
  std::string port(size_t i) const {
    char text[32];
    std::snprintf(text, sizeof text, "ftdi://QT%06zu", i + 1);
    return text;
  }

  std::string dir;
};

// Model seconds per wall second the simulated instrument must keep to for
// a run to hold: below it the instrument, not the host, set the pace, and
// the load was not offered in full.
constexpr double kMinModelRealtime = 0.99;

// The instrument of one run and its socket. Its clock is moved by a pacer
// thread in steps of the wall time that passed, at most 1 ms a step, so the
// model's work is done there and not in the thread that serves the host's
// reads, and a model that cannot keep up with the wall clock slows the
// stream down (it shows as a lower rate) instead of holding the instrument
// for long stretches. The pacer tallies the ground truth after each step.
class Simulated {
 public:
  Simulated(const qarn::sim::InstrumentConfig& config, const std::string& socket) : keeps_truth_(config.truth_capacity > 0) {
    instrument = std::make_unique<qarn::sim::Instrument>(config);
    instrument->count_stream_tags(kStretchBits);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, socket);
    pacer_ = std::thread([this] { pace(); });
  }
  ~Simulated() {
    stop();
    server.reset();
    instrument.reset();
  }
  Simulated(const Simulated&) = delete;
  Simulated& operator=(const Simulated&) = delete;

  // Stops the clock; the truth's tally is complete from then on.
  void stop() {
    quit_ = true;
    if (pacer_.joinable()) pacer_.join();
  }
  const StreamTally& truth() const { return truth_; }

  // The instrument's record of the run with the cut `to_ps` (model time):
  // its counts, and the truth's tally when it was kept (after stop(); while
  // the clock runs, only for axis_shift and delivered_through).
  SentRecord record(int64_t to_ps, bool with_truth = true) {
    qarn::sim::StreamTagCounts counted = instrument->stream_tag_counts();
    SentRecord r;
    r.counts = std::move(counted.cells);
    r.truth = keeps_truth_ && with_truth ? &truth_ : nullptr;
    r.from_ps = counted.host_from_ps;
    r.to_ps = to_ps;
    return r;
  }
  double model_s() const { return static_cast<double>(model_ps.load()) / 0.9999e12; }

  std::unique_ptr<qarn::sim::Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
  std::atomic<int64_t> model_ps{0};  // model time the pacer moved

 private:
  void pace() {
    constexpr int64_t kMaxStepPs = 999900000;  // 1 ms of wall time
    std::vector<qarn::sim::TruthTag> taken;
    auto last = Clock::now();
    int64_t owed = 0;  // wall time the model has still to catch up with
    while (!quit_.load()) {
      const auto now = Clock::now();
      owed += static_cast<int64_t>(std::chrono::duration<double, std::nano>(now - last).count() * 999.9);
      last = now;
      // A late wake-up (a busy machine) is made up in 1 ms steps, but a
      // model that cannot keep up drops what is more than 50 ms behind.
      owed = std::min(owed, 50 * kMaxStepPs);
      const int64_t step = std::min(owed, kMaxStepPs);
      owed -= step;
      instrument->advance_clock(step);
      model_ps += step;
      instrument->take_truth(taken);
      for (const auto& t : taken) truth_.add(t.channel, t.time_ps, t.stream_byte);
      if (owed < kMaxStepPs) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    instrument->take_truth(taken);
    for (const auto& t : taken) truth_.add(t.channel, t.time_ps, t.stream_byte);
  }

  bool keeps_truth_;
  StreamTally truth_;  // written by the pacer only; read after stop()
  std::atomic<bool> quit_{false};
  std::thread pacer_;
};

// Follows a growing stream capture file (or a named pipe) on a thread of
// its own: header, then payload decoded and tallied. `pause` (may be empty)
// runs before each read, e.g. to stall as a slow disk would; `on_payload`
// (may be empty) runs after each read that brought payload.
class FileFollower {
 public:
  FileFollower(std::string path, std::function<void()> pause = {}, std::function<void()> on_payload = {})
      : path_(std::move(path)), pause_(std::move(pause)), on_payload_(std::move(on_payload)) {
    thread_ = std::thread([this] { follow(); });
  }
  ~FileFollower() { finish(); }
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The capture returned: read to the end, then stop.
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Where each input's tags in the file begin and end so far, for other
  // threads while it follows.
  std::array<InputEnds, 4> ends() const {
    std::array<InputEnds, 4> out;
    for (size_t c = 0; c < 4; ++c) out[c] = {counts_[c].load(), firsts_[c].load(), lasts_[c].load()};
    return out;
  }

  StreamTally tally;
  uint64_t payload = 0;
  bool ok = true;

 private:
  void follow() {
    int fd = -1;
    while ((fd = ::open(path_.c_str(), O_RDONLY)) < 0) {  // the capture creates the file
      if (done_.load()) {
        ok = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> head;
    std::unique_ptr<qarn::timing::StreamDecoder> decoder;
    std::vector<uint8_t> buf(1u << 20);
    for (;;) {
      if (pause_) pause_();
      const bool finishing = done_.load();
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {
        if (finishing) break;  // all written before the capture returned is read
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const uint8_t* p = buf.data();
      size_t left = static_cast<size_t>(n);
      if (!decoder) {
        // The magic, the header's length and the header come first.
        head.insert(head.end(), p, p + left);
        uint32_t length = 0;
        if (head.size() >= 12) std::memcpy(&length, head.data() + 8, 4);
        if (head.size() < 12 || head.size() < 12 + size_t{length}) continue;
        decoder = std::make_unique<qarn::timing::StreamDecoder>(qarn::timing::detail::stream_header_from_json(
            std::string_view(reinterpret_cast<const char*>(head.data()) + 12, length)));
        p = head.data() + 12 + length;
        left = head.size() - 12 - length;
      }
      payload += left;
      if (on_payload_) on_payload_();
      for (const qarn::timing::TimeTag& t : decoder->feed(p, left)) tally.add(t.channel, t.time_ps);
      for (size_t c = 0; c < 4; ++c) {
        firsts_[c] = tally.input(c).first;
        lasts_[c] = tally.input(c).last;
        counts_[c] = tally.input(c).count;
      }
      head.clear();
    }
    ::close(fd);
  }

  std::string path_;
  std::function<void()> pause_;
  std::function<void()> on_payload_;
  std::atomic<bool> done_{false};
  std::array<std::atomic<uint64_t>, 4> counts_{};
  std::array<std::atomic<int64_t>, 4> firsts_{}, lasts_{};
  std::thread thread_;
};

inline std::set<int> thread_ids() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// CPU seconds a thread of this process has used.
inline double thread_cpu_s(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    const size_t end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line (11 and 12 here).
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace stream_bench
