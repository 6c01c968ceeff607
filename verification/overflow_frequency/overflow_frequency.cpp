/*
 * Captures pulses from the instrument's internal source at a list of frequencies, streams each
 * capture to a file as packed deltas, decodes that file again and checks the rate and order of the
 * timestamps on every judged input. run drives it: settings fill one Config, validate checks it,
 * and each frequency gets a RunResult that run_one and read_back fill in. A frequency that fails
 * its verdict does not stop the others, but an exception ends the loop. In both cases the reports
 * are built from the runs gathered so far, and the exit code tells the two apart.
 */
#include "overflow_frequency.hpp"

#include <common/frame.hpp>
#include <common/open_instrument.hpp>

#include <qarn/timing/discovery.hpp>
#include <qarn/timing/stream_capture.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/verification_device.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace qarn::verify::overflow_frequency {

// The defaults and limits below are plain text, not built from the constants that the parser uses.
// A changed limit or default has to be changed here as well.
const std::string_view kHelpText =
    "zr_verify_overflow_frequency\n"
    "\n"
    "Verify packed-delta timestamp reconstruction over several internal-source\n"
    "frequencies. By default this is a conservative smoke gate; override the\n"
    "frequency list for stress tests. Inputs are numbered 0 to 3 (the desktop\n"
    "program's inputs 1 to 4).\n"
    "\n"
    "Settings: zr_verify_overflow_frequency.ini next to the executable, in the\n"
    "current directory, or in the verification folder of the source tree; then\n"
    "key=value arguments, which override it ('-' in a key is '_').\n"
    "\n"
    "Config/CLI keys, with their defaults and ranges (a word without '=' is\n"
    "refused; whole numbers may also be written 1e6 or 2.5e3):\n"
    "  frequencies_hz=1000,10000,100000  each above 0, at most 30978260.87 Hz,\n"
    "                                    at most 100 of them\n"
    "  capture_s=0.35                    per frequency, above 0, at most 3600 s\n"
    "  tolerance_ppm=25                  0 to 1000000\n"
    "  min_tags_per_channel=64           0 to 1000000000\n"
    "  channel_mask=0xF                  inputs judged, 0 to 0xF (0: all four)\n"
    "  packed_bits=16                    8 to 24 (the instrument streams only 16)\n"
    "  packed_quantum_ps=8               a power of two from 1 to 32768 (the\n"
    "                                    instrument streams only 8)\n"
    "  tdl_index=0                       0 to 4\n"
    "  chunk_bytes=1048576               0 to 67108864 (below 4096 counts as 4096)\n"
    "  queue_chunks=128                  0 to 4096 (below 2 counts as 2)\n"
    "  control_port=                     the instrument's port (ftdi://SERIAL,\n"
    "                                    /dev/ttyUSB0); empty: QARN_TIMING_PORT\n"
    "  usb_serial=                       the USB module with this serial, and no\n"
    "                                    other (empty: QARN_TIMING_USB_SERIAL);\n"
    "                                    with neither, the first instrument found\n"
    "  output_root=                      default: logs/verification/\n"
    "                                    overflow_frequency in the source folder\n"
    "                                    this program was built from (a run folder\n"
    "                                    there, latest.* beside it)\n"
    "\n"
    "Exit codes: 0 every frequency passed (or this help), 1 a value that is not a\n"
    "number or an error, 2 a frequency failed, 64 a refused setting.\n"
    "\n"
    "CLI examples:\n"
    "  zr_verify_overflow_frequency\n"
    "  zr_verify_overflow_frequency --frequencies-hz=1000,10000,100000\n"
    "  zr_verify_overflow_frequency --frequencies-hz=1000000,2000000 --tolerance-ppm=10000\n";

// ------------------------------------------------------------ configuration

