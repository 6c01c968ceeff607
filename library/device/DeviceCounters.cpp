// The instrument's measurement engine: free-running counter, measurement
// period and coincidence windows, dead times, the hardware coincidence mask
// and offsets, one-shot count and coincidence runs, and the measurement slots
// through which the engine reports (slot table in the header of each run
// below). All times on the wire are 300 MHz cycles, 3333 ps each.
#include "device/Device.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kReadCounter = 0x20;
constexpr uint8_t kResetCounter = 0x21;
constexpr uint8_t kSetPeriod = 0x50;
constexpr uint8_t kSetWindow = 0x51;
constexpr uint8_t kRunCounter = 0x52;
constexpr uint8_t kRunCoincidence = 0x53;
constexpr uint8_t kReadSlot = 0x54;
constexpr uint8_t kSetCoincidenceOffset = 0x77;
constexpr uint8_t kSetCoincidenceMask = 0x78;
constexpr uint8_t kSetDeadTime = 0x79;
constexpr uint8_t kSetInputWindow = 0x7A;
constexpr uint32_t kCounterReplyMs = 400;

// Measurement slots.
constexpr uint8_t kSlotStatus = 16;
constexpr uint8_t kSlotWindow = 18;
constexpr uint8_t kGroupSlots[11] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Status word of slot 16: (S AND 3) = 2 when the run is done,
// ((S >> 2) AND 3) = 2 when the FPGA build has the coincidence engine.
bool status_done(uint32_t s) { return (s & 3) == 2; }
bool status_has_engine(uint32_t s) { return ((s >> 2) & 3) == 2; }

constexpr uint32_t kDefaultRunBudgetMs = 1500;
constexpr uint32_t kMinPollBudgetMs = 20;
constexpr uint32_t kPollIntervalMs = 5;
// While a run's period lasts the host sleeps in slices, so an interrupt is
// seen within one, and asks for the status word now and then, so a link
// that failed (a module pulled) ends the run at once, not at the period's
// end.
constexpr uint32_t kPeriodSliceMs = 10;
constexpr uint32_t kLinkCheckMs = 250;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The refusal messages of one operation: while a measurement stream is
// active, and while stream bytes or count frames share the command link.
struct Refusals {
  const char* measuring;
  const char* link_busy;
};

zr_status refuse_during_measurement(DeviceImpl& d, const Refusals& r) {
  if (d.measurement_stream_active) {
    d.last_error = r.measuring;
    return ZR_INVALID_STATE;
  }
  return d.refuse_while_link_busy(r.link_busy);
}

constexpr Refusals kReadCounterRefusals{"read_counter() not allowed while measurement stream is active",
                                        "read_counter() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kResetCounterRefusals{"reset_counter() not allowed while measurement stream is active",
                                         "reset_counter() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kPeriodRefusals{"set_period_cycles() not allowed while measurement stream is active",
                                   "set_period_cycles() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kWindowRefusals{"set_window_cycles() not allowed while measurement stream is active",
                                   "set_window_cycles() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kInputWindowRefusals{
    "set_window_channel_cycles() not allowed while measurement stream is active",
    "set_window_channel_cycles() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kMaskRefusals{"set_hw_coincidence_mask() not allowed while measurement stream is active",
                                 "set_hw_coincidence_mask() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kOffsetRefusals{"set_hw_coincidence_offset_ps() not allowed while measurement stream is active",
                                   "set_hw_coincidence_offset_ps() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kRunCounterRefusals{"run_counter() not allowed while measurement stream is active",
                                       "run_counter() not allowed while a uart tag stream or count stream is running"};
constexpr Refusals kRunCoincidenceRefusals{"run_coincidence() not allowed while measurement stream is active",
                                           "run_coincidence() not allowed while a uart tag stream or count stream is running"};
constexpr const char* kDeadTimeRefused =
    "set_input_deadtime_cycles() not allowed while streaming or measurement streaming";

