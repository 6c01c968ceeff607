// The 9-byte command link and the device handle, against the simulated
// instrument on its pseudo-terminal.
#include "device_ops/owed_reply_checks.hpp"
#include "device_ops/sim_device.hpp"

#include <qarn/qarn_timing.h>

#include <gtest/gtest.h>

#include <chrono>

using qarn::timing::DeviceImpl;
using Clock = std::chrono::steady_clock;

namespace {
// Truncates to whole milliseconds, so 249.9 ms reads as 249 and a lower bound of 250 passes only
// once the full time has gone by. The steady clock keeps changes to the system time out of the
// result.
long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}
}  // namespace

TEST(CommandLink, FrameLayoutAndReply) {
  SimDevice sim;
  const uint8_t mask = 0x05;
  uint8_t reply[8] = {};
  ASSERT_EQ(sim.dev.send_command(0x78, &mask, 1, reply, 400), ZR_OK) << sim.dev.last_error.get();
  const auto sent = sim.sent(0x78);
  ASSERT_EQ(sent.size(), 1u);
  // The code comes first and the payload is right-aligned in the eight bytes behind it, with zeros
  // in front. A one-byte mask therefore travels in the last position, which is also why the echoed
  // mask is read from reply[7].
  EXPECT_EQ(hex(sent[0]), "78 00 00 00 00 00 00 00 05");
  EXPECT_EQ(reply[7], 0x05);

  // A payload longer than 8 bytes keeps its first 8.
  const uint8_t long_payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(sim.dev.send_command(0x50, long_payload, sizeof long_payload, nullptr, 400), ZR_OK);
  EXPECT_EQ(hex(sim.sent(0x50).back()), "50 01 02 03 04 05 06 07 08");
}

TEST(CommandLink, ReplyBehindStrayBytesIsFound) {
  SimDevice sim;
  sim.set_faults([](qarn::sim::Faults& f) { f.reply_prefix = {0x00, 0xFF}; });
  uint8_t reply[8] = {};
  ASSERT_EQ(sim.dev.send_command(0x41, nullptr, 0, reply, 250), ZR_OK) << sim.dev.last_error.get();
  // Taking exactly four bytes keeps the comparison independent of a terminator. Had the two stray
  // bytes been counted as part of the frame, the text would sit at a shifted position and not
  // match.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), "QARN");
}

TEST(CommandLink, LostReplyTimesOutOnItsDeadline) {
  SimDevice sim;
  sim.set_faults([](qarn::sim::Faults& f) {
    f.silent_codes.set(0x41);
    f.silent_codes.set(0x42);
  });
  // Each case a command of its own: a command whose reply is owed first
  // waits for the input to fall quiet.
  const struct {
    // A timeout of 0 does not return at once but selects a default wait of at least 250 ms. The
    // second case stays below 250 ms, which shows that an explicit 60 replaces that default rather
    // than adding to it.
    uint8_t code;
    uint32_t timeout_ms;
    long long at_least, below;
  } cases[] = {{0x41, 0, 250, 450}, {0x42, 60, 60, 250}};
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    EXPECT_EQ(sim.dev.send_command(c.code, nullptr, 0, nullptr, c.timeout_ms), ZR_TIMEOUT);
    const long long ms = elapsed_ms(t0);
    EXPECT_GE(ms, c.at_least);
    EXPECT_LT(ms, c.below);
    EXPECT_NE(sim.dev.last_error.get().find("timeout"), std::string::npos) << sim.dev.last_error.get();
  }
}

// A reply that comes after its command's wait, behind which the next
// command's reply queues: the late one goes whole, however late it comes
// (also after more than 3 s). Its payload (a DAC code of F8 F8) holds the
// next reply's id, which byte-wise skipping would take for the start of
// that reply.
TEST(CommandLink, LateReplyIsNeverTakenForTheNextCommands) {
  for (const uint32_t late_ms : {1000u, 3500u}) {
    SCOPED_TRACE(late_ms);
    SimDevice sim;
    sim.set_faults([late_ms](qarn::sim::Faults& f) {
      f.late_codes.set(0x60);
      f.late_reply_ms = late_ms;
      f.late_reply_count = 1;
    });
    const uint8_t dac[3] = {0x04, 0xF8, 0xF8};
    // The 50 ms wait ends long before the delayed reply, so this command leaves one reply with id
    // 0xE0 owed to the link.
    ASSERT_EQ(sim.dev.send_command(0x60, dac, sizeof dac, nullptr, 50), ZR_TIMEOUT);
    // The two masks differ so that an answer belonging to another command shows up as a wrong
    // value in reply[7]. The second round checks that the link is still in step after the late
    // reply has gone by.
    for (const uint8_t mask : {0x05, 0x03}) {
      uint8_t reply[8] = {};
      // The wait has to cover the delay as well, since this reply queues behind the late one: 4000
      // ms for the first delay, 6500 ms for the second.
      ASSERT_EQ(sim.dev.send_command(0x78, &mask, 1, reply, late_ms + 3000), ZR_OK) << sim.dev.last_error.get();
      EXPECT_EQ(reply[7], mask);
    }
    // The late reply really was sent, so the owed count below returned to zero with that reply
    // having arrived.
    EXPECT_EQ(sim.replies(0xE0).size(), 1u);
    EXPECT_EQ(sim.dev.owed_replies(0xE0), 0u);
  }
}

