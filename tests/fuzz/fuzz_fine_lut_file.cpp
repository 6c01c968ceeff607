// libFuzzer target: any byte string as the look-up table file "fine_lut.bin"
// that opening the first instrument reads from the working directory. The
// read takes all four tables or none: either every table is replaced, each
// with 1 to 1048576 entries read from the file in input order, or all four
// stay as they were. It never throws for the file's content.
#include "fuzz_common.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Tables = std::array<qarn::timing::FineLut, 4>;

Tables sentinel() {
  Tables t;
  for (size_t i = 0; i < t.size(); ++i) t[i].ps = {static_cast<int64_t>(i) - 7, 3};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_path("fine_lut.bin");
  fuzz::write_file(path, data, size);
  Tables tables = sentinel();
  const bool taken = qarn::timing::detail::read_fine_lut_file(path, tables);
  if (!taken) {
    const Tables before = sentinel();
    for (size_t i = 0; i < 4; ++i)
      if (tables[i].ps != before[i].ps) std::abort();
    return 0;
  }

  // Taken: the tables must be exactly what the file holds after its
  // 8-byte prefix (magic and version 1), one count and its values per input.
  uint32_t version = 0;
  if (size < 8 || std::memcmp(data, "ZLUT", 4) != 0) std::abort();
  std::memcpy(&version, data + 4, 4);
  if (version != 1) std::abort();
  size_t at = 8;
  for (const qarn::timing::FineLut& lut : tables) {
    if (at + 4 > size) std::abort();
    uint32_t n = 0;
    std::memcpy(&n, data + at, 4);
    at += 4;
    if (n < 1 || n > qarn::timing::detail::kFineLutMaxEntries || lut.ps.size() != n) std::abort();
    if (at + size_t{8} * n > size) std::abort();
    for (size_t k = 0; k < n; ++k) {
      int64_t v = 0;
      std::memcpy(&v, data + at + 8 * k, 8);
      if (lut.ps[k] != v) std::abort();
    }
    at += size_t{8} * n;
  }
  return 0;
}
