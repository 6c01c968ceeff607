// Tag files through the exported functions: records, parts, limits, refusals,
// reads by position and by time, and round trips over several parts.
#include "file_fixture.hpp"

#include <qarn/qarn_timing.h>
#include <qarn_sim/encoders.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace files_test;

namespace {

// Value-initialising z zeroes any member not assigned below, so no indeterminate bytes reach the
// exported functions.
std::vector<zr_tag> zr_tags(const std::vector<Tag>& tags) {
  std::vector<zr_tag> out;
  for (const Tag& t : tags) {
    zr_tag z{};
    z.channel = t.channel;
    z.time_ps = t.time_ps;
    out.push_back(z);
  }
  return out;
}

// The way back from zr_tags, so results can be compared as Tag vectors. n must be the count the
// read reported, not the capacity.
std::vector<Tag> from_zr(const zr_tag* tags, uint64_t n) {
  std::vector<Tag> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back({tags[i].channel, tags[i].time_ps});
  return out;
}

// The fixture measures the header once and lets tests express size limits as header_bytes_ plus 8
// bytes per tag. Its helpers go through the exported functions alone, and handles they return must
// be freed by the test.
class TagFiles : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class has to be set up first, because the probe file below is placed under its
    // directory.
    TempDirTest::SetUp();
    // Bytes of one part's magic, length word and header: every part of a
    // writer has the same header length.
    zr_tag_file_writer* w = nullptr;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unmeasured header size.
    ASSERT_EQ(zr_tag_file_writer_open(&w, path("probe.bin").c_str()), ZR_OK);
    ASSERT_EQ(zr_tag_file_writer_close(w), ZR_OK);
    zr_tag_file_writer_free(w);
    // The probe holds no tags, so its size is the header alone. It holds for writers opened
    // without metadata; other metadata can change the header's length.
    header_bytes_ = fs::file_size(path("probe.bin"));
  }

  // The limit is set before anything is written, so it governs the first part as well. A limit of
  // 0 means no limit. The caller closes and frees the writer.
  zr_tag_file_writer* open_writer(const std::string& p, uint64_t limit) {
    zr_tag_file_writer* w = nullptr;
    EXPECT_EQ(zr_tag_file_writer_open(&w, p.c_str()), ZR_OK);
    EXPECT_EQ(zr_tag_file_writer_set_max_file_size(w, limit), ZR_OK);
    return w;
  }

  // Expects the whole batch to be accepted, even when it is spread over several parts. Tests of
  // failing writes call the exported function directly.
  void write(zr_tag_file_writer* w, const std::vector<Tag>& tags) {
    const auto z = zr_tags(tags);
    uint64_t n = 0;
    EXPECT_EQ(zr_tag_file_writer_write(w, z.data(), z.size(), &n), ZR_OK) << zr_tag_file_writer_last_error(w);
    EXPECT_EQ(n, tags.size());
  }

  // A single-part tag file holding `tags`.
  std::string tag_file(const std::vector<Tag>& tags, const char* name = "t.bin") {
    zr_tag_file_writer* w = open_writer(path(name), 0);
    write(w, tags);
    // The close comes before the free so that a failed flush is caught here and the complete file
    // is on disk before anyone opens it.
    EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
    zr_tag_file_writer_free(w);
    return path(name);
  }

  // Reads one batch from the current position. The capacity must be at least 1, since the reader
  // refuses 0, and fewer tags than that come back near the end.
  static std::vector<Tag> read(zr_tag_file_reader* r, uint64_t capacity) {
    std::vector<zr_tag> buf(capacity);
    uint64_t n = 99;
    EXPECT_EQ(zr_tag_file_reader_read(r, buf.data(), capacity, &n), ZR_OK);
    return from_zr(buf.data(), n);
  }

  // Collects from the current position onwards without rewinding, so tests can use it to show
  // where a seek left the reader. An empty batch marks the end.
  static std::vector<Tag> read_rest(zr_tag_file_reader* r) {
    std::vector<Tag> out;
    for (;;) {
      const auto batch = read(r, 1000);
      if (batch.empty()) return out;
      out.insert(out.end(), batch.begin(), batch.end());
    }
  }

  static std::vector<Tag> read_file_tags(const std::string& p) {
    zr_tag_file_reader* r = nullptr;
    EXPECT_EQ(zr_tag_file_reader_open(&r, p.c_str()), ZR_OK) << p;
    // The EXPECT above does not stop the helper, so a failed open has to be caught before the
    // handle is used.
    if (!r) return {};
    auto out = read_rest(r);
    zr_tag_file_reader_free(r);
    return out;
  }

  // Inputs cycle through 0 to 3 while times rise evenly: sequence(3) gives {0, 0}, {1, 1000} and
  // {2, 2000}. With the defaults, a tag's index is its time divided by 1000, which the seek tests
  // use.
  static std::vector<Tag> sequence(size_t n, int64_t first = 0, int64_t step = 1000) {
    std::vector<Tag> out;
    for (size_t i = 0; i < n; ++i) out.push_back({static_cast<uint32_t>(i % 4), first + static_cast<int64_t>(i) * step});
    return out;
  }

  uint64_t header_bytes_ = 0;
};

}  // namespace

