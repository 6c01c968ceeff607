// Tapped delay lines: each input has five, each with its own non-uniform
// bins. An edge that arrives r ps before the end of its clock cycle gets the
// code of the bin holding r; the instrument's fine table turns a code back
// into ps. At power-on the table holds the true bin centres; 0x70 writes
// replace entries.
#pragma once

#include <qarn_sim/instrument_config.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace qarn::sim::model {

inline constexpr int kDelayLines = 5;
inline constexpr int kLutCodes = 512;

class DelayLines {
 public:
  DelayLines(const InstrumentConfig& config, uint64_t seed);

  // Code of an edge `r` ps (0..3332) before the end of its cycle.
  uint16_t code(unsigned input, unsigned line, int64_t r) const {
    return bin_of_[input][line][static_cast<size_t>(r)];
  }
  int32_t lut(unsigned input, unsigned line, uint16_t code) const { return lut_[input][line][code & 511u]; }
  void set_lut(unsigned input, unsigned line, uint16_t code, int32_t value) {
    if (code < kLutCodes && line < kDelayLines) lut_[input & 3u][line][code] = value;
  }

  std::vector<int32_t> lut_table(unsigned input, unsigned line) const;
  std::vector<int32_t> centres(unsigned input, unsigned line) const;

 private:
  std::array<std::array<std::vector<uint16_t>, kDelayLines>, 4> bin_of_;
  std::array<std::array<std::array<int32_t, kLutCodes>, kDelayLines>, 4> lut_{};
  std::array<std::array<std::vector<int32_t>, kDelayLines>, 4> centres_;
};

}  // namespace qarn::sim::model
