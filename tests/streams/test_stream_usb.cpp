// Streams read through the USB FIFO module, on FTDI-only handles and on
// serial handles, and discovery of FTDI modules. The stand-in FTDI run-time
// library beside this program serves three modules: the first two attached
// to instruments of this process (the first also on a pseudo-terminal, so a
// serial handle and the FIFO reach one instrument), the third to an
// instrument of its own.
#include "c_api/device_handle.hpp"
#include "device/Device.hpp"
#include "device/Discovery.hpp"
#include "device_ops/sim_device.hpp"
#include "streams/stream_support.hpp"
#include "support/two_instruments.hpp"

#include <qarn/timing/calibration.hpp>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/verification_device.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

using namespace streams_test;
using qarn::sim::Instrument;
using qarn::timing::DeviceImpl;
using Mode = qarn::timing::DeviceImpl::StreamMode;

namespace {

qarn::sim::InstrumentConfig first_config() {
  auto config = quiet_config();
  config.serial = "QT000001";
  config.truth_capacity = 1u << 20;
  config.packed_sync_events = 20;
  return config;
}

// The first instrument is also on a pseudo-terminal. The third module's
// description holds words a status must never be read from.
class UsbBench : public TwoInstruments {
 public:
  UsbBench()
      : TwoInstruments("qarn-streams-usb", first_config(), quiet_config(), 3,
                       "ftdi.module.2.description = FT2232H MiniModule Not Found Rig\n") {}

  void SetUp() override {
    TwoInstruments::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    first_pty = std::make_unique<qarn::sim::PtyFrontEnd>(*first, dir + "/ttyFirst");
    // A serial handle's USB stream uses the first module.
    ASSERT_EQ(setenv("QARN_TIMING_USB_SERIAL", "QT000001", 1), 0);
  }
  void TearDown() override {
    first_pty.reset();
    TwoInstruments::TearDown();
  }

  std::unique_ptr<qarn::sim::PtyFrontEnd> first_pty;
};

UsbBench* const bench = static_cast<UsbBench*>(::testing::AddGlobalTestEnvironment(new UsbBench));

const std::string kRecovery = repeat("f>14 f>33 f>57 f>31", 10);

class Usb : public ::testing::Test {
 protected:
  void SetUp() override {
    model().set_faults({});
    model().take_truth();
  }
  void TearDown() override {
    dev.close();
    model().set_faults({});
    bench->write_config({});
    // Whatever a test left running stops with the next bridge recovery.
    DeviceImpl cleanup;
    cleanup.open("ftdi://QT000001", 0);
  }

  Instrument& model() { return *bench->first; }
  bool model_streaming() { return model().state().streaming; }

  void open_ftdi() {
    ASSERT_EQ(dev.open("ftdi://QT000001", 0), ZR_OK) << dev.last_error.get();
    model().clear_transcript();
  }
  void open_serial() {
    ASSERT_EQ(dev.open(bench->first_pty->path(), 3000000), ZR_OK) << dev.last_error.get();
    model().clear_transcript();
  }
  void expect_actions(const std::string& expected) {
    wait_until([&] { return host_actions(model()) == expected; }, 2000);
    EXPECT_EQ(host_actions(model()), expected);
  }

