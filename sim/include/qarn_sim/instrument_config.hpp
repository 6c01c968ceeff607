// Configuration of one simulated instrument: identity, the signals on its
// four inputs, pacing of its links, stream shaping, recording and fault
// switches. Test and demo equipment only.
//
// Times are in the instrument's picoseconds: its 300 MHz clock counts
// 3333 ps per cycle, so one real second lasts 999,900,000,000 instrument ps
// and decoded time advances 0.9999 s per real second. Rates are in real Hz.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::sim {

enum class Link : uint8_t { uart = 0, fifo = 1 };

// One instrument ps per 3333 / 3333.33 real ps.
inline constexpr double kInstrumentPsPerSecond = 3333.0 * 300e6;
// 712.5 MHz / 23: the internal calibration source before its divider.
inline constexpr double kCalibrationSourceHz = 30978260.86956522;

// Signal on one input when the calibration source is off.
struct SourceConfig {
  enum class Kind : uint8_t { none, periodic, poisson };
  Kind kind = Kind::none;
  double rate_hz = 0;    // events per real second
  double jitter_ps = 0;  // rms Gaussian jitter of a periodic source
  double phase_ps = 0;   // first event of a periodic source
  // A periodic source whose rate changes linearly: rate_hz x (1 + drift x
  // 1e-6 x t), t in real seconds since the model started (ppm per second).
  double drift_ppm_per_s = 0;
};

// Correlated events: each event on `herald` has, with probability
// `fraction`, a partner event `delay_ps` later on one of the inputs of
// `partners` (chosen at random when several are set). One partner input
// gives bunching in g2; two partners behind a heralded source never fire
// together for one herald, which gives heralded antibunching.
struct PairConfig {
  uint8_t herald = 0;
  uint8_t partners = 0x2;
  double fraction = 0;
  int64_t delay_ps = 0;  // >= 0
  double jitter_ps = 0;
};

// The internal calibration source drives all four inputs through cables of
// slightly different length, each with its own jitter. Its oscillator is not
// the instrument clock's: it runs `ppm` fast and its phase wanders by
// `wander_ps` rms each period, so its edges drift through every phase of the
// 3333 ps clock cycle (locked to the clock it would visit only 19).
struct CalibrationSourceConfig {
  std::array<int64_t, 4> skew_ps{0, 137, 281, 419};
  double jitter_ps = 15;
  double ppm = 23.0;
  double wander_ps = 5.0;
};

// Every fault a test may switch on. All off by default.
struct Faults {
  std::bitset<256> silent_codes;       // commands executed but never answered
  double lost_reply_probability = 0;   // any reply lost at random (seeded)
  std::bitset<256> late_codes;         // replies of these codes ...
  uint32_t late_reply_ms = 0;          // ... leave this much later (all codes when the set is empty)
  uint32_t late_reply_count = 0;       // only this many replies come late, the first ones (0 = every one)
  uint32_t late_reply_after = 0;       // ... after this many of them have left on time
  std::bitset<256> wrong_echo_codes;   // echoed fields of these replies are falsified
  std::vector<uint8_t> reply_prefix;   // garbage sent before every reply frame
  uint32_t garbage_every_bytes = 0;    // stream: insert garbage after every N stream bytes
  uint32_t garbage_bytes = 0;          // ... this many bytes of it
  uint32_t garbage_before_stream = 0;  // stream: garbage bytes before the first stream byte
  uint64_t stall_after_bytes = 0;      // stream stops producing after N bytes (0 = never)
  bool unplug = false;                 // the link disappears mid-stream ...
  Link unplug_link = Link::fifo;       // ... this one ...
  uint64_t unplug_after_bytes = 0;     // ... after this many stream bytes
  bool no_clock_control = false;       // 0x75/0x76 never answered
  uint32_t reference_lock_after_reads = 0;  // a present reference shows locked only from this 0x76 after a 0x75 on
  bool reference_fallback = false;     // the clock status reports fallback even with a locked reference
  bool no_count_stream = false;        // 0x55 answered, but no 0xD8 frame ever
  bool no_coincidence_engine = false;  // status word 0x06: done, no engine
  bool measurement_never_done = false; // status word stays busy
  uint64_t overflow_every_bytes = 0;   // instrument queue overflows after every N stream bytes ...
  uint32_t overflow_drop_bytes = 0;    // ... losing this many bytes
  uint32_t stop_linger_ms = 0;         // stream keeps running this long after a stop
  uint8_t calibration_dead = 0;        // inputs (bit i) the calibration stream carries no tag of
  uint8_t calibration_stuck_code = 0;  // inputs (bit i) whose calibration tags all carry fine code 0
  uint8_t packed_overflow_lost = 0;    // inputs (bit i) whose packed-delta overflow records are never sent
  // A starved simulator: once a stream has run this long (model ms) ...
  uint32_t model_stall_after_ms = 0;
  // ... the model stands still for this many real ms and then goes on from
  // where it stopped, that far behind real time for good (0 = never).
  uint32_t model_stall_ms = 0;
};

