/*
 * Records tags from the instrument's internal calibration source into a file, decodes that file
 * again and turns the tags into histograms, linearity figures and a pass or fail verdict. run
 * drives the sequence: the settings file and then the command line fill one Config, validate
 * refuses combinations that cannot work, and acquire operates the open instrument and fills a
 * RunResult. The JSON and summary writers derive their Figures and Moments afresh from that Config
 * and RunResult, so their numbers agree. check_failure supplies both the verdict line and the exit
 * code. The order in run matters: settings are checked before the instrument is opened, and the
 * instrument is opened before a run folder exists.
 */
#include "internal_stream_xcorr.hpp"

#include <common/frame.hpp>
#include <common/open_instrument.hpp>
#include <stream_file_xcorr/stream_file_xcorr.hpp>

#include <qarn/timing/discovery.hpp>
#include <qarn/timing/reference_clock.hpp>
#include <qarn/timing/stream_capture.hpp>
#include <qarn/timing/verification_client.hpp>
#include <qarn/timing/verification_device.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <tuple>

namespace qarn::verify::internal_stream_xcorr {

using timing::XcorrHistogram;

// The ranges are typed out here and not built from the constants apply_config_line and validate
// use, so a changed limit has to be changed in both places.
const std::string_view kHelpText =
    "zr_verify_internal_stream_xcorr\n"
    "\n"
    "Captures a fresh internal packed-delta stream from an instrument through the\n"
    "client layer, saves the .qntime stream file, reads that file back through\n"
    "StreamFileReader, and writes cross-correlation and delay-line linearity\n"
    "reports (CSV, JSON, SVG, summary) into a time-stamped run folder under\n"
    "output_root, with latest.* copies in output_root itself. Inputs are numbered\n"
    "0 to 3 (the desktop program's inputs 1 to 4).\n"
    "\n"
    "Settings: zr_verify_internal_stream_xcorr.ini next to the executable, in the\n"
    "current directory, or in the verification folder of the source tree; then\n"
    "key=value arguments, which override it (a leading -- is allowed; a word\n"
    "without '=' is refused). Whole numbers may also be written 1e6 or 2.5e3.\n"
    "Keys, with their defaults and ranges:\n"
    "  control_port=                  the instrument's port (ftdi://SERIAL,\n"
    "                                 /dev/ttyUSB0); empty: QARN_TIMING_PORT\n"
    "  usb_serial=                    the USB module with this serial, and no other\n"
    "                                 (empty: QARN_TIMING_USB_SERIAL); with neither\n"
    "                                 port nor serial, the first instrument found\n"
    "  capture_s=1                    seconds, above 0 and at most 3600\n"
    "  cal_freq_hz=3500000            per input, above 0 and at most 30978260.87\n"
    "  channel_a=0 channel_b=1        the main pair, 0 to 3, distinct\n"
    "  channel_mask=0xF               inputs captured, 0 to 0xF (0: all four)\n"
    "  transport=usb                  usb or uart\n"
    "  format=packed_delta            packed_delta, delta32 or raw64\n"
    "  packed_bits=16                 8 to 24 (packed_delta streams only 16)\n"
    "  packed_quantum_ps=8            a power of two from 1 to 32768 (packed_delta\n"
    "                                 streams only 8)\n"
    "  tdl_index=0                    0 to 4\n"
    "  range_ps=5000 bin_ps=8         lag window half width and bin, 1 to\n"
    "                                 1000000000000 ps (1 s)\n"
    "  offset=auto                    auto, or -1000000000000 to 1000000000000 ps\n"
    "  max_tags=0                     tags read back, 0 (all) to 1000000000\n"
    "  chunk_bytes=1048576            0 to 67108864 (below 4096 counts as 4096)\n"
    "  queue_chunks=128               0 to 4096 (below 2 counts as 2)\n"
    "  dnl_total_tags=200000          0 (no linearity sweep) to 100000000\n"
    "  dnl_freq_steps=72              1 to 100000\n"
    "  dnl_base_freq_hz=100000        above 0 and at most 30978260.87\n"
    "  reference_clock=none           none, internal, external or auto\n"
    "  tdl_active_masks=7             one mask or four (0 to 0x1F each)\n"
    "  min_expected_percent=90        0 to 100\n"
    "  output_root=                   default: logs/verification/\n"
    "                                 internal_stream_xcorr in the source folder\n"
    "                                 this program was built from (a run folder\n"
    "                                 there, latest.* beside it)\n"
    "\n"
    "Exit codes: 0 the check passed (or this help), 1 a value that is not a number\n"
    "or an error, 2 the check failed, 64 a refused setting.\n";

// ---------------------------------------------------------- configuration

namespace {

// A delay-line mask: 0 to 0x1F (lines 0..4), in any base C writes; 0 becomes 1.
uint8_t read_tdl_mask(const std::string& text) {
  const auto mask = static_cast<uint8_t>(read_unsigned(text, 0, 0x1F, 0));
  return mask ? mask : 1;
}

timing::Transport read_transport(const std::string& value) {
  const std::string t = lower_ascii(trim(value));
  // The retired names are caught before read_choice, which knows just usb and uart, so that they
  // get a message of their own.
  if (t == "usb_async" || t == "async")
    throw BadValue("usb_async streaming is no longer supported", "usb or uart", false);
  return read_choice<timing::Transport>(value, {{"usb", timing::Transport::usb}, {"uart", timing::Transport::uart}});
}

timing::Format read_format(const std::string& value) {
  // One text serves both failures, the complaint of read_text and an unknown name, so the two
  // messages list the same choices.
  const std::string expected = "one of raw64, delta32, packed_delta";
  if (auto format = timing::detail::find_format_name(read_text(value, expected))) return *format;
  throw BadValue("unknown choice", expected, false);
}

// The offset of the main pair: "auto" or a whole number of ps.
std::string read_offset(const std::string& value) {
  // The offset stays text in Config: either "auto" or plain decimal digits. read_int does the
  // parsing and to_string writes the result back, so a value given as 2.5e3 is stored as "2500",
  // which fixed_offset can convert later.
  const std::string v = lower_ascii(trim(value));
  if (v == "auto") return v;
  try {
    return std::to_string(read_int(v, -stream_file_xcorr::kMaxWindowPs, stream_file_xcorr::kMaxWindowPs));
  } catch (const BadValue& e) {
    // Only the expectation is reworded, to mention auto. The problem text and the not_a_number
    // flag pass through unchanged, so a misspelt number and an out-of-range one stay
    // distinguishable to whoever catches this.
    throw BadValue(e.problem, "auto or " + e.expected + " (ps)", e.not_a_number);
  }
}

}  // namespace

// A single mask is spread over the four inputs; otherwise exactly four fields are needed, in input
// order. "7" gives {7, 7, 7, 7}, and "1, 3, 7, 0" gives {1, 3, 7, 1}, because fields are trimmed
// and read_tdl_mask turns 0 into 1.
std::array<uint8_t, 4> parse_tdl_masks(const std::string& value) {
  const std::string text = trim(value);
  if (text.find(',') == std::string::npos) {
    const uint8_t mask = read_tdl_mask(text);
    return {mask, mask, mask, mask};
  }
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    // The field is stored before the end test because the last one has no comma after it. A
    // trailing comma adds one empty field: "1,2,3," gives four fields, the last empty. begin can
    // then equal the text's length, which substr still accepts.
    fields.push_back(trim(std::string_view(text).substr(begin, comma == std::string::npos ? std::string::npos
                                                                                         : comma - begin)));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // The count is checked before any field is read, so a list of the wrong length is reported as
  // such even when one of its fields is bad too.
  if (fields.size() != 4) throw BadValue("not four masks", "one mask, or four separated by commas", false);
  std::array<uint8_t, 4> masks{};
  for (size_t i = 0; i < 4; ++i) masks[i] = read_tdl_mask(fields[i]);
  return masks;
}

// Both setting sources end up here, so a key behaves the same in the file and on the command line.
// False means just an unknown key. A bad value throws from its reader before the assignment takes
// place, which leaves the field as it was.
bool apply_config_line(Config& c, const std::string& raw_key, const std::string& raw_value) {
  const std::string key = lower_ascii(trim(raw_key));
  const std::string value = trim(raw_value);
  // An empty key is reported as handled, so callers do not treat it as an unknown one.
  if (key.empty()) return true;

  // The port and serial are taken as written, and empty is a legal value: run turns an empty port
  // into "not given". The false passed to read_double goes with the keys whose help says "above
  // 0"; min_expected_percent, where 0 is allowed, leaves it out. Limits that involve two fields
  // are left to validate.
  if (key == "control_port") c.control_port = value;
  else if (key == "usb_serial") c.usb_serial = value;
  else if (key == "capture_s") c.capture_s = read_double(value, 0.0, kMaxCaptureSeconds, false);
  else if (key == "cal_freq_hz") c.cal_freq_hz = read_double(value, 0.0, kCalibrationSourceHz, false);
  else if (key == "channel_a" || key == "ch_a") c.channel_a = read_input(value);
  else if (key == "channel_b" || key == "ch_b") c.channel_b = read_input(value);
  else if (key == "channel_mask") c.channel_mask = static_cast<uint8_t>(read_unsigned(value, 0, 0x0F, 0));
  else if (key == "tdl_index") c.tdl_index = static_cast<uint8_t>(read_unsigned(value, 0, 4, 0));
  else if (key == "packed_bits") c.packed_bits = read_packed_bits(value);
  else if (key == "packed_quantum_ps") c.packed_quantum_ps = read_packed_quantum_ps(value);
  else if (key == "range_ps") c.range_ps = read_int(value, 1, stream_file_xcorr::kMaxWindowPs);
  else if (key == "bin_ps") c.bin_ps = read_int(value, 1, stream_file_xcorr::kMaxWindowPs);
  else if (key == "offset") c.offset = read_offset(value);
  else if (key == "max_tags") c.max_tags = read_unsigned(value, 0, stream_file_xcorr::kMaxTags);
  else if (key == "chunk_bytes") c.chunk_bytes = read_unsigned(value, 0, kMaxChunkBytes);
  else if (key == "queue_chunks") c.queue_chunks = read_unsigned(value, 0, kMaxQueueChunks);
  else if (key == "dnl_total_tags") c.dnl_total_tags = read_unsigned(value, 0, kMaxDnlTags);
  else if (key == "dnl_freq_steps") c.dnl_freq_steps = read_unsigned(value, 1, kMaxDnlFreqSteps);
  else if (key == "dnl_base_freq_hz") c.dnl_base_freq_hz = read_double(value, 0.0, kCalibrationSourceHz, false);
  else if (key == "transport") c.transport = read_transport(value);
  else if (key == "format") c.format = read_format(value);
  else if (key == "reference_clock")
    c.reference_clock = read_choice<std::string>(value, {{"none", "none"},
                                                         {"internal", "internal"},
                                                         {"external", "external"},
                                                         {"auto", "auto"},
                                                         {"automatic", "auto"}});
  else if (key == "tdl_active_mask" || key == "tdl_active_masks") c.tdl_active_masks = parse_tdl_masks(value);
  else if (key == "output_root") c.output_root = fs::path(read_text(value, "a folder"));
  else if (key == "min_expected_percent") c.min_expected_percent = read_double(value, 0.0, 100.0);
  else return false;
  return true;
}

std::optional<fs::path> load_config(Config& config, char** argv, const fs::path& source_root, SettingTrail* trail) {
  // A caller without a trail gets a local one, so the code below needs no null test.
  SettingTrail quiet;
  SettingTrail& t = trail ? *trail : quiet;
  const auto candidates = config_candidates(argv ? argv[0] : nullptr, kIniName, source_root);
  // Each setting goes to the trail with its place in the file, so that later messages can name
  // where a value came from. The returned path is the file used, or nothing when there was none,
  // in which case the Config keeps its defaults.
  return read_config_file(candidates, [&](const std::string& key, const std::string& value, const std::string& where) {
    t.apply(key, value, where, [&config](const std::string& k, const std::string& v) {
      return apply_config_line(config, k, v);
    });
  });
}

// Must run after load_config: both write the same fields, so the later call wins, and a key not
// named on the command line keeps the file's value.
void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail) {
  SettingTrail quiet;
  apply_key_value_args(argc, argv, ArgKeys::like_file, trail ? *trail : quiet,
                       [&config](const std::string& key, const std::string& value) {
                         return apply_config_line(config, key, value);
                       });
}

