// Discovery of serial instruments, through the replaceable list of serial
// patterns pointed at links to the simulated instruments' pseudo-terminals.
// No FTDI run-time library is reachable from this program, so the scan
// holds only serial devices.
#include "device/Discovery.hpp"
#include "device/pty_pair.hpp"
#include "device_ops/sim_device.hpp"
#include "streams/stream_support.hpp"
#include "streams/temp_home.hpp"

#include <qarn/qarn_timing.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace streams_test;
using qarn::timing::SerialPortPattern;

namespace {

qarn::sim::InstrumentConfig identity_config(const std::string& mfg, const std::string& cls,
                                            const std::string& serial) {
  auto config = quiet_config();
  config.manufacturer = mfg;
  config.device_class = cls;
  config.serial = serial;
  return config;
}

// A simulated instrument on a pseudo-terminal reached through a link.
struct LinkedInstrument {
  LinkedInstrument(const qarn::sim::InstrumentConfig& config, const std::string& link)
      : model(config), pty(model, link), link_path(link) {}
  qarn::sim::Instrument model;
  qarn::sim::PtyFrontEnd pty;
  std::string link_path;
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a port text is cut to 63 characters in the device information.
    static int tests = 0;
    dir = temp_home->dir + "/" + std::to_string(++tests);
    std::filesystem::create_directories(dir);
    qarn::timing::set_serial_port_patterns({{dir + "/tty*", false}});
  }
  void TearDown() override {
    qarn::timing::reset_serial_port_patterns();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::unique_ptr<LinkedInstrument> add(const std::string& name, const qarn::sim::InstrumentConfig& config) {
    return std::make_unique<LinkedInstrument>(config, dir + "/" + name);
  }

  std::vector<std::string> ports(const zr_discovery* list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < zr_discover_count(list); ++i) out.emplace_back(zr_discover_port(list, i));
    return out;
  }

  std::string dir;
};

// The probe waits 250 ms for each reply. A simulated instrument in a
// starved process (a sanitizer, a loaded machine) now and then answers
// after that, and the probe then rightly leaves its port out: that says
// nothing about the scan. So a scan that left out an instrument the test
// expects, after that instrument received the probe's frames, runs once
// more and the second scan counts. A port the scan never probed, or an
// instrument it cannot list (which the second scan would leave out again),
// still fails the test.
class ProbedDuring {
 public:
  explicit ProbedDuring(const LinkedInstrument& instrument)
      : instrument_(instrument), frames_(instrument.model.stats().frames_received) {}
  // Whether the instrument received a frame since. The serial front end of
  // a starved instrument may still hold the probe's frame when the scan
  // ends, so a port left out is given time for it to arrive: a port never
  // probed waits the whole 5 s, and fails then.
  bool probed() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (instrument_.model.stats().frames_received == frames_) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  const LinkedInstrument& instrument_;
  uint64_t frames_;
};

void note_late_answer(const LinkedInstrument& instrument) {
  std::printf("  (%s answered the probe after its wait: once more)\n", instrument.link_path.c_str());
}

bool lists(const zr_discovery* list, const std::string& port) {
  for (size_t i = 0; i < zr_discover_count(list); ++i) {
    if (port == zr_discover_port(list, i)) return true;
  }
  return false;
}

// zr_discover, once more when an instrument of `expected` answered late.
zr_discovery* discover_listing(const std::vector<const LinkedInstrument*>& expected) {
  std::vector<ProbedDuring> marks;
  for (const LinkedInstrument* instrument : expected) marks.emplace_back(*instrument);
  zr_discovery* list = nullptr;
  EXPECT_EQ(zr_discover(&list), ZR_OK);
  for (size_t k = 0; k < expected.size(); ++k) {
    if (lists(list, expected[k]->link_path) || !marks[k].probed()) continue;
    note_late_answer(*expected[k]);
    zr_discover_free(list);
    list = nullptr;
    EXPECT_EQ(zr_discover(&list), ZR_OK);
    break;
  }
  return list;
}

