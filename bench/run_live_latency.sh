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
dir=$(mktemp -d)
trap 'kill $pulse 2>/dev/null || true; rm -rf "$dir"' EXIT
{
  echo "load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1"
  echo "load-module module-null-sink sink_name=velqa_bench format=float32le rate=48000 channels=2 norewinds=1"
  echo "set-default-sink velqa_bench"
} >"$dir/bench.pa"
HOME="$dir" XDG_RUNTIME_DIR="$dir" timeout 3600 pulseaudio -n -F "$dir/bench.pa" --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no >"$dir/log" 2>&1 &
pulse=$!
for _ in $(seq 1 50); do [ -S "$dir/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$dir/native"
default=$(grep -o 'NATIVE_CUSHION_MS = [0-9.]*' "$here/src/runtime/audio/audio_session.h" | awk '{print $3}')
"$build/bench/live_latency_bench" "$clicks" "$default" 2
"$build/bench/live_latency_bench" "$clicks" 40 2
"$build/bench/cast_bench" 2>&1 | tail -5