// Only the low four bits select inputs, and none selected means all four: 0x03 stays 0x03, while
// 0x00 and 0x10 both give 0x0F.
uint8_t effective_channel_mask(uint8_t mask) {
  const auto low = static_cast<uint8_t>(mask & 0x0F);
  return low ? low : 0x0F;
}

// Checks what a single key's reader cannot see, namely how fields fit together, and repeats the
// basic ranges for a Config filled in some other way. Returns the first problem found. The order
// counts: the later steps shift by the input numbers and compute a bin count, and rely on the
// earlier tests having passed.
std::optional<std::string> validate(const Config& c) {
  const auto valid_input = [](int32_t n) { return n >= 0 && n <= 3; };
  if (c.channel_a == c.channel_b || !valid_input(c.channel_a) || !valid_input(c.channel_b))
    return "channels must be distinct and in 0..3";
  // Written so that NaN fails as well.
  if (!(c.capture_s > 0) || c.range_ps <= 0 || c.bin_ps <= 0 || c.dnl_freq_steps == 0 || !(c.dnl_base_freq_hz > 0))
    return "capture_s, range_ps, bin_ps, dnl_freq_steps, and dnl_base_freq_hz must be positive";
  if (!std::isfinite(c.cal_freq_hz) || !(c.cal_freq_hz > 0)) return "cal_freq_hz must be finite and above 0";
  // Infinity passes the "above 0" tests, so finiteness needs a test of its own.
  if (!std::isfinite(c.capture_s) || !std::isfinite(c.dnl_base_freq_hz))
    return "capture_s and dnl_base_freq_hz must be finite";
  if (!std::isfinite(c.min_expected_percent) || c.min_expected_percent < 0)
    return "min_expected_percent must be finite and not below 0";
  // The packed profile matters to the packed_delta stream alone; with the other formats any
  // packed_bits and packed_quantum_ps their keys accept get through here.
  if (c.format == timing::Format::packed_delta)
    if (auto refused = packed_profile_refused(c.packed_bits, c.packed_quantum_ps)) return refused;
  const auto pair_bit = [](int32_t n) { return static_cast<uint8_t>(1u << n); };
  // The mask is tested as it stands, so a 0 meaning "all four" has to be replaced through
  // effective_channel_mask first, as run does; otherwise both inputs would count as missing. Input
  // 2, for example, needs bit 0x04.
  if (!(c.channel_mask & pair_bit(c.channel_a)) || !(c.channel_mask & pair_bit(c.channel_b)))
    return "channel_a and channel_b must both be in channel_mask";
  // Needs range_ps and bin_ps above 0, which was settled above. The limit keeps a wide window with
  // a tiny bin from asking for an enormous histogram.
  const uint64_t bins = stream_file_xcorr::bin_count(c.range_ps, c.bin_ps);
  if (bins > stream_file_xcorr::kMaxBins)
    return "range_ps and bin_ps give " + std::to_string(bins) + " bins; at most " +
           std::to_string(stream_file_xcorr::kMaxBins) + " are allowed";
  // The capture's chunks: the queue, one in the writer's hand, one in the reader's.
  const unsigned __int128 memory = static_cast<unsigned __int128>(std::max<uint64_t>(c.chunk_bytes, 4096)) *
                                   (static_cast<unsigned __int128>(std::max<uint64_t>(c.queue_chunks, 2)) + 2);
  // With 1048576-byte chunks and a queue of 128 the product is 1048576 x 130 = 136314880 bytes. It
  // is computed in 128 bits so that two large 64-bit settings cannot wrap round to a small number
  // and pass.
  if (memory > kMaxCaptureMemory)
    return "chunk_bytes x (queue_chunks + 2) must be at most " + std::to_string(kMaxCaptureMemory) + " bytes";
  return std::nullopt;
}

