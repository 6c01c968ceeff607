// The FTDI transport against the simulated instrument's run-time library:
// device list, selection, claims between processes, the stream reader's opens,
// reads and writes, EEPROM set-up and port cycle.
//
// The process binds a recording libftd2xx.so (found through this program's
// run path) that writes down every D2XX call and passes it on to the
// stand-in, so the tests can compare call sequences. The stand-in serves four
// modules: QT000001 (FIFO EEPROM), QT000002 (UART EEPROM), a Digilent board
// and QT000004 (UART EEPROM, port cycle failing with status 4).
#include "ftdi/FtdiStream.hpp"
#include "ftdi/ftdi_d2xx.hpp"
#include "ftdi/ftdi_eeprom.hpp"
#include "ftdi/ftdi_test_support.hpp"

#include <qarn/timing/ftdi_setup.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

using namespace qarn::timing;
using ftdi_test::Child;
using ftdi_test::TempDir;

namespace {

constexpr const char* kBaseConfig =
    "ftdi.modules = 4\n"
    "ftdi.module.1.eeprom = uart\n"
    "ftdi.module.2.serial = DG000003\n"
    "ftdi.module.2.description = Digilent Adept USB Device\n"
    "ftdi.module.3.eeprom = uart\n"
    "ftdi.module.3.fault.cycle_error = 4\n";

// Set by TransportEnvironment::SetUp and null again after its TearDown. config_path and log_path
// dereference it unchecked, so they and set_faults may run only between those two points, not
// during static initialisation.
TempDir* root = nullptr;

std::string config_path() { return root->path("sim.conf"); }
std::string log_path() { return root->path("d2xx.log"); }

// Rewrites the stand-in's configuration; only fault switches change while it runs.
void set_faults(const std::string& faults) {
  // The whole file is written anew, so faults do not add up: a second call drops what the first
  // one set, and an empty string leaves just the base configuration.
  ftdi_test::write_file(config_path(),
                        "ftdi.runtime_dir = " + root->path("run") + "\n" + kBaseConfig + faults + "\n");
}

class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root = new TempDir;
    set_faults("");
    // Before the first D2XX call: the recorder and the stand-in read these once.
    setenv("QARN_SIM_CONFIG", config_path().c_str(), 1);
    // The recorder loads this library as the real target of the calls it writes down.
    setenv("QARN_TEST_D2XX_TARGET", QARN_FTD2XX_STANDIN, 1);
    setenv("QARN_TEST_D2XX_LOG", log_path().c_str(), 1);
    // Temporary and home directories move into the test's own tree, so code that looks there
    // neither sees nor leaves anything in the user's directories.
    setenv("TMPDIR", root->make_dir("tmp").c_str(), 1);
    setenv("HOME", root->path().c_str(), 1);
    // A selection inherited from the user's shell could stand in for the empty selector in
    // SelectionThroughTheReader, and the "Multiple FTDI HS USB stream modules" message would not
    // appear.
    unsetenv("QARN_TIMING_USB_SERIAL");
    unsetenv("QARN_TIMING_USB_DESCRIPTION");
  }
  void TearDown() override {
    delete root;
    root = nullptr;
  }
};

// GoogleTest takes ownership of the environment and deletes it. Registering from a namespace-scope
// initialiser puts it in place before the tests start, without a main of its own.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

// Gives a byte offset that calls_since takes as its starting mark. A log that does not exist yet
// counts as 0; without the error check, file_size would hand back its huge failure value.
size_t log_size() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path(), ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// D2XX calls since `mark`; the device listing's calls are left out unless asked for.
std::vector<std::string> calls_since(size_t mark, bool with_listing = false) {
  std::ifstream in(log_path());
  // Reading starts in the middle of the file, so a mark must be taken between D2XX calls, when the
  // log ends with a whole line.
  in.seekg(static_cast<std::streamoff>(mark));
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    // A prefix test: rfind with position 0 can match only at the start. Dropping the listing calls
    // keeps expected sequences independent of how often the code under test enumerates devices.
    if (!with_listing && (line.rfind("FT_CreateDeviceInfoList", 0) == 0 || line.rfind("FT_GetDeviceInfoDetail", 0) == 0))
      continue;
    calls.push_back(line);
  }
  return calls;
}

