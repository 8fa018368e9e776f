#!/usr/bin/env bash
# Builds and runs the 3D world benchmark (update CPU time and frame time), with the reference
# visualiser's frame time at the same size beside it when the peer library is installed.
# Usage: bash bench/run_three_worlds.sh [WIDTHxHEIGHT] [FRAMES]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-1280x720}
frames=${2:-120}
cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQA_BUILD_BENCH=ON -DVELQA_BUILD_TESTS=OFF >/dev/null
cmake --build "$here/build-bench" -j 2 --target velqa_bench_three_worlds
"$here/build-bench/bench/velqa_bench_three_worlds" "$size" "$frames" | tee /tmp/velqa-three-worlds.txt
if cmake --build "$here/build-bench" -j 2 --target velqa_bench_reference_fps >/dev/null 2>&1; then
  "$here/build-bench/bench/velqa_bench_reference_fps" "$size" "$frames" | tee /tmp/velqa-reference-fps.txt
else
  echo "reference not installed (apt-get install libprojectm-dev projectm-data): ours only"
fi
