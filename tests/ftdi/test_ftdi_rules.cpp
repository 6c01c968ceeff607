// Rules of the FTDI transport that need no run-time library: candidates and
// their order, selection, claim files, the trust check of the search folders,
// status texts, selector normalisation and the gathering read's polling loop.
// Nothing here loads libftd2xx.so.
#include "ftdi/FtdiStream.hpp"
#include "ftdi/ftdi_d2xx.hpp"
#include "ftdi/ftdi_devices.hpp"
#include "ftdi/ftdi_eeprom.hpp"
#include "ftdi/ftdi_gather.hpp"
#include "ftdi/ftdi_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace qarn::timing;
using ftdi_test::TempDir;

namespace {

FtdiDeviceInfo candidate(const std::string& serial, const std::string& description, uint64_t flags = 0) {
  auto info = make_stream_candidate(0, flags, 0, 0, 0, serial, description);
  EXPECT_TRUE(info.has_value()) << serial;
  return info.value_or(FtdiDeviceInfo{});
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const char* value) { value ? setenv(name_, value, 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST(FtdiCandidates, EntriesBecomeCandidates) {
  struct Case {
    std::string serial, description;
    uint64_t flags;
    bool listed;
    std::string stem, module_description;
    bool channel_a, minimodule, opened;
  } cases[] = {
      {"FT1234A", "FT2232H MiniModule A", 0, true, "FT1234", "FT2232H MiniModule", true, true, false},
      {"FT1234B", "FT2232H MiniModule B", 1, true, "FT1234", "FT2232H MiniModule", false, true, true},
      {"ft99b", "ft2232h minimodule b", 2, true, "ft99", "ft2232h minimodule", false, true, false},
      // Channel A by the description when the serial does not say.
      {"XY12", "Dual RS232-HS A", 0, true, "XY12", "Dual RS232-HS", true, false, false},
      {"XY1a", "Thing", 0, true, "XY1", "Thing", true, false, false},
      {"XYZ", "Single RS232-HS", 3, true, "XYZ", "Single RS232-HS", false, false, true},
      {"A", "Lone A", 0, true, "", "Lone", true, false, false},
      {"", "FT2232H MiniModule A", 0, false, "", "", false, false, false},
      {"FT1A", "", 0, false, "", "", false, false, false},
      {"210251A", "Digilent Adept USB Device A", 0, false, "", "", false, false, false},
      {"210251B", "JTAG DIGILENT board", 0, false, "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial + " / " + c.description);
    const auto info = make_stream_candidate(7, c.flags, 6, 0x04036010, 0x1011, c.serial, c.description);
    ASSERT_EQ(info.has_value(), c.listed);
    if (!info) continue;
    EXPECT_EQ(info->index, 7u);
    EXPECT_EQ(info->serial, c.serial);
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->serial_stem, c.stem);
    EXPECT_EQ(info->module_description, c.module_description);
    EXPECT_EQ(info->channel_a, c.channel_a);
    EXPECT_EQ(info->minimodule, c.minimodule);
    EXPECT_EQ(info->opened, c.opened);
  }
}

TEST(FtdiCandidates, PreferenceOrderIgnoresUse) {
  const std::vector<FtdiDeviceInfo> expected = {
      candidate("FT0002A", "FT2232H MiniModule A", 1),  // open elsewhere: no effect on order
      candidate("FT0001B", "FT2232H MiniModule B"),
      candidate("FT0003B", "FT2232H MiniModule B"),
      candidate("ZZ1A", "Dual RS232-HS A"),
      candidate("AA1", "Dual RS232-HS"),
      candidate("AA2", "Dual RS232-HS Z"),
  };
  std::vector<FtdiDeviceInfo> shuffled = expected;
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(), preferred_before);
    std::vector<std::string> got;
    for (const auto& c : shuffled) got.push_back(c.serial);
    EXPECT_EQ(got, (std::vector<std::string>{"FT0002A", "FT0001B", "FT0003B", "ZZ1A", "AA1", "AA2"}));
  }
  for (const auto& c : expected) EXPECT_FALSE(preferred_before(c, c));
}

TEST(FtdiCandidates, LabelShowsSerialUnlessItIsThere) {
  FtdiDeviceInfo info;
  const struct {
    std::string serial, description, label;
  } cases[] = {
      {"FT1234A", "FT2232H MiniModule A", "FT2232H MiniModule A [FT1234A]"},
      {"ft1234a", "Module FT1234A", "Module FT1234A"},
      {"FT1234A", "", "FT1234A"},
      {"", "Nameless", "Nameless"},
  };
  for (const auto& c : cases) {
    info.serial = c.serial;
    info.description = c.description;
    EXPECT_EQ(device_label(info), c.label);
  }
}

TEST(FtdiSelection, RequestsChooseTheChannel) {
  EnvGuard serial_env("QARN_TIMING_USB_SERIAL");
  EnvGuard description_env("QARN_TIMING_USB_DESCRIPTION");
  serial_env.set(nullptr);
  description_env.set(nullptr);
  std::vector<FtdiDeviceInfo> two = {
      candidate("FT0002B", "FT2232H MiniModule B"), candidate("FT0001A", "FT2232H MiniModule A"),
      candidate("ft0001b", "FT2232H MiniModule B"), candidate("FT0002A", "FT2232H MiniModule A"),
      candidate("XS99", "USB Serial Cable"),
  };
  std::sort(two.begin(), two.end(), preferred_before);
  const std::vector<FtdiDeviceInfo> one = {candidate("FT0001A", "FT2232H MiniModule A"),
                                           candidate("FT0001B", "FT2232H MiniModule B")};
  const std::string multiple =
      "Multiple FTDI HS USB stream modules are available; set QARN_TIMING_USB_SERIAL. Candidates: "
      "FT2232H MiniModule A [FT0001A], FT2232H MiniModule A [FT0002A], USB Serial Cable [XS99]";
  const struct {
    const std::vector<FtdiDeviceInfo>* list;
    const char* serial_env;
    const char* description_env;
    std::string serial, description;
    std::string chosen;  // or the error text
  } cases[] = {
      {&one, nullptr, nullptr, "", "", "FT0001A"},
      {&two, nullptr, nullptr, "", "", multiple},
      {&two, nullptr, nullptr, "fT0002", "", "FT0002A"},
      {&two, nullptr, nullptr, "FT0002B", "", "FT0002B"},
      {&two, nullptr, nullptr, "FT0001B", "", "ft0001b"},
      {&two, nullptr, nullptr, "xs99", "", "XS99"},
      // A request not met names what was asked for, and the variable only
      // when it asked (the modules there are follow).
      {&two, nullptr, nullptr, "FT000", "", "FTDI serial FT000 was not found"},
      // A serial request wins; the description is then not consulted.
      {&two, nullptr, nullptr, "FT0002", "nothing like it", "FT0002A"},
      {&two, nullptr, nullptr, "", "serial CABLE", "XS99"},
      {&two, nullptr, nullptr, "", "minimodule b", "ft0001b"},
      {&two, nullptr, nullptr, "", "H MINIMODULE", "FT0001A"},
      {&two, nullptr, nullptr, "", "Digilent", "no FTDI module description contains \"Digilent\""},
      {&two, nullptr, "Digilent", "", "",
       "no FTDI module description contains \"Digilent\" (requested by QARN_TIMING_USB_DESCRIPTION)"},
      {&two, "ft0002b", nullptr, "", "", "FT0002B"},
      {&two, "FT0002", "cable", "", "", "FT0002A"},
      {&two, "", "cable", "", "", "XS99"},
      {&two, "FT0002", nullptr, "FT0001", "", "FT0001A"},
      {&two, nullptr, "cable", "", "module b", "ft0001b"},
      {&two, "nope", nullptr, "", "", "FTDI serial nope requested by QARN_TIMING_USB_SERIAL was not found"},
      {&two, "nope", nullptr, "NOSUCH9", "", "FTDI serial NOSUCH9 was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + " / " + c.description + " / " + (c.serial_env ? c.serial_env : "-") + " / " +
                 (c.description_env ? c.description_env : "-"));
    serial_env.set(c.serial_env);
    description_env.set(c.description_env);
    std::string error;
    const auto chosen = choose_stream_candidate(*c.list, c.serial, c.description, error);
    if (chosen) {
      EXPECT_EQ(chosen->serial, c.chosen);
      EXPECT_EQ(error, "");
    } else {
      std::string want = c.chosen;
      if (want.rfind("FTDI serial ", 0) == 0 || want.rfind("no FTDI module", 0) == 0) {
        std::string serials;
        for (const FtdiDeviceInfo& info : *c.list) serials += (serials.empty() ? "" : ", ") + info.serial;
        want += " (available: " + serials + ")";
      }
      EXPECT_EQ(error, want);
    }
  }
  std::string error;
  EXPECT_FALSE(choose_stream_candidate({}, "FT0001", "", error));
  EXPECT_EQ(error, "No FTDI HS USB stream device available");
}

class FtdiClaimFiles : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir_.set((dir_.path() + "/").c_str()); }
  TempDir dir_;
  EnvGuard tmpdir_{"TMPDIR"};
};

