// FTDI transport. Without the D2XX run-time binding every open fails with
// the loader's text; the byte operations then act on a closed handle.
#include "FtdiStream.hpp"

#include <utility>

namespace qarn::timing {

// Stands in for the transport as a handle that never opens: open records an error and returns
// false, and reads and writes report failure. Nothing here creates a non-null handle, so is_open
// stays false unless an outside caller sets the member.
FtdiStreamReader::~FtdiStreamReader() { close(); }

// The members' default initialisers have already run, so the close inside the assignment sees a
// null handle.
FtdiStreamReader::FtdiStreamReader(FtdiStreamReader&& other) noexcept { *this = std::move(other); }

// Closes its own handle first, then takes the other's. The source is left as a closed reader, its
// strings cleared explicitly because a moved-from string has an unspecified value.
FtdiStreamReader& FtdiStreamReader::operator=(FtdiStreamReader&& other) noexcept {
  if (this != &other) {
    close();
    handle = std::exchange(other.handle, nullptr);
    claim_fd = std::exchange(other.claim_fd, -1);
    reset_bit_mode_on_close = std::exchange(other.reset_bit_mode_on_close, false);
    open_serial = std::move(other.open_serial);
    claim_key = std::move(other.claim_key);
    description = std::move(other.description);
    last_error = std::move(other.last_error);
    other.open_serial.clear();
    other.claim_key.clear();
    other.description.clear();
    other.last_error.clear();
  }
  return *this;
}

bool FtdiStreamReader::open(Mode, const std::string&, const std::string&) {
  close();
  last_error = "FTDI D2XX runtime not available (could not load libftd2xx.so)";
  return false;
}

void FtdiStreamReader::close() {
  handle = nullptr;
  claim_fd = -1;
  reset_bit_mode_on_close = false;
}

size_t FtdiStreamReader::read(uint8_t*, size_t) {
  last_error = "FTDI device not open";
  return 0;
}

// Leaves last_error alone, since 0 also means that nothing is queued.
size_t FtdiStreamReader::read_available(uint8_t*, size_t) { return 0; }

bool FtdiStreamReader::read_exact(uint8_t*, size_t, uint32_t) {
  last_error = "FTDI device not open";
  return false;
}

bool FtdiStreamReader::write_all(const uint8_t*, size_t) {
  last_error = "FTDI device not open";
  return false;
}

void FtdiStreamReader::purge() {}

}  // namespace qarn::timing
