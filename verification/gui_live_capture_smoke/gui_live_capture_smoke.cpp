/*
 * Runs one live capture from an instrument over USB and prints what arrived as key=value lines,
 * ending in an exit code. Control starts in run: apply_command_line fills a Config through
 * apply_arg, check_config refuses combinations that cannot work, and run_checked opens and sets up
 * the instrument and starts the stream. From there either byte_probe reads the raw bytes itself,
 * or tag_capture lets a reader thread queue tags that collect_tags feeds into TagStats. The pair
 * and residue figures are worked out after the stream has stopped. The stream_running flag, owned
 * by run and shared by reference with the later stages, tells the error path whether a stream
 * still has to be stopped.
 */
#include "gui_live_capture_smoke.hpp"

#include "common/frame.hpp"
#include "common/open_instrument.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/tag_stream_reader.hpp>
#include <qarn/timing/verification_client.hpp>
#include <qarn/timing/verification_device.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qarn::verify::gui_live_capture_smoke {

using timing::Device;
using timing::Format;
using timing::Mode;
using timing::ReferenceClockSource;
using timing::ReferenceSignal;
using timing::TimeTag;
using timing::Transport;

const std::string_view kHelpText =
    "zr_verify_gui_live_capture_smoke\n"
    "\n"
    "Captures tags live from an instrument over the USB FIFO for capture_s seconds\n"
    "and prints a key=value report: tags per input, time-stamp order and gaps,\n"
    "coincidences and the cross-correlation of channel_a and channel_b, residues\n"
    "modulo 3333 ps, tags per time bin. Writes no file. Inputs are numbered 0 to 3\n"
    "(the desktop program's inputs 1 to 4).\n"
    "\n"
    "Settings: key=value arguments only (no .ini file); a leading -- is allowed, a\n"
    "word without '=' is refused. Whole numbers may also be written 1e3 or 2.5e3.\n"
    "Keys, with their defaults and ranges:\n"
    "  control_port=ftdi://     the instrument's port (also port=): ftdi:// is the\n"
    "                           first USB module, ftdi://SERIAL that module,\n"
    "                           /dev/ttyUSB0 a serial port, empty the first\n"
    "                           instrument found; unset: QARN_TIMING_PORT\n"
    "  usb_serial=              the USB module with this serial, and no other\n"
    "                           (unset: QARN_TIMING_USB_SERIAL)\n"
    "  transport=usb            usb (uart is refused: this test is for USB FIFO)\n"
    "  format=packed_delta      packed_delta, delta32 or raw64\n"
    "  mode=internal            internal (calibration source) or external\n"
    "  capture_s=0.5            seconds, above 0 and at most 3600\n"
    "  cal_freq_hz=10000        internal source per input, up to 30978260.87\n"
    "  threshold_v=             input thresholds, 0 to 4 V (unset: unchanged)\n"
    "  channel_mask=0x3         inputs streamed, 0 to 0xF (0: all four)\n"
    "  channel_a=0 channel_b=1  the compared inputs, 0 to 3\n"
    "  coincidence_window_ps=1000   0 to 4000000\n"
    "  packed_bits=16           8 to 24 (packed_delta streams only 16)\n"
    "  packed_quantum_ps=8      a power of two from 1 to 32768 (packed_delta\n"
    "                           streams only 8)\n"
    "  bin_s=0.1                rate-table bin, 0.001 to 1000000 s\n"
    "  queue_limit=131072       tags the reader may queue, 1 to 67108864\n"
    "  dead_time_ps=-1          0 to 14316557650000 to apply (or dead_time_ns, 0 to\n"
    "                           14316557650); -1: unchanged\n"
    "  load_calibration=1       1/0, true/false, yes/no, on/off\n"
    "  tdl_mask=7               delay lines used, 0 to 0x1F\n"
    "  ref=internal             internal, external, auto or none (unchanged)\n"
    "  ref_signal=10mhz         10mhz or 1pps\n"
    "  byte_probe=0             1: read and report the raw stream bytes instead\n"
    "\n"
    "Exit codes: 0 success (or this help), 1 the byte probe received no byte,\n"
    "2 a refused setting or an error, 3 an input without tags or no coincidence.\n";

// ------------------------------------------------------------------ options

namespace {

// The instrument takes a dead time of at most 2^32 - 1 clock cycles.
constexpr int64_t kMaxDeadTimePs = 14'316'557'650'000;

// Converts a dead time in nanoseconds to whole picoseconds, rounding to the nearest: 1.5 gives
// 1500 and 3.3333 gives 3333. The accepted range starts at 0, so the -1 that dead_time_ps takes
// for "unchanged" has no counterpart here.
int64_t dead_time_from_ns(const std::string& value) {
  const double ns = read_double(value, 0.0, static_cast<double>(kMaxDeadTimePs) / 1000.0);
  return std::llround(ns * 1000.0);
}

// The retired usb_async names are caught before the table lookup so that they get a message of
// their own. The word uart is still accepted at this point; check_config turns it down later, with
// the reason.
Transport read_transport(const std::string& value) {
  const std::string v = lower_ascii(trim(value));
  if (v == "usb_async" || v == "async")
    throw BadValue("usb_async streaming is no longer supported", "usb", false);
  return read_choice<Transport>(value, {{"usb", Transport::usb}, {"uart", Transport::uart}});
}

}  // namespace

