// The paths only the USB command bridge takes: the host identity of an
// FTDI-only handle, the DAC recovery ladder with its blind writes, and the
// byte scan for the calibration divider echo. The stand-in FTDI run-time
// library serves two modules, each attached to an instrument of this
// process through the instrument socket server, so that the tests see the
// instruments' transcripts and set their faults.
#include "device/Device.hpp"

#include <qarn_sim/instrument.hpp>

#include "device_ops/owed_reply_checks.hpp"
#include "support/two_instruments.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using qarn::sim::Direction;
using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::Link;
using qarn::timing::DeviceImpl;

namespace {

// Module 0 is a plain instrument, module 1 one whose manufacturer text is
// not printable.
InstrumentConfig garbled_config() {
  InstrumentConfig garbled;
  garbled.manufacturer = std::string("\x01\x02\x7F\x80", 4);
  return garbled;
}

TwoInstruments* const bench = static_cast<TwoInstruments*>(::testing::AddGlobalTestEnvironment(
    new TwoInstruments("qarn-device-ops", InstrumentConfig{}, garbled_config())));

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    model().set_faults({});
    ASSERT_EQ(dev.open("ftdi://QT000001", 0), ZR_OK) << dev.last_error.get();
    ASSERT_TRUE(dev.command_link_is_bridge());
    model().clear_transcript();
  }
  void TearDown() override {
    dev.close();
    model().set_faults({});
    bench->write_config({});
  }

  Instrument& model() { return *bench->first; }

  // Codes of the frames the instrument received over the bridge, as text.
  std::string sent_codes() {
    std::string out;
    for (const auto& e : model().transcript()) {
      if (e.direction != Direction::to_instrument) continue;
      EXPECT_EQ(e.link, Link::fifo);
      char code[4];
      std::snprintf(code, sizeof code, "%02X ", unsigned{e.frame[0]});
      out += code;
    }
    return out;
  }

  DeviceImpl dev;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The bridge recovery: ten rounds of the four stop frames.
const std::string kRecovery = repeat("14 33 57 31 ", 10);

TEST_F(Bridge, IdentityIsTheHostsOwn) {
  zr_identity id{};
  ASSERT_EQ(dev.identify(id, 250), ZR_OK) << dev.last_error.get();
  EXPECT_STREQ(id.mfg, "QARN");
  EXPECT_STREQ(id.device_class, "TDC");
  EXPECT_STREQ(id.serial, "QT000001");
  EXPECT_STREQ(id.id, "QARN-TDC-QT000001");
  EXPECT_EQ(sent_codes(), "41 42 43 ");
  EXPECT_EQ(dev.effective_usb_serial(), "QT000001");

  // An instrument that answers unprintable bytes: the host identity stands.
  DeviceImpl other;
  ASSERT_EQ(other.open("ftdi:QT000002", 0), ZR_OK) << other.last_error.get();
  zr_identity id2{};
  ASSERT_EQ(other.identify(id2, 250), ZR_OK) << other.last_error.get();
  EXPECT_STREQ(id2.mfg, "QARN");
  EXPECT_STREQ(id2.serial, "QT000002");
  EXPECT_STREQ(id2.id, "QARN-TDC-QT000002");
}

TEST_F(Bridge, RepeatedCommandGetsItsOwnReply) {
  check_repeated_command_gets_its_own_reply(dev, model(), Link::fifo);
}

// A module whose instrument never answers: the open asks for the identity
// once, and the identity read ends after its one reply wait and the short
// quiet period after it, well before a second wait could have ended.
TEST_F(Bridge, OpenWithoutAnInstrumentWaitsOnce) {
  qarn::sim::Faults f;
  f.silent_codes.set(0x41);
  model().set_faults(f);
  constexpr uint32_t kWaitMs = 600;
  zr_identity id{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dev.identify(id, kWaitMs), ZR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kWaitMs * 3 / 2));
  EXPECT_EQ(sent_codes(), "41 ");

  dev.close();
  model().clear_transcript();
  zr_device* handle = nullptr;
  EXPECT_EQ(zr_open_serial(&handle, "ftdi://QT000001"), ZR_TIMEOUT);
  EXPECT_EQ(handle, nullptr);
  size_t asked = 0;
  for (const auto& e : model().transcript()) asked += e.direction == Direction::to_instrument && e.frame[0] == 0x41;
  EXPECT_EQ(asked, 1u);
}

TEST_F(Bridge, DacMismatchClimbsTheLadderToBlindWrites) {
  model().set_faults([] {
    qarn::sim::Faults f;
    f.wrong_echo_codes.set(0x60);
    return f;
  }());
  ASSERT_EQ(dev.send_dac(0x05, 0x1234), ZR_OK);
  EXPECT_TRUE(dev.last_error.empty()) << dev.last_error.get();
  // Three acknowledged attempts, each followed by a recovery, then eight
  // unacknowledged writes.
  EXPECT_EQ(sent_codes(), repeat("60 " + kRecovery, 3) + repeat("60 ", 8));
  for (const auto& e : model().transcript()) {
    if (e.direction == Direction::to_instrument && e.frame[0] == 0x60) {
      EXPECT_EQ(e.frame, (std::array<uint8_t, 9>{0x60, 0, 0, 0, 0, 0, 0x05, 0x12, 0x34}));
    }
  }
  EXPECT_EQ(model().state().dac_codes[1], 0x1234);

  // A good echo needs one attempt.
  model().set_faults({});
  model().clear_transcript();
  ASSERT_EQ(dev.send_dac(0x0B, 0x8000), ZR_OK) << dev.last_error.get();
  EXPECT_EQ(sent_codes(), "60 ");
}

TEST_F(Bridge, DacLinkFailureHasNoBlindWrites) {
  bench->write_config("ftdi.module.0.fault.read_error = 4\n");
  EXPECT_EQ(dev.send_dac(0x04, 0x0100), ZR_IO_ERROR);
  EXPECT_NE(dev.last_error.get().find("failed with FT_STATUS 4"), std::string::npos) << dev.last_error.get();
  EXPECT_EQ(sent_codes(), repeat("60 " + kRecovery, 3));
}

TEST_F(Bridge, DividerEchoIsFoundByByteScan) {
  // A stray 0xB2 before every reply: the first "echo" read holds the real
  // reply's first eight bytes, and the scan goes on inside them.
  auto f = model().faults();
  f.reply_prefix = {0xB2};
  model().set_faults(f);
  uint32_t divider = 0;
  ASSERT_EQ(dev.set_calibration_freq(100000, &divider), ZR_OK) << dev.last_error.get();
  EXPECT_EQ(divider, 310u);
  EXPECT_EQ(sent_codes(), "32 ");
  EXPECT_EQ(model().state().divider, 310u);
}

TEST_F(Bridge, DividerWrongEchoThenSilenceIsATimeout) {
  auto f = model().faults();
  f.wrong_echo_codes.set(0x32);
  model().set_faults(f);
  uint32_t divider = 0;
  EXPECT_EQ(dev.set_calibration_freq(100000, &divider), ZR_TIMEOUT);
  EXPECT_EQ(divider, 0u);
  EXPECT_NE(dev.last_error.get().find("timeout"), std::string::npos) << dev.last_error.get();
  EXPECT_EQ(sent_codes(), repeat("32 " + kRecovery, 3));
}

}  // namespace