std::vector<std::string> calls_starting(const std::vector<std::string>& calls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// Builds a nine-byte command: the code, seven zero bytes, then p7. For example, frame(0x15, 0x81)
// is 15 00 00 00 00 00 00 00 81.
std::vector<uint8_t> frame(uint8_t code, uint8_t p7 = 0) { return {code, 0, 0, 0, 0, 0, 0, 0, p7}; }

class FtdiTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise call through entry points
    // that were not bound.
    ASSERT_TRUE(d2xx().usable()) << d2xx().error;
    start_ = log_size();
  }
  void TearDown() override {
    set_faults("");
    // Every DWORD out-parameter reached the run-time as a zeroed 64-bit slot.
    EXPECT_TRUE(calls_starting(calls_since(start_, true), "bad-slot").empty());
  }

  // Opens a channel directly, without the reader and without taking a claim, which is how a
  // foreign program looks to the transport. The caller must close the handle with FT_Close; a
  // failed open is reported and yields null.
  FT_HANDLE open_raw(const char* serial) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(d2xx().FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_STATUS{FT_OK});
    return h;
  }

  // Log offset at the start of the test; TearDown looks for bad-slot lines from here on.
  size_t start_ = 0;
};

}  // namespace

// Two views of the same bus: candidates are single channels, with the A channels ahead of the B
// channels, while stream devices fold each module into one entry represented by channel A. The
// Digilent board shows up in neither.
TEST_F(FtdiTransport, ListsOneDevicePerModule) {
  std::string error;
  const std::vector<FtdiDeviceInfo> candidates = list_stream_candidates(error);
  EXPECT_EQ(error, "");
  std::vector<std::string> serials;
  for (const auto& c : candidates) serials.push_back(c.serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"QT000001A", "QT000002A", "QT000004A", "QT000001B", "QT000002B",
                                               "QT000004B"}));

  const std::vector<FtdiStreamDevice> devices = list_ftdi_stream_devices(error);
  ASSERT_EQ(devices.size(), 3u);
  const char* selectors[] = {"QT000001", "QT000002", "QT000004"};
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].selector, selectors[i]);
    // The selector is the channel serial without its last letter: QT000001A gives QT000001.
    EXPECT_EQ(devices[i].serial, std::string(selectors[i]) + "A");
    EXPECT_EQ(devices[i].description, "FT2232H MiniModule A");
    EXPECT_EQ(devices[i].module_description, "FT2232H MiniModule");
    EXPECT_TRUE(devices[i].minimodule);
    EXPECT_FALSE(devices[i].in_use);
  }
}

TEST_F(FtdiTransport, SelectionThroughTheReader) {
  FtdiStreamReader reader;
  // With neither serial nor description given, three modules qualify and the reader refuses to
  // guess. The message lists one channel per module, not all six.
  EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::async, "", ""));
  EXPECT_EQ(reader.last_error,
            "Multiple FTDI HS USB stream modules are available; set QARN_TIMING_USB_SERIAL. Candidates: "
            "FT2232H MiniModule A [QT000001A], FT2232H MiniModule A [QT000002A], FT2232H MiniModule A [QT000004A]");
  EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::async, "", "digilent"));
  EXPECT_EQ(reader.last_error.rfind("no FTDI module description contains \"digilent\" (available: ", 0), 0u)
      << reader.last_error;
  EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::async, "DG000003", ""));
  EXPECT_EQ(reader.last_error.rfind("FTDI serial DG000003 was not found (available: QT000001A, ", 0), 0u)
      << reader.last_error;

  // The description matches as a substring regardless of case. Channel B of all three modules fits
  // "minimodule b", and the first in list order, QT000001B, is taken without an ambiguity error.
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "", "minimodule b")) << reader.last_error;
  EXPECT_EQ(reader.open_serial, "QT000001B");
  EXPECT_EQ(reader.claim_key, "QT000001");
  EXPECT_EQ(reader.description, "FT2232H MiniModule B");
  // Both channels share the module's claim.
  EXPECT_TRUE(ftdi_device_claimed("QT000001"));
  reader.close();
  EXPECT_FALSE(ftdi_device_claimed("QT000001"));
  // Closing gives up the claim but keeps the serial, so a caller can still tell which channel was
  // last open.
  EXPECT_EQ(reader.open_serial, "QT000001B");
}

