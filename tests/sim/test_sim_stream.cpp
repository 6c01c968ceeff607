// The tag stream: every format decodes to the ground truth, masks, links,
// pacing, stop, and the calibration stream's delay-line model.
#include "sim_support.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>

using namespace simtest;
using qarn::sim::SourceConfig;
using qarn::sim::kInstrumentPsPerSecond;
using qarn::timing::Format;
using qarn::timing::StreamDecoder;
using qarn::timing::StreamFileHeader;

namespace {

InstrumentConfig busy_config() {
  InstrumentConfig c = quiet_config();
  c.inputs[0] = {SourceConfig::Kind::poisson, 400000, 0, 0};
  c.inputs[1] = {SourceConfig::Kind::poisson, 150000, 0, 0};
  c.inputs[2] = {SourceConfig::Kind::periodic, 80000, 30, 0};
  c.inputs[3] = {SourceConfig::Kind::poisson, 500, 0, 0};  // long gaps between its events
  c.pairs = {{0, 0x2, 0.3, 2000, 50}};
  return c;
}

struct FormatCase {
  const char* name;
  uint8_t interface_byte;
  Format format;
  int64_t period;  // the decoded times sit a whole number of these off the truth (0: any shift)
};

const FormatCase kFormats[] = {
    {"raw64", 0x01, Format::raw64, kP},
    {"delta32", 0x03, Format::delta32, 0},
    {"packed delta", 0x81, Format::packed_delta, kP},
};

StreamDecoder decoder_for(Format f, uint8_t mask = 15) {
  StreamFileHeader h;
  h.format = f;
  h.mode = qarn::timing::Mode::external;
  h.channel_mask = mask;
  return StreamDecoder(h);
}

// Runs a stream for `ms` model milliseconds and returns what the host read.
std::vector<uint8_t> run_stream(Instrument& in, Link link, int ms) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < ms; ++i) {
    in.advance_clock(kMs);
    const auto got = drain(in, link);
    bytes.insert(bytes.end(), got.begin(), got.end());
  }
  return bytes;
}

// Runs a stream of `ms` model milliseconds from `clock_start`, stops it and
// decodes what the host read in random pieces.
void expect_stream_decodes(const FormatCase& fc, int64_t clock_start, int ms) {
  InstrumentConfig c = busy_config();
  c.clock_start_ps = clock_start;
  c.seed = 7 + static_cast<uint64_t>(fc.interface_byte);
  Instrument in(c);
  start_stream(in, fc.interface_byte);
  auto bytes = run_stream(in, Link::fifo, ms);
  send(in, Link::uart, frame(0x14));
  in.advance_clock(5 * kMs);
  const auto tail = drain(in, Link::fifo);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const auto truth = in.take_truth();
  ASSERT_GT(truth.size(), static_cast<size_t>(ms) * 500);
  EXPECT_EQ(in.stats().stream_bytes_lost, 0u);
  std::set<int> inputs;
  for (const auto& t : truth) inputs.insert(t.channel);
  EXPECT_EQ(inputs.size(), 4u);

  auto decoder = decoder_for(fc.format);
  std::mt19937_64 rng(3);
  expect_truth(decode(decoder, bytes, rng), truth, fc.period);
}

}  // namespace

TEST(SimStream, EveryFormatDecodesToTheGroundTruth) {
  for (const FormatCase& fc : kFormats) {
    SCOPED_TRACE(fc.name);
    expect_stream_decodes(fc, 0, 300);
  }
}

TEST(SimStream, RawAndPackedDecodeAcrossTheClockWrap) {
  // The instrument's clock wraps at P = 3333 x 2^32 ps 150 ms into the run.
  for (const FormatCase& fc : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(fc.name);
    expect_stream_decodes(fc, kP - 150 * kMs, 300);
  }
}

TEST(SimStream, Delta32DecodesAcrossTheClockWrap) {
  // After the wrap the instrument re-sends its time base, now P lower; the
  // decoder places it within 2^41 ps of the input's last time and takes the
  // step of X = 7 x 2^41 - P as the wrap.
  expect_stream_decodes(kFormats[1], kP - 150 * kMs, 300);
}

