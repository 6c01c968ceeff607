#!/usr/bin/env bash
# Builds everything and starts the desktop program, qarn_timing_gui, on the
# simulated instrument: it opens the stand-in's module (ftdi://QT000001)
# at start-up. Without a display (neither DISPLAY nor WAYLAND_DISPLAY) the
# program runs under xvfb-run; after a few seconds a screenshot of the
# screen is saved into the build folder, the program is ended and the
# PNG's path printed. With a display the window stays until it is closed.
# The simulated instrument runs inside the program, behind the stand-in
# FTDI run-time library of the build tree; settings, calibration files and
# "last_config.json" go to a temporary home, never the user's.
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
  build=build
  ./tools/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
fi
build=$(cd "$build" && pwd)

if [ "${1:-}" = "--stream" ]; then
  exec "$build/sim/qarn_stream_demo"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
printf 'ftdi.runtime_dir = %s/run\nftdi.modules = 1\n' "$work" >"$work/sim.conf"
export QARN_SIM_CONFIG="$work/sim.conf"
export LD_LIBRARY_PATH="$build/sim/ftdi${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The saved fine calibration of a real instrument is not touched.
export HOME="$work"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"
# Claim files live in the temporary folder: the simulated module's serial
# (QT000001) may be claimed there by another program on this machine.
export TMPDIR="$work/tmp"

if [ "${1:-}" != "--checks" ]; then
  gui="$build/gui/qarn_timing_gui"
  port="ftdi://QT000001"
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$gui" --port "$port"
    exit $?
  fi
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  shot="$build/qarn_timing_gui_demo.png"
  rm -f "$shot"
  # Program, screenshot and end in one X session, so the program's id is known.
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$1" --port "$2" &
    pid=$!
    sleep 6
    import -window root "$3" || echo "screenshot failed" >&2
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  ' demo "$gui" "$port" "$shot"
  [ -s "$shot" ] || { echo "no screenshot was taken" >&2; exit 1; }
  echo "screenshot: $shot"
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
