/*
 * Builds the simulated module's EEPROM contents and keeps them in a file. The file holds a magic,
 * the record size, the raw record and four texts with their lengths, and loading reads them back
 * in that same order. Pointers inside the record mean nothing in another process, so both
 * directions null them and the texts travel as strings.
 */
#include "eeprom_image.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace qarn::sim {
namespace {

// Eight bytes without a closing NUL, so it is compared and copied by sizeof, never as a C text.
constexpr char kMagic[8] = {'Q', 'A', 'R', 'N', 'E', 'E', 'P', '1'};

// Lowest byte first on any host: 500 is 0x1F4 and becomes F4 01 00 00.
void put_u32(std::vector<char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Needs pos <= in.size(), or the subtraction wraps. The cast to uint8_t keeps a byte such as F4
// from being sign-extended over the higher bits.
bool get_u32(const std::vector<char>& in, size_t& pos, uint32_t& v) {
  if (in.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

// The length is held against both the limit and the bytes left before anything is copied, so a
// damaged length cannot read past the data.
bool get_string(const std::vector<char>& in, size_t& pos, std::string& s, size_t max) {
  uint32_t n = 0;
  if (!get_u32(in, pos, n) || n > max || in.size() - pos < n) return false;
  s.assign(in.data() + pos, n);
  pos += n;
  return true;
}

}  // namespace

// With `fifo` false both channels are set to VCP, which the library's check rejects, so the set-up
// has something to program.
EepromImage factory_eeprom(const std::string& serial_stem, const std::string& description, bool fifo) {
  EepromImage e;
  FT_PROGRAM_DATA& r = e.record;
  r.Signature1 = 0x00000000;
  r.Signature2 = 0xFFFFFFFF;
  r.Version = 3;
  r.VendorId = 0x0403;
  r.ProductId = 0x6010;
  r.MaxPower = 500;
  r.PnP = 1;
  r.SelfPowered = 0;
  r.RemoteWakeup = 0;
  r.Rev5 = 1;
  r.SerNumEnable5 = 1;
  r.USBVersion5 = 0x0200;
  r.SerNumEnable7 = 1;
  r.ALDriveCurrent = r.AHDriveCurrent = r.BLDriveCurrent = r.BHDriveCurrent = 4;  // mA
  const UCHAR is_fifo = fifo ? 1 : 0;
  const UCHAR is_vcp = fifo ? 0 : 1;
  r.IFAIsFifo = r.IFBIsFifo = r.IFAIsFifo7 = r.IFBIsFifo7 = is_fifo;
  r.AIsVCP = r.BIsVCP = r.AIsVCP7 = r.BIsVCP7 = is_vcp;
  e.manufacturer = "FTDI";
  e.manufacturer_id = "FT";
  // Cut to the limits that load_eeprom enforces; a longer text would be saved but refused on
  // loading.
  e.description = description.substr(0, kMaxEepromDescription);
  e.serial = serial_stem.substr(0, kMaxEepromSerial);
  return e;
}

void copy_record_body(FT_PROGRAM_DATA& to, const FT_PROGRAM_DATA& from) {
  const DWORD s1 = to.Signature1, s2 = to.Signature2, version = to.Version;
  char* const strings[4] = {to.Manufacturer, to.ManufacturerId, to.Description, to.SerialNumber};
  // Copies the fields before PullDownEnable8 only; from there on `to` keeps its own values. The
  // header and text pointers lie inside the copied range, which is why they are saved first and
  // put back.
  constexpr size_t end = offsetof(FT_PROGRAM_DATA, PullDownEnable8);
  std::memcpy(static_cast<void*>(&to), &from, end);
  to.Signature1 = s1;
  to.Signature2 = s2;
  to.Version = version;
  to.Manufacturer = strings[0];
  to.ManufacturerId = strings[1];
  to.Description = strings[2];
  to.SerialNumber = strings[3];
}

// Works on a local image and assigns it at the end, so a failed load leaves the caller's image as
// it was.
bool load_eeprom(const std::string& path, EepromImage& image) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < sizeof kMagic + 4 || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return false;
  size_t pos = sizeof kMagic;
  uint32_t size = 0;
  // The record is stored in this build's memory layout, so a file with another record size is
  // refused.
  if (!get_u32(data, pos, size) || size != sizeof(FT_PROGRAM_DATA) || data.size() - pos < size) return false;
  EepromImage e;
  std::memcpy(static_cast<void*>(&e.record), data.data() + pos, size);
  pos += size;
  e.record.Manufacturer = e.record.ManufacturerId = e.record.Description = e.record.SerialNumber = nullptr;
  if (!get_string(data, pos, e.manufacturer, kMaxEepromManufacturer) ||
      !get_string(data, pos, e.manufacturer_id, kMaxEepromManufacturerId) ||
      !get_string(data, pos, e.description, kMaxEepromDescription) ||
      !get_string(data, pos, e.serial, kMaxEepromSerial))
    return false;
  image = std::move(e);
  return true;
}

bool save_eeprom(const std::string& path, const EepromImage& image) {
  std::vector<char> out(kMagic, kMagic + sizeof kMagic);
  put_u32(out, sizeof(FT_PROGRAM_DATA));
  FT_PROGRAM_DATA record = image.record;
  record.Manufacturer = record.ManufacturerId = record.Description = record.SerialNumber = nullptr;
  const char* raw = reinterpret_cast<const char*>(&record);
  out.insert(out.end(), raw, raw + sizeof record);
  for (const std::string* s : {&image.manufacturer, &image.manufacturer_id, &image.description, &image.serial}) {
    put_u32(out, static_cast<uint32_t>(s->size()));
    out.insert(out.end(), s->begin(), s->end());
  }
  // Written beside the target so that the rename stays on one file system and replaces the old
  // file in one step. The process id keeps two processes from sharing a temporary file.
  const std::string temp = path + ".new." + std::to_string(::getpid());
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    // The flush is tested too, because a full disk may show only when buffered bytes are written
    // out. The block closes the file before the rename.
    if (!f.write(out.data(), static_cast<std::streamsize>(out.size())) || !f.flush()) {
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace qarn::sim
