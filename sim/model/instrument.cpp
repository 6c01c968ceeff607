// The firmware model behind qarn::sim::Instrument. Everything happens lazily:
// each public call first brings the model up to the current model time, in
// slices of at most one millisecond, generating the input events of that
// slice, feeding them to the running consumers (tag stream, measurement,
// count stream) and moving bytes over each link at the link's rate.
#include <qarn_sim/instrument.hpp>

#include "bit_sink.hpp"
#include "byte_queue.hpp"
#include "delay_lines.hpp"
#include "rng.hpp"
#include "signal_model.hpp"
#include "stream_writer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace qarn::sim {

using namespace model;

namespace {

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();
// The links' standard rates, bytes per second (InstrumentConfig's defaults).
constexpr double kStandardUartRate = 300000;
constexpr double kStandardFifoRate = 40e6;
constexpr int64_t kSlicePs = 1000000000;            // 1 ms
constexpr int64_t kPartialFramePs = 100000000000;   // a partial command frame is dropped after 100 ms
constexpr int64_t kMinCountPeriodPs = 100000000;    // count stream periods of at least 100 us
constexpr uint8_t kDacAddress[4] = {0x04, 0x05, 0x06, 0x0B};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int popcount4(uint8_t m) { return __builtin_popcount(m & 0x0Fu); }

struct PendingFrame {
  int64_t release_ps = 0;
  std::vector<uint8_t> bytes;  // prefix garbage + 9-byte frame
  std::array<uint8_t, 9> frame{};
};

struct LinkState {
  bool present = true;
  double rate = 0;  // bytes per scaled second, 0 = unlimited
  double budget = 0;
  ByteQueue to_host;   // delivered, waiting for host_read
  ByteQueue stream;    // stream bytes inside the instrument
  std::deque<PendingFrame> frames;
  std::vector<uint8_t> rx;  // partial command frame
  int64_t rx_last_ps = 0;
};

}  // namespace

struct Instrument::Impl {
  explicit Impl(const InstrumentConfig& c)
      : config(c),
        faults(c.faults),
        fault_rng(c.seed ^ 0xFA17FA17ull),
        garbage_rng(c.seed ^ 0x6A5BA6Eull),
        signal(c, c.seed, c.clock_start_ps),
        lines(c, c.seed ^ 0x7D17D1ull),
        writer(c),
        pos(c.clock_start_ps),
        manual_ps(c.clock_start_ps),
        real0(std::chrono::steady_clock::now()) {
    links[0].rate = c.uart_bytes_per_second;
    links[1].rate = c.fifo_bytes_per_second;
    if (!c.transcript_path.empty()) log = std::fopen(c.transcript_path.c_str(), "a");
  }
  ~Impl() {
    if (log) std::fclose(log);
  }

  InstrumentConfig config;
  Faults faults;
  Rng fault_rng;
  Rng garbage_rng;
  SignalModel signal;
  DelayLines lines;
  StreamWriter writer;
  FirmwareState fw;

  int64_t pos;        // model time the model has reached
  int64_t manual_ps;  // manual clock
  std::chrono::steady_clock::time_point real0;

  LinkState links[2];
  bool fifo_open = false;

  // Tag or calibration stream.
  int64_t stop_at = kNoTime;  // a lingering stop
  uint64_t stream_bytes_this_run = 0;
  uint64_t garbage_next = 0;
  uint64_t overflow_next = 0;
  bool unplugged_by_fault = false;
  uint32_t late_replies_sent = 0;  // since the faults were last set
  uint32_t on_time_replies_sent = 0;  // of those a late fault lets go first

  // One-shot measurement.
  bool meas_active = false;
  bool meas_coincidence = false;
  int64_t meas_end = kNoTime;
  uint32_t meas_counts[4] = {};
  std::array<std::vector<int64_t>, 4> meas_times;

  // Count stream.
  Link count_link = Link::uart;
  int64_t count_end = kNoTime;
  uint32_t count_counts[4] = {};
  uint16_t count_seq = 0;

  std::vector<InputEvent> events;
  std::vector<uint8_t> scratch;

  std::deque<TranscriptEntry> transcript;
  FILE* log = nullptr;
  std::vector<TruthTag> truth;
  InstrumentStats stats;

  // Tags put into the stream per input and cell of carried time, and when
  // the stream's bytes began to reach a host (StreamTagCounts).
  StreamTagCounts counted;
  std::array<uint64_t*, 4> counted_cell{};
  std::array<int64_t, 4> counted_at{};
  void count_tag(unsigned input, int64_t carried) {
    if (counted.cell_bits == 0) return;
    ++counted.tags[input];
    const int64_t c = carried >> counted.cell_bits;
    if (!counted_cell[input] || counted_at[input] != c) {
      counted_cell[input] = &counted.cells[input][c];
      counted_at[input] = c;
    }
    ++*counted_cell[input];
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable runner_cv;  // wakes the model's own thread to quit

  // ---- clock and pacing ---------------------------------------------------

  // The model clock as real time gives it, before any lag of the model.
  int64_t real_clock() const {
    if (config.manual_clock) return manual_ps;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - real0);
    return config.clock_start_ps + static_cast<int64_t>(static_cast<double>(ns.count()) * 999.9 * config.time_scale);
  }

  // Starvation fault: the model reaches `stall_at`, stands still until the
  // real clock reaches `stall_until`, and stays `behind_ps` behind it after.
  int64_t stall_at = kNoTime;
  int64_t stall_until = kNoTime;
  int64_t behind_ps = 0;

  void arm_stall() {
    stall_at = kNoTime;
    stall_until = kNoTime;
    if (faults.model_stall_ms == 0 || config.manual_clock) return;
    stall_at = pos + static_cast<int64_t>(faults.model_stall_after_ms) * 1000000000;
  }

  // How far the model is behind real time once it has caught up as far as
  // it can; the worst of it is kept while a stream runs.
  void note_lag(int64_t real) {
    if (!fw.streaming || config.manual_clock) return;
    const double ms = static_cast<double>(std::max<int64_t>(0, real - pos)) / 1e9;
    stats.time_behind_ms = std::max(stats.time_behind_ms, ms);
  }

  double link_seconds(int64_t dps) const {
    const double scale = config.manual_clock ? 1.0 : config.time_scale;
    return static_cast<double>(dps) / (kInstrumentPsPerSecond * scale);
  }

  bool consumers_active() const { return fw.streaming || meas_active || count_end != kNoTime; }

  bool links_busy() const {
    for (const LinkState& l : links)
      if (!l.stream.empty() || !l.frames.empty()) return true;
    return false;
  }

