// Packed-delta encoder of the simulated instrument: given true event times
// per input, it produces exactly the record stream the instrument sends, so
// decoder tests compare against ground truth. Test and demo equipment only.
//
// Records are R = W + 3 bits, back to back, most significant bit first:
// 2-bit input, marker bit, W-bit payload in quanta of `quantum_ps`.
//   plain     marker 0, payload = delta since the input's last event (or
//             since the pending sync time)
//   overflow  marker 1, payload 0 .. A-1 = units of 2^W quanta to add to
//             the input's next delta
//   sync      marker 1, payload A (all ones), then G = (W + 40) / W plain
//             chunk records of the same input: a 41-bit time in quanta,
//             least significant chunk first
//
// The instrument's clock runs modulo P = 3333 x 2^32 ps. A sync carries the
// clock in quanta; a delta is the clock difference modulo 2^41 quanta, so a
// wrap of P shows as a delta larger by 2^41 quanta minus P.
//
// Firmware choices of this encoder:
// - an input's first event, every `sync_every`-th event after its last sync,
//   its first event `sync_interval_ps` or more after its last sync, and any
//   event whose delta would need more than `max_overflow_records` overflow
//   records or would not decode to the true gap is preceded by a sync group
//   (the time cadence lets a host that joins a running stream, or lost some
//   of it, place every active input within that interval whatever its
//   rate); the group carries the event's clock rounded down to whole
//   2^W quanta and the event's plain record the rest, so each group is
//   followed directly by its own input's next event;
// - overflow records go directly before the plain record they belong to;
// - no sync is sent for an event in the same quantum as its input's previous
//   event (a decoder rejects a sync that does not move the input forward);
// - events of inputs outside `channel_mask` are not sent.
#pragma once

#include <qarn_sim/encoders.hpp>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qarn::sim {

struct PackedConfig {
  unsigned delta_bits = 16;           // W, 1..31
  uint32_t quantum_ps = 8;            // a power of two
  uint8_t channel_mask = 15;          // inputs whose events are sent; 0 means all four
  uint32_t sync_every = 1024;         // cadence in events per input; 0: only first events and long gaps
  int64_t sync_interval_ps = 0;       // cadence in time per input (true ps); 0: none
  uint32_t max_overflow_records = 1;  // a gap that needs more gets a new sync instead
  uint8_t overflow_lost_mask = 0;     // fault: overflow records of these inputs (bit i) are never sent
};

class PackedEncoder {
 public:
  explicit PackedEncoder(const PackedConfig& config = {}) : cfg_(config) {
    if (cfg_.delta_bits < 1 || cfg_.delta_bits > 31) throw std::invalid_argument("PackedEncoder: delta_bits 1..31");
    if (cfg_.quantum_ps == 0 || (cfg_.quantum_ps & (cfg_.quantum_ps - 1)) != 0)
      throw std::invalid_argument("PackedEncoder: quantum_ps must be a power of two");
    W_ = cfg_.delta_bits;
    R_ = W_ + 3;
    A_ = (uint64_t{1} << W_) - 1;
    G_ = (W_ + 40) / W_;
    s_ = static_cast<unsigned>(__builtin_ctz(cfg_.quantum_ps));
    mask_ = cfg_.channel_mask == 0 ? 15u : (cfg_.channel_mask & 15u);
  }

  const PackedConfig& config() const { return cfg_; }
  unsigned record_bits() const { return R_; }
  unsigned sync_chunks() const { return G_; }
  uint64_t all_ones() const { return A_; }

  // Single records, for hand-made streams.
  void record(uint8_t ch, bool marker, uint64_t payload) {
    put((static_cast<uint64_t>(ch & 3u) << (W_ + 1)) | (uint64_t{marker} << W_) | (payload & A_), R_);
  }
  void plain(uint8_t ch, uint64_t payload) { record(ch, false, payload); }
  void overflow(uint8_t ch, uint64_t count) { record(ch, true, count); }
  // Sync start and its G chunks carrying `value_quanta` (41 bits used).
  void sync(uint8_t ch, uint64_t value_quanta) {
    record(ch, true, A_);
    for (unsigned i = 0; i < G_; ++i) plain(ch, (value_quanta >> (i * W_)) & A_);
  }
  // Raw bits, most significant first (up to 57 at a time).
  void bits(uint64_t value, unsigned count) { put(value, count); }