TEST(SimStream, DecodedTimesFollowTheInstrumentClockAndPackedTimesAreWholeQuanta) {
  InstrumentConfig c = busy_config();
  Instrument in(c);
  start_stream(in, 0x81);
  run_stream(in, Link::fifo, 20);
  const auto truth = in.take_truth();
  ASSERT_FALSE(truth.empty());
  int64_t last[4] = {-1, -1, -1, -1};
  for (const auto& t : truth) {
    EXPECT_EQ(t.time_ps % 8, 0);
    // The reported time is the analog time within one delay-line bin (< 31 ps).
    EXPECT_LE(std::abs(t.time_ps - t.analog_ps), 40);
    EXPECT_GT(t.time_ps, last[t.channel]) << "one input's times increase";
    last[t.channel] = t.time_ps;
  }
}

TEST(SimStream, OnlyInputsOfTheMaskAppear) {
  for (uint8_t mask : {0x1, 0x6, 0xA}) {
    Instrument in(busy_config());
    start_stream(in, 0x81, mask);
    const auto bytes = run_stream(in, Link::fifo, 100);
    const auto truth = in.take_truth();
    std::set<int> seen;
    for (const auto& t : truth) seen.insert(t.channel);
    for (int ch : seen) EXPECT_TRUE((mask >> ch) & 1) << "input " << ch << " outside mask " << int(mask);
    auto decoder = decoder_for(Format::packed_delta, mask);
    std::mt19937_64 rng(5);
    const auto decoded = decode(decoder, bytes, rng);
    // Input 3 fires too rarely to be in every window; the rest must decode.
    EXPECT_GT(decoded.size(), truth.size() / 2) << "mask " << int(mask);
  }
}

TEST(SimStream, StreamFollowsTheInterfaceLinkAndTheFifoOnlyWhileOpen) {
  Instrument in(busy_config());
  exchange(in, Link::uart, frame(0x15, {0x80}));  // uart packed
  send(in, Link::uart, frame(0x12, {0x0F}));
  in.advance_clock(10 * kMs);
  EXPECT_GT(drain(in, Link::uart).size(), 1000u);
  EXPECT_TRUE(drain(in, Link::fifo).empty());
  send(in, Link::uart, frame(0x14));
  in.advance_clock(30 * kMs);  // what was in flight
  drain(in, Link::uart);

  exchange(in, Link::uart, frame(0x15, {0x81}));  // commands on uart, stream on the FIFO
  send(in, Link::uart, frame(0x12, {0x0F}));
  in.advance_clock(10 * kMs);
  EXPECT_TRUE(drain(in, Link::fifo).empty()) << "nobody holds the FIFO open";
  const uint64_t lost = in.stats().stream_bytes_lost;
  EXPECT_GT(lost, 0u);
  in.set_fifo_stream_open(true);
  in.advance_clock(10 * kMs);
  EXPECT_GT(drain(in, Link::fifo).size(), 1000u);
  EXPECT_EQ(drain(in, Link::uart).size(), 9u) << "only the 0x92 reply";
}

TEST(SimStream, AHostThatJoinsLatePlacesEveryInputWithinTheSyncInterval) {
  // The stream's first milliseconds leave the instrument before the host
  // opens the FIFO, so its first sync groups and time bases are lost. Slow
  // inputs (packed delta re-syncs after 1000 events) and simultaneous ones
  // (a delta32 time base places only the tag after it) must still decode
  // from within the sync interval (10 ms) of the host's joining on.
  struct Case {
    const char* name;
    uint8_t interface_byte;
    Format format;
    double rate_hz;
  };
  for (const Case& k : {Case{"packed delta, 1 kHz", 0x81, Format::packed_delta, 1000},
                        Case{"delta32, four simultaneous inputs at 10 kHz", 0x03, Format::delta32, 10000}}) {
    SCOPED_TRACE(k.name);
    InstrumentConfig c = quiet_config();
    for (auto& input : c.inputs) input = {SourceConfig::Kind::periodic, k.rate_hz, 0, 0};
    Instrument in(c);
    exchange(in, Link::uart, frame(0x15, {k.interface_byte}));
    send(in, Link::uart, frame(0x12, {0x0F}));
    in.advance_clock(7 * kMs);
    const int64_t joined = in.now_ps();
    in.set_fifo_stream_open(true);
    auto bytes = run_stream(in, Link::fifo, 100);
    send(in, Link::uart, frame(0x14));
    const auto tail = run_stream(in, Link::fifo, 5);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    EXPECT_GT(in.stats().stream_bytes_lost, 0u) << "the stream's start is lost";

    auto decoder = decoder_for(k.format);
    std::mt19937_64 rng(11);
    const auto decoded = decode(decoder, bytes, rng);
    const auto truth = in.take_truth();
    const int64_t period = static_cast<int64_t>(kInstrumentPsPerSecond / k.rate_hz);
    for (uint8_t input = 0; input < 4; ++input) {
      std::vector<int64_t> got, want;
      for (const auto& t : decoded)
        if (t.channel == input) got.push_back(t.time_ps);
      for (const auto& t : truth)
        if (t.channel == input && t.time_ps >= joined + 10 * kMs + period) want.push_back(t.time_ps);
      ASSERT_FALSE(want.empty());
      ASSERT_GE(got.size(), want.size()) << "input " << int(input);
      // The decoder places the joined stream a whole number of clock periods
      // (delta32: any constant) off the truth; every decoded time is a true one.
      const int64_t shift = got.back() - want.back();
      if (k.format == Format::packed_delta) {
        EXPECT_EQ(shift % kP, 0);
      }
      std::set<int64_t> all;
      for (const auto& t : truth)
        if (t.channel == input) all.insert(t.time_ps);
      size_t wrong = 0;
      for (int64_t t : got) wrong += all.count(t - shift) == 0;
      EXPECT_EQ(wrong, 0u) << "input " << int(input);
    }
  }
}

