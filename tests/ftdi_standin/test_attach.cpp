// Attach mode: the stand-in serves module 0 from an instrument that another
// front end runs, through the instrument socket server. Here the instrument
// runs in the test, its serial side driven directly.
#include "standin_fixture.hpp"

#include "instrument_socket_server.hpp"

#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace ftdi_test {
namespace {

using qarn::sim::Instrument;
using qarn::sim::InstrumentConfig;
using qarn::sim::InstrumentSocketServer;
using qarn::sim::Link;

std::vector<uint8_t> frame(std::vector<uint8_t> f) {
  f.resize(9, 0);
  return f;
}

// The serial side's reply to a frame written on it.
std::vector<uint8_t> uart_exchange(Instrument& instrument, const std::vector<uint8_t>& command) {
  instrument.host_write(Link::uart, command.data(), command.size());
  std::vector<uint8_t> out(9);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got < 9 && std::chrono::steady_clock::now() < deadline)
    got += instrument.host_read(Link::uart, out.data() + got, 9 - got, 50);
  out.resize(got);
  return out;
}

class Attach : public StandIn {
 protected:
  void SetUp() override {
    instrument = std::make_unique<Instrument>(InstrumentConfig{});
    server = std::make_unique<InstrumentSocketServer>(*instrument, path("instrument.sock"));
    load("socket = " + server->path() + "\n");
  }
  void TearDown() override {
    StandIn::TearDown();
    server.reset();
  }
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<InstrumentSocketServer> server;
};

TEST_F(Attach, BothFrontsServeOneInstrument) {
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x41});
  EXPECT_EQ(reply(h, 0xC1), (std::vector<uint8_t>{0xC1, 'Q', 'A', 'R', 'N', 0, 0, 0, 0}));

  // Masks set on the serial side read back through the bridge.
  ASSERT_EQ(uart_exchange(*instrument, frame({0x71, 0x03, 0x05, 0x09, 0x11}))[0], 0xF1);
  send(h, {0x72});
  const auto masks = reply(h, 0xF2);
  ASSERT_EQ(masks.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(masks.begin() + 1, masks.begin() + 5), (std::vector<uint8_t>{3, 5, 9, 0x11}));
  ft.Close(h);

  // A stream started on the serial side with the USB transport arrives
  // through the synchronous FIFO of the stand-in.
  ASSERT_EQ(uart_exchange(*instrument, frame({0x15, 0, 0, 0, 0, 0, 0, 0, 0x81}))[0], 0x95);
  instrument->host_write(Link::uart, frame({0x12, 0, 0, 0, 0, 0, 0, 0, 0x0F}).data(), 9);
  h = open_sync_fifo("QT000001A");
  ASSERT_NE(h, nullptr);
  EXPECT_GE(read_at_least(h, 4096).size(), 4096u);
  ft.Close(h);
}

TEST_F(Attach, UnplugReachesTheInstrumentAndEndsWithTheConnection) {
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  rewrite_config("socket = " + server->path() + "\nftdi.fault.unplugged = 1\n");
  uint64_t n = 0;
  EXPECT_EQ(ft.GetQueueStatus(h, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  EXPECT_FALSE(instrument->link_present(Link::fifo));
  // The host process goes away still unplugged: the server plugs the link
  // back in, as a real module is when its host lets go of it.
  StandIn::TearDown();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!instrument->link_present(Link::fifo) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(instrument->link_present(Link::fifo));
}

TEST_F(Attach, ServerGoneMeansIoErrorsAndNoOpen) {
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  server.reset();
  const uint8_t command[9] = {0x41};
  uint64_t n = 0;
  EXPECT_EQ(ft.Write(h, const_cast<uint8_t*>(command), 9, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  FT_STATUS status = FT_OK;
  ft.Close(h);
  EXPECT_EQ(open_bridge("QT000001A", &status), nullptr);
  EXPECT_EQ(status, FT_DEVICE_NOT_FOUND);
}

#ifdef QARN_INSTRUMENT_SIM
// The whole arrangement: qarn_instrument_sim serves the instrument on its
// pseudo-terminal and on the attach socket, this process reaches it through
// the stand-in.
TEST_F(StandIn, AttachesToARunningInstrumentSim) {
  load("socket = " + path("sim.sock") + "\n");
  Child sim({QARN_INSTRUMENT_SIM, "--die-with-parent"});
  const std::string banner = sim.line();  // printed once both fronts are up
  const size_t on = banner.rfind(" on ");
  ASSERT_NE(on, std::string::npos) << banner;
  const int pty = open(banner.substr(on + 4).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0) << banner;
  const auto masks = frame({0x71, 0x02, 0x04, 0x08, 0x10});
  ASSERT_EQ(write(pty, masks.data(), masks.size()), 9);
  uint8_t answer[9];
  size_t got = 0;
  while (got < 9) {
    pollfd p{pty, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = read(pty, answer + got, 9 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pty);
  ASSERT_EQ(got, 9u);
  EXPECT_EQ(answer[0], 0xF1);

  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x72});
  const auto back = reply(h, 0xF2);
  ASSERT_EQ(back.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.begin() + 5), (std::vector<uint8_t>{2, 4, 8, 0x10}));
  ft.Close(h);
  sim.terminate();
  EXPECT_EQ(sim.wait(), 0);
}
#endif

TEST(InstrumentSocketServer, RefusesAPathInUseAndReplacesAStaleSocket) {
  TempDir dir;
  Instrument instrument{InstrumentConfig{}};
  const std::string path = dir.path() + "/s.sock";
  {
    InstrumentSocketServer first(instrument, path);
    EXPECT_THROW(InstrumentSocketServer(instrument, path), std::runtime_error);
  }
  // A socket file nobody listens on, as a killed server leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_NO_THROW(InstrumentSocketServer(instrument, path));
  EXPECT_THROW(InstrumentSocketServer(instrument, dir.path() + "/" + std::string(120, 'x')), std::runtime_error);
}

}  // namespace
}  // namespace ftdi_test