// Used for the free-space check before the instrument is open, so it works from the requested
// frequency; the divider's real one is not known yet. Two inputs at 3500000 Hz count as 7000000
// tags per second.
uint64_t capture_bytes_bound(const Config& c) {
  const int inputs = std::popcount(static_cast<unsigned>(effective_channel_mask(c.channel_mask)));
  return stream_bytes_bound(c.capture_s, inputs * c.cal_freq_hz, c.format, c.packed_bits);
}

std::optional<int64_t> fixed_offset(const Config& config) {
  // No value means "estimate it", which correlate_pair does from the tags. A fixed offset of 0 is
  // a real value and must not be confused with that.
  if (config.offset == "auto") return std::nullopt;
  return to_int64(config.offset);
}

// ------------------------------------------------------------- analysis

DnlChannelResult code_linearity(const std::vector<uint16_t>& codes) {
  DnlChannelResult r;
  // Codes of kFineCodes and above are included in this count but left out of the histogram, so
  // sample_count may exceed the sum behind ideal_count.
  r.sample_count = codes.size();
  std::vector<uint64_t> histogram(kFineCodes, 0);
  for (const uint16_t code : codes)
    if (code < kFineCodes) ++histogram[code];
  size_t low = 0;
  while (low < kFineCodes && histogram[low] == 0) ++low;
  // The result goes back with has_range not set here, which is how linearity recognises an input
  // without usable codes. Returning also keeps the downward search below from running past the
  // start.
  if (low == kFineCodes) return r;  // no code below 8192: no range
  // This search needs no lower bound, because the bin at low is known to be filled and stops it
  // there at the latest.
  size_t high = kFineCodes - 1;
  while (histogram[high] == 0) --high;

  uint64_t sum = 0;
  for (size_t c = low; c <= high; ++c) {
    sum += histogram[c];
    if (histogram[c]) ++r.used_codes;
  }
  // Both ends belong to the range, and so do empty codes between them. Those lower the ideal count
  // and each contributes a deviation of -1, so used_codes can be smaller than this width.
  const double n = static_cast<double>(high - low + 1);
  r.low_code = static_cast<int32_t>(low);
  r.high_code = static_cast<int32_t>(high);
  // The sum is at least 1 here, since the bin at low is filled, so dividing by ideal_count below
  // is defined.
  r.ideal_count = static_cast<double>(sum) / n;
  // A code's deviation is its count over the mean count, minus 1. For the codes 10, 10, 10 and 12
  // the range is 10 to 12 and the mean 4/3; the deviations are 1.25, -1 and -0.25, so max_abs_dnl
  // is 1.25 and rms_dnl is sqrt(2.625 / 3), about 0.935.
  double squares = 0;
  for (size_t c = low; c <= high; ++c) {
    const double dnl = static_cast<double>(histogram[c]) / r.ideal_count - 1.0;
    squares += dnl * dnl;
    r.max_abs_dnl = std::max(r.max_abs_dnl, std::fabs(dnl));
  }
  r.rms_dnl = std::sqrt(squares / n);
  r.has_range = true;
  return r;
}

// Merges two views of the same calibration run, input by input: the deviations computed here from
// the captured codes, and the library's own calibration figures from stats.
DnlResult linearity(const timing::FineCalibrationStats& stats, const timing::FineCalibrationCapture& capture,
                    const Config& config) {
  DnlResult result;
  result.total_tags_requested = config.dnl_total_tags;
  result.freq_steps = config.dnl_freq_steps;
  result.base_freq_hz = config.dnl_base_freq_hz;
  result.tdl_index = config.tdl_index;
  double rms_sum = 0;
  int with_range = 0;
  for (size_t n = 0; n < 4; ++n) {
    DnlChannelResult& ch = result.channels[n];
    // This assignment replaces the whole entry, so the fields taken from stats have to be filled
    // in after it.
    ch = code_linearity(capture.fine[n]);
    ch.calibrated = stats.calibrated[n];
    ch.codes_populated = stats.codes_populated[n];
    ch.residual_rms_ps = stats.residual_rms_ps[n];
    // An input without a range is left out of the worst and mean values instead of counting as a
    // perfect 0. With rms values of 0.2 and 0.4 and two silent inputs the mean is 0.3, not 0.15.
    if (!ch.has_range) continue;
    result.worst_max_abs_dnl = std::max(result.worst_max_abs_dnl, ch.max_abs_dnl);
    rms_sum += ch.rms_dnl;
    ++with_range;
  }
  if (with_range) result.mean_rms_dnl = rms_sum / with_range;
  return result;
}

// Reads in batches, so the file is never asked for in one piece, and sorts the times by input.
// max_tags limits the tags decoded over all inputs together; 0 reads to the end.
ReadBack read_back(timing::StreamFileReader& reader, uint64_t max_tags) {
  ReadBack data;
  for (;;) {
    size_t request = kTagsPerRead;
    if (max_tags != 0) {
      if (data.decoded >= max_tags) break;
      // The last request is cut to what remains: with max_tags at 1000 and 900 tags decoded, at
      // most 100 are asked for. The subtraction cannot wrap, because the line above ends the loop
      // once the limit is reached.
      request = static_cast<size_t>(std::min<uint64_t>(kTagsPerRead, max_tags - data.decoded));
    }
    const std::vector<timing::TimeTag> tags = reader.decode_next_tags(request, kReadBytes);
    // An empty batch is taken as the end of the file; without this test a read with max_tags at 0
    // would never finish.
    if (tags.empty()) break;
    for (const timing::TimeTag& tag : tags) {
      // The channel number indexes arrays of four, so a higher one must not get through. Such a
      // tag still counts in decoded, which can therefore be larger than the sum of the four
      // counts.
      if (tag.channel > 3) continue;
      data.times[tag.channel].push_back(tag.time_ps);
      ++data.counts[tag.channel];
    }
    data.decoded += tags.size();
  }
  return data;
}

int64_t auto_offset_ps(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // When no estimate can be made, the pair is correlated around a lag of 0, so an input without
  // tags still gives a result instead of an error.
  return timing::estimate_xcorr_offset_ps(a, b, std::nullopt, kOffsetSamples).value_or(0);
}

