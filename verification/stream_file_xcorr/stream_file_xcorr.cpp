/*
 * Measures the delay between two inputs of a recorded tag stream and writes the result as CSV,
 * JSON, SVG and a text summary. run() drives it: settings come from the .ini file and then the
 * command line, both through apply_config_key, and are validated before a run folder is made. The
 * capture is the one named, else the newest one found, else a generated one. analyse() then
 * decodes it into one time list per input and builds the histogram, and the report functions turn
 * that Analysis into text without touching the disk, leaving the writing to run().
 */
#include "stream_file_xcorr.hpp"

#include "../common/frame.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace qarn::verify::stream_file_xcorr {

using timing::StreamFileHeader;
using timing::StreamFileReader;
using timing::StreamFileWriter;
using timing::XcorrHistogram;

// The defaults and limits below are plain text, not built from the constants that apply_config_key
// checks against, so a changed bound or default has to be changed here by hand as well.
const std::string_view kHelpText =
    "zr_verify_stream_file_xcorr\n"
    "\n"
    "Cross-correlates two inputs of a stream capture file (.qntime) offline; needs\n"
    "no instrument. Inputs are numbered 0 to 3 (the desktop program's inputs 1 to\n"
    "4).\n"
    "\n"
    "Usage: zr_verify_stream_file_xcorr [FILE [CHANNEL_A [CHANNEL_B]]] [--range PS]\n"
    "         [--bin PS] [--offset auto|PS] [--max-tags N] [--out-prefix PREFIX]\n"
    "(a flag's value after '=' or as the next argument). Settings come from\n"
    "zr_verify_stream_file_xcorr.ini next to the executable, in the current\n"
    "directory, or in the verification folder of the source tree; the command line\n"
    "overrides it; a fourth plain value is refused. Whole numbers may also be\n"
    "written 1e6 or 2.5e3. Without a file it checks the newest .qntime file under\n"
    "logs/stream_file_verify in the current directory (or its QRV-X folder) or in\n"
    "the source folder this program was built from; when there is none, it writes\n"
    "a small synthetic capture under QRV-X/logs/stream_file_verify in the current\n"
    "directory and checks that.\n"
    "\n"
    "Outputs: without --out-prefix, a run folder under\n"
    "logs/verification/stream_file_xcorr in the source folder this program was\n"
    "built from, with latest.* copies beside it; with --out-prefix, only the four\n"
    "files of that prefix and no latest.* copies. A relative path (prefix or\n"
    "file) is taken from the folder of the .ini file that was read, else from the\n"
    "current directory:\n"
    "  <prefix>.csv   histogram bins\n"
    "  <prefix>.json  summary, counts, moment fit\n"
    "  <prefix>.svg   dependency-free plot\n"
    "  <prefix>.summary.txt  the summary printed on the console\n"
    "\n"
    "Config keys:\n"
    "  input_file=path/to/file.qntime\n"
    "  output_prefix=path/to/output_prefix\n"
    "  channel_a=0                  0 to 3\n"
    "  channel_b=1                  0 to 3\n"
    "  range_ps=5000                1 to 1000000000000\n"
    "  bin_ps=8                     1 to 1000000000000\n"
    "  offset=auto                  auto, or -1000000000000 to 1000000000000 ps\n"
    "  max_tags=0                   0 (all) to 1000000000\n"
    "\n"
    "Exit codes: 0 the run completed (or this help), 1 a value that is not a\n"
    "number, an unreadable input or a file error, 64 a refused setting.\n";

// ------------------------------------------------------------ configuration

bool apply_config_key(Config& config, const std::string& key, const std::string& value) {
  // Both the .ini file and the command line end up in this chain, so a key has the same aliases
  // and bounds whichever way it is given. An unknown key returns false and leaves the config
  // untouched; a value that cannot be read throws out of its reader before the assignment happens.
  if (key == "input_file" || key == "source_file") config.input_file = fs::path(read_text(value, "a capture file"));
  else if (key == "output_prefix" || key == "out_prefix")
    config.output_prefix = fs::path(read_text(value, "a path prefix for the reports"));
  else if (key == "channel_a" || key == "ch_a") config.channel_a = read_input(value);
  else if (key == "channel_b" || key == "ch_b") config.channel_b = read_input(value);
  else if (key == "range_ps") config.range_ps = read_int(value, 1, kMaxWindowPs);
  else if (key == "bin_ps") config.bin_ps = read_int(value, 1, kMaxWindowPs);
  else if (key == "offset") {
    // The offset stays text because it has two kinds of value: the word auto, in any letter case,
    // or a number. A number is stored in plain digits, so 2.5e3 becomes "2500", which fixed_offset
    // later converts back with to_int64.
    const std::string v = lower_ascii(trim(value));
    if (v == "auto") {
      config.offset = v;
    } else {
      try {
        config.offset = std::to_string(read_int(v, -kMaxWindowPs, kMaxWindowPs));
      } catch (const BadValue& e) {
        // The number reader knows nothing of the word auto, so its error is thrown again with auto
        // added to what the key accepts.
        throw BadValue(e.problem, "auto or " + e.expected + " (ps)", e.not_a_number);
      }
    }
  } else if (key == "max_tags") config.max_tags = read_unsigned(value, 0, kMaxTags);
  else return false;
  return true;
}

