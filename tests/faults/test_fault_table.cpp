// The library's main entry points through the simulated instrument's
// faults: one table, a row per entry point and a column per fault. Each
// cell holds the outcome the library documents for that entry point under
// that fault: a status, for a failure a part of the error text that
// zr_last_error reports, and the seconds its documented reply, read and
// stream deadlines add up to. Every cell also checks what holds whatever
// the outcome: the calls end within those deadlines (with a generous
// margin), no thread of the library is left running, the instrument's
// stream is stopped where the library says it is, and no tag already
// delivered or queued is lost.
//
// The handle is an FTDI-only handle ("ftdi://QT000001"): commands travel
// over the module's asynchronous bridge, streams through its synchronous
// FIFO, and the software measurements can run on the tag stream.
#include "faults/fault_bench.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace faults_test {
namespace {

// ---------------------------------------------------------------- faults

enum Fault : size_t {
  kLost,           // every reply lost
  kLostAck,        // every acknowledgement lost that the library may do without
  kLate,           // every reply later than its command's reply wait
  kWrongEcho,      // echoed fields falsified (divider, DAC code, cycles, masks, profile ...)
  kGarbage,        // random bytes before every reply and inside every stream
  kStall,          // the stream stops producing but stays running
  kVanished,       // the USB module unplugged
  kNoClockControl, // clock commands never answered
  kNoCountStream,  // count stream started but never sends a sample
  kFaults
};

constexpr const char* kFaultNames[kFaults] = {
    "lost reply",     "lost acknowledgement", "late reply",       "wrong echo",     "garbage in stream",
    "stalled stream", "link vanished",        "no clock control", "no count stream"};

// Later than the reply wait of a command (250 or 400 ms; a DAC write's
// retries wait 700 ms and so get theirs). A batch of fine-table
// acknowledgements may take 1000 ms: the upload's replies come later still.
constexpr uint32_t kLateMs = 450;
constexpr uint32_t kLateUploadMs = 1100;

// Replies a lost one of which counts as given: 0x12 tag stream start, 0x13
// its acknowledged stop, 0x15 stream interface, 0x34 and 0x35 calibration
// stream start and stop, 0x52 and 0x53 measurement runs, 0x55 count stream
// start, 0x57 its stop, 0x74 packed-delta profile.
constexpr uint8_t kLostAckCodes[] = {0x12, 0x13, 0x15, 0x34, 0x35, 0x52, 0x53, 0x55, 0x57, 0x74};

// Replies that echo what was sent or applied.
constexpr uint8_t kEchoCodes[] = {0x12, 0x15, 0x32, 0x50, 0x51, 0x60, 0x70, 0x71, 0x73, 0x74, 0x77, 0x78, 0x79, 0x7A};

// Margin over a documented deadline: a loaded machine, a sanitizer
// (ThreadSanitizer slows the calls' own work several times over).
#if defined(__SANITIZE_THREAD__)
constexpr double kSlackS = 15.0;
#else
constexpr double kSlackS = 5.0;
#endif

// Seconds this process's threads have spent runnable but waiting for a CPU,
// summed over the threads alive now (each thread's run-queue wait from its
// scheduler statistics). On a machine busy with other work, a cell's calls,
// the simulated instrument and the stand-in wait that long on top of what
// the library's deadlines say.
double run_queue_wait_s() {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream f(task.path() / "schedstat");
    long long on_cpu_ns = 0, waiting_ns = 0;
    if (f >> on_cpu_ns >> waiting_ns) total += static_cast<double>(waiting_ns) * 1e-9;
  }
  return total;
}

