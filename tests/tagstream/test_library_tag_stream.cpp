// The library's tag stream on the simulated instrument over the stand-in FTDI
// library: the start's frames, tags equal to the ground truth, the reads'
// time-outs and capacities, refused options, a reader that fails with tags
// still queued, a vanished module, the stop that always stops the
// instrument, and the dropped-tag count.
#include "files/calibration_file.hpp"
#include "tagstream/tagstream_bench.hpp"

#include <qarn/timing/calibration.hpp>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

using namespace tagstream_test;

// Set by a test to make the next thread its own thread starts fail, as it
// does when the process is out of threads or memory.
static thread_local bool fail_next_thread_start = false;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (fail_next_thread_start) {
    fail_next_thread_start = false;
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}

namespace {

class TagStream : public OnModule {
 protected:
  // Reads until at least `n` tags came (or the stream ends in a failure).
  std::vector<zr_tag> read_at_least(size_t n) {
    std::vector<zr_tag> out;
    std::vector<zr_tag> buf(4096);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      size_t got = 0;
      const zr_status st = zr_read_tags(dev, buf.data(), buf.size(), &got, 0.2);
      if (st != ZR_OK && st != ZR_TIMEOUT) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
  }
};

TEST_F(TagStream, DeliversTheGroundTruthOfTheEnabledInputs) {
  const uint32_t enabled[4] = {1, 0, 1, 0};
  ASSERT_EQ(zr_start_tag_stream(dev, enabled), ZR_OK) << zr_last_error(dev);
  const auto tags = read_at_least(3000);
  ASSERT_EQ(zr_stop_tag_stream(dev), ZR_OK) << zr_last_error(dev);
  EXPECT_FALSE(model().state().streaming);
  EXPECT_STREQ(zr_last_error(dev), "");

  // Profile 16 bits / 8 ps, interface usb packed delta, start with mask 5.
  const auto profile = streams_test::sent_frames(model(), 0x74);
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(profile.back()[7], 16);
  EXPECT_EQ(profile.back()[8], 3);
  const auto interface = streams_test::sent_frames(model(), 0x15);
  ASSERT_FALSE(interface.empty());
  EXPECT_EQ(interface.back()[8], 0x81);
  const auto start = streams_test::sent_frames(model(), 0x12);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0][8], 0x05);

  for (const auto& t : tags) EXPECT_TRUE(t.channel == 0 || t.channel == 2) << t.channel;
  expect_truth_run(tags, model().take_truth());
}

// Every byte the instrument sent from the host's opening of the FIFO on is
// decoded: per input, at most the tags before its next sync group (one
// every 50 of an input here) are missing after that moment. A purge of the
// channel after its switch into synchronous FIFO mode threw the stream's
// first 10 ms or more away.
TEST_F(TagStream, TheStreamIsDeliveredFromTheOpeningOfTheFifo) {
  model().count_stream_tags(30);
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  const auto tags = read_at_least(3000);
  ASSERT_EQ(zr_stop_tag_stream(dev), ZR_OK) << zr_last_error(dev);
  const int64_t from = model().stream_tag_counts().host_from_ps;
  ASSERT_GE(from, 0);
  const auto truth = model().take_truth();
  expect_truth_run(tags, truth);
  for (uint32_t c = 0; c < 4; ++c) {
    SCOPED_TRACE("input " + std::to_string(c));
    const auto first = std::find_if(tags.begin(), tags.end(), [c](const zr_tag& t) { return t.channel == c; });
    ASSERT_NE(first, tags.end());
    // On the truth's axis: the first delivered tag is a true one a whole
    // number of periods off.
    size_t missed = 0;
    bool found = false;
    for (const TruthTag& t : truth) {
      if (t.channel != c || t.time_ps < from) continue;
      if ((first->time_ps - t.time_ps) % kP == 0) {
        found = true;
        break;
      }
      ++missed;
    }
    EXPECT_TRUE(found);
    EXPECT_LE(missed, plain_config().packed_sync_events);
  }
}

