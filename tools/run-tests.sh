#!/usr/bin/env bash
# Builds and runs every test: a plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short run of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1 sanitize=$2 target=$3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  shift 3
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}

echo "== plain build"
run_suite build "" all
echo "== address + undefined behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan "address,undefined" all
echo "== thread sanitizer (threaded tests)"
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan "thread" qarn_thread_tests -L threads
echo "== fuzz targets"
./tests/fuzz/run_fuzz.sh 30
echo "all tests passed"
