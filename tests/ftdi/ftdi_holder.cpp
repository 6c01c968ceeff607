// Another process that holds an FTDI module, for the claim tests:
//
//   ftdi_holder claim KEY      takes the module's claim only
//   ftdi_holder open SERIAL    opens the module as command bridge
//
// Prints "held" (then, for open, its own device listing as "device <selector>
// <in use>" lines and "end") or "error <text>", and keeps the module until
// its standard input closes.
#include "ftdi/FtdiStream.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace qarn::timing;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ftdi_holder claim KEY | open SERIAL\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::optional<FtdiClaim> claim;
  FtdiStreamReader reader;
  std::string error;
  if (mode == "claim") {
    claim = try_claim_ftdi_device(argv[2], error);
  } else if (reader.open(FtdiStreamReader::Mode::async, argv[2], "")) {
    error.clear();
  } else {
    error = reader.last_error.empty() ? "open failed" : reader.last_error;
  }
  if (!error.empty()) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("held\n");
  if (mode == "open") {
    for (const FtdiStreamDevice& d : list_ftdi_stream_devices(error)) {
      std::printf("device %s %d\n", d.selector.c_str(), d.in_use ? 1 : 0);
    }
    std::printf("end\n");
  }
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
