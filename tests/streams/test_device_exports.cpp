// The device control exports over a handle on the simulated instrument's
// pseudo-terminal: argument refusals that send nothing, the aliases, and
// the three exports with rules of their own.
#include "c_api/device_handle.hpp"
#include "device_ops/sim_device.hpp"
#include "streams/stream_support.hpp"
#include "streams/temp_home.hpp"

#include <qarn/qarn_timing.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace streams_test;

namespace {

using Call = std::function<zr_status(zr_device*)>;
using NamedCall = std::pair<const char*, Call>;

// Each test gets its own instrument, pseudo-terminal and open handle, as gtest builds a new
// fixture object per test, so streams, faults and error texts can't leak from one test into the
// next.
class Exports : public ::testing::Test {
 protected:
  // The transcript is cleared after the open, so host_actions() in a test body starts from an
  // empty string whatever the open itself sent. A failed open is fatal here and gtest then skips
  // the test body.
  void SetUp() override {
    ASSERT_EQ(zr_open(&device, pty.path().c_str(), 3000000), ZR_OK);
    model.clear_transcript();
  }
  // Stops both kinds of stream before closing, because a failed ASSERT can leave a test body early
  // with either still running. The results are ignored: usually nothing is running by then, and a
  // refusal would not matter.
  void TearDown() override {
    zr_stop_stream(device, 0);
    zr_stop_measurement_stream(device, 0);
    zr_close(device);
  }

  // Edits a copy of the current faults and writes it back whole, so `change` needs to touch just
  // the fields it cares about and faults set earlier stay in force. Passing a default Faults to
  // model.set_faults() is the way to drop them all.
  void set_faults(const std::function<void(qarn::sim::Faults&)>& change) {
    qarn::sim::Faults f = model.faults();
    change(f);
    model.set_faults(f);
  }

