// Capture to file: the instrument's raw stream recorded into a stream
// capture file for a given time, undecoded. The calling thread sets up the
// instrument, starts the stream and reads it in chunks; a writer thread
// writes the chunks (qarn/timing/capture_queue.hpp), so slow disk writes
// never stall the reads while the queue has room.
#include <qarn/qarn_timing.h>
#include <qarn/timing/capture_queue.hpp>
#include <qarn/timing/stream_file.hpp>

#include "c_api/device_handle.hpp"
#include "c_api/saved_calibration.hpp"
#include "c_api/tag_stream.hpp"
#include "files/file_handles.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

using qarn::timing::CaptureQueue;
using qarn::timing::DeviceImpl;
using qarn::timing::Error;
using qarn::timing::StreamFileHeader;
using qarn::timing::StreamFileWriter;
using Clock = std::chrono::steady_clock;

namespace {

// 1 MiB. With the default of 128 queue chunks, a caller who passes 0 for both gets a queue built
// for 128 x 1048576 = 134217728 bytes.
constexpr uint64_t kDefaultChunkBytes = 1u << 20;
constexpr uint64_t kMinChunkBytes = 4096;
constexpr uint64_t kDefaultQueueChunks = 128;
constexpr double kDefaultSourceHz = 100000.0;
// A duration is capped where 32-bit milliseconds end, as the measurement
// time-outs are, so the deadline arithmetic cannot overflow the clock.
constexpr double kMaxDurationS = 4294967.295;

// The steady clock never steps back, so a change of the system time during a capture cannot bend
// the reported times.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A named step's failing status as an exception: the step's name, then the
// device's own text when it has one.
void step(DeviceImpl& impl, zr_status status, const char* name) {
  // The status travels inside the Error, so failure_of can give the caller the same code the
  // device operation returned. The device's text is read straight after the failing call, before a
  // clean-up call could replace it.
  if (status == ZR_OK) return;
  std::string message = name;
  const std::string text = impl.last_error.get();
  if (!text.empty()) message += ": " + text;
  throw Error(message, status);
}

// The options as the capture applies them.
zr_stream_capture_options normalised(const zr_stream_capture_options& in) {
  // Zero stands for "use the default" in most fields, so a partly filled structure works. run
  // relies on these limits and does not check them again.
  zr_stream_capture_options o = in;
  // NaN fails the comparison and becomes 0, as do zero and negative values. A duration of 0 skips
  // the timed loop in run and leaves just the tail reads; 5000000 is cut to 4294967.295.
  o.duration_s = o.duration_s > 0 ? std::min(o.duration_s, kMaxDurationS) : 0.0;
  // Keeps the low four bits, one for each input: 31 becomes 15 and 18 becomes 2. A mask of 16
  // becomes 0, which the next line turns into all four inputs.
  o.channel_mask = static_cast<uint8_t>(o.channel_mask % 16);
  if (o.channel_mask == 0) o.channel_mask = 15;
  if (!std::isfinite(o.source_hz) || !(o.source_hz > 0)) o.source_hz = kDefaultSourceHz;
  if (o.delta_bits == 0) o.delta_bits = 16;
  if (o.quantum_ps == 0) o.quantum_ps = 8;
  // The zero test has to come before the minimum. The other way round, 0 would be raised to 4096
  // and never reach the 1 MiB default.
  if (o.chunk_bytes == 0) o.chunk_bytes = kDefaultChunkBytes;
  if (o.chunk_bytes < kMinChunkBytes) o.chunk_bytes = kMinChunkBytes;
  if (o.queue_chunks == 0) o.queue_chunks = kDefaultQueueChunks;
  // The reading thread holds one chunk while the one it handed over is with the writer, so fewer
  // than two chunks are never used.
  if (o.queue_chunks == 1) o.queue_chunks = 2;
  if (o.read_timeout_ms == 0) o.read_timeout_ms = 20;
  // Zero means the default here as well, so a caller cannot switch the tail off by passing 0.
  if (o.tail_reads == 0) o.tail_reads = 2;
  if (o.tail_ms == 0) o.tail_ms = 25;
  return o;
}

// If the path cannot be made absolute, the text goes on as given, and opening the file then
// decides whether it is usable.
std::string absolute_path(const char* path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? std::string(path) : p.string();
}

// The text of a failure caught by the capture's one handler.
zr_status failure_of(std::exception_ptr error, std::string& text) {
  // Rethrowing lets the handlers sort the stored exception by type. std::bad_alloc derives from
  // std::exception, so its handler must stand before the general one to keep its own text.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    text = e.what();
    // Error alone carries a status of its own; the other exceptions leave this switch and end as
    // ZR_IO_ERROR.
    return e.status;
  } catch (const std::bad_alloc&) {
    text = "stream capture ran out of memory";
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "stream capture failed";
  }
  return ZR_IO_ERROR;
}

