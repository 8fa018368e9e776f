#!/usr/bin/env bash
# Sound-to-analysis latency of the live path against a private sound server with a null output
# (as the tests use), with both cores loaded, for the default native cushion and for 40 ms.
# Usage: bash bench/run_live_latency.sh [CLICKS] [BUILD_DIR]   (300 clicks: two minutes each)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clicks=${1:-300}
build=${2:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQA_BUILD_BENCH=ON -DVELQA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target live_latency_bench cast_bench
source "$here/bench/private_sound_server.sh"
default=$(grep -o 'NATIVE_CUSHION_MS = [0-9.]*' "$here/src/runtime/audio/audio_session.h" | awk '{print $3}')
"$build/bench/live_latency_bench" "$clicks" "$default" 2
"$build/bench/live_latency_bench" "$clicks" 40 2
"$build/bench/cast_bench" 2>&1 | tail -5