// A busy packed stream repeats recorded stretches, every sync group's clock
// moved on: the host must decode exactly the ground truth through every
// seam, through a wrap of the clock period (those stretches are generated),
// and when a command or a measurement ends a replay in its middle.
TEST(SimStream, ABusyPackedStreamRepeatsStretchesThatDecodeToTheGroundTruth) {
  struct Case {
    const char* name;
    int64_t clock_start;
    Frame disturb;  // sent 70 ms into the stream (code 0: nothing)
  };
  const Case cases[] = {
      {"replayed stretches", 0, Frame{}},
      {"a wrap of the clock period", kP - 60 * kMs, Frame{}},
      {"a divider write mid-replay", 0, frame32(0x32, 200)},
      {"a measurement mid-replay", 0, frame(0x52)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    InstrumentConfig c = quiet_config();
    c.clock_start_ps = k.clock_start;
    c.inputs[0] = {SourceConfig::Kind::poisson, 1.2e6, 0, 0};
    c.inputs[1] = {SourceConfig::Kind::poisson, 400000, 0, 0};
    c.inputs[2] = {SourceConfig::Kind::periodic, 900000, 30, 0};
    c.inputs[3] = {SourceConfig::Kind::poisson, 2000, 0, 0};
    c.pairs = {{0, 0x2, 0.3, 2000, 50}};
    c.stream_replay_ms = 20;
    Instrument in(c);
    start_stream(in, 0x81);
    auto bytes = run_stream(in, Link::fifo, 70);
    if (k.disturb[0]) send(in, Link::uart, k.disturb);
    auto more = run_stream(in, Link::fifo, 80);
    bytes.insert(bytes.end(), more.begin(), more.end());
    send(in, Link::uart, frame(0x14));
    in.advance_clock(5 * kMs);
    more = drain(in, Link::fifo);
    bytes.insert(bytes.end(), more.begin(), more.end());
    const auto truth = in.take_truth();
    ASSERT_GT(truth.size(), 150u * 2000);
    EXPECT_EQ(in.stats().stream_bytes_lost, 0u);
    EXPECT_GE(in.stats().stretches_replayed, 3u);
    auto decoder = decoder_for(Format::packed_delta);
    std::mt19937_64 rng(5);
    expect_truth(decode(decoder, bytes, rng), truth, kP);
    // A replayed stretch repeats the recorded one's tags a whole stretch
    // later (stream_replay_ms = 20 is 11 units of 3333 x 2^19 ps).
    const int64_t length = 11 * (3333ll << 19);
    std::set<std::pair<int, int64_t>> times;
    for (const auto& t : truth) times.insert({t.channel, t.analog_ps});
    size_t repeated = 0;
    for (const auto& t : truth) repeated += times.count({t.channel, t.analog_ps + length});
    EXPECT_GT(repeated, truth.size() / 3);
  }
}

// The instrument's count of what its stream carried is the ground truth's,
// per input and cell, through replayed stretches (counted there without
// stamping every tag) and without a truth record at all; it says from when
// the stream's bytes reached the host's open FIFO.
TEST(SimStream, TheStreamsTagCountsAreTheGroundTruthsPerInputAndCell) {
  for (const bool truth_kept : {true, false}) {
    SCOPED_TRACE(truth_kept ? "with the truth record" : "without the truth record");
    InstrumentConfig c = quiet_config();
    c.inputs[0] = {SourceConfig::Kind::poisson, 1.2e6, 0, 0};
    c.inputs[1] = {SourceConfig::Kind::periodic, 900000, 30, 0};
    c.inputs[2] = {SourceConfig::Kind::poisson, 300000, 0, 0};
    c.inputs[3] = {SourceConfig::Kind::poisson, 2000, 0, 0};
    c.stream_replay_ms = 20;
    c.seed = 21;
    Instrument with_truth(c);
    c.truth_capacity = truth_kept ? c.truth_capacity : 0;
    Instrument in(c);
    // Cells of 2^20 ps (1 us): a few tags fall near a cell's edge in every
    // replayed stretch.
    constexpr unsigned kBits = 20;
    in.count_stream_tags(kBits);
    exchange(in, Link::uart, frame(0x15, {0x81}));
    send(in, Link::uart, frame(0x12, {0x0F}));
    in.advance_clock(3 * kMs);
    const int64_t opened = in.now_ps();
    in.set_fifo_stream_open(true);
    run_stream(in, Link::fifo, 100);
    EXPECT_GE(in.stats().stretches_replayed, 3u);
    const qarn::sim::StreamTagCounts counts = in.stream_tag_counts();
    EXPECT_EQ(counts.host_from_ps, opened);
    EXPECT_EQ(counts.cell_bits, kBits);

    // The same instrument (same seed, same commands at the same times) with
    // its truth recorded.
    with_truth.count_stream_tags(kBits);
    exchange(with_truth, Link::uart, frame(0x15, {0x81}));
    send(with_truth, Link::uart, frame(0x12, {0x0F}));
    with_truth.advance_clock(3 * kMs);
    with_truth.set_fifo_stream_open(true);
    run_stream(with_truth, Link::fifo, 100);
    std::array<std::map<int64_t, uint64_t>, 4> want;
    uint64_t tags = 0;
    for (const auto& t : with_truth.take_truth()) {
      ++want[t.channel][t.time_ps >> kBits];
      ++tags;
    }
    ASSERT_GT(tags, 100u * 2000);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(counts.cells[i], want[i]) << "input " << i;
      uint64_t sum = 0;
      for (const auto& [cell, n] : want[i]) sum += n;
      EXPECT_EQ(counts.tags[i], sum) << "input " << i;
    }
  }
}

