// The tag stream and capture to file end to end at the USB FIFO's 40 MB/s:
// a simulated instrument of this process, reached through the stand-in FTDI
// run-time library beside the program, streams packed delta for 30 s (the
// full link also for 60 s).
//
// BM_TagStream: the library's tag stream; the caller collects with
// zr_read_tags and tallies every tag per input and stretch, to be checked
// against the instrument's ground truth (stream_bench.hpp). BM_CaptureToFile:
// zr_capture_stream_to_file into a file that a second thread follows and
// decodes as it grows, checked the same way; with stall:1 the file is a named pipe whose reader stops for
// 200 ms every 2 s (a stalled disk).
//
// Counters: tags/s and link_MBps delivered; dropped (tags the reader's
// queue dropped), lost_bytes (stream bytes the instrument lost while the
// stream ran because the host did not fetch them in time), missing and
// extra (tags of the instrument's record of what it sent over the whole
// run absent from, or not in, what was delivered: stream_check.hpp; after
// the run's time the caller reads on until the delivered stream has
// reached the moment the run ended, tags not counted in the rates),
// head_missing (tags the decoder lost joining the stream, at most 1,024 an
// input), checked (delivered tags compared stretch by stretch); held = 1
// when all of them are 0 and the model kept to the wall clock (for a
// capture also: the file's payload is the payload_bytes reported).
// reader_cpu: the tag stream reader thread's CPU time per second (1 = one
// core). lost_host_behind and lost_link_short split lost_bytes by the side
// that was short (sim/README.md, stream_bytes_lost_host_behind): the
// host's reads, whose receive queue in the instrument had no room left, or
// the stand-in link, which left the bytes in the instrument's queue while
// the host's had room; a row that lost bytes names the larger in its label,
// and a row whose model ran below real time says so too. model_realtime: model seconds per wall second (below 0.99 the
// simulated instrument, not the host, set the pace, and the run does not
// hold). peak_rss_MB: the process's peak resident memory (the capture queue
// holds at most 128 chunks of 1 MiB). unsaved_KB: bytes the host fetched
// that are not in the file (the start's residue and the stop's drain). One
// iteration is one whole run.
#include "stream_bench.hpp"

#include <qarn/qarn_timing.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qarn::sim::InstrumentConfig;
using qarn::sim::SourceConfig;
using namespace stream_bench;

// The stream of one run: four inputs of one kind at one rate each.
struct Load {
  const char* name;
  SourceConfig::Kind kind;
  double rate_hz;  // per input
  // Headroom: the simulated link unthrottled (fifo_bytes_per_second = 0),
  // so the host's reading sets the pace. A host that cannot keep up fills
  // the instrument's 8 MiB host queue within a fraction of a second and
  // then loses bytes.
  bool headroom = false;
  // Whether the instrument keeps its ground truth tag by tag, so that each
  // stretch's checksum of the tags' times is compared as well as its count
  // (the 2x and 3x headroom rows as the full link). At 4x and 5x copying it
  // would cost the process more than the library does: those rows compare
  // the counts per input and stretch only.
  bool checksums = true;
};

// Poisson inputs need overflow records for gaps beyond 524 ns, so their
// tags cost more bits than periodic ones: 3.5 MHz Poisson on four inputs
// and 4.15 MHz periodic fill about 38 and 39.6 of the link's 40 MB/s.
const Load kLoads[] = {
    {"poisson_2.5MHz", SourceConfig::Kind::poisson, 2.5e6},
    {"poisson_3.0MHz", SourceConfig::Kind::poisson, 3.0e6},
    {"poisson_3.5MHz", SourceConfig::Kind::poisson, 3.5e6},
    {"periodic_4.0MHz", SourceConfig::Kind::periodic, 4.0e6},
    {"periodic_4.15MHz", SourceConfig::Kind::periodic, 4.15e6},
    // 2, 3, 4 and 5 times the link's packed tags, link unthrottled.
    {"unthrottled_8.3MHz", SourceConfig::Kind::periodic, 8.3e6, true},
    {"unthrottled_12.45MHz", SourceConfig::Kind::periodic, 12.45e6, true},
    {"unthrottled_16.6MHz", SourceConfig::Kind::periodic, 16.6e6, true, false},
    {"unthrottled_20.75MHz", SourceConfig::Kind::periodic, 20.75e6, true, false},
};
constexpr size_t kLoadCount = sizeof kLoads / sizeof kLoads[0];

