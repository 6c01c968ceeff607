/*
 * Implements the D2XX calls on simulated modules: the constructor builds them from the
 * configuration, open() ties a handle to a channel, and the other handle calls look that handle up
 * through use(). use() first lets refresh() apply changed fault switches, then hands back a shared
 * handle and a copy of the faults, so a call keeps working with both after mutex_ is released.
 * mutex_ guards the handle table, the device list and the fault state. Where both are needed it is
 * taken before a module's endpoint_mutex, and calls into an endpoint are made with neither held.
 * Lock files carry the open flags between processes.
 */
#include "standin.hpp"

#include "eeprom_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace qarn::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kFt2232hId = 0x04036010;  // vendor 0x0403, product 0x6010
constexpr uint32_t kMaxTransferSize = 1u << 20;
// Longest single wait of a read whose time-out is 0 ("wait for everything"),
// so that it notices an unplug between waits.
constexpr int kReadSliceMs = 100;

void report(const std::string& text) { std::fprintf(stderr, "qarn simulated FTDI: %s\n", text.c_str()); }

// Creates each prefix of the path in turn: "/run/a" makes "/run", then "/run/a". The search starts
// at 1 so that a leading slash does not yield an empty first part; folders that exist already are
// passed over.
bool make_dirs(const std::string& path) {
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

// Makes a serial usable as a single file name: "QI 01/A" becomes "QI_01_A", so a slash cannot lead
// into another folder.
std::string file_key(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

// Device and inode catch a file replaced by renaming another over it; size and modification time
// catch one rewritten in place.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies a text and its NUL into a caller buffer of at least `capacity` bytes.
void copy_text(void* to, const std::string& text, size_t capacity) {
  // Longer texts are cut to leave room for the NUL: a capacity of 16 keeps 15 characters. The
  // capacity must be at least 1, or the subtraction wraps.
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), n);
  static_cast<char*>(to)[n] = '\0';
}

// The caller fills in both signatures and the version before a call, for reading as well as for
// programming.
bool valid_header(const FT_PROGRAM_DATA* d) {
  return d && d->Signature1 == 0x00000000 && d->Signature2 == 0xFFFFFFFF && d->Version >= 3;
}

// Multiples of 64 from 64 bytes to 1 MiB: 4096 passes, 100 and 0 do not.
bool valid_transfer_size(DWORD size) { return size >= 64 && size <= kMaxTransferSize && size % 64 == 0; }

}  // namespace

std::string FtdiStandIn::Module::channel_serial(int channel) const {
  // A stem "QI01" gives "QI01A" and "QI01B". An empty stem stays empty instead of becoming a bare
  // "A", which open() could then match.
  return config.serial_stem.empty() ? std::string() : config.serial_stem + (channel == 0 ? "A" : "B");
}

std::string FtdiStandIn::Module::channel_description(int channel) const {
  return config.description.empty() ? std::string() : config.description + (channel == 0 ? " A" : " B");
}

FtdiStandIn& FtdiStandIn::instance() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static FtdiStandIn standin;
  return standin;
}

FtdiStandIn::FtdiStandIn() {
  config_path_ = config_path_from_env();
  FtdiStandInConfig config = default_standin_config();
  if (!config_path_.empty()) {
    std::string error;
    ::stat(config_path_.c_str(), &config_stat_);
    std::optional<FtdiStandInConfig> parsed;
    // The file state was taken before the text is read, so a rewrite in between shows up as a
    // change at the next refresh().
    if (!read_config_text(config_path_, config_text_)) {
      error = std::string("cannot read it (") + std::strerror(errno) + ")";
    } else if (auto lines = split_config_lines(config_text_, "", error)) {
      parsed = parse_standin_config(*lines, error);
    }
    if (parsed)
      config = std::move(*parsed);
    else
      init_error_ = config_path_ + ": " + error;
  }
  runtime_dir_ = config.runtime_dir;
  // Skipped after a configuration error, so that the first error is the one kept and no folder is
  // made from the defaults.
  if (init_error_.empty() && !make_dirs(runtime_dir_))
    init_error_ = "cannot create runtime folder " + runtime_dir_ + " (" + std::strerror(errno) + ")";
  if (!init_error_.empty()) {
    report(init_error_ + "; every call fails with FT_OTHER_ERROR");
    return;
  }
  for (size_t i = 0; i < config.modules.size(); ++i) {
    auto m = std::make_unique<Module>();
    m->index = i;
    m->config = std::move(config.modules[i]);
    m->faults = m->config.faults;
    m->present = !m->faults.unplugged;
    modules_.push_back(std::move(m));
  }
}

