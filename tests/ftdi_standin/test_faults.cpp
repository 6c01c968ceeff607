// The USB-side fault switches, flipped in the configuration file while the
// stand-in runs.
#include "standin_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ftdi_test {
namespace {

constexpr const char* kTwoPlainModules =
    "ftdi.modules = 2\n"
    "ftdi.module.1.serial = QT000002\n";

TEST_F(StandIn, StatusFaultsOfOneModuleOrEvery) {
  load(kTwoPlainModules);
  struct Case {
    const char* fault;
    FT_STATUS expected;
    std::function<FT_STATUS(FT_HANDLE)> call;
  };
  // The count has 64 zeroed bits, so there is room for a DWORD of 4 or 8 bytes, and a 4-byte store
  // still reads back right on a little-endian host.
  auto read = [&](FT_HANDLE x) {
    uint8_t b[9];
    uint64_t n = 0;
    return ft.Read(x, b, 9, reinterpret_cast<DWORD*>(&n));
  };
  auto eeprom = [&](FT_HANDLE x, bool program) {
    FT_PROGRAM_DATA d{};
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 3;
    char m[64] = {}, i[16] = {}, s[64] = {}, e[64] = {};
    return program ? ft.EE_ProgramEx(x, &d, m, i, s, e) : ft.EE_ReadEx(x, &d, m, i, s, e);
  };
  // The number in a fault line is the FT_STATUS the call has to return: 4 is FT_IO_ERROR, 17 is
  // FT_NOT_SUPPORTED.
  const Case cases[] = {
      {"read_error = 4", FT_IO_ERROR, read},
      {"read_error = 18", FT_OTHER_ERROR, read},
      {"eeprom_read_error = 11", FT_EEPROM_READ_FAILED, [&](FT_HANDLE x) { return eeprom(x, false); }},
      {"eeprom_program_error = 12", FT_EEPROM_WRITE_FAILED, [&](FT_HANDLE x) { return eeprom(x, true); }},
      {"cycle_error = 17", FT_NOT_SUPPORTED, [&](FT_HANDLE x) { return ft.CyclePort(x); }},
  };
  // Each call on a channel opened for it: a port cycle that works ends its
  // handle.
  auto on = [&](const char* serial, const Case& c) {
    FT_HANDLE h = open_bridge(serial);
    // A failed open gives a status that no case expects, so it fails the checks for the fault and
    // those for FT_OK alike.
    if (!h) return FT_STATUS(FT_DEVICE_NOT_OPENED);
    const FT_STATUS s = c.call(h);
    ft.Close(h);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    rewrite_config(std::string(kTwoPlainModules) + "ftdi.module.0.fault." + c.fault + "\n");
    EXPECT_EQ(on("QT000001A", c), c.expected);
    EXPECT_EQ(on("QT000002A", c), FT_OK) << "a fault of module 0 only";
    rewrite_config(std::string(kTwoPlainModules) + "ftdi.fault." + c.fault + "\n");
    EXPECT_EQ(on("QT000002A", c), c.expected) << "a fault of every module";
    rewrite_config(kTwoPlainModules);
    EXPECT_EQ(on("QT000001A", c), FT_OK) << "switched off again";
  }
}

TEST_F(StandIn, WriteThatAcceptsNothing) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  rewrite_config("ftdi.fault.write_zero = 1");
  const uint8_t frame[9] = {0x41};
  // Starts at 99 so that the zero checked below must have been stored by the call; the status is
  // FT_OK, and only the count tells that nothing was taken.
  uint64_t written = 99;
  EXPECT_EQ(ft.Write(h, const_cast<uint8_t*>(frame), 9, reinterpret_cast<DWORD*>(&written)), FT_OK);
  EXPECT_EQ(written, 0u);
  rewrite_config("");
  send(h, {0x41});  // the frame that was not taken never reached the instrument
  const auto r = reply(h, 0xC1);
  ASSERT_EQ(r.size(), 9u);
  uint64_t queued = 0;
  // Had the first frame been taken too, its answer would still be waiting here after the one reply
  // read.
  EXPECT_EQ(ft.GetQueueStatus(h, reinterpret_cast<DWORD*>(&queued)), FT_OK);
  EXPECT_EQ(queued, 0u);
  ft.Close(h);
}

