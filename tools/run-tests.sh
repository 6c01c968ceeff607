#!/usr/bin/env bash
# Builds and runs every test: a plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short run of the fuzz targets. While one stage runs
# its tests, the later stages build in the background at the lowest CPU
# priority; each stage still builds its own folder and runs every test.
#
# A pass means every test ran: a test that skips itself (GTEST_SKIP, QSKIP)
# fails the run unless its reason is on the short list below, and every
# skip is printed. A test dependency that is missing stops the configure.
#
# QARN_BUILD_PREFIX names the build folders (default "build": build/,
# build-asan/, build-tsan/); QARN_BUILD_JOBS the parallel compile jobs
# (default: the number of cores); QARN_TEST_JOBS the tests run at once
# (default: twice the number of cores, since most tests spend most of their
# time waiting on the simulated instrument's real-time stream); QARN_FUZZ_DIR the fuzz build folder (tests/fuzz/run_fuzz.sh);
# QARN_ARTIFACTS_DIR where the screenshots the window tests save are gathered
# after each stage, passed or not (default "artifacts": artifacts/<build
# folder>/<gallery>/*.png, kept by CI).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh --test-locale

cores=$(nproc 2>/dev/null || echo 2)
jobs=${QARN_BUILD_JOBS:-$cores}
test_jobs=${QARN_TEST_JOBS:-$((2 * cores))}
# Ninja when installed (it starts less work per step than make); a build
# folder made earlier by another generator keeps its own.
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
prefix=${QARN_BUILD_PREFIX:-build}
artifacts=${QARN_ARTIFACTS_DIR:-artifacts}

# Reasons a test may give for skipping itself that still let the run pass:
# conditions of the machine that no install can change.
allowed_skips=(
  "not running as root"
  # a decode path whose AVX-512 instructions the processor lacks (the scalar
  # and AVX2 paths fail instead when they cannot run)
  "NOT TESTED HERE: this processor lacks the instructions of the avx512"
)

# Reads the JUnit report of one ctest run and lists every skipped test with
# its reason; fails when a reason is not allowed.
check_skips() {
  python3 - "$1" "${allowed_skips[@]}" <<'PY'
import re, sys
import xml.etree.ElementTree as ET

report, allowed = sys.argv[1], sys.argv[2:]
skips = []
for case in ET.parse(report).getroot().iter("testcase"):
    out = "".join(e.text or "" for e in case.iter("system-out"))
    # GoogleTest: "<file>:<line>: Skipped", the reason, then "[  SKIPPED ] <name>".
    for m in re.finditer(r"^\[ RUN      \] (\S+)\n(.*?)^\[  SKIPPED \] \1", out, re.S | re.M):
        body = m.group(2)
        reason = body.split("Skipped\n", 1)[1].strip() if "Skipped\n" in body else body.strip()
        skips.append((case.get("name"), m.group(1), reason))
    # QtTest: "SKIP   : <class>::<function>() <reason>".
    for m in re.finditer(r"^SKIP\s+: (.+?\)) (.*)$", out, re.M):
        skips.append((case.get("name"), m.group(1), m.group(2).strip()))
failed = False
for test, name, reason in skips:
    ok = any(a in reason for a in allowed)
    failed |= not ok
    print(f"  skipped {'(allowed) ' if ok else ''}{test}: {name}: {reason or '(no reason given)'}")
if failed:
    print("a test skipped itself for a reason not on the list in tools/run-tests.sh")
sys.exit(1 if failed else 0)
PY
}

