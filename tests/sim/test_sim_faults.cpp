// Every fault switch of the simulated instrument has an effect a host sees.
#include "sim_support.hpp"

#include <qarn/timing/stream_decoder.hpp>

using namespace simtest;
using qarn::sim::Faults;
using qarn::sim::SourceConfig;

namespace {

// Switches faults on in a simulated instrument and compares what the host reads with the healthy
// result. Reply faults are a table of commands and the exact bytes expected, each run on a new
// instrument. Stream faults are measured against a clean run with the same settings, which works
// because equal settings and seed repeat the same events. The remaining tests look at late
// replies, at measurements that fail to finish or report, and at faults changed on a running
// instrument.
InstrumentConfig streaming_config() {
  InstrumentConfig c = quiet_config();
  c.inputs[0] = {SourceConfig::Kind::poisson, 200000, 0, 0};
  c.inputs[1] = {SourceConfig::Kind::periodic, 100000, 20, 0};
  return c;
}

// raw64 stream for `ms` on the FIFO; the bytes the host read.
std::vector<uint8_t> raw64_run(Instrument& in, int ms) {
  // The default mask 0x0F starts all four inputs. At about 300 events per millisecond and 8 bytes
  // each, roughly 2400 bytes arrive per step.
  start_stream(in, 0x01);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < ms; ++i) {
    in.advance_clock(kMs);
    const auto got = drain(in, Link::fifo);
    bytes.insert(bytes.end(), got.begin(), got.end());
  }
  return bytes;
}

std::vector<qarn::timing::TimeTag> decode_raw64(const std::vector<uint8_t>& bytes) {
  qarn::timing::StreamFileHeader h;
  h.format = qarn::timing::Format::raw64;
  qarn::timing::StreamDecoder d(h);
  return d.feed(bytes.data(), bytes.size());
}

}  // namespace

TEST(SimFaults, ReplyFaults) {
  struct Case {
    const char* what;
    Faults faults;
    Frame command;
    std::vector<uint8_t> reply;
  };
  std::vector<Case> cases;
  {
    // Each block starts from a fresh set of faults, so no switch carries over to the next rows.
    Faults f;
    f.silent_codes.set(0x41);
    cases.push_back({"silent 0x41", f, frame(0x41), {}});
    cases.push_back({"silent 0x41 leaves 0x42", f, frame(0x42), {0xC2, 'T', 'D', 'C', 0, 0, 0, 0, 0}});
  }
  {
    Faults f;
    f.lost_reply_probability = 1.0;
    cases.push_back({"every reply lost", f, frame(0x43), {}});
  }
  {
    Faults f;
    f.wrong_echo_codes.set(0x32);
    // 310 is 0x136 and the faulty echo returns 0x137, so only the last byte differs.
    cases.push_back({"divider echo off by one", f, frame32(0x32, 310), {0xB2, 0, 0, 0, 0, 0, 0, 0x01, 0x37}});
  }
  {
    Faults f;
    f.wrong_echo_codes.set(0x60);
    cases.push_back({"DAC echo", f, frame(0x60, {0x04, 0x80, 0x00}), {0xE0, 0, 0, 0, 0, 0, 0x04, 0x80, 0x01}});
  }
  {
    Faults f;
    // 0xC1 is the id that answers 0x41, but the command sent is 0x42; the true reply follows whole
    // after these three bytes.
    f.reply_prefix = {0x00, 0xC1, 0x55};
    cases.push_back({"garbage with a stray reply id first", f, frame(0x42),
                     {0x00, 0xC1, 0x55, 0xC2, 'T', 'D', 'C', 0, 0, 0, 0, 0}});
  }
  {
    Faults f;
    f.no_clock_control = true;
    cases.push_back({"no clock control: 0x75", f, frame(0x75, {0x01}), {}});
    cases.push_back({"no clock control: 0x76", f, frame(0x76), {}});
  }
  for (const Case& c : cases) {
    InstrumentConfig cfg = quiet_config();
    cfg.faults = c.faults;
    Instrument in(cfg);
    EXPECT_EQ(exchange(in, Link::uart, c.command, 50 * kMs), c.reply) << c.what;
  }

  // Lost at random: some replies, not all, the same ones for the same seed.
  auto answered = [](uint64_t seed) {
    InstrumentConfig cfg = quiet_config();
    cfg.seed = seed;
    cfg.faults.lost_reply_probability = 0.5;
    Instrument in(cfg);
    std::vector<bool> got;
    for (int i = 0; i < 64; ++i) got.push_back(!exchange(in, Link::uart, frame(0x41)).empty());
    return got;
  };
  const auto a = answered(5);
  const auto n = std::count(a.begin(), a.end(), true);
  // Of 64 replies about 32 should arrive, with a standard deviation of 4, so both limits lie more
  // than five deviations away.
  EXPECT_GT(n, 10);
  EXPECT_LT(n, 54);
  // A new instrument with the same seed must lose exactly the same replies.
  EXPECT_EQ(a, answered(5));
}

