// libFuzzer target: any byte string as a calibration file, loaded by the
// client layer's load_calibration_file and by the library's two users of it
// (calibration_file_loads, behind zr_calibration_file_exists and
// zr_is_calibrated; load_calibration_into, behind zr_load_calibration_file).
// All three must agree. A rejected file leaves the caller's record as it
// was; an accepted one is within the reader's limits, and saving it again
// writes exactly the bytes it was read from (the reader ignores what follows
// them), which load back to the same record. The instrument tables made from
// it stay within the instrument's range.
#include "fuzz_common.hpp"

#include "files/calibration_file.hpp"

#include <qarn/timing/calibration.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using qarn::timing::FineCalibration;

bool same(const FineCalibration& a, const FineCalibration& b) {
  if (a.serial != b.serial || a.tdl_offset_ps != b.tdl_offset_ps || a.tdls.size() != b.tdls.size()) return false;
  for (size_t i = 0; i < a.tdls.size(); ++i) {
    if (a.tdls[i].tdl_index != b.tdls[i].tdl_index || a.tdls[i].lut != b.tdls[i].lut) return false;
  }
  return true;
}

FineCalibration sentinel() {
  FineCalibration cal;
  cal.serial = "untouched";
  cal.tdls.resize(1);
  cal.tdls[0].tdl_index = 3;
  cal.tdls[0].lut[2] = {7, 8, 9};
  cal.tdl_offset_ps[1][4] = -12;
  return cal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input(data, size);
  FineCalibration cal = sentinel();
  std::string why;
  const bool loaded = qarn::timing::load_calibration_file(path, cal, &why);
  if (loaded != why.empty()) std::abort();  // a refusal always says why
  if (qarn::timing::calibration_file_loads(path) != loaded) std::abort();
  qarn::timing::DeviceImpl device;  // no link: only the file is read
  if (qarn::timing::load_calibration_into(device, path, false) != (loaded ? ZR_OK : ZR_NOT_FOUND)) std::abort();
  if (!loaded) {
    if (!same(cal, sentinel())) std::abort();
    return 0;
  }

  if (cal.serial.size() > 256 || cal.tdls.empty() || cal.tdls.size() > 8) std::abort();
  unsigned lines = 0;
  for (const FineCalibration::TdlEntry& entry : cal.tdls) {
    if (entry.tdl_index > 4 || ((lines >> entry.tdl_index) & 1u)) std::abort();
    lines |= 1u << entry.tdl_index;
    for (const std::vector<int64_t>& table : entry.lut) {
      if (table.empty() || table.size() > 8192) std::abort();  // one value per fine code
      for (const uint16_t v : qarn::timing::instrument_fine_table(table)) {
        if (v > qarn::timing::kInstrumentLutMax) std::abort();
      }
    }
  }
  if (qarn::timing::active_delay_lines(cal) != lines) std::abort();

  static const std::string copy = fuzz::scratch_path("copy.cal");
  qarn::timing::save_calibration_file(copy, cal);
  std::ifstream in(copy, std::ios::binary);
  const std::vector<char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (written.size() > size || !std::equal(written.begin(), written.end(), reinterpret_cast<const char*>(data))) {
    std::abort();
  }
  FineCalibration again;
  if (!qarn::timing::load_calibration_file(copy, again) || !same(again, cal)) std::abort();
  return 0;
}