  DeviceImpl dev;
};

// The raw64 tags read must be a run of the instrument's ground truth: those
// sent before the FIFO was open are lost on the way, none after.
void expect_truth_run(const std::vector<zr_raw64_tag>& tags, const std::vector<qarn::sim::TruthTag>& truth,
                      bool calibration) {
  ASSERT_FALSE(tags.empty());
  const auto first = std::find_if(truth.begin(), truth.end(),
                                  [&](const auto& t) { return truth_word(t, calibration) == tags[0].raw; });
  ASSERT_NE(first, truth.end()) << "the first tag is no tag the instrument sent";
  const size_t k = static_cast<size_t>(first - truth.begin());
  ASSERT_LE(k + tags.size(), truth.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    ASSERT_EQ(tags[i].raw, truth_word(truth[k + i], calibration)) << "tag " << i;
    ASSERT_EQ(tags[i].channel, truth[k + i].channel);
  }
}

TEST_F(Usb, FtdiOnlyStartAndStopSequences) {
  struct Case {
    const char* name;
    uint32_t format;
    std::function<zr_status(DeviceImpl&)> start;
    std::function<zr_status(DeviceImpl&)> stop;
    std::string start_actions;
    std::string stop_actions;
  };
  const std::string stops = "f:closed f>14 f>14 f>14";
  const Case cases[] = {
      {"inputs, packed", ZR_FORMAT_PACKED_DELTA, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(false); }, "f>74 f>15 f>12 f:open", stops + " " + kRecovery},
      {"inputs, raw64, acknowledged stop", ZR_FORMAT_RAW64, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(true); }, "f>15 f>12 f:open", stops + " f>13 " + kRecovery},
      {"internal source, acknowledged stop", ZR_FORMAT_DELTA32,
       [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 0); },
       [](DeviceImpl& d) { return d.stop_stream_mode(true); }, "f>30 f>15 f>12 f:open",
       stops + " f>13 " + kRecovery + " f>31"},
      {"internal source", ZR_FORMAT_DELTA32,
       [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 0); },
       [](DeviceImpl& d) { return d.stop_stream_mode(false); }, "f>30 f>15 f>12 f:open", stops + " " + kRecovery},
      {"calibration, acknowledged stop", ZR_FORMAT_RAW64,
       [](DeviceImpl& d) { return d.start_calibration_stream(2, 0, 0); },
       [](DeviceImpl& d) { return d.stop_calibration_stream(true); }, "f>15 f>34 f:open",
       "f:closed f>33 f>33 f>33 f>35 " + kRecovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_ftdi();
    dev.stream_format = c.format;
    ASSERT_EQ(c.start(dev), ZR_OK) << dev.last_error.get();
    expect_actions(c.start_actions);
    EXPECT_TRUE(dev.sync_usb_stream_active());
    EXPECT_TRUE(wait_until([&] { return model_streaming(); }));
    // The stream reader holds the module: no command can go out.
    zr_identity id{};
    EXPECT_EQ(dev.identify(id, 0), ZR_INVALID_STATE);
    EXPECT_EQ(dev.last_error.get(), "port not open");

    model().clear_transcript();
    ASSERT_EQ(c.stop(dev), ZR_OK) << dev.last_error.get();
    expect_actions(c.stop_actions);
    EXPECT_FALSE(dev.streaming);
    EXPECT_TRUE(dev.command_link_is_bridge());
    EXPECT_FALSE(model_streaming());
    EXPECT_FALSE(model().state().source_on);
    ASSERT_EQ(dev.identify(id, 0), ZR_OK) << dev.last_error.get();
    EXPECT_STREQ(id.id, "QARN-TDC-QT000001");
    dev.close();
  }
}

