// The tag stream and capture to file end to end at the USB FIFO's 40 MB/s:
// a simulated instrument of this process, reached through the stand-in FTDI
// run-time library beside the program, streams packed delta for 30 s (the
// full link also for 60 s).
//
// BM_TagStream: the library's tag stream; the caller collects with
// zr_read_tags and every tag is checked against the instrument's ground
// truth as it arrives. BM_CaptureToFile: zr_capture_stream_to_file into a
// file that a second thread follows and decodes as it grows, checked the
// same way; with stall:1 the file is a named pipe whose reader stops for
// 200 ms every 2 s (a stalled disk).
//
// Counters: tags/s and link_MBps delivered; dropped (tags the reader's
// queue dropped), lost_bytes (stream bytes the instrument lost while the
// stream ran because the host did not fetch them in time), missing and
// extra (tags of the ground truth absent from, or not in, what was
// delivered after every input's first sync group); held = 1 when all of
// them are 0 (for a capture also: the file's payload is the payload_bytes
// reported). reader_cpu: the tag stream reader thread's CPU time per second
// (1 = one core). model_realtime: model seconds per wall second (below 1
// the simulated instrument, not the host, set the pace). peak_rss_MB: the
// process's peak resident memory (the capture queue holds at most 128
// chunks of 1 MiB). unsaved_KB: bytes the host fetched that are not in the
// file (the start's residue and the stop's drain). One iteration is one
// whole run.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::SourceConfig;
using qarn::timing::TimeTag;
using Clock = std::chrono::steady_clock;

constexpr int64_t kP = 3333ll << 32;

// The stream of one run: four inputs of one kind at one rate each.
struct Load {
  const char* name;
  SourceConfig::Kind kind;
  double rate_hz;  // per input
  // Headroom: the simulated link unthrottled (fifo_bytes_per_second = 0),
  // so the host's reading sets the pace. No ground truth is kept (at these
  // rates copying it would cost the process more than the library does):
  // such a run holds when nothing was dropped or lost and the model kept to
  // the wall clock (a host that cannot keep up fills the instrument's 8 MiB
  // host queue within a fraction of a second and then loses bytes).
  bool headroom = false;
};

// Poisson inputs need overflow records for gaps beyond 524 ns, so their
// tags cost more bits than periodic ones: 3.5 MHz Poisson on four inputs
// and 4.15 MHz periodic fill about 38 and 39.6 of the link's 40 MB/s.
const Load kLoads[] = {
    {"poisson_2.5MHz", SourceConfig::Kind::poisson, 2.5e6},
    {"poisson_3.0MHz", SourceConfig::Kind::poisson, 3.0e6},
    {"poisson_3.5MHz", SourceConfig::Kind::poisson, 3.5e6},
    {"periodic_4.0MHz", SourceConfig::Kind::periodic, 4.0e6},
    {"periodic_4.15MHz", SourceConfig::Kind::periodic, 4.15e6},
    // 2, 3, 4 and 5 times the link's packed tags, link unthrottled.
    {"unthrottled_8.3MHz", SourceConfig::Kind::periodic, 8.3e6, true},
    {"unthrottled_12.45MHz", SourceConfig::Kind::periodic, 12.45e6, true},
    {"unthrottled_16.6MHz", SourceConfig::Kind::periodic, 16.6e6, true},
    {"unthrottled_20.75MHz", SourceConfig::Kind::periodic, 20.75e6, true},
};
constexpr size_t kLoadCount = sizeof kLoads / sizeof kLoads[0];

// One module per run (the stand-in reads its module list once and keeps
// its connection to a module's instrument), each attached to an instrument
// of this process made for the run: a load's tag stream, capture and
// stalled capture use modules load, kLoadCount + c and kLoadCount + 2 + c,
// where c is the load's place in kCaptureLoads (the stand-in shows at most
// 16 modules).
constexpr size_t kCaptureLoads[] = {2, 4};
constexpr size_t kModules = kLoadCount + 2 * 2;
static_assert(kModules <= 16, "the stand-in shows at most 16 modules");
class Bench {
 public:
  Bench() {
    char name[] = "/tmp/qarn-bench-tagstream-XXXXXX";
    if (!mkdtemp(name)) return;
    dir = name;
    std::ofstream f(dir + "/sim.conf");
    f << "ftdi.runtime_dir = " << dir << "/run\n"
      << "ftdi.modules = " << kModules << "\n";
    for (size_t i = 0; i < kModules; ++i) f << "ftdi.module." << i << ".socket = " << socket(i) << "\n";
    f.close();
    setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
  }
  ~Bench() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string socket(size_t i) const { return dir + "/module" + std::to_string(i) + ".sock"; }
  std::string port(size_t i) const {
    char text[32];
    std::snprintf(text, sizeof text, "ftdi://QT%06zu", i + 1);
    return text;
  }

