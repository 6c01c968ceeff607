#!/usr/bin/env bash
# Builds everything and starts the desktop program, qarn_timing_gui, on the
# simulated instrument, with one experiment of each kind: it opens the
# stand-in's module (ftdi://QT000001) at start-up and reads its experiments
# from tools/demo-config.json, copied as "last_config.json" into a
# temporary configuration folder (XDG_CONFIG_HOME), so the user's own
# configuration is left alone. With a display the window stays until it is
# closed. Without one (neither DISPLAY nor WAYLAND_DISPLAY) a short scripted
# run under xvfb-run saves screenshots into <build>/demo-screenshots and
# exits 0: the program as it starts, then every kind of experiment running
# in the main window, driven by the desktop test program
# (tests/desktop/test_desktop_experiments), which checks what each shows.
# The simulated instrument runs inside the program, behind the stand-in
# FTDI run-time library of the build tree; settings, calibration files and
# the configuration go to a temporary home, never the user's.
#
#   tools/run-demo.sh [--checks | --stream]
#     --checks: the live capture smoke test and the internal-stream
#               cross-correlation check instead, each printing its report
#               and verdict (reports go to logs/verification/)
#     --stream: the live packed-delta stream demo instead
#
# QARN_DEMO_BUILD_DIR=DIR runs the programs of an existing build tree instead
# (nothing is installed or built).
set -euo pipefail
case "${1:-}" in
  "" | --checks | --stream) ;;
  *) echo "usage: tools/run-demo.sh [--checks | --stream]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
if [ -n "${QARN_DEMO_BUILD_DIR:-}" ]; then
  build=$QARN_DEMO_BUILD_DIR
else
  # Its own build folder, built with Ninja when installed: a start with
  # nothing to rebuild takes a second or two (the test command's build/
  # stays as it is).
  build=build-demo
  generator=()
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
  # Only what this run starts is built: the library, the stand-in USB
  # library with the simulated instrument, and the program (or the checks,
  # or the stream demo); the tests' own programs are left to the test
  # command, but for the one desktop test program the headless run drives.
  case "${1:-}" in
    --checks) targets=(ftd2xx_standin zr_verify_gui_live_capture_smoke zr_verify_internal_stream_xcorr) ;;
    --stream) targets=(qarn_stream_demo) ;;
    *)
      targets=(ftd2xx_standin qarn_timing_gui)
      if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then targets+=(test_desktop_experiments); fi
      ;;
  esac
  echo "== installing missing packages (tools/install-deps.sh)"
  ./tools/install-deps.sh
  echo "== configuring the build in $build/"
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  echo "== building ${targets[*]}"
  echo "   (the first build takes about 15 minutes on two cores, less with more; later starts"
  echo "   rebuild only what changed, and ccache, when installed, keeps compiled files for every build folder)"
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
fi
build=$(cd "$build" && pwd)

if [ "${1:-}" = "--stream" ]; then
  exec "$build/sim/qarn_stream_demo"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
# The simulated signals: Poisson inputs 1, 2 and 4, a periodic input 3, and
# partners of input 1's events on input 2 (2.5 ns later) and of input 3's on
# input 4 (1.2 ns later), so that every experiment has something to show.
cat >"$work/sim.conf" <<EOF
ftdi.runtime_dir = $work/run
ftdi.modules = 1
input0 = poisson 200000
input1 = poisson 150000
input2 = periodic 100000 jitter=20
input3 = poisson 50000
pair = none
pair = herald=0 partners=2 fraction=0.25 delay=2500 jitter=20
pair = herald=2 partners=8 fraction=0.2 delay=1200 jitter=20
EOF
export QARN_SIM_CONFIG="$work/sim.conf"
echo "== the simulated instrument's settings: $QARN_SIM_CONFIG"
echo "   (to pull its cable while the program runs, add the line 'ftdi.fault.unplugged = 1'; 0 plugs it back)"
export LD_LIBRARY_PATH="$build/sim/ftdi${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The saved fine calibration of a real instrument is not touched.
export HOME="$work"
export XDG_CONFIG_HOME="$work/config"
# The program reads its experiments from "last_config.json" in its own
# configuration folder at start-up.
mkdir -p "$XDG_CONFIG_HOME/QARN/Qarn Timing"
cp tools/demo-config.json "$XDG_CONFIG_HOME/QARN/Qarn Timing/last_config.json"
# Recordings and measurement logs go to the temporary home too (the program's
# own default is a "logs" folder beside it), and are removed with it: the
# demo's signals make about 4.4 MB of recording a second, 16 GB an hour.
logs="$work/logs"
mkdir -p "$logs"
{
  echo "[measurement]"
  for kind in counter coincidence correlation multi_correlation frequency time_tags; do
    echo "$kind\\dataLogDirectory=$logs"
    echo "$kind\\timeTagsDirectory=$logs"
  done
} >"$XDG_CONFIG_HOME/QARN/Qarn Timing.conf"
echo "== recordings and measurement logs go to $logs, removed when the demo ends"
# Claim files live in the temporary folder: the simulated module's serial
# (QT000001) may be claimed there by another program on this machine.
export TMPDIR="$work/tmp"

if [ "${1:-}" != "--checks" ]; then
  gui="$build/gui/qarn_timing_gui"
  port="ftdi://QT000001"
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "== starting $gui --port $port"
    "$gui" --port "$port"
    exit $?
  fi
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  shots="$build/demo-screenshots"
  rm -rf "$shots"
  mkdir -p "$shots"
  # Program, screenshot and end in one X session, so the program's id is
  # known. The instrument has no saved calibration, so the program asks
  # whether to calibrate; the picture shows that question over the six tabs.
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$1" --port "$2" &
    pid=$!
    sleep 8
    import -window root "$3" || echo "screenshot failed" >&2
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  ' demo "$gui" "$port" "$shots/program_start.png"
  [ -s "$shots/program_start.png" ] || { echo "no screenshot was taken" >&2; exit 1; }
  # Every kind running: the desktop test program drives the main window on
  # the same kind of simulated instrument (with its own signals and
  # folders) and saves a picture of each tab once its checks passed.
  harness="$build/tests/desktop/test_desktop_experiments"
  [ -x "$harness" ] || { echo "$harness is not built" >&2; exit 1; }
  QT_QPA_PLATFORM=xcb QARN_DESKTOP_GALLERY_DIR="$shots" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$harness" -silent ||
    { echo "the scripted run of the experiments failed" >&2; exit 1; }
  echo "screenshots:"
  ls -1 "$shots"/*.png
  exit 0
fi

status=0
echo "== live capture smoke test"
"$build/verification/gui_live_capture_smoke/zr_verify_gui_live_capture_smoke" capture_s=2 || status=$?
echo "verdict: live capture smoke test $([ $status -eq 0 ] && echo passed || echo "failed (exit $status)")"

echo
echo "== internal-stream cross-correlation check"
code=0
"$build/verification/internal_stream_xcorr/zr_verify_internal_stream_xcorr" capture_s=2 || code=$?
echo "verdict: internal-stream check $([ $code -eq 0 ] && echo passed || echo "failed (exit $code)")"
[ $code -eq 0 ] || status=$code
exit $status
