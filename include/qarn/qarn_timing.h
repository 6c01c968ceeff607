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

/* "0.3.0". A static text. */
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

/* ------------------------------------------------------------------ devices */
/* (open, identity, control, streams, measurements, calibration) */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QARN_TIMING_H */