// Applies the .ini file's settings and returns the path that run() uses as the base for relative
// paths, or nothing when no file was read. It has to run before apply_command_line, since the
// later assignment to a field wins.
std::optional<fs::path> load_config(Config& config, char** argv, const fs::path& source_root, SettingTrail* trail) {
  // A caller may pass no trail; a local one then takes its place, so the code below needs no null
  // checks.
  SettingTrail quiet;
  SettingTrail& t = trail ? *trail : quiet;
  const auto candidates = config_candidates(argv ? argv[0] : nullptr, kIniName, source_root);
  return read_config_file(candidates, [&](const std::string& key, const std::string& value, const std::string& where) {
    t.apply(key, value, where, [&config](const std::string& k, const std::string& v) {
      return apply_config_key(config, k, v);
    });
  });
}

namespace {

// The command line's flags, each with the setting it gives.
struct FlagKey {
  std::string_view flag;
  std::string_view key;
};
// A new flag needs its entry here, a larger array size and a key that apply_config_key knows. The
// names stand without their leading dashes because the check for mistyped flags compares them
// after cutting those off.
inline constexpr std::array<FlagKey, 5> kFlags = {{{"range", "range_ps"},
                                                   {"bin", "bin_ps"},
                                                   {"offset", "offset"},
                                                   {"max-tags", "max_tags"},
                                                   {"out-prefix", "output_prefix"}}};

}  // namespace

// Plain words are applied first and flags second. The two groups set different fields, so a flag
// cannot override a plain word here; both override what load_config stored before.
void apply_command_line(Config& config, int argc, char** argv, SettingTrail* trail) {
  SettingTrail quiet;
  SettingTrail& t = trail ? *trail : quiet;
  // The source text names the place a value came from, such as "(value 2)" or "(--bin)", next to
  // kCommandLine. open_input relies on that text starting with kCommandLine to tell a typed path
  // from one in the .ini file.
  const auto set = [&](std::string_view key, const std::string& value, const std::string& source) {
    t.apply(std::string(key), value, source,
            [&config](const std::string& k, const std::string& v) { return apply_config_key(config, k, v); });
  };
  const std::vector<std::string> positional = positional_args(argc, argv);
  const std::string_view positional_keys[] = {"input_file", "channel_a", "channel_b"};
  // The file and two inputs; a further plain word is no setting this
  // program knows, and the run it would start is not the one asked for.
  if (positional.size() > 3)
    throw SettingRefused(std::string(kCommandLine) + " (value 4): " + positional[3] +
                             ": not a setting (expected at most the capture's path, channel_a and channel_b; "
                             "--help lists the flags)",
                         false);
  for (size_t i = 0; i < positional.size() && i < 3; ++i)
    set(positional_keys[i], positional[i], std::string(kCommandLine) + " (value " + std::to_string(i + 1) + ")");
  for (const FlagKey& f : kFlags)
    if (auto v = get_flag(argc, argv, f.flag)) set(f.key, *v, std::string(kCommandLine) + " (--" + std::string(f.flag) + ")");
  // A mistyped flag would otherwise vanish without a word, and with it the
  // argument after it, which it takes as its value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Words without two leading dashes were handled above as plain values, and a help word is not
    // a mistyped flag. A single dash does not count, so a negative number such as -500 is passed
    // over here.
    if (arg.size() < 2 || arg.substr(0, 2) != "--" || is_help_word(arg)) continue;
    // Cuts the name out between the dashes and the equals sign: in "--bin=16" the sign is at index
    // 5, so 5 - 2 = 3 characters from index 2 give "bin". Without a sign the rest of the word is
    // the name.
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                       : arg.find('=') - 2);
    bool known = false;
    for (const FlagKey& f : kFlags) known = known || f.flag == name;
    if (!known) t.warn_unknown("flag", "--" + std::string(name), kCommandLine);
    // Skipping the value keeps one that itself starts with two dashes from being reported as an
    // unknown flag.
    if (arg.find('=') == std::string_view::npos) ++i;  // its value
  }
}

