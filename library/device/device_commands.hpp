// Command codes that more than one device source sends. Internal to the
// library.
#pragma once

#include <cstdint>

namespace qarn::timing {

// The instrument's internal calibration source, switched on and off.
inline constexpr uint8_t kCalibrationSourceOn = 0x30;
inline constexpr uint8_t kCalibrationSourceOff = 0x31;

}  // namespace qarn::timing
