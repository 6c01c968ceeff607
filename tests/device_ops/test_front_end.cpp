// Threshold DACs, delay-line masks and offsets, fine look-up tables and the
// calibration source over the simulated instrument's serial link.
#include "device_ops/sim_device.hpp"

#include <cmath>
#include <cstring>
#include <limits>

using qarn::sim::Direction;
using qarn::timing::DeviceImpl;

// Input n takes entry n of the table, but the addresses are not consecutive: 04, 05, 06 and then
// 0B for input 3. Byte 6 of the frame carries the address and bytes 7 and 8 the code, high byte
// first, so 0x1234 for input 0 ends in 04 12 34.
TEST(Dac, CodesGoToTheFourInputAddresses) {
  SimDevice sd;
  const uint16_t codes[4] = {0x1234, 0x8000, 0x0001, 0xFFFF};
  ASSERT_EQ(sd.dev.set_dac_codes(codes), ZR_OK) << sd.dev.last_error.get();
  const auto sent = sd.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(hex(sent[0]), "60 00 00 00 00 00 04 12 34");
  EXPECT_EQ(hex(sent[1]), "60 00 00 00 00 00 05 80 00");
  EXPECT_EQ(hex(sent[2]), "60 00 00 00 00 00 06 00 01");
  EXPECT_EQ(hex(sent[3]), "60 00 00 00 00 00 0B FF FF");
  EXPECT_EQ(sd.model().state().dac_codes, (std::array<uint16_t, 4>{0x1234, 0x8000, 0x0001, 0xFFFF}));
  // A null table is refused before anything is written, so the transcript still holds the four
  // frames from above.
  EXPECT_EQ(sd.dev.set_dac_codes(nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.sent().size(), 4u);
}

// A DAC write goes out once on this link, whether the echo is wrong or missing, unlike the
// calibration divider, which is sent three times. The counts of 0x60 frames pin that down.
TEST(Dac, SerialLinkTriesOnce) {
  SimDevice sd;
  sd.set_faults([](qarn::sim::Faults& f) { f.wrong_echo_codes.set(0x60); });
  EXPECT_EQ(sd.dev.send_dac(0x0B, 0x8000), ZR_PROTOCOL_ERROR);
  ASSERT_EQ(sd.sent(0x60).size(), 1u);
  // A reply's id is the command code with bit 7 set, so 0x60 is answered by 0xE0. The expected
  // text is built from the echo the model recorded, so it holds whichever bits the model
  // falsified.
  const Frame echo = sd.replies(0xE0).at(0);
  char want[128];
  std::snprintf(want, sizeof want, "DAC ack mismatch: sent flags=0x0B word=0x8000, got flags=0x%02X word=0x%04X",
                unsigned{echo[6]}, unsigned{echo[7]} << 8 | echo[8]);
  EXPECT_EQ(sd.dev.last_error.get(), want);

  // The first failing input ends the table.
  sd.model().clear_transcript();
  const uint16_t codes[4] = {1, 2, 3, 4};
  // Codes are written in input order and the first error is returned at once, so one frame here
  // means inputs 1 to 3 were not touched.
  EXPECT_EQ(sd.dev.set_dac_codes(codes), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(sd.sent(0x60).size(), 1u);

  sd.set_faults([](qarn::sim::Faults& f) {
    // The helper edits the faults already set, so the wrong echo has to be cleared by hand before
    // silence can be tested alone.
    f.wrong_echo_codes.reset();
    f.silent_codes.set(0x60);
  });
  sd.model().clear_transcript();
  EXPECT_EQ(sd.dev.send_dac(0x04, 1), ZR_TIMEOUT);
  EXPECT_EQ(sd.sent(0x60).size(), 1u);

  // A link that has hung up must be told apart from an instrument that does not answer: I/O error
  // here, time-out above. It comes last because the pseudo-terminal is gone afterwards.
  sd.unplug();
  EXPECT_EQ(sd.dev.send_dac(0x04, 1), ZR_IO_ERROR);
}

// Each mask is ANDed with 0x1F before it is compared with the cache. In the second call 0x21
// becomes 0x01 and 0x42 becomes 0x02, which equals what the first call stored, so two successful
// calls leave a single 0x71 frame.
TEST(DelayLines, MasksAreCachedAndCutToFiveLines) {
  SimDevice sd;
  ASSERT_EQ(sd.dev.set_tdl_active_masks({0xFF, 0x01, 0x02, 0x13}), ZR_OK) << sd.dev.last_error.get();
  ASSERT_EQ(sd.dev.set_tdl_active_masks({0x1F, 0x21, 0x42, 0x13}), ZR_OK) << "same masks after the cut";
  auto sent = sd.sent(0x71);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hex(sent[0]), "71 1F 01 02 13 00 00 00 00");

  std::array<uint8_t, 4> got{};
  // Reading goes to the instrument with a 0x72 frame even though the cache is filled, so the
  // result shows the masks the instrument really holds.
  ASSERT_EQ(sd.dev.get_tdl_active_masks(got), ZR_OK);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0x1F, 0x01, 0x02, 0x13}));
  EXPECT_EQ(hex(sd.sent(0x72).at(0)), "72 00 00 00 00 00 00 00 00");

  // A failed write leaves the cache alone; a new handle sends again.
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x71); });
  // These masks differ from the cached ones, so the call has to use the link and runs into the
  // missing reply. Had the cache been updated before the acknowledgement, a retry with the same
  // masks would be skipped.
  EXPECT_EQ(sd.dev.set_tdl_active_masks({7, 7, 7, 7}), ZR_TIMEOUT);
  EXPECT_EQ(sd.dev.tdl_masks, (std::array<uint8_t, 4>{0x1F, 0x01, 0x02, 0x13}));
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.reset(); });
  sd.dev.close();
  ASSERT_EQ(sd.dev.open(sd.pty.path(), 3000000), ZR_OK);
  // Drops the two earlier 0x71 frames, the accepted one and the unanswered one, so the count below
  // covers the new handle only.
  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.set_tdl_active_masks({0x1F, 0x01, 0x02, 0x13}), ZR_OK);
  EXPECT_EQ(sd.sent(0x71).size(), 1u);
}