// Number of bins needed to cover -range_ps to +range_ps, rounded up and then made odd so that
// there is a middle bin. For 5000 ps and 8 ps: (10000 + 7) / 8 = 1250, which is even, so 1251. A
// range or width below 1 gives 1 instead of a division by zero.
uint64_t bin_count(int64_t range_ps, int64_t bin_ps) {
  if (range_ps < 1 || bin_ps < 1) return 1;
  // Twice a large int64_t range would overflow 64 bits, so the sum is made in 128 bits.
  const __int128 raw = (2 * static_cast<__int128>(range_ps) + bin_ps - 1) / bin_ps;
  const __int128 bins = raw % 2 == 0 ? raw + 1 : raw;
  return bins > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(bins);
}

// Returns the first problem found, or nothing. The order matters: the signs and upper limits are
// checked before bin_count, so the bin total in the last message comes from a range and a width
// that are each acceptable alone.
std::optional<std::string> validate(const Config& config) {
  const auto valid_input = [](int32_t c) { return c >= 0 && c <= 3; };
  // analyse() uses both channels as array indexes after a cast to size_t, where a negative number
  // would turn into a huge one, so this check has to come before it.
  if (config.channel_a == config.channel_b || !valid_input(config.channel_a) || !valid_input(config.channel_b))
    return "channels must be distinct and in 0..3";
  if (config.range_ps <= 0 || config.bin_ps <= 0) return "range_ps and bin_ps must be positive";
  if (auto m = above_limit<int64_t>("range_ps", config.range_ps, kMaxWindowPs)) return m;
  if (auto m = above_limit<int64_t>("bin_ps", config.bin_ps, kMaxWindowPs)) return m;
  const uint64_t bins = bin_count(config.range_ps, config.bin_ps);
  if (bins > kMaxBins)
    return "range_ps and bin_ps give " + std::to_string(bins) + " bins; at most " + std::to_string(kMaxBins) +
           " are allowed";
  return std::nullopt;
}

// No value means the offset is to be estimated from the data, which differs from a fixed offset of
// 0. The result goes to analyse(), which makes the estimate when it gets none.
std::optional<int64_t> fixed_offset(const Config& config) {
  if (config.offset == "auto") return std::nullopt;
  return to_int64(config.offset);
}

// ------------------------------------------------------------------- input

fs::path verification_output_root(const fs::path& source_root) {
  return default_output_root(source_root, "stream_file_xcorr");
}

// Besides naming the reports this creates the run folder on disk, so run() calls it after the
// settings are accepted and the input is open. An input "run 1.qntime" with channels 0 and 1 gives
// "run_1_xcorr_ch0_ch1" inside that folder.
fs::path default_output_prefix(const fs::path& input, int32_t channel_a, int32_t channel_b,
                               const fs::path& source_root) {
  const fs::path folder = create_run_folder(verification_output_root(source_root), run_stamp_now());
  std::string stem = input.stem().string();
  if (stem.empty()) stem = "stream_file";
  // Bytes other than ASCII letters, digits, underscore and dash become an underscore. A dot inside
  // the stem is replaced too, so "a.b" becomes "a_b".
  for (char& c : stem) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (!keep) c = '_';
  }
  return folder / (stem + "_xcorr_ch" + std::to_string(channel_a) + "_ch" + std::to_string(channel_b));
}

// Goes by the application text in the file's header, not by its name, so a renamed synthetic file
// is still recognised. A file that cannot be opened counts as not synthetic: newest_qntime_file
// may then pick it, and run() reports the open error instead of quietly passing over the newest
// capture.
bool is_synthetic_capture(const fs::path& path) {
  StreamFileReader reader;
  try {
    reader.open(path.string());
  } catch (const std::exception&) {
    return false;
  }
  return reader.header.application == kSyntheticApplication;
}

// Walks the three folders with all their subfolders and returns the capture with the latest write
// time. Files made by make_synthetic_capture are left out, because they lie below one of these
// folders and would otherwise be taken for a real capture on the next run.
std::optional<fs::path> newest_qntime_file(const fs::path& source_root) {
  const fs::path cwd = fs::current_path();
  const fs::path folders[] = {cwd / "QRV-X" / "logs" / "stream_file_verify", cwd / "logs" / "stream_file_verify",
                              project_root(source_root) / "logs" / "stream_file_verify"};
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const fs::path& folder : folders) {
    // Two error codes are kept apart: this one ends the walk of a folder, while entry_ec below
    // skips a single entry, for example a file deleted during the walk.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    // A walking error ends this folder's walk; what it found still counts.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec) || entry_ec) continue;
      if (lower_ascii(it->path().extension().string()) != ".qntime") continue;
      const fs::file_time_type written = fs::last_write_time(it->path(), entry_ec);
      if (entry_ec) continue;
      // Only a strictly newer file replaces the answer: among equal times
      // the first folder, then the walk order, wins.
      if (best && written <= best_time) continue;
      // This test opens the file, so it comes last, after the cheaper tests of extension and time
      // have ruled out what could not win anyway.
      if (is_synthetic_capture(it->path())) continue;
      best = it->path();
      best_time = written;
    }
  }
  return best;
}