// Compares complete call sequences, so an added, missing or reordered D2XX call fails the test
// even when the device would still work.
TEST_F(FtdiTransport, OpenCallSequences) {
  FtdiStreamReader reader;
  size_t mark = log_size();
  // A lower-case module serial without a channel letter resolves to channel A and is reported in
  // upper case.
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::sync_fifo, "qt000004", "")) << reader.last_error;
  EXPECT_EQ(reader.open_serial, "QT000004A");
  EXPECT_EQ(reader.claim_key, "QT000004");
  EXPECT_EQ(reader.description, "FT2232H MiniModule A");
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{
                                   "FT_OpenEx QT000004A 1",
                                   "FT_SetBitMode 0x00 0x00",
                                   "FT_SetTimeouts 1 100",
                                   "FT_Purge 3",  // before the switch: no stream byte is purged
                                   "FT_SetBitMode 0xff 0x40",
                                   "FT_SetUSBParameters 1048576 65536",
                                   "FT_SetLatencyTimer 1",
                               }));

  // Changing the mode closes the sync FIFO handle, resetting its bit mode, and
  // opens the module again.
  mark = log_size();
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000004", "")) << reader.last_error;
  // The first two calls belong to the old handle, the rest to the new one. An async open purges
  // last, after its settings, and sets the bit mode just once.
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{
                                   "FT_SetBitMode 0x00 0x00",
                                   "FT_Close",
                                   "FT_OpenEx QT000004A 1",
                                   "FT_SetBitMode 0x00 0x00",
                                   "FT_SetUSBParameters 65536 65536",
                                   "FT_SetLatencyTimer 2",
                                   "FT_SetTimeouts 1 100",
                                   "FT_Purge 3",
                               }));

  mark = log_size();
  reader.purge();
  // Moving must hand over the handle without touching the device: the log below holds nothing
  // between the purge and the close. The source ends up closed with its serial emptied, so its
  // destructor has no handle left to close.
  FtdiStreamReader moved = std::move(reader);
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.open_serial, "");
  EXPECT_TRUE(moved.is_open());
  moved.close();
  // Closing an async handle makes no FT_SetBitMode call, unlike the sync FIFO close checked above.
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{"FT_Purge 3", "FT_Close"}));
  EXPECT_FALSE(ftdi_device_claimed("QT000004"));
}

