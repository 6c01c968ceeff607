// Which libftd2xx.so a process binds, and the two exported maintenance
// summaries, each in a process of its own: the binding is made once per
// process. The probe program loads a copy of libqarn_timing from a folder of
// the test's choosing, with copies of the stand-in run-time library placed
// beside it, beside the probe or on the loader's path.
#include "ftdi/ftdi_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using ftdi_test::Child;
using ftdi_test::TempDir;

namespace {

// Output and exit code of one probe process. Each action prints one line, so the tests match a
// line to its action by position.
struct ProbeRun {
  std::vector<std::string> lines;
  int exit_code = -1;
};

// One process's setting: T/lib holds libqarn_timing, T/bin the probe, T/other
// a folder on the loader's path; the simulated instrument and the claim files
// live in T as well.
class Scene {
 public:
  // Prepares the folders and the simulator's configuration but places no run-time library: a test
  // copies the ones it wants before it calls run(). `modules_config` is appended after the
  // runtime_dir line, so it must consist of whole configuration lines.
  explicit Scene(const std::string& modules_config = "ftdi.modules = 1\n") {
    lib_ = dir_.make_dir("lib");
    bin_ = dir_.make_dir("bin");
    other_ = dir_.make_dir("other");
    ftdi_test::copy_file(QARN_TIMING_LIBRARY, lib_ + "/" + QARN_TIMING_SONAME);
    ftdi_test::copy_file(QARN_FTDI_PROBE, bin_ + "/probe");
    ftdi_test::write_file(dir_.path("sim.conf"),
                          "ftdi.runtime_dir = " + dir_.path("run") + "\n" + modules_config);
  }

  const std::string& lib() const { return lib_; }
  const std::string& bin() const { return bin_; }
  const std::string& other() const { return other_; }

  // Starts a new process on each call, so a binding made in one run does not carry over to the
  // next, while the files in the scene do. The actions are performed in the order given.
  ProbeRun run(const std::vector<std::string>& actions) {
    std::vector<std::string> argv = {bin_ + "/probe"};
    argv.insert(argv.end(), actions.begin(), actions.end());
    // The library folder is on the loader's path too, ahead of T/other. A copy in T/lib can
    // therefore also be reached through the loader, not just through the search of the library's
    // own folder.
    Child child(argv, {{"LD_LIBRARY_PATH", lib_ + ":" + other_},
                       {"QARN_SIM_CONFIG", dir_.path("sim.conf")},
                       {"TMPDIR", dir_.make_dir("tmp")},
                       {"HOME", dir_.path()},
                       {"QARN_TIMING_USB_SERIAL", std::nullopt},
                       {"QARN_TIMING_USB_DESCRIPTION", std::nullopt}});
    ProbeRun result;
    // The output is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    result.lines = ftdi_test::split_lines(child.read_all());
    result.exit_code = child.wait();
    return result;
  }

 private:
  TempDir dir_;
  std::string lib_, bin_, other_;
};

// Looks in the usual system folders. exists() follows links, so a dangling link counts as no
// library.
bool system_has_runtime() {
  for (const char* path : {"/usr/local/lib/libftd2xx.so", "/usr/lib/x86_64-linux-gnu/libftd2xx.so",
                           "/usr/lib/libftd2xx.so", "/lib/libftd2xx.so", "/lib/x86_64-linux-gnu/libftd2xx.so"}) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

}  // namespace

TEST(FtdiRuntimeBinding, NoRuntimeAnywhereIsFinal) {
  // An installed library could be bound after all, and the failure text expected below would not
  // appear.
  if (system_has_runtime()) GTEST_SKIP() << "a D2XX run-time library is installed on this machine";
  Scene scene;
  // Placing a run-time library beside the program after the first failure
  // changes nothing for this process.
  const ProbeRun run = scene.run({"cycle:FT1", "eeprom", "copy:" QARN_FTD2XX_STANDIN ":" + scene.bin() + "/libftd2xx.so",
                                  "cycle:FT1", "runtime"});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 5u);
  // Only the start and the closing parenthesis are compared; the loader's own wording between them
  // is left open.
  const std::string prefix = "cycle 0 FTDI D2XX runtime not available (could not load libftd2xx.so: /usr/lib/libftd2xx.so: ";
  EXPECT_EQ(run.lines[0].rfind(prefix, 0), 0u) << run.lines[0];
  EXPECT_EQ(run.lines[0].back(), ')');
  // Drops the 8 characters of "cycle 0 ", leaving the message that the EEPROM summary must repeat
  // after its own prefix.
  const std::string text = run.lines[0].substr(8);
  EXPECT_EQ(run.lines[1], "eeprom 0 FTDI auto-setup was skipped: " + text);
  EXPECT_EQ(run.lines[3], run.lines[0]);
  EXPECT_EQ(run.lines[4], "runtime none");
}

