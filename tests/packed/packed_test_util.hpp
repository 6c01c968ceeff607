// Helpers shared by the packed-delta tests.
#pragma once

#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace qarn::timing {
inline void PrintTo(const TimeTag& t, std::ostream* os) { *os << "(" << int(t.channel) << "," << t.time_ps << ")"; }
inline void PrintTo(DecodePath p, std::ostream* os) { *os << decode_path_name(p); }
}  // namespace qarn::timing

namespace packed_test {

using qarn::sim::Event;
using qarn::sim::PackedConfig;
using qarn::sim::PackedEncoder;
using qarn::timing::Mode;
using qarn::timing::StreamDecoder;
using qarn::timing::StreamFileHeader;
using qarn::timing::TimeTag;

inline constexpr int64_t P = static_cast<int64_t>(qarn::timing::kStreamPeriodPs);

using qarn::timing::DecodePath;

// Sets the path every decoder takes (the packed-delta blocks, and the
// raw64 and delta32 vector blocks where the path has AVX-512) while it
// lives; the processor's own path afterwards.
class DecodePathScope {
 public:
  explicit DecodePathScope(DecodePath path) { set(path); }
  ~DecodePathScope() { set(qarn::timing::decode_path); }
  DecodePathScope(const DecodePathScope&) = delete;
  DecodePathScope& operator=(const DecodePathScope&) = delete;

 private:
  static void set(DecodePath path) {
    namespace d = qarn::timing::detail;
    d::packed_path = path;
#if QARN_RAW64_WIDE
    d::raw64_wide_blocks = path >= DecodePath::avx512 && d::raw64_wide_supported();
    d::d32_wide_blocks = path >= DecodePath::avx512 && d::d32_wide_supported();
#endif
  }
};

// Test names by path ("avx512vbmi").
inline std::string decode_path_test_name(const ::testing::TestParamInfo<DecodePath>& info) {
  return qarn::timing::decode_path_name(info.param);
}

}  // namespace packed_test

// In a test body run once per path: a path the processor lacks cannot run.
// CI's machines all have AVX2, so a missing scalar or AVX2 path fails; the
// AVX-512 paths are reported as skipped, naming what the processor lacks.
#define PACKED_TEST_REQUIRE_PATH(path)                                                                      \
  do {                                                                                                      \
    if (!qarn::timing::decode_path_supported(path)) {                                                       \
      if ((path) <= qarn::timing::DecodePath::avx2)                                                         \
        FAIL() << "this processor lacks the instructions of the " << qarn::timing::decode_path_name(path)   \
               << " path (AVX2, BMI2, POPCNT), which must be tested";                                       \
      GTEST_SKIP() << "NOT TESTED HERE: this processor lacks the instructions of the "                      \
                   << qarn::timing::decode_path_name(path) << " path (AVX-512 F/BW/DQ/VL"                   \
                   << ((path) == qarn::timing::DecodePath::avx512vbmi ? " and VBMI)" : ")");                \
    }                                                                                                       \
  } while (0)

namespace packed_test {

inline StreamFileHeader packed_header(uint8_t mask = 15, Mode mode = Mode::external, uint8_t bits = 16,
                                      uint16_t quantum = 8) {
  StreamFileHeader h;
  h.format = qarn::timing::Format::packed_delta;
  h.channel_mask = mask;
  h.mode = mode;
  h.delta_bits = bits;
  h.quantum_ps = quantum;
  return h;
}

inline void append(std::vector<TimeTag>& to, const std::vector<TimeTag>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Piece sizes spread evenly over the orders of magnitude 1 byte .. max_piece.
inline size_t random_piece(std::mt19937_64& rng, size_t max_piece) {
  const double top = std::log(static_cast<double>(max_piece) + 1.0);
  const double x = std::uniform_real_distribution<double>(0.0, top)(rng);
  return std::clamp<size_t>(static_cast<size_t>(std::exp(x)), 1, max_piece);
}

inline std::vector<TimeTag> feed_in_pieces(StreamDecoder& d, const std::vector<uint8_t>& bytes, std::mt19937_64& rng,
                                           size_t max_piece) {
  std::vector<TimeTag> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t n = std::min(random_piece(rng, max_piece), bytes.size() - pos);
    append(out, d.feed(bytes.data() + pos, n));
    pos += n;
  }
  append(out, d.feed(nullptr, 0));
  return out;
}

// What the decoder should rebuild for these events.
inline std::vector<TimeTag> expected_tags(const std::vector<Event>& events, const PackedConfig& cfg) {
  const PackedEncoder enc(cfg);
  const unsigned mask = cfg.channel_mask == 0 ? 15u : (cfg.channel_mask & 15u);
  std::vector<TimeTag> out;
  for (const Event& e : events)
    if ((mask >> e.channel) & 1u) out.push_back({e.channel, enc.decoded_time(e.time_ps)});
  return out;
}

// Names the first difference: a failing comparison of 100,000 tags is
// otherwise unreadable.
inline ::testing::AssertionResult same_tags(const std::vector<TimeTag>& got, const std::vector<TimeTag>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i]))
      return ::testing::AssertionFailure() << "first difference at tag " << i << " of " << want.size() << ": got ("
                                           << int(got[i].channel) << "," << got[i].time_ps << ") want ("
                                           << int(want[i].channel) << "," << want[i].time_ps << ")";
  }
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "got " << got.size() << " tags, want " << want.size();
  return ::testing::AssertionSuccess();
}

// Sets or clears QARN_PACKED_DEBUG for one scope.
class DebugEnv {
 public:
  explicit DebugEnv(bool on) {
    const char* v = std::getenv("QARN_PACKED_DEBUG");
    had_ = v != nullptr;
    if (had_) old_ = v;
    if (on)
      setenv("QARN_PACKED_DEBUG", "1", 1);
    else
      unsetenv("QARN_PACKED_DEBUG");
  }
  ~DebugEnv() {
    if (had_)
      setenv("QARN_PACKED_DEBUG", old_.c_str(), 1);
    else
      unsetenv("QARN_PACKED_DEBUG");
  }
  DebugEnv(const DebugEnv&) = delete;
  DebugEnv& operator=(const DebugEnv&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace packed_test
