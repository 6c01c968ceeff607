/*
 * Passes the arguments and standard streams to run and returns its exit code.
 */
#include "gui_live_capture_smoke.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return qarn::verify::gui_live_capture_smoke::run(argc, argv, std::cout, std::cerr);
}
