// The EEPROM of a simulated FT2232H module: the program-data record and its
// four strings, kept in a file of the runtime folder so that a module
// programmed by one process reads back the same in the next, as a real
// EEPROM does.
#pragma once

#include "ftdi/d2xx.h"

#include <string>

namespace qarn::sim {

struct EepromImage {
  FT_PROGRAM_DATA record{};  // string pointers always null
  std::string manufacturer;
  std::string manufacturer_id;
  std::string description;
  std::string serial;
};

// Longest strings the image holds (the NUL-terminated copy fits the caller
// buffers of 64, 16, 64 and 64 bytes).
inline constexpr size_t kMaxEepromManufacturer = 31;
inline constexpr size_t kMaxEepromManufacturerId = 15;
inline constexpr size_t kMaxEepromDescription = 63;
inline constexpr size_t kMaxEepromSerial = 15;

// A module as shipped: FTDI vendor and FT2232H product ids, the module's
// serial stem and description, both channels set to 245 FIFO (`fifo`) or to
// the serial converter (virtual COM port) interface.
EepromImage factory_eeprom(const std::string& serial_stem, const std::string& description, bool fifo);

// Loads the image stored at `path`; false when there is none or it is not a
// valid image of this layout.
bool load_eeprom(const std::string& path, EepromImage& image);

// Stores the image at `path` (written beside it, then renamed). False on any
// file error.
bool save_eeprom(const std::string& path, const EepromImage& image);

// The part of the record that FT_EE_ReadEx and FT_EE_ProgramEx move for a
// Version 3 (FT2232H) record: everything after the header up to the end of
// the FT2232H extensions, string pointers excepted.
void copy_record_body(FT_PROGRAM_DATA& to, const FT_PROGRAM_DATA& from);

}  // namespace qarn::sim
