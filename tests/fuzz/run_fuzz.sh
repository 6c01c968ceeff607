#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer), writes a seed corpus, replays the regression
# inputs kept in the tree (tests/fuzz/regressions/<target>/) and runs each
# target for a short time, a few targets at a time. Fails when a target
# crashes, trips a sanitizer or one of its own checks, allocates more than
# the malloc limit or hangs, on a regression input or while fuzzing.
#
#   tests/fuzz/run_fuzz.sh [--build-only | --no-build] [seconds per target, default 30]
#
# --build-only builds the targets and stops; --no-build runs the targets an
# earlier --build-only left in the build folder.
#
# Targets: the stream file reader, the tag file reader, the stream decoder,
# the stream decoder's fast path against its plain path, the stream file
# header reader, the calibration file loader, the command
# link (device replies, over a stand-in FTDI run-time library built here),
# the desktop program's plot data file and plot CSV readers (Qt Core and Gui,
# found through pkg-config), the look-up table file "fine_lut.bin", the
# relay client's stream (over loopback TCP; Qt Core), the verification
# programs' ".ini" files, and the desktop program's "last_config.json" through
# its configuration reader and every experiment tab's loadConfig (Qt Widgets
# on the offscreen platform, GSL; the tabs' headers go through Qt's moc here).
#
# QARN_FUZZ_DIR sets the build folder (default build-fuzz); CXX_FUZZ the
# compiler (default clang++); QARN_FUZZ_JOBS how many targets run at once
# (default 3); QARN_FUZZ_TARGETS a blank-separated subset of targets. Crash
# inputs are kept in the build folder as <target>-crash-*, -leak-*, -oom-*
# or -timeout-* files; the corpus each target grows stays in
# corpus_<target> and is used again by the next run.
#
# Exit status: 0 when every target ran clean, 1 when one failed, 2 when the
# compiler or libFuzzer is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
mode=all
case ${1:-} in
  --build-only) mode=build; shift ;;
  --no-build) mode=run; shift ;;
esac
seconds=${1:-30}
out=${QARN_FUZZ_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
jobs=${QARN_FUZZ_JOBS:-3}
all_targets=(fuzz_stream_file_reader fuzz_tag_file_reader fuzz_stream_decoder fuzz_decoder_paths fuzz_stream_header
             fuzz_calibration_file fuzz_command_link fuzz_plot_files fuzz_fine_lut_file fuzz_relay_stream
             fuzz_verification_ini fuzz_last_config)
read -r -a targets <<<"${QARN_FUZZ_TARGETS:-${all_targets[*]}}"

# Seed folder (under the seed corpus) and largest input of each target.
seeds_of() {
  case $1 in
    fuzz_stream_file_reader | fuzz_tag_file_reader) echo files ;;
    fuzz_stream_decoder | fuzz_decoder_paths) echo decoder ;;
    fuzz_stream_header) echo header ;;
    fuzz_calibration_file) echo calibration ;;
    fuzz_command_link) echo command_link ;;
    fuzz_plot_files) echo plot_files ;;
    fuzz_fine_lut_file) echo fine_lut ;;
    fuzz_relay_stream) echo relay_stream ;;
    fuzz_verification_ini) echo ini ;;
    fuzz_last_config) echo last_config ;;
    *) echo "run_fuzz: unknown target $1" >&2; exit 2 ;;
  esac
}
max_len_of() {
  case $1 in
    fuzz_stream_header | fuzz_command_link | fuzz_verification_ini) echo 4096 ;;
    fuzz_stream_decoder | fuzz_decoder_paths) echo 16384 ;;
    *) echo 65536 ;;
  esac
}

for target in "${targets[@]}"; do seeds_of "$target" >/dev/null; done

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