TEST_F(TagStream, AllInputsOffStreamsAllFour) {
  const uint32_t none[4] = {0, 0, 0, 0};
  ASSERT_EQ(zr_start_tag_stream(dev, none), ZR_OK) << zr_last_error(dev);
  ASSERT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  const auto start = streams_test::sent_frames(model(), 0x12);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0][8], 0x0F);
}

TEST_F(TagStream, RefusedOptionsTouchNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t internal_source;
    double source_hz;
  } cases[] = {{2, 100000.0}, {0, 0.0}, {0, nan}, {0, inf}, {1, -5.0}, {1, inf}};
  // A product message of an earlier call stands through the refusals.
  size_t none = 0;
  ASSERT_EQ(zr_read_tags(dev, nullptr, 1, &none, 0), ZR_INVALID_ARGUMENT);
  zr_tag tag;
  ASSERT_NE(zr_read_tags(dev, &tag, 1, &none, 0), ZR_OK);
  const std::string before = zr_last_error(dev);
  ASSERT_EQ(before, "could not read timestamp stream");
  model().clear_transcript();
  for (const Case& c : cases) {
    zr_stream_options o;
    zr_default_stream_options(&o);
    o.internal_source = c.internal_source;
    o.source_hz = c.source_hz;
    EXPECT_EQ(zr_start_tag_stream_ex(dev, &o), ZR_INVALID_ARGUMENT) << c.internal_source << " " << c.source_hz;
  }
  EXPECT_EQ(host_actions(model()), "");
  EXPECT_EQ(zr_last_error(dev), before);
  EXPECT_EQ(zr_start_tag_stream_ex(nullptr, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_start_tag_stream(nullptr, nullptr), ZR_INVALID_ARGUMENT);
}

