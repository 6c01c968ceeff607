// Fine calibration of the delay lines. The instrument places an event inside
// its 3333 ps clock cycle with a tapped delay line and reports the tap as a
// 13-bit fine code; the taps are not equally wide, so the host measures their
// code density on the internal calibration source (whose phase against the
// clock keeps drifting, so its edges fall on every tap in proportion to the
// tap's width) and turns each histogram into a table from code to
// picoseconds. This header holds the table builders, the calibration capture
// over one handle, and the calibration record with its file ("QCAL",
// version 1) and per-serial path.
//
// Included by types.hpp, which declares the FineLut and Device members
// defined here.
#pragma once

#include <qarn/timing/cloexec_file.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qarn::timing {

// Statistics of one calibration pass, one slot per input.
struct FineCalibrationStats {
  std::array<uint64_t, 4> samples{};          // fine codes captured
  std::array<uint64_t, 4> codes_populated{};  // distinct codes below 8192 seen
  // RMS quantisation error of the code bins in ps: a code holding the share
  // p of the events is p x 3333 ps wide and contributes like a uniform error
  // over that width; 0 when nothing was captured.
  std::array<double, 4> residual_rms_ps{};
  std::array<bool, 4> calibrated{};  // the table differs from FineLut::identity(3333)
  // Expected RMS error in ps of the table's code centres from the sample
  // count alone (code_density_error_rms_ps); 0 when nothing was captured.
  std::array<double, 4> code_error_rms_ps{};
};

// Statistical error of a code-density table built from `samples` codes of
// one input. A code's centre is period x (C + n/2) / N, with C the count of
// lower codes; C is binomial, so a code at the fraction q of the cycle is
// off by period x sqrt(q (1 - q) / N) (RMS), period / (2 sqrt(N)) at worst
// (q = 1/2). Averaged over the cycle (q(1-q) has mean 1/6) the RMS error per
// code is period / sqrt(6 N): about 27 ps for 2,500 samples, 2.7 ps for
// 250,000, 1.4 ps for 1,000,000. A table is worth more than the code
// widths' own quantisation error (residual_rms_ps, about 6 ps) only when
// this stays below it, from about 50,000 samples.
inline double code_density_error_rms_ps(uint64_t samples, double period_ps = 3333.0) {
  return samples == 0 ? 0.0 : period_ps / std::sqrt(6.0 * static_cast<double>(samples));
}

// Whether the table of input `c` passes the result check: it was measured
// (differs from the identity table), and its statistical error per code
// does not exceed the quantisation error the check reports for it.
inline bool calibration_check_passed(const FineCalibrationStats& stats, size_t c) {
  return stats.calibrated[c] && stats.code_error_rms_ps[c] <= stats.residual_rms_ps[c];
}

// The raw data of one pass: per input, coarse counter and fine code of every
// calibration tag, in arrival order (the two lists of an input are equally
// long).
struct FineCalibrationCapture {
  std::array<std::vector<uint32_t>, 4> coarse;
  std::array<std::vector<uint16_t>, 4> fine;
};