TEST(SimStream, PacingKeepsToTheLinkRateAndOverflowLosesBytes) {
  // raw64 at about 600,000 events a second wants 4.8 MB/s: the uart carries
  // 300 kB/s, the FIFO all of it.
  InstrumentConfig c = busy_config();
  c.inputs[3] = {};
  c.pairs.clear();
  c.inputs[2] = {};
  for (Link link : {Link::uart, Link::fifo}) {
    Instrument in(c);
    in.set_fifo_stream_open(true);
    exchange(in, link, frame(0x15, {static_cast<uint8_t>(link == Link::fifo ? 0x01 : 0x00)}));
    send(in, link, frame(0x12, {0x0F}));
    in.advance_clock(10 * kMs);
    drain(in, link);
    const auto bytes = run_stream(in, link, 100);
    if (link == Link::uart) {
      EXPECT_NEAR(static_cast<double>(bytes.size()), 30000.0, 50.0);
      EXPECT_GT(in.stats().stream_bytes_lost, 300000u);
    } else {
      EXPECT_NEAR(static_cast<double>(bytes.size()), 440000.0, 30000.0);
      EXPECT_EQ(in.stats().stream_bytes_lost, 0u);
    }
  }
}

TEST(SimStream, AnUnlimitedLinkBoundsItsQueueAndCountsWhatOverflows) {
  // The host takes nothing for a second while the FIFO link is unlimited:
  // the host's queue fills (here 256 KiB), then the instrument's queue
  // (800,000 bytes, its depth at the standard 40 MB/s), and the rest of the
  // stream is lost and counted, not kept.
  InstrumentConfig c = busy_config();
  c.fifo_bytes_per_second = 0;
  c.host_queue_bytes = 256u << 10;
  Instrument in(c);
  start_stream(in, 0x81);
  in.advance_clock(1000 * kMs);
  const auto s = in.stats();
  EXPECT_GT(s.stream_bytes, 2'000'000u);
  EXPECT_EQ(in.host_available(Link::fifo), c.host_queue_bytes);
  EXPECT_EQ(s.stream_bytes_waiting[1], 800'000u);
  EXPECT_EQ(s.stream_bytes, s.host_bytes_delivered[1] + s.stream_bytes_waiting[1] + s.stream_bytes_lost);
  // Once the host reads again the queued bytes follow at once.
  for (int i = 0; i < 8; ++i) {
    drain(in, Link::fifo);
    in.advance_clock(kMs);
  }
  EXPECT_LT(in.stats().stream_bytes_waiting[1], 100'000u);
}

TEST(SimStream, RepliesWaitingWhenTheFifoOpensStayWholeAndInOrder) {
  // Opening the FIFO channel gives its host queue the storage of its bound;
  // replies already waiting there, wrapped around their smaller storage,
  // move over intact.
  Instrument in(quiet_config());
  uint32_t sent = 0;
  auto send_dividers = [&](int n) {
    for (int i = 0; i < n; ++i) send(in, Link::fifo, frame32(0x32, sent++));
    in.advance_clock(kMs);
  };
  send_dividers(600);  // 5400 bytes: the storage grows to 8 KiB
  std::vector<uint8_t> replies(4500);
  replies.resize(in.host_read(Link::fifo, replies.data(), replies.size(), 0));
  send_dividers(400);  // past the end of the storage, on from its start
  in.set_fifo_stream_open(true);
  const std::vector<uint8_t> rest = drain(in, Link::fifo);
  replies.insert(replies.end(), rest.begin(), rest.end());
  ASSERT_EQ(replies.size(), 9u * sent);
  for (uint32_t i = 0; i < sent; ++i) {
    ASSERT_EQ(replies[9 * i], 0xB2) << i;
    ASSERT_EQ(value32(replies, 9 * i + 5), i);
  }
}

TEST(SimStream, QueuesDrainedInPiecesKeepEveryByteInOrder) {
  // A link a little faster than the stream leaves part of each slice's bytes
  // in the instrument's queue, and a host reading random small pieces leaves
  // part of its own: both queues wrap around their storage many times.
  Instrument in(busy_config());
  in.set_link_rate(Link::fifo, 3.6e6);  // the stream averages 3.3 MB/s
  start_stream(in, 0x81);
  std::mt19937_64 rng(11);
  std::vector<uint8_t> bytes;
  uint64_t most_waiting = 0;
  for (int i = 0; i < 300; ++i) {
    in.advance_clock(kMs);
    most_waiting = std::max(most_waiting, in.stats().stream_bytes_waiting[1]);
    for (size_t avail = in.host_available(Link::fifo); avail > 0; avail = in.host_available(Link::fifo)) {
      std::vector<uint8_t> piece(1 + rng() % std::min<size_t>(avail, 3000));
      piece.resize(in.host_read(Link::fifo, piece.data(), piece.size(), 0));
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      if (rng() % 4 == 0) break;  // sometimes leave some for later
    }
  }
  send(in, Link::uart, frame(0x14));
  in.advance_clock(50 * kMs);
  const auto tail = drain(in, Link::fifo);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  EXPECT_GT(most_waiting, 0u) << "the link never held bytes back";
  EXPECT_EQ(in.stats().stream_bytes_lost, 0u);
  const auto truth = in.take_truth();
  ASSERT_GT(truth.size(), 100000u);
  auto decoder = decoder_for(Format::packed_delta);
  expect_truth(decode(decoder, bytes, rng), truth, kP);
}

TEST(SimStream, StopEndsTheStreamWithinAFewMilliseconds) {
  Instrument in(busy_config());
  start_stream(in, 0x81);
  run_stream(in, Link::fifo, 20);
  send(in, Link::uart, frame(0x14));
  in.advance_clock(2 * kMs);
  drain(in, Link::fifo);
  in.advance_clock(50 * kMs);
  EXPECT_TRUE(drain(in, Link::fifo).empty());
  EXPECT_FALSE(in.state().streaming);
  // A second start runs a fresh stream that decodes from its first byte.
  in.take_truth();
  send(in, Link::uart, frame(0x12, {0x0F}));
  auto bytes = run_stream(in, Link::fifo, 50);
  send(in, Link::uart, frame(0x14));  // the last record goes out with the stop
  const auto tail = run_stream(in, Link::fifo, 5);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  auto decoder = decoder_for(Format::packed_delta);
  std::mt19937_64 rng(9);
  expect_truth(decode(decoder, bytes, rng), in.take_truth(), kP);
}

TEST(SimStream, CalibrationStreamHasTheDelayLinesCodeDensity) {
  // 0x34 on all four inputs from the internal source at 100 kHz: raw_cf
  // words whose codes are spread over the delay line like its bin widths,
  // so a code-density table matches the true bin centres.
  InstrumentConfig c = quiet_config();
  c.truth_capacity = 0;
  Instrument in(c);
  in.set_fifo_stream_open(true);
  EXPECT_EQ(exchange(in, Link::uart, frame32(0x32, 310))[0], 0xB2);
  exchange(in, Link::uart, frame(0x15, {0x01}));
  send(in, Link::uart, frame(0x34, {0, 0, 0, 2}));
  const auto bytes = run_stream(in, Link::fifo, 1800);
  ASSERT_EQ(bytes.size() % 8, 0u);
  std::array<std::map<int, int>, 4> hist;
  size_t words = 0;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | bytes[i + k];
    if ((w & 0x9FFFE00000000000ull) != 0x14B8600000000000ull) continue;
    ++words;
    hist[(w >> 61) & 3][static_cast<int>(w & 0x1FFF)]++;
  }
  EXPECT_NEAR(static_cast<double>(words), 4 * 180000.0, 4 * 1000.0);
  for (uint8_t input = 0; input < 4; ++input) {
    const auto centres = in.true_bin_centres(input, 2);
    const int codes = static_cast<int>(std::count_if(centres.begin(), centres.end(), [](int v) { return v >= 0; }));
    ASSERT_GT(codes, 100);
    ASSERT_LT(codes, 512);
    EXPECT_LT(hist[input].rbegin()->first, 512);
    EXPECT_EQ(static_cast<int>(hist[input].size()), codes);
    int total = 0;
    for (auto& [code, n] : hist[input]) total += n;
    int below = 0;
    double worst = 0;
    for (int code = 0; code < codes; ++code) {
      const int n = hist[input].count(code) ? hist[input][code] : 0;
      const double centre = 3333.0 * (below + n / 2.0) / total;
      worst = std::max(worst, std::abs(centre - centres[static_cast<size_t>(code)]));
      below += n;
    }
    EXPECT_LT(worst, 10.0) << "input " << int(input);
  }
}

TEST(SimStream, AnUnreadCalibrationStreamCountsItsLostTagsAndStaysWhole) {
  // The source at its fastest (divider 1: 31 MHz on four inputs, 990 MB/s
  // of raw64) for 100 ms while the host reads nothing, then 20 ms read:
  // every edge is counted, every byte is delivered, waiting or lost, and
  // what the host reads are whole calibration words of both sweep ends.
  InstrumentConfig c = quiet_config();
  c.truth_capacity = 0;
  Instrument in(c);
  in.set_fifo_stream_open(true);
  exchange(in, Link::uart, frame32(0x32, 1));
  exchange(in, Link::uart, frame(0x15, {0x01}));
  send(in, Link::uart, frame(0x34, {3, 0x00, 200, 0}));  // dividers 1, 2, 1 (0 runs as 1), 200 periods each
  for (int i = 0; i < 100; ++i) in.advance_clock(kMs);
  const auto before = in.stats();
  const double edges = 4 * 30978260.87 / 1.0 * 0.1;  // at most: every period of divider 1
  EXPECT_GT(static_cast<double>(before.events), 0.6 * edges);
  EXPECT_LT(static_cast<double>(before.events), 1.01 * edges);
  EXPECT_EQ(before.stream_bytes, 8 * before.events);
  EXPECT_EQ(before.stream_bytes,
            before.stream_bytes_lost + before.stream_bytes_waiting[1] + before.host_bytes_delivered[1]);
  EXPECT_LE(before.host_bytes_delivered[1], c.host_queue_bytes);
  const auto bytes = run_stream(in, Link::fifo, 20);
  ASSERT_EQ(bytes.size() % 8, 0u);
  ASSERT_GT(bytes.size(), 4u << 20);  // 120 ms of a 40 MB/s link
  std::set<int64_t> gaps;  // input 0's periods in divider units (32,277 instrument ps)
  uint64_t last = 0;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | bytes[i + k];
    ASSERT_EQ(w & 0x9FFFE00000000000ull, 0x14B8600000000000ull) << "word " << i / 8;
    if ((w >> 61) != 0) continue;
    const uint64_t coarse = (w >> 13) & 0xFFFFFFFFull;
    if (last && coarse > last && coarse - last < 40) gaps.insert(static_cast<int64_t>((coarse - last) * 3333 + 16138) / 32277);
    last = coarse;
  }
  EXPECT_TRUE(gaps.count(1) && gaps.count(2)) << "both dividers of the sweep";
  const auto after = in.stats();
  EXPECT_EQ(after.stream_bytes,
            after.stream_bytes_lost + after.stream_bytes_waiting[1] + after.host_bytes_delivered[1]);
}

