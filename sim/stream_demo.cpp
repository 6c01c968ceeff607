// Demonstration: generates a stream as the instrument would send it, decodes
// it with the client layer's stream decoder and prints the rate per input.
#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/encoders.hpp>

#include <algorithm>
#include <cstdio>
#include <random>

int main() {
  using namespace qarn::timing;
  std::mt19937_64 rng(2026);
  const double rates_hz[4] = {50000.0, 120000.0, 8000.0, 250000.0};
  const double seconds = 2.0;
  std::vector<qarn::sim::Event> events;
  for (uint8_t ch = 0; ch < 4; ++ch) {
    std::exponential_distribution<double> gap(rates_hz[ch] / 1e12);
    double t = 0;
    for (;;) {
      t += gap(rng);
      if (t >= seconds * 1e12) break;
      events.push_back({ch, static_cast<int64_t>(t)});
    }
  }
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.time_ps < b.time_ps; });

  for (Format format : {Format::raw64, Format::delta32}) {
    StreamFileHeader header;
    header.format = format;
    const auto bytes = format == Format::raw64 ? qarn::sim::encode_raw64_ps(events)
                                               : qarn::sim::encode_delta32(events);
    StreamDecoder decoder(header);
    uint64_t counts[4] = {};
    int64_t last = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += 65536) {
      const size_t n = std::min<size_t>(65536, bytes.size() - pos);
      for (const TimeTag& tag : decoder.feed(bytes.data() + pos, n)) {
        ++counts[tag.channel];
        last = std::max(last, tag.time_ps);
      }
    }
    std::printf("%s stream: %zu bytes, %.3f s of tags\n", to_string(format), bytes.size(), last / 1e12);
    for (int ch = 0; ch < 4; ++ch)
      std::printf("  input %d: %8llu tags  %10.1f Hz\n", ch, static_cast<unsigned long long>(counts[ch]),
                  counts[ch] / seconds);
  }
  return 0;
}