// One module per run (the stand-in reads its module list once and keeps
// its connection to a module's instrument), each attached to an instrument
// of this process made for the run: a load's tag stream, capture and
// stalled capture use modules load, kLoadCount + c and kLoadCount + 2 + c,
// where c is the load's place in kCaptureLoads (the stand-in shows at most
// 16 modules).
constexpr size_t kCaptureLoads[] = {2, 4};
// The minute-long runs have modules of their own: a module whose instrument
// was replaced fails its next open (the stand-in's connection to the old
// one is found dead there).
constexpr size_t kMinuteStreamModule = kLoadCount + 2 * 2;
constexpr size_t kMinuteCaptureModule = kMinuteStreamModule + 1;
constexpr size_t kModules = kMinuteCaptureModule + 1;
static_assert(kModules <= 16, "the stand-in shows at most 16 modules");
Modules& modules() {
  static Modules m("qarn-bench-tagstream", kModules);
  return m;
}

InstrumentConfig config_for(size_t load) {
  InstrumentConfig c;
  c.pairs.clear();
  for (auto& s : c.inputs) s = {kLoads[load].kind, kLoads[load].rate_hz, 0, 0};
  // Periodic inputs out of step with each other.
  for (int i = 0; i < 4; ++i) c.inputs[i].phase_ps = 60.0 * i;
  c.truth_capacity = kLoads[load].checksums ? 1u << 24 : 0;
  if (kLoads[load].headroom) c.fifo_bytes_per_second = 0;
  c.manual_clock = true;
  return c;
}