  std::string dir;
};

Bench& bench() {
  static Bench b;
  return b;
}

// A tag of the ground truth: input and the time the stream carries.
struct Truth {
  uint8_t channel;
  int64_t time;
};

// The instrument of one run and its socket. Its clock is moved by a pacer
// thread in steps of the wall time that passed, at most 1 ms a step, so the
// model's work is done there and not in the thread that serves the host's
// reads, and a model that cannot keep up with the wall clock slows the
// stream down (it shows as a lower rate) instead of holding the instrument
// for long stretches. The pacer collects the ground truth after each step.
struct Simulated {
  Simulated(size_t load, size_t module) {
    InstrumentConfig c;
    c.pairs.clear();
    for (auto& s : c.inputs) s = {kLoads[load].kind, kLoads[load].rate_hz, 0, 0};
    // Periodic inputs out of step with each other.
    for (int i = 0; i < 4; ++i) c.inputs[i].phase_ps = 60.0 * i;
    c.truth_capacity = kLoads[load].headroom ? 0 : 1u << 24;
    if (kLoads[load].headroom) c.fifo_bytes_per_second = 0;
    c.manual_clock = true;
    instrument = std::make_unique<Instrument>(c);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, bench().socket(module));
    pacer = std::thread([this] {
      constexpr int64_t kMaxStepPs = 999900000;  // 1 ms of wall time
      std::vector<qarn::sim::TruthTag> taken;
      auto last = Clock::now();
      int64_t owed = 0;  // wall time the model has still to catch up with
      while (!quit.load()) {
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
        if (!taken.empty()) {
          std::lock_guard<std::mutex> lock(mutex);
          // A checker that falls this far behind cannot hold its run; the
          // truth is no longer kept, so it cannot grow without bound.
          if (held + taken.size() > kMaxHeldTruth) {
            truth_dropped = true;
          } else {
            std::vector<Truth> batch;
            batch.reserve(taken.size());
            for (const auto& t : taken) batch.push_back({t.channel, t.time_ps});
            held += batch.size();
            batches.push_back(std::move(batch));
          }
        }
        if (owed < kMaxStepPs) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Simulated() {
    quit = true;
    pacer.join();
    server.reset();
    instrument.reset();
  }
  // Truth collected since the last call.
  // Truth collected since the last call; none once some was dropped.
  std::vector<std::vector<Truth>> take_truth() {
    std::lock_guard<std::mutex> lock(mutex);
    held = 0;
    return std::exchange(batches, {});
  }
  // Feeds a matcher what was collected, or makes it give up once the truth
  // was dropped.
  template <typename Matcher>
  void feed(Matcher& matcher) {
    auto taken = take_truth();
    if (truth_dropped.load())
      matcher.abandon();
    else
      matcher.add_truth(taken);
  }

  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
  std::atomic<bool> quit{false};
  std::atomic<int64_t> model_ps{0};  // model time the pacer moved
  static constexpr size_t kMaxHeldTruth = size_t{1} << 25;  // 512 MiB of truth
  std::mutex mutex;
  std::vector<std::vector<Truth>> batches;
  size_t held = 0;  // tags in batches
  std::atomic<bool> truth_dropped{false};
  std::thread pacer;
};

// Checks delivered tags against the ground truth as both arrive. Each
// input's tags decode from its first sync group on; once every input has
// started, every tag of the truth must come, in stream order. Times may sit
// a whole number of time-stamp periods off.
class TruthMatcher {
 public:
  void add_truth(const std::vector<std::vector<Truth>>& batches) {
    if (gave_up_) return;
    for (const auto& batch : batches) truth_.insert(truth_.end(), batch.begin(), batch.end());
    // Tags this far behind their truth: the run cannot hold, and the list
    // must not grow without bound.
    if (truth_.size() > (size_t{1} << 25)) {
      give_up();
      return;
    }
    run();
  }
  void add_tag(uint32_t channel, int64_t time_ps) {
    if (gave_up_) {
      ++extra;  // no longer checked: the run cannot hold
      return;
    }
    pending_.push_back({static_cast<uint8_t>(channel), time_ps});
    if (pending_.size() >= 4096) run();
  }
  void finish() { run(); }
  void abandon() {
    if (!gave_up_) give_up();
  }

  uint64_t matched = 0, missing = 0, extra = 0, warmup = 0;
  bool gave_up() const { return gave_up_; }
  bool aligned() const { return aligned_; }

 private:
  using Tag = Truth;

  // A run that cannot be followed any more (never aligned, or out of step
  // by more than the search reaches) stops being checked, so neither list
  // grows without bound; every tag from then on counts as extra.
  void give_up() {
    gave_up_ = true;
    extra += pending_.size();
    pending_.clear();
    pending_.shrink_to_fit();
    truth_.clear();
    truth_.shrink_to_fit();
  }

  void run() {
    if (!aligned_ && !align()) {
      if (pending_.size() >= (1u << 22) || truth_.size() >= (1u << 24)) give_up();
      return;
    }
    size_t i = 0;
    for (; i < pending_.size(); ++i) {
      const Tag& t = pending_[i];
      if (truth_.empty()) break;
      const Tag& want = truth_.front();
      if (want.channel == t.channel && want.time + shift_ == t.time) {
        truth_.pop_front();
        ++matched;
        continue;
      }
      // Out of step: find the tag further on in the truth; what lies before
      // it never came.
      size_t k = 1;
      const size_t limit = std::min<size_t>(truth_.size(), 1u << 20);
      while (k < limit && !(truth_[k].channel == t.channel && truth_[k].time + shift_ == t.time)) ++k;
      if (k < limit) {
        missing += k;
        truth_.erase(truth_.begin(), truth_.begin() + static_cast<std::ptrdiff_t>(k + 1));
        ++matched;
      } else if (truth_.size() >= (1u << 20)) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
        give_up();
        return;
      } else {
        break;  // the truth may not have come yet
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Finds each input's first delivered tag in the truth; the run starts at
  // the input that started last.
  bool align() {
    int first[4] = {-1, -1, -1, -1};
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (first[pending_[i].channel] < 0) first[pending_[i].channel] = static_cast<int>(i);
    }
    for (int c = 0; c < 4; ++c) {
      if (first[c] < 0) return false;
    }
    size_t truth_start[4];
    bool have_shift = false;
    for (int c = 0; c < 4; ++c) {
      const Tag& t = pending_[static_cast<size_t>(first[c])];
      size_t k = 0;
      for (; k < truth_.size(); ++k) {
        const int64_t d = t.time - truth_[k].time;
        if (truth_[k].channel == t.channel && d % kP == 0 && (!have_shift || d == shift_)) break;
      }
      if (k == truth_.size()) return false;
      if (!have_shift) shift_ = t.time - truth_[k].time;
      have_shift = true;
      truth_start[c] = k;
    }
    int last = 0;
    for (int c = 1; c < 4; ++c) {
      if (truth_start[c] > truth_start[last]) last = c;
    }
    warmup = static_cast<uint64_t>(first[last]);
    pending_.erase(pending_.begin(), pending_.begin() + first[last]);
    truth_.erase(truth_.begin(), truth_.begin() + static_cast<std::ptrdiff_t>(truth_start[last]));
    aligned_ = true;
    return true;
  }

  std::deque<Tag> truth_;
  std::deque<Tag> pending_;
  int64_t shift_ = 0;
  bool aligned_ = false;
  bool gave_up_ = false;
};

std::set<int> thread_ids() {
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
double thread_cpu_s(int tid) {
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

double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void report(benchmark::State& state, const TruthMatcher& m, double seconds, uint64_t tags, uint64_t bytes,
            uint64_t dropped, uint64_t lost) {
  state.counters["tags/s"] = static_cast<double>(tags) / seconds;
  state.counters["link_MBps"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["lost_bytes"] = static_cast<double>(lost);
  state.counters["missing"] = static_cast<double>(m.missing);
  state.counters["extra"] = static_cast<double>(m.extra);
  state.counters["matched"] = static_cast<double>(m.matched);
  state.counters["held"] = (m.aligned() && dropped == 0 && lost == 0 && m.missing == 0 && m.extra == 0) ? 1 : 0;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_TagStream(benchmark::State& state) {
  const size_t load = static_cast<size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Simulated sim(load, load);
    zr_device* dev = nullptr;
    if (zr_open(&dev, bench().port(load).c_str(), 0) != ZR_OK) {
      state.SkipWithError((std::string("cannot open the simulated module: ") + zr_last_error(nullptr)).c_str());
      return;
    }
    const std::set<int> before = thread_ids();
    const uint64_t bytes_before = sim.instrument->stats().host_bytes_delivered[1];
    if (zr_start_tag_stream(dev, nullptr) != ZR_OK) {
      state.SkipWithError(zr_last_error(dev));
      zr_close(dev);
      return;
    }
    // Stream bytes lost before the FIFO was open for the stream are not
    // the host's: count from here.
    const uint64_t lost_before = sim.instrument->stats().stream_bytes_lost;
    int reader_tid = -1;
    for (int tid : thread_ids()) {
      if (!before.count(tid) && tid > reader_tid) reader_tid = tid;
    }
    const double reader_cpu_before = reader_tid > 0 ? thread_cpu_s(reader_tid) : 0;

    const int64_t model_before = sim.model_ps.load();
    TruthMatcher matcher;
    std::vector<zr_tag> buf(1u << 20);
    uint64_t tags = 0;
    zr_status failure = ZR_OK;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      size_t got = 0;
      const zr_status st = zr_read_tags(dev, buf.data(), buf.size(), &got, 0.05);
      if (st != ZR_OK && st != ZR_TIMEOUT) {
        failure = st;
        break;
      }
      if (!kLoads[load].headroom) {
        sim.feed(matcher);
        for (size_t i = 0; i < got; ++i) matcher.add_tag(buf[i].channel, buf[i].time_ps);
      }
      tags += got;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double reader_cpu = reader_tid > 0 ? thread_cpu_s(reader_tid) - reader_cpu_before : 0;
    const double model_s = static_cast<double>(sim.model_ps.load() - model_before) / 0.9999e12;
    zr_tag_stream_stats stats{};
    zr_get_tag_stream_stats(dev, &stats);
    const uint64_t lost = sim.instrument->stats().stream_bytes_lost - lost_before;
    zr_stop_tag_stream(dev);
    sim.feed(matcher);
    matcher.finish();
    const auto totals = sim.instrument->stats();
    zr_close(dev);
    if (failure != ZR_OK) state.SkipWithError("the tag stream failed");
    report(state, matcher, elapsed, tags, totals.host_bytes_delivered[1] - bytes_before, stats.dropped, lost);
    state.counters["reader_cpu"] = reader_cpu / elapsed;
    state.counters["model_realtime"] = model_s / elapsed;
    state.counters["replayed"] = static_cast<double>(totals.stretches_replayed);
    if (kLoads[load].headroom) {
      // Counted, not matched (see Load::headroom).
      // A host that falls behind fills the instrument's host queue and then
      // loses bytes in its stream queue (lost_bytes), or drops tags in its
      // own queue (dropped); the load was offered in full only when the
      // model kept to the wall clock.
      state.counters["held"] = (stats.dropped == 0 && lost == 0 && model_s / elapsed >= 0.95) ? 1 : 0;
    }
  }
}

// Follows a growing capture file (or a pipe) and checks what it holds:
// header, then payload decoded and matched against the truth.
class FileFollower {
 public:
  FileFollower(Simulated& sim, std::string path, bool stall) : sim_(sim), path_(std::move(path)), stall_(stall) {
    thread_ = std::thread([this] { follow(); });
  }
  // The capture returned: read to the end, then stop.
  void finish() {
    done_ = true;
    thread_.join();
  }

  TruthMatcher matcher;
  uint64_t payload = 0, tags = 0;
  bool ok = true;

 private:
  void follow() {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) {
      ok = false;
      return;
    }
    std::vector<uint8_t> head;
    std::unique_ptr<qarn::timing::StreamDecoder> decoder;
    std::vector<uint8_t> buf(1u << 20);
    auto next_stall = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (stall_ && Clock::now() >= next_stall) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        next_stall = Clock::now() + std::chrono::seconds(2);
      }
      const bool finishing = done_.load();
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {
        if (finishing) break;  // all written before the capture returned is read
        sim_.feed(matcher);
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
      sim_.feed(matcher);
      for (const TimeTag& t : decoder->feed(p, left)) {
        matcher.add_tag(t.channel, t.time_ps);
        ++tags;
      }
      head.clear();
    }
    ::close(fd);
    sim_.feed(matcher);
    matcher.finish();
  }

  Simulated& sim_;
  std::string path_;
  bool stall_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void BM_CaptureToFile(benchmark::State& state) {
  const size_t load = static_cast<size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const bool stall = state.range(2) != 0;
  const size_t slot = load == kCaptureLoads[0] ? 0 : load == kCaptureLoads[1] ? 1 : 2;
  if (slot == 2) {
    state.SkipWithError("captures run on loads 2 and 4 only");
    return;
  }
  for (auto _ : state) {
    const size_t module = kLoadCount + (stall ? 2 : 0) + slot;
    Simulated sim(load, module);
    zr_device* dev = nullptr;
    if (zr_open(&dev, bench().port(module).c_str(), 0) != ZR_OK) {
      state.SkipWithError("cannot open the simulated module");
      return;
    }
    const std::string path = bench().dir + (stall ? "/capture.fifo" : "/capture.qntime");
    std::filesystem::remove(path);
    if (stall) {
      ::mkfifo(path.c_str(), 0600);  // opening its ends waits for the other
    } else {
      std::ofstream created(path);  // exists for the follower; the capture truncates it
    }
    zr_stream_capture_options o;
    zr_default_stream_capture_options(&o);
    o.duration_s = seconds;
    zr_stream_capture_result r{};
    const uint64_t bytes_before = sim.instrument->stats().host_bytes_delivered[1];
    const int64_t model_before = sim.model_ps.load();
    auto follower = std::make_unique<FileFollower>(sim, path, stall);
    const auto start = Clock::now();
    const zr_status st = zr_capture_stream_to_file(dev, path.c_str(), &o, &r);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    follower->finish();
    const auto totals = sim.instrument->stats();
    if (st != ZR_OK) state.SkipWithError(zr_last_error(dev));
    zr_close(dev);
    if (!follower->ok) state.SkipWithError("the capture file could not be followed");
    // Stream bytes lost inside the instrument show as missing tags; what it
    // lost before the FIFO was open for the stream and after the stop does
    // not count.
    report(state, follower->matcher, r.capture_s > 0 ? r.capture_s : elapsed, follower->tags, r.payload_bytes, 0, 0);
    state.counters["file_payload_ok"] = follower->payload == r.payload_bytes ? 1 : 0;
    if (follower->payload != r.payload_bytes) state.counters["held"] = 0;
    state.counters["model_realtime"] = static_cast<double>(sim.model_ps.load() - model_before) / 0.9999e12 / elapsed;
    state.counters["payload_MB"] = static_cast<double>(r.payload_bytes) / 1e6;
    // Stream bytes the host fetched that are not in the file: the start's
    // residue and what the stop drained after the last read.
    state.counters["unsaved_KB"] =
        (static_cast<double>(totals.host_bytes_delivered[1] - bytes_before) - static_cast<double>(r.payload_bytes)) /
        1e3;
    std::filesystem::remove(path);
  }
}

void TagStreamArgs(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < kLoadCount; ++i)
    if (!kLoads[i].headroom) b->Args({static_cast<int64_t>(i), 30});
  b->Args({4, 60});  // the full link (39.6 of 40 MB/s, the rest is sync groups) for a minute
  for (size_t i = 0; i < kLoadCount; ++i)
    if (kLoads[i].headroom) b->Args({static_cast<int64_t>(i), 10});  // headroom, 10 s each
  b->ArgNames({"load", "seconds"});
}

void CaptureArgs(benchmark::internal::Benchmark* b) {
  b->Args({2, 30, 0});  // poisson 3.5 MHz: about 38 MB/s
  b->Args({4, 30, 0});  // periodic 4.15 MHz: about 39.6 MB/s
  b->Args({4, 60, 0});  // the same for a minute
  b->Args({2, 30, 1});  // the same into a stalling pipe
  b->ArgNames({"load", "seconds", "stall"});
}

BENCHMARK(BM_TagStream)->Apply(TagStreamArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CaptureToFile)->Apply(CaptureArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bench();
  for (size_t i = 0; i < kLoadCount; ++i) std::printf("load %zu: %s on each of four inputs\n", i, kLoads[i].name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
