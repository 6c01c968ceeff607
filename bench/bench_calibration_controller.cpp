// The desktop program's calibration through its device controller on the
// simulated instrument (stand-in FTDI run-time library beside this program):
// a run over delay lines 0-2 with the main window's defaults (0.1 s at
// 100 kHz: 10,000 tags, 72 frequency steps per line) and the upload of its
// result, on an FTDI-only handle and on a serial handle whose streams go
// through the module. Wall-clock time of the whole job, from the call to the
// signal that ends it.
#include "one_instrument.hpp"

#include <qarn_sim/instrument.hpp>

#include "DeviceController.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using qarn::zandrel::gui::DeviceController;

using Bench = OneInstrument;

Bench& bench() {
  static Bench b("qarn-bench-calibration-controller");
  return b;
}

// Argument 0: "ftdi://QT000001"; 1: the instrument's pseudo-terminal. The
// controller's open step is the library's; the pty path is opened directly
// since the program finds serial ports by its scan. The bench is set up
// before any open: the stand-in FTDI library reads QARN_SIM_CONFIG once, at
// its first call, and without it module QT000001 would be an instrument of
// its own, not the one behind the pseudo-terminal.
bool open(DeviceController& c, benchmark::State& state) {
  Bench& b = bench();
  zr_device* handle = nullptr;
  const zr_status st = state.range(0) == 0 ? zr_open(&handle, "ftdi://QT000001", 0)
                                           : zr_open(&handle, b.pty->path().c_str(), 3000000);
  if (st != ZR_OK) {
    state.SkipWithError("cannot open the simulated instrument");
    return false;
  }
  c.device = std::make_unique<qarn::timing::Device>(handle, true);
  for (auto& lut : c.device->luts) lut = qarn::timing::FineLut::identity(3333);
  c.deviceSerial = "QT000001";
  return true;
}

void BM_ControllerCalibrationRun(benchmark::State& state) {
  DeviceController c;
  if (!open(c, state)) return;
  for (auto _ : state) {
    QEventLoop loop;
    bool ok = false;
    QString message;
    QObject::connect(&c, &DeviceController::calibrationFinished, &loop, [&](bool success, const QString& text) {
      ok = success;
      message = text;
      loop.quit();
    });
    const auto t = Clock::now();
    // 0.5 s at 1000 kHz: the shortest run whose tables pass their checks
    // (125,000 codes per input; the main window's default is 4 times as long).
    c.runCalibration(500000, 72, 1000000.0);
    loop.exec();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    if (!ok) state.SkipWithError(message.toStdString().c_str());
  }
  state.counters["passes"] = static_cast<double>(c.pendingCalibration.size());
}
BENCHMARK(BM_ControllerCalibrationRun)
    ->ArgName("serial")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

// Apply with save and upload of a three-line result, as the result dialog
// does: host tables, the file, the upload, the masks and the clock.
void BM_ControllerApplyAndUpload(benchmark::State& state) {
  DeviceController c;
  if (!open(c, state)) return;
  for (uint8_t line = 0; line < 3; ++line) {
    DeviceController::PendingCalTdl entry;
    entry.tdl = line;
    entry.luts.fill(qarn::timing::FineLut::identity(3333));
    c.pendingCalibration.push_back(entry);
  }
  for (auto _ : state) {
    QString report;
    if (!c.applyCalibration(true, true, &report)) state.SkipWithError(report.toStdString().c_str());
  }
}
BENCHMARK(BM_ControllerApplyAndUpload)
    ->ArgName("serial")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