// Applies one setting to config. The result false means the key is unknown, while a bad value is
// reported by an exception from the reading helper. Only single values are judged here; rules that
// join several settings wait for check_config, since the arguments may come in any order.
bool apply_arg(Config& config, std::string key, std::string value) {
  key = lower_ascii(key);
  if (key == "control_port" || key == "port") {
    config.control_port = value;
    // Records that the port was given at all, because an empty port is a valid request of its own.
    // run passes the port on as an optional, and without this flag an empty value could not be
    // told from an absent one.
    config.control_port_given = true;
  } else if (key == "usb_serial") {
    config.usb_serial = value;
  } else if (key == "transport") {
    config.transport = read_transport(value);
  } else if (key == "format") {
    config.format = read_choice<Format>(value, {{"packed_delta", Format::packed_delta},
                                                {"packed", Format::packed_delta},
                                                {"packed-delta", Format::packed_delta},
                                                {"delta32", Format::delta32},
                                                {"delta", Format::delta32},
                                                {"raw64", Format::raw64},
                                                {"raw", Format::raw64}});
  } else if (key == "mode") {
    config.mode = read_choice<Mode>(value, {{"internal", Mode::internal},
                                            {"int", Mode::internal},
                                            {"external", Mode::external},
                                            {"ext", Mode::external}});
  } else if (key == "capture_s") {
    config.capture_s = read_double(value, 0.0, kMaxCaptureSeconds, false);
  } else if (key == "cal_freq_hz") {
    config.cal_freq_hz = read_double(value, 0.0, kMaxCalibrationFrequencyHz, false);
  } else if (key == "threshold_v") {
    config.threshold_v = read_double(value, 0.0, kMaxThresholdVolts);
  } else if (key == "channel_mask") {
    // The limit of 0x0F handed to the parser keeps the value within four bits, so the narrowing to
    // uint8_t loses nothing. A mask of 0 is accepted and stands for all four inputs.
    config.channel_mask = static_cast<uint8_t>(parse_u32(value, 0x0F));
  } else if (key == "channel_a") {
    config.channel_a = read_input(value);
  } else if (key == "channel_b") {
    config.channel_b = read_input(value);
  } else if (key == "coincidence_window_ps") {
    config.coincidence_window_ps = read_int(value, 0, kMaxCoincidenceWindowPs);
  } else if (key == "packed_bits") {
    config.packed_bits = read_packed_bits(value, 10);
  } else if (key == "packed_quantum_ps") {
    config.packed_quantum_ps = read_packed_quantum_ps(value, 10);
  } else if (key == "bin_s") {
    config.bin_s = read_double(value, kMinBinSeconds, kMaxBinSeconds);
  } else if (key == "queue_limit") {
    config.queue_limit = read_unsigned(value, 1, kMaxQueueLimit);
  } else if (key == "dead_time_ps") {
    config.dead_time_ps = read_int(value, -1, kMaxDeadTimePs);
  } else if (key == "dead_time_ns") {
    // Writes the same field as dead_time_ps, so when both keys are given the one applied last
    // decides.
    config.dead_time_ps = dead_time_from_ns(value);
  } else if (key == "load_calibration") {
    config.load_calibration = read_switch(value);
  } else if (key == "tdl_mask") {
    config.tdl_mask = static_cast<uint8_t>(parse_u32(value, 0x1F));
  } else if (key == "ref" || key == "reference" || key == "reference_clock") {
    enum class Ref { none, internal, external, automatic };
    const Ref ref = read_choice<Ref>(value, {{"internal", Ref::internal},
                                             {"int", Ref::internal},
                                             {"external", Ref::external},
                                             {"ext", Ref::external},
                                             {"auto", Ref::automatic},
                                             {"none", Ref::none},
                                             {"off", Ref::none},
                                             {"unchanged", Ref::none}});
    // The choice none clears the flag and leaves reference_source as it was. run_checked then only
    // asks for the clock status and does not set a clock.
    config.apply_reference = ref != Ref::none;
    if (ref == Ref::internal) config.reference_source = ReferenceClockSource::internal;
    if (ref == Ref::external) config.reference_source = ReferenceClockSource::external;
    if (ref == Ref::automatic) config.reference_source = ReferenceClockSource::automatic;
  } else if (key == "ref_signal" || key == "reference_signal") {
    config.reference_signal = read_choice<ReferenceSignal>(value, {{"10mhz", ReferenceSignal::ten_mhz},
                                                                   {"1pps", ReferenceSignal::one_pps},
                                                                   {"pps", ReferenceSignal::one_pps}});
  } else if (key == "byte_probe" || key == "bytes") {
    config.byte_probe = read_switch(value);
  } else {
    return false;
  }
  return true;
}

void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail) {
  // Stands in when the caller passes no trail, so that apply_key_value_args has an object to
  // record into. What it records is dropped on return.
  SettingTrail quiet;
  apply_key_value_args(argc, argv, ArgKeys::lowered_untrimmed, trail ? *trail : quiet,
                       [&config](const std::string& key, const std::string& value) {
                         // The false that apply_arg returns for an unknown key travels back
                         // through this lambda to apply_key_value_args, which is where unknown
                         // words are dealt with.
                         return apply_arg(config, key, value);
                       });
}

