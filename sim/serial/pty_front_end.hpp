// Serial front end of the simulated instrument: a pseudo-terminal whose
// slave side the host opens like a USB serial adapter (raw 8N1, any of the
// host's rates; 3,000,000 baud normally). Bytes the host writes become
// command frames on the instrument's serial link; what the instrument sends
// on that link is written back, paced by the model. Test and demo equipment.
#pragma once

#include <qarn_sim/instrument.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace qarn::sim {

class PtyFrontEnd {
 public:
  // Creates the pseudo-terminal, sets its slave raw at 3,000,000 baud and
  // starts serving. With `link_path`, a symbolic link of that name points at
  // the slave while the front end lives. Throws std::runtime_error.
  // `instrument` must outlive the front end.
  explicit PtyFrontEnd(Instrument& instrument, std::string link_path = {});
  // Stops serving, joins the thread and closes the pseudo-terminal.
  ~PtyFrontEnd();
  PtyFrontEnd(const PtyFrontEnd&) = delete;
  PtyFrontEnd& operator=(const PtyFrontEnd&) = delete;

  // Slave device path, e.g. /dev/pts/7.
  const std::string& path() const { return path_; }

  // True once the serial link was unplugged (fault or set_link_present) and
  // the pseudo-terminal closed: the host sees a hang-up.
  bool closed() const { return closed_.load(); }

 private:
  void run();
  void close_pty();

  Instrument& instrument_;
  std::string path_;
  std::string link_path_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master survives the host closing the port
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace qarn::sim
