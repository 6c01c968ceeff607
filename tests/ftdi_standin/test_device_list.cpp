// The device list, open by serial and the open flags, within one process and
// across processes.
#include "standin_fixture.hpp"

#include <gtest/gtest.h>

namespace ftdi_test {
namespace {

constexpr const char* kTwoModules =
    "ftdi.modules = 2\n"
    "ftdi.module.0.serial = QT000001\n"
    "ftdi.module.1.serial = QT000777\n"
    "ftdi.module.1.description = Digilent Adept USB Device\n";

TEST_F(StandIn, ListsTwoChannelsPerModuleWithTheirLetters) {
  load(kTwoModules);
  const auto entries = list();
  ASSERT_EQ(entries.size(), 4u);
  const char* serials[] = {"QT000001A", "QT000001B", "QT000777A", "QT000777B"};
  const char* descriptions[] = {"FT2232H MiniModule A", "FT2232H MiniModule B", "Digilent Adept USB Device A",
                                "Digilent Adept USB Device B"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].serial, serials[i]);
    EXPECT_EQ(entries[i].description, descriptions[i]);
    // An exact match, so the opened bit must be clear as well while nobody holds the channel.
    EXPECT_EQ(entries[i].flags, FT_FLAGS_HISPEED);
    EXPECT_EQ(entries[i].type, FT_DEVICE_2232H);
    // Vendor 0x0403 in the upper half, product 0x6010 in the lower.
    EXPECT_EQ(entries[i].id, 0x04036010u);
  }
  EXPECT_NE(entries[0].location, entries[1].location);

  uint64_t flags = 0;
  char serial[64], description[128];
  // Four channels have indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(ft.GetDeviceInfoDetail(4, reinterpret_cast<DWORD*>(&flags), nullptr, nullptr, nullptr, serial,
                                   description, nullptr),
            FT_DEVICE_NOT_FOUND);
}

TEST_F(StandIn, DefaultConfigurationIsOneMiniModule) {
  load("");
  const auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serial, "QT000001A");
  EXPECT_EQ(entries[1].description, "FT2232H MiniModule B");
}