// Compares the bytes on disk with hand-written words, so a change in the record layout shows up
// even if writer and reader change together.
TEST_F(TagFiles, RecordsAreRaw64PsWordsModuloThePeriod) {
  const struct {
    Tag tag;
    // The input number starts at bit 61, so input 1 adds 0x2000000000000000 and input 3 adds
    // 0x6000000000000000. The time is reduced to a non-negative remainder: -1 becomes the period
    // less 1, and 3 * P + 7 becomes 7.
    uint64_t word;
  } cases[] = {
      {{0, 0}, 0x0000000000000000ull},
      {{3, 5}, 0x6000000000000005ull},
      {{1, -1}, 0x2000000000000000ull | (qarn::sim::kPeriodPs - 1)},
      {{2, P}, 0x4000000000000000ull},
      {{2, P + 1}, 0x4000000000000001ull},
      {{0, -P}, 0x0000000000000000ull},
      {{1, 3 * P + 7}, 0x2000000000000007ull},
  };
  std::vector<Tag> tags;
  for (const auto& c : cases) tags.push_back(c.tag);
  const auto bytes = read_file(tag_file(tags));
  ASSERT_EQ(bytes.size(), header_bytes_ + 8 * tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    uint64_t word = 0;
    // Builds the word with the first byte as the most significant, because records are stored
    // big-endian whatever the host's byte order.
    for (size_t k = 0; k < 8; ++k) word = word << 8 | bytes[header_bytes_ + 8 * i + k];
    EXPECT_EQ(word, cases[i].word) << i;
  }
}

TEST_F(TagFiles, PartsFollowTheSizeLimit) {
  const std::string base = path("tags.bin");
  zr_tag_file_writer* w = open_writer(base, header_bytes_ + 80);  // ten tags a part
  const auto tags = sequence(25);
  write(w, {tags.begin(), tags.begin() + 10});
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 0u);  // a full part stays current
  EXPECT_EQ(std::string(zr_tag_file_writer_current_path(w)), base);
  // These 15 tags fill the second part with ten and leave five for the third, so a single write
  // moves through two part changes and ends at index 2.
  write(w, {tags.begin() + 10, tags.end()});
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 2u);
  // The tag count runs over all parts together, not just the current one.
  EXPECT_EQ(zr_tag_file_writer_tag_count(w), 25u);
  EXPECT_EQ(std::string(zr_tag_file_writer_current_path(w)), path("tags_0002.bin"));
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  // A repeated close succeeds, and the index and count still describe the finished recording
  // afterwards.
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 2u);
  EXPECT_EQ(zr_tag_file_writer_tag_count(w), 25u);
  zr_tag_file_writer_free(w);

  EXPECT_EQ(read_file_tags(base), std::vector<Tag>(tags.begin(), tags.begin() + 10));
  EXPECT_EQ(read_file_tags(path("tags_0001.bin")), std::vector<Tag>(tags.begin() + 10, tags.begin() + 20));
  EXPECT_EQ(read_file_tags(path("tags_0002.bin")), std::vector<Tag>(tags.begin() + 20, tags.end()));
  // A new part is opened when a tag needs it, so no empty part trails behind.
  EXPECT_FALSE(fs::exists(path("tags_0003.bin")));
}

