#include "stream_writer.hpp"

namespace qarn::sim::model {

// Every input re-syncs at its first event, after `packed_sync_events` of its
// own events, at its first event `packed_sync_interval_us` or more after its
// last sync, and before an event whose gap needs more than
// `packed_max_overflow_records` overflow records (with 0: any gap of a
// 524,288 ps overflow unit or more). Each group is followed directly by its
// input's event.
PackedConfig packed_stream_config(const InstrumentConfig& c, uint8_t overflow_lost) {
  PackedConfig p;
  p.overflow_lost_mask = overflow_lost;
  p.channel_mask = 15;
  p.sync_every = c.packed_sync_events;
  p.max_overflow_records = c.packed_max_overflow_records;
  p.sync_interval_ps = static_cast<int64_t>(c.packed_sync_interval_us) * 1000000;
  return p;
}

StreamWriter::StreamWriter(const InstrumentConfig& config) : config_(config), packed_(packed_stream_config(config)) {}

void StreamWriter::start(StreamFormat format, uint8_t overflow_lost) {
  format_ = format;
  delta32_ = Delta32Encoder(config_.delta32_sync_events,
                            static_cast<int64_t>(config_.delta32_sync_interval_us) * 1000000);
  packed_ = PackedEncoder(packed_stream_config(config_, overflow_lost));
}

void StreamWriter::finish(std::vector<uint8_t>& out) {
  if (format_ != StreamFormat::packed) return;
  packed_.finish();
  packed_.drain(out);
}

int64_t StreamWriter::put(const StampedEvent& e, std::vector<uint8_t>& out) {
  switch (format_) {
    case StreamFormat::raw64_ps:
      put_be64(out, raw64_ps_word(e.input, e.reported));
      return e.reported;
    case StreamFormat::raw64_cf:
      put_be64(out, raw64_cf_word(e.input, static_cast<uint32_t>(e.coarse), e.fine));
      return static_cast<int64_t>(e.coarse) * kCyclePs;
    case StreamFormat::delta32:
      delta32_.put(out, e.input, e.reported);
      return e.reported;
    case StreamFormat::packed:
      break;
  }
  packed_.event(Event{e.input, e.reported});
  return (e.reported >> 3) << 3;
}

void StreamWriter::drain(std::vector<uint8_t>& out) {
  if (format_ == StreamFormat::packed) packed_.drain(out);
}

}  // namespace qarn::sim::model