TEST_F(FtdiClaimFiles, FolderAndFileNames) {
  EXPECT_EQ(ftdi_claim_folder(), dir_.path() + "/QARN_Timing");
  EXPECT_EQ(ftdi_claim_path("FT 12/3a-_b"), dir_.path() + "/QARN_Timing/ftdi_FT_12_3a-_b.lock");
  EXPECT_EQ(ftdi_claim_path("\xC3\xA9t\xC3\xA9"), dir_.path() + "/QARN_Timing/ftdi___t__.lock");
  EXPECT_EQ(ftdi_claim_path(""), dir_.path() + "/QARN_Timing/ftdi_unknown.lock");
  setenv("TMPDIR", dir_.path().c_str(), 1);
  EXPECT_EQ(ftdi_claim_folder(), dir_.path() + "/QARN_Timing");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(ftdi_claim_folder(), "/tmp/QARN_Timing");
  unsetenv("TMPDIR");
  EXPECT_EQ(ftdi_claim_folder(), "/tmp/QARN_Timing");
}

TEST_F(FtdiClaimFiles, SecondClaimFailsUntilReleased) {
  std::string error;
  auto first = try_claim_ftdi_device("FT 1/x", error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/QARN_Timing/ftdi_FT_1_x.lock"));
  // The descriptor does not leak into programs this process starts.
  EXPECT_NE(fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_FALSE(try_claim_ftdi_device("FT 1/x", error));
  EXPECT_EQ(error, "FTDI device FT 1/x is already in use by another QARN Timing process");
  EXPECT_TRUE(ftdi_device_claimed("FT 1/x"));
  EXPECT_FALSE(ftdi_device_claimed("FT2"));
  // A probe only looks: it leaves no lock file for a module it did not claim.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/QARN_Timing/ftdi_FT2.lock"));

  first->release();
  EXPECT_FALSE(ftdi_device_claimed("FT 1/x"));
  auto again = try_claim_ftdi_device("FT 1/x", error);
  EXPECT_TRUE(again);
  // A claim moved away is released once, by its new owner.
  FtdiClaim moved = std::move(*again);
  again.reset();
  EXPECT_TRUE(ftdi_device_claimed("FT 1/x"));
  moved.release();
  EXPECT_FALSE(ftdi_device_claimed("FT 1/x"));

  auto nameless = try_claim_ftdi_device("", error);
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(try_claim_ftdi_device("", error));
  EXPECT_EQ(error, "FTDI device (unknown serial) is already in use by another QARN Timing process");
}

TEST_F(FtdiClaimFiles, SymbolicLinksAreRefused) {
  // A lock file planted as a link to someone else's file.
  const std::string victim = dir_.path("victim");
  ftdi_test::write_file(victim, "keep");
  ASSERT_EQ(mkdir((dir_.path() + "/QARN_Timing").c_str(), 0777), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir_.path() + "/QARN_Timing/ftdi_FT1.lock").c_str()), 0);
  std::string error;
  EXPECT_FALSE(try_claim_ftdi_device("FT1", error));
  EXPECT_EQ(error, "could not create FTDI device claim file for FT1 (errno " + std::to_string(ELOOP) + ")");
  EXPECT_FALSE(ftdi_device_claimed("FT1"));

  // A dangling link would otherwise create its target.
  ASSERT_EQ(symlink(dir_.path("created").c_str(), (dir_.path() + "/QARN_Timing/ftdi_FT2.lock").c_str()), 0);
  EXPECT_FALSE(try_claim_ftdi_device("FT2", error));
  EXPECT_FALSE(std::filesystem::exists(dir_.path("created")));

  // The claim folder itself planted as a link.
  const std::string elsewhere = dir_.make_dir("elsewhere");
  const std::string linked_tmp = dir_.make_dir("linked");
  ASSERT_EQ(symlink(elsewhere.c_str(), (linked_tmp + "/QARN_Timing").c_str()), 0);
  setenv("TMPDIR", linked_tmp.c_str(), 1);
  EXPECT_FALSE(try_claim_ftdi_device("", error));
  EXPECT_EQ(error.rfind("could not create FTDI device claim file for (unknown serial) (errno ", 0), 0u) << error;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::string victim_text;
  std::ifstream(victim) >> victim_text;
  EXPECT_EQ(victim_text, "keep");
}