namespace detail {

inline constexpr double kCalibrationSourceHz = 30978260.86956522;  // 712.5 MHz / 23
inline constexpr uint32_t kCalibrationMarker = 0xA5C3;             // bits 60..45 of a calibration word
inline constexpr size_t kCalibrationReadBytes = 65536;
inline constexpr uint32_t kCalibrationReadTimeoutMs = 5;
// Up-front reservations stop here; the lists still grow to any length.
inline constexpr uint64_t kCalibrationReserveLimit = uint64_t{1} << 20;
inline constexpr std::chrono::milliseconds kCalibrationTagTimeout{2000};

// Divider offsets of the host sweep, alternately above and below the base
// divider and growing, so that successive steps beat against the clock at
// different rates.
inline constexpr std::array<int64_t, 33> kOffsets{
    0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 7, -7, 9, -9, 11, -11,  //
    13, -13, 17, -17, 19, -19, 23, -23, 29, -29, 31, -31, 37, -37, 41, -41};

// A sweep switch is true when set and its first character is none of NUL,
// '0', 'n', 'N', 'f', 'F'. Read at every pass.
inline bool calibration_switch(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  return std::strchr("0nNfF", *v) == nullptr;
}

inline bool instrument_sweep_selected() {
  return calibration_switch("QARN_CAL_FPGA_SWEEP") && !calibration_switch("QARN_CAL_HOST_SWEEP");
}

// QARN_CAL_SWEEP_DWELL as an unsigned number (decimal, 0x hexadecimal or
// leading-0 octal); nothing when unset, without digits, signed or 0.
inline std::optional<uint64_t> sweep_dwell_override() {
  const char* v = std::getenv("QARN_CAL_SWEEP_DWELL");
  if (!v) return std::nullopt;
  const char* p = v;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long x = std::strtoull(v, &end, 0);
  if (end == v) return std::nullopt;
  if (errno == ERANGE) x = ~0ull;
  if (x == 0) return std::nullopt;
  return static_cast<uint64_t>(x);
}

// Divider of the host sweep's base frequency: source / base_hz rounded, 1
// when that is not positive or not finite. Dividers beyond 2^40 reach the
// instrument as its largest divider whatever their value, so the quotient is
// bounded there before it becomes an integer.
inline int64_t host_sweep_base_divider(double base_hz) {
  const double q = kCalibrationSourceHz / base_hz;
  if (!std::isfinite(q)) return 1;
  const double r = std::trunc(std::min(q, 1099511627776.0) + 0.5);
  return r <= 0 ? 1 : static_cast<int64_t>(r);
}

inline uint64_t read_be64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w = (w << 8) | p[i];
  return w;
}

// Picoseconds of a centre or an interpolated entry: rounded, then clamped to
// 0..maxv (before the conversion, so that no value overflows it).
inline int64_t clamp_ps(double v, int64_t maxv) {
  const double t = std::trunc(v + 0.5);
  if (!(t > 0)) return 0;
  if (t >= static_cast<double>(maxv)) return maxv;
  return static_cast<int64_t>(t);
}

}  // namespace detail

inline FineLut FineLut::identity(int64_t period) {
  const int64_t maxv = std::max<int64_t>(period, 1) - 1;
  FineLut lut;
  lut.ps.resize(kCodes);
  for (size_t i = 0; i < kCodes; ++i) lut.ps[i] = std::min(static_cast<int64_t>((37 * i + 1) / 2), maxv);
  return lut;
}

inline FineLut FineLut::from_code_density(const std::vector<uint16_t>& codes, int64_t period) {
  const int64_t maxv = std::max<int64_t>(period, 1) - 1;
  FineLut start = identity(period);
  if (codes.empty()) return start;

  std::vector<uint64_t> n(kCodes, 0);
  uint64_t total = 0;
  for (const uint16_t c : codes) {
    if (c < kCodes) {
      ++n[c];
      ++total;
    }
  }
  if (total == 0) return start;

  // Each used code maps to the middle of its share of the period.
  std::vector<size_t> used;
  std::vector<int64_t> centre;
  uint64_t cum = 0;
  for (size_t c = 0; c < kCodes; ++c) {
    if (n[c] == 0) continue;
    const double v = ((static_cast<double>(n[c]) * 0.5 + static_cast<double>(cum)) * static_cast<double>(period)) /
                     static_cast<double>(total);
    used.push_back(c);
    centre.push_back(detail::clamp_ps(v, maxv));
    cum += n[c];
  }
  const size_t m = used.size();
  if (m < 2) return start;

  // Unused codes lie on the line between their used neighbours; the ends
  // follow the slope of the outermost pairs.
  auto line = [&](size_t a, size_t b, size_t i) {
    const double x = (static_cast<double>(i) - static_cast<double>(used[a])) / static_cast<double>(used[b] - used[a]);
    return static_cast<double>(centre[a]) + x * static_cast<double>(centre[b] - centre[a]);
  };
  FineLut lut;
  lut.ps.resize(kCodes);
  size_t k = 1;
  for (size_t i = 0; i < kCodes; ++i) {
    double v;
    if (i <= used[0]) {
      v = line(0, 1, i);
    } else if (i < used[m - 1]) {
      while (used[k] < i) ++k;
      v = line(k - 1, k, i);
    } else {
      v = line(m - 2, m - 1, i);
    }
    lut.ps[i] = detail::clamp_ps(v, maxv);
  }
  for (size_t j = 0; j < m; ++j) lut.ps[used[j]] = centre[j];
  int64_t highest = 0;
  for (int64_t& v : lut.ps) {
    if (v < highest) v = highest;
    highest = v;
  }
  return lut;
}

