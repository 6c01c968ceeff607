/* FTDI D2XX run-time library: the types, status values and entry points this
 * project uses, declared from the vendor's published programmer's guide.
 *
 * The library does not link against libftd2xx.so: it loads it at run time and
 * binds the entry points below by name through the function-pointer types at
 * the end of this file. The simulated instrument's stand-in run-time library
 * (sim/ftdi) defines the same functions with the same types, so both sides of
 * that boundary are checked against one declaration.
 *
 * Widths follow the vendor's declarations: DWORD is 32 bits. Callers still
 * pass every DWORD out-parameter as a 64-bit slot set to zero first, so a
 * run-time that stores 32 bits leaves a correct 64-bit value behind.
 * FT_STATUS is read as 32 bits: every status value is small, and reading the
 * low half of the return register is right whatever width a run-time uses.
 *
 * Internal to the build, never installed. Plain C so that it can be included
 * from C and C++ alike. */
#ifndef QARN_LIBRARY_D2XX_H
#define QARN_LIBRARY_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef uint16_t WORD;
typedef unsigned char UCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef PVOID FT_HANDLE;
typedef uint32_t FT_STATUS;

/* FT_STATUS values. */
enum {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_INVALID_BAUD_RATE = 7,
  FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  FT_FAILED_TO_WRITE_DEVICE = 10,
  FT_EEPROM_READ_FAILED = 11,
  FT_EEPROM_WRITE_FAILED = 12,
  FT_EEPROM_ERASE_FAILED = 13,
  FT_EEPROM_NOT_PRESENT = 14,
  FT_EEPROM_NOT_PROGRAMMED = 15,
  FT_INVALID_ARGS = 16,
  FT_NOT_SUPPORTED = 17,
  FT_OTHER_ERROR = 18,
  FT_DEVICE_LIST_NOT_READY = 19
};

/* FT_OpenEx: what the first argument names. */
#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u
#define FT_OPEN_BY_LOCATION 4u

/* FT_Purge mask bits. */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* FT_GetDeviceInfoDetail flags bits. */
#define FT_FLAGS_OPENED 1u
#define FT_FLAGS_HISPEED 2u

/* FT_GetDeviceInfoDetail device type of the FT2232H. */
#define FT_DEVICE_2232H 6u

/* FT_SetBitMode modes used here. */
#define FT_BITMODE_RESET 0x00u
#define FT_BITMODE_SYNC_FIFO 0x40u

/* The EEPROM program-data record (FT_EE_ReadEx, FT_EE_ProgramEx), field by
 * field in the published order. Signature1 = 0x00000000, Signature2 =
 * 0xFFFFFFFF; Version 3 covers the FT2232H extensions. With the Ex calls the
 * four strings travel in separate caller buffers. */