TEST_F(TagStream, ReadsWithoutWaitingAndOneTagAtATime) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  zr_tag tag{};
  size_t got = 7;
  // Time-out 0: whatever is queued, or -3 at once.
  const auto t0 = std::chrono::steady_clock::now();
  const zr_status first = zr_read_tags(dev, &tag, 1, &got, 0.0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  if (first == ZR_TIMEOUT) {
    EXPECT_EQ(got, 0u);
    EXPECT_STREQ(zr_last_error(dev), "no timestamp tags arrived before timeout");
  } else {
    EXPECT_EQ(first, ZR_OK);
  }
  ASSERT_TRUE(wait_until([&] {
    zr_tag_stream_stats s{};
    zr_get_tag_stream_stats(dev, &s);
    return s.queued >= 3;
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zr_read_tags(dev, &tag, 1, &got, 0.0), ZR_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_STREQ(zr_last_error(dev), "");
  }
  // A NaN or infinite time-out neither hangs nor fails.
  std::vector<zr_tag> buf(100000);
  EXPECT_NE(zr_read_tags(dev, buf.data(), buf.size(), &got, std::numeric_limits<double>::quiet_NaN()),
            ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_read_tags(dev, buf.data(), buf.size(), &got, std::numeric_limits<double>::infinity()), ZR_OK);
  EXPECT_GT(got, 0u);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

TEST_F(TagStream, SecondStartReplacesTheFirst) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK);
  const auto* first = dev->reader.get();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(streams_test::sent_frames(model(), 0x12).size(), 2u);
  EXPECT_TRUE(model().state().streaming);
  const auto tags = [&] {
    std::vector<zr_tag> out(1000);
    size_t got = 0;
    EXPECT_EQ(zr_read_tags(dev, out.data(), out.size(), &got, 5.0), ZR_OK);
    out.resize(got);
    return out;
  }();
  EXPECT_FALSE(tags.empty());
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  EXPECT_EQ(dev->reader, nullptr);
  EXPECT_EQ(dev->wrapper, nullptr);
}

TEST_F(TagStream, SoftwareFallbackStartSkipsTheCalibrationOnce) {
  dev->skip_calibration_once = true;
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK);
  EXPECT_FALSE(dev->skip_calibration_once);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

TEST_F(TagStream, InstrumentWithoutClockControlStillStreams) {
  qarn::sim::Faults f;
  f.no_clock_control = true;
  model().set_faults(f);
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  zr_tag tag;
  size_t got = 0;
  EXPECT_EQ(zr_read_tags(dev, &tag, 1, &got, 5.0), ZR_OK);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

TEST_F(TagStream, ClockRequestedAutomaticIsWrittenBack) {
  zr_ref_clock_status st{};
  ASSERT_EQ(zr_set_reference_clock(dev, ZR_REF_AUTO, ZR_REF_SIGNAL_1PPS, &st), ZR_OK) << zr_last_error(dev);
  model().clear_transcript();
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  const auto set = streams_test::sent_frames(model(), 0x75);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(model().state().clock_requested, ZR_REF_AUTO);
  EXPECT_EQ(model().state().clock_signal, ZR_REF_SIGNAL_1PPS);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  ASSERT_EQ(zr_set_reference_clock(dev, ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_OK);
  model().clear_transcript();
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  EXPECT_TRUE(streams_test::sent_frames(model(), 0x75).empty()) << "an internal clock is left alone";
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

// The reader fails with tags still queued: they are delivered first, then
// the failure, at every read until the stop; the stop still stops the
// instrument's stream and then reports the failure.
TEST_F(TagStream, ReaderFailureAfterQueuedTags) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  ASSERT_TRUE(wait_until([&] {
    zr_tag_stream_stats s{};
    zr_get_tag_stream_stats(dev, &s);
    return s.queued >= 200;
  }));
  // A product-level message of the caller's thread stands meanwhile.
  zr_file_capture_options refused;
  zr_default_file_capture_options(&refused);
  refused.delta_bits = 300;
  zr_file_capture_result unused{};
  ASSERT_EQ(zr_capture_tags_to_file(dev, path("x").c_str(), &refused, &unused), ZR_INVALID_ARGUMENT);
  ASSERT_STREQ(zr_last_error(dev), "invalid packed-delta width");
  bench->write_config("ftdi.module.0.fault.read_error = 4\n");  // FT_IO_ERROR
  ASSERT_TRUE(wait_until([&] { return !dev->reader->running.load(); }));
  {
    // The reader's failure names its read and the link's own text, never
    // the caller's product-level message.
    std::lock_guard<std::mutex> lock(dev->reader->mutex);
    ASSERT_TRUE(dev->reader->error);
    try {
      std::rethrow_exception(dev->reader->error);
    } catch (const qarn::timing::Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("read_stream_bytes: i/o error (", 0), 0u) << what;
      EXPECT_NE(what.find("FT_"), std::string::npos) << what;
      EXPECT_EQ(what.find("packed-delta"), std::string::npos) << what;
    }
  }
  zr_tag_stream_stats held{};
  ASSERT_EQ(zr_get_tag_stream_stats(dev, &held), ZR_OK);
  ASSERT_GE(held.queued, 200u);

  std::vector<zr_tag> buf(64);
  size_t delivered = 0, got = 0;
  zr_status st;
  while ((st = zr_read_tags(dev, buf.data(), buf.size(), &got, 0.0)) == ZR_OK) delivered += got;
  EXPECT_EQ(delivered, held.queued);
  EXPECT_EQ(st, ZR_IO_ERROR);
  EXPECT_EQ(got, 0u);
  EXPECT_STREQ(zr_last_error(dev), "could not read timestamp stream");
  EXPECT_EQ(zr_read_tags(dev, buf.data(), buf.size(), &got, 0.0), ZR_IO_ERROR) << "the failure stays";

  bench->write_config({});
  EXPECT_TRUE(model().state().streaming);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_IO_ERROR);
  EXPECT_STREQ(zr_last_error(dev), "could not stop timestamp stream");
  EXPECT_FALSE(model().state().streaming) << "the instrument is left streaming";
  EXPECT_EQ(dev->reader, nullptr);
  // The handle is usable again.
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

TEST_F(TagStream, VanishedModuleEndsInAnErrorNotAHang) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  ASSERT_TRUE(wait_until([&] {
    zr_tag_stream_stats s{};
    zr_get_tag_stream_stats(dev, &s);
    return s.queued >= 100;
  }));
  bench->write_config("ftdi.module.0.fault.unplugged = 1\n");
  std::vector<zr_tag> buf(1u << 16);
  size_t got = 0, delivered = 0;
  zr_status st;
  while ((st = zr_read_tags(dev, buf.data(), buf.size(), &got, 1.0)) == ZR_OK) delivered += got;
  EXPECT_GE(delivered, 100u);
  EXPECT_EQ(st, ZR_IO_ERROR) << zr_last_error(dev);
  EXPECT_NE(zr_stop_tag_stream(dev), ZR_OK);
  EXPECT_EQ(dev->reader, nullptr);
}

// While the reader thread reads the device, the caller's thread may not
// talk to the instrument, nor read or stop its stream, through the exported
// device functions: each is refused and the tag stream goes on.
TEST_F(TagStream, DeviceFunctionsAreRefusedWhileTheReaderRuns) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  model().clear_transcript();
  uint8_t bytes[64];
  size_t count = 0;
  zr_raw64_tag raw{};
  zr_identity id{};
  zr_ref_clock_status clock{};
  uint32_t value = 0;
  struct Case {
    const char* name;
    std::function<zr_status()> call;
  } cases[] = {
      {"read_stream_bytes", [&] { return zr_read_stream_bytes(dev, bytes, sizeof bytes, &count, 20); }},
      {"read_raw64_tag", [&] { return zr_read_raw64_tag(dev, &raw, 20); }},
      {"stop_stream", [&] { return zr_stop_stream(dev, 1); }},
      {"stop_stream_mode", [&] { return zr_stop_stream_mode(dev, 0); }},
      {"stop_calibration_stream", [&] { return zr_stop_calibration_stream(dev, 0); }},
      {"start_stream", [&] { return zr_start_stream(dev); }},
      {"identify", [&] { return zr_identify(dev, &id); }},
      {"reference clock", [&] { return zr_get_reference_clock_status(dev, &clock); }},
      {"period", [&] { return zr_set_period_cycles(dev, 1000, &value); }},
      {"calibration source", [&] { return zr_disable_calibration_source(dev); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), ZR_INVALID_STATE);
    EXPECT_STREQ(zr_last_error(dev), "a tag stream is running on this handle; stop it with zr_stop_tag_stream first");
  }
  EXPECT_EQ(host_actions(model()), "") << "something reached the instrument";
  EXPECT_TRUE(model().state().streaming);
  zr_tag tag;
  size_t got = 0;
  EXPECT_EQ(zr_read_tags(dev, &tag, 1, &got, 5.0), ZR_OK);
  EXPECT_TRUE(dev->reader->running.load());
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  // Without the reader the functions work again.
  EXPECT_EQ(zr_identify(dev, &id), ZR_OK) << zr_last_error(dev);
}