std::vector<double> parse_frequency_list(const std::string& value) {
  // Each entry is read whole: "1000,abc" is refused, not read as 1000.
  const std::string expected = "frequencies in Hz separated by commas, each above 0 and at most " +
                               detail::bound_text(kCalibrationSourceHz) + ", at most " +
                               std::to_string(kMaxFrequencies) + " of them";
  // Semicolons become commas first, so the loop has a single separator to look for: "1000;10000"
  // and "1000,10000" give the same list.
  std::string text = value;
  std::replace(text.begin(), text.end(), ';', ',');
  std::vector<double> list;
  size_t begin = 0;
  // Each pass takes the text up to the next comma, and the last pass takes the rest. "1000
  // 10000;1e5" therefore gives two items, the first with two words, and three frequencies in all.
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string item = trim(std::string_view(text).substr(begin, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - begin));
    // Blanks also separate entries ("1000 10000").
    std::istringstream words(item);
    std::string word;
    bool any = false;
    while (words >> word) {
      any = true;
      try {
        // The limits are 0 and the source frequency itself, since the source is only ever divided
        // down. The final false goes with the rule that 0 itself is refused.
        list.push_back(read_double(word, 0.0, kCalibrationSourceHz, false));
      } catch (const BadValue& e) {
        // The error is raised again with the offending word and the rule for the whole list,
        // because read_double knows only the one number it was given.
        throw BadValue(e.problem + " at " + word, expected, e.not_a_number);
      }
    }
    // An empty value is reported as "no value". A stray comma, as in "1000,,10000", "1000," or a
    // lone ",", is an "empty entry", so a slip in typing is refused and not silently skipped.
    if (!any) throw BadValue(list.empty() && comma == std::string::npos ? "no value" : "empty entry", expected, false);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // Counted after the whole text is read, because one item between commas can hold several
  // frequencies.
  if (list.size() > kMaxFrequencies) throw BadValue("too many frequencies", expected, false);
  return list;
}

// Applies one setting and returns false when the key is unknown, leaving the report to the caller.
// The readers throw on a bad value before the assignment happens, so the field then keeps its
// earlier value. Settings from the ini file and from the command line both come through here, and
// a later call for the same key replaces the earlier value.
bool apply_config_line(Config& config, std::string key, std::string value) {
  key = lower_ascii(trim(key));
  value = trim(value);
  // A line without a key counts as handled, so it is not reported as an unknown setting.
  if (key.empty()) return true;
  if (key == "control_port") config.control_port = value;
  else if (key == "usb_serial") config.usb_serial = value;
  else if (key == "capture_s") config.capture_s = read_double(value, 0.0, kMaxCaptureSeconds, false);
  else if (key == "frequencies_hz" || key == "cal_freq_hz") config.frequencies_hz = parse_frequency_list(value);
  else if (key == "channel_mask") config.channel_mask = static_cast<uint8_t>(read_unsigned(value, 0, 0x0F, 0));
  else if (key == "tdl_index") config.tdl_index = static_cast<uint8_t>(read_unsigned(value, 0, 4, 0));
  else if (key == "packed_bits") config.packed_bits = read_packed_bits(value);
  else if (key == "packed_quantum_ps") config.packed_quantum_ps = read_packed_quantum_ps(value);
  else if (key == "chunk_bytes") config.chunk_bytes = read_unsigned(value, 0, kMaxChunkBytes);
  else if (key == "queue_chunks") config.queue_chunks = read_unsigned(value, 0, kMaxQueueChunks);
  else if (key == "tolerance_ppm") config.tolerance_ppm = read_double(value, 0.0, kMaxTolerancePpm);
  else if (key == "min_tags_per_channel") config.min_tags_per_channel = read_unsigned(value, 0, kMaxMinTags);
  else if (key == "output_root") config.output_root = fs::path(read_text(value, "a folder"));
  else return false;
  return true;
}

// Keeps the four input bits and reads "none selected" as "all four": 0x05 stays 0x05, while 0
// becomes 0x0F. The result is never 0, so at least one input is judged. Applying it twice changes
// nothing, which is why callers may use it on a mask that is already normalized.
uint8_t effective_mask(uint8_t channel_mask) {
  const uint8_t mask = channel_mask & 0x0F;
  return mask == 0 ? 0x0F : mask;
}

