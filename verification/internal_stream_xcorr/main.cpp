/*
 * Forwards the command line, the build-time source root and the standard streams to run, and
 * returns its result as the exit code.
 */
#include "internal_stream_xcorr.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return qarn::verify::internal_stream_xcorr::run(argc, argv, QARN_VERIFICATION_SOURCE_ROOT, std::cout, std::cerr);
}