TEST_F(TagFiles, PartNames) {
  // The directories are made here because the writer does not create them: opening a path in a
  // missing directory is an I/O error.
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "run.d");
  const struct {
    const char* base;
    // The number goes before the last dot of the file name. Dots in directory names do not count,
    // so "run.d/tags" becomes "run.d/tags_0001". A leading dot does count, so ".tags" becomes
    // "_0001.tags".
    const char* part1;
  } cases[] = {
      {"tags.bin", "tags_0001.bin"},
      {"out/tags", "out/tags_0001"},
      {"run.d/tags", "run.d/tags_0001"},
      {"out/.tags", "out/_0001.tags"},
      {"a.b.c", "a.b_0001.c"},
  };
  for (const auto& c : cases) {
    // A limit of 8 is smaller than the header plus one record. Each part still takes one tag,
    // otherwise the writer could never make progress.
    zr_tag_file_writer* w = open_writer(path(c.base), 8);  // one tag a part
    write(w, sequence(2));
    EXPECT_EQ(std::string(zr_tag_file_writer_current_path(w)), path(c.part1)) << c.base;
    EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
    zr_tag_file_writer_free(w);
    EXPECT_EQ(fs::file_size(path(c.part1)), header_bytes_ + 8) << c.base;
  }
}

TEST_F(TagFiles, LimitValues) {
  zr_tag_file_writer* w = open_writer(path("l.bin"), 8);
  // One tag fits in each part, so three tags fill parts 0, 1 and 2 and the index ends at 2.
  write(w, sequence(3));
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 2u);
  // A record takes 8 bytes, so 1 and 7 are too small. Both are refused without disturbing the
  // limit already in force.
  for (uint64_t bad : {1, 7}) {
    EXPECT_EQ(zr_tag_file_writer_set_max_file_size(w, bad), ZR_INVALID_ARGUMENT);
    EXPECT_STREQ(zr_tag_file_writer_last_error(w), "max file size must be zero or at least one tag");
  }
  write(w, sequence(1));  // the limit of 8 still holds
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 3u);
  // A successful write clears the text of the earlier refusal, so the text belongs to the latest
  // outcome.
  EXPECT_STREQ(zr_tag_file_writer_last_error(w), "");
  // Lifting the limit takes effect in the middle of part 3. The next 50 tags join the one already
  // there, which gives the 51 checked at the end.
  EXPECT_EQ(zr_tag_file_writer_set_max_file_size(w, 0), ZR_OK);
  write(w, sequence(50));
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 3u);
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  zr_tag_file_writer_free(w);
  EXPECT_EQ(read_file_tags(path("l_0003.bin")).size(), 51u);
}