// Writes a capture with a known answer: 2000 pairs in which input 1 follows input 0 by 160 ps.
// Pairs are 20000 ps apart, so the nearest false partners lie at -19840 and 20160 ps, well outside
// a range of 5000 ps. An existing folder is no error, and the path returned is ready to be opened.
fs::path make_synthetic_capture() {
  const fs::path folder = fs::current_path() / "QRV-X" / "logs" / "stream_file_verify" / "verification";
  fs::create_directories(folder);

  constexpr int kPairs = 2000;
  std::vector<uint8_t> payload;
  payload.reserve(kPairs * 16);
  // Puts the highest byte first by shifting from 56 down to 0, which gives the same file on any
  // host byte order. Two words a pair make the 16 bytes reserved above.
  auto put_word = [&payload](uint64_t word) {
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(word >> shift));
  };
  for (int k = 0; k < kPairs; ++k) {
    // The last pair starts at 10000 + 20000 x 1999 = 39990000 ps, far below bit 61, so combining
    // the time with the input number in the upper bits cannot disturb either of them.
    const uint64_t t = 10000 + 20000 * static_cast<uint64_t>(k);
    put_word(t);                          // input 0
    put_word((uint64_t{1} << 61) | (t + 160));  // input 1, 160 ps later
  }

  StreamFileHeader header;
  header.format = timing::Format::raw64;
  header.mode = timing::Mode::external;
  header.transport = timing::Transport::usb;
  // Bits 0 and 1, for the two inputs that occur in the payload.
  header.channel_mask = 3;
  header.tdl_index = 0;
  header.delta_bits = 16;
  header.quantum_ps = 8;
  header.raw64_tag_format = "ps";
  // This is the mark that is_synthetic_capture and the summary's mode line look for; without it
  // the file would pass as a real capture.
  header.application = std::string(kSyntheticApplication);

  const fs::path path = folder / kSyntheticName;
  StreamFileWriter writer;
  writer.open(path.string(), header);
  writer.write(payload.data(), payload.size());
  // The file is closed before its path is returned because run() opens it again for reading.
  writer.close();
  return path;
}

// ---------------------------------------------------------------- analysis

int64_t auto_offset_ps(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // When no estimate can be made the offset falls back to 0, so the histogram is then centred on
  // equal times.
  return timing::estimate_xcorr_offset_ps(a, b, std::nullopt, kOffsetSamples).value_or(0);
}

// Reads an already opened reader to its end, or up to max_tags, and correlates the two chosen
// inputs. The channels must have passed validate(). The times of all four inputs are kept in
// memory, 8 bytes a tag, so max_tags is also the way to bound the memory a long capture takes.
Analysis analyse(StreamFileReader& reader, const Config& config, std::optional<int64_t> offset_ps) {
  Analysis an;
  an.header = reader.header;
  for (;;) {
    size_t batch = kTagsPerRead;
    if (config.max_tags != 0) {
      if (an.decoded_tags >= config.max_tags) break;
      // The last request is cut to what is left: with max_tags at 1000 and 900 tags decoded, at
      // most 100 are asked for. The limit counts tags of all inputs together, not of the chosen
      // two.
      batch = static_cast<size_t>(std::min<uint64_t>(kTagsPerRead, config.max_tags - an.decoded_tags));
    }
    const std::vector<timing::TimeTag> tags = reader.decode_next_tags(batch, kReadBytes);
    if (tags.empty()) break;
    for (const timing::TimeTag& tag : tags) {
      // There is no list for a higher channel number. Such tags still count in decoded_tags, so
      // the four channel counts can add up to less than that total.
      if (tag.channel > 3) continue;
      an.times[tag.channel].push_back(tag.time_ps);
      ++an.channel_counts[tag.channel];
    }
    an.decoded_tags += tags.size();
  }
  const std::vector<int64_t>& a = an.times[static_cast<size_t>(config.channel_a)];
  const std::vector<int64_t>& b = an.times[static_cast<size_t>(config.channel_b)];
  // Testing the optional and not its value keeps a requested offset of 0 as it is. The offset
  // actually used is stored, since the reports need it even when it was estimated.
  an.offset_ps = offset_ps ? *offset_ps : auto_offset_ps(a, b);
  an.histogram = timing::xcorr_histogram(a, b, config.range_ps, config.bin_ps, an.offset_ps);
  return an;
}

