// EEPROM set-up of the instrument's FT2232H minimodules for FIFO operation
// and the USB port cycle; the exported summaries are declared in
// <qarn/timing/ftdi_setup.hpp>.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qarn::timing {

// Outcome for one channel-A minimodule.
struct FtdiEepromFixResult {
  std::string serial;         // channel-A serial
  std::string module_serial;  // its serial stem, or its serial
  std::string description;
  bool eeprom_read = false;
  bool already_fifo = false;
  bool programmed = false;
  bool cycled = false;
  std::string message;
};

// One record per channel-A minimodule; empty with `error` set when nothing
// could be tried. Waits 2.5 s after cycling any port.
std::vector<FtdiEepromFixResult> ensure_ftdi_fifo_eeprom(std::string& error);

// The module a port-cycle selector names: trimmed, without an "ftdi://"
// prefix (any case), cut at the first blank, tab, CR, LF, '/', '?' or '#',
// trimmed again and without one trailing channel letter.
std::string normalize_ftdi_module_selector(const char* selector);

// Copies min(size - 1, text length) bytes and a terminating NUL.
void copy_summary_message(const std::string& text, char* buffer, size_t size);

}  // namespace qarn::timing
