// Identity texts and the reference clock over the simulated instrument's
// serial link.
#include "device_ops/sim_device.hpp"

#include <qarn/timing/reference_clock.hpp>

#include <cstring>

using qarn::timing::DeviceImpl;

// Runs one table through identify(), which sends the codes 41, 42 and 43 and then judges the three
// texts together. A case either yields trimmed fields and a joined id, or a zeroed record and an
// error that quotes the raw payloads.
TEST(Identity, TrimsChecksAndFormatsTheInstrumentTexts) {
  const struct {
    std::string mfg, device_class, serial;
    zr_status status;
    const char* id;  // on success
    // Kept apart from the configured text because trailing blanks are trimmed while bytes behind
    // an inner NUL survive: "AB" plus six blanks becomes two bytes, "A\0B" stays three.
    std::string mfg_field;  // the bytes of the field up to its size
  } cases[] = {
      {"QARN", "TDC", "SIM00001", ZR_OK, "QARN-TDC-SIM00001", std::string("QARN", 4)},
      {"AB      ", "TDC", "SIM00001", ZR_OK, "AB-TDC-SIM00001", std::string("AB", 2)},
      // Inner NUL: the bytes stay in the field, the text ends at the NUL.
      {std::string("A\0B", 3), "TDC", "SIM00001", ZR_OK, "A-TDC-SIM00001", std::string("A\0B", 3)},
      {" QARN", "TDC", "12345678", ZR_OK, " QARN-TDC-12345678", std::string(" QARN", 5)},
      // Blanks only: an empty text.
      {"        ", "TDC", "SIM00001", ZR_PROTOCOL_ERROR, nullptr, {}},
      {"QA\x7FN", "TDC", "SIM00001", ZR_PROTOCOL_ERROR, nullptr, {}},
      {"QARN", "TDC", "\x80SIM", ZR_PROTOCOL_ERROR, nullptr, {}},
      {"QARN", "\x1FTDC", "SIM00001", ZR_PROTOCOL_ERROR, nullptr, {}},
  };
  // The texts are part of the instrument's configuration, so a new SimDevice is built per case. A
  // failed ASSERT leaves the whole test, and the remaining cases then do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mfg + "/" + c.device_class + "/" + c.serial);
    auto config = quiet_config();
    config.manufacturer = c.mfg;
    config.device_class = c.device_class;
    config.serial = c.serial;
    SimDevice sd(config);
    zr_identity id;
    // The fill makes bytes that identify() leaves unwritten visible, both in the padding of a good
    // field and in a record that must come back zeroed.
    std::memset(&id, 0x5A, sizeof id);
    // The texts are checked here, not the reply wait: a wait a busy machine
    // keeps (the instrument answers at once when it is scheduled).
    ASSERT_EQ(sd.dev.identify(id, 5000), c.status) << sd.dev.last_error.get();

    // Three frames are expected in the failing cases too: an unprintable manufacturer text does
    // not cut the exchange short, so the error can show all three payloads.
    const auto sent = sd.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(hex(sent[0]), "41 00 00 00 00 00 00 00 00");
    EXPECT_EQ(sent[1][0], 0x42);
    EXPECT_EQ(sent[2][0], 0x43);

    if (c.status == ZR_OK) {
      // Compares all 16 bytes of the field, since a string compare would stop at the first NUL and
      // miss both the kept "B" of "A\0B" and stale bytes in the padding.
      EXPECT_EQ(std::string(id.mfg, sizeof id.mfg), c.mfg_field + std::string(16 - c.mfg_field.size(), '\0'));
      EXPECT_STREQ(id.device_class, c.device_class.c_str());
      EXPECT_STREQ(id.id, c.id);
    } else {
      const zr_identity zero{};
      EXPECT_EQ(std::memcmp(&id, &zero, sizeof id), 0) << "record not zeroed";
      // The three raw payloads, as the instrument sent them.
      const auto r = sd.replies();
      ASSERT_EQ(r.size(), 3u);
      // Byte 0 of a reply is its code, so the payload starts one byte further on.
      auto payload = [](const Frame& f) { return qarn::timing::payload_hex(f.data() + 1); };
      EXPECT_EQ(sd.dev.last_error.get(), "identity reply payload was not printable ASCII mfg=[" + payload(r[0]) +
                                             "] class=[" + payload(r[1]) + "] serial=[" + payload(r[2]) + "]");
    }
  }
}

// A missing reply is handled differently from an unprintable one: the exchange stops at the silent
// 0x42, 0x43 is not sent, and the manufacturer text already stored is kept instead of the record
// being zeroed.
TEST(Identity, FirstFailureEndsTheExchange) {
  auto config = quiet_config();
  config.faults.silent_codes.set(0x42);
  SimDevice sd(config);
  zr_identity id{};
  EXPECT_EQ(sd.dev.identify(id, 60), ZR_TIMEOUT);
  EXPECT_STREQ(id.mfg, "QARN");  // what was filled before the failure stays
  EXPECT_EQ(sd.sent(0x43).size(), 0u);
}