// ----------------------------------------------------------------- reports

namespace {

int64_t total_count(const XcorrHistogram& h) {
  int64_t total = 0;
  for (int64_t c : h.counts) total += c;
  return total;
}

// Count-weighted mean of the bin centres; 0 without counts.
double weighted_mean(const XcorrHistogram& h) {
  // The sums use long double, which on platforms where it is wider than double loses less when
  // large counts multiply large centres. Counts 1 at -8 ps and 3 at 8 ps give (-8 + 24) / 4 = 4
  // ps.
  long double w = 0, s = 0;
  const size_t n = std::min(h.counts.size(), h.bin_center_ps.size());
  for (size_t i = 0; i < n; ++i) {
    w += static_cast<long double>(h.counts[i]);
    s += static_cast<long double>(h.counts[i]) * static_cast<long double>(h.bin_center_ps[i]);
  }
  return w > 0 ? static_cast<double>(s / w) : 0.0;
}

}  // namespace

// One row a bin, empty bins included, so the rows keep an even spacing. Centres are relative to
// the offset, which is not in this file; the JSON carries it.
std::string csv_report(const XcorrHistogram& h) {
  std::string out = "bin_center_ps,count\n";
  const size_t n = std::min(h.counts.size(), h.bin_center_ps.size());
  for (size_t i = 0; i < n; ++i) {
    out += std::to_string(h.bin_center_ps[i]);
    out += ',';
    out += std::to_string(h.counts[i]);
    out += '\n';
  }
  return out;
}

// Puts the JSON together by hand, in a fixed key order. Commas are part of the literals, so a
// field added at the end of an object needs a comma on the one before it.
std::string json_report(const fs::path& source, const Config& config, const Analysis& an) {
  const StreamFileHeader& header = an.header;
  const auto format = static_cast<uint32_t>(header.format);
  const auto transport = static_cast<uint32_t>(header.transport);
  const auto [peak_count, peak_ps] = an.histogram.peak();
  const double sigma = an.histogram.rms_ps();
  const auto n = [](auto v) { return std::to_string(v); };
  // Adds quotes but escapes nothing. That is enough for the fixed words passed to it; the source
  // path goes through json_path_text first.
  const auto s = [](std::string_view v) { return "\"" + std::string(v) + "\""; };

  std::string out;
  out += "{\n";
  out += "  \"source_file\":" + s(json_path_text(source.string())) + ",\n";
  // The last name in these chains also stands for a value that matches none of the tests: an
  // unknown format prints as raw64, and an unknown transport two lines below as uart.
  out += "  \"stream_format\":" + s(format == 1 ? "delta32" : format == 2 ? "packed_delta" : "raw64") + ",\n";
  out += "  \"mode\":" + s(static_cast<uint32_t>(header.mode) == 0 ? "internal" : "external") + ",\n";
  out += "  \"transport\":" + s(transport == 1 ? "usb" : transport == 2 ? "usb_async" : "uart") + ",\n";
  out += "  \"packed_delta_bits\":" + n(unsigned{header.delta_bits}) + ",\n";
  out += "  \"packed_delta_quantum_ps\":" + n(unsigned{header.quantum_ps}) + ",\n";
  out += "  \"decoded_tags\":" + n(an.decoded_tags) + ",\n";
  out += "  \"channel_counts\":{\"ch0\":" + n(an.channel_counts[0]) + ",\"ch1\":" + n(an.channel_counts[1]) +
         ",\"ch2\":" + n(an.channel_counts[2]) + ",\"ch3\":" + n(an.channel_counts[3]) + "},\n";
  out += "  \"xcorr\":{\n";
  out += "    \"channel_a\":" + n(config.channel_a) + ",\n";
  out += "    \"channel_b\":" + n(config.channel_b) + ",\n";
  out += "    \"range_ps\":" + n(config.range_ps) + ",\n";
  out += "    \"bin_ps\":" + n(config.bin_ps) + ",\n";
  out += "    \"offset_ps\":" + n(an.offset_ps) + ",\n";
  out += "    \"total_coincidences\":" + n(total_count(an.histogram)) + ",\n";
  out += "    \"peak_count\":" + n(peak_count) + ",\n";
  out += "    \"peak_ps\":" + n(peak_ps) + ",\n";
  out += "    \"moment_fit\":{\n";
  out += "      \"mean_ps\":" + fixed(weighted_mean(an.histogram), 3) + ",\n";
  out += "      \"sigma_ps\":" + fixed(sigma, 3) + ",\n";
  // The width is derived from sigma by a constant factor, not measured on the bins, so it
  // describes the peak as well as a bell curve fits it.
  out += "      \"fwhm_ps\":" + fixed(sigma * kFwhmPerSigma, 3) + "\n";
  out += "    }\n";
  out += "  }\n";
  out += "}\n";
  return out;
}

