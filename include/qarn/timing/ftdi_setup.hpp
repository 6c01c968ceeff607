// Maintenance of the instrument's FT2232H FIFO modules for the desktop
// program: programming their EEPROM for FIFO operation and cycling a
// module's USB port. Both are exported by libqarn_timing, run for seconds
// (a cycled module needs time to come back) and report through a one-line
// text for the user.
#pragma once

#include <qarn/qarn_timing.h>

#include <cstddef>

namespace qarn::timing {

// Programs the EEPROM of every free FT2232H minimodule that is not yet set
// up for FIFO operation on both channels, and cycles its USB port. Returns
// the number of modules programmed. The summary text (empty when nothing was
// programmed and nothing failed) is cut to size - 1 bytes and terminated in
// `buffer` unless `buffer` is null or `size` is 0.
ZR_API int ensure_ftdi_fifo_eeprom_summary(char* buffer, size_t size);

// Cycles the USB port of the module named by `selector` (a port text such as
// "ftdi://FT1234", a module serial or a channel serial; null counts as
// empty). True once the cycle was requested; the outcome text goes to
// `buffer` as above.
ZR_API bool cycle_ftdi_usb_device_summary(const char* selector, char* buffer, size_t size);

}  // namespace qarn::timing
