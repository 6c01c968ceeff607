// zr_verify_gui_live_capture_smoke: one live capture from an instrument over
// the USB FIFO, set up with the library operations the desktop program's
// capture uses and read with the client layer's tag stream reader. It prints
// a key=value report (tag counts, time-stamp order and gaps, coincidences and
// a cross-correlation of two inputs, residues modulo the 3333 ps clock, tags
// per time bin) on standard output; it writes no file. The byte probe reads
// the raw stream bytes itself instead: the tool for a silent stream.
//
// Exit codes: 0 success, 1 the byte probe received no byte, 2 an error (its
// text on standard error), 3 no tag on a compared input or no coincidence.
#pragma once

#include <common/frame.hpp>

#include <qarn/timing/reference_clock.hpp>
#include <qarn/timing/tag_stream_reader.hpp>
#include <qarn/timing/types.hpp>
#include <qarn/timing/xcorr.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::verify::gui_live_capture_smoke {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNoBytes = 1;
inline constexpr int kExitError = 2;
inline constexpr int kExitNoCoincidence = 3;

// Largest coincidence half-window: the lag histogram has 8 ps bins over
// +-window, so this bounds it to 1,000,001 bins.
inline constexpr int64_t kMaxCoincidenceWindowPs = 4'000'000;

// Tag times kept per input for the pair statistics (coincidences, offset,
// lag histogram). Every other statistic sees every tag; once one input has
// this many, no input stores more, so the stored times of all inputs cover
// the same stretch of the capture.
inline constexpr size_t kMaxStoredTimesPerInput = size_t{1} << 21;

// The internal source before its divider (712.5 MHz / 23): no setting
// asks for more.
inline constexpr double kMaxCalibrationFrequencyHz = 30978260.86956522;
// Input thresholds span 0 to 4 V.
inline constexpr double kMaxThresholdVolts = 4.0;
// Tags the reader may queue (16 bytes each: 1 GiB).
inline constexpr uint64_t kMaxQueueLimit = uint64_t{1} << 26;

inline constexpr size_t kReaderChunkBytes = 262144;
inline constexpr size_t kMaxBatchTags = 65536;
inline constexpr size_t kProbeBufferBytes = 65536;
inline constexpr size_t kProbeFirstBytes = 128;
inline constexpr uint32_t kProbeReadTimeoutMs = 20;
// How long the tag capture waits for its first tag before its capture_s
// begins (an instrument streams within milliseconds; a busy machine may
// take seconds to start the reader and bring the first bytes).
inline constexpr double kFirstTagWaitS = 30.0;
inline constexpr size_t kMaxBinRows = 4096;
inline constexpr double kMinBinSeconds = 0.001;
inline constexpr double kMaxBinSeconds = 1.0e6;
inline constexpr int64_t kClockPeriodPs = 3333;
// Full width at half maximum of a Gaussian from its rms, as this program
// has always printed it.
inline constexpr double kFwhmPerRms = 2.355;

extern const std::string_view kHelpText;

struct Config {
  // The instrument: control_port (alias port) when given, else
  // QARN_TIMING_PORT, else "ftdi://" (the first USB module); an empty port
  // is the first instrument found. usb_serial (else QARN_TIMING_USB_SERIAL)
  // opens exactly the module with that serial.
  std::string control_port = "ftdi://";
  bool control_port_given = false;
  std::string usb_serial;
  timing::Transport transport = timing::Transport::usb;
  timing::Format format = timing::Format::packed_delta;
  timing::Mode mode = timing::Mode::internal;
  double capture_s = 0.5;
  double cal_freq_hz = 10000.0;  // internal mode only
  double threshold_v = std::numeric_limits<double>::quiet_NaN();  // applied when finite
  // Inputs carried by the stream (0: all four). It must carry the compared
  // inputs, so the default carries inputs 0 and 1.
  uint8_t channel_mask = 0x03;
  int32_t channel_a = 0;
  int32_t channel_b = 1;
  int64_t coincidence_window_ps = 1000;
  uint8_t packed_bits = 16;
  uint16_t packed_quantum_ps = 8;
  double bin_s = 0.1;
  uint64_t queue_limit = 131072;
  int64_t dead_time_ps = -1;  // applied when 0 or more
  bool load_calibration = true;
  uint8_t tdl_mask = 7;
  bool apply_reference = true;  // false: only read the reference status
  timing::ReferenceClockSource reference_source = timing::ReferenceClockSource::internal;
  timing::ReferenceSignal reference_signal = timing::ReferenceSignal::ten_mhz;
  bool byte_probe = false;
};

// One key=value setting: the key is lower-cased, neither side is trimmed, an
// unknown key is ignored (false is returned for it). A value is read whole
// and within its key's bounds, a choice must be one the key names: anything
// else throws BadValue (common/frame.hpp) saying what the key takes, and the
// field keeps its value.
bool apply_arg(Config& config, std::string key, std::string value);