// Separates the results a caller must tell apart: data, nothing there yet, and too little data.
// read and read_available return 0 with an empty last_error when the queue is empty; read_exact
// turns the same situation into a failure.
TEST_F(FtdiTransport, CommandBridgeReadsAndEmptyQueue) {
  FtdiStreamReader reader;
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000001", "")) << reader.last_error;
  const std::vector<uint8_t> ask = frame(0x41);
  ASSERT_TRUE(reader.write_all(ask.data(), ask.size())) << reader.last_error;
  uint8_t reply[9] = {};
  ASSERT_TRUE(reader.read_exact(reply, sizeof reply, 0)) << reader.last_error;
  // A reply carries the command code with its top bit set: 0x41 | 0x80 = 0xC1.
  EXPECT_EQ(reply[0], 0xC1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 1), 4), "QARN");

  // Nothing more comes: the gathering read gives up after four empty polls,
  // without reading and without an error.
  uint8_t buffer[4096];
  const size_t mark = log_size();
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, "");
  EXPECT_EQ(calls_since(mark), std::vector<std::string>(4, "FT_GetQueueStatus"));
  EXPECT_EQ(reader.read_available(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, "");
  EXPECT_FALSE(reader.read_exact(reply, sizeof reply, 0));
  EXPECT_EQ(reader.last_error, "timeout");
  // A null buffer or a zero count asks nothing of the device.
  const size_t quiet = log_size();
  // last_error still holds "timeout" at this point. It is empty by the final check, so doing
  // nothing successfully also clears an old error.
  EXPECT_EQ(reader.read(nullptr, 10), 0u);
  EXPECT_EQ(reader.read_available(buffer, 0), 0u);
  EXPECT_TRUE(reader.read_exact(buffer, 0, 0));
  EXPECT_TRUE(reader.write_all(nullptr, 9));
  EXPECT_EQ(reader.last_error, "");
  EXPECT_TRUE(calls_since(quiet).empty());
}

// Commands go over an async handle and the stream comes over a sync FIFO handle, so the test
// reopens the same reader twice: once to receive the data and once more to send the stop frame.
TEST_F(FtdiTransport, SyncFifoDeliversTheStream) {
  FtdiStreamReader reader;
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000001", "")) << reader.last_error;
  uint8_t reply[9];
  // Waiting for each acknowledgement, here 0x95 and then 0x92, makes sure both commands were taken
  // before the reopen closes the async handle.
  for (const auto& f : {frame(0x15, 0x81), frame(0x12, 0x0F)}) {
    ASSERT_TRUE(reader.write_all(f.data(), f.size()));
    ASSERT_TRUE(reader.read_exact(reply, sizeof reply, 0)) << reader.last_error;
    EXPECT_EQ(reply[0], f[0] | 0x80);
  }
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::sync_fifo, "QT000001", "")) << reader.last_error;
  std::vector<uint8_t> buffer(1 << 20);
  size_t total = 0;
  // A read may return 0 without an error while the stream has a gap, so the byte count alone could
  // keep the loop running forever; the deadline bounds it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (total < 20000 && std::chrono::steady_clock::now() < give_up) {
    total += reader.read(buffer.data(), buffer.size());
    ASSERT_EQ(reader.last_error, "");
  }
  // The last read may bring up to 1 MiB at once, so the total can go past the target.
  EXPECT_GE(total, 20000u);
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000001", "")) << reader.last_error;
  const std::vector<uint8_t> stop = frame(0x14);
  EXPECT_TRUE(reader.write_all(stop.data(), stop.size()));
}

TEST_F(FtdiTransport, WritesSplitAndStalledWritesFail) {
  FtdiStreamReader reader;
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000002", "")) << reader.last_error;
  // 22222 harmless unacknowledged stop frames.
  std::vector<uint8_t> frames;
  for (int i = 0; i < 22222; ++i) {
    const auto f = frame(0x14);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  size_t mark = log_size();
  // 22222 frames of 9 bytes make 199998 bytes. Three full chunks of 65536 cover 196608 and leave
  // 3390 for the fourth write. Chunk borders need not fall on frame borders.
  ASSERT_TRUE(reader.write_all(frames.data(), frames.size())) << reader.last_error;
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{"FT_Write 65536", "FT_Write 65536", "FT_Write 65536",
                                                         "FT_Write 3390"}));

  set_faults("ftdi.module.1.fault.write_zero = 1\n");
  mark = log_size();
  EXPECT_FALSE(reader.write_all(frames.data(), 9));
  EXPECT_EQ(reader.last_error, "FT_Write made no progress");
  // A write without progress is tried again before write_all gives up, so more than one call must
  // appear. The count is left open because it is not part of the contract.
  EXPECT_GE(calls_since(mark).size(), 2u);
  EXPECT_TRUE(reader.is_open());
}

