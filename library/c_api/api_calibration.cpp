// Calibration exports: the library's calibration run, calibration file
// paths, loading and uploading.
#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>
#include <qarn/timing/coincidence.hpp>

#include "c_api/device_handle.hpp"
#include "files/calibration_file.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using qarn::timing::Device;
using qarn::timing::Error;
using qarn::timing::FineCalibration;
using qarn::timing::FineCalibrationCapture;
using qarn::timing::FineCalibrationStats;
using qarn::timing::FineLut;

namespace {

constexpr double kDefaultDurationS = 0.1;
constexpr double kDefaultRateHz = 100000.0;
// With the other two defaults this gives ceil(0.1 * 100000) = 10000 tags per step, so 720000 tags
// per delay line.
constexpr uint32_t kDefaultSteps = 72;
constexpr uint8_t kCalibratedLines = 3;  // delay lines 0, 1 and 2
// Tags per delay line: 23 times the default run. Beyond it a run would hold
// gigabytes of tags and take minutes per delay line.
constexpr double kMaxTagsPerLine = 16777216.0;
// What every input must deliver on every delay line for its table to count:
// a dead input yields no tags, a stuck one a handful of codes, while a
// working delay line spans the clock cycle in well over a hundred codes.
constexpr uint64_t kMinSamples = 1000;
constexpr uint64_t kMinCodes = 32;
// Reference series shorter than this give no delay-line offset.
constexpr uint64_t kOffsetMinTags = 128;

constexpr const char* kInvalidOptions = "invalid calibration options";
constexpr const char* kInvalidDurationRate = "invalid calibration duration/rate";
constexpr const char* kNotEnoughSamples = "calibration did not receive enough valid samples";
constexpr const char* kUploadFailed = "could not upload calibration";
constexpr const char* kSaveFailed = "could not save calibration";
constexpr const char* kCalibrationFailed = "calibration failed";
constexpr const char* kSavedUploadFailed = "could not upload saved calibration";

// Times of one input on one delay line: coarse cycles less the table's
// picoseconds of the fine code.
std::vector<int64_t> tag_times(const FineCalibrationCapture& capture, size_t input, const FineLut& table) {
  // Coarse and fine values are paired by index, so the shorter of the two lists sets how many
  // times come out.
  const size_t n = std::min(capture.coarse[input].size(), capture.fine[input].size());
  std::vector<int64_t> times(n);
  for (size_t j = 0; j < n; ++j) {
    int64_t t = static_cast<int64_t>(capture.coarse[input][j]) * FineLut::kCyclePs;
    const uint16_t code = capture.fine[input][j];
    // A code past the end of the table has no correction and keeps its plain coarse time.
    if (code < table.ps.size()) t -= table.ps[code];
    times[j] = t;
  }
  return times;
}

zr_status run_calibration(zr_device* dev, const zr_calibration_options& options, uint64_t total) {
  Device wrapper(dev, false);
  for (FineLut& lut : wrapper.luts) lut = FineLut::identity(FineLut::kCyclePs);

  // The identity is read before any capture because its serial names the file written at the end.
  zr_identity identity{};
  qarn::timing::detail::check(zr_identify(dev, &identity), "identify", dev);
  FineCalibration cal;
  cal.serial = qarn::timing::identity_serial(identity);

  std::array<std::vector<int64_t>, 4> reference;
  for (uint8_t line = 0; line < kCalibratedLines; ++line) {
    FineCalibrationStats stats;
    FineCalibrationCapture capture;
    std::array<FineLut, 4> tables =
        wrapper.run_fine_calibration_all_channels(stats, capture, total, options.steps, options.rate_hz, line, {});
    for (size_t input = 0; input < 4; ++input) {
      // Both minimums must hold: 5000 tags in 10 codes still fail. One failing input ends the
      // whole run, before any file is written, so an earlier calibration file stays as it was.
      if (stats.samples[input] >= kMinSamples && stats.codes_populated[input] >= kMinCodes) continue;
      char text[256];
      std::snprintf(text, sizeof text,
                    "%s: input %zu on delay line %u gave %llu tags in %llu codes (%llu in %llu needed)",
                    kNotEnoughSamples, input, unsigned{line}, static_cast<unsigned long long>(stats.samples[input]),
                    static_cast<unsigned long long>(stats.codes_populated[input]),
                    static_cast<unsigned long long>(kMinSamples), static_cast<unsigned long long>(kMinCodes));
      return product_status(dev, ZR_IO_ERROR, text);
    }
    FineCalibration::TdlEntry entry;
    entry.tdl_index = line;
    for (size_t input = 0; input < 4; ++input) {
      // Must come before the table is moved into the entry below, which would leave nothing to
      // convert with.
      std::vector<int64_t> times = tag_times(capture, input, tables[input]);
      if (line == 0) {
        reference[input] = std::move(times);
      } else if (!reference[input].empty()) {
        const auto offset =
            qarn::timing::estimate_periodic_phase_offset_ps(reference[input], times, FineLut::kCyclePs, kOffsetMinTags);
        if (offset) cal.tdl_offset_ps[input][line] = static_cast<int32_t>(*offset);
      }
      entry.lut[input] = std::move(tables[input].ps);
    }
    cal.tdls.push_back(std::move(entry));
  }

  // The previous file is replaced only by a calibration that was written,
  // read back and uploaded.
  const std::string path = qarn::timing::calibration_path_for_serial(cal.serial);
  const std::string pending = path + ".pending";
  qarn::timing::save_calibration_file(pending, cal);
  // Loading the pending file with upload set tests the written file and sends its tables in one
  // step. On failure the pending file is deleted and the file at the final path is left alone.
  if (const zr_status st = zr_load_calibration_file(dev, pending.c_str(), 1); st != ZR_OK) {
    std::remove(pending.c_str());
    return product_status(dev, st, kUploadFailed);
  }
  if (!qarn::timing::promote_calibration_file(pending, path)) return product_status(dev, ZR_IO_ERROR, kSaveFailed);
  // Set only after the promotion succeeded; from then on zr_is_calibrated answers 1 without asking
  // the instrument.
  dev->calibration_loaded = true;
  return product_status(dev);
}

// Shared by both path exports. The buffer must hold the path and its terminator, so a path of 40
// characters needs out_size of at least 41; a smaller buffer is refused and left unwritten rather
// than given a truncated path.
zr_status write_path(const char* serial, char* out, size_t out_size) {
  if (!serial || !out || out_size == 0) return ZR_INVALID_ARGUMENT;
  try {
    const std::string path = qarn::timing::calibration_path_for_serial(serial);
    if (path.size() + 1 > out_size) return ZR_INVALID_ARGUMENT;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return ZR_OK;
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

}  // namespace

extern "C" {

// Returns its argument, null included, so that the call can be nested as zr_calibrate does.
ZR_API zr_calibration_options* zr_default_calibration_options(zr_calibration_options* options) {
  if (options) {
    options->duration_s = kDefaultDurationS;
    options->rate_hz = kDefaultRateHz;
    options->steps = kDefaultSteps;
  }
  return options;
}

ZR_API zr_status zr_calibrate(zr_device* device) {
  zr_calibration_options options;
  return zr_calibrate_ex(device, zr_default_calibration_options(&options));
}

ZR_API zr_status zr_calibrate_ex(zr_device* device, const zr_calibration_options* options) {
  if (!device) return ZR_INVALID_ARGUMENT;
  if (const zr_status st = refuse_while_reader_runs(device); st != ZR_OK) return st;
  zr_calibration_options o;
  zr_default_calibration_options(&o);
  if (options) o = *options;
  // Written as a negated comparison so that NaN, for which every ordering test is false, takes the
  // default just as zero and negative values do.
  if (!(o.duration_s > 0)) o.duration_s = kDefaultDurationS;
  if (!(o.rate_hz > 0)) o.rate_hz = kDefaultRateHz;
  if (o.steps == 0) o.steps = kDefaultSteps;
  // Negative infinity was already replaced by the default, so this catches the positive one.
  if (std::isinf(o.duration_s) || std::isinf(o.rate_hz))
    return product_status(device, ZR_INVALID_ARGUMENT, kInvalidOptions);
  // Rounds up to whole tags per step: 0.15 expected tags become 1. Two finite options can still
  // multiply to infinity, or underflow to 0, and both are refused here.
  const double per_step = std::ceil(o.duration_s * o.rate_hz);
  if (!std::isfinite(per_step) || per_step < 1)
    return product_status(device, ZR_INVALID_ARGUMENT, kInvalidDurationRate);
  const double total = per_step * o.steps;
  // The limit applies to one delay line, not to all three together. At 72 steps and 100000 Hz, 1 s
  // gives 7200000 tags and passes, while 10 s gives 72000000 and is refused. The check also keeps
  // the conversion to uint64_t below in range.
  if (!std::isfinite(total) || total < 1 || total > kMaxTagsPerLine) {
    return product_status(device, ZR_INVALID_ARGUMENT, kInvalidDurationRate);
  }
  try {
    return run_calibration(device, o, static_cast<uint64_t>(total));
  } catch (const Error& e) {
    return product_status(device, e.status, e.what());
  } catch (...) {
    return product_status(device, ZR_IO_ERROR, kCalibrationFailed);
  }
}

ZR_API zr_status zr_calibration_path_for_serial(const char* serial, char* out, size_t out_size) {
  return write_path(serial, out, out_size);
}

ZR_API zr_status zr_get_calibration_path(const char* serial, char* out, size_t out_size) {
  return write_path(serial, out, out_size);
}

// Answers 1 only when the file actually loads; a file that is present but does not load counts as
// 0, as do a null serial and an exception.
ZR_API int zr_calibration_file_exists(const char* serial) {
  if (!serial) return 0;
  try {
    return qarn::timing::calibration_file_loads(qarn::timing::calibration_path_for_serial(serial)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Tries the cheapest answer first: the handle's flag, then the file belonging to the serial the
// instrument reports. The second route only tests that the file loads; it neither uploads it nor
// sets the flag.
ZR_API int zr_is_calibrated(zr_device* device) {
  if (!device) return 0;
  if (device->calibration_loaded) return 1;
  // Identifying needs the command link, so with the reader running the answer is 0 even if a file
  // exists.
  if (reader_running(device)) return 0;
  try {
    zr_identity identity{};
    if (device->impl.identify(identity, qarn::timing::kDefaultReplyTimeoutMs) != ZR_OK) return 0;
    const std::string path = qarn::timing::calibration_path_for_serial(qarn::timing::identity_serial(identity));
    return qarn::timing::calibration_file_loads(path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ZR_API zr_status zr_load_calibration_file(zr_device* device, const char* path, int upload) {
  if (!device || !path) return ZR_INVALID_ARGUMENT;
  // Only an upload needs the link, so a load without one may proceed while the reader runs.
  if (upload) {
    if (const zr_status st = refuse_while_reader_runs(device); st != ZR_OK) return st;
  }
  try {
    return qarn::timing::load_calibration_into(device->impl, path, upload != 0);
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

ZR_API zr_status zr_load_calibration_for_serial(zr_device* device, const char* serial, int upload) {
  if (!device || !serial) return ZR_INVALID_ARGUMENT;
  std::string path;
  try {
    path = qarn::timing::calibration_path_for_serial(serial);
  } catch (...) {
    return ZR_IO_ERROR;
  }
  return zr_load_calibration_file(device, path.c_str(), upload);
}

ZR_API zr_status zr_load_calibration(zr_device* device, int upload) {
  if (!device) return ZR_INVALID_ARGUMENT;
  // Refused even when upload is 0, because the serial has to be read from the instrument first.
  if (const zr_status st = refuse_while_reader_runs(device); st != ZR_OK) return st;
  zr_identity identity{};
  zr_status st = ZR_OK;
  try {
    st = device->impl.identify(identity, qarn::timing::kDefaultReplyTimeoutMs);
  } catch (...) {
    return ZR_IO_ERROR;
  }
  if (st != ZR_OK) return st;
  // The extra zeroed byte terminates the text even when the serial fills its whole field.
  char serial[sizeof identity.serial + 1] = {};
  std::memcpy(serial, identity.serial, sizeof identity.serial);
  return zr_load_calibration_for_serial(device, serial, upload);
}

ZR_API zr_status zr_upload_saved_calibration(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  return product_status(device, zr_load_calibration(device, 1), kSavedUploadFailed);
}

ZR_API zr_status zr_upload_calibration_file(zr_device* device, const char* path) {
  if (!device || !path) return ZR_INVALID_ARGUMENT;
  // zr_load_calibration_file passes no message of its own when loading fails, so this wrapper
  // supplies one along with the status.
  return product_status(device, zr_load_calibration_file(device, path, 1), kUploadFailed);
}

}  // extern "C"