inline std::vector<zr_raw64_tag> Device::stream_calibration_tags(uint64_t count, double freq_hz, uint8_t tdl_index,
                                                                 std::chrono::milliseconds timeout, Transport transport,
                                                                 uint8_t sweep_steps, uint16_t dwell) {
  return stream_calibration_tags(count, freq_hz, tdl_index, timeout, transport, sweep_steps, dwell, {});
}

inline std::vector<zr_raw64_tag> Device::stream_calibration_tags(uint64_t count, double freq_hz, uint8_t tdl_index,
                                                                 std::chrono::milliseconds timeout, Transport transport,
                                                                 uint8_t sweep_steps, uint16_t dwell,
                                                                 const std::function<void()>& checkpoint) {
  detail::check(zr_set_calibration_freq(handle, freq_hz, nullptr), "set_calibration_freq", handle);
  detail::check(zr_set_stream_channel_mask(handle, 15), "set_stream_channels", handle);
  detail::check(zr_set_stream_interface(handle, static_cast<zr_stream_transport>(transport), ZR_FORMAT_RAW64),
                "set_stream_interface", handle);
  if (sweep_steps <= 1) {
    detail::check(zr_start_calibration_stream(handle, tdl_index), "start_calibration_stream", handle);
  } else {
    detail::check(zr_start_calibration_sweep_stream(handle, tdl_index, sweep_steps, dwell),
                  "start_calibration_sweep_stream", handle);
  }

  std::vector<zr_raw64_tag> records;
  try {
    records.reserve(static_cast<size_t>(std::min(count, detail::kCalibrationReserveLimit)));
    std::vector<uint8_t> buffer(detail::kCalibrationReadBytes);
    std::vector<uint8_t> carry;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    while (records.size() < count) {
      size_t got = 0;
      const zr_status st =
          zr_read_stream_bytes(handle, buffer.data(), buffer.size(), &got, detail::kCalibrationReadTimeoutMs);
      if (st == ZR_OK && got > 0) {
        carry.insert(carry.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      } else if (st != ZR_OK && st != ZR_TIMEOUT) {
        detail::throw_status(st, "read_stream_bytes", zr_last_error(handle));
      }
      if (checkpoint) checkpoint();
      // Words that are no calibration tag are passed over one byte at a
      // time, which realigns on the 8-byte boundaries.
      size_t pos = 0;
      bool appended = false;
      while (records.size() < count && carry.size() - pos >= 8) {
        const uint64_t w = detail::read_be64(carry.data() + pos);
        if ((w >> 63) == 0 && ((w >> 45) & 0xFFFF) == detail::kCalibrationMarker) {
          zr_raw64_tag tag{};
          tag.channel = static_cast<uint8_t>((w >> 61) & 3);
          tag.coarse = static_cast<uint32_t>(w >> 13);
          tag.fine = static_cast<uint16_t>(w & 0x1FFF);
          tag.raw = w;
          records.push_back(tag);
          pos += 8;
          appended = true;
        } else {
          ++pos;
        }
      }
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(pos));
      if (appended) {
        deadline = Clock::now() + timeout;
      } else if (Clock::now() >= deadline) {
        throw Error("stream_calibration_tags: raw64 tag timeout", ZR_TIMEOUT);
      }
    }
  } catch (...) {
    zr_stop_calibration_stream(handle, 0);
    throw;
  }
  detail::check(zr_stop_calibration_stream(handle, 0), "stop_calibration_stream", handle);
  return records;
}

inline std::array<FineLut, 4> Device::run_fine_calibration_all_channels(
    FineCalibrationStats& stats, FineCalibrationCapture& capture, uint64_t total_tags, uint64_t steps, double base_hz,
    uint8_t tdl_index, const std::function<void(uint64_t done, uint64_t total)>& progress) {
  return run_fine_calibration_all_channels(stats, capture, total_tags, steps, base_hz, tdl_index, progress, {});
}