// One capture, from the stream set-up on. The file, the queue and the
// writer thread live here; every exception ends up in the caller's one
// handler after they are gone.
class Capture {
 public:
  // Keeps references to the device object and the caller's result, so both must outlive the
  // capture. The options are copied and are expected to have been through normalised.
  Capture(zr_device* device, const zr_stream_capture_options& options, zr_stream_capture_result& result)
      : device_(device), impl_(device->impl), o_(options), result_(result) {}

  // After a successful run the queue has been joined once already and is joined again here, so
  // stop_and_join must accept a second call. After abandon the queue is gone and this does
  // nothing.
  ~Capture() { finish_writer(); }

  // The order matters: settings first, then file and writer, then the stream, so the first bytes
  // read already have somewhere to go. A throw at any point leaves the clean-up to abandon.
  void run(const std::string& path) {
    // The mask is left in the device object, as the start call below takes no mask argument. The
    // previous value is not put back afterwards.
    impl_.stream_channel_mask = o_.channel_mask;
    const bool internal = o_.mode == ZR_MODE_INTERNAL;
    const bool packed = o_.format == ZR_FORMAT_PACKED_DELTA;
    // These start as the requested values and are replaced by the ones the device reports as
    // applied. The header must describe the stream as it was really packed.
    uint8_t bits = o_.delta_bits;
    uint16_t quantum = o_.quantum_ps;
    if (packed) {
      step(impl_, impl_.set_packed_delta_config(o_.delta_bits, o_.quantum_ps, &bits, &quantum),
           "set_packed_delta_config");
    }
    step(impl_, impl_.set_stream_interface(o_.transport, o_.format), "set_stream_interface");
    if (internal) {
      step(impl_, impl_.set_calibration_freq(o_.source_hz, &result_.applied_divider), "set_calibration_freq");
      // Reports the rate that results from the whole-number divider, not the requested one: a
      // divider of 4 gives a quarter of kCalibrationSourceHz. A divider of 0 is reported as 0 Hz
      // instead of dividing by it.
      result_.source_hz =
          result_.applied_divider ? DeviceImpl::kCalibrationSourceHz / result_.applied_divider : 0.0;
    } else {
      impl_.disable_calibration_source();
    }
    if (o_.set_reference_clock) {
      step(impl_, impl_.set_reference_clock(o_.reference_source, o_.reference_signal, &result_.ref_after_set),
           "set_reference_clock");
      result_.ref_set = 1;
      // The wait comes before the stream starts and before its clock is read, so settling time
      // takes nothing from the requested duration.
      if (o_.reference_settle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o_.reference_settle_ms));
    }

    StreamFileHeader header;
    // The casts need the C constants and the C++ enumerations to keep equal values; a change to
    // one side must be made to the other.
    header.format = static_cast<qarn::timing::Format>(o_.format);
    header.mode = static_cast<qarn::timing::Mode>(o_.mode);
    header.transport = static_cast<qarn::timing::Transport>(o_.transport);
    header.channel_mask = o_.channel_mask;
    header.tdl_index = o_.tdl_index;
    header.delta_bits = bits;
    header.quantum_ps = quantum;
    // Internal raw64 is the same combination for which zr_capture_stream_to_file skips the
    // calibration load, so the two conditions must change together.
    header.raw64_tag_format = internal && o_.format == ZR_FORMAT_RAW64 ? "raw_cf" : "ps";
    file_ = std::make_unique<StreamFileWriter>();
    // Opened before the stream starts, so a path that cannot be written ends the capture with no
    // stream to stop.
    file_->open(path, header);

    queue_ = std::make_unique<CaptureQueue>(static_cast<size_t>(o_.chunk_bytes), static_cast<size_t>(o_.queue_chunks));
    // The writer works on the file object and is given the payload count of the caller's result.
    // Nothing else here counts payload, so the figure is final after the join at the end of run.
    queue_->start_writer(*file_, result_.payload_bytes);

    step(impl_,
         impl_.start_stream_mode(internal ? DeviceImpl::StreamMode::internal_source : DeviceImpl::StreamMode::inputs,
                                 o_.tdl_index),
         "start_stream");
    // Set after the start has succeeded, so abandon does not send a stop for a stream that never
    // began.
    streaming_ = true;
    reset_direct_tag_reads(device_);

