#pragma once

// What the instrument's own counter and coincidence engines are sent for a
// request, and how long the host waits for them. The period register holds
// 32 bits of 300 MHz cycles; offsets are whole cycles in 32 bits; the
// coincidence engine has one shared window of whole cycles. A request they
// cannot express throws std::runtime_error with the text for the user.

#include "UiRecords.hpp"

#include <cstdint>

namespace qarn::zandrel::gui {

// The gate actually measured: `requested` when above 1 ms, else 1 ms (also
// for a NaN).
double hardwareGateSeconds(double requested);
// The gate in whole cycles, truncated, 0 raised to 1. Throws for a gate
// above 4294967295 cycles (about 14.3 s) or an infinite one.
uint32_t hardwarePeriodCycles(double gateSeconds);
// A count stream read waits twice the gate plus 0.5 s (ms).
uint32_t counterReadTimeoutMs(double gateSeconds);
// A coincidence run waits the gate plus 0.5 s, at least 1.5 s (ms).
uint32_t coincidenceRunTimeoutMs(double gateSeconds);

struct HardwareCoincidenceSettings {
    int32_t offsetsPs[4] = {0, 0, 0, 0};
    uint32_t windowCycles = 1;
    uint32_t periodCycles = 1;
    double gateSeconds = 0.001;
};

// The checks of a hardware coincidence request, in this order: one shared
// window, each offset (32 bits, whole cycles within 0.5 ps), the window
// (1 to 4294967295 whole cycles within 0.5 ps), the gate.
HardwareCoincidenceSettings hardwareCoincidenceSettings(const UiCoincidenceConfig& config);

}  // namespace qarn::zandrel::gui