qarn::sim::Faults instrument_faults(Fault fault, uint32_t late_ms) {
  qarn::sim::Faults f;
  switch (fault) {
    case kLost: f.lost_reply_probability = 1.0; break;
    case kLostAck:
      for (uint8_t code : kLostAckCodes) f.silent_codes.set(code);
      break;
    case kLate: f.late_reply_ms = late_ms; break;
    case kWrongEcho:
      for (uint8_t code : kEchoCodes) f.wrong_echo_codes.set(code);
      break;
    case kGarbage:
      // Before every reply too: the command link is a byte stream as well.
      // None of these bytes is a reply id, which no reader could tell from
      // the first byte of a reply.
      f.reply_prefix = {0x00, 0x55, 0xAA};
      f.garbage_before_stream = 5;
      f.garbage_every_bytes = 20000;
      f.garbage_bytes = 7;
      break;
    case kStall: f.stall_after_bytes = 1; break;  // a running stream stops at once
    case kNoClockControl: f.no_clock_control = true; break;
    case kNoCountStream: f.no_count_stream = true; break;
    case kVanished:
    case kFaults: break;
  }
  return f;
}

// ------------------------------------------------------------------ cells

// What one cell saw: the first call that failed, with its status and the
// handle's error text right after it.
struct Outcome {
  zr_status status = ZR_OK;
  std::string call;
  std::string text;
  bool had_handle = false;  // a handle was open when the row ended
  // A mid-stream fault that never struck: a failure of the cell, unless the
  // call timed out before its stream began on a busy machine (then the cell
  // runs once more and its second run decides).
  bool strike_missed = false;
};

struct Cell {
  Fault fault = kLost;
  uint32_t late_ms = kLateMs;
  zr_device* dev = nullptr;
  std::string folder;  // the cell's HOME and files
  Outcome outcome;

  // The fault strikes now.
  void switch_on() const {
    if (fault == kVanished) {
      bench->unplug();
    } else {
      model().set_faults(instrument_faults(fault, late_ms));
    }
  }

  std::string path(const char* name) const { return folder + "/" + name; }

  // One call of the entry point; the first failure is the cell's outcome.
  zr_status call(const char* name, zr_status status) {
    if (status != ZR_OK && outcome.status == ZR_OK) outcome = {status, name, dev ? zr_last_error(dev) : ""};
    return status;
  }
};

// ------------------------------------------------------------------- rows

void open_row(Cell& c) {
  c.switch_on();
  c.call("zr_open", zr_open(&c.dev, kPort, 0));
  if (c.outcome.status != ZR_OK) {
    EXPECT_EQ(c.dev, nullptr) << "a failed open leaves no handle";
  }
}

void identify_row(Cell& c) {
  c.switch_on();
  zr_identity id{};
  if (c.call("zr_identify", zr_identify(c.dev, &id)) == ZR_OK) {
    EXPECT_STREQ(id.id, "QARN-TDC-QT000001");
  }
}

// The status read, then the switch, which fails as the read did when the
// read fails.
void clock_row(Cell& c) {
  c.switch_on();
  zr_ref_clock_status status{};
  const zr_status read = c.call("zr_get_reference_clock_status", zr_get_reference_clock_status(c.dev, &status));
  if (read == ZR_OK) {
    EXPECT_EQ(status.raw, 300u);
  }
  const zr_status set =
      c.call("zr_set_reference_clock", zr_set_reference_clock(c.dev, ZR_REF_AUTO, ZR_REF_SIGNAL_10MHZ, &status));
  if (read != ZR_OK) {
    EXPECT_EQ(set, read);
  }
}

void threshold_row(Cell& c) {
  c.switch_on();
  double applied = 0;
  if (c.call("zr_set_input_threshold", zr_set_input_threshold(c.dev, 0, &applied, 1.0)) == ZR_OK) {
    EXPECT_NEAR(applied, 1.0, 1e-3);
    EXPECT_EQ(model().state().dac_codes[0], 0xC000) << "the threshold did not reach the DAC";
  }
}

constexpr double kGateS = 0.05;

