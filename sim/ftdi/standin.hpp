// The stand-in FTDI D2XX run-time library: the simulated USB side of the
// instrument. It lists FT2232H modules (two channels, A and B, each with its
// own serial and description), opens a channel by serial, and moves bytes
// between the host and the instrument behind channel A: command frames while
// the channel is in the reset (asynchronous) bit mode, the tag stream while
// it is in synchronous FIFO mode. Channel B is wired to nothing: it opens,
// accepts writes and never has bytes to read.
//
// One FtdiStandIn per process, made at the first D2XX call from the file
// named by QARN_SIM_CONFIG (sim_config.hpp). Open flags live in lock files of
// the runtime folder, so a channel opened by one process shows as open in
// every other and cannot be opened twice. The instrument outlives its
// handles: closing and reopening a channel finds it as it was left.
//
// Test and demo equipment only: built into the build tree, never installed.
#pragma once

#include "ftdi/d2xx.h"
#include "instrument_endpoint.hpp"
#include "sim_config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qarn::sim {

class FtdiStandIn {
 public:
  // The process's stand-in, made on first use.
  static FtdiStandIn& instance();

  FtdiStandIn();
  ~FtdiStandIn();
  FtdiStandIn(const FtdiStandIn&) = delete;
  FtdiStandIn& operator=(const FtdiStandIn&) = delete;

  FT_STATUS create_device_info_list(DWORD* count);
  FT_STATUS get_device_info_detail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                   void* serial, void* description, FT_HANDLE* handle);
  FT_STATUS open(const void* arg, DWORD how, FT_HANDLE* out);
  FT_STATUS close(FT_HANDLE handle);
  FT_STATUS read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* returned);
  FT_STATUS write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written);
  FT_STATUS reset_device(FT_HANDLE handle);
  FT_STATUS purge(FT_HANDLE handle, DWORD mask);
  FT_STATUS set_timeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms);
  FT_STATUS set_latency_timer(FT_HANDLE handle, UCHAR ms);
  FT_STATUS set_usb_parameters(FT_HANDLE handle, DWORD in_size, DWORD out_size);
  FT_STATUS get_queue_status(FT_HANDLE handle, DWORD* queued);
  FT_STATUS set_bit_mode(FT_HANDLE handle, UCHAR mask, UCHAR mode);
  FT_STATUS cycle_port(FT_HANDLE handle);
  FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data, char* manufacturer, char* manufacturer_id,
                    char* description, char* serial);
  FT_STATUS ee_program(FT_HANDLE handle, FT_PROGRAM_DATA* data, const char* manufacturer,
                       const char* manufacturer_id, const char* description, const char* serial);
  // The counters of the instrument behind module `index` (0 = the first),
  // when its model runs in this process and has been made (at the first
  // open of its channel A). False otherwise.
  bool instrument_stats(size_t index, InstrumentStats& out);

 private:
  struct Module {
    size_t index = 0;
    FtdiModuleConfig config;
    FtdiFaults faults;       // guarded by FtdiStandIn::mutex_
    bool present = true;     // guarded by FtdiStandIn::mutex_
    uint64_t bytes_read = 0;  // since the fault switches were set; guarded by FtdiStandIn::mutex_
    std::mutex endpoint_mutex;
    std::shared_ptr<InstrumentEndpoint> endpoint;  // channel A's instrument; made at its first open
    std::mutex eeprom_mutex;
    std::string channel_serial(int channel) const;
    std::string channel_description(int channel) const;
  };

  struct Handle {
    Module* module = nullptr;
    int channel = 0;  // 0 = A, 1 = B
    int lock_fd = -1;  // guarded by FtdiStandIn::mutex_
    std::shared_ptr<InstrumentEndpoint> endpoint;  // null on channel B
    std::atomic<bool> dead{false};  // unplugged or port cycled: every call but close fails
    std::atomic<bool> sync_fifo{false};
    std::atomic<uint32_t> read_timeout_ms{0};  // 0 = wait for every byte asked for
  };

  // What a call on a handle works with: the handle and the faults in force.
  struct Use {
    std::shared_ptr<Handle> handle;
    FtdiFaults faults;
  };

  // Re-reads the configuration file when it changed and applies its fault
  // switches. Called at the start of every entry point.
  void refresh();
  // Looks a handle up. Returns FT_INVALID_HANDLE for an unknown handle and
  // FT_IO_ERROR for a dead one.
  FT_STATUS use(FT_HANDLE handle, Use& out);
  // Marks the module's handles of this process dead and gives up their open
  // flags; the caller holds mutex_.
  void kill_handles_locked(Module& module);
  // Counts `n` bytes read from the module and pulls it when they reach its
  // unplug_after_read switch.
  void count_read(Module& module, size_t n);
  std::string lock_path(const Module& module, int channel) const;
  bool channel_open_anywhere(const Module& module, int channel) const;
  std::string eeprom_path(const Module& module) const;
  std::shared_ptr<InstrumentEndpoint> endpoint_for(Module& module, FT_STATUS& status);

  std::string config_path_;
  std::string init_error_;  // non-empty: every call fails with FT_OTHER_ERROR
  std::string runtime_dir_;
  std::vector<std::unique_ptr<Module>> modules_;

  std::mutex mutex_;
  struct stat config_stat_ {};
  std::string config_text_;
  std::vector<std::pair<Module*, int>> listed_;  // the device list of the last FT_CreateDeviceInfoList
  std::map<const void*, std::shared_ptr<Handle>> handles_;
};

}  // namespace qarn::sim
