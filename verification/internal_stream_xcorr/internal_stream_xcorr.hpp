// zr_verify_internal_stream_xcorr: an end-to-end check of an instrument
// without any outside signal. The internal calibration source drives the
// selected inputs at a known rate; a fresh stream is captured into a
// ".qntime" file, an optional fine-calibration sweep measures the
// linearity of the delay line, the file is read back and its inputs are
// cross-correlated pair by pair; CSV, JSON, SVG and text reports follow.
#pragma once

#include <common/frame.hpp>

#include <qarn/timing/calibration.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/types.hpp>
#include <qarn/timing/xcorr.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::verify::internal_stream_xcorr {

namespace fs = std::filesystem;

inline constexpr std::string_view kIniName = "zr_verify_internal_stream_xcorr.ini";
inline constexpr std::string_view kOutputFolder = "internal_stream_xcorr";
inline constexpr std::string_view kStreamFileName = "internal_stream.qntime";

// Delay-line masks the instrument runs with in production: lines 0..2 of
// every input. Every run ends with them on the instrument.
inline constexpr std::array<uint8_t, 4> kProductionMasks = {7, 7, 7, 7};

inline constexpr size_t kTagsPerRead = 65536;
inline constexpr size_t kReadBytes = size_t{1} << 20;
inline constexpr size_t kOffsetSamples = 4000;
inline constexpr size_t kFineCodes = 8192;
// The internal calibration source before its divider: 712.5 MHz / 23.
inline constexpr double kCalibrationSourceHz = timing::detail::kCalibrationSourceHz;

// A capture holds at most (queue_chunks + 2) chunks in memory at once.
inline constexpr uint64_t kMaxCaptureMemory = uint64_t{1} << 30;
inline constexpr uint64_t kMaxChunkBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxQueueChunks = 4096;
// The linearity sweep keeps every fine code it captures (2 bytes each).
inline constexpr uint64_t kMaxDnlTags = 100'000'000;
inline constexpr uint64_t kMaxDnlFreqSteps = 100'000;

extern const std::string_view kHelpText;

struct Config {
  std::string control_port;           // empty: QARN_TIMING_PORT, else the first instrument found
  std::string usb_serial;             // empty: QARN_TIMING_USB_SERIAL; opens ftdi://<serial>
  double capture_s = 1.0;
  double cal_freq_hz = 3'500'000.0;   // requested per input
  int32_t channel_a = 0;              // main pair
  int32_t channel_b = 1;
  uint8_t channel_mask = 0x0F;        // inputs captured; 0 means all four
  uint8_t tdl_index = 0;
  uint8_t packed_bits = 16;
  uint16_t packed_quantum_ps = 8;
  int64_t range_ps = 5000;            // half range of the lag histograms
  int64_t bin_ps = 8;
  std::string offset = "auto";        // main pair: "auto" or ps
  uint64_t max_tags = 0;              // 0: the whole file
  uint64_t chunk_bytes = uint64_t{1} << 20;
  uint64_t queue_chunks = 128;
  uint64_t dnl_total_tags = 200'000;  // 0: no linearity sweep
  uint64_t dnl_freq_steps = 72;
  double dnl_base_freq_hz = 100'000.0;
  timing::Transport transport = timing::Transport::usb;
  timing::Format format = timing::Format::packed_delta;
  std::string reference_clock = "none";  // "none", "internal", "external", else automatic
  std::optional<std::array<uint8_t, 4>> tdl_active_masks = kProductionMasks;
  std::optional<fs::path> output_root;
  // A capture that decoded less than this share of the tags the source
  // should have produced (expected_percent) fails the check: data went
  // missing between the instrument and the file.
  double min_expected_percent = 90.0;
};

// ---------------------------------------------------------- configuration

// One key and value from the ".ini" file or the command line. Both are
// trimmed and the key lower-cased; an empty key and unknown keys change
// nothing. Returns false for a key the program does not know. A value is
// read whole and within its key's bounds, a choice must be one the key
// names, a number or a folder must not be empty: anything else throws
// BadValue (common/frame.hpp) saying what the key takes.
bool apply_config_line(Config& config, const std::string& key, const std::string& value);

// "7" or "0x1f,3,0,0x10": one mask for every input or four, each 0 to 0x1F
// (0 becomes 1); anything else throws BadValue.
std::array<uint8_t, 4> parse_tdl_masks(const std::string& value);

// Reads the first ".ini" candidate that opens; its path, or nothing. With a
// trail, every setting is recorded with its file line, a bad number names
// key, value and line, and unknown keys are warned about (SettingTrail).
std::optional<fs::path> load_config(Config& config, char** argv, const fs::path& source_root,
                                    SettingTrail* trail = nullptr);

// Arguments: key=value (a leading "--" dropped), the help words skipped;
// the trail as for load_config, with the source "command line".
void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail = nullptr);

// The inputs a channel mask streams: the library takes 0 as all four.
uint8_t effective_channel_mask(uint8_t mask);

// Message for a configuration that cannot be run, or nothing. Reads
// channel_mask as it stands (call with the effective mask).
std::optional<std::string> validate(const Config& config);