TEST_F(StandIn, OpensByFullChannelSerialOrDescription) {
  load(kTwoModules);
  // Matching is exact: case, length and the channel letter all count, and a description is not
  // accepted as a serial. The last case has a valid name but fails on the way of opening.
  struct Case {
    const char* name;
    DWORD how;
    FT_STATUS expected;
  } cases[] = {
      {"QT000001A", FT_OPEN_BY_SERIAL_NUMBER, FT_OK},
      {"QT000777B", FT_OPEN_BY_SERIAL_NUMBER, FT_OK},
      {"QT000001", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},  // the stem is not a channel
      {"qt000001a", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
      {"QT000001AB", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
      {"", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
      {"FT2232H MiniModule B", FT_OPEN_BY_DESCRIPTION, FT_OK},
      {"FT2232H MiniModule B", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
      {"QT000001A", FT_OPEN_BY_LOCATION, FT_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.how));
    FT_HANDLE h = nullptr;
    EXPECT_EQ(ft.OpenEx(const_cast<char*>(c.name), c.how, &h), c.expected);
    // A failed open must leave the handle null, and a successful one must set it.
    EXPECT_EQ(h != nullptr, c.expected == FT_OK);
    // Closing at once keeps a channel opened by one case from being held during the next.
    if (h) {
      EXPECT_EQ(ft.Close(h), FT_OK);
    }
  }
}

TEST_F(StandIn, OpenFlagFollowsTheHandleAndBlocksASecondOpen) {
  load(kTwoModules);
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  auto entries = list();
  EXPECT_EQ(entries[0].flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i].flags & FT_FLAGS_OPENED, 0u) << entries[i].serial;

  // The list hands out this process's handle of an open channel.
  uint64_t flags = 0;
  char serial[64] = {}, description[128] = {};
  FT_HANDLE listed = nullptr;
  ASSERT_EQ(ft.GetDeviceInfoDetail(0, reinterpret_cast<DWORD*>(&flags), nullptr, nullptr, nullptr, serial,
                                   description, &listed),
            FT_OK);
  EXPECT_EQ(listed, h);

  FT_HANDLE second = nullptr;
  // A busy channel gives a different status from an unknown name, which gives FT_DEVICE_NOT_FOUND.
  EXPECT_EQ(ft.OpenEx(const_cast<char*>("QT000001A"), FT_OPEN_BY_SERIAL_NUMBER, &second), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(second, nullptr);

  ASSERT_EQ(ft.Close(h), FT_OK);
  EXPECT_EQ(list()[0].flags & FT_FLAGS_OPENED, 0u);
  uint64_t queued = 0;
  // The closed handle is used on purpose: the library has to recognise a stale value and refuse
  // it, also on a second close.
  EXPECT_EQ(ft.GetQueueStatus(h, reinterpret_cast<DWORD*>(&queued)), FT_INVALID_HANDLE);
  EXPECT_EQ(ft.Close(h), FT_INVALID_HANDLE);
  h = open_bridge("QT000001A");
  EXPECT_NE(h, nullptr);
  ft.Close(h);
}

TEST_F(StandIn, AnotherProcessSeesTheOpenFlagAndCannotOpen) {
  load(kTwoModules);
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  {
    Probe probe(so_path_, {"list"});
    // The number is the flags value: 3 is high speed (2) plus opened (1), and channel B shows only
    // the 2.
    EXPECT_EQ(probe.line(), "QT000001A 3");
    EXPECT_EQ(probe.line(), "QT000001B 2");
    EXPECT_EQ(probe.wait(), 0);
  }
  {
    Probe probe(so_path_, {"open", "QT000001A"});
    EXPECT_EQ(probe.line(), "status " + std::to_string(FT_DEVICE_NOT_OPENED));
  }
  ft.Close(h);

  // And the other way round: a channel held by the probe.
  Probe holder(so_path_, {"open", "QT000777B"});
  // Waiting for this line ensures that the probe already holds the channel before the list is
  // read.
  ASSERT_EQ(holder.line(), "status 0");
  auto entries = list();
  EXPECT_EQ(entries[3].flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
  EXPECT_EQ(entries[2].flags & FT_FLAGS_OPENED, 0u);
  FT_STATUS status = FT_OK;
  EXPECT_EQ(open_bridge("QT000777B", &status), nullptr);
  EXPECT_EQ(status, FT_DEVICE_NOT_OPENED);
  // Closing the input makes the probe let go, and waiting for its exit makes sure the flag is
  // checked only afterwards.
  holder.finish();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(list()[3].flags & FT_FLAGS_OPENED, 0u);
  h = open_bridge("QT000777B");
  EXPECT_NE(h, nullptr);
  ft.Close(h);
}

TEST_F(StandIn, ConfigurationErrorsFailEveryCall) {
  // The fourth entry is a duplicate: module 0 is not named there and defaults to QT000001, the
  // same serial given to module 1.
  const char* bad[] = {
      "ftdi.modules = 17",
      "ftdi.module.0.serial = QT0000000000001",  // 15 characters: the channel serial would not fit
      "ftdi.module.1.serial = QT000002",          // only one module
      "ftdi.modules = 2\nftdi.module.1.serial = QT000001",
      "ftdi.fault.unplugged = maybe",
      "ftdi.bogus = 1",
      "ftdi.module.0.eeprom = vcp",
      "seed = many",  // an instrument setting with a bad value
  };
  for (const char* config : bad) {
    SCOPED_TRACE(config);
    // Called by hand so that each configuration gets a fresh copy of the library. It runs before
    // the first load and again after the test, so TearDown must cope with nothing being loaded.
    TearDown();
    load(config);
    uint64_t count = 7;
    // A bad configuration does not fail the load; the error comes out of the calls made
    // afterwards.
    EXPECT_EQ(ft.CreateDeviceInfoList(reinterpret_cast<DWORD*>(&count)), FT_OTHER_ERROR);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(ft.OpenEx(const_cast<char*>("QT000001A"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OTHER_ERROR);
  }
  // Keys of other front ends are passed over; instrument settings are taken.
  TearDown();
  load("pty.link = /tmp/x\nseed = 7\ninstrument.input0 = poisson 100\n");
  EXPECT_EQ(list().size(), 2u);
}

}  // namespace
}  // namespace ftdi_test
