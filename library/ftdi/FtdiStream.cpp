/*
 * Opens an FTDI device through the D2XX library and moves bytes between it and the caller. Opening
 * selects a device, claims it, opens it by serial number and configures it for the chosen mode;
 * closing undoes this and gives the claim back. The transfer calls need an open handle and report
 * failures in last_error, so a result of 0 or false has to be read together with that text. Plain
 * reads can deliver bytes first and hold an error back for the next call, while exact reads poll
 * the single-pass read until a deadline.
 */
#include "ftdi/FtdiStream.hpp"

#include "ftdi/ftdi_d2xx.hpp"
#include "ftdi/ftdi_gather.hpp"
#include "ftdi/link_clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace qarn::timing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotOpen = "FTDI USB stream reader not open";
// Used by read_exact when the caller passes a timeout of 0.
constexpr uint32_t kDefaultExactTimeoutMs = 250;

// A D2XX transfer count is 32 bits wide.
DWORD transfer_size(uint64_t n) { return static_cast<DWORD>(std::min<uint64_t>(n, std::numeric_limits<DWORD>::max())); }

}  // namespace

FtdiStreamReader::~FtdiStreamReader() { close(); }

// The assignment starts with close() on this new object, so the handle must already be null
// through its default initializer.
FtdiStreamReader::FtdiStreamReader(FtdiStreamReader&& other) noexcept { *this = std::move(other); }

FtdiStreamReader& FtdiStreamReader::operator=(FtdiStreamReader&& other) noexcept {
  if (this != &other) {
    // This object's own device has to be closed before its handle is overwritten, or nothing could
    // close it any more.
    close();
    // The source is left with a null handle, so its destructor does not close the device that now
    // belongs here.
    handle = std::exchange(other.handle, nullptr);
    claim = std::move(other.claim);
    reset_bit_mode_on_close = std::exchange(other.reset_bit_mode_on_close, false);
    open_serial = std::exchange(other.open_serial, {});
    claim_key = std::exchange(other.claim_key, {});
    description = std::exchange(other.description, {});
    last_error = std::exchange(other.last_error, {});
    pending_read_error_ = std::exchange(other.pending_read_error_, {});
    open_failure = std::exchange(other.open_failure, FtdiFailure::none);
    timed_out = std::exchange(other.timed_out, false);
  }
  return *this;
}