  // Catches up with the clock, at most `max_step` of model time (the
  // model's own thread works in short steps so that the host's calls get
  // the lock between them). Returns whether the model reached the clock.
  bool advance(int64_t max_step = kNoTime) {
    const int64_t real = real_clock();
    int64_t target = real - behind_ps;
    if (stall_at != kNoTime && target >= stall_at) {
      if (stall_until == kNoTime) {
        advance_to(stall_at);
        const int64_t stall_ps = static_cast<int64_t>(faults.model_stall_ms) * 1000000000;
        stall_until = real - (target - stall_at) + stall_ps;
      }
      if (real < stall_until) {
        note_lag(real);
        return true;
      }
      behind_ps += static_cast<int64_t>(faults.model_stall_ms) * 1000000000;
      stall_at = stall_until = kNoTime;
      target = real - behind_ps;
    }
    const bool reached = max_step == kNoTime || target - pos <= max_step;
    const int64_t goal = reached ? target : pos + max_step;
    // The lazy model falls behind only when it cannot make the stream as
    // fast as the clock runs (a sanitizer build, a starved core): once a
    // catch-up has used more CPU than the model time it covered, or taken
    // longer on the wall clock than the whole span it set out to cover
    // (either only after `kCatchUpWork`), it answers the host and stays
    // behind by the rest for good, so the instrument's clock runs slow. A
    // catch-up that was only kept waiting for the CPU now and then (a busy
    // machine) still reaches the clock: a measurement's period then ends
    // when it would on the instrument, not late by every wait. Otherwise every
    // call would cover the longer span the previous one took, each slower
    // than the last, holding the host (and the instrument's lock) ever
    // longer, and most of what they made would overflow the queues or wait
    // in them for the host to purge. Nothing is lost: the stream comes
    // later, and the lag is kept (time_behind_ms); a capture timed by the
    // wall clock gets less instrument time, as on a stalled model.
    const bool paced = max_step == kNoTime && !own_thread && !config.manual_clock;
    if (!advance_to(goal, paced)) behind_ps += goal - pos;
    if (fw.streaming) note_lag(real_clock());
    return reached;
  }
  static constexpr auto kCatchUpWork = std::chrono::milliseconds(10);
  static std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  // What every public call does first: the model catches up with the clock,
  // unless its own thread does that.
  bool own_thread = false;
  void catch_up() {
    if (!own_thread) advance();
  }

  // Returns false when a `paced` catch-up stopped short of `now` (see advance).
  bool advance_to(int64_t now, bool paced = false) {
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds started_cpu = thread_cpu();
    const int64_t from = pos;
    const double span_ns = static_cast<double>(now - from) / (999.9 * config.time_scale);
    while (pos < now) {
      if (paced) {
        // Behind for good only when the model cannot keep up: its own work
        // (the thread's CPU time) took longer than the model time it
        // covered, or the whole catch-up took longer on the wall clock
        // than the span it had to cover, so the next call would have a
        // longer one. A thread that was only kept off the CPU for a while
        // (a busy machine) still finishes a catch-up it can afford.
        const auto worked = std::chrono::steady_clock::now() - started;
        if (worked > kCatchUpWork) {
          const double covered_ns = static_cast<double>(pos - from) / (999.9 * config.time_scale);
          const double wall_ns = std::chrono::duration<double, std::nano>(worked).count();
          const double cpu_ns = std::chrono::duration<double, std::nano>(thread_cpu() - started_cpu).count();
          if (wall_ns > span_ns || (cpu_ns > kCatchUpWork.count() * 1e6 && cpu_ns > covered_ns)) return false;
        }
      }
      if (!consumers_active() && !links_busy()) {
        fw.counter += static_cast<uint32_t>(signal.skip(now));
        for (LinkState& l : links) l.budget = 0;
        pos = now;
        break;
      }
      int64_t end = std::min(now, pos + kSlicePs);
      end = std::min({end, stop_at, meas_end, count_end});
      if (stretch.active) end = std::min(end, stretch.end);
      if (end <= pos) end = pos + 1;
      produce(end);
      transmit(end - pos, end);
      pos = end;
      if (pos >= stop_at) stop_stream_now();
      if (pos >= meas_end) finish_measurement();
      if (pos >= count_end) finish_count_period();
      if (stretch.active && pos >= stretch.end) stretch_boundary();
    }
    return true;
  }

  void produce(int64_t end) {
    if (!consumers_active()) {
      fw.counter += static_cast<uint32_t>(signal.skip(end));
      return;
    }
    if (stretch.active && stretch.replaying) {
      // A measurement or the count stream needs the events themselves.
      if (!meas_active && count_end == kNoTime) {
        replay_slice(end);
        return;
      }
      stretch_go_live();
    }
    if (calibration_loss_countable()) {
      produce_calibration(end);
      return;
    }
    events.clear();
    signal.generate(end, events);
    fw.counter += static_cast<uint32_t>(events.size());
    stats.events += events.size();
    if (meas_active) {
      for (const InputEvent& e : events) {
        ++meas_counts[e.input];
        if (meas_coincidence && (fw.coincidence_mask >> e.input) & 1u)
          meas_times[e.input].push_back(e.t + int64_t{fw.coincidence_offset_cycles[e.input]} * kCyclePs);
      }
    }
    if (count_end != kNoTime)
      for (const InputEvent& e : events) ++count_counts[e.input];
    if (fw.streaming) encode_events();
  }

  // A calibration stream (raw64: 8 bytes a tag) whose tags nothing else
  // needs one by one: no measurement, count stream, truth record, or fault
  // that counts stream bytes.
  bool calibration_loss_countable() const {
    if (!fw.streaming || !fw.calibration_stream || meas_active || count_end != kNoTime || stretch.active) return false;
    if (writer.format() != StreamFormat::raw64_cf && writer.format() != StreamFormat::raw64_ps) return false;
    if (config.truth_capacity > 0 && truth.size() < config.truth_capacity) return false;
    if (counted.cell_bits != 0) return false;
    if (faults.stall_after_bytes || faults.garbage_every_bytes || faults.overflow_every_bytes || faults.unplug)
      return false;
    return links[static_cast<int>(fw.stream_link)].rate > 0;
  }

  // No room for one more raw64 word in the instrument's queue.
  bool stream_queue_full() const {
    const LinkState& link = links[static_cast<int>(fw.stream_link)];
    return link.stream.size() + 8 > stream_queue_depth(link);
  }

  // The calibration source reaches 31 MHz on four inputs, far more than the
  // link carries: once the instrument's queue is full, nothing leaves it
  // before the slice ends, and the queue drops every newer tag. Those tags
  // are counted as lost, not made one by one: making them would cost more
  // than real time, and the model would fall ever further behind the host
  // that waits for it. The slice is made in sixteenths so that the part
  // after the queue filled is what is counted.
  void produce_calibration(int64_t end) {
    constexpr int64_t kPart = kSlicePs / 16;
    for (int64_t at = signal.position(); at < end;) {
      if (stream_queue_full()) {
        const uint64_t made = signal.skip(end);
        fw.counter += static_cast<uint32_t>(made);
        stats.events += made;
        const uint8_t mask = static_cast<uint8_t>(0x0F & ~faults.calibration_dead);
        const uint64_t bytes = made * static_cast<uint64_t>(__builtin_popcount(mask)) / 4 * 8;
        stats.stream_bytes += bytes;
        stream_bytes_this_run += bytes;
        stats.stream_bytes_lost += bytes;
        return;
      }
      at = std::min(end, at + kPart);
      events.clear();
      signal.generate(at, events);
      fw.counter += static_cast<uint32_t>(events.size());
      stats.events += events.size();
      encode_events();
    }
  }

  // The time-to-digital conversion of one event on delay line `line`.
  StampedEvent stamp(const InputEvent& e, unsigned line) const {
    StampedEvent s;
    s.input = e.input;
    s.analog = e.t;
    s.coarse = static_cast<uint64_t>((e.t + kCyclePs - 1) / kCyclePs);
    const int64_t r = static_cast<int64_t>(s.coarse) * kCyclePs - e.t;
    s.fine = lines.code(e.input, line, r);
    if (fw.calibration_stream && ((faults.calibration_stuck_code >> e.input) & 1u)) s.fine = 0;
    s.reported = std::max<int64_t>(0, static_cast<int64_t>(s.coarse) * kCyclePs - lines.lut(e.input, line, s.fine));
    return s;
  }