  // The order of these members matters: `pty` holds on to `model`, so the model must be declared
  // first, to be constructed before it and destroyed after it.
  qarn::sim::Instrument model{quiet_config()};
  qarn::sim::PtyFrontEnd pty{model};
  zr_device* device = nullptr;
};

// Every export whose required pointer is null.
std::vector<NamedCall> null_pointer_calls() {
  // These calls run against a valid handle, so the missing pointer or zero capacity is what gets
  // refused. zr_set_reference_clock is absent because its status output may be null, and
  // zr_set_period_cycles likewise accepts a null output.
  return {
      {"zr_identify", [](zr_device* d) { return zr_identify(d, nullptr); }},
      {"zr_get_reference_clock_status", [](zr_device* d) { return zr_get_reference_clock_status(d, nullptr); }},
      {"zr_read_counter", [](zr_device* d) { return zr_read_counter(d, nullptr); }},
      {"zr_run_counter", [](zr_device* d) { return zr_run_counter(d, nullptr, 0); }},
      {"zr_read_count_stream_sample", [](zr_device* d) { return zr_read_count_stream_sample(d, nullptr, 0); }},
      {"zr_read_counter_stream_sample", [](zr_device* d) { return zr_read_counter_stream_sample(d, nullptr, 0); }},
      {"zr_run_coincidence", [](zr_device* d) { return zr_run_coincidence(d, nullptr, 0); }},
      {"zr_run_hw_coincidence", [](zr_device* d) { return zr_run_hw_coincidence(d, nullptr, 0); }},
      {"zr_read_coincidence_stream_sample",
       [](zr_device* d) { return zr_read_coincidence_stream_sample(d, nullptr, 0); }},
      {"zr_read_hw_coincidence_stream_sample",
       [](zr_device* d) { return zr_read_hw_coincidence_stream_sample(d, nullptr, 0); }},
      {"zr_set_dac_codes", [](zr_device* d) { return zr_set_dac_codes(d, nullptr); }},
      {"zr_set_tdl_active_masks", [](zr_device* d) { return zr_set_tdl_active_masks(d, nullptr); }},
      {"zr_get_tdl_active_masks", [](zr_device* d) { return zr_get_tdl_active_masks(d, nullptr); }},
      {"zr_upload_fine_lut", [](zr_device* d) { return zr_upload_fine_lut(d, 0, 0, nullptr, 512); }},
      {"zr_read_raw64_tag", [](zr_device* d) { return zr_read_raw64_tag(d, nullptr, 0); }},
      {"zr_read_stream_bytes buffer",
       [](zr_device* d) {
         // A real count variable leaves the buffer as the one null pointer in this call.
         size_t n = 0;
         return zr_read_stream_bytes(d, nullptr, 16, &n, 0);
       }},
      {"zr_read_stream_bytes count",
       [](zr_device* d) {
         uint8_t b[16];
         return zr_read_stream_bytes(d, b, sizeof b, nullptr, 0);
       }},
      {"zr_read_stream_bytes capacity",
       [](zr_device* d) {
         // Both pointers are good here; a capacity of 0 alone must give the same refusal as a null
         // pointer.
         uint8_t b[16];
         size_t n = 0;
         return zr_read_stream_bytes(d, b, 0, &n, 0);
       }},
      {"zr_get_device_info", [](zr_device* d) { return zr_get_device_info(d, nullptr); }},
  };
}

// Every export with its pointers given, for a null handle.
std::vector<NamedCall> calls_with_pointers() {
  // Static storage lets the lambdas below name these variables without capturing them, and keeps
  // them alive after this function has returned the list. Ordinary locals captured by reference
  // would dangle by the time the calls are made.
  static zr_identity id;
  static zr_ref_clock_status clock;
  static uint32_t u32;
  static zr_counts counts;
  static zr_coincidence_counts coinc;
  static uint16_t codes[4];
  static uint8_t masks[4];
  static uint16_t lut[4];
  static zr_raw64_tag tag;
  static uint8_t bytes[16];
  static size_t n;
  static uint8_t bits;
  static uint16_t quantum;
  static zr_device_info info;
  // The pointers are all valid, so a null handle can't be mistaken for a null-pointer refusal. An
  // export added to the API needs an entry here, and one in null_pointer_calls() too if it
  // requires a pointer.
  return {
      {"zr_identify", [](zr_device* d) { return zr_identify(d, &id); }},
      {"zr_set_reference_clock", [](zr_device* d) { return zr_set_reference_clock(d, ZR_REF_INTERNAL, 0, &clock); }},
      {"zr_get_reference_clock_status", [](zr_device* d) { return zr_get_reference_clock_status(d, &clock); }},
      {"zr_read_counter", [](zr_device* d) { return zr_read_counter(d, &u32); }},
      {"zr_reset_counter", [](zr_device* d) { return zr_reset_counter(d); }},
      {"zr_set_period_cycles", [](zr_device* d) { return zr_set_period_cycles(d, 1000, &u32); }},
      {"zr_run_counter", [](zr_device* d) { return zr_run_counter(d, &counts, 0); }},
      {"zr_start_count_stream", [](zr_device* d) { return zr_start_count_stream(d); }},
      {"zr_start_counter_stream", [](zr_device* d) { return zr_start_counter_stream(d); }},
      {"zr_read_count_stream_sample", [](zr_device* d) { return zr_read_count_stream_sample(d, &counts, 0); }},
      {"zr_read_counter_stream_sample", [](zr_device* d) { return zr_read_counter_stream_sample(d, &counts, 0); }},
      {"zr_stop_measurement_stream", [](zr_device* d) { return zr_stop_measurement_stream(d, 1); }},
      {"zr_set_window_cycles", [](zr_device* d) { return zr_set_window_cycles(d, 10, &u32); }},
      {"zr_set_hw_coincidence_window_cycles",
       [](zr_device* d) { return zr_set_hw_coincidence_window_cycles(d, 10, &u32); }},
      {"zr_set_hw_coincidence_offset_ps", [](zr_device* d) { return zr_set_hw_coincidence_offset_ps(d, 1, 100); }},
      {"zr_set_hw_coincidence_mask", [](zr_device* d) { return zr_set_hw_coincidence_mask(d, 3); }},
      {"zr_run_coincidence", [](zr_device* d) { return zr_run_coincidence(d, &coinc, 0); }},
      {"zr_run_hw_coincidence", [](zr_device* d) { return zr_run_hw_coincidence(d, &coinc, 0); }},
      {"zr_start_coincidence_stream", [](zr_device* d) { return zr_start_coincidence_stream(d); }},
      {"zr_start_hw_coincidence_stream", [](zr_device* d) { return zr_start_hw_coincidence_stream(d); }},
      {"zr_read_coincidence_stream_sample",
       [](zr_device* d) { return zr_read_coincidence_stream_sample(d, &coinc, 0); }},
      {"zr_read_hw_coincidence_stream_sample",
       [](zr_device* d) { return zr_read_hw_coincidence_stream_sample(d, &coinc, 0); }},
      {"zr_set_dac_codes", [](zr_device* d) { return zr_set_dac_codes(d, codes); }},
      {"zr_set_tdl_active_masks", [](zr_device* d) { return zr_set_tdl_active_masks(d, masks); }},
      {"zr_get_tdl_active_masks", [](zr_device* d) { return zr_get_tdl_active_masks(d, masks); }},
      {"zr_set_tdl_offset_ps", [](zr_device* d) { return zr_set_tdl_offset_ps(d, 0, 0, 5); }},
      {"zr_set_fine_lut_entry", [](zr_device* d) { return zr_set_fine_lut_entry(d, 0, 0, 1, 2, 0); }},
      {"zr_upload_fine_lut", [](zr_device* d) { return zr_upload_fine_lut(d, 0, 0, lut, 4); }},
      {"zr_set_calibration_freq", [](zr_device* d) { return zr_set_calibration_freq(d, 1e5, &u32); }},
      {"zr_enable_calibration_source", [](zr_device* d) { return zr_enable_calibration_source(d); }},
      {"zr_disable_calibration_source", [](zr_device* d) { return zr_disable_calibration_source(d); }},
      {"zr_set_stream_interface", [](zr_device* d) { return zr_set_stream_interface(d, 0, 0); }},
      {"zr_set_packed_delta_config",
       [](zr_device* d) { return zr_set_packed_delta_config(d, 16, 8, &bits, &quantum); }},
      {"zr_start_stream", [](zr_device* d) { return zr_start_stream(d); }},
      {"zr_start_calibration_stream", [](zr_device* d) { return zr_start_calibration_stream(d, 0); }},
      {"zr_start_calibration_sweep_stream",
       [](zr_device* d) { return zr_start_calibration_sweep_stream(d, 0, 2, 3); }},
      {"zr_start_stream_mode", [](zr_device* d) { return zr_start_stream_mode(d, 1, 0); }},
      {"zr_stop_stream", [](zr_device* d) { return zr_stop_stream(d, 1); }},
      {"zr_stop_calibration_stream", [](zr_device* d) { return zr_stop_calibration_stream(d, 1); }},
      {"zr_stop_stream_mode", [](zr_device* d) { return zr_stop_stream_mode(d, 1); }},
      {"zr_read_raw64_tag", [](zr_device* d) { return zr_read_raw64_tag(d, &tag, 0); }},
      {"zr_read_stream_bytes", [](zr_device* d) { return zr_read_stream_bytes(d, bytes, sizeof bytes, &n, 0); }},
      {"zr_set_stream_channel_mask", [](zr_device* d) { return zr_set_stream_channel_mask(d, 3); }},
      {"zr_get_device_info", [](zr_device* d) { return zr_get_device_info(d, &info); }},
  };
}

TEST_F(Exports, NullArgumentsAreRefusedWithoutTraffic) {
  // A link-level text that the refusals must leave in place.
  ASSERT_EQ(zr_set_hw_coincidence_mask(device, 1), ZR_INVALID_ARGUMENT);
  // Copied into a string, so the later comparison doesn't depend on what the calls in between do
  // to the storage behind the returned pointer.
  const std::string text = zr_last_error(device);
  // Mask 1 has a single bit set, one channel, which is below the minimum of two.
  ASSERT_EQ(text, "coincidence mask must select 2, 3, or 4 channels");
  // The label is printed on failure, since the status alone would not tell which entry of the list
  // went wrong.
  for (const auto& [name, call] : null_pointer_calls()) EXPECT_EQ(call(device), ZR_INVALID_ARGUMENT) << name;
  for (const auto& [name, call] : calls_with_pointers()) EXPECT_EQ(call(nullptr), ZR_INVALID_ARGUMENT) << name;
  // The argument checks must not write an error text: after both lists have run, the handle still
  // reports the mask refusal from the start.
  EXPECT_EQ(zr_last_error(device), text);
  // Covers the mask refusal as well, as the transcript was last cleared in SetUp.
  EXPECT_EQ(host_actions(model), "");
}

// An alias gives what its target gives: status, text and traffic, from the
// same state.
TEST_F(Exports, AliasesBehaveAsTheirTargets) {
  // `reset` brings the device to the starting state and runs before each of the two calls;
  // `target` gives the expected outcome and `same` is the alias under test.
  struct Pair {
    const char* alias;
    Call reset;
    Call target;
    Call same;
  };
  // The two calls write to separate variables, so the checks at the end show that the alias filled
  // in its own output and didn't just find the target's value there.
  uint32_t applied_target = 0;
  uint32_t applied_alias = 0;
  zr_counts counts{};
  zr_coincidence_counts coinc{};
  const Call idle = [](zr_device* d) { return zr_stop_measurement_stream(d, 0); };
  // Stops before starting, because on the second run of a pair the stream from the first is still
  // going and a start on top of it would not begin from the same state.
  const Call counting = [](zr_device* d) {
    zr_stop_measurement_stream(d, 0);
    return zr_start_count_stream(d);
  };
  const Call coinciding = [](zr_device* d) {
    zr_stop_measurement_stream(d, 0);
    return zr_start_coincidence_stream(d);
  };
  // A pair passes when both calls agree, whether they succeed or are refused, so refusals can be
  // listed next to successes. Sample contents are not compared: `counts` and `coinc` are just
  // somewhere to write, and two samples taken one after the other need not match.
  const Pair pairs[] = {
      {"zr_set_hw_coincidence_window_cycles", idle,
       [&](zr_device* d) { return zr_set_window_cycles(d, 1234, &applied_target); },
       [&](zr_device* d) { return zr_set_hw_coincidence_window_cycles(d, 1234, &applied_alias); }},
      {"zr_start_counter_stream", idle, [](zr_device* d) { return zr_start_count_stream(d); },
       [](zr_device* d) { return zr_start_counter_stream(d); }},
      {"zr_read_counter_stream_sample (none running)", idle,
       [&](zr_device* d) { return zr_read_count_stream_sample(d, &counts, 0); },
       [&](zr_device* d) { return zr_read_counter_stream_sample(d, &counts, 0); }},
      {"zr_read_counter_stream_sample", counting,
       [&](zr_device* d) { return zr_read_count_stream_sample(d, &counts, 0); },
       [&](zr_device* d) { return zr_read_counter_stream_sample(d, &counts, 0); }},
      {"zr_start_hw_coincidence_stream", idle, [](zr_device* d) { return zr_start_coincidence_stream(d); },
       [](zr_device* d) { return zr_start_hw_coincidence_stream(d); }},
      {"zr_read_hw_coincidence_stream_sample", coinciding,
       [&](zr_device* d) { return zr_read_coincidence_stream_sample(d, &coinc, 0); },
       [&](zr_device* d) { return zr_read_hw_coincidence_stream_sample(d, &coinc, 0); }},
      {"zr_run_hw_coincidence (refused)", counting, [&](zr_device* d) { return zr_run_coincidence(d, &coinc, 0); },
       [&](zr_device* d) { return zr_run_hw_coincidence(d, &coinc, 0); }},
      {"zr_run_hw_coincidence", idle, [&](zr_device* d) { return zr_run_coincidence(d, &coinc, 0); },
       [&](zr_device* d) { return zr_run_hw_coincidence(d, &coinc, 0); }},
  };
  // Short periods keep the one-shot runs short: 10 us.
  ASSERT_EQ(zr_set_period_cycles(device, 3000, nullptr), ZR_OK);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.alias);
    // Performs one call from a prepared state and returns all that is compared: status, error text
    // and traffic. The order inside is essential: reset, known text, cleared transcript, then the
    // call.
    auto run = [&](const Call& call) {
      p.reset(device);
      // The reset leaves a text that depends on timing (a lenient stop whose
      // late reply it did not wait for still says so); both calls start from
      // the same refusal's text, which a call that succeeds leaves in place.
      zr_set_hw_coincidence_mask(device, 1);
      // Cleared after the reset, so that the stop and start frames it sent are not counted as
      // traffic of the call.
      model.clear_transcript();
      // The call has its own statement because the order in which function arguments are evaluated
      // is unspecified; inside make_tuple the text or transcript could be read before the call was
      // made.
      const zr_status st = call(device);
      // The text becomes a std::string so that the tuples compare characters; two `const char*`
      // would compare addresses.
      return std::make_tuple(st, std::string(zr_last_error(device)), host_actions(model));
    };
    const auto expected = run(p.target);
    const auto got = run(p.same);
    EXPECT_EQ(got, expected);
  }
  // The tuples don't include output parameters, so the applied window is checked here: 1234 cycles
  // requested, 1234 reported through each name.
  EXPECT_EQ(applied_target, 1234u);
  EXPECT_EQ(applied_alias, 1234u);
}

