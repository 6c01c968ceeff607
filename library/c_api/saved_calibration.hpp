// Loading the fine calibration saved for the instrument on a handle, as the
// tag stream and the captures do before they start a stream.
#pragma once

#include <qarn/qarn_timing.h>

#include <string>

struct zr_device;

// Loads the calibration saved for the instrument behind `device` and
// uploads it to the instrument. Returns ZR_OK when it was loaded and
// uploaded; ZR_NOT_FOUND only when no calibration is saved for the
// instrument (the caller goes on without one); any other status when one
// is saved but could not be used (a damaged file, a failed upload, no
// identity to find it by), with the reason in `failure`.
zr_status load_saved_calibration(zr_device* device, std::string& failure);