TEST_F(FtdiClaimFiles, UncreatableFileIsReportedAndNotClaimed) {
  // TMPDIR naming a regular file: the folder cannot exist below it.
  const std::string file = dir_.path("plain");
  ftdi_test::write_file(file, "");
  setenv("TMPDIR", file.c_str(), 1);
  std::string error;
  EXPECT_FALSE(try_claim_ftdi_device(std::string(300, 'K'), error));
  EXPECT_EQ(error.size(), 191u);
  EXPECT_EQ(error.rfind("could not create FTDI device claim file for KKK", 0), 0u);
  EXPECT_FALSE(ftdi_device_claimed("K"));
}

// Another user of the machine, in a child process: `fn` runs as `uid`
// under the usual umask 022, and its result is the child's exit code.
template <typename Fn>
int as_user(uid_t uid, Fn&& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    umask(022);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 0: claimed; 1: "already in use"; 2: any other failure.
int claim_once(const std::string& key) {
  std::string error;
  FtdiFailure failure = FtdiFailure::none;
  if (try_claim_ftdi_device(key, error, &failure)) return 0;
  return failure == FtdiFailure::in_use ? 1 : 2;
}

// Two users share the claim folder: whoever made it, each claims the
// modules nobody holds, and a module one of them holds is in use for the
// other rather than unreachable.
TEST_F(FtdiClaimFiles, EveryUserClaimsTheModulesNobodyHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "not running as root (the test acts as two users)";
  // The temporary folder, as the system's own is: anyone may make the claim
  // folder in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  constexpr uid_t kFirst = 64101, kSecond = 64102;
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The first user makes the folder and holds module FT1 until released.
    umask(022);
    close(held[0]);
    close(release[1]);
    if (setgid(kFirst) != 0 || setuid(kFirst) != 0) _exit(100);
    std::string error;
    auto claim = try_claim_ftdi_device("FT1", error);
    const char ok = claim ? 'y' : 'n';
    if (write(held[1], &ok, 1) != 1) _exit(101);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(claim ? 0 : 1);
  }
  close(held[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(held[0], &ok, 1), 1);
  close(held[0]);
  EXPECT_EQ(ok, 'y');

  struct stat folder {};
  ASSERT_EQ(stat((dir_.path() + "/QARN_Timing").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 01777u) << std::oct << (folder.st_mode & 07777);
  EXPECT_EQ(folder.st_uid, kFirst);
  struct stat lock {};
  ASSERT_EQ(stat(ftdi_claim_path("FT1").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0666u) << std::oct << (lock.st_mode & 0777);

  EXPECT_EQ(as_user(kSecond, [] { return claim_once("FT2"); }), 0) << "a module nobody holds";
  EXPECT_EQ(as_user(kSecond, [] { return claim_once("FT1"); }), 1) << "the module the first user holds";
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(as_user(kSecond, [] { return claim_once("FT1"); }), 0) << "released by the first user";

  // A lock file left by a build that created it 0644 is still lockable by
  // another user: the lock needs no write access.
  const std::string old_file = ftdi_claim_path("FT3");
  ASSERT_EQ(as_user(kFirst, [&] {
              const int fd = open(old_file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
              return fd >= 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(as_user(kSecond, [] { return claim_once("FT3"); }), 0);
}

// A folder of another user that anyone may write but that is not sticky
// lets its owner's processes swap the lock files: it is refused. Sticky, as
// the system's own temporary folder is, it is used.
TEST_F(FtdiClaimFiles, ForeignFolderMustBeSticky) {
  if (geteuid() != 0) GTEST_SKIP() << "not running as root (the test acts as two users)";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  constexpr uid_t kOwner = 64103, kUser = 64104;
  const std::string folder = dir_.path() + "/QARN_Timing";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(as_user(kUser, [] {
              std::string error;
              if (try_claim_ftdi_device("FT1", error)) return 0;
              return error == "could not create FTDI device claim file for FT1: the claim folder belongs to another "
                              "user and is not sticky"
                         ? 3
                         : 2;
            }),
            3);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  EXPECT_EQ(as_user(kUser, [] { return claim_once("FT1"); }), 0);
}

TEST(FtdiRuntimeSearch, TrustedCandidates) {
  TempDir dir;
  const bool root = geteuid() == 0;
  struct Case {
    std::string name;
    mode_t folder_mode, file_mode;
    bool foreign_owner;  // needs root to set up
    bool link_to_open_folder;
    bool trusted;
  } cases[] = {
      {"own", 0755, 0755, false, false, true},
      {"private", 0700, 0600, false, false, true},
      {"group-folder", 0775, 0755, false, false, false},
      {"other-folder", 0757, 0755, false, false, false},
      {"sticky-open-folder", 01777, 0755, false, false, false},
      {"group-file", 0755, 0775, false, false, false},
      {"other-file", 0755, 0757, false, false, false},
      {"foreign-file", 0755, 0755, true, false, false},
      {"link-out", 0755, 0755, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && !root) continue;
    const std::string folder = dir.make_dir(c.name);
    const std::string file = folder + "/libftd2xx.so";
    if (c.link_to_open_folder) {
      const std::string open = dir.make_dir(c.name + "-target");
      ftdi_test::write_file(open + "/real.so", "x");
      ASSERT_EQ(chmod(open.c_str(), 0777), 0);
      ASSERT_EQ(symlink((open + "/real.so").c_str(), file.c_str()), 0);
    } else {
      ftdi_test::write_file(file, "x");
      ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    }
    if (c.foreign_owner) {
      ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    std::string why;
    EXPECT_EQ(trusted_runtime_candidate(file, why), c.trusted) << why;
    EXPECT_EQ(why.empty(), c.trusted) << why;
  }
  std::string why;
  EXPECT_FALSE(trusted_runtime_candidate(dir.path("missing/libftd2xx.so"), why));
}

TEST(FtdiRuntimeSearch, ParentDirectory) {
  const std::map<std::string, std::string> cases = {
      {"/opt/qarn/lib/libqarn_timing.so.0", "/opt/qarn/lib"},
      {"/usr/bin/prog", "/usr/bin"},
      {"/prog", ""},
      {"prog", ""},
      {"", ""},
      {"C:\\qarn\\bin\\prog.exe", "C:\\qarn\\bin"},
      {"/mixed\\sep/x", "/mixed\\sep"},
      {"/a/", "/a"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_directory(path), parent) << path;
}

TEST(FtdiStatusText, OneFormForEveryFailingCall) {
  EXPECT_EQ(ft_status_text("FT_OpenEx", 4), "FT_OpenEx failed with FT_STATUS 4");
  EXPECT_EQ(ft_status_text("FT_OpenEx[FT1A]", 4294967295ul), "FT_OpenEx[FT1A] failed with FT_STATUS 4294967295");
  const std::string long_text = ft_status_text(std::string(200, 'W'), 7);
  EXPECT_EQ(long_text, std::string(127, 'W'));

  std::string error = "untouched";
  EXPECT_TRUE(ft_ok(FT_OK, "FT_Purge", error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(ft_ok(FT_DEVICE_NOT_OPENED, "FT_SetBitMode(reset)", error));
  EXPECT_EQ(error, "FT_SetBitMode(reset) failed with FT_STATUS 3");
}

TEST(FtdiSummaries, SelectorNormalisation) {
  const std::map<std::string, std::string> cases = {
      {" FTDI://FT1234A/x", "FT1234"},
      {"ftdi://ft1234b", "ft1234"},
      {"\tFT1234 \r\n", "FT1234"},
      {"ftdi://FT1234A?opt#frag", "FT1234"},
      {"ftdi://FT12 34", "FT12"},
      {"ftdi:/FT1", "ftdi:"},
      {"FT1234AB", "FT1234A"},
      {"ftdi://", ""},
      {"A", ""},
      {"  ", ""},
      {"/FT1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_ftdi_module_selector(in.c_str()), out) << in;
  EXPECT_EQ(normalize_ftdi_module_selector(nullptr), "");

  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  copy_summary_message("Configured", buffer, 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');
  copy_summary_message("Configured", buffer, 5);
  EXPECT_STREQ(buffer, "Conf");
  EXPECT_EQ(buffer[5], '#');
  copy_summary_message("ok", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ok");
}

TEST(FtdiStreamReader, ClosedReaderRefusesEveryTransfer) {
  FtdiStreamReader reader;
  uint8_t buffer[16] = {};
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, "FTDI USB stream reader not open");
  reader.last_error.clear();
  EXPECT_EQ(reader.read_available(buffer, sizeof buffer), 0u);
  EXPECT_EQ(reader.last_error, "FTDI USB stream reader not open");
  reader.last_error.clear();
  EXPECT_FALSE(reader.read_exact(buffer, 9, 0));
  EXPECT_EQ(reader.last_error, "FTDI USB stream reader not open");
  reader.last_error.clear();
  EXPECT_FALSE(reader.write_all(buffer, 9));
  EXPECT_EQ(reader.last_error, "FTDI USB stream reader not open");
  reader.last_error = "kept";
  reader.purge();
  reader.close();
  EXPECT_EQ(reader.last_error, "kept");
  FtdiStreamReader moved(std::move(reader));
  EXPECT_EQ(moved.last_error, "kept");
  EXPECT_EQ(reader.last_error, "");
  EXPECT_FALSE(moved.is_open());
}

namespace {

// The gathering loop's clock in these tests: it moves only with the script,
// so the window's rules hold however slowly the machine runs the loop.
struct ScriptedClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  static inline time_point now_ = {};
  static time_point now() { return now_; }
};

// Scripted device answers for the gathering loop: bytes arrive at given queue
// polls; a poll or a read can be made to fail. Every poll takes `poll_time`.
struct ScriptedFifo {
  std::map<int, uint64_t> arrivals;  // queue poll number (from 1) -> bytes arriving
  int fail_poll = 0;                 // this poll fails with FT_IO_ERROR
  FT_STATUS read_status = FT_OK;
  uint64_t read_extra = 0;  // the run-time claims this many bytes more than it gave
  bool read_nothing = false;
  uint64_t steady = 0;  // bytes arriving at every poll besides `arrivals`
  std::chrono::microseconds poll_time{100};

  int polls = 0;
  std::vector<DWORD> reads;
  uint64_t queued = 0;
  uint8_t next_byte = 0;

  GatherOutcome run(uint8_t* buffer, size_t capacity) {
    return gather_stream_bytes<ScriptedClock>(
        [this](uint64_t& q) {
          ScriptedClock::now_ += poll_time;
          ++polls;
          if (polls == fail_poll) return FT_STATUS{FT_IO_ERROR};
          if (auto it = arrivals.find(polls); it != arrivals.end()) queued += it->second;
          queued += steady;
          q = queued;
          return FT_STATUS{FT_OK};
        },
        [this](uint8_t* to, DWORD count, uint64_t& got) {
          reads.push_back(count);
          if (read_status != FT_OK) return read_status;
          const uint64_t n = read_nothing ? 0 : std::min<uint64_t>(count, queued);
          for (uint64_t i = 0; i < n; ++i) to[i] = next_byte++;
          queued -= n;
          got = n + read_extra;
          return FT_STATUS{FT_OK};
        },
        buffer, capacity);
  }
};

}  // namespace

TEST(FtdiGatheringRead, EmptyQueueGivesUpAfterFourPolls) {
  ScriptedFifo fifo;
  uint8_t buffer[64];
  const GatherOutcome out = fifo.run(buffer, sizeof buffer);
  EXPECT_EQ(out.gathered, 0u);
  EXPECT_EQ(out.failed_call, nullptr);
  EXPECT_EQ(fifo.polls, 4);
  EXPECT_TRUE(fifo.reads.empty());

  // A queue that reports bytes a read then does not deliver counts as empty.
  ScriptedFifo liar;
  liar.arrivals = {{1, 10}};
  liar.read_nothing = true;
  EXPECT_EQ(liar.run(buffer, sizeof buffer).gathered, 0u);
  EXPECT_EQ(liar.polls, 4);
}

// A stream that never lets the queue run empty still gets its bytes back
// within the window, long before a large buffer is full.
TEST(FtdiGatheringRead, SteadyStreamReturnsAfterTheWindow) {
  std::vector<uint8_t> buffer(size_t{64} << 20);
  ScriptedFifo fifo;
  fifo.steady = 1;
  const GatherOutcome out = fifo.run(buffer.data(), buffer.size());
  EXPECT_GT(out.gathered, 0u);
  EXPECT_LT(out.gathered, buffer.size());
  EXPECT_EQ(out.failed_call, nullptr);
}

TEST(FtdiGatheringRead, CollectsLateBytesUpToCapacity) {
  uint8_t buffer[64];
  ScriptedFifo fifo;
  fifo.arrivals = {{1, 10}, {2, 5}};
  const GatherOutcome out = fifo.run(buffer, sizeof buffer);
  EXPECT_EQ(out.gathered, 15u);
  EXPECT_EQ(out.failed_call, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buffer[i], i);
  EXPECT_EQ(fifo.reads, (std::vector<DWORD>{10, 5}));

  // Bytes that come after the window (20 polls of 100 us) are left for the
  // next call.
  ScriptedFifo late;
  late.arrivals = {{1, 10}, {25, 5}};
  EXPECT_EQ(late.run(buffer, sizeof buffer).gathered, 10u);
  EXPECT_EQ(late.queued, 0u);
  EXPECT_EQ(late.polls, 20);

  ScriptedFifo full;
  full.arrivals = {{1, 10}, {2, 5}};
  EXPECT_EQ(full.run(buffer, 12).gathered, 12u);
  EXPECT_EQ(full.reads, (std::vector<DWORD>{10, 2}));
  EXPECT_EQ(full.queued, 3u);

  // A run-time that reports more than it was asked for cannot push the
  // count past the buffer.
  ScriptedFifo boastful;
  boastful.arrivals = {{1, 100}};
  boastful.read_extra = 50;
  EXPECT_EQ(boastful.run(buffer, sizeof buffer).gathered, sizeof buffer);
}

TEST(FtdiGatheringRead, FailureKeepsTheBytesAlreadyTaken) {
  uint8_t buffer[64];
  ScriptedFifo fifo;
  fifo.arrivals = {{1, 10}};
  fifo.fail_poll = 2;
  const GatherOutcome out = fifo.run(buffer, sizeof buffer);
  EXPECT_EQ(out.gathered, 10u);
  ASSERT_NE(out.failed_call, nullptr);
  EXPECT_STREQ(out.failed_call, "FT_GetQueueStatus");
  EXPECT_EQ(out.status, FT_STATUS{FT_IO_ERROR});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], i);

  ScriptedFifo read_fails;
  read_fails.arrivals = {{1, 10}};
  read_fails.read_status = FT_IO_ERROR;
  const GatherOutcome none = read_fails.run(buffer, sizeof buffer);
  EXPECT_EQ(none.gathered, 0u);
  ASSERT_NE(none.failed_call, nullptr);
  EXPECT_STREQ(none.failed_call, "FT_Read");
}
