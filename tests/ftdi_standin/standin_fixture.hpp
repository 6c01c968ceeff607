// Loads the stand-in FTDI run-time library the way the library does (dlopen
// with RTLD_NOW, entry points bound by name), one fresh copy per test with
// its own configuration file and runtime folder.
#pragma once

#include "ftdi/d2xx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ftdi_test {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct D2xx {
  void* library = nullptr;
  FT_CreateDeviceInfoList_fn CreateDeviceInfoList = nullptr;
  FT_GetDeviceInfoDetail_fn GetDeviceInfoDetail = nullptr;
  FT_OpenEx_fn OpenEx = nullptr;
  FT_Close_fn Close = nullptr;
  FT_Read_fn Read = nullptr;
  FT_Write_fn Write = nullptr;
  FT_ResetDevice_fn ResetDevice = nullptr;
  FT_Purge_fn Purge = nullptr;
  FT_SetTimeouts_fn SetTimeouts = nullptr;
  FT_SetLatencyTimer_fn SetLatencyTimer = nullptr;
  FT_SetUSBParameters_fn SetUSBParameters = nullptr;
  FT_GetQueueStatus_fn GetQueueStatus = nullptr;
  FT_SetBitMode_fn SetBitMode = nullptr;
  FT_CyclePort_fn CyclePort = nullptr;
  FT_EE_ReadEx_fn EE_ReadEx = nullptr;
  FT_EE_ProgramEx_fn EE_ProgramEx = nullptr;
};

// One entry of the device list, read as the library reads it: every DWORD
// out-parameter a 64-bit slot set to zero, zeroed text buffers of 64 and 128
// bytes.
struct ListEntry {
  uint64_t flags = 0, type = 0, id = 0, location = 0;
  std::string serial, description;
};

class StandIn : public ::testing::Test {
 protected:
  void TearDown() override;

  // Writes `config` (plus a runtime folder inside the test's folder), points
  // QARN_SIM_CONFIG at it and loads a private copy of the stand-in. Fails the
  // test when an entry point is missing.
  void load(const std::string& config);
  // Replaces the configuration file at once (fault switches are re-read).
  void rewrite_config(const std::string& config);
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  std::vector<ListEntry> list();
  // Opens a channel as the library's command bridge or stream reader does;
  // null on failure (the status is in `status`).
  FT_HANDLE open_bridge(const std::string& serial, FT_STATUS* status = nullptr);
  FT_HANDLE open_sync_fifo(const std::string& serial, FT_STATUS* status = nullptr);
  // Writes a 9-byte command frame.
  void send(FT_HANDLE h, std::vector<uint8_t> frame);
  // Reads bytes until one equals `id`, then 8 more, as the library's reply
  // reader does; empty when none came within five seconds.
  std::vector<uint8_t> reply(FT_HANDLE h, uint8_t id);
  // Reads until at least `count` bytes have come, or five seconds passed.
  std::vector<uint8_t> read_at_least(FT_HANDLE h, size_t count);

  D2xx ft;
  std::string config_path_;
  std::string so_path_;

 private:
  std::string full_config(const std::string& config) const;
  TempDir dir_;
  int loads_ = 0;
};

// A child process whose standard input and output are pipes; its output is
// read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string line();   // next output line; empty at the end
  void finish();        // closes its input
  void terminate();     // sends SIGTERM
  int wait();           // exit status; -1 when it did not exit normally

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// ftdi_standin_probe on a stand-in library file: a second process running
// its own copy with the same configuration. A probe that holds a channel
// lets go and exits when its input closes (finish).
class Probe : public Child {
 public:
  Probe(const std::string& library, const std::vector<std::string>& args);
};

}  // namespace ftdi_test