FtdiStandIn::~FtdiStandIn() {
  for (auto& [key, handle] : handles_)
    if (handle->lock_fd >= 0) ::close(handle->lock_fd);
}

void FtdiStandIn::refresh() {
  if (config_path_.empty()) return;
  // Collected under mutex_ and carried out after it is released, because an endpoint may have to
  // wait for another process to answer.
  std::vector<std::pair<std::shared_ptr<InstrumentEndpoint>, bool>> link_changes;
  {
    std::lock_guard lock(mutex_);
    struct stat st;
    if (::stat(config_path_.c_str(), &st) != 0) return;
    // File times tick in steps of milliseconds and inode numbers come back,
    // so a file rewritten twice within one tick can look unchanged: for a
    // second after a change the contents decide.
    const bool recent = std::chrono::system_clock::now() -
                            std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) <
                        std::chrono::seconds(2);
    if (same_file_state(st, config_stat_) && !recent) return;
    config_stat_ = st;
    std::string text;
    if (!read_config_text(config_path_, text) || text == config_text_) return;
    // Stored before it is parsed, so a faulty text is reported once and not again on each call
    // until it changes.
    config_text_ = std::move(text);
    std::string error;
    std::optional<FtdiStandInConfig> parsed;
    if (auto lines = split_config_lines(config_text_, "", error)) parsed = parse_standin_config(*lines, error);
    if (!parsed) {
      report(config_path_ + ": " + error + "; fault switches left as they were");
      return;
    }
    // Only the fault switches take effect while running: the modules, their
    // names and their instruments stay as they were made.
    for (size_t i = 0; i < modules_.size() && i < parsed->modules.size(); ++i) {
      Module& m = *modules_[i];
      const FtdiFaults& faults = parsed->modules[i].faults;
      // Compares the switches, not `present`. count_read() sets the switch when it pulls a module,
      // so a later text with the switch off is seen as a change and plugs the module in again.
      if (faults.unplugged != m.faults.unplugged) {
        m.present = !faults.unplugged;
        if (faults.unplugged) kill_handles_locked(m);
        std::lock_guard endpoint_lock(m.endpoint_mutex);
        // No endpoint means channel A has not been opened yet, so there is no instrument to tell.
        if (m.endpoint) link_changes.emplace_back(m.endpoint, m.present);
      }
      m.faults = faults;
      // Any changed text that parses restarts the unplug_after_read count, even if this module's
      // switches are the same as before.
      m.bytes_read = 0;
    }
  }
  for (auto& [endpoint, present] : link_changes) {
    if (!present) endpoint->set_fifo_stream_open(false);
    endpoint->set_link_present(Link::fifo, present);
  }
}

// The entries stay in handles_, so later calls get FT_IO_ERROR rather than FT_INVALID_HANDLE and
// close() still succeeds. Setting lock_fd to -1 keeps close() and the destructor from closing a
// descriptor number that may be in use for something else by then.
void FtdiStandIn::kill_handles_locked(Module& module) {
  for (auto& [key, handle] : handles_) {
    if (handle->module != &module) continue;
    handle->dead = true;
    if (handle->lock_fd >= 0) ::close(handle->lock_fd);
    handle->lock_fd = -1;
  }
}