TEST_F(Usb, SerialHandleStreamsThroughTheModule) {
  struct Case {
    const char* name;
    uint32_t format;
    std::function<zr_status(DeviceImpl&)> start;
    std::function<zr_status(DeviceImpl&)> stop;
    std::string start_actions;
    std::vector<std::string> stop_actions;  // any one of these
  };
  // The purge before an acknowledged stop also empties the pseudo-terminal's
  // output: a stop frame the simulator has not read by then is dropped.
  const Case cases[] = {
      {"inputs", ZR_FORMAT_RAW64, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(false); }, "u>15 u>12 f:open", {"f:closed u>14 u>14 u>14"}},
      {"inputs, acknowledged stop", ZR_FORMAT_PACKED_DELTA, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(true); }, "u>74 u>15 u>12 f:open",
       {"f:closed u>14 u>13", "f:closed u>14 u>14 u>13", "f:closed u>14 u>14 u>14 u>13"}},
      {"internal source", ZR_FORMAT_PACKED_DELTA,
       [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 0); },
       [](DeviceImpl& d) { return d.stop_stream_mode(false); }, "u>30 u>74 u>15 u>12 f:open",
       {"f:closed u>14 u>14 u>14 u>31"}},
      {"calibration", ZR_FORMAT_RAW64, [](DeviceImpl& d) { return d.start_calibration_stream(0, 0, 0); },
       [](DeviceImpl& d) { return d.stop_calibration_stream(true); }, "u>15 u>34 f:open",
       {"f:closed u>33 u>35", "f:closed u>33 u>33 u>35", "f:closed u>33 u>33 u>33 u>35"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_serial();
    dev.stream_format = c.format;
    ASSERT_EQ(c.start(dev), ZR_OK) << dev.last_error.get();
    // The pseudo-terminal's own thread hands the serial frames to the
    // instrument, so the channel's switch may be recorded before the last of
    // them on a busy machine: the frames keep their order, and the switch is
    // there once.
    const auto frames_and_switch = [](const std::string& actions) {
      std::string frames;
      int switches = 0;
      std::istringstream tokens(actions);
      for (std::string t; tokens >> t;) {
        if (t == "f:open") {
          ++switches;
        } else {
          frames += (frames.empty() ? "" : " ") + t;
        }
      }
      return std::make_pair(frames, switches);
    };
    const auto want = frames_and_switch(c.start_actions);
    wait_until([&] { return frames_and_switch(host_actions(model())) == want; }, 2000);
    EXPECT_EQ(frames_and_switch(host_actions(model())), want) << host_actions(model());
    EXPECT_FALSE(dev.serial_port.is_open()) << "the module took the serial port's place";
    EXPECT_TRUE(dev.sync_usb_stream_active());

    model().clear_transcript();
    ASSERT_EQ(c.stop(dev), ZR_OK) << dev.last_error.get();
    auto stopped_as_expected = [&] {
      const std::string actions = host_actions(model());
      return std::find(c.stop_actions.begin(), c.stop_actions.end(), actions) != c.stop_actions.end();
    };
    wait_until(stopped_as_expected, 2000);
    EXPECT_TRUE(stopped_as_expected()) << host_actions(model());
    EXPECT_TRUE(dev.serial_port.is_open());
    EXPECT_FALSE(dev.ftdi.is_open());
    EXPECT_FALSE(model_streaming());
    EXPECT_FALSE(model().state().source_on);
    zr_identity id{};
    ASSERT_EQ(dev.identify(id, 0), ZR_OK) << dev.last_error.get();
    EXPECT_STREQ(id.id, "QARN-TDC-QT000001");
    dev.close();
  }
}

// Garbage between the words every 400 stream bytes: each time the reader
// must find the boundary again and deliver no word made of garbage.
TEST_F(Usb, Raw64TagsAreTheGroundTruth) {
  for (const bool ftdi_only : {true, false}) {
    SCOPED_TRACE(ftdi_only ? "FTDI-only handle" : "serial handle");
    if (ftdi_only) open_ftdi();
    else open_serial();
    ASSERT_EQ(dev.set_stream_interface(ZR_TRANSPORT_USB, ZR_FORMAT_RAW64), ZR_OK) << dev.last_error.get();
    auto faults = model().faults();
    faults.garbage_every_bytes = 400;
    faults.garbage_bytes = 3;
    model().set_faults(faults);
    model().take_truth();
    ASSERT_EQ(dev.start_stream(), ZR_OK) << dev.last_error.get();
    std::vector<zr_raw64_tag> tags(600);
    for (auto& t : tags) ASSERT_EQ(dev.read_raw64_tag(t, 10000), ZR_OK) << dev.last_error.get();
    ASSERT_EQ(dev.stop_stream(false), ZR_OK) << dev.last_error.get();
    expect_truth_run(tags, model().take_truth(), false);
    model().set_faults({});
    dev.close();
  }
}

TEST_F(Usb, CalibrationTagsAreTheGroundTruth) {
  open_ftdi();
  ASSERT_EQ(dev.set_stream_interface(ZR_TRANSPORT_USB, ZR_FORMAT_RAW64), ZR_OK) << dev.last_error.get();
  model().take_truth();
  ASSERT_EQ(dev.start_calibration_stream(1, 0, 0), ZR_OK) << dev.last_error.get();
  std::vector<zr_raw64_tag> tags(2000);
  // Generous time-outs: a simulator slowed down by a sanitizer on a busy
  // machine may leave the stream silent for longer than the default.
  for (auto& t : tags) ASSERT_EQ(dev.read_raw64_tag(t, 10000), ZR_OK) << dev.last_error.get();
  ASSERT_EQ(dev.stop_calibration_stream(false), ZR_OK) << dev.last_error.get();
  const auto truth = model().take_truth();
  expect_truth_run(tags, truth, true);
  EXPECT_NE(tags[0].coarse, 0u);
}