// Sends a 32-bit cycle count and keeps what the instrument applied in
// `kept`: its echo, or the value sent when it echoes 0 (taken as requested).
zr_status send_echoed_cycles(DeviceImpl& d, const Refusals& refusals, uint8_t code, uint32_t cycles, uint32_t& kept,
                             uint32_t* applied) {
  if (const zr_status st = refuse_during_measurement(d, refusals); st != ZR_OK) return st;
  d.cmd_purge();
  uint8_t arg[4];
  put_be32(arg, cycles);
  uint8_t reply[8] = {};
  if (const zr_status st = d.send_command(code, arg, sizeof arg, reply, kCounterReplyMs); st != ZR_OK) return st;
  const uint32_t echo = be32(reply + 4);
  kept = echo ? echo : cycles;
  if (applied) *applied = kept;
  return ZR_OK;
}

// Sends an input number or mask byte with a 32-bit cycle count; `applied`
// gets the count the instrument echoes.
zr_status send_input_cycles(DeviceImpl& d, uint8_t code, uint8_t selector, uint32_t cycles, uint32_t* applied) {
  d.cmd_purge();
  uint8_t arg[8] = {selector, 0, 0, 0};
  put_be32(arg + 4, cycles);
  uint8_t reply[8] = {};
  if (const zr_status st = d.send_command(code, arg, sizeof arg, reply, kCounterReplyMs); st != ZR_OK) return st;
  if (applied) *applied = be32(reply + 4);
  return ZR_OK;
}

}  // namespace

zr_status DeviceImpl::read_counter(uint32_t& value) {
  value = 0;
  if (const zr_status st = refuse_during_measurement(*this, kReadCounterRefusals); st != ZR_OK) return st;
  cmd_purge();
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kReadCounter, nullptr, 0, reply, kCounterReplyMs); st != ZR_OK) return st;
  value = be32(reply + 4);
  return ZR_OK;
}

zr_status DeviceImpl::reset_counter() {
  if (const zr_status st = refuse_during_measurement(*this, kResetCounterRefusals); st != ZR_OK) return st;
  cmd_purge();
  return send_command(kResetCounter, nullptr, 0, nullptr, kCounterReplyMs);
}

zr_status DeviceImpl::set_period_cycles(uint32_t cycles, uint32_t* applied) {
  return send_echoed_cycles(*this, kPeriodRefusals, kSetPeriod, cycles, period_cycles, applied);
}

zr_status DeviceImpl::set_window_cycles(uint32_t cycles, uint32_t* applied) {
  return send_echoed_cycles(*this, kWindowRefusals, kSetWindow, cycles, window_cycles, applied);
}

zr_status DeviceImpl::set_window_channel_cycles(uint8_t input, uint32_t cycles, uint32_t* applied) {
  if (const zr_status st = refuse_during_measurement(*this, kInputWindowRefusals); st != ZR_OK) return st;
  if (input > 3) {
    last_error = "channel must be 0..3";
    return ZR_INVALID_ARGUMENT;
  }
  return send_input_cycles(*this, kSetInputWindow, input, cycles, applied);
}

zr_status DeviceImpl::set_input_deadtime_cycles(uint32_t cycles, uint32_t* applied) {
  return set_input_deadtime_cycles(0x0F, cycles, applied);
}

zr_status DeviceImpl::set_input_deadtime_cycles(uint8_t input_mask, uint32_t cycles, uint32_t* applied) {
  if (streaming || measurement_stream_active) {
    last_error = kDeadTimeRefused;
    return ZR_INVALID_STATE;
  }
  if (const zr_status st = refuse_while_link_busy(kDeadTimeRefused); st != ZR_OK) return st;
  const uint8_t mask = input_mask & 0x0F;
  if (mask == 0) {
    last_error = "input dead-time channel mask must select at least one input";
    return ZR_INVALID_ARGUMENT;
  }
  return send_input_cycles(*this, kSetDeadTime, mask, cycles, applied);
}

