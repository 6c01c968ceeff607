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
 * Environment variables the library reads (a "switch" is on when set to a
 * text whose first character is not '0'):
 *   QARN_TIMING_USB_SERIAL       an FTDI open without a serial opens the module
 *                                with this serial (or channel serial, case
 *                                ignored); none with it fails the open
 *   QARN_TIMING_USB_DESCRIPTION  without a serial from either place, the first
 *                                module whose description contains this text
 *                                (case ignored); none fails the open
 *   QARN_FTDI_PHASE              an integer 0..7 (C notation): put into bits
 *                                2..4 of the stream interface byte, with bit 6
 *                                set, for usb streams and FTDI-only handles;
 *                                read at every zr_set_stream_interface
 *   QARN_USB_ACK_START           switch: a usb stream start waits for the
 *                                instrument's acknowledgement instead of only
 *                                writing the start frame (diagnostics); read
 *                                once per process
 *   QARN_FORCE_INTERNAL_ON_OPEN  switch: an FTDI open sends the reference-clock
 *                                command "internal source, 10 MHz output"
 *                                three times after its bridge recovery; read
 *                                once per process
 *   QARN_STREAM_DEBUG, QARN_MEAS_STREAM_DEBUG
 *                                switches: diagnostics of stream starts and
 *                                measurement streams on standard error; read
 *                                once per process
 *   QARN_PACKED_DEBUG            set: diagnostics of the packed-delta decoder
 *                                on standard error ("packed-decoder: ...")
 *   QARN_CAL_FPGA_SWEEP, QARN_CAL_HOST_SWEEP
 *                                calibration: the instrument steps the source
 *                                frequency in one stream when the first is on
 *                                and the second is not (here a value starting
 *                                with 'n', 'N', 'f' or 'F' is off too)
 *   QARN_CAL_SWEEP_DWELL         calibration: tags per frequency step of that
 *                                one-stream sweep (a positive number, at most
 *                                65535)
 *   HOME                         calibration files live in
 *                                $HOME/.qarn.timing/calibrations
 *   TMPDIR                       FTDI claim files live in $TMPDIR/QARN_Timing
 *                                (default /tmp), a folder every user may write
 *                                and that is sticky
 * The verification programs also read QARN_TIMING_PORT: the instrument's
 * port when none is configured.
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

/* The library's version, "major.minor.patch" (for example "0.3.0"). A
 * static text. */
ZR_API const char* zr_software_version(void);