// Bytes read raw and decoded: per input, a run of the instrument's tags from
// the first one the decoder could place. A decoder that starts mid-stream
// places an input once a sync group falls on one of its events (packed
// delta syncs every input every 20 events here), and knows the absolute
// time only modulo the period of its time base: the run is found by the
// gaps between the tags.
TEST_F(Usb, StreamBytesDecodeToTheGroundTruth) {
  for (const uint32_t format : {ZR_FORMAT_DELTA32, ZR_FORMAT_PACKED_DELTA}) {
    SCOPED_TRACE(::testing::Message() << "format " << format);
    const size_t inputs_wanted = format == ZR_FORMAT_PACKED_DELTA ? 3 : 1;
    open_ftdi();
    ASSERT_EQ(dev.set_stream_interface(ZR_TRANSPORT_USB, format), ZR_OK) << dev.last_error.get();
    model().take_truth();
    ASSERT_EQ(dev.start_stream(), ZR_OK) << dev.last_error.get();
    qarn::timing::StreamFileHeader header;
    header.format = static_cast<qarn::timing::Format>(format);
    qarn::timing::StreamDecoder decoder(header);
    std::map<uint8_t, std::vector<int64_t>> decoded;
    std::vector<uint8_t> buffer(1 << 16);
    size_t total = 0;
    for (int reads = 0; (total < 3000 || decoded.size() < inputs_wanted) && reads < 2000; ++reads) {
      uint64_t count = 0;
      ASSERT_EQ(dev.read_stream_bytes(buffer.data(), buffer.size(), count, 0), ZR_OK) << dev.last_error.get();
      for (const auto& t : decoder.feed(buffer.data(), count)) {
        decoded[t.channel].push_back(t.time_ps);
        ++total;
      }
    }
    ASSERT_EQ(dev.stop_stream(false), ZR_OK) << dev.last_error.get();
    EXPECT_GE(decoded.size(), inputs_wanted);
    EXPECT_GE(total, 3000u);
    std::map<uint8_t, std::vector<int64_t>> truth;
    for (const auto& t : model().take_truth()) truth[t.channel].push_back(t.time_ps);
    for (const auto& [channel, times] : decoded) {
      SCOPED_TRACE(::testing::Message() << "input " << int{channel});
      const auto& sent = truth[channel];
      ASSERT_GE(times.size(), 3u);
      auto run_at = [&](size_t k) {
        if (k + times.size() > sent.size()) return false;
        for (size_t i = 1; i < times.size(); ++i) {
          if (times[i] - times[0] != sent[k + i] - sent[k]) return false;
        }
        return true;
      };
      bool found = false;
      for (size_t k = 0; k < sent.size() && !found; ++k) found = run_at(k);
      EXPECT_TRUE(found) << times.size() << " tags decoded, " << sent.size() << " sent";
    }
    dev.close();
  }
}

