// Stream selection, start, stop and reads of a serial handle whose stream
// runs over the serial link, against the simulated instrument on a
// pseudo-terminal.
#include "device_ops/sim_device.hpp"
#include "streams/stream_support.hpp"
#include "streams/temp_home.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <chrono>

using namespace streams_test;
using qarn::timing::DeviceImpl;

namespace {

// Replies and stream bytes that must come: a generous wait, so that a machine
// slowed down (a sanitizer, a loaded CI runner) is not taken for a fault.
constexpr uint32_t kBusyMachineMs = 2000;

// The capacity of 1u << 20 leaves room for 1,048,576 ground-truth tags, far more than the few
// hundred a test compares. Tests that call take_truth() build their SimDevice from this
// configuration; the others use the default one.
qarn::sim::InstrumentConfig truth_config(uint32_t garbage_before_stream = 0) {
  auto config = quiet_config();
  config.truth_capacity = 1u << 20;
  config.faults.garbage_before_stream = garbage_before_stream;
  return config;
}

// Waits until the host's actions on the links are `expected`: the front end
// hands the last frames to the model a moment after the host wrote them.
void expect_actions(SimDevice& sd, const std::string& expected) {
  // The result of the wait is dropped on purpose: the EXPECT_EQ below reads the actions afresh
  // and, on a mismatch, prints both sequences. The comparison is for the whole transcript, so
  // callers clear it first when they want to see one step alone.
  wait_until([&] { return host_actions(sd.model()) == expected; }, 2000);
  EXPECT_EQ(host_actions(sd.model()), expected);
}

// Asks the instrument, not the handle. The handle's own `streaming` flag changes inside the call,
// while the model may follow a moment later, so callers wrap this in wait_until.
bool model_streaming(SimDevice& sd) { return sd.model().state().streaming; }

// Puts the handle on the serial stream before a test starts it. It returns void because the ASSERT
// macros leave a function with a bare return.
void select_uart(SimDevice& sd, uint32_t format) {
  ASSERT_EQ(sd.dev.set_stream_interface(ZR_TRANSPORT_UART, format), ZR_OK) << sd.dev.last_error.get();
  // Drops the selection's own 0x15 frame. A start sends 0x15 again, and the expected sequences
  // begin with that one.
  sd.model().clear_transcript();
}

TEST(StreamSelection, InterfaceByteWithAndWithoutPhaseOverride) {
  struct Case {
    uint32_t transport;
    uint32_t format;
    const char* phase;  // QARN_FTDI_PHASE, null when unset
    // The expected bytes add up from the case. Transport 1 sets 0x01; formats 0, 1 and 2 add 0x00,
    // 0x02 and 0x80. A phase of 0 to 7 adds 0x40 and the phase shifted left by two: for transport
    // 1, format 2, phase 5 that is 0x81 + 0x40 + 0x14 = 0xD5. Phases out of range or not a number
    // ("8", "x", "-1", "010") leave 0x81, and transport 0 ignores the phase altogether.
    uint8_t byte;
  };
  const Case cases[] = {
      {0, 0, nullptr, 0x00}, {0, 1, nullptr, 0x02}, {0, 2, nullptr, 0x80}, {1, 0, nullptr, 0x01},
      {1, 1, nullptr, 0x03}, {1, 2, nullptr, 0x81}, {1, 2, "5", 0xD5},     {1, 2, "0x7", 0xDD},
      {1, 2, "07", 0xDD},    {1, 2, "0", 0xC1},     {1, 0, "3", 0x4D},     {1, 2, "8", 0x81},
      {1, 2, "x", 0x81},     {1, 2, "-1", 0x81},    {1, 2, "010", 0x81},   {0, 2, "5", 0x80},
  };
  SimDevice sd;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transport " << c.transport << " format " << c.format << " phase "
                                      << (c.phase ? c.phase : "unset"));
    // One open handle serves all cases and must still follow each new value, so the variable has
    // to be read at every selection and not once when the handle opens.
    ScopedEnv phase("QARN_FTDI_PHASE", c.phase);
    sd.model().clear_transcript();
    ASSERT_EQ(sd.dev.set_stream_interface(c.transport, c.format), ZR_OK) << sd.dev.last_error.get();
    const auto frames = sent_frames(sd.model(), 0x15);
    // An ASSERT, because frames[0] is read next. Exactly one frame also shows that a selection is
    // not sent twice.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), hex(Frame{0x15, 0, 0, 0, 0, 0, 0, 0, c.byte}));
    EXPECT_EQ(sd.dev.stream_interface_byte, c.byte);
    EXPECT_EQ(sd.dev.stream_transport, c.transport);
    EXPECT_EQ(sd.dev.stream_format, c.format);
  }
}

