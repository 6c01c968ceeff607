// Files the library keeps open are opened close-on-exec: a program the host
// starts meanwhile (a viewer, a shell command) must not inherit a capture,
// tag or calibration file.
#include "file_fixture.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/cloexec_file.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using files_test::TempDirTest;

// Close-on-exec flag of every descriptor of this process open on `path`.
std::vector<bool> cloexec_flags_of(const std::string& path) {
  const std::string wanted = std::filesystem::canonical(path).string();
  std::vector<bool> flags;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)) != wanted) continue;
    const int fd = std::stoi(entry.path().filename().string());
    flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return flags;
}

class CloseOnExec : public TempDirTest {};

TEST_F(CloseOnExec, StreamAndTagFilesOfTheExports) {
  const std::string stream_path = path("s.qntime");
  zr_stream_file_writer* writer = nullptr;
  ASSERT_EQ(zr_stream_file_writer_open(&writer, stream_path.c_str(), nullptr), ZR_OK);
  EXPECT_EQ(cloexec_flags_of(stream_path), std::vector<bool>{true}) << "stream file writer";
  ASSERT_EQ(zr_stream_file_writer_close(writer), ZR_OK);
  zr_stream_file_writer_free(writer);

  zr_stream_file_reader* reader = nullptr;
  ASSERT_EQ(zr_stream_file_reader_open(&reader, stream_path.c_str()), ZR_OK);
  EXPECT_EQ(cloexec_flags_of(stream_path), std::vector<bool>{true}) << "stream file reader";
  zr_stream_file_reader_free(reader);
  EXPECT_TRUE(cloexec_flags_of(stream_path).empty());

  const std::string tag_path = path("t.qntime");
  zr_tag_file_writer* tags = nullptr;
  ASSERT_EQ(zr_tag_file_writer_open(&tags, tag_path.c_str()), ZR_OK);
  EXPECT_EQ(cloexec_flags_of(tag_path), std::vector<bool>{true}) << "tag file writer";
  ASSERT_EQ(zr_tag_file_writer_close(tags), ZR_OK);
  zr_tag_file_writer_free(tags);

  zr_tag_file_reader* tag_reader = nullptr;
  ASSERT_EQ(zr_tag_file_reader_open(&tag_reader, tag_path.c_str()), ZR_OK);
  EXPECT_EQ(cloexec_flags_of(tag_path), std::vector<bool>{true}) << "tag file reader";
  zr_tag_file_reader_free(tag_reader);
}

// The streams the calibration file and the stream files are read and
// written through behave as the standard file streams do.
TEST_F(CloseOnExec, FileStreamsKeepTheStandardBehaviour) {
  const std::string p = path("f.bin");
  qarn::timing::CloexecOutFile out;
  EXPECT_FALSE(out.is_open());
  out.open(p, std::ios::binary);
  ASSERT_TRUE(out.is_open());
  EXPECT_EQ(cloexec_flags_of(p), std::vector<bool>{true});
  out << "abcdef";
  out.close();
  EXPECT_TRUE(out.good());
  EXPECT_FALSE(out.is_open());
  out.close();
  EXPECT_TRUE(out.fail()) << "closing a closed stream fails, as for std::ofstream";

  // Reopening truncates.
  out.clear();
  out.open(p, std::ios::binary);
  out << "xy";
  out.close();
  EXPECT_EQ(files_test::read_file(p), (std::vector<uint8_t>{'x', 'y'}));

  qarn::timing::CloexecInFile in;
  in.open(p, std::ios::binary);
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(cloexec_flags_of(p), std::vector<bool>{true});
  char c[3] = {};
  in.read(c, 3);
  EXPECT_EQ(in.gcount(), 2);
  EXPECT_TRUE(in.eof());
  in.clear();
  in.seekg(1);
  EXPECT_EQ(in.get(), 'y');

  qarn::timing::CloexecInFile missing;
  missing.open(path("none"), std::ios::binary);
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());
  EXPECT_TRUE(std::filesystem::exists(p));

  // A full disk shows at the close, as a failed flush.
  if (std::filesystem::exists("/dev/full")) {
    qarn::timing::CloexecOutFile full;
    full.open("/dev/full", std::ios::binary);
    ASSERT_TRUE(full.is_open());
    full << "data";
    full.close();
    EXPECT_TRUE(full.fail());
  }
}

}  // namespace
