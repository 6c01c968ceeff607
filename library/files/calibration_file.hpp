// Calibration files on the instrument side: the upload of a calibration
// into the instrument's fine tables, delay-line offsets and masks, and the
// file steps of the library's calibration run.
#pragma once

#include "device/Device.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn::timing {

// The instrument holds 512 fine-table entries per input and delay line.
inline constexpr size_t kInstrumentLutEntries = 512;
inline constexpr int64_t kInstrumentLutMax = 3332;

// What one host table sends: its entries 0..511 clamped to 0..3332, zeros
// where the table is shorter.
std::array<uint16_t, kInstrumentLutEntries> instrument_fine_table(const std::vector<int64_t>& table);

// Active delay lines of a calibration: bit d for every entry of delay line
// d (0..4); 0x07 when there is none.
uint8_t active_delay_lines(const FineCalibration& cal);

// Uploads `cal`: reads the reference clock state, switches to the internal
// reference with a 10 MHz output, sends every table with its delay-line
// offset and then the active-delay-line masks, and finally sets the clock
// source that was requested before, with the signal that was reported, on
// success and on failure alike. An instrument that does not answer the
// clock commands (-3, -4, -7) is uploaded without clock handling; any other
// failure of the state read ends the upload before anything is sent (-6
// while a stream runs). Returns the first failure; a failed restore after a
// complete upload is reported with its own status and a text in
// last_error. Nothing is rolled back.
zr_status upload_calibration(DeviceImpl& impl, const FineCalibration& cal);

// Loads the calibration file at `path` and, when `upload`, uploads it.
// ZR_NOT_FOUND for a missing or invalid file; else the upload's status.
// Throws std::bad_alloc.
zr_status load_calibration_into(DeviceImpl& impl, const std::string& path, bool upload);

// Whether `path` is a regular file that loads as a calibration.
bool calibration_file_loads(const std::string& path);

// Puts the flushed file `from` in place of `to` (same folder) by a rename,
// and flushes the folder. False when the rename fails; `from` then stays.
bool promote_calibration_file(const std::string& from, const std::string& to);

// The serial of an identity record: its serial field up to the first NUL,
// at most 16 bytes.
std::string identity_serial(const zr_identity& identity);

}  // namespace qarn::timing