// With a switch of 1000, two reads of 600 bytes pull the module after the second (1200). That read
// still returns its data and FT_OK; the next call on the handle fails with FT_IO_ERROR.
void FtdiStandIn::count_read(Module& module, size_t n) {
  std::shared_ptr<InstrumentEndpoint> endpoint;
  {
    std::lock_guard lock(mutex_);
    if (module.faults.unplug_after_read == 0 || !module.present) return;
    module.bytes_read += n;
    if (module.bytes_read < module.faults.unplug_after_read) return;
    module.faults.unplugged = true;  // a configuration that plugs it in again brings it back
    module.present = false;
    kill_handles_locked(module);
    std::lock_guard endpoint_lock(module.endpoint_mutex);
    endpoint = module.endpoint;
  }
  if (endpoint) {
    endpoint->set_fifo_stream_open(false);
    endpoint->set_link_present(Link::fifo, false);
  }
}

FT_STATUS FtdiStandIn::use(FT_HANDLE handle, Use& out) {
  if (!init_error_.empty()) return FT_OTHER_ERROR;
  refresh();
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return FT_INVALID_HANDLE;
  // The shared pointer keeps the handle alive for the running call even if another thread closes
  // it meanwhile.
  out.handle = it->second;
  out.faults = it->second->module->faults;
  return out.handle->dead ? FT_IO_ERROR : FT_OK;
}

// A module without a serial falls back on its position: index 2, channel B gives "module2B.open".
// Processes see each other's open flags only if they arrive at the same path.
std::string FtdiStandIn::lock_path(const Module& module, int channel) const {
  std::string serial = module.channel_serial(channel);
  if (serial.empty()) serial = "module" + std::to_string(module.index) + (channel == 0 ? "A" : "B");
  return runtime_dir_ + "/" + file_key(serial) + ".open";
}