PairXcorrResult correlate_pair(const ReadBack& data, int32_t a, int32_t b, int64_t range_ps, int64_t bin_ps,
                               std::optional<int64_t> offset_ps) {
  // The input numbers are used as indexes without a test; validate and the loops of
  // correlate_pairs keep them within 0 to 3.
  const std::vector<int64_t>& ta = data.times[static_cast<size_t>(a)];
  const std::vector<int64_t>& tb = data.times[static_cast<size_t>(b)];
  PairXcorrResult r;
  r.channel_a = a;
  r.channel_b = b;
  r.offset_ps = offset_ps ? *offset_ps : auto_offset_ps(ta, tb);
  // Lags in the histogram are relative to offset_ps, as the plot's axis title says. To get the lag
  // of b against a, add the offset back: with an offset of 1200 ps, a peak at 8 ps stands for 1208
  // ps.
  r.histogram = timing::xcorr_histogram(ta, tb, range_ps, bin_ps, r.offset_ps);
  return r;
}

std::vector<PairXcorrResult> correlate_pairs(const ReadBack& data, uint8_t mask, int64_t range_ps, int64_t bin_ps) {
  std::vector<PairXcorrResult> pairs;
  // Starting j at i + 1 lists each pair once, lower input first, and never an input against
  // itself: mask 0xF gives six pairs, mask 0x3 one. Every pair estimates its own offset, so the
  // main pair can appear here with a different offset from the one fixed in the settings.
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t j = i + 1; j < 4; ++j)
      if ((mask >> i & 1) && (mask >> j & 1))
        pairs.push_back(correlate_pair(data, i, j, range_ps, bin_ps, std::nullopt));
  return pairs;
}

Moments moments(const XcorrHistogram& h) {
  Moments m;
  for (const int64_t c : h.counts) m.total += c;
  std::tie(m.peak_count, m.peak_ps) = h.peak();
  // Floating point, because count times centre can leave the int64 range: 10^8 counts at 10^12 ps
  // make 10^20, while int64 ends near 9.2 x 10^18.
  long double w = 0, s = 0;
  const size_t n = std::min(h.counts.size(), h.bin_center_ps.size());
  for (size_t i = 0; i < n; ++i) {
    w += static_cast<long double>(h.counts[i]);
    s += static_cast<long double>(h.counts[i]) * static_cast<long double>(h.bin_center_ps[i]);
  }
  // An empty histogram gets a mean of 0 instead of the result of 0 / 0.
  m.mean_ps = w > 0 ? static_cast<double>(s / w) : 0.0;
  m.sigma_ps = h.rms_ps();
  // The width is scaled from the rms and not measured on the histogram, so it is a true
  // half-height width only for a Gaussian peak.
  m.fwhm_ps = kFwhmPerSigma * m.sigma_ps;
  return m;
}

PairwiseSummary summarise_pairs(const std::vector<PairXcorrResult>& pairs) {
  PairwiseSummary s;
  s.pair_count = pairs.size();
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Moments m = moments(pairs[i].histogram);
    // The first pair sets the starting values. Starting the minimum from 0 instead would keep it
    // at 0 whatever the peaks were. With no pairs, the summary keeps its defaults.
    if (i == 0) {
      s.max_fwhm_ps = m.fwhm_ps;
      s.max_sigma_ps = m.sigma_ps;
      s.min_peak_count = m.peak_count;
      continue;
    }
    s.max_fwhm_ps = std::max(s.max_fwhm_ps, m.fwhm_ps);
    s.max_sigma_ps = std::max(s.max_sigma_ps, m.sigma_ps);
    s.min_peak_count = std::min(s.min_peak_count, m.peak_count);
  }
  return s;
}

Figures figures(uint64_t payload_bytes, uint64_t decoded, double capture_s, uint8_t packed_bits, uint8_t mask,
                double effective_hz) {
  // A duration of 0, a negative one or NaN is replaced by 1 s, so the rates below are never
  // divided by 0.
  const double capture = capture_s > 0 ? capture_s : 1.0;
  const auto payload = static_cast<double>(payload_bytes);
  const auto tags = static_cast<double>(decoded);
  Figures f;
  f.payload_MBps = payload / 1e6 / capture;
  // A packed record takes packed_bits plus 3 bits. With 16 that makes 19 bits, so 1900 payload
  // bytes, or 15200 bits, count as 800 records.
  f.wire_records = payload * 8.0 / (static_cast<double>(packed_bits) + 3.0);
  f.wire_records_per_s = f.wire_records / capture;
  f.wire_Mrecords_per_s = f.wire_records_per_s / 1e6;
  f.decoded_tags_per_s = tags / capture;
  f.decoded_Mtags_per_s = f.decoded_tags_per_s / 1e6;
  // The rate is based on the frequency the divider really gives, not the requested one. Four
  // inputs at 3000000 Hz give 12000000 tags per second. A mask of 0 counts as no inputs here, so
  // callers pass the effective mask.
  f.expected_tags_per_s = std::popcount(static_cast<unsigned>(mask & 0x0F)) * effective_hz;
  f.expected_Mtags_per_s = f.expected_tags_per_s / 1e6;
  f.expected_tags = f.expected_tags_per_s * capture;
  // If nothing was expected, as with an effective frequency of 0, the percentage is 0, and
  // check_failure then fails the run for any minimum above 0.
  f.expected_percent = f.expected_tags > 0 ? tags * 100.0 / f.expected_tags : 0.0;
  return f;
}

// ---------------------------------------------------------------- reports

namespace {

// One overload for each integer type in use, so that a 64-bit or unsigned count reaches the text
// without being narrowed or changing sign.
std::string n(int64_t v) { return std::to_string(v); }
std::string n(uint64_t v) { return std::to_string(v); }
std::string n(int32_t v) { return std::to_string(v); }
std::string n(unsigned v) { return std::to_string(v); }

// JSON lines: key and value at `indent` blanks, "," unless last.
std::string member(int indent, std::string_view key, const std::string& value, bool last = false) {
  // The value goes in unchanged, so text has to pass through json_quoted first. JSON allows no
  // comma after the final member, so the caller must set last on exactly that one.
  return std::string(static_cast<size_t>(indent), ' ') + "\"" + std::string(key) + "\":" + value +
         (last ? "\n" : ",\n");
}
// Each call needs a close_object at the same indent. Nothing checks the nesting, so a forgotten
// one yields a broken report without any error.
std::string open_object(int indent, std::string_view key) {
  return std::string(static_cast<size_t>(indent), ' ') + "\"" + std::string(key) + "\":{\n";
}
std::string close_object(int indent, bool last = false) {
  return std::string(static_cast<size_t>(indent), ' ') + (last ? "}\n" : "},\n");
}

// The moment_fit object of a pair, at `indent`.
std::string moment_fit(int indent, const Moments& m) {
  std::string out = open_object(indent, "moment_fit");
  out += member(indent + 2, "mean_ps", fixed(m.mean_ps, 3));
  out += member(indent + 2, "sigma_ps", fixed(m.sigma_ps, 3));
  out += member(indent + 2, "fwhm_ps", fixed(m.fwhm_ps, 3), true);
  // Closed without a comma, so this object must be the last member of whatever holds it.
  out += close_object(indent, true);
  return out;
}

// Members shared by the main pair and every listed pair, from total on.
std::string pair_tail(int indent, const Moments& m) {
  std::string out;
  out += member(indent, "total_coincidences", n(m.total));
  out += member(indent, "peak_count", n(m.peak_count));
  out += member(indent, "peak_ps", n(m.peak_ps));
  // moment_fit ends the enclosing object, so a new shared member belongs above this line; one
  // appended after it would lack the comma before it.
  out += moment_fit(indent, m);
  return out;
}

std::string dnl_json(const DnlResult& d) {
  std::string out = open_object(2, "dnl");
  out += member(4, "fine_code_count", n(static_cast<uint64_t>(kFineCodes)));
  out += member(4, "tdl_index", n(unsigned{d.tdl_index}));
  out += member(4, "total_tags_requested", n(d.total_tags_requested));
  out += member(4, "freq_steps", n(d.freq_steps));
  out += member(4, "base_freq_hz", fixed(d.base_freq_hz, 3));
  out += open_object(4, "channels");
  for (size_t i = 0; i < 4; ++i) {
    const DnlChannelResult& ch = d.channels[i];
    // A negative code means that the input has no code range, and null keeps a reader of the
    // report from taking it for a real code.
    const auto code = [](int32_t c) { return c < 0 ? std::string("null") : n(c); };
    out += open_object(6, "ch" + std::to_string(i));
    out += member(8, "sample_count", n(ch.sample_count));
    out += member(8, "used_codes", n(ch.used_codes));
    out += member(8, "low_code", code(ch.low_code));
    out += member(8, "high_code", code(ch.high_code));
    out += member(8, "ideal_count", fixed(ch.ideal_count, 3));
    out += member(8, "rms_dnl", fixed(ch.rms_dnl, 3));
    out += member(8, "max_abs_dnl", fixed(ch.max_abs_dnl, 3));
    out += member(8, "calibrated", ch.calibrated ? "true" : "false");
    out += member(8, "codes_populated", n(ch.codes_populated));
    out += member(8, "residual_rms_ps", fixed(ch.residual_rms_ps, 3), true);
    out += close_object(6, i == 3);
  }
  out += close_object(4);
  out += open_object(4, "summary");
  out += member(6, "worst_max_abs_dnl", fixed(d.worst_max_abs_dnl, 3));
  out += member(6, "mean_rms_dnl", fixed(d.mean_rms_dnl, 3), true);
  out += close_object(4, true);
  // Closed without a comma, because json_report puts this object at the very end of the document.
  out += close_object(2, true);
  return out;
}

}  // namespace