// Can be called on an open reader, which is closed first. Every failure path returns false with
// last_error set, and once a claim is taken those paths run close() to release it.
bool FtdiStreamReader::open(Mode mode, const std::string& serial_selector, const std::string& description_selector) {
  close();
  last_error.clear();
  // Failure is assumed from the start; the value becomes none only after the last configuration
  // step.
  open_failure = FtdiFailure::other;
  open_serial.clear();
  claim_key.clear();
  description.clear();
  pending_read_error_.clear();

  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    last_error = api.error;
    open_failure = api.handle == nullptr ? FtdiFailure::not_found : FtdiFailure::other;
    return false;
  }
  std::string error;
  const std::optional<FtdiDeviceInfo> chosen =
      select_stream_candidate(serial_selector, description_selector, error, &open_failure);
  if (!chosen) {
    last_error = error;
    return false;
  }
  // The claim uses the serial stem where there is one, so devices with a common stem share one
  // claim. FT_OpenEx further down still gets the full serial.
  const std::string key = chosen->serial_stem.empty() ? chosen->serial : chosen->serial_stem;
  // The claim is taken before the device is touched, so a device that is already claimed is never
  // opened or reconfigured.
  std::optional<FtdiClaim> taken = try_claim_ftdi_device(key, error, &open_failure);
  if (!taken) {
    last_error = error;
    return false;
  }
  // The two calls above were given this field to write to, so it is set again for the steps that
  // follow.
  open_failure = FtdiFailure::other;
  claim = std::move(*taken);

  FT_HANDLE opened = nullptr;
  const FT_STATUS status =
      api.FT_OpenEx(const_cast<char*>(chosen->serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &opened);
  if (status != FT_OK) {
    last_error = ft_status_text("FT_OpenEx", status) + " (" + device_label(*chosen) + ")";
    // The handle is still null here, so this does no more than release the claim.
    close();
    return false;
  }
  handle = opened;
  // Set before configuration starts, so that a failure halfway through also puts the bit mode back
  // when close() runs.
  reset_bit_mode_on_close = mode == Mode::sync_fifo;
  open_serial = chosen->serial;
  claim_key = key;
  description = chosen->description;

  // The lambda stops at the first step that fails and leaves its text in `error`. The order of the
  // steps matters, above all that of purge and mode switch.
  const bool configured = [&] {
    if (mode == Mode::sync_fifo) {
      // Stale bytes of the channel are purged before it switches into
      // synchronous FIFO mode, not after: from the switch on, every byte is
      // the running stream's, and a purge after the settling wait threw
      // away the stream's first 10 ms or more.
      if (!ft_ok(api.FT_SetBitMode(handle, 0x00, FT_BITMODE_RESET), "FT_SetBitMode(reset)", error)) return false;
      sleep_ms(5);
      // The timeouts are 1 ms for reads and 100 ms for writes.
      if (!ft_ok(api.FT_SetTimeouts(handle, 1, 100), "FT_SetTimeouts", error) ||
          !ft_ok(api.FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), "FT_Purge", error)) {
        return false;
      }
      if (!ft_ok(api.FT_SetBitMode(handle, 0xFF, FT_BITMODE_SYNC_FIFO), "FT_SetBitMode(sync_fifo)", error)) {
        return false;
      }
      sleep_ms(10);
      if (!ft_ok(api.FT_SetUSBParameters(handle, 1048576, 65536), "FT_SetUSBParameters", error)) return false;
      return ft_ok(api.FT_SetLatencyTimer(handle, 1), "FT_SetLatencyTimer", error);
    } else {
      // In this mode the purge comes last, after the wait and the parameter changes, so bytes that
      // arrive during the setup are thrown away.
      if (!ft_ok(api.FT_SetBitMode(handle, 0x00, FT_BITMODE_RESET), "FT_SetBitMode(reset/async)", error)) {
        return false;
      }
      sleep_ms(10);
      if (!ft_ok(api.FT_SetUSBParameters(handle, 65536, 65536), "FT_SetUSBParameters", error)) return false;
      if (!ft_ok(api.FT_SetLatencyTimer(handle, 2), "FT_SetLatencyTimer", error)) return false;
    }
    // Reached from the else branch alone; the sync FIFO branch has returned by now.
    return ft_ok(api.FT_SetTimeouts(handle, 1, 100), "FT_SetTimeouts", error) &&
           ft_ok(api.FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), "FT_Purge", error);
  }();
  if (!configured) {
    last_error = error;
    close();
    return false;
  }
  open_failure = FtdiFailure::none;
  return true;
}

// Can be called repeatedly. It leaves last_error alone, which open() relies on when it stores a
// message and then closes. The bit mode is reset while the handle is still valid, and the claim is
// released last, so nobody else can claim the device while it is open here.
void FtdiStreamReader::close() {
  if (handle != nullptr) {
    // A handle exists only after d2xx() was made, so this call cannot throw.
    const D2xxApi& api = d2xx();
    if (api.usable()) {
      if (reset_bit_mode_on_close) api.FT_SetBitMode(handle, 0x00, FT_BITMODE_RESET);
      api.FT_Close(handle);
    }
  }
  handle = nullptr;
  reset_bit_mode_on_close = false;
  claim.release();
}

// Makes one pass without waiting for data. A result of 0 means either an empty queue or a failure,
// and last_error is empty in the first case.
size_t FtdiStreamReader::read_available(uint8_t* buffer, size_t capacity) {
  last_error.clear();
  if (handle == nullptr) {
    last_error = kNotOpen;
    return 0;
  }
  if (buffer == nullptr || capacity == 0) return 0;
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    last_error = api.error;
    return 0;
  }
  DwordSlot queued;
  if (!ft_ok(api.FT_GetQueueStatus(handle, queued.get()), "FT_GetQueueStatus", last_error)) return 0;
  if (queued.value() == 0) return 0;
  DwordSlot got;
  // Never asks for more than is queued, so FT_Read need not wait for its timeout: 300 bytes queued
  // and room for 128 gives a request of 128.
  const DWORD want = transfer_size(std::min<uint64_t>(queued.value(), capacity));
  if (!ft_ok(api.FT_Read(handle, buffer, want, got.get()), "FT_Read", last_error)) return 0;
  // The reported count is capped at the request, so a caller adding up results cannot run past its
  // buffer.
  return static_cast<size_t>(std::min<uint64_t>(got.value(), want));
}