// Returns the message for the first rule broken, or nothing when the settings can be used. The
// numeric checks also cover a Config that was filled in without the text parser. run looks up the
// origin of settings named in the message, so keep the key names in the texts.
std::optional<std::string> validate(const Config& config) {
  // Not above 0 includes NaN; an endless capture is no smoke gate.
  if (!(config.capture_s > 0) || !std::isfinite(config.capture_s)) return "capture_s must be finite and above 0";
  // With an empty list the capture loop would never run, and the overall result would stay at its
  // initial true without anything having been measured.
  if (config.frequencies_hz.empty()) return "frequencies_hz must name at least one frequency";
  for (double f : config.frequencies_hz)
    if (!(f > 0) || !std::isfinite(f)) return "every frequency must be finite and above 0";
  // Every capture is a packed-delta stream: its profile must be one the
  // instrument streams.
  if (auto refused = packed_profile_refused(config.packed_bits, config.packed_quantum_ps)) return refused;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(config.tolerance_ppm >= 0) || !std::isfinite(config.tolerance_ppm))
    return "tolerance_ppm must be finite and not negative";
  if (auto m = above_limit<uint64_t>("chunk_bytes", config.chunk_bytes, kMaxChunkBytes)) return m;
  if (auto m = above_limit<uint64_t>("queue_chunks", config.queue_chunks, kMaxQueueChunks)) return m;
  return std::nullopt;
}

// ------------------------------------------------------------------ verdict

const char* verdict_text(Verdict verdict) {
  // These words appear in the failure lines on the error stream. Each enumerator has its own case,
  // and the return after the switch covers a value outside the enumeration.
  switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::too_few_tags: return "too_few_tags";
    case Verdict::zero_span: return "zero_span";
    case Verdict::order_violation: return "order_violation";
    case Verdict::rate_off: return "ppm_out_of_tolerance";
  }
  return "unknown";
}

// Judges one input from its collected statistics. The rate comes from the intervals, not the tags:
// 1001 tags spanning one second hold 1000 intervals, so 1000 Hz. The error is relative to
// expected_hz, which must already be in decoded time: 1000.02 Hz against 1000 Hz is 20 ppm and
// passes a tolerance of 25.
ChannelRateResult judge_channel(const ChannelStats& stats, double expected_hz, double tolerance_ppm,
                                uint64_t min_tags) {
  ChannelRateResult r;
  r.count = stats.count;
  r.order_violations = stats.order_violations;
  uint64_t span = 0;
  bool rate_known = false;
  // One tag has no interval. With fewer than two, the times, the rate and the error keep their
  // defaults and the verdict below is too_few_tags.
  if (stats.count >= 2) {
    r.first_ps = stats.min_ps;
    r.last_ps = stats.max_ps;
    // max >= min, so the difference always fits the unsigned type.
    span = static_cast<uint64_t>(stats.max_ps) - static_cast<uint64_t>(stats.min_ps);
    // A span of 0, with all tags at the same time, would make the division below meaningless.
    if (span > 0) {
      r.measured_hz = static_cast<double>(stats.count - 1) * kPsPerSecond / static_cast<double>(span);
      if (expected_hz > 0 && r.measured_hz > 0) {
        r.ppm_error = (r.measured_hz - expected_hz) / expected_hz * 1e6;
        rate_known = std::isfinite(r.ppm_error);
      }
    }
  }
  // The first matching reason wins, from missing data to wrong data, so a rate is blamed only when
  // there are enough tags in proper order. Two tags are needed even if min_tags is 0. At the
  // defaults, 1000 Hz over 0.35 s gives about 350 tags per input against a minimum of 64. An
  // unknown rate, for instance with expected_hz at 0, ends as rate_off and cannot pass.
  if (stats.count < std::max<uint64_t>(2, min_tags)) r.verdict = Verdict::too_few_tags;
  else if (span == 0) r.verdict = Verdict::zero_span;
  else if (stats.order_violations > 0) r.verdict = Verdict::order_violation;
  else if (!rate_known || !(std::fabs(r.ppm_error) <= tolerance_ppm)) r.verdict = Verdict::rate_off;
  else r.verdict = Verdict::pass;
  r.pass = r.verdict == Verdict::pass;
  return r;
}

// ---------------------------------------------------------------------- run

