/*
 * libqarn_timing: the exported C interface of the four-input time-to-digital
 * converter host library.
 *
 * Conventions that hold for every function below unless its comment says
 * otherwise:
 *   - Functions that can fail return a zr_status: 0 on success, a negative
 *     code otherwise. Codes are never renumbered.
 *   - Times are signed 64-bit picoseconds. Inputs are numbered 0..3; a channel
 *     mask has bit i for input i, and 0 means all four.
 *   - Output records and buffers are owned by the caller. Records are
 *     zero-filled before they are written; texts in fixed arrays are cut to
 *     the array size minus one and always NUL-terminated.
 *   - A null required pointer or an out-of-range argument returns
 *     ZR_INVALID_ARGUMENT before anything is sent, and leaves every error
 *     text unchanged.
 *   - Texts returned as const char* belong to the library; their lifetime is
 *     stated per function.
 *   - A handle is used by one thread at a time; the library takes no locks
 *     on behalf of callers.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef QARN_TIMING_H
#define QARN_TIMING_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZR_API
#elif defined(QARN_TIMING_BUILDING_LIBRARY)
#define ZR_API __attribute__((visibility("default")))
#else
#define ZR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- statuses */

/* Result of every exported function that can fail. */
typedef int32_t zr_status;

#define ZR_OK 0
#define ZR_INVALID_ARGUMENT (-1)
#define ZR_IO_ERROR (-2)
#define ZR_TIMEOUT (-3)
#define ZR_PROTOCOL_ERROR (-4)
#define ZR_NOT_FOUND (-5)
#define ZR_INVALID_STATE (-6)
#define ZR_UNSUPPORTED (-7)

/* Text of a status: "ok", "invalid argument", "i/o error", "timeout",
 * "protocol error", "not found", "invalid state", "unsupported"; "unknown"
 * for any other value. A static text, never null. */
ZR_API const char* zr_status_string(zr_status status);

/* "0.3.0". A static text. */
ZR_API const char* zr_software_version(void);

/* "REV-001", the firmware revision this library speaks to. A static text;
 * nothing is read from the instrument. */
ZR_API const char* zr_firmware_version(void);

/* ------------------------------------------------------------------ records */

/* One decoded time tag. */
typedef struct zr_tag {
  uint32_t channel; /* input 0..3 */
  int64_t time_ps;  /* picoseconds since the stream's time origin */
} zr_tag;

/* Stream formats; the same numbers as the stream file header's. */
typedef uint32_t zr_stream_format;
#define ZR_FORMAT_RAW64 0u
#define ZR_FORMAT_DELTA32 1u
#define ZR_FORMAT_PACKED_DELTA 2u

/* Stream modes: internal calibration source or the real inputs. */
#define ZR_MODE_INTERNAL 0u
#define ZR_MODE_EXTERNAL 1u

/* Stream transports: how the stream is carried. */
#define ZR_TRANSPORT_UART 0u
#define ZR_TRANSPORT_USB 1u
#define ZR_TRANSPORT_USB_ASYNC 2u

/* ----------------------------------------------------------- device handle */

/* Opaque device handle, made by zr_open and freed by zr_close. */
typedef struct zr_device zr_device;

/* Last error text of a handle: the product-level message of the last failing
 * product-level call when there is one, else the link-level text. "" for a
 * null handle. The text is a snapshot owned by the library for the calling
 * thread: it stays valid until the same thread calls zr_last_error again for
 * the same handle, or the thread ends. Safe to call while the handle's tag
 * stream reader thread runs. */
ZR_API const char* zr_last_error(const zr_device* device);

/* Opens a handle on a port text: a serial device path (opened raw 8N1 at
 * `baud`, one of 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600,
 * 1000000, 2000000, 3000000; normally 3000000), or an FTDI USB FIFO selector
 * "ftdi://SERIAL" (also "ftdi:SERIAL", "ftdi", "usb-fifo...", "usb_fifo...";
 * case ignored; `baud` unused). On success *out receives the handle, which
 * the caller frees with zr_close. Nothing is sent to the instrument over a
 * serial port; an FTDI handle runs the bridge recovery sequence.
 * Returns ZR_OK; ZR_INVALID_ARGUMENT for a null `out` or `port`; ZR_IO_ERROR
 * when the port cannot be opened or configured, or memory runs out;
 * ZR_NOT_FOUND when no FTDI module matches or the FTDI run-time library is
 * missing. On failure *out is null and no handle exists to ask for the
 * error text. */
ZR_API zr_status zr_open(zr_device** out, const char* port, int baud);

/* Frees the handle and everything it owns (a running tag stream reader is
 * stopped and joined first). Sends nothing to the instrument and does not
 * stop a stream running on it. A null handle is ignored. */
ZR_API void zr_close(zr_device* device);

/* ------------------------------------------------------------ stream files */
/* (stream capture files and tag files) */

/* ---------------------------------------------------------------- analysis */
/* (coincidence analysis and the qarn_analysis_ functions) */

/* ------------------------------------------------------------------ devices */
/* (open, identity, control, streams, measurements, calibration) */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QARN_TIMING_H */
