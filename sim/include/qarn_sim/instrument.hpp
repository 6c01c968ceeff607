// The simulated instrument's firmware model: one instrument with its command
// table, measurement engine, stream generator and fault switches. Front ends
// (the pseudo-terminal program and the stand-in FTDI run-time library) move
// bytes between a host and this model. Test and demo equipment only.
//
// Thread safety: every public member may be called from any thread; the model
// serialises internally. The model advances on its own clock (real time by
// default, or faster on request).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qarn::sim {

// The two links of the instrument: the serial port (commands both ways, and
// the tag stream when the interface byte selects it), and the USB FIFO
// channel (commands over the asynchronous bridge, or the tag stream while
// the host holds the channel open in synchronous FIFO mode).
enum class Link : uint8_t { uart = 0, fifo = 1 };

struct InstrumentConfig;  // defined by the model (signal sources, pacing, faults, identity)

class Instrument {
 public:
  explicit Instrument(const InstrumentConfig& config);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Host -> instrument bytes on a link (command frames; partial frames are
  // kept until complete). Replies go out on the link the command came from.
  void host_write(Link link, const uint8_t* data, size_t size);

  // Instrument -> host: copies up to `max` bytes queued on `link`; waits at
  // most `timeout_ms` for the first byte. Returns the number copied.
  size_t host_read(Link link, uint8_t* out, size_t max, int timeout_ms);

  // Bytes queued towards the host on `link`.
  size_t host_available(Link link);

  // Discards the bytes queued towards the host on `link`.
  void host_purge(Link link);

  // Whether the host holds the FIFO channel open in synchronous FIFO mode.
  // Stream bytes for the FIFO reach the host only then; while it is closed
  // or switching modes the instrument keeps producing and those bytes are
  // lost, as on the real link.
  void set_fifo_stream_open(bool open);

  // Whether the link is attached (unplugged USB module, closed pty). A
  // detached link loses everything written to it.
  void set_link_present(Link link, bool present);
};

}  // namespace qarn::sim