TEST_F(StandIn, UnpluggedModuleLeavesTheListAndKillsItsHandles) {
  load(kTwoPlainModules);
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  rewrite_config(std::string(kTwoPlainModules) + "ftdi.module.0.fault.unplugged = 1\n");

  auto entries = list();
  // Each module lists two channels, so four entries become two and module 1 moves up to index 0.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serial, "QT000002A");
  uint8_t byte = 0x41;
  uint64_t n = 0;
  EXPECT_EQ(ft.Write(h, &byte, 1, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  EXPECT_EQ(ft.Read(h, &byte, 1, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  EXPECT_EQ(ft.GetQueueStatus(h, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  FT_STATUS status = FT_OK;
  EXPECT_EQ(open_bridge("QT000001A", &status), nullptr);
  EXPECT_EQ(status, FT_DEVICE_NOT_FOUND);

  // Plugged in again: listed and openable, the old handle stays dead, and
  // the instrument answers as before.
  rewrite_config(kTwoPlainModules);
  EXPECT_EQ(list().size(), 4u);
  EXPECT_EQ(ft.Read(h, &byte, 1, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  // A dead handle is still closed by its owner, and that succeeds although its reads fail.
  EXPECT_EQ(ft.Close(h), FT_OK);
  h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x41});
  EXPECT_EQ(reply(h, 0xC1).size(), 9u);
  ft.Close(h);
}

TEST_F(StandIn, UnplugMidStreamEndsTheReaderWithAnError) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x15, 0, 0, 0, 0, 0, 0, 0, 0x81});
  send(h, {0x12, 0, 0, 0, 0, 0, 0, 0, 0x0F});
  // What the two frames set going must outlast this close, as nothing more is sent after the
  // channel is reopened for streaming.
  ft.Close(h);
  h = open_sync_fifo("QT000001A");
  ASSERT_NE(h, nullptr);

  // A reader thread as the library runs one, reading until a call fails.
  std::atomic<uint64_t> bytes{0};
  std::atomic<FT_STATUS> ended{FT_OK};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    // Longer than the 5 seconds the main thread waits for data, so the reader is still running
    // when the module is unplugged. If no read fails by then, `ended` stays FT_OK and the test
    // fails instead of hanging in join.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t got = 0;
      const FT_STATUS s = ft.Read(h, buffer.data(), static_cast<DWORD>(buffer.size()), reinterpret_cast<DWORD*>(&got));
      if (s != FT_OK) {
        ended = s;
        return;
      }
      bytes += got;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bytes < 4096 && std::chrono::steady_clock::now() < deadline) {
  }
  // Must not be an ASSERT: returning with the thread still joinable would end the program through
  // std::terminate.
  EXPECT_GE(bytes.load(), 4096u);
  rewrite_config("ftdi.fault.unplugged = 1");
  // The join comes before the close because the reader uses `h` until its last call returns.
  reader.join();
  EXPECT_EQ(ended.load(), FT_IO_ERROR);
  EXPECT_EQ(list().size(), 0u);
  ft.Close(h);
}

TEST_F(StandIn, ModuleOpenInAnotherProcess) {
  load(std::string(kTwoPlainModules) + "ftdi.module.1.fault.open_elsewhere = 1\n");
  const auto entries = list();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].flags & FT_FLAGS_OPENED, 0u);
  // Entries 2 and 3 are the channels of module 1. Unlike an unplugged module it stays listed, and
  // opening it gives FT_DEVICE_NOT_OPENED, not FT_DEVICE_NOT_FOUND.
  EXPECT_EQ(entries[2].flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  EXPECT_EQ(entries[3].flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  for (const char* serial : {"QT000002A", "QT000002B"}) {
    FT_STATUS status = FT_OK;
    EXPECT_EQ(open_bridge(serial, &status), nullptr);
    EXPECT_EQ(status, FT_DEVICE_NOT_OPENED) << serial;
  }
}

}  // namespace
}  // namespace ftdi_test
