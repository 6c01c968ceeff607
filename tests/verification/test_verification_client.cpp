// Client-layer helpers of the verification programs that need no instrument.
#include <qarn/timing/verification_client.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace qarn::timing;

// Runs tables of inputs against the format-name lookups and the calibration folder default. Names
// match without regard to case but are not trimmed, so " delta32" is unrecognised: the lenient
// lookup then falls back to raw64, while the refusing one returns nothing. The last test changes
// HOME for the whole process and puts it back.
TEST(VerificationClient, FormatNames) {
  const struct {
    const char* name;
    Format want;
  } cases[] = {
      {"delta32", Format::delta32},        {"Delta32", Format::delta32},
      {"packed_delta", Format::packed_delta}, {"PackedDelta", Format::packed_delta},
      {"PACKEDDELTA", Format::packed_delta},  {"packed-delta", Format::raw64},
      {" delta32", Format::raw64},         {"delta32 ", Format::raw64},
      {"raw64", Format::raw64},            {"", Format::raw64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qarn::timing::detail::parse_format_name(c.name), c.want) << '"' << c.name << '"';
}

// The refusing form: only the four names give a format, so a setting can
// refuse "packd" instead of capturing raw64.
TEST(VerificationClient, FormatNamesThatAreNoFormat) {
  const struct {
    const char* name;
    // Empty means refused, which keeps a genuine "raw64" distinct from the lenient lookup's
    // fallback.
    std::optional<Format> want;
  } cases[] = {
      {"raw64", Format::raw64},         {"RAW64", Format::raw64},        {"delta32", Format::delta32},
      {"packed_delta", Format::packed_delta}, {"PackedDelta", Format::packed_delta},
      {"packd", std::nullopt},          {"", std::nullopt},              {" delta32", std::nullopt},
      {"packed-delta", std::nullopt},   {"raw", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qarn::timing::detail::find_format_name(c.name), c.want) << '"' << c.name << '"';
}

TEST(VerificationClient, CalibrationFolderFollowsHome) {
  // Holds a copy, since the pointer from getenv may not survive the setenv calls below; it stays
  // empty if HOME was unset, which differs from set but empty.
  std::optional<std::string> old;
  if (const char* home = std::getenv("HOME")) old = home;
  const struct {
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/home/u", "/home/u/.qarn.timing/calibrations"},
      {"", "./.qarn.timing/calibrations"},
      {std::nullopt, "./.qarn.timing/calibrations"},
  };
  for (const auto& c : cases) {
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    // A failed EXPECT, unlike an ASSERT, does not leave the test, so HOME is still restored below.
    EXPECT_EQ(default_calibration_dir(), c.want);
  }
  if (old) ::setenv("HOME", old->c_str(), 1);
  else ::unsetenv("HOME");
}