// Uses the writer of the stream file check, so both programs give their histograms the same CSV
// layout.
std::string csv_report(const XcorrHistogram& histogram) { return stream_file_xcorr::csv_report(histogram); }

std::string json_report(const Config& config, const RunResult& run) {
  // The figures and moments are derived here from the raw results, as summary_text does with the
  // same arguments. A change to one call has to be made in the other, or the two reports will
  // disagree.
  const Figures f = figures(run.payload_bytes, run.data.decoded, config.capture_s, config.packed_bits,
                            config.channel_mask, run.effective_hz);
  const Moments main = moments(run.main.histogram);
  const PairwiseSummary summary = summarise_pairs(run.pairs);
  const std::array<uint64_t, 4>& counts = run.data.counts;

  std::string out = "{\n";
  out += member(2, "verification", json_quoted("internal_stream_xcorr"));
  out += "  \"instrument\":{\"id\":" + json_quoted(run.instrument.id) + ",\"serial\":" +
         json_quoted(run.instrument.serial) + ",\"port\":" + json_quoted(run.instrument.port) + "},\n";
  out += member(2, "stream_file", json_quoted(run.stream_file.string()));
  out += member(2, "capture_s", general(config.capture_s));
  out += member(2, "cal_freq_hz", general(config.cal_freq_hz));
  out += member(2, "transport", json_quoted(config.transport == timing::Transport::uart ? "uart" : "usb"));
  out += member(2, "format", json_quoted(timing::to_string(config.format)));
  out += member(2, "calibration_divider", n(unsigned{run.divider}));
  out += member(2, "effective_cal_freq_hz", fixed(run.effective_hz, 3));
  out += member(2, "payload_bytes", n(run.payload_bytes));
  out += member(2, "packed_delta_bits", n(unsigned{config.packed_bits}));
  out += member(2, "packed_delta_quantum_ps", n(unsigned{config.packed_quantum_ps}));
  out += member(2, "decoded_tags", n(run.data.decoded));

  out += open_object(2, "throughput");
  out += member(4, "payload_MBps", fixed(f.payload_MBps, 3));
  // Printed with no decimals because these are counts, although the division that yields them
  // seldom comes out whole.
  out += member(4, "wire_records", fixed(f.wire_records, 0));
  out += member(4, "wire_records_per_s", fixed(f.wire_records_per_s, 3));
  out += member(4, "wire_Mrecords_per_s", fixed(f.wire_Mrecords_per_s, 3));
  out += member(4, "decoded_tags_per_s", fixed(f.decoded_tags_per_s, 3));
  out += member(4, "decoded_Mtags_per_s", fixed(f.decoded_Mtags_per_s, 3));
  out += member(4, "expected_tags", fixed(f.expected_tags, 0));
  out += member(4, "expected_tags_per_s", fixed(f.expected_tags_per_s, 3));
  out += member(4, "expected_Mtags_per_s", fixed(f.expected_Mtags_per_s, 3));
  out += member(4, "expected_percent", fixed(f.expected_percent, 3), true);
  out += close_object(2);

  out += "  \"channel_counts\":{\"ch0\":" + n(counts[0]) + ",\"ch1\":" + n(counts[1]) + ",\"ch2\":" + n(counts[2]) +
         ",\"ch3\":" + n(counts[3]) + "},\n";

  out += open_object(2, "xcorr");
  out += member(4, "channel_a", n(run.main.channel_a));
  out += member(4, "channel_b", n(run.main.channel_b));
  out += member(4, "range_ps", n(config.range_ps));
  out += member(4, "bin_ps", n(config.bin_ps));
  out += member(4, "offset_ps", n(run.main.offset_ps));
  out += pair_tail(4, main);
  out += close_object(2);

  out += open_object(2, "pairwise_xcorr");
  out += member(4, "range_ps", n(config.range_ps));
  out += member(4, "bin_ps", n(config.bin_ps));
  out += open_object(4, "pairs");
  // With fewer than two inputs captured there are no pairs; the object then holds a blank line,
  // which is still valid JSON.
  if (run.pairs.empty()) out += "\n";
  for (size_t i = 0; i < run.pairs.size(); ++i) {
    const PairXcorrResult& p = run.pairs[i];
    // The key, such as ch0_ch1, is unique because correlate_pairs lists a pair once.
    out += open_object(6, "ch" + n(p.channel_a) + "_ch" + n(p.channel_b));
    out += member(8, "channel_a", n(p.channel_a));
    out += member(8, "channel_b", n(p.channel_b));
    out += member(8, "offset_ps", n(p.offset_ps));
    out += pair_tail(8, moments(p.histogram));
    out += close_object(6, i + 1 == run.pairs.size());
  }
  out += close_object(4);
  out += open_object(4, "summary");
  out += member(6, "pair_count", n(summary.pair_count));
  out += member(6, "max_fwhm_ps", fixed(summary.max_fwhm_ps, 3));
  out += member(6, "max_sigma_ps", fixed(summary.max_sigma_ps, 3));
  out += member(6, "min_peak_count", n(summary.min_peak_count), true);
  out += close_object(4, true);
  // Whether a comma follows depends on the dnl object coming next, so this test and the one on the
  // next statement have to stay in step.
  out += close_object(2, !run.dnl.has_value());

  if (run.dnl) out += dnl_json(*run.dnl);
  out += "}\n";
  return out;
}

