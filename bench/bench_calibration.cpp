// The library's fine calibration on the simulated instrument through the
// stand-in FTDI run-time library beside this program: a default run
// (zr_calibrate), one host-sweep step of it split into its phases, and the
// upload of a three-delay-line calibration file. Times are wall-clock
// seconds or milliseconds of the caller's thread.
#include "one_instrument.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>
#include <qarn_sim/instrument.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using Bench = OneInstrument;

Bench& bench() {
  static Bench b("qarn-bench-calibration");
  return b;
}

// Argument 0: an FTDI-only handle ("ftdi://QT000001"); 1: a serial handle
// on the instrument's pseudo-terminal, whose streams go through the module.
zr_device* open_device(benchmark::State& state) {
  Bench& b = bench();
  zr_device* dev = nullptr;
  const zr_status st =
      state.range(0) == 0 ? zr_open(&dev, "ftdi://QT000001", 0) : zr_open(&dev, b.pty->path().c_str(), 3000000);
  if (st != ZR_OK) state.SkipWithError("cannot open the simulated instrument");
  return dev;
}

void BM_CalibrationRun(benchmark::State& state) {
  zr_device* dev = open_device(state);
  if (!dev) return;
  for (auto _ : state) {
    const zr_status st = zr_calibrate(dev);
    if (st != ZR_OK) state.SkipWithError(zr_last_error(dev));
  }
  zr_close(dev);
}
BENCHMARK(BM_CalibrationRun)->ArgName("serial")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One step of the default host sweep (10,000 tags at about 100 kHz), with the
// exported calls the pass makes, each phase timed: configure (divider,
// channel mask, interface), start, collect, stop. A default run makes 216.
void BM_CalibrationStep(benchmark::State& state) {
  zr_device* dev = open_device(state);
  if (!dev) return;
  double configure = 0, start = 0, collect = 0, stop = 0;
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    auto t = Clock::now();
    zr_set_calibration_freq(dev, 100000.0, nullptr);
    zr_set_stream_channel_mask(dev, 15);
    zr_set_stream_interface(dev, ZR_TRANSPORT_USB, ZR_FORMAT_RAW64);
    configure += ms_since(t);
    t = Clock::now();
    if (zr_start_calibration_stream(dev, 0) != ZR_OK) state.SkipWithError(zr_last_error(dev));
    start += ms_since(t);
    t = Clock::now();
    size_t bytes = 0;
    while (bytes < 10000 * 8) {
      size_t got = 0;
      const zr_status st = zr_read_stream_bytes(dev, buffer.data(), buffer.size(), &got, 5);
      if (st != ZR_OK && st != ZR_TIMEOUT) {
        state.SkipWithError(zr_last_error(dev));
        break;
      }
      bytes += got;
    }
    collect += ms_since(t);
    t = Clock::now();
    zr_stop_calibration_stream(dev, 0);
    stop += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["configure_ms"] = configure / n;
  state.counters["start_ms"] = start / n;
  state.counters["collect_ms"] = collect / n;
  state.counters["stop_ms"] = stop / n;
  zr_close(dev);
}
BENCHMARK(BM_CalibrationStep)
    ->ArgName("serial")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Upload of a calibration of delay lines 0, 1 and 2: the clock state read,
// two clock settings, 12 tables of 512 entries with their offsets, the masks.
void BM_CalibrationUpload(benchmark::State& state) {
  zr_device* dev = open_device(state);
  if (!dev) return;
  qarn::timing::FineCalibration cal;
  cal.serial = "QT000001";
  std::mt19937 rng(1);
  for (uint8_t line = 0; line < 3; ++line) {
    qarn::timing::FineCalibration::TdlEntry entry;
    entry.tdl_index = line;
    for (auto& table : entry.lut) {
      table.resize(8192);
      for (size_t i = 0; i < table.size(); ++i)
        table[i] = std::min<int64_t>(3332, static_cast<int64_t>(i) * 18 + rng() % 5);
    }
    cal.tdls.push_back(entry);
  }
  const std::string path = bench().dir + "/upload.cal";
  qarn::timing::save_calibration_file(path, cal);
  zr_set_reference_clock(dev, ZR_REF_EXTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr);
  for (auto _ : state) {
    if (zr_upload_calibration_file(dev, path.c_str()) != ZR_OK) state.SkipWithError(zr_last_error(dev));
  }
  zr_close(dev);
}
BENCHMARK(BM_CalibrationUpload)
    ->ArgName("serial")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
