// Client-layer helpers of the verification programs that need no instrument:
// the folder of the calibration files and the reading of a stream format
// name as the programs' settings give it.
#pragma once

#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace qarn::timing {

// "$HOME/.qarn.timing/calibrations", or "./.qarn.timing/calibrations" when
// HOME is unset or empty. Neither creates nor checks the folder.
inline std::string default_calibration_dir() {
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : ".";
  dir += "/.qarn.timing/calibrations";
  return dir;
}

namespace detail {

// The format a name gives: "raw64", "delta32", "packed_delta" or
// "packeddelta", case ignored, blanks not (" delta32" is no format name);
// nothing for any other text, so that a caller can refuse a mistyped name.
inline std::optional<Format> find_format_name(const std::string& name) {
  const std::string lowered = ascii_lowered(name);
  if (lowered == "raw64") return Format::raw64;
  if (lowered == "delta32") return Format::delta32;
  if (lowered == "packed_delta" || lowered == "packeddelta") return Format::packed_delta;
  return std::nullopt;
}

// As find_format_name, but anything that is not a delta32 or packed-delta
// name means raw64. Settings should use find_format_name: here a mistyped
// "packd" silently becomes raw64.
inline Format parse_format_name(const std::string& name) { return find_format_name(name).value_or(Format::raw64); }

}  // namespace detail
}  // namespace qarn::timing