    const Clock::time_point stream_start = Clock::now();
    const Clock::time_point deadline =
        stream_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration_s));
    CaptureQueue::Chunk buffer = queue_->take_free_chunk();
    // The deadline is tested between reads, so a read begun just before it still runs to its end
    // and its bytes are kept.
    while (Clock::now() < deadline) {
      const uint64_t got = read(buffer);
      // An empty read leaves the buffer with this thread for the next try, so no empty chunk
      // enters the queue.
      if (got > 0) hand_over(buffer, got);
    }

    // The stream's last bytes: reads until enough have returned bytes or
    // the time budget is spent; the first always happens.
    const Clock::time_point tail_start = Clock::now();
    // With the defaults this ends after two reads with data, at the first empty read, or once 25
    // ms have passed. If the first read returns data after 30 ms, tail_reads stays at 1.
    while (result_.tail_reads < o_.tail_reads) {
      const uint64_t got = read(buffer);
      if (got == 0) break;
      result_.tail_reads += 1;
      result_.tail_bytes += got;
      hand_over(buffer, got);
      if (Clock::now() - tail_start >= std::chrono::milliseconds(o_.tail_ms)) break;
    }
    // Taken before the stop and the join, so it covers the timed reads and the tail but not the
    // wait for the disk.
    result_.capture_s = seconds_since(stream_start);

    step(impl_, impl_.stop_stream_mode(true), "stop_stream");
    // Cleared after the acknowledged stop has succeeded. If that stop throws, the flag is still
    // set and abandon tries once more without waiting.
    streaming_ = false;
    reset_direct_tag_reads(device_);
    // The closing clock status is extra information: when it cannot be read the capture still
    // succeeds and ref_end_valid stays 0.
    if (impl_.get_reference_clock_status(result_.ref_end) == ZR_OK) result_.ref_end_valid = 1;

    // The join comes first, so the queued chunks are dealt with and the writer's error, if any, is
    // settled before it is looked at. Without the rethrow a failed disk write would pass as a good
    // capture.
    queue_->stop_and_join();
    queue_->rethrow_writer_error();
    result_.total_s = seconds_since(stream_start);
  }

  // After a failure: the writer still writes what was queued, and a stream
  // that was started is stopped (unacknowledged).
  void abandon() noexcept {
    // Runs while the caller handles the first exception. Nothing may escape from here, or that
    // exception would be lost and the program ended by noexcept.
    finish_writer();
    if (streaming_) {
      streaming_ = false;
      try {
        impl_.stop_stream_mode(false);
      } catch (...) {
      }
      reset_direct_tag_reads(device_);
    }
  }

 private:
  // One read into `buffer`: the bytes read, 0 for a time-out or nothing.
  uint64_t read(CaptureQueue::Chunk& buffer) {
    uint64_t got = 0;
    // The buffer's size is the read's limit, so this depends on take_free_chunk giving out chunks
    // of full size.
    const zr_status st = impl_.read_stream_bytes(buffer.data(), buffer.size(), got, o_.read_timeout_ms);
    // Silence on the inputs is normal, so a time-out counts as no data and the loop goes on; other
    // failing statuses become exceptions.
    if (st == ZR_TIMEOUT) return 0;
    step(impl_, st, "read_stream_bytes");
    return got;
  }

  void hand_over(CaptureQueue::Chunk& buffer, uint64_t got) {
    // The chunk carries its length in its size. A 1 MiB chunk that received 300 bytes is cut to
    // 300, or stale bytes behind them would reach the file.
    buffer.resize(static_cast<size_t>(got));
    queue_->enqueue_chunk(std::move(buffer));
    // The old buffer has been moved away, so a new one is needed before the next read.
    buffer = queue_->take_free_chunk();
  }

  void finish_writer() noexcept {
    // The writer uses *file_, so it must have ended before the file object is destroyed. The queue
    // is null when the failure came before it was built.
    if (queue_) queue_->stop_and_join();
    queue_.reset();
    file_.reset();
  }

  zr_device* device_;
  DeviceImpl& impl_;
  const zr_stream_capture_options o_;
  zr_stream_capture_result& result_;
  std::unique_ptr<StreamFileWriter> file_;
  std::unique_ptr<CaptureQueue> queue_;  // joined before the file goes
  bool streaming_ = false;
};

}  // namespace

