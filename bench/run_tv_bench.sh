#!/usr/bin/env bash
# The TV receiver's figures: the push's click-to-onset and click-to-audible delays on loopback
# against a private sound server with two null outputs (the desktop's and the TV's), and the TV
# render loop's frame time at its defaults on the headless context.
# Usage: bash bench/run_tv_bench.sh [CLICKS] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clicks=${1:-30}
build=${2:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQA_BUILD_BENCH=ON -DVELQA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target tv_latency_bench tv_render_bench
extra_sinks=velqa_tv_bench
source "$here/bench/private_sound_server.sh"
# Its own network namespace when it can have one, so the cast's advertisement stays here.
if unshare -n true 2>/dev/null; then
  unshare -n bash -c "ip link set lo up; TV_SINK=velqa_tv_bench '$build/bench/tv_latency_bench' $clicks"
else
  TV_SINK=velqa_tv_bench "$build/bench/tv_latency_bench" "$clicks"
fi
"$build/bench/tv_render_bench" 600 1920x1080