// Start, two reads, stop. The module vanishes between the start and the
// reads; every other fault is there from the start. `software`: the fault
// moves the gates onto the handle's tag stream.
template <typename Result, typename Start, typename Read>
void measurement_row(Cell& c, Start start, Read read, const char* start_name, const char* read_name,
                     bool software) {
  if (c.fault != kVanished) c.switch_on();
  if (c.call(start_name, start()) == ZR_OK) {
    if (c.fault == kVanished) c.switch_on();
    for (int i = 0; i < 2; ++i) {
      Result r{};
      if (c.call(read_name, read(r)) != ZR_OK) break;
      EXPECT_NEAR(r.period_s, kGateS, 1e-6) << "gate " << i;
    }
    if (c.outcome.status == ZR_OK) {
      EXPECT_EQ(model().state().streaming, software) << "gates counted on the tag stream";
    }
  }
  // The stop fails too once the module is gone; it is not the cell's outcome.
  const zr_status stop = zr_stop_measurements(c.dev);
  if (c.fault != kVanished) c.call("zr_stop_measurements", stop);
}

void count_row(Cell& c) {
  measurement_row<zr_count_result>(
      c, [&] { return zr_start_count_measurements(c.dev, kGateS); },
      [&](zr_count_result& r) { return zr_read_count_measurement(c.dev, &r, 0.0); }, "zr_start_count_measurements",
      "zr_read_count_measurement", c.fault == kNoCountStream);
}

void coincidence_row(Cell& c) {
  measurement_row<zr_coincidence_result>(
      c, [&] { return zr_start_coincidence_measurements(c.dev, 10000, kGateS); },
      [&](zr_coincidence_result& r) { return zr_read_coincidence_measurement(c.dev, &r, 0.0); },
      "zr_start_coincidence_measurements", "zr_read_coincidence_measurement", false);
}

// Reads everything the tag stream delivers, waiting up to `timeout_s` per
// read, until a read fails or `until` holds (checked between reads).
zr_status read_tags_until(Cell& c, std::vector<zr_tag>& tags, double timeout_s, const std::function<bool()>& until) {
  std::vector<zr_tag> buf(1u << 16);
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t got = 0;
    const zr_status st = zr_read_tags(c.dev, buf.data(), buf.size(), &got, timeout_s);
    if (st != ZR_OK) {
      EXPECT_EQ(got, 0u) << "a failing read reports no tags";
      return st;
    }
    tags.insert(tags.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (until() || Clock::now() >= give_up) return ZR_OK;
  }
}

void tag_stream_row(Cell& c) {
  const bool mid_stream = c.fault == kStall || c.fault == kVanished;
  if (!mid_stream) c.switch_on();
  if (c.call("zr_start_tag_stream", zr_start_tag_stream(c.dev, nullptr)) != ZR_OK) {
    EXPECT_FALSE(model().state().streaming) << "a failed start leaves the instrument streaming";
    return;
  }
  std::vector<zr_tag> tags;
  c.call("zr_read_tags", read_tags_until(c, tags, 2.0, [&] { return tags.size() >= 1000; }));
  zr_tag_stream_stats held{};
  if (mid_stream && c.outcome.status == ZR_OK) {
    // Let tags pile up in the queue, then the fault: every tag queued
    // before it must still come out.
    wait_until([&] {
      zr_get_tag_stream_stats(c.dev, &held);
      return held.queued >= 500;
    });
    c.switch_on();
    zr_get_tag_stream_stats(c.dev, &held);
  }
  const size_t before = tags.size();
  const auto until = Clock::now() + std::chrono::milliseconds(mid_stream ? 20000 : 200);
  c.call("zr_read_tags", read_tags_until(c, tags, 1.0, [&] { return Clock::now() >= until; }));
  EXPECT_GE(tags.size() - before, held.queued) << "tags queued before the fault were lost";

  // The reader's failure is the stop's too; the stream is stopped either way.
  const zr_status stop = zr_stop_tag_stream(c.dev);
  if (c.fault == kVanished) {
    EXPECT_EQ(stop, ZR_IO_ERROR);
    EXPECT_STREQ(zr_last_error(c.dev), "could not stop timestamp stream");
  } else {
    c.call("zr_stop_tag_stream", stop);
    EXPECT_FALSE(model().state().streaming) << "the stop left the instrument streaming";
  }

  const std::vector<TruthTag> truth = model().take_truth();
  ASSERT_FALSE(tags.empty());
  if (c.fault == kGarbage) {
    // Packed-delta records carry no framing: garbage that shifts the records
    // goes unnoticed until a record breaks a rule of the format, and what is
    // decoded until then is made up (how much depends on where the garbage
    // falls). The stream goes on and real tags keep coming.
    const size_t real = tags_in_truth(tags, truth);
    EXPECT_GE(real, 100u) << real << " of " << truth.size() << " tags sent were decoded";
  } else {
    EXPECT_EQ(truth_run_mismatch(tags, truth), "");
  }
}

