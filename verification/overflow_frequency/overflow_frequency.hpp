// zr_verify_overflow_frequency: captures the instrument's packed-delta
// stream of its internal calibration source at several frequencies, reads
// each capture back and checks that every judged input decodes at the rate
// the source must give. Frequencies whose tag interval exceeds the largest
// packed delta only decode right when the stream's overflow records bridge
// the gaps, so a stream that loses them shows up as a rate error here.
#pragma once

#include <common/frame.hpp>

#include <qarn/timing/types.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::verify::overflow_frequency {

namespace fs = std::filesystem;

inline constexpr std::string_view kIniName = "zr_verify_overflow_frequency.ini";
inline constexpr std::string_view kProgramFolder = "overflow_frequency";

// 712.5 MHz / 23: the internal calibration source before its divider.
inline constexpr double kCalibrationSourceHz = 30978260.86956522;
// Decoded seconds per second of the source: the instrument's clock counts
// 3333 ps a cycle at 300 MHz, so f Hz decode as f / 0.9999 Hz.
inline constexpr double kDecodedSecondsPerSecond = 0.9999;
inline constexpr double kPsPerSecond = 1e12;
inline constexpr size_t kTagsPerBatch = 65536;

// Upper bounds of the capture's buffers: beyond them one chunk, or the queue
// of them a slow disk lets fill up, would take more memory than any capture
// needs (the defaults are 1 MiB and 128 chunks).
inline constexpr uint64_t kMaxChunkBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxQueueChunks = 4096;
inline constexpr size_t kMaxFrequencies = 100;
inline constexpr double kMaxTolerancePpm = 1e6;
inline constexpr uint64_t kMaxMinTags = 1'000'000'000;

extern const std::string_view kHelpText;

struct Config {
  std::string control_port;  // empty: QARN_TIMING_PORT
  std::string usb_serial;    // empty: QARN_TIMING_USB_SERIAL; opens ftdi://<serial>
  double capture_s = 0.35;
  std::vector<double> frequencies_hz{1000, 10000, 100000};
  uint8_t channel_mask = 15;  // 0 stands for all four inputs (see effective_mask)
  uint8_t tdl_index = 0;
  uint8_t packed_bits = 16;
  uint16_t packed_quantum_ps = 8;
  uint64_t chunk_bytes = 1048576;
  uint64_t queue_chunks = 128;
  double tolerance_ppm = 25;
  uint64_t min_tags_per_channel = 64;
  std::optional<fs::path> output_root;
};

// One setting from the ".ini" file or the command line: key and value are
// trimmed, the key lower-cased; an empty key and an unknown key change
// nothing. Returns false for a key the program does not know. A value is
// read whole and within its key's bounds: anything else, an empty value
// included, throws BadValue (common/frame.hpp) saying what the key takes.
bool apply_config_line(Config& config, std::string key, std::string value);

// The frequency list of `frequencies_hz` / `cal_freq_hz`: entries separated
// by ',', ';' or blanks, each a number above 0 and at most the source's
// frequency; at most kMaxFrequencies. Anything else throws BadValue.
std::vector<double> parse_frequency_list(const std::string& value);

// The inputs a mask streams and judges: 0 means all four.
uint8_t effective_mask(uint8_t channel_mask);

// Message for settings that cannot be run, or nothing.
std::optional<std::string> validate(const Config& config);

// Statistics of one input's tags, gathered in file order.
struct ChannelStats {
  uint64_t count = 0;
  int64_t min_ps = 0;
  int64_t max_ps = 0;
  int64_t last_ps = 0;
  uint64_t order_violations = 0;  // tags earlier than the one before them

  void add(int64_t time_ps) {
    if (count == 0) {
      min_ps = max_ps = time_ps;
    } else {
      if (time_ps < last_ps) ++order_violations;
      if (time_ps < min_ps) min_ps = time_ps;
      if (time_ps > max_ps) max_ps = time_ps;
    }
    last_ps = time_ps;
    ++count;
  }
};

// Why an input failed, in the order the checks are made.
enum class Verdict { pass, too_few_tags, zero_span, order_violation, rate_off };

const char* verdict_text(Verdict verdict);

struct ChannelRateResult {
  uint64_t count = 0;
  int64_t first_ps = 0;  // earliest time; 0 with fewer than two tags
  int64_t last_ps = 0;   // latest time; 0 with fewer than two tags
  double measured_hz = 0;
  double ppm_error = 0;
  uint64_t order_violations = 0;
  Verdict verdict = Verdict::too_few_tags;
  bool pass = false;
};

// The rate of one input and its verdict. A rate is only judged when it can
// be measured: at least max(2, min_tags) tags over a time span above 0; the
// input then passes when its tags came in time order and its rate is within
// `tolerance_ppm` of `expected_hz` (bound included).
ChannelRateResult judge_channel(const ChannelStats& stats, double expected_hz, double tolerance_ppm,
                                uint64_t min_tags);

struct RunResult {
  double requested_hz = 0;
  double effective_hz = 0;
  double expected_decoded_hz = 0;
  uint32_t divider = 0;
  fs::path stream_file;
  uint64_t payload_bytes = 0;
  uint64_t decoded_tags = 0;
  bool overflow_required = false;
  bool pass = false;
  std::array<ChannelRateResult, 4> channels{};
  std::optional<std::string> error;  // the run ended with this error
};

// Whether the tag interval at `expected_decoded_hz` exceeds the largest
// delta one packed record carries, (2^bits - 1) x quantum ps.
bool overflow_required(double expected_decoded_hz, uint8_t packed_bits, uint16_t packed_quantum_ps);

// "overflow_frequency_" + index (at least two digits) + ".qntime".
std::string capture_file_name(size_t index);

// One frequency on the open device, filled into `result` as it goes, so
// that a run ended by an error still shows how far it came. Errors of the
// library, the capture and the read-back propagate.
void run_one(timing::Device& device, const Config& config, const fs::path& run_folder, size_t index,
             double frequency_hz, RunResult& result);

// Judges the tags of one capture file into `result` (decoded_tags and the
// four channels, then the run's verdict over the judged inputs).
void read_back(const fs::path& stream_file, const Config& config, RunResult& result);

// The reports. `complete` is false when an error ended the runs early; the
// last run then carries the error.
std::string csv_text(const std::vector<RunResult>& runs);
void write_csv(const fs::path& file, const std::vector<RunResult>& runs);
// The instrument checked is named in both (id, serial and port).
std::string json_text(const Config& config, const std::vector<RunResult>& runs, bool pass, bool complete,
                      const InstrumentInfo& instrument = {});

struct SummaryPaths {
  fs::path run_folder, csv, json;
};
std::string summary_text(const SummaryPaths& paths, const Config& config, const std::vector<RunResult>& runs,
                         bool pass, const InstrumentInfo& instrument = {});

// A CSV field: the text between double quotes, inner quotes doubled.
std::string csv_quoted(std::string_view text);

// The whole program: 0 every frequency passed (or the help), 2 a check
// failed, 64 settings that cannot be run, 1 an error ended the run (the
// reports of the frequencies run so far are still written).
int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err);

}  // namespace qarn::verify::overflow_frequency