// Checks the decoder alone, without an instrument. In the first row the flag byte 0x1B has bits 0,
// 1, 3 and 4 set, giving present, locked, pps and fallback, and the last four bytes, high byte
// first, give 0x0000012C = 300. In the second row 0xFE reads as 2 for the active source but as 0
// for the signal.
TEST(ReferenceClock, DecodesTheStatusPayload) {
  const struct {
    Frame p;  // p[0] unused: payload in p[1..8]
    zr_ref_clock_status want;
  } cases[] = {
      // requested external, active internal, 1 PPS, present, locked, pps, fallback; raw 300
      {{0, 0x02, 0x01, 0x01, 0x1B, 0x00, 0x00, 0x01, 0x2C}, {2, 1, 1, 1, 1, 1, 1, 0, 300}},
      // 3 reads as auto; only the low bits count; bits 2, 6, 7 of p3 ignored
      {{0, 0x03, 0xFE, 0xFE, 0xC4, 0x12, 0x34, 0x56, 0x78}, {0, 2, 0, 0, 0, 0, 0, 0, 0x12345678}},
      {{0, 0x00, 0x00, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 1, 0xFFFFFFFF}},
      {{0, 0xFD, 0x01, 0x00, 0x10, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    zr_ref_clock_status got;
    // Prefilled so that a byte the decoder fails to write shows up in the memcmp.
    std::memset(&got, 0x5A, sizeof got);
    DeviceImpl::parse_ref_clock_status_payload(c.p.data() + 1, got);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << hex(c.p);
  }
}

TEST(ReferenceClock, SetSendsSourceAndSignalThenReadsTheStatus) {
  SimDevice sd;
  zr_ref_clock_status st{};
  ASSERT_EQ(sd.dev.set_reference_clock(ZR_REF_EXTERNAL, ZR_REF_SIGNAL_1PPS, &st), ZR_OK) << sd.dev.last_error.get();
  const auto set = sd.sent(0x75);
  ASSERT_EQ(set.size(), 1u);
  // Source and signal share the last byte: external is 2 in the low two bits, 1 PPS is 1 shifted
  // left by two, and together they make 06.
  EXPECT_EQ(hex(set[0]), "75 00 00 00 00 00 00 00 06");

  // The status read follows the instrument's clock switch (100 ms).
  const auto transcript = sd.model().transcript();
  // The -1 start values let the check below tell a missing status read from one at time 0.
  int64_t set_ps = -1, read_ps = -1;
  for (const auto& e : transcript) {
    if (e.direction != qarn::sim::Direction::to_instrument) continue;
    if (e.frame[0] == 0x75) set_ps = e.time_ps;
    if (e.frame[0] == 0x76) read_ps = e.time_ps;
  }
  ASSERT_GE(read_ps, 0) << "no status read";
  // Times are in picoseconds, so the bound is 99 ms, one less than the 100 ms switch.
  EXPECT_GE(read_ps - set_ps, 99'000'000'000);

  // The returned record must equal the decoded 0xF6 reply, which ties it to the status read and
  // not to the 0xF5 acknowledgement.
  const auto f6 = sd.replies(0xF6);
  ASSERT_EQ(f6.size(), 1u);
  zr_ref_clock_status want{};
  DeviceImpl::parse_ref_clock_status_payload(f6[0].data() + 1, want);
  EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);
  EXPECT_EQ(st.requested, ZR_REF_EXTERNAL);
  EXPECT_EQ(st.signal, ZR_REF_SIGNAL_1PPS);

  // The client layer's view of the same record.
  const auto view = qarn::timing::ReferenceClockStatus::from_c(st);
  EXPECT_EQ(view.requested, qarn::timing::ReferenceClockSource::external);
  EXPECT_EQ(static_cast<uint32_t>(view.active), st.active);
  EXPECT_EQ(view.signal, qarn::timing::ReferenceSignal::one_pps);
  EXPECT_EQ(view.external_present, st.external_present != 0);
  EXPECT_EQ(view.fallback, st.fallback != 0);
  EXPECT_EQ(view.raw, st.raw);

  sd.model().clear_transcript();
  // The status pointer is optional; with null the call ends after the acknowledgement and skips
  // the 0x76 read.
  ASSERT_EQ(sd.dev.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_OK);
  EXPECT_EQ(sd.sent(0x75).size(), 1u);
  EXPECT_EQ(sd.sent(0x76).size(), 0u) << "no status asked for";

  zr_ref_clock_status now{};
  ASSERT_EQ(sd.dev.get_reference_clock_status(now), ZR_OK);
  EXPECT_EQ(now.requested, ZR_REF_INTERNAL);
  EXPECT_EQ(now.active, ZR_REF_INTERNAL);
}

// Once 0x75 is acknowledged the switch counts as done. A silent 0x76 therefore leaves ZR_OK and an
// empty error, and the record is filled from the 0xF5 payload, which has the same layout as the
// status reply.
TEST(ReferenceClock, StatusReadFailureAfterASwitchKeepsTheAcknowledgedStatus) {
  auto config = quiet_config();
  config.faults.silent_codes.set(0x76);
  SimDevice sd(config);
  zr_ref_clock_status st{};
  ASSERT_EQ(sd.dev.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, &st), ZR_OK);
  EXPECT_TRUE(sd.dev.last_error.empty());
  const auto f5 = sd.replies(0xF5);
  ASSERT_EQ(f5.size(), 1u);
  zr_ref_clock_status want{};
  DeviceImpl::parse_ref_clock_status_payload(f5[0].data() + 1, want);
  EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);
}

