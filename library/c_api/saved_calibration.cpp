// Loading the saved calibration before a stream starts: the calibration file
// of the instrument's serial, uploaded into the instrument.
#include "c_api/saved_calibration.hpp"

#include "c_api/device_handle.hpp"
#include "files/calibration_file.hpp"

#include <filesystem>
#include <new>
#include <system_error>

// Works in order: identify the instrument, derive the file path from its serial, read the file,
// upload it. A failed identify or upload puts the step, the status text and any link text in
// `failure`, as in "upload: <status> (<link text>)".
zr_status load_saved_calibration(zr_device* device, std::string& failure) {
  failure.clear();
  if (!device) return ZR_INVALID_ARGUMENT;
  try {
    qarn::timing::DeviceImpl& impl = device->impl;
    zr_identity identity{};
    if (const zr_status st = impl.identify(identity, qarn::timing::kDefaultReplyTimeoutMs); st != ZR_OK) {
      failure = std::string("identify: ") + zr_status_string(st);
      if (const std::string link = impl.last_error.get(); !link.empty()) failure += " (" + link + ")";
      return st;
    }
    const std::string path = qarn::timing::calibration_path_for_serial(qarn::timing::identity_serial(identity));
    std::error_code ec;
    // The error_code overload does not throw for a missing file. A path whose status cannot be
    // read has another file type and goes on to the load, so it does not pass for "no calibration
    // saved".
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return ZR_NOT_FOUND;
    qarn::timing::FineCalibration cal;
    if (!qarn::timing::load_calibration_file(path, cal)) {
      failure = "the calibration file " + path + " is not a valid calibration";
      return ZR_IO_ERROR;
    }
    if (const zr_status st = qarn::timing::upload_calibration(impl, cal); st != ZR_OK) {
      failure = std::string("upload: ") + zr_status_string(st);
      if (const std::string link = impl.last_error.get(); !link.empty()) failure += " (" + link + ")";
      return st;
    }
    return ZR_OK;
  } catch (const std::bad_alloc&) {
    // Only a failed allocation becomes a status here; other exceptions pass through to the caller.
    failure = "out of memory";
    return ZR_IO_ERROR;
  }
}
