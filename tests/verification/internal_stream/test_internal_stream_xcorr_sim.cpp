// zr_verify_internal_stream_xcorr run in-process against a simulated
// instrument of this process, reached through the stand-in FTDI run-time
// library beside the test program, with the instrument's faults switched:
// each fault ends the run the way the program documents, and the
// instrument is left without a stream and with its production delay-line
// masks wherever the link still reaches it.
#include "support/standin_config.hpp"
#include "support/wait_for.hpp"
#include "verification/verification_fixture.hpp"

#include <internal_stream_xcorr/internal_stream_xcorr.hpp>

#include <instrument_socket_server.hpp>
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using namespace verification_test;
namespace isx = qarn::verify::internal_stream_xcorr;
using qarn::sim::Faults;
using qarn::sim::Instrument;
using qarn::sim::Link;

namespace {

// One instrument served on a socket; module 0 of the stand-in attaches to
// it. HOME and TMPDIR (claim files) point into the bench's folder.
class Bench : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qarn-internal-stream-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
    ASSERT_EQ(::setenv("HOME", dir.c_str(), 1), 0);
    ::unsetenv("QARN_TIMING_PORT");
    ::unsetenv("QARN_TIMING_USB_SERIAL");
    qarn::sim::InstrumentConfig config;
    config.serial = "QT000001";
    instrument = std::make_unique<Instrument>(config);
    server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, (dir / "instrument.sock").string());
    write_config("");
    ASSERT_EQ(::setenv("QARN_SIM_CONFIG", (dir / "sim.conf").c_str(), 1), 0);
  }
  void TearDown() override {
    server.reset();
    instrument.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The stand-in re-reads its file whenever it changes: fault switches of
  // the USB module ("ftdi.module.0.fault.unplugged = 1") act at its next call.
  void write_config(const std::string& faults) {
    write_standin_config(dir.string(), 1, {(dir / "instrument.sock").string()}, faults);
  }

  fs::path dir;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
};

Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

using qarn_test::wait_for;

// Size of the capture file of the run under way below `root`, 0 before it exists.
uintmax_t capture_bytes(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(it->path() / isx::kStreamFileName, size_ec);
    if (!size_ec) return size;
  }
  return 0;
}

struct FaultRow {
  const char* name;
  std::function<void(Faults&)> faults;  // switched on the instrument for the run
  std::vector<std::string> args;        // beyond the short capture every row uses
  bool pull_module_while_streaming;     // the USB module goes away mid-capture
  int code;
  std::string out_has;
  std::string err_has;
  bool instrument_reachable;  // the link carried the run's last commands
  bool masks_sent;            // the run got as far as its test masks
  double behind_ms = 0;       // the instrument reports at least this lag behind real time
};

using InternalStreamFaults = WorkDirTest;

