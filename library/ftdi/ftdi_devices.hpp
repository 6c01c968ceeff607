// FTDI FIFO modules as the library sees them: the D2XX device list turned
// into stream candidates in order of preference, the two channels of one
// FT2232H module folded into one listed device, the choice of the channel an
// open uses, and the claim file that keeps two processes off one module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::timing {

// True for the channel letter an FT2232H module appends to its serial for
// each of its two channels (A or B, either case).
inline bool is_channel_letter(char c) { return c == 'A' || c == 'B' || c == 'a' || c == 'b'; }

// Why a selection, a claim or an open of a module failed, carried beside its
// text so that callers decide statuses without reading the words.
enum class FtdiFailure {
  none,
  not_found,  // no run-time library, no module, or none matches the request
  in_use,     // another holder has the module's claim
  other,
};

// One entry of the D2XX device list that may carry the instrument's stream.
struct FtdiDeviceInfo {
  uint64_t index = 0;
  uint64_t flags = 0;  // bit 0: some process has the channel open
  uint64_t type = 0;
  uint64_t id = 0;
  uint64_t location = 0;
  std::string serial;
  std::string description;
  std::string serial_stem;  // serial less its channel letter: the module's key
  std::string module_description;
  bool channel_a = false;
  bool minimodule = false;
  bool opened = false;
};

// One module, represented by its preferred channel.
struct FtdiStreamDevice {
  std::string serial;
  std::string selector;  // follows "ftdi://" in a port text; the claim key
  std::string description;
  std::string module_description;
  bool in_use = false;
  bool minimodule = false;
};

// A held claim: the module's lock file, open and exclusively locked. The
// lock belongs to the descriptor, so it ends when the claim is released or
// the process ends.
class FtdiClaim {
 public:
  FtdiClaim() = default;
  explicit FtdiClaim(int fd) : fd_(fd) {}
  ~FtdiClaim() { release(); }
  FtdiClaim(const FtdiClaim&) = delete;
  FtdiClaim& operator=(const FtdiClaim&) = delete;
  FtdiClaim(FtdiClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FtdiClaim& operator=(FtdiClaim&& other) noexcept;

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

std::string lower(std::string_view text);
bool ends_with(std::string_view text, std::string_view suffix);

// A list entry as a candidate; nothing for entries that never carry the
// stream (no serial or description, Digilent boards).
std::optional<FtdiDeviceInfo> make_stream_candidate(uint64_t index, uint64_t flags, uint64_t type, uint64_t id,
                                                    uint64_t location, std::string serial, std::string description);
// Strict order of preference: minimodules, then channel A, then the
// lower-cased description and serial.
bool preferred_before(const FtdiDeviceInfo& a, const FtdiDeviceInfo& b);
// Description (or serial), with " [serial]" unless the label shows it.
std::string device_label(const FtdiDeviceInfo& info);

// The candidates in order of preference; on failure empty with `error` set.
std::vector<FtdiDeviceInfo> list_stream_candidates(std::string& error);
// One record per module, in ascending order of the lower-cased key.
std::vector<FtdiStreamDevice> list_ftdi_stream_devices(std::string& error);
// The channel an open uses, from a serial or description request (either may
// be empty; QARN_TIMING_USB_SERIAL and QARN_TIMING_USB_DESCRIPTION fill in).
std::optional<FtdiDeviceInfo> select_stream_candidate(const std::string& serial, const std::string& description,
                                                      std::string& error, FtdiFailure* failure = nullptr);
// The same choice among an already listed set of candidates.
std::optional<FtdiDeviceInfo> choose_stream_candidate(const std::vector<FtdiDeviceInfo>& candidates,
                                                      const std::string& serial, const std::string& description,
                                                      std::string& error, FtdiFailure* failure = nullptr);

// "<TMPDIR or /tmp>[/]QARN_Timing".
std::string ftdi_claim_folder();
// The claim folder, "/ftdi_", the key with every byte other than ASCII
// letters, digits, '-' and '_' replaced by '_', and ".lock".
std::string ftdi_claim_path(const std::string& key);
// Takes the module's claim without waiting; nothing with `error` (and
// `failure`, when given) set when the file cannot be made or another
// descriptor holds it. The claim folder is made sticky and writable by all,
// and the lock file openable by all, so that every user of the machine can
// claim the modules nobody holds.
std::optional<FtdiClaim> try_claim_ftdi_device(const std::string& key, std::string& error,
                                               FtdiFailure* failure = nullptr);
// True only when another holder has the module's claim. Makes no lock file:
// a module without one is held by nobody.
bool ftdi_device_claimed(const std::string& key);

}  // namespace qarn::timing
