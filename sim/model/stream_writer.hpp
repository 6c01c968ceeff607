// The instrument's stream generator: turns time-stamped events into the
// bytes of the selected stream format, with the firmware's sync cadence.
#pragma once

#include <qarn_sim/encoders.hpp>
#include <qarn_sim/instrument_config.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <cstdint>
#include <vector>

namespace qarn::sim::model {

enum class StreamFormat : uint8_t { raw64_ps, raw64_cf, delta32, packed };

// One event after the time-to-digital conversion.
struct StampedEvent {
  int64_t analog = 0;    // arrival time, instrument ps
  int64_t reported = 0;  // coarse x 3333 - fine table value
  uint64_t coarse = 0;   // cycles since the clock origin
  uint16_t fine = 0;
  uint8_t input = 0;
};

// The packed-delta encoder settings of the firmware's stream.
PackedConfig packed_stream_config(const InstrumentConfig& config, uint8_t overflow_lost = 0);

class StreamWriter {
 public:
  explicit StreamWriter(const InstrumentConfig& config);

  // `overflow_lost` (bit i: input i) is the fault of a packed stream that
  // never sends those inputs' overflow records.
  void start(StreamFormat format, uint8_t overflow_lost = 0);
  // Ends the stream: a packed stream's last partial byte goes out padded.
  void finish(std::vector<uint8_t>& out);

  // Appends the encoding of one event to `out` (a packed stream's bytes wait
  // in the writer until `drain`). Returns the time the stream carries for it
  // (see TruthTag::time_ps).
  int64_t put(const StampedEvent& e, std::vector<uint8_t>& out);
  // Moves a packed stream's whole bytes to `out`.
  void drain(std::vector<uint8_t>& out);
  // Bytes waiting in the writer.
  size_t buffered() const { return format_ == StreamFormat::packed ? packed_.buffered_bytes() : 0; }

  StreamFormat format() const { return format_; }

 private:
  InstrumentConfig config_;
  StreamFormat format_ = StreamFormat::raw64_ps;
  Delta32Encoder delta32_;
  PackedEncoder packed_;
};

}  // namespace qarn::sim::model
