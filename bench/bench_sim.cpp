// The simulated instrument's stream generator at the USB FIFO's 40 MB/s:
// four Poisson inputs whose packed-delta (or raw64) stream fills the link,
// or the internal calibration source on all four inputs at 3.44 MHz (the
// internal-stream check's shipped rate, 33 MB/s of packed delta), read by
// the host in 64 KiB pieces as the stand-in FTDI library does. One
// iteration is one model millisecond. "realtime_x" is model seconds per CPU
// second: above 1 the model keeps up with real time, and "cpu_per_link_s"
// = 1 / realtime_x is the share of one core it needs to. With replay:1 (the
// default settings) a packed stream this busy repeats recorded stretches
// of 100 ms (sim/README.md, "Replayed stretches"); the timed part starts
// after the first is recorded, so it shows the steady cost. replay:0
// generates every event (stream_replay_ms = 0). packed:3 is the calibration
// stream at the source's fastest (divider 1: 31 MHz on four inputs, 25
// times what the link carries), as a calibration sweep reaches it: the tags
// the full queue loses are counted, not made.
#include <qarn_sim/instrument.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::Link;
using qarn::sim::SourceConfig;

void send(Instrument& in, std::array<uint8_t, 9> f) { in.host_write(Link::uart, f.data(), f.size()); }

void BM_InstrumentStream(benchmark::State& state) {
  // 0: raw64 Poisson, 1: packed Poisson, 2: packed from the internal source,
  // 3: raw64 calibration stream at divider 1.
  const bool calibration = state.range(0) == 3;
  const bool packed = state.range(0) == 1 || state.range(0) == 2;
  const bool internal = state.range(0) == 2;
  InstrumentConfig c;
  c.manual_clock = true;
  if (state.range(1) == 0) c.stream_replay_ms = 0;
  c.pairs.clear();
  // Packed delta: 19 bits an event and one overflow record for gaps above
  // 524 ns; raw64: 64 bits. About 38 MB/s either way.
  const double rate = packed ? 3.5e6 : 1.18e6;
  for (auto& s : c.inputs) s = {SourceConfig::Kind::poisson, rate, 0, 0};
  Instrument in(c);
  if (internal) {
    send(in, {0x32, 0, 0, 0, 0, 0, 0, 0, 9});  // divider 9: 3.44 MHz
    send(in, {0x30, 0, 0, 0, 0, 0, 0, 0, 0});  // the source on all four inputs
  }
  in.set_fifo_stream_open(true);
  send(in, {0x15, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(packed ? 0x81 : 0x01)});
  if (calibration) {
    send(in, {0x32, 0, 0, 0, 0, 0, 0, 0, 1});
    send(in, {0x34, 0, 0, 0, 0, 0, 0, 0, 0});
  } else {
    send(in, {0x12, 0, 0, 0, 0, 0, 0, 0, 0x0F});
  }
  std::vector<uint8_t> buf(65536);
  constexpr int64_t kMs = 1000000000;
  for (int i = 0; i < 250; ++i) {  // past the first, recorded stretch
    in.advance_clock(kMs);
    while (in.host_read(Link::fifo, buf.data(), buf.size(), 0)) {
    }
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    in.advance_clock(kMs);
    while (size_t n = in.host_read(Link::fifo, buf.data(), buf.size(), 0)) bytes += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3 / 0.9999, benchmark::Counter::kIsRate);
  state.counters["link_MBps"] = static_cast<double>(bytes) / (static_cast<double>(state.iterations()) * 1e-3) / 1e6;
  state.counters["cpu_per_link_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3 / 0.9999,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lost_bytes"] = static_cast<double>(in.stats().stream_bytes_lost);
}
BENCHMARK(BM_InstrumentStream)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({3, 1})
    ->ArgNames({"packed", "replay"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
