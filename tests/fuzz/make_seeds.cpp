// Writes the seed corpus of the file reader fuzz targets: small valid files
// of every stream format, both magics, an empty header, and the parts of a
// tag file. Usage: make_seeds <folder>.
#include <qarn/qarn_timing.h>
#include <qarn_sim/encoders.hpp>
#include <qarn_sim/packed_encoder.hpp>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<qarn::sim::Event> events(size_t count, int64_t max_gap, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<qarn::sim::Event> out;
  int64_t t = 0;
  for (size_t i = 0; i < count; ++i) {
    t += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(max_gap));
    out.push_back({static_cast<uint8_t>(rng() % 4), t});
  }
  return out;
}

void check(zr_status status, const char* what) {
  if (status != ZR_OK) {
    std::fprintf(stderr, "make_seeds: %s failed with %d\n", what, status);
    std::exit(1);
  }
}

void stream_file(const std::string& path, zr_stream_file_options options, const std::vector<uint8_t>& payload) {
  zr_stream_file_writer* w = nullptr;
  check(zr_stream_file_writer_open(&w, path.c_str(), &options), "open");
  check(zr_stream_file_writer_write(w, payload.data(), payload.size(), nullptr), "write");
  check(zr_stream_file_writer_close(w), "close");
  zr_stream_file_writer_free(w);
}

void raw_file(const std::string& path, const char* magic, const std::string& json, const std::vector<uint8_t>& payload) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  const uint32_t n = static_cast<uint32_t>(json.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(magic, 1, 8, f);
  std::fwrite(len, 1, 4, f);
  std::fwrite(json.data(), 1, json.size(), f);
  std::fwrite(payload.data(), 1, payload.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto few = events(60, 2'000'000'000'000, 1);  // crosses the 3333 x 2^32 ps period
  const auto dense = events(200, 50'000, 2);

  stream_file(dir + "/raw64_ps.qntime", {ZR_FORMAT_RAW64, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, "ps"},
              qarn::sim::encode_raw64_ps(few));
  std::vector<uint8_t> cf;
  for (const auto& e : dense) {
    qarn::sim::put_be64(cf, qarn::sim::raw64_cf_word(e.channel, static_cast<uint32_t>(e.time_ps / 3333),
                                                     static_cast<uint32_t>(e.time_ps % 200)));
  }
  stream_file(dir + "/raw64_cf.qntime", {ZR_FORMAT_RAW64, ZR_MODE_INTERNAL, 0, 3, 1, 16, 8, nullptr}, cf);
  stream_file(dir + "/delta32.qntime", {ZR_FORMAT_DELTA32, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, nullptr},
              qarn::sim::encode_delta32(few, 16));
  stream_file(dir + "/packed.qntime", {ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, 1, 15, 0, 16, 8, nullptr},
              qarn::sim::encode_packed_delta(dense));
  qarn::sim::PackedConfig narrow;
  narrow.delta_bits = 8;
  narrow.sync_every = 16;
  stream_file(dir + "/packed_w8.qntime", {ZR_FORMAT_PACKED_DELTA, ZR_MODE_EXTERNAL, 1, 15, 0, 8, 8, nullptr},
              qarn::sim::encode_packed_delta(dense, narrow));

  raw_file(dir + "/legacy_magic.qntime", "ZRSTRM1\n", "{\"stream_format\":\"raw64\",\"raw64_tag_format\":\"ps\"}",
           qarn::sim::encode_raw64_ps(dense));
  raw_file(dir + "/empty_header.qntime", "QNTIME1\n", "", {});

  zr_tag_file_writer* w = nullptr;
  check(zr_tag_file_writer_open(&w, (dir + "/tags.bin").c_str()), "tag open");
  check(zr_tag_file_writer_set_max_file_size(w, 1024), "tag limit");
  std::vector<zr_tag> tags;
  for (const auto& e : few) tags.push_back(zr_tag{e.channel, e.time_ps});
  for (const auto& e : dense) tags.push_back(zr_tag{e.channel, e.time_ps});
  check(zr_tag_file_writer_write(w, tags.data(), tags.size(), nullptr), "tag write");
  check(zr_tag_file_writer_close(w), "tag close");
  zr_tag_file_writer_free(w);
  return 0;
}
