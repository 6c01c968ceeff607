// One temporary HOME and TMPDIR for a whole test program, made before the
// first test and removed after the last.
#pragma once

#include "streams/stream_support.hpp"

namespace streams_test {

inline TempHome* const temp_home = static_cast<TempHome*>(::testing::AddGlobalTestEnvironment(new TempHome));

}  // namespace streams_test