TEST_F(InternalStreamFaults, EachFaultEndsTheRunAsDocumented) {
  // A channel mask of 0 streams all four inputs, and the capture says so.
  const std::vector<std::string> base = {"control_port=ftdi://QT000001", "capture_s=0.3", "cal_freq_hz=100000",
                                         "channel_mask=0", "dnl_total_tags=0", "tdl_active_masks=3,3,1,0x1f"};
  const FaultRow rows[] = {
      {"image without clock control, reference_clock=none", [](Faults& f) { f.no_clock_control = true; }, {}, false,
       0, "RefStatus: unavailable on this FPGA image (reference_clock_status: ", "", true, true},
      {"image without clock control, reference_clock=internal", [](Faults& f) { f.no_clock_control = true; },
       {"reference_clock=internal"}, false, 1, "", "reference_clock_status: ", true, false},
      {"stalled stream", [](Faults& f) { f.stall_after_bytes = 1; }, {}, false, 2, "decoded_tags=0\n",
       "check failed: no tags were decoded from the capture", true, true},
      {"sweep without calibration tags", [](Faults& f) { f.calibration_dead = 0x0F; },
       {"dnl_total_tags=2000", "dnl_freq_steps=1"}, false, 1, "DNL:     2000 raw fine-code tags",
       "stream_calibration_tags: raw64 tag timeout", true, true},
      {"instrument drops its USB link mid-capture",
       [](Faults& f) {
         f.unplug = true;
         f.unplug_link = Link::fifo;
         f.unplug_after_bytes = 4096;
       },
       {}, false, 1, "Applied: divider", "set_tdl_active_masks: timeout", false, true},
      {"USB module pulled mid-capture", [](Faults&) {}, {"capture_s=60"}, true, 1, "Applied: divider",
       "read_stream_bytes: ", false, true},
      // The simulator itself starves: 50 ms into the stream its model stands
      // still for 200 ms of the 300 ms capture and never catches up. The
      // file holds about a third of the expected tags, every one of them
      // right, and the check must say so instead of passing.
      {"starved simulator",
       [](Faults& f) {
         f.model_stall_after_ms = 50;
         f.model_stall_ms = 200;
       },
       {}, false, 2, "expected_percent=", "is below min_expected_percent=90.0", true, true, 200.0},
  };

  Instrument& model = *bench->instrument;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const FaultRow& row = rows[i];
    SCOPED_TRACE(row.name);
    const fs::path out_root = dir_ / "out" / std::to_string(i);
    Faults faults;
    row.faults(faults);
    model.set_faults(faults);

    std::vector<std::string> argv{"zr_verify_internal_stream_xcorr", "output_root=" + out_root.string()};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Args args(argv);
    std::ostringstream out, err;
    int code = -1;
    std::thread runner(
        [&] { code = isx::run(args.argc(), args.argv(), dir_ / "project" / "source" / "tree", out, err); });
    if (row.pull_module_while_streaming) {
      // Pulled once the capture file holds stream bytes: the host is reading.
      EXPECT_TRUE(wait_for([&] { return capture_bytes(out_root) > 65536; }, std::chrono::seconds(60)));
      bench->write_config("ftdi.module.0.fault.unplugged = 1\n");
    }
    runner.join();

    EXPECT_EQ(code, row.code) << out.str() << err.str() << "instrument: " << model.stats().stream_bytes_lost
                              << " stream bytes lost, " << model.stats().time_behind_ms << " ms behind";
    EXPECT_NE(out.str().find(row.out_has), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(row.err_has), std::string::npos) << err.str();
    if (row.instrument_reachable) {
      const qarn::sim::FirmwareState state = model.state();
      EXPECT_FALSE(state.streaming);
      if (row.masks_sent) {
        EXPECT_EQ(state.tdl_masks, (std::array<uint8_t, 4>{7, 7, 7, 7}));
      }
    }
    for (const std::string& folder : entries(out_root)) {
      const fs::path capture = out_root / folder / isx::kStreamFileName;
      if (!fs::exists(capture)) continue;
      qarn::timing::StreamFileReader reader;
      reader.open(capture.string());
      EXPECT_EQ(reader.header.channel_mask, 0x0F);
    }
    if (row.code == 2) {
      EXPECT_TRUE(fs::exists(out_root / "latest.json"));  // the reports of a failed check are written
    }
    EXPECT_GE(model.stats().time_behind_ms, row.behind_ms);

    // Plugged back in, the instrument opens again at once (the run left no
    // handle or claim behind) and then streams nothing: over a pulled link
    // no stop could reach it, and a fresh open's recovery ends that stream.
    model.set_faults({});
    model.set_link_present(Link::fifo, true);
    bench->write_config("");
    zr_device* device = nullptr;
    ASSERT_EQ(zr_open(&device, "ftdi://QT000001", 0), ZR_OK);
    zr_close(device);
    EXPECT_FALSE(model.state().streaming);
  }
}

TEST_F(InternalStreamFaults, PairOffsetsRecoverTheSimulatedSkews) {
  // The simulated source reaches the inputs 0, 137, 281 and 419 ps apart
  // with 15 ps rms jitter each. Every pair's offset plus the mean of its
  // histogram (8 ps bins on times in whole 8 ps quanta) is the skew
  // difference: with about 30,000 tags per input its standard error is
  // 0.12 ps, and a bias of the instrument or the check on one input (an
  // input whose jitter only ever delays it lands 6 ps off) shows at once.
  Instrument& model = *bench->instrument;
  model.set_faults({});
  const std::array<int64_t, 4> skew = model.config().calibration_source.skew_ps;
  const fs::path out_root = dir_ / "out" / "offsets";
  Args args({"zr_verify_internal_stream_xcorr", "output_root=" + out_root.string(), "control_port=ftdi://QT000001",
             "capture_s=0.3", "cal_freq_hz=100000", "dnl_total_tags=0"});
  std::ostringstream out, err;
  ASSERT_EQ(isx::run(args.argc(), args.argv(), dir_ / "project" / "source" / "tree", out, err), 0)
      << out.str() << err.str() << "instrument: " << model.stats().stream_bytes_lost << " stream bytes lost, "
      << model.stats().time_behind_ms << " ms behind";
  const std::vector<std::string> runs = entries(out_root);
  const auto folder = std::find_if(runs.begin(), runs.end(), [](const std::string& f) { return f[0] == '2'; });
  ASSERT_NE(folder, runs.end());
  qarn::timing::StreamFileReader reader;
  reader.open((out_root / *folder / isx::kStreamFileName).string());
  const isx::ReadBack data = isx::read_back(reader, 0);
  const auto pairs = isx::correlate_pairs(data, 0x0F, 5000, 8);
  ASSERT_EQ(pairs.size(), 6u);
  for (const isx::PairXcorrResult& p : pairs) {
    const double measured = static_cast<double>(p.offset_ps) + isx::moments(p.histogram).mean_ps;
    const auto want = static_cast<double>(skew[static_cast<size_t>(p.channel_b)] - skew[static_cast<size_t>(p.channel_a)]);
    EXPECT_NEAR(measured, want, 1.0) << "ch" << p.channel_a << " - ch" << p.channel_b;
  }
}

}  // namespace
