// Reading stream capture files and tag files back. Files of 1 GiB payload
// (QARN_BENCH_FILE_MIB overrides the size) are written once into a private
// temporary folder, read through once, and then read from the page cache,
// so the figures show the reader's cost around the decoder;
// stream_file_read_tags is the exported reader end to end. The in-memory
// decoder runs on the same bytes are the bound to compare with. Reports
// payload bytes/s and tags/s.
#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_file.hpp>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace qarn::timing;

namespace {

namespace fs = std::filesystem;

enum Kind { kRaw64 = 0, kDelta32 = 1, kPacked = 2, kKinds = 3 };

const char* const kKindNames[kKinds] = {"raw64", "delta32", "packed_delta"};

StreamFileHeader header_of(Kind kind) {
  StreamFileHeader h;  // packed delta: width 16, quantum 8
  h.format = kind == kRaw64 ? Format::raw64 : kind == kDelta32 ? Format::delta32 : Format::packed_delta;
  h.raw64_tag_format = "ps";
  return h;
}

uint64_t target_bytes() {
  const char* mib = std::getenv("QARN_BENCH_FILE_MIB");
  const uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 0;
  return (n ? n : 1024) << 20;
}

// Events on four inputs, mean gap 25 ns over all inputs (about 40 M tags/s),
// generated a block at a time so a 1 GiB file never sits in memory.
class EventSource {
 public:
  std::vector<qarn::sim::Event> next_block(size_t count) {
    std::vector<qarn::sim::Event> out(count);
    for (auto& e : out) {
      t_ += 1 + static_cast<int64_t>(rng_() % 50000);
      e = {static_cast<uint8_t>(rng_() % 4), t_};
    }
    return out;
  }

 private:
  std::mt19937_64 rng_{7};
  int64_t t_ = 0;
};

class BenchFiles {
 public:
  BenchFiles() {
    std::string pattern = (fs::temp_directory_path() / "qarn_bench_files_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~BenchFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Written on first use and then read through once, so every measured
  // pass reads from the page cache.
  const std::string& stream_file(Kind kind) {
    if (stream_paths_[kind].empty()) {
      write_stream_file(kind);
      StreamFileReader r;
      r.open(stream_paths_[kind]);
      std::vector<uint8_t> scratch(size_t{4} << 20);
      while (r.read_payload(scratch.data(), scratch.size()) > 0) {
      }
    }
    return stream_paths_[kind];
  }

  const std::string& tag_file() {
    if (tag_path_.empty()) write_tag_file();
    return tag_path_;
  }

  // The first 64 MiB of a stream file's payload, for the in-memory bound.
  const std::vector<uint8_t>& payload_head(Kind kind) {
    auto& head = heads_[kind];
    if (head.empty()) {
      StreamFileReader r;
      r.open(stream_file(kind));
      head.resize(std::min<uint64_t>(64u << 20, target_bytes()));
      head.resize(r.read_payload(head.data(), head.size()));
    }
    return head;
  }

  int64_t last_tag_time() const { return last_tag_time_; }

 private:
  void write_stream_file(Kind kind) {
    const std::string path = (dir_ / (std::string(kKindNames[kind]) + ".qntime")).string();
    StreamFileWriter w;
    w.open(path, header_of(kind));
    EventSource source;
    qarn::sim::PackedEncoder packed;
    const uint64_t target = target_bytes();
    std::vector<uint8_t> bytes;
    while (w.payload_bytes < target) {
      const auto events = source.next_block(1 << 20);
      bytes.clear();
      if (kind == kRaw64) {
        bytes = qarn::sim::encode_raw64_ps(events);
      } else if (kind == kDelta32) {
        bytes = qarn::sim::encode_delta32(events);
      } else {
        packed.events(events);
        packed.drain(bytes);
      }
      bytes.resize(std::min<uint64_t>(bytes.size(), target - w.payload_bytes));
      w.write(bytes.data(), bytes.size());
    }
    w.close();
    stream_paths_[kind] = path;
  }

  void write_tag_file() {
    const std::string path = (dir_ / "tags.bin").string();
    zr_tag_file_writer* w = nullptr;
    if (zr_tag_file_writer_open(&w, path.c_str()) != ZR_OK) std::abort();
    zr_tag_file_writer_set_max_file_size(w, 0);
    EventSource source;
    const uint64_t tags = target_bytes() / 8;
    std::vector<zr_tag> block;
    for (uint64_t done = 0; done < tags;) {
      const auto events = source.next_block(static_cast<size_t>(std::min<uint64_t>(1 << 20, tags - done)));
      block.resize(events.size());
      for (size_t i = 0; i < events.size(); ++i) {
        block[i].channel = events[i].channel;
        block[i].time_ps = events[i].time_ps;
      }
      if (zr_tag_file_writer_write(w, block.data(), block.size(), nullptr) != ZR_OK) std::abort();
      done += block.size();
      last_tag_time_ = events.back().time_ps;
    }
    if (zr_tag_file_writer_close(w) != ZR_OK) std::abort();
    zr_tag_file_writer_free(w);
    tag_path_ = path;
  }

  fs::path dir_;
  std::string stream_paths_[kKinds];
  std::vector<uint8_t> heads_[kKinds];
  std::string tag_path_;
  int64_t last_tag_time_ = 0;
};

BenchFiles& files() {
  static BenchFiles f;
  return f;
}

void report(benchmark::State& state, uint64_t bytes, uint64_t tags) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
}

// The exported tag read over a whole stream file, 65536 tags a call.
void stream_file_read_tags(benchmark::State& state, Kind kind) {
  const std::string& path = files().stream_file(kind);
  std::vector<zr_tag> tags(65536);
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    zr_stream_file_reader* r = nullptr;
    if (zr_stream_file_reader_open(&r, path.c_str()) != ZR_OK) std::abort();
    uint64_t n = 0;
    do {
      if (zr_stream_file_reader_read_tags(r, tags.data(), tags.size(), &n, 0) != ZR_OK) std::abort();
      count += n;
      benchmark::DoNotOptimize(tags.data());
    } while (n > 0);
    zr_stream_file_reader_free(r);
    bytes += target_bytes();
  }
  report(state, bytes, count);
}

// The exported summary: the reader and decoder with no per-tag copy out.
void stream_file_summary(benchmark::State& state, Kind kind) {
  const std::string& path = files().stream_file(kind);
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    zr_stream_file_reader* r = nullptr;
    if (zr_stream_file_reader_open(&r, path.c_str()) != ZR_OK) std::abort();
    zr_stream_file_tag_summary s;
    if (zr_stream_file_reader_summarize_tags(r, &s, 0) != ZR_OK) std::abort();
    count += s.total;
    zr_stream_file_reader_free(r);
    bytes += target_bytes();
  }
  report(state, bytes, count);
}