// The last step of a start (the reader thread) fails after the instrument
// started streaming: the start stops it again. The thread creation is made
// to fail once, for this test's own thread only.
TEST_F(TagStream, StartFailingAfterTheStreamStartedStopsIt) {
  fail_next_thread_start = true;
  const zr_status st = zr_start_tag_stream(dev, nullptr);
  const bool consumed = !fail_next_thread_start;
  fail_next_thread_start = false;
  ASSERT_TRUE(consumed) << "no thread was started";
  ASSERT_EQ(streams_test::sent_frames(model(), 0x12).size(), 1u) << "the start failed before the stream started";
  EXPECT_NE(st, ZR_OK);
  EXPECT_STREQ(zr_last_error(dev), "timestamp streaming is unavailable");
  EXPECT_EQ(dev->reader, nullptr);
  EXPECT_EQ(dev->wrapper, nullptr);
  EXPECT_FALSE(model().state().streaming) << "the instrument is left streaming";
  // The handle works on.
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

// Only a missing calibration file lets a start go on without one; a
// damaged file fails the start (and a capture) with the reason, before
// anything streams.
TEST_F(TagStream, DamagedSavedCalibrationFailsTheStart) {
  zr_identity id{};
  ASSERT_EQ(zr_identify(dev, &id), ZR_OK) << zr_last_error(dev);
  const std::filesystem::path cal = qarn::timing::calibration_path_for_serial(qarn::timing::identity_serial(id));
  std::filesystem::create_directories(cal.parent_path());
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(p, ignored);
    }
  } remove_after{cal};
  std::ofstream(cal) << "not a calibration\n";
  model().clear_transcript();

  EXPECT_EQ(zr_start_tag_stream(dev, nullptr), ZR_IO_ERROR);
  EXPECT_EQ(std::string(zr_last_error(dev))
                .rfind("timestamp streaming is unavailable: the saved calibration could not be loaded: ", 0),
            0u)
      << zr_last_error(dev);
  EXPECT_EQ(dev->reader, nullptr);
  EXPECT_TRUE(streams_test::sent_frames(model(), 0x12).empty());
  EXPECT_FALSE(dev->calibration_loaded);

  zr_stream_capture_result r{};
  EXPECT_EQ(zr_capture_stream_to_file(dev, path("cal.qntime").c_str(), nullptr, &r), ZR_IO_ERROR);
  EXPECT_STREQ(zr_last_error(dev), "could not load calibration");
  EXPECT_EQ(r.calibration_attempted, 1u);
  EXPECT_TRUE(streams_test::sent_frames(model(), 0x12).empty());

  std::filesystem::remove(cal);
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  EXPECT_FALSE(dev->calibration_loaded);
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
}

