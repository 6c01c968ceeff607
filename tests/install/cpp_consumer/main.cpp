// Uses an installed libqarn_timing through the client layer: checks the
// FIFO modules' set-up, opens the instrument as the verification programs
// do, identifies it, records half a second of its packed-delta tag stream to
// a file, and decodes that file twice, with the client layer's reader and
// with the library's, which must agree tag for tag in their summaries.
//
//   cpp_consumer FOLDER [SELECTOR]    default selector "ftdi://QT000001"
//
// Prints one line per failed check and exits non-zero on any.
#include <qarn/qarn_timing.h>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/ftdi_setup.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/verification_device.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s\n", what.c_str());
}

struct Summary {
  std::array<uint64_t, 4> counts{};
  std::array<int64_t, 4> first{};
  std::array<int64_t, 4> last{};
  uint64_t total = 0;
};

// The client layer's decoding of a stream capture file.
Summary decode_with_client_layer(const std::string& path) {
  qarn::timing::StreamFileReader reader;
  reader.open(path);
  check(reader.header.format == qarn::timing::Format::packed_delta, "recorded format is packed delta");
  Summary s;
  std::array<int64_t, 4> previous;
  previous.fill(std::numeric_limits<int64_t>::min());
  for (;;) {
    const std::vector<qarn::timing::TimeTag> tags = reader.decode_next_tags(65536, 1 << 20);
    if (tags.empty()) break;
    for (const qarn::timing::TimeTag& t : tags) {
      if (t.channel > 3) {
        check(false, "decoded input in 0..3");
        return s;
      }
      if (t.time_ps < previous[t.channel]) check(false, "one input's tags in time order");
      previous[t.channel] = t.time_ps;
      if (s.counts[t.channel] == 0) s.first[t.channel] = t.time_ps;
      s.last[t.channel] = t.time_ps;
      ++s.counts[t.channel];
      ++s.total;
    }
  }
  return s;
}

// The library's decoding of the same file.
Summary decode_with_library(const std::string& path) {
  Summary s;
  zr_stream_file_reader* reader = nullptr;
  check(zr_stream_file_reader_open(&reader, path.c_str()) == ZR_OK, "library opens the recording");
  if (reader == nullptr) return s;
  zr_stream_file_tag_summary summary{};
  check(zr_stream_file_reader_summarize_tags(reader, &summary, 0) == ZR_OK,
        std::string("library decodes the recording: ") + zr_stream_file_reader_last_error(reader));
  zr_stream_file_reader_free(reader);
  for (size_t i = 0; i < 4; ++i) {
    s.counts[i] = summary.counts[i];
    s.first[i] = summary.first_ps[i];
    s.last[i] = summary.last_ps[i];
  }
  s.total = summary.total;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cpp_consumer FOLDER [SELECTOR]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string selector = argc > 2 ? argv[2] : "ftdi://QT000001";
  try {
    // The simulated module's EEPROM is already set up for FIFO operation:
    // nothing to program, and nothing to say.
    char text[256] = "untouched";
    check(qarn::timing::ensure_ftdi_fifo_eeprom_summary(text, sizeof text) == 0, "no module needs programming");
    check(std::string(text).empty(), std::string("no set-up message, got \"") + text + "\"");

    qarn::timing::Device device = qarn::timing::open_device(selector, qarn::timing::kVerificationBaud);

    zr_identity raw{};
    check(zr_identify(device.handle, &raw) == ZR_OK, std::string("identify: ") + zr_last_error(device.handle));
    const qarn::timing::Identity identity = qarn::timing::Identity::from_c(raw);
    check(!identity.serial.empty(), "instrument serial");
    check(identity.id == identity.mfg + "-" + identity.device_class + "-" + identity.serial,
          "identity text \"" + identity.id + "\"");

    const std::string path = folder + "/recording.qntime";
    zr_file_capture_options options;
    zr_default_file_capture_options(&options);
    options.duration_s = 0.5;
    zr_file_capture_result result{};
    check(zr_capture_tags_to_file(device.handle, path.c_str(), &options, &result) == ZR_OK,
          std::string("capture: ") + zr_last_error(device.handle));
    check(result.payload_bytes > 0, "capture recorded bytes");

    const Summary client = decode_with_client_layer(path);
    const Summary library = decode_with_library(path);
    check(client.total >= 1000, "at least 1000 tags recorded, got " + std::to_string(client.total));
    check(client.total == library.total, "client layer and library decode the same number of tags (" +
                                             std::to_string(client.total) + " and " +
                                             std::to_string(library.total) + ")");
    check(client.counts == library.counts, "same tags per input");
    check(client.first == library.first && client.last == library.last, "same first and last times per input");
    std::printf("cpp_consumer: %s, %llu tags, %d failed checks\n", identity.id.c_str(),
                static_cast<unsigned long long>(client.total), failures);
  } catch (const std::exception& e) {
    check(false, std::string("exception: ") + e.what());
  }
  return failures == 0 ? 0 : 1;
}