TEST(SimFaults, LateRepliesArriveAfterTheirDelay) {
  InstrumentConfig cfg = quiet_config();
  cfg.faults.late_codes.set(0x50);
  cfg.faults.late_reply_ms = 300;
  Instrument in(cfg);
  EXPECT_TRUE(exchange(in, Link::uart, frame32(0x50, 1000), 250 * kMs).empty());
  in.advance_clock(60 * kMs);
  // 310 ms after the command, past the delay of 300. A plain drain is needed here, as an exchange
  // would discard the late reply before sending.
  EXPECT_EQ(drain(in, Link::uart).size(), 9u);
  EXPECT_EQ(exchange(in, Link::uart, frame32(0x51, 5)).size(), 9u) << "other codes on time";
}

TEST(SimFaults, MeasurementFaults) {
  // No coincidence engine: done, engine field 1 (status word 6).
  InstrumentConfig cfg = quiet_config();
  cfg.faults.no_coincidence_engine = true;
  {
    Instrument in(cfg);
    exchange(in, Link::uart, frame32(0x50, 3000000));
    exchange(in, Link::uart, frame(0x53));
    in.advance_clock(20 * kMs);
    // The low two bits hold the progress and the bits above them the engine field: 6 is 1 * 4 + 2,
    // while a healthy instrument ends at 0x0A, which is 2 * 4 + 2.
    EXPECT_EQ(value32(exchange(in, Link::uart, frame(0x54, {16}))), 0x06u);
  }
  // Never done: the status word stays busy.
  cfg = quiet_config();
  cfg.faults.measurement_never_done = true;
  {
    Instrument in(cfg);
    exchange(in, Link::uart, frame32(0x50, 3000000));
    exchange(in, Link::uart, frame(0x52));
    // Two seconds are 200 times the 10 ms period, so a slow finish cannot explain the busy word.
    in.advance_clock(2000 * kMs);
    EXPECT_EQ(value32(exchange(in, Link::uart, frame(0x54, {16}))), 0x09u);
  }
  // No count stream: 0x55 is answered but no 0xD8 frame ever comes.
  cfg = quiet_config();
  cfg.faults.no_count_stream = true;
  {
    Instrument in(cfg);
    exchange(in, Link::uart, frame32(0x50, 3000000));
    EXPECT_EQ(exchange(in, Link::uart, frame(0x55))[0], 0xD5);
    in.advance_clock(100 * kMs);
    EXPECT_TRUE(drain(in, Link::uart).empty());
  }
}

