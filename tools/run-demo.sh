#!/usr/bin/env bash
# Builds everything and runs the instrument checks on the simulated
# instrument: the live capture smoke test and the internal-stream
# cross-correlation check, each printing its report and verdict. The
# simulated instrument runs inside each program, behind the stand-in FTDI
# run-time library of the build tree. Reports of the internal-stream check
# go to logs/verification/.
#
#   tools/run-demo.sh [--stream]   --stream: the live packed-delta stream demo instead
#
# QARN_DEMO_BUILD_DIR=DIR runs the programs of an existing build tree instead
# (nothing is installed or built).
set -euo pipefail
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
# Claim files live in the temporary folder: the simulated module's serial
# (QT000001) may be claimed there by another program on this machine.
export TMPDIR="$work/tmp"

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