// The fault strikes while the host reads a stream: the module vanishes, or
// the stream stalls, once the host holds some of its bytes (so that a
// capture's file has payload). A capture runs for seconds, long enough for
// the strike to land however late this thread gets to it.
std::unique_ptr<WhenReady> strike_while_streaming(Cell& c) {
  const uint64_t start = fifo_bytes_read();
  return std::make_unique<WhenReady>([start] { return fifo_bytes_read() > start + 4096; },
                                     [&c] { c.switch_on(); });
}

// A capture that the module's loss ends early runs long enough for it to
// strike.
double capture_duration_s(Fault fault) {
  if (fault == kVanished) return 3.0;
  return fault == kStall ? 0.5 : 0.1;
}

void check_capture_file(Cell& c, const std::string& path, uint64_t payload_bytes, bool expect_bytes) {
  if (c.fault != kVanished) {
    EXPECT_FALSE(model().state().streaming) << "the capture left the instrument streaming";
  }
  if (!std::filesystem::exists(path)) {
    EXPECT_EQ(payload_bytes, 0u);
    return;
  }
  EXPECT_EQ(payload_on_disk(path), static_cast<int64_t>(payload_bytes)) << "bytes counted did not reach the file";
  if (expect_bytes) {
    EXPECT_GT(payload_bytes, 0u);
  }
}

void capture_stream_row(Cell& c) {
  const bool mid = c.fault == kStall || c.fault == kVanished;
  std::unique_ptr<WhenReady> strike;
  if (mid) {
    strike = strike_while_streaming(c);
  } else {
    c.switch_on();
  }
  zr_stream_capture_options o;
  zr_default_stream_capture_options(&o);
  o.duration_s = capture_duration_s(c.fault);
  zr_stream_capture_result r{};
  const std::string path = c.path("stream.qntime");
  c.call("zr_capture_stream_to_file", zr_capture_stream_to_file(c.dev, path.c_str(), &o, &r));
  const bool fired = strike && strike->finish();
  c.outcome.strike_missed = mid && !fired;
  check_capture_file(c, path, r.payload_bytes, c.outcome.status == ZR_OK || mid);
  if (c.fault == kNoClockControl) {
    EXPECT_EQ(r.ref_before_valid, 0u);
    EXPECT_EQ(r.ref_end_valid, 0u);
  }
}

void capture_tags_row(Cell& c) {
  const bool mid = c.fault == kStall || c.fault == kVanished;
  std::unique_ptr<WhenReady> strike;
  if (mid) {
    strike = strike_while_streaming(c);
  } else {
    c.switch_on();
  }
  zr_file_capture_options o;
  zr_default_file_capture_options(&o);
  o.duration_s = capture_duration_s(c.fault);
  zr_file_capture_result r{};
  const std::string path = c.path("tags.qntime");
  c.call("zr_capture_tags_to_file", zr_capture_tags_to_file(c.dev, path.c_str(), &o, &r));
  const bool fired = strike && strike->finish();
  c.outcome.strike_missed = mid && !fired;
  if (c.outcome.status != ZR_OK) {
    EXPECT_EQ(r.payload_bytes, 0u) << "a failed capture reports zeros";
    if (c.fault != kVanished) {
      EXPECT_FALSE(model().state().streaming);
    }
    return;
  }
  check_capture_file(c, path, r.payload_bytes, true);
}

// A calibration of delay line 2: four tables of 512 picosecond values.
qarn::timing::FineCalibration some_calibration() {
  qarn::timing::FineCalibration cal;
  cal.serial = "QT000001";
  qarn::timing::FineCalibration::TdlEntry entry;
  entry.tdl_index = 2;
  for (auto& table : entry.lut) {
    for (int code = 0; code < 512; ++code) table.push_back(std::min(3332, code * 18));
  }
  cal.tdls.push_back(std::move(entry));
  cal.tdl_offset_ps[1][2] = 12;
  return cal;
}

