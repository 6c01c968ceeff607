/*
 * Checks the client's value layer without a connected device: status codes to text, failed codes
 * to an Error, tag conversion, the default fine table, handle ownership, enum texts and version
 * strings. The Error messages are built on the status texts, so a changed text breaks both tests.
 * The tests share no state and can run in any order.
 */
#include <qarn/timing/types.hpp>

#include <gtest/gtest.h>

using namespace qarn::timing;

TEST(StatusText, EveryCodeAndUnknowns) {
  const struct {
    zr_status code;
    const char* text;
  } cases[] = {{0, "ok"},         {-1, "invalid argument"}, {-2, "i/o error"},     {-3, "timeout"},
               {-4, "protocol error"}, {-5, "not found"},   {-6, "invalid state"}, {-7, "unsupported"},
               {1, "unknown"},    {-8, "unknown"},          {INT32_MIN, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(zr_status_string(c.code), c.text) << c.code;
}

TEST(ClientError, MessageForms) {
  // A null and an empty detail must give the same message, with parentheses only around real text.
  // Code -42 reads as "unknown", yet the Error still carries -42.
  const struct {
    zr_status status;
    const char* detail;
    const char* message;
  } cases[] = {
      {-3, nullptr, "read_stream_bytes: timeout"},
      {-3, "", "read_stream_bytes: timeout"},
      {-2, "FT_Read failed with FT_STATUS 4", "read_stream_bytes: i/o error (FT_Read failed with FT_STATUS 4)"},
      {-42, nullptr, "read_stream_bytes: unknown"},
  };
  for (const auto& c : cases) {
    try {
      detail::throw_status(c.status, "read_stream_bytes", c.detail);
      // Reached only when throw_status returns; it leaves the test, so later rows do not run.
      FAIL() << "no throw";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.status, c.status);
    }
  }
}

TEST(ClientError, CheckPassesOkAndUsesLastErrorOfNullDevice) {
  EXPECT_NO_THROW(detail::check(ZR_OK, "x", nullptr));
  try {
    // A null device has an empty last error, so the message ends after the status text.
    detail::check(ZR_NOT_FOUND, "stop_stream_any", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stop_stream_any: not found");
    EXPECT_EQ(e.status, ZR_NOT_FOUND);
  }
  EXPECT_STREQ(zr_last_error(nullptr), "");
}

TEST(Records, TagWideningAndDefaultTable) {
  const zr_tag z = to_zr_tag(TimeTag{3, -5});
  EXPECT_EQ(z.channel, 3u);
  EXPECT_EQ(z.time_ps, -5);

  const FineLut lut = FineLut::default_table();
  ASSERT_EQ(lut.ps.size(), 8192u);
  EXPECT_EQ(lut.ps[0], 0);
  EXPECT_EQ(lut.ps[1], 19);
  EXPECT_EQ(lut.ps[2], 37);
  // Entry 180 is still below 3332, entry 181 reaches it and the last entry has the same value.
  EXPECT_LT(lut.ps[180], 3332);
  EXPECT_EQ(lut.ps[181], 3332);
  EXPECT_EQ(lut.ps[8191], 3332);
}

TEST(Records, DeviceWithoutOwnedHandleClosesNothing) {
  zr_close(nullptr);  // a null handle is ignored
  { Device d; }
  { Device d(nullptr, true); }
  Device a(nullptr, false);
  Device b(std::move(a));
  EXPECT_EQ(b.handle, nullptr);
  EXPECT_FALSE(b.owned);
}

TEST(Records, StreamEnumTexts) {
  EXPECT_STREQ(to_string(Format::packed_delta), "packed_delta");
  // A number outside the expected values must still give a text: 7 reads as raw64, 9 below as
  // uart.
  EXPECT_STREQ(to_string(static_cast<Format>(7)), "raw64");
  EXPECT_STREQ(to_string(Mode::internal), "internal");
  EXPECT_STREQ(to_string(Transport::usb_async), "usb_async");
  EXPECT_STREQ(to_string(static_cast<Transport>(9)), "uart");
}

// The versions are the build's: the project's version and firmware revision
// set in the top-level CMakeLists.txt, the same ones the shared library's
// file name carries.
TEST(Versions, Texts) {
  EXPECT_STREQ(zr_software_version(), QARN_PROJECT_VERSION);
  EXPECT_STREQ(qarn_analysis_version(), QARN_PROJECT_VERSION);
  EXPECT_STREQ(zr_firmware_version(), QARN_PROJECT_FIRMWARE_REVISION);
}