TEST(StreamSelection, RefusalsSendNothing) {
  struct Case {
    uint32_t transport;
    // The pair {2, 9} has both a retired transport and a bad format and expects the transport's
    // text: the transport is judged before the format.
    uint32_t format;
    zr_status status;
    const char* text;
  };
  const Case cases[] = {
      {2, 0, ZR_UNSUPPORTED, "High Res / async USB streaming is no longer supported; use High Speed USB"},
      {2, 9, ZR_UNSUPPORTED, "High Res / async USB streaming is no longer supported; use High Speed USB"},
      {3, 0, ZR_INVALID_ARGUMENT, "invalid stream transport"},
      {1, 3, ZR_INVALID_ARGUMENT, "invalid stream format"},
  };
  SimDevice sd;
  // Cleared once for the whole test, so the last check accounts for everything sent from here on:
  // the count stream's start and stop, and nothing from the seven refused calls.
  sd.model().clear_transcript();
  for (const Case& c : cases) {
    EXPECT_EQ(sd.dev.set_stream_interface(c.transport, c.format), c.status);
    EXPECT_EQ(sd.dev.last_error.get(), c.text);
  }
  // A refused selection must leave the handle's choice as it was, here USB with packed delta.
  EXPECT_EQ(sd.dev.stream_transport, uint32_t{ZR_TRANSPORT_USB});
  EXPECT_EQ(sd.dev.stream_format, uint32_t{ZR_FORMAT_PACKED_DELTA});

  // A running count stream carries unsolicited frames on the link.
  ASSERT_EQ(sd.dev.start_count_stream(), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(sd.dev.set_stream_interface(ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.set_packed_delta_config(16, 8), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.start_stream(), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "tag stream not allowed while measurement stream is active");
  ASSERT_EQ(sd.dev.stop_measurement_stream(true), ZR_OK);
  EXPECT_EQ(host_actions(sd.model()), "u>55 u>57");
}

TEST(StreamSelection, PackedDeltaProfileTable) {
  struct Case {
    uint8_t bits;
    uint16_t quantum;
    // Two kinds of refusal are told apart. Values outside the general limits are
    // ZR_INVALID_ARGUMENT: 12 is no power of two, 7 and 25 lie just outside 8..24. Values inside
    // the limits that are not the one supported pair are ZR_UNSUPPORTED, such as 8 bits with a
    // quantum of 1.
    zr_status status;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {16, 8, ZR_OK, nullptr},
      {16, 16, ZR_UNSUPPORTED, "only the 16-bit / 8 ps packed-delta stream profile is supported"},
      {16, 4, ZR_UNSUPPORTED, "only the 16-bit / 8 ps packed-delta stream profile is supported"},
      {8, 1, ZR_UNSUPPORTED, "only the 16-bit / 8 ps packed-delta stream profile is supported"},
      {24, 8, ZR_UNSUPPORTED, "only the 16-bit / 8 ps packed-delta stream profile is supported"},
      {16, 12, ZR_INVALID_ARGUMENT, "quantum_ps must be a power of two in 1..32768"},
      {16, 0, ZR_INVALID_ARGUMENT, "quantum_ps must be a power of two in 1..32768"},
      {30, 8, ZR_INVALID_ARGUMENT, "delta_bits must be in 8..24"},
      {7, 8, ZR_INVALID_ARGUMENT, "delta_bits must be in 8..24"},
      {25, 1, ZR_INVALID_ARGUMENT, "delta_bits must be in 8..24"},
  };
  SimDevice sd;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << int{c.bits} << " quantum " << c.quantum);
    sd.model().clear_transcript();
    // Neighbouring cases expect the same text, so without this a message left by the case before
    // could satisfy the check.
    sd.dev.last_error.clear();
    // Starts at zero so that a refusal can be seen to leave the output alone, and an acceptance to
    // fill it in.
    uint8_t bits = 0;
    uint16_t quantum = 0;
    EXPECT_EQ(sd.dev.set_packed_delta_config(c.bits, c.quantum, &bits, &quantum), c.status);
    if (c.text) {
      EXPECT_EQ(sd.dev.last_error.get(), c.text);
      EXPECT_EQ(host_actions(sd.model()), "");
      EXPECT_EQ(bits, 0);
    } else {
      EXPECT_EQ(bits, 16);
      EXPECT_EQ(quantum, 8);
      const auto frames = sent_frames(sd.model(), 0x74);
      ASSERT_EQ(frames.size(), 1u);
      // The last two bytes carry the profile: 0x10 is 16 bits, and 03 is the quantum as a power of
      // two, 2^3 = 8 ps.
      EXPECT_EQ(hex(frames[0]), "74 00 00 00 00 00 00 10 03");
    }
  }

  // An instrument that never answers: the profile counts as applied.
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x74); });
  // Reset so that the flag checked at the end can only come from this call, not from the accepted
  // case in the table.
  sd.dev.packed_config_sent = false;
  uint8_t bits = 0;
  uint16_t quantum = 0;
  EXPECT_EQ(sd.dev.set_packed_delta_config(16, 8, &bits, &quantum), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(quantum, 8);
  EXPECT_TRUE(sd.dev.packed_config_sent);
}

