// The modules' EEPROM (read, program, kept across processes) and the USB
// port cycle.
#include "standin_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ftdi_test {
namespace {

// Reads and programs a module's EEPROM through an open channel handle, and checks what a port
// cycle ends and what it leaves alone. The record and its four string buffers travel together,
// since the calls take the strings as separate arguments. Its header must be valid before either
// call, so the constructor fills it in. Changes are made by reading, altering the flags and
// writing the whole record back, then confirmed through a fresh record and a second process.
struct Eeprom {
  FT_PROGRAM_DATA data;
  char manufacturer[64] = {}, manufacturer_id[16] = {}, description[64] = {}, serial[64] = {};
  Eeprom() {
    // Clears the string pointers inside the record too, which is why a read can later be checked
    // for leaving them null. It has to come before the header fields are set.
    std::memset(&data, 0, sizeof data);
    data.Signature1 = 0x00000000;
    data.Signature2 = 0xFFFFFFFF;
    data.Version = 3;
  }
  FT_STATUS read(D2xx& ft, FT_HANDLE h) {
    return ft.EE_ReadEx(h, &data, manufacturer, manufacturer_id, description, serial);
  }
  FT_STATUS program(D2xx& ft, FT_HANDLE h) {
    return ft.EE_ProgramEx(h, &data, manufacturer, manufacturer_id, description, serial);
  }
  // Both channels in 245 FIFO mode, by the fields the library examines.
  bool both_fifo() const {
    // Eight flags per channel: the two FIFO ones must be set and the other six clear, so a single
    // leftover serial port flag makes this false.
    const FT_PROGRAM_DATA& d = data;
    return d.IFAIsFifo && d.IFAIsFifo7 && !d.IFAIsFifoTar && !d.IFAIsFastSer && !d.AIsVCP && !d.IFAIsFifoTar7 &&
           !d.IFAIsFastSer7 && !d.AIsVCP7 && d.IFBIsFifo && d.IFBIsFifo7 && !d.IFBIsFifoTar && !d.IFBIsFastSer &&
           !d.BIsVCP && !d.IFBIsFifoTar7 && !d.IFBIsFastSer7 && !d.BIsVCP7;
  }
};

// Module 0 keeps its defaults, which are FIFO mode and serial QT000001; only module 1 starts out
// in the other mode.
constexpr const char* kFifoAndUart =
    "ftdi.modules = 2\n"
    "ftdi.module.1.serial = QT000002\n"
    "ftdi.module.1.eeprom = uart\n";

TEST_F(StandIn, EepromReadsAsShippedAndProgramsForFifo) {
  load(kFifoAndUart);
  FT_HANDLE fifo_module = nullptr, uart_module = nullptr;
  ASSERT_EQ(ft.OpenEx(const_cast<char*>("QT000001A"), FT_OPEN_BY_SERIAL_NUMBER, &fifo_module), FT_OK);
  ASSERT_EQ(ft.OpenEx(const_cast<char*>("QT000002A"), FT_OPEN_BY_SERIAL_NUMBER, &uart_module), FT_OK);

  Eeprom a;
  ASSERT_EQ(a.read(ft, fifo_module), FT_OK);
  EXPECT_TRUE(a.both_fifo());
  EXPECT_STREQ(a.manufacturer, "FTDI");
  EXPECT_STREQ(a.manufacturer_id, "FT");
  EXPECT_STREQ(a.description, "FT2232H MiniModule");
  // The EEPROM holds the module's serial without a channel letter, although the handle was opened
  // as QT000001A.
  EXPECT_STREQ(a.serial, "QT000001");
  EXPECT_EQ(a.data.VendorId, 0x0403);
  EXPECT_EQ(a.data.ProductId, 0x6010);
  // The caller's header and string pointers stay as they were.
  EXPECT_EQ(a.data.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(a.data.Version, 3u);
  EXPECT_EQ(a.data.Manufacturer, nullptr);

  Eeprom b;
  ASSERT_EQ(b.read(ft, uart_module), FT_OK);
  EXPECT_FALSE(b.both_fifo());
  EXPECT_EQ(b.data.AIsVCP7, 1);
  EXPECT_STREQ(b.serial, "QT000002");

  // Program it the way the library does: FIFO on both channels, everything
  // else as read.
  FT_PROGRAM_DATA& d = b.data;
  d.IFAIsFifo = d.IFBIsFifo = d.IFAIsFifo7 = d.IFBIsFifo7 = 1;
  d.IFAIsFifoTar = d.IFAIsFastSer = d.AIsVCP = d.IFBIsFifoTar = d.IFBIsFastSer = d.BIsVCP = 0;
  d.IFAIsFifoTar7 = d.IFAIsFastSer7 = d.AIsVCP7 = d.IFBIsFifoTar7 = d.IFBIsFastSer7 = d.BIsVCP7 = 0;
  ASSERT_EQ(b.program(ft, uart_module), FT_OK);
  // A new record, so that what is compared comes from the EEPROM and not from the values just
  // written.
  Eeprom again;
  ASSERT_EQ(again.read(ft, uart_module), FT_OK);
  EXPECT_TRUE(again.both_fifo());
  EXPECT_STREQ(again.serial, "QT000002");
  EXPECT_EQ(again.data.MaxPower, b.data.MaxPower);
  // Both handles must be closed before the probe starts, since a channel held here cannot be
  // opened by another process.
  ft.Close(fifo_module);
  ft.Close(uart_module);

  // The EEPROM keeps it for the next process.
  Probe probe(so_path_, {"eeprom", "QT000002A"});
  EXPECT_EQ(probe.line(), "status 0");
  EXPECT_EQ(probe.line(), "1 1 QT000002");
}

TEST_F(StandIn, EepromRefusesBadRecordsAndStrings) {
  load("");
  FT_HANDLE h = nullptr;
  ASSERT_EQ(ft.OpenEx(const_cast<char*>("QT000001A"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
  struct Case {
    const char* what;
    void (*spoil)(Eeprom&);
  } cases[] = {
      {"signature 1", [](Eeprom& e) { e.data.Signature1 = 1; }},
      {"signature 2", [](Eeprom& e) { e.data.Signature2 = 0; }},
      {"version 2", [](Eeprom& e) { e.data.Version = 2; }},
  };
  // Each case starts from a valid header and spoils one field, so the refusal can only come from
  // that field.
  for (const Case& c : cases) {
    Eeprom e;
    c.spoil(e);
    EXPECT_EQ(e.read(ft, h), FT_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(e.program(ft, h), FT_INVALID_PARAMETER) << c.what;
  }
  Eeprom e;
  // A good read first, so that the overlong serial is the only thing wrong with the record being
  // programmed.
  ASSERT_EQ(e.read(ft, h), FT_OK);
  std::strcpy(e.serial, "QT0000000000001X");  // 16 characters
  EXPECT_EQ(e.program(ft, h), FT_INVALID_PARAMETER);
  // The header is still valid here; the null manufacturer buffer alone causes the refusal.
  EXPECT_EQ(ft.EE_ReadEx(h, &e.data, nullptr, e.manufacturer_id, e.description, e.serial), FT_INVALID_PARAMETER);
  ft.Close(h);
}

TEST_F(StandIn, PortCycleEndsTheHandleButNotTheInstrument) {
  load("");
  FT_HANDLE h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x71, 0x1F, 0x1F, 0x1F, 0x1F});
  // The reply shows that the instrument has taken the masks before the port is cycled.
  ASSERT_EQ(reply(h, 0xF1).size(), 9u);

  ASSERT_EQ(ft.CyclePort(h), FT_OK);
  uint8_t byte = 0;
  uint64_t n = 0;
  // After the cycle the handle is dead but still known: transfers give FT_IO_ERROR, not
  // FT_INVALID_HANDLE, and it still has to be closed, which succeeds.
  EXPECT_EQ(ft.Read(h, &byte, 1, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  EXPECT_EQ(ft.Write(h, &byte, 1, reinterpret_cast<DWORD*>(&n)), FT_IO_ERROR);
  // The channel counts as free straight after the cycle, even before the old handle is closed.
  EXPECT_EQ(list()[0].flags & FT_FLAGS_OPENED, 0u);
  EXPECT_EQ(ft.Close(h), FT_OK);

  h = open_bridge("QT000001A");
  ASSERT_NE(h, nullptr);
  send(h, {0x72});
  const auto masks = reply(h, 0xF2);
  ASSERT_EQ(masks.size(), 9u);
  // Byte 0 is the reply id 0xF2, so byte 1 is the first mask, still 0x1F as set before the cycle.
  EXPECT_EQ(masks[1], 0x1F);
  ft.Close(h);
}

}  // namespace
}  // namespace ftdi_test
