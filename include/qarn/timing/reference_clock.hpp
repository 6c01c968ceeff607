// Reference clock of the instrument's 300 MHz clock: the source it locks to,
// the signal it drives on its clock output, and the state it reports. Shared
// by the library, the desktop program and the verification programs; the
// numbers are those of the exported zr_ref_clock_source and zr_ref_signal.
#pragma once

#include <qarn/qarn_timing.h>

#include <cstdint>

namespace qarn::timing {

enum class ReferenceClockSource : uint32_t {
  automatic = ZR_REF_AUTO,
  internal = ZR_REF_INTERNAL,
  external = ZR_REF_EXTERNAL,
};

enum class ReferenceSignal : uint32_t {
  ten_mhz = ZR_REF_SIGNAL_10MHZ,
  one_pps = ZR_REF_SIGNAL_1PPS,
};

// The exported zr_ref_clock_status with typed sources and bool flags.
struct ReferenceClockStatus {
  ReferenceClockSource requested = ReferenceClockSource::automatic;
  ReferenceClockSource active = ReferenceClockSource::automatic;
  ReferenceSignal signal = ReferenceSignal::ten_mhz;
  bool external_present = false;
  bool external_locked = false;
  bool pps_present = false;
  bool fallback = false;
  bool missing_warning = false;
  uint32_t raw = 0;  // the instrument's own status word

  // Field by field; a flag is true when its field is not 0.
  static ReferenceClockStatus from_c(const zr_ref_clock_status& s) {
    ReferenceClockStatus out;
    out.requested = static_cast<ReferenceClockSource>(s.requested);
    out.active = static_cast<ReferenceClockSource>(s.active);
    out.signal = static_cast<ReferenceSignal>(s.signal);
    out.external_present = s.external_present != 0;
    out.external_locked = s.external_locked != 0;
    out.pps_present = s.pps_present != 0;
    out.fallback = s.fallback != 0;
    out.missing_warning = s.missing_warning != 0;
    out.raw = s.raw;
    return out;
  }
};

}  // namespace qarn::timing