TEST(UartStream, StartAndStopSequences) {
  struct Case {
    const char* name;
    uint32_t format;
    std::function<zr_status(DeviceImpl&)> start;
    std::function<zr_status(DeviceImpl&)> stop;
    // Frames are listed by code in the order sent. Packed delta puts 74 before the selection 15.
    // The internal source is switched on by 30 before anything else and off by 31 after the stop.
    // An acknowledged stop adds one frame behind the plain one: 13 after 14, or 35 after 33 for a
    // calibration stream.
    const char* start_actions;
    const char* stop_actions;
  };
  using Mode = DeviceImpl::StreamMode;
  const Case cases[] = {
      {"inputs, unacknowledged stop", ZR_FORMAT_RAW64, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(false); }, "u>15 u>12", "u>14"},
      {"inputs, acknowledged stop", ZR_FORMAT_DELTA32, [](DeviceImpl& d) { return d.start_stream(); },
       [](DeviceImpl& d) { return d.stop_stream(true); }, "u>15 u>12", "u>14 u>13"},
      {"internal source, packed", ZR_FORMAT_PACKED_DELTA,
       [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 0); },
       [](DeviceImpl& d) { return d.stop_stream_mode(false); }, "u>30 u>74 u>15 u>12", "u>14 u>31"},
      {"internal source, packed, acknowledged", ZR_FORMAT_PACKED_DELTA,
       [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 0); },
       [](DeviceImpl& d) { return d.stop_stream_mode(true); }, "u>30 u>74 u>15 u>12", "u>14 u>13 u>31"},
      {"calibration stream", ZR_FORMAT_RAW64, [](DeviceImpl& d) { return d.start_stream_mode(Mode::internal_source, 2); },
       [](DeviceImpl& d) { return d.stop_stream_mode(false); }, "u>15 u>34", "u>33"},
      {"calibration stream, acknowledged", ZR_FORMAT_RAW64,
       [](DeviceImpl& d) { return d.start_calibration_stream(4, 0, 0); },
       [](DeviceImpl& d) { return d.stop_calibration_stream(true); }, "u>15 u>34", "u>33 u>35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sd;
    select_uart(sd, c.format);
    ASSERT_EQ(c.start(sd.dev), ZR_OK) << sd.dev.last_error.get();
    EXPECT_TRUE(sd.dev.streaming);
    expect_actions(sd, c.start_actions);
    EXPECT_TRUE(wait_until([&] { return model_streaming(sd); }));

    // Running: a second start sends nothing; other commands are refused.
    EXPECT_EQ(sd.dev.start_stream(), ZR_OK);
    // Even the selection already in force is refused while the stream runs.
    EXPECT_EQ(sd.dev.set_stream_interface(ZR_TRANSPORT_UART, c.format), ZR_INVALID_STATE);
    EXPECT_EQ(sd.dev.last_error.get(), "stream interface cannot change while streaming");
    zr_identity id{};
    EXPECT_EQ(sd.dev.identify(id, 0), ZR_INVALID_STATE);
    // The answer follows the format and not the kind of stream running: raw64 gives ZR_OK even for
    // the plain input stream, the other formats ZR_INVALID_STATE. Neither may send a frame, which
    // the next check confirms against the uncleared transcript.
    EXPECT_EQ(sd.dev.start_stream_mode(Mode::internal_source, 0), c.format == ZR_FORMAT_RAW64 ? ZR_OK : ZR_INVALID_STATE);
    expect_actions(sd, c.start_actions);

    sd.model().clear_transcript();
    ASSERT_EQ(c.stop(sd.dev), ZR_OK) << sd.dev.last_error.get();
    EXPECT_FALSE(sd.dev.streaming);
    EXPECT_FALSE(sd.dev.stream_cal_source_on);
    expect_actions(sd, c.stop_actions);
    EXPECT_TRUE(wait_until([&] { return !model_streaming(sd); }));
    EXPECT_FALSE(sd.model().state().source_on);
    // Stopping twice is allowed: with no stream running the stop has nothing to do and succeeds.
    EXPECT_EQ(c.stop(sd.dev), ZR_OK) << "not streaming";

    // The link is clean again once the stream's tail has left the
    // instrument (the stop's drain is bounded, and a loaded machine can end
    // it first; replies overtake the tail): the identity reads back whole.
    EXPECT_TRUE(wait_until([&] {
      sd.model().state();  // the model catches up with the clock
      return sd.model().stats().stream_bytes_waiting[static_cast<int>(qarn::sim::Link::uart)] == 0;
    }));
    ASSERT_EQ(sd.dev.identify(id, kBusyMachineMs), ZR_OK) << sd.dev.last_error.get();
    EXPECT_STREQ(id.id, "QARN-TDC-SIM00001");
  }
}