inline std::array<FineLut, 4> Device::run_fine_calibration_all_channels(
    FineCalibrationStats& stats, FineCalibrationCapture& capture, uint64_t total_tags, uint64_t steps, double base_hz,
    uint8_t tdl_index, const std::function<void(uint64_t done, uint64_t total)>& progress,
    const std::function<void()>& checkpoint) {
  const auto per_input =
      static_cast<size_t>(std::min(std::max<uint64_t>(total_tags / 4, 1), detail::kCalibrationReserveLimit));
  for (size_t c = 0; c < 4; ++c) {
    std::vector<uint32_t>().swap(capture.coarse[c]);
    std::vector<uint16_t>().swap(capture.fine[c]);
    capture.coarse[c].reserve(per_input);
    capture.fine[c].reserve(per_input);
  }
  const uint64_t steps_n = std::max<uint64_t>(steps, 1);
  auto distribute = [&capture](const std::vector<zr_raw64_tag>& records) {
    for (const zr_raw64_tag& r : records) {
      if (r.channel > 3) continue;
      capture.fine[r.channel].push_back(r.fine);
      capture.coarse[r.channel].push_back(r.coarse);
    }
  };

  if (detail::instrument_sweep_selected()) {
    // One stream in which the instrument steps the source divider itself.
    if (progress) progress(0, 1);
    const auto sweep = static_cast<uint8_t>(std::min<uint64_t>(steps_n, 255));
    uint64_t dwell = 1;
    if (steps > 1) dwell = std::clamp<uint64_t>(std::max<uint64_t>(total_tags / 4, 1) / sweep, 1, 256);
    if (const auto chosen = detail::sweep_dwell_override()) dwell = std::min<uint64_t>(*chosen, 65535);
    distribute(stream_calibration_tags(total_tags, base_hz, tdl_index, detail::kCalibrationTagTimeout, Transport::usb,
                                       sweep, static_cast<uint16_t>(dwell), checkpoint));
    if (progress) progress(1, 1);
  } else {
    // One start-capture-stop cycle per step, each at its own divider.
    const int64_t divider0 = detail::host_sweep_base_divider(base_hz);
    const uint64_t per_step = std::max<uint64_t>(total_tags / steps_n + (total_tags % steps_n != 0 ? 1 : 0), 1);
    for (uint64_t k = 0; k < steps_n; ++k) {
      int64_t divider = divider0 + detail::kOffsets[k % detail::kOffsets.size()];
      if (divider <= 0) divider = 1;
      const double frequency = detail::kCalibrationSourceHz / static_cast<double>(divider);
      distribute(stream_calibration_tags(per_step, frequency, tdl_index, detail::kCalibrationTagTimeout, Transport::usb,
                                         0, 0, checkpoint));
      if (progress) progress(k + 1, steps_n);
    }
  }

  std::array<FineLut, 4> tables;
  const FineLut reference = FineLut::identity(FineLut::kCyclePs);
  stats = FineCalibrationStats{};
  std::vector<uint64_t> histogram(FineLut::kCodes);
  for (size_t c = 0; c < 4; ++c) {
    const std::vector<uint16_t>& codes = capture.fine[c];
    tables[c] = FineLut::from_code_density(codes, FineLut::kCyclePs);
    stats.samples[c] = codes.size();
    stats.calibrated[c] = tables[c].ps != reference.ps;
    std::fill(histogram.begin(), histogram.end(), 0);
    uint64_t seen = 0;
    for (const uint16_t code : codes) {
      if (code < FineLut::kCodes) {
        ++histogram[code];
        ++seen;
      }
    }
    uint64_t populated = 0;
    double cubes = 0.0;
    for (const uint64_t count : histogram) {
      if (count == 0) continue;
      ++populated;
      const double p = static_cast<double>(count) / static_cast<double>(seen);
      cubes += p * p * p;
    }
    stats.codes_populated[c] = populated;
    stats.residual_rms_ps[c] = seen > 0 ? 962.1542236045113 * std::sqrt(cubes) : 0.0;
    stats.code_error_rms_ps[c] = code_density_error_rms_ps(seen);
  }
  return tables;
}

