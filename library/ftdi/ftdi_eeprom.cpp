/*
 * Checks and programs the FIFO settings in the EEPROM of channel-A minimodules, and resets the USB
 * port of one chosen module. The set-up path lists the candidates, leaves out modules in use and
 * hands the others to a routine that opens, reads, compares and writes only when the settings
 * differ. The reset path turns a selector into a module key, finds the channels that match, takes
 * the module's claim and only then opens and cycles it. The two summary functions wrap these paths
 * for callers that take a text buffer, and turn exceptions into text.
 */
#include "ftdi/ftdi_eeprom.hpp"

#include "ftdi/ftdi_d2xx.hpp"
#include "ftdi/ftdi_devices.hpp"

#include <qarn/timing/ftdi_setup.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

namespace qarn::timing {

namespace {

// A cycled module leaves the bus and comes back; listing it again sooner
// finds it missing.
constexpr auto kReconnectWait = std::chrono::milliseconds(2500);

// The Ex calls take the four texts in caller buffers of these sizes.
struct EepromImage {
  FT_PROGRAM_DATA data{};
  char manufacturer[64]{};
  char manufacturer_id[16]{};
  char description[64]{};
  char serial[64]{};

  EepromImage() { set_header(); }
  // D2XX reads the header to learn which layout the caller's structure has, so it must be in place
  // before a read. fix_module sets it again before programming, so that the write does not depend
  // on what the read left there.
  void set_header() {
    data.Signature1 = 0x00000000;
    data.Signature2 = 0xFFFFFFFF;
    data.Version = 3;
  }
  // What the run-time wrote is passed back to it as C texts.
  void terminate_texts() {
    // Only the last byte of each buffer is forced, so a shorter text is unchanged and a full one
    // is cut to 63 characters, or 15 for the manufacturer id.
    manufacturer[sizeof manufacturer - 1] = '\0';
    manufacturer_id[sizeof manufacturer_id - 1] = '\0';
    description[sizeof description - 1] = '\0';
    serial[sizeof serial - 1] = '\0';
  }
};

FT_STATUS read_eeprom(const D2xxApi& api, FT_HANDLE handle, EepromImage& image) {
  const FT_STATUS status = api.FT_EE_ReadEx(handle, &image.data, image.manufacturer, image.manufacturer_id,
                                            image.description, image.serial);
  // Done before the status is looked at, so the texts are bounded even after a failed read.
  image.terminate_texts();
  return status;
}

// The settings exist twice, in plain fields and in fields ending in 7, and both sets must say FIFO
// with the competing modes off. With IFAIsFifo and IFAIsFifo7 at 1 but AIsVCP7 also at 1 the
// answer is false, and the module gets programmed.
bool channel_a_fifo(const FT_PROGRAM_DATA& d) {
  return d.IFAIsFifo != 0 && d.IFAIsFifo7 != 0 && d.IFAIsFifoTar == 0 && d.IFAIsFastSer == 0 && d.AIsVCP == 0 &&
         d.IFAIsFifoTar7 == 0 && d.IFAIsFastSer7 == 0 && d.AIsVCP7 == 0;
}

bool channel_b_fifo(const FT_PROGRAM_DATA& d) {
  return d.IFBIsFifo != 0 && d.IFBIsFifo7 != 0 && d.IFBIsFifoTar == 0 && d.IFBIsFastSer == 0 && d.BIsVCP == 0 &&
         d.IFBIsFifoTar7 == 0 && d.IFBIsFastSer7 == 0 && d.BIsVCP7 == 0;
}

// Writes exactly the sixteen fields that channel_a_fifo and channel_b_fifo test, so a record
// passed through here satisfies both. Keep the three functions in step: a field tested but not set
// here would have the module programmed again on every run. All other fields stay as read.
void select_fifo(FT_PROGRAM_DATA& d) {
  d.IFAIsFifo = 1;
  d.IFAIsFifoTar = 0;
  d.IFAIsFastSer = 0;
  d.AIsVCP = 0;
  d.IFBIsFifo = 1;
  d.IFBIsFifoTar = 0;
  d.IFBIsFastSer = 0;
  d.BIsVCP = 0;
  d.IFAIsFifo7 = 1;
  d.IFAIsFifoTar7 = 0;
  d.IFAIsFastSer7 = 0;
  d.AIsVCP7 = 0;
  d.IFBIsFifo7 = 1;
  d.IFBIsFifoTar7 = 0;
  d.IFBIsFastSer7 = 0;
  d.BIsVCP7 = 0;
}

// Removes one letter at most: "QX12A" gives "QX12", "QX12AB" gives "QX12A", and "A" alone gives an
// empty text.
std::string without_channel_letter(const std::string& serial) {
  if (!serial.empty() && is_channel_letter(serial.back())) return serial.substr(0, serial.size() - 1);
  return serial;
}

// Both channels of a module must yield the same key, since open sessions and reset requests are
// matched by it. The case is kept, so callers lower both sides before comparing.
std::string module_key(const FtdiDeviceInfo& info) {
  return info.serial_stem.empty() ? without_channel_letter(info.serial) : info.serial_stem;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// For an all-blank text the first loop runs to the end, the second does nothing, and the result is
// empty.
std::string trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Reads, checks and when needed programs and cycles one free module.
void fix_module(const D2xxApi& api, FtdiEepromFixResult& result, bool& cycled_any) {
  FT_HANDLE handle = nullptr;
  const FT_STATUS open_status =
      api.FT_OpenEx(const_cast<char*>(result.serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
  // A null handle counts as a failure even with FT_OK, because each later call needs the handle.
  // From here on every return path has to close it.
  if (open_status != FT_OK || handle == nullptr) {
    result.message = ft_status_text("FT_OpenEx[" + result.serial + "]", open_status);
    return;
  }
  EepromImage image;
  if (const FT_STATUS st = read_eeprom(api, handle, image); st != FT_OK) {
    result.message = ft_status_text("FT_EE_ReadEx", st);
    api.FT_Close(handle);
    return;
  }
  result.eeprom_read = true;
  // Both channels are checked through the channel-A handle, as one EEPROM serves the whole module.
  // Returning here spares a configured module the write and the loss of its USB connection.
  if (channel_a_fifo(image.data) && channel_b_fifo(image.data)) {
    result.already_fifo = true;
    result.message = "already configured for FIFO";
    api.FT_Close(handle);
    return;
  }
  // The record to be changed comes from a second read into a new image, so the first image serves
  // the check alone. If this read fails, eeprom_read stays true and programmed false.
  EepromImage fresh;
  if (const FT_STATUS st = read_eeprom(api, handle, fresh); st != FT_OK) {
    result.message = ft_status_text("FT_EE_ReadEx", st);
    api.FT_Close(handle);
    return;
  }
  select_fifo(fresh.data);
  fresh.set_header();
  if (const FT_STATUS st = api.FT_EE_ProgramEx(handle, &fresh.data, fresh.manufacturer, fresh.manufacturer_id,
                                               fresh.description, fresh.serial);
      st != FT_OK) {
    result.message = ft_status_text("FT_EE_ProgramEx", st);
    api.FT_Close(handle);
    return;
  }
  // Set before the port is cycled: a failed cycle does not undo the write, so it only adds to the
  // message and leaves cycled false.
  result.programmed = true;
  result.message = "configured for FIFO";
  if (api.FT_CyclePort != nullptr) {
    if (const FT_STATUS st = api.FT_CyclePort(handle); st == FT_OK) {
      result.cycled = true;
      cycled_any = true;
    } else {
      result.message += "; USB cycle failed: " + ft_status_text("FT_CyclePort", st);
    }
  }
  api.FT_Close(handle);
}

// Fills `text` on every outcome, success included. The refusals come before the open, so a
// rejected request never touches the device.
bool cycle_module(const char* selector, std::string& text) {
  const std::string wanted = normalize_ftdi_module_selector(selector);
  if (wanted.empty()) {
    text = "Select a customer USB device first.";
    return false;
  }
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    text = api.error.empty() ? "FTDI D2XX runtime is not available." : api.error;
    return false;
  }
  if (api.FT_CyclePort == nullptr) {
    text = "The installed FTDI D2XX runtime does not support FT_CyclePort.";
    return false;
  }
  std::string error;
  const std::vector<FtdiDeviceInfo> candidates = list_stream_candidates(error);
  if (!error.empty()) {
    text = error;
    return false;
  }
  const std::string wanted_lower = lower(wanted);
  std::vector<FtdiDeviceInfo> matches;
  for (const FtdiDeviceInfo& info : candidates) {
    if (lower(module_key(info)) == wanted_lower || lower(info.serial) == wanted_lower) matches.push_back(info);
  }
  if (matches.empty()) {
    text = "Selected FTDI device was not found: " + wanted;
    return false;
  }
  std::sort(matches.begin(), matches.end(), preferred_before);
  // The reference points into `matches`, which must not change from here on. The list is not
  // empty, as that case has returned above.
  const FtdiDeviceInfo& chosen = matches.front();
  const std::string key = module_key(chosen);
  // Another program's session on either channel dies with the reset.
  if (std::any_of(matches.begin(), matches.end(), [](const FtdiDeviceInfo& m) { return m.opened; })) {
    text = "Refusing to USB-reset " + key +
           " because one of its FTDI channels is already open. Close other GUI/script sessions first.";
    return false;
  }
  // The open flags were only a snapshot from the listing. The claim is held across the open and
  // the cycle, and keeps out other programs that take claims.
  std::optional<FtdiClaim> claim = try_claim_ftdi_device(key, error);
  if (!claim) {
    text = error.empty() ? "Refusing to USB-reset the device because it is already in use." : error;
    return false;
  }
  FT_HANDLE handle = nullptr;
  const FT_STATUS open_status =
      api.FT_OpenEx(const_cast<char*>(chosen.serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
  if (open_status != FT_OK || handle == nullptr) {
    claim->release();
    text = ft_status_text("FT_OpenEx[" + chosen.serial + "]", open_status);
    return false;
  }
  // The status is kept until the handle is closed and the claim released, so both happen whether
  // the cycle worked or not.
  const FT_STATUS cycle_status = api.FT_CyclePort(handle);
  api.FT_Close(handle);
  claim->release();
  if (cycle_status != FT_OK) {
    text = ft_status_text("FT_CyclePort", cycle_status);
    return false;
  }
  // The wait comes after the claim is released, so the caller is held up for 2.5 s but the
  // module's claim is not.
  std::this_thread::sleep_for(kReconnectWait);
  text = "USB reset requested for " + key + ". Wait for the Windows reconnect sound, then refresh the device list.";
  return true;
}

}  // namespace

// `error` is for conditions that stop the whole run. The failure of a single module goes into its
// own message, and the loop carries on with the next one.
std::vector<FtdiEepromFixResult> ensure_ftdi_fifo_eeprom(std::string& error) {
  error.clear();
  std::vector<FtdiEepromFixResult> results;
  const D2xxApi& api = d2xx();
  if (!api.usable()) {
    error = api.error;
    return results;
  }
  // FT_CyclePort is not required here: without it modules are still programmed, just not cycled.
  if (api.FT_EE_ReadEx == nullptr || api.FT_EE_ProgramEx == nullptr) {
    error = "FTDI D2XX runtime does not expose EEPROM programming APIs";
    return results;
  }
  const std::vector<FtdiDeviceInfo> candidates = list_stream_candidates(error);
  if (!error.empty()) return results;

  // Programming and cycling a module ends every session on it, so a module
  // counts as open elsewhere when either of its channels is.
  std::set<std::string> open_modules;
  // Needs a pass of its own, because the entry for channel B may come after that of channel A. If
  // only "QX12B" is open, "qx12" enters the set and the entry "QX12A" is skipped below.
  for (const FtdiDeviceInfo& info : candidates) {
    if (info.opened) open_modules.insert(lower(module_key(info)));
  }
  bool cycled_any = false;
  for (const FtdiDeviceInfo& info : candidates) {
    // Channel-B entries are passed over so that a module, which has one EEPROM, is handled once.
    if (!info.channel_a || !info.minimodule) continue;
    FtdiEepromFixResult result;
    result.serial = info.serial;
    result.module_serial = info.serial_stem.empty() ? info.serial : info.serial_stem;
    result.description = info.description;
    if (info.opened || open_modules.count(lower(module_key(info))) != 0 ||
        ftdi_device_claimed(result.module_serial)) {
      result.message = "device is already open; skipped";
    } else {
      fix_module(api, result, cycled_any);
    }
    results.push_back(std::move(result));
  }
  // One wait covers all cycled modules: three of them cost 2.5 s, not 7.5 s.
  if (cycled_any) std::this_thread::sleep_for(kReconnectWait);
  return results;
}

std::string normalize_ftdi_module_selector(const char* selector) {
  std::string text = trim(selector != nullptr ? selector : "");
  static constexpr char kPrefix[] = "ftdi://";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (text.size() >= kPrefixLength && lower(text.substr(0, kPrefixLength)) == kPrefix) text.erase(0, kPrefixLength);
  if (const size_t cut = text.find_first_of(" \t\r\n/?#"); cut != std::string::npos) text.resize(cut);
  return without_channel_letter(trim(text));
}

// Needs a buffer and a size of at least 1, since size - 1 would wrap around at 0; both callers
// test this first. A 20-character text in an 8-byte buffer keeps 7 characters and the NUL.
void copy_summary_message(const std::string& text, char* buffer, size_t size) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Returns the number of modules programmed. Modules that were skipped, already configured or
// failed add nothing to the text, and `error` is reported only when the count is 0. No exception
// from the set-up reaches the caller.
int ensure_ftdi_fifo_eeprom_summary(char* buffer, size_t size) {
  std::string text;
  int count = 0;
  try {
    std::string error;
    const std::vector<FtdiEepromFixResult> results = ensure_ftdi_fifo_eeprom(error);
    bool cycled = false;
    for (const FtdiEepromFixResult& r : results) {
      if (!r.programmed) continue;
      if (!text.empty()) text += ' ';
      text += "Configured " + (r.module_serial.empty() ? r.serial : r.module_serial) + " for High Speed USB.";
      cycled = cycled || r.cycled;
      ++count;
    }
    if (count != 0 && cycled) text += " USB was cycled; rescanning.";
    else if (count == 0 && !error.empty()) text = "FTDI auto-setup was skipped: " + error;
  } catch (const std::exception& e) {
    text = std::string("FTDI auto-setup failed: ") + e.what();
  } catch (...) {
    text = "FTDI auto-setup failed: unknown error";
  }
  if (buffer != nullptr && size != 0) copy_summary_message(text, buffer, size);
  return count;
}

// `ok` stays false when an exception cuts the reset short. A null buffer or zero size loses only
// the text, not the result.
bool cycle_ftdi_usb_device_summary(const char* selector, char* buffer, size_t size) {
  std::string text;
  bool ok = false;
  try {
    ok = cycle_module(selector, text);
  } catch (const std::exception& e) {
    text = std::string("USB reset failed: ") + e.what();
  } catch (...) {
    text = "USB reset failed: unknown error";
  }
  if (buffer != nullptr && size != 0) copy_summary_message(text, buffer, size);
  return ok;
}

}  // namespace qarn::timing