// Checks the rules that span several settings, and throws invalid_argument at the first one
// broken. It has to run after the last argument is applied and before the instrument is opened.
// The messages spell out the setting names because run searches the text for them to say where
// each was set.
void check_config(const Config& config) {
  const auto valid_input = [](int32_t n) { return n >= 0 && n <= 3; };
  // This range test must stay ahead of the mask test below, which shifts by the channel numbers: a
  // negative or very large shift count is undefined.
  if (!valid_input(config.channel_a) || !valid_input(config.channel_b) || config.channel_a == config.channel_b)
    throw std::invalid_argument("channel_a/channel_b must be distinct and in 0..3");
  if (config.transport == Transport::uart)
    throw std::invalid_argument("this GUI-live smoke test is intended for USB FIFO modes");
  // A stream without a compared input could only ever end with "no tags".
  const unsigned streamed = config.channel_mask == 0 ? 0x0Fu : config.channel_mask;
  // With channel_mask 0x5 the streamed inputs are 0 and 2, so the default pair 0 and 1 is refused,
  // as bit 1 is clear. With mask 0 the test runs against 0xF and passes for any valid pair.
  if (!(streamed & (1u << config.channel_a)) || !(streamed & (1u << config.channel_b)))
    throw std::invalid_argument("channel_mask must include channel_a and channel_b");
  if (!std::isfinite(config.cal_freq_hz) || config.cal_freq_hz <= 0.0)
    throw std::invalid_argument("cal_freq_hz must be finite and > 0");
  if (config.coincidence_window_ps < 0 || config.coincidence_window_ps > kMaxCoincidenceWindowPs)
    throw std::invalid_argument("coincidence_window_ps must be in 0.." + std::to_string(kMaxCoincidenceWindowPs));
  // The packed settings count only for the packed_delta format. With delta32 or raw64 they are
  // carried along unchecked, so an unusual value does not block those captures.
  if (config.format == Format::packed_delta)
    if (auto refused = packed_profile_refused(config.packed_bits, config.packed_quantum_ps))
      throw std::invalid_argument(*refused);
}

// -------------------------------------------------------------------- names

const char* transport_name(Transport transport) {
  // Switching on the number instead of the enumerators gives a value outside the known ones the
  // text "unknown", so a report line can still be printed.
  switch (static_cast<uint32_t>(transport)) {
    case 0: return "uart";
    case 1: return "usb";
    case 2: return "unsupported";
    default: return "unknown";
  }
}

const char* format_name(Format format) {
  switch (static_cast<uint32_t>(format)) {
    case 0: return "raw64";
    case 1: return "delta32";
    case 2: return "packed_delta";
    default: return "unknown";
  }
}

const char* mode_name(Mode mode) { return mode == Mode::external ? "external" : "internal"; }

const char* ref_source_name(ReferenceClockSource source) {
  // These values can come back from the instrument inside a clock status, not just from the
  // command line, so a number without a name must still give printable text.
  switch (static_cast<uint32_t>(source)) {
    case 0: return "auto";
    case 1: return "internal";
    case 2: return "external";
    default: return "unknown";
  }
}

const char* ref_signal_name(ReferenceSignal signal) {
  switch (static_cast<uint32_t>(signal)) {
    case 0: return "10mhz";
    case 1: return "1pps";
    default: return "unknown";
  }
}

// -------------------------------------------------------------- small helpers

std::string bytes_to_hex(const std::vector<uint8_t>& bytes) {
  // Writes each byte as two lower-case digits, high half first, with one space between bytes: 0x0a
  // and 0xff become "0a ff". An empty vector gives an empty string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Maps 0 to 4 V linearly onto 65536 codes that start at 0x8000 and wrap around: 0 V gives 0x8000,
// 2 V gives 0x0000 and 4 V gives 0x7FFF. Voltages outside the range are clamped to its ends. The
// value must not be NaN, which would pass through the clamp; run_checked tests for a finite
// threshold before it calls this.
uint16_t threshold_code(double volts) {
  const double scaled = std::min(std::max(volts * 0.25, 0.0), 1.0);
  const auto step = static_cast<uint32_t>(std::trunc(scaled * 65535.0 + 0.5));
  // The sum can exceed 16 bits, and the cast drops the carry on purpose of the mapping: for 4 V,
  // 0x8000 + 0xFFFF is 0x17FFF, which leaves 0x7FFF.
  return static_cast<uint16_t>(0x8000u + step);
}

// Builds the calibration file path that the report names. Characters other than ASCII letters,
// digits, '-' and '_' become '_', so "AB/12 c" turns into "AB_12_c" and a serial cannot add a
// folder level. The path is for the report alone: zr_load_calibration is given the handle, not
// this string, so a change here does not change which file is loaded.
std::string calibration_path(const std::string& serial) {
  std::string name;
  for (const char c : serial) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += keep ? c : '_';
  }
  if (name.empty()) name = "unknown";
  return timing::default_calibration_dir() + "/qarn_cal_" + name + ".cal";
}

double bin_seconds_used(double bin_s) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // at the minimum.
  if (!(bin_s >= kMinBinSeconds)) return kMinBinSeconds;
  return std::min(bin_s, kMaxBinSeconds);
}

// Turns the clamped bin length into picoseconds: 0.1 s gives 100000000000. The lower clamp keeps
// the result above zero, which TagStats::add relies on when it divides by it.
int64_t bin_width_ps(double bin_s) { return static_cast<int64_t>(std::trunc(bin_seconds_used(bin_s) * 1e12)); }

// Counts the times in a that have at least one time in b within window_ps on either side, both
// ends included. A time in a counts once however many partners it has, while one time in b may
// serve several: a = {1000, 1500} and b = {1200} with a window of 300 give 2. Swapping a and b can
// therefore change the result.
uint64_t count_coincidences(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t window_ps) {
  // The forward-only scan needs both lists ascending; arrival order is not
  // (inputs interleave, and a step back is possible).
  std::vector<int64_t> sa(a), sb(b);
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  // The sums with the window are made in 128 bits, because x - w or x + w could overflow int64_t
  // for times near its limits, and signed overflow is undefined.
  const __int128 w = window_ps;
  uint64_t n = 0;
  // j is not reset between rounds. As x rises, so does the lower limit x - w, so a time in b
  // skipped once is too early for all later x as well. After sorting, the scan is therefore linear
  // in the two list lengths.
  size_t j = 0;
  for (const int64_t x : sa) {
    while (j < sb.size() && static_cast<__int128>(sb[j]) < x - w) ++j;
    if (j < sb.size() && static_cast<__int128>(sb[j]) <= x + w) ++n;
  }
  return n;
}

