#!/usr/bin/env bash
# Builds the benchmarks without sanitizers, runs them once and writes
# bench/README.md from their results.
#
#   tools/run-bench.sh           the full run
#   tools/run-bench.sh --quick   a short run of the main cases only, to check
#                                the set-up
#
# Environment:
#   QARN_BENCH_BUILD_DIR     build folder (default: build-bench in the source tree)
#   QARN_BENCH_BUILD_TYPE    Release (default) or RelWithDebInfo
#   QARN_BENCH_JOBS          parallel build jobs (default: all CPUs)
#   QARN_BENCH_REPETITIONS   repetitions of the short benchmarks in a full run,
#                            whose medians are reported (default: 3)
#   QARN_BENCH_MEMORY_MIB    address space allowed to each benchmark program, so
#                            one that runs away fails alone (default: 8192; 0: no cap)
# Each program's JSON results and console output are kept in
# <build folder>/bench-results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-bench.sh: unknown option $arg (try --help)" >&2; exit 2 ;;
  esac
done

build=${QARN_BENCH_BUILD_DIR:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
build_type=${QARN_BENCH_BUILD_TYPE:-Release}
jobs=${QARN_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
reps=${QARN_BENCH_REPETITIONS:-3}
memory_mib=${QARN_BENCH_MEMORY_MIB:-8192}
if [ "$quick" = 1 ]; then reps=1; fi
mode=$([ "$quick" = 1 ] && echo quick || echo full)

echo "== configuring $build ($build_type, no sanitizers)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" -DQARN_SANITIZE= -DQARN_BUILD_TESTS=OFF \
      -DQARN_BUILD_BENCH=ON >/dev/null
if [ ! -f "$build/bench/Makefile" ] && [ ! -d "$build/bench/CMakeFiles" ]; then
  echo "run-bench.sh: Google Benchmark was not found (Debian package libbenchmark-dev;" \
       "tools/install-deps.sh installs it)" >&2
  exit 1
fi

targets=(bench_decoder bench_packed bench_files bench_tagstream bench_calibration bench_analysis bench_sim)
echo "== building ${targets[*]}"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

results=$build/bench-results
mkdir -p "$results"
rm -f "$results"/*.json "$results"/*.log "$results"/*.status "$results"/*.case
report=$root/bench/make_report.py
python3 "$report" stamp "$results" start --build-dir "$build" --mode "$mode" --repetitions "$reps"

repeat=()
if [ "$reps" -gt 1 ]; then repeat=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true); fi

failures=0
# run NAME PROGRAM [ARGS...]: the program's results go to NAME.json, its
# console output to NAME.log, its exit status to NAME.status.
run() {
  local name=$1 program=$2
  shift 2
  echo "== $name: $(basename "$program") $*"
  local status=0
  (
    if [ "$memory_mib" -gt 0 ]; then ulimit -v $((memory_mib * 1024)); fi
    exec "$program" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
  ) 2>&1 | tee "$results/$name.log" || status=${PIPESTATUS[0]}
  echo "$status" >"$results/$name.status"
  if [ "$status" != 0 ]; then
    echo "run-bench.sh: $name ($(basename "$program")) exited with status $status" >&2
    failures=$((failures + 1))
  fi
}

# run_each NAME PROGRAM FILTER: each case of PROGRAM that FILTER selects in
# a process of its own, as NAME-1, NAME-2, ... (NAME-N.case holds its name),
# so a case that fails takes no other case with it.
run_each() {
  local name=$1 program=$2 filter=$3 i=0 cases
  cases=$("$program" --benchmark_list_tests --benchmark_filter="$filter" | grep -v ' ')
  for c in $cases; do
    i=$((i + 1))
    echo "$c" >"$results/$name-$i.case"
    run "$name-$i" "$program" --benchmark_filter="^${c//./\\.}\$"
  done
}

b=$build/bench
# The in-memory decoder reads the first 64 MiB of each generated file's
# payload whatever the file's size; the reader end to end reads whole files,
# and 256 MiB ones are far beyond any cache without writing gigabytes.
if [ "$quick" = 1 ]; then
  run decoder "$b/bench_decoder" --benchmark_filter='/(1048576|4096)$'
  run packed "$b/bench_packed" --benchmark_filter='^locked_decoding/w16_'
  QARN_BENCH_FILE_MIB=256 run files "$b/bench_files" --benchmark_filter='^(decoder_in_memory|stream_file_read_tags)/'
  run analysis "$b/bench_analysis" --benchmark_filter='/(5000|10000)$'
  run calibration "$b/calibration/bench_calibration" \
      --benchmark_filter='BM_CalibrationRun/serial:0|BM_CalibrationStep|BM_CalibrationUpload'
  run sim "$b/bench_sim"
  run_each tagstream "$b/tagstream/bench_tagstream" 'BM_TagStream/load:4/|BM_CaptureToFile/load:4/seconds:30/stall:0'
else
  run decoder "$b/bench_decoder" "${repeat[@]}"
  run packed "$b/bench_packed" "${repeat[@]}"
  QARN_BENCH_FILE_MIB=256 run files "$b/bench_files" --benchmark_filter='^(decoder_in_memory|stream_file_read_tags)/' \
      "${repeat[@]}"
  run analysis "$b/bench_analysis" "${repeat[@]}"
  run calibration "$b/calibration/bench_calibration"
  run sim "$b/bench_sim" "${repeat[@]}"
  run_each tagstream "$b/tagstream/bench_tagstream" '.'
fi

python3 "$report" stamp "$results" end
python3 "$report" report "$results" "$root/bench/README.md"
echo "== wrote $root/bench/README.md (results in $results)"
if [ "$failures" -gt 0 ]; then
  echo "run-bench.sh: $failures benchmark run(s) failed; the report marks what is missing" >&2
  exit 1
fi