// A fine calibration of one instrument: the tables of the calibrated delay
// lines and the offsets of the delay lines against delay line 0.
struct FineCalibration {
  struct TdlEntry {
    uint8_t tdl_index = 0;                    // delay line 0..4
    std::array<std::vector<int64_t>, 4> lut;  // per input: fine code -> ps
  };

  std::string serial;
  std::vector<TdlEntry> tdls;  // in calibration order; 1 to 8 in a file
  // [input][delay line]: ps of the delay line relative to delay line 0 of
  // the same input; 0 where none was measured.
  std::array<std::array<int32_t, 5>, 4> tdl_offset_ps{};
};

namespace detail {

inline constexpr char kCalibrationMagic[4] = {'Q', 'C', 'A', 'L'};
inline constexpr uint32_t kCalibrationVersion = 1;
inline constexpr uint32_t kCalibrationMaxSerial = 256;
inline constexpr uint32_t kCalibrationMaxEntries = 8;
// One value per fine code: an instrument has 8192 codes per input and delay
// line, so a longer table is no instrument's (and a damaged count must not
// become a huge allocation).
inline constexpr uint32_t kCalibrationMaxTable = 8192;
inline constexpr uint8_t kCalibrationMaxTdl = 4;

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The folder holding `path`, for the rename and its flush.
inline std::string parent_folder(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Makes a rename in `folder` durable; best effort.
inline void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

inline bool write_all_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace detail

// Writes `cal` as a calibration file at `path`, creating missing folders.
// The file is written under a temporary name beside the target, flushed to
// disk and renamed over the target, so that an interrupted write never
// leaves a damaged calibration behind. The record is written as it is: the
// reader's limits are not applied. Throws Error (ZR_IO_ERROR)
// "save_calibration_file: cannot open <path>" when the file cannot be made
// or put in place, "save_calibration_file: write failed" when writing fails.
inline void save_calibration_file(const std::string& path, const FineCalibration& cal) {
  {
    std::error_code ignored;  // the open below reports a folder that is missing
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  }

  std::string image;
  image.append(detail::kCalibrationMagic, 4);
  detail::put_le(image, detail::kCalibrationVersion, 4);
  detail::put_le(image, static_cast<uint32_t>(cal.serial.size()), 4);
  image += cal.serial;
  detail::put_le(image, static_cast<uint32_t>(cal.tdls.size()), 4);
  for (const FineCalibration::TdlEntry& entry : cal.tdls) {
    image.push_back(static_cast<char>(entry.tdl_index));
    for (const std::vector<int64_t>& table : entry.lut) {
      detail::put_le(image, static_cast<uint32_t>(table.size()), 4);
      for (const int64_t v : table) detail::put_le(image, static_cast<uint64_t>(v), 8);
    }
  }
  for (const auto& input : cal.tdl_offset_ps) {
    for (const int32_t v : input) detail::put_le(image, static_cast<uint32_t>(v), 4);
  }

  const std::string cannot_open = "save_calibration_file: cannot open " + path;
  static std::atomic<uint32_t> serial_number{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial_number++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw Error(cannot_open, ZR_IO_ERROR);
  const bool written = detail::write_all_fd(fd, image.data(), image.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    throw Error("save_calibration_file: write failed", ZR_IO_ERROR);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Error(cannot_open, ZR_IO_ERROR);
  }
  detail::sync_folder(detail::parent_folder(path));
}

// Reads the calibration file at `path`. True, with `cal` replaced, when it is
// a regular file that holds a valid calibration: magic "QCAL", version 1, a
// serial of at most 256 bytes, 1 to 8 entries for distinct delay lines 0..4,
// tables of 1 to 8192 values, and the 20 offsets; bytes after them are not
// read. False, with `cal` untouched, otherwise, and then `why` (when given)
// says what is wrong in words for the user. Never throws for the file's
// content.
inline bool load_calibration_file(const std::string& path, FineCalibration& cal, std::string* why) {
  const auto refuse = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return refuse("the file does not exist");
  if (!std::filesystem::is_regular_file(path, ec)) return refuse("it is not a regular file");
  CloexecInFile in;
  in.open(path, std::ios::binary);
  if (!in) return refuse("it cannot be opened for reading");
  std::vector<unsigned char> bytes;
  auto read = [&](size_t n) {
    bytes.resize(n);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n);
  };
  auto read_u32 = [&](uint32_t& v) {
    if (!read(4)) return false;
    v = static_cast<uint32_t>(detail::get_le(bytes.data(), 4));
    return true;
  };
  const std::string truncated = "the file is truncated";

  FineCalibration fresh;
  if (!read(4)) return refuse(truncated);
  if (std::memcmp(bytes.data(), detail::kCalibrationMagic, 4) != 0) return refuse("it is not a calibration file");
  uint32_t version = 0;
  if (!read_u32(version)) return refuse(truncated);
  if (version != detail::kCalibrationVersion) {
    return refuse("its format version " + std::to_string(version) + " is not 1");
  }
  uint32_t serial_length = 0;
  if (!read_u32(serial_length)) return refuse(truncated);
  if (serial_length > detail::kCalibrationMaxSerial) {
    return refuse("its serial of " + std::to_string(serial_length) + " bytes exceeds the limit of 256");
  }
  if (!read(serial_length)) return refuse(truncated);
  fresh.serial.assign(bytes.begin(), bytes.end());
  uint32_t entries = 0;
  if (!read_u32(entries)) return refuse(truncated);
  if (entries < 1 || entries > detail::kCalibrationMaxEntries) {
    return refuse("it holds " + std::to_string(entries) + " delay-line entries where 1 to 8 are allowed");
  }
  std::array<bool, detail::kCalibrationMaxTdl + 1> seen{};
  fresh.tdls.resize(entries);
  for (FineCalibration::TdlEntry& entry : fresh.tdls) {
    // An index beyond the instrument's delay lines would land on another
    // line (the selector keeps three bits), and a repeated one would
    // overwrite a table of the same file.
    if (!read(1)) return refuse(truncated);
    if (bytes[0] > detail::kCalibrationMaxTdl) {
      return refuse("it names delay line " + std::to_string(bytes[0]) + " where 0 to 4 exist");
    }
    if (seen[bytes[0]]) return refuse("it holds delay line " + std::to_string(bytes[0]) + " twice");
    entry.tdl_index = bytes[0];
    seen[bytes[0]] = true;
    for (std::vector<int64_t>& table : entry.lut) {
      uint32_t count = 0;
      if (!read_u32(count)) return refuse(truncated);
      if (count < 1 || count > detail::kCalibrationMaxTable) {
        return refuse("it holds a table of " + std::to_string(count) +
                      " values where an instrument has 1 to 8192 fine codes");
      }
      if (!read(size_t{count} * 8)) return refuse(truncated);
      table.resize(count);
      for (size_t i = 0; i < count; ++i) table[i] = static_cast<int64_t>(detail::get_le(bytes.data() + 8 * i, 8));
    }
  }
  if (!read(20 * 4)) return refuse(truncated);
  for (size_t i = 0; i < 4; ++i) {
    for (size_t d = 0; d < 5; ++d) {
      const uint64_t v = detail::get_le(bytes.data() + 4 * (5 * i + d), 4);
      fresh.tdl_offset_ps[i][d] = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
  }
  cal = std::move(fresh);
  return true;
}

inline bool load_calibration_file(const std::string& path, FineCalibration& cal) {
  return load_calibration_file(path, cal, nullptr);
}

// "<HOME>/.qarn.timing/calibrations/qarn_cal_<serial>.cal", where letters,
// digits and '-' of the serial stay and every other byte becomes '_' (an
// empty serial is "unknown"), and HOME unset or empty is ".". Creates
// nothing.
inline std::string calibration_path_for_serial(const std::string& serial) {
  std::string name;
  name.reserve(serial.size());
  for (const char ch : serial) {
    const auto u = static_cast<unsigned char>(ch);
    const bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-';
    name.push_back(keep ? ch : '_');
  }
  if (name.empty()) name = "unknown";
  const char* home = std::getenv("HOME");
  std::string path = home && *home ? home : ".";
  path += "/.qarn.timing/calibrations";
  path += "/qarn_cal_";
  path += name;
  path += ".cal";
  return path;
}

}  // namespace qarn::timing