TEST_F(Exports, StreamInterfaceArgumentsSetTheProductText) {
  struct Case {
    zr_stream_transport transport;
    zr_stream_format format;
    zr_status status;
    const char* text;
  };
  // The first row names a transport that exists but is refused as unsupported, with a text of its
  // own. The other two put the out-of-range value 3 first in the transport and then in the format,
  // and share one status and text.
  const Case cases[] = {
      {ZR_TRANSPORT_USB_ASYNC, ZR_FORMAT_DELTA32, ZR_UNSUPPORTED,
       "High Res / async USB streaming is no longer supported; use High Speed USB"},
      {3, ZR_FORMAT_RAW64, ZR_INVALID_ARGUMENT, "invalid stream interface"},
      {ZR_TRANSPORT_USB, 3, ZR_INVALID_ARGUMENT, "invalid stream interface"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr_set_stream_interface(device, c.transport, c.format), c.status);
    EXPECT_STREQ(zr_last_error(device), c.text);
  }
  // None of the three refusals may reach the instrument.
  EXPECT_EQ(host_actions(model), "");
  // A forwarder leaves the product text as it was.
  ASSERT_EQ(zr_set_stream_interface(device, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  // An old error text can therefore outlive a successful call; a caller has to go by the status
  // and read the text only after a failure.
  EXPECT_STREQ(zr_last_error(device), "invalid stream interface");
  // The accepted call sends exactly one frame, code 0x15 on the serial link. As the transcript was
  // not cleared in between, this also counts the refused calls.
  EXPECT_EQ(host_actions(model), "u>15");
}

TEST_F(Exports, FailingForwarderKeepsTheProductText) {
  // The instrument stops answering code 0x41, which makes zr_get_device_info run into its timeout.
  set_faults([](qarn::sim::Faults& f) { f.silent_codes.set(0x41); });
  zr_device_info info{};
  EXPECT_EQ(zr_get_device_info(device, &info), ZR_TIMEOUT);
  EXPECT_STREQ(zr_last_error(device), "could not read device information");
  // A running count stream is what makes the following zr_start_stream fail. That failure returns
  // its status but leaves the device information text from before, unrelated to the new error.
  ASSERT_EQ(zr_start_count_stream(device), ZR_OK);
  EXPECT_EQ(zr_start_stream(device), ZR_INVALID_STATE);
  EXPECT_STREQ(zr_last_error(device), "could not read device information");
  ASSERT_EQ(zr_stop_measurement_stream(device, 1), ZR_OK);

  // A default Faults lets the instrument answer 0x41 again. The count stream had to be stopped
  // first, so that the handle is idle for the next query.
  model.set_faults({});
  // Emptied again so that the fields checked below can come only from the second, successful call.
  info = zr_device_info{};
  ASSERT_EQ(zr_get_device_info(device, &info), ZR_OK) << zr_last_error(device);
  EXPECT_STREQ(info.product, "QARN TDC");
  EXPECT_STREQ(info.serial, "SIM00001");
  EXPECT_EQ(info.port, pty.path());
  // Unlike the forwarders, a successful zr_get_device_info does not leave its own earlier failure
  // text standing.
  EXPECT_STRNE(zr_last_error(device), "could not read device information");
}

TEST_F(Exports, ChannelMaskKeepsTheLowFourBits) {
  // The stored value is `mask & 0x0F`, with 0 turned into 15, all four channels. So 0x15 gives 5
  // and 0x18 gives 8, while 0x30 and 0x10 have no low bits, come to 0 and are stored as 15; -1 has
  // all bits set and gives 15 directly.
  const std::pair<int32_t, uint8_t> cases[] = {{0x30, 15}, {0x15, 5}, {0, 15},   {0x0F, 15},
                                               {0x01, 1},  {0x18, 8}, {-1, 15}, {0x10, 15}};
  for (const auto& [mask, stored] : cases) {
    EXPECT_EQ(zr_set_stream_channel_mask(device, mask), ZR_OK);
    // Looks inside the handle because the setter sends nothing that could be observed on the link.
    EXPECT_EQ(device->impl.stream_channel_mask, stored) << "mask " << mask;
  }
  EXPECT_EQ(host_actions(model), "") << "nothing is sent";

  // It takes effect at the next start.
  ASSERT_EQ(zr_set_stream_channel_mask(device, 0x15), ZR_OK);
  ASSERT_EQ(zr_set_stream_interface(device, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_stream(device), ZR_OK) << zr_last_error(device);
  // The mask travels in the last of the nine bytes of the 0x12 start frame: 0x15 was set, 0x05 is
  // sent. at(0) throws if no such frame was sent, which gtest reports as a failure, where [0]
  // would be undefined behaviour.
  EXPECT_EQ(hex(sent_frames(model, 0x12).at(0)), "12 00 00 00 00 00 00 00 05");
  ASSERT_EQ(zr_stop_stream(device, 0), ZR_OK);
}

TEST_F(Exports, OutputsOfFailedCalls) {
  // A zero capacity leaves the count alone; a failing read reports 0 bytes.
  uint8_t buffer[32];
  // 77 is a marker that neither outcome would produce, so an untouched count can be told from one
  // set to 0.
  size_t count = 77;
  EXPECT_EQ(zr_read_stream_bytes(device, buffer, 0, &count, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(count, 77u);
  // Arguments are valid this time, but no stream is running. The failure comes after the argument
  // checks, and by then the count has been set to 0.
  EXPECT_EQ(zr_read_stream_bytes(device, buffer, sizeof buffer, &count, 0), ZR_INVALID_STATE);
  EXPECT_EQ(count, 0u);

  // The delay-line masks are written only when the read succeeds.
  uint8_t masks[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // A running count stream makes the mask read fail with ZR_INVALID_STATE, so the 0xAA filling
  // must survive.
  ASSERT_EQ(zr_start_count_stream(device), ZR_OK);
  EXPECT_EQ(zr_get_tdl_active_masks(device, masks), ZR_INVALID_STATE);
  EXPECT_EQ(masks[0], 0xAA);
  EXPECT_EQ(masks[3], 0xAA);
  ASSERT_EQ(zr_stop_measurement_stream(device, 1), ZR_OK);
  // Four different values, so that masks returned in the wrong order would be noticed. The array
  // still holds 0xAA before the read, which none of them equals, so each element must really have
  // been written.
  const uint8_t set[4] = {0x01, 0x03, 0x10, 0x1F};
  ASSERT_EQ(zr_set_tdl_active_masks(device, set), ZR_OK) << zr_last_error(device);
  ASSERT_EQ(zr_get_tdl_active_masks(device, masks), ZR_OK) << zr_last_error(device);
  // Built into vectors because comparing the arrays themselves would compare addresses.
  EXPECT_EQ(std::vector<uint8_t>(masks, masks + 4), std::vector<uint8_t>(set, set + 4));

  // The reference clock status output is optional.
  EXPECT_EQ(zr_set_reference_clock(device, ZR_REF_INTERNAL, ZR_REF_SIGNAL_10MHZ, nullptr), ZR_OK)
      << zr_last_error(device);
}

TEST_F(Exports, RawTagsThroughTheBoundary) {
  // The interface is chosen before the start, so that the stream runs over the serial link in the
  // format zr_read_raw64_tag is asked for.
  ASSERT_EQ(zr_set_stream_interface(device, ZR_TRANSPORT_UART, ZR_FORMAT_RAW64), ZR_OK);
  ASSERT_EQ(zr_start_stream_mode(device, ZR_MODE_EXTERNAL, 0), ZR_OK) << zr_last_error(device);
  zr_raw64_tag tag{};
  ASSERT_EQ(zr_read_raw64_tag(device, &tag, 0), ZR_OK) << zr_last_error(device);
  // The channel sits in the topmost bits of the word: for channel 2 the word begins 0x4 and
  // shifting right by 61 gives 2 again.
  EXPECT_EQ(tag.raw >> 61, tag.channel);
  // The mask covers bit 63 and bits 60 to 44, which must be 0. That leaves bits 62 and 61 for a
  // channel from 0 to 3 and the low 44 bits for the rest of the tag.
  EXPECT_EQ(tag.raw & 0x9FFFF00000000000ull, 0u);
  ASSERT_EQ(zr_stop_stream_mode(device, 1), ZR_OK) << zr_last_error(device);
  // Once the stream is stopped a read is refused, and this refusal does set a text of its own.
  EXPECT_EQ(zr_read_raw64_tag(device, &tag, 0), ZR_INVALID_STATE);
  EXPECT_STREQ(zr_last_error(device), "not currently streaming");
}

}  // namespace
