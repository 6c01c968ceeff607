#!/usr/bin/env bash
# Builds the libFuzzer targets of the stream file reader and the tag file
# reader with clang (AddressSanitizer + UndefinedBehaviorSanitizer), writes a
# seed corpus of valid files, and runs each target for a short time. Fails
# when a target crashes, trips a sanitizer, allocates more than the malloc
# limit or hangs.
#
#   tests/fuzz/run_fuzz.sh [seconds per target, default 30]
#
# QARN_FUZZ_DIR sets the build folder (default build-fuzz); CXX_FUZZ the
# compiler (default clang++). Crash inputs are kept in the build folder as
# crash-*, leak-*, oom-* or timeout-* files.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds=${1:-30}
out=${QARN_FUZZ_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
jobs=3

if ! command -v "$cxx" >/dev/null; then
  echo "run_fuzz: $cxx not found (Debian: apt-get install clang)" >&2
  exit 2
fi

probe=$(mktemp -d)
if [ -d /dev/shm ]; then scratch=$(mktemp -d -p /dev/shm qarn_fuzz.XXXXXX); else scratch=$(mktemp -d); fi
export QARN_FUZZ_SCRATCH=$scratch
trap 'rm -rf "$probe" "$scratch"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "run_fuzz: $cxx cannot link libFuzzer (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

mkdir -p "$out/obj" "$out/seeds"
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra
        -Iinclude -Isim/include -Ilibrary)
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
# The library sources the file readers need; the targets call the exported
# functions exactly as a program linked against the library does.
sources=(library/stream_files.cpp library/tag_files.cpp)

echo "== building fuzz targets in $out"
objs=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  objs+=("$obj")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait
for target in fuzz_stream_file_reader fuzz_tag_file_reader; do
  "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer "tests/fuzz/$target.cpp" "${objs[@]}" \
    -o "$out/$target" -pthread
done
"$cxx" "${common[@]}" "${sanitize[@]}" tests/fuzz/make_seeds.cpp library/stream_files.cpp library/tag_files.cpp \
  -o "$out/make_seeds" -pthread

echo "== seed corpus"
rm -rf "$out/seeds" && mkdir -p "$out/seeds"
"$out/make_seeds" "$out/seeds"
ls "$out/seeds"

status=0
for target in fuzz_stream_file_reader fuzz_tag_file_reader; do
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  # Inputs are whole files up to 64 KiB; no single allocation may pass
  # 256 MiB (a header length word must never turn into one).
  if ! "$out/$target" "$corpus" "$out/seeds" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
      -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" \
      >"$out/$target.log" 2>&1; then
    echo "run_fuzz: $target failed; see $out/$target.log" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$out/$target.log" || true
  fi
done
exit $status