bool overflow_required(double expected_decoded_hz, uint8_t packed_bits, uint16_t packed_quantum_ps) {
  // Tells whether the time between two pulses is too long for one packed delta. With 16 bits and a
  // quantum of 8 ps the largest delta is 65535 * 8 = 524280 ps. At 1000 Hz the period is 1e9 ps,
  // so the answer is true; at 2 MHz it is 500000 ps and the answer is false. The bit limit keeps
  // the shift below well defined. The answer is reported but takes no part in the verdict.
  if (!(expected_decoded_hz > 0) || packed_bits < 1 || packed_bits > 30 || packed_quantum_ps == 0) return false;
  const double largest_delta_ps =
      static_cast<double>((uint64_t{1} << packed_bits) - 1) * static_cast<double>(packed_quantum_ps);
  return kPsPerSecond / expected_decoded_hz > largest_delta_ps;
}

std::string capture_file_name(size_t index) {
  // Two digits at least, so names sort in run order up to 99: 1 gives "01", while 100 simply takes
  // three digits. run counts from 1.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%02zu", index);
  return "overflow_frequency_" + std::string(digits) + ".qntime";
}

// Decodes a finished capture from disk and judges it, so the check covers the stored file as well
// as the stream. result.expected_decoded_hz must be set before this call, because every input is
// judged against it.
void read_back(const fs::path& stream_file, const Config& config, RunResult& result) {
  timing::StreamFileReader reader;
  reader.open(stream_file.string());
  // The capture's own chunk rule: a tiny read size would only slow the read.
  const size_t read_bytes = static_cast<size_t>(std::max<uint64_t>(config.chunk_bytes, 4096));
  // The statistics live outside the batch loop and are filled through the reference captured by
  // the callback, so counts, span and order cover the whole file and not one batch.
  std::array<ChannelStats, 4> stats{};
  uint64_t decoded = 0;
  for (;;) {
    const size_t n = reader.take_tags(kTagsPerBatch, read_bytes, [&stats](const timing::TimeTag* tags, size_t count) {
      // The channel number is checked before it is used as an index, since the array has room for
      // four inputs only.
      for (size_t i = 0; i < count; ++i)
        if (tags[i].channel < 4) stats[tags[i].channel].add(tags[i].time_ps);
    });
    // A batch of 0 tags marks the end of the data and is the only normal way out of the loop.
    if (n == 0) break;
    decoded += n;
  }
  reader.file.close();

  result.decoded_tags = decoded;
  const uint8_t judged = effective_mask(config.channel_mask);
  bool pass = true;
  // All four inputs get a result for the reports, but only those in the mask can fail the run.
  // With mask 0x5, channels 0 and 2 decide.
  for (size_t ch = 0; ch < 4; ++ch) {
    result.channels[ch] =
        judge_channel(stats[ch], result.expected_decoded_hz, config.tolerance_ppm, config.min_tags_per_channel);
    if (((judged >> ch) & 1u) && !result.channels[ch].pass) pass = false;
  }
  result.pass = pass;
}

// Sets the frequency, captures and reads back, in that order. The result is filled step by step,
// so when a step throws, the caller's report still shows what was known by then. The errors
// themselves are left to run.
void run_one(timing::Device& device, const Config& config, const fs::path& run_folder, size_t index,
             double frequency_hz, RunResult& result) {
  result = RunResult{};
  result.requested_hz = frequency_hz;

  // The instrument reports the divider it chose, and the expected rate comes from that, not from
  // the request. With divider 30978 the source of about 30978260.87 Hz gives about 1000.008 Hz.
  // Judged against a request of 1000 Hz, that alone would use up some 8 ppm of the tolerance.
  uint32_t divider = 0;
  timing::detail::check(zr_set_calibration_freq(device.handle, frequency_hz, &divider), "set_calibration_freq",
                        device.handle);
  result.divider = divider;
  // A divider of 0 would divide by zero, so both rates keep their defaults. Dividing by
  // kDecodedSecondsPerSecond turns the real rate into the one seen in decoded timestamps: if
  // decoded time ran 1.1 times as fast, 1000 Hz would show up as about 909.09 Hz.
  if (divider != 0) {
    result.effective_hz = kCalibrationSourceHz / divider;
    result.expected_decoded_hz = result.effective_hz / kDecodedSecondsPerSecond;
  }
  result.overflow_required =
      overflow_required(result.expected_decoded_hz, config.packed_bits, config.packed_quantum_ps);

  // The path is stored before the capture starts, so the reports name the file even when the
  // capture fails.
  result.stream_file = run_folder / capture_file_name(index);
  result.payload_bytes = device.stream_to_file_for(
      result.stream_file.string(), config.capture_s, timing::Mode::internal, timing::Format::packed_delta,
      effective_mask(config.channel_mask), config.tdl_index, frequency_hz, config.packed_bits,
      config.packed_quantum_ps, timing::Transport::usb, static_cast<size_t>(config.chunk_bytes),
      static_cast<size_t>(config.queue_chunks));

  read_back(result.stream_file, config, result);
}