// Draws the histogram as a self-contained SVG string. The axis shows delays with the offset taken
// out, so the title states the offset: a peak at 0 with offset 160 means that channel_b comes 160
// ps after channel_a. An empty histogram still gives axes and labels.
std::string svg_report(int32_t channel_a, int32_t channel_b, int64_t offset_ps, const XcorrHistogram& h) {
  // Data area: x 70..880, y 310 (baseline) up to 40. Every mapping truncates.
  constexpr int64_t kLeft = 70, kWidth = 810, kBase = 310, kTop = 40, kHeight = 270;
  const auto [peak_count, peak_ps] = h.peak();
  const double rms = h.rms_ps();
  const size_t bins = std::min(h.counts.size(), h.bin_center_ps.size());
  const int64_t x0 = bins ? h.bin_center_ps.front() : 0;
  const int64_t span_ps = bins ? h.bin_center_ps[bins - 1] - x0 : 0;
  const double span = static_cast<double>(span_ps);
  // At least 1, so that h_of does not divide by zero when there are no counts.
  const int64_t ymax = std::max<int64_t>(peak_count, 1);
  // Maps a bin centre to a pixel column, rounding by adding a half. With centres from -5000 to
  // 5000 ps, 0 gives 0.5 x 810 + 0.5 = 405.5, cut to 405, plus 70 = 475, the middle of the plot. A
  // single bin has no span and lands on the left edge.
  const auto x_of = [&](int64_t v) -> int64_t {
    if (span <= 0) return kLeft;
    return static_cast<int64_t>(static_cast<double>(v - x0) / span * kWidth + 0.5) + kLeft;
  };
  // Scales a count so that the highest bin fills the 270 pixels. With a peak of 2000, a count of 3
  // gives 0.9 and is cut to 0, while 4 gives 1.04 and is drawn 1 pixel high.
  const auto h_of = [&](int64_t c) -> int64_t {
    return static_cast<int64_t>(static_cast<double>(c) / static_cast<double>(ymax) * kHeight + 0.5);
  };
  const auto n = [](int64_t v) { return std::to_string(v); };
  const auto line = [&](int64_t x1, int64_t y1, int64_t x2, int64_t y2, std::string_view extra) {
    return "<line x1=\"" + n(x1) + "\" y1=\"" + n(y1) + "\" x2=\"" + n(x2) + "\" y2=\"" + n(y2) + "\"" +
           std::string(extra) + "/>\n";
  };
  const std::string black = " stroke=\"black\"";

  std::string out;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 360\" font-family=\"sans-serif\" "
         "font-size=\"11\">\n";
  out += "<rect width=\"900\" height=\"360\" fill=\"white\"/>\n";
  out += "<text x=\"450\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">xcorr ch" + n(channel_a) + " vs ch" +
         n(channel_b) + "  offset " + n(offset_ps) + " ps, peak " + n(peak_count) + ", RMS " +
         n(static_cast<int64_t>(rms + 0.5)) + " ps</text>\n";
  out += line(kLeft, kBase, kLeft + kWidth, kBase, black);
  out += line(kLeft, kTop, kLeft, kBase, black);
  for (int64_t k = 0; k <= 4; ++k) {
    const int64_t q = k * span_ps / 4;
    const int64_t x = span <= 0 ? kLeft : static_cast<int64_t>(static_cast<double>(q) / span * kWidth + 0.5) + kLeft;
    out += line(x, kBase, x, kBase + 4, black);
    out += "<text x=\"" + n(x) + "\" y=\"328\" text-anchor=\"middle\">" + n(x0 + q) + "</text>\n";
  }
  out += "<text x=\"475\" y=\"352\" text-anchor=\"middle\">delta t (ps, ch" + n(channel_b) + " - ch" +
         n(channel_a) + ", offset removed)</text>\n";
  for (int64_t k = 0; k <= 4; ++k) {
    // A quarter step is cut to a whole count before its position is computed, so the tick sits
    // where its label says: a peak of 10 gives 0, 2, 5, 7 and 10.
    const int64_t v = (k * ymax) >> 2;
    const int64_t y = kBase - h_of(v);
    out += line(66, y, kLeft, y, black);
    out += "<text x=\"62\" y=\"" + n(y + 4) + "\" text-anchor=\"end\">" + n(v) + "</text>\n";
  }
  out += "<text x=\"15\" y=\"175\" text-anchor=\"middle\" transform=\"rotate(-90 15 175)\">counts</text>\n";
  // Leaves a pixel between bars while there is room: 81 bins give 810 / 81 - 1 = 9 pixels. With
  // 1251 bins the result would be -1, so the width is held at 1 and bars may overlap.
  const int64_t bar = bins ? std::max<int64_t>(kWidth / static_cast<int64_t>(bins) - 1, 1) : 1;
  for (size_t i = 0; i < bins; ++i) {
    const int64_t height = h_of(h.counts[i]);
    if (height <= 0) continue;
    // SVG counts y downwards, so a bar starts at the baseline minus its height and reaches down to
    // the baseline.
    out += "<rect x=\"" + n(x_of(h.bin_center_ps[i]) - bar / 2) + "\" y=\"" + n(kBase - height) + "\" width=\"" +
           n(bar) + "\" height=\"" + n(height) + "\" fill=\"steelblue\"/>\n";
  }
  // Drawn after the bars because later SVG elements cover earlier ones, which keeps the peak line
  // visible.
  const int64_t xp = x_of(peak_ps);
  out += line(xp, kTop, xp, kBase, " stroke=\"crimson\" stroke-dasharray=\"4,3\"");
  out += "</svg>\n";
  return out;
}