// A start that fails once its start frame is out: the instrument is
// streaming, so the stop goes out on the link the handle has back, and the
// handle keeps a command link.
TEST_F(Usb, FailureAfterTheStartFrameStopsTheInstrument) {
  struct Case {
    const char* name;
    bool ftdi_only;
    const char* fault;
    std::function<zr_status(DeviceImpl&)> start;
    const char* actions;
  };
  const Case cases[] = {
      {"FTDI-only, no synchronous FIFO", true, "ftdi.module.0.fault.sync_fifo_error = 4\n",
       [](DeviceImpl& d) { return d.start_stream(); }, "f>15 f>12 f>14 f>14 f>14"},
      {"FTDI-only calibration, no synchronous FIFO", true, "ftdi.module.0.fault.sync_fifo_error = 4\n",
       [](DeviceImpl& d) { return d.start_calibration_stream(0, 0, 0); }, "f>15 f>34 f>33 f>33 f>33"},
      {"serial handle, module taken elsewhere", false, "ftdi.module.0.fault.open_elsewhere = 1\n",
       [](DeviceImpl& d) { return d.start_stream(); }, "u>15 u>12 u>14 u>14 u>14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ftdi_only) open_ftdi();
    else open_serial();
    dev.stream_format = ZR_FORMAT_RAW64;
    bench->write_config(c.fault);
    EXPECT_EQ(c.start(dev), ZR_IO_ERROR);
    EXPECT_TRUE(dev.last_error.contains("FTDI sync FIFO stream open failed")) << dev.last_error.get();
    expect_actions(c.actions);
    EXPECT_FALSE(dev.streaming);
    EXPECT_TRUE(wait_until([&] { return !model_streaming(); }));
    EXPECT_TRUE(dev.command_link_open());
    bench->write_config({});
    zr_identity id{};
    ASSERT_EQ(dev.identify(id, 0), ZR_OK) << dev.last_error.get();
    EXPECT_STREQ(id.id, "QARN-TDC-QT000001");
    dev.close();
  }
}

// The module pulled in the middle of a read: the read hands over the bytes it
// had gathered and holds its failure back for the next call, but the caller
// has its bytes and stops, and the stop cannot reopen the module. The read's
// failure came first and is what the stop reports.
//
// Whether a pull falls inside one read depends on timing (a read returns at
// the end of its 2 ms window, and a loaded machine often ends the window
// before the read's next call to the module), so the rule is pinned with the
// failure held as such a read holds it, the module pulled; and a few real
// pulls check every outcome, the held one whenever it comes.
TEST_F(Usb, ModulePulledDuringAReadReportsTheReadsFailure) {
  const auto start = [&](bool calibration) {
    open_ftdi();
    if (calibration) {
      ASSERT_EQ(dev.set_stream_interface(ZR_TRANSPORT_USB, ZR_FORMAT_RAW64), ZR_OK) << dev.last_error.get();
      ASSERT_EQ(dev.start_calibration_stream(1, 0, 0), ZR_OK) << dev.last_error.get();
    } else {
      ASSERT_EQ(dev.start_stream(), ZR_OK) << dev.last_error.get();
    }
  };
  const auto stop = [&](bool calibration) {
    return calibration ? dev.stop_calibration_stream(false) : dev.stop_stream(false);
  };
  std::vector<uint8_t> buffer(16u << 20);
  for (const bool calibration : {true, false}) {
    SCOPED_TRACE(calibration ? "calibration stream" : "tag stream");
    {
      SCOPED_TRACE("the read's failure held back");
      start(calibration);
      uint64_t got = 0;
      ASSERT_EQ(dev.read_stream_bytes(buffer.data(), 4096, got, 2000), ZR_OK) << dev.last_error.get();
      bench->write_config("ftdi.module.0.fault.unplugged = 1\n");
      const std::string held = "FT_GetQueueStatus failed with FT_STATUS 4 (the module was pulled)";
      dev.ftdi.hold_read_error(held);
      EXPECT_EQ(stop(calibration), ZR_IO_ERROR);
      EXPECT_EQ(dev.last_error.get(), held);
      dev.close();
      bench->write_config({});
    }
    for (int pull = 0; pull < 3; ++pull) {
      SCOPED_TRACE("a real pull");
      start(calibration);
      bench->write_config("ftdi.module.0.fault.unplug_after_read = 1\n");
      uint64_t got = 0;
      zr_status st = ZR_OK;
      for (int i = 0; i < 100 && st == ZR_OK && got == 0; ++i)
        st = dev.read_stream_bytes(buffer.data(), buffer.size(), got, 2000);
      if (st == ZR_OK) {
        const std::string held = dev.ftdi.pending_read_error();
        EXPECT_EQ(stop(calibration), ZR_IO_ERROR);
        if (!held.empty()) {
          EXPECT_NE(held.find("failed with FT_STATUS 4"), std::string::npos) << held;
          EXPECT_EQ(dev.last_error.get(), held);
        }
      } else {
        // The read itself met the pull first and reported it.
        EXPECT_NE(dev.last_error.get().find("failed with FT_STATUS 4"), std::string::npos) << dev.last_error.get();
      }
      dev.close();
      bench->write_config({});
    }
  }
}

// A stop whose command link cannot come back gives the stream up instead of
// leaving the handle streaming without a link.
TEST_F(Usb, StopWithoutACommandLinkGivesTheStreamUp) {
  open_ftdi();
  ASSERT_EQ(dev.start_stream(), ZR_OK) << dev.last_error.get();
  bench->write_config("ftdi.module.0.fault.unplugged = 1\n");
  EXPECT_EQ(dev.stop_stream(false), ZR_IO_ERROR);
  EXPECT_FALSE(dev.streaming);
  EXPECT_FALSE(dev.last_error.empty());
  EXPECT_EQ(dev.stop_stream(false), ZR_OK);
  bench->write_config({});
  dev.close();

  // A serial handle whose serial device went away during its USB stream.
  Instrument& other = *bench->second;
  auto pty = std::make_unique<qarn::sim::PtyFrontEnd>(other);
  ScopedEnv module("QARN_TIMING_USB_SERIAL", "QT000002");
  ASSERT_EQ(dev.open(pty->path(), 3000000), ZR_OK) << dev.last_error.get();
  ASSERT_EQ(dev.start_stream(), ZR_OK) << dev.last_error.get();
  other.set_link_present(qarn::sim::Link::uart, false);
  ASSERT_TRUE(wait_until([&] { return pty->closed(); }));
  EXPECT_EQ(dev.stop_stream(true), ZR_IO_ERROR);
  EXPECT_FALSE(dev.streaming);
  dev.close();
  pty.reset();
  other.set_link_present(qarn::sim::Link::uart, true);
}

TEST_F(Usb, ExportsOverTheModule) {
  zr_device* device = nullptr;
  ASSERT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_OK);
  model().clear_transcript();
  EXPECT_EQ(zr_set_stream_interface(device, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_UNSUPPORTED);
  EXPECT_STREQ(zr_last_error(device), "UART stream transport is unavailable on an FTDI-only control handle");
  EXPECT_EQ(host_actions(model()), "");
  ASSERT_EQ(zr_set_stream_interface(device, ZR_TRANSPORT_USB, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_stream(device), ZR_OK) << zr_last_error(device);
  std::vector<uint8_t> bytes(4096);
  size_t count = 0;
  ASSERT_EQ(zr_read_stream_bytes(device, bytes.data(), bytes.size(), &count, 0), ZR_OK) << zr_last_error(device);
  EXPECT_GT(count, 0u);
  EXPECT_EQ(zr_stop_stream(device, 1), ZR_OK) << zr_last_error(device);
  zr_close(device);
}

TEST_F(Usb, DiscoveryListsModulesFirst) {
  qarn::timing::set_serial_port_patterns({{bench->dir + "/tty*", false}});
  DeviceImpl held;
  ASSERT_EQ(held.open("ftdi://QT000002", 0), ZR_OK) << held.last_error.get();

  zr_discovery* list = nullptr;
  ASSERT_EQ(zr_discover(&list), ZR_OK);
  std::vector<std::string> ports;
  for (size_t i = 0; i < zr_discover_count(list); ++i) ports.emplace_back(zr_discover_port(list, i));
  EXPECT_EQ(ports, (std::vector<std::string>{"ftdi://QT000001", "ftdi://QT000003", bench->dir + "/ttyFirst"}));
  ASSERT_EQ(ports.size(), 3u);
  const zr_identity* id = zr_discover_identity(list, 1);
  EXPECT_STREQ(id->mfg, "QARN");
  EXPECT_STREQ(id->device_class, "TDC");
  EXPECT_STREQ(id->serial, "QT000003");
  EXPECT_STREQ(id->id, "QARN-TDC-QT000003");
  EXPECT_STREQ(zr_discover_identity(list, 2)->id, "QARN-TDC-QT000001");
  EXPECT_STREQ(zr_discover_left_out(list), "FTDI device QT000002 is already in use by another process");
  zr_discover_free(list);

  // The serial and the identity text name the module and the serial
  // instrument alike: the module is opened.
  for (const char* text : {"QT000001", "QARN-TDC-QT000001", "ftdi://QT000003", "FTDI://QT000003"}) {
    SCOPED_TRACE(text);
    zr_device* device = nullptr;
    ASSERT_EQ(zr_open_serial(&device, text), ZR_OK);
    zr_device_info info{};
    ASSERT_EQ(zr_get_device_info(device, &info), ZR_OK) << zr_last_error(device);
    EXPECT_EQ(std::string(info.port).rfind("ftdi://", 0) == 0 || std::string(info.port).rfind("FTDI://", 0) == 0, true)
        << info.port;
    zr_close(device);
  }
  zr_device* device = nullptr;
  EXPECT_NE(zr_open_serial(&device, "ftdi://QT000002"), ZR_OK) << "in use";
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(zr_open_first(&device), ZR_OK);
  EXPECT_EQ(device->port, "ftdi://QT000001");
  zr_close(device);

  held.close();
  qarn::timing::reset_serial_port_patterns();
}

// An open that makes no handle keeps its reason for the thread that asked,
// and the client layer's error carries it.
TEST_F(Usb, FailedOpenKeepsItsReason) {
  DeviceImpl held;
  ASSERT_EQ(held.open("ftdi://QT000002", 0), ZR_OK) << held.last_error.get();
  const std::string in_use = "FTDI device QT000002 is already in use by another QARN Timing process";
  zr_device* device = nullptr;
  EXPECT_EQ(zr_open(&device, "ftdi://QT000002", 0), ZR_IO_ERROR);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(zr_last_error(nullptr), "FTDI async control open failed: " + in_use);
  std::string other_thread = "unset";
  std::thread([&] { other_thread = zr_last_error(nullptr); }).join();
  EXPECT_EQ(other_thread, "") << "the reason belongs to the thread whose open failed";
  try {
    qarn::timing::open_device("ftdi://QT000002", qarn::timing::kVerificationBaud);
    ADD_FAILURE() << "opened a module another handle holds";
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(e.status, ZR_IO_ERROR);
    EXPECT_EQ(std::string(e.what()), "open: i/o error (FTDI async control open failed: " + in_use + ")");
  }

  // A serial port that is missing, and a file that is no terminal.
  EXPECT_EQ(zr_open(&device, "/dev/qarn-no-such-port", 3000000), ZR_IO_ERROR);
  EXPECT_NE(std::string(zr_last_error(nullptr)).find("No such file or directory"), std::string::npos)
      << zr_last_error(nullptr);
  const std::string plain = bench->dir + "/plain-file";
  std::ofstream(plain) << "x";
  EXPECT_EQ(zr_open(&device, plain.c_str(), 3000000), ZR_IO_ERROR);
  EXPECT_STRNE(zr_last_error(nullptr), "");

  // An open that succeeds leaves no reason behind; a refused argument
  // leaves the last one alone.
  ASSERT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_OK);
  EXPECT_STREQ(zr_last_error(nullptr), "");
  zr_close(device);
  EXPECT_EQ(zr_open(&device, "/dev/qarn-no-such-port", 3000000), ZR_IO_ERROR);
  const std::string before = zr_last_error(nullptr);
  EXPECT_EQ(zr_open(nullptr, "/dev/qarn-no-such-port", 3000000), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_last_error(nullptr), before);
  held.close();
}

// The status of a failed open comes from what failed, never from the words
// of its text: a module whose name reads "Not Found" that another process
// has open is an i/o error, and a module nobody has is not found.
TEST_F(Usb, OpenStatusIsNotReadFromTheText) {
  bench->write_config("ftdi.module.2.fault.open_elsewhere = 1\n");
  DeviceImpl other;
  EXPECT_EQ(other.open("ftdi://QT000003", 0), ZR_IO_ERROR) << other.last_error.get();
  EXPECT_NE(other.last_error.get().find("FT_OpenEx"), std::string::npos) << other.last_error.get();
  EXPECT_NE(other.last_error.get().find("Not Found Rig"), std::string::npos) << other.last_error.get();
  EXPECT_EQ(other.open("ftdi://QT000009", 0), ZR_NOT_FOUND) << other.last_error.get();
}

// A bridge that takes no frame fails the open with the write's own text,
// instead of an open that succeeds on a link no command can cross.
TEST_F(Usb, BridgeThatTakesNoFrameFailsTheOpen) {
  bench->write_config("ftdi.module.0.fault.write_zero = 1\n");
  zr_device* device = nullptr;
  EXPECT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_IO_ERROR);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(std::string(zr_last_error(nullptr)),
            "USB command bridge recovery failed: FT_Write made no progress");
}

