// ftdi_standin_probe LIBRARY COMMAND [SERIAL]: a second process on the
// simulated FTDI modules, for the cross-process tests.
//   list           one line per list entry: "<serial> <flags>"
//   open SERIAL    "status <n>"; when opened, holds the channel until its
//                  input ends, then closes it
//   eeprom SERIAL  "status <n>", then "<IFAIsFifo7> <IFBIsFifo7> <serial>"
#include "ftdi/d2xx.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

template <typename Fn>
Fn entry(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const std::string command = argv[2];
  const char* serial = argc > 3 ? argv[3] : "";

  if (command == "list") {
    uint64_t count = 0;
    if (entry<FT_CreateDeviceInfoList_fn>(library, "FT_CreateDeviceInfoList")(reinterpret_cast<DWORD*>(&count)))
      return 1;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t flags = 0, type = 0, id = 0, location = 0;
      char name[64] = {}, description[128] = {};
      FT_HANDLE h = nullptr;
      entry<FT_GetDeviceInfoDetail_fn>(library, "FT_GetDeviceInfoDetail")(
          static_cast<DWORD>(i), reinterpret_cast<DWORD*>(&flags), reinterpret_cast<DWORD*>(&type),
          reinterpret_cast<DWORD*>(&id), reinterpret_cast<DWORD*>(&location), name, description, &h);
      std::printf("%s %llu\n", name, static_cast<unsigned long long>(flags));
    }
    return 0;
  }

  FT_HANDLE h = nullptr;
  const FT_STATUS status = entry<FT_OpenEx_fn>(library, "FT_OpenEx")(const_cast<char*>(serial),
                                                                    FT_OPEN_BY_SERIAL_NUMBER, &h);
  std::printf("status %u\n", static_cast<unsigned>(status));
  std::fflush(stdout);
  if (status != FT_OK) return 0;
  if (command == "open") {
    while (std::getchar() != EOF) {
    }
  } else if (command == "eeprom") {
    FT_PROGRAM_DATA data;
    std::memset(&data, 0, sizeof data);
    data.Signature1 = 0x00000000;
    data.Signature2 = 0xFFFFFFFF;
    data.Version = 3;
    char manufacturer[64] = {}, manufacturer_id[16] = {}, description[64] = {}, eeprom_serial[64] = {};
    const FT_STATUS s = entry<FT_EE_ReadEx_fn>(library, "FT_EE_ReadEx")(h, &data, manufacturer, manufacturer_id,
                                                                       description, eeprom_serial);
    if (s == FT_OK) std::printf("%u %u %s\n", data.IFAIsFifo7, data.IFBIsFifo7, eeprom_serial);
  }
  entry<FT_Close_fn>(library, "FT_Close")(h);
  return 0;
}