  void encode_events() {
    if (stretch.active) {
      stretch_encode();
      return;
    }
    scratch.clear();
    const uint8_t mask = fw.calibration_stream ? static_cast<uint8_t>(0x0F & ~faults.calibration_dead) : fw.stream_mask;
    const bool record = config.truth_capacity > 0;
    unsigned line_of[4];
    for (unsigned i = 0; i < 4; ++i) line_of[i] = fw.calibration_stream ? fw.calibration_line : lowest_line(i);
    for (const InputEvent& e : events) {
      if (!((mask >> e.input) & 1u)) continue;
      const StampedEvent s = stamp(e, line_of[e.input]);
      const int64_t carried = writer.put(s, scratch);
      count_tag(s.input, carried);
      if (record && truth.size() < config.truth_capacity) {
        const uint64_t at = stats.stream_bytes + scratch.size() + writer.buffered();
        truth.push_back(TruthTag{s.input, carried, s.analog, static_cast<uint32_t>(s.coarse), s.fine, at});
      }
    }
    writer.drain(scratch);
    emit_stream(scratch.data(), scratch.size());
  }

  unsigned lowest_line(unsigned input) const {
    const uint8_t m = fw.tdl_masks[input] & 0x1F;
    return m ? static_cast<unsigned>(__builtin_ctz(m)) : 0u;
  }

  LinkState& stream_link() { return links[static_cast<int>(fw.stream_link)]; }

  // Stream bytes leave the generator: stream faults apply here, then the
  // bytes wait in the instrument's queue of the stream link.
  void emit_stream(const uint8_t* data, size_t n) {
    if (n == 0) return;
    LinkState& link = stream_link();
    const uint64_t first = stats.stream_bytes;
    stats.stream_bytes += n;
    stream_bytes_this_run += n;
    size_t keep = n;
    if (faults.stall_after_bytes) {
      const uint64_t before = stream_bytes_this_run - n;
      keep = before >= faults.stall_after_bytes ? 0 : std::min<uint64_t>(n, faults.stall_after_bytes - before);
    }
    const size_t depth = stream_queue_depth(link);
    size_t done = 0;
    while (done < keep) {
      size_t chunk = keep - done;
      const uint64_t at = first + done;
      if (faults.garbage_every_bytes && faults.garbage_bytes) {
        if (garbage_next == 0) garbage_next = at + faults.garbage_every_bytes;
        if (at >= garbage_next) {
          append_garbage(link, faults.garbage_bytes, depth);
          garbage_next = at + faults.garbage_every_bytes;
        }
        chunk = std::min<uint64_t>(chunk, garbage_next - at);
      }
      if (faults.overflow_every_bytes && faults.overflow_drop_bytes) {
        if (overflow_next == 0) overflow_next = at + faults.overflow_every_bytes;
        if (at >= overflow_next) {
          const size_t lost = std::min<size_t>(faults.overflow_drop_bytes, keep - done);
          stats.stream_bytes_lost += lost;
          done += lost;
          overflow_next = at + faults.overflow_every_bytes;
          continue;
        }
        chunk = std::min<uint64_t>(chunk, overflow_next - at);
      }
      queue_stream(link, data + done, chunk, depth);
      done += chunk;
    }
    if (faults.unplug && !unplugged_by_fault && stream_bytes_this_run >= faults.unplug_after_bytes) {
      unplugged_by_fault = true;
      set_present(faults.unplug_link, false);
    }
  }

