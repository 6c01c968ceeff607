// Live demonstration on the simulated instrument: starts a packed-delta tag
// stream on its USB FIFO link, reads it for a few seconds of real time,
// decodes it with the client layer's stream decoder and prints the rate of
// every input once a second.
#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/instrument.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void send(qarn::sim::Instrument& in, uint8_t cmd, uint8_t p6 = 0, uint8_t p7 = 0) {
  const uint8_t frame[9] = {cmd, 0, 0, 0, 0, 0, 0, p6, p7};
  in.host_write(qarn::sim::Link::fifo, frame, sizeof frame);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qarn::timing;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

  qarn::sim::InstrumentConfig config;
  qarn::sim::Instrument instrument(config);
  std::printf("simulated instrument %s: packed-delta stream over USB FIFO for %.1f s\n",
              instrument.serial().c_str(), seconds);

  // Profile 16 bits / 8 ps, interface byte "usb, packed delta", start with
  // all four inputs, then hold the channel open as the stream reader.
  send(instrument, 0x74, 16, 3);
  send(instrument, 0x15, 0, 0x81);
  send(instrument, 0x12, 0, 0x0F);
  instrument.set_fifo_stream_open(true);

  StreamFileHeader header;  // packed delta, external, all inputs
  StreamDecoder decoder(header);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t counts[4] = {}, total_bytes = 0;
  int64_t first_ps = -1, last_ps = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next_report = start + std::chrono::seconds(1);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= std::chrono::duration<double>(seconds)) break;
    const size_t n = instrument.host_read(qarn::sim::Link::fifo, chunk.data(), chunk.size(), 20);
    total_bytes += n;
    for (const TimeTag& tag : decoder.feed(chunk.data(), n)) {
      ++counts[tag.channel];
      if (first_ps < 0) first_ps = tag.time_ps;
      if (tag.time_ps > last_ps) last_ps = tag.time_ps;
    }
    if (now >= next_report) {
      next_report += std::chrono::seconds(1);
      const double span_s = first_ps < 0 ? 0.0 : (last_ps - first_ps) / 1e12;
      std::printf("t=%5.2f s  %8.3f MB", span_s, total_bytes / 1e6);
      for (int ch = 0; ch < 4; ++ch) std::printf("  in%d %9.1f Hz", ch, span_s > 0 ? counts[ch] / span_s : 0.0);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  send(instrument, 0x14);
  const double span_s = first_ps < 0 ? 0.0 : (last_ps - first_ps) / 1e12;
  std::printf("decoded %.3f s of instrument time from %.3f MB\n", span_s, total_bytes / 1e6);
  for (int ch = 0; ch < 4; ++ch)
    std::printf("  input %d: %9llu tags  %10.1f Hz\n", ch, static_cast<unsigned long long>(counts[ch]),
                span_s > 0 ? counts[ch] / span_s : 0.0);
  return counts[0] + counts[1] + counts[2] + counts[3] > 0 ? 0 : 1;
}
