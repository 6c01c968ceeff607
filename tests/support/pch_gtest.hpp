// Headers every GoogleTest program of the suite parses, precompiled once per
// build folder (tests/CMakeLists.txt, QARN_TEST_PCH) and loaded by each test
// source in place of parsing them again. Only the toolchain's own headers go
// here: a project header can depend on a program's own definitions.
// CMake takes the list from the `#include <...>` lines below
// (cmake/qarn_pch.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