// ------------------------------------------------------------------ reports

std::string csv_quoted(std::string_view text) {
  // Doubles each quote inside the text, as CSV requires: a"b becomes "a""b". Commas in a path then
  // stay within one field.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Writes four rows per run, one for each input, with the run's own values repeated in each. The
// order of the columns must match the header. Inputs outside the mask are listed too, so a 0 under
// pass does not by itself mean that the run failed.
std::string csv_text(const std::vector<RunResult>& runs) {
  std::string out =
      "requested_hz,effective_hz,expected_decoded_hz,divider,overflow_required,channel,count,first_ps,last_ps,"
      "measured_hz,ppm_error,pass,stream_file\n";
  for (const RunResult& run : runs) {
    for (size_t ch = 0; ch < 4; ++ch) {
      const ChannelRateResult& c = run.channels[ch];
      out += fixed(run.requested_hz, 3) + ',' + fixed(run.effective_hz, 3) + ',' +
             fixed(run.expected_decoded_hz, 3) + ',' + std::to_string(run.divider) + ',' +
             (run.overflow_required ? "1" : "0") + ',' + std::to_string(ch) + ',' + std::to_string(c.count) + ',' +
             std::to_string(c.first_ps) + ',' + std::to_string(c.last_ps) + ',' + fixed(c.measured_hz, 9) + ',' +
             fixed(c.ppm_error, 6) + ',' + (c.pass ? "1" : "0") + ',' + csv_quoted(run.stream_file.string()) + '\n';
    }
  }
  return out;
}

void write_csv(const fs::path& file, const std::vector<RunResult>& runs) {
  write_file_checked(file, csv_text(runs), "could not open overflow CSV output",
                     "could not write overflow CSV output: " + file.string());
}

// Builds the JSON by hand, so each list has to leave out the comma after its last element. pass is
// the overall verdict, while complete is false when an error cut the list of frequencies short;
// runs then holds only those that were started.
std::string json_text(const Config& config, const std::vector<RunResult>& runs, bool pass, bool complete,
                      const InstrumentInfo& instrument) {
  std::string out = "{\n";
  out += "  \"verification\":\"overflow_frequency\",\n";
  out += "  \"instrument\":{\"id\":" + json_quoted(instrument.id) + ",\"serial\":" + json_quoted(instrument.serial) +
         ",\"port\":" + json_quoted(instrument.port) + "},\n";
  out += std::string("  \"pass\":") + json_flag(pass) + ",\n";
  out += std::string("  \"complete\":") + json_flag(complete) + ",\n";
  out += "  \"capture_s\":" + fixed(config.capture_s, 6) + ",\n";
  out += "  \"packed_delta_bits\":" + std::to_string(unsigned{config.packed_bits}) + ",\n";
  out += "  \"packed_delta_quantum_ps\":" + std::to_string(unsigned{config.packed_quantum_ps}) + ",\n";
  out += "  \"channel_mask\":" + std::to_string(unsigned{effective_mask(config.channel_mask)}) + ",\n";
  out += "  \"decoded_timestamp_seconds_per_second\":" + fixed(kDecodedSecondsPerSecond, 9) + ",\n";
  out += "  \"tolerance_ppm\":" + fixed(config.tolerance_ppm, 3) + ",\n";
  out += "  \"runs\":[\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult& run = runs[i];
    out += "    {\n";
    out += "      \"requested_hz\":" + fixed(run.requested_hz, 3) + ",\n";
    out += "      \"effective_hz\":" + fixed(run.effective_hz, 3) + ",\n";
    out += "      \"expected_decoded_hz\":" + fixed(run.expected_decoded_hz, 3) + ",\n";
    out += "      \"divider\":" + std::to_string(run.divider) + ",\n";
    out += std::string("      \"overflow_required\":") + json_flag(run.overflow_required) + ",\n";
    out += std::string("      \"pass\":") + json_flag(run.pass) + ",\n";
    // This key is present only for a run that ended in an error, so a reader must treat it as
    // optional.
    if (run.error) out += "      \"error\":" + json_quoted(*run.error) + ",\n";
    out += "      \"stream_file\":" + json_quoted(run.stream_file.string()) + ",\n";
    out += "      \"payload_bytes\":" + std::to_string(run.payload_bytes) + ",\n";
    out += "      \"decoded_tags\":" + std::to_string(run.decoded_tags) + ",\n";
    out += "      \"channels\":[\n";
    // Unlike the CSV, each entry here also carries the order violations. Inputs outside the mask
    // are listed as well.
    for (size_t ch = 0; ch < 4; ++ch) {
      const ChannelRateResult& c = run.channels[ch];
      out += "        {\"channel\":" + std::to_string(ch) + ",\"count\":" + std::to_string(c.count) +
             ",\"first_ps\":" + std::to_string(c.first_ps) + ",\"last_ps\":" + std::to_string(c.last_ps) +
             ",\"measured_hz\":" + fixed(c.measured_hz, 9) + ",\"ppm_error\":" + fixed(c.ppm_error, 6) +
             ",\"pass\":" + json_flag(c.pass) + ",\"order_violations\":" + std::to_string(c.order_violations) + "}" +
             (ch < 3 ? "," : "") + "\n";
    }
    out += "      ]\n";
    out += std::string("    }") + (i + 1 < runs.size() ? "," : "") + "\n";
  }
  out += "  ]\n";
  out += "}\n";
  return out;
}