TEST(DelayLines, OffsetSelectorAndClamp) {
  SimDevice sd;
  const struct {
    uint8_t input, line;
    int ps;
    const char* frame;
  } cases[] = {
      {1, 2, 40000, "73 09 7F FF 00 00 00 00 00"},
      {3, 9, -40000, "73 07 80 00 00 00 00 00 00"},  // line 9 AND 7 = 1
      {0, 4, -1, "73 10 FF FF 00 00 00 00 00"},
      {2, 0, 32767, "73 02 7F FF 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    sd.model().clear_transcript();
    ASSERT_EQ(sd.dev.set_tdl_offset_ps(c.input, c.line, c.ps), ZR_OK) << sd.dev.last_error.get();
    EXPECT_EQ(hex(sd.sent().at(0)), c.frame);
  }
  // Clearing the transcript does not reset the model's state, so offsets written in earlier rounds
  // can still be checked here.
  EXPECT_EQ(sd.model().state().tdl_offset_ps[1][2], 32767);
  EXPECT_EQ(sd.model().state().tdl_offset_ps[0][4], -1);
  sd.model().clear_transcript();
  // An input beyond 3 is refused, whereas a line beyond 7 is merely cut to three bits as in the
  // table above.
  EXPECT_EQ(sd.dev.set_tdl_offset_ps(4, 0, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "channel must be 0..3");
  EXPECT_TRUE(sd.sent().empty());
}

TEST(FineLut, SingleEntries) {
  SimDevice sd;
  // Written without reading the reply: the instrument's answer stays queued.
  ASSERT_EQ(sd.dev.set_fine_lut_entry(0, 1, 511, 0x1234, true, false), ZR_OK);
  // The call returned without waiting, so the model may not have seen the frame yet. Two
  // transcript entries mean the frame and its answer have both been handled.
  ASSERT_TRUE(sd.model().wait_for_transcript(2, 1000));
  // Bytes 2 and 3 hold the code, 511 = 01 FF. The fifth argument sets the top bit of the value,
  // turning 12 34 into 92 34; the model stores the value without that bit.
  EXPECT_EQ(hex(sd.sent().at(0)), "70 04 01 FF 92 34 00 00 00");
  EXPECT_EQ(sd.model().fine_lut(0, 1).at(511), 0x1234);
  // Both entries are answered with the same id, so a reply left in the input could be taken for
  // the answer to the next call.
  sd.dev.cmd_purge();
  ASSERT_EQ(sd.dev.set_fine_lut_entry(3, 2, 0, 1500, false, true), ZR_OK) << sd.dev.last_error.get();
  // The first reply may reach the host only after the purge and answer
  // this call; the frame itself is processed all the same.
  ASSERT_TRUE(sd.model().wait_for_transcript(4, 5000));
  EXPECT_EQ(hex(sd.sent().at(1)), "70 0B 00 00 05 DC 00 00 00");
  EXPECT_EQ(sd.model().fine_lut(3, 2).at(0), 1500);

  sd.model().clear_transcript();
  // Codes run from 0 to 511, so 512 is the first one out of range.
  EXPECT_EQ(sd.dev.set_fine_lut_entry(0, 0, 512, 0, false, true), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "fine LUT code out of range");
  EXPECT_EQ(sd.dev.set_fine_lut_entry(4, 0, 0, 0, false, true), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "channel must be 0..3");
  EXPECT_TRUE(sd.sent().empty());
}

TEST(FineLut, UploadGoesInBatchesOf64) {
  SimDevice sd;
  // Replies that leave 20 ms late show which frames went out before them.
  sd.set_faults([](qarn::sim::Faults& f) {
    f.late_codes.set(0x70);
    f.late_reply_ms = 20;
  });
  std::vector<uint16_t> values(130);
  // The values fall from 3332 to 2429 in steps of 7, all different, so an entry stored under the
  // wrong code shows up.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(3332 - 7 * i);
  ASSERT_EQ(sd.dev.upload_fine_lut(2, 3, values.data(), values.size()), ZR_OK) << sd.dev.last_error.get();

  const auto lut = sd.model().fine_lut(2, 3);
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(lut.at(i), values[i]) << i;

  // A batch is written whole, without waiting for the (late) replies; the
  // next one only after every reply of the one before.
  std::vector<int64_t> sent_ps;
  for (const auto& e : sd.model().transcript()) {
    if (e.direction != Direction::to_instrument || e.frame[0] != 0x70) continue;
    EXPECT_EQ(e.frame[1], 0x0E) << "selector: input 2, line 3";
    // The number of frames seen so far is the code expected next, which checks that codes ascend
    // from 0 without gaps or repeats across batch borders.
    EXPECT_EQ((e.frame[2] << 8 | e.frame[3]), static_cast<int>(sent_ps.size())) << "code";
    sent_ps.push_back(e.time_ps);
  }
  ASSERT_EQ(sent_ps.size(), 130u);
  EXPECT_EQ(sd.replies(0xF0).size(), 130u);
  // One real millisecond is 300,000 cycles, and the model's clock counts 3333 ps for each: 300,000
  // * 3333 = 999,900,000.
  constexpr int64_t kMs = 999'900'000;  // instrument ps per real ms
  for (size_t batch_start : {0u, 64u, 128u}) {
    // 130 entries split into 64, 64 and 2, so the last batch ends at index 129 rather than 191.
    const size_t last = std::min<size_t>(batch_start + 63, 129);
    // Half the reply delay of 20 ms: a batch that paused for even one reply would take longer.
    EXPECT_LT(sent_ps[last] - sent_ps[batch_start], 10 * kMs) << "batch from " << batch_start;
    if (batch_start > 0) {
      // The last reply of the previous batch leaves 20 ms after its frame, so the next batch
      // cannot start sooner; one millisecond is left as tolerance.
      EXPECT_GE(sent_ps[batch_start] - sent_ps[batch_start - 1], 19 * kMs);
    }
  }
  sd.set_faults([](qarn::sim::Faults& f) { f = {}; });

  sd.model().clear_transcript();
  // An empty table, one entry more than 512, a null pointer and a bad input are each refused
  // before the first frame.
  EXPECT_EQ(sd.dev.upload_fine_lut(0, 0, values.data(), 0), ZR_INVALID_ARGUMENT);
  std::vector<uint16_t> too_many(513);
  EXPECT_EQ(sd.dev.upload_fine_lut(0, 0, too_many.data(), too_many.size()), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.upload_fine_lut(0, 0, nullptr, 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.upload_fine_lut(4, 0, values.data(), 1), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "channel must be 0..3");
  EXPECT_TRUE(sd.sent().empty());

  // Replies that never come end the upload after the first batch.
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x70); });
  std::vector<uint16_t> full(512, 100);
  EXPECT_EQ(sd.dev.upload_fine_lut(1, 0, full.data(), full.size()), ZR_TIMEOUT);
  // The figures count replies received and expected within the current batch, not over the 512
  // entries.
  EXPECT_EQ(sd.dev.last_error.get(), "fine LUT upload: timed out draining acks (0/64)");
  EXPECT_EQ(sd.sent(0x70).size(), 64u);
}