std::string svg_report(const PairXcorrResult& main) {
  const XcorrHistogram& h = main.histogram;
  // The shorter of the two lists sets the bin count, so the loops below can index both.
  const size_t bins = std::min(h.counts.size(), h.bin_center_ps.size());
  // This has to come before the first and last bin centres are read, since an empty list has
  // neither.
  if (bins == 0)
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 120\"><text x=\"20\" y=\"60\">empty "
           "histogram</text></svg>\n";

  // Data area: x 70..880, y 310 (baseline) up to 40.
  constexpr int64_t kLeft = 70, kWidth = 810, kBase = 310, kTop = 40, kHeight = 270;
  const auto [peak_count, peak_ps] = h.peak();
  const int64_t first = h.bin_center_ps.front();
  const int64_t span = h.bin_center_ps[bins - 1] - first;
  // At least 1, so a histogram of zeros is drawn as bare axes instead of dividing by 0.
  const int64_t maxc = std::max<int64_t>(peak_count, 1);
  const auto round_down = [](double v) { return static_cast<int64_t>(std::floor(v)); };
  const auto x_from_first = [&](double from_first) {
    // Maps a distance from the first bin centre to a pixel column, rounded to the nearest. With a
    // span of 10000 ps, 5000 ps gives 70 + 405 = 475, the middle of the plot. A single bin has a
    // span of 0 and is put on the left edge.
    return span > 0 ? kLeft + round_down(from_first / static_cast<double>(span) * kWidth + 0.5) : kLeft;
  };
  const auto height_of = [&](int64_t count) {
    // The highest bin fills the full 270 pixels and half its count gives 135. SVG counts y
    // downwards, so callers subtract this height from the baseline.
    return round_down(static_cast<double>(count) / static_cast<double>(maxc) * kHeight + 0.5);
  };
  const auto line = [](int64_t x1, int64_t y1, int64_t x2, int64_t y2, std::string_view rest) {
    return "<line x1=\"" + n(x1) + "\" y1=\"" + n(y1) + "\" x2=\"" + n(x2) + "\" y2=\"" + n(y2) + "\"" +
           std::string(rest) + "/>\n";
  };
  const std::string black = " stroke=\"black\"";
  const std::string a = n(main.channel_a), b = n(main.channel_b);

  std::string out;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 360\" font-family=\"sans-serif\" "
         "font-size=\"11\">\n";
  out += "<rect width=\"900\" height=\"360\" fill=\"white\"/>\n";
  out += "<text x=\"450\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">fresh API internal xcorr ch" + a +
         " vs ch" + b + "  offset " + n(main.offset_ps) + " ps, peak " + n(peak_count) + ", RMS " +
         n(round_down(h.rms_ps() + 0.5)) + " ps</text>\n";
  out += line(kLeft, kBase, kLeft + kWidth, kBase, black);
  out += line(kLeft, kTop, kLeft, kBase, black);
  for (int k = 0; k <= 4; ++k) {
    // 128 bits: k x span may leave the int64 range for the widest windows.
    const auto q = static_cast<int64_t>(static_cast<__int128>(k) * span / 4);
    const int64_t x = x_from_first(static_cast<double>(q));
    out += line(x, kBase, x, kBase + 4, black);
    // q is measured from the first bin centre, so that centre is added back to label the tick with
    // its actual lag.
    out += "<text x=\"" + n(x) + "\" y=\"328\" text-anchor=\"middle\">" + n(first + q) + "</text>\n";
  }
  out += "<text x=\"475\" y=\"352\" text-anchor=\"middle\">delta t (ps, ch" + b + " - ch" + a +
         ", offset removed)</text>\n";
  for (int k = 0; k <= 4; ++k) {
    // Whole-number division keeps the labels integral: a maximum of 10 gives the ticks 0, 2, 5, 7
    // and 10. The height is taken from the rounded value, so a tick stands where its label says.
    // For very small maxima several ticks coincide.
    const int64_t v = k * maxc / 4;
    const int64_t y = kBase - height_of(v);
    out += line(66, y, kLeft, y, black);
    out += "<text x=\"62\" y=\"" + n(y + 4) + "\" text-anchor=\"end\">" + n(v) + "</text>\n";
  }
  out += "<text x=\"15\" y=\"175\" text-anchor=\"middle\" transform=\"rotate(-90 15 175)\">counts</text>\n";
  // One pixel is left between bars while there is room: 100 bins give 8 - 1 = 7 pixels. Above 810
  // bins the quotient is 0, and the lower limit keeps the bars 1 pixel wide. bins is cast to
  // signed so that 0 - 1 does not wrap.
  const int64_t width = std::max<int64_t>(kWidth / static_cast<int64_t>(bins) - 1, 1);
  for (size_t i = 0; i < bins; ++i) {
    const int64_t height = height_of(h.counts[i]);
    // A bin too small to fill half a pixel is left out: against a maximum of 1000, a count of 1
    // comes to 0.27 pixels and rounds to 0. This also keeps the file small when many bins are
    // empty.
    if (height <= 0) continue;
    const int64_t x = x_from_first(static_cast<double>(h.bin_center_ps[i] - first));
    // Half the width is taken off so that the bar is centred on its bin, in line with the ticks
    // and the peak marker.
    out += "<rect x=\"" + n(x - width / 2) + "\" y=\"" + n(kBase - height) + "\" width=\"" + n(width) +
           "\" height=\"" + n(height) + "\" fill=\"steelblue\"/>\n";
  }
  const int64_t xp = x_from_first(static_cast<double>(peak_ps - first));
  // SVG paints in document order, so the marker comes after the bars in order to stay visible on
  // top of them.
  out += line(xp, kTop, xp, kBase, " stroke=\"crimson\" stroke-dasharray=\"4,3\"");
  out += "</svg>\n";
  return out;
}

// Builds the key=value text that run both saves and prints. The report paths are passed in because
// the text names those files.
std::string summary_text(const Config& config, const RunResult& run, const ReportPaths& paths) {
  const Figures f = figures(run.payload_bytes, run.data.decoded, config.capture_s, config.packed_bits,
                            config.channel_mask, run.effective_hz);
  const Moments main = moments(run.main.histogram);
  const PairwiseSummary pairs = summarise_pairs(run.pairs);
  const auto count_of = [&](int32_t input) { return n(run.data.counts[static_cast<size_t>(input)]); };

  std::string out;
  out += "Qarn timing fresh internal stream cross-correlation verification\n";
  out += instrument_line(run.instrument) + "\n";
  out += "stream_file=" + run.stream_file.string() + "\n";
  out += "csv=" + paths.csv.string() + "\n";
  out += "json=" + paths.json.string() + "\n";
  out += "svg=" + paths.svg.string() + "\n";
  out += "calibration_divider=" + n(unsigned{run.divider}) + "\n";
  out += "effective_cal_freq_hz=" + fixed(run.effective_hz, 3) + "\n";
  out += "payload_bytes=" + n(run.payload_bytes) + "\n";
  out += "payload_MBps=" + fixed(f.payload_MBps, 3) + "\n";
  out += "decoded_tags=" + n(run.data.decoded) + "\n";
  out += "decoded_Mtags_per_s=" + fixed(f.decoded_Mtags_per_s, 3) + "\n";
  out += "expected_percent=" + fixed(f.expected_percent, 1) + "\n";
  out += "ch" + n(run.main.channel_a) + "=" + count_of(run.main.channel_a) + "\n";
  out += "ch" + n(run.main.channel_b) + "=" + count_of(run.main.channel_b) + "\n";
  out += "coincidences=" + n(main.total) + "\n";
  out += "peak_count=" + n(main.peak_count) + "\n";
  out += "peak_ps=" + n(main.peak_ps) + "\n";
  out += "rms_ps=" + fixed(main.sigma_ps, 1) + "\n";
  out += "pairwise_count=" + n(pairs.pair_count) + "\n";
  out += "pairwise_worst_fwhm_ps=" + fixed(std::max(pairs.max_fwhm_ps, 0.0), 1) + "\n";
  // The check's verdict, and why it failed.
  const std::optional<std::string> failure = check_failure(config, run);
  out += std::string("verdict=") + (failure ? "fail" : "pass") + "\n";
  // The reason is forced onto one line so that the summary can still be read line by line.
  if (failure) out += "reason=" + one_line(*failure) + "\n";
  if (run.dnl) {
    out += "dnl_worst_max_abs=" + fixed(run.dnl->worst_max_abs_dnl, 4) + "\n";
    out += "dnl_mean_rms=" + fixed(run.dnl->mean_rms_dnl, 4) + "\n";
    for (size_t i = 0; i < 4; ++i) {
      const DnlChannelResult& ch = run.dnl->channels[i];
      // Unlike the lines above, each of these carries three key=value entries separated by blanks,
      // so a reader has to split them further.
      out += "dnl_ch" + std::to_string(i) + "_samples=" + n(ch.sample_count) + " used_codes=" + n(ch.used_codes) +
             " max_abs=" + fixed(ch.max_abs_dnl, 4) + "\n";
    }
  }
  return out;
}