TEST_F(FtdiTransport, VanishedModuleGivesErrorsNotHangs) {
  FtdiStreamReader reader;
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000002", "")) << reader.last_error;
  // The module disappears while the reader holds an open handle. Each transfer method must then
  // return with the D2XX status in last_error; a return value of 0 alone would look like an empty
  // queue.
  set_faults("ftdi.module.1.fault.unplugged = 1\n");
  uint8_t buffer[64];
  const std::string gone = "FT_GetQueueStatus failed with FT_STATUS 4";
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, gone);
  EXPECT_EQ(reader.read_available(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, gone);
  // The status must win over the "timeout" text that read_exact gives for a queue that merely
  // stays empty.
  EXPECT_FALSE(reader.read_exact(buffer, 9, 0));
  EXPECT_EQ(reader.last_error, gone);
  EXPECT_FALSE(reader.write_all(buffer, 9));
  EXPECT_EQ(reader.last_error, "FT_Write failed with FT_STATUS 4");
  std::string error;
  for (const auto& d : list_ftdi_stream_devices(error)) EXPECT_NE(d.selector, "QT000002");
  // The handle from before the unplugging is given up first; the module is then reached through a
  // fresh open, and an answered command proves that it works.
  reader.close();

  set_faults("");
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000002", "")) << reader.last_error;
  const auto ask = frame(0x41);
  ASSERT_TRUE(reader.write_all(ask.data(), ask.size()));
  EXPECT_TRUE(reader.read_exact(buffer, 9, 0)) << reader.last_error;
}

// The claim is taken before FT_OpenEx, so the failure path has to release it. A claim left behind
// would block later attempts, including those of other processes, even after the device became
// free.
TEST_F(FtdiTransport, OpenFailureLeavesNoClaimBehind) {
  set_faults("ftdi.module.0.fault.open_elsewhere = 1\n");
  FtdiStreamReader reader;
  EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::sync_fifo, "QT000001", ""));
  EXPECT_EQ(reader.last_error, "FT_OpenEx failed with FT_STATUS 3 (FT2232H MiniModule A [QT000001A])");
  EXPECT_FALSE(reader.is_open());
  EXPECT_FALSE(ftdi_device_claimed("QT000001"));
  std::string error;
  const auto devices = list_ftdi_stream_devices(error);
  ASSERT_FALSE(devices.empty());
  // No claim exists at this point, so in_use must also reflect a device that is open outside the
  // transport.
  EXPECT_TRUE(devices[0].in_use);
}

TEST_F(FtdiTransport, ClaimKeepsOtherProcessesOff) {
  // Takes the log variable out of the child's environment, so its D2XX calls do not mix with the
  // sequences recorded for this process.
  const ftdi_test::EnvChanges env = {{"QARN_TEST_D2XX_LOG", std::nullopt}};
  FtdiStreamReader reader;
  std::string error;
  {
    Child holder({QARN_FTDI_HOLDER, "claim", "QT000001"}, env);
    // Waiting for this line orders the two processes: the checks below start once the child has
    // its claim.
    ASSERT_EQ(holder.read_line(), "held");
    const auto devices = list_ftdi_stream_devices(error);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_TRUE(devices[0].in_use);
    EXPECT_FALSE(devices[1].in_use);
    const size_t mark = log_size();
    // The child claimed the module by its bare serial, and asking for channel B in lower case
    // still meets that claim.
    EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::async, "qt000001b", ""));
    EXPECT_EQ(reader.last_error, "FTDI device QT000001 is already in use by another QARN Timing process");
    EXPECT_TRUE(calls_starting(calls_since(mark), "FT_OpenEx").empty());
    // End of input tells the holder to finish. Waiting for its exit guarantees that the claim is
    // gone before the reader tries again.
    holder.close_stdin();
    EXPECT_EQ(holder.wait(), 0);
  }
  ASSERT_TRUE(reader.open(FtdiStreamReader::Mode::async, "QT000001", "")) << reader.last_error;
  reader.close();
  {
    Child holder({QARN_FTDI_HOLDER, "open", "QT000001"}, env);
    ASSERT_EQ(holder.read_line(), "held");
    // The holder prints its own listing, in which the module it has open itself counts as in use
    // (1) and the other two do not (0).
    EXPECT_EQ(holder.read_line(), "device QT000001 1");
    EXPECT_EQ(holder.read_line(), "device QT000002 0");
    EXPECT_EQ(holder.read_line(), "device QT000004 0");
    EXPECT_EQ(holder.read_line(), "end");
    EXPECT_TRUE(list_ftdi_stream_devices(error).at(0).in_use);
    EXPECT_FALSE(reader.open(FtdiStreamReader::Mode::sync_fifo, "QT000001", ""));
    EXPECT_EQ(reader.last_error, "FTDI device QT000001 is already in use by another QARN Timing process");
    holder.close_stdin();
    EXPECT_EQ(holder.wait(), 0);
  }
}

