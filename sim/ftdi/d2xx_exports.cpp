// The D2XX entry points of the stand-in run-time library. Each is checked
// against the function-pointer type the library binds it with.
//
// Reduced variants for the loader's tests leave entry points out:
// QARN_FTDI_OMIT_OPTIONAL drops FT_CyclePort, FT_EE_ReadEx and FT_EE_ProgramEx,
// QARN_FTDI_OMIT_CYCLE_PORT drops FT_CyclePort alone, and
// QARN_FTDI_OMIT_SET_BIT_MODE drops the required FT_SetBitMode.
#include "ftdi/d2xx.h"
#include "standin.hpp"

#include <type_traits>

// C linkage keeps the plain D2XX names, so a loader can look them up by text. The visibility
// attribute exports them even in a build that hides symbols by default.
#define QARN_D2XX_EXPORT extern "C" __attribute__((visibility("default")))
// Pastes _fn to the name, so FT_Close is compared with FT_Close_fn. A changed signature then stops
// the build instead of becoming a mismatched call through a pointer at run time.
#define QARN_D2XX_CHECK(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name)

#if defined(QARN_FTDI_OMIT_OPTIONAL)
#define QARN_FTDI_OMIT_CYCLE_PORT
#define QARN_FTDI_OMIT_EEPROM
#endif

namespace {
qarn::sim::FtdiStandIn& standin() { return qarn::sim::FtdiStandIn::instance(); }
}  // namespace

QARN_D2XX_EXPORT FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs) {
  return standin().create_device_info_list(lpdwNumDevs);
}
QARN_D2XX_CHECK(FT_CreateDeviceInfoList);

// The two text buffers come without a size, so nothing at this level can bound what is written to
// them.
QARN_D2XX_EXPORT FT_STATUS FT_GetDeviceInfoDetail(DWORD dwIndex, LPDWORD lpdwFlags, LPDWORD lpdwType, LPDWORD lpdwID,
                                                  LPDWORD lpdwLocId, LPVOID lpSerialNumber, LPVOID lpDescription,
                                                  FT_HANDLE* pftHandle) {
  return standin().get_device_info_detail(dwIndex, lpdwFlags, lpdwType, lpdwID, lpdwLocId, lpSerialNumber,
                                          lpDescription, pftHandle);
}
QARN_D2XX_CHECK(FT_GetDeviceInfoDetail);

// Flags decides how pArg1 is read. The EEPROM code passes a serial text with
// FT_OPEN_BY_SERIAL_NUMBER.
QARN_D2XX_EXPORT FT_STATUS FT_OpenEx(PVOID pArg1, DWORD Flags, FT_HANDLE* pHandle) {
  return standin().open(pArg1, Flags, pHandle);
}
QARN_D2XX_CHECK(FT_OpenEx);

QARN_D2XX_EXPORT FT_STATUS FT_Close(FT_HANDLE ftHandle) { return standin().close(ftHandle); }
QARN_D2XX_CHECK(FT_Close);

// The status alone does not tell how much arrived: a D2XX read that times out can return FT_OK
// with fewer bytes than asked for, so callers need lpBytesReturned.
QARN_D2XX_EXPORT FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned) {
  return standin().read(ftHandle, lpBuffer, dwBytesToRead, lpBytesReturned);
}
QARN_D2XX_CHECK(FT_Read);

QARN_D2XX_EXPORT FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                                    LPDWORD lpBytesWritten) {
  return standin().write(ftHandle, lpBuffer, dwBytesToWrite, lpBytesWritten);
}
QARN_D2XX_CHECK(FT_Write);

QARN_D2XX_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle) { return standin().reset_device(ftHandle); }
QARN_D2XX_CHECK(FT_ResetDevice);

QARN_D2XX_EXPORT FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD Mask) { return standin().purge(ftHandle, Mask); }
QARN_D2XX_CHECK(FT_Purge);

QARN_D2XX_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout) {
  return standin().set_timeouts(ftHandle, ReadTimeout, WriteTimeout);
}
QARN_D2XX_CHECK(FT_SetTimeouts);

QARN_D2XX_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency) {
  return standin().set_latency_timer(ftHandle, ucLatency);
}
QARN_D2XX_CHECK(FT_SetLatencyTimer);

QARN_D2XX_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, DWORD dwInTransferSize, DWORD dwOutTransferSize) {
  return standin().set_usb_parameters(ftHandle, dwInTransferSize, dwOutTransferSize);
}
QARN_D2XX_CHECK(FT_SetUSBParameters);

QARN_D2XX_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes) {
  return standin().get_queue_status(ftHandle, dwRxBytes);
}
// DWORD* and LPDWORD name the same type, so the different spelling of the parameter does not
// matter to this check.
QARN_D2XX_CHECK(FT_GetQueueStatus);

#if !defined(QARN_FTDI_OMIT_SET_BIT_MODE)
// In the variant without this function a lookup by name finds nothing, just as with an incomplete
// run-time library.
QARN_D2XX_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable) {
  return standin().set_bit_mode(ftHandle, ucMask, ucEnable);
}
QARN_D2XX_CHECK(FT_SetBitMode);
#endif

#if !defined(QARN_FTDI_OMIT_CYCLE_PORT)
// Left out in two variants. The EEPROM set-up then still programs modules but reports them as not
// cycled, and a requested reset is refused.
QARN_D2XX_EXPORT FT_STATUS FT_CyclePort(FT_HANDLE ftHandle) { return standin().cycle_port(ftHandle); }
QARN_D2XX_CHECK(FT_CyclePort);
#endif

#if !defined(QARN_FTDI_OMIT_EEPROM)
// The texts go to the four separate buffers, whose sizes are not passed. The library supplies 64,
// 16, 64 and 64 bytes in this order.
QARN_D2XX_EXPORT FT_STATUS FT_EE_ReadEx(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData, char* Manufacturer,
                                        char* ManufacturerId, char* Description, char* SerialNumber) {
  return standin().ee_read(ftHandle, pData, Manufacturer, ManufacturerId, Description, SerialNumber);
}
QARN_D2XX_CHECK(FT_EE_ReadEx);

// Takes the same arguments in the same order as FT_EE_ReadEx, so an image that was read can be
// changed and handed back. The two are left out together, since the set-up gives up when either is
// absent.
QARN_D2XX_EXPORT FT_STATUS FT_EE_ProgramEx(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData, char* Manufacturer,
                                           char* ManufacturerId, char* Description, char* SerialNumber) {
  return standin().ee_program(ftHandle, pData, Manufacturer, ManufacturerId, Description, SerialNumber);
}
QARN_D2XX_CHECK(FT_EE_ProgramEx);
#endif

#include "standin_stats.hpp"

// An extra export beside the D2XX set, for reading the simulated instrument's figures. A null
// `out` gives false before the reference is formed. The structure crosses the library boundary as
// it is, so both sides must be built with the same definition of it.
QARN_D2XX_EXPORT bool qarn_sim_instrument_stats(std::size_t module, qarn::sim::InstrumentStats* out) {
  return out && standin().instrument_stats(module, *out);
}
static_assert(std::is_same_v<decltype(&qarn_sim_instrument_stats), qarn_sim_instrument_stats_fn>);