// ---------------------------------------------------------------- statistics

TagStats::TagStats(int64_t bin_width, size_t stored_times_cap) : bin_width_ps_(bin_width), cap_(stored_times_cap) {
  // Gives each input one counter per picosecond of the clock period, so that add can index by the
  // remainder without a bounds test.
  for (Input& in : inputs_) in.residues.assign(static_cast<size_t>(kClockPeriodPs), 0);
}

// Takes tags in arrival order and updates the running figures: intervals per input, residues,
// stored times and the rate table. Order matters, since each interval is measured from the
// previous tag of the same input.
void TagStats::add(const TimeTag& tag) {
  // This must come before the first-tag logic and the array accesses: a channel above 3 has no
  // slot in inputs_, and it must not set the origin of the rate table either.
  if (tag.channel >= 4) return;
  const int64_t t = tag.time_ps;
  if (!have_first_) {
    // The time origin is shared by the four inputs and is set by whichever tag arrives first, so
    // the rows of the rate table line up across inputs.
    have_first_ = true;
    first_ps_ = t;
  }
  Input& in = inputs_[tag.channel];
  ++in.count;
  if (in.seen) {
    const int64_t d = t - in.last_ps;
    // A tag with the same time as the one before is not a violation. For arrivals at 100, 50 and
    // 80 one violation is counted, because last_ps follows the step back and 80 is then compared
    // with 50.
    if (d < 0) ++in.order_violations;
    else if (d > in.max_gap_ps) in.max_gap_ps = d;
    // The first interval is taken whatever min_dt_ps held before. Steps back take part too, so the
    // minimum can be negative.
    if (!in.has_interval || d < in.min_dt_ps) in.min_dt_ps = d;
    in.has_interval = true;
    // A negative interval becomes a huge unsigned number here and so falls into none of the
    // classes below. The classes are cumulative: an interval of 5000 ps is counted in all four,
    // one of 600000 ps in the last alone.
    const auto u = static_cast<uint64_t>(d);
    if (u < 10000) ++in.dt_classes[0];
    if (u < 100000) ++in.dt_classes[1];
    if (u <= 499999) ++in.dt_classes[2];
    if (u <= 899999) ++in.dt_classes[3];
  }
  in.last_ps = t;
  in.seen = true;
  int64_t r = t % kClockPeriodPs;
  // The remainder in C++ takes the sign of the dividend, so a negative time needs one period added
  // to give a valid index: -1 becomes 3332.
  if (r < 0) r += kClockPeriodPs;
  ++in.residues[static_cast<size_t>(r)];
  if (storing_) {
    in.times.push_back(t);
    // One flag serves all four inputs: as soon as one list reaches the cap, storing ends for the
    // others too. The lists thus cover the same stretch of the stream, which comparing two inputs
    // depends on. Counts, intervals, residues and bins go on beyond that point.
    if (in.times.size() >= cap_) storing_ = false;
  }
  const int64_t e = t - first_ps_;
  // A tag timed before the first arrival is put in row 0, since a negative quotient would turn
  // into an enormous index. With rows of 100000000000 ps, a tag 250000000000 ps after the first
  // lands in row 2.
  const uint64_t index = e < 0 ? 0 : static_cast<uint64_t>(e / bin_width_ps_);
  if (index < kMaxBinRows) {
    // Growing to the index fills skipped rows with zeros, so quiet stretches show up in the
    // report. The limit tested above bounds the memory that a single far-off time could otherwise
    // claim; such tags are counted as overflow and still appear in the input's total.
    if (bins_.size() <= index) bins_.resize(index + 1, std::array<uint64_t, 4>{});
    ++bins_[index][tag.channel];
  } else {
    ++bin_overflow_;
  }
}

uint64_t TagStats::total() const {
  uint64_t n = 0;
  for (const Input& in : inputs_) n += in.count;
  return n;
}

