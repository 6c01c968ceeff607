#!/usr/bin/env bash
# Builds everything and runs the live demonstration on the simulated
# instrument.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
exec ./build/sim/qarn_stream_demo "$@"
