/*
 * Hands the arguments, the build-time source root and the standard streams to run, whose result
 * becomes the exit code.
 */
#include "overflow_frequency.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return qarn::verify::overflow_frequency::run(argc, argv, QARN_VERIFICATION_SOURCE_ROOT, std::cout, std::cerr);
}
