#pragma once
// The main window's reference-clock choice as it is stored, and the texts of
// the two clock flags for a clock status. Pure functions, so the stored
// encoding and the flag rules can be checked without a window.

#include "UiRecords.hpp"

#include <qarn/timing/reference_clock.hpp>

#include <QString>

namespace qarn::zandrel::gui {

struct ReferenceClockChoice {
    qarn::timing::ReferenceClockSource source = qarn::timing::ReferenceClockSource::internal;
    qarn::timing::ReferenceSignal signal = qarn::timing::ReferenceSignal::ten_mhz;
};

// The stored value when "setup/referenceClockMode" is missing: internal
// source, 10 MHz output.
inline constexpr int kDefaultReferenceClockMode = 1;

// Bits 0-1: source (1 internal, 2 external, 0 and 3 automatic); bit 2: the
// output drives 1 PPS instead of 10 MHz; other bits are ignored.
ReferenceClockChoice referenceClockFromMode(int mode);
// The inverse, with every ignored bit written as 0; a source number other
// than internal or external is written as automatic.
int referenceClockMode(quint32 source, quint32 signal);

// The source as the window keeps it (any value other than internal or
// external counts as automatic).
qarn::timing::ReferenceClockSource normalisedClockSource(quint32 source);

struct ClockIndicators {
    QString lockText;
    QString lockState;  // "good", "warning" or "muted"
    QString outText;
    QString outState;
};

// The clock-lock and clock-out flags for a status; the first matching rule
// wins: no instrument, no clock control, active external (locked or
// waiting), external requested but not active (always waiting: the
// instrument is not on the reference yet), internal with or without
// fallback (warning while the instrument warns of a missing reference).
ClockIndicators clockIndicators(const UiClockStatus& status);

}  // namespace qarn::zandrel::gui
