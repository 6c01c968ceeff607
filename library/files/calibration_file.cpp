// Calibration upload and the file steps of the calibration run.
#include "files/calibration_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qarn::timing {

namespace {

// An instrument image without clock control leaves the clock commands
// unanswered or refuses them.
bool no_clock_control(zr_status status) {
  return status == ZR_TIMEOUT || status == ZR_PROTOCOL_ERROR || status == ZR_UNSUPPORTED;
}

// Stops at the first call that fails. The masks go out last, so a failure part-way leaves the
// instrument with the masks it already had, though tables and offsets sent before it stay changed.
zr_status send_tables(DeviceImpl& impl, const FineCalibration& cal) {
  for (const FineCalibration::TdlEntry& entry : cal.tdls) {
    const uint8_t line = entry.tdl_index;
    for (uint8_t input = 0; input < 4; ++input) {
      const auto values = instrument_fine_table(entry.lut[input]);
      if (const zr_status st = impl.upload_fine_lut(input, line, values.data(), values.size()); st != ZR_OK) {
        return st;
      }
      const int32_t offset = cal.tdl_offset_ps[input][line <= 4 ? line : 0];
      if (const zr_status st = impl.set_tdl_offset_ps(input, line, offset); st != ZR_OK) return st;
    }
  }
  const uint8_t mask = active_delay_lines(cal);
  return impl.set_tdl_active_masks({mask, mask, mask, mask});
}

}  // namespace

std::array<uint16_t, kInstrumentLutEntries> instrument_fine_table(const std::vector<int64_t>& table) {
  std::array<uint16_t, kInstrumentLutEntries> values{};
  const size_t n = std::min(table.size(), values.size());
  // Clamping comes before the narrowing cast: 70000 becomes 3332, where the bare cast would wrap
  // it to 4464, and -5 becomes 0.
  for (size_t j = 0; j < n; ++j) values[j] = static_cast<uint16_t>(std::clamp<int64_t>(table[j], 0, kInstrumentLutMax));
  return values;
}

uint8_t active_delay_lines(const FineCalibration& cal) {
  uint8_t mask = 0;
  for (const FineCalibration::TdlEntry& entry : cal.tdls) {
    if (entry.tdl_index <= 4) mask = static_cast<uint8_t>(mask | (1u << entry.tdl_index));
  }
  return mask == 0 ? 0x07 : mask;
}

zr_status upload_calibration(DeviceImpl& impl, const FineCalibration& cal) {
  zr_ref_clock_status before{};
  const zr_status read = impl.get_reference_clock_status(before);
  if (read != ZR_OK && !no_clock_control(read)) return read;
  // Switching back is needed only when the upload changed the clock.
  const bool restore = read == ZR_OK && !(before.requested == ZR_REF_INTERNAL && before.signal == ZR_REF_SIGNAL_10MHZ);

  zr_status result = impl.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr);
  // The switch can go unanswered or be refused even after the state read succeeded; the tables are
  // still sent then.
  if (no_clock_control(result)) result = ZR_OK;
  if (result == ZR_OK) result = send_tables(impl, cal);

  if (restore) {
    // Copied before the restore, because that call reports through the same last_error and could
    // replace the upload's text.
    const std::string failure = impl.last_error.get();
    const zr_status back = impl.set_reference_clock(before.requested, before.signal, nullptr);
    if (result != ZR_OK) {
      impl.last_error = failure;  // the upload's own failure is the one to report
    } else if (back != ZR_OK) {
      // get() returns a copy and releases the lock, so the restore's own text is joined in before
      // the assignment locks again and overwrites it.
      impl.last_error = "reference clock could not be set back after the calibration upload: " + impl.last_error.get();
      result = back;
    }
  }
  return result;
}

zr_status load_calibration_into(DeviceImpl& impl, const std::string& path, bool upload) {
  FineCalibration cal;
  // The file is parsed before anything is sent, so a bad one leaves the instrument untouched.
  if (!load_calibration_file(path, cal)) return ZR_NOT_FOUND;
  if (!upload) return ZR_OK;
  return upload_calibration(impl, cal);
}

bool calibration_file_loads(const std::string& path) {
  FineCalibration cal;
  return load_calibration_file(path, cal);
}

bool promote_calibration_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // The rename changes the folder's entry, so the folder needs its own flush for the new name to
  // survive a power loss.
  detail::sync_folder(detail::parent_folder(to));
  return true;
}

std::string identity_serial(const zr_identity& identity) {
  // A serial that fills the whole field has no NUL; the bound keeps the scan inside the array.
  return std::string(identity.serial, strnlen(identity.serial, sizeof identity.serial));
}

}  // namespace qarn::timing