TEST(ReferenceClock, ArgumentsAndFailures) {
  SimDevice sd;
  // As an argument 3 is refused, although the decoder reads a 3 from the instrument as auto.
  EXPECT_EQ(sd.dev.set_reference_clock(3, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "reference clock source must be auto, internal, or external");
  EXPECT_EQ(sd.dev.set_reference_clock(ZR_REF_AUTO, 2, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "reference signal must be 10 MHz or 1 PPS");
  // Both bad arguments are caught before a frame goes out.
  EXPECT_TRUE(sd.sent().empty());

  // An image without clock control answers neither command.
  sd.set_faults([](qarn::sim::Faults& f) { f.no_clock_control = true; });
  zr_ref_clock_status st;
  // Filled with a pattern so that the zero check after the two timeouts proves the record was
  // cleared.
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(sd.dev.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, &st), ZR_TIMEOUT);
  EXPECT_EQ(sd.dev.get_reference_clock_status(st), ZR_TIMEOUT);
  const zr_ref_clock_status zero{};
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);

  // A lost link is reported as ZR_IO_ERROR, distinct from the ZR_TIMEOUT of an instrument that
  // stays silent.
  sd.unplug();
  EXPECT_EQ(sd.dev.get_reference_clock_status(st), ZR_IO_ERROR);
  EXPECT_EQ(sd.dev.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_IO_ERROR);
}

// The operations of this file under each stream state that refuses them.
TEST(Identity, RefusedWhileAStreamSharesOrBlocksTheLink) {
  // One device passes through all the states, so each leave must return it to idle before the next
  // enter.
  SimDevice sd;
  const char* set_refused = "reference clock cannot change while a stream or measurement is active";
  const char* get_refused = "reference clock status cannot be queried while a stream or measurement is active";
  const char* identify_refused = "identify() not allowed while a uart tag stream or count stream is running";

  struct State {
    const char* name;
    std::function<void(DeviceImpl&)> enter, leave;
    bool identify_allowed;
  } states[] = {
      {"usb tag stream",
       [](DeviceImpl& d) {
         // The flags are set by hand and no tag stream is started, so the transcript holds just
         // the frames of the calls under test.
         d.streaming = true;
         d.stream_transport = ZR_TRANSPORT_USB;
       },
       [](DeviceImpl& d) { d.streaming = false; }, true},
      {"uart tag stream",
       [](DeviceImpl& d) {
         d.streaming = true;
         d.stream_transport = ZR_TRANSPORT_UART;
       },
       [](DeviceImpl& d) { d.streaming = false; }, false},
      {"coincidence stream", [](DeviceImpl& d) { ASSERT_EQ(d.start_coincidence_stream(), ZR_OK); },
       [](DeviceImpl& d) { d.stop_measurement_stream(true); }, true},
      {"count stream", [](DeviceImpl& d) { ASSERT_EQ(d.start_count_stream(), ZR_OK); },
       [](DeviceImpl& d) { d.stop_measurement_stream(true); }, false},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    s.enter(sd.dev);
    // Cleared after enter because starting the count stream sends 0x55, which would spoil the
    // check that a refused identify() sends nothing.
    sd.model().clear_transcript();
    zr_ref_clock_status st;
    std::memset(&st, 0x5A, sizeof st);
    // A refusal for stream state must leave the caller's record as it was, unlike a timeout, which
    // zeroes it.
    const zr_ref_clock_status before = st;
    EXPECT_EQ(sd.dev.set_reference_clock(ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, &st), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), set_refused);
    EXPECT_EQ(sd.dev.get_reference_clock_status(st), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), get_refused);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << "record touched";
    zr_identity id{};
    // The clock calls are refused in all four states, identify() just in the uart tag stream and
    // count stream states. A coincidence stream sends nothing when started, so identify() can
    // still use the link.
    if (!s.identify_allowed) {
      EXPECT_EQ(sd.dev.identify(id, 250), ZR_INVALID_STATE);
      EXPECT_EQ(sd.dev.last_error.get(), identify_refused);
      EXPECT_TRUE(sd.sent().empty()) << "frame sent while refused";
    } else {
      EXPECT_EQ(sd.dev.identify(id, 250), ZR_OK) << sd.dev.last_error.get();
    }
    s.leave(sd.dev);
  }
}