  void append_garbage(LinkState& link, size_t n, size_t depth) {
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<uint8_t>(garbage_rng.next());
      queue_stream(link, &b, 1, depth);
    }
  }

  // The instrument's stream queue of a link holds `stream_queue_ms` of link
  // time (at least 4 KiB). An unlimited link (rate 0) has no time of its own:
  // its queue keeps the depth it has at the link's standard rate, as the
  // hardware's FIFO keeps its size however fast the host drains it.
  size_t stream_queue_depth(const LinkState& link) const {
    const double rate = link.rate > 0 ? link.rate : &link == &links[0] ? kStandardUartRate : kStandardFifoRate;
    return static_cast<size_t>(std::max(4096.0, rate * config.stream_queue_ms / 1000.0));
  }

  // A full queue loses the newest bytes, counted: whole words of a raw64
  // stream (the writer hands over whole words), since a part of a word lost
  // would misalign every later one.
  // The loss is put down to the host (stream_bytes_lost_host_behind) when
  // the host's receive queue had no room left for a full instrument queue:
  // the host had not read in time. Otherwise the link left bytes in the
  // instrument's queue that the host's queue could have taken: the model
  // made more stream in one step than its queue holds before the link ran.
  void queue_stream(LinkState& link, const uint8_t* data, size_t n, size_t depth) {
    ByteQueue& q = link.stream;
    const size_t room = q.size() < depth ? depth - q.size() : 0;
    size_t kept = std::min(n, room);
    const bool raw64 = writer.format() == StreamFormat::raw64_cf || writer.format() == StreamFormat::raw64_ps;
    if (raw64 && kept < n && n % 8 == 0) kept -= kept % 8;
    q.append(data, kept);
    stats.stream_bytes_lost += n - kept;
    if (kept < n && link.to_host.size() + depth > config.host_queue_bytes)
      stats.stream_bytes_lost_host_behind += n - kept;
  }

  // Moves bytes from the instrument's queues to the host at the link rate.
  // With the model on its own thread the link runs on the wall clock: a
  // slice earns at most the wall time since the last one, so a model that
  // fell behind and catches up cannot push its backlog faster than the
  // link; what its queue cannot hold is lost (stream_bytes_lost).
  int64_t link_clock = kNoTime;
  void transmit(int64_t dps, int64_t end) {
    if (own_thread) {
      const int64_t now = real_clock() - behind_ps;
      if (link_clock != kNoTime) dps = std::clamp<int64_t>(now - link_clock, 0, dps);
      link_clock = now;
    }
    for (int li = 0; li < 2; ++li) {
      LinkState& l = links[li];
      if (l.stream.empty() && l.frames.empty()) {
        l.budget = 0;
        continue;
      }
      const bool unlimited = l.rate <= 0;
      if (!unlimited) l.budget += l.rate * link_seconds(dps);
      const size_t room_cap = config.host_queue_bytes;
      // Replies first: a frame goes out whole.
      while (!l.frames.empty() && l.frames.front().release_ps <= end && (unlimited || l.budget >= 1.0)) {
        if (l.present && l.to_host.size() >= room_cap) break;
        PendingFrame& f = l.frames.front();
        if (l.present) {
          l.to_host.append(f.bytes.data(), f.bytes.size());
          stats.host_bytes_delivered[li] += f.bytes.size();
        }
        if (!unlimited) l.budget -= static_cast<double>(f.bytes.size());
        l.frames.pop_front();
      }
      if (!l.stream.empty() && (unlimited || l.budget >= 1.0)) {
        size_t n = unlimited ? l.stream.size() : std::min<size_t>(l.stream.size(), static_cast<size_t>(l.budget));
        const bool deliverable = l.present && (li == 0 || fifo_open);
        if (deliverable) {
          const size_t room = l.to_host.size() >= room_cap ? 0 : room_cap - l.to_host.size();
          n = std::min(n, room);
          l.stream.move_to(l.to_host, n);
          stats.host_bytes_delivered[li] += n;
        } else {
          l.stream.drop(n);
          stats.stream_bytes_lost += n;
        }
        if (!unlimited) l.budget -= static_cast<double>(n);
      }
      if (l.stream.empty() && l.frames.empty()) l.budget = 0;
    }
  }

  void set_present(Link link, bool present) {
    LinkState& l = links[static_cast<int>(link)];
    l.present = present;
    if (!present) {
      l.to_host.clear();
      l.rx.clear();
    }
    cv.notify_all();
  }

  // ---- replayed stretches ----------------------------------------------------
  //
  // A packed-delta tag stream runs in stretches of `length`. A stretch that
  // starts with a fresh encoder (every input's first tag in it carries a
  // sync group) is recorded: its bits, where each tag's records start, and
  // where each sync group's clock sits. When the stream is busy (at least
  // stream_replay_min_rate_hz tags a second) the next stretches send those
  // bits again, each sync group's clock moved on by the whole stretches
  // since the recording; deltas between tags are unchanged, so every tag
  // decodes to its recorded time plus that shift, which is what the ground
  // truth says. Shifts are whole multiples of 3333 x 2^19 ps: whole clock
  // cycles (the fine codes stay right) and whole 2^16 packed quanta (only
  // the sync groups' upper chunks change). A stretch that would hold a wrap
  // of the time-stamp period, a command that changes the signal or its
  // stamping, a measurement or the count stream end the replay: the model
  // generates again from that moment, with a fresh encoder.

  struct Stretch {
    bool active = false;  // the running stream goes through here
    int64_t length = 0;
    int64_t start = 0, end = 0;  // the stretch under way
    bool replaying = false;
    PackedEncoder enc;          // of generated stretches
    uint64_t enc_base = 0;      // stream bits when `enc` began
    bool recording = false;     // `enc` began at `start`
    bool clean = true;          // nothing disturbed the recording
    uint64_t tags_seen = 0;     // tags of the stretch under way
    // The recording.
    bool have = false;
    int64_t t0 = 0;
    std::vector<uint8_t> bytes;
    uint64_t nbits = 0;
    // Per tag, 12 bytes (a busy stream records millions; the machine's
    // fresh pages cost more than the stamping): its analog time, and the
    // first bit of its records in the stretch x 4 + its input. The fine
    // code and the carried time follow from these while the delay lines
    // and their tables stay as they were (a change ends the replay).
    std::vector<int64_t> analog;
    std::vector<uint32_t> bit_input;
    std::vector<uint64_t> sync_at;  // first chunk record of each sync group
    std::vector<uint64_t> sync_q;   // clock it carries, quanta (low W bits zero)
    uint64_t events = 0;            // input events of the recorded time (the counter)
    // Its replay.
    int64_t shift = 0;
    size_t cursor = 0;
    uint64_t bit_cursor = 0;
    uint64_t base = 0;  // stream bits at the replay's start
    BitSink sink;       // the stream's bits, whichever way they were made
  } stretch;
  std::vector<uint8_t> stretch_out;

  static constexpr int64_t kStretchUnitPs = kCyclePs << 19;

  static int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
  // Whether times in [a, b) may carry a wrap of the time-stamp period
  // (reported times sit up to a few cycles off the analog ones).
  static bool crosses_period(int64_t a, int64_t b) {
    constexpr int64_t margin = 16 * kCyclePs;
    const auto period = static_cast<int64_t>(kPeriodPs);
    return floor_div(a - margin, period) != floor_div(b + margin, period);
  }

  void emit_stretch_out() {
    emit_stream(stretch_out.data(), stretch_out.size());
    stretch_out.clear();
  }

  void drop_recording() {
    Stretch& s = stretch;
    s.have = false;
    s.bytes.clear();
    s.analog.clear();
    s.bit_input.clear();
    s.sync_at.clear();
    s.sync_q.clear();
    s.events = 0;
    s.nbits = 0;
  }

  // A new stretch at `at`, generated with a fresh encoder and recorded. The
  // last encoder's partial byte goes on into the stream first.
  void fresh_stretch(int64_t at) {
    Stretch& s = stretch;
    if (!s.replaying) s.sink.put(s.enc.pending_value(), s.enc.pending_bits(), stretch_out);
    emit_stretch_out();
    s.enc = PackedEncoder(packed_stream_config(config, faults.packed_overflow_lost));
    s.enc_base = s.sink.bits();
    s.replaying = false;
    s.recording = true;
    s.clean = true;
    s.start = at;
    s.end = at + s.length;
    s.tags_seen = 0;
    drop_recording();
  }

  void stretch_start() {
    Stretch& s = stretch;
    s.active = true;
    const double units = std::round(static_cast<double>(config.stream_replay_ms) * 1e9 / kStretchUnitPs);
    s.length = std::max<int64_t>(1, static_cast<int64_t>(units)) * kStretchUnitPs;
    s.sink.reset();
    s.replaying = true;  // no partial byte of an earlier encoder
    fresh_stretch(pos);
  }

  void stretch_end() {
    Stretch& s = stretch;
    if (!s.replaying) {
      scratch.clear();
      s.enc.drain(scratch);
      s.sink.append(scratch.data(), scratch.size(), 0, uint64_t{scratch.size()} * 8, stretch_out);
      s.sink.put(s.enc.pending_value(), s.enc.pending_bits(), stretch_out);
    }
    s.sink.finish(stretch_out);
    emit_stretch_out();
    s.active = false;
    drop_recording();  // the storage stays for the next stream
  }

  // Something changed what the inputs see or how they are stamped.
  void stretch_disturbed() {
    if (!stretch.active) return;
    if (stretch.replaying)
      stretch_go_live();
    else
      stretch.clean = false;
  }

  void stretch_go_live() { fresh_stretch(pos); }

  void stretch_encode() {
    Stretch& s = stretch;
    const uint8_t mask = fw.stream_mask;
    const bool record_truth = config.truth_capacity > 0;
    const unsigned R = s.enc.record_bits();
    const uint64_t A = s.enc.all_ones();
    const unsigned qshift = static_cast<unsigned>(__builtin_ctz(s.enc.config().quantum_ps));
    unsigned line_of[4];
    for (unsigned i = 0; i < 4; ++i) line_of[i] = lowest_line(i);
    if (s.recording) {
      s.events += events.size();
      // Room for the whole stretch at this slice's rate, in one piece.
      if (s.analog.empty() && pos > s.start) {
        const double slices = static_cast<double>(s.length) / static_cast<double>(pos - s.start + 1);
        const auto want = static_cast<size_t>(static_cast<double>(events.size()) * slices * 1.2) + 1024;
        s.analog.reserve(want);
        s.bit_input.reserve(want);
        s.bytes.reserve(want * 3);
      }
    }
    for (const InputEvent& e : events) {
      if (!((mask >> e.input) & 1u)) continue;
      const StampedEvent st = stamp(e, line_of[e.input]);
      const uint64_t b0 = s.enc.bits_written();
      s.enc.event(Event{st.input, st.reported});
      const int64_t carried = (st.reported >> qshift) << qshift;
      count_tag(st.input, carried);
      ++s.tags_seen;
      if (s.recording) {
        if (b0 >= (uint64_t{1} << 30)) {
          s.recording = false;  // longer than a recording can index
        } else {
          if (s.enc.last_synced()) {
            s.sync_at.push_back(b0 + R);
            s.sync_q.push_back(((static_cast<uint64_t>(st.reported) % kPeriodPs) >> qshift) & ~A);
          }
          s.analog.push_back(st.analog);
          s.bit_input.push_back(static_cast<uint32_t>(b0 << 2) | st.input);
        }
      }
      if (record_truth && truth.size() < config.truth_capacity)
        truth.push_back(TruthTag{st.input, carried, st.analog, static_cast<uint32_t>(st.coarse), st.fine,
                                 (s.enc_base + b0) / 8});
    }
    scratch.clear();
    s.enc.drain(scratch);
    if (s.recording) s.bytes.insert(s.bytes.end(), scratch.begin(), scratch.end());
    s.sink.append(scratch.data(), scratch.size(), 0, uint64_t{scratch.size()} * 8, stretch_out);
    emit_stretch_out();
  }

  // The recorded stretch's tags that fall before `end`, moved on by the shift.
  void replay_slice(int64_t end) {
    Stretch& s = stretch;
    signal.skip(end);
    const bool record_truth = config.truth_capacity > 0;
    size_t c = s.cursor;
    const int64_t limit = end - s.shift;
    const size_t n = s.analog.size();
    if (record_truth) {
      unsigned line_of[4];
      for (unsigned i = 0; i < 4; ++i) line_of[i] = lowest_line(i);
      const unsigned qshift = static_cast<unsigned>(__builtin_ctz(s.enc.config().quantum_ps));
      for (; c < n && s.analog[c] < limit; ++c) {
        const uint32_t bi = s.bit_input[c];
        InputEvent e;
        e.t = s.analog[c] + s.shift;
        e.input = static_cast<uint8_t>(bi & 3u);
        const StampedEvent st = stamp(e, line_of[e.input]);
        count_tag(st.input, (st.reported >> qshift) << qshift);
        if (truth.size() >= config.truth_capacity) continue;
        truth.push_back(TruthTag{st.input, (st.reported >> qshift) << qshift, st.analog,
                                 static_cast<uint32_t>(st.coarse), st.fine, (s.base + (bi >> 2)) / 8});
      }
    } else if (counted.cell_bits != 0) {
      // The carried time is within a cycle of the analog one: only a tag
      // that close to a cell's edge is stamped to find its cell.
      constexpr int64_t kMargin = 2 * kCyclePs;
      const unsigned bits = counted.cell_bits;
      const unsigned qshift = static_cast<unsigned>(__builtin_ctz(s.enc.config().quantum_ps));
      for (; c < n && s.analog[c] < limit; ++c) {
        const int64_t t = s.analog[c] + s.shift;
        const unsigned input = s.bit_input[c] & 3u;
        if (((t - kMargin) >> bits) == ((t + kMargin) >> bits)) {
          count_tag(input, t);
        } else {
          InputEvent e;
          e.t = t;
          e.input = static_cast<uint8_t>(input);
          const StampedEvent st = stamp(e, lowest_line(input));
          count_tag(input, (st.reported >> qshift) << qshift);
        }
      }
    } else {
      while (c < n && s.analog[c] < limit) ++c;
    }
    const uint64_t to = c < n ? uint64_t{s.bit_input[c] >> 2} : s.nbits;
    s.sink.append(s.bytes.data(), s.bytes.size(), s.bit_cursor, to, stretch_out);
    s.cursor = c;
    s.bit_cursor = to;
    emit_stretch_out();
  }

  void start_replay() {
    Stretch& s = stretch;
    if (!s.replaying) {
      s.sink.put(s.enc.pending_value(), s.enc.pending_bits(), stretch_out);
      emit_stretch_out();
    }
    s.replaying = true;
    s.shift = s.start - s.t0;
    s.cursor = 0;
    s.bit_cursor = 0;
    s.base = s.sink.bits();
    s.tags_seen = s.analog.size();
    const unsigned R = s.enc.record_bits(), W = s.enc.config().delta_bits, G = s.enc.sync_chunks();
    const uint64_t A = s.enc.all_ones();
    const unsigned qshift = static_cast<unsigned>(__builtin_ctz(s.enc.config().quantum_ps));
    const uint64_t period_q = kPeriodPs >> qshift;
    const uint64_t shift_q = static_cast<uint64_t>(s.shift) >> qshift;
    for (size_t i = 0; i < s.sync_at.size(); ++i) {
      const uint64_t q = (s.sync_q[i] + shift_q) % period_q;
      for (unsigned g = 0; g < G; ++g) write_bits(s.bytes.data(), s.sync_at[i] + uint64_t{g} * R + 3, W, (q >> (g * W)) & A);
    }
    fw.counter += static_cast<uint32_t>(s.events);
    stats.events += s.events;
    ++stats.stretches_replayed;
  }

  // The stretch under way ended at `pos`: keep its recording when it can be
  // replayed, and choose how the next one is made.
  void stretch_boundary() {
    Stretch& s = stretch;
    const double seconds = static_cast<double>(s.length) / kInstrumentPsPerSecond;
    const bool busy = static_cast<double>(s.tags_seen) >= config.stream_replay_min_rate_hz * seconds;
    if (!s.replaying) {
      if (s.recording && s.clean && busy && !crosses_period(s.start, s.end)) {
        if (s.enc.pending_bits())
          s.bytes.push_back(static_cast<uint8_t>(s.enc.pending_value() << (8 - s.enc.pending_bits())));
        s.nbits = s.enc.bits_written();
        s.t0 = s.start;
        s.have = true;
      } else {
        drop_recording();
      }
    }
    s.start = s.end;
    s.end = s.start + s.length;
    if (s.have && !crosses_period(s.start, s.end) && !meas_active && count_end == kNoTime) {
      start_replay();
    } else if (s.replaying || busy) {
      fresh_stretch(s.start);
    } else {
      s.recording = false;  // a quiet stream goes on with its encoder
      s.tags_seen = 0;
      drop_recording();
    }
  }

  // ---- transcript ---------------------------------------------------------

  void keep(const TranscriptEntry& e) {
    if (config.transcript_capacity) {
      if (transcript.size() >= config.transcript_capacity) transcript.pop_front();
      transcript.push_back(e);
    }
    cv.notify_all();
  }

  void record(Link link, Direction dir, const uint8_t* frame) {
    TranscriptEntry e;
    e.time_ps = pos;
    e.link = link;
    e.direction = dir;
    std::copy(frame, frame + 9, e.frame.begin());
    if (log) {
      std::fprintf(log, "%lld %s %s", static_cast<long long>(pos), link == Link::uart ? "uart" : "fifo",
                   dir == Direction::to_instrument ? "->" : "<-");
      for (int i = 0; i < 9; ++i) std::fprintf(log, " %02X", frame[i]);
      std::fputc('\n', log);
      std::fflush(log);
    }
    keep(e);
  }

  void record_fifo_switch(bool open) {
    TranscriptEntry e;
    e.time_ps = pos;
    e.link = Link::fifo;
    e.event = open ? TranscriptEvent::fifo_stream_opened : TranscriptEvent::fifo_stream_closed;
    if (log) {
      std::fprintf(log, "%lld fifo %s\n", static_cast<long long>(pos), open ? "sync-fifo-open" : "sync-fifo-closed");
      std::fflush(log);
    }
    keep(e);
  }

  // ---- replies ------------------------------------------------------------

  void reply(Link link, uint8_t code, std::array<uint8_t, 8> payload) {
    if (faults.silent_codes.test(code)) return;
    if (faults.lost_reply_probability > 0 && fault_rng.uniform() < faults.lost_reply_probability) return;
    if (faults.wrong_echo_codes.test(code)) payload[7] ^= 0x01;
    PendingFrame f;
    f.frame[0] = static_cast<uint8_t>(code | 0x80);
    std::copy(payload.begin(), payload.end(), f.frame.begin() + 1);
    f.release_ps = pos;
    if (faults.late_reply_ms && (faults.late_codes.none() || faults.late_codes.test(code)) &&
        (faults.late_reply_count == 0 || late_replies_sent < faults.late_reply_count)) {
      if (on_time_replies_sent < faults.late_reply_after) {
        ++on_time_replies_sent;
      } else {
        f.release_ps += static_cast<int64_t>(faults.late_reply_ms) * 1000000000;
        ++late_replies_sent;
      }
    }
    send_frame(link, std::move(f));
  }

  void send_frame(Link link, PendingFrame f) {
    f.bytes = faults.reply_prefix;
    f.bytes.insert(f.bytes.end(), f.frame.begin(), f.frame.end());
    ++stats.frames_sent;
    record(link, Direction::to_host, f.frame.data());
    links[static_cast<int>(link)].frames.push_back(std::move(f));
  }

  // ---- streams ------------------------------------------------------------

  void start_stream(Link from, bool calibration, uint8_t mask) {
    (void)from;
    if (fw.streaming) end_stream();
    fw.streaming = true;
    fw.calibration_stream = calibration;
    fw.stream_mask = calibration ? 0x0F : mask;
    stop_at = kNoTime;
    stream_bytes_this_run = 0;
    garbage_next = 0;
    overflow_next = 0;
    ++stats.streams_started;
    StreamFormat format = StreamFormat::raw64_ps;
    if (calibration)
      format = StreamFormat::raw64_cf;
    else if (fw.interface_byte & 0x80)
      format = StreamFormat::packed;
    else if (fw.interface_byte & 0x02)
      format = StreamFormat::delta32;
    writer.start(format, faults.packed_overflow_lost);
    stretch.active = false;
    if (format == StreamFormat::packed && config.stream_replay_ms > 0) stretch_start();
    const LinkState& to = stream_link();
    counted.host_from_ps = to.present && (fw.stream_link == Link::uart || fifo_open) ? pos : -1;
    arm_stall();
    if (calibration) signal.set_calibration(true, fw.divider, fw.sweep, fw.dwell);
    if (faults.garbage_before_stream)
      append_garbage(stream_link(), faults.garbage_before_stream, stream_queue_depth(stream_link()));
  }

  void end_stream() {
    if (stretch.active) {
      stretch_end();
    } else {
      scratch.clear();
      writer.finish(scratch);
      emit_stream(scratch.data(), scratch.size());
    }
    const bool was_calibration = fw.calibration_stream;
    if (stall_until == kNoTime) stall_at = kNoTime;  // a stream that ended before its stall has none
    fw.streaming = false;
    fw.calibration_stream = false;
    stop_at = kNoTime;
    if (was_calibration) signal.set_calibration(fw.source_on, fw.divider, 0, 0);
  }

  void stop_stream_now() {
    if (fw.streaming) end_stream();
    stop_at = kNoTime;
  }

  void request_stop() {
    if (!fw.streaming) return;
    if (faults.stop_linger_ms) {
      if (stop_at == kNoTime) stop_at = pos + static_cast<int64_t>(faults.stop_linger_ms) * 1000000000;
    } else {
      end_stream();
    }
  }

  void set_source(bool on) {
    fw.source_on = on;
    if (fw.calibration_stream) return;  // the calibration stream keeps its source
    signal.set_calibration(on, fw.divider, 0, 0);
  }

  // ---- measurement engine -------------------------------------------------

  uint32_t status_word() const {
    const uint32_t engine = faults.no_coincidence_engine ? 1u : 2u;
    return (engine << 2) | (meas_active || measuring_stuck ? 1u : 2u);
  }
  bool measuring_stuck = false;  // a measurement that never reports done

  void start_measurement(bool coincidence) {
    meas_active = true;
    meas_coincidence = coincidence && !faults.no_coincidence_engine;
    measuring_stuck = false;
    for (uint32_t& c : meas_counts) c = 0;
    for (auto& v : meas_times) v.clear();
    meas_end = pos + static_cast<int64_t>(std::max<uint32_t>(fw.period_cycles, 1)) * kCyclePs;
  }

  void finish_measurement() {
    meas_end = kNoTime;
    meas_active = false;
    if (faults.measurement_never_done) {
      measuring_stuck = true;
      return;
    }
    uint32_t total = 0;
    for (int i = 0; i < 4; ++i) {
      fw.slots[static_cast<size_t>(i)] = meas_counts[i];
      total += meas_counts[i];
    }
    fw.slots[4] = total;
    for (size_t s = 5; s <= 15; ++s) fw.slots[s] = 0;
    if (meas_coincidence) count_coincidences();
    fw.slots[17] = fw.period_cycles;
    fw.slots[18] = fw.window_cycles;
    for (auto& v : meas_times) {
      v.clear();
      v.shrink_to_fit();
    }
  }

  // A group counts the events of its lowest input that have an event of
  // every other member within the window (offsets applied).
  void count_coincidences() {
    static const uint8_t kGroups[11] = {0x3, 0x5, 0x9, 0x6, 0xA, 0xC, 0x7, 0xB, 0xD, 0xE, 0xF};
    for (auto& v : meas_times) std::sort(v.begin(), v.end());
    for (size_t g = 0; g < 11; ++g) {
      const uint8_t members = kGroups[g];
      if ((members & fw.coincidence_mask) != members) continue;
      uint32_t window = 0;
      for (int m = 0; m < 4; ++m)
        if ((members >> m) & 1u) window = std::max(window, fw.input_window_cycles[m] ? fw.input_window_cycles[m] : fw.window_cycles);
      const int64_t w = static_cast<int64_t>(window) * kCyclePs;
      const int lead = __builtin_ctz(members);
      size_t cursor[4] = {0, 0, 0, 0};
      uint32_t count = 0;
      for (int64_t t : meas_times[lead]) {
        bool all = true;
        for (int m = lead + 1; m < 4 && all; ++m) {
          if (!((members >> m) & 1u)) continue;
          const auto& v = meas_times[m];
          size_t& c = cursor[m];
          while (c < v.size() && v[c] < t - w) ++c;
          all = c < v.size() && v[c] <= t + w;
        }
        if (all) ++count;
      }
      fw.slots[5 + g] = count;
    }
  }

  void start_count_stream(Link link) {
    count_link = link;
    count_seq = 0;
    for (uint32_t& c : count_counts) c = 0;
    count_end = pos + count_period_ps();
  }

  int64_t count_period_ps() const {
    return std::max<int64_t>(kMinCountPeriodPs, static_cast<int64_t>(fw.period_cycles) * kCyclePs);
  }

  void finish_count_period() {
    if (!faults.no_count_stream) {
      auto frame = [&](uint8_t slot, uint32_t value) {
        PendingFrame f;
        f.frame = {0xD8, static_cast<uint8_t>(count_seq >> 8), static_cast<uint8_t>(count_seq), 0, slot, 0, 0, 0, 0};
        put32(f.frame.data() + 5, value);
        f.release_ps = pos;
        send_frame(count_link, std::move(f));
      };
      frame(17, fw.period_cycles);
      for (uint8_t s = 0; s < 4; ++s) frame(s, count_counts[s]);
    }
    ++count_seq;
    for (uint32_t& c : count_counts) c = 0;
    count_end = pos + count_period_ps();
  }

  // ---- reference clock ----------------------------------------------------

  // 0x76 reads since the last 0x75 (fault.reference_lock_after_reads).
  uint32_t clock_status_reads = 0;

  std::array<uint8_t, 8> clock_status() const {
    const uint8_t req = fw.clock_requested & 3u;
    const bool present = config.reference_present;
    const bool locked = present && clock_status_reads >= faults.reference_lock_after_reads;
    const bool want_external = req == 2 || req == 0 || req == 3;
    const bool active_external = want_external && present;
    const bool fallback = req == 2 && !present;
    std::array<uint8_t, 8> p{};
    p[0] = req;
    p[1] = active_external ? 2 : 1;
    p[2] = fw.clock_signal & 1u;
    p[3] = static_cast<uint8_t>((present ? 0x01 : 0) | (locked ? 0x02 : 0) | (config.reference_pps ? 0x08 : 0) |
                                (fallback ? 0x30 : 0) | (faults.reference_fallback ? 0x10 : 0));
    put32(p.data() + 4, 300);  // PLL reference in MHz
    return p;
  }

  // ---- command table ------------------------------------------------------

  void command(Link link, const uint8_t* f) {
    const uint8_t code = f[0];
    const uint8_t* p = f + 1;
    std::array<uint8_t, 8> r{};
    // What the inputs see or how their events are stamped changes.
    if (code == 0x30 || code == 0x31 || code == 0x32 || code == 0x70 || code == 0x71 || code == 0x79)
      stretch_disturbed();
    auto echo = [&] { std::copy(p, p + 8, r.begin()); };
    switch (code) {
      case 0x12: {
        const uint8_t mask = (p[7] & 0x0F) ? (p[7] & 0x0F) : 0x0F;
        start_stream(link, false, mask);
        r[7] = mask;
        break;
      }
      case 0x13:
      case 0x35:
        request_stop();
        break;
      case 0x14:
      case 0x33:
        request_stop();
        return;  // never answered
      case 0x15:
        fw.interface_byte = p[7];
        fw.stream_link = (p[7] & 1u) ? Link::fifo : Link::uart;
        r[7] = p[7];
        break;
      case 0x20:
        put32(r.data() + 4, fw.counter);
        break;
      case 0x21:
        fw.counter = 0;
        break;
      case 0x30:
        set_source(true);
        break;
      case 0x31:
        set_source(false);
        break;
      case 0x32: {
        const uint32_t d = be32(p + 4);
        fw.divider = std::max<uint32_t>(d, 1);
        if (fw.source_on && !fw.calibration_stream) signal.set_calibration(true, fw.divider, 0, 0);
        echo();
        break;
      }
      case 0x34:
        fw.sweep = p[4];
        fw.dwell = static_cast<uint16_t>((p[5] << 8) | p[6]);
        fw.calibration_line = std::min<uint8_t>(p[7], 4);
        start_stream(link, true, 0x0F);
        echo();
        break;
      case 0x41:
      case 0x42:
      case 0x43: {
        const std::string& text = code == 0x41 ? config.manufacturer : code == 0x42 ? config.device_class : config.serial;
        for (size_t i = 0; i < 8 && i < text.size(); ++i) r[i] = static_cast<uint8_t>(text[i]);
        break;
      }
      case 0x50:
        fw.period_cycles = std::max<uint32_t>(be32(p + 4), 1);
        put32(r.data() + 4, fw.period_cycles);
        break;
      case 0x51:
        fw.window_cycles = be32(p + 4);
        put32(r.data() + 4, fw.window_cycles);
        break;
      case 0x52:
      case 0x53:
        start_measurement(code == 0x53);
        break;
      case 0x54: {
        const uint8_t slot = p[7];
        uint32_t v = 0;
        if (slot == 16)
          v = status_word();
        else if (slot == 17)
          v = fw.period_cycles;
        else if (slot == 18)
          v = fw.window_cycles;
        else if (slot < 16)
          v = fw.slots[slot];
        r[3] = slot;
        put32(r.data() + 4, v);
        break;
      }
      case 0x55:
        if (count_end == kNoTime) start_count_stream(link);
        break;
      case 0x57:
        count_end = kNoTime;
        break;
      case 0x60:
        for (int i = 0; i < 4; ++i)
          if (p[5] == kDacAddress[i]) fw.dac_codes[static_cast<size_t>(i)] = static_cast<uint16_t>((p[6] << 8) | p[7]);
        r[5] = p[5];
        r[6] = p[6];
        r[7] = p[7];
        break;
      case 0x70: {
        const unsigned input = p[0] & 3u, line = (p[0] >> 2) & 7u;
        const auto c = static_cast<uint16_t>((p[1] << 8) | p[2]);
        const int32_t value = ((p[3] << 8) | p[4]) & 0x7FFF;
        lines.set_lut(input, line, c, value);
        echo();
        break;
      }
      case 0x71:
        for (size_t i = 0; i < 4; ++i) fw.tdl_masks[i] = p[i] & 0x1F;
        echo();
        break;
      case 0x72:
        for (size_t i = 0; i < 4; ++i) r[i] = fw.tdl_masks[i];
        break;
      case 0x73: {
        const unsigned input = p[0] & 3u, line = (p[0] >> 2) & 7u;
        if (line < 5) fw.tdl_offset_ps[input][line] = static_cast<int16_t>((p[1] << 8) | p[2]);
        echo();
        break;
      }
      case 0x74:
        // The only profile this firmware has: 16-bit deltas in 8 ps quanta.
        r[6] = 16;
        r[7] = 3;
        break;
      case 0x75:
        if (faults.no_clock_control) return;
        fw.clock_requested = p[7] & 3u;
        fw.clock_signal = (p[7] >> 2) & 1u;
        clock_status_reads = 0;
        r = clock_status();
        break;
      case 0x76:
        if (faults.no_clock_control) return;
        ++clock_status_reads;
        r = clock_status();
        break;
      case 0x77:
        fw.coincidence_offset_cycles[p[0] & 3u] = static_cast<int32_t>(be32(p + 1));
        echo();
        break;
      case 0x78: {
        const uint8_t m = p[7] & 0x0F;
        const int bits = popcount4(m);
        if (bits >= 2) fw.coincidence_mask = m;
        r[7] = fw.coincidence_mask;
        break;
      }
      case 0x79: {
        const uint32_t cycles = be32(p + 4);
        for (uint8_t i = 0; i < 4; ++i)
          if ((p[0] >> i) & 1u) {
            fw.dead_time_cycles[i] = cycles;
            signal.set_dead_time(i, static_cast<int64_t>(cycles) * kCyclePs);
          }
        r[0] = p[0] & 0x0F;
        put32(r.data() + 4, cycles);
        break;
      }
      case 0x7A:
        fw.input_window_cycles[p[0] & 3u] = be32(p + 4);
        r[0] = p[0] & 3u;
        put32(r.data() + 4, be32(p + 4));
        break;
      default:
        return;  // unknown codes are ignored
    }
    reply(link, code, r);
  }

  void receive(Link link, const uint8_t* data, size_t size) {
    LinkState& l = links[static_cast<int>(link)];
    if (!l.present) return;
    if (!l.rx.empty() && pos - l.rx_last_ps > kPartialFramePs) l.rx.clear();
    l.rx.insert(l.rx.end(), data, data + size);
    l.rx_last_ps = pos;
    size_t at = 0;
    while (l.rx.size() - at >= 9) {
      ++stats.frames_received;
      record(link, Direction::to_instrument, l.rx.data() + at);
      command(link, l.rx.data() + at);
      at += 9;
    }
    l.rx.erase(l.rx.begin(), l.rx.begin() + static_cast<std::ptrdiff_t>(at));
  }

  FirmwareState snapshot() {
    FirmwareState s = fw;
    s.measuring = meas_active || measuring_stuck;
    s.count_stream = count_end != kNoTime;
    s.status_word = status_word();
    return s;
  }
};