// Tests for a lock without taking one. Closing the probe's descriptor leaves the lock of an open
// handle in place, which a classic per-process fcntl lock would not survive. A lock file that
// cannot be opened counts as not open.
bool FtdiStandIn::channel_open_anywhere(const Module& module, int channel) const {
  const int fd = ::open(lock_path(module, channel).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The braces zero the rest: start and length 0 cover the whole file, and l_pid has to be 0 for
  // open-file-description locks.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // Open-file-description locks: a probe on a descriptor of its own sees the
  // lock of a handle in this process as well as in any other.
  const bool busy = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return busy;
}

// One file per module, shared by both channels, hence the stem without a channel letter.
std::string FtdiStandIn::eeprom_path(const Module& module) const {
  const std::string key =
      module.config.serial_stem.empty() ? "module" + std::to_string(module.index) : file_key(module.config.serial_stem);
  return runtime_dir_ + "/" + key + ".eeprom";
}

// Returns the existing endpoint while it is usable, which is how an instrument outlives its
// handles. A broken socket endpoint is replaced at the next open, while older handles keep the
// broken one. `status` is written only when null is returned. The mutex is held throughout, so two
// simultaneous opens cannot make two instruments.
std::shared_ptr<InstrumentEndpoint> FtdiStandIn::endpoint_for(Module& module, FT_STATUS& status) {
  std::lock_guard lock(module.endpoint_mutex);
  if (module.endpoint && module.endpoint->usable()) return module.endpoint;
  if (module.config.socket.empty()) {
    try {
      module.endpoint = make_local_endpoint(module.config);
    } catch (const std::exception& e) {
      report(std::string("instrument model: ") + e.what());
      status = FT_OTHER_ERROR;
      return nullptr;
    }
  } else {
    std::string error;
    module.endpoint = connect_socket_endpoint(module.config.socket, error);
    if (!module.endpoint) {
      report(error);
      status = FT_DEVICE_NOT_FOUND;
      return nullptr;
    }
  }
  return module.endpoint;
}

bool FtdiStandIn::instrument_stats(size_t index, InstrumentStats& out) {
  if (index >= modules_.size()) return false;
  Module& module = *modules_[index];
  std::shared_ptr<InstrumentEndpoint> endpoint;
  {
    std::lock_guard lock(module.endpoint_mutex);
    endpoint = module.endpoint;
  }
  return endpoint && endpoint->stats(out);
}

FT_STATUS FtdiStandIn::create_device_info_list(DWORD* count) {
  if (!init_error_.empty()) return FT_OTHER_ERROR;
  if (!count) return FT_INVALID_PARAMETER;
  refresh();
  std::lock_guard lock(mutex_);
  // The list is a snapshot with two entries per present module, A before B: with two modules
  // present, index 3 is channel B of the second. An absent module takes no index, so those after
  // it move up.
  listed_.clear();
  for (auto& m : modules_) {
    if (!m->present) continue;
    listed_.emplace_back(m.get(), 0);
    listed_.emplace_back(m.get(), 1);
  }
  *count = static_cast<DWORD>(listed_.size());
  return FT_OK;
}

FT_STATUS FtdiStandIn::get_device_info_detail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                              void* serial, void* description, FT_HANDLE* handle) {
  if (!init_error_.empty()) return FT_OTHER_ERROR;
  refresh();
  std::lock_guard lock(mutex_);
  if (index >= listed_.size()) return FT_DEVICE_NOT_FOUND;
  const auto [module, channel] = listed_[index];
  // The fault switch is tested first, so a simulated foreign owner shows without touching the lock
  // file.
  const bool open = module->faults.open_elsewhere || channel_open_anywhere(*module, channel);
  if (flags) *flags = FT_FLAGS_HISPEED | (open ? FT_FLAGS_OPENED : 0u);
  if (type) *type = FT_DEVICE_2232H;
  if (id) *id = kFt2232hId;
  // Distinct for each channel: module 1, channel B gives 0x1000 + 0x10 + 1 + 1 = 0x1012.
  if (location) *location = static_cast<DWORD>(0x1000 + (module->index << 4) + static_cast<size_t>(channel) + 1);
  // The fields of a USB FIFO module hold 16 and 64 bytes.
  if (serial) copy_text(serial, module->channel_serial(channel), 16);
  if (description) copy_text(description, module->channel_description(channel), 64);
  if (handle) {
    *handle = nullptr;
    // Only live handles of this process are found; a channel opened by another process shows the
    // opened flag with a null handle.
    for (auto& [key, h] : handles_)
      if (h->module == module && h->channel == channel && !h->dead) *handle = h.get();
  }
  return FT_OK;
}