zr_status DeviceImpl::set_hw_coincidence_mask(uint8_t mask) {
  if (const zr_status st = refuse_during_measurement(*this, kMaskRefusals); st != ZR_OK) return st;
  const uint8_t m = mask & 0x0F;
  if (std::popcount(m) < 2) {
    last_error = "coincidence mask must select 2, 3, or 4 channels";
    return ZR_INVALID_ARGUMENT;
  }
  cmd_purge();
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kSetCoincidenceMask, &m, 1, reply, kCounterReplyMs); st != ZR_OK) return st;
  const uint8_t echo = reply[7] & 0x0F;
  hw_coincidence_mask = std::popcount(echo) >= 2 ? echo : m;
  return ZR_OK;
}

int32_t DeviceImpl::offset_ps_to_cycles(int32_t offset_ps) {
  const long double cycles = std::round(static_cast<long double>(offset_ps) * 300000000.0L / 1e12L);
  if (cycles < -2147483648.0L) return INT32_MIN;
  if (cycles > 2147483647.0L) return INT32_MAX;
  return static_cast<int32_t>(cycles);
}

zr_status DeviceImpl::set_hw_coincidence_offset_ps(uint8_t input, int32_t offset_ps) {
  if (const zr_status st = refuse_during_measurement(*this, kOffsetRefusals); st != ZR_OK) return st;
  if (input > 3) {
    last_error = "channel must be 0..3";
    return ZR_INVALID_ARGUMENT;
  }
  cmd_purge();
  uint8_t arg[8] = {input};
  put_be32(arg + 1, static_cast<uint32_t>(offset_ps_to_cycles(offset_ps)));
  return send_command(kSetCoincidenceOffset, arg, sizeof arg, nullptr, kCounterReplyMs);
}

zr_status DeviceImpl::read_meas_slot(uint8_t slot, uint32_t& value, uint32_t timeout_ms) {
  if (const zr_status st = refuse_while_link_busy("read_meas_slot() not allowed while a uart tag stream or count "
                                                  "stream is running");
      st != ZR_OK) {
    return st;
  }
  uint8_t reply[8] = {};
  if (const zr_status st = send_command(kReadSlot, &slot, 1, reply, timeout_ms); st != ZR_OK) return st;
  value = be32(reply + 4);
  return ZR_OK;
}

zr_status DeviceImpl::wait_meas_done(uint32_t budget_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(budget_ms);
  uint32_t last = 0;
  for (;;) {
    if (Clock::now() >= end) {
      char text[64];
      std::snprintf(text, sizeof text, "measurement timeout (last status word=0x%08lX)",
                    static_cast<unsigned long>(last));
      last_error = text;
      return ZR_TIMEOUT;
    }
    if (runs_interrupted.load()) {
      last_error = "run interrupted";
      return ZR_INVALID_STATE;
    }
    uint32_t s = 0;
    if (const zr_status st = read_meas_slot(kSlotStatus, s, kCounterReplyMs); st != ZR_OK) return st;
    if (status_done(s)) return ZR_OK;
    last = s;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
}

uint32_t DeviceImpl::measurement_wait_ms(uint32_t period_cycles) {
  // 64-bit: period_cycles x 1000 overflows 32 bits from 4294968 cycles
  // (14.3 ms) on; the result is at most 14366 ms.
  return static_cast<uint32_t>(uint64_t{period_cycles} * 1000 / 300000000 + 50);
}

namespace {

// Starts one run and waits until its status slot reports done: the run takes
// the whole period, so the host sleeps the period plus 50 ms and polls the
// rest of the caller's budget (at least 20 ms).
zr_status interrupted(DeviceImpl& d) {
  d.last_error = "run interrupted";
  return ZR_INVALID_STATE;
}

// Sleeps out the run's period in slices: ZR_OK at its end; the interrupt's
// status as soon as one is asked for; the failure of a status read (other
// than a late reply) as soon as the link fails.
zr_status wait_out_period(DeviceImpl& d, uint32_t wait_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto check = Clock::now() + std::chrono::milliseconds(kLinkCheckMs);
  for (;;) {
    if (d.runs_interrupted.load()) return interrupted(d);
    const auto now = Clock::now();
    if (now >= end) return ZR_OK;
    if (now >= check && end - now > std::chrono::milliseconds(kLinkCheckMs)) {
      uint32_t status = 0;
      const zr_status st = d.read_meas_slot(kSlotStatus, status, kCounterReplyMs);
      if (st != ZR_OK && st != ZR_TIMEOUT) return st;
      check = Clock::now() + std::chrono::milliseconds(kLinkCheckMs);
      continue;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - now, std::chrono::milliseconds(kPeriodSliceMs)));
  }
}

zr_status run_measurement(DeviceImpl& d, uint8_t start_code, uint32_t timeout_ms) {
  if (d.runs_interrupted.load()) return interrupted(d);
  d.cmd_purge();
  const zr_status st = d.send_command(start_code, nullptr, 0, nullptr, kCounterReplyMs);
  // A lost acknowledgement still started the run.
  if (st != ZR_OK && st != ZR_TIMEOUT) return st;
  d.cmd_purge();
  const uint32_t wait_ms = DeviceImpl::measurement_wait_ms(d.period_cycles);
  const uint32_t budget_ms = timeout_ms ? timeout_ms : kDefaultRunBudgetMs;
  if (const zr_status waited = wait_out_period(d, wait_ms); waited != ZR_OK) return waited;
  const uint32_t poll_ms = budget_ms > wait_ms ? budget_ms - wait_ms : kMinPollBudgetMs;
  return d.wait_meas_done(poll_ms);
}

}  // namespace