TEST(FtdiRuntimeBinding, SearchOrderAndTrustedFolders) {
  // Bit flags, so that one case can place copies in several folders at once.
  enum Place { library_folder = 1, program_folder = 2, loader_path = 4 };
  struct Case {
    const char* name;
    int places;
    mode_t library_folder_mode, program_folder_mode;
    bool foreign_program_copy;
    const char* expected;  // "lib", "bin" or "other"
  } cases[] = {
      {"program folder before loader path", program_folder | loader_path, 0755, 0755, false, "bin"},
      {"library folder before program folder", library_folder | program_folder | loader_path, 0755, 0755, false, "lib"},
      {"loader path alone", loader_path, 0755, 0755, false, "other"},
      {"group-writable program folder skipped", program_folder | loader_path, 0755, 0775, false, "other"},
      {"world-writable library folder skipped", library_folder | program_folder, 0777, 0755, false, "bin"},
      {"program copy of another user skipped", program_folder | loader_path, 0755, 0755, true, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root; without it this one case is passed over and the
    // others still run.
    if (c.foreign_program_copy && geteuid() != 0) continue;
    Scene scene;
    const std::map<std::string, std::string> folders = {
        {"lib", scene.lib()}, {"bin", scene.bin()}, {"other", scene.other()}};
    if (c.places & library_folder) ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.lib() + "/libftd2xx.so");
    if (c.places & program_folder) ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.bin() + "/libftd2xx.so");
    if (c.places & loader_path) ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.other() + "/libftd2xx.so");
    if (c.foreign_program_copy) {
      ASSERT_EQ(chown((scene.bin() + "/libftd2xx.so").c_str(), 65534, 65534), 0);
    }
    // chmod is not subject to the umask, so 0775 and 0777 take effect exactly as the table gives
    // them.
    ASSERT_EQ(chmod(scene.lib().c_str(), c.library_folder_mode), 0);
    ASSERT_EQ(chmod(scene.bin().c_str(), c.program_folder_mode), 0);

    // The serial matches no simulated module, so the cycle call has to bind a library to find that
    // out but has no module to cycle. The second action then prints the path that was bound.
    const ProbeRun run = scene.run({"cycle:QT999999", "runtime"});
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], "cycle 0 Selected FTDI device was not found: QT999999");
    EXPECT_EQ(run.lines[1], "runtime " + folders.at(c.expected) + "/libftd2xx.so");
  }
}

// A missing FT_SetBitMode makes the whole library unusable, so both summaries fail with the same
// text. Missing port cycling or EEPROM functions only disable the summary that depends on them.
TEST(FtdiRuntimeBinding, RequiredAndOptionalEntryPoints) {
  const struct {
    const char* runtime;
    const char* modules_config;
    std::vector<std::string> expected;
  } cases[] = {
      {QARN_FTD2XX_STANDIN_NO_SET_BIT_MODE, "ftdi.modules = 1\n",
       {"cycle 0 FTDI D2XX runtime is missing required symbol FT_SetBitMode",
        "eeprom 0 FTDI auto-setup was skipped: FTDI D2XX runtime is missing required symbol FT_SetBitMode"}},
      {QARN_FTD2XX_STANDIN_NO_OPTIONAL, "ftdi.modules = 1\n",
       {"cycle 0 The installed FTDI D2XX runtime does not support FT_CyclePort.",
        "eeprom 0 FTDI auto-setup was skipped: FTDI D2XX runtime does not expose EEPROM programming APIs"}},
      // Without port cycling the EEPROM is still programmed, and nobody waits
      // for a module to come back.
      {QARN_FTD2XX_STANDIN_NO_CYCLE_PORT, "ftdi.modules = 1\nftdi.module.0.eeprom = uart\n",
       {"cycle 0 The installed FTDI D2XX runtime does not support FT_CyclePort.",
        "eeprom 1 Configured QT000001 for High Speed USB."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    Scene scene(c.modules_config);
    // The program folder is searched before the loader's path, and T/lib stays empty of run-time
    // libraries, so this variant is the one bound.
    ftdi_test::copy_file(c.runtime, scene.bin() + "/libftd2xx.so");
    const ProbeRun run = scene.run({"cycle:QT000001", "eeprom"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, c.expected);
  }
}

TEST(FtdiEepromSummary, ProgramsWhatIsNotFifoAndCyclesIt) {
  Scene scene("ftdi.modules = 2\nftdi.module.1.eeprom = uart\n");
  ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.bin() + "/libftd2xx.so");
  const ProbeRun run = scene.run({"eeprom", "eeprom"});
  EXPECT_EQ(run.exit_code, 0);
  // The number is the count of modules programmed. Module 1 of the configuration is QT000002;
  // module 0 needs no change. The second call, in the same process, finds nothing left to program
  // and returns 0 with an empty message, hence the trailing space.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "eeprom 1 Configured QT000002 for High Speed USB. USB was cycled; rescanning.",
                           "eeprom 0 ",
                       }));
}

TEST(FtdiEepromSummary, FailedCycleAndNoModules) {
  {
    // Both modules need programming and both refuse the cycle. They still count as configured, and
    // the sentence about the USB cycle is left out.
    Scene scene("ftdi.modules = 2\nftdi.module.0.eeprom = uart\nftdi.module.0.fault.cycle_error = 4\n"
                "ftdi.module.1.eeprom = uart\nftdi.module.1.fault.cycle_error = 4\n");
    ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.bin() + "/libftd2xx.so");
    const ProbeRun run = scene.run({"eeprom"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "eeprom 2 Configured QT000001 for High Speed USB. Configured QT000002 for High Speed USB."}));
  }
  {
    Scene scene("ftdi.modules = 0\n");
    ftdi_test::copy_file(QARN_FTD2XX_STANDIN, scene.bin() + "/libftd2xx.so");
    const ProbeRun run = scene.run({"eeprom", "cycle:ftdi://QT000001A", "small:1", "small:12", "small:0", "null"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "eeprom 0 ",
                             "cycle 0 Selected FTDI device was not found: QT000001",
                             "small ||1",
                             "small Select a cu||1",
                             "small ||1",
                             "null",
                         }));
  }
}
