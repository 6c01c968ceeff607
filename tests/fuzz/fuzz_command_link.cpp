// libFuzzer target: the command link fed arbitrary device bytes. The device
// object (DeviceImpl) runs its operations over the FTDI command bridge as it
// does on a real module; only the vendor's run-time library is replaced by a
// stand-in (fuzz_d2xx_standin.cpp) that plays the input's device bytes back
// as the answers to the host's frames, so every reply reader, frame matcher
// and payload decoder of the protocol sees them.
//
// Input: a count of operations, 9 bytes per operation (its code and its
// arguments), then the device bytes (the stand-in's script). Each input gets a new
// device object over the one FTDI handle opened at start-up (opening costs
// the bridge's settling sleeps).
//
// Not driven: operations whose failure path recovers the bridge or sleeps
// for the instrument (send_dac with its retries, the one-shot runs, clock
// switching, stream starts and stops, which reopen the FTDI channel); the
// frame readers they use are driven through the operations below.
//
// Checks besides memory and undefined-behaviour errors: every status is one
// of the library's; results that report success are well formed (identity
// texts printable and joined into the identity text, delay-line masks
// within five lines, a count sample whose total is the sum of its counts,
// clock status fields in range, raw64 tags that pass the word test of their
// stream); and the host writes only whole 9-byte frames.
#include "fuzz_common.hpp"

#include "device/Device.hpp"
#include "ftdi/ftdi_d2xx.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

using qarn::timing::DeviceImpl;
using qarn::timing::FtdiStreamReader;

using PlayFn = void (*)(const uint8_t*, size_t);
using OddWritesFn = unsigned long (*)();
PlayFn play = nullptr;
OddWritesFn odd_writes = nullptr;
void* standin = nullptr;
// QARN_FUZZ_TRACE: one line per operation on standard error, for reading
// what a regression input does.
bool trace = false;

// The bridge handle, kept open across inputs and lent to each device object.
FtdiStreamReader& link() {
  static FtdiStreamReader reader;
  return reader;
}

void open_link() {
  DeviceImpl setup;
  if (setup.open_usb_fifo(FtdiStreamReader::Mode::async, true, "fuzz bridge") != ZR_OK) {
    std::fprintf(stderr, "fuzz_command_link: bridge open failed: %s\n", setup.last_error.get().c_str());
    std::abort();
  }
  // The run-time library bound must be the stand-in beside this program.
  if (qarn::timing::d2xx().handle != standin) std::abort();
  link() = std::move(setup.ftdi);
}

void check_status(zr_status st) {
  if (st > ZR_OK || st < ZR_UNSUPPORTED) std::abort();
}