extern "C" {

// Returns the pointer it was given, so the call can be used inside an expression, as
// zr_default_file_capture_options is further down.
ZR_API zr_stream_capture_options* zr_default_stream_capture_options(zr_stream_capture_options* options) {
  if (!options) return options;
  *options = zr_stream_capture_options{};
  options->duration_s = 1.0;
  options->mode = ZR_MODE_EXTERNAL;
  options->format = ZR_FORMAT_PACKED_DELTA;
  options->transport = ZR_TRANSPORT_USB;
  options->channel_mask = 15;
  options->tdl_index = 0;
  options->source_hz = kDefaultSourceHz;
  options->delta_bits = 16;
  options->quantum_ps = 8;
  options->chunk_bytes = kDefaultChunkBytes;
  options->queue_chunks = kDefaultQueueChunks;
  // The on/off fields have no "zero means default" rule in normalised: a structure of zeros
  // neither stops a running stream nor loads the calibration.
  options->stop_running_stream = 1;
  options->load_calibration = 1;
  options->set_reference_clock = 0;
  options->reference_source = ZR_REF_INTERNAL;
  options->reference_signal = ZR_REF_SIGNAL_10MHZ;
  options->reference_settle_ms = 0;
  options->read_timeout_ms = 20;
  options->tail_reads = 2;
  options->tail_ms = 25;
  return options;
}

ZR_API zr_status zr_capture_stream_to_file(zr_device* device, const char* path,
                                           const zr_stream_capture_options* options,
                                           zr_stream_capture_result* result) {
  if (!device || !path || !result) return ZR_INVALID_ARGUMENT;
  zr_stream_capture_options given;
  if (options) {
    // Checked before anything is sent, since run casts these three values to enumerations without
    // a further test.
    if (options->transport > ZR_TRANSPORT_USB || options->format > ZR_FORMAT_PACKED_DELTA ||
        options->mode > ZR_MODE_EXTERNAL) {
      return product_status(device, ZR_INVALID_ARGUMENT, "invalid stream capture options");
    }
    // A capture without an end: refused rather than run until a failure.
    if (std::isinf(options->duration_s) && options->duration_s > 0) {
      // Positive infinity alone ends here. NaN and negative infinity go on and become a duration
      // of 0 in normalised.
      return product_status(device, ZR_INVALID_ARGUMENT, "stream capture duration must be finite");
    }
    given = *options;
  } else {
    zr_default_stream_capture_options(&given);
  }

  *result = zr_stream_capture_result{};
  // A first value in case making the path throws; it is taken again once the path is known.
  Clock::time_point call_start = Clock::now();
  std::exception_ptr failure;
  try {
    const std::string file_path = absolute_path(path);
    // Recorded before the device is touched, so a capture that fails later still tells the caller
    // which file it was for.
    qarn::timing::files::copy_text(result->path, sizeof result->path, file_path);
    call_start = Clock::now();
    const zr_stream_capture_options o = normalised(given);

    // A library tag stream's reader thread reads this device: it ends
    // before the capture touches the device. How it ended does not decide
    // the capture, which stands on its own steps.
    (void)stop_library_tag_stream(device);
    if (o.stop_running_stream) {
      const Clock::time_point stop_start = Clock::now();
      device->impl.stop_stream_mode(true);
      reset_direct_tag_reads(device);
      result->stop_s = seconds_since(stop_start);
      if (o.transport == ZR_TRANSPORT_USB) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Internal raw64 is written with the "raw_cf" label, not as "ps", and goes without the saved
    // calibration.
    if (o.load_calibration && !(o.mode == ZR_MODE_INTERNAL && o.format == ZR_FORMAT_RAW64)) {
      result->calibration_attempted = 1;
      bool restore_clock = false;
      if (device->impl.get_reference_clock_status(result->ref_before) == ZR_OK) {
        result->ref_before_valid = 1;
        const zr_ref_clock_status& before = result->ref_before;
        // Wanted when the caller sets no clock and the external one was requested, active or open
        // to automatic choice. Requested automatic with internal active is restored; requested and
        // active internal is not.
        restore_clock = !o.set_reference_clock && (before.requested == ZR_REF_AUTO ||
                                                   before.requested == ZR_REF_EXTERNAL ||
                                                   before.active == ZR_REF_EXTERNAL);
      }
      std::string reason;
      const zr_status st = load_saved_calibration(device, reason);
      if (st == ZR_OK) {
        result->calibration_loaded = 1;
        device->calibration_loaded = true;
      } else if (st != ZR_NOT_FOUND) {
        return product_status(device, st, "could not load calibration");
      }
      if (restore_clock) {
        // Puts back the requested source, not the active one, so an automatic choice stays
        // automatic.
        device->impl.set_reference_clock(result->ref_before.requested, result->ref_before.signal, nullptr);
      }
    }

    Capture capture(device, o, *result);
    try {
      capture.run(file_path);
    } catch (...) {
      // Stops the writer and the stream while the capture still exists; the bare throw then passes
      // the first exception on unchanged.
      capture.abandon();
      throw;
    }
    return product_status(device);
  } catch (...) {
    failure = std::current_exception();
  }
  // The Capture is gone by now, so this includes its clean-up. It counts from the start of the
  // call, while a successful run counts from the start of the stream.
  result->total_s = seconds_since(call_start);
  std::string text;
  const zr_status status = failure_of(failure, text);
  try {
    // Storing the text can itself throw; the short fixed text is then tried, and the status is the
    // same either way.
    return product_status(device, status, text.c_str());
  } catch (...) {
    return product_status(device, status, "stream capture failed");
  }
}

ZR_API zr_file_capture_options* zr_default_file_capture_options(zr_file_capture_options* options) {
  if (!options) return options;
  *options = zr_file_capture_options{};
  zr_default_stream_options(&options->stream);
  options->duration_s = 1.0;
  options->chunk_bytes = static_cast<uint32_t>(kDefaultChunkBytes);
  options->queue_chunks = static_cast<uint32_t>(kDefaultQueueChunks);
  options->delta_bits = 16;
  options->quantum_ps = 8;
  return options;
}

ZR_API zr_status zr_capture_tags_to_file(zr_device* device, const char* path, const zr_file_capture_options* options,
                                         zr_file_capture_result* result) {
  if (!device || !path || !result) return ZR_INVALID_ARGUMENT;
  zr_file_capture_options defaults;
  // The defaults live in this function's own frame, so the pointer stays valid to its end.
  if (!options) options = zr_default_file_capture_options(&defaults);
  *result = zr_file_capture_result{};

  zr_stream_capture_options capture;
  zr_default_stream_capture_options(&capture);
  // Zero, negative, NaN and infinite durations all become 1 second here, unlike in
  // zr_capture_stream_to_file, where 0 means tail reads alone and infinity is refused.
  capture.duration_s = std::isfinite(options->duration_s) && options->duration_s > 0 ? options->duration_s : 1.0;
  capture.mode = options->stream.internal_source == 1 ? ZR_MODE_INTERNAL : ZR_MODE_EXTERNAL;
  capture.format = ZR_FORMAT_PACKED_DELTA;
  capture.transport = ZR_TRANSPORT_USB;
  uint8_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    // Input i sets bit i: inputs 0 and 2 give 1 + 4 = 5. With no input enabled the mask becomes
    // 15, all four.
    if (options->stream.input_enabled[i] != 0) mask |= static_cast<uint8_t>(1u << i);
  }
  capture.channel_mask = mask == 0 ? 15 : mask;
  capture.source_hz = options->stream.source_hz > 0 ? options->stream.source_hz : kDefaultSourceHz;
  if (options->chunk_bytes != 0) capture.chunk_bytes = options->chunk_bytes;
  if (options->queue_chunks != 0) capture.queue_chunks = options->queue_chunks;
  if (options->delta_bits != 0) {
    // The test comes before the narrowing cast: 256 would turn into 0, which normalised reads as
    // the default of 16. The quantum below needs its test for the same reason.
    if (options->delta_bits > 255) return product_status(device, ZR_INVALID_ARGUMENT, "invalid packed-delta width");
    capture.delta_bits = static_cast<uint8_t>(options->delta_bits);
  }
  if (options->quantum_ps != 0) {
    if (options->quantum_ps > 65535) return product_status(device, ZR_INVALID_ARGUMENT, "invalid timestamp quantum");
    capture.quantum_ps = static_cast<uint16_t>(options->quantum_ps);
  }

  zr_stream_capture_result detail{};
  const zr_status status = zr_capture_stream_to_file(device, path, &capture, &detail);
  // On failure the caller's result stays as cleared above; the details gathered so far are not
  // copied.
  if (status != ZR_OK) return product_status(device, status, "could not capture tags to file");
  qarn::timing::files::copy_text(result->path, sizeof result->path, detail.path);
  result->payload_bytes = detail.payload_bytes;
  result->capture_s = detail.capture_s;
  result->total_s = detail.total_s;
  result->source_hz = detail.source_hz;
  result->tail_reads = detail.tail_reads;
  result->tail_bytes = detail.tail_bytes;
  result->calibration_loaded = detail.calibration_loaded;
  return product_status(device);
}

}  // extern "C"
