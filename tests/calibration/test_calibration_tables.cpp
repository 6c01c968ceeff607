// Fine tables from code densities, the calibration file and its path.
#include <qarn/qarn_timing.h>
#include <qarn/timing/calibration.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using qarn::timing::Error;
using qarn::timing::FineCalibration;
using qarn::timing::FineLut;

namespace {

using Bytes = std::vector<uint8_t>;

// A folder of the test's own, made HOME for as long as the test runs.
class TempFolder : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test writes below a folder that was
  // not made or with the user's real HOME in place.
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qarn-calibration-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    // The value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ASSERT_EQ(setenv("HOME", dir.c_str(), 1), 0);
  }
  void TearDown() override {
    // An unset HOME must be unset again: setting it to an empty string would leave a different
    // environment for the tests that follow.
    if (old_home)
      setenv("HOME", old_home->c_str(), 1);
    else
      unsetenv("HOME");
    // The overload with an error code does not throw on a file system error, so a failed clean-up
    // cannot fail a test that passed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Directory iteration has no defined order, so the names are sorted to compare equal to a fixed
  // list. The save tests use this to show that no temporary file stays behind.
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
  // Empty when HOME was not set at all, as opposed to set to an empty string.
  std::optional<std::string> old_home;
};

// The stream is closed when the function returns, so the bytes have left its buffer before a test
// loads the file.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stream buffer iterators take each byte as it is, whitespace included. A file that cannot be
// opened reads as no bytes.
Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- tables ----------------------------------------------------------------

TEST(FineLutTables, IdentityIsTheDefaultTable) {
  const FineLut lut = FineLut::identity(3333);
  ASSERT_EQ(lut.ps.size(), 8192u);
  // The expected values fit 18.5 ps a code with halves rounded up: code 1 gives 19, code 3 gives
  // 55.5 and so 56, code 180 gives 3330. Code 181 would give 3348.5 and is cut at 3332, the last
  // whole ps of the cycle.
  const std::vector<int64_t> head{0, 19, 37, 56, 74, 93};
  EXPECT_EQ(std::vector<int64_t>(lut.ps.begin(), lut.ps.begin() + 6), head);
  EXPECT_EQ(lut.ps[180], 3330);
  EXPECT_EQ(lut.ps[181], 3332);
  EXPECT_EQ(lut.ps[8191], 3332);
  EXPECT_EQ(lut.ps, FineLut::default_table().ps);
}

