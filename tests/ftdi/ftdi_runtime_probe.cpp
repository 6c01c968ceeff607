// Runs actions against libqarn_timing, as the desktop program would, and
// prints one line for each:
//
//   cycle:SELECTOR       "cycle <0|1> <text>"
//   eeprom               "eeprom <count> <text>"
//   small:N              both summaries into an N-byte buffer: "small <text
//                        of the cycle>|<text of the set-up>|<bytes past N
//                        untouched: 1|0>"
//   null                 both summaries with a null buffer, "null"
//   copy:FROM:TO         copies a file, "copy"
//   runtime              "runtime <path of the loaded libftd2xx.so, or none>"
//
// Built without a run path: the test chooses the libqarn_timing it loads.
#include <qarn/timing/ftdi_setup.hpp>

#include <link.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int find_runtime(dl_phdr_info* info, size_t, void* data) {
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  const std::string suffix = "/libftd2xx.so";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    *static_cast<std::string*>(data) = name;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string action = argv[i];
    if (action.rfind("cycle:", 0) == 0) {
      char text[512];
      const bool ok = qarn::timing::cycle_ftdi_usb_device_summary(action.c_str() + 6, text, sizeof text);
      std::printf("cycle %d %s\n", ok ? 1 : 0, text);
    } else if (action == "eeprom") {
      char text[512];
      const int count = qarn::timing::ensure_ftdi_fifo_eeprom_summary(text, sizeof text);
      std::printf("eeprom %d %s\n", count, text);
    } else if (action.rfind("small:", 0) == 0) {
      const size_t n = std::stoul(action.substr(6));
      std::vector<char> cycle(n + 8, '#'), setup(n + 8, '#');
      qarn::timing::cycle_ftdi_usb_device_summary("ftdi://", cycle.data(), n);
      qarn::timing::ensure_ftdi_fifo_eeprom_summary(setup.data(), n);
      bool untouched = true;
      for (size_t k = n; k < n + 8; ++k) untouched = untouched && cycle[k] == '#' && setup[k] == '#';
      auto text = [n](const std::vector<char>& v) { return std::string(v.data(), strnlen(v.data(), n)); };
      std::printf("small %s|%s|%d\n", text(cycle).c_str(), text(setup).c_str(), untouched ? 1 : 0);
    } else if (action == "null") {
      qarn::timing::cycle_ftdi_usb_device_summary(nullptr, nullptr, 100);
      qarn::timing::ensure_ftdi_fifo_eeprom_summary(nullptr, 100);
      std::printf("null\n");
    } else if (action.rfind("copy:", 0) == 0) {
      const std::string rest = action.substr(5);
      const size_t colon = rest.find(':');
      std::filesystem::copy_file(rest.substr(0, colon), rest.substr(colon + 1),
                                 std::filesystem::copy_options::overwrite_existing);
      std::printf("copy\n");
    } else if (action == "runtime") {
      std::string path;
      dl_iterate_phdr(find_runtime, &path);
      std::printf("runtime %s\n", path.empty() ? "none" : path.c_str());
    } else {
      std::fprintf(stderr, "unknown action %s\n", action.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
