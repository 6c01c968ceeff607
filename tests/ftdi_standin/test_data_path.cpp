// Bytes through channel A: the command bridge in the reset bit mode, the tag
// stream in synchronous FIFO mode, purge and queue status, and the
// instrument's state across closing and reopening the channel.
#include "standin_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ftdi_test {
namespace {

const std::vector<uint8_t> kIdentityReply = {0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0};

uint64_t queued(D2xx& ft, FT_HANDLE h) {
  uint64_t n = 0;
  EXPECT_EQ(ft.GetQueueStatus(h, reinterpret_cast<DWORD*>(&n)), FT_OK);
  return n;
}

// Polls the queue until it holds `count` bytes (five seconds at most).
bool wait_queued(D2xx& ft, FT_HANDLE h, uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (queued(ft, h) < count)
    if (std::chrono::steady_clock::now() > deadline) return false;
  return queued(ft, h) == count;
}

TEST_F(StandIn, CommandBridgeAnswersOnTheChannel) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x41});
  ASSERT_TRUE(wait_queued(ft, h, 9));

  // A read asks for more than has arrived: it returns what is there when
  // its time-out ends, instead of waiting for the rest.
  uint8_t buffer[64] = {};
  uint64_t got = 0;
  ASSERT_EQ(ft.Read(h, buffer, sizeof buffer, reinterpret_cast<DWORD*>(&got)), FT_OK);
  ASSERT_EQ(got, 9u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 9), kIdentityReply);
  ASSERT_EQ(ft.Read(h, buffer, sizeof buffer, reinterpret_cast<DWORD*>(&got)), FT_OK);
  EXPECT_EQ(got, 0u);

  // A frame may arrive split over several writes.
  const uint8_t frame[9] = {0x42};
  uint64_t written = 0;
  ASSERT_EQ(ft.Write(h, const_cast<uint8_t*>(frame), 4, reinterpret_cast<DWORD*>(&written)), FT_OK);
  ASSERT_EQ(ft.Write(h, const_cast<uint8_t*>(frame + 4), 5, reinterpret_cast<DWORD*>(&written)), FT_OK);
  EXPECT_EQ(reply(h, 0xC2), (std::vector<uint8_t>{0xC2, 'T', 'D', 'C', 0, 0, 0, 0, 0}));
  ft.Close(h);
}

TEST_F(StandIn, ChannelBIsWiredToNothing) {
  load("");
  FT_HANDLE h = open_bridge("QT000001B");
  ASSERT_NE(h, nullptr);
  send(h, {0x41});
  EXPECT_EQ(queued(ft, h), 0u);
  uint8_t buffer[9];
  uint64_t got = 0;
  EXPECT_EQ(ft.Read(h, buffer, 9, reinterpret_cast<DWORD*>(&got)), FT_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ft.SetBitMode(h, 0xFF, 0x40), FT_OK);
  ft.Close(h);
}

TEST_F(StandIn, PurgeEmptiesTheReceiveQueueOnly) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) send(h, {0x41});
  ASSERT_TRUE(wait_queued(ft, h, 27));
  EXPECT_EQ(ft.Purge(h, FT_PURGE_TX), FT_OK);
  EXPECT_EQ(queued(ft, h), 27u);
  EXPECT_EQ(ft.Purge(h, FT_PURGE_RX), FT_OK);
  EXPECT_EQ(queued(ft, h), 0u);

  // Purging both sides at open: replies left from a previous session are gone.
  send(h, {0x41});
  ASSERT_TRUE(wait_queued(ft, h, 9));
  ft.Close(h);
  h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(queued(ft, h), 0u);
  ft.Close(h);
}

TEST_F(StandIn, SynchronousFifoCarriesTheStreamStartedOnTheBridge) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x15, 0, 0, 0, 0, 0, 0, 0, 0x81});  // usb, packed delta
  send(h, {0x12, 0, 0, 0, 0, 0, 0, 0, 0x0F});
  ft.Close(h);

  h = open_sync_fifo("QT000001A");
  ASSERT_NE(h, nullptr);
  EXPECT_GE(read_at_least(h, 4096).size(), 4096u);
  ft.Close(h);

  // Stop on the bridge, as the library does after a stream: the bridge
  // carries replies again, and no stream bytes.
  h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) send(h, {0x14});
  send(h, {0x41});
  EXPECT_EQ(reply(h, 0xC1), kIdentityReply);
  ft.Close(h);
}

TEST_F(StandIn, InstrumentKeepsItsSettingsWhileTheChannelIsClosed) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x71, 0x01, 0x03, 0x07, 0x1F});
  EXPECT_EQ(reply(h, 0xF1).size(), 9u);
  ft.Close(h);

  h = open_sync_fifo("QT000001A");  // a mode switch on the way
  ASSERT_NE(h, nullptr);
  ft.Close(h);
  h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x72});
  const auto masks = reply(h, 0xF2);
  ASSERT_EQ(masks.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(masks.begin() + 1, masks.begin() + 5), (std::vector<uint8_t>{1, 3, 7, 0x1F}));
  ft.Close(h);
}

TEST_F(StandIn, ChecksTransferSizesAndBitModes) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  struct Sizes {
    DWORD in, out;
    FT_STATUS expected;
  } sizes[] = {
      {1048576, 65536, FT_OK}, {65536, 65536, FT_OK}, {64, 64, FT_OK},
      {0, 65536, FT_INVALID_PARAMETER}, {100, 65536, FT_INVALID_PARAMETER},
      {1048576 + 64, 65536, FT_INVALID_PARAMETER}, {65536, 32, FT_INVALID_PARAMETER},
  };
  for (const Sizes& s : sizes)
    EXPECT_EQ(ft.SetUSBParameters(h, s.in, s.out), s.expected) << s.in << " / " << s.out;
  struct Mode {
    UCHAR mask, mode;
    FT_STATUS expected;
  } modes[] = {
      {0x00, 0x00, FT_OK}, {0xFF, 0x40, FT_OK}, {0x00, 0x00, FT_OK}, {0xFF, 0x02, FT_OK},
      {0xFF, 0x03, FT_INVALID_PARAMETER}, {0xFF, 0x80, FT_INVALID_PARAMETER},
  };
  for (const Mode& m : modes) EXPECT_EQ(ft.SetBitMode(h, m.mask, m.mode), m.expected) << int(m.mode);
  EXPECT_EQ(ft.ResetDevice(h), FT_OK);
  ft.Close(h);
}

}  // namespace
}  // namespace ftdi_test
