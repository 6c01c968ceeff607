/*
 * Loads a private copy of the simulated D2XX library for a test, wraps its calls in helpers, and
 * runs second processes against the same simulation. load writes the configuration, exports its
 * path and only then opens the library; the other StandIn helpers call through the entry points
 * bound there, so load must come first. Handles from the open helpers belong to the test and must
 * be closed before TearDown unloads the library. Child connects a process through two pipes, with
 * end of input as its signal to finish, and Probe is a Child running the probe program.
 */
#include "standin_fixture.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ftdi_test {
namespace {

using Clock = std::chrono::steady_clock;
// Upper limit for waiting on data, so a silent device fails a test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(5);

// Takes the function type from the entry being filled. A missing symbol is a non-fatal failure
// that leaves the entry null, so one run names all missing exports.
template <typename Fn>
void bind(void* library, Fn& entry, const char* name) {
  entry = reinterpret_cast<Fn>(dlsym(library, name));
  if (!entry) ADD_FAILURE() << "the stand-in does not export " << name;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qarn-ftdi-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string StandIn::full_config(const std::string& config) const {
  return "ftdi.runtime_dir = " + path("run") + "\n" + config + "\n";
}

// Uses fatal assertions, which return from load alone; a test has to check for failure itself
// before it uses the entry points.
void StandIn::load(const std::string& config) {
  ASSERT_EQ(ft.library, nullptr) << "one stand-in per test";
  config_path_ = path("sim.conf");
  rewrite_config(config);
  // A copy of its own: the dynamic loader hands out a library already loaded
  // from the same file, and each test needs a stand-in made from its own
  // configuration.
  so_path_ = path("lib" + std::to_string(++loads_) + "/libftd2xx.so");
  std::filesystem::create_directories(path("lib" + std::to_string(loads_)));
  std::filesystem::copy_file(QARN_FTD2XX_STANDIN, so_path_);
  // Exported before dlopen, so the path is in place however early the library reads it.
  ASSERT_EQ(setenv("QARN_SIM_CONFIG", config_path_.c_str(), 1), 0);
  ft.library = dlopen(so_path_.c_str(), RTLD_NOW);
  ASSERT_NE(ft.library, nullptr) << dlerror();
  bind(ft.library, ft.CreateDeviceInfoList, "FT_CreateDeviceInfoList");
  bind(ft.library, ft.GetDeviceInfoDetail, "FT_GetDeviceInfoDetail");
  bind(ft.library, ft.OpenEx, "FT_OpenEx");
  bind(ft.library, ft.Close, "FT_Close");
  bind(ft.library, ft.Read, "FT_Read");
  bind(ft.library, ft.Write, "FT_Write");
  bind(ft.library, ft.ResetDevice, "FT_ResetDevice");
  bind(ft.library, ft.Purge, "FT_Purge");
  bind(ft.library, ft.SetTimeouts, "FT_SetTimeouts");
  bind(ft.library, ft.SetLatencyTimer, "FT_SetLatencyTimer");
  bind(ft.library, ft.SetUSBParameters, "FT_SetUSBParameters");
  bind(ft.library, ft.GetQueueStatus, "FT_GetQueueStatus");
  bind(ft.library, ft.SetBitMode, "FT_SetBitMode");
  bind(ft.library, ft.CyclePort, "FT_CyclePort");
  bind(ft.library, ft.EE_ReadEx, "FT_EE_ReadEx");
  bind(ft.library, ft.EE_ProgramEx, "FT_EE_ProgramEx");
}

void StandIn::TearDown() {
  // Unloading runs the stand-in's shutdown: instruments stop, threads join.
  if (ft.library) dlclose(ft.library);
  ft = D2xx{};
}

void StandIn::rewrite_config(const std::string& config) {
  const std::string temp = config_path_ + ".new";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << full_config(config);
  }
  std::filesystem::rename(temp, config_path_);
}

std::vector<ListEntry> StandIn::list() {
  std::vector<ListEntry> out;
  // Out-parameters are zeroed 64-bit slots, so on a little-endian machine the value is right
  // whether the library writes four or eight bytes.
  uint64_t count = 0;
  if (ft.CreateDeviceInfoList(reinterpret_cast<DWORD*>(&count)) != FT_OK) {
    ADD_FAILURE() << "FT_CreateDeviceInfoList failed";
    return out;
  }
  for (uint64_t i = 0; i < count; ++i) {
    ListEntry e;
    char serial[64] = {};
    char description[128] = {};
    FT_HANDLE ignored = nullptr;
    const FT_STATUS s = ft.GetDeviceInfoDetail(
        static_cast<DWORD>(i), reinterpret_cast<DWORD*>(&e.flags), reinterpret_cast<DWORD*>(&e.type),
        reinterpret_cast<DWORD*>(&e.id), reinterpret_cast<DWORD*>(&e.location), serial, description, &ignored);
    EXPECT_EQ(s, FT_OK) << "entry " << i;
    e.serial = serial;
    e.description = description;
    out.push_back(e);
  }
  return out;
}

// Each step runs only if the previous one succeeded, so status receives the first failure. A
// handle that was opened but not fully set up is closed here, and the caller gets null.
FT_HANDLE StandIn::open_bridge(const std::string& serial, FT_STATUS* status) {
  FT_HANDLE h = nullptr;
  FT_STATUS s = ft.OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h);
  if (s == FT_OK) s = ft.SetBitMode(h, 0x00, 0x00);
  if (s == FT_OK) s = ft.SetUSBParameters(h, 65536, 65536);
  if (s == FT_OK) s = ft.SetLatencyTimer(h, 2);
  if (s == FT_OK) s = ft.SetTimeouts(h, 1, 100);
  if (s == FT_OK) s = ft.Purge(h, FT_PURGE_RX | FT_PURGE_TX);
  if (status) *status = s;
  if (s != FT_OK && h) ft.Close(h);
  return s == FT_OK ? h : nullptr;
}