FT_STATUS FtdiStandIn::open(const void* arg, DWORD how, FT_HANDLE* out) {
  if (!init_error_.empty()) return FT_OTHER_ERROR;
  if (!out) return FT_INVALID_PARAMETER;
  *out = nullptr;
  if (!arg || (how != FT_OPEN_BY_SERIAL_NUMBER && how != FT_OPEN_BY_DESCRIPTION)) return FT_INVALID_PARAMETER;
  const std::string wanted = static_cast<const char*>(arg);
  // Modules configured without a serial or description have empty names, which an empty request
  // would otherwise match.
  if (wanted.empty()) return FT_DEVICE_NOT_FOUND;
  refresh();

  auto handle = std::make_shared<Handle>();
  {
    std::lock_guard lock(mutex_);
    for (auto& m : modules_) {
      if (!m->present) continue;
      // The test on handle->module ends the search at the first match, so with duplicate names the
      // earlier module wins.
      for (int channel = 0; channel < 2 && !handle->module; ++channel) {
        const std::string name =
            how == FT_OPEN_BY_SERIAL_NUMBER ? m->channel_serial(channel) : m->channel_description(channel);
        if (name == wanted) {
          handle->module = m.get();
          handle->channel = channel;
        }
      }
      if (handle->module) break;
    }
    if (!handle->module) return FT_DEVICE_NOT_FOUND;
    if (handle->module->faults.open_elsewhere) return FT_DEVICE_NOT_OPENED;
    const std::string path = lock_path(*handle->module, handle->channel);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      report("cannot open " + path + " (" + std::strerror(errno) + ")");
      return FT_OTHER_ERROR;
    }
    struct flock claim {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    // Does not wait: it fails at once if any handle, in this process or another, holds the
    // channel.
    if (::fcntl(fd, F_OFD_SETLK, &claim) != 0) {
      ::close(fd);
      return FT_DEVICE_NOT_OPENED;
    }
    handle->lock_fd = fd;
  }

  // Runs without mutex_, as building a model or connecting a socket may take a while. The lock
  // already claimed keeps others off the channel, and it has to be given up again if no endpoint
  // can be had.
  if (handle->channel == 0) {
    FT_STATUS status = FT_OK;
    handle->endpoint = endpoint_for(*handle->module, status);
    if (!handle->endpoint) {
      ::close(handle->lock_fd);
      return status;
    }
    // A fresh handle starts in the reset bit mode: no FIFO stream.
    handle->endpoint->set_fifo_stream_open(false);
  }
  std::lock_guard lock(mutex_);
  // The handle's own address is the key and the value given to the caller; nobody can look it up
  // before this point.
  handles_.emplace(handle.get(), handle);
  *out = handle.get();
  return FT_OK;
}

FT_STATUS FtdiStandIn::close(FT_HANDLE h) {
  if (!init_error_.empty()) return FT_OTHER_ERROR;
  std::shared_ptr<Handle> handle;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    // Looks the handle up directly instead of through use(), so that dead handles can be closed
    // too.
    auto it = handles_.find(h);
    if (it == handles_.end()) return FT_INVALID_HANDLE;
    handle = std::move(it->second);
    handles_.erase(it);
    fd = handle->lock_fd;
    handle->lock_fd = -1;
  }
  // The stream closes before the open flag goes, so that a process opening
  // the channel next cannot have its stream closed by this one.
  if (!handle->dead && handle->sync_fifo && handle->endpoint) handle->endpoint->set_fifo_stream_open(false);
  if (fd >= 0) ::close(fd);
  return FT_OK;
}

FT_STATUS FtdiStandIn::read(FT_HANDLE h, void* buffer, DWORD count, DWORD* returned) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (!returned) return FT_INVALID_PARAMETER;
  *returned = 0;
  if (count == 0) return FT_OK;
  if (!buffer) return FT_INVALID_PARAMETER;
  // Injected errors come after the argument checks, so a faulty call gets the same answer with or
  // without the switch.
  if (u.faults.read_error != FT_OK) return u.faults.read_error;

  Handle& handle = *u.handle;
  const uint32_t timeout_ms = handle.read_timeout_ms;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A time-out of 0 would mean waiting for ever here, so the read sleeps one slice of 100 ms and
  // returns FT_OK with no bytes.
  if (!handle.endpoint) {
    // Nothing is wired to this channel: the read waits out its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms ? timeout_ms : kReadSliceMs));
    return FT_OK;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  for (;;) {
    int wait_ms = kReadSliceMs;
    if (timeout_ms != 0) {
      // Rounded up so that the last fraction of a millisecond is still waited for instead of being
      // polled with a wait of 0. A time-out of 250 ms is waited out as 100, 100 and 50.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, kReadSliceMs));
    }
    size_t n = 0;
    if (!handle.endpoint->read(Link::fifo, out + got, count - got, wait_ms, n)) return FT_IO_ERROR;
    got += n;
    *returned = static_cast<DWORD>(got);
    // Reaching the time-out is not an error: the caller gets FT_OK and a short count. With a
    // time-out of 0 only the full count ends the loop normally.
    if (got == count || (timeout_ms != 0 && Clock::now() >= deadline)) {
      if (got > 0) count_read(*handle.module, got);
      return FT_OK;
    }
    // Between slices the configuration is looked at again, so a read that waits without limit
    // still ends when its module is unplugged.
    refresh();
    if (handle.dead) return FT_IO_ERROR;
  }
}