TEST(SimStream, SweepStepsTheDividerAndAFineTableChangesReportedTimes) {
  InstrumentConfig c = quiet_config();
  Instrument in(c);
  in.set_fifo_stream_open(true);
  exchange(in, Link::uart, frame32(0x32, 310));
  exchange(in, Link::uart, frame(0x15, {0x01}));
  send(in, Link::uart, frame(0x34, {5, 0x00, 20, 0}));  // 5 steps of 20 periods each
  run_stream(in, Link::fifo, 20);
  send(in, Link::uart, frame(0x33));
  std::set<int64_t> gaps;  // periods of input 0 in divider units (32,277 instrument ps)
  int64_t last = -1;
  for (const auto& t : in.take_truth()) {
    if (t.channel != 0) continue;
    if (last >= 0) gaps.insert((t.analog_ps - last + 16138) / 32277);
    last = t.analog_ps;
  }
  EXPECT_GE(gaps.size(), 5u) << "dividers 310, 311, 309, 312, 308";

  // A fine table of zeros on input 1, line 0: its times fall on whole cycles.
  in.advance_clock(5 * kMs);
  std::vector<uint8_t> upload;
  for (int code = 0; code < 512; ++code) {
    const Frame f = frame(0x70, {0x01, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0, 0});
    upload.insert(upload.end(), f.begin(), f.end());
  }
  in.host_write(Link::uart, upload.data(), upload.size());
  exchange(in, Link::uart, frame(0x30));  // the source drives the inputs for a tag stream too
  exchange(in, Link::uart, frame(0x15, {0x01}));
  send(in, Link::uart, frame(0x12, {0x0F}));
  run_stream(in, Link::fifo, 20);
  size_t ones = 0;
  for (const auto& t : in.take_truth()) {
    if (t.channel == 1) {
      EXPECT_EQ(t.time_ps % 3333, 0);
      ++ones;
    } else if (t.channel == 0) {
      EXPECT_NE(t.time_ps % 3333, 0);  // line 0 of input 0 keeps its table (no bin ends on the cycle)
    }
  }
  EXPECT_GT(ones, 1000u);
}

