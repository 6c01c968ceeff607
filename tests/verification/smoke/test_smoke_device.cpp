// The live capture smoke test against a simulated instrument of this test
// process, reached through the stand-in FTDI run-time library beside the
// program: every row runs the whole program once, with a fault of the
// instrument or of the USB module, and reads the outcome off the exit code,
// the console and the instrument's own state (is anything left streaming?).
#include "gui_live_capture_smoke.hpp"
#include "instrument_socket_server.hpp"
#include "support/standin_config.hpp"
#include "support/wait_for.hpp"
#include "verification/verification_fixture.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace smoke = qarn::verify::gui_live_capture_smoke;
using qarn::sim::Faults;
using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::Link;

class Bench : public ::testing::Environment {
 public:
  void SetUp() override {
    char name[] = "/tmp/qarn-smoke-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    fs::create_directories(dir + "/home");
    ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
    ASSERT_EQ(setenv("HOME", (dir + "/home").c_str(), 1), 0);
    instrument = std::make_unique<Instrument>(InstrumentConfig{});
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, dir + "/instrument.sock");
    configure("");
    ASSERT_EQ(setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1), 0);
  }
  void TearDown() override {
    server.reset();
    instrument.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The stand-in's module 0 on this instrument, with fault switches of the
  // module ("ftdi.module.0.fault.read_error = 4"); they apply at its next call.
  void configure(const std::string& faults) { write_standin_config(dir, 1, {dir + "/instrument.sock"}, faults); }

  std::string dir;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
};

Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

// Whether `piece` is in `text`, where a leading '\n' in `piece` also
// matches the start of `text` (a line that begins with the rest).
bool has(const std::string& text, const std::string& piece) { return ("\n" + text).find(piece) != std::string::npos; }

// Whether the report ends with the lines starting with `keys`, in order,
// after every line of the tag-capture report.
bool ends_with_lines(const std::string& text, const std::vector<std::string>& keys) {
  size_t at = text.rfind("\nbin_overflow_tags=");
  if (at == std::string::npos) return false;
  at = text.find('\n', at + 1);  // end of that line, then only bin rows
  while (at != std::string::npos && at + 1 < text.size() && text.compare(at + 1, 4, "bin ") == 0)
    at = text.find('\n', at + 1);
  for (const std::string& key : keys) {
    if (at == std::string::npos || text.compare(at + 1, key.size(), key) != 0) return false;
    at = text.find('\n', at + 1);
  }
  return at + 1 == text.size();
}

using qarn_test::wait_for;

struct Row {
  const char* name;
  std::vector<std::string> args;
  Faults instrument_faults;
  // Switched on once the stream delivers bytes, so it hits the capture.
  std::string module_fault_mid_capture;
  int exit_code;
  std::vector<std::string> out_has;  // texts; a leading '\n' marks a line start
  std::vector<std::string> out_lacks;
  std::vector<std::string> err_has;
  bool report;           // the tag-capture report was printed
  bool starts_stream;
  bool stop_reachable;   // the instrument can still hear a stop
};

Faults no_clock_control() {
  Faults f;
  f.no_clock_control = true;
  return f;
}
Faults stalled() {
  Faults f;
  f.stall_after_bytes = 1;
  return f;
}
Faults fifo_unplugged() {
  Faults f;
  f.unplug = true;
  f.unplug_link = Link::fifo;
  f.unplug_after_bytes = 1;
  return f;
}

}  // namespace

