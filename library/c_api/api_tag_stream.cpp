// The library's own tag stream: a packed-delta stream over the USB FIFO,
// read by a reader thread of the handle that decodes it into a queue of
// time tags, which the caller collects with zr_read_tags. Without that
// stream zr_read_tags reads a raw64 stream that the caller started by hand,
// tag by tag.
//
// The reader thread reads the device object directly, below the exported
// functions that the caller's thread is refused while it runs; the start
// and stop here call the device object too.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/tag_stream_reader.hpp>

#include "c_api/boundary_limits.hpp"
#include "c_api/device_handle.hpp"
#include "c_api/saved_calibration.hpp"
#include "c_api/tag_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

using qarn::timing::DeviceImpl;
using qarn::timing::Error;
using qarn::timing::StreamFileHeader;
using qarn::timing::TagStreamReader;
using qarn::timing::TimeTag;
using qarn::timing::ms32_at_least_1;

namespace {

constexpr size_t kReaderReadBytes = 1u << 20;
constexpr size_t kReaderQueueLimit = 8388608;
// Time-outs from callers' doubles are capped where 32-bit milliseconds end,
// as the measurement time-outs are.
constexpr double kMaxTimeoutS = 4294967.295;
constexpr const char* kUnavailable = "timestamp streaming is unavailable";
constexpr const char* kReadFailed = "could not read timestamp stream";
constexpr const char* kStopTagStreamFailed = "could not stop timestamp stream";
constexpr const char* kNoTags = "no timestamp tags arrived before timeout";

// The status a stored or caught exception stands for.
zr_status status_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.status;
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

// A failure that ends the start: the start's text with the reason behind it.
struct StartFailure {
  zr_status status;
  std::string reason;
};

// Loads the saved calibration unless the caller asked to skip it or it was
// loaded already. No saved calibration is not a failure; a damaged one or a
// failed upload is.
void load_calibration_once(zr_device* device, bool skip) {
  if (skip || device->calibration_loaded) return;
  std::string failure;
  const zr_status st = load_saved_calibration(device, failure);
  if (st == ZR_OK) {
    device->calibration_loaded = true;
  } else if (st != ZR_NOT_FOUND) {
    throw StartFailure{st, "the saved calibration could not be loaded" + (failure.empty() ? "" : ": " + failure)};
  }
}

void check_step(zr_status status) {
  if (status != ZR_OK) throw StartFailure{status, {}};
}

// How the library's reader thread reads: the device object's stream read,
// with the link's own text for a failure; it never touches the handle's
// product-level text.
TagStreamReader::ByteSource device_byte_source(DeviceImpl& impl) {
  return [&impl](uint8_t* buffer, size_t capacity, size_t& count, uint32_t timeout_ms, std::string& detail) {
    uint64_t got = 0;
    const zr_status st = impl.read_stream_bytes(buffer, capacity, got, timeout_ms);
    count = static_cast<size_t>(got);
    if (st != ZR_OK && st != ZR_TIMEOUT) detail = impl.last_error.get();
    return st;
  };
}

std::chrono::steady_clock::time_point deadline_after(double timeout_s) {
  const double s = std::isnan(timeout_s) ? 0.0 : std::clamp(timeout_s, 0.0, kMaxTimeoutS);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// One pass over the reader's queue: at most `capacity` tags of inputs 0..3
// into `tags`. Returns the number taken from the queue (skipped ones
// included) and copies the stored error into `error`.
size_t take_tags(TagStreamReader& reader, zr_tag* tags, size_t capacity, size_t& stored,
                 std::exception_ptr& error) {
  return reader.take_each(
      capacity,
      [&](const qarn::timing::TimeTag& tag) {
        if (tag.channel < 4) tags[stored++] = qarn::timing::to_zr_tag(tag);
      },
      &error);
}

zr_status read_from_reader(zr_device* device, zr_tag* tags, size_t capacity, size_t* count, double timeout_s) {
  TagStreamReader& reader = *device->reader;
  const bool wait = timeout_s > 0;
  const auto deadline = deadline_after(timeout_s);
  size_t stored = 0;
  for (;;) {
    std::exception_ptr error;
    const size_t taken = take_tags(reader, tags, capacity, stored, error);
    // Tags queued before the reader failed are delivered first; its error
    // shows once the queue is empty, and at every read after that.
    if (taken > 0) break;
    if (error) return product_status(device, status_of(error), kReadFailed);
    if (!wait || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  *count = stored;
  if (stored == 0) return product_status(device, ZR_TIMEOUT, kNoTags);
  return product_status(device);
}

// Picoseconds of a "raw_cf" word: coarse cycles minus the default fine
// table's value of the code.
int64_t raw_cf_offset_ps(uint16_t fine) {
  static const qarn::timing::FineLut lut = qarn::timing::FineLut::default_table();
  return fine < lut.ps.size() ? lut.ps[fine] : 0;
}

zr_status read_direct(zr_device* device, zr_tag* tags, size_t capacity, size_t* count, double timeout_s) {
  uint32_t first_ms = 100;
  if (std::isfinite(timeout_s) && timeout_s > 0) {
    first_ms = ms32_at_least_1(timeout_s);
  }
  DeviceImpl& impl = device->impl;
  // A calibration stream carries coarse count and fine code ("raw_cf"), an
  // inputs stream the time in ps modulo P ("ps").
  const bool raw_cf = impl.stream_mode == DeviceImpl::StreamMode::internal_source;
  constexpr uint64_t kPeriod = qarn::timing::kStreamPeriodPs;
  for (size_t read = 0; read < capacity; ++read) {
    zr_raw64_tag tag{};
    const zr_status st = impl.read_raw64_tag(tag, read == 0 ? first_ms : 1);
    if (st == ZR_TIMEOUT && read > 0) break;
    if (st != ZR_OK) return product_status(device, st, kReadFailed);
    const unsigned i = tag.channel;
    if (i >= 4) continue;
    const uint64_t v = raw_cf ? uint64_t{tag.coarse} * 3333u : (tag.raw & ((uint64_t{1} << 44) - 1)) % kPeriod;
    if (device->raw_time_seen[i] && v < device->raw_last_time_ps[i] && device->raw_last_time_ps[i] - v > kPeriod / 2) {
      device->raw_time_base_ps[i] += static_cast<int64_t>(kPeriod);
    }
    device->raw_last_time_ps[i] = v;
    device->raw_time_seen[i] = true;
    int64_t t = static_cast<int64_t>(v) + device->raw_time_base_ps[i];
    if (raw_cf) t -= raw_cf_offset_ps(tag.fine);
    tags[(*count)++] = zr_tag{i, t};
  }
  return product_status(device);
}

}  // namespace

zr_status stop_library_tag_stream(zr_device* device) {
  zr_status status = ZR_OK;
  if (device->reader) {
    try {
      device->reader->stop();
    } catch (...) {
      status = status_of(std::current_exception());
    }
    device->tag_stream_dropped = device->reader->dropped.load();
  }
  // The instrument streams on whatever the reader met: a failed reader must
  // not leave it running under the next user of the handle.
  if (device->wrapper) {
    zr_status stop_status = ZR_IO_ERROR;
    try {
      stop_status = device->impl.stop_stream_mode(false);
    } catch (...) {
    }
    if (status == ZR_OK) status = stop_status;
  }
  device->reader.reset();
  device->wrapper.reset();
  return status;
}

extern "C" {

ZR_API zr_stream_options* zr_default_stream_options(zr_stream_options* options) {
  if (!options) return options;
  *options = zr_stream_options{};
  for (auto& e : options->input_enabled) e = 1;
  options->internal_source = 0;
  options->reserved = 0;
  options->source_hz = 100000.0;
  return options;
}

ZR_API zr_status zr_start_tag_stream(zr_device* device, const uint32_t enabled[4]) {
  if (!device) return ZR_INVALID_ARGUMENT;
  zr_stream_options options;
  zr_default_stream_options(&options);
  if (enabled) {
    for (int i = 0; i < 4; ++i) options.input_enabled[i] = enabled[i] != 0 ? 1 : 0;
  }
  return zr_start_tag_stream_ex(device, &options);
}

ZR_API zr_status zr_start_tag_stream_ex(zr_device* device, const zr_stream_options* options) {
  if (!device) return ZR_INVALID_ARGUMENT;
  zr_stream_options defaults;
  if (!options) options = zr_default_stream_options(&defaults);
  if (options->internal_source > 1 || !std::isfinite(options->source_hz) || !(options->source_hz > 0)) {
    return ZR_INVALID_ARGUMENT;
  }
  const bool internal = options->internal_source == 1;
  DeviceImpl& impl = device->impl;

  bool stream_started = false;
  std::unique_ptr<qarn::timing::Device> wrapper;
  std::unique_ptr<TagStreamReader> reader;
  zr_status status = ZR_IO_ERROR;
  std::string reason;
  try {
    // Whatever runs is stopped first: an earlier tag stream with its reader
    // thread, then any stream, acknowledged. Neither result matters here:
    // the start stands on its own steps.
    (void)stop_library_tag_stream(device);
    impl.stop_stream_mode(true);
    reset_direct_tag_reads(device);

    uint8_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      if (options->input_enabled[i] != 0) mask |= static_cast<uint8_t>(1u << i);
    }
    if (mask == 0) mask = 15;
    const bool skip_calibration = device->skip_calibration_once;
    device->skip_calibration_once = false;

    wrapper = std::make_unique<qarn::timing::Device>(device, false);
    for (qarn::timing::FineLut& lut : wrapper->luts) {
      lut = qarn::timing::FineLut::identity(qarn::timing::FineLut::kCyclePs);
    }

    if (internal) {
      load_calibration_once(device, skip_calibration);
    } else {
      zr_ref_clock_status clock{};
      if (impl.get_reference_clock_status(clock) != ZR_OK) {
        // An instrument image without clock control: nothing to restore.
        load_calibration_once(device, skip_calibration);
      } else if (clock.requested == ZR_REF_AUTO || clock.requested == ZR_REF_EXTERNAL ||
                 clock.active == ZR_REF_EXTERNAL) {
        load_calibration_once(device, skip_calibration);
        // The upload may have disturbed the clock selection: set it again.
        impl.set_reference_clock(clock.requested, clock.signal, nullptr);
      } else {
        load_calibration_once(device, skip_calibration);
      }
    }

    uint8_t bits = 16;
    uint16_t quantum = 8;
    check_step(impl.set_packed_delta_config(16, 8, &bits, &quantum));
    check_step(impl.set_stream_interface(ZR_TRANSPORT_USB, ZR_FORMAT_PACKED_DELTA));
    impl.stream_channel_mask = mask;
    if (internal) {
      uint32_t divider = 0;
      check_step(impl.set_calibration_freq(options->source_hz, &divider));
    } else {
      impl.disable_calibration_source();
    }
    // The reader's queue, read buffer and decode space are made before the
    // instrument streams: from the start on, every millisecond the reader
    // is not reading fills the instrument's queues.
    reader = std::make_unique<TagStreamReader>(wrapper.get());
    reader->byte_source = device_byte_source(impl);
    reader->reserve_queue(kReaderQueueLimit);
    reader->reserve_buffers(kReaderReadBytes);
    check_step(impl.start_stream_mode(
        internal ? DeviceImpl::StreamMode::internal_source : DeviceImpl::StreamMode::inputs, 0));
    stream_started = true;

    StreamFileHeader header;
    header.format = qarn::timing::Format::packed_delta;
    header.mode = internal ? qarn::timing::Mode::internal : qarn::timing::Mode::external;
    header.transport = qarn::timing::Transport::usb;
    header.channel_mask = mask;
    header.tdl_index = 0;
    header.delta_bits = bits;
    header.quantum_ps = quantum;
    header.raw64_tag_format = internal ? "raw_cf" : "ps";

    reader->start(header, kReaderReadBytes, kReaderQueueLimit);

    device->wrapper = std::move(wrapper);
    device->reader = std::move(reader);
    device->tag_stream_dropped = 0;
    return product_status(device);
  } catch (const StartFailure& failure) {
    status = failure.status;
    reason = failure.reason;
  } catch (...) {
    status = status_of(std::current_exception());
  }
  // Nothing of a failed start stays: the reader thread is joined, and an
  // instrument stream already started is stopped again.
  reader.reset();
  wrapper.reset();
  if (stream_started) {
    try {
      impl.stop_stream_mode(false);
    } catch (...) {
    }
  }
  reset_direct_tag_reads(device);
  try {
    const std::string text = reason.empty() ? kUnavailable : std::string(kUnavailable) + ": " + reason;
    return product_status(device, status, text.c_str());
  } catch (...) {
    return product_status(device, status, kUnavailable);
  }
}

ZR_API zr_status zr_read_tags(zr_device* device, zr_tag* tags, size_t capacity, size_t* count, double timeout_s) {
  if (!device || !tags || !count || capacity == 0) return ZR_INVALID_ARGUMENT;
  *count = 0;
  try {
    if (device->reader) return read_from_reader(device, tags, capacity, count, timeout_s);
    return read_direct(device, tags, capacity, count, timeout_s);
  } catch (...) {
    return product_status(device, ZR_IO_ERROR, kReadFailed);
  }
}

ZR_API zr_status zr_stop_tag_stream(zr_device* device) {
  if (!device) return ZR_INVALID_ARGUMENT;
  DeviceImpl& impl = device->impl;
  zr_status status = ZR_OK;
  try {
    if (!device->reader && !device->wrapper) {
      status = impl.stop_stream_mode(true);
      reset_direct_tag_reads(device);
      return product_status(device, status, kStopTagStreamFailed);
    }
    // The reader is joined first; the instrument's stream is stopped
    // whatever the reader reports, and the reader's failure, the first
    // cause, is the one returned.
    status = stop_library_tag_stream(device);
    reset_direct_tag_reads(device);
  } catch (...) {
    device->reader.reset();
    device->wrapper.reset();
    status = ZR_IO_ERROR;
  }
  return product_status(device, status, kStopTagStreamFailed);
}

ZR_API zr_status zr_get_tag_stream_stats(zr_device* device, zr_tag_stream_stats* stats) {
  if (!device || !stats) return ZR_INVALID_ARGUMENT;
  *stats = zr_tag_stream_stats{};
  if (!device->reader) {
    stats->dropped = device->tag_stream_dropped;
    return ZR_OK;
  }
  TagStreamReader& reader = *device->reader;
  stats->dropped = reader.dropped.load();
  try {
    std::lock_guard<std::mutex> lock(reader.mutex);
    stats->queued = reader.queue.size();
  } catch (...) {
    return ZR_IO_ERROR;
  }
  return ZR_OK;
}

}  // extern "C"