TEST(SimStream, InternalSourcePackedStreamLocksInInternalMode) {
  // The internal-source tag stream: all active inputs at one rate, re-synced
  // close together, so the strict internal-mode lock and balance hold.
  Instrument in(quiet_config());
  exchange(in, Link::uart, frame32(0x32, 310));
  exchange(in, Link::uart, frame(0x30));
  start_stream(in, 0x81, 0x0F);
  auto bytes = run_stream(in, Link::fifo, 200);
  StreamFileHeader h;
  h.format = Format::packed_delta;
  h.mode = qarn::timing::Mode::internal;
  StreamDecoder decoder(h);
  std::mt19937_64 rng(11);
  // Joined in the middle: the host opens the FIFO late and starts mid-record.
  bytes.erase(bytes.begin(), bytes.begin() + 12345);
  const auto decoded = decode(decoder, bytes, rng, 65536);
  const auto truth = in.take_truth();
  ASSERT_GT(decoded.size(), truth.size() * 9 / 10);
  // The decoded tail equals the truth's tail.
  const size_t skip = truth.size() - decoded.size();
  std::vector<qarn::sim::TruthTag> tail(truth.begin() + static_cast<std::ptrdiff_t>(skip), truth.end());
  expect_truth(decoded, tail, 0);
}