if [ "$mode" != run ]; then
  # The stand-in run-time library is loaded from this folder only while it is
  # writable by its owner alone (the library's check against planted files).
  mkdir -p "$out/obj"
  chmod go-w "$out"
  # The version header CMake generates, made here from the same template.
  mkdir -p "$out/generated"
  project_version=$(sed -n 's/^project(qarn_timing VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  firmware_revision=$(sed -n 's/^set(QARN_FIRMWARE_REVISION "\([^"]*\)").*/\1/p' CMakeLists.txt)
  sed -e "s/@PROJECT_VERSION@/$project_version/" -e "s/@QARN_FIRMWARE_REVISION@/$firmware_revision/" \
    cmake/qarn_timing_version.h.in >"$out/generated/qarn_timing_version.h"
  # Line tables (-g1) are all the debug information a crash report needs to
  # name files and lines; full debug information took two thirds longer to
  # compile.
  common=(-std=c++20 -g1 -O1 -fno-omit-frame-pointer -Wall -Wextra
          -Iinclude -Isim/include -Ilibrary -I"$out/generated")
  sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # The library's sources (the file readers, the calibration file, the device
  # object with its transports, and the exported functions the verification
  # programs call). They go into an archive, so each target links what it
  # calls, exactly as the library runs it. One folder per layer.
  layers=(library/*/)

  # The library's objects compile through ccache when it is installed (as the
  # CMake builds do), so an unchanged source is not compiled again. Each
  # compile writes its dependency file (-MD), from which ccache's depend mode
  # learns the headers without running the preprocessor first.
  cache=()
  if command -v ccache >/dev/null; then
    cache=(env CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 ccache)
  fi

  # Like the CMake builds (QARN_UNITY_BUILD), each folder of the library
  # compiles in batches of eight sources, each batch one translation unit
  # that includes them, so the shared headers are parsed once per batch. The
  # batch files name the sources relative to the source folder (found
  # through -I.), so that two clones of one commit share their cached
  # objects. QARN_FUZZ_UNITY=0 compiles every source on its own. The experiment tabs below stay one
  # source per object: they come from several of the desktop program's
  # libraries, whose file-scope names are kept apart only within each one.
  unity_batch=8
  # unity_sources <label> <source>...: sets `unity` to the batch files
  # $out/unity/<label>_<n>.cpp, or to the sources themselves when batches are
  # off.
  unity_sources() {
    local label=$1 i batch
    shift
    local list=("$@")
    unity=("${list[@]}")
    [ "${QARN_FUZZ_UNITY:-1}" = 1 ] || return 0
    unity=()
    mkdir -p "$out/unity"
    for ((i = 0; i < ${#list[@]}; i += unity_batch)); do
      batch="$out/unity/${label}_$((i / unity_batch)).cpp"
      printf '#include "%s"\n' "${list[@]:i:unity_batch}" >"$batch.new"
      # Rewritten only when it changes: an unchanged batch keeps its time.
      if cmp -s "$batch.new" "$batch"; then rm "$batch.new"; else mv "$batch.new" "$batch"; fi
      unity+=("$batch")
    done
  }
  sources=()
  for layer in "${layers[@]}"; do
    layer=${layer%/}
    unity_sources "library_${layer#library/}" "$layer"/*.cpp
    sources+=("${unity[@]}")
  done

  echo "== building fuzz targets in $out"
  objs=()
  for src in "${sources[@]}"; do
    obj="$out/obj/$(basename "${src%.cpp}").o"
    "${cache[@]}" "$cxx" "${common[@]}" -I. "${sanitize[@]}" -fsanitize=fuzzer-no-link -MD -c "$src" -o "$obj" &
    objs+=("$obj")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
  rm -f "$out/libqarn_fuzz.a"
  ar rcs "$out/libqarn_fuzz.a" "${objs[@]}"
  # The experiment tabs for fuzz_last_config: the tab framework, the six kinds
  # with their engines (the coincidence engine and the gate tally from
  # gui/device_controller/),
  # the experiment factory and the configuration file reader, each source
  # compiled once into obj/gui through ccache (also when another run or
  # folder compiled it before), the Qt classes' moc sources made here.
  gui_objs=()
  gui_link=()
  if [[ " ${targets[*]} " == *" fuzz_last_config "* ]]; then
    if ! gui_flags=$(pkg-config --cflags Qt6Widgets 2>/dev/null) || ! gui_libs=$(pkg-config --libs Qt6Widgets gsl 2>/dev/null); then
      echo "run_fuzz: Qt6Widgets or gsl not found by pkg-config (Debian: apt-get install qt6-base-dev libgsl-dev)" >&2
      exit 2
    fi
    moc="$(pkg-config --variable=libexecdir Qt6Core)/moc"
    [ -x "$moc" ] || { echo "run_fuzz: $moc not found (Debian: apt-get install qt6-base-dev-tools)" >&2; exit 2; }
    read -r -a gui_cflags <<<"$gui_flags"
    read -r -a gui_link <<<"$gui_libs"
    gui_dirs=(gui/experiment_framework gui/counting_experiments gui/correlation_frequency_experiments)
    gui_includes=(-Igui/device_controller -Igui/main_window -I"$(pkg-config --variable=includedir Qt6Core)/QtConcurrent"
                  -I"$out/moc")
    for d in "${gui_dirs[@]}"; do gui_includes+=(-I"$d"); done
    gui_sources=(gui/main_window/ConfigFile.cpp gui/main_window/ExperimentFactory.cpp
                 gui/device_controller/CoincidenceTabEngine.cpp gui/device_controller/GateTally.cpp)
    gui_started=$SECONDS
    rm -rf "$out/moc" && mkdir -p "$out/moc" "$out/obj/gui"
    for d in "${gui_dirs[@]}"; do
      for f in "$d"/*.cpp "$d"/*.hpp; do
        [[ $f == *.cpp ]] && gui_sources+=("$f")
        grep -q "Q_OBJECT" "$f" || continue
        # A header's moc source is compiled on its own; a source's is
        # included by it as "<name>.moc".
        if [[ $f == *.hpp ]]; then
          "$moc" "$f" -o "$out/moc/moc_$(basename "${f%.hpp}").cpp"
          gui_sources+=("$out/moc/moc_$(basename "${f%.hpp}").cpp")
        else
          "$moc" "$f" -o "$out/moc/$(basename "${f%.cpp}").moc"
        fi
      done
    done
    # Qt's widget headers (gui/gui_pch.hpp, as the CMake builds use it)
    # precompiled once with these sources' flags and loaded by each of them
    # in place of parsing them again: one tab source took 12.2 CPU-seconds
    # in place of 18.8. ccache hashes the header's contents.
    gui_flags_all=("${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -fPIC "${gui_includes[@]}" "${gui_cflags[@]}")
    gui_cache=()
    if [ ${#cache[@]} -gt 0 ]; then gui_cache=("${cache[@]:0:1}" CCACHE_SLOPPINESS=pch_defines,time_macros "${cache[@]:1}"); fi
    gui_pch="$out/obj/gui/gui_pch.hpp.pch"
    "${gui_cache[@]}" "$cxx" "${gui_flags_all[@]}" -x c++-header gui/gui_pch.hpp -o "$gui_pch"
    for src in "${gui_sources[@]}"; do
      obj="$out/obj/gui/$(basename "${src%.cpp}").o"
      "${gui_cache[@]}" "$cxx" "${gui_flags_all[@]}" -include-pch "$gui_pch" -MD -c "$src" -o "$obj" &
      gui_objs+=("$obj")
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    done
    wait
    echo "   ${#gui_sources[@]} experiment tab sources: $((SECONDS - gui_started)) s"
  fi
  # The plot file readers are a plain source of the desktop program over Qt
  # Core and Gui (no moc, no window system).
  qt_gui=()
  qt_core=()
  for target in "${targets[@]}"; do
    case $target in
      fuzz_plot_files) module=Qt6Gui ;;
      fuzz_relay_stream) module=Qt6Core ;;
      *) continue ;;
    esac
    if ! qt_flags=$(pkg-config --cflags --libs "$module" 2>/dev/null); then
      echo "run_fuzz: $module not found by pkg-config (Debian: apt-get install qt6-base-dev)" >&2
      exit 2
    fi
    if [ "$module" = Qt6Gui ]; then read -r -a qt_gui <<<"$qt_flags"; else read -r -a qt_core <<<"$qt_flags"; fi
  done
  for target in "${targets[@]}"; do
    if [ "$target" = fuzz_plot_files ]; then
      "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer -fPIC -Igui/experiment_framework "tests/fuzz/$target.cpp" \
        gui/experiment_framework/PlotDataFile.cpp -o "$out/$target" "${qt_gui[@]}" -pthread &
    elif [ "$target" = fuzz_relay_stream ]; then
      "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer -fPIC -Igui/device_controller "tests/fuzz/$target.cpp" \
        gui/device_controller/RelayClient.cpp -o "$out/$target" "${qt_core[@]}" -pthread &
    elif [ "$target" = fuzz_last_config ]; then
      "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer -fPIC "${gui_includes[@]}" "${gui_cflags[@]}" \
        "tests/fuzz/$target.cpp" "${gui_objs[@]}" "$out/libqarn_fuzz.a" -o "$out/$target" "${gui_link[@]}" -pthread -ldl &
    elif [ "$target" = fuzz_verification_ini ]; then
      "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer -Iverification "tests/fuzz/$target.cpp" \
        verification/internal_stream_xcorr/internal_stream_xcorr.cpp verification/overflow_frequency/overflow_frequency.cpp \
        verification/stream_file_xcorr/stream_file_xcorr.cpp "$out/libqarn_fuzz.a" -o "$out/$target" -pthread -ldl &
    else
      "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer "tests/fuzz/$target.cpp" "$out/libqarn_fuzz.a" \
        -o "$out/$target" -pthread -ldl &
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  if [ ${#qt_gui[@]} -gt 0 ]; then
    "$cxx" "${common[@]}" "${sanitize[@]}" -fPIC -Igui/experiment_framework tests/fuzz/make_plot_seeds.cpp \
      gui/experiment_framework/PlotDataFile.cpp -o "$out/make_plot_seeds" "${qt_gui[@]}" -pthread &
  fi
  "$cxx" -std=c++20 -g1 -O1 -Wall -Wextra -fPIC -shared tests/fuzz/fuzz_d2xx_standin.cpp -o "$out/libftd2xx.so" &
  "$cxx" "${common[@]}" "${sanitize[@]}" tests/fuzz/make_seeds.cpp library/files/stream_files.cpp library/files/tag_files.cpp \
    -o "$out/make_seeds" -pthread &
  wait
  for target in "${targets[@]}"; do
    [ -x "$out/$target" ] || { echo "run_fuzz: $target did not build" >&2; exit 1; }
  done
  [ -f "$out/libftd2xx.so" ] && [ -x "$out/make_seeds" ] || { echo "run_fuzz: build failed" >&2; exit 1; }
  chmod go-w "$out/libftd2xx.so"
fi
if [ "$mode" = build ]; then
  echo "   fuzz targets built"
  exit 0
fi
if [ "$mode" = run ]; then
  for f in "${targets[@]}" libftd2xx.so make_seeds; do
    [ -e "$out/$f" ] || { echo "run_fuzz: $out/$f is missing (build it with --build-only)" >&2; exit 1; }
  done
fi

echo "== seed corpus"
rm -rf "$out/seeds" && mkdir -p "$out/seeds"
"$out/make_seeds" "$out/seeds"
if [[ " ${targets[*]} " == *" fuzz_plot_files "* ]]; then
  [ -x "$out/make_plot_seeds" ] || { echo "run_fuzz: make_plot_seeds did not build" >&2; exit 1; }
  mkdir -p "$out/seeds/plot_files"
  "$out/make_plot_seeds" "$out/seeds/plot_files"
fi
# The programs' own ".ini" files seed their reader.
mkdir -p "$out/seeds/ini"
cp verification/*/*.ini "$out/seeds/ini/"
# The tabs write their own configurations: one tab of each kind, as saved.
if [[ " ${targets[*]} " == *" fuzz_last_config "* ]]; then
  mkdir -p "$out/seeds/last_config"
  QARN_FUZZ_CONFIG_SEEDS="$out/seeds/last_config" ASAN_OPTIONS=detect_leaks=0 "$out/fuzz_last_config" >/dev/null 2>&1 ||
    { echo "run_fuzz: fuzz_last_config could not write its seeds" >&2; exit 1; }
fi
(cd "$out/seeds" && for d in *; do echo "$d: $(ls "$d" | wc -l) inputs"; done)

# Inputs are bounded per target; no single allocation may pass 256 MiB (a
# length field must never turn into one).
limits=(-timeout=20 -malloc_limit_mb=256 -rss_limit_mb=2048)

# Replays the target's regression inputs, then fuzzes it; writes its status.
run_target() {
  local target=$1 bin="$out/$1" log="$out/$1.log"
  local regressions="tests/fuzz/regressions/$target" corpus="$out/corpus_$target"
  local status=0
  mkdir -p "$corpus"
  : >"$log"
  local inputs=()
  if [ -d "$regressions" ]; then
    for f in "$regressions"/*; do [ -f "$f" ] && inputs+=("$f"); done
  fi
  if [ ${#inputs[@]} -gt 0 ]; then
    echo "-- replaying ${#inputs[@]} regression inputs" >>"$log"
    "$bin" "${limits[@]}" -artifact_prefix="$out/$target-" "${inputs[@]}" >>"$log" 2>&1 || status=1
  fi
  if [ "$status" -eq 0 ] && [ "$seconds" -gt 0 ]; then
    echo "-- fuzzing for ${seconds}s" >>"$log"
    local dirs=("$corpus" "$out/seeds/$(seeds_of "$target")")
    [ -d "$regressions" ] && dirs+=("$regressions")
    "$bin" "${dirs[@]}" -max_total_time="$seconds" -max_len="$(max_len_of "$target")" "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix="$out/$target-" >>"$log" 2>&1 || status=1
  fi
  echo "$status" >"$out/$target.status"
}

echo "== running ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for target in "${targets[@]}"; do
  rm -f "$out/$target.status"
  run_target "$target" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait || true

status=0
for target in "${targets[@]}"; do
  if [ "$(cat "$out/$target.status" 2>/dev/null)" != 0 ]; then
    echo "run_fuzz: $target failed; see $out/$target.log" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  else
    replayed=$(grep -E "^-- replaying" "$out/$target.log" | grep -oE "[0-9]+" || echo 0)
    echo "$target: $replayed regression inputs clean;" \
         "$(grep -E "^Done [0-9]+ runs" "$out/$target.log" | tail -n 1)" \
         "$(grep -E "^#[0-9]+[[:space:]]+DONE" "$out/$target.log" | grep -oE "cov: [0-9]+ ft: [0-9]+ corp: [^ ]+" | tail -n 1)"
  fi
done
exit $status