// Builds the readable report, which goes both to a file and to the output stream. Unlike the CSV
// and JSON it leaves out the inputs that were not judged.
std::string summary_text(const SummaryPaths& paths, const Config& config, const std::vector<RunResult>& runs,
                         bool pass, const InstrumentInfo& instrument) {
  std::string out = "Qarn timing packed-delta overflow frequency verification\n";
  out += instrument_line(instrument) + "\n";
  out += "output=" + paths.run_folder.string() + "\n";
  out += "csv=" + paths.csv.string() + "\n";
  out += "json=" + paths.json.string() + "\n";
  out += "capture_s=" + fixed(config.capture_s, 3) + "\n";
  out += "packed_bits=" + std::to_string(unsigned{config.packed_bits}) + "\n";
  out += "packed_quantum_ps=" + std::to_string(unsigned{config.packed_quantum_ps}) + "\n";
  out += "decoded_timestamp_seconds_per_second=" + fixed(kDecodedSecondsPerSecond, 9) + "\n";
  out += "tolerance_ppm=" + fixed(config.tolerance_ppm, 3) + "\n";
  out += std::string("pass=") + json_flag(pass) + "\n";
  const uint8_t judged = effective_mask(config.channel_mask);
  for (const RunResult& run : runs) {
    out += "run requested_hz=" + fixed(run.requested_hz, 3) + " effective_hz=" + fixed(run.effective_hz, 3) +
           " expected_decoded_hz=" + fixed(run.expected_decoded_hz, 3) + " divider=" + std::to_string(run.divider) +
           " overflow_required=" + json_flag(run.overflow_required) + " decoded_tags=" + std::to_string(run.decoded_tags) +
           " pass=" + json_flag(run.pass);
    // The error text is reduced to one line, because each run takes exactly one line here,
    // followed by its inputs.
    if (run.error) out += " error=" + one_line(*run.error);
    out += "\n";
    for (size_t ch = 0; ch < 4; ++ch) {
      if (!((judged >> ch) & 1u)) continue;
      const ChannelRateResult& c = run.channels[ch];
      out += "  ch" + std::to_string(ch) + " count=" + std::to_string(c.count) + " measured_hz=" +
             fixed(c.measured_hz, 6) + " ppm_error=" + fixed(c.ppm_error, 6) + " pass=" + json_flag(c.pass) +
             " order_violations=" + std::to_string(c.order_violations) + "\n";
    }
  }
  return out;
}

// --------------------------------------------------------------------- run