// A title followed by key=value lines, used unchanged for the console, the run's summary file and
// the latest copy. The counts are listed for the two correlated inputs, while decoded_tags covers
// the whole stream.
std::string summary_text(const SummaryFacts& facts, const Config& config, const Analysis& an) {
  const auto [peak_count, peak_ps] = an.histogram.peak();
  const auto n = [](auto v) { return std::to_string(v); };
  std::string out;
  out += "Qarn timing stream-file cross-correlation verification\n";
  out += facts.synthetic ? "mode=synthetic\n" : "mode=offline_existing_file\n";
  out += "input=" + facts.input.string() + "\n";
  out += "input_age_seconds=" + n(facts.input_age_seconds) + "\n";
  out += "csv=" + facts.csv.string() + "\n";
  out += "json=" + facts.json.string() + "\n";
  out += "svg=" + facts.svg.string() + "\n";
  out += "decoded_tags=" + n(an.decoded_tags) + "\n";
  out += "ch" + n(config.channel_a) + "=" + n(an.channel_counts[static_cast<size_t>(config.channel_a)]) + "\n";
  out += "ch" + n(config.channel_b) + "=" + n(an.channel_counts[static_cast<size_t>(config.channel_b)]) + "\n";
  out += "coincidences=" + n(total_count(an.histogram)) + "\n";
  out += "peak_count=" + n(peak_count) + "\n";
  out += "peak_ps=" + n(peak_ps) + "\n";
  out += "rms_ps=" + fixed(an.histogram.rms_ps(), 1) + "\n";
  if (facts.input_age_seconds > kStaleAfterSeconds)
    out += "warning=input file is older than one hour; this is not a fresh hardware calibration check\n";
  return out;
}

// --------------------------------------------------------------------- run

namespace {

// Opens the capture; a failure keeps the reader's text ("StreamFileReader:
// cannot open <path>") and adds the system's reason and, for a value given
// as "input_file=..." on the command line, that the program takes the path
// itself there.
void open_input(StreamFileReader& reader, const fs::path& input, const SettingTrail& trail) {
  // The error is thrown again with the same status, so a caller can still tell its kind after the
  // text has grown.
  try {
    reader.open(input.string());
  } catch (const timing::Error& e) {
    std::string message = e.what();
    std::error_code ec;
    if (!fs::exists(input, ec)) message += " (No such file or directory)";
    const SettingTrail::Origin* origin = trail.find("input_file");
    // rfind with position 0 is a test for a prefix. A value typed as "input_file=a.qntime" is
    // taken whole as the path, and the equals sign in it gives that slip away.
    if (origin && origin->source.rfind(kCommandLine, 0) == 0 && origin->value.find('=') != std::string::npos)
      message += "\nthe command line takes the capture's path itself, not " + origin->value;
    throw timing::Error(message, e.status);
  }
}

}  // namespace


