// The simulated instrument's configuration file: the file named by the
// environment variable QARN_SIM_CONFIG, read by the stand-in FTDI run-time
// library and by the instrument socket server. Test and demo equipment only.
//
// Format: one "key = value" per line; blank lines and lines starting with '#'
// are ignored; white space around keys and values is dropped. The same file
// holds the instrument model's settings (keys without a prefix, see
// sim/README.md), which apply to every instrument this process runs, and
// the stand-in's own keys, all under "ftdi.":
//
//   socket = PATH                    a running qarn_instrument_sim serves its
//                                    instrument on this local socket, and
//                                    module 0 attaches to it (attach mode)
//   ftdi.runtime_dir = PATH          per-user folder for the modules' open
//                                    flags and EEPROM images (default
//                                    $XDG_RUNTIME_DIR/qarn-sim, else
//                                    /tmp/qarn-sim-<uid>)
//   ftdi.modules = N                 FT2232H modules, 0..16 (default 1)
//   ftdi.fault.NAME = VALUE          fault switch of every module
//   ftdi.module.I.serial = STEM      channel serials STEM+"A" and STEM+"B"
//                                    (default QT000001, QT000002, ...)
//   ftdi.module.I.description = TEXT channel descriptions TEXT+" A" and
//                                    TEXT+" B" (default "FT2232H MiniModule")
//   ftdi.module.I.socket = PATH      attach mode for module I
//   ftdi.module.I.eeprom = fifo|uart interface of both channels in a fresh
//                                    EEPROM (default fifo)
//   ftdi.module.I.fault.NAME = VALUE fault switch of module I
//   ftdi.module.I.KEY = VALUE        instrument setting for module I only
//
// "instrument.KEY" is another spelling of the instrument setting KEY.
// Unknown keys under "ftdi." are errors; other unknown keys belong to other
// front ends and are passed over.
//
// Fault switches (re-read whenever the file changes, so a test can flip them
// while handles are open):
//   read_error = STATUS         FT_Read returns this FT_STATUS (0 = off)
//   write_zero = 0|1            FT_Write succeeds but accepts no byte
//   unplugged = 0|1             module gone: not listed, not openable, open
//                               handles fail with FT_IO_ERROR for good
//   unplug_after_read = N       the module is pulled during a transfer: once
//                               N bytes were read from it since the switches
//                               were last set, the read that reached N
//                               returns its bytes and the module is gone as
//                               with unplugged = 1 (0 = off)
//   open_elsewhere = 0|1        both channels flagged open by another process;
//                               FT_OpenEx fails with FT_DEVICE_NOT_OPENED
//   eeprom_read_error = STATUS  FT_EE_ReadEx returns this status
//   eeprom_program_error = STATUS  FT_EE_ProgramEx returns this status
//   cycle_error = STATUS        FT_CyclePort returns this status
//   sync_fifo_error = STATUS    FT_SetBitMode into synchronous FIFO mode
//                               returns this status; the channel keeps its
//                               mode (the asynchronous bridge still opens)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarn::sim {

inline constexpr const char* kConfigEnv = "QARN_SIM_CONFIG";

struct ConfigLine {
  int line = 0;
  std::string key;
  std::string value;
};

// Reads the key/value lines of a file. Returns nothing and sets `error` when
// the file cannot be read or a line has no '='.
std::optional<std::vector<ConfigLine>> read_config_lines(const std::string& path, std::string& error);
// The same for a text already read; `name` goes into the error text.
std::optional<std::vector<ConfigLine>> split_config_lines(const std::string& text, const std::string& name,
                                                          std::string& error);
// The whole file; false when it cannot be read.
bool read_config_text(const std::string& path, std::string& text);

struct FtdiFaults {
  uint32_t read_error = 0;
  bool write_zero = false;
  bool unplugged = false;
  uint32_t unplug_after_read = 0;
  bool open_elsewhere = false;
  uint32_t eeprom_read_error = 0;
  uint32_t eeprom_program_error = 0;
  uint32_t cycle_error = 0;
  uint32_t sync_fifo_error = 0;

  bool operator==(const FtdiFaults&) const = default;
};

struct FtdiModuleConfig {
  std::string serial_stem;
  std::string description;
  std::string socket;  // empty: the instrument model runs in-process
  bool eeprom_fifo = true;
  FtdiFaults faults;
  // Instrument model settings, in file order: the global ones, then the
  // module's own.
  std::vector<std::pair<std::string, std::string>> instrument;
};

struct FtdiStandInConfig {
  std::string runtime_dir;
  std::vector<FtdiModuleConfig> modules;
};

// Longest serial stem and module description: a channel's serial (stem and
// channel letter) fits the 16-byte serial field of a USB FIFO module, its
// description (text, blank, letter) the 64-byte description field.
inline constexpr size_t kMaxSerialStem = 14;
inline constexpr size_t kMaxModuleDescription = 61;

// The default configuration: one module, in-process instrument.
FtdiStandInConfig default_standin_config();

// Builds the stand-in's configuration from the lines of a file. Returns
// nothing and sets `error` ("line N: ...") for an unknown "ftdi." key or a
// bad value of any key the stand-in or the instrument model knows.
std::optional<FtdiStandInConfig> parse_standin_config(const std::vector<ConfigLine>& lines, std::string& error);

// The value of QARN_SIM_CONFIG, empty when unset.
std::string config_path_from_env();

}  // namespace qarn::sim