std::vector<std::string> scanned_ports(const std::vector<const LinkedInstrument*>& expected = {}) {
  zr_discovery* list = discover_listing(expected);
  std::vector<std::string> out;
  for (size_t i = 0; i < zr_discover_count(list); ++i) out.emplace_back(zr_discover_port(list, i));
  zr_discover_free(list);
  return out;
}

// An open that scans (zr_open_serial with a serial or identity text,
// zr_open_first) meant to open `target`: once more when it opened nothing,
// or another port, after `target` answered late.
zr_status open_by_scan(zr_device** device, const std::function<zr_status(zr_device**)>& open,
                       const LinkedInstrument& target) {
  const ProbedDuring mark(target);
  zr_status st = open(device);
  zr_device_info info{};
  const bool opened_target = st == ZR_OK && zr_get_device_info(*device, &info) == ZR_OK &&
                             std::string(info.port) == target.link_path;
  if (opened_target || !mark.probed()) return st;
  note_late_answer(target);
  if (st == ZR_OK) zr_close(*device);
  *device = nullptr;
  return open(device);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// Fields are read up to their first NUL, and never beyond their size when
// there is none.
TEST(Identity, FromTheFixedRecord) {
  zr_identity c{};
  std::memcpy(c.mfg, "QARN\0XYZ", 8);
  std::memset(c.device_class, 'C', sizeof c.device_class);
  std::memset(c.serial, 'S', sizeof c.serial);
  std::memset(c.id, 'I', sizeof c.id);
  const auto id = qarn::timing::Identity::from_c(c);
  EXPECT_EQ(id.mfg, "QARN");
  EXPECT_EQ(id.device_class, std::string(16, 'C'));
  EXPECT_EQ(id.serial, std::string(16, 'S'));
  EXPECT_EQ(id.id, std::string(48, 'I'));
  EXPECT_EQ(qarn::timing::Identity::from_c(zr_identity{}), qarn::timing::Identity{});
}

TEST_F(Discovery, ListsInstrumentsAndSkipsOtherDevices) {
  const auto a = add("ttyA", identity_config("QARN", "TDC", "SIMA0001"));
  const auto other_maker = add("ttyC", identity_config("OTHR", "TDC", "SIMC0001"));
  const auto other_class = add("ttyD", identity_config("QARN", "CNT", "SIMD0001"));
  const auto longer = add("ttyE", identity_config("QARNX", "TDCX", "SIME0001"));

  // A serial device that is no instrument, with settings of its own.
  PtyPair silent;
  ASSERT_FALSE(silent.slave_path.empty());
  ASSERT_EQ(symlink(silent.slave_path.c_str(), (dir + "/ttyB").c_str()), 0);
  const int slave = ::open(silent.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  cfsetispeed(&before, B19200);
  cfsetospeed(&before, B19200);
  before.c_cflag |= PARENB;
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  // While the probe's query waits for an answer, nobody else may open the
  // device.
  std::atomic<int> exclusive_during_probe{-1};
  std::thread watcher([&] {
    pollfd p{silent.master, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int excl = 0;
    if (::ioctl(slave, TIOCGEXCL, &excl) == 0) exclusive_during_probe = excl;
  });

  zr_discovery* list = discover_listing({a.get(), longer.get()});
  ASSERT_NE(list, nullptr);
  watcher.join();
  EXPECT_EQ(ports(list), (std::vector<std::string>{dir + "/ttyA", dir + "/ttyE"}));
  ASSERT_EQ(zr_discover_count(list), 2u);
  const zr_identity* id = zr_discover_identity(list, 1);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->mfg, "QARNX");
  EXPECT_STREQ(id->device_class, "TDCX");
  EXPECT_STREQ(id->serial, "SIME0001");
  EXPECT_STREQ(id->id, "QARNX-TDCX-SIME0001");
  zr_device_info info{};
  ASSERT_EQ(zr_discover_info(list, 0, &info), ZR_OK);
  EXPECT_EQ(info.port, dir + "/ttyA");
  EXPECT_STREQ(info.product, "QARN TDC");
  EXPECT_STREQ(info.serial, "SIMA0001");
  EXPECT_EQ(zr_discover_port(list, 2), nullptr);
  EXPECT_EQ(zr_discover_identity(list, 2), nullptr);
  EXPECT_EQ(zr_discover_info(list, 2, &info), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_discover_info(list, 0, nullptr), ZR_INVALID_ARGUMENT);
  zr_discover_free(list);

  EXPECT_EQ(exclusive_during_probe, 1);
  int excl = -1;
  ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "exclusive access ends with the probe";
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_settings(before, after)) << "the probe put the settings back";
  ::close(slave);
}

TEST_F(Discovery, PortsThisProcessHoldsAreNotProbed) {
  const auto a = add("ttyA", identity_config("QARN", "TDC", "SIMA0001"));
  zr_device* held = nullptr;
  // Opened by its real path; listed through the link.
  ASSERT_EQ(zr_open(&held, a->pty.path().c_str(), 3000000), ZR_OK);
  a->model.clear_transcript();
  EXPECT_TRUE(scanned_ports().empty());
  EXPECT_EQ(host_actions(a->model), "") << "nothing was written to the held port";
  zr_identity id{};
  EXPECT_EQ(zr_identify(held, &id), ZR_OK) << zr_last_error(held);
  zr_close(held);
  EXPECT_EQ(scanned_ports({a.get()}), std::vector<std::string>{dir + "/ttyA"});
}

TEST_F(Discovery, SerialPatternsResolveAndMerge) {
  PtyPair one;
  ASSERT_FALSE(one.slave_path.empty());
  std::filesystem::create_directories(dir + "/by-id");
  ASSERT_EQ(symlink(one.slave_path.c_str(), (dir + "/by-id/usb-one").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/device", (dir + "/by-id/usb-gone").c_str()), 0);
  qarn::timing::set_serial_port_patterns(
      {{dir + "/by-id/*", true}, {one.slave_path, false}, {dir + "/nothing*", false}});
  EXPECT_EQ(qarn::timing::list_serial_ports(), (std::vector<std::string>{one.slave_path, dir + "/by-id/usb-gone"}));

  qarn::timing::reset_serial_port_patterns();
  const auto defaults = qarn::timing::serial_port_patterns();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].glob, "/dev/serial/by-id/*");
  EXPECT_TRUE(defaults[0].resolve);
  EXPECT_EQ(defaults[1].glob, "/dev/ttyUSB*");
  EXPECT_EQ(defaults[2].glob, "/dev/ttyACM*");
}

TEST_F(Discovery, OpenBySerialIdentityAndPortText) {
  const auto a = add("ttyA", identity_config("QARN", "TDC", "SIMA0001"));
  const auto b = add("ttyB", identity_config("QARN", "TDC", "SIMB0001"));

  struct Case {
    std::string text;
    zr_status status;
    const LinkedInstrument* opened;  // the instrument of the opened handle
  };
  const Case cases[] = {
      {"SIMB0001", ZR_OK, b.get()},
      {"QARN-TDC-SIMA0001", ZR_OK, a.get()},
      {dir + "/ttyB", ZR_OK, b.get()},  // not a port text: found as a listed port
      {"sima0001", ZR_NOT_FOUND, nullptr},
      {"Ftdi://SIMA0001", ZR_NOT_FOUND, nullptr},
      {"QARN-TDC", ZR_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zr_device* device = nullptr;
    const auto open = [&](zr_device** out) { return zr_open_serial(out, c.text.c_str()); };
    ASSERT_EQ(c.opened ? open_by_scan(&device, open, *c.opened) : open(&device), c.status);
    if (c.status != ZR_OK) {
      EXPECT_EQ(device, nullptr);
      continue;
    }
    zr_device_info info{};
    ASSERT_EQ(zr_get_device_info(device, &info), ZR_OK) << zr_last_error(device);
    EXPECT_EQ(info.port, c.opened->link_path);
    zr_close(device);
  }

  // Port texts open directly, without a scan.
  a->model.clear_transcript();
  zr_device* device = nullptr;
  ASSERT_EQ(zr_open_serial(&device, b->pty.path().c_str()), ZR_OK);
  EXPECT_EQ(host_actions(a->model), "") << "no scan probed the other instrument";
  zr_close(device);
  EXPECT_EQ(zr_open_serial(&device, "COM3"), ZR_IO_ERROR);
  EXPECT_EQ(zr_open_serial(&device, "/dev/qarn-no-such-port"), ZR_IO_ERROR);
  EXPECT_EQ(host_actions(a->model), "");

  // The first instrument of the scan.
  ASSERT_EQ(open_by_scan(&device, zr_open_first, *a), ZR_OK);
  zr_device_info info{};
  ASSERT_EQ(zr_get_device_info(device, &info), ZR_OK) << zr_last_error(device);
  EXPECT_STREQ(info.serial, "SIMA0001");
  zr_close(device);
}

TEST_F(Discovery, DeviceInfoCutsALongPort) {
  const std::string name(70 - dir.size() - 1, 'p');
  const auto a = add(name, identity_config("QARN", "TDC", "SIMA0001"));
  ASSERT_EQ(a->link_path.size(), 70u);
  zr_device* device = nullptr;
  ASSERT_EQ(zr_open(&device, a->link_path.c_str(), 3000000), ZR_OK);
  zr_device_info info{};
  ASSERT_EQ(zr_get_device_info(device, &info), ZR_OK) << zr_last_error(device);
  EXPECT_EQ(std::string(info.port), a->link_path.substr(0, 63));
  zr_close(device);
}

TEST_F(Discovery, NothingAttached) {
  zr_discovery* list = reinterpret_cast<zr_discovery*>(this);
  ASSERT_EQ(zr_discover(&list), ZR_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(zr_discover_count(list), 0u);
  EXPECT_EQ(zr_discover_port(list, 0), nullptr);
  EXPECT_EQ(zr_discover_identity(list, 0), nullptr);
  zr_device_info info{};
  std::strcpy(info.serial, "untouched");
  EXPECT_EQ(zr_discover_info(list, 0, &info), ZR_INVALID_ARGUMENT);
  EXPECT_STREQ(info.serial, "untouched");
  zr_discover_free(list);

  EXPECT_EQ(zr_discover_count(nullptr), 0u);
  EXPECT_EQ(zr_discover_port(nullptr, 0), nullptr);
  EXPECT_EQ(zr_discover_info(nullptr, 0, &info), ZR_INVALID_ARGUMENT);
  zr_discover_free(nullptr);
  EXPECT_EQ(zr_discover(nullptr), ZR_INVALID_ARGUMENT);

  zr_device* device = reinterpret_cast<zr_device*>(this);
  EXPECT_EQ(zr_open_first(&device), ZR_NOT_FOUND);
  EXPECT_EQ(device, nullptr);
  // Nothing was left out: the reason says why nothing answered.
  const std::string why = zr_last_error(nullptr);
  EXPECT_TRUE(why.rfind("FTDI D2XX runtime not available", 0) == 0 ||
              why.rfind("no FTDI FIFO module is attached", 0) == 0)
      << why;
  EXPECT_NE(why.find("; no serial port"), std::string::npos) << why;
  EXPECT_STREQ(zr_discover_left_out(nullptr), "");
  EXPECT_EQ(zr_open_serial(&device, "SIM00001"), ZR_NOT_FOUND);
  EXPECT_EQ(zr_open_first(nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_open_serial(nullptr, "SIM00001"), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_open_serial(&device, nullptr), ZR_INVALID_ARGUMENT);
  EXPECT_EQ(zr_get_device_info(nullptr, &info), ZR_INVALID_ARGUMENT);
}

}  // namespace