TEST(UartStream, CalibrationStartFrameCarriesSweepDwellAndLine) {
  SimDevice sd;
  select_uart(sd, ZR_FORMAT_RAW64);
  // 5 is the first index past the range 0..4. The refusal must come before the 0x15 frame that a
  // start sends first, hence the empty transcript below.
  EXPECT_EQ(sd.dev.start_calibration_stream(5, 0, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "tdl_index must be 0..4");
  EXPECT_EQ(host_actions(sd.model()), "");
  ASSERT_EQ(sd.dev.start_calibration_stream(3, 7, 0x1234), ZR_OK) << sd.dev.last_error.get();
  const auto frames = sent_frames(sd.model(), 0x34);
  ASSERT_EQ(frames.size(), 1u);
  // The arguments sit at the end of the frame: 07 is the second argument, 12 34 the third with its
  // high byte first, and 03 the index.
  EXPECT_EQ(hex(frames[0]), "34 00 00 00 00 07 12 34 03");
  // The handle files a calibration stream under the internal source mode; it has no mode of its
  // own here.
  EXPECT_EQ(sd.dev.stream_mode, DeviceImpl::StreamMode::internal_source);
  ASSERT_EQ(sd.dev.stop_calibration_stream(false), ZR_OK);
}

// A start the instrument acknowledged with another mask: it is streaming,
// so the host stops it before reporting the failure.
TEST(UartStream, MaskMismatchStopsTheInstrumentAgain) {
  struct Case {
    uint8_t mask;
    // The faulty reply differs from the mask in its lowest bit: 0x5 comes back as 0x4, and 0,
    // which stands for 0xF, as 0xE. The message shows the mask as requested, so it reads 0x0 and
    // not 0xF.
    const char* text;
  };
  const Case cases[] = {
      {0x0, "stream start mask mismatch: requested 0x0, device acked 0xE"},
      {0x5, "stream start mask mismatch: requested 0x5, device acked 0x4"},
  };
  for (const Case& c : cases) {
    SimDevice sd;
    select_uart(sd, ZR_FORMAT_RAW64);
    sd.set_faults([](qarn::sim::Faults& f) { f.wrong_echo_codes.set(0x12); });
    sd.dev.stream_channel_mask = c.mask;
    EXPECT_EQ(sd.dev.start_stream(), ZR_PROTOCOL_ERROR);
    EXPECT_EQ(sd.dev.last_error.get(), c.text);
    EXPECT_FALSE(sd.dev.streaming);
    // After the failed start the stop frame goes out three times, where an ordinary unacknowledged
    // stop over the serial link sends it once.
    expect_actions(sd, "u>15 u>12 u>14 u>14 u>14");
    EXPECT_TRUE(wait_until([&] { return !model_streaming(sd); }));
    sd.model().set_faults({});
    zr_identity id{};
    ASSERT_EQ(sd.dev.identify(id, kBusyMachineMs), ZR_OK) << sd.dev.last_error.get();
    EXPECT_STREQ(id.serial, "SIM00001");
  }

  // Mask 0 stands for all four inputs: an acknowledged 0xF is no mismatch.
  SimDevice sd;
  select_uart(sd, ZR_FORMAT_RAW64);
  sd.dev.stream_channel_mask = 0;
  ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
  // The mask goes out as 0, not widened to 0xF; only the comparison with the reply treats the two
  // as equal.
  EXPECT_EQ(hex(sent_frames(sd.model(), 0x12).at(0)), "12 00 00 00 00 00 00 00 00");
  ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);
}