std::string saved_calibration_path() {
  char path[512];
  EXPECT_EQ(zr_calibration_path_for_serial("QT000001", path, sizeof path), ZR_OK);
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void calibration_run_row(Cell& c) {
  const std::string saved = saved_calibration_path();
  qarn::timing::save_calibration_file(saved, some_calibration());
  const std::string previous = file_bytes(saved);
  // 10000 tags per delay line at 100 kHz on four inputs: 25 ms of stream,
  // 80000 bytes per pass.
  zr_calibration_options o{0.1, 100000.0, 1};
  if (c.fault == kVanished) {
    // A pass streams for milliseconds only: a strike from another thread
    // lands after the host has read the pass whole once that thread is held
    // up, and the run then fails at the stop instead. So the module is
    // pulled by the transfer itself, in the first pass: the read that takes
    // it past 4 KiB returns its bytes and the module is gone. One read holds
    // at most 64 KiB, so the pass still lacks bytes and the next read meets
    // the pull, whatever the load of the machine.
    bench->unplug_during_read(4096);
  } else {
    c.switch_on();
  }
  c.call("zr_calibrate_ex", zr_calibrate_ex(c.dev, &o));
  EXPECT_FALSE(std::filesystem::exists(saved + ".pending")) << "a pending calibration file was left behind";
  if (c.outcome.status == ZR_OK) {
    EXPECT_NE(file_bytes(saved), previous) << "the new calibration was not saved";
    EXPECT_EQ(zr_calibration_file_exists("QT000001"), 1);
  } else {
    EXPECT_EQ(file_bytes(saved), previous) << "a failed calibration replaced the saved one";
  }
  if (c.fault != kVanished) {
    EXPECT_FALSE(model().state().streaming);
  }
}

void calibration_load_row(Cell& c) {
  qarn::timing::save_calibration_file(saved_calibration_path(), some_calibration());
  c.switch_on();
  c.call("zr_load_calibration", zr_load_calibration(c.dev, 0));
}

void upload_row(Cell& c) {
  const std::string path = c.path("upload.cal");
  qarn::timing::save_calibration_file(path, some_calibration());
  std::unique_ptr<WhenReady> strike;
  if (c.fault == kVanished) {
    const uint64_t start = model().stats().frames_received;
    strike = std::make_unique<WhenReady>([start] { return model().stats().frames_received > start + 200; },
                                         [&c] { c.switch_on(); });
  } else {
    c.switch_on();
  }
  c.call("zr_upload_calibration_file", zr_upload_calibration_file(c.dev, path.c_str()));
  if (strike) {
    EXPECT_TRUE(strike->finish()) << "the module never vanished during the upload";
  }
  if (c.outcome.status == ZR_OK) {
    EXPECT_EQ(model().fine_lut(3, 2)[100], 1800) << "the last table did not reach the instrument";
    EXPECT_EQ(model().state().tdl_masks, (std::array<uint8_t, 4>{4, 4, 4, 4}));
  }
}

// ------------------------------------------------------------------ table

struct Expected {
  zr_status status;
  const char* text;    // a part of zr_last_error after the failing call
  double deadline_s;   // the documented waits of the calls, added up
  bool applies = true; // false: the fault acts on nothing the entry point uses
};

struct Row {
  const char* name;
  void (*run)(Cell&);
  bool opens;  // the row opens the handle itself
  std::array<Expected, kFaults> cells;
  uint32_t late_ms = kLateMs;
};

constexpr Expected ok(double deadline_s) { return {ZR_OK, "", deadline_s}; }
constexpr Expected fails(zr_status status, const char* text, double deadline_s) { return {status, text, deadline_s}; }
// A stream fault where no stream runs, a count-stream fault where no count
// stream runs: the cell would be the fault-free run.
constexpr Expected unreached() { return {ZR_OK, "", 0, false}; }

// The deadlines, from the documented waits: a reply 250 ms (identity,
// stream set-up) or 400 ms (clock, measurement set-up, delay lines); the
// bridge recovery at most 0.8 s; a DAC write 0.4 + 0.7 + 0.7 s with a
// recovery after each; a measurement read the period plus 1.5 s; a batch
// of fine-table acknowledgements 1 s (a table is 8 batches); 2 s without a
// calibration tag; a capture its duration plus its set-up and stop.
constexpr double kTagStreamStartS = 5.0;
constexpr double kCaptureS = 8.0;
constexpr double kUploadS = 0.4 + 0.5 + 4 * (8 * 1.0 + 0.4) + 0.4 + 0.9;
constexpr double kCalibrationS = 0.75 + 3 * (2.6 + 0.25 + 0.8 + 2.0 + 0.8) + kUploadS;

// Columns: lost reply, lost acknowledgement, late reply, wrong echo,
// garbage in stream, stalled stream, link vanished, no clock control, no
// count stream.
const Row kTable[] = {
    {"open", open_row, true,
     {ok(1), ok(1), ok(1), ok(1), ok(1), unreached(), fails(ZR_NOT_FOUND, "", 1), ok(1), unreached()}},
    {"identify", identify_row, false,
     {fails(ZR_TIMEOUT, "timeout", 0.75), ok(0.75), fails(ZR_TIMEOUT, "timeout", 0.75), ok(0.75), ok(0.75),
      unreached(), fails(ZR_IO_ERROR, "FT_Write failed", 0.75), ok(0.75), unreached()}},
    {"reference clock", clock_row, false,
     {fails(ZR_TIMEOUT, "timeout", 0.8), ok(1.3), fails(ZR_TIMEOUT, "timeout", 0.8), ok(1.3), ok(1.3), unreached(),
      fails(ZR_IO_ERROR, "FT_Write failed", 0.8), fails(ZR_TIMEOUT, "timeout", 0.8), unreached()}},
    {"input threshold", threshold_row, false,
     {ok(4.5), ok(0.4), ok(4.5), ok(4.5), ok(0.4), unreached(),
      fails(ZR_IO_ERROR, "could not set input threshold", 4.5), ok(0.4), unreached()}},
    {"count measurements", count_row, false,
     {fails(ZR_TIMEOUT, "could not set measurement duration", 0.4), ok(4.3),
      fails(ZR_TIMEOUT, "could not set measurement duration", 0.4), ok(4.3), ok(4.3), unreached(),
      fails(ZR_IO_ERROR, "could not read count measurement", 4.3), ok(4.3),
      ok(0.8 + 3 * 1.55 + kTagStreamStartS + 1.0)}},
    {"coincidence measurements", coincidence_row, false,
     {fails(ZR_TIMEOUT, "could not set measurement duration", 0.4), ok(4.3),
      fails(ZR_TIMEOUT, "could not set measurement duration", 0.4), ok(4.3), ok(4.3), unreached(),
      fails(ZR_IO_ERROR, "could not read coincidence measurement", 4.3), ok(4.3), unreached()}},
    {"tag stream", tag_stream_row, false,
     {fails(ZR_TIMEOUT, "timestamp streaming is unavailable", kTagStreamStartS), ok(kTagStreamStartS + 4),
      fails(ZR_TIMEOUT, "timestamp streaming is unavailable", kTagStreamStartS), ok(kTagStreamStartS + 4),
      ok(kTagStreamStartS + 4), fails(ZR_TIMEOUT, "no timestamp tags arrived before timeout", kTagStreamStartS + 4),
      fails(ZR_IO_ERROR, "could not read timestamp stream", kTagStreamStartS + 4), ok(kTagStreamStartS + 4),
      unreached()}},
    {"capture stream to file", capture_stream_row, false,
     {fails(ZR_TIMEOUT, "could not load calibration", 1.2), ok(kCaptureS),
      fails(ZR_TIMEOUT, "could not load calibration", 1.2), ok(kCaptureS), ok(kCaptureS), ok(kCaptureS + 1),
      fails(ZR_IO_ERROR, "read_stream_bytes: ", kCaptureS + 3), ok(kCaptureS), unreached()}},
    {"capture tags to file", capture_tags_row, false,
     {fails(ZR_TIMEOUT, "could not capture tags to file", 1.2), ok(kCaptureS),
      fails(ZR_TIMEOUT, "could not capture tags to file", 1.2), ok(kCaptureS), ok(kCaptureS), ok(kCaptureS + 1),
      fails(ZR_IO_ERROR, "could not capture tags to file", kCaptureS + 3), ok(kCaptureS), unreached()}},
    {"calibration run", calibration_run_row, false,
     {fails(ZR_TIMEOUT, "identify: timeout", 0.75), ok(kCalibrationS), fails(ZR_TIMEOUT, "identify: timeout", 0.75),
      fails(ZR_TIMEOUT, "set_calibration_freq: ", 0.75 + 2.6), ok(kCalibrationS),
      fails(ZR_TIMEOUT, "stream_calibration_tags: raw64 tag timeout", 0.75 + 2.6 + 0.25 + 0.8 + 2.0 + 0.8),
      fails(ZR_IO_ERROR, "failed with FT_STATUS 4", kCalibrationS), ok(kCalibrationS), unreached()}},
    {"calibration load", calibration_load_row, false,
     {fails(ZR_TIMEOUT, "timeout", 0.75), ok(0.75), fails(ZR_TIMEOUT, "timeout", 0.75), ok(0.75), ok(0.75),
      unreached(), fails(ZR_IO_ERROR, "FT_Write failed", 0.75), ok(0.75), unreached()}},
    {"calibration upload", upload_row, false,
     {fails(ZR_TIMEOUT, "could not upload calibration", 1.8), ok(kUploadS),
      fails(ZR_TIMEOUT, "could not upload calibration", 1.8), ok(kUploadS), ok(kUploadS), unreached(),
      fails(ZR_IO_ERROR, "could not upload calibration", kUploadS), ok(kUploadS), unreached()},
     kLateUploadMs},
};

// Model time of the last frame the host sent.
int64_t last_command_ps() {
  const std::vector<qarn::sim::TranscriptEntry> t = model().transcript();
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    if (it->event == qarn::sim::TranscriptEvent::frame && it->direction == qarn::sim::Direction::to_instrument) {
      return it->time_ps;
    }
  }
  return 0;
}

