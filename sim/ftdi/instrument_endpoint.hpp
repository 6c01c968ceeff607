// What sits behind a simulated FTDI module's channel A: the instrument's FIFO
// side, either a firmware model running in this process or one served by a
// running qarn_instrument_sim over its local socket. Every call reports
// whether the instrument could be reached; only the socket form can fail.
#pragma once

#include "sim_config.hpp"

#include <qarn_sim/instrument.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qarn::sim {

class InstrumentEndpoint {
 public:
  virtual ~InstrumentEndpoint() = default;
  virtual bool write(Link link, const uint8_t* data, size_t size) = 0;
  // Copies up to `max` bytes; waits at most `timeout_ms` for the first.
  virtual bool read(Link link, uint8_t* out, size_t max, int timeout_ms, size_t& got) = 0;
  virtual bool available(Link link, size_t& count) = 0;
  virtual bool purge(Link link) = 0;
  virtual bool set_fifo_stream_open(bool open) = 0;
  virtual bool set_link_present(Link link, bool present) = 0;
  // The instrument's counters (bytes lost, time behind real time), where
  // this process can read them: only a model running in it.
  virtual bool stats(InstrumentStats&) { return false; }
  // False once the instrument can no longer be reached (a broken socket).
  virtual bool usable() const { return true; }
};

// A firmware model in this process, set up from the module's "instrument."
// keys; it runs until the endpoint is destroyed. Throws std::runtime_error
// for a setting the model does not accept.
std::unique_ptr<InstrumentEndpoint> make_local_endpoint(const FtdiModuleConfig& module);

// A connection to an InstrumentSocketServer. Null with `error` set when
// nobody listens on `path` or the server speaks another protocol version.
// A connection that breaks later makes every call fail.
std::unique_ptr<InstrumentEndpoint> connect_socket_endpoint(const std::string& path, std::string& error);

}  // namespace qarn::sim
