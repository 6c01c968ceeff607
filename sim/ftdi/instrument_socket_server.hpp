// Serves one simulated instrument's byte ports on a local (Unix domain)
// socket, so that the stand-in FTDI run-time library of another process can
// attach to the instrument that qarn_instrument_sim serves on its
// pseudo-terminal: a serial handle with a USB stream sends its commands on
// the pty and reads its stream through the FIFO, both on one instrument.
// Protocol: socket_protocol.hpp. Test and demo equipment only.
#pragma once

#include <qarn_sim/instrument.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qarn::sim {

class InstrumentSocketServer {
 public:
  // Listens on `path` and serves every client that connects, each on its own
  // thread, until destroyed. A stale socket file (nobody listening) is
  // replaced; a live one is not. Throws std::runtime_error when the socket
  // cannot be set up. `instrument` must outlive the server.
  InstrumentSocketServer(Instrument& instrument, std::string path);
  // Stops accepting, ends every connection (undoing what each switched),
  // joins the threads and removes the socket file.
  ~InstrumentSocketServer();
  InstrumentSocketServer(const InstrumentSocketServer&) = delete;
  InstrumentSocketServer& operator=(const InstrumentSocketServer&) = delete;

  // A server on the path that the "socket" key of the configuration file
  // gives (the file qarn_instrument_sim reads its settings from, normally the
  // one named by QARN_SIM_CONFIG); null when `config_path` is empty or the
  // file has no such key. Throws std::runtime_error when the file cannot be
  // read or the socket cannot be set up.
  static std::unique_ptr<InstrumentSocketServer> from_config(Instrument& instrument, const std::string& config_path);

  const std::string& path() const { return path_; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Connection& connection);
  void reap_finished();

  Instrument& instrument_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // readable once the server stops
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace qarn::sim