std::optional<std::string> check_failure(const Config& config, const RunResult& run) {
  // Tested first, because an empty capture would otherwise be reported as lost tags or, with a
  // minimum of 0, as missing coincidences, which hides the simpler cause.
  if (run.data.decoded == 0) return "check failed: no tags were decoded from the capture";
  const Figures f = figures(run.payload_bytes, run.data.decoded, config.capture_s, config.packed_bits,
                            config.channel_mask, run.effective_hz);
  // A percentage equal to the minimum passes, and a minimum of 0 switches this test off, since the
  // percentage is never negative.
  if (f.expected_percent < config.min_expected_percent)
    return "check failed: decoded " + n(run.data.decoded) + " tags, expected_percent=" + fixed(f.expected_percent, 1) +
           " is below min_expected_percent=" + fixed(config.min_expected_percent, 1) +
           " (tags were lost between the instrument and the file)";
  // This looks at the main pair alone. The other pairs appear in the reports but do not affect the
  // verdict.
  if (moments(run.main.histogram).total == 0)
    return "check failed: no coincidences between ch" + n(run.main.channel_a) + " and ch" + n(run.main.channel_b);
  return std::nullopt;
}

// --------------------------------------------------------------------- run

namespace {

// An instrument image without clock control answers clock commands with
// one of these.
bool no_clock_control(int32_t status) {
  return status == ZR_TIMEOUT || status == ZR_PROTOCOL_ERROR || status == ZR_UNSUPPORTED;
}


// Leaves no test masks and no stream behind on an instrument whose run
// ended early: from the moment the run's masks are sent until the checked
// restore, leaving the scope stops any stream still running and sends the
// production masks, each at best (the link may be what failed).
class ProductionMasksOnExit {
 public:
  explicit ProductionMasksOnExit(zr_device* handle) : handle_(handle) {}
  // A copy would stop the stream and send the masks a second time when it went out of scope.
  ProductionMasksOnExit(const ProductionMasksOnExit&) = delete;
  ProductionMasksOnExit& operator=(const ProductionMasksOnExit&) = delete;
  ~ProductionMasksOnExit() {
    if (!armed_) return;
    // The stream is stopped before the masks are changed. Both status codes are ignored, because
    // this may run while an exception is on its way out, and a second one thrown from here would
    // end the program.
    zr_stop_stream_mode(handle_, 0);
    zr_set_tdl_active_masks(handle_, kProductionMasks.data());
  }

  // The regular restore, whose failure is the run's failure.
  void restore() {
    // Disarmed before the send, so if the check throws, the destructor does not repeat the attempt
    // and the error from here is the one reported.
    armed_ = false;
    timing::detail::check(zr_set_tdl_active_masks(handle_, kProductionMasks.data()), "set_tdl_active_masks", handle_);
  }

 private:
  // Borrowed, not owned: the device must stay open for as long as this guard exists. run sees to
  // that by closing it after acquire has returned.
  zr_device* handle_;
  bool armed_ = true;
};

void report_reference_clock(zr_device* handle, const Config& config, std::ostream& out) {
  zr_ref_clock_status status{};
  try {
    timing::detail::check(zr_get_reference_clock_status(handle, &status), "reference_clock_status", handle);
  } catch (const timing::Error& e) {
    // The failure is tolerated only if the run asks for no particular clock and the status is one
    // that no_clock_control accepts. In the other cases it is rethrown, because the measurement
    // would rest on a clock that could not be confirmed.
    if (config.reference_clock != "none" || !no_clock_control(e.status)) throw;
    out << "RefStatus: unavailable on this FPGA image (" << e.what() << "); continuing with reference_clock=none\n";
    return;
  }
  // std::hex stays in force on a stream until changed, so std::dec has to follow, or later numbers
  // would come out in hexadecimal.
  out << "RefStatus: ext_present=" << (status.external_present ? 1 : 0)
      << " ext_locked=" << (status.external_locked ? 1 : 0) << " pps_present=" << (status.pps_present ? 1 : 0)
      << " active=" << static_cast<uint32_t>(status.active) << " raw=0x" << std::hex << status.raw << std::dec
      << '\n';
}

void set_reference_clock(zr_device* handle, const Config& config, std::ostream& out) {
  // "auto" has no branch of its own and keeps this starting value. So would "none", which is why
  // acquire does not call this function for it.
  timing::ReferenceClockSource source = timing::ReferenceClockSource::automatic;
  if (config.reference_clock == "internal") source = timing::ReferenceClockSource::internal;
  else if (config.reference_clock == "external") source = timing::ReferenceClockSource::external;
  zr_ref_clock_status status{};
  timing::detail::check(zr_set_reference_clock(handle, static_cast<zr_ref_clock_source>(source),
                                               static_cast<zr_ref_signal>(timing::ReferenceSignal::ten_mhz), &status),
                        "set_reference_clock", handle);
  // Both values are printed because they need not match: with an automatic request, the active
  // entry tells which clock is really in use.
  out << "RefClock: requested=" << static_cast<uint32_t>(status.requested)
      << " active=" << static_cast<uint32_t>(status.active) << '\n';
}

// Everything done on the open instrument; it is closed by the caller.
void acquire(timing::Device& device, const Config& config, RunResult& run, std::ostream& out) {
  // The steps depend on each other: the reference clock is chosen before the calibration source is
  // set up, masks and frequency are in place before the capture, and the linearity sweep waits
  // until the capture has ended. A failure in any checked call throws and skips the rest.
  zr_device* const handle = device.handle;

  out << "Device:  ";
  run.instrument = describe_instrument(handle);
  out << run.instrument.id << '\n';
  out << "Instrument: serial " << run.instrument.serial << ", port " << run.instrument.port << '\n';

  report_reference_clock(handle, config, out);
  if (config.reference_clock != "none") set_reference_clock(handle, config, out);

  const std::array<uint8_t, 4> masks = config.tdl_active_masks.value_or(kProductionMasks);
  // Created before the masks are sent, because a send that reports failure may still have reached
  // the instrument. From here on, leaving early restores the production masks.
  ProductionMasksOnExit production_masks(handle);
  timing::detail::check(zr_set_tdl_active_masks(handle, masks.data()), "set_tdl_active_masks", handle);
  out << "TDLMask: 0x" << std::hex << unsigned{masks[0]} << ",0x" << unsigned{masks[1]} << ",0x"
      << unsigned{masks[2]} << ",0x" << unsigned{masks[3]} << std::dec << '\n';

  uint32_t divider = 0;
  timing::detail::check(zr_set_calibration_freq(handle, config.cal_freq_hz, &divider), "set_calibration_freq",
                        handle);
  run.divider = divider;
  // The source can only be divided by whole numbers, so the real frequency usually differs from
  // the request: a divider of 9 gives 30978260.87 / 9, about 3442029 Hz. A divider of 0 yields 0
  // instead of an infinite rate.
  run.effective_hz = divider ? kCalibrationSourceHz / divider : 0.0;
  // Both settings stay on the stream, so the base frequency in the DNL line further down is
  // printed with three decimals as well.
  out << std::fixed << std::setprecision(3);
  out << "Applied: divider " << divider << ", effective " << run.effective_hz << " Hz/channel\n";

  // The tags go straight to the file; what comes back is the byte count, from which the throughput
  // figures are made. The call returns once the capture is over, so the instrument is free for the
  // sweep.
  run.payload_bytes = device.stream_to_file_for(
      run.stream_file.string(), config.capture_s, timing::Mode::internal, config.format, config.channel_mask,
      config.tdl_index, config.cal_freq_hz, config.packed_bits, config.packed_quantum_ps, config.transport,
      static_cast<size_t>(config.chunk_bytes), static_cast<size_t>(config.queue_chunks));

  // With 0 tags requested run.dnl stays empty, and the reports then leave out their linearity
  // part.
  if (config.dnl_total_tags != 0) {
    out << "DNL:     " << config.dnl_total_tags << " raw fine-code tags, " << config.dnl_freq_steps
        << " divider steps, base " << config.dnl_base_freq_hz << " Hz\n";
    timing::FineCalibrationStats stats{};
    timing::FineCalibrationCapture capture;
    device.run_fine_calibration_all_channels(stats, capture, config.dnl_total_tags, config.dnl_freq_steps,
                                             config.dnl_base_freq_hz, config.tdl_index, {});
    run.dnl = linearity(stats, capture, config);
  }

  // Comes after both measurements, since each should see the masks chosen for this run. If it
  // fails, the run ends with an error and without reports.
  production_masks.restore();
  out << "TDLMask: restored production default\n";
}

}  // namespace

