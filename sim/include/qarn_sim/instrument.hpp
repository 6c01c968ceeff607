// The simulated instrument's firmware model: one instrument with its command
// table, measurement engine, stream generator and fault switches. Front ends
// (the pseudo-terminal program and the stand-in FTDI run-time library) move
// bytes between a host and this model. Test and demo equipment only.
//
// Thread safety: every public member may be called from any thread; the model
// serialises internally. The model advances on its own clock (real time by
// default, or faster on request, or by hand for tests): whenever it is
// called, it first catches up with everything that happened until now.
#pragma once

#include <qarn_sim/instrument_config.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn::sim {

// The two links of the instrument (Link, in instrument_config.hpp): the
// serial port (commands both ways, and the tag stream when the interface
// byte selects it), and the USB FIFO channel (commands over the
// asynchronous bridge, or the tag stream while the host holds the channel
// open in synchronous FIFO mode).

// One tag the instrument put into its stream, as the stream carries it.
struct TruthTag {
  uint8_t channel = 0;
  // Time the stream encodes: ps for raw64 "ps" and delta32, a multiple of
  // 8 ps for packed delta, coarse x 3333 for raw64 "raw_cf". Counted from the
  // model's clock origin, not reduced modulo the time-stamp period.
  int64_t time_ps = 0;
  int64_t analog_ps = 0;    // when the edge really arrived
  uint32_t coarse = 0;      // cycle counter (low 32 bits)
  uint16_t fine = 0;        // delay-line code
  uint64_t stream_byte = 0; // stream byte at which the tag's encoding starts
};

enum class Direction : uint8_t { to_instrument = 0, to_host = 1 };

// What a transcript entry records: a frame, or the host switching the FIFO
// channel into or out of synchronous FIFO mode. A switch is recorded on the
// FIFO link, to the instrument, with a frame of zeros.
enum class TranscriptEvent : uint8_t { frame = 0, fifo_stream_opened = 1, fifo_stream_closed = 2 };

struct TranscriptEntry {
  int64_t time_ps = 0;  // model clock when the frame was complete / queued
  Link link = Link::uart;
  Direction direction = Direction::to_instrument;
  std::array<uint8_t, 9> frame{};
  TranscriptEvent event = TranscriptEvent::frame;
};

struct InstrumentStats {
  uint64_t frames_received = 0;
  uint64_t frames_sent = 0;
  uint64_t stream_bytes = 0;          // produced by the stream generator since power-on
  uint64_t stream_bytes_lost = 0;     // overflowed or sent to a link nobody held open
  // Of those, the bytes that overflowed the instrument's stream queue while
  // the host's receive queue had no room for another full stream queue (the
  // host did not read in time); the rest of the overflow the link left in
  // the instrument while the host's queue had room.
  uint64_t stream_bytes_lost_host_behind = 0;
  uint64_t host_bytes_delivered[2] = {};  // moved into the host's receive queue
  uint64_t host_bytes_read[2] = {};       // taken out of that queue by the host's reads
  // Stream bytes still inside the instrument on each link (a stopped
  // stream's tail leaves at the link's rate), as of the model's last step.
  uint64_t stream_bytes_waiting[2] = {};
  uint64_t events = 0;                // input events time-stamped (all consumers)
  uint32_t streams_started = 0;
  // Stretches of a busy packed-delta stream sent again instead of being
  // generated (InstrumentConfig::stream_replay_ms).
  uint64_t stretches_replayed = 0;
  // The most the model's clock has lagged real time while a stream ran, in
  // ms: a model that cannot keep up (a starved machine, the model_stall
  // fault) delivers less than real time's worth of stream. Ground truth
  // stays complete; rates measured against the wall clock do not.
  double time_behind_ms = 0;
};

// The instrument's count of what its stream carried (Instrument::
// count_stream_tags): per input, the tags put into the stream in each cell
// of 2^cell_bits ps of the time the stream carries (as TruthTag::time_ps),
// whatever became of their bytes after. Unlike the truth record it holds no
// tag, so it keeps up with any rate and is complete over a whole run.
struct StreamTagCounts {
  unsigned cell_bits = 0;  // 0: not counting
  std::array<std::map<int64_t, uint64_t>, 4> cells;  // cell (time >> cell_bits) -> tags
  std::array<uint64_t, 4> tags{};
  // Model time from which the running (or last) stream's bytes went to a
  // link the host held open: the later of the stream's start and, on the
  // USB FIFO, the host's switch of the channel into synchronous FIFO mode
  // (the stream's bytes before it went nowhere). -1: none yet.
  int64_t host_from_ps = -1;
};