struct InstrumentConfig {
  // Identity replies (8 ASCII characters each, padded with NUL).
  std::string manufacturer = "QARN";
  std::string device_class = "TDC";
  std::string serial = "SIM00001";

  uint64_t seed = 1;  // every random choice of the model derives from it

  std::array<SourceConfig, 4> inputs{{
      {SourceConfig::Kind::poisson, 12000, 0, 0},
      {SourceConfig::Kind::poisson, 3000, 0, 0},
      {SourceConfig::Kind::periodic, 5000, 25, 0},
      {SourceConfig::Kind::poisson, 2000, 0, 0},
  }};
  std::vector<PairConfig> pairs{{0, 0x2, 0.25, 2500, 40}};
  CalibrationSourceConfig calibration_source;

  // External reference input of the clock module.
  bool reference_present = false;
  bool reference_pps = false;

  // Pacing. The model clock runs `time_scale` times real time; a manual
  // clock moves only by Instrument::advance_clock (tests). Link rates are
  // bytes per (scaled) second: 3,000,000 baud 8N1 and the USB FIFO.
  double time_scale = 1.0;
  bool manual_clock = false;
  int64_t clock_start_ps = 0;
  // A real-time model catches up on a thread of its own every 0.5 ms, not
  // only when the host calls (generation then never runs on the host's
  // reading thread).
  bool model_thread = false;
  double uart_bytes_per_second = 300000;
  double fifo_bytes_per_second = 40e6;
  uint32_t stream_queue_ms = 20;          // instrument-side queue depth in link time
  uint64_t host_queue_bytes = 8u << 20;   // bytes waiting for the host per link

  // Stream shaping.
  int64_t intrinsic_dead_time_ps = 2 * 3333;  // minimum gap between two events of one input
  uint32_t packed_sync_events = 1000;         // packed: every input re-syncs after this many events ...
  uint32_t packed_max_overflow_records = 1;   // ... and after a gap needing more overflow records (> 34 ms)
  uint32_t packed_sync_interval_us = 10000;   // ... and at its first event this long after its last sync
  uint32_t delta32_sync_interval_us = 10000;  // sync word and time base at least this often ...
  uint32_t delta32_sync_events = 4096;        // ... and after this many tags
  // A packed-delta tag stream of at least `stream_replay_min_rate_hz` tags
  // a second repeats stretches of `stream_replay_ms` (rounded to whole
  // 1.747 ms) instead of generating every event: the first stretch is made
  // as ever, later ones send its bytes again with all times moved on by
  // whole stretches (see sim/README.md, "Replayed stretches"). 0 = never.
  uint32_t stream_replay_ms = 10;
  double stream_replay_min_rate_hz = 1e6;

  // Tapped delay lines: bin widths drawn between these, per input and line.
  int tdl_min_bin_ps = 8;
  int tdl_max_bin_ps = 30;

  // Recording for tests.
  size_t truth_capacity = 0;           // ground-truth tags kept (0 = none)
  size_t transcript_capacity = 65536;  // frames kept in memory (oldest dropped)
  std::string transcript_path;         // also append every frame to this file when set

  Faults faults;
};

// Result of applying one "key = value" setting.
enum class SettingResult { applied, unknown_key, bad_value };

// Applies one setting of the text configuration (see sim/README.md for the
// keys). `error` explains a bad value.
SettingResult apply_config_setting(InstrumentConfig& config, std::string_view key, std::string_view value,
                                   std::string& error);

// Parses a whole configuration text: "key = value" lines, '#' comments.
// Keys the instrument does not know are appended to `unknown` (front ends
// have settings of their own) when it is given, else they are errors.
bool parse_instrument_config(std::string_view text, InstrumentConfig& config, std::string& error,
                             std::vector<std::pair<std::string, std::string>>* unknown = nullptr);

bool load_instrument_config(const std::string& path, InstrumentConfig& config, std::string& error,
                            std::vector<std::pair<std::string, std::string>>* unknown = nullptr);

}  // namespace qarn::sim
