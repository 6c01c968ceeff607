// zr_verify_stream_file_xcorr: offline cross-correlation of two inputs of a
// stream capture file, with CSV, JSON, SVG and text reports. Needs no
// instrument and no library of the system: only the client layer's stream
// file, decoder and correlation parts.
#pragma once

#include <common/frame.hpp>

#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/xcorr.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::verify::stream_file_xcorr {

namespace fs = std::filesystem;

inline constexpr std::string_view kIniName = "zr_verify_stream_file_xcorr.ini";
inline constexpr std::string_view kSyntheticName = "synthetic_raw64_xcorr.qntime";
// Written into the header of every synthetic capture, so a later run never
// takes one for an instrument's capture.
inline constexpr std::string_view kSyntheticApplication = "zr_verify_stream_file_xcorr synthetic capture";

// Upper bounds of the window settings. Beyond them a histogram would need
// more memory than a report can show, or lags that no capture holds.
inline constexpr int64_t kMaxWindowPs = 1'000'000'000'000;  // range_ps, bin_ps and |offset|: 1 s
inline constexpr uint64_t kMaxBins = 1'000'001;
// Most tags max_tags may ask for: their times are kept in memory (8 bytes each).
inline constexpr uint64_t kMaxTags = 1'000'000'000;

inline constexpr size_t kTagsPerRead = 65536;
inline constexpr size_t kReadBytes = size_t{1} << 20;
inline constexpr size_t kOffsetSamples = 4000;
inline constexpr int64_t kStaleAfterSeconds = 3600;

extern const std::string_view kHelpText;

struct Config {
  std::optional<fs::path> input_file;
  std::optional<fs::path> output_prefix;
  int32_t channel_a = 0;
  int32_t channel_b = 1;
  int64_t range_ps = 5000;  // half width of the lag window
  int64_t bin_ps = 8;
  std::string offset = "auto";  // "auto" or a decimal offset in ps
  uint64_t max_tags = 0;        // 0: no limit
};

// One setting of the ".ini" file; false for a key the program does not have.
// A value is read whole and within its key's bounds, a path must not be
// empty: anything else throws BadValue (common/frame.hpp).
bool apply_config_key(Config& config, const std::string& key, const std::string& value);

// Reads the first ".ini" candidate that opens into `config`; its path, or
// nothing (config untouched). With a trail, every setting is recorded with
// its file line, a bad number names key, value and line, and unknown keys
// are warned about (SettingTrail).
std::optional<fs::path> load_config(Config& config, char** argv, const fs::path& source_root,
                                    SettingTrail* trail = nullptr);

// Positional values (input file, first and second input), then the flags
// "range", "bin", "offset", "max-tags" and "out-prefix"; with a trail as for
// load_config, and an unknown flag is warned about.
void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail = nullptr);

// Message for settings that cannot be run, or nothing. Does not look at the
// offset text (see fixed_offset).
std::optional<std::string> validate(const Config& config);

// The offset as a number, nothing for "auto" (the text was checked when it
// was read; BadValue otherwise).
std::optional<int64_t> fixed_offset(const Config& config);

// Bins of the lag histogram for a window; what xcorr_histogram makes.
uint64_t bin_count(int64_t range_ps, int64_t bin_ps);

// <project root>/logs/verification/stream_file_xcorr; not configurable.
fs::path verification_output_root(const fs::path& source_root);

// Creates a new run folder under the output root and returns the report
// prefix in it: <stem>_xcorr_ch<a>_ch<b>, the stem reduced to [A-Za-z0-9_-].
fs::path default_output_prefix(const fs::path& input, int32_t channel_a, int32_t channel_b,
                               const fs::path& source_root);

// Newest ".qntime" capture (extension in any case) under the search
// folders, leaving out this program's synthetic captures; nothing when none.
std::optional<fs::path> newest_qntime_file(const fs::path& source_root);

bool is_synthetic_capture(const fs::path& path);

// Writes the synthetic capture into <cwd>/QRV-X/logs/stream_file_verify/
// verification and returns its path: 2000 raw64 "ps" pairs, input 1 160 ps
// after input 0, pairs 20 ns apart.
fs::path make_synthetic_capture();

struct Analysis {
  timing::StreamFileHeader header;
  std::array<std::vector<int64_t>, 4> times;  // ps, in file order
  std::array<uint64_t, 4> channel_counts{};
  uint64_t decoded_tags = 0;
  int64_t offset_ps = 0;
  timing::XcorrHistogram histogram;
};

// Median nearest-neighbour lag b - a over at most kOffsetSamples tags of a;
// 0 when either input has no tag.
int64_t auto_offset_ps(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Reads the capture (at most config.max_tags tags when set) and correlates
// the configured inputs with the fixed offset, or the automatic one.
Analysis analyse(timing::StreamFileReader& reader, const Config& config, std::optional<int64_t> offset_ps);

std::string csv_report(const timing::XcorrHistogram& histogram);
std::string json_report(const fs::path& source, const Config& config, const Analysis& analysis);
std::string svg_report(int32_t channel_a, int32_t channel_b, int64_t offset_ps,
                       const timing::XcorrHistogram& histogram);

// The frame's JSON string text (common/frame.hpp), used by every report.
using qarn::verify::json_path_text;

struct SummaryFacts {
  bool synthetic = false;
  fs::path input;
  int64_t input_age_seconds = -1;
  fs::path csv, json, svg;
};

std::string summary_text(const SummaryFacts& facts, const Config& config, const Analysis& analysis);

// The whole program: exit code 0 after a complete run or the help, 64 for
// settings that cannot be run, 1 when an error ended the run.
int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err);

}  // namespace qarn::verify::stream_file_xcorr