// Works out the figures for one pair of inputs from their stored times: the coincidence count
// first, then an estimated offset, which is handed to the histogram that the peak, the width and
// the strongest bins are read from. The coincidence count does not use the offset; it compares the
// times as they stand.
PairStats analyse_pair(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t window_ps) {
  PairStats p;
  p.coincidences = count_coincidences(a, b, window_ps);
  if (!a.empty() && !b.empty()) {
    // Without an estimate the offset falls back to 0, so the histogram is still built. The
    // estimate is skipped when either list is empty.
    p.offset_ps = timing::estimate_xcorr_offset_ps(a, b, window_ps, 4000).value_or(0);
  }
  p.histogram = timing::xcorr_histogram(a, b, window_ps, 8, p.offset_ps);
  const auto [peak_count, peak_centre] = p.histogram.peak();
  p.peak_count = peak_count;
  p.peak_center_ps = peak_centre;
  p.rms_ps = p.histogram.rms_ps();

  const timing::XcorrHistogram& h = p.histogram;
  const size_t n = std::min(h.counts.size(), h.bin_center_ps.size());
  std::vector<std::pair<int64_t, int64_t>> bins;
  bins.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t c = h.bin_center_ps[i];
    bins.emplace_back(c, h.counts[i]);
    // Sums the bins whose centres lie within 40 ps of one clock period before or after zero, which
    // is -3373 to -3293 here and 3293 to 3373 on the next line. Counts in these places point to
    // pairs that are apart by a whole clock cycle.
    if (c >= -kClockPeriodPs - 40 && c <= -kClockPeriodPs + 40) p.near_minus_period += h.counts[i];
    if (c >= kClockPeriodPs - 40 && c <= kClockPeriodPs + 40) p.near_plus_period += h.counts[i];
  }
  const size_t shown = std::min<size_t>(10, bins.size());
  // Only the first ten places need sorting. Equal counts are ordered by the lower centre, which
  // keeps the report the same from run to run: (0, 5), (8, 9), (16, 5) come out as 8, 0, 16.
  std::partial_sort(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(shown), bins.end(),
                    [](const auto& x, const auto& y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  p.top_bins.assign(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(shown));
  return p;
}

// Condenses the residue counters into the number of distinct residues seen, the count at exactly
// 0, and a text of up to eight residues with the highest counts. Counts of 12 at 0, 12 at 7 and 3
// at 5 give "0:12,7:12,5:3".
ResidueSummary summarise_residues(const std::vector<uint64_t>& residues) {
  ResidueSummary s;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // (residue, count)
  for (size_t r = 0; r < residues.size(); ++r)
    if (residues[r]) seen.emplace_back(r, residues[r]);
  s.unique = seen.size();
  s.exact_zero = residues.empty() ? 0 : residues[0];
  const size_t shown = std::min<size_t>(8, seen.size());
  std::partial_sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(shown), seen.end(),
                    [](const auto& x, const auto& y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  for (size_t i = 0; i < shown; ++i) {
    if (i) s.top += ',';
    s.top += std::to_string(seen[i].first) + ':' + std::to_string(seen[i].second);
  }
  return s;
}

void print_ref_status(std::ostream& out, const timing::ReferenceClockStatus& status, const char* prefix) {
  const std::string p = prefix;
  // The stream is switched to hexadecimal for the raw word alone and set back afterwards;
  // otherwise later numbers on the caller's stream would be printed in hexadecimal too.
  out << p << "_requested=" << ref_source_name(status.requested) << ' ' << p
      << "_active=" << ref_source_name(status.active) << ' ' << p << "_signal=" << ref_signal_name(status.signal)
      << ' ' << p << "_external_present=" << (status.external_present ? 1 : 0) << ' ' << p
      << "_external_locked=" << (status.external_locked ? 1 : 0) << ' ' << p
      << "_fallback=" << (status.fallback ? 1 : 0) << ' ' << p << "_missing_warning=" << (status.missing_warning ? 1 : 0)
      << ' ' << p << "_raw=0x" << std::hex << status.raw << std::dec << '\n';
}

// ------------------------------------------------------------------- the run

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a capture neither shortens nor
// lengthens it.
double monotonic_ns() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// What the set-up leaves for the report.
struct SetUp {
  timing::Identity identity;
  InstrumentInfo instrument;  // what the report names: identity, serial, the port opened
  std::string calibration_path;
  bool calibration_loaded = false;
  int ref_active = -1;  // -1: no clock control
  // Stays 0 in external mode, where no calibration frequency is set.
  uint32_t divider = 0;
  std::array<uint8_t, 4> tdl_masks{};
  // Holds the value the instrument says it applied, which is what the report prints. It stays
  // empty when the dead time was left unchanged, and the report then omits the line.
  std::optional<int64_t> dead_time_ps;
  timing::StreamFileHeader header;
};

// Reads the stream bytes itself for capture_s and reports what arrived.
int byte_probe(Device& device, const Config& config, const SetUp& setup, bool& stream_running, std::ostream& out) {
  zr_device* const h = device.handle;
  // One decoder lives through the whole probe and is fed the chunks in the order they were read,
  // since a read may end anywhere in the stream.
  timing::StreamDecoder decoder(setup.header);
  std::vector<uint8_t> buffer(kProbeBufferBytes);
  uint64_t payload = 0, nonzero = 0, decoded = 0;
  int64_t first_nonzero = -1;
  std::vector<uint8_t> first_bytes;
  std::array<uint64_t, 4> per_input{};

  const double deadline = monotonic_ns() + config.capture_s * 1e9;
  while (monotonic_ns() < deadline) {
    size_t count = 0;
    const zr_status status = zr_read_stream_bytes(h, buffer.data(), buffer.size(), &count, kProbeReadTimeoutMs);
    if (status == ZR_OK && count > 0) {
      for (size_t i = 0; i < count; ++i) {
        if (!buffer[i]) continue;
        ++nonzero;
        // payload still holds the bytes of earlier reads at this point, so the sum is the offset
        // from the start of the capture. That is why payload is raised only after the chunk has
        // been handled.
        if (first_nonzero < 0) first_nonzero = static_cast<int64_t>(payload + i);
      }
      // Keeps the opening bytes of the capture, even when they arrive over several reads. Once the
      // quota is filled the difference is 0 and nothing more is copied.
      const size_t keep = std::min(count, kProbeFirstBytes - first_bytes.size());
      first_bytes.insert(first_bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep));
      for (const TimeTag& tag : decoder.feed(buffer.data(), count)) {
        ++decoded;
        if (tag.channel < 4) ++per_input[tag.channel];
      }
      payload += count;
    } else if (status == ZR_OK || status == ZR_TIMEOUT) {
      // A timeout or an empty read is no error, since the instrument may have nothing to send. The
      // short pause keeps the loop from spinning until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      timing::detail::throw_status(status, "read_stream_bytes", zr_last_error(h));
    }
  }
  // Cleared before the stop call, so that if this call throws, run does not try to stop the stream
  // a second time.
  stream_running = false;
  device.stop_stream_any(true);

  std::ostringstream r;
  r << "device=" << setup.identity.id << '\n';
  r << "serial=" << setup.instrument.serial << '\n';
  r << "port=" << setup.instrument.port << " transport=" << transport_name(config.transport)
    << " format=" << format_name(config.format) << " mode=" << mode_name(config.mode) << '\n';
  r << "byte_probe_payload_bytes=" << payload << '\n';
  r << "byte_probe_nonzero_bytes=" << nonzero << '\n';
  r << "byte_probe_first_nonzero_offset=" << first_nonzero << '\n';
  r << "byte_probe_first_bytes=" << bytes_to_hex(first_bytes) << '\n';
  r << "byte_probe_decoded_total=" << decoded << '\n';
  for (size_t n = 0; n < 4; ++n) r << "byte_probe_ch" << n << '=' << per_input[n] << '\n';
  out << r.str();

  // Success depends on bytes having arrived, not on their content: a stream of zeros or one that
  // decodes to no tags still gives the success code.
  return payload == 0 ? kExitNoBytes : kExitOk;
}

// Moves up to `limit` of the oldest queued tags into `batch` under the
// reader's lock, and hands over an error the reader thread stored.
std::exception_ptr take_tags(timing::TagStreamReader& reader, std::vector<TimeTag>& batch, size_t limit) {
  batch.clear();
  std::exception_ptr error;
  reader.take(limit, batch, &error);
  return error;
}

}  // namespace