// Goes from selectors that name no module, through modules that are busy, to real cycle requests.
// The refusals must come before any FT_OpenEx, as a port cycle drops all sessions on the module.
TEST_F(FtdiTransport, PortCycle) {
  char text[256];
  const auto cycle = [&](const char* selector) {
    // The filler makes an untouched or unterminated text visible, since the buffer would otherwise
    // still hold the previous call's message.
    std::memset(text, '#', sizeof text);
    return cycle_ftdi_usb_device_summary(selector, text, sizeof text);
  };
  EXPECT_FALSE(cycle("ftdi://"));
  EXPECT_STREQ(text, "Select a customer USB device first.");
  // A lone channel letter leaves no module serial once the letter is removed, so it is treated
  // like an empty selector.
  EXPECT_FALSE(cycle("A"));
  EXPECT_STREQ(text, "Select a customer USB device first.");
  EXPECT_FALSE(cycle("ftdi://QT999"));
  EXPECT_STREQ(text, "Selected FTDI device was not found: QT999");
  EXPECT_FALSE(cycle("ftdi://DG000003"));
  EXPECT_STREQ(text, "Selected FTDI device was not found: DG000003");

  // Channel B open in another program: nothing is opened.
  FT_HANDLE channel_b = open_raw("QT000001B");
  std::string error;
  // The listing's in_use does not show an open channel B. The cycle therefore cannot rely on this
  // flag and has to look at both channels.
  EXPECT_FALSE(list_ftdi_stream_devices(error).at(0).in_use);
  size_t mark = log_size();
  EXPECT_FALSE(cycle("ftdi://QT000001"));
  EXPECT_STREQ(text,
               "Refusing to USB-reset QT000001 because one of its FTDI channels is already open. Close other "
               "GUI/script sessions first.");
  EXPECT_TRUE(calls_since(mark).empty());
  d2xx().FT_Close(channel_b);

  {
    // The claim is held by this very process and still blocks the cycle: claims do not nest. It
    // ends with the scope.
    auto claim = try_claim_ftdi_device("QT000002", error);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(cycle("QT000002B"));
    EXPECT_STREQ(text, "FTDI device QT000002 is already in use by another QARN Timing process");
  }

  mark = log_size();
  EXPECT_FALSE(cycle("ftdi://qt000004"));
  EXPECT_STREQ(text, "FT_CyclePort failed with FT_STATUS 4");
  // The handle is closed and the claim released although the cycle failed.
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{"FT_OpenEx QT000004A 1", "FT_CyclePort", "FT_Close"}));
  EXPECT_FALSE(ftdi_device_claimed("QT000004"));

  mark = log_size();
  EXPECT_TRUE(cycle(" FTDI://qt000001a/x"));
  EXPECT_STREQ(text,
               "USB reset requested for QT000001. Wait for the Windows reconnect sound, then refresh the device list.");
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{"FT_OpenEx QT000001A 1", "FT_CyclePort", "FT_Close"}));
  EXPECT_FALSE(ftdi_device_claimed("QT000001"));
}