FT_HANDLE StandIn::open_sync_fifo(const std::string& serial, FT_STATUS* status) {
  FT_HANDLE h = nullptr;
  FT_STATUS s = ft.OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h);
  if (s == FT_OK) s = ft.SetBitMode(h, 0x00, 0x00);
  if (s == FT_OK) s = ft.SetBitMode(h, 0xFF, 0x40);
  if (s == FT_OK) s = ft.SetUSBParameters(h, 1048576, 65536);
  if (s == FT_OK) s = ft.SetLatencyTimer(h, 1);
  if (s == FT_OK) s = ft.SetTimeouts(h, 1, 100);
  // Purging comes after the mode switch, so bytes received during set-up are discarded and reading
  // starts with newer data.
  if (s == FT_OK) s = ft.Purge(h, FT_PURGE_RX | FT_PURGE_TX);
  if (status) *status = s;
  if (s != FT_OK && h) ft.Close(h);
  return s == FT_OK ? h : nullptr;
}

void StandIn::send(FT_HANDLE h, std::vector<uint8_t> frame) {
  // Short frames are padded with zeros and longer ones cut to nine bytes: {0x41} goes out as 41
  // and eight zeros.
  frame.resize(9, 0);
  uint64_t written = 0;
  ASSERT_EQ(ft.Write(h, frame.data(), 9, reinterpret_cast<DWORD*>(&written)), FT_OK);
  ASSERT_EQ(written, 9u);
}

// Reads byte by byte and drops everything before the first byte equal to id, then takes the next
// eight whatever they are. With id 0xC1, a stray 00 ahead of C1 is skipped. An incomplete frame
// comes back empty.
std::vector<uint8_t> StandIn::reply(FT_HANDLE h, uint8_t id) {
  std::vector<uint8_t> frame;
  const auto deadline = Clock::now() + kPatience;
  while (frame.size() < 9 && Clock::now() < deadline) {
    uint8_t byte = 0;
    uint64_t got = 0;
    if (ft.Read(h, &byte, 1, reinterpret_cast<DWORD*>(&got)) != FT_OK) break;
    if (got == 1 && (!frame.empty() || byte == id)) frame.push_back(byte);
  }
  if (frame.size() < 9) frame.clear();
  return frame;
}

// May return more than count, as a single read fetches up to 65536 bytes, or less after an error
// or the time limit; callers must check the size.
std::vector<uint8_t> StandIn::read_at_least(FT_HANDLE h, size_t count) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(65536);
  const auto deadline = Clock::now() + kPatience;
  while (out.size() < count && Clock::now() < deadline) {
    uint64_t got = 0;
    if (ft.Read(h, buffer.data(), static_cast<DWORD>(buffer.size()), reinterpret_cast<DWORD*>(&got)) != FT_OK)
      break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
  }
  return out;
}

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. With its own copy of the input's
  // write end, the child would never see end of input. The copies made by dup2 stay open.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn
  // returns.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // The child gets the current environment, including the QARN_SIM_CONFIG that load exported.
  if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // A throwing constructor runs no destructor, so the remaining pipe ends are closed by hand.
  if (pid_ < 0) {
    ::close(to_child_);
    ::close(from_child_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() {
  // Input must end before the wait: a child that reads until end of input would otherwise never
  // exit.
  finish();
  if (pid_ > 0) wait();
  ::close(from_child_);
}

// Returns the next line without its newline, keeping surplus bytes for later calls. After "ab\ncd"
// and end of output it gives "ab", then "cd", then empty strings, so an empty result can also mean
// the end.
std::string Child::line() {
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    char chunk[256];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return std::exchange(buffered_, {});
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::finish() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

// Just sends the signal; wait still has to collect the process.
void Child::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// Returns -1 for a child that was killed by a signal or already collected. Clearing pid_ keeps
// later calls and the destructor from acting on a number the system may have reused.
int Child::wait() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the argument list before the base class starts the process: probe program, library path,
// then the command and its serial.
Probe::Probe(const std::string& library, const std::vector<std::string>& args)
    : Child([&] {
        std::vector<std::string> argv{QARN_FTDI_PROBE, library};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {}

}  // namespace ftdi_test