typedef struct ft_program_data {
  DWORD Signature1;
  DWORD Signature2;
  DWORD Version;
  WORD VendorId;
  WORD ProductId;
  char* Manufacturer;
  char* ManufacturerId;
  char* Description;
  char* SerialNumber;
  WORD MaxPower;
  WORD PnP;
  WORD SelfPowered;
  WORD RemoteWakeup;
  /* Rev4 (FT232B) extensions */
  UCHAR Rev4;
  UCHAR IsoIn;
  UCHAR IsoOut;
  UCHAR PullDownEnable;
  UCHAR SerNumEnable;
  UCHAR USBVersionEnable;
  WORD USBVersion;
  /* Rev5 (FT2232) extensions */
  UCHAR Rev5;
  UCHAR IsoInA;
  UCHAR IsoInB;
  UCHAR IsoOutA;
  UCHAR IsoOutB;
  UCHAR PullDownEnable5;
  UCHAR SerNumEnable5;
  UCHAR USBVersionEnable5;
  WORD USBVersion5;
  UCHAR AIsHighCurrent;
  UCHAR BIsHighCurrent;
  UCHAR IFAIsFifo;
  UCHAR IFAIsFifoTar;
  UCHAR IFAIsFastSer;
  UCHAR AIsVCP;
  UCHAR IFBIsFifo;
  UCHAR IFBIsFifoTar;
  UCHAR IFBIsFastSer;
  UCHAR BIsVCP;
  /* Rev6 (FT232R) extensions */
  UCHAR UseExtOsc;
  UCHAR HighDriveIOs;
  UCHAR EndpointSize;
  UCHAR PullDownEnableR;
  UCHAR SerNumEnableR;
  UCHAR InvertTXD;
  UCHAR InvertRXD;
  UCHAR InvertRTS;
  UCHAR InvertCTS;
  UCHAR InvertDTR;
  UCHAR InvertDSR;
  UCHAR InvertDCD;
  UCHAR InvertRI;
  UCHAR Cbus0;
  UCHAR Cbus1;
  UCHAR Cbus2;
  UCHAR Cbus3;
  UCHAR Cbus4;
  UCHAR RIsD2XX;
  /* Rev7 (FT2232H) extensions */
  UCHAR PullDownEnable7;
  UCHAR SerNumEnable7;
  UCHAR ALSlowSlew;
  UCHAR ALSchmittInput;
  UCHAR ALDriveCurrent;
  UCHAR AHSlowSlew;
  UCHAR AHSchmittInput;
  UCHAR AHDriveCurrent;
  UCHAR BLSlowSlew;
  UCHAR BLSchmittInput;
  UCHAR BLDriveCurrent;
  UCHAR BHSlowSlew;
  UCHAR BHSchmittInput;
  UCHAR BHDriveCurrent;
  UCHAR IFAIsFifo7;
  UCHAR IFAIsFifoTar7;
  UCHAR IFAIsFastSer7;
  UCHAR AIsVCP7;
  UCHAR IFBIsFifo7;
  UCHAR IFBIsFifoTar7;
  UCHAR IFBIsFastSer7;
  UCHAR BIsVCP7;
  UCHAR PowerSaveEnable;
  /* Rev8 (FT4232H) extensions */
  UCHAR PullDownEnable8;
  UCHAR SerNumEnable8;
  UCHAR ASlowSlew;
  UCHAR ASchmittInput;
  UCHAR ADriveCurrent;
  UCHAR BSlowSlew;
  UCHAR BSchmittInput;
  UCHAR BDriveCurrent;
  UCHAR CSlowSlew;
  UCHAR CSchmittInput;
  UCHAR CDriveCurrent;
  UCHAR DSlowSlew;
  UCHAR DSchmittInput;
  UCHAR DDriveCurrent;
  UCHAR ARIIsTXDEN;
  UCHAR BRIIsTXDEN;
  UCHAR CRIIsTXDEN;
  UCHAR DRIIsTXDEN;
  UCHAR AIsVCP8;
  UCHAR BIsVCP8;
  UCHAR CIsVCP8;
  UCHAR DIsVCP8;
  /* Rev9 (FT232H) extensions */
  UCHAR PullDownEnableH;
  UCHAR SerNumEnableH;
  UCHAR ACSlowSlewH;
  UCHAR ACSchmittInputH;
  UCHAR ACDriveCurrentH;
  UCHAR ADSlowSlewH;
  UCHAR ADSchmittInputH;
  UCHAR ADDriveCurrentH;
  UCHAR Cbus0H;
  UCHAR Cbus1H;
  UCHAR Cbus2H;
  UCHAR Cbus3H;
  UCHAR Cbus4H;
  UCHAR Cbus5H;
  UCHAR Cbus6H;
  UCHAR Cbus7H;
  UCHAR Cbus8H;
  UCHAR Cbus9H;
  UCHAR IsFifoH;
  UCHAR IsFifoTarH;
  UCHAR IsFastSerH;
  UCHAR IsFT1248H;
  UCHAR FT1248CpolH;
  UCHAR FT1248LsbH;
  UCHAR FT1248FlowControlH;
  UCHAR IsVCPH;
  UCHAR PowerSaveEnableH;
} FT_PROGRAM_DATA, *PFT_PROGRAM_DATA;