// A missing reply is handled unlike a wrong one. With no answer to 0x12 the start still succeeds
// and the handle counts as streaming, so a stop is due; a reply with another mask fails the start.
TEST(UartStream, LostStartAcknowledgementCountsAsStarted) {
  SimDevice sd;
  select_uart(sd, ZR_FORMAT_RAW64);
  sd.set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x12); });
  // Only the silent input: no stream byte can pass for the reply.
  sd.dev.stream_channel_mask = 0x4;
  ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
  EXPECT_TRUE(sd.dev.streaming);
  ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);
}

// raw64 words realigned on their boundaries, including a stream whose first
// bytes are not a tag: three bytes (a word starting mid-way) and nine (more
// than the eight offsets searched at once).
TEST(UartStream, Raw64TagsAreTheGroundTruth) {
  for (const uint32_t garbage : {0u, 3u, 9u}) {
    SCOPED_TRACE(::testing::Message() << garbage << " bytes before the stream");
    SimDevice sd(truth_config(garbage));
    select_uart(sd, ZR_FORMAT_RAW64);
    ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
    std::vector<zr_raw64_tag> tags(300);
    for (auto& t : tags) ASSERT_EQ(sd.dev.read_raw64_tag(t, kBusyMachineMs), ZR_OK) << sd.dev.last_error.get();
    ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);
    // Taken after the stop. The instrument may have sent more tags than were read, so the truth
    // may be longer, but the comparison begins at index 0: no tag may be lost, not even the first
    // one behind the garbage.
    const auto truth = sd.model().take_truth();
    ASSERT_GE(truth.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      ASSERT_EQ(tags[i].raw, truth_word(truth[i], false)) << "tag " << i;
      EXPECT_EQ(tags[i].channel, truth[i].channel);
      // Tags of an input stream leave coarse and fine at zero; a calibration stream fills them in.
      EXPECT_EQ(tags[i].coarse, 0u);
      EXPECT_EQ(tags[i].fine, 0u);
    }
  }
}