TEST(SmokeOnInstrument, FaultRows) {
  const Row rows[] = {
      {"byte probe of a live stream", {"bytes=1", "capture_s=0.3"}, {}, "", smoke::kExitOk,
       {"\nbyte_probe_payload_bytes="}, {"\nbyte_probe_payload_bytes=0\n", "\nbyte_probe_decoded_total=0\n"}, {},
       false, true, true},
      {"image without clock control", {"capture_s=0.3"}, no_clock_control(), "", smoke::kExitOk,
       {"\nreference_clock_control=unavailable; fixed_internal_clock_assumed=1\n", "\nref_active=-1 divider=3098\n",
        "\nreader_dropped=0\n"},
       {"\ncoincidences=0\n"}, {}, true, true, true},
      {"stalled stream", {"capture_s=0.3"}, stalled(), "", smoke::kExitNoCoincidence,
       {"\nref_requested=internal ref_active=internal", "\ntags_total=0\n", "\ncoincidences=0\n"}, {}, {}, true, true,
       true},
      {"link pulled inside the instrument", {"capture_s=0.3"}, fifo_unplugged(), "", smoke::kExitNoCoincidence,
       {"\ntags_total=0\n"}, {}, {}, true, true, false},
      {"module reads failing mid-capture", {"capture_s=30"}, {}, "ftdi.module.0.fault.read_error = 4\n",
       smoke::kExitError, {}, {}, {"\nread_stream_bytes: "}, false, true, true},
      {"module pulled mid-capture", {"capture_s=30"}, {}, "ftdi.module.0.fault.unplugged = 1\n", smoke::kExitError,
       {}, {}, {"\nread_stream_bytes: ", "\ncould not stop the stream after the error: stop_stream_any: "}, false, true,
       false},
      {"compared inputs outside the mask", {"channel_mask=0x0C"}, {}, "", smoke::kExitError, {}, {},
       {"\nchannel_mask must include channel_a and channel_b\n"}, false, false, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Instrument& model = *bench->instrument;
    model.set_faults(row.instrument_faults);
    const uint32_t starts_before = model.stats().streams_started;

    std::thread switcher;
    if (!row.module_fault_mid_capture.empty()) {
      switcher = std::thread([&model, &row] {
        const uint64_t before = model.stats().host_bytes_read[static_cast<int>(Link::fifo)];
        const bool live = wait_for(
            [&] {
              return model.state().streaming &&
                     model.stats().host_bytes_read[static_cast<int>(Link::fifo)] > before + 4096;
            },
            std::chrono::seconds(60));
        if (live) bench->configure(row.module_fault_mid_capture);
      });
    }
    std::vector<std::string> args{"zr_verify_gui_live_capture_smoke"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    verification_test::Args argv(args);
    std::ostringstream out, err;
    const int code = smoke::run(argv.argc(), argv.argv(), out, err);
    if (switcher.joinable()) switcher.join();

    EXPECT_EQ(code, row.exit_code) << out.str() << err.str();
    for (const std::string& piece : row.out_has) EXPECT_TRUE(has(out.str(), piece)) << piece << " in:\n" << out.str();
    for (const std::string& piece : row.out_lacks)
      EXPECT_FALSE(has(out.str(), piece)) << piece << " in:\n" << out.str();
    for (const std::string& piece : row.err_has) EXPECT_TRUE(has(err.str(), piece)) << piece << " in:\n" << err.str();
    // The report is printed whole or not at all, its extra lines last.
    EXPECT_EQ(out.str().find("\ntags_total=") != std::string::npos, row.report) << out.str();
    EXPECT_EQ(ends_with_lines(out.str(), {"xcorr_times_used=", "stored_times_capped=0\n", "tags_drained_after_stop="}),
              row.report)
        << out.str();
    EXPECT_EQ(model.stats().streams_started != starts_before, row.starts_stream);
    if (row.stop_reachable) {
      EXPECT_FALSE(model.state().streaming) << "the program left the stream running";
    }

    // Back to a healthy instrument with nothing running: the recovery of a
    // fresh open stops a stream the program could not reach.
    model.set_faults({});
    model.set_link_present(Link::fifo, true);
    bench->configure("");
    zr_device* cleanup = nullptr;
    if (zr_open(&cleanup, "ftdi://", 0) == ZR_OK) zr_close(cleanup);
    ASSERT_FALSE(model.state().streaming);
  }
}

// Opens that fail say what was asked for and why: the only instrument held
// by another holder gives the in-use reason (as the desktop program does),
// not "no QARN device found"; a serial that no module has is named.
TEST(SmokeOnInstrument, FailedOpensNameTheirReason) {
  Instrument& model = *bench->instrument;
  const uint32_t starts_before = model.stats().streams_started;
  const auto run = [](std::vector<std::string> args, std::string& err) {
    args.insert(args.begin(), "zr_verify_gui_live_capture_smoke");
    verification_test::Args argv(args);
    std::ostringstream out, errs;
    const int code = smoke::run(argv.argc(), argv.argv(), out, errs);
    err = errs.str();
    return code;
  };
  std::string err;
  {
    zr_device* held = nullptr;
    ASSERT_EQ(zr_open(&held, "ftdi://", 0), ZR_OK) << zr_last_error(nullptr);
    EXPECT_EQ(run({"port="}, err), smoke::kExitError);
    zr_close(held);
  }
  EXPECT_EQ(err.rfind("open_first: no free QARN device found (FTDI device ", 0), 0u) << err;
  EXPECT_NE(err.find(" is already in use by another process)\n"), std::string::npos) << err;

  EXPECT_EQ(run({"port=ftdi://NOSUCH9"}, err), smoke::kExitError);
  EXPECT_NE(err.find("open ftdi://NOSUCH9: not found ("), std::string::npos) << err;
  EXPECT_NE(err.find("FTDI serial NOSUCH9 was not found (available: "), std::string::npos) << err;
  EXPECT_EQ(err.find("QARN_TIMING_USB_SERIAL"), std::string::npos) << err;
  EXPECT_EQ(model.stats().streams_started, starts_before);
}
