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
// A second thread follows the recording as it grows and tallies it, to be
// checked against the instrument's ground truth (stream_bench.hpp).
//
// Counters: tags/s recorded and ns_per_tag (wall time per recorded tag);
// display_tags/s delivered to the GUI consumer; dropped (tags the reader's
// queue dropped, from the capture's overflow report), lost_bytes (stream
// bytes the instrument lost because the host did not fetch them), missing
// and extra (recorded tags against the instrument's record of what it sent
// over the whole run, stream_check.hpp: after the run's time the capture
// goes on until the recording has reached the moment the run ended, tags
// not counted in the rates), head_missing (tags the decoder lost joining
// the stream, at most 1,024 an input), checked (recorded tags compared
// stretch by stretch); held = 1 when all of these are 0 and the model kept
// to the wall clock (model_realtime at least 0.99). lateness_p99_ms: how late
// a 10 ms timer of the GUI thread fired, 99th percentile. cpu_gui and
// cpu_1..cpu_3: CPU time per wall second of the GUI thread and of the three
// busiest threads the capture started (reader, capture loop, writer).
// peak_rss_MB, stop_ms (stopCapture to captureStopped), model_realtime
// (below 0.99 the simulated instrument set the pace and the run does not
// hold).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include "stream_bench.hpp"

#include "DeviceController.hpp"

#include <qarn/qarn_timing.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qarn::zandrel::gui {
// The capture's test seams, reached as the controller's tests reach them.
struct DeviceControllerTestAccess {
    static CaptureTestSeams& captureSeams(DeviceController& c) { return c.captureSeams; }
};
}  // namespace qarn::zandrel::gui

namespace {

using qarn::sim::InstrumentConfig;
using qarn::sim::SourceConfig;
using qarn::timing::TimeTag;
using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::DeviceControllerTestAccess;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;
using namespace stream_bench;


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

Modules& modules() {
  static Modules m("qarn-bench-capture", kModules);
  return m;
}

InstrumentConfig config_for(size_t load) {
  InstrumentConfig c;
  c.pairs.clear();
  for (auto& s : c.inputs) s = {kLoads[load].kind, kLoads[load].rate_hz, 0, 0};
  for (int i = 0; i < 4; ++i) c.inputs[i].phase_ps = 60.0 * i;
  c.truth_capacity = 1u << 24;
  c.manual_clock = true;
  return c;
}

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
    Simulated sim(config_for(load), modules().socket(module));
    const std::string folder = disk ? modules().dir + "/disk" : std::string("/dev/shm/qarn-bench-capture-") +
                                                                  std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/rec" + std::to_string(module) + ".qntime";

    DeviceController controller;
    zr_device* dev = nullptr;
    if (zr_open(&dev, modules().port(module).c_str(), 0) != ZR_OK) {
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
    FileFollower follower(path);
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
    int64_t cut = 0;
    uint64_t recordedInTime = 0;
    SentRecord soFar;
    Clock::time_point waitEnd;
    QTimer waitForCut;
    waitForCut.setInterval(10);
    // Everything the instrument sent before the run's end had to be
    // recorded: the capture goes on until it is (or for 10 s at most).
    QObject::connect(&waitForCut, &QTimer::timeout, &loop, [&] {
      if (!delivered_through(soFar, follower.ends(), cut) && Clock::now() < waitEnd) return;
      waitForCut.stop();
      stopAt = Clock::now();
      controller.stopCapture();
    });
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, [&] {
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (int tid : thread_ids())
        if (!threadsBefore.count(tid)) cpuOfThread[tid] = thread_cpu_s(tid);
      guiCpu = thread_cpu_s(static_cast<int>(gettid())) - guiCpuBefore;
      lost = sim.instrument->stats().stream_bytes_lost - lostBefore.load();
      modelS = static_cast<double>(sim.model_ps.load() - modelBefore) / 0.9999e12;
      for (const InputEnds& e : follower.ends()) recordedInTime += e.count;
      timer.stop();
      cut = sim.instrument->now_ps();
      soFar = sim.record(cut, false);
      waitEnd = Clock::now() + std::chrono::seconds(10);
      waitForCut.start();
    });
    loop.exec();
    follower.finish();
    controller.device.reset();
    sim.stop();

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

    const CheckResult m = check_delivery(sim.record(cut), follower.tally);
    const uint64_t recorded = recordedInTime;
    state.counters["tags/s"] = static_cast<double>(recorded) / elapsed;
    state.counters["ns_per_tag"] = recorded ? elapsed * 1e9 / static_cast<double>(recorded) : 0;
    state.counters["display_tags/s"] = static_cast<double>(displayTags) / elapsed;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["lost_bytes"] = static_cast<double>(lost);
    state.counters["missing"] = static_cast<double>(m.missing);
    state.counters["extra"] = static_cast<double>(m.extra);
    state.counters["head_missing"] = static_cast<double>(m.head_missing);
    state.counters["checked"] = static_cast<double>(m.checked);
    if (m.truth_short) state.counters["truth_short"] = static_cast<double>(m.truth_short);
    state.counters["held"] = (follower.ok && m.held() && dropped == 0 && lost == 0 && errors.isEmpty() &&
                              modelS / elapsed >= kMinModelRealtime)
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
  modules();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