TEST(UartStream, CalibrationTagsCarryCoarseAndFine) {
  SimDevice sd(truth_config());
  select_uart(sd, ZR_FORMAT_RAW64);
  // 4 inputs x 5 kHz of 8-byte words fit the serial link.
  ASSERT_EQ(sd.dev.set_calibration_freq(5000, nullptr), ZR_OK) << sd.dev.last_error.get();
  // Started only after the rate is set, since a running serial stream keeps other commands off the
  // link. The rate gives 4 x 5,000 x 8 = 160,000 bytes a second.
  ASSERT_EQ(sd.dev.start_calibration_stream(1, 0, 0), ZR_OK) << sd.dev.last_error.get();
  std::vector<zr_raw64_tag> tags(200);
  for (auto& t : tags) ASSERT_EQ(sd.dev.read_raw64_tag(t, kBusyMachineMs), ZR_OK) << sd.dev.last_error.get();
  ASSERT_EQ(sd.dev.stop_calibration_stream(false), ZR_OK);
  const auto truth = sd.model().take_truth();
  ASSERT_GE(truth.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    ASSERT_EQ(tags[i].raw, truth_word(truth[i], true)) << "tag " << i;
    EXPECT_EQ(tags[i].channel, truth[i].channel);
    EXPECT_EQ(tags[i].coarse, truth[i].coarse);
    EXPECT_EQ(tags[i].fine, truth[i].fine);
  }
}

// Bytes read raw and decoded by the client decoder give the tags the
// instrument put into the stream, in every format.
TEST(UartStream, StreamBytesDecodeToTheGroundTruth) {
  for (const uint32_t format : {ZR_FORMAT_RAW64, ZR_FORMAT_DELTA32, ZR_FORMAT_PACKED_DELTA}) {
    SCOPED_TRACE(::testing::Message() << "format " << format);
    SimDevice sd(truth_config());
    select_uart(sd, format);
    ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
    qarn::timing::StreamFileHeader header;
    header.format = static_cast<qarn::timing::Format>(format);
    header.transport = qarn::timing::Transport::uart;
    // One decoder serves all the reads of a format, because a read may end in the middle of a tag.
    // The header is filled in by hand to tell it the format and transport, as the bytes from the
    // handle are fed in directly.
    qarn::timing::StreamDecoder decoder(header);
    std::vector<qarn::timing::TimeTag> decoded;
    std::vector<uint8_t> buffer(4096);
    while (decoded.size() < 500) {
      uint64_t count = 0;
      ASSERT_EQ(sd.dev.read_stream_bytes(buffer.data(), buffer.size(), count, kBusyMachineMs), ZR_OK)
          << sd.dev.last_error.get();
      // A read that returned ZR_OK with no bytes would keep this loop going for ever.
      ASSERT_GT(count, 0u);
      const auto more = decoder.feed(buffer.data(), count);
      decoded.insert(decoded.end(), more.begin(), more.end());
    }
    ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);
    const auto truth = sd.model().take_truth();
    ASSERT_GE(truth.size(), decoded.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      ASSERT_EQ(decoded[i].channel, truth[i].channel) << "tag " << i;
      ASSERT_EQ(decoded[i].time_ps, truth[i].time_ps) << "tag " << i;
    }
  }
}

