// The instrument's command table: replies, echoes, measurement slots, the
// count stream and the reference clock.
#include "sim_support.hpp"

using namespace simtest;

namespace {

// Sends nine-byte command frames to a simulated instrument and compares the reply bytes and the
// resulting state. Each test works on a manual clock, so model time passes only through exchange
// and advance_clock, and every wait below is an exact amount. A reply starts with the command code
// plus 0x80, and measurement results are fetched one slot at a time with 0x54. The table of
// replies runs on a single instrument and depends on its order, while the later tests set up their
// own signals and periods.
struct ReplyCase {
  const char* what;
  Frame command;
  std::vector<uint8_t> reply;  // empty: no reply at all
};

}  // namespace

TEST(SimCommands, RepliesOfTheCommandTable) {
  // A short payload is right-aligned in the frame: 310 is 0x136, so it travels and returns as
  // 0x01, 0x36 in the last two bytes. Rows build on earlier ones, so keep their order: slot 17
  // reads 1 because period 0 was applied as 1, slot 18 reads the window of 7, and the one-input
  // mask answers with the 5 set just before.
  const ReplyCase cases[] = {
      {"manufacturer", frame(0x41), {0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0}},
      {"device class", frame(0x42), {0xC2, 'T', 'D', 'C', 0, 0, 0, 0, 0}},
      {"serial", frame(0x43), {0xC3, 'S', 'I', 'M', '0', '0', '0', '0', '1'}},
      {"start mask 0 means all", frame(0x12, {0x00}), {0x92, 0, 0, 0, 0, 0, 0, 0, 0x0F}},
      {"start mask 5", frame(0x12, {0x05}), {0x92, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"start mask high bits", frame(0x12, {0xF3}), {0x92, 0, 0, 0, 0, 0, 0, 0, 0x03}},
      {"unacknowledged stop", frame(0x14), {}},
      {"unacknowledged calibration stop", frame(0x33), {}},
      {"acknowledged stop", frame(0x13), {0x93, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"interface byte", frame(0x15, {0xD5}), {0x95, 0, 0, 0, 0, 0, 0, 0, 0xD5}},
      {"divider echo 310", frame32(0x32, 310), {0xB2, 0, 0, 0, 0, 0, 0, 0x01, 0x36}},
      {"divider echo max", frame32(0x32, 0xFFFFFFFF), {0xB2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"period", frame(0x50, {0x11, 0xE1, 0xA3, 0x00}), {0xD0, 0, 0, 0, 0, 0x11, 0xE1, 0xA3, 0x00}},
      {"period 0 applies 1", frame32(0x50, 0), {0xD0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"window", frame32(0x51, 7), {0xD1, 0, 0, 0, 0, 0, 0, 0, 7}},
      {"DAC input 3", frame(0x60, {0x0B, 0x80, 0x00}), {0xE0, 0, 0, 0, 0, 0, 0x0B, 0x80, 0x00}},
      {"LUT entry", frame(0x70, {0x04, 0x01, 0xFF, 0x92, 0x34, 0, 0, 0}), {0xF0, 0x04, 0x01, 0xFF, 0x92, 0x34, 0, 0, 0}},
      {"masks", frame(0x71, {0x07, 0x1F, 0x01, 0x02, 0, 0, 0, 0}), {0xF1, 0x07, 0x1F, 0x01, 0x02, 0, 0, 0, 0}},
      {"masks read back", frame(0x72), {0xF2, 0x07, 0x1F, 0x01, 0x02, 0, 0, 0, 0}},
      {"delay-line offset", frame(0x73, {0x09, 0x7F, 0xFF, 0, 0, 0, 0, 0}), {0xF3, 0x09, 0x7F, 0xFF, 0, 0, 0, 0, 0}},
      {"packed profile", frame(0x74, {16, 3}), {0xF4, 0, 0, 0, 0, 0, 0, 16, 3}},
      {"other profile answered with its own", frame(0x74, {12, 2}), {0xF4, 0, 0, 0, 0, 0, 0, 16, 3}},
      {"coincidence offset", frame(0x77, {0x02, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0}),
       {0xF7, 0x02, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0}},
      {"coincidence mask 5", frame(0x78, {0x05}), {0xF8, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"one-input mask keeps the last", frame(0x78, {0x01}), {0xF8, 0, 0, 0, 0, 0, 0, 0, 0x05}},
      {"dead time", frame(0x79, {0x0F, 0, 0, 0, 0, 0, 0x01, 0x00}), {0xF9, 0x0F, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"input window", frame(0x7A, {0x02, 0, 0, 0, 0, 0, 0, 9}), {0xFA, 0x02, 0, 0, 0, 0, 0, 0, 9}},
      {"slot 17 is the period", frame(0x54, {17}), {0xD4, 0, 0, 0, 17, 0, 0, 0, 1}},
      {"slot 18 is the window", frame(0x54, {18}), {0xD4, 0, 0, 0, 18, 0, 0, 0, 7}},
      {"idle status: done, engine present", frame(0x54, {16}), {0xD4, 0, 0, 0, 16, 0, 0, 0, 0x0A}},
      {"unknown code", frame(0x58), {}},
      {"reply id as a command", frame(0xC1), {}},
  };
  Instrument in(quiet_config());
  for (const ReplyCase& c : cases) {
    EXPECT_EQ(exchange(in, Link::uart, c.command), c.reply) << c.what;
    send(in, Link::uart, frame(0x14));  // no stream left running between cases
  }
  const auto st = in.state();
  EXPECT_EQ(st.dac_codes[3], 0x8000);
  // The bytes 0x7F, 0xFF are 32767, the largest positive 16-bit value.
  EXPECT_EQ(st.tdl_offset_ps[1][2], 32767);
  // The four bytes 0xFF, 0xFF, 0xFF, 0xFE are -2 in two's complement, so the offset is signed.
  EXPECT_EQ(st.coincidence_offset_cycles[2], -2);
  EXPECT_EQ(st.dead_time_cycles[1], 256u);
  // Bytes 0x01, 0xFF select entry 511. The value sent was 0x9234; the echo returns it whole, but
  // the table keeps it without the top bit.
  EXPECT_EQ(in.fine_lut(0, 1)[511], 0x1234);  // the flag bit is not part of the value
}

TEST(SimCommands, FramesSplitAcrossWritesAndRepliesOnTheirOwnLink) {
  Instrument in(quiet_config());
  const Frame f = frame(0x41);
  // Four bytes are not yet a command, so silence is expected until the other five complete the
  // frame.
  in.host_write(Link::fifo, f.data(), 4);
  in.advance_clock(kMs);
  EXPECT_TRUE(drain(in, Link::fifo).empty());
  in.host_write(Link::fifo, f.data() + 4, 5);
  in.advance_clock(kMs);
  EXPECT_EQ(drain(in, Link::fifo).size(), 9u);
  EXPECT_TRUE(drain(in, Link::uart).empty());

  // 64 LUT frames back to back: 64 replies, in order.
  std::vector<uint8_t> batch;
  for (int code = 0; code < 64; ++code) {
    // The entry number goes in byte 3 and its value, three times as large, in byte 5; the largest,
    // 63 * 3 = 189, still fits one byte.
    const Frame e = frame(0x70, {0x01, 0, static_cast<uint8_t>(code), 0, static_cast<uint8_t>(code * 3), 0, 0, 0});
    batch.insert(batch.end(), e.begin(), e.end());
  }
  in.host_write(Link::uart, batch.data(), batch.size());
  in.advance_clock(10 * kMs);
  const auto replies = drain(in, Link::uart);
  // Stops the test on a wrong size, as the loop below indexes all 576 bytes.
  ASSERT_EQ(replies.size(), 64u * 9);
  for (int code = 0; code < 64; ++code) {
    EXPECT_EQ(replies[code * 9], 0xF0);
    EXPECT_EQ(replies[code * 9 + 3], code);
  }
  EXPECT_EQ(in.fine_lut(1, 0)[63], 63 * 3);

  // A partial frame left alone is dropped, so the next frame stays aligned.
  in.host_write(Link::uart, f.data(), 3);
  in.advance_clock(200 * kMs);
  // Were the three old bytes kept, six bytes of this frame would complete them into a 0x41 command
  // and the reply would start with 0xC1.
  EXPECT_EQ(exchange(in, Link::uart, frame(0x42))[0], 0xC2);
}

TEST(SimCommands, OneShotMeasurementsReportDoneAfterThePeriod) {
  InstrumentConfig c = quiet_config();
  // 5000 events per second give 500 in the 0.1 s period, whatever the phase, to within one.
  c.inputs[2] = {qarn::sim::SourceConfig::Kind::periodic, 5000, 0, 0};
  // About 2000 random events are expected per period, so the limit of 1500 used below lies far
  // under the normal scatter.
  c.inputs[0] = {qarn::sim::SourceConfig::Kind::poisson, 20000, 0, 0};
  c.pairs = {{0, 0x2, 1.0, 1000, 0}};  // every input-0 event has a partner on input 1, 1 ns later
  Instrument in(c);
  // Period 0.1 s = 30,000,000 cycles; window 10 cycles.
  exchange(in, Link::uart, frame32(0x50, 30000000));
  exchange(in, Link::uart, frame32(0x51, 10));
  EXPECT_EQ(exchange(in, Link::uart, frame(0x52)), (std::vector<uint8_t>{0xD2, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Each exchange lets 1 ms pass, so only a few of the 100 ms are over.
  EXPECT_EQ(value32(exchange(in, Link::uart, frame(0x54, {16}))), 0x09u);  // busy
  in.advance_clock(100 * kMs);
  EXPECT_EQ(value32(exchange(in, Link::uart, frame(0x54, {16}))), 0x0Au);
  const uint32_t n2 = value32(exchange(in, Link::uart, frame(0x54, {2})));
  EXPECT_NEAR(n2, 500, 1);
  // Input 3 has no source and must count nothing.
  EXPECT_EQ(value32(exchange(in, Link::uart, frame(0x54, {3}))), 0u);

  exchange(in, Link::uart, frame(0x53));
  // One millisecond beyond the period, so the result is ready before the slots are read.
  in.advance_clock(101 * kMs);
  std::array<uint32_t, 19> slot{};
  for (uint8_t s = 0; s < 19; ++s) slot[s] = value32(exchange(in, Link::uart, frame(0x54, {s})));
  EXPECT_EQ(slot[16], 0x0Au);
  EXPECT_GT(slot[0], 1500u);
  // Input 1 has no source of its own; its counts are the partners of input 0, one for each event.
  EXPECT_EQ(slot[1], slot[0]);
  EXPECT_EQ(slot[5], slot[0]);  // pair (0,1): every herald with its partner
  for (int s = 6; s <= 15; ++s) EXPECT_EQ(slot[s], 0u) << "slot " << s << " is outside mask 0x3";
  EXPECT_EQ(slot[17], 30000000u);
  EXPECT_EQ(slot[18], 10u);

  // An offset larger than the window separates the pairs.
  exchange(in, Link::uart, frame(0x77, {0x00, 0, 0, 0, 100, 0, 0, 0}));
  exchange(in, Link::uart, frame(0x53));
  in.advance_clock(101 * kMs);
  EXPECT_LT(value32(exchange(in, Link::uart, frame(0x54, {5}))), 20u) << "only chance coincidences";
  // The single counts remain, so the low pair count does not come from a measurement that never
  // ran.
  EXPECT_GT(value32(exchange(in, Link::uart, frame(0x54, {0}))), 1500u);
}

TEST(SimCommands, CountStreamSendsOneSamplePerPeriodUntilStopped) {
  InstrumentConfig c = quiet_config();
  c.inputs[1] = {qarn::sim::SourceConfig::Kind::periodic, 10000, 0, 0};
  Instrument in(c);
  exchange(in, Link::uart, frame32(0x50, 3000000));  // 10 ms
  EXPECT_EQ(exchange(in, Link::uart, frame(0x55))[0], 0xD5);
  // With the 1 ms of the exchange, 36 ms have passed: three full periods of 10 ms, the fourth
  // still open.
  in.advance_clock(35 * kMs);
  const auto bytes = drain(in, Link::uart);
  // Three samples of five frames, nine bytes each. The reply to 0x55 was already drained by the
  // exchange.
  ASSERT_EQ(bytes.size(), 3u * 5 * 9);
  for (size_t f = 0; f < 15; ++f) {
    const uint8_t* p = bytes.data() + f * 9;
    EXPECT_EQ(p[0], 0xD8);
    // Frames 0 to 4 carry 0, frames 5 to 9 carry 1 and frames 10 to 14 carry 2, high byte first.
    EXPECT_EQ((p[1] << 8) | p[2], static_cast<int>(f / 5)) << "sequence number per period";
    const uint8_t want_slot[5] = {17, 0, 1, 2, 3};
    EXPECT_EQ(p[4], want_slot[f % 5]);
    const uint32_t v = (uint32_t{p[5]} << 24) | (p[6] << 16) | (p[7] << 8) | p[8];
    if (p[4] == 17) {
      EXPECT_EQ(v, 3000000u);
    } else if (p[4] == 1) {
      // 10000 events per second over 10 ms make 100, give or take one at the edges.
      EXPECT_NEAR(v, 100, 1);
    } else {
      EXPECT_EQ(v, 0u);
    }
  }
  // About 37 ms have passed, so no fourth sample can come before this reply.
  EXPECT_EQ(exchange(in, Link::uart, frame(0x57))[0], 0xD7);
  in.advance_clock(50 * kMs);
  // Five more samples would have come in this time had the stream kept running.
  EXPECT_TRUE(drain(in, Link::uart).empty());
}

TEST(SimCommands, ReferenceClockStatus) {
  struct Case {
    bool present;
    // Sent as the last byte of the 0x75 frame.
    uint8_t p7;
    // Expected bytes 1 to 4 of the reply to 0x76.
    std::array<uint8_t, 4> status;
  } cases[] = {
      {false, 0x01, {1, 1, 0, 0x00}},  // internal
      {false, 0x06, {2, 1, 1, 0x30}},  // external requested, missing: fallback + warning, 1 PPS out
      {true, 0x06, {2, 2, 1, 0x03}},   // external present and locked
      {true, 0x00, {0, 2, 0, 0x03}},   // auto takes the external one
      {false, 0x00, {0, 1, 0, 0x00}},  // auto without one
  };
  for (const Case& c : cases) {
    InstrumentConfig cfg = quiet_config();
    cfg.reference_present = c.present;
    Instrument in(cfg);
    const auto set = exchange(in, Link::uart, frame(0x75, {c.p7}));
    const auto get = exchange(in, Link::uart, frame(0x76));
    ASSERT_EQ(get.size(), 9u);
    EXPECT_EQ(set[0], 0xF5);
    EXPECT_EQ(get[0], 0xF6);
    // Setting and reading must report the same status; only the reply id in byte 0 differs.
    EXPECT_TRUE(std::equal(set.begin() + 1, set.end(), get.begin() + 1));
    EXPECT_EQ((std::array<uint8_t, 4>{get[1], get[2], get[3], get[4]}), c.status) << "p7 " << int(c.p7);
  }
}

TEST(SimCommands, RecoveryBurstStopsEverythingInAnyState) {
  InstrumentConfig c = quiet_config();
  c.inputs[0] = {qarn::sim::SourceConfig::Kind::poisson, 50000, 0, 0};
  // State 0 leaves the instrument idle, state 1 starts a tag stream and state 2 a count stream
  // with a 10 ms period.
  for (int state = 0; state < 3; ++state) {
    Instrument in(c);
    in.set_fifo_stream_open(true);
    if (state == 1) {
      exchange(in, Link::fifo, frame(0x30));
      exchange(in, Link::fifo, frame(0x15, {0x81}));
      send(in, Link::fifo, frame(0x12, {0x0F}));
    } else if (state == 2) {
      send(in, Link::fifo, frame(0x34, {0, 0, 0, 2}));
      exchange(in, Link::fifo, frame32(0x50, 3000000));
      send(in, Link::fifo, frame(0x55));
    }
    in.advance_clock(5 * kMs);
    std::vector<uint8_t> burst;
    // Ten rounds of four commands go out as one write of 360 bytes.
    for (int round = 0; round < 10; ++round)
      for (uint8_t code : {0x14, 0x33, 0x57, 0x31}) {
        const Frame f = frame(code);
        burst.insert(burst.end(), f.begin(), f.end());
      }
    in.host_write(Link::fifo, burst.data(), burst.size());
    in.advance_clock(40 * kMs);
    // Throws away replies and data still on their way; only the 100 ms after this must be silent.
    drain(in, Link::fifo);
    in.advance_clock(100 * kMs);
    EXPECT_TRUE(drain(in, Link::fifo).empty()) << "state " << state;
    const auto st = in.state();
    EXPECT_FALSE(st.streaming);
    EXPECT_FALSE(st.source_on);
    EXPECT_FALSE(st.count_stream);
    // A normal answer shows that the burst left the link usable and the frames aligned.
    EXPECT_EQ(exchange(in, Link::fifo, frame(0x41))[0], 0xC1);
  }
}