TEST_F(TagStream, StopOnAnIdleHandleStopsAcknowledged) {
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  EXPECT_STREQ(zr_last_error(dev), "");
  EXPECT_EQ(zr_stop_tag_stream(nullptr), ZR_INVALID_ARGUMENT);
}

// Tags the caller does not collect are dropped, oldest first, beyond
// 8,388,608 waiting, and the loss shows in the statistics, also after the
// stop.
TEST(TagStreamOverflow, DroppedTagsAreCounted) {
  Pacer pacer(*bench->second);
  zr_device* dev = nullptr;
  ASSERT_EQ(zr_open(&dev, "ftdi://QT000002", 0), ZR_OK);
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK) << zr_last_error(dev);
  zr_tag_stream_stats s{};
  EXPECT_TRUE(wait_until(
      [&] {
        zr_get_tag_stream_stats(dev, &s);
        return s.dropped > 0;
      },
      180000));
  EXPECT_EQ(s.queued, 8388608u);
  std::vector<zr_tag> buf(1000);
  size_t got = 0;
  ASSERT_EQ(zr_read_tags(dev, buf.data(), buf.size(), &got, 0.0), ZR_OK);
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(zr_stop_tag_stream(dev), ZR_OK);
  zr_tag_stream_stats after{};
  ASSERT_EQ(zr_get_tag_stream_stats(dev, &after), ZR_OK);
  EXPECT_GE(after.dropped, s.dropped);
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(zr_get_tag_stream_stats(dev, nullptr), ZR_INVALID_ARGUMENT);
  zr_close(dev);
  // The next bridge recovery stops the instrument.
  ASSERT_EQ(zr_open(&dev, "ftdi://QT000002", 0), ZR_OK);
  zr_close(dev);
}

TEST_F(TagStream, CloseJoinsARunningReader) {
  ASSERT_EQ(zr_start_tag_stream(dev, nullptr), ZR_OK);
  zr_close(dev);
  dev = nullptr;
}

}  // namespace