// The divider is the source frequency over the wanted one, rounded to nearest and held within 1 to
// 4294967295. 100 kHz gives 309.78, so 310; f0 / 2.4 gives 2 and f0 / 2.6 gives 3. Infinity yields
// a quotient of 0, raised to 1. For 1e-300 the quotient is far beyond 32 bits, so the limit has to
// apply before the conversion to an integer, which is undefined for such a value.
TEST(CalibrationSource, DividerRule) {
  const double f0 = DeviceImpl::kCalibrationSourceHz;
  const struct {
    double hz;
    uint32_t divider;
  } cases[] = {
      {100000, 310},       {31e6, 1},          {0.001, 4294967295u},   {1, 30978261},
      {f0, 1},             {f0 * 2, 1},        {f0 * 1e6, 1},          {std::numeric_limits<double>::infinity(), 1},
      {f0 / 2, 2},         {f0 / 2.4, 2},      {f0 / 2.6, 3},          {f0 / 4294967295.0, 4294967295u},
      {1e-300, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceImpl::calibration_divider(c.hz), c.divider) << c.hz;
}

TEST(CalibrationSource, FrequencyDividerAndSwitch) {
  SimDevice sd;
  uint32_t divider = 0;
  ASSERT_EQ(sd.dev.set_calibration_freq(100000, &divider), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(divider, 310u);
  EXPECT_EQ(hex(sd.sent().at(0)), "32 00 00 00 00 00 00 01 36");
  EXPECT_EQ(sd.model().state().divider, 310u);

  // NaN compares false with everything, so a plain test for freq_hz <= 0 would let it through. The
  // caller's divider keeps its 7 when the frequency is refused.
  for (double bad : {0.0, -5.0, std::nan("")}) {
    divider = 7;
    EXPECT_EQ(sd.dev.set_calibration_freq(bad, &divider), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(sd.dev.last_error.get(), "freq_hz must be > 0");
    EXPECT_EQ(divider, 7u);
  }
  EXPECT_EQ(sd.sent(0x32).size(), 1u);

  sd.model().clear_transcript();
  ASSERT_EQ(sd.dev.enable_calibration_source(), ZR_OK);
  EXPECT_TRUE(sd.model().state().source_on);
  ASSERT_EQ(sd.dev.disable_calibration_source(), ZR_OK);
  EXPECT_FALSE(sd.model().state().source_on);
  const auto sent = sd.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(hex(sent[0]), "30 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(sent[1]), "31 00 00 00 00 00 00 00 00");

  // Lost acknowledgements are errors here.
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x31); });
  EXPECT_EQ(sd.dev.disable_calibration_source(), ZR_TIMEOUT);
}

TEST(CalibrationSource, DividerEchoFailuresOnTheSerialLink) {
  SimDevice sd;
  sd.set_faults([](qarn::sim::Faults& f) { f.wrong_echo_codes.set(0x32); });
  uint32_t divider = 0;
  EXPECT_EQ(sd.dev.set_calibration_freq(100000, &divider), ZR_PROTOCOL_ERROR);
  EXPECT_EQ(divider, 0u);
  // A divider whose echo does not match is sent again, three times in all, before the call gives
  // up.
  EXPECT_EQ(sd.sent(0x32).size(), 3u);
  const auto echoes = sd.replies(0xB2);
  ASSERT_EQ(echoes.size(), 3u);
  // The message names the echo of the third and last try. With bit 0 flipped, 310 (0x136) comes
  // back as 311.
  EXPECT_EQ(sd.dev.last_error.get(),
            "calibration frequency ACK did not echo divider 310, last echoed " + std::to_string(be32(echoes[2].data() + 5)));

  sd.set_faults([](qarn::sim::Faults& f) {
    f.wrong_echo_codes.reset();
    f.silent_codes.set(0x32);
  });
  sd.model().clear_transcript();
  // Takes the divider itself instead of a frequency. Silence is retried just like a wrong echo,
  // but ends as a time-out.
  EXPECT_EQ(sd.dev.set_calibration_inc(310), ZR_TIMEOUT);
  EXPECT_EQ(sd.sent(0x32).size(), 3u);
  EXPECT_TRUE(sd.dev.last_error.contains("timeout")) << sd.dev.last_error.get();

  sd.unplug();
  EXPECT_EQ(sd.dev.set_calibration_inc(310), ZR_IO_ERROR);
}

// Runs the same table of operations under a usb tag stream, a uart tag stream and the count
// stream. Where a refusal is expected, the status, the exact message and the absence of any frame
// are all checked.
TEST(FrontEnd, RefusalsWhileStreaming) {
  SimDevice sd;
  const std::vector<uint16_t> values(4, 0);
  struct Op {
    const char* name;
    std::function<zr_status(DeviceImpl&)> call;
    const char* streaming;  // message while a tag stream runs; null: allowed then
    const char* count;      // message while the count stream runs
  };
  uint32_t divider = 0;
  std::array<uint8_t, 4> masks{};
  const Op ops[] = {
      {"dac", [](DeviceImpl& d) { return d.send_dac(0x04, 0x8000); }, "DAC command not allowed while streaming",
       "DAC command not allowed while a uart tag stream or count stream is running"},
      {"offset", [](DeviceImpl& d) { return d.set_tdl_offset_ps(0, 0, 5); }, "set_tdl_offset not allowed while streaming",
       "set_tdl_offset not allowed while a uart tag stream or count stream is running"},
      {"lut", [](DeviceImpl& d) { return d.set_fine_lut_entry(0, 0, 1, 2, false, true); },
       "set_fine_lut not allowed while streaming",
       "set_fine_lut not allowed while a uart tag stream or count stream is running"},
      {"upload", [&](DeviceImpl& d) { return d.upload_fine_lut(0, 0, values.data(), values.size()); },
       "upload_fine_lut not allowed while streaming",
       "upload_fine_lut not allowed while a uart tag stream or count stream is running"},
      {"set masks", [](DeviceImpl& d) { return d.set_tdl_active_masks({3, 3, 3, 3}); }, nullptr,
       "set_tdl_active_masks() not allowed while a uart tag stream or count stream is running"},
      {"get masks", [&](DeviceImpl& d) { return d.get_tdl_active_masks(masks); }, nullptr,
       "get_tdl_active_masks() not allowed while a uart tag stream or count stream is running"},
      {"divider", [&](DeviceImpl& d) { return d.set_calibration_freq(100000, &divider); }, nullptr,
       "set_calibration_freq not allowed while a uart tag stream or count stream is running"},
      {"source on", [](DeviceImpl& d) { return d.enable_calibration_source(); }, nullptr,
       "enable_calibration_source not allowed while a uart tag stream or count stream is running"},
      {"source off", [](DeviceImpl& d) { return d.disable_calibration_source(); }, nullptr,
       "disable_calibration_source not allowed while a uart tag stream or count stream is running"},
  };

  // A usb tag stream: the command link is free; only the operations that
  // must never run beside a stream refuse.
  sd.dev.streaming = true;
  // The stream flags are set by hand and no tag stream is started, so the outcome depends on these
  // two fields alone.
  sd.dev.stream_transport = ZR_TRANSPORT_USB;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    sd.model().clear_transcript();
    if (op.streaming) {
      EXPECT_EQ(op.call(sd.dev), ZR_INVALID_STATE);
      EXPECT_EQ(sd.dev.last_error.get(), op.streaming);
      EXPECT_TRUE(sd.sent().empty());
    } else {
      EXPECT_EQ(op.call(sd.dev), ZR_OK) << sd.dev.last_error.get();
    }
  }
  // A uart tag stream: every one of them.
  sd.dev.stream_transport = ZR_TRANSPORT_UART;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    sd.model().clear_transcript();
    EXPECT_EQ(op.call(sd.dev), ZR_INVALID_STATE);
    // An operation barred from every tag stream gives its general message here too; the others
    // give the one about the busy command link.
    EXPECT_EQ(sd.dev.last_error.get(), op.streaming ? op.streaming : op.count);
    EXPECT_TRUE(sd.sent().empty());
  }
  sd.dev.streaming = false;
  // The count stream.
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK);
  // The usb round left the masks {3, 3, 3, 3} cached, the same ones the table sets. With the cache
  // dropped, that call cannot succeed without the link.
  sd.dev.tdl_masks_valid = false;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Also removes the frames that started the stream, which would otherwise count as sent by a
    // refused operation.
    sd.model().clear_transcript();
    EXPECT_EQ(op.call(sd.dev), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), op.count);
    EXPECT_TRUE(sd.sent().empty());
  }
  EXPECT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);
}