// Feeds the reader's tags to stats for capture_s seconds, stops the reader and then adds what was
// left in its queue. An error stored by the reader thread is rethrown from the loop. The reader
// must have been started beforehand; stopping the stream on the instrument is left to the caller.
Collected collect_tags(timing::TagStreamReader& reader, TagStats& stats, double capture_s) {
  std::vector<TimeTag> batch;
  batch.reserve(kMaxBatchTags);
  // The capture's time runs from its first tag: a slow start is not
  // counted as capture time.
  const bool timed = capture_s > 0;  // false for NaN too
  // This first deadline covers the wait for the first tag and lasts at least kFirstTagWaitS. It is
  // replaced once tags flow: with capture_s at 0.5 and the first tag after 0.4 s, the loop ends at
  // about 0.9 s. If no tag comes, the loop ends here without an error and the counts stay at zero.
  double deadline = monotonic_ns() + (timed ? std::max(capture_s, kFirstTagWaitS) * 1e9 : 0.0);
  bool flowing = false;
  while (timed && monotonic_ns() < deadline) {
    if (std::exception_ptr error = take_tags(reader, batch, kMaxBatchTags)) std::rethrow_exception(error);
    if (batch.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!flowing) {
      flowing = true;
      deadline = monotonic_ns() + capture_s * 1e9;
    }
    for (const TimeTag& tag : batch) stats.add(tag);
  }
  // The stop comes before the last take, so the reader is no longer filling the queue while it is
  // emptied. Tags that were already queued are counted rather than lost.
  reader.stop();
  Collected out;
  take_tags(reader, batch, std::numeric_limits<size_t>::max());
  out.drained = batch.size();
  for (const TimeTag& tag : batch) stats.add(tag);
  out.dropped = reader.dropped.load();
  return out;
}