// The settings the firmware holds, for tests to inspect.
struct FirmwareState {
  bool streaming = false;
  bool calibration_stream = false;
  uint8_t stream_mask = 0x0F;        // inputs of the running (or last) stream
  uint8_t interface_byte = 0x81;
  Link stream_link = Link::fifo;
  bool source_on = false;            // 0x30/0x31
  uint32_t divider = 310;
  uint8_t sweep = 0;
  uint16_t dwell = 0;
  uint8_t calibration_line = 0;
  uint8_t packed_bits = 16, packed_quantum_log2 = 3;
  uint32_t counter = 0;
  uint32_t period_cycles = 300000000;
  uint32_t window_cycles = 1;
  uint8_t coincidence_mask = 0x03;
  std::array<int32_t, 4> coincidence_offset_cycles{};
  std::array<uint32_t, 4> input_window_cycles{};
  std::array<uint32_t, 4> dead_time_cycles{};
  std::array<uint16_t, 4> dac_codes{0x8000, 0x8000, 0x8000, 0x8000};
  std::array<uint8_t, 4> tdl_masks{1, 1, 1, 1};
  std::array<std::array<int16_t, 5>, 4> tdl_offset_ps{};
  uint8_t clock_requested = 0, clock_signal = 0;
  bool count_stream = false;
  bool measuring = false;
  uint32_t status_word = 0x0A;
  // Qt defines `slots` as a macro: a Qt program that has Qt's headers before
  // this one (the test programs' shared precompiled header comes first)
  // still sees the member under its own name.
#pragma push_macro("slots")
#undef slots
  std::array<uint32_t, 19> slots{};
#pragma pop_macro("slots")
};

class Instrument {
 public:
  explicit Instrument(const InstrumentConfig& config);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Host -> instrument bytes on a link (command frames; partial frames are
  // kept until complete). Replies go out on the link the command came from.
  void host_write(Link link, const uint8_t* data, size_t size);

  // Instrument -> host: copies up to `max` bytes queued on `link`; waits at
  // most `timeout_ms` for the first byte. Returns the number copied.
  size_t host_read(Link link, uint8_t* out, size_t max, int timeout_ms);

  // Bytes queued towards the host on `link`.
  size_t host_available(Link link);

  // Discards the bytes queued towards the host on `link`.
  void host_purge(Link link);

  // Whether the host holds the FIFO channel open in synchronous FIFO mode.
  // Stream bytes for the FIFO reach the host only then; while it is closed
  // or switching modes the instrument keeps producing and those bytes are
  // lost, as on the real link.
  void set_fifo_stream_open(bool open);

  // Whether the link is attached (unplugged USB module, closed pty). A
  // detached link loses everything written to it.
  void set_link_present(Link link, bool present);
  bool link_present(Link link) const;

  // Link speed in bytes per (model-scaled) second; 0 = unlimited.
  void set_link_rate(Link link, double bytes_per_second);

  // Identity as the instrument answers it.
  std::string serial() const;
  InstrumentConfig config() const;

  Faults faults() const;
  void set_faults(const Faults& faults);

  // Model clock in instrument ps. advance_clock moves a manual clock (the
  // call is ignored on a real-time clock).
  int64_t now_ps();
  void advance_clock(int64_t ps);

  // Every frame received and sent, and every switch of the FIFO channel into
  // or out of synchronous FIFO mode, oldest first (at most
  // InstrumentConfig::transcript_capacity).
  std::vector<TranscriptEntry> transcript() const;
  void clear_transcript();
  // Waits until at least `entries` frames are in the transcript.
  bool wait_for_transcript(size_t entries, int timeout_ms);

  // Tags put into the stream since the last call (when truth recording is on).
  std::vector<TruthTag> take_truth();
  // The same into `into`, whose storage the instrument keeps for the next
  // tags: a reader of the truth at the full link rate circulates two
  // buffers instead of allocating fresh memory for every batch.
  void take_truth(std::vector<TruthTag>& into);

  // Starts counting every tag put into the stream from now on, per input and
  // cell of 2^cell_bits ps (1..62), from empty (StreamTagCounts).
  void count_stream_tags(unsigned cell_bits);
  StreamTagCounts stream_tag_counts();

  InstrumentStats stats() const;
  FirmwareState state();

  // The instrument's fine table of one input and delay line, 512 entries
  // (what 0x70 wrote; the true bin centres at power-on, 3332 beyond the
  // line's last bin), and the true bin centres of that delay line in ps
  // before the end of the cycle (-1 beyond its last bin).
  std::vector<int32_t> fine_lut(uint8_t input, uint8_t line) const;
  std::vector<int32_t> true_bin_centres(uint8_t input, uint8_t line) const;

  struct Impl;

 private:
  struct Runner;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Runner> runner_;  // the model's own thread (real-time clocks); stopped first
};

}  // namespace qarn::sim
