#!/usr/bin/env bash
# Soak of the desktop program on one CPU: the real main window under Xvfb on
# the simulated instrument, the program, its X server and the instrument
# all pinned to CPU 0 (taskset -c 0), each kind of device task in turn for
# SECONDS (default 8): the hardware counter, the hardware coincidence
# measurement, a time-tag capture under each tab kind that runs on one
# (coincidence from the tags, time tags, correlation, multi correlation,
# frequency) and a calibration run, with every kind of tab open; then the
# window is closed while counting. About 75 s in all. Meanwhile the test
# switches tabs and opens a menu now and then, and a 10 ms timer on the GUI
# thread measures how late it fires.
#
# It runs the test program test_desktop_one_cpu (which CTest runs off screen
# for 1.5 s per task) longer and in a real window, and prints per task the
# GUI thread's longest stall: how long it was blocked or busy itself (here
# including its waits for the X server, which shares the CPU), how late on
# the wall clock (which includes waiting for the CPU), and how long the
# whole process stood still. A task fails when the first exceeds 100 ms.
# Exit status: the test program's.
#
#   tools/soak-one-cpu.sh [SECONDS]
#
# QARN_BUILD_DIR=DIR uses that build folder (default build/); the test
# program is built there first when needed.
set -euo pipefail
seconds=${1:-8}
cd "$(dirname "$0")/.."
build=${QARN_BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || { echo "no configured build in $build/ (set QARN_BUILD_DIR)" >&2; exit 2; }
cmake --build "$build" --target test_desktop_one_cpu >/dev/null
program="$build/tests/desktop/test_desktop_one_cpu"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "== test_desktop_one_cpu on CPU 0, ${seconds} s per task"
status=0
QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME= QARN_ONE_CPU_SECONDS=$seconds \
  taskset -c 0 xvfb-run -a -s "-screen 0 1280x800x24" "$program" >"$log" 2>&1 || status=$?
# One line per task: "<task>: the GUI thread was blocked or busy for at most ...".
sed -n 's/^QINFO *: [^(]*([^)]*) //p' "$log"
grep -E '^(FAIL|  *Loc:|Totals:)' "$log" || true
grep -E '^FAIL: the GUI thread has not run' "$log" || true
echo "verdict: $([ $status -eq 0 ] && echo "every task passed" || echo "failed (exit $status)")"
exit $status