// Every argument after the program name: a leading "--" is dropped, one
// without '=' is refused (SettingRefused), the rest goes to apply_arg. With a trail, a bad
// number names key, value and "command line", and an unknown key is warned
// about (SettingTrail).
void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail = nullptr);

// Throws std::invalid_argument for settings that cannot run: compared inputs
// outside 0..3, equal, or not carried by the stream; the UART transport; a
// calibration frequency that is not a finite number above 0; a coincidence
// window outside 0..kMaxCoincidenceWindowPs; a packed-delta profile the
// instrument does not stream.
void check_config(const Config& config);

const char* transport_name(timing::Transport transport);
const char* format_name(timing::Format format);
const char* mode_name(timing::Mode mode);
const char* ref_source_name(timing::ReferenceClockSource source);
const char* ref_signal_name(timing::ReferenceSignal signal);

// Two lower-case hex digits per byte, separated by one blank.
std::string bytes_to_hex(const std::vector<uint8_t>& bytes);

// Threshold DAC code of a voltage: 0 V is 0x8000, full scale 4 V; the sum
// wraps at 16 bits (2 V gives 0x0000, 4 V and above 0x7FFF).
uint16_t threshold_code(double volts);

// Where the library keeps the instrument's calibration file.
std::string calibration_path(const std::string& serial);

// Width of one rate-table bin actually used: bin_s raised to 1 ms (NaN
// included) and held below 10^6 s, so the bin in ps always fits.
double bin_seconds_used(double bin_s);
int64_t bin_width_ps(double bin_s);

// Elements of `a` that have an element of `b` within +-window_ps (bounds
// included); an element of `b` may serve several of `a`. The lists need not
// be sorted.
uint64_t count_coincidences(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t window_ps);

// Per-tag statistics of the tag capture.
class TagStats {
 public:
  struct Input {
    uint64_t count = 0;
    bool seen = false;
    int64_t last_ps = 0;
    uint64_t order_violations = 0;
    int64_t max_gap_ps = 0;  // largest non-negative step between consecutive tags
    bool has_interval = false;
    int64_t min_dt_ps = 0;   // smallest step, signed (a step back is negative)
    // Steps read as unsigned (a step back counts in none): below 10, 100,
    // 500 and 900 ns.
    std::array<uint64_t, 4> dt_classes{};
    std::vector<uint64_t> residues;  // tags per time modulo 3333 ps
    std::vector<int64_t> times;      // stored times, in arrival order
  };

  explicit TagStats(int64_t bin_width_ps, size_t stored_times_cap = kMaxStoredTimesPerInput);

  void add(const timing::TimeTag& tag);

  const Input& input(size_t n) const { return inputs_[n]; }
  uint64_t total() const;
  bool times_capped() const { return !storing_; }
  const std::vector<std::array<uint64_t, 4>>& bins() const { return bins_; }
  uint64_t bin_overflow() const { return bin_overflow_; }

 private:
  int64_t bin_width_ps_;
  size_t cap_;
  bool storing_ = true;
  bool have_first_ = false;
  int64_t first_ps_ = 0;
  std::array<Input, 4> inputs_;
  std::vector<std::array<uint64_t, 4>> bins_;
  uint64_t bin_overflow_ = 0;
};

// The tag capture's loop over a started reader: moves its tags into `stats`
// (at most 65536 a pass, sleeping 2 ms when none were queued) until
// capture_s has passed from the first tag taken (at once for 0, less or NaN;
// after kFirstTagWaitS when no tag came), stops the reader, rethrowing an
// error its thread stored, and then takes every tag still queued, so the
// counts hold every tag the reader kept.
struct Collected {
  uint64_t dropped = 0;  // tags the reader dropped over its queue limit
  uint64_t drained = 0;  // tags taken after the reader stopped
};
Collected collect_tags(timing::TagStreamReader& reader, TagStats& stats, double capture_s);

// The pair statistics of inputs a and b over their stored times.
struct PairStats {
  uint64_t coincidences = 0;
  int64_t offset_ps = 0;
  timing::XcorrHistogram histogram;
  int64_t peak_count = 0;
  int64_t peak_center_ps = 0;
  double rms_ps = 0.0;
  std::vector<std::pair<int64_t, int64_t>> top_bins;  // (centre, count), at most 10
  int64_t near_minus_period = 0;  // counts of the bins within 40 ps of -3333 ps
  int64_t near_plus_period = 0;   // ... and of +3333 ps
};

PairStats analyse_pair(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t window_ps);

// Residue lines of one input: distinct residues, exact zeros, the eight
// most frequent "residue:count" pairs (ties by residue).
struct ResidueSummary {
  uint64_t unique = 0;
  uint64_t exact_zero = 0;
  std::string top;
};
ResidueSummary summarise_residues(const std::vector<uint64_t>& residues);

void print_ref_status(std::ostream& out, const timing::ReferenceClockStatus& status, const char* prefix);

// The whole program: the report goes to `out`, an error's message to `err`.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace qarn::verify::gui_live_capture_smoke