// Help is answered before any setting is read, so it works with a broken .ini file too. Everything
// else runs inside run_guarded, and the lambda's return value is the exit code of a run that threw
// nothing.
int run(int argc, char** argv, const fs::path& source_root, std::ostream& out, std::ostream& err) {
  if (wants_help(argc, argv)) {
    out << kHelpText;
    return kExitOk;
  }
  return run_guarded(err, [&]() -> int {
    Config config;
    SettingTrail trail(&err);
    const std::optional<fs::path> config_path = load_config(config, argv, source_root, &trail);
    apply_command_line(config, argc, argv, &trail);

    // Relative paths, from the file or the command line, are taken from the
    // folder of the ".ini" file that was read.
    const fs::path base = config_path ? config_path->parent_path() : fs::current_path();
    // With the .ini file in /data/cfg, "a.qntime" becomes /data/cfg/a.qntime. This is done before
    // the path is used anywhere, so the reports show the full path.
    if (config.input_file && !config.input_file->has_root_directory())
      config.input_file = fs::absolute(base / *config.input_file);
    if (config.output_prefix && !config.output_prefix->has_root_directory())
      config.output_prefix = fs::absolute(base / *config.output_prefix);

    fs::path input;
    if (config.input_file) {
      input = fs::absolute(*config.input_file);
    } else if (auto newest = newest_qntime_file(source_root)) {
      input = fs::absolute(*newest);
    } else {
      input = fs::absolute(make_synthetic_capture());
      out << "No stream capture found; generated synthetic verification file:\n  " << input.string() << '\n';
    }

    // Everything that can refuse the run does so before a run folder exists.
    if (auto message = validate(config)) {
      err << *message << '\n' << trail.origins_named_in(*message);
      return kExitInvalidConfig;
    }
    const std::optional<int64_t> offset = trail.convert("offset", [&] { return fixed_offset(config); });
    if (offset && (*offset > kMaxWindowPs || *offset < -kMaxWindowPs)) {
      const std::string message =
          "offset must be between " + std::to_string(-kMaxWindowPs) + " and " + std::to_string(kMaxWindowPs);
      err << message << '\n' << trail.origins_named_in(message);
      return kExitInvalidConfig;
    }
    StreamFileReader reader;
    open_input(reader, input, trail);

    // Declared outside the branch so that it lives until the lambda ends and still covers the
    // decoding and the report writing below.
    EmptyRunFolderSweep sweep;
    fs::path prefix;
    if (config.output_prefix) {
      prefix = *config.output_prefix;
    } else {
      prefix = default_output_prefix(input, config.channel_a, config.channel_b, source_root);
      // An input that fails to decode leaves no empty run folder.
      sweep.watch(prefix.parent_path());
    }
    if (config_path) out << "Config: " << config_path->string() << '\n';
    out << "Input:  " << input.string() << '\n';
    out << "Output: " << prefix.string() << ".[csv|json|svg]\n";

    const Analysis analysis = analyse(reader, config, offset);

    SummaryFacts facts;
    // Taken from the header and not from the branch that generated the file, so a synthetic
    // capture named on the command line is reported as synthetic too.
    facts.synthetic = analysis.header.application == kSyntheticApplication;
    facts.input = input;
    facts.csv = with_suffix(prefix, ".csv");
    facts.json = with_suffix(prefix, ".json");
    facts.svg = with_suffix(prefix, ".svg");
    // A configured prefix may point into a folder that does not exist yet; default_output_prefix
    // has already made its own.
    if (prefix.has_parent_path()) fs::create_directories(prefix.parent_path());

    const std::string csv = csv_report(analysis.histogram);
    write_report(facts.csv, csv, "CSV");
    const std::string json = json_report(input, config, analysis);
    write_report(facts.json, json, "JSON");
    const std::string svg = svg_report(config.channel_a, config.channel_b, analysis.offset_ps, analysis.histogram);
    write_report(facts.svg, svg, "SVG");

    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(input, ec);
    // If the write time cannot be read, the age keeps its initial value and the run goes on, since
    // the age serves the summary alone.
    if (!ec)
      facts.input_age_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written).count();

    const std::string summary = summary_text(facts, config, analysis);
    write_text_file(with_suffix(prefix, ".summary.txt"), summary);

    out << summary;
    // A configured prefix says where the reports go: nothing is written
    // anywhere else, so the latest set belongs to the run folders only.
    if (config.output_prefix) return kExitOk;
    // An exception thrown further up skips this part, so a run that fails while decoding leaves
    // the latest set of the run before it in place. The copies reuse the strings already built, so
    // they match the run folder's reports.
    const fs::path root = verification_output_root(source_root);
    fs::create_directories(root);
    publish_latest(root, {{"latest.csv", csv},
                          {"latest.json", json},
                          {"latest.svg", svg},
                          {"latest_summary.txt", summary},
                          {"open_latest_plot.bat", std::string(kOpenLatestPlotBat)}});

    out << "latest_plot=" << (root / "latest.svg").string() << '\n';
    out << "latest_summary=" << (root / "latest_summary.txt").string() << '\n';
    return kExitOk;
  });
}

}  // namespace qarn::verify::stream_file_xcorr
