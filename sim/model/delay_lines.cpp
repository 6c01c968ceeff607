/*
 * Divides the 3333 ps clock cycle into bins of random width, separately for each input and line.
 * The constructor derives everything from the same bins: the code of each ps, the true centre of
 * each code, and a fine table that starts out equal to those centres. Later table writes leave
 * bins and centres alone, so lut_table and centres may then differ.
 */
#include "delay_lines.hpp"

#include "rng.hpp"

#include <algorithm>

namespace qarn::sim::model {

DelayLines::DelayLines(const InstrumentConfig& config, uint64_t seed) {
  Rng rng(seed);
  const int lo = std::max(1, config.tdl_min_bin_ps);
  const int hi = std::max(lo, config.tdl_max_bin_ps);
  for (unsigned input = 0; input < 4; ++input) {
    for (unsigned line = 0; line < kDelayLines; ++line) {
      std::vector<uint16_t>& bins = bin_of_[input][line];
      std::vector<int32_t>& centre = centres_[input][line];
      bins.assign(3333, 0);
      int edge = 0;
      uint16_t code = 0;
      while (edge < 3333 && code < kLutCodes) {
        int width = lo + static_cast<int>(rng.below(static_cast<uint64_t>(hi - lo + 1)));
        // A last sliver narrower than a bin joins the bin before it.
        if (3333 - (edge + width) < lo) width = 3333 - edge;
        for (int r = edge; r < edge + width; ++r) bins[static_cast<size_t>(r)] = code;
        // Midpoint of the first and last ps, rounded down: edge 10 and width 7 cover 10..16 and
        // give 13.
        centre.push_back((2 * edge + width - 1) / 2);
        edge += width;
        ++code;
      }
      for (int c = 0; c < kLutCodes; ++c)
        lut_[input][line][static_cast<size_t>(c)] = c < static_cast<int>(centre.size()) ? centre[static_cast<size_t>(c)] : 3332;
    }
  }
}

std::vector<int32_t> DelayLines::lut_table(unsigned input, unsigned line) const {
  const auto& t = lut_[input & 3u][line % kDelayLines];
  return std::vector<int32_t>(t.begin(), t.end());
}

std::vector<int32_t> DelayLines::centres(unsigned input, unsigned line) const {
  // Codes without a bin read -1 here, but 3332 in the initial fine table.
  std::vector<int32_t> out(kLutCodes, -1);
  const auto& c = centres_[input & 3u][line % kDelayLines];
  std::copy(c.begin(), c.end(), out.begin());
  return out;
}

}  // namespace qarn::sim::model
