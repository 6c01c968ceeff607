// The calibration run of the delay lines, the internal test signal switch of
// the hardware measurements, and the calibration upload (synchronous inside
// an apply, or as a background task).
#include "DeviceController.hpp"

#include <exception>

namespace qarn::zandrel::gui {

void DeviceController::armCalSource(bool enable, double hz)
{
    // Pool thread, inside a measurement task that holds the device. A
    // refusal is not fatal to the measurement: the signal simply stays as
    // it was, so the status is ignored.
    if (!device)
        return;
    try {
        double appliedHz = 0.0;
        (void)zr_set_test_signal(device->handle, enable ? 1 : 0, &appliedHz, hz);
    } catch (...) {
    }
}

void DeviceController::disarmCalSource() { armCalSource(false, 1.0); }

}  // namespace qarn::zandrel::gui