bool printable_field(const char* field, size_t size) {
  const size_t n = strnlen(field, size);
  if (n == 0 || n == size) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void check_identity(zr_status st, const zr_identity& id) {
  if (st != ZR_OK) return;
  if (!printable_field(id.mfg, sizeof id.mfg) || !printable_field(id.device_class, sizeof id.device_class) ||
      !printable_field(id.serial, sizeof id.serial)) {
    std::abort();
  }
  const std::string joined = std::string(id.mfg) + "-" + id.device_class + "-" + id.serial;
  if (joined != std::string(id.id, strnlen(id.id, sizeof id.id))) std::abort();
}

void check_clock(const zr_ref_clock_status& s) {
  if (s.requested > ZR_REF_EXTERNAL || s.active > ZR_REF_EXTERNAL || s.signal > ZR_REF_SIGNAL_1PPS ||
      s.external_present > 1 || s.external_locked > 1 || s.pps_present > 1 || s.fallback > 1 ||
      s.missing_warning > 1) {
    std::abort();
  }
}

void check_counts(const zr_counts& c) {
  uint32_t sum = 0;
  for (const uint32_t v : c.counts) sum += v;
  if (sum != c.total) std::abort();
}

// Raw64 tags from stream bytes that arrive over the link, as the library's
// direct tag reads take them once a raw64 stream runs.
void read_raw64_tags(DeviceImpl& d, bool calibration, unsigned count) {
  d.streaming = true;
  d.stream_format = ZR_FORMAT_RAW64;
  d.stream_transport = ZR_TRANSPORT_USB;
  d.stream_mode = calibration ? DeviceImpl::StreamMode::internal_source : DeviceImpl::StreamMode::inputs;
  d.raw64_aligned = false;
  d.raw64_buffered = 0;
  for (unsigned i = 0; i < count; ++i) {
    zr_raw64_tag tag{};
    const zr_status st = d.read_raw64_tag(tag, 200);
    check_status(st);
    if (d.raw64_buffered > d.raw64_buffer.size()) std::abort();
    if (st != ZR_OK) break;
    const uint64_t w = tag.raw;
    const bool valid = calibration ? (w & 0x9FFFE00000000000ull) == 0x14B8600000000000ull
                                   : (w & 0x9FFFF00000000000ull) == 0;
    if (!valid || tag.channel != ((w >> 61) & 3u)) std::abort();
    if (calibration && (tag.coarse != ((w >> 13) & 0xFFFFFFFFu) || tag.fine != (w & 0x1FFFu))) std::abort();
  }
  d.streaming = false;
  d.raw64_aligned = false;
  d.raw64_buffered = 0;
}

void run_operation(DeviceImpl& d, fuzz::Bytes& in) {
  constexpr unsigned kOperations = 24;
  const unsigned op = in.u8() % kOperations;
  zr_status st = ZR_OK;
  switch (op) {
    case 0: {
      zr_identity id{};
      st = d.identify(id, 200);
      check_identity(st, id);
      break;
    }
    case 1: {
      zr_ref_clock_status s{};
      st = d.get_reference_clock_status(s);
      if (st == ZR_OK) check_clock(s);
      break;
    }
    case 2: {
      uint32_t v = 0;
      st = d.read_counter(v);
      break;
    }
    case 3: st = d.reset_counter(); break;
    case 4: {
      uint32_t applied = 0;
      st = d.set_period_cycles(in.u32(), &applied);
      if (st == ZR_OK && applied != d.period_cycles) std::abort();
      break;
    }
    case 5: {
      uint32_t applied = 0;
      st = d.set_window_cycles(in.u32(), &applied);
      if (st == ZR_OK && applied != d.window_cycles) std::abort();
      break;
    }
    case 6: {
      const uint8_t input = in.u8() % 5;  // 4: refused
      uint32_t applied = 0;
      st = d.set_window_channel_cycles(input, in.u32(), &applied);
      break;
    }
    case 7: {
      const uint8_t mask = in.u8();
      uint32_t applied = 0;
      st = d.set_input_deadtime_cycles(mask, in.u32(), &applied);
      break;
    }
    case 8:
      st = d.set_hw_coincidence_mask(in.u8());
      if (st == ZR_OK && (d.hw_coincidence_mask > 15 || std::popcount(d.hw_coincidence_mask) < 2)) std::abort();
      break;
    case 9: {
      const uint8_t input = in.u8() % 5;
      st = d.set_hw_coincidence_offset_ps(input, static_cast<int32_t>(in.u32()));
      break;
    }
    case 10: {
      uint32_t v = 0;
      st = d.read_meas_slot(in.u8(), v, 200);
      break;
    }
    case 11: {
      std::array<uint8_t, 4> masks{};
      st = d.get_tdl_active_masks(masks);
      if (st == ZR_OK) {
        for (const uint8_t m : masks) {
          if (m > 0x1F) std::abort();
        }
      }
      break;
    }
    case 12: {
      const std::array<uint8_t, 4> masks{in.u8(), in.u8(), in.u8(), in.u8()};
      st = d.set_tdl_active_masks(masks);
      break;
    }
    case 13: {
      const uint8_t input = in.u8() % 5;
      const uint8_t line = in.u8();
      st = d.set_tdl_offset_ps(input, line, static_cast<int16_t>(in.u16()));
      break;
    }
    case 14: {
      const uint8_t address = in.u8();
      st = d.send_dac_once(address, in.u16(), 200);
      break;
    }
    case 15: {
      const uint8_t input = in.u8() % 5;
      const uint8_t line = in.u8() % 5;
      const size_t count = 1 + in.u16() % 512;
      uint16_t values[512];
      for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint16_t>(i * 7);
      st = d.upload_fine_lut(input, line, values, count);
      break;
    }
    case 16: st = d.set_calibration_inc(in.u32()); break;
    case 17: st = (in.u8() & 1) ? d.enable_calibration_source() : d.disable_calibration_source(); break;
    case 18: {
      const uint8_t choice = in.u8();
      uint8_t bits = 0;
      uint16_t quantum = 0;
      // Mostly the one profile accepted, so that the exchange runs.
      if (choice & 1) st = d.set_packed_delta_config(16, 8, &bits, &quantum);
      else st = d.set_packed_delta_config(in.u8(), in.u16(), &bits, &quantum);
      if (st == ZR_OK && (bits != 16 || quantum != 8)) std::abort();
      break;
    }
    case 19: {
      const unsigned samples = 1 + in.u8() % 4;
      const bool strict = in.u8() & 1;
      st = d.start_count_stream();
      check_status(st);
      if (st == ZR_OK) {
        for (unsigned i = 0; i < samples; ++i) {
          zr_counts c{};
          const zr_status got = d.read_count_stream_sample(c, 200);
          check_status(got);
          if (got != ZR_OK) break;
          check_counts(c);
        }
        st = d.stop_measurement_stream(strict);
        if (d.measurement_stream_active || d.count_stream_running) std::abort();
      }
      break;
    }
    case 20: {
      uint8_t payload[8];
      st = d.read_frame_by_id(in.u8(), payload, 200);
      break;
    }
    case 21: {
      const uint8_t choice = in.u8();
      read_raw64_tags(d, choice & 1, 1 + (choice >> 1) % 8);
      break;
    }
    case 22: {
      uint16_t sequence = 0;
      uint8_t mode = 0, slot = 0;
      uint32_t value = 0;
      st = d.read_measurement_stream_frame(sequence, mode, slot, value, 200);
      if (st == ZR_OK && mode > 3) std::abort();
      break;
    }
    default: {
      const uint8_t input = in.u8() % 5;
      const uint8_t line = in.u8();
      const uint16_t code = in.u16() % 520;  // 512 and above: refused
      st = d.set_fine_lut_entry(input, line, code, in.u16(), in.u8() & 1, true);
      break;
    }
  }
  check_status(st);
  if (trace) std::fprintf(stderr, "operation %u: status %d %s\n", op, st, d.last_error.get().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Claim files go to this process's own folder, and no selector from the
  // environment may steer the choice of module.
  setenv("TMPDIR", fuzz::scratch_dir().c_str(), 1);
  unsetenv("QARN_TIMING_USB_SERIAL");
  unsetenv("QARN_TIMING_USB_DESCRIPTION");
  const std::string path = qarn::timing::process_directory() + "/libftd2xx.so";
  standin = dlopen(path.c_str(), RTLD_NOW);
  if (!standin) {
    std::fprintf(stderr, "fuzz_command_link: %s\n", dlerror());
    std::abort();
  }
  play = reinterpret_cast<PlayFn>(dlsym(standin, "qarn_fuzz_d2xx_play"));
  odd_writes = reinterpret_cast<OddWritesFn>(dlsym(standin, "qarn_fuzz_d2xx_odd_writes"));
  if (!play || !odd_writes) std::abort();
  play(nullptr, 0);
  open_link();
  trace = std::getenv("QARN_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const unsigned operations = 1 + in.u8() % 8;
  // Operation codes and arguments come first; the rest is the device's.
  uint8_t ops[8 * 9] = {};
  const uint8_t* op_bytes = nullptr;
  const size_t op_size = in.take(operations * 9, op_bytes);
  std::memcpy(ops, op_bytes, op_size);
  play(in.rest(), in.left());

  if (!link().is_open()) open_link();
  DeviceImpl d;
  d.ftdi = std::move(link());
  d.ftdi_mode = FtdiStreamReader::Mode::async;
  d.command_bridge = true;
  for (unsigned i = 0; i < operations; ++i) {
    fuzz::Bytes one(ops + 9 * i, 9);
    run_operation(d, one);
  }
  link() = std::move(d.ftdi);
  if (odd_writes() != 0) std::abort();
  play(nullptr, 0);
  return 0;
}