// ---- public interface -------------------------------------------------------

// On a real-time clock the model runs on a thread of its own: every
// `kModelTick` it catches up with the clock, so stream bytes wait for the
// host at the link's pace whoever reads them, and a host's read costs no
// generation. The host's calls still catch up first (a tick may be late on
// a busy machine).
struct Instrument::Runner {
  static constexpr auto kModelTick = std::chrono::microseconds(500);
  static constexpr int64_t kStepPs = 2 * kSlicePs;  // model time per hold of the lock

  explicit Runner(Impl& m) : model(m), thread([this] { run(); }) {}
  ~Runner() {
    {
      std::lock_guard lock(model.mutex);
      quit = true;
    }
    model.runner_cv.notify_all();
    thread.join();
  }

  void run() {
    std::unique_lock lock(model.mutex);
    while (!quit) {
      const bool reached = model.advance(kStepPs);
      model.cv.notify_all();
      if (reached) {
        model.runner_cv.wait_for(lock, kModelTick, [this] { return quit; });
      } else {
        // Behind the clock: let the host's calls in, then go on at once.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
  }

  Impl& model;
  bool quit = false;  // under model.mutex
  std::thread thread;
};

Instrument::Instrument(const InstrumentConfig& config) : impl_(std::make_unique<Impl>(config)) {
  if (!config.manual_clock && config.model_thread) {
    impl_->own_thread = true;
    runner_ = std::make_unique<Runner>(*impl_);
  }
}

Instrument::~Instrument() { runner_.reset(); }

void Instrument::host_write(Link link, const uint8_t* data, size_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->advance();  // a command acts at the clock's time, even when the model's thread is late
  if (data && size) impl_->receive(link, data, size);
  impl_->cv.notify_all();
}

size_t Instrument::host_read(Link link, uint8_t* out, size_t max, int timeout_ms) {
  std::unique_lock lock(impl_->mutex);
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    m.catch_up();
    LinkState& l = m.links[static_cast<int>(link)];
    if (!l.to_host.empty() && max > 0) {
      const size_t n = l.to_host.take(out, max);
      m.stats.host_bytes_read[static_cast<int>(link)] += n;
      return n;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || max == 0) return 0;
    // Bytes in flight arrive within a fraction of a millisecond.
    const auto step = std::chrono::microseconds(m.links_busy() || m.consumers_active() ? 200 : 1000);
    m.cv.wait_until(lock, std::min(deadline, now + step));
  }
}

size_t Instrument::host_available(Link link) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  return impl_->links[static_cast<int>(link)].to_host.size();
}