  // The records the instrument sends for one event. Events come in stream
  // (time) order; one input's times increase.
  void event(const Event& e) {
    const unsigned ch = e.channel & 3u;
    if (!((mask_ >> ch) & 1u)) return;
    const uint64_t clock = (static_cast<uint64_t>(e.time_ps) % kPeriodPs) >> s_;
    const int64_t t = decoded_time(e.time_ps);
    State& st = state_[ch];
    bool want_sync = !st.seen;
    uint64_t d = 0;
    if (st.seen) {
      d = (clock - st.clock) & ((uint64_t{1} << 41) - 1);
      const uint64_t units = d >> W_;
      const uint64_t per_record = A_ - 1;
      const uint64_t records = units == 0 ? 0 : per_record == 0 ? ~uint64_t{0} : (units + per_record - 1) / per_record;
      if (records > cfg_.max_overflow_records || !delta_decodes(st.time, d << s_, t)) want_sync = true;
      if (cfg_.sync_every != 0 && st.since_sync + 1 >= cfg_.sync_every) want_sync = true;
      if (cfg_.sync_interval_ps > 0 && e.time_ps - st.sync_ps >= cfg_.sync_interval_ps) want_sync = true;
      if (d == 0) want_sync = false;
    }
    synced_ = want_sync;
    if (want_sync) {
      sync(static_cast<uint8_t>(ch), clock & ~A_);
      plain(static_cast<uint8_t>(ch), clock & A_);
      st.since_sync = 0;
      st.sync_ps = e.time_ps;
    } else {
      uint64_t units = (cfg_.overflow_lost_mask >> ch) & 1u ? 0 : d >> W_;
      while (units > 0) {
        const uint64_t c = units < A_ - 1 ? units : A_ - 1;
        overflow(static_cast<uint8_t>(ch), c);
        units -= c;
      }
      plain(static_cast<uint8_t>(ch), d & A_);
      ++st.since_sync;
    }
    st.seen = true;
    st.clock = clock;
    st.time = t;
  }
  void events(const std::vector<Event>& list) {
    for (const Event& e : list) event(e);
  }

  // Appends the whole bytes encoded so far to `out`; a partial byte stays.
  void drain(std::vector<uint8_t>& out) {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    bytes_.clear();
  }
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out;
    out.swap(bytes_);
    return out;
  }
  size_t buffered_bytes() const { return bytes_.size(); }
  // Bits of the last, incomplete byte (0: the stream ends on a byte boundary).
  unsigned pending_bits() const { return nbits_; }
  // Those bits, right-aligned.
  uint64_t pending_value() const { return acc_; }
  // Bits written since construction (whole bytes taken or not).
  uint64_t bits_written() const { return total_bits_; }
  // Whether the last event() sent a sync group: it starts at the bit
  // bits_written() showed before the call, its chunk records follow the
  // group's first record.
  bool last_synced() const { return synced_; }

  // End of stream: completes the last byte. Padding wide enough to read as a
  // record (only when R < 8) is filled with empty overflow records of an
  // enabled input, the rest with zero bits.
  void finish() {
    unsigned filler = 0;
    while (!((mask_ >> filler) & 1u) && filler < 3) ++filler;
    while (nbits_ % 8 != 0 && 8 - nbits_ % 8 >= R_) overflow(static_cast<uint8_t>(filler), 0);
    if (nbits_ % 8 != 0) put(0, 8 - nbits_ % 8);
  }

  // The time a decoder rebuilds for an event at `time_ps` of a stream that
  // starts in the clock's first period: the clock value is cut to whole
  // quanta, the periods are kept.
  int64_t decoded_time(int64_t time_ps) const {
    const uint64_t t = static_cast<uint64_t>(time_ps);
    const uint64_t clock = t % kPeriodPs;
    return static_cast<int64_t>(t - clock + ((clock >> s_) << s_));
  }

 private:
  struct State {
    bool seen = false;
    uint64_t clock = 0;  // quanta
    int64_t time = 0;    // decoded ps
    uint32_t since_sync = 0;
    int64_t sync_ps = 0;  // true time of the last sync
  };

  // Would a decoder turn `delta_ps` after `prev` into exactly `want`? It
  // reads a delta just below the range end as a small step back, and a delta
  // past X (the wrap of P seen through the 2^41-quanta range) as that wrap.
  bool delta_decodes(int64_t prev, uint64_t delta_ps, int64_t want) const {
    const uint64_t M = uint64_t{1} << (41 + s_);
    const uint64_t X = (kPeriodPs + M - 1) / M * M - kPeriodPs;
    uint64_t step = delta_ps;
    if (M / 2 < delta_ps && delta_ps <= M && M - delta_ps <= 1'000'000) {
      step = delta_ps - M;
    } else if (X != 0 && X < delta_ps) {
      const uint64_t e = delta_ps - X;
      const uint64_t p = static_cast<uint64_t>(prev < 0 ? 0 : prev) % kPeriodPs;
      if (e <= 10'000'000'000ull || p + e >= kPeriodPs) step = e;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(prev) + step) == want;
  }

  void put(uint64_t value, unsigned count) {
    acc_ = (acc_ << count) | (value & ((uint64_t{1} << count) - 1));
    nbits_ += count;
    total_bits_ += count;
    while (nbits_ >= 8) {
      nbits_ -= 8;
      bytes_.push_back(static_cast<uint8_t>(acc_ >> nbits_));
    }
    acc_ &= (uint64_t{1} << nbits_) - 1;
  }

  PackedConfig cfg_;
  unsigned W_ = 16, R_ = 19, G_ = 3, s_ = 3;
  uint64_t A_ = 0xFFFF;
  uint32_t mask_ = 15;
  State state_[4];
  uint64_t acc_ = 0;
  unsigned nbits_ = 0;
  uint64_t total_bits_ = 0;
  bool synced_ = false;
  std::vector<uint8_t> bytes_;
};

// A whole stream: the events' records, the last byte completed.
inline std::vector<uint8_t> encode_packed_delta(const std::vector<Event>& events, const PackedConfig& config = {}) {
  PackedEncoder enc(config);
  enc.events(events);
  enc.finish();
  return enc.take();
}

}  // namespace qarn::sim