size_t FtdiStreamReader::read(uint8_t* buffer, size_t capacity) {
  last_error.clear();
  if (handle == nullptr) {
    last_error = kNotOpen;
    return 0;
  }
  // A held error is handed out once, before the buffer is looked at and before the device is asked
  // for more.
  if (!pending_read_error_.empty()) {
    last_error = std::exchange(pending_read_error_, {});
    return 0;
  }
  if (buffer == nullptr || capacity == 0) return 0;
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    last_error = api.error;
    return 0;
  }

  // gather_stream_bytes gets the two driver calls as callbacks. Each passes its count on whatever
  // the status, leaving it to the gathering code to judge both.
  const GatherOutcome out = gather_stream_bytes(
      [&](uint64_t& queued) {
        DwordSlot slot;
        const FT_STATUS st = api.FT_GetQueueStatus(handle, slot.get());
        queued = slot.value();
        return st;
      },
      [&](uint8_t* to, DWORD count, uint64_t& got) {
        DwordSlot slot;
        const FT_STATUS st = api.FT_Read(handle, to, count, slot.get());
        got = slot.value();
        return st;
      },
      buffer, capacity);
  if (out.failed_call == nullptr) return out.gathered;
  // Bytes already taken from the device are never dropped: they go to the
  // caller now and the failure is reported by the next call.
  std::string text = ft_status_text(out.failed_call, out.status);
  if (out.gathered == 0) {
    last_error = std::move(text);
    return 0;
  }
  hold_read_error(std::move(text));
  return out.gathered;
}

// The deadline covers the whole request and is not extended when data arrives. It is tested only
// when a pass brings nothing, so bytes already queued are still collected after it has passed.
bool FtdiStreamReader::read_exact(uint8_t* buffer, size_t count, uint32_t timeout_ms) {
  last_error.clear();
  timed_out = false;
  if (handle == nullptr) {
    last_error = kNotOpen;
    return false;
  }
  if (buffer == nullptr || count == 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms == 0 ? kDefaultExactTimeoutMs : timeout_ms);
  size_t have = 0;
  for (;;) {
    const size_t n = read_available(buffer + have, count - have);
    if (n > 0) {
      have += n;
      if (have == count) return true;
      continue;
    }
    // read_available clears last_error on entry, so any text here comes from the pass just made
    // and is a real failure, not an empty queue.
    if (!last_error.empty()) return false;
    if (Clock::now() >= deadline) {
      last_error = "timeout";
      // Lets the caller tell a timeout from a driver error without comparing text.
      timed_out = true;
      return false;
    }
    sleep_ms(1);
  }
}

// Returns true only when all bytes were accepted. The time limit applies to standing still, not to
// the whole transfer, so a long write may take far longer than kWriteStallMs as long as it keeps
// moving.
bool FtdiStreamReader::write_all(const uint8_t* data, size_t count) {
  last_error.clear();
  timed_out = false;
  if (handle == nullptr) {
    last_error = kNotOpen;
    return false;
  }
  if (data == nullptr || count == 0) return true;
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    last_error = api.error;
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
  size_t done = 0;
  while (done < count) {
    const DWORD piece = static_cast<DWORD>(std::min(count - done, kWriteChunk));
    DwordSlot written;
    if (!ft_ok(api.FT_Write(handle, const_cast<uint8_t*>(data + done), piece, written.get()), "FT_Write",
               last_error)) {
      return false;
    }
    // Capped at the piece size so that done can never pass count, which would make count - done
    // wrap round.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(written.value(), piece));
    if (n > 0) {
      done += n;
      // Any progress, even a single byte, starts the stall time again.
      deadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
      continue;
    }
    if (Clock::now() >= deadline) {
      last_error = "FT_Write made no progress";
      return false;
    }
    sleep_ms(1);
  }
  return true;
}

// Discards what is queued in both directions. A closed reader is ignored, and the driver's status
// is not reported.
void FtdiStreamReader::purge() {
  if (handle == nullptr) return;
  const D2xxApi& api = d2xx();
  if (api.usable()) api.FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
}

}  // namespace qarn::timing