namespace {

// Why a failed run failed, one clause per judged input that did not pass.
std::string failure_line(size_t index, const RunResult& run, uint8_t judged) {
  std::string out = "run " + std::to_string(index) + " requested_hz=" + fixed(run.requested_hz, 3) + " failed:";
  // The separator starts as a blank and becomes a comma after the first clause: "failed: ch0
  // too_few_tags count=12, ch3 zero_span".
  const char* sep = " ";
  for (size_t ch = 0; ch < 4; ++ch) {
    const ChannelRateResult& c = run.channels[ch];
    if (!((judged >> ch) & 1u) || c.pass) continue;
    out += sep;
    sep = ", ";
    out += "ch" + std::to_string(ch) + " " + verdict_text(c.verdict);
    // Adds the figure behind the verdict. A zero span has none worth showing, so it falls under
    // the default.
    switch (c.verdict) {
      case Verdict::too_few_tags: out += " count=" + std::to_string(c.count); break;
      case Verdict::order_violation: out += " order_violations=" + std::to_string(c.order_violations); break;
      case Verdict::rate_off: out += " ppm_error=" + fixed(c.ppm_error, 6); break;
      default: break;
    }
  }
  return out;
}

// Reports into the run folder, then the latest set into the output root,
// then the summary on `out`.
void write_reports(const Config& config, const InstrumentInfo& instrument, const std::vector<RunResult>& runs,
                   bool pass, bool complete, const fs::path& run_folder, const fs::path& root, std::ostream& out) {
  // The run folder is written first. If one of these writes throws, the latest set in the root is
  // not touched and still describes an earlier run.
  SummaryPaths paths{run_folder, run_folder / "overflow_frequency.csv", run_folder / "overflow_frequency.json"};
  write_csv(paths.csv, runs);
  // The same string goes into the run folder and the latest set, so the two cannot differ.
  const std::string json = json_text(config, runs, pass, complete, instrument);
  write_file_checked(paths.json, json, "could not open overflow JSON output",
                     "could not write overflow JSON output: " + paths.json.string());
  const std::string summary = summary_text(paths, config, runs, pass, instrument);
  write_text_file(run_folder / "overflow_frequency.summary.txt", summary, false);

  create_output_root(root);
  // The latest set is written whole and then renamed into place, so a
  // reader never meets a half-written one (the stream-file check does so too).
  publish_latest(root, {{"latest.csv", csv_text(runs)}, {"latest.json", json}, {"latest_summary.txt", summary}});

  out << summary;
  out << "latest_summary=" << (root / "latest_summary.txt").string() << '\n';
  out << "latest_json=" << (root / "latest.json").string() << '\n';
}

}  // namespace

