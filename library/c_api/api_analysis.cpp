// zr_analyze_coincidences: the exported face of the client layer's software
// coincidence count.
#include <qarn/qarn_timing.h>
#include <qarn/timing/coincidence.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

zr_coincidence_analysis to_c(const qarn::timing::CoincidenceAnalysis& a) {
  zr_coincidence_analysis out{};
  std::copy(a.singles.begin(), a.singles.end(), out.singles);
  out.total = a.total;
  std::copy(a.pairs.begin(), a.pairs.end(), out.pairs);
  std::copy(a.triples.begin(), a.triples.end(), out.triples);
  out.quadruple = a.quadruple;
  out.channel_mask = a.channel_mask;
  std::copy(a.offset_ps.begin(), a.offset_ps.end(), out.offset_ps);
  std::copy(a.window_ps.begin(), a.window_ps.end(), out.window_ps);
  return out;
}

}  // namespace

extern "C" {

ZR_API zr_status zr_analyze_coincidences(const zr_tag* tags, size_t count, const zr_coincidence_window_config* config,
                                         zr_coincidence_analysis* out) {
  if (!out || (!tags && count > 0)) return ZR_INVALID_ARGUMENT;
  try {
    qarn::timing::CoincidenceWindowConfig cfg;
    if (config) {
      std::copy(config->offset_ps, config->offset_ps + 4, cfg.offset_ps.begin());
      std::copy(config->window_ps, config->window_ps + 4, cfg.window_ps.begin());
      cfg.channel_mask = config->channel_mask;
    } else {
      cfg.channel_mask = 15;
    }
    // Split straight from the caller's records: an input above 3, whatever
    // its 32-bit value, is ignored there, so no converted copy is needed.
    *out = to_c(qarn::timing::detail::analyze_coincidences_of(tags, count, cfg));
    return ZR_OK;
  } catch (const std::invalid_argument&) {
    return ZR_INVALID_ARGUMENT;
  } catch (...) {
    return ZR_IO_ERROR;
  }
}

}  // extern "C"