/* The firmware revision this library speaks to (for example "REV-001"). A
 * static text; nothing is read from the instrument. */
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
 * the same handle, or the handle is closed. Safe to call while the handle's
 * tag stream reader thread runs.
 * With a null handle: why this thread's most recent zr_open, zr_open_serial
 * or zr_open_first made no handle (for example "FTDI async control open
 * failed: FTDI device ... is already in use by another QARN Timing process",
 * or the serial port's "open PORT failed (errno ...)"); "" when that open
 * succeeded or had no text to give. After a zr_open_first whose scan found
 * nothing free it is the scan's zr_discover_left_out text, and for an empty
 * scan why it found nothing (the FTDI run-time library's load failure or
 * that no FTDI FIFO module is attached, then what the serial ports did).
 * Arguments
 * refused with ZR_INVALID_ARGUMENT leave it unchanged. The text is this
 * thread's own and stays valid until this thread's next open. */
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
 * missing. On failure *out is null and zr_last_error(NULL) on this thread
 * gives the reason. An FTDI open whose bridge takes no frame fails with
 * ZR_IO_ERROR ("USB command bridge recovery failed: ..."). */
ZR_API zr_status zr_open(zr_device** out, const char* port, int baud);

/* Frees the handle and everything it owns (a running tag stream reader is
 * stopped and joined first). Sends nothing to the instrument and does not
 * stop a stream running on it. A null handle is ignored. */
ZR_API void zr_close(zr_device* device);

/* ------------------------------------------------------------ stream files */
/* (stream capture files and tag files)
 *
 * A stream capture file (".qntime") keeps the raw bytes of one instrument
 * stream exactly as received: the magic "QNTIME1\n" (files starting with
 * "ZRSTRM1\n" are read too), the header text's length as an unsigned 32-bit
 * little-endian number, the header as one line of JSON, then the payload in
 * the header's stream format. A tag file is a stream capture file whose
 * payload is 8-byte raw64 "ps" records, one per tag.
 *
 * Every file handle keeps its own last-error text: a failing call stores its
 * message there, a successful call that says so clears it. Calls refused
 * with ZR_INVALID_ARGUMENT for a null or out-of-range argument leave it
 * unchanged. A failed open releases the half-made handle and leaves the out
 * handle null, so no text survives it. Accessors take a null handle and
 * return 0 or "". A handle is used by one thread at a time; handles are
 * independent, even on the same file. */

typedef struct zr_stream_file_writer zr_stream_file_writer;
typedef struct zr_stream_file_reader zr_stream_file_reader;
typedef struct zr_tag_file_writer zr_tag_file_writer;
typedef struct zr_tag_file_reader zr_tag_file_reader;

/* Header of a new stream capture file. */
typedef struct zr_stream_file_options {
  uint32_t format;         /* ZR_FORMAT_*: 0 raw64, 1 delta32, 2 packed delta; above 2 is refused */
  uint32_t mode;           /* ZR_MODE_*: 0 internal, 1 external; above 1 is refused */
  uint32_t transport;      /* 0 uart, 1 usb; above 1 (usb_async included) is refused */
  uint8_t channel_mask;    /* 0 becomes 15; any other value is ANDed with 15 */
  uint8_t tdl_index;       /* delay line of a calibration stream, copied */
  uint8_t delta_bits;      /* packed-delta payload width in bits; 0 becomes 16 */
  uint16_t quantum_ps;     /* packed-delta quantum in ps; 0 becomes 8 */
  const char* raw64_tag_format; /* "ps" or "raw_cf"; null or "" becomes "raw_cf"
                                   for mode internal, "ps" otherwise */
} zr_stream_file_options;

/* Header of an open stream capture file. */
typedef struct zr_stream_file_info {
  uint32_t format;
  uint32_t mode;
  uint32_t transport;
  uint8_t channel_mask;
  uint8_t tdl_index;
  uint8_t delta_bits;
  uint16_t quantum_ps;
  char raw64_tag_format[16];
  char created_utc[32]; /* "%Y-%m-%dT%H:%M:%S.uuuuuuZ", UTC */
  uint64_t payload_offset; /* file offset of the first payload byte: 12 + the header text's length */
} zr_stream_file_info;

/* Tags counted per input by zr_stream_file_reader_summarize_tags. */
typedef struct zr_stream_file_tag_summary {
  uint64_t counts[4];  /* tags of each input */
  uint64_t total;      /* tags over all inputs */
  int64_t first_ps[4]; /* time of each input's first tag counted, ps; 0 when none */
  int64_t last_ps[4];  /* time of each input's last tag counted, ps; 0 when none */
} zr_stream_file_tag_summary;

/* Creates (or truncates) the file at `path` and writes its header, made from
 * `options` (null: packed delta, width 16, quantum 8 ps, mask 15, external,
 * usb, "ps"). The creation time is the current UTC time. `*out` receives the
 * handle, to be released with zr_stream_file_writer_free.
 * Returns 0; -1 for a null `out` or `path` or an option value out of range;
 * -2 when the file cannot be created or its header written, or memory runs
 * out. On failure `*out` is null. */
ZR_API zr_status zr_stream_file_writer_open(zr_stream_file_writer** out, const char* path,
                                            const zr_stream_file_options* options);

/* Appends `size` payload bytes. `out_written` (optional) is set to 0 first,
 * then to `size` on success. Bytes pass through a 1 MiB buffer: a failure to
 * store them may only show at zr_stream_file_writer_close.
 * Returns 0 (a size of 0 with null bytes included); -1 for a null handle, or
 * null bytes with a size above 0; -6 "StreamFileWriter: not open" after
 * close or after a failed write; -2 "StreamFileWriter: payload write failed"
 * followed by the system's cause and the path (": No space left on device
 * (<path>)") when the bytes cannot be written (the writer then stays
 * failed). */
ZR_API zr_status zr_stream_file_writer_write(zr_stream_file_writer* writer, const void* bytes, uint64_t size,
                                             uint64_t* out_written);

/* Payload bytes written since open, header excluded; 0 for a null handle. */
ZR_API uint64_t zr_stream_file_writer_payload_bytes(const zr_stream_file_writer* writer);

/* Writes out the buffered bytes and closes the file; later writes are
 * refused. Returns 0, also when already closed; -1 for a null handle; -2
 * with a text when the file's data did not all reach it (the final flush
 * or the close failed, for example on a full device, or an earlier write had
 * failed): the file is then incomplete. The file is closed either way. */
ZR_API zr_status zr_stream_file_writer_close(zr_stream_file_writer* writer);

/* Closes the file if open (a failure is not reported: close first to learn
 * it) and releases the handle. Null is ignored. */
ZR_API void zr_stream_file_writer_free(zr_stream_file_writer* writer);

/* Last-error text; "" for a null handle. Valid until the next call on the
 * handle or its release. */
ZR_API const char* zr_stream_file_writer_last_error(const zr_stream_file_writer* writer);

/* Opens a stream capture file and reads its header. Returns 0; -1 for a null
 * `out` or `path`; -2 when the file cannot be opened ("StreamFileReader:
 * cannot open <path>"), ends inside the magic ("StreamFileReader: truncated
 * magic"), the length word ("stream file: truncated header length") or the
 * header text ("StreamFileReader: truncated JSON header"; a length larger
 * than the rest of the file is found before anything is allocated for it),
 * or memory runs out; -4 when the magic is neither accepted one. On failure
 * `*out` is null. Header values that cannot be read keep their defaults
 * (packed delta, external, usb, mask 15, width 16, quantum 8, "ps"). */
ZR_API zr_status zr_stream_file_reader_open(zr_stream_file_reader** out, const char* path);

/* Fills `info` (zero-filled first) from the header. Returns 0; -1 for a null
 * handle or record. The last error is not touched. */
ZR_API zr_status zr_stream_file_reader_info(const zr_stream_file_reader* reader, zr_stream_file_info* info);

/* The header's JSON text as read from the file; "" for a null handle. Valid
 * until the next call on the handle or its release. */
ZR_API const char* zr_stream_file_reader_header_json(const zr_stream_file_reader* reader);

/* Reads up to `size` raw payload bytes into `buffer`; `*out_read` is the
 * number read, 0 at the end of the payload. Raw reads and tag reads share
 * the file position. Returns 0; -1 for a null `out_read` or handle, or a null
 * buffer with a size above 0; -6 "StreamFileReader: not open"; -2
 * "StreamFileReader: payload read failed". */
ZR_API zr_status zr_stream_file_reader_read_payload(zr_stream_file_reader* reader, void* buffer, uint64_t size,
                                                    uint64_t* out_read);

/* Back to the first payload byte; decoding starts afresh. Returns 0; -1 for a
 * null handle; -6 "StreamFileReader: not open"; -2 "StreamFileReader: failed
 * to seek payload". */
ZR_API zr_status zr_stream_file_reader_rewind(zr_stream_file_reader* reader);

/* Decodes the next at most `capacity` tags of the payload into `tags`, in
 * stream order, reading the payload in chunks of `chunk_bytes` (0 means
 * 1,048,576). `*out_count` is the number stored; fewer than `capacity` only
 * at the end of the payload, where the call returns 0 tags and status 0.
 * Tags decoded beyond `capacity` wait in the handle for the next call.
 * Returns 0 (capacity 0 reads nothing); -1 for a null `out_count` or handle,
 * or a null array with a capacity above 0; -6 "StreamFileReader: not open";
 * -2 "StreamFileReader: payload read failed", or when memory runs out. */
ZR_API zr_status zr_stream_file_reader_read_tags(zr_stream_file_reader* reader, zr_tag* tags, uint64_t capacity,
                                                 uint64_t* out_count, uint64_t chunk_bytes);

/* Counts the tags from the reader's current position to the end of the
 * payload (rewind first for the whole file); afterwards the reader stands at
 * the end. `summary` is zero-filled first and holds zeros after a failure.
 * Returns 0; -1 for a null handle or record; -6, -2 as for
 * zr_stream_file_reader_read_tags. */
ZR_API zr_status zr_stream_file_reader_summarize_tags(zr_stream_file_reader* reader,
                                                      zr_stream_file_tag_summary* summary, uint64_t chunk_bytes);

/* Closes the file and releases the handle. Null is ignored. */
ZR_API void zr_stream_file_reader_free(zr_stream_file_reader* reader);

/* Last-error text; "" for a null handle. Valid until the next call on the
 * handle or its release. */
ZR_API const char* zr_stream_file_reader_last_error(const zr_stream_file_reader* reader);

/* Tag files. Each tag is stored as one raw64 "ps" record: input in bits
 * 62..61, the time reduced to 0 <= t < 14,315,125,997,568 ps (3333 x 2^32,
 * the instrument's time-stamp period P) in bits 43..0. The absolute period
 * is not stored, so reading back reconstructs times as follows:
 *   - a file's first tag comes back in the first period: its time modulo P;
 *     times of every part of a recording restart in that way, since each part
 *     is read on its own;
 *   - a later tag of the same input is placed forward of that input's previous
 *     tag when it lies less than P/2 (about 7.16 s) ahead on the period, else
 *     backward: exact while one input's consecutive tags are less than P/2
 *     apart and never go backwards by more than P/2;
 *   - an input's first tag is placed in the period nearest to the newest time
 *     read so far over all inputs: exact while it lies within P/2 of it.
 * Negative times come back as their value modulo P. */

/* Optional producer texts for a new tag file; a null pointer keeps the
 * default ("qarn_timing" for the application, "" for the others). */
typedef struct zr_tag_file_metadata {
  const char* application;
  const char* device_product;
  const char* device_serial;
  const char* device_port;
} zr_tag_file_metadata;

/* Producer texts of an open tag file, cut to the array size minus one. */
typedef struct zr_tag_file_info {
  char created_utc[40];
  char application[32];
  char device_product[32];
  char device_serial[32];
  char device_port[128];
} zr_tag_file_info;

/* Opens a tag file writer. Part 0 is written to `path` itself; part n >= 1 to
 * the path's stem, "_", n with at least four digits and the path's extension
 * (tags.bin -> tags_0001.bin; out/tags -> out/tags_0001). Same as
 * zr_tag_file_writer_open_ex with null metadata. */
ZR_API zr_status zr_tag_file_writer_open(zr_tag_file_writer** out, const char* path);

/* Opens a tag file writer and creates part 0, with the non-null texts of
 * `metadata` (null: all defaults) in the header of every part. Returns 0; -1
 * for a null `out` or `path`; -2 when the file cannot be created or its
 * header written, or memory runs out. On failure `*out` is null. */
ZR_API zr_status zr_tag_file_writer_open_ex(zr_tag_file_writer** out, const char* path,
                                            const zr_tag_file_metadata* metadata);

/* Appends `count` tags in array order, beginning a new part whenever the
 * current one would grow past the size limit (a part always receives at
 * least one tag). `out_written` (optional) is set to 0 first, then to the
 * tags written. Every tag is checked before anything is written.
 * Returns 0 (count 0 included); -1 for a null handle, a null array with a
 * count above 0, or "tag input is out of range" (an input above 3: nothing is
 * written); -6 "tag file writer is closed"; -2 when a part cannot be created
 * or written, or when a finished part's data did not all reach its file as
 * the writer moved on to the next part. Tags written before a failing batch
 * stay counted. */
ZR_API zr_status zr_tag_file_writer_write(zr_tag_file_writer* writer, const zr_tag* tags, uint64_t count,
                                          uint64_t* out_written);

/* Size limit per part in bytes, header included, from the next write on;
 * 0 means no limit; the default is 1,073,741,824. Returns 0; -1 for a null
 * handle, or 1 to 7 bytes ("max file size must be zero or at least one
 * tag"; the limit is unchanged). */
ZR_API zr_status zr_tag_file_writer_set_max_file_size(zr_tag_file_writer* writer, uint64_t bytes);

/* Number of the part being written, 0 for the first; 0 for a null handle. */
ZR_API uint64_t zr_tag_file_writer_file_index(const zr_tag_file_writer* writer);

/* Path of the part being written; "" for a null handle. Valid until the next
 * write on the handle or its release. */
ZR_API const char* zr_tag_file_writer_current_path(const zr_tag_file_writer* writer);

/* Tags written over all parts; 0 for a null handle. */
ZR_API uint64_t zr_tag_file_writer_tag_count(const zr_tag_file_writer* writer);

/* Writes out the current part and closes it; later writes are refused. The
 * index, path and count stay readable. Returns 0, also when already closed;
 * -1 for a null handle; -2 with a text when the part's data did not all reach
 * its file (for example on a full device). */
ZR_API zr_status zr_tag_file_writer_close(zr_tag_file_writer* writer);

/* Closes the current part if open (a failure is not reported: close first to
 * learn it) and releases the handle. Null is ignored. */
ZR_API void zr_tag_file_writer_free(zr_tag_file_writer* writer);

/* Last-error text; "" for a null handle. Valid until the next call on the
 * handle or its release. */
ZR_API const char* zr_tag_file_writer_last_error(const zr_tag_file_writer* writer);

/* Opens one tag file (any stream capture file is accepted and decoded with
 * the format its header names; further parts are never followed), standing
 * at its first tag. Returns 0; -1 for a null `out` or `path`; otherwise the
 * statuses of zr_stream_file_reader_open. On failure `*out` is null. */
ZR_API zr_status zr_tag_file_reader_open(zr_tag_file_reader** out, const char* path);

/* Fills `info` (zero-filled first) from the file's header. Returns 0; -1 for
 * a null handle or record. The last error is not touched. */
ZR_API zr_status zr_tag_file_reader_info(const zr_tag_file_reader* reader, zr_tag_file_info* info);

/* Reads the next at most `capacity` tags in file order; `*out_count` is the
 * number stored, fewer only at the end of the file (0 tags, status 0).
 * Returns 0; -1 for a null handle, array or `out_count`, or capacity 0; -2
 * when the file cannot be read. After a failure the array and `*out_count`
 * hold the tags already taken. */
ZR_API zr_status zr_tag_file_reader_read(zr_tag_file_reader* reader, zr_tag* tags, uint64_t capacity,
                                         uint64_t* out_count);

/* Stands before the tag with index `index` (0 is the first tag of the file),
 * skipping from the start of the file: the cost grows with the index. An
 * index past the last tag stands at the end. Returns 0; -1 for a null
 * handle; -6 "StreamFileReader: not open"; -2 "StreamFileReader: failed to
 * seek payload" or when the file cannot be read. */
ZR_API zr_status zr_tag_file_reader_seek_tag(zr_tag_file_reader* reader, uint64_t index);

/* Reads the tags with indices first <= i < end, at most `capacity` of them;
 * the reader then stands after the last tag taken. Returns 0 (end == first
 * reads nothing); -1 for a null handle, array or `out_count`, capacity 0, or
 * end < first; otherwise the statuses of zr_tag_file_reader_seek_tag. */
ZR_API zr_status zr_tag_file_reader_read_tag_range(zr_tag_file_reader* reader, uint64_t first, uint64_t end,
                                                   zr_tag* tags, uint64_t capacity, uint64_t* out_count);

/* Stands at the first tag, in file order, whose time is at or after
 * `time_ps`; times need not be sorted, so this is a scan from the start of
 * the file. No such tag: stands at the end (status 0). Returns 0; -1 for a
 * null handle; -6, -2 as for zr_tag_file_reader_seek_tag. */
ZR_API zr_status zr_tag_file_reader_seek_time(zr_tag_file_reader* reader, int64_t time_ps);

/* Seeks to `start_ps` and reads, in file order, at most `capacity` tags whose
 * times t satisfy start_ps <= t < end_ps, skipping earlier times. The first
 * tag at or after `end_ps` ends the range and is the first tag the next read
 * returns. Returns 0 (end_ps == start_ps reads nothing and does not move);
 * -1 for a null handle, array or `out_count`, capacity 0, or end_ps <
 * start_ps; otherwise the statuses of zr_tag_file_reader_seek_time. */
ZR_API zr_status zr_tag_file_reader_read_time_range(zr_tag_file_reader* reader, int64_t start_ps, int64_t end_ps,
                                                    zr_tag* tags, uint64_t capacity, uint64_t* out_count);

/* Back to the first tag. Returns 0; -1 for a null handle; -6, -2 as for
 * zr_tag_file_reader_seek_tag. */
ZR_API zr_status zr_tag_file_reader_rewind(zr_tag_file_reader* reader);

/* Closes the file and releases the handle. Null is ignored. */
ZR_API void zr_tag_file_reader_free(zr_tag_file_reader* reader);

/* Last-error text; "" for a null handle. Valid until the next call on the
 * handle or its release. */
ZR_API const char* zr_tag_file_reader_last_error(const zr_tag_file_reader* reader);

/* ---------------------------------------------------------------- analysis */
/* (coincidence analysis and the qarn_analysis_ functions)
 *
 * None of these needs a device or a handle; none keeps state or an error
 * text. They write only into caller-owned arrays and records and may run on
 * any thread at the same time. */

/* Per-input offsets and half windows of a software coincidence count. */
typedef struct zr_coincidence_window_config {
  int64_t offset_ps[4]; /* ps added to every time of input i before counting */
  int64_t window_ps[4]; /* half window of input i in ps; the absolute value is used */
  uint8_t channel_mask; /* inputs counted, bit i for input i; 0 means all four;
                           only the low four bits count */
} zr_coincidence_window_config;

/* Result of zr_analyze_coincidences. Group order: pairs 0-1, 0-2, 0-3, 1-2,
 * 1-3, 2-3; triples 0-1-2, 0-1-3, 0-2-3, 1-2-3; then the quadruple. */
typedef struct zr_coincidence_analysis {
  uint64_t singles[4];  /* tags counted per input (inputs in the mask only) */
  uint64_t total;       /* sum of singles */
  uint64_t pairs[6];
  uint64_t triples[4];
  uint64_t quadruple;
  uint8_t channel_mask; /* the mask applied: 15 when 0 was given, else mask & 15 */
  int64_t offset_ps[4]; /* copy of the configuration's offsets */
  int64_t window_ps[4]; /* copy of the configuration's windows, sign included */
} zr_coincidence_analysis;

/* Counts singles and coincidences of `count` tags under per-input offsets and
 * half windows. One choice of a time from each member input counts once when
 * the closed intervals [t + offset - |window|, t + offset + |window|] of all
 * members share a point; there is no de-duplication, so one time can take
 * part in many coincidences and a pair count can exceed both singles (for a
 * pair: |t0 - t1| <= |w0| + |w1| after offsets). Tags of inputs above 3 or
 * outside the mask are ignored; `tags` may be in any order. A null `config`
 * means offsets 0, windows 0 (identical times only) and all four inputs.
 * Returns ZR_OK; ZR_INVALID_ARGUMENT for a null `out`, or a null `tags` with
 * `count` above 0; ZR_IO_ERROR when memory runs out. On failure `out` is not
 * written. No error text is kept. */
ZR_API zr_status zr_analyze_coincidences(const zr_tag* tags, size_t count,
                                         const zr_coincidence_window_config* config,
                                         zr_coincidence_analysis* out);

/* The qarn_analysis_ family returns 0 on success, -1 (ZR_INVALID_ARGUMENT)
 * when an argument is refused, and -2 (ZR_IO_ERROR) when memory for a working
 * copy runs out. A refused or failed call writes nothing unless its comment
 * says so. Times are signed 64-bit ps; output arrays are owned and sized by
 * the caller. */

/* Gaussian fit of a histogram peak; see qarn_analysis_fit_gaussian_peak. */
typedef struct qarn_analysis_peak_fit {
  int32_t valid;      /* 1 when a positive width was found, else 0 */
  uint64_t bins_used; /* bins inside the fit window */
  double mean_ps;     /* weighted mean of the bin centres */
  double sigma_ps;    /* weighted standard deviation; 0 when not positive */
  double fwhm_ps;     /* 2.3548200450309493 x sigma_ps; 0 when not valid */
  double amplitude;   /* highest count minus baseline */
  double baseline;    /* smallest count inside the fit window */
  double area;        /* sum of the weights times the mean positive centre spacing */
} qarn_analysis_peak_fit;

/* One bin of a frequency trace; see qarn_analysis_frequency_trace. */
typedef struct qarn_analysis_frequency_point {
  double time_s;       /* end of the bin, seconds after the first time */
  double frequency_hz; /* (count - 1) x 1e12 / (last_ps - first_ps) when count >= 2
                          and first_ps < last_ps, else 0 */
  uint64_t count;      /* times in the bin */
  int64_t first_ps;    /* first time in the bin; 0 for an empty bin */
  int64_t last_ps;     /* last time in the bin; 0 for an empty bin */
} qarn_analysis_frequency_point;

/* Sliding-window coincidence counts; see qarn_analysis_count_coincidences.
 * Group order as zr_coincidence_analysis. */
typedef struct qarn_analysis_coincidence_counts {
  uint64_t singles[4];
  uint64_t total;
  uint64_t pairs[6];
  uint64_t triples[4];
  uint64_t quadruple;
  int64_t window_ps; /* the window argument */
} qarn_analysis_coincidence_counts;

/* Most points qarn_analysis_frequency_trace reports: 2^26 (about 2.7 GB of
 * points). */
#define QARN_ANALYSIS_MAX_FREQUENCY_POINTS 67108864u

/* The library's version, the same text as zr_software_version. A static
 * text. */
ZR_API const char* qarn_analysis_version(void);

/* Histogram of tag times per input. `out` holds channels x bins entries,
 * bin-major: entry (bin k, input c) is out[k x channels + c]; it is zeroed,
 * then a tag of input c (0 <= c < channels) at time t with t >= start_ps
 * counts in bin k = (t - start_ps) / bin_ps when k < bins. Other tags are
 * skipped. Refused (-1): `tags` null with `count` above 0; `channels` below
 * 1; `bin_ps` below 1; `bins` 0; `out` null; channels x bins beyond 64 bits. */
ZR_API int32_t qarn_analysis_count_bins(const zr_tag* tags, size_t count, int32_t channels,
                                        int64_t start_ps, int64_t bin_ps, uint64_t bins,
                                        uint64_t* out);

/* Number of lag bins for a cross-correlation over -range_ps..+range_ps:
 * 2 x ceil(range_ps / bin_ps) + 1 (a range of 0 gives 1). Refused (-1):
 * `range_ps` negative; `bin_ps` below 1; `out_bins` null; the outer edge of
 * the outermost bin, (ceil(range_ps / bin_ps) + 1) x bin_ps, beyond INT64_MAX. */
ZR_API int32_t qarn_analysis_xcorr_bin_count(int64_t range_ps, int64_t bin_ps, uint64_t* out_bins);

/* Histogram of the lags y - x - offset_ps over every x of `a` and y of `b`
 * (either in any order). With h = ceil(range_ps / bin_ps), bin i (0..2h)
 * holds the lags in the half-open interval
 * [(i - h) x bin_ps - bin_ps/2, (i - h) x bin_ps + bin_ps/2), bin_ps/2 being
 * exact (a half for odd widths): every bin holds the same number of integer
 * lags, the zero-lag bin included, and the outermost bins are counted over
 * their whole width. So with 10 ps bins a lag of -5 ps counts at centre 0,
 * +5 ps at centre 10. `counts` (bins entries) is zeroed and filled;
 * `centres_ps`, when not null, receives (i - h) x bin_ps. Refused (-1): `a`
 * or `b` null with its count above 0; `bin_ps` below 1 or `range_ps`
 * negative; `counts` null; `bins` other than qarn_analysis_xcorr_bin_count
 * gives (a refused bin count included). */
ZR_API int32_t qarn_analysis_cross_correlation(const int64_t* a, size_t a_count, const int64_t* b,
                                               size_t b_count, int64_t range_ps, int64_t bin_ps,
                                               int64_t offset_ps, uint64_t* counts,
                                               int64_t* centres_ps, uint64_t bins);

/* Weighted-moment Gaussian fit of the highest peak of a histogram with bin
 * centres `centres_ps` and `counts` (bins entries each). The peak is the
 * first bin with the highest count; the fit window holds the bins whose
 * centre lies within half_window_ps of the peak's centre (all bins for 0).
 * Weights are count - baseline (baseline: smallest count in the window), or
 * the count itself when that is not positive; empty bins are left out. `out`
 * is zero-filled and stays so for no bins, an all-zero histogram or no
 * positive weight. Refused (-1): `out` null; half_window_ps negative; with
 * bins above 0, `centres_ps` or `counts` null. */
ZR_API int32_t qarn_analysis_fit_gaussian_peak(const int64_t* centres_ps, const uint64_t* counts,
                                               uint64_t bins, int64_t half_window_ps,
                                               qarn_analysis_peak_fit* out);

/* g2 normalisation of a lag histogram: out[i] = counts[i] / N with the
 * expected chance coincidences per bin N = rate1_hz x rate2_hz x duration_s x
 * bin_ps x 1e-12 (multiplied in this order as doubles). The three doubles
 * follow the bin width, before the output. Rates are events per second,
 * duration in seconds. Refused (-1): `counts` null with bins above 0; `out`
 * null; a rate or the duration not above 0 or not finite; `bin_ps` below 1;
 * N not above 0 or not finite. */
ZR_API int32_t qarn_analysis_normalize_g2(const uint64_t* counts, uint64_t bins, int64_t bin_ps,
                                          double rate1_hz, double rate2_hz, double duration_s,
                                          double* out);

/* Event rate over time: the sorted times are cut into bins of bin_ps from the
 * first time t0 (bin k: t0 + k x bin_ps <= t < t0 + (k + 1) x bin_ps), and
 * every bin before the bin of the last time gives one point, empty bins
 * included; the bin of the last time is not reported, so a single time gives
 * no point. The number of points is (last - t0) / bin_ps and is written to
 * *out_points first. Then: with `out` null or `capacity` 0, returns 0 (a size
 * query); with capacity at least the number of points, fills out[0..points)
 * and returns 0; with a smaller non-zero capacity, copies nothing and returns
 * -1. Refused (-1) without writing anything: `times_ps` null with `count`
 * above 0; `bin_ps` below 1; `out_points` null. Refused (-1) with only
 * *out_points written: more than QARN_ANALYSIS_MAX_FREQUENCY_POINTS points
 * (choose a wider bin). */
ZR_API int32_t qarn_analysis_frequency_trace(const int64_t* times_ps, size_t count, int64_t bin_ps,
                                             qarn_analysis_frequency_point* out, uint64_t capacity,
                                             uint64_t* out_points);

/* Sliding-window coincidence counts. Tags of inputs 0..3 in the mask (0
 * means all four; bits above 3 are ignored, so 0x10 counts nothing) are
 * taken at time + offsets_ps[input] (offsets 0 when `offsets_ps` is null) and
 * walked in time order, ties in input order. When a tag of input c arrives
 * at t, another input j is present when it had a tag in [t - window_ps, t];
 * then, once per arriving tag however many tags a present input holds:
 *   - every pair of c with a present input grows by 1;
 *   - every triple of c with two present inputs grows by 1;
 *   - the quadruple grows by 1 when the three other inputs are all present.
 * Every group is thus counted when its latest member arrives. Refused (-1):
 * `tags` null with `count` above 0; `window_ps` negative; `out` null. */
ZR_API int32_t qarn_analysis_count_coincidences(const zr_tag* tags, size_t count, int64_t window_ps,
                                                const int64_t* offsets_ps, uint8_t channel_mask,
                                                qarn_analysis_coincidence_counts* out);

/* ---------------------------------- input configuration and measurements */
/* (clock, dead times, coincidence settings, thresholds and the test signal
 * in physical units; count and coincidence measurements)
 *
 * Product-level functions: a failure stores the function's own message as
 * the handle's product-level text ("could not ..."; zr_last_error shows it,
 * while the link-level text keeps the device's detail), a success clears
 * it. ZR_INVALID_ARGUMENT for a null handle, a null required pointer or an
 * argument out of range is returned before anything is sent and leaves
 * both texts unchanged. Otherwise a function returns ZR_OK or the status of
 * the first device operation that failed: ZR_IO_ERROR, ZR_TIMEOUT,
 * ZR_PROTOCOL_ERROR, ZR_UNSUPPORTED, or ZR_INVALID_STATE ("port not open",
 * a stream or measurement that the instrument is running, or the handle's
 * tag stream reader thread, whose reason then follows the message).
 * Output arguments are written only on success; optional ones may be null.
 *
 * The instrument counts in cycles of its 300 MHz clock (3333.33 ps). Times
 * in ps are converted with ps x 3 / 10000 cycles and reported back as
 * cycles x 10000 / 3 ps rounded to the nearest picosecond. */

/* Reference clock state in the form of the clock settings: the fields of
 * zr_ref_clock_status (without pps_present), and five bits of its raw word
 * (bit 0 least significant). */
typedef struct zr_clock_status {
  uint32_t requested;        /* source asked for: 0 automatic, 1 internal, 2 external */
  uint32_t active;           /* source in use */
  uint32_t signal;           /* clock output: 0 10 MHz, 1 1 PPS */
  uint32_t external_present; /* 0 or 1 */
  uint32_t external_locked;
  uint32_t fallback;
  uint32_t missing_warning;
  uint32_t raw;              /* the instrument's status word */
  uint32_t status_bit11;     /* 1 when `active` is non-zero, else bit 11 of `raw` */
  uint32_t status_bit12;     /* 1 when `active` is non-zero, else bit 12 of `raw` */
  uint32_t status_bit13;     /* 1 when `active` is non-zero, else bit 13 of `raw` */
  uint32_t status_bit19;     /* bit 19 of `raw` */
  uint32_t status_bit22;     /* bit 22 of `raw` */
} zr_clock_status;

/* Selects the reference clock source (0 automatic, 1 internal, 2 external)
 * and the clock output signal (0 10 MHz, 1 1 PPS). With `out` given, waits
 * 50 ms for the clock to settle, reads its state again and fills `out` (with
 * the state the switch reported when that read fails). ZR_INVALID_ARGUMENT
 * for a source above 2 or a signal above 1. An instrument image without
 * clock control answers ZR_TIMEOUT (or ZR_PROTOCOL_ERROR, ZR_UNSUPPORTED).
 * Message: "could not configure CLKIN and CLKOUT". */
ZR_API zr_status zr_set_clock(zr_device* device, uint32_t source, uint32_t signal, zr_clock_status* out);

/* Reads the reference clock state into `out` (required).
 * Message: "could not read CLKIN and CLKOUT status". */
ZR_API zr_status zr_get_clock_status(zr_device* device, zr_clock_status* out);

/* Dead time of the inputs in ps: after an event an input ignores further
 * edges for this long. 0 turns the input's dead-time filter off; any other
 * time is rounded up to whole cycles, at least 1 (3333 ps gives 1 cycle,
 * 3334 ps 2). ZR_INVALID_ARGUMENT for a negative time or one of more than
 * 4,294,967,295 cycles (14,316,557,650,000 ps). `applied_ps` receives the
 * dead time the instrument applied, in ps. ZR_INVALID_STATE while a stream
 * or measurement runs. Message: "could not set input dead time". */
ZR_API zr_status zr_set_input_dead_time(zr_device* device, int64_t dead_time_ps, int64_t* applied_ps);

/* As zr_set_input_dead_time, for one input 0..3 (ZR_INVALID_ARGUMENT
 * above). */
ZR_API zr_status zr_set_input_dead_time_for_input(zr_device* device, uint32_t input, int64_t dead_time_ps,
                                                  int64_t* applied_ps);

/* Dead times of inputs 0..3 (`dead_time_ps` holds four, required; all four
 * are checked before anything is sent), set one input after the other and
 * stopping at the first failure. `applied_ps` (four, optional) is written
 * only when all four succeeded. Message: "could not set input dead times". */
ZR_API zr_status zr_set_input_dead_times(zr_device* device, const int64_t dead_time_ps[4], int64_t applied_ps[4]);

/* Delay added to input 0..3 before coincidences are looked for, in ps
 * (-2,147,483,648 to 2,147,483,647; the instrument applies it in whole
 * cycles, software measurements as given). The handle keeps the offset for
 * software coincidence measurements even when the instrument refuses it.
 * ZR_INVALID_STATE while a measurement stream runs.
 * Message: "could not set coincidence offset". */
ZR_API zr_status zr_set_coincidence_offset(zr_device* device, uint32_t input, int64_t offset_ps);

/* Coincidence window of input 0..3 on the instrument, in ps above 0 and up
 * to 14,316,557,650,000, rounded to the nearest cycle (halves up), at least
 * 1 cycle. `applied_ps` receives the applied window in ps. Software
 * measurements take their window from the measurement start instead.
 * ZR_INVALID_STATE while a measurement stream or the handle's tag stream
 * runs. Message: "could not set coincidence window". */
ZR_API zr_status zr_set_coincidence_window_for_input(zr_device* device, uint32_t input, int64_t window_ps,
                                                     int64_t* applied_ps);

/* Inputs taking part in coincidences: bit i for input i. Software
 * measurements use the low four bits (0 meaning all four inputs) and keep
 * them even when the instrument refuses the mask, which takes 2 to 4 inputs
 * (ZR_INVALID_ARGUMENT from the instrument's check otherwise).
 * Message: "could not set coincidence group". */
ZR_API zr_status zr_set_coincidence_group(zr_device* device, uint8_t mask);

/* Discriminator thresholds of inputs 0..3 in volts (`volts` holds four,
 * required), each finite and within 0.0..4.0 V (all four are checked before
 * anything is sent). They are sent as 16-bit DAC codes (0 V 0x8000, 2 V
 * 0x0000, 4 V 0x7FFF); `applied_v` (four, optional) receives the quantised
 * thresholds, which the handle also keeps. ZR_INVALID_STATE while a stream
 * runs. Message: "could not set input thresholds". */
ZR_API zr_status zr_set_input_thresholds(zr_device* device, const double volts[4], double applied_v[4]);

/* Threshold of one input 0..3 in volts (0.0..4.0), as
 * zr_set_input_thresholds; only that input's DAC is written. `applied_v`
 * receives the quantised threshold. Message: "could not set input
 * threshold". */
ZR_API zr_status zr_set_input_threshold(zr_device* device, uint32_t input, double* applied_v, double volts);

/* Test signal: the internal calibration source, 712.5 MHz / 23 divided by a
 * 32-bit divider, on every input. `enable` non-zero sets the frequency
 * nearest to `hz` (finite and above 0, else ZR_INVALID_ARGUMENT) and
 * switches the source on; `applied_hz` receives the frequency produced,
 * 30978260.86956522 / divider. `enable` 0 switches it off (`hz` is not
 * read) and writes 0.0 to `applied_hz`. Messages: "could not configure test
 * signal" (frequency), "could not enable test signal", "could not disable
 * test signal". */
ZR_API zr_status zr_set_test_signal(zr_device* device, int32_t enable, double* applied_hz, double hz);

/* One count gate: events per input over the gate period. */
typedef struct zr_count_result {
  uint32_t counts[4]; /* events of inputs 0..3 */
  uint32_t total;     /* sum of the four, modulo 2^32 */
  double period_s;    /* gate length in seconds */
} zr_count_result;

/* One coincidence gate. Group order: pairs 0-1, 0-2, 0-3, 1-2, 1-3, 2-3;
 * triples 0-1-2, 0-1-3, 0-2-3, 1-2-3; then the quadruple. */
typedef struct zr_coincidence_result {
  uint32_t singles[4];    /* events of inputs 0..3 */
  uint32_t singles_total; /* sum of the four singles */
  uint32_t groups[11];    /* coincidences per group, in the order above */
  double period_s;        /* gate length in seconds */
  int64_t window_ps;      /* coincidence window in ps */
} zr_coincidence_result;

/* Count and coincidence measurements. The instrument counts itself when it
 * can; when its measurement stream cannot be started or does not deliver,
 * the measurement switches to software: the handle's tag stream (USB only)
 * is started on the inputs and the gates are counted on the host, in the
 * same records. A software gate starts at its first tag and lasts the
 * period in tag time; with no tags at all a read returns an empty gate
 * after one period. The first gates after the tag stream started can come
 * back short, or empty, while the stream's first tags are on their way and
 * each input's times are picked up. Only one kind of software measurement runs at a time:
 * switching to the other kind while one runs is refused with
 * ZR_INVALID_STATE and a message that says so ("software count
 * measurements are running on this handle; stop them with
 * zr_stop_measurements first", or the same of "software coincidence
 * measurements"), and leaves the running one
 * untouched. While a software measurement runs, the handle's tag stream is
 * its own (see the tag stream section); stop it with zr_stop_measurements.
 *
 * `duration_s` is the gate period: finite, at least half a cycle, at most
 * 4,294,967,295 cycles (14.316 s), else ZR_INVALID_ARGUMENT. It is set on
 * the instrument in whole cycles. `window_ps` is the coincidence window,
 * above 0 and up to 14,316,557,650,000 ps, set in whole cycles (at least
 * 1). */

/* Starts a continuous count measurement, one gate per period; read the
 * gates with zr_read_count_measurement. Leaves a software count measurement
 * that runs, and refuses (ZR_INVALID_STATE) while software coincidence
 * measurements run. Messages: "could not set measurement duration", "could
 * not start count measurements" (with the instrument's status when neither
 * the instrument nor the software measurement could start). */
ZR_API zr_status zr_start_count_measurements(zr_device* device, double duration_s);

/* The next count gate into `out` (required; zero-filled first). `timeout_s`
 * (finite and above 0; otherwise the period plus 1.5 s) bounds the wait.
 * When the instrument's count stream times out, the measurement continues
 * in software and this read returns the software gate's status.
 * ZR_TIMEOUT when no gate could be read in time; ZR_INVALID_STATE when no
 * count measurement runs, or when the switch to software is refused.
 * Message: "could not read count measurement". */
ZR_API zr_status zr_read_count_measurement(zr_device* device, zr_count_result* out, double timeout_s);

/* One count gate of `duration_s` into `out` (required; zero-filled first),
 * waiting at most the duration plus 1.5 s for the instrument. When the
 * instrument's run times out, one software gate is counted instead.
 * Ends any software count measurement that runs; refused
 * (ZR_INVALID_STATE) while software coincidence measurements run. Messages:
 * "could not set measurement duration", "count measurement failed". */
ZR_API zr_status zr_measure_counts(zr_device* device, zr_count_result* out, double duration_s);

/* Starts a continuous coincidence measurement with the inputs of
 * zr_set_coincidence_group; read the gates with
 * zr_read_coincidence_measurement. Leaves a software coincidence
 * measurement that runs, and refuses (ZR_INVALID_STATE) while a software
 * count measurement runs. Messages: "could not set measurement duration",
 * "could not set coincidence window", "could not start coincidence
 * measurements". */
ZR_API zr_status zr_start_coincidence_measurements(zr_device* device, int64_t window_ps, double duration_s);

/* The next coincidence gate into `out` (required; zero-filled first), as
 * zr_read_count_measurement; any failure of the instrument's read switches
 * to software. Message: "could not read coincidence measurement". */
ZR_API zr_status zr_read_coincidence_measurement(zr_device* device, zr_coincidence_result* out,
                                                 double timeout_s);

/* One coincidence gate of `duration_s` with `window_ps` into `out`
 * (required; zero-filled first), as zr_measure_counts; any failure of the
 * instrument's run falls back to one software gate. Messages: "could not
 * set measurement duration", "could not set coincidence window",
 * "coincidence measurement failed". */
ZR_API zr_status zr_measure_coincidences(zr_device* device, int64_t window_ps, zr_coincidence_result* out,
                                         double duration_s);

/* Stops what runs: a software coincidence measurement (with its tag
 * stream), else a software count measurement, else the instrument's
 * measurement stream. Message: "could not stop measurements". */
ZR_API zr_status zr_stop_measurements(zr_device* device);

/* -------------------------------------------------------------- calibration */
/* (fine calibration of the delay lines, and the calibration files)
 *
 * Each input has tapped delay lines that place an event inside the 3333 ps
 * clock cycle as a fine code; the codes are not equally wide. A calibration
 * measures their code density on the instrument's internal calibration
 * source and builds per input and delay line a table from code to
 * picoseconds. The instrument holds the first 512 entries of each table,
 * clamped to 0..3332 ps.
 *
 * Calibration files: one per instrument serial,
 * "$HOME/.qarn.timing/calibrations/qarn_cal_<serial>.cal" (HOME unset or
 * empty: "."; in the serial, bytes other than ASCII letters, digits and '-'
 * become '_'; an empty serial is "unknown"). A handle opened through an FTDI
 * selector identifies the instrument by the module's USB serial, a serial
 * handle by the instrument's own serial, so one instrument has one file per
 * kind of link. Files are always written under a temporary name, flushed
 * and renamed over the target, so a file is either the old one or the new
 * one, never a part of either.
 *
 * Uploading a calibration: the reference clock state is read, the
 * instrument is switched to its internal reference with a 10 MHz output,
 * each table goes out with its delay-line offset, then the active delay
 * lines of every input (the calibrated ones), and finally the reference
 * clock source that was requested before is set again with the signal that
 * was reported, on success and on failure alike (nothing needs sending when
 * that was the internal reference with 10 MHz). An instrument that does
 * not answer the clock commands (ZR_TIMEOUT, ZR_PROTOCOL_ERROR,
 * ZR_UNSUPPORTED) is uploaded without clock handling; ZR_INVALID_STATE while
 * a stream runs ends the upload before anything is sent. A failure half way
 * leaves what was sent so far in the instrument; a failed restore of the
 * clock after a complete upload is reported with its status.
 *
 * While the library's tag stream runs on a handle, the functions below that
 * talk to the instrument are refused with ZR_INVALID_STATE (see "tag stream
 * and capture"). */

/* Options of zr_calibrate_ex. */
typedef struct zr_calibration_options {
  double duration_s; /* capture time per frequency step in seconds; default
                        0.1; not above 0 or NaN: 0.1; infinite is refused */
  double rate_hz;    /* calibration source frequency in Hz, the base of the
                        frequency sweep; default 100000.0; not above 0 or NaN:
                        100000.0; infinite is refused */
  uint32_t steps;    /* frequency steps per delay line; default 72; 0: 72 */
} zr_calibration_options;

/* Writes the defaults (0.1 s, 100000.0 Hz, 72 steps) into `options` and
 * returns it; a null pointer is returned unchanged. */
ZR_API zr_calibration_options* zr_default_calibration_options(zr_calibration_options* options);

/* zr_calibrate_ex with the defaults. */
ZR_API zr_status zr_calibrate(zr_device* device);

/* Calibrates delay lines 0, 1 and 2 of all four inputs (null `options`: the
 * defaults), measures the offsets of delay lines 1 and 2 against delay line
 * 0, saves the result as the instrument's calibration file and uploads it.
 * Each delay line takes ceil(duration_s x rate_hz) calibration tags per
 * step, `steps` times, each step at its own source frequency around
 * `rate_hz` (or, with the environment switch QARN_CAL_FPGA_SWEEP set and
 * QARN_CAL_HOST_SWEEP not, in one stream in which the instrument steps the
 * frequency itself). The calibration stream runs over the USB FIFO. Blocks
 * for the whole run (seconds with the defaults) and reports no progress.
 * Every input must deliver at least 1000 tags in at least 32 distinct codes
 * on every delay line; a dead or stuck input fails the run. The previous
 * calibration file is replaced only after the new one was written, loaded
 * back and uploaded; a failed run leaves it untouched. Afterwards the
 * handle's stream selection is USB, raw64, all inputs.
 * Product-level: a failure stores its text, a success clears it.
 * Returns ZR_OK; ZR_INVALID_ARGUMENT for a null handle (no text), with
 * "invalid calibration options" for an infinite duration or rate, with
 * "invalid calibration duration/rate" when the tags per step are not
 * finite or the tags per delay line are not finite or above 16,777,216;
 * the failing identify's status with "identify: <status text> (<link
 * text>)"; a failing capture's status with its step and the link text
 * ("set_calibration_freq: ...", "start_calibration_stream: ...",
 * "read_stream_bytes: ...", ZR_TIMEOUT "stream_calibration_tags: raw64 tag
 * timeout" when no calibration tag came for 2 s, ...); ZR_IO_ERROR "calibration
 * did not receive enough valid samples: input I on delay line D ..." for
 * an input short of tags or codes; ZR_IO_ERROR "save_calibration_file:
 * cannot open <path>" or "save_calibration_file: write failed"; the
 * upload's status with "could not upload calibration"; ZR_IO_ERROR "could
 * not save calibration" when the new file cannot replace the old one (it
 * then stays beside it as "<path>.pending", already uploaded); ZR_IO_ERROR
 * "calibration failed" when memory runs out. */
ZR_API zr_status zr_calibrate_ex(zr_device* device, const zr_calibration_options* options);

/* Writes the calibration file path of `serial` (see above) with its NUL
 * into `out` (`out_size` bytes). Nothing is created on disk. Returns ZR_OK;
 * ZR_INVALID_ARGUMENT for a null `serial` or `out`, an `out_size` of 0 or a
 * path that does not fit (then `out` is not written); ZR_IO_ERROR when
 * memory runs out. */
ZR_API zr_status zr_calibration_path_for_serial(const char* serial, char* out, size_t out_size);

/* The same as zr_calibration_path_for_serial: the first argument is a
 * serial text, not a handle. */
ZR_API zr_status zr_get_calibration_path(const char* serial, char* out, size_t out_size);

/* 1 when the calibration file of `serial` is a regular file that loads as a
 * valid calibration, else 0 (also for a null serial, a folder or a damaged
 * file). */
ZR_API int zr_calibration_file_exists(const char* serial);

/* 1 when a calibration was uploaded to the instrument through this handle
 * by the library (a calibration run, the tag stream or a capture); else
 * identifies the instrument and answers whether its calibration file is a
 * regular file that loads. 0 for a null handle, a failed identify or no
 * usable file; while the tag stream runs, 0 unless a calibration was
 * uploaded (the instrument is not asked). */
ZR_API int zr_is_calibrated(zr_device* device);

/* Loads the calibration file at `path` and, when `upload` is non-zero,
 * uploads it (see above). Sets no text; the link-level text tells what
 * failed. Returns ZR_OK; ZR_INVALID_ARGUMENT for a null handle or path;
 * ZR_NOT_FOUND when the file is missing or not a valid calibration (a
 * magic other than "QCAL", a version other than 1, a serial above 256
 * bytes, no entries or more than 8, a delay line above 4 or one listed
 * twice, a table empty or above 1,048,576 values, any field cut short);
 * ZR_IO_ERROR when memory runs out; else the failing upload step's status
 * (ZR_INVALID_STATE while a stream runs or the tag stream runs). */
ZR_API zr_status zr_load_calibration_file(zr_device* device, const char* path, int upload);

/* zr_load_calibration_file on the calibration file of `serial`.
 * ZR_INVALID_ARGUMENT for a null handle or serial. */
ZR_API zr_status zr_load_calibration_for_serial(zr_device* device, const char* serial, int upload);

/* Identifies the instrument (250 ms per reply) and loads its calibration
 * file with zr_load_calibration_for_serial. Returns what that returns, or
 * the failing identify's status; ZR_INVALID_ARGUMENT for a null handle. */
ZR_API zr_status zr_load_calibration(zr_device* device, int upload);

/* zr_load_calibration with upload. Product-level: a failure stores "could
 * not upload saved calibration" (ZR_NOT_FOUND: no valid file for the
 * instrument), a success clears the text. ZR_INVALID_ARGUMENT for a null
 * handle (no text). */
ZR_API zr_status zr_upload_saved_calibration(zr_device* device);

/* zr_load_calibration_file of `path` with upload. Product-level: a failure
 * stores "could not upload calibration", a success clears the text.
 * ZR_INVALID_ARGUMENT for a null handle or path (no text). */
ZR_API zr_status zr_upload_calibration_file(zr_device* device, const char* path);

/* ------------------------------------------------------------------ devices */
/* (open, identity, control, streams, measurements, calibration) */

/* Identity of an instrument: the texts it answers to the manufacturer, class
 * and serial queries (8 characters at most each, trailing NULs and blanks
 * cut), and the identity text "%s-%s-%s" made from the three. A handle opened
 * through an FTDI selector reports the host's identity instead: "QARN",
 * "TDC", the module's USB serial (at most 15 characters) and
 * "QARN-TDC-<serial>". Every field is NUL-terminated; `id` is cut to 47
 * characters. The caller owns the record and zero-fills it before use. */
typedef struct zr_identity {
  char mfg[16];
  char device_class[16];
  char serial[16];
  char id[48];
} zr_identity;

/* Reference clock source of the instrument's 300 MHz clock. */
typedef uint32_t zr_ref_clock_source;
#define ZR_REF_AUTO 0u /* the instrument chooses */
#define ZR_REF_INTERNAL 1u
#define ZR_REF_EXTERNAL 2u

/* Signal the instrument drives on its clock output. */
typedef uint32_t zr_ref_signal;
#define ZR_REF_SIGNAL_10MHZ 0u
#define ZR_REF_SIGNAL_1PPS 1u

/* Reference clock state as the instrument reports it. Flags are 0 or 1. An
 * instrument image without clock control does not answer the clock
 * commands: their functions then return ZR_TIMEOUT (or ZR_PROTOCOL_ERROR,
 * ZR_UNSUPPORTED), which callers may treat as "no clock control". */
typedef struct zr_ref_clock_status {
  zr_ref_clock_source requested; /* source asked for */
  zr_ref_clock_source active;    /* source in use */
  zr_ref_signal signal;          /* clock output signal */
  uint32_t external_present;     /* an external reference is connected */
  uint32_t external_locked;      /* the clock is locked to it */
  uint32_t pps_present;          /* a 1 PPS input is present */
  uint32_t fallback;             /* external was asked for, internal is in use */
  uint32_t missing_warning;      /* the requested reference is missing */
  uint32_t raw;                  /* the instrument's own status word */
} zr_ref_clock_status;

/* One count measurement of the instrument: events per input over one
 * measurement period. Times are 300 MHz clock cycles (3333 ps each). */
typedef struct zr_counts {
  uint32_t counts[4];     /* events of inputs 0..3 */
  uint32_t total;         /* sum of the four, modulo 2^32 */
  uint32_t period_cycles; /* period the counts cover, cycles */
} zr_counts;

/* One hardware coincidence measurement. Group order: pairs 0-1, 0-2, 0-3,
 * 1-2, 1-3, 2-3; triples 0-1-2, 0-1-3, 0-2-3, 1-2-3; then the quadruple. */
typedef struct zr_coincidence_counts {
  uint32_t singles[4];    /* events of inputs 0..3 */
  uint32_t singles_total; /* sum of the four singles, modulo 2^32 */
  uint32_t groups[11];    /* coincidences per group, in the order above */
  uint32_t period_cycles; /* measurement period, cycles */
  uint32_t window_cycles; /* coincidence window the instrument applied, cycles */
} zr_coincidence_counts;

/* Stream transport selection: ZR_TRANSPORT_UART or ZR_TRANSPORT_USB
 * (ZR_TRANSPORT_USB_ASYNC is refused with ZR_UNSUPPORTED). */
typedef uint32_t zr_stream_transport;

/* One raw64 tag as zr_read_raw64_tag delivers it. */
typedef struct zr_raw64_tag {
  uint8_t channel; /* input 0..3: bits 62..61 of the word */
  uint32_t coarse; /* calibration (internal-source) stream: bits 44..13, the
                      count of 300 MHz cycles (3333 ps); 0 for an inputs stream */
  uint16_t fine;   /* calibration stream: bits 12..0, the delay-line code; 0
                      for an inputs stream */
  uint64_t raw;    /* the whole word: the 8 stream bytes, most significant first.
                      An inputs stream carries the time in ps modulo
                      3333 x 2^32 in bits 43..0 */
} zr_raw64_tag;

/* Device information of a discovered entry or an open handle. */
typedef struct zr_device_info {
  char port[64];    /* port text, at most 63 characters */
  char product[32]; /* manufacturer, a blank and device class (no blank when
                       either is empty), at most 31 characters */
  char serial[16];  /* serial text, at most 15 characters */
} zr_device_info;

/* Opaque result of a device scan, made by zr_discover and freed by
 * zr_discover_free. */
typedef struct zr_discovery zr_discovery;

/* Device control. Each of these checks its pointers and calls one operation
 * of the handle; it returns that operation's status unchanged and leaves its
 * message as the handle's link-level text (zr_last_error shows it unless a
 * product-level message stands). They neither set nor clear the
 * product-level text (zr_set_stream_interface stores its argument refusals
 * there). A null handle or a null required pointer returns
 * ZR_INVALID_ARGUMENT and sends nothing. Statuses common to all that talk to
 * the instrument: ZR_IO_ERROR (link write or read failed), ZR_TIMEOUT (no
 * reply in time), ZR_PROTOCOL_ERROR (reply does not match the request),
 * ZR_INVALID_STATE (no open command link: "port not open", or refused in the
 * current state: while a uart tag stream or the count stream runs, every
 * command but the stream stops is refused; while a usb stream runs there is
 * no command link). Reply time-outs are milliseconds; 0 means the
 * operation's default. */

/* Reads the identity (250 ms per reply) into `identity`, which is
 * zero-filled first. A handle opened through an FTDI selector reports the
 * host identity (see zr_identity). Also ZR_PROTOCOL_ERROR when the texts are
 * not printable. */
ZR_API zr_status zr_identify(zr_device* device, zr_identity* identity);

/* Selects the reference clock source and the output signal. `status` may be
 * null; when given it receives the clock state after the switch. Also
 * ZR_INVALID_ARGUMENT for an unknown source or signal; ZR_INVALID_STATE
 * while a stream or measurement runs. */
ZR_API zr_status zr_set_reference_clock(zr_device* device, zr_ref_clock_source source, zr_ref_signal signal,
                                        zr_ref_clock_status* status);

/* Reads the reference clock state into `status`. ZR_INVALID_STATE while a
 * stream or measurement runs. */
ZR_API zr_status zr_get_reference_clock_status(zr_device* device, zr_ref_clock_status* status);

/* Reads the instrument's free-running event counter (modulo 2^32). */
ZR_API zr_status zr_read_counter(zr_device* device, uint32_t* value);

/* Sets the event counter to 0. */
ZR_API zr_status zr_reset_counter(zr_device* device);

/* Sets the measurement period in 300 MHz cycles (3333 ps each). `applied`
 * may be null; it receives the cycles the instrument applied. */
ZR_API zr_status zr_set_period_cycles(zr_device* device, uint32_t cycles, uint32_t* applied);

/* One count measurement over the period; `out` is zero-filled first.
 * `timeout_ms` bounds the wait for the result (0: 1500 ms). */
ZR_API zr_status zr_run_counter(zr_device* device, zr_counts* out, uint32_t timeout_ms);

/* Starts the count stream: one count sample per period, sent by the
 * instrument on its own. ZR_INVALID_STATE while a tag stream or another
 * measurement stream runs. */
ZR_API zr_status zr_start_count_stream(zr_device* device);

/* The next complete count sample of the count stream (0: 1500 ms). `out` is
 * zero-filled first. ZR_INVALID_STATE when no count stream runs. */
ZR_API zr_status zr_read_count_stream_sample(zr_device* device, zr_counts* out, uint32_t timeout_ms);

/* Stops the count or coincidence stream. With `strict` 0 a failing stop
 * reply still returns ZR_OK. ZR_OK when none runs. */
ZR_API zr_status zr_stop_measurement_stream(zr_device* device, int32_t strict);

/* Sets the hardware coincidence window in 300 MHz cycles; `applied` may be
 * null. */
ZR_API zr_status zr_set_window_cycles(zr_device* device, uint32_t cycles, uint32_t* applied);

/* Sets the hardware coincidence offset of input 0..3 in ps (sent rounded to
 * the nearest cycle). Also ZR_INVALID_ARGUMENT for an input above 3. */
ZR_API zr_status zr_set_hw_coincidence_offset_ps(zr_device* device, uint8_t input, int32_t offset_ps);

/* Sets the inputs taking part in hardware coincidences (bit i for input i;
 * the low four bits count). Also ZR_INVALID_ARGUMENT for fewer than two
 * inputs. */
ZR_API zr_status zr_set_hw_coincidence_mask(zr_device* device, uint8_t mask);

/* One hardware coincidence measurement over the period; `out` is
 * zero-filled first (0: 1500 ms). */
ZR_API zr_status zr_run_coincidence(zr_device* device, zr_coincidence_counts* out, uint32_t timeout_ms);

/* With `interrupt` non-zero: a one-shot count or coincidence run
 * (zr_run_counter, zr_run_coincidence, a coincidence stream read) that
 * waits for its period on another thread returns within milliseconds, its
 * partial period discarded, and every run started later returns at once,
 * both with ZR_INVALID_STATE and the message "run interrupted", until this
 * is called with 0. The period already started on the instrument runs out
 * by itself; zr_read_coincidence_measurement and zr_measure_coincidences
 * then return that status too, without switching to software. The one
 * function that may be called from any thread while another call on the
 * same handle runs; it sends nothing. */
ZR_API zr_status zr_interrupt_runs(zr_device* device, int32_t interrupt);

/* Starts the coincidence stream: each sample is one coincidence run. */
ZR_API zr_status zr_start_coincidence_stream(zr_device* device);

/* The next coincidence stream sample; `out` is zero-filled first.
 * ZR_INVALID_STATE when no coincidence stream runs. */
ZR_API zr_status zr_read_coincidence_stream_sample(zr_device* device, zr_coincidence_counts* out,
                                                   uint32_t timeout_ms);

/* Sets the threshold DAC codes of inputs 0..3 (`codes` holds four). */
ZR_API zr_status zr_set_dac_codes(zr_device* device, const uint16_t codes[4]);

/* Sets the active delay lines of inputs 0..3 (`masks` holds four; bits 0..4
 * for lines 0..4). */
ZR_API zr_status zr_set_tdl_active_masks(zr_device* device, const uint8_t masks[4]);

/* Reads the active delay lines of inputs 0..3 into `masks` (four bytes),
 * which is written only on success. */
ZR_API zr_status zr_get_tdl_active_masks(zr_device* device, uint8_t masks[4]);

/* Sets the offset in ps of one delay line (0..4) of one input (0..3). */
ZR_API zr_status zr_set_tdl_offset_ps(zr_device* device, uint8_t input, uint8_t tdl, int32_t offset_ps);

/* Writes one entry of a fine table: the time in ps (0..3332) before the end
 * of the cycle for delay-line code `code` of input `input`, line `tdl`;
 * `flag` non-zero sets the entry's flag bit. */
ZR_API zr_status zr_set_fine_lut_entry(zr_device* device, uint8_t input, uint8_t tdl, uint16_t code,
                                       uint16_t value, int32_t flag);

/* Uploads a fine table of `count` entries (ps, clamped to 0..3332; the
 * instrument keeps the first 512). */
ZR_API zr_status zr_upload_fine_lut(zr_device* device, uint8_t input, uint8_t tdl, const uint16_t* values,
                                    size_t count);

/* Sets the calibration source frequency in Hz (712.5 MHz / 23 divided by a
 * 32-bit divider). `divider` may be null; it receives the divider applied.
 * Also ZR_INVALID_ARGUMENT for a frequency not above 0. */
ZR_API zr_status zr_set_calibration_freq(zr_device* device, double hz, uint32_t* divider);

/* Switches the internal calibration source on or off. */
ZR_API zr_status zr_enable_calibration_source(zr_device* device);
ZR_API zr_status zr_disable_calibration_source(zr_device* device);

/* Selects the stream transport and format for the next start (interface
 * byte: bit 0 usb, bit 1 delta32, bit 7 packed delta; the environment
 * variable QARN_FTDI_PHASE, an integer 0..7, adds an FTDI phase for usb or
 * FTDI-only handles). ZR_UNSUPPORTED for ZR_TRANSPORT_USB_ASYNC ("High Res /
 * async USB streaming is no longer supported; use High Speed USB"), or uart
 * on a handle opened through an FTDI selector ("UART stream transport is
 * unavailable on an FTDI-only control handle"); ZR_INVALID_ARGUMENT for
 * another transport above ZR_TRANSPORT_USB or a format above
 * ZR_FORMAT_PACKED_DELTA ("invalid stream interface"; this and the async
 * refusal become the handle's product-level text); ZR_INVALID_STATE while
 * streaming ("stream interface cannot change while streaming", "... while a
 * count stream is running"). A lost reply counts as accepted. */
ZR_API zr_status zr_set_stream_interface(zr_device* device, zr_stream_transport transport,
                                         zr_stream_format format);

/* Applies the packed-delta profile. Only 16-bit deltas in 8 ps quanta exist:
 * ZR_INVALID_ARGUMENT when `quantum_ps` is not a power of two or `bits` is
 * outside 8..24, ZR_UNSUPPORTED for any other valid pair. `out_bits` and
 * `out_quantum_ps` may be null; on success they receive 16 and 8. A lost
 * reply counts as applied. */
ZR_API zr_status zr_set_packed_delta_config(zr_device* device, uint8_t bits, uint16_t quantum_ps,
                                            uint8_t* out_bits, uint16_t* out_quantum_ps);

/* Starts the tag stream of the inputs in the stream channel mask, in the
 * selected transport and format (the packed-delta profile and the interface
 * are sent first). On usb the FTDI module is reopened as the synchronous
 * FIFO stream reader: a serial handle's serial port is closed, and no
 * command can be sent, until the stop. ZR_OK without sending anything when a
 * stream runs already. Also ZR_PROTOCOL_ERROR when the instrument
 * acknowledges another mask (uart); ZR_NOT_FOUND or ZR_IO_ERROR when the FTDI
 * module cannot be opened; ZR_INVALID_STATE while a measurement stream runs.
 * A start that fails after its start frame went out stops the instrument
 * again; a failed start always leaves the command link usable. */
ZR_API zr_status zr_start_stream(zr_device* device);

/* Starts the calibration stream (raw64 "raw_cf" words of the internal
 * source on all inputs) of delay line `tdl` (0..4; above:
 * ZR_INVALID_ARGUMENT). The sweep variant passes the instrument's sweep
 * steps and dwell (source periods per step); zr_start_calibration_stream
 * passes 0 and 0. Otherwise as zr_start_stream. */
ZR_API zr_status zr_start_calibration_stream(zr_device* device, uint8_t tdl);
ZR_API zr_status zr_start_calibration_sweep_stream(zr_device* device, uint8_t tdl, uint8_t sweep, uint16_t dwell);

/* `mode` non-zero (ZR_MODE_EXTERNAL): zr_start_stream. Zero
 * (ZR_MODE_INTERNAL): with raw64, the calibration stream of `tdl`; with
 * another format, the calibration source is switched on and the input
 * stream started (the source is switched off again when the start fails).
 * ZR_INVALID_STATE for an internal-source start while any stream runs. */
ZR_API zr_status zr_start_stream_mode(zr_device* device, int32_t mode, uint8_t tdl);

/* Stops the tag stream (and the calibration source when the stream switched
 * it on), drains what is still in flight and gives the command link back.
 * `wait_ack` non-zero also sends the acknowledged stop and reads its reply
 * (a lost reply counts as stopped). ZR_OK when nothing runs. A stop leaves
 * a usable command link, or returns ZR_IO_ERROR when it cannot. After any
 * failure the handle counts as idle (the instrument may not have heard the
 * stop; a new start restarts it). Also ZR_IO_ERROR or ZR_TIMEOUT from the
 * calibration source switch-off that follows the stop of a stream that
 * switched it on. */
ZR_API zr_status zr_stop_stream(zr_device* device, int32_t wait_ack);

/* Stops a calibration stream; as zr_stop_stream. */
ZR_API zr_status zr_stop_calibration_stream(zr_device* device, int32_t wait_ack);

/* Stops whatever zr_start_stream_mode started; as zr_stop_stream. */
ZR_API zr_status zr_stop_stream_mode(zr_device* device, int32_t wait_ack);

/* The next raw64 tag of the running raw64 stream, realigned on the 8-byte
 * tag boundaries (bytes before the first boundary are dropped). `tag` is
 * zero-filled first. `timeout_ms` 0 means 250 ms. ZR_INVALID_STATE when no
 * stream runs; ZR_UNSUPPORTED for a stream in another format; ZR_TIMEOUT
 * when no tag came in time; ZR_IO_ERROR when the link failed. */
ZR_API zr_status zr_read_raw64_tag(zr_device* device, zr_raw64_tag* tag, uint32_t timeout_ms);

/* Reads raw stream bytes into the caller's `buffer` (`capacity` bytes,
 * not 0): returns as soon as one read delivered bytes, and writes their
 * number to `*count` (0 after a failure). `timeout_ms` 0 means 250 ms.
 * ZR_INVALID_ARGUMENT for a null handle, buffer or count or a zero capacity
 * (then `*count` is not written); ZR_INVALID_STATE when no stream runs;
 * ZR_TIMEOUT when nothing came in time; ZR_IO_ERROR when the link failed. */
ZR_API zr_status zr_read_stream_bytes(zr_device* device, uint8_t* buffer, size_t capacity, size_t* count,
                                      uint32_t timeout_ms);

/* Inputs of the next tag stream start: bit i for input i; only the low four
 * bits count, and 0 there means all four. Nothing is sent. Returns ZR_OK;
 * ZR_INVALID_ARGUMENT for a null handle. */
ZR_API zr_status zr_set_stream_channel_mask(zr_device* device, int32_t mask);

/* Other names of the count and coincidence functions above; each returns
 * exactly what the function it stands for returns. */
ZR_API zr_status zr_start_counter_stream(zr_device* device);
ZR_API zr_status zr_read_counter_stream_sample(zr_device* device, zr_counts* out, uint32_t timeout_ms);
ZR_API zr_status zr_set_hw_coincidence_window_cycles(zr_device* device, uint32_t cycles, uint32_t* applied);
ZR_API zr_status zr_run_hw_coincidence(zr_device* device, zr_coincidence_counts* out, uint32_t timeout_ms);
ZR_API zr_status zr_start_hw_coincidence_stream(zr_device* device);
ZR_API zr_status zr_read_hw_coincidence_stream_sample(zr_device* device, zr_coincidence_counts* out,
                                                      uint32_t timeout_ms);

/* Discovery. A scan lists FTDI FIFO modules first ("ftdi://" and the
 * module's serial, without sending them anything; modules in use by any
 * process are left out), then the serial devices (the links in
 * /dev/serial/by-id resolved, /dev/ttyUSB..., /dev/ttyACM...) that answer
 * the identity query at 3,000,000 baud within 250 ms as manufacturer
 * "QARN", class "TDC", in ascending order of their paths. Each
 * serial device is probed with exclusive access; one that is no instrument
 * gets its terminal settings back; devices this process holds open are not
 * probed. No device handle's error text is touched. */

/* Scans and returns a new list through `*out` (null first, the list on
 * success), which the caller frees with zr_discover_free. An empty scan is
 * ZR_OK with a count of 0. ZR_INVALID_ARGUMENT for a null `out`;
 * ZR_IO_ERROR when memory runs out. */
ZR_API zr_status zr_discover(zr_discovery** out);

/* Number of entries; 0 for a null list. */
ZR_API size_t zr_discover_count(const zr_discovery* list);

/* Port text of an entry (for zr_open); null for a null list or an index not
 * below the count. Owned by the list, valid until zr_discover_free. */
ZR_API const char* zr_discover_port(const zr_discovery* list, size_t index);

/* Identity of an entry (texts cut to the record's fields); null for a null
 * list or an index not below the count. Owned by the list, valid until
 * zr_discover_free. */
ZR_API const zr_identity* zr_discover_identity(const zr_discovery* list, size_t index);

/* Fills `info` (zero-filled first) for an entry. ZR_OK; ZR_INVALID_ARGUMENT
 * for a null list or `info` or an index not below the count (`info` is then
 * not written). */
ZR_API zr_status zr_discover_info(const zr_discovery* list, size_t index, zr_device_info* info);

/* Why the scan left out an instrument it saw: for the first FTDI module in
 * use by another process, or by another handle of this one, "FTDI device
 * SERIAL is already in use by another process"; "" when nothing was left
 * out for that reason, and for a null list. Owned by the list, valid until
 * zr_discover_free. Added after the functions above; they are unchanged. */
ZR_API const char* zr_discover_left_out(const zr_discovery* list);

/* Frees a list and everything it owns. Null is ignored. */
ZR_API void zr_discover_free(zr_discovery* list);

/* Opens the first discovered instrument at 3,000,000 baud. `*out` is null
 * first, the handle on success (freed with zr_close). ZR_INVALID_ARGUMENT
 * for a null `out`; ZR_NOT_FOUND when the scan finds nothing (the reason,
 * such as the only instrument being in use as zr_discover_left_out gives
 * it, or why nothing answered); otherwise the status of zr_discover or
 * zr_open. A failure's reason: zr_last_error(NULL). */
ZR_API zr_status zr_open_first(zr_device** out);

/* Opens by port text, serial or identity text, at 3,000,000 baud. A text
 * beginning "ftdi://" (all lower or all upper case) is opened and its
 * identity read (the handle is closed again when that fails, with its
 * status); one beginning "COM", "\\\\.\\" or "/dev/" is opened directly.
 * Any other text is looked up in a scan, case-sensitively: first as a
 * serial (an FTDI entry preferred), then as an identity text (an FTDI entry
 * preferred), then as a port text. `*out` is null first, the handle on
 * success (freed with zr_close). ZR_INVALID_ARGUMENT for a null `out` or
 * `text`; ZR_NOT_FOUND when nothing matches; otherwise the status of
 * zr_discover, zr_open or zr_identify. A failure's reason (the identity
 * read's text when that failed): zr_last_error(NULL). */
ZR_API zr_status zr_open_serial(zr_device** out, const char* text);

/* Reads the instrument's identity (zr_identify) and fills `info` with the
 * handle's port text, product and serial; `info` is not written on failure.
 * A product-level function: on failure the handle's product-level text
 * becomes "could not read device information", on success it is cleared.
 * ZR_INVALID_ARGUMENT for a null handle or `info` (no text changes);
 * otherwise the status of zr_identify. */
ZR_API zr_status zr_get_device_info(zr_device* device, zr_device_info* info);

/* -------------------------------------------------- tag stream and capture */
/* (the library's time-tag stream, and captures of a stream to a file)
 *
 * The library's tag stream runs a reader thread of its own on the handle:
 * it reads the instrument's packed-delta stream over the USB FIFO, decodes
 * it and queues up to 8,388,608 time tags; when the caller falls behind,
 * the oldest tags are dropped and counted (zr_get_tag_stream_stats). While
 * that thread runs, the handle's other device functions that talk to the
 * instrument or read or stop its stream are refused with ZR_INVALID_STATE
 * ("a tag stream is running on this handle; stop it with zr_stop_tag_stream
 * first"); zr_read_tags, zr_get_tag_stream_stats, zr_stop_tag_stream, a new
 * start, the captures below (which stop the tag stream first), zr_last_error
 * and zr_close stay allowed.
 *
 * These are product-level functions: a failure stores its message as the
 * handle's product-level text, a success clears it; refusals of null
 * pointers leave every text unchanged. */

/* Options of the library's tag stream. */
typedef struct zr_stream_options {
  uint32_t input_enabled[4]; /* non-zero streams input i; all zero streams all four */
  uint32_t internal_source;  /* 0: the real inputs; 1: the internal calibration
                                source drives the inputs; other values are refused */
  uint32_t reserved;         /* not read */
  double source_hz;          /* internal source frequency in Hz; must be finite
                                and above 0 in either mode */
} zr_stream_options;

/* Loss figures of the library's tag stream. */
typedef struct zr_tag_stream_stats {
  uint64_t dropped; /* tags dropped because the queue was full, since the
                       stream started; after a stop, those of the last stream */
  uint64_t queued;  /* tags waiting to be read; 0 without a tag stream */
} zr_tag_stream_stats;

/* Writes the defaults (all four inputs, real inputs, 100000.0 Hz) into
 * `options` and returns it; a null pointer is returned unchanged. */
ZR_API zr_stream_options* zr_default_stream_options(zr_stream_options* options);

/* zr_start_tag_stream_ex with the defaults, streaming input i when
 * `enabled[i]` is non-zero (all four when `enabled` is null or all zero). */
ZR_API zr_status zr_start_tag_stream(zr_device* device, const uint32_t enabled[4]);

/* Starts the library's tag stream (null `options`: the defaults). A tag
 * stream or any other stream already running is stopped first (how those
 * stops end is ignored: the start stands on its own steps). In external
 * mode the reference clock is set again to what the instrument reports when
 * it is automatic or external (a failing setting is ignored: the stream then
 * runs on whatever clock the instrument keeps); the calibration saved for
 * the instrument is loaded and uploaded once per handle when there is one.
 * Then the stream is set up as packed delta, 16 bits in 8 ps quanta, over
 * the USB FIFO (in external mode the calibration source is switched off; a
 * failure of that is ignored, since the real inputs are streamed either
 * way), started, and the reader thread starts. Returns ZR_OK; ZR_INVALID_ARGUMENT for a
 * null handle, `internal_source` above 1, or `source_hz` not finite or not
 * above 0 (nothing is stopped, no text changes); otherwise the failing
 * step's status with "timestamp streaming is unavailable" (with the reason
 * appended when the saved calibration could not be loaded or uploaded): no
 * tag stream then runs and no instrument stream is left running. */
ZR_API zr_status zr_start_tag_stream_ex(zr_device* device, const zr_stream_options* options);

/* Moves up to `capacity` tags, oldest first, into `tags` and their number
 * into `*count` (set to 0 first). With the tag stream running, waits up to
 * `timeout_s` seconds (NaN or not above 0: no wait; at most 4,294,967.295 s)
 * polling every 1 ms, and returns the tags one poll found. Without it, a
 * stream started by hand in raw64 is read tag by tag: the first within
 * `timeout_s` (100 ms when not above 0 or not finite), further ones while
 * they come within 1 ms; times are unwrapped per input from the start of
 * that stream ("raw_cf" words of a calibration stream are decoded with the
 * default fine table). Returns ZR_OK (a direct read may return 0 tags);
 * ZR_INVALID_ARGUMENT for a null pointer or a capacity of 0 (no text);
 * ZR_TIMEOUT "no timestamp tags arrived before timeout"; a failure of the
 * reader thread (its status, ZR_IO_ERROR when it has none) with "could not
 * read timestamp stream", once the tags it queued before it failed have
 * been read, and again at every later call until the stop; without the tag
 * stream, the failing read's status with "could not read timestamp stream"
 * (ZR_INVALID_STATE when no stream runs, ZR_UNSUPPORTED when it is not raw64,
 * ZR_TIMEOUT when the first tag did not come). */
ZR_API zr_status zr_read_tags(zr_device* device, zr_tag* tags, size_t capacity, size_t* count, double timeout_s);

/* Stops the tag stream: joins the reader thread, stops the instrument's
 * stream and drops the tags still queued. Without a tag stream it stops
 * whatever stream runs (acknowledged). Returns ZR_OK; ZR_INVALID_ARGUMENT
 * for a null handle; with "could not stop timestamp stream": the reader
 * thread's failure (its status, or ZR_IO_ERROR), else the stream stop's
 * status. The tag stream is gone and the instrument's stream stopped in
 * every case. */
ZR_API zr_status zr_stop_tag_stream(zr_device* device);

/* Fills `stats` (zero-filled first). Returns ZR_OK; ZR_INVALID_ARGUMENT for
 * a null handle or `stats`. No text changes. */
ZR_API zr_status zr_get_tag_stream_stats(zr_device* device, zr_tag_stream_stats* stats);

/* Options of zr_capture_stream_to_file; the comments give the default and
 * what the capture makes of each value. */
typedef struct zr_stream_capture_options {
  double duration_s;            /* 1.0: seconds from the stream start; not above 0
                                   or NaN: 0 (only the final reads); infinite is
                                   refused */
  uint32_t mode;                /* 1: ZR_MODE_EXTERNAL; ZR_MODE_INTERNAL uses the
                                   calibration source; above 1 is refused */
  uint32_t format;              /* 2: ZR_FORMAT_*; above 2 is refused */
  uint32_t transport;           /* 1: ZR_TRANSPORT_USB or _UART; above 1 is refused */
  uint8_t channel_mask;         /* 15: taken modulo 16, 0 means all four */
  uint8_t tdl_index;            /* 0: delay line of an internal raw64 stream */
  double source_hz;             /* 100000.0: internal source frequency in Hz; not
                                   finite or not above 0: 100000.0 */
  uint8_t delta_bits;           /* 16: packed-delta width; 0 means 16 */
  uint16_t quantum_ps;          /* 8: packed-delta quantum in ps; 0 means 8 */
  uint64_t chunk_bytes;         /* 1,048,576: bytes per read and per queued chunk;
                                   0 means 1,048,576, below 4096 means 4096 */
  uint64_t queue_chunks;        /* 128: chunks waiting for the disk before the
                                   reads wait; 0 means 128, 1 means 2 */
  uint32_t stop_running_stream; /* 1: stop a running stream first (acknowledged) */
  uint32_t load_calibration;    /* 1: note the reference clock and load the saved
                                   calibration (not for internal raw64) */
  uint32_t set_reference_clock; /* 0: non-zero sets the next two */
  uint32_t reference_source;    /* 1: zr_ref_clock_source */
  uint32_t reference_signal;    /* 0: zr_ref_signal */
  uint32_t reference_settle_ms; /* 0: wait after setting the clock, ms */
  uint32_t read_timeout_ms;     /* 20: time-out of every read, ms; 0 means 20 */
  uint32_t tail_reads;          /* 2: after the duration, reads that must return
                                   bytes before the capture ends; 0 means 2 */
  uint32_t tail_ms;             /* 25: time budget of those reads, ms; 0 means 25 */
} zr_stream_capture_options;

/* Result of zr_capture_stream_to_file, zero-filled at the start of every
 * call that passes the argument checks. Times in seconds. */
typedef struct zr_stream_capture_result {
  char path[260];                    /* absolute path of the file, cut to 259 */
  uint64_t payload_bytes;            /* payload bytes that reached the file */
  double capture_s;                  /* stream start to end of the final reads */
  double total_s;                    /* success: stream start until the file is
                                        complete; failure: call start until the
                                        failure was handled */
  double stop_s;                     /* stopping a running stream first */
  uint32_t applied_divider;          /* internal mode: divider of the source */
  double source_hz;                  /* internal mode: 30978260.86956522 / divider
                                        in Hz; else 0 */
  uint32_t calibration_attempted;    /* reference note and calibration load ran */
  uint32_t calibration_loaded;       /* the saved calibration was loaded */
  uint32_t tail_reads;               /* final reads that returned bytes */
  uint64_t tail_bytes;               /* bytes they returned */
  uint32_t ref_before_valid;         /* ref_before holds the state before */
  zr_ref_clock_status ref_before;
  uint32_t ref_set;                  /* the options' reference clock was set */
  zr_ref_clock_status ref_after_set; /* state after that setting */
  uint32_t ref_end_valid;            /* ref_end holds the state after the stop */
  zr_ref_clock_status ref_end;
} zr_stream_capture_result;

/* Writes the defaults above into `options` and returns it; a null pointer is
 * returned unchanged. */
ZR_API zr_stream_capture_options* zr_default_stream_capture_options(zr_stream_capture_options* options);

/* Records the instrument's raw stream for `duration_s` into a stream
 * capture file at `path` (created or truncated), undecoded, behind a header
 * that describes it. The calling thread sets up and starts the stream and
 * reads it; a writer thread writes the file, so that a slow disk holds up
 * the reads only when `queue_chunks` chunks wait. A running library tag
 * stream is stopped first (its reader joined and the instrument's stream
 * stopped, whatever the reader had met; how that ends is ignored). Ignored
 * as well, since the capture stands without them: the acknowledged stop of
 * `stop_running_stream` (timed in `stop_s`), the reference clock written
 * back after the calibration upload, the calibration source switched off
 * in external mode, and the reference clock read after the stop (reported
 * through `ref_end_valid`). The instrument's stream is stopped before the
 * call returns whenever it was started; the file keeps what reached it and
 * is never deleted. Null `options`: the defaults.
 * Returns ZR_OK; ZR_INVALID_ARGUMENT for a null handle, `path` or `result`
 * (no text), with "invalid stream capture options" for a mode, format or
 * transport above its range and with "stream capture duration must be
 * finite" for a `duration_s` of +infinity (result untouched in both); the
 * status of the calibration load with "could not load calibration"; a
 * failing step's status with its name and the device's text, for example
 * "set_stream_interface: ..." or "read_stream_bytes: ..."; the file's
 * failures ("StreamFileWriter: cannot open <path>", "StreamFileWriter:
 * payload write failed", "StreamFileWriter: failed to write buffered data
 * to <path>", each followed by the system's cause when it gave one;
 * ZR_IO_ERROR), ZR_IO_ERROR "stream capture ran out of memory";
 * "stream capture failed" (with the failing step's status) when a failure
 * brought no text of its own. After a failure `result` keeps what was
 * filled before it. */
ZR_API zr_status zr_capture_stream_to_file(zr_device* device, const char* path,
                                           const zr_stream_capture_options* options,
                                           zr_stream_capture_result* result);

/* Options of zr_capture_tags_to_file. */
typedef struct zr_file_capture_options {
  zr_stream_options stream; /* inputs, source and its frequency (source_hz not
                               above 0: 100000.0; internal_source other than 1:
                               the real inputs) */
  double duration_s;        /* 1.0: seconds; not finite or not above 0: 1.0 */
  uint32_t chunk_bytes;     /* 1,048,576: as zr_stream_capture_options; 0 keeps it */
  uint32_t queue_chunks;    /* 128: as zr_stream_capture_options; 0 keeps it */
  uint32_t delta_bits;      /* 16: 0 keeps 16; above 255 is refused */
  uint32_t quantum_ps;      /* 8: 0 keeps 8; above 65535 is refused */
} zr_file_capture_options;

/* Result of zr_capture_tags_to_file; all zero after a failure. */
typedef struct zr_file_capture_result {
  char path[260];
  uint64_t payload_bytes;
  double capture_s;
  double total_s;
  double source_hz;
  uint32_t tail_reads;
  uint64_t tail_bytes;
  uint32_t calibration_loaded;
} zr_file_capture_result;

/* Writes the defaults above into `options` and returns it; a null pointer is
 * returned unchanged. */
ZR_API zr_file_capture_options* zr_default_file_capture_options(zr_file_capture_options* options);

/* Records the packed-delta tag stream over the USB FIFO into a stream
 * capture file: zr_capture_stream_to_file with the inputs, source and sizes
 * of `options` (null: the defaults) and its other defaults, and the main
 * figures of its result in `result`. Returns ZR_OK; ZR_INVALID_ARGUMENT for
 * a null handle, `path` or `result` (no text), "invalid packed-delta width"
 * or "invalid timestamp quantum"; otherwise the capture's status with
 * "could not capture tags to file". */
ZR_API zr_status zr_capture_tags_to_file(zr_device* device, const char* path, const zr_file_capture_options* options,
                                         zr_file_capture_result* result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QARN_TIMING_H */