// Returns the exit code of the whole program. Help is handled before any setting is read, so it
// works even beside a broken configuration. The steps after that go from harmless to costly:
// settings, validation, choice of instrument, disk space, opening the instrument, and only then
// the run folder and the captures.
int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err) {
  if (wants_help(argc, argv)) {
    out << kHelpText;
    return kExitOk;
  }
  return run_guarded(err, [&]() -> int {
    Config config;
    SettingTrail trail(&err);
    const auto apply = [&config](const std::string& key, const std::string& value) {
      return apply_config_line(config, key, value);
    };
    // The file is read before the arguments, and both use the same apply, so an argument replaces
    // the file's value for the same key.
    const std::optional<fs::path> config_path =
        read_config_file(config_candidates(argc > 0 ? argv[0] : nullptr, kIniName, source_root),
                         [&](const std::string& key, const std::string& value, const std::string& where) {
                           trail.apply(key, value, where, apply);
                         });
    apply_key_value_args(argc, argv, ArgKeys::dashes_to_underscores, trail, apply);
    // Every use of the mask (stream, file header, judged inputs, reports)
    // sees the inputs that are really streamed.
    config.channel_mask = effective_mask(config.channel_mask);

    if (auto message = validate(config)) {
      err << "invalid overflow_frequency configuration\n" << *message << '\n' << trail.origins_named_in(*message);
      return kExitInvalidConfig;
    }

    // Which instrument: settled, and refused when the settings name two,
    // before anything is opened or written.
    const InstrumentRequest request = resolve_instrument(
        config.control_port.empty() ? std::nullopt : std::optional<std::string>(config.control_port),
        config.usb_serial, "control_port", [&trail](const std::string& key) {
          // A setting that was never given has no origin, which is answered with an empty string.
          const SettingTrail::Origin* origin = trail.find(key);
          return origin ? origin->source : std::string();
        });

    const fs::path root = output_root(config.output_root, source_root, kProgramFolder);
    // Every capture file must fit: refused before a folder is made.
    uint64_t bytes = 0;
    // The files of all frequencies stay in the folder together, so their bounds are added up. The
    // rate is that of all streamed inputs: mask 0x5 at 1000 Hz counts as 2000 tags per second.
    const int inputs = std::popcount(static_cast<unsigned>(effective_mask(config.channel_mask)));
    for (double f : config.frequencies_hz)
      bytes += stream_bytes_bound(config.capture_s, inputs * f, timing::Format::packed_delta, config.packed_bits);
    require_free_space(root, bytes, "the captures (capture_s=" + general(config.capture_s) + " per frequency)");
    // The instrument is opened before any folder is made: one that is not
    // there ends the run with nothing written.
    timing::Device device = open_requested(request);
    const fs::path run_folder = create_run_folder(root, run_stamp_now());
    // No instrument, or one that failed before its first capture file: no
    // empty run folder stays behind.
    const EmptyRunFolderSweep sweep(run_folder);
    if (config_path) out << "Config: " << config_path->string() << '\n';
    out << "Output: " << run_folder.string() << '\n';

    // Flushed before the instrument is asked, so the label is already visible if the answer takes
    // long or fails.
    out << "Device: " << std::flush;
    const InstrumentInfo instrument = describe_instrument(device.handle);
    out << instrument.id << '\n';
    out << "Instrument: serial " << instrument.serial << ", port " << instrument.port << '\n';

    const size_t n = config.frequencies_hz.size();
    std::vector<RunResult> runs;
    runs.reserve(n);
    bool pass = true;
    std::optional<std::string> failure;
    // Counts from 1, because k appears in the progress line, the file name and the failure lines.
    for (size_t k = 1; k <= n; ++k) {
      const double f = config.frequencies_hz[k - 1];
      out << "Capture " << k << "/" << n << ": requested " << fixed(f, 3) << " Hz/channel" << std::endl;
      // The entry is added before the capture, so a run that throws is still the last element of
      // runs and reaches the reports. The reference is used only within this pass.
      RunResult& result = runs.emplace_back();
      try {
        run_one(device, config, run_folder, k, f, result);
      } catch (const timing::Error& e) {
        failure = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        // The runs so far still go into the reports, this one marked.
        result.pass = false;
        result.error = failure;
      }
      if (!result.pass) pass = false;
      // Only an exception stops the loop. A run that merely failed its verdict clears pass, and
      // the remaining frequencies are still measured.
      if (failure) break;
    }

    if (failure) {
      // The run's own error is what ends the program; a report that cannot
      // be written is said as well.
      try {
        // Both flags are false here: the list was cut short, so the whole check cannot pass even
        // if every earlier run did.
        write_reports(config, instrument, runs, false, false, run_folder, root, out);
      } catch (const std::exception& e) {
        err << e.what() << '\n';
      }
      // The last run is left out of the loop below, since it is the one that threw and its error
      // text follows. Earlier runs that failed their verdict are still explained, but the exit
      // code is that of an error.
      const uint8_t judged = effective_mask(config.channel_mask);
      for (size_t k = 0; k + 1 < runs.size(); ++k)
        if (!runs[k].pass) err << failure_line(k + 1, runs[k], judged) << '\n';
      err << *failure << '\n';
      return kExitError;
    }

    write_reports(config, instrument, runs, pass, true, run_folder, root, out);
    if (pass) return kExitOk;
    // Every frequency was captured, so each failed run is explained by its verdicts, and the exit
    // code differs from that of an error.
    const uint8_t judged = effective_mask(config.channel_mask);
    for (size_t k = 0; k < runs.size(); ++k)
      if (!runs[k].pass) err << failure_line(k + 1, runs[k], judged) << '\n';
    return kExitCheckFailed;
  });
}

}  // namespace qarn::verify::overflow_frequency
