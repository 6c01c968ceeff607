/*
 * Hands the arguments and standard streams to the offline cross-correlation check.
 */
#include "stream_file_xcorr.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return qarn::verify::stream_file_xcorr::run(argc, argv, QARN_VERIFICATION_SOURCE_ROOT, std::cout, std::cerr);
}