// The passes build on each other, because EEPROM contents survive from one to the next: a module
// programmed in one pass is reported as already configured in the following one. Their order
// matters.
TEST_F(FtdiTransport, EepromSetUp) {
  // One expected result row; the A-channel serial is derived from module.
  struct Expect {
    std::string module;
    bool eeprom_read, already_fifo, programmed, cycled;
    std::string message;
  };
  const auto check = [](const std::vector<FtdiEepromFixResult>& results, const std::vector<Expect>& expected) {
    // A wrong count returns from the lambda before the loop can index past the shorter list; the
    // test itself goes on.
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(expected[i].module);
      EXPECT_EQ(results[i].serial, expected[i].module + "A");
      EXPECT_EQ(results[i].module_serial, expected[i].module);
      EXPECT_EQ(results[i].description, "FT2232H MiniModule A");
      EXPECT_EQ(results[i].eeprom_read, expected[i].eeprom_read);
      EXPECT_EQ(results[i].already_fifo, expected[i].already_fifo);
      EXPECT_EQ(results[i].programmed, expected[i].programmed);
      EXPECT_EQ(results[i].cycled, expected[i].cycled);
      EXPECT_EQ(results[i].message, expected[i].message);
    }
  };
  std::string error;

  // QT000001's channel B is in use elsewhere: the module is left alone, since
  // a new EEPROM and a port cycle would end that session.
  FT_HANDLE channel_b = open_raw("QT000001B");
  set_faults("ftdi.module.3.fault.eeprom_program_error = 12\n");
  size_t mark = log_size();
  // One pass, three outcomes: skipped, programmed and cycled, programming failed. One module's
  // failure does not stop the others, and a failed write is not followed by a port cycle.
  check(ensure_ftdi_fifo_eeprom(error),
        {{"QT000001", false, false, false, false, "device is already open; skipped"},
         {"QT000002", true, false, true, true, "configured for FIFO"},
         {"QT000004", true, false, false, false, "FT_EE_ProgramEx failed with FT_STATUS 12"}});
  EXPECT_EQ(error, "");
  EXPECT_EQ(calls_since(mark), (std::vector<std::string>{
                                   "FT_OpenEx QT000002A 1", "FT_EE_ReadEx", "FT_EE_ReadEx", "FT_EE_ProgramEx",
                                   "FT_CyclePort", "FT_Close",
                                   "FT_OpenEx QT000004A 1", "FT_EE_ReadEx", "FT_EE_ReadEx", "FT_EE_ProgramEx",
                                   "FT_Close",
                               }));
  d2xx().FT_Close(channel_b);

  set_faults("ftdi.module.0.fault.eeprom_read_error = 11\n");
  // QT000001 now fails at the read and QT000002 keeps its setting from the first pass. QT000004 is
  // programmed this time, but the base configuration makes its cycle fail, so programmed is true
  // while cycled is false.
  check(ensure_ftdi_fifo_eeprom(error),
        {{"QT000001", false, false, false, false, "FT_EE_ReadEx failed with FT_STATUS 11"},
         {"QT000002", true, true, false, false, "already configured for FIFO"},
         {"QT000004", true, false, true, false,
          "configured for FIFO; USB cycle failed: FT_CyclePort failed with FT_STATUS 4"}});

  set_faults("");
  {
    auto claim = try_claim_ftdi_device("QT000004", error);
    ASSERT_TRUE(claim);
    check(ensure_ftdi_fifo_eeprom(error),
          {{"QT000001", true, true, false, false, "already configured for FIFO"},
           {"QT000002", true, true, false, false, "already configured for FIFO"},
           {"QT000004", false, false, false, false, "device is already open; skipped"}});
  }
  char text[64];
  // All three modules are set up by now, so the summary has nothing to report: a count of 0 and an
  // empty, terminated text.
  EXPECT_EQ(ensure_ftdi_fifo_eeprom_summary(text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}