void Instrument::host_purge(Link link) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  impl_->links[static_cast<int>(link)].to_host.clear();
}

void Instrument::set_fifo_stream_open(bool open) {
  // As an adapter's driver sets its buffers up when the channel opens, the
  // stream's queues get storage for their bounds now, so they never grow
  // into fresh memory under the model's lock while bytes flow. The storage
  // is made (and written: first touches of fresh memory are slow on a busy
  // machine) without that lock, so the model goes on meanwhile.
  model::ByteQueue host_storage, stream_storage;
  if (open) {
    size_t host_bytes = 0, stream_bytes = 0;
    {
      std::lock_guard lock(impl_->mutex);
      const LinkState& l = impl_->links[static_cast<int>(Link::fifo)];
      if (l.to_host.capacity() < impl_->config.host_queue_bytes) host_bytes = impl_->config.host_queue_bytes;
      if (l.stream.capacity() < impl_->stream_queue_depth(l)) stream_bytes = impl_->stream_queue_depth(l);
    }
    host_storage.reserve(host_bytes);
    stream_storage.reserve(stream_bytes);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  if (impl_->fifo_open != open) impl_->record_fifo_switch(open);
  if (open && impl_->fw.streaming && impl_->fw.stream_link == Link::fifo && impl_->counted.host_from_ps < 0)
    impl_->counted.host_from_ps = impl_->pos;
  if (open) {
    LinkState& l = impl_->links[static_cast<int>(Link::fifo)];
    l.to_host.adopt_storage(host_storage);
    l.stream.adopt_storage(stream_storage);
  }
  impl_->fifo_open = open;
}

void Instrument::set_link_present(Link link, bool present) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  impl_->set_present(link, present);
}