int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err) {
  // Answered before any setting is read, so the help also works with a broken settings file or no
  // instrument attached.
  if (wants_help(argc, argv)) {
    out << kHelpText;
    return kExitOk;
  }
  // The setting readers, the checked device calls and the file functions report failure by
  // throwing, so everything from here on runs inside this guard.
  return run_guarded(err, [&]() -> int {
    Config config;
    SettingTrail trail(&err);
    // The file comes before the command line so that the arguments override it. Both share one
    // trail, which lets a later message say where a value was set.
    const std::optional<fs::path> config_path = load_config(config, argv, source_root, &trail);
    apply_command_line(config, argc, argv, &trail);

    // The library streams all four inputs for a mask of 0; every figure and
    // the file header say so too.
    config.channel_mask = effective_channel_mask(config.channel_mask);
    // Settings are checked before anything is created: a refused run
    // leaves no folder behind.
    if (auto message = validate(config)) {
      err << *message << '\n' << trail.origins_named_in(*message);
      return kExitInvalidConfig;
    }
    // Converted now, while nothing has been opened, so that a bad offset cannot waste a capture.
    const std::optional<int64_t> offset = trail.convert("offset", [&] { return fixed_offset(config); });

    // Which instrument: settled, and refused when the settings name two,
    // before anything is opened or written.
    const InstrumentRequest request = resolve_instrument(
        config.control_port.empty() ? std::nullopt : std::optional<std::string>(config.control_port),
        config.usb_serial, "control_port", [&trail](const std::string& key) {
          // Gives the place where a key was set, or an empty string if it was not, for use in the
          // message about conflicting settings.
          const SettingTrail::Origin* origin = trail.find(key);
          return origin ? origin->source : std::string();
        });

    const fs::path root = output_root(config.output_root, source_root, kOutputFolder);
    // The capture file must fit: refused before a folder is made.
    require_free_space(root, capture_bytes_bound(config), "the capture (capture_s=" + general(config.capture_s) + ")");
    // The instrument is opened before any folder is made: one that is not
    // there ends the run with nothing written.
    std::optional<timing::Device> device(open_requested(request));
    // The folder is made only once the instrument is open. The sweep declared next must come after
    // it and before the capture, so that an early failure finds it in place.
    const fs::path folder = create_run_folder(root, run_stamp_now());
    // A run that ends before its first file was written leaves no folder.
    const EmptyRunFolderSweep sweep(folder);

    RunResult result;
    result.stream_file = folder / kStreamFileName;
    if (config_path) out << "Config: " << config_path->string() << '\n';
    out << "Output:  " << folder.string() << '\n';
    out << "Capture: " << config.capture_s << " s internal "
        << (config.transport == timing::Transport::uart ? "uart" : "usb") << "/" << timing::to_string(config.format)
        << ", " << config.cal_freq_hz << " Hz/channel-request\n";

    acquire(*device, config, result, out);
    device.reset();  // closes the instrument; nothing below reaches it

    // From here on the work rests on the saved file and not on live data, so losses in streaming,
    // writing or decoding show up in the counts.
    timing::StreamFileReader reader;
    reader.open(result.stream_file.string());
    result.data = read_back(reader, config.max_tags);
    // The main pair uses the configured offset if there is one; the list made next estimates an
    // offset for each pair.
    result.main = correlate_pair(result.data, config.channel_a, config.channel_b, config.range_ps, config.bin_ps,
                                 offset);
    result.pairs = correlate_pairs(result.data, config.channel_mask, config.range_ps, config.bin_ps);

    const fs::path base = folder / kOutputFolder;
    ReportPaths paths{with_suffix(base, ".csv"), with_suffix(base, ".json"), with_suffix(base, ".svg")};
    // The run folder receives its files first. If one of them cannot be written, the latest copies
    // from an earlier run are still untouched.
    write_report(paths.csv, csv_report(result.main.histogram), "CSV");
    write_report(paths.json, json_report(config, result), "JSON");
    write_report(paths.svg, svg_report(result.main), "SVG");
    const std::string summary = summary_text(config, result, paths);
    write_text_file(with_suffix(base, ".summary.txt"), summary);

    // Does nothing if the folder is already there. The copies overwrite their predecessors, so
    // root shows the last run that got this far, including one whose check failed.
    fs::create_directories(root);
    copy_file_contents(paths.csv, root / "latest.csv");
    copy_file_contents(paths.json, root / "latest.json");
    copy_file_contents(paths.svg, root / "latest.svg");
    write_text_file(root / "latest_summary.txt", summary);
    write_text_file(root / "open_latest_plot.bat", kOpenLatestPlotBat);

    out << summary;
    out << "latest_plot=" << (root / "latest.svg").string() << '\n';
    out << "latest_summary=" << (root / "latest_summary.txt").string() << '\n';

    // Judged last, so a failed check still leaves the full reports behind. The summary already
    // holds the same verdict; here it also reaches the error stream and the exit code.
    if (auto failure = check_failure(config, result)) {
      err << *failure << '\n';
      return kExitCheckFailed;
    }
    return kExitOk;
  });
}

}  // namespace qarn::verify::internal_stream_xcorr