// Most bytes the capture can write: the source's rate on every captured
// input for capture_s, at the format's record size, with a margin.
uint64_t capture_bytes_bound(const Config& config);

// The main pair's offset as a number, nothing for "auto" (the text was
// checked when it was read; BadValue otherwise).
std::optional<int64_t> fixed_offset(const Config& config);

// ------------------------------------------------------------- analysis

struct PairXcorrResult {
  int32_t channel_a = 0;
  int32_t channel_b = 0;
  int64_t offset_ps = 0;  // removed from every lag
  timing::XcorrHistogram histogram;
};

struct DnlChannelResult {
  uint64_t sample_count = 0;  // every code captured, 8192 and above included
  uint64_t used_codes = 0;
  int32_t low_code = -1;      // -1: no code below 8192
  int32_t high_code = -1;
  double ideal_count = 0;
  double rms_dnl = 0;
  double max_abs_dnl = 0;
  bool has_range = false;
  bool calibrated = false;    // from the sweep's statistics
  uint64_t codes_populated = 0;
  double residual_rms_ps = 0;
};

struct DnlResult {
  uint64_t total_tags_requested = 0;
  uint64_t freq_steps = 0;
  double base_freq_hz = 0;
  uint8_t tdl_index = 0;
  std::array<DnlChannelResult, 4> channels{};
  double worst_max_abs_dnl = 0;
  double mean_rms_dnl = 0;
};

// Linearity of one input's fine codes (the sweep's fields left at zero).
DnlChannelResult code_linearity(const std::vector<uint16_t>& codes);

// Linearity of every input from one sweep, with its statistics.
DnlResult linearity(const timing::FineCalibrationStats& stats, const timing::FineCalibrationCapture& capture,
                    const Config& config);

struct ReadBack {
  std::array<std::vector<int64_t>, 4> times;  // ps, in file order
  std::array<uint64_t, 4> counts{};
  uint64_t decoded = 0;                       // every tag, inputs above 3 included
};

// Decodes the stream file, at most max_tags tags when that is not 0.
ReadBack read_back(timing::StreamFileReader& reader, uint64_t max_tags);

// Median nearest-neighbour lag b - a; 0 when either input has no tag.
int64_t auto_offset_ps(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

PairXcorrResult correlate_pair(const ReadBack& data, int32_t a, int32_t b, int64_t range_ps, int64_t bin_ps,
                               std::optional<int64_t> offset_ps);

// Every pair (i < j) with both inputs in `mask`, in the order 0-1, 0-2, 0-3,
// 1-2, 1-3, 2-3, each with its automatic offset.
std::vector<PairXcorrResult> correlate_pairs(const ReadBack& data, uint8_t mask, int64_t range_ps, int64_t bin_ps);

struct Moments {
  int64_t total = 0;
  int64_t peak_count = 0;
  int64_t peak_ps = 0;
  double mean_ps = 0;
  double sigma_ps = 0;
  double fwhm_ps = 0;
};

Moments moments(const timing::XcorrHistogram& histogram);

struct PairwiseSummary {
  uint64_t pair_count = 0;
  double max_fwhm_ps = 0;
  double max_sigma_ps = 0;
  int64_t min_peak_count = 0;
};

PairwiseSummary summarise_pairs(const std::vector<PairXcorrResult>& pairs);

struct Figures {
  double payload_MBps = 0;
  double wire_records = 0;
  double wire_records_per_s = 0;
  double wire_Mrecords_per_s = 0;
  double decoded_tags_per_s = 0;
  double decoded_Mtags_per_s = 0;
  double expected_tags_per_s = 0;
  double expected_Mtags_per_s = 0;
  double expected_tags = 0;
  double expected_percent = 0;
};

// Throughput and the expected tag count of `mask` inputs at the source's
// effective frequency over the capture time.
Figures figures(uint64_t payload_bytes, uint64_t decoded, double capture_s, uint8_t packed_bits, uint8_t mask,
                double effective_hz);

// ---------------------------------------------------------------- reports

// Everything the reports are made of.
struct RunResult {
  InstrumentInfo instrument;  // the instrument that was checked
  fs::path stream_file;
  uint32_t divider = 0;
  double effective_hz = 0;
  uint64_t payload_bytes = 0;
  ReadBack data;
  PairXcorrResult main;
  std::vector<PairXcorrResult> pairs;
  std::optional<DnlResult> dnl;
};

std::string csv_report(const timing::XcorrHistogram& histogram);
std::string json_report(const Config& config, const RunResult& run);
std::string svg_report(const PairXcorrResult& main);

struct ReportPaths {
  fs::path csv, json, svg;
};

std::string summary_text(const Config& config, const RunResult& run, const ReportPaths& paths);

// Why the run fails the check (nothing decoded, fewer tags than
// min_expected_percent of the expected ones, no coincidence in the main
// pair), or nothing.
std::optional<std::string> check_failure(const Config& config, const RunResult& run);

// The whole program: 0 after a passing run or the help, 1 when an error
// ended the run, 2 when the check failed (reports written), 64 for a
// configuration that cannot be run.
int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err);

}  // namespace qarn::verify::internal_stream_xcorr