bool Instrument::link_present(Link link) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links[static_cast<int>(link)].present;
}

void Instrument::set_link_rate(Link link, double bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  impl_->links[static_cast<int>(link)].rate = std::max(0.0, bytes_per_second);
}

std::string Instrument::serial() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->config.serial;
}

InstrumentConfig Instrument::config() const {
  std::lock_guard lock(impl_->mutex);
  InstrumentConfig c = impl_->config;
  c.faults = impl_->faults;
  return c;
}

Faults Instrument::faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

void Instrument::set_faults(const Faults& faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  impl_->faults = faults;
  impl_->unplugged_by_fault = false;
  impl_->late_replies_sent = 0;
  impl_->on_time_replies_sent = 0;
}

int64_t Instrument::now_ps() {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  return impl_->pos;
}

void Instrument::advance_clock(int64_t ps) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->config.manual_clock || ps <= 0) return;
  impl_->manual_ps += ps;
  impl_->advance();
  impl_->cv.notify_all();
}

std::vector<TranscriptEntry> Instrument::transcript() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->transcript.begin(), impl_->transcript.end()};
}

void Instrument::clear_transcript() {
  std::lock_guard lock(impl_->mutex);
  impl_->transcript.clear();
}

bool Instrument::wait_for_transcript(size_t entries, int timeout_ms) {
  std::unique_lock lock(impl_->mutex);
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    m.catch_up();
    if (m.transcript.size() >= entries) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    m.cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(1)));
  }
}

