// Opening an instrument by port and stopping its stream, on the simulated
// instrument's pseudo-terminal.
#include <qarn/timing/verification_device.hpp>

#include <pty_front_end.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace qarn::timing;

TEST(VerificationDevice, OpensAtEitherRateWithIdentityTables) {
  qarn::sim::Instrument instrument{qarn::sim::InstrumentConfig{}};
  qarn::sim::PtyFrontEnd pty(instrument);
  for (const int baud : {115200, kVerificationBaud}) {
    Device device = open_device(pty.path(), baud);
    EXPECT_NE(device.handle, nullptr) << baud;
    EXPECT_TRUE(device.owned) << baud;
    for (const FineLut& lut : device.luts) {
      ASSERT_EQ(lut.ps.size(), 8192u);
      EXPECT_EQ(lut.ps[0], 0);
      EXPECT_EQ(lut.ps[1], 19);
      EXPECT_EQ(lut.ps[180], 3330);
      EXPECT_EQ(lut.ps[181], 3332);
      EXPECT_EQ(lut.ps[8191], 3332);
    }
  }
}

TEST(VerificationDevice, OpenFailuresNameTheOpenerStatus) {
  // A text that is no port: zr_open cannot open it as a serial port, while
  // zr_open_serial looks it up as a serial number and finds nothing; either
  // says why, naming the text.
  const struct {
    int baud;
    int32_t status;
    const char* message;
  } cases[] = {{115200, ZR_IO_ERROR,
                "open: i/o error (open QARN-NO-SUCH-INSTRUMENT failed (errno 2: No such file or directory))"},
               {kVerificationBaud, ZR_NOT_FOUND,
                "open: not found (no instrument with the serial or identity QARN-NO-SUCH-INSTRUMENT was found)"}};
  for (const auto& c : cases) {
    try {
      open_device("QARN-NO-SUCH-INSTRUMENT", c.baud);
      ADD_FAILURE() << c.baud;
    } catch (const Error& e) {
      EXPECT_EQ(e.status, c.status) << c.baud;
      EXPECT_EQ(std::string(e.what()), c.message) << c.baud;
    }
  }
}

TEST(VerificationDevice, StopStreamAnyStopsTheRunningStream) {
  qarn::sim::Instrument instrument{qarn::sim::InstrumentConfig{}};
  qarn::sim::PtyFrontEnd pty(instrument);
  Device device = open_device(pty.path(), kVerificationBaud);
  ASSERT_EQ(zr_set_stream_interface(device.handle, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_stream_mode(device.handle, 1, 0), ZR_OK) << zr_last_error(device.handle);
  ASSERT_TRUE(instrument.state().streaming);
  stop_stream_any(device, true);
  EXPECT_FALSE(instrument.state().streaming);
  stop_stream_any(device, false);  // nothing runs: nothing to do
  EXPECT_NE(device.handle, nullptr);
}