TEST(CommandLink, RepeatedCommandGetsItsOwnReply) {
  SimDevice sim;
  check_repeated_command_gets_its_own_reply(sim.dev, sim.model(), qarn::sim::Link::uart);
}

TEST(CommandLink, VanishedLinkIsAnIoErrorNotAHang) {
  SimDevice sim;
  sim.unplug();
  const auto t0 = Clock::now();
  const zr_status st = sim.dev.send_command(0x41, nullptr, 0, nullptr, 2000);
  EXPECT_EQ(st, ZR_IO_ERROR) << sim.dev.last_error.get();
  // The limit lies below the 2000 ms timeout, so a command that merely sat out its deadline would
  // fail here.
  EXPECT_LT(elapsed_ms(t0), 1500);
  EXPECT_EQ(sim.dev.last_error.get().find("timeout"), std::string::npos) << sim.dev.last_error.get();
}

TEST(CommandLink, NothingIsWrittenWithoutALink) {
  DeviceImpl dev;
  EXPECT_EQ(dev.send_command(0x41, nullptr, 0, nullptr, 10), ZR_INVALID_STATE);
  EXPECT_EQ(dev.last_error.get(), "port not open");
  // Overwrites the message from the first call; otherwise the last check could pass on text left
  // over from it.
  dev.last_error = "x";
  EXPECT_EQ(dev.read_frame_by_id(0xD8, nullptr, 10), ZR_INVALID_STATE);
  EXPECT_EQ(dev.last_error.get(), "port not open");
}

TEST(CommandLink, PortTextSelectsTheLink) {
  const struct {
    const char* text;
    bool ftdi;
    const char* selector;
  } cases[] = {
      {"ftd", false, ""},           {"usb-fif", false, ""},          {"/dev/nonexistent-tty", false, ""},
      {"FTDI://QT000001", true, "QT000001"}, {"usb_FIFO", true, ""}, {"ftdi:ABC123", true, "ABC123"},
      {"ftdi", true, ""},           {"Usb-Fifo://X1", true, "X1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DeviceImpl dev;
    const zr_status st = dev.open(c.text, 3000000);
    // No FTDI run-time library beside this test and no such serial device.
    EXPECT_NE(st, ZR_OK);
    EXPECT_EQ(dev.ftdi_control, c.ftdi);
    if (c.ftdi) {
      EXPECT_EQ(dev.usb_serial_selector, c.selector);
      EXPECT_EQ(dev.port, std::string("ftdi://") + c.selector);
      // rfind with position 0 can only match at the start, so this tests for a prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(dev.last_error.get().rfind("FTDI async control open failed", 0), 0u) << dev.last_error.get();
    } else {
      EXPECT_EQ(st, ZR_IO_ERROR);
      EXPECT_EQ(dev.last_error.get().rfind("open " + std::string(c.text) + " failed (errno 2", 0), 0u)
          << dev.last_error.get();
    }
  }
}

TEST(CommandLink, CloseKeepsTheSettingsMirror) {
  SimDevice sim;
  sim.dev.period_cycles = 1234;
  sim.dev.window_cycles = 7;
  sim.dev.stream_format = ZR_FORMAT_DELTA32;
  sim.dev.stream_interface_sent = true;
  EXPECT_EQ(sim.dev.close(), ZR_OK);
  EXPECT_FALSE(sim.dev.command_link_open());
  EXPECT_EQ(sim.dev.period_cycles, 1234u);
  EXPECT_EQ(sim.dev.window_cycles, 7u);
  EXPECT_EQ(sim.dev.stream_format, ZR_FORMAT_DELTA32);
  // Unlike the settings above, this flag is cleared by closing.
  EXPECT_FALSE(sim.dev.stream_interface_sent);
  EXPECT_EQ(sim.dev.send_command(0x41, nullptr, 0, nullptr, 10), ZR_INVALID_STATE);
}

TEST(CommandLink, PayloadHex) {
  const uint8_t p[8] = {0x41, 0x42, 0, 0, 0, 0, 0, 0xFE};
  EXPECT_EQ(qarn::timing::payload_hex(p), "41 42 00 00 00 00 00 FE");
}

TEST(DeviceHandle, OpenAndCloseThroughTheExportedInterface) {
  // The front end is built on the instrument, so it is declared second and destroyed first.
  qarn::sim::Instrument instrument(quiet_config());
  qarn::sim::PtyFrontEnd pty(instrument);

  zr_device* dev = reinterpret_cast<zr_device*>(0x1);
  EXPECT_EQ(zr_open(nullptr, pty.path().c_str(), 3000000), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_open(&dev, nullptr, 3000000), ZR_INVALID_ARGUMENT);

  const struct {
    const char* port;
    int baud;
  } failures[] = {{"/nonexistent/tty", 3000000}, {pty.path().c_str(), 250000}, {pty.path().c_str(), 0}};
  for (const auto& f : failures) {
    // Set again in each round, because the null left by one failure would otherwise satisfy the
    // next check. The value is only compared, never dereferenced.
    dev = reinterpret_cast<zr_device*>(0x1);
    EXPECT_EQ(zr_open(&dev, f.port, f.baud), ZR_IO_ERROR);
    EXPECT_EQ(dev, nullptr);
  }

  // Opens the same path that was just refused at two baud rates, so a failed open must not leave
  // the port unusable.
  ASSERT_EQ(zr_open(&dev, pty.path().c_str(), 3000000), ZR_OK);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(zr_last_error(dev), "");
  zr_close(dev);
  // Closing a null handle must be harmless.
  zr_close(nullptr);
}