FT_STATUS FtdiStandIn::write(FT_HANDLE h, const void* buffer, DWORD count, DWORD* written) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (!written) return FT_INVALID_PARAMETER;
  *written = 0;
  if (count == 0) return FT_OK;
  if (!buffer) return FT_INVALID_PARAMETER;
  // Success with a count of 0, so the caller can notice the fault only by checking `written`.
  if (u.faults.write_zero) return FT_OK;
  // Channel B has no endpoint: its bytes are dropped and reported as written in full.
  if (u.handle->endpoint && !u.handle->endpoint->write(Link::fifo, static_cast<const uint8_t*>(buffer), count))
    return FT_IO_ERROR;
  *written = count;
  return FT_OK;
}

// Only checks the handle; bit mode, stream and queued bytes stay as they are.
FT_STATUS FtdiStandIn::reset_device(FT_HANDLE h) {
  Use u;
  return use(h, u);
}

FT_STATUS FtdiStandIn::purge(FT_HANDLE h, DWORD mask) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  // Host-to-device bytes are handed over as they are written, so only the
  // receive side ever holds anything.
  if ((mask & FT_PURGE_RX) && u.handle->endpoint && !u.handle->endpoint->purge(Link::fifo)) return FT_IO_ERROR;
  return FT_OK;
}

FT_STATUS FtdiStandIn::set_timeouts(FT_HANDLE h, DWORD read_ms, DWORD /*write_ms: writes never wait here*/) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  u.handle->read_timeout_ms = read_ms;
  return FT_OK;
}

FT_STATUS FtdiStandIn::set_latency_timer(FT_HANDLE h, UCHAR /*ms: bytes are handed over at once*/) {
  Use u;
  return use(h, u);
}

FT_STATUS FtdiStandIn::set_usb_parameters(FT_HANDLE h, DWORD in_size, DWORD out_size) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  // The sizes are checked but not kept, as transfers here do not depend on them.
  if (!valid_transfer_size(in_size) || !valid_transfer_size(out_size)) return FT_INVALID_PARAMETER;
  return FT_OK;
}

FT_STATUS FtdiStandIn::get_queue_status(FT_HANDLE h, DWORD* queued) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (!queued) return FT_INVALID_PARAMETER;
  // Stays 0 for channel B, which has no endpoint to ask.
  size_t n = 0;
  if (u.handle->endpoint && !u.handle->endpoint->available(Link::fifo, n)) return FT_IO_ERROR;
  *queued = static_cast<DWORD>(std::min<size_t>(n, std::numeric_limits<DWORD>::max()));
  return FT_OK;
}

FT_STATUS FtdiStandIn::set_bit_mode(FT_HANDLE h, UCHAR /*mask: all pins are data pins in FIFO mode*/, UCHAR mode) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  bool sync = false;
  switch (mode) {
    case FT_BITMODE_SYNC_FIFO:
      // Returns before the mode is touched, so the handle keeps the mode it had.
      if (u.faults.sync_fifo_error != FT_OK) return u.faults.sync_fifo_error;
      sync = true;
      break;
    case FT_BITMODE_RESET:
    case 0x01: case 0x02: case 0x04: case 0x08: case 0x10: case 0x20:  // other modes carry no stream
      break;
    default:
      return FT_INVALID_PARAMETER;
  }
  Handle& handle = *u.handle;
  // The exchange tells the instrument of real changes only: setting synchronous FIFO mode twice
  // opens the stream once.
  if (handle.sync_fifo.exchange(sync) != sync && handle.endpoint &&
      !handle.endpoint->set_fifo_stream_open(sync))
    return FT_IO_ERROR;
  return FT_OK;
}