namespace {

// Runs the capture, then works out and prints the full report. Nothing is written to out until the
// analysis is complete, so an error during the capture leaves no partial tag report.
int tag_capture(Device& device, const Config& config, const SetUp& setup, bool& stream_running, std::ostream& out) {
  TagStats stats(bin_width_ps(config.bin_s));
  Collected collected;
  {
    // The inner block ends the reader's life before the analysis. If collect_tags throws, the
    // reader is destroyed while the exception leaves the block, and stream_running is still true,
    // so run stops the stream afterwards.
    timing::TagStreamReader reader(&device);
    // Queue limits below 1024 are raised to 1024 here, although the setting accepts values from 1.
    reader.start(setup.header, kReaderChunkBytes, static_cast<size_t>(std::max<uint64_t>(config.queue_limit, 1024)));
    collected = collect_tags(reader, stats, config.capture_s);
    stream_running = false;
    device.stop_stream_any(true);
  }
  const uint64_t dropped = collected.dropped, drained = collected.drained;

  const size_t a = static_cast<size_t>(config.channel_a), b = static_cast<size_t>(config.channel_b);
  const PairStats pair = analyse_pair(stats.input(a).times, stats.input(b).times, config.coincidence_window_ps);

  std::ostringstream r;
  r << "device=" << setup.identity.id << '\n';
  r << "serial=" << setup.instrument.serial << '\n';
  r << "port=" << setup.instrument.port << " transport=" << transport_name(config.transport)
    << " format=" << format_name(config.format) << " mode=" << mode_name(config.mode) << '\n';
  r << "ref_active=" << setup.ref_active << " divider=" << setup.divider << '\n';
  r << "calibration_path=" << setup.calibration_path << '\n';
  r << "calibration_loaded=" << (setup.calibration_loaded ? 1 : 0) << '\n';
  // The braces turn each uint8_t into an unsigned; streamed as it is, it would be printed as a
  // character.
  r << std::hex << "tdl_masks=0x" << unsigned{setup.tdl_masks[0]} << ",0x" << unsigned{setup.tdl_masks[1]} << ",0x"
    << unsigned{setup.tdl_masks[2]} << ",0x" << unsigned{setup.tdl_masks[3]} << std::dec << '\n';
  if (setup.dead_time_ps) r << "dead_time_ps=" << *setup.dead_time_ps << '\n';
  r << "tags_total=" << stats.total() << '\n';
  for (size_t n = 0; n < 4; ++n) r << "ch" << n << '=' << stats.input(n).count << '\n';
  r << "coincidences=" << pair.coincidences << '\n';
  r << "xcorr_offset_ps=" << pair.offset_ps << '\n';
  r << "xcorr_peak_count=" << pair.peak_count << '\n';
  r << "xcorr_peak_center_ps=" << pair.peak_center_ps << '\n';
  // The fixed format with three decimals stays in force for the rest of the report, so max_gap_ms
  // and bins_s are printed that way too. Integers are not affected.
  r << std::fixed << std::setprecision(3);
  r << "xcorr_rms_ps=" << pair.rms_ps << '\n';
  r << "xcorr_fwhm_est_ps=" << pair.rms_ps * kFwhmPerRms << '\n';
  r << "xcorr_minus3333_window_pm40ps=" << pair.near_minus_period << '\n';
  r << "xcorr_plus3333_window_pm40ps=" << pair.near_plus_period << '\n';
  r << "xcorr_top_bins=";
  for (size_t i = 0; i < pair.top_bins.size(); ++i)
    r << (i ? "," : "") << pair.top_bins[i].first << ':' << pair.top_bins[i].second;
  r << '\n';
  r << "reader_dropped=" << dropped << '\n';
  const auto four = [&r, &stats](const char* key, auto value_of) {
    r << key;
    for (size_t n = 0; n < 4; ++n) r << (n ? "," : "") << value_of(stats.input(n));
    r << '\n';
  };
  four("monotonic_violations=", [](const TagStats::Input& in) { return in.order_violations; });
  four("max_gap_ms=", [](const TagStats::Input& in) { return static_cast<double>(in.max_gap_ps) / 1e9; });
  // Fewer than two tags on an input give no interval, and the report then prints 0. The typed zero
  // keeps both branches int64_t.
  four("min_dt_ps=", [](const TagStats::Input& in) { return in.has_interval ? in.min_dt_ps : int64_t{0}; });
  static constexpr const char* kClassKeys[4] = {"dt_lt_10ns=", "dt_lt_100ns=", "dt_lt_500ns=", "dt_lt_900ns="};
  for (size_t k = 0; k < 4; ++k) four(kClassKeys[k], [k](const TagStats::Input& in) { return in.dt_classes[k]; });
  for (size_t n = 0; n < 4; ++n) {
    const ResidueSummary s = summarise_residues(stats.input(n).residues);
    r << "ch" << n << "_mod3333_unique=" << s.unique << '\n';
    r << "ch" << n << "_mod3333_exact_zero=" << s.exact_zero << '\n';
    r << "ch" << n << "_mod3333_top=" << s.top << '\n';
  }
  r << "bins_s=" << bin_seconds_used(config.bin_s) << '\n';
  r << "bin_overflow_tags=" << stats.bin_overflow() << '\n';
  for (size_t k = 0; k < stats.bins().size(); ++k) {
    const auto& row = stats.bins()[k];
    r << "bin " << k << " ch0=" << row[0] << " ch1=" << row[1] << " ch2=" << row[2] << " ch3=" << row[3] << '\n';
  }
  // How far the figures above reach: the times of inputs a and b that the
  // pair statistics used, whether storing them stopped at the cap, and the
  // tags still queued at the reader's stop that were counted.
  r << "xcorr_times_used=" << stats.input(a).times.size() << ',' << stats.input(b).times.size() << '\n';
  r << "stored_times_capped=" << (stats.times_capped() ? 1 : 0) << '\n';
  r << "tags_drained_after_stop=" << drained << '\n';
  out << r.str();

  // Passing needs tags on both compared inputs and at least one coincidence. Dropped tags, steps
  // back in time and overflowed bins are reported but do not change the exit code.
  const bool pass = stats.input(a).count > 0 && stats.input(b).count > 0 && pair.coincidences > 0;
  return pass ? kExitOk : kExitNoCoincidence;
}

// Opens the instrument, sets it up and starts the stream, then hands over to the probe or the tag
// capture. A failing step throws, with two exceptions handled here: a calibration that does not
// load and an instrument without clock control. All settings are sent before the start, so the
// stream runs under one configuration.
int run_checked(const Config& config, const InstrumentRequest& request, std::optional<Device>& device,
                bool& stream_running, std::ostream& out) {
  using timing::detail::check;
  // Built in the caller's optional rather than in a local, so the device outlives an exception
  // thrown below and run can still stop the stream through its handle.
  device.emplace(open_requested(request));
  zr_device* const h = device->handle;
  SetUp setup;

  zr_identity id{};
  check(zr_identify(h, &id), "identify", h);
  setup.identity = timing::Identity::from_c(id);
  setup.instrument = describe_instrument(h);
  setup.calibration_path = calibration_path(setup.identity.serial);
  // A calibration that cannot be loaded or applied is no error: the capture
  // runs on the instrument's own tables.
  if (config.load_calibration) setup.calibration_loaded = zr_load_calibration(h, 1) == ZR_OK;

  try {
    zr_ref_clock_status status{};
    if (config.apply_reference) {
      check(zr_set_reference_clock(h, static_cast<zr_ref_clock_source>(config.reference_source),
                                   static_cast<zr_ref_signal>(config.reference_signal), &status),
            "set_reference_clock", h);
    } else {
      check(zr_get_reference_clock_status(h, &status), "reference_clock_status", h);
    }
    // Printed at once, ahead of the main report, so the clock state is on record even if a later
    // step fails.
    const auto clock = timing::ReferenceClockStatus::from_c(status);
    print_ref_status(out, clock, "ref");
    setup.ref_active = static_cast<int>(clock.active);
  } catch (const timing::Error& e) {
    // An instrument image without clock control does not answer the clock
    // commands: it runs on its internal clock.
    if (e.status != ZR_TIMEOUT && e.status != ZR_PROTOCOL_ERROR && e.status != ZR_UNSUPPORTED) throw;
    out << "reference_clock_control=unavailable; fixed_internal_clock_assumed=1\n";
    setup.ref_active = -1;
  }

  const uint8_t masks[4] = {config.tdl_mask, config.tdl_mask, config.tdl_mask, config.tdl_mask};
  check(zr_set_tdl_active_masks(h, masks), "set_tdl_active_masks", h);
  // The masks are read back so that the report shows what the instrument holds, not what was asked
  // for.
  uint8_t read_back[4] = {0, 0, 0, 0};
  check(zr_get_tdl_active_masks(h, read_back), "get_tdl_active_masks", h);
  std::copy(std::begin(read_back), std::end(read_back), setup.tdl_masks.begin());

  if (std::isfinite(config.threshold_v)) {
    const uint16_t code = threshold_code(config.threshold_v);
    const uint16_t codes[4] = {code, code, code, code};
    check(zr_set_dac_codes(h, codes), "set_dac_codes", h);
  }
  if (config.dead_time_ps >= 0) {
    int64_t applied = 0;
    check(zr_set_input_dead_time(h, config.dead_time_ps, &applied), "set_input_dead_time", h);
    setup.dead_time_ps = applied;
  }

  uint8_t bits = config.packed_bits;
  uint16_t quantum = config.packed_quantum_ps;
  if (config.format == Format::packed_delta) {
    bits = 16;
    quantum = 8;
    // The call fills bits and quantum with the instrument's answer, and those values go into the
    // stream header below. The decoder and the reader thus work with the profile in force, even
    // where it differs from the request.
    check(zr_set_packed_delta_config(h, config.packed_bits, config.packed_quantum_ps, &bits, &quantum),
          "set_packed_delta_config", h);
  }
  check(zr_set_stream_interface(h, static_cast<zr_stream_transport>(config.transport),
                                static_cast<zr_stream_format>(config.format)),
        "set_stream_interface", h);
  check(zr_set_stream_channel_mask(h, config.channel_mask), "set_stream_channels", h);
  if (config.mode == Mode::internal) {
    uint32_t divider = 0;
    check(zr_set_calibration_freq(h, config.cal_freq_hz, &divider), "set_calibration_freq", h);
    setup.divider = divider;
    check(zr_enable_calibration_source(h), "enable_calibration_source", h);
  } else {
    check(zr_disable_calibration_source(h), "disable_calibration_source", h);
  }
  check(zr_start_stream_mode(h, config.mode == Mode::internal ? 0 : 1, 0), "start_stream(mode)", h);
  // Set only after the start has succeeded. From here on, an error makes run send a stop.
  stream_running = true;

  // Describes the stream to the software that decodes it, so these fields must match what was sent
  // to the instrument above. A new stream setting has to be added in both places.
  setup.header.format = config.format;
  setup.header.mode = config.mode;
  setup.header.transport = config.transport;
  setup.header.channel_mask = config.channel_mask;
  setup.header.tdl_index = 0;
  setup.header.delta_bits = bits;
  setup.header.quantum_ps = quantum;
  setup.header.raw64_tag_format =
      config.mode == Mode::internal && config.format == Format::raw64 ? "raw_cf" : "ps";

  if (config.byte_probe) return byte_probe(*device, config, setup, stream_running, out);
  return tag_capture(*device, config, setup, stream_running, out);
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // Declared outside the guarded block: when an error ends the run after the
  // stream started, the tag stream reader (inside the block) has already
  // been joined, and the stream is stopped here before the device closes.
  if (wants_help(argc, argv)) {
    // Help is answered before the settings are read, so it works alongside arguments that would be
    // refused.
    out << kHelpText;
    return kExitOk;
  }
  std::optional<Device> device;
  bool stream_running = false;
  try {
    Config config;
    SettingTrail trail(&err);
    apply_command_line(config, argc, argv, &trail);
    try {
      check_config(config);
    } catch (const std::invalid_argument& e) {
      // The refusal's own text, then where the settings it names were set.
      err << e.what() << '\n' << trail.origins_named_in(e.what());
      // Returns while device is still empty, so a refused setting has no effect on the instrument.
      return kExitError;
    }
    // Which instrument: settled, and refused when the settings name two,
    // before anything is opened.
    const InstrumentRequest request = resolve_instrument(
        config.control_port_given ? std::optional<std::string>(config.control_port) : std::nullopt,
        config.usb_serial, "control_port",
        [&trail](const std::string& key) {
          const SettingTrail::Origin* origin = trail.find(key);
          // The port may have been set under its short name, so that key is tried when
          // control_port has no entry. Without this, the message about a conflict could not say
          // where the port came from.
          if (!origin && key == "control_port") origin = trail.find("port");
          return origin ? origin->source : std::string();
        },
        "ftdi://");
    return run_checked(config, request, device, stream_running, out);
  } catch (const std::exception& e) {
    // Pushes out what was already reported, such as the clock status, so that it appears ahead of
    // the error text when both streams go to one terminal.
    out.flush();
    err << e.what() << '\n';
    if (stream_running && device) {
      // Calls the C function directly because it returns a status. A failed stop is then added to
      // the message as a second problem, and the error that ended the run is still printed first.
      const zr_status status = zr_stop_stream_mode(device->handle, 1);
      if (status != ZR_OK) {
        err << "could not stop the stream after the error: stop_stream_any: " << zr_status_string(status);
        const char* detail = zr_last_error(device->handle);
        if (detail && *detail) err << " (" << detail << ')';
        err << '\n';
      }
    }
    return kExitError;
  }
}

}  // namespace qarn::verify::gui_live_capture_smoke