void report(benchmark::State& state, const CheckResult& m, double seconds, uint64_t tags, uint64_t bytes,
            uint64_t dropped, uint64_t lost, double model_realtime) {
  state.counters["tags/s"] = static_cast<double>(tags) / seconds;
  state.counters["link_MBps"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["lost_bytes"] = static_cast<double>(lost);
  state.counters["missing"] = static_cast<double>(m.missing);
  state.counters["extra"] = static_cast<double>(m.extra);
  state.counters["head_missing"] = static_cast<double>(m.head_missing);
  state.counters["checked"] = static_cast<double>(m.checked);
  if (m.truth_short) state.counters["truth_short"] = static_cast<double>(m.truth_short);
  state.counters["model_realtime"] = model_realtime;
  state.counters["held"] =
      (m.held() && dropped == 0 && lost == 0 && model_realtime >= kMinModelRealtime) ? 1 : 0;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_TagStream(benchmark::State& state) {
  const size_t load = static_cast<size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const size_t module = seconds >= 60 ? kMinuteStreamModule : load;
  for (auto _ : state) {
    Simulated sim(config_for(load), modules().socket(module));
    zr_device* dev = nullptr;
    if (zr_open(&dev, modules().port(module).c_str(), 0) != ZR_OK) {
      state.SkipWithError((std::string("cannot open the simulated module: ") + zr_last_error(nullptr)).c_str());
      return;
    }
    // The consumer's buffer is made (and written, so faulted in) before the
    // stream starts: 16 MB of fresh memory takes a busy machine a good part
    // of a second to fault in, while the library's queue and the
    // instrument's fill.
    std::vector<zr_tag> buf(1u << 20);
    const std::set<int> before = thread_ids();
    const uint64_t bytes_before = sim.instrument->stats().host_bytes_delivered[1];
    if (zr_start_tag_stream(dev, nullptr) != ZR_OK) {
      state.SkipWithError(zr_last_error(dev));
      zr_close(dev);
      return;
    }
    // Stream bytes lost before the FIFO was open for the stream are not
    // the host's: count from here.
    const uint64_t lost_before = sim.instrument->stats().stream_bytes_lost;
    const uint64_t lost_host_behind_before = sim.instrument->stats().stream_bytes_lost_host_behind;
    int reader_tid = -1;
    for (int tid : thread_ids()) {
      if (!before.count(tid) && tid > reader_tid) reader_tid = tid;
    }
    const double reader_cpu_before = reader_tid > 0 ? thread_cpu_s(reader_tid) : 0;

    const int64_t model_before = sim.model_ps.load();
    // The 4x and 5x headroom runs count without checksums (Load::checksums).
    StreamTally delivered(kLoads[load].checksums);
    uint64_t tags = 0;
    zr_status failure = ZR_OK;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto read = [&](size_t& got) {
      const zr_status st = zr_read_tags(dev, buf.data(), buf.size(), &got, 0.05);
      if (st != ZR_OK && st != ZR_TIMEOUT) {
        failure = st;
        return false;
      }
      for (size_t i = 0; i < got; ++i) delivered.add(buf[i].channel, buf[i].time_ps);
      return true;
    };
    while (Clock::now() < end) {
      size_t got = 0;
      if (!read(got)) break;
      tags += got;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double reader_cpu = reader_tid > 0 ? thread_cpu_s(reader_tid) - reader_cpu_before : 0;
    const double model_s = static_cast<double>(sim.model_ps.load() - model_before) / 0.9999e12;
    const uint64_t lost = sim.instrument->stats().stream_bytes_lost - lost_before;
    const uint64_t lost_host_behind = sim.instrument->stats().stream_bytes_lost_host_behind - lost_host_behind_before;
    // Everything the instrument sent before this moment had to come: read
    // on (not counted in the rates) until it has, or for 10 s at most.
    const int64_t cut = sim.instrument->now_ps();
    const SentRecord so_far = sim.record(cut, false);
    const auto drain_end = Clock::now() + std::chrono::seconds(10);
    while (failure == ZR_OK && !delivered_through(so_far, ends_of(delivered), cut) && Clock::now() < drain_end) {
      size_t got = 0;
      if (!read(got)) break;
    }
    zr_tag_stream_stats stats{};
    zr_get_tag_stream_stats(dev, &stats);
    zr_stop_tag_stream(dev);
    sim.stop();
    const auto totals = sim.instrument->stats();
    zr_close(dev);
    if (failure != ZR_OK) state.SkipWithError("the tag stream failed");
    report(state, check_delivery(sim.record(cut), delivered), elapsed, tags,
           totals.host_bytes_delivered[1] - bytes_before, stats.dropped, lost, model_s / elapsed);
    state.counters["reader_cpu"] = reader_cpu / elapsed;
    state.counters["replayed"] = static_cast<double>(totals.stretches_replayed);
    // Which side was short where bytes were lost: the host's reads (its
    // receive queue had no room left) or the stand-in link (the model made
    // more stream in one step than the instrument's queue holds before the
    // link moved it on, while the host's queue had room).
    state.counters["lost_host_behind"] = static_cast<double>(lost_host_behind);
    state.counters["lost_link_short"] = static_cast<double>(lost - std::min(lost, lost_host_behind));
    // A model slower than real time made less stream than the row asks:
    // the stand-in instrument, not the host, set the pace.
    std::string short_side;
    if (lost != 0) short_side = lost_host_behind * 2 >= lost ? "host reads" : "stand-in link";
    if (model_s / elapsed < kMinModelRealtime)
      short_side += std::string(short_side.empty() ? "" : ", ") + "stand-in model below real time";
    if (!short_side.empty()) state.SetLabel("short: " + short_side);
  }
}

void BM_CaptureToFile(benchmark::State& state) {
  const size_t load = static_cast<size_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const bool stall = state.range(2) != 0;
  const size_t slot = load == kCaptureLoads[0] ? 0 : load == kCaptureLoads[1] ? 1 : 2;
  if (slot == 2) {
    state.SkipWithError("captures run on loads 2 and 4 only");
    return;
  }
  for (auto _ : state) {
    const size_t module = seconds >= 60 ? kMinuteCaptureModule : kLoadCount + (stall ? 2 : 0) + slot;
    Simulated sim(config_for(load), modules().socket(module));
    zr_device* dev = nullptr;
    if (zr_open(&dev, modules().port(module).c_str(), 0) != ZR_OK) {
      state.SkipWithError("cannot open the simulated module");
      return;
    }
    const std::string path = modules().dir + (stall ? "/capture.fifo" : "/capture.qntime");
    std::filesystem::remove(path);
    if (stall) {
      ::mkfifo(path.c_str(), 0600);  // opening its ends waits for the other
    } else {
      std::ofstream created(path);  // exists for the follower; the capture truncates it
    }
    zr_stream_capture_options o;
    zr_default_stream_capture_options(&o);
    o.duration_s = seconds;
    zr_stream_capture_result r{};
    const uint64_t bytes_before = sim.instrument->stats().host_bytes_delivered[1];
    const int64_t model_before = sim.model_ps.load();
    // The instrument's loss counts from the first payload in the file (what
    // it lost before the FIFO was open for the stream is not the host's) to
    // the last payload the follower saw before the capture's duration ran
    // out (after the stop the FIFO closes and the queue's tail is lost).
    std::atomic<uint64_t> lost_first{0}, lost_last{0};
    std::atomic<bool> have_first{false};
    // The stream bytes the host had read by the last payload before then:
    // every tag in them is in the file.
    std::atomic<uint64_t> read_through{0};
    auto next_stall = std::make_shared<Clock::time_point>(Clock::now() + std::chrono::seconds(2));
    auto pause = [stall, next_stall] {
      if (stall && Clock::now() >= *next_stall) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *next_stall = Clock::now() + std::chrono::seconds(2);
      }
    };
    const auto start = Clock::now();
    const auto sampling_end = start + std::chrono::duration<double>(seconds - 0.2);
    auto on_payload = [&] {
      if (Clock::now() >= sampling_end) return;
      const auto now = sim.instrument->stats();
      const uint64_t lost_now = now.stream_bytes_lost;
      if (!have_first.exchange(true)) lost_first = lost_now;
      lost_last = lost_now;
      // The newest bytes are the unread ones: those still in the
      // instrument and those in the host's receive queue.
      read_through = now.stream_bytes - now.stream_bytes_waiting[1] -
                     (now.host_bytes_delivered[1] - now.host_bytes_read[1]);
    };
    auto follower = std::make_unique<FileFollower>(path, pause, on_payload);
    const zr_status st = zr_capture_stream_to_file(dev, path.c_str(), &o, &r);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    follower->finish();
    sim.stop();
    const auto totals = sim.instrument->stats();
    if (st != ZR_OK) state.SkipWithError(zr_last_error(dev));
    zr_close(dev);
    if (!follower->ok) state.SkipWithError("the capture file could not be followed");
    // The capture to file queues the stream's bytes and waits for room (it
    // drops nothing itself): its loss is the instrument's, in lost_bytes,
    // and shows as missing tags.
    // A tag's encoding takes a few bytes: the cut leaves the last ones out.
    const uint64_t through = read_through.load();
    const int64_t cut = through > 64 ? cut_before_byte(sim.truth(), through - 64) : INT64_MIN;
    report(state, check_delivery(sim.record(cut), follower->tally), r.capture_s > 0 ? r.capture_s : elapsed,
           follower->tally.tags(), r.payload_bytes, 0, lost_last.load() - lost_first.load(),
           static_cast<double>(sim.model_ps.load() - model_before) / 0.9999e12 / elapsed);
    state.counters["file_payload_ok"] = follower->payload == r.payload_bytes ? 1 : 0;
    if (follower->payload != r.payload_bytes) state.counters["held"] = 0;
    state.counters["payload_MB"] = static_cast<double>(r.payload_bytes) / 1e6;
    // Stream bytes the host fetched that are not in the file: the start's
    // residue and what the stop drained after the last read.
    state.counters["unsaved_KB"] =
        (static_cast<double>(totals.host_bytes_delivered[1] - bytes_before) - static_cast<double>(r.payload_bytes)) /
        1e3;
    std::filesystem::remove(path);
  }
}

void TagStreamArgs(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < kLoadCount; ++i)
    if (!kLoads[i].headroom) b->Args({static_cast<int64_t>(i), 30});
  b->Args({4, 60});  // the full link (39.6 of 40 MB/s, the rest is sync groups) for a minute
  for (size_t i = 0; i < kLoadCount; ++i)
    if (kLoads[i].headroom) b->Args({static_cast<int64_t>(i), 10});  // headroom, 10 s each
  b->ArgNames({"load", "seconds"});
}

void CaptureArgs(benchmark::internal::Benchmark* b) {
  b->Args({2, 30, 0});  // poisson 3.5 MHz: about 38 MB/s
  b->Args({4, 30, 0});  // periodic 4.15 MHz: about 39.6 MB/s
  b->Args({4, 60, 0});  // the same for a minute
  b->Args({2, 30, 1});  // the same into a stalling pipe
  b->ArgNames({"load", "seconds", "stall"});
}

BENCHMARK(BM_TagStream)->Apply(TagStreamArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CaptureToFile)->Apply(CaptureArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  modules();
  for (size_t i = 0; i < kLoadCount; ++i) std::printf("load %zu: %s on each of four inputs\n", i, kLoads[i].name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