void Instrument::take_truth(std::vector<TruthTag>& into) {
  into.clear();
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  into.swap(impl_->truth);
}

std::vector<TruthTag> Instrument::take_truth() {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  std::vector<TruthTag> out;
  out.swap(impl_->truth);
  return out;
}

void Instrument::count_stream_tags(unsigned cell_bits) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  const int64_t from = impl_->counted.host_from_ps;
  impl_->counted = StreamTagCounts{};
  impl_->counted.cell_bits = std::clamp(cell_bits, 1u, 62u);
  impl_->counted.host_from_ps = from;
  impl_->counted_cell = {};
}

StreamTagCounts Instrument::stream_tag_counts() {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  return impl_->counted;
}

InstrumentStats Instrument::stats() const {
  std::lock_guard lock(impl_->mutex);
  InstrumentStats s = impl_->stats;
  for (int i = 0; i < 2; ++i) s.stream_bytes_waiting[i] = impl_->links[i].stream.size();
  return s;
}

FirmwareState Instrument::state() {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_up();
  return impl_->snapshot();
}

std::vector<int32_t> Instrument::fine_lut(uint8_t input, uint8_t line) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines.lut_table(input, line);
}

std::vector<int32_t> Instrument::true_bin_centres(uint8_t input, uint8_t line) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines.centres(input, line);
}

}  // namespace qarn::sim
