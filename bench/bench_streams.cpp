// Sustained USB stream rate through the library: a simulated instrument
// behind the stand-in FTDI run-time library streams four Poisson inputs into
// the FIFO at about the link's 40 MB/s, and the library reads it with
// zr_read_stream_bytes as a capture would; a client decoder counts the tags.
// Rates are per real second: the model runs on the wall clock, in the
// reading thread, so what one core sustains for model, transport and
// library together is what is measured: "bytes_per_second" is what the
// library delivered, "tags/s" what the decoder made of it (bytes the host
// does not fetch in time are lost inside the instrument, as on the real
// link, and show as a lower rate). decode:0 leaves the decoder out.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Module 0 streams packed delta (19 bits an event on average), module 1
// raw64 (64 bits): both about 38 MB/s.
class SimulatedModules {
 public:
  SimulatedModules() {
    char name[] = "/tmp/qarn-bench-streams-XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = name;
    std::ofstream f(dir_ + "/sim.conf");
    f << "ftdi.runtime_dir = " << dir_ << "/run\n"
      << "ftdi.modules = 2\n"
      << "pair = none\n";
    for (int i = 0; i < 4; ++i) {
      f << "ftdi.module.0.input" << i << " = poisson 3500000\n";
      f << "ftdi.module.1.input" << i << " = poisson 1180000\n";
    }
    f.close();
    setenv("QARN_SIM_CONFIG", (dir_ + "/sim.conf").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~SimulatedModules() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

const SimulatedModules& modules() {
  static const SimulatedModules m;
  return m;
}

void BM_UsbStream(benchmark::State& state) {
  const auto format = static_cast<zr_stream_format>(state.range(0));
  const bool decode = state.range(1) != 0;
  if (!modules().ready()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const char* port = format == ZR_FORMAT_PACKED_DELTA ? "ftdi://QT000001" : "ftdi://QT000002";
  zr_device* device = nullptr;
  if (zr_open(&device, port, 0) != ZR_OK) {
    state.SkipWithError("cannot open the simulated module (is the stand-in libftd2xx.so beside the program?)");
    return;
  }
  if (zr_set_stream_interface(device, ZR_TRANSPORT_USB, format) != ZR_OK || zr_start_stream(device) != ZR_OK) {
    state.SkipWithError(zr_last_error(device));
    zr_close(device);
    return;
  }
  qarn::timing::StreamFileHeader header;
  header.format = static_cast<qarn::timing::Format>(format);
  qarn::timing::StreamDecoder decoder(header);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t bytes = 0;
  uint64_t tags = 0;
  for (auto _ : state) {
    size_t count = 0;
    if (zr_read_stream_bytes(device, buffer.data(), buffer.size(), &count, 0) != ZR_OK) {
      state.SkipWithError(zr_last_error(device));
      break;
    }
    bytes += count;
    if (decode) tags += decoder.feed(buffer.data(), count).size();
  }
  zr_stop_stream(device, 0);
  zr_close(device);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (decode) state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
  state.counters["bytes/read"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UsbStream)
    ->ArgNames({"format", "decode"})
    ->Args({ZR_FORMAT_PACKED_DELTA, 1})
    ->Args({ZR_FORMAT_PACKED_DELTA, 0})
    ->Args({ZR_FORMAT_RAW64, 1})
    ->Args({ZR_FORMAT_RAW64, 0})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