TEST(UartStream, ReadRefusalsAndTimeouts) {
  SimDevice sd;
  uint8_t buffer[64];
  // 99 is a marker: finding 0 afterwards shows that the refused read wrote the count itself.
  uint64_t count = 99;
  zr_raw64_tag tag{};
  EXPECT_EQ(sd.dev.read_stream_bytes(buffer, sizeof buffer, count, 0), ZR_INVALID_STATE);
  EXPECT_EQ(sd.dev.last_error.get(), "not currently streaming");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sd.dev.read_raw64_tag(tag, 0), ZR_INVALID_STATE);

  // Packed delta is no raw64 stream: refused at once.
  select_uart(sd, ZR_FORMAT_PACKED_DELTA);
  ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
  EXPECT_EQ(sd.dev.read_raw64_tag(tag, 5000), ZR_UNSUPPORTED);
  EXPECT_EQ(sd.dev.last_error.get(),
            "decoded tag reader only supports raw64 streams; use read_stream_bytes for packed formats");
  EXPECT_EQ(sd.dev.read_stream_bytes(nullptr, 8, count, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.read_stream_bytes(buffer, 0, count, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(sd.dev.last_error.get(), "raw stream buffer must be non-null and non-empty");
  ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);

  // Only the silent input 2: nothing ever arrives.
  select_uart(sd, ZR_FORMAT_RAW64);
  // 0x4 is bit 2 alone, which selects input 2.
  sd.dev.stream_channel_mask = 0x4;
  ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
  const auto start = std::chrono::steady_clock::now();
  count = 99;
  EXPECT_EQ(sd.dev.read_stream_bytes(buffer, sizeof buffer, count, 0), ZR_TIMEOUT);
  // The limit is 10 ms below the 250 ms default to allow for timer rounding. There is no upper
  // limit, as a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240)) << "0 means 250 ms";
  EXPECT_EQ(sd.dev.last_error.get(), "raw stream byte timeout");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sd.dev.read_raw64_tag(tag, 20), ZR_TIMEOUT);
  EXPECT_EQ(sd.dev.last_error.get(), "raw64 tag timeout");
  ASSERT_EQ(sd.dev.stop_stream(false), ZR_OK);
}

// The serial adapter goes away under a running stream: reads fail instead
// of timing out for ever, and the stop, with no link left to send on, gives
// the stream up.
TEST(UartStream, VanishedPortFailsReadsAndTheStop) {
  SimDevice sd;
  select_uart(sd, ZR_FORMAT_RAW64);
  ASSERT_EQ(sd.dev.start_stream(), ZR_OK) << sd.dev.last_error.get();
  sd.unplug();
  uint8_t buffer[4096];
  uint64_t count = 0;
  // The loop goes on while reads succeed. A timeout would end it as well and then fail the check
  // below, which accepts only ZR_IO_ERROR; the 1000 passes bound it if reads keep succeeding.
  zr_status st = ZR_OK;
  // Bytes already in the pseudo-terminal are still delivered first.
  for (int i = 0; i < 1000 && st == ZR_OK; ++i) st = sd.dev.read_stream_bytes(buffer, sizeof buffer, count, 0);
  EXPECT_EQ(st, ZR_IO_ERROR);
  EXPECT_TRUE(sd.dev.last_error.contains("disconnected")) << sd.dev.last_error.get();
  zr_raw64_tag tag{};
  EXPECT_EQ(sd.dev.read_raw64_tag(tag, 0), ZR_IO_ERROR);

  // The failed stop still clears `streaming`, so the error is reported once and the next stop
  // finds nothing to do.
  EXPECT_EQ(sd.dev.stop_stream(false), ZR_IO_ERROR);
  EXPECT_FALSE(sd.dev.streaming);
  EXPECT_EQ(sd.dev.stop_stream(false), ZR_OK) << "nothing left to stop";
}

}  // namespace
