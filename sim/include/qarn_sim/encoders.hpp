// Stream encoders of the simulated instrument: given true event times per
// input, they produce exactly the bytes the instrument sends, so decoder
// tests can compare against ground truth. Test and demo equipment only.
#pragma once

#include <cstdint>
#include <vector>

namespace qarn::sim {

inline constexpr uint64_t kPeriodPs = 3333ull << 32;  // instrument time-stamp period
inline constexpr int64_t kCyclePs = 3333;

struct Event {
  uint8_t channel = 0;
  int64_t time_ps = 0;  // true time, >= 0
};

inline void put_be64(std::vector<uint8_t>& out, uint64_t w) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
inline void put_be32(std::vector<uint8_t>& out, uint32_t w) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// raw64 "ps": input in bits 62..61, time modulo P in bits 43..0.
inline uint64_t raw64_ps_word(uint8_t channel, int64_t time_ps) {
  return (static_cast<uint64_t>(channel & 3u) << 61) | (static_cast<uint64_t>(time_ps) % kPeriodPs);
}

// raw64 "raw_cf": marker 0xA5C3, 32-bit coarse cycle count, 13-bit fine code.
inline uint64_t raw64_cf_word(uint8_t channel, uint32_t coarse, uint32_t fine) {
  return (static_cast<uint64_t>(channel & 3u) << 61) | (0xA5C3ull << 45) |
         (static_cast<uint64_t>(coarse) << 13) | (fine & 0x1FFFu);
}

inline std::vector<uint8_t> encode_raw64_ps(const std::vector<Event>& events) {
  std::vector<uint8_t> out;
  out.reserve(events.size() * 8);
  for (const Event& e : events) put_be64(out, raw64_ps_word(e.channel, e.time_ps));
  return out;
}

// delta32 words.
inline constexpr uint32_t kDelta32Sync = 0xEB5A55AAu;
inline uint32_t delta32_tag(uint8_t channel, uint32_t delta) {
  return 0x14000000u | (static_cast<uint32_t>(channel & 3u) << 29) | (delta & 0x1FFFFFFu);
}
inline uint32_t delta32_base_low(uint32_t v) { return 0xAA000000u | (v & 0x1FFFFFFu); }
inline uint32_t delta32_base_high(uint32_t v) { return 0xCA000000u | (v & 0xFFFFu); }
inline uint32_t delta32_overflow(uint32_t v) { return 0x8A000000u | (v & 0xFFFFu); }

// delta32 as the instrument sends it, one event at a time: its clock runs
// modulo P, deltas and the time base are taken modulo 2^41 of that clock.
// Sync word and time base go out before each input's first event and then
// every `resync_every` events; with a `resync_interval_ps` also before an
// input's first event that long after that input's own last time base, and
// before an event whose input was quiet so long (2^40 ps) that its delta
// would wrap. A time base places only the tag that follows it, so the time
// cadence is kept per input: a host that joins a running stream places every
// active input within the interval, not only the one that happens to come
// first in each group of simultaneous events.
class Delta32Encoder {
 public:
  explicit Delta32Encoder(uint32_t resync_every = 4096, int64_t resync_interval_ps = 0)
      : resync_every_(resync_every), interval_(resync_interval_ps) {}

  void put(std::vector<uint8_t>& out, uint8_t channel, int64_t time_ps) {
    constexpr uint64_t k41 = (1ull << 41) - 1;
    const unsigned n = channel & 3u;
    const uint64_t clock = static_cast<uint64_t>(time_ps) % kPeriodPs;
    bool due = !seen_[n] || since_sync_ >= resync_every_;
    if (interval_ > 0 && !due)
      due = time_ps - last_sync_ps_[n] >= interval_ || time_ps - last_time_[n] >= (int64_t{1} << 40);
    if (due) {
      const uint64_t base = clock & k41;
      put_be32(out, kDelta32Sync);
      put_be32(out, delta32_base_low(static_cast<uint32_t>(base & 0x1FFFFFFu)));
      put_be32(out, delta32_base_high(static_cast<uint32_t>(base >> 25)));
      put_be32(out, delta32_tag(static_cast<uint8_t>(n), 0));
      since_sync_ = 0;
      last_sync_ps_[n] = time_ps;
    } else {
      uint64_t d = (clock - last_clock_[n]) & k41;
      uint64_t units = d >> 25;
      while (units > 0) {
        const uint64_t chunk = units < 0xFFFFu ? units : 0xFFFFu;
        put_be32(out, delta32_overflow(static_cast<uint32_t>(chunk)));
        units -= chunk;
      }
      put_be32(out, delta32_tag(static_cast<uint8_t>(n), static_cast<uint32_t>(d & 0x1FFFFFFu)));
      ++since_sync_;
    }
    seen_[n] = true;
    last_clock_[n] = clock;
    last_time_[n] = time_ps;
  }

 private:
  uint32_t resync_every_;
  int64_t interval_;
  uint64_t last_clock_[4] = {};
  int64_t last_time_[4] = {};
  bool seen_[4] = {};
  uint32_t since_sync_ = 0;
  int64_t last_sync_ps_[4] = {};
};

inline std::vector<uint8_t> encode_delta32(const std::vector<Event>& events, uint32_t resync_every = 4096) {
  std::vector<uint8_t> out;
  out.reserve(events.size() * 4 + 64);
  Delta32Encoder encoder(resync_every);
  for (const Event& e : events) encoder.put(out, e.channel, e.time_ps);
  return out;
}

}  // namespace qarn::sim
