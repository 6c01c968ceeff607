// The desktop program's time-tag capture end to end at the USB FIFO's rate:
// a simulated instrument of this process, reached through the stand-in FTDI
// run-time library beside the program, streams packed delta; the device
// controller captures it with the main window's arguments (batches of
// 65,536 tags, a display budget of 16,000,000 tags/s) and records every tag,
// while a counting consumer takes the batches on the GUI thread.
//
// BM_Capture/load/target/stall/seconds: load 0 periodic 4.0 MHz on four
// inputs (about 16 M tags/s), 1 Poisson 3.5 MHz (about 14 M tags/s, 38 MB/s);
// target 0 records to tmpfs (/dev/shm), 1 to the disk of the build tree;
// stall 1 holds the recording writer 200 ms every 2 s (a slow disk).
// A second thread follows the recording as it grows and matches it against
// the instrument's ground truth.
//
// Counters: tags/s recorded and ns_per_tag (wall time per recorded tag);
// display_tags/s delivered to the GUI consumer; dropped (tags the reader's
// queue dropped, from the capture's overflow report), lost_bytes (stream
// bytes the instrument lost because the host did not fetch them), missing
// and extra (recorded tags against the truth after every input's first
// sync group); held = 1 when all of these are 0. lateness_p99_ms: how late
// a 10 ms timer of the GUI thread fired, 99th percentile. cpu_gui and
// cpu_1..cpu_3: CPU time per wall second of the GUI thread and of the three
// busiest threads the capture started (reader, capture loop, writer).
// peak_rss_MB, stop_ms (stopCapture to captureStopped), model_realtime
// (below 1 the simulated instrument set the pace).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "DeviceController.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {
// The capture's test seams, reached as the controller's tests reach them.
struct DeviceControllerTestAccess {
    static CaptureTestSeams& captureSeams(DeviceController& c) { return c.captureSeams; }
};
}  // namespace qarn::zandrel::gui

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::SourceConfig;
using qarn::timing::TimeTag;
using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::DeviceControllerTestAccess;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;
using Clock = std::chrono::steady_clock;

constexpr int64_t kP = 3333ll << 32;

struct Load {
  const char* name;
  SourceConfig::Kind kind;
  double rate_hz;  // per input
};
const Load kLoads[] = {
    {"periodic_4.0MHz", SourceConfig::Kind::periodic, 4.0e6},
    {"poisson_3.5MHz", SourceConfig::Kind::poisson, 3.5e6},
};

// One module per run (the stand-in reads its module list once).
constexpr size_t kModules = 16;
size_t nextModule = 0;