// The decoder alone on bytes in memory, fed in 1 MiB pieces: the bound.
void decoder_in_memory(benchmark::State& state, Kind kind) {
  const auto& bytes = files().payload_head(kind);
  uint64_t fed = 0, count = 0;
  for (auto _ : state) {
    StreamDecoder d(header_of(kind));
    for (size_t pos = 0; pos < bytes.size(); pos += 1 << 20) {
      const size_t n = std::min<size_t>(1 << 20, bytes.size() - pos);
      const auto out = d.feed(bytes.data() + pos, n);
      count += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    fed += bytes.size();
  }
  report(state, fed, count);
}

void tag_file_read(benchmark::State& state) {
  const std::string& path = files().tag_file();
  std::vector<zr_tag> tags(65536);
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    zr_tag_file_reader* r = nullptr;
    if (zr_tag_file_reader_open(&r, path.c_str()) != ZR_OK) std::abort();
    uint64_t n = 0;
    do {
      if (zr_tag_file_reader_read(r, tags.data(), tags.size(), &n) != ZR_OK) std::abort();
      count += n;
      benchmark::DoNotOptimize(tags.data());
    } while (n > 0);
    zr_tag_file_reader_free(r);
    bytes += target_bytes() / 8 * 8;
  }
  report(state, bytes, count);
}

// A time seek scans in file order; seeking to the last tag scans the file.
void tag_file_seek_time_to_end(benchmark::State& state) {
  const std::string& path = files().tag_file();
  zr_tag_file_reader* r = nullptr;
  if (zr_tag_file_reader_open(&r, path.c_str()) != ZR_OK) std::abort();
  uint64_t bytes = 0, count = 0;
  for (auto _ : state) {
    if (zr_tag_file_reader_seek_time(r, files().last_tag_time()) != ZR_OK) std::abort();
    zr_tag tag;
    uint64_t n = 0;
    if (zr_tag_file_reader_read(r, &tag, 1, &n) != ZR_OK || n != 1) std::abort();
    bytes += target_bytes() / 8 * 8;
    count += target_bytes() / 8;
  }
  zr_tag_file_reader_free(r);
  report(state, bytes, count);
}

}  // namespace

BENCHMARK_CAPTURE(stream_file_read_tags, packed_delta, kPacked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_file_read_tags, raw64_ps, kRaw64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_file_read_tags, delta32, kDelta32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_file_summary, packed_delta, kPacked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_file_summary, raw64_ps, kRaw64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_file_summary, delta32, kDelta32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decoder_in_memory, packed_delta, kPacked)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoder_in_memory, raw64_ps, kRaw64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoder_in_memory, delta32, kDelta32)->Unit(benchmark::kMillisecond);
BENCHMARK(tag_file_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tag_file_seek_time_to_end)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