// A user connects over USB, disconnects, connects over the serial port and
// calibrates. The serial handle's calibration stream comes through the
// module the closed handle gave back, and its tags are those of the
// instrument the serial handle commands.
TEST_F(Usb, SerialHandleCalibratesAfterAnFtdiHandleClosed) {
  zr_device* usb = nullptr;
  ASSERT_EQ(zr_open(&usb, "ftdi://QT000001", 0), ZR_OK);
  zr_close(usb);
  zr_device* serial = nullptr;
  ASSERT_EQ(zr_open(&serial, bench->first_pty->path().c_str(), 3000000), ZR_OK);
  qarn::timing::Device device(serial, true);
  model().clear_transcript();
  model().take_truth();
  qarn::timing::FineCalibrationStats stats;
  qarn::timing::FineCalibrationCapture capture;
  try {
    device.run_fine_calibration_all_channels(stats, capture, 2000, 1, 100000.0, 0, nullptr);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string actions = host_actions(model());
  EXPECT_NE(actions.find("u>34 f:open"), std::string::npos) << actions;

  std::set<std::tuple<uint8_t, uint32_t, uint16_t>> sent;
  for (const auto& t : model().take_truth()) sent.emplace(t.channel, t.coarse, t.fine);
  for (uint8_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(::testing::Message() << "input " << int{c});
    EXPECT_GE(stats.samples[c], 250u);
    for (size_t i = 0; i < capture.coarse[c].size(); ++i) {
      ASSERT_TRUE(sent.count({c, capture.coarse[c][i], capture.fine[c][i]})) << "tag " << i << " was never sent";
    }
  }
}

// QARN_USB_ACK_START is read once per process: this suite runs in a CTest
// entry of its own that sets it, with QARN_STREAM_DEBUG to show the start's
// path, and the program's other entry leaves the suite out. With the switch
// a usb start reads the instrument's acknowledgement of its start frame
// instead of only writing it; a lost acknowledgement still starts the
// stream, as on the serial link.
class UsbAckStart : public Usb {};

TEST_F(UsbAckStart, StartReadsTheAcknowledgement) {
  ASSERT_NE(std::getenv("QARN_USB_ACK_START"), nullptr) << "run through the test_streams_usb_ack_start entry";
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "acknowledgement lost");
    open_ftdi();
    ASSERT_EQ(dev.set_stream_interface(ZR_TRANSPORT_USB, ZR_FORMAT_RAW64), ZR_OK) << dev.last_error.get();
    auto faults = model().faults();
    if (!answered) faults.silent_codes.set(0x12);
    model().set_faults(faults);
    model().take_truth();
    ::testing::internal::CaptureStderr();
    const zr_status started = dev.start_stream();
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(started, ZR_OK) << dev.last_error.get();
    EXPECT_NE(diagnostics.find(answered ? "stream-start: usb ack-diagnostic status=0 "
                                        : "stream-start: usb ack-diagnostic status=-3 "),
              std::string::npos)
        << diagnostics;
    EXPECT_EQ(diagnostics.find("no-ack"), std::string::npos) << diagnostics;
    std::vector<zr_raw64_tag> tags(200);
    for (auto& t : tags) ASSERT_EQ(dev.read_raw64_tag(t, 10000), ZR_OK) << dev.last_error.get();
    ASSERT_EQ(dev.stop_stream(false), ZR_OK) << dev.last_error.get();
    expect_truth_run(tags, model().take_truth(), false);
    model().set_faults({});
    dev.close();
  }
}

}  // namespace