// Leaves the instrument as a fresh one: no fault, its module plugged in, no
// late reply still on its way. A stream still running is stopped by the
// next handle's bridge recovery.
void reset_instrument(Fault fault, uint32_t late_ms) {
  if (fault == kLate) {
    // Replies leave `late_ms` after their command.
    const int64_t released = last_command_ps() + (int64_t{late_ms} + 20) * 1'000'000'000;
    wait_until([released] { return model().now_ps() >= released; }, static_cast<int>(late_ms) + 1000);
    model().host_purge(qarn::sim::Link::fifo);
  }
  model().set_faults({});
  bench->plug();
}

// Past a cell's deadline by this much, the run ends as hung.
constexpr double kHungS = 60.0;

Watchdog* watchdog = nullptr;

// One cell: a fresh handle (unless the row opens it), the row's calls, the
// table's outcome, and what holds in every cell. Returns what it saw.
Outcome run_cell(const Row& row, Fault fault, const Expected& want) {
  watchdog->arm(std::string(row.name) + "/" + kFaultNames[fault], want.deadline_s + kSlackS + kHungS);
  Cell c;
  c.fault = fault;
  c.late_ms = row.late_ms;
  c.folder = bench->dir + "/" + row.name + "-" + kFaultNames[fault];
  std::replace(c.folder.begin() + static_cast<std::ptrdiff_t>(bench->dir.size()) + 1, c.folder.end(), ' ', '_');
  std::filesystem::create_directories(c.folder);
  EXPECT_EQ(setenv("HOME", c.folder.c_str(), 1), 0);

  const size_t threads_before = thread_count();
  if (!row.opens && zr_open(&c.dev, kPort, 0) != ZR_OK) {
    ADD_FAILURE() << "the handle did not open";
    reset_instrument(fault, c.late_ms);
    watchdog->disarm();
    return {ZR_IO_ERROR, "zr_open", {}};
  }
  model().take_truth();
  model().clear_transcript();
  const size_t threads_open = thread_count();

  const double waited_before = run_queue_wait_s();
  const auto start = Clock::now();
  row.run(c);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Threads that ended within the cell take their waits with them, so this
  // can only understate the time the machine held the cell back.
  const double held_back = std::max(0.0, run_queue_wait_s() - waited_before);

  c.outcome.had_handle = c.dev != nullptr;
  EXPECT_LE(elapsed, want.deadline_s + kSlackS + held_back)
      << "documented deadline " << want.deadline_s << " s; " << held_back << " s waiting for a CPU";

  // Every thread the library started has ended, and been joined, by the
  // time its call returned. (The simulator's threads are as many as before:
  // the stand-in keeps one connection to the instrument for the process.)
  EXPECT_LE(settled_thread_count(threads_open), threads_open) << "a thread was left running";
  zr_close(c.dev);
  reset_instrument(fault, c.late_ms);
  EXPECT_LE(settled_thread_count(threads_before), threads_before) << "a thread was left running after zr_close";
  watchdog->disarm();
  return c.outcome;
}