FT_STATUS FtdiStandIn::cycle_port(FT_HANDLE h) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (u.faults.cycle_error != FT_OK) return u.faults.cycle_error;
  // The module leaves the bus and comes back: every handle on it is gone,
  // the instrument behind it keeps running.
  {
    std::lock_guard lock(mutex_);
    // `present` stays true, so the module can be listed and opened again at once, while the handle
    // used for this call is now dead and can only be closed.
    kill_handles_locked(*u.handle->module);
  }
  if (u.handle->endpoint) u.handle->endpoint->set_fifo_stream_open(false);
  return FT_OK;
}

FT_STATUS FtdiStandIn::ee_read(FT_HANDLE h, FT_PROGRAM_DATA* data, char* manufacturer, char* manufacturer_id,
                               char* description, char* serial) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (u.faults.eeprom_read_error != FT_OK) return u.faults.eeprom_read_error;
  // The four text buffers have no length arguments, so the caller must provide room for the
  // longest permitted text and its NUL in each.
  if (!valid_header(data) || !manufacturer || !manufacturer_id || !description || !serial)
    return FT_INVALID_PARAMETER;
  Module& m = *u.handle->module;
  EepromImage image;
  {
    std::lock_guard lock(m.eeprom_mutex);
    // Until an image has been programmed, the factory contents are made afresh from the
    // configuration and not saved.
    if (!load_eeprom(eeprom_path(m), image))
      image = factory_eeprom(m.config.serial_stem, m.config.description, m.config.eeprom_fifo);
  }
  copy_record_body(*data, image.record);
  copy_text(manufacturer, image.manufacturer, kMaxEepromManufacturer + 1);
  copy_text(manufacturer_id, image.manufacturer_id, kMaxEepromManufacturerId + 1);
  copy_text(description, image.description, kMaxEepromDescription + 1);
  copy_text(serial, image.serial, kMaxEepromSerial + 1);
  return FT_OK;
}

FT_STATUS FtdiStandIn::ee_program(FT_HANDLE h, FT_PROGRAM_DATA* data, const char* manufacturer,
                                  const char* manufacturer_id, const char* description, const char* serial) {
  Use u;
  if (FT_STATUS s = use(h, u); s != FT_OK) return s;
  if (u.faults.eeprom_program_error != FT_OK) return u.faults.eeprom_program_error;
  if (!valid_header(data) || !manufacturer || !manufacturer_id || !description || !serial)
    return FT_INVALID_PARAMETER;
  // strnlen stops one past the limit, so an overlong or unterminated text is refused without
  // reading further. Nothing is cut short to fit.
  if (::strnlen(manufacturer, kMaxEepromManufacturer + 1) > kMaxEepromManufacturer ||
      ::strnlen(manufacturer_id, kMaxEepromManufacturerId + 1) > kMaxEepromManufacturerId ||
      ::strnlen(description, kMaxEepromDescription + 1) > kMaxEepromDescription ||
      ::strnlen(serial, kMaxEepromSerial + 1) > kMaxEepromSerial)
    return FT_INVALID_PARAMETER;
  Module& m = *u.handle->module;
  EepromImage image = factory_eeprom(m.config.serial_stem, m.config.description, m.config.eeprom_fifo);
  copy_record_body(image.record, *data);
  image.manufacturer = manufacturer;
  image.manufacturer_id = manufacturer_id;
  image.description = description;
  image.serial = serial;
  // Shares the mutex with ee_read(), so a read in this process cannot meet a half-written file.
  // The new serial and description go into the image only; listing and opening still use the
  // configured names.
  std::lock_guard lock(m.eeprom_mutex);
  return save_eeprom(eeprom_path(m), image) ? FT_OK : FT_EEPROM_WRITE_FAILED;
}

}  // namespace qarn::sim