// Each code takes a share of the cycle in proportion to its hits, and its time is the middle of
// that share: (half its own hits + the hits of lower codes) x 3333 / all hits.
TEST(FineLutTables, CodeDensityExamples) {
  const std::vector<int64_t> identity = FineLut::identity(3333).ps;
  struct Case {
    const char* name;
    std::vector<uint16_t> codes;
    std::vector<std::pair<size_t, int64_t>> expected;  // empty: the identity table
  };
  // A line needs two different codes, so inputs with fewer usable ones expect the identity table.
  // For codes 10 and 20 the expected line runs through the rounded points 833 and 2500, 166.7 ps a
  // code: code 9 gives 666.3 and so 666, code 15 gives 1666.5 and so 1667, code 5 gives -0.5 and
  // is cut to 0, code 25 gives 3333.5 and is cut to 3332.
  const Case cases[] = {
      {"no codes", {}, {}},
      {"one code only", std::vector<uint16_t>(50, 100), {}},
      {"codes beyond the table only", {8192, 8193, 65535}, {}},
      // Equal shares: the middles of the two halves; the line through them
      // rises 1667 ps a code and is cut at 3332.
      {"codes 0 and 1", {0, 1, 1, 0}, {{0, 833}, {1, 2500}, {2, 3332}, {8191, 3332}}},
      // Unseen codes between used ones lie on the line; those before the
      // first used code follow its slope down to 0.
      {"codes 10 and 20",
       {10, 20},
       {{0, 0}, {5, 0}, {9, 666}, {10, 833}, {15, 1667}, {20, 2500}, {21, 2667}, {25, 3332}}},
      {"codes beyond the table are ignored", {10, 20, 9000}, {{10, 833}, {20, 2500}}},
      // A share of one in four: (0.5 + 0) x 3333 / 4 and (1.5 + 1) x 3333 / 4.
      {"unequal shares", {3, 7, 7, 7}, {{3, 417}, {7, 2083}, {5, 1250}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FineLut lut = FineLut::from_code_density(c.codes, 3333);
    ASSERT_EQ(lut.ps.size(), 8192u);
    // The fallback is compared over all 8192 entries, while the other cases check only the codes
    // they list.
    if (c.expected.empty()) {
      EXPECT_EQ(lut.ps, identity);
      continue;
    }
    for (const auto& [code, ps] : c.expected) EXPECT_EQ(lut.ps[code], ps) << "code " << code;
    // Covers the codes that a case does not list: a higher code must never mean an earlier time.
    EXPECT_TRUE(std::is_sorted(lut.ps.begin(), lut.ps.end()));
  }
}

// Delay lines like the instrument's: bins of 8 to 30 ps filling the cycle,
// hit by edges at random phases.
TEST(FineLutTables, RandomBinWidthsAreRecovered) {
  // Fixed seeds repeat the same generator output on each run, and the trace names the seed that
  // failed.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<int> edges{0};
    while (edges.back() < 3333) {
      // The remainder is 0 to 22, so the width is 8 to 30 ps.
      int width = 8 + static_cast<int>(rng() % 23);
      // A rest below 8 ps is joined to this bin, and a bin that would pass the end is cut there.
      // From 3300 a width of 28 would leave 5 ps, so the bin becomes 33 ps wide. The last edge is
      // therefore exactly 3333, which ends the loop.
      if (3333 - (edges.back() + width) < 8) width = 3333 - edges.back();
      edges.push_back(edges.back() + width);
    }
    const size_t bins = edges.size() - 1;
    std::uniform_real_distribution<double> phase(0.0, 3333.0);
    // Even an 8 ps bin expects about 200000 x 8 / 3333 = 480 hits, enough for its share to be
    // estimated well.
    std::vector<uint16_t> codes(200000);
    for (uint16_t& code : codes) {
      const double r = phase(rng);
      // upper_bound finds the first edge beyond the phase, and the bin starts one edge earlier.
      // With edges 0, 10, 25 a phase of 12 finds index 2 and gives code 1; a phase exactly on an
      // edge belongs to the bin that starts there.
      code = static_cast<uint16_t>(std::upper_bound(edges.begin(), edges.end(), r) - edges.begin() - 1);
    }

    const FineLut lut = FineLut::from_code_density(codes, 3333);
    ASSERT_EQ(lut.ps.size(), 8192u);
    EXPECT_TRUE(std::is_sorted(lut.ps.begin(), lut.ps.end()));
    EXPECT_GE(lut.ps.front(), 0);
    EXPECT_LE(lut.ps.back(), 3332);
    for (size_t c = 0; c < bins; ++c) {
      const double centre = (edges[c] + edges[c + 1]) / 2.0;
      const int width = edges[c + 1] - edges[c];
      // The hit counts are random, so the recovered middle strays a little from the true one; one
      // bin width is allowed.
      EXPECT_LE(std::abs(static_cast<double>(lut.ps[c]) - centre), width) << "code " << c;
    }
    // No edge can produce these codes, so they must stand at the upper limit. ASSERT stops at the
    // first wrong entry instead of reporting thousands.
    for (size_t c = bins; c < 8192; ++c) ASSERT_EQ(lut.ps[c], 3332) << "code " << c;
  }
}

// ---- the calibration file --------------------------------------------------

// "AB", one entry for delay line 2 with tables {1}, {-1}, {2, 3} and
// {0x0102030405060708}; offsets -5 (input 0, line 2) and 258 (input 3,
// line 4).
FineCalibration small_calibration() {
  // This value and kSmallFile describe the same calibration and must be changed together. The
  // negative and multi-byte numbers make sign and byte order visible in the file.
  FineCalibration cal;
  cal.serial = "AB";
  FineCalibration::TdlEntry entry;
  entry.tdl_index = 2;
  entry.lut = {std::vector<int64_t>{1}, {-1}, {2, 3}, {0x0102030405060708}};
  cal.tdls.push_back(entry);
  cal.tdl_offset_ps[0][2] = -5;
  cal.tdl_offset_ps[3][4] = 258;
  return cal;
}

// Integers are stored with the lowest byte first and negative ones in two's complement. The size
// is 18 bytes up to the entry, 57 for the entry (1 + 4 counts of 4 + 5 values of 8) and 80 for the
// offsets, 155 in all.
const Bytes kSmallFile = [] {
  Bytes b{0x51, 0x43, 0x41, 0x4C,  // "QCAL"
          0x01, 0x00, 0x00, 0x00,  // version 1
          0x02, 0x00, 0x00, 0x00,  // serial length
          0x41, 0x42,              // "AB"
          0x01, 0x00, 0x00, 0x00,  // one entry
          0x02,                    // delay line 2
          0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  const Bytes offsets{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB, 0xFF, 0xFF, 0xFF,  // input 0
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  b.insert(b.end(), offsets.begin(), offsets.end());
  b.insert(b.end(), 40, 0x00);  // inputs 1 and 2
  const Bytes input3{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
  b.insert(b.end(), input3.begin(), input3.end());
  return b;
}();

// Offsets of fields in kSmallFile.
constexpr size_t kVersionAt = 4, kSerialLengthAt = 8, kEntriesAt = 14, kTdlAt = 18, kFirstCountAt = 19;

void expect_same(const FineCalibration& a, const FineCalibration& b) {
  EXPECT_EQ(a.serial, b.serial);
  // Guards the indexing below. ASSERT leaves only this helper: the caller goes on, but the test is
  // marked as failed.
  ASSERT_EQ(a.tdls.size(), b.tdls.size());
  for (size_t i = 0; i < a.tdls.size(); ++i) {
    EXPECT_EQ(a.tdls[i].tdl_index, b.tdls[i].tdl_index);
    EXPECT_EQ(a.tdls[i].lut, b.tdls[i].lut);
  }
  EXPECT_EQ(a.tdl_offset_ps, b.tdl_offset_ps);
}

// The writer is held to fixed bytes before the reader is tried, since a round trip alone would not
// notice a layout mistake that both share.
TEST_F(TempFolder, FileLayout) {
  const std::string path = dir + "/small.cal";
  qarn::timing::save_calibration_file(path, small_calibration());
  EXPECT_EQ(read_bytes(path), kSmallFile);
  FineCalibration back;
  ASSERT_TRUE(qarn::timing::load_calibration_file(path, back));
  expect_same(back, small_calibration());
}

TEST_F(TempFolder, RoundTripOfFullTables) {
  std::mt19937_64 rng(7);
  FineCalibration cal;
  // The explicit length of 9 keeps the zero byte and the letter after it, which a plain C string
  // would lose.
  cal.serial = std::string("AB-12/x\0y", 9);
  for (uint8_t line : {0, 1, 2, 4}) {
    FineCalibration::TdlEntry entry;
    entry.tdl_index = line;
    for (auto& table : entry.lut) {
      table.resize(8192);
      // Values from the whole 64-bit range, negative ones included, show that the file keeps
      // numbers as they are and does not limit them to the cycle.
      for (int64_t& v : table) v = static_cast<int64_t>(rng());
    }
    cal.tdls.push_back(entry);
  }
  for (auto& input : cal.tdl_offset_ps) {
    for (int32_t& v : input) v = static_cast<int32_t>(rng());
  }
  const std::string path = dir + "/deep/er/full.cal";  // missing folders are made
  qarn::timing::save_calibration_file(path, cal);
  // 16 bytes of magic, version, serial length and entry count, 9 of serial, then for each entry
  // its line number and four tables of a 4-byte count and 8192 values, and last 80 bytes of
  // offsets: 1048749 in all.
  EXPECT_EQ(fs::file_size(path), 16 + 9 + 4 * (1 + 4 * (4 + 8 * 8192)) + 80u);
  FineCalibration back;
  ASSERT_TRUE(qarn::timing::load_calibration_file(path, back));
  expect_same(back, cal);
}

TEST_F(TempFolder, DamagedFilesAreRefused) {
  // Overwrites bytes without changing the file's length, so the replacement must end inside
  // kSmallFile.
  auto patched = [](size_t at, Bytes with) {
    Bytes b = kSmallFile;
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Rebuilds the file around a serial of another length. The length is written lowest byte first,
  // so 256 becomes 00 01 00 00, and the rest is taken from after the original two-byte serial.
  auto with_serial = [](size_t length) {
    Bytes b(kSmallFile.begin(), kSmallFile.begin() + kSerialLengthAt);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
    b.insert(b.end(), length, 'S');
    b.insert(b.end(), kSmallFile.begin() + kEntriesAt, kSmallFile.end());
    return b;
  };
  // Records the writer takes as they are and the reader must refuse or take.
  auto saved = [&](const std::function<void(FineCalibration&)>& change) {
    // Runs while the case list is being built. The bytes are read back at once, so the next case
    // can reuse the same file name.
    FineCalibration cal = small_calibration();
    change(cal);
    qarn::timing::save_calibration_file(dir + "/made.cal", cal);
    return read_bytes(dir + "/made.cal");
  };
  auto add_entry = [](uint8_t line) {
    // The line number is captured by value because the returned function runs after this call has
    // ended.
    return [line](FineCalibration& cal) {
      FineCalibration::TdlEntry entry = cal.tdls[0];
      entry.tdl_index = line;
      cal.tdls.push_back(entry);
    };
  };
  struct Case {
    std::string name;
    Bytes bytes;
    bool loads;
    std::string why = {};  // the reason given for a refusal; unchecked when empty
  };
  const std::string truncated = "the file is truncated";
  // The count of 2^20 + 1 is patched into a file that holds far fewer values, yet the limit is the
  // expected reason and not truncation: the count must be judged before any values are read.
  std::vector<Case> cases{
      {"as written", kSmallFile, true},
      {"bytes after the offsets",
       [] {
         Bytes b = kSmallFile;
         b.push_back(0x99);
         return b;
       }(),
       true},
      {"magic", patched(3, {'M'}), false, "it is not a calibration file"},
      {"version 0", patched(kVersionAt, {0x00}), false, "its format version 0 is not 1"},
      {"version 2", patched(kVersionAt, {0x02}), false},
      {"serial of 0 bytes", with_serial(0), true},
      {"serial of 256 bytes", with_serial(256), true},
      {"serial of 257 bytes", with_serial(257), false, "its serial of 257 bytes exceeds the limit of 256"},
      {"no entries", patched(kEntriesAt, {0x00}), false, "it holds 0 delay-line entries where 1 to 8 are allowed"},
      {"delay line 4", patched(kTdlAt, {0x04}), true},
      {"delay line 5", patched(kTdlAt, {0x05}), false, "it names delay line 5 where 0 to 4 exist"},
      {"delay line 8", patched(kTdlAt, {0x08}), false},
      {"empty table", patched(kFirstCountAt, {0x00}), false},
      {"table of 2^20 + 1 values", patched(kFirstCountAt, {0x01, 0x00, 0x10, 0x00}), false,
       "it holds a table of 1048577 values where an instrument has 1 to 8192 fine codes"},
      {"written without entries", saved([](FineCalibration& cal) { cal.tdls.clear(); }), false},
      {"written with an empty table", saved([](FineCalibration& cal) { cal.tdls[0].lut[3].clear(); }), false},
      {"delay lines 2 and 2", saved(add_entry(2)), false, "it holds delay line 2 twice"},
      {"delay lines 2 and 0", saved(add_entry(0)), true},
      {"nine entries", saved([](FineCalibration& cal) {
         for (int i = 0; i < 8; ++i) cal.tdls.push_back(cal.tdls[0]);
       }),
       false},
      // One value per fine code: 8192 is the most an instrument has.
      {"table of 8192 values", saved([](FineCalibration& cal) { cal.tdls[0].lut[1].assign(8192, 5); }), true},
      {"table of 8193 values", saved([](FineCalibration& cal) { cal.tdls[0].lut[1].assign(8193, 5); }), false,
       "it holds a table of 8193 values where an instrument has 1 to 8192 fine codes"},
      {"table of 2^20 values", saved([](FineCalibration& cal) { cal.tdls[0].lut[1].assign(size_t{1} << 20, 5); }),
       false},
  };
  // Cut short in every field.
  for (size_t size = 0; size < kSmallFile.size(); ++size) {
    // Lengths 0 to 154 each leave a proper prefix, and each must be reported as truncated, even
    // one that ends inside the magic.
    cases.push_back(
        {"cut at " + std::to_string(size), Bytes(kSmallFile.begin(), kSmallFile.begin() + size), false, truncated});
  }

  const std::string path = dir + "/case.cal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    FineCalibration cal;
    // A marker in a fresh object: a refused load must leave the caller's calibration as it was,
    // with no partly read fields.
    cal.serial = "untouched";
    std::string why;
    EXPECT_EQ(qarn::timing::load_calibration_file(path, cal, &why), c.loads);
    if (!c.loads) {
      EXPECT_EQ(cal.serial, "untouched");
      EXPECT_TRUE(cal.tdls.empty());
      EXPECT_FALSE(why.empty());
      if (!c.why.empty()) {
        EXPECT_EQ(why, c.why);
      }
    }
  }
  FineCalibration cal;
  std::string why;
  EXPECT_FALSE(qarn::timing::load_calibration_file(dir + "/missing.cal", cal, &why));
  EXPECT_EQ(why, "the file does not exist");
  // A folder exists but is no file, so its reason differs from that of a missing path.
  EXPECT_FALSE(qarn::timing::load_calibration_file(dir, cal, &why));
  EXPECT_EQ(why, "it is not a regular file");
}

// A save that fails part way leaves the previous file as it was: the new one
// goes to a temporary file that is renamed over the old one only when it is
// complete and on disk.
TEST_F(TempFolder, FailedSaveKeepsThePreviousFile) {
  const std::string folder = dir + "/cal";
  const std::string path = folder + "/qarn_cal_X.cal";
  qarn::timing::save_calibration_file(path, small_calibration());

  FineCalibration big = small_calibration();
  // 8192 values of 8 bytes need 65536 bytes, well over the 16384 allowed below, so the write must
  // fail part way.
  big.tdls[0].lut[0].assign(8192, 7);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
  // one again afterwards.
  small.rlim_cur = 16384;
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error that the code under test can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and checked only after limit and handler are restored, so that a failed
  // check cannot leave them changed for later tests.
  std::optional<Error> failure;
  try {
    qarn::timing::save_calibration_file(path, big);
  } catch (const Error& e) {
    failure = e;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, ZR_IO_ERROR);
  EXPECT_STREQ(failure->what(), "save_calibration_file: write failed");
  EXPECT_EQ(read_bytes(path), kSmallFile);
  // The single name shows that the unfinished temporary file was removed too.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"qarn_cal_X.cal"});
}

TEST_F(TempFolder, SaveThatCannotOpenNamesThePath) {
  write_bytes(dir + "/plain", {1});
  // The first target lies below a plain file, where no folder can be made; the second is itself a
  // folder.
  const std::string targets[] = {dir + "/plain/qarn_cal_X.cal", dir + "/folder"};
  fs::create_directories(dir + "/folder/inside");
  for (const std::string& path : targets) {
    SCOPED_TRACE(path);
    try {
      qarn::timing::save_calibration_file(path, small_calibration());
      // Reached only when the save returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, ZR_IO_ERROR);
      EXPECT_EQ(std::string(e.what()), "save_calibration_file: cannot open " + path);
    }
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder", "plain"}));
}

// ---- paths -----------------------------------------------------------------

TEST_F(TempFolder, PathForSerial) {
  struct Case {
    const char* home;  // null: unset
    std::string serial;
    std::string path;
  };
  // Each byte that may not stand in the name becomes one underscore, the zero byte and 0xFF
  // included, so the 8-byte serial gives the 8 characters a_b_c__Z. An empty serial becomes
  // "unknown", and an empty or unset HOME becomes the current folder.
  const Case cases[] = {
      {"/home/u", "AB-12/x", "/home/u/.qarn.timing/calibrations/qarn_cal_AB-12_x.cal"},
      {"/home/u", "", "/home/u/.qarn.timing/calibrations/qarn_cal_unknown.cal"},
      {"/home/u", std::string("a.b c\0\xFFZ", 8), "/home/u/.qarn.timing/calibrations/qarn_cal_a_b_c__Z.cal"},
      {"", "SIM00001", "./.qarn.timing/calibrations/qarn_cal_SIM00001.cal"},
      {nullptr, "SIM00001", "./.qarn.timing/calibrations/qarn_cal_SIM00001.cal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(qarn::timing::calibration_path_for_serial(c.serial), c.path);
    char out[128] = {};
    // The C function takes a string that ends at the first zero byte, so a serial containing one
    // cannot be passed whole.
    if (c.serial.find('\0') == std::string::npos) {
      ASSERT_EQ(zr_calibration_path_for_serial(c.serial.c_str(), out, sizeof out), ZR_OK);
      EXPECT_EQ(std::string(out), c.path);
    }
  }
  EXPECT_FALSE(fs::exists("./.qarn.timing"));  // nothing was made
}

TEST_F(TempFolder, PathExportsCheckTheBuffer) {
  setenv("HOME", "/h", 1);
  const std::string path = "/h/.qarn.timing/calibrations/qarn_cal_S1.cal";
  // Both exports must keep the same contract, so one body checks them through function pointers.
  for (auto* fn : {&zr_calibration_path_for_serial, &zr_get_calibration_path}) {
    // The smallest buffer that fits: the path and its closing zero.
    std::string out(path.size() + 1, 'x');
    EXPECT_EQ(fn("S1", out.data(), out.size()), ZR_OK);
    EXPECT_EQ(out, path + '\0');

    std::string short_out(path.size(), 'x');
    EXPECT_EQ(fn("S1", short_out.data(), short_out.size()), ZR_INVALID_ARGUMENT);
    // One byte too few is refused without a shortened path being written; the fill characters must
    // all still be there.
    EXPECT_EQ(short_out, std::string(path.size(), 'x'));
    EXPECT_EQ(fn(nullptr, out.data(), out.size()), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(fn("S1", nullptr, 10), ZR_INVALID_ARGUMENT);
    EXPECT_EQ(fn("S1", out.data(), 0), ZR_INVALID_ARGUMENT);
  }
}

TEST_F(TempFolder, FileExistsOnlyForAValidCalibration) {
  const std::string path = qarn::timing::calibration_path_for_serial("S1");
  EXPECT_EQ(zr_calibration_file_exists("S1"), 0);
  // Makes a folder with the calibration file's own name, and its parents with it. The remove below
  // takes only the last, empty folder, so the parents remain for the files written next.
  fs::create_directories(path);
  EXPECT_EQ(zr_calibration_file_exists("S1"), 0) << "a folder";
  fs::remove(path);
  // One byte short, so the last offset is incomplete: the check must read the contents and not
  // just look for the name.
  write_bytes(path, Bytes(kSmallFile.begin(), kSmallFile.end() - 1));
  EXPECT_EQ(zr_calibration_file_exists("S1"), 0) << "a damaged file";
  write_bytes(path, kSmallFile);
  EXPECT_EQ(zr_calibration_file_exists("S1"), 1);
  EXPECT_EQ(zr_calibration_file_exists(nullptr), 0);
}

}  // namespace