TEST(SimFaults, StreamFaults) {
  InstrumentConfig clean = streaming_config();
  Instrument reference(clean);
  const auto clean_bytes = raw64_run(reference, 30);
  const auto clean_truth = reference.take_truth();
  // One 8-byte word per true event: the reference run itself lost nothing, so the cases below can
  // be held against it.
  ASSERT_EQ(clean_bytes.size(), clean_truth.size() * 8);

  {  // garbage before the first word: the decoder resynchronises, nothing lost
    InstrumentConfig c = clean;
    c.faults.garbage_before_stream = 5;
    Instrument in(c);
    const auto bytes = raw64_run(in, 30);
    EXPECT_EQ(bytes.size(), clean_bytes.size() + 5);
    EXPECT_TRUE(std::equal(clean_bytes.begin(), clean_bytes.end(), bytes.begin() + 5));
  }
  {  // garbage inside the stream
    InstrumentConfig c = clean;
    c.faults.garbage_every_bytes = 1000;
    c.faults.garbage_bytes = 3;
    Instrument in(c);
    const auto bytes = raw64_run(in, 30);
    // Garbage follows each full 1000 bytes only if more data comes after it: 3000 clean bytes
    // would get two insertions, not three, hence the - 1.
    EXPECT_EQ(bytes.size(), clean_bytes.size() + 3 * ((clean_bytes.size() - 1) / 1000));
    EXPECT_NE(bytes, clean_bytes);
  }
  {  // a stalled stream stops after N bytes and stays running
    InstrumentConfig c = clean;
    c.faults.stall_after_bytes = 4000;
    Instrument in(c);
    EXPECT_EQ(raw64_run(in, 30).size(), 4000u);
    // Only the data stops; the instrument still reports that it is streaming.
    EXPECT_TRUE(in.state().streaming);
  }
  {  // overflow loses bytes inside the stream
    InstrumentConfig c = clean;
    c.faults.overflow_every_bytes = 5000;
    // 333 is not a multiple of 8, so a loss also cuts through a word and shifts those after it.
    c.faults.overflow_drop_bytes = 333;
    Instrument in(c);
    const auto bytes = raw64_run(in, 30);
    EXPECT_LT(bytes.size(), clean_bytes.size());
    EXPECT_GT(in.stats().stream_bytes_lost, 0u);
    EXPECT_LT(decode_raw64(bytes).size(), clean_truth.size());
  }
  {  // a stream that keeps running after its stop
    InstrumentConfig c = clean;
    c.faults.stop_linger_ms = 30;
    Instrument in(c);
    raw64_run(in, 5);
    send(in, Link::uart, frame(0x14));
    in.advance_clock(20 * kMs);
    // 20 ms after the stop the stream is still within its 30 ms of lingering.
    EXPECT_GT(drain(in, Link::fifo).size(), 1000u);
    in.advance_clock(20 * kMs);
    // The linger ends during this step, so its data is discarded and only the next 20 ms must be
    // silent.
    drain(in, Link::fifo);
    in.advance_clock(20 * kMs);
    EXPECT_TRUE(drain(in, Link::fifo).empty());
  }
  {  // the USB module unplugged mid-stream
    InstrumentConfig c = clean;
    c.faults.unplug = true;
    c.faults.unplug_link = Link::fifo;
    c.faults.unplug_after_bytes = 20000;
    Instrument in(c);
    const auto bytes = raw64_run(in, 30);
    EXPECT_FALSE(in.link_present(Link::fifo));
    EXPECT_TRUE(in.link_present(Link::uart));
    EXPECT_LE(bytes.size(), 20000u);
    // The lower bound shows that the stream was well under way before the link vanished.
    EXPECT_GT(bytes.size(), 10000u);
    EXPECT_TRUE(exchange(in, Link::fifo, frame(0x41)).empty());
  }
}

TEST(SimFaults, SwitchedOnAndOffWhileRunning) {
  Instrument in(quiet_config());
  EXPECT_EQ(exchange(in, Link::uart, frame(0x76)).size(), 9u);
  Faults f;
  f.no_clock_control = true;
  in.set_faults(f);
  EXPECT_TRUE(exchange(in, Link::uart, frame(0x76)).empty());
  // An empty set of faults replaces the old one, and the same instrument answers 0x76 again
  // without being rebuilt.
  in.set_faults({});
  EXPECT_EQ(exchange(in, Link::uart, frame(0x76)).size(), 9u);
}