class Bench {
 public:
  Bench() {
    char name[] = "/tmp/qarn-bench-capture-XXXXXX";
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

struct Truth {
  uint8_t channel;
  int64_t time;
};

// The instrument of one run, its clock moved by a pacer thread with the wall
// clock (at most 1 ms a step), which also collects the ground truth.
struct Simulated {
  Simulated(size_t load, size_t module) {
    InstrumentConfig c;
    c.pairs.clear();
    for (auto& s : c.inputs) s = {kLoads[load].kind, kLoads[load].rate_hz, 0, 0};
    for (int i = 0; i < 4; ++i) c.inputs[i].phase_ps = 60.0 * i;
    c.truth_capacity = 1u << 24;
    c.manual_clock = true;
    instrument = std::make_unique<Instrument>(c);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, bench().socket(module));
    pacer = std::thread([this] {
      constexpr int64_t kMaxStepPs = 999900000;
      std::vector<qarn::sim::TruthTag> taken;
      auto last = Clock::now();
      while (!quit.load()) {
        const auto now = Clock::now();
        const int64_t ps = static_cast<int64_t>(std::chrono::duration<double, std::nano>(now - last).count() * 999.9);
        last = now;
        instrument->advance_clock(std::min(ps, kMaxStepPs));
        model_ps += std::min(ps, kMaxStepPs);
        instrument->take_truth(taken);
        if (!taken.empty()) {
          std::vector<Truth> batch;
          batch.reserve(taken.size());
          for (const auto& t : taken) batch.push_back({t.channel, t.time_ps});
          std::lock_guard<std::mutex> lock(mutex);
          batches.push_back(std::move(batch));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Simulated() {
    quit = true;
    pacer.join();
    server.reset();
    instrument.reset();
  }
  std::vector<std::vector<Truth>> take_truth() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(batches, {});
  }

  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
  std::atomic<bool> quit{false};
  std::atomic<int64_t> model_ps{0};
  std::mutex mutex;
  std::vector<std::vector<Truth>> batches;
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


// Follows the recording (raw64 "ps" records behind a stream file header)
// as it grows and matches its tags against the truth.
class RecordingFollower {
 public:
  RecordingFollower(Simulated& sim, std::string path) : sim_(sim), path_(std::move(path)) {
    thread_ = std::thread([this] { follow(); });
  }
  void finish() {
    done_ = true;
    thread_.join();
    matcher.add_truth(sim_.take_truth());
    matcher.finish();
  }

  TruthMatcher matcher;
  uint64_t tags = 0;
  bool ok = true;

 private:
  void follow() {
    int fd = -1;
    while (fd < 0) {  // the capture creates the file
      fd = ::open(path_.c_str(), O_RDONLY);
      if (fd < 0) {
        if (done_.load()) {
          ok = false;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::vector<uint8_t> head;
    std::unique_ptr<qarn::timing::StreamDecoder> decoder;
    std::vector<uint8_t> buf(4u << 20);
    for (;;) {
      const bool finishing = done_.load();
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {
        if (finishing) break;
        matcher.add_truth(sim_.take_truth());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const uint8_t* p = buf.data();
      size_t left = static_cast<size_t>(n);
      if (!decoder) {
        head.insert(head.end(), p, p + left);
        uint32_t length = 0;
        if (head.size() >= 12) std::memcpy(&length, head.data() + 8, 4);
        if (head.size() < 12 || head.size() < 12 + size_t{length}) continue;
        decoder = std::make_unique<qarn::timing::StreamDecoder>(qarn::timing::detail::stream_header_from_json(
            std::string_view(reinterpret_cast<const char*>(head.data()) + 12, length)));
        p = head.data() + 12 + length;
        left = head.size() - 12 - length;
      }
      matcher.add_truth(sim_.take_truth());
      for (const TimeTag& t : decoder->feed(p, left)) {
        matcher.add_tag(t.channel, t.time_ps);
        ++tags;
      }
    }
    ::close(fd);
  }

  Simulated& sim_;
  std::string path_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void BM_Capture(benchmark::State& state) {
  const size_t load = static_cast<size_t>(state.range(0));
  const bool disk = state.range(1) != 0;
  const bool stall = state.range(2) != 0;
  const double seconds = static_cast<double>(state.range(3));
  for (auto _ : state) {
    if (nextModule >= kModules) {
      state.SkipWithError("out of simulated modules");
      return;
    }
    const size_t module = nextModule++;
    Simulated sim(load, module);
    const std::string folder = disk ? bench().dir + "/disk" : std::string("/dev/shm/qarn-bench-capture-") +
                                                                  std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/rec" + std::to_string(module) + ".qntime";

    DeviceController controller;
    zr_device* dev = nullptr;
    if (zr_open(&dev, bench().port(module).c_str(), 0) != ZR_OK) {
      state.SkipWithError("cannot open the simulated module");
      return;
    }
    controller.device = std::make_unique<qarn::timing::Device>(dev, true);
    auto& seams = DeviceControllerTestAccess::captureSeams(controller);
    std::atomic<bool> capturing{false};
    if (stall) {
      auto next = std::make_shared<Clock::time_point>(Clock::now() + std::chrono::seconds(2));
      seams.beforeWriterEntry = [next] {
        if (Clock::now() >= *next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          *next = Clock::now() + std::chrono::seconds(2);
        }
      };
    }

    uint64_t displayTags = 0;
    QStringList errors;
    QObject::connect(&controller, &DeviceController::tagsBatch,
                     [&displayTags](const QList<UiTimeTag>& batch) { displayTags += static_cast<uint64_t>(batch.size()); });
    QObject::connect(&controller, &DeviceController::captureError, [&errors](const QString& m) { errors << m; });

    // How late a 10 ms timer of the GUI thread fires.
    std::vector<double> lateness;
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (tick.isValid()) lateness.push_back(std::max(0.0, tick.nsecsElapsed() / 1e6 - 10.0));
      tick.restart();
    });

    const std::set<int> threadsBefore = thread_ids();
    const double guiCpuBefore = thread_cpu_s(static_cast<int>(gettid()));
    // Stream bytes lost before the host opened the FIFO for the stream are
    // not the host's: count from the capture loop's first pass on.
    std::atomic<uint64_t> lostBefore{0};
    std::atomic<bool> firstPass{true};
    seams.beforePass = [&] {
      if (firstPass.exchange(false)) lostBefore = sim.instrument->stats().stream_bytes_lost;
    };
    const int64_t modelBefore = sim.model_ps.load();
    RecordingFollower follower(sim, path);
    UiTimeTagRecordingConfig recording;
    recording.path = QString::fromStdString(path);
    const auto start = Clock::now();
    controller.startCapture("external", 0.0, 65536, 15, 16000000, recording);
    capturing = true;
    timer.start();

    std::map<int, double> cpuOfThread;
    double elapsed = 0, stopMs = 0, guiCpu = 0, modelS = 0;
    uint64_t lost = 0;
    Clock::time_point stopAt;
    QEventLoop loop;
    QObject::connect(&controller, &DeviceController::captureStopped, &loop, [&] {
      stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
      loop.quit();
    });
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, [&] {
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (int tid : thread_ids())
        if (!threadsBefore.count(tid)) cpuOfThread[tid] = thread_cpu_s(tid);
      guiCpu = thread_cpu_s(static_cast<int>(gettid())) - guiCpuBefore;
      lost = sim.instrument->stats().stream_bytes_lost - lostBefore.load();
      modelS = static_cast<double>(sim.model_ps.load() - modelBefore) / 0.9999e12;
      timer.stop();
      stopAt = Clock::now();
      controller.stopCapture();
    });
    loop.exec();
    follower.finish();
    controller.device.reset();

    uint64_t dropped = 0;
    for (const QString& e : errors) {
      const auto m = QRegularExpression("overflowed: (\\d+) tags").match(e);
      if (m.hasMatch()) dropped = std::max<uint64_t>(dropped, m.captured(1).toULongLong());
    }
    std::vector<double> cpus;
    for (const auto& [tid, cpu] : cpuOfThread) cpus.push_back(cpu / elapsed);
    std::sort(cpus.rbegin(), cpus.rend());
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness.empty() ? 0 : lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];

    const TruthMatcher& m = follower.matcher;
    state.counters["tags/s"] = static_cast<double>(follower.tags) / elapsed;
    state.counters["ns_per_tag"] = follower.tags ? elapsed * 1e9 / static_cast<double>(follower.tags) : 0;
    state.counters["display_tags/s"] = static_cast<double>(displayTags) / elapsed;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["lost_bytes"] = static_cast<double>(lost);
    state.counters["missing"] = static_cast<double>(m.missing);
    state.counters["extra"] = static_cast<double>(m.extra);
    state.counters["held"] = (follower.ok && m.aligned() && dropped == 0 && lost == 0 && m.missing == 0 &&
                              m.extra == 0 && errors.isEmpty())
                                 ? 1
                                 : 0;
    state.counters["lateness_p99_ms"] = p99;
    state.counters["cpu_gui"] = guiCpu / elapsed;
    for (size_t i = 0; i < 3; ++i) state.counters["cpu_" + std::to_string(i + 1)] = i < cpus.size() ? cpus[i] : 0;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["stop_ms"] = stopMs;
    state.counters["model_realtime"] = modelS / elapsed;
    for (const QString& e : errors) std::fprintf(stderr, "capture error: %s\n", qPrintable(e));
    std::error_code ignored;
    if (!disk) std::filesystem::remove_all(folder, ignored);
    std::filesystem::remove(path, ignored);
    (void)capturing;
  }
}

// load, target (0 tmpfs, 1 disk), stall, seconds
BENCHMARK(BM_Capture)
    ->Args({0, 0, 0, 30})
    ->Args({1, 0, 0, 30})
    ->Args({0, 1, 0, 30})
    ->Args({0, 0, 1, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
