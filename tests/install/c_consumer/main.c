/* Uses an installed libqarn_timing from C: opens the instrument on its USB
 * FIFO module, runs the library's tag stream for a few thousand tags and
 * stops it. Prints one line per failed check and exits non-zero on any.
 *
 *   c_consumer [SELECTOR]     default "ftdi://QT000001"
 *
 * QARN_EXPECTED_VERSION is the version the build found (CMake package or
 * pkg-config); the library must report the same. */
#include <qarn/qarn_timing.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifndef QARN_EXPECTED_VERSION
#error "build with -DQARN_EXPECTED_VERSION=\"x.y.z\""
#endif

enum { kWantedTags = 2000, kBufferTags = 1024, kMaxReads = 120 };

static int failures = 0;

static void check(int ok, const char* what, const char* detail) {
  if (ok) return;
  ++failures;
  printf("FAILED: %s%s%s\n", what, detail && *detail ? ": " : "", detail ? detail : "");
}

int main(int argc, char** argv) {
  const char* selector = argc > 1 ? argv[1] : "ftdi://QT000001";

  check(strcmp(zr_software_version(), QARN_EXPECTED_VERSION) == 0, "library version", zr_software_version());
  check(strcmp(zr_status_string(ZR_TIMEOUT), "timeout") == 0, "status text", zr_status_string(ZR_TIMEOUT));

  /* A module that is not there: not found, and no handle. */
  zr_device* absent = (zr_device*)&failures;
  check(zr_open(&absent, "ftdi://NO-SUCH-MODULE", 0) == ZR_NOT_FOUND, "open of a missing module", NULL);
  check(absent == NULL, "handle after a failed open", NULL);

  zr_device* device = NULL;
  const zr_status opened = zr_open(&device, selector, 0);
  check(opened == ZR_OK && device != NULL, "open", zr_status_string(opened));
  if (opened != ZR_OK) return 1;

  const uint32_t enabled[4] = {1, 1, 1, 1};
  zr_status status = zr_start_tag_stream(device, enabled);
  check(status == ZR_OK, "start tag stream", zr_last_error(device));

  size_t total = 0;
  int64_t last_ps[4] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  static zr_tag tags[kBufferTags];
  for (int i = 0; status == ZR_OK && total < kWantedTags && i < kMaxReads; ++i) {
    size_t count = 0;
    const zr_status read = zr_read_tags(device, tags, kBufferTags, &count, 0.5);
    if (read == ZR_TIMEOUT) continue;
    check(read == ZR_OK, "read tags", zr_last_error(device));
    if (read != ZR_OK) break;
    check(count <= kBufferTags, "tag count within the buffer", NULL);
    for (size_t k = 0; k < count; ++k) {
      const zr_tag* t = &tags[k];
      if (t->channel > 3) {
        check(0, "tag input in 0..3", NULL);
        break;
      }
      /* One input's tags come in time order. */
      if (t->time_ps < last_ps[t->channel]) {
        check(0, "tag times of one input in order", NULL);
        break;
      }
      last_ps[t->channel] = t->time_ps;
    }
    total += count;
  }
  check(total >= kWantedTags, "enough tags before the deadline", NULL);

  zr_tag_stream_stats stats;
  memset(&stats, 0xff, sizeof stats);
  check(zr_get_tag_stream_stats(device, &stats) == ZR_OK, "tag stream statistics", NULL);
  check(stats.dropped == 0, "no tags dropped", NULL);

  check(zr_stop_tag_stream(device) == ZR_OK, "stop tag stream", zr_last_error(device));
  /* Without a stream, a read fails and says why. */
  size_t none = 1;
  check(zr_read_tags(device, tags, kBufferTags, &none, 0.0) != ZR_OK && none == 0, "read after stop", NULL);
  zr_close(device);

  printf("c_consumer: %lu tags, %d failed checks\n", (unsigned long)total, failures);
  return failures == 0 ? 0 : 1;
}