// The table's verdict on a cell's status and text.
void check_outcome(const Outcome& seen, const Expected& want) {
  EXPECT_FALSE(seen.strike_missed) << "the fault never struck while the call streamed";
  EXPECT_EQ(seen.status, want.status) << "failing call: " << (seen.call.empty() ? "none" : seen.call)
                                      << ", text: \"" << seen.text << "\"";
  if (want.status != ZR_OK && seen.status != ZR_OK && seen.had_handle) {
    EXPECT_NE(seen.text.find(want.text), std::string::npos) << "error text: \"" << seen.text << "\"";
    EXPECT_FALSE(seen.text.empty());
  }
}

// Failures recorded so far in the running test.
int failures_so_far() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// A machine too busy to let the instrument answer within a reply deadline
// turns a cell's success into a time-out: a cell whose only trouble is such
// a status runs once more, and its second run's status counts. Every other
// failure of the first run (a missed deadline, a thread left running)
// stands as reported, and then the first run's status counts too.
void run_cell_once_more_after_a_timeout(const Row& row, Fault fault, const Expected& want) {
  const int before = failures_so_far();
  const Outcome first = run_cell(row, fault, want);
  const bool nothing_else_failed = failures_so_far() == before;
  if (nothing_else_failed && first.status == ZR_TIMEOUT && want.status != ZR_TIMEOUT) {
    std::printf("  (a time-out the table does not hold: once more)\n");
    check_outcome(run_cell(row, fault, want), want);
    return;
  }
  check_outcome(first, want);
}

TEST(FaultTable, EveryEntryPointThroughEveryFault) {
  Watchdog dog;
  watchdog = &dog;
  // The first open of the process loads the run-time library: the thread
  // count of an idle process is taken after it.
  zr_device* first = nullptr;
  ASSERT_EQ(zr_open(&first, kPort, 0), ZR_OK);
  zr_close(first);
  const char* only = std::getenv("QARN_FAULT_CELL");  // part of "row/fault": the cells to run while debugging
  const bool show = std::getenv("QARN_FAULT_SHOW") != nullptr;  // print every cell's time
  for (const Row& row : kTable) {
    for (size_t f = 0; f < kFaults; ++f) {
      const std::string name = std::string(row.name) + "/" + kFaultNames[f];
      if (!row.cells[f].applies || (only && name.find(only) == std::string::npos)) continue;
      SCOPED_TRACE(name);
      const auto start = Clock::now();
      run_cell_once_more_after_a_timeout(row, static_cast<Fault>(f), row.cells[f]);
      if (show) {
        std::printf("  %-40s %6.2f s\n", name.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
  }
  watchdog = nullptr;
}

}  // namespace
}  // namespace faults_test