# Copies every picture a stage's tests saved (the galleries under
# <build>/tests) into the artefacts folder, one sub-folder per gallery.
gather_pictures() {
  local dir=$1 out
  out="$artifacts/$(basename "$dir")"
  rm -rf "$out"
  while IFS= read -r -d '' png; do
    local rel=${png#"$dir/tests/"}
    mkdir -p "$out/$(dirname "$rel")"
    cp "$png" "$out/$rel"
  done < <(find "$dir/tests" -name '*.png' -print0 2>/dev/null)
  if [ -d "$out" ]; then
    echo "   screenshots of $dir: $(find "$out" -name '*.png' | wc -l) in $out"
  fi
}

# Line tables are all the debug information the tests need (sanitizer and
# crash stacks name files and lines); full debug information makes every
# compile and link about a fifth slower. The address and undefined-behaviour
# stage compiles at -O1: at -O2 its instrumented sources took 30 % more CPU
# time to compile, and its tests ran no faster (1,617 test-seconds at -O2,
# 1,433 at -O1, on six CPUs). The tests' own sources are optimised less in
# every stage (tests/CMakeLists.txt).
build_flags="-O2 -g1 -DNDEBUG"
asan_flags="-O1 -g1 -DNDEBUG"

# The build's programs keep the memory they free instead of handing it back
# to the system and asking again: on a virtual machine each fresh page costs
# tens of microseconds. Qt's moc, run once per Qt test program and library
# in every stage, parses some 700 headers; it took a fifth less CPU time
# this way (2.2 in place of 2.8 CPU-seconds a run, same output). The
# compilers neither gain nor lose by it. Only the builds run with it, never
# the tests.
build_malloc="glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295:glibc.malloc.top_pad=67108864"

# Configures and builds one stage's folder. The benchmarks are not built: no
# test runs them (tools/run-bench.sh builds and runs them).
build_stage() {
  local dir=$1 sanitize=$2 target=$3
  local flags=$build_flags
  if [ "$sanitize" = "address,undefined" ]; then flags=$asan_flags; fi
  local gen=("${generator[@]}")
  if [ -f "$dir/CMakeCache.txt" ]; then gen=(); fi
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_SANITIZE="$sanitize" -DQARN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" >/dev/null || return
  # Which linker the stage's programs get (CMakeLists.txt, QARN_LLD): lld
  # links a test program two to three times faster than the default one.
  if grep -q '^QARN_HAVE_LLD:INTERNAL=1' "$dir/CMakeCache.txt"; then
    echo "   $dir: linking with lld"
  else
    echo "   $dir: linking with the compiler's default linker (lld not found)"
  fi
  GLIBC_TUNABLES=$build_malloc cmake --build "$dir" -j "$jobs" --target "$target"
}

# The stages after the first build in the background, one after another, at
# the lowest CPU priority, while the stage before runs its tests: the tests
# wait on the simulated instrument's real-time stream far more than they
# compute, and a build at the lowest priority takes only the CPU time they
# leave. Each build keeps its output in <folder>/build.log and leaves
# <folder>/build.status: its exit status, start and end (seconds of this run).
background_builds() {
  local dir sanitize target started status
  while [ $# -gt 0 ]; do
    dir=$1 sanitize=$2 target=$3
    shift 3
    started=$SECONDS
    status=0
    mkdir -p "$dir"
    if [ "$target" = fuzz ]; then
      QARN_FUZZ_DIR="$dir" ./tests/fuzz/run_fuzz.sh --build-only >"$dir/build.log" 2>&1 || status=$?
    else
      build_stage "$dir" "$sanitize" "$target" >"$dir/build.log" 2>&1 || status=$?
    fi
    echo "$status $started $SECONDS" >"$dir/build.status"
    [ "$status" -eq 0 ] || return 0
  done
}

# Waits for a background build; prints its output and how long it took.
wait_for_build() {
  local dir=$1 waited=$SECONDS status started ended
  while [ ! -f "$dir/build.status" ]; do
    if ! kill -0 "$background" 2>/dev/null && [ ! -f "$dir/build.status" ]; then
      echo "the background builds ended before $dir was built" >&2
      return 1
    fi
    sleep 1
  done
  read -r status started ended <"$dir/build.status"
  cat "$dir/build.log"
  echo "   $dir: built in $((ended - started)) s in the background, $((SECONDS - waited)) s of it waited for"
  return "$status"
}

# Ends the background builds (all their processes) when the run ends early.
end_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# Runs one stage's tests in its built folder.
run_tests() {
  local dir=$1
  local started=$SECONDS
  shift
  local status=0
  # The report keeps each test's whole output (ctest cuts a passed test's
  # output to 1 kB by default), so that no skip goes unseen.
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 900 --output-junit ctest-junit.xml \
     --test-output-size-passed 104857600 "$@") || status=$?
  check_skips "$dir/ctest-junit.xml" || status=1
  gather_pictures "$dir"
  echo "   $dir: tests $((SECONDS - started)) s"
  slowest_tests "$dir/ctest-junit.xml"
  return $status
}

# The five longest tests of a stage, from its JUnit report.
slowest_tests() {
  python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time") or 0), c.get("name")) for c in ET.parse(sys.argv[1]).getroot().iter("testcase")]
print("   longest tests: " + ", ".join(f"{n} {t:.0f} s" for t, n in sorted(cases, reverse=True)[:5]))
PY
}

# Compiler cache hits and misses so far (this machine's, all builds).
cache_counts() {
  ccache --print-stats 2>/dev/null |
    awk -F'\t' '$1=="direct_cache_hit"||$1=="preprocessed_cache_hit"{h+=$2} $1=="cache_miss"{m=$2} END{print h+0, m+0}'
}
cache_at_start=""
if command -v ccache >/dev/null; then cache_at_start=$(cache_counts); fi

echo "== plain build"
started=$SECONDS
build_stage "$prefix" "" all
echo "   $prefix: build $((SECONDS - started)) s"
fuzz_dir=${QARN_FUZZ_DIR:-build-fuzz}
rm -f "$prefix-asan/build.status" "$prefix-tsan/build.status" "$fuzz_dir/build.status"
nice -n 19 bash -c "$(declare -f background_builds build_stage); $(declare -p generator build_flags asan_flags build_malloc jobs);
  background_builds \"\$@\"" background_builds \
  "$prefix-asan" "address,undefined" all \
  "$prefix-tsan" thread qarn_thread_tests \
  "$fuzz_dir" "" fuzz &
background=$!
trap 'end_tree "$background"' EXIT
run_tests "$prefix"
echo "== address + undefined behaviour sanitizers"
wait_for_build "$prefix-asan"
# The desktop soak (label "soak") measures the plain build only.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$prefix-asan" -LE soak
echo "== thread sanitizer (threaded tests)"
wait_for_build "$prefix-tsan"
TSAN_OPTIONS=halt_on_error=1 run_tests "$prefix-tsan" -L threads
echo "== fuzz targets"
wait_for_build "$fuzz_dir"
started=$SECONDS
QARN_FUZZ_DIR="$fuzz_dir" ./tests/fuzz/run_fuzz.sh --no-build 30
echo "   fuzz targets: $((SECONDS - started)) s"
if [ -n "$cache_at_start" ]; then
  read -r hits misses <<<"$(cache_counts)"
  read -r hits0 misses0 <<<"$cache_at_start"
  echo "   compiler cache: $((hits - hits0)) hits, $((misses - misses0)) misses"
fi
echo "all tests passed in $SECONDS s"