/* The entry points, in the order the library binds them: thirteen required,
 * then three optional ones. */
typedef FT_STATUS (*FT_CreateDeviceInfoList_fn)(LPDWORD lpdwNumDevs);
typedef FT_STATUS (*FT_GetDeviceInfoDetail_fn)(DWORD dwIndex, LPDWORD lpdwFlags, LPDWORD lpdwType,
                                               LPDWORD lpdwID, LPDWORD lpdwLocId, LPVOID lpSerialNumber,
                                               LPVOID lpDescription, FT_HANDLE* pftHandle);
typedef FT_STATUS (*FT_OpenEx_fn)(PVOID pArg1, DWORD Flags, FT_HANDLE* pHandle);
typedef FT_STATUS (*FT_Close_fn)(FT_HANDLE ftHandle);
typedef FT_STATUS (*FT_Read_fn)(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead,
                                LPDWORD lpBytesReturned);
typedef FT_STATUS (*FT_Write_fn)(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                                 LPDWORD lpBytesWritten);
typedef FT_STATUS (*FT_ResetDevice_fn)(FT_HANDLE ftHandle);
typedef FT_STATUS (*FT_Purge_fn)(FT_HANDLE ftHandle, DWORD Mask);
typedef FT_STATUS (*FT_SetTimeouts_fn)(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout);
typedef FT_STATUS (*FT_SetLatencyTimer_fn)(FT_HANDLE ftHandle, UCHAR ucLatency);
typedef FT_STATUS (*FT_SetUSBParameters_fn)(FT_HANDLE ftHandle, DWORD dwInTransferSize,
                                            DWORD dwOutTransferSize);
typedef FT_STATUS (*FT_GetQueueStatus_fn)(FT_HANDLE ftHandle, DWORD* dwRxBytes);
typedef FT_STATUS (*FT_SetBitMode_fn)(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucEnable);
typedef FT_STATUS (*FT_CyclePort_fn)(FT_HANDLE ftHandle);
typedef FT_STATUS (*FT_EE_ReadEx_fn)(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData, char* Manufacturer,
                                     char* ManufacturerId, char* Description, char* SerialNumber);
typedef FT_STATUS (*FT_EE_ProgramEx_fn)(FT_HANDLE ftHandle, PFT_PROGRAM_DATA pData, char* Manufacturer,
                                        char* ManufacturerId, char* Description, char* SerialNumber);

/* The same entry points as one list, in binding order, for code that must
 * handle every one of them (the library's binding table, the call recorder
 * of the tests): REQUIRED(name) for each of the thirteen required ones,
 * then OPTIONAL(name) for each of the three optional ones. Each name has
 * its function-pointer type name##_fn above. */
#define QARN_D2XX_ENTRY_POINTS(REQUIRED, OPTIONAL) \
  REQUIRED(FT_CreateDeviceInfoList)                \
  REQUIRED(FT_GetDeviceInfoDetail)                 \
  REQUIRED(FT_OpenEx)                              \
  REQUIRED(FT_Close)                               \
  REQUIRED(FT_Read)                                \
  REQUIRED(FT_Write)                               \
  REQUIRED(FT_ResetDevice)                         \
  REQUIRED(FT_Purge)                               \
  REQUIRED(FT_SetTimeouts)                         \
  REQUIRED(FT_SetLatencyTimer)                     \
  REQUIRED(FT_SetUSBParameters)                    \
  REQUIRED(FT_GetQueueStatus)                      \
  REQUIRED(FT_SetBitMode)                          \
  OPTIONAL(FT_CyclePort)                           \
  OPTIONAL(FT_EE_ReadEx)                           \
  OPTIONAL(FT_EE_ProgramEx)

#ifdef __cplusplus
}
#endif

#endif /* QARN_LIBRARY_D2XX_H */
