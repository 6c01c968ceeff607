#!/usr/bin/env bash
# Builds and runs every test: a plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short run of the fuzz targets.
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
# compile and link about a fifth slower.
build_flags="-O2 -g1 -DNDEBUG"

run_suite() {
  local dir=$1 sanitize=$2 target=$3
  local started=$SECONDS
  local gen=("${generator[@]}")
  if [ -f "$dir/CMakeCache.txt" ]; then gen=(); fi
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_SANITIZE="$sanitize" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$build_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$build_flags" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  local built=$SECONDS
  shift 3
  local status=0
  # The report keeps each test's whole output (ctest cuts a passed test's
  # output to 1 kB by default), so that no skip goes unseen.
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 900 --output-junit ctest-junit.xml \
     --test-output-size-passed 104857600 "$@") || status=$?
  check_skips "$dir/ctest-junit.xml" || status=1
  gather_pictures "$dir"
  echo "   $dir: build $((built - started)) s, tests $((SECONDS - built)) s"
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
run_suite "$prefix" "" all
echo "== address + undefined behaviour sanitizers"
# The desktop soak (label "soak") measures the plain build only.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$prefix-asan" "address,undefined" all -LE soak
echo "== thread sanitizer (threaded tests)"
TSAN_OPTIONS=halt_on_error=1 run_suite "$prefix-tsan" "thread" qarn_thread_tests -L threads
echo "== fuzz targets"
started=$SECONDS
./tests/fuzz/run_fuzz.sh 30
echo "   fuzz targets: $((SECONDS - started)) s"
if [ -n "$cache_at_start" ]; then
  read -r hits misses <<<"$(cache_counts)"
  read -r hits0 misses0 <<<"$cache_at_start"
  echo "   compiler cache: $((hits - hits0)) hits, $((misses - misses0)) misses"
fi
echo "all tests passed in $SECONDS s"
