// Harness of the end-to-end stream benchmarks (bench_tagstream,
// bench_capture): simulated instruments of this process behind the stand-in
// FTDI run-time library beside the program, their clocks paced by the wall
// clock, and a check of what the host received against the instruments'
// ground truth that costs far less than the stream.
//
// The check tallies, per input and per stretch of 2^30 ps (about 1.07 ms),
// the number of tags and a checksum of their times, once for the ground
// truth (on the pacer thread, as the model makes it) and once for what was
// delivered (on the thread that receives it): a few nanoseconds a tag and
// no list of tags held, so a busy machine slows neither side down into
// giving up. The tallies are compared when the run is over. A tag missing,
// added, or carrying another time changes its stretch's count or checksum;
// a tag out of order on its input is counted apart.
#pragma once

#include "instrument_socket_server.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/instrument.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The instrument's time-stamp period: decoded times may sit a whole number
// of these off the ground truth (a host joins a running clock).
constexpr int64_t kP = 3333ll << 32;
constexpr int kStretchBits = 30;
// kP is a whole number of stretches, so a time's place inside its stretch
// does not depend on that offset.
static_assert(kP % (int64_t{1} << kStretchBits) == 0);
constexpr int64_t kStretchesPerP = kP >> kStretchBits;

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

// Per input and stretch: tags and the sum of a mix of each time's place in
// its stretch.
class StreamTally {
 public:
  void add(uint32_t channel, int64_t time_ps) {
    if (channel > 3) {
      ++foreign;
      return;
    }
    Input& in = inputs_[channel];
    if (in.count == 0) {
      in.first = time_ps;
    } else if (time_ps <= in.last) {
      ++out_of_order;
    }
    in.last = time_ps;
    ++in.count;
    const int64_t stretch = time_ps >> kStretchBits;  // floor, negative times included
    if (!in.cell || stretch != in.stretch) {
      in.cell = &in.cells[stretch];
      in.stretch = stretch;
    }
    ++in.cell->count;
    in.cell->sum += mix(static_cast<uint64_t>(time_ps) & ((uint64_t{1} << kStretchBits) - 1));
  }

  struct Cell {
    uint64_t count = 0;
    uint64_t sum = 0;
  };
  struct Input {
    uint64_t count = 0;
    int64_t first = 0, last = 0;
    std::map<int64_t, Cell> cells;
    Cell* cell = nullptr;  // of `stretch`
    int64_t stretch = 0;
  };
  const Input& input(size_t c) const { return inputs_[c]; }
  uint64_t tags() const {
    return inputs_[0].count + inputs_[1].count + inputs_[2].count + inputs_[3].count;
  }

  uint64_t out_of_order = 0;
  uint64_t foreign = 0;  // inputs above 3

 private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb53fca80ec4full;
    return x ^ (x >> 33);
  }

  Input inputs_[4];
};

// What the delivered tags hold against the ground truth. Each input decodes
// from its first sync group on, so the check starts with the first stretch
// after every input's first delivered tag and ends before the stretch of the
// earliest last one (the stream's tail is cut off at the stop).
struct CheckResult {
  bool aligned = false;  // every input of the truth was delivered
  uint64_t checked = 0;  // delivered tags in the compared stretches
  uint64_t missing = 0;  // tags of the truth that did not come
  uint64_t extra = 0;    // tags that came but are not in the truth, or out of order
  bool held() const { return aligned && missing == 0 && extra == 0; }
};

inline CheckResult compare(const StreamTally& truth, const StreamTally& got) {
  CheckResult r;
  r.extra = got.out_of_order + got.foreign;
  int64_t shift = 0;  // stretches between the delivered axis and the truth's
  bool have_shift = false;
  int64_t from = INT64_MIN, to = INT64_MAX;  // compared stretches: from < s < to, truth axis
  for (size_t c = 0; c < 4; ++c) {
    const auto& t = truth.input(c);
    const auto& g = got.input(c);
    if (t.count == 0) continue;
    if (g.count == 0) return r;
    if (!have_shift) {
      const double periods = std::round(static_cast<double>(g.first - t.first) / static_cast<double>(kP));
      shift = static_cast<int64_t>(periods) * kStretchesPerP;
      have_shift = true;
    }
    from = std::max(from, (g.first >> kStretchBits) - shift);
    to = std::min(to, (g.last >> kStretchBits) - shift);
  }
  if (!have_shift) return r;
  r.aligned = true;
  for (size_t c = 0; c < 4; ++c) {
    const auto& tc = truth.input(c).cells;
    const auto& gc = got.input(c).cells;
    auto ti = tc.upper_bound(from);
    auto gi = gc.upper_bound(from + shift);
    for (;;) {
      const int64_t ts = ti != tc.end() && ti->first < to ? ti->first : INT64_MAX;
      const int64_t gs = gi != gc.end() && gi->first - shift < to ? gi->first - shift : INT64_MAX;
      if (ts == INT64_MAX && gs == INT64_MAX) break;
      const StreamTally::Cell want = ts <= gs ? ti->second : StreamTally::Cell{};
      const StreamTally::Cell have = gs <= ts ? gi->second : StreamTally::Cell{};
      if (ts <= gs) ++ti;
      if (gs <= ts) ++gi;
      r.checked += have.count;
      if (want.count != have.count) {
        r.missing += want.count > have.count ? want.count - have.count : 0;
        r.extra += have.count > want.count ? have.count - want.count : 0;
      } else if (want.sum != have.sum) {
        r.missing += want.count;  // as many tags, other times
        r.extra += have.count;
      }
    }
  }
  return r;
}

// The instrument of one run and its socket. Its clock is moved by a pacer
// thread in steps of the wall time that passed, at most 1 ms a step, so the
// model's work is done there and not in the thread that serves the host's
// reads, and a model that cannot keep up with the wall clock slows the
// stream down (it shows as a lower rate) instead of holding the instrument
// for long stretches. The pacer tallies the ground truth after each step.
class Simulated {
 public:
  Simulated(const qarn::sim::InstrumentConfig& config, const std::string& socket) {
    instrument = std::make_unique<qarn::sim::Instrument>(config);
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
      for (const auto& t : taken) truth_.add(t.channel, t.time_ps);
      if (owed < kMaxStepPs) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    instrument->take_truth(taken);
    for (const auto& t : taken) truth_.add(t.channel, t.time_ps);
  }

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
      head.clear();
    }
    ::close(fd);
  }

  std::string path_;
  std::function<void()> pause_;
  std::function<void()> on_payload_;
  std::atomic<bool> done_{false};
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