zr_status DeviceImpl::run_counter(zr_counts& out, uint32_t timeout_ms) {
  out = zr_counts{};
  if (const zr_status st = refuse_during_measurement(*this, kRunCounterRefusals); st != ZR_OK) return st;
  if (const zr_status st = run_measurement(*this, kRunCounter, timeout_ms); st != ZR_OK) return st;
  uint32_t counts[4] = {};
  for (uint8_t slot = 0; slot < 4; ++slot) {
    if (const zr_status st = read_meas_slot(slot, counts[slot], kCounterReplyMs); st != ZR_OK) return st;
  }
  for (int i = 0; i < 4; ++i) {
    out.counts[i] = counts[i];
    out.total += counts[i];
  }
  out.period_cycles = period_cycles;
  return ZR_OK;
}

zr_status DeviceImpl::run_coincidence(zr_coincidence_counts& out, uint32_t timeout_ms) {
  out = zr_coincidence_counts{};
  if (const zr_status st = refuse_during_measurement(*this, kRunCoincidenceRefusals); st != ZR_OK) return st;
  if (const zr_status st = run_measurement(*this, kRunCoincidence, timeout_ms); st != ZR_OK) return st;
  uint32_t singles[4] = {};
  uint32_t groups[11] = {};
  uint32_t status = 0;
  uint32_t window = 0;
  for (uint8_t slot = 0; slot < 4; ++slot) {
    if (const zr_status st = read_meas_slot(slot, singles[slot], kCounterReplyMs); st != ZR_OK) return st;
  }
  for (int g = 0; g < 11; ++g) {
    if (const zr_status st = read_meas_slot(kGroupSlots[g], groups[g], kCounterReplyMs); st != ZR_OK) return st;
  }
  if (const zr_status st = read_meas_slot(kSlotStatus, status, kCounterReplyMs); st != ZR_OK) return st;
  if (const zr_status st = read_meas_slot(kSlotWindow, window, kCounterReplyMs); st != ZR_OK) return st;
  if (!status_has_engine(status)) {
    last_error = "hardware coincidence engine is not active in this FPGA build";
    return ZR_UNSUPPORTED;
  }
  for (int i = 0; i < 4; ++i) {
    out.singles[i] = singles[i];
    out.singles_total += singles[i];
  }
  for (int g = 0; g < 11; ++g) out.groups[g] = groups[g];
  out.period_cycles = period_cycles;
  out.window_cycles = window;
  window_cycles = window;
  return ZR_OK;
}

}  // namespace qarn::timing