TEST_F(TagFiles, RefusalsAndNullArguments) {
  zr_tag_file_writer* w = open_writer(path("r.bin"), 0);
  auto bad = zr_tags(sequence(5));
  // One bad input number at index 3 refuses the whole batch. The three good tags before it are not
  // written either, so the count stays 0.
  bad[3].channel = 4;
  uint64_t n = 9;
  EXPECT_EQ(zr_tag_file_writer_write(w, bad.data(), bad.size(), &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(zr_tag_file_writer_last_error(w), "tag input is out of range");
  EXPECT_EQ(zr_tag_file_writer_tag_count(w), 0u);
  EXPECT_EQ(zr_tag_file_writer_write(w, nullptr, 0, &n), ZR_OK);
  EXPECT_STREQ(zr_tag_file_writer_last_error(w), "");

  EXPECT_EQ(zr_tag_file_writer_write(nullptr, bad.data(), 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_write(w, nullptr, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_set_max_file_size(nullptr, 100), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_close(nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_file_index(nullptr), 0u);
  EXPECT_EQ(zr_tag_file_writer_tag_count(nullptr), 0u);
  EXPECT_STREQ(zr_tag_file_writer_current_path(nullptr), "");
  EXPECT_STREQ(zr_tag_file_writer_last_error(nullptr), "");
  zr_tag_file_writer_free(nullptr);

  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  const auto good = zr_tags(sequence(1));
  // Writing to a closed writer is a state error, not an argument error, and its text stays
  // available until the handle is freed.
  EXPECT_EQ(zr_tag_file_writer_write(w, good.data(), 1, &n), ZR_INVALID_STATE);
  EXPECT_STREQ(zr_tag_file_writer_last_error(w), "tag file writer is closed");
  zr_tag_file_writer_free(w);
  // The file is still just a header, which shows that none of the refused writes left a record
  // behind.
  EXPECT_EQ(fs::file_size(path("r.bin")), header_bytes_);

  // A junk value that is never dereferenced. The null check after the failed open shows that the
  // call cleared it.
  zr_tag_file_writer* w2 = reinterpret_cast<zr_tag_file_writer*>(this);
  EXPECT_EQ(zr_tag_file_writer_open(nullptr, "x"), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_open_ex(&w2, nullptr, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_writer_open(&w2, path("no/dir/x.bin").c_str()), ZR_IO_ERROR);
  EXPECT_EQ(w2, nullptr);

  zr_tag_file_reader* r = nullptr;
  const std::string p = tag_file(sequence(3));
  ASSERT_EQ(zr_tag_file_reader_open(&r, p.c_str()), ZR_OK);
  zr_tag tag{};
  zr_tag_file_info info{};
  EXPECT_EQ(zr_tag_file_reader_open(nullptr, p.c_str()), ZR_INVALID_ARGUMENT);
  zr_tag_file_reader* r2 = reinterpret_cast<zr_tag_file_reader*>(this);
  EXPECT_EQ(zr_tag_file_reader_open(&r2, path("missing.bin").c_str()), ZR_IO_ERROR);
  EXPECT_EQ(r2, nullptr);
  EXPECT_EQ(zr_tag_file_reader_info(nullptr, &info), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_info(r, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read(nullptr, &tag, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read(r, nullptr, 1, &n), ZR_INVALID_ARGUMENT);
  // The tag file reader refuses a capacity of 0, whereas the stream file reader accepts it as an
  // empty read.
  EXPECT_EQ(zr_tag_file_reader_read(r, &tag, 0, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read(r, &tag, 1, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_seek_tag(nullptr, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_seek_time(nullptr, 0), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_rewind(nullptr), ZR_INVALID_ARGUMENT);
  // A range whose end lies before its start is refused. One with equal ends is valid and empty, as
  // the seek and time range tests show.
  EXPECT_EQ(zr_tag_file_reader_read_tag_range(r, 2, 1, &tag, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read_tag_range(r, 0, 1, &tag, 0, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read_tag_range(nullptr, 0, 1, &tag, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read_time_range(r, 5, 4, &tag, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read_time_range(r, 0, 4, nullptr, 1, &n), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_tag_file_reader_read_time_range(r, 0, 4, &tag, 1, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_STREQ(zr_tag_file_reader_last_error(nullptr), "");
  zr_tag_file_reader_free(nullptr);
  EXPECT_EQ(read_rest(r), sequence(3));  // the refused calls did not move the reader
  zr_tag_file_reader_free(r);
}

TEST_F(TagFiles, MetadataInEveryPartHeader) {
  // 200 characters are more than the info struct returns for the port, so this checks that a long
  // value is cut and still terminated.
  const std::string port(200, 'p');
  zr_tag_file_metadata m{};
  m.application = "recorder";
  m.device_serial = "SER-0042";
  m.device_port = port.c_str();
  zr_tag_file_writer* w = nullptr;
  ASSERT_EQ(zr_tag_file_writer_open_ex(&w, path("m.bin").c_str(), &m), ZR_OK);
  // With a limit of 8 the two tags below land in two parts, which gives a second header to compare
  // with the first.
  ASSERT_EQ(zr_tag_file_writer_set_max_file_size(w, 8), ZR_OK);
  write(w, sequence(2));
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  zr_tag_file_writer_free(w);

  for (const char* name : {"m.bin", "m_0001.bin"}) {
    zr_tag_file_reader* r = nullptr;
    ASSERT_EQ(zr_tag_file_reader_open(&r, path(name).c_str()), ZR_OK);
    zr_tag_file_info info;
    // The nonzero fill makes a field that was never written, or a string without a terminator,
    // show up in the comparisons.
    std::memset(&info, 0x7F, sizeof info);
    ASSERT_EQ(zr_tag_file_reader_info(r, &info), ZR_OK);
    EXPECT_STREQ(info.application, "recorder");
    EXPECT_STREQ(info.device_product, "");
    EXPECT_STREQ(info.device_serial, "SER-0042");
    // The port comes back as its first 127 characters, and the conversion to std::string relies on
    // the terminator after them.
    EXPECT_EQ(std::string(info.device_port), port.substr(0, 127));
    EXPECT_EQ(std::strlen(info.created_utc), 27u);
    zr_tag_file_reader_free(r);
  }
  // The probe file from SetUp was opened without metadata, so it shows the application name used
  // by default.
  zr_tag_file_reader* r = nullptr;
  ASSERT_EQ(zr_tag_file_reader_open(&r, path("probe.bin").c_str()), ZR_OK);
  zr_tag_file_info info{};
  ASSERT_EQ(zr_tag_file_reader_info(r, &info), ZR_OK);
  EXPECT_STREQ(info.application, "qarn_timing");
  zr_tag_file_reader_free(r);
}

TEST_F(TagFiles, RoundTripOverSeveralParts) {
  // Times over several periods, each input's gaps well below half a period.
  // Every part is read on its own, so its times come back shifted into the
  // period of its first tag.
  std::mt19937_64 rng(17);
  const auto events = random_events(rng, 60000, P / 200);
  std::vector<Tag> tags;
  for (const auto& e : events) tags.push_back({e.channel, e.time_ps});
  // Guards the test's own input: with times inside a single period, the wrapping this test is
  // about would never happen.
  ASSERT_GT(tags.back().time_ps, 3 * P);

  const std::string base = path("rt.bin");
  zr_tag_file_writer* w = open_writer(base, header_bytes_ + 8 * 7000);
  size_t pos = 0;
  while (pos < tags.size()) {
    // Batches vary from 1 to 9000 tags, cut to what is left. As a part holds 7000, one batch can
    // touch three parts: starting at tag 6000, 9000 tags end in the part that begins at 14,000.
    const size_t n = std::min<size_t>(1 + rng() % 9000, tags.size() - pos);
    write(w, {tags.begin() + static_cast<long>(pos), tags.begin() + static_cast<long>(pos + n)});
    pos += n;
  }
  const uint64_t parts = zr_tag_file_writer_file_index(w) + 1;
  // Division rounded up: 60,000 tags give 66,999 / 7000, which is 9 parts, the last one not full.
  EXPECT_EQ(parts, (tags.size() + 6999) / 7000);
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  zr_tag_file_writer_free(w);

  for (uint64_t k = 0; k < parts; ++k) {
    char name[32];
    // Part 0 keeps the base name and later parts get a four-digit number, so the first name needs
    // a format of its own.
    std::snprintf(name, sizeof name, k == 0 ? "rt.bin" : "rt_%04llu.bin", static_cast<unsigned long long>(k));
    std::vector<Tag> want(tags.begin() + static_cast<long>(k * 7000),
                          tags.begin() + static_cast<long>(std::min<size_t>((k + 1) * 7000, tags.size())));
    // Integer division drops the part of the time within the period. If a part's first tag is at 2
    // * P + 5, the shift is 2 * P and its expected times start at 5.
    const int64_t shift = want.front().time_ps / P * P;
    for (Tag& t : want) t.time_ps -= shift;
    EXPECT_EQ(read_file_tags(path(name)), want) << name;
  }
}

TEST_F(TagFiles, LateInputJoinsThePeriodOfTheOthers) {
  // Input 0 runs through several periods; the other inputs' first tags come
  // late, on either side of input 0's newest time, and are not in time order.
  const std::vector<Tag> tags = {
      {0, 10},        {0, P / 3},         {0, 2 * P / 3},      {0, P + 5},     {0, P + P / 3},
      {0, P + 2 * P / 3}, {0, 2 * P + 17},  {1, 2 * P + 20},     {2, 2 * P - P / 4}, {0, 2 * P + P / 3},
      {3, 2 * P + P / 3 + P / 4}, {1, 2 * P + P / 2}, {2, 2 * P + P / 5}, {3, 3 * P - 1},
  };
  // The first tag lies in the first period, so the times come back unshifted and can be compared
  // directly.
  EXPECT_EQ(read_file_tags(tag_file(tags)), tags);
}

TEST_F(TagFiles, SeekByIndexAndTime) {
  const auto tags = sequence(40000, 0, 1000);  // sorted, 1 ns apart
  zr_tag_file_reader* r = nullptr;
  ASSERT_EQ(zr_tag_file_reader_open(&r, tag_file(tags).c_str()), ZR_OK);

  const struct {
    uint64_t index;
    // An index at or beyond the tag count is not an error. It leaves the reader at the end, so
    // 40000 and 90000 both read nothing.
    size_t want_first;  // index of the next tag read; tags.size() for none
  } by_index[] = {{0, 0}, {1, 1}, {16383, 16383}, {16384, 16384}, {20001, 20001}, {39999, 39999},
                  {40000, 40000}, {90000, 40000}};
  for (const auto& c : by_index) {
    ASSERT_EQ(zr_tag_file_reader_seek_tag(r, c.index), ZR_OK);
    const auto got = read(r, 3);
    if (c.want_first == tags.size()) {
      EXPECT_TRUE(got.empty()) << c.index;
    } else {
      ASSERT_FALSE(got.empty()) << c.index;
      EXPECT_EQ(got[0], tags[c.want_first]) << c.index;
      // Near the end a read comes up short: from index 39999 just one of the three requested tags
      // is left.
      EXPECT_EQ(got.size(), std::min<size_t>(3, tags.size() - c.want_first)) << c.index;
    }
  }

  const struct {
    int64_t time;
    // A time seek lands on the first tag at or after the given time. Both 999 and 1000 lead to
    // index 1, and 39,999,001 lies past the last tag, so nothing is left to read.
    size_t want_first;
  } by_time[] = {{-5, 0}, {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {20'000'001, 20001}, {39'999'000, 39999},
                 {39'999'001, 40000}};
  for (const auto& c : by_time) {
    ASSERT_EQ(zr_tag_file_reader_seek_time(r, c.time), ZR_OK);
    const auto got = read(r, 20000);
    if (c.want_first == tags.size()) {
      EXPECT_TRUE(got.empty()) << c.time;
    } else {
      ASSERT_EQ(got.size(), std::min<size_t>(20000, tags.size() - c.want_first)) << c.time;
      EXPECT_EQ(got.front(), tags[c.want_first]) << c.time;
      EXPECT_EQ(got.back(), tags[c.want_first + got.size() - 1]) << c.time;  // across the seek batch
    }
  }

  uint64_t n = 0;
  std::vector<zr_tag> buf(10);
  // The end index is excluded, so 100 to 105 gives five tags, 100 through 104.
  ASSERT_EQ(zr_tag_file_reader_read_tag_range(r, 100, 105, buf.data(), buf.size(), &n), ZR_OK);
  EXPECT_EQ(from_zr(buf.data(), n), std::vector<Tag>(tags.begin() + 100, tags.begin() + 105));
  // The capacity cuts this range of 100 tags to four. The reader then stands after the last tag
  // delivered, at 204, not at the end of the range.
  ASSERT_EQ(zr_tag_file_reader_read_tag_range(r, 200, 300, buf.data(), 4, &n), ZR_OK);
  EXPECT_EQ(from_zr(buf.data(), n), std::vector<Tag>(tags.begin() + 200, tags.begin() + 204));
  EXPECT_EQ(read(r, 1), std::vector<Tag>{tags[204]});
  ASSERT_EQ(zr_tag_file_reader_read_tag_range(r, 7, 7, buf.data(), 4, &n), ZR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read(r, 1), std::vector<Tag>{tags[205]});  // an empty range does not move

  ASSERT_EQ(zr_tag_file_reader_rewind(r), ZR_OK);
  EXPECT_EQ(read(r, 2), std::vector<Tag>(tags.begin(), tags.begin() + 2));
  zr_tag_file_reader_free(r);
}

TEST_F(TagFiles, TimeRanges) {
  const auto tags = sequence(10000, 0, 1000);
  zr_tag_file_reader* r = nullptr;
  ASSERT_EQ(zr_tag_file_reader_open(&r, tag_file(tags).c_str()), ZR_OK);
  std::vector<zr_tag> buf(6000);
  uint64_t n = 0;

  // The tag that ends a range is the next one read, followed by the rest.
  ASSERT_EQ(zr_tag_file_reader_read_time_range(r, 2500, 7000, buf.data(), buf.size(), &n), ZR_OK);
  EXPECT_EQ(from_zr(buf.data(), n), std::vector<Tag>(tags.begin() + 3, tags.begin() + 7));
  EXPECT_EQ(read(r, 2), std::vector<Tag>(tags.begin() + 7, tags.begin() + 9));

  // An empty range reads nothing and does not move.
  ASSERT_EQ(zr_tag_file_reader_read_time_range(r, 50, 50, buf.data(), buf.size(), &n), ZR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read(r, 1), std::vector<Tag>{tags[9]});

  // A range larger than the capacity, and larger than one scratch step.
  ASSERT_EQ(zr_tag_file_reader_read_time_range(r, 1000, 9'000'000, buf.data(), 5000, &n), ZR_OK);
  EXPECT_EQ(from_zr(buf.data(), n), std::vector<Tag>(tags.begin() + 1, tags.begin() + 5001));
  EXPECT_EQ(read(r, 1), std::vector<Tag>{tags[5001]});

  // A range past the last tag, and one reaching past it.
  ASSERT_EQ(zr_tag_file_reader_read_time_range(r, 20'000'000, 30'000'000, buf.data(), buf.size(), &n), ZR_OK);
  EXPECT_EQ(n, 0u);
  // The range asks for times beyond the file and gets the last two tags, 9998 and 9999. The
  // preceding range past the end does not prevent it, because a range call finds its own start.
  ASSERT_EQ(zr_tag_file_reader_read_time_range(r, 9'998'000, 30'000'000, buf.data(), buf.size(), &n), ZR_OK);
  EXPECT_EQ(from_zr(buf.data(), n), std::vector<Tag>(tags.end() - 2, tags.end()));
  zr_tag_file_reader_free(r);
}

TEST_F(TagFiles, UnsortedTimesSeekInFileOrder) {
  const std::vector<Tag> tags = {{0, 100}, {1, 900}, {2, 300}, {3, 700}, {0, 500}};
  zr_tag_file_reader* r = nullptr;
  ASSERT_EQ(zr_tag_file_reader_open(&r, tag_file(tags).c_str()), ZR_OK);
  // The search goes by file order, not by value: the first tag at or after 400 is the one at 900,
  // index 1. The tag at 300 behind it is still read, although it is earlier than the time asked
  // for. A binary search over the times would not keep this rule.
  ASSERT_EQ(zr_tag_file_reader_seek_time(r, 400), ZR_OK);
  EXPECT_EQ(read_rest(r), std::vector<Tag>(tags.begin() + 1, tags.end()));
  ASSERT_EQ(zr_tag_file_reader_seek_time(r, 901), ZR_OK);
  EXPECT_TRUE(read_rest(r).empty());
  zr_tag_file_reader_free(r);
}

// The file is written by the stream file writer in another record format and opened as a tag file,
// so the reader must choose its decoder from the header and not assume 8-byte words.
TEST_F(TagFiles, ReaderTakesAnyStreamFormat) {
  std::mt19937_64 rng(3);
  const auto events = random_events(rng, 2000, 50'000'000);
  const std::string p = path("d32.qntime");
  zr_stream_file_options o{ZR_FORMAT_DELTA32, ZR_MODE_EXTERNAL, ZR_TRANSPORT_USB, 15, 0, 16, 8, nullptr};
  zr_stream_file_writer* w = nullptr;
  ASSERT_EQ(zr_stream_file_writer_open(&w, p.c_str(), &o), ZR_OK);
  const auto bytes = qarn::sim::encode_delta32(events, 300);
  ASSERT_EQ(zr_stream_file_writer_write(w, bytes.data(), bytes.size(), nullptr), ZR_OK);
  // The close flushes the buffered payload. Without it the reader could find a file that is cut
  // short.
  ASSERT_EQ(zr_stream_file_writer_close(w), ZR_OK);
  zr_stream_file_writer_free(w);
  std::vector<Tag> want;
  for (const auto& e : events) want.push_back({e.channel, e.time_ps});
  EXPECT_EQ(read_file_tags(p), want);
}

TEST_F(TagFiles, LostDataIsReportedAtCloseAndAtTheNextPart) {
  // This guards just the device case. The file size limit below needs no such device and is tested
  // either way.
  if (have_dev_full()) {
    zr_tag_file_writer* w = nullptr;
    ASSERT_EQ(zr_tag_file_writer_open(&w, "/dev/full"), ZR_OK);
    write(w, sequence(5));  // buffered
    EXPECT_EQ(zr_tag_file_writer_close(w), ZR_IO_ERROR);
    EXPECT_STREQ(zr_tag_file_writer_last_error(w),
                 "StreamFileWriter: failed to write buffered data to /dev/full: No space left on device");
    zr_tag_file_writer_free(w);
  }

  // The first part (100 tags) still sits in the write buffer when moving to
  // the next part flushes it past the file size limit: that failure is the
  // write's.
  const std::string base = path("lost.bin");
  zr_tag_file_writer* w = open_writer(base, header_bytes_ + 8 * 100);
  const auto tags = zr_tags(sequence(150));
  uint64_t n = 0;
  {
    // Half a header is less than even the start of the first part needs, so its flush must fail.
    // The block keeps the limit to this one write.
    FileSizeLimit limit(header_bytes_ / 2);
    EXPECT_EQ(zr_tag_file_writer_write(w, tags.data(), tags.size(), &n), ZR_IO_ERROR);
  }
  // The count covers tags accepted into the first part, even though the flush then lost them. It
  // tells the caller where to resume, not what reached the disk.
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(std::string(zr_tag_file_writer_last_error(w)),
            "StreamFileWriter: failed to write buffered data to " + base + ": File too large");
  // The failure comes while finishing part 0, before part 1 has been entered, so the index has not
  // moved yet.
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 0u);
  // The writer goes on with the next part.
  uint64_t m = 0;
  // Resuming at offset n sends the remaining 50 tags. They go into part 1 and none is repeated or
  // skipped.
  EXPECT_EQ(zr_tag_file_writer_write(w, tags.data() + n, tags.size() - n, &m), ZR_OK);
  EXPECT_EQ(m, 50u);
  EXPECT_EQ(zr_tag_file_writer_file_index(w), 1u);
  EXPECT_EQ(zr_tag_file_writer_close(w), ZR_OK);
  zr_tag_file_writer_free(w);
  EXPECT_EQ(read_file_tags(path("lost_0001.bin")).size(), 50u);
}
