#!/usr/bin/env bash
# Builds and runs the world frame-rate benchmarks (the 2D and shader worlds, then the 3D worlds
# with their update CPU time), with the reference beside them when the peer library is
# installed; then the 3D worlds at 640x360, the post stage alone, and each world's look
# (brightness, clipping, beat response, flashes with and without the guard).
# Usage: bash bench/run_world_fps.sh [WIDTHxHEIGHT] [FRAMES]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-1280x720}
frames=${2:-240}
cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQA_BUILD_BENCH=ON -DVELQA_BUILD_TESTS=OFF >/dev/null
cmake --build "$here/build-bench" -j 2 --target velqa_bench_world_fps velqa_bench_three_worlds velqa_bench_world_look velqa_bench_post_fps
"$here/build-bench/bench/velqa_bench_world_fps" "$size" "$frames" | tee /tmp/velqa-world-fps.txt
"$here/build-bench/bench/velqa_bench_three_worlds" "$size" "$((frames / 2))" | tee /tmp/velqa-three-worlds.txt
"$here/build-bench/bench/velqa_bench_three_worlds" 640x360 "$((frames / 2))"
"$here/build-bench/bench/velqa_bench_post_fps" "$size" "$((frames / 2))"
"$here/build-bench/bench/velqa_bench_world_look"
if cmake --build "$here/build-bench" -j 2 --target velqa_bench_reference_fps >/dev/null 2>&1; then
  "$here/build-bench/bench/velqa_bench_reference_fps" "$size" "$frames" | tee /tmp/velqa-reference-fps.txt
  ours=$(awk 'NR>2 {s+=$2; n++} END {if (n) printf "%.1f", s/n}' /tmp/velqa-world-fps.txt)
  ref=$(awk '/reference mean fps/ {print $4}' /tmp/velqa-reference-fps.txt)
  echo "mean fps: ours $ours, reference $ref, ratio $(awk -v a="$ours" -v b="$ref" 'BEGIN {printf "%.2f", a/b}')"
else
  echo "reference not installed (bash scripts/setup --bench installs it): ours only"
fi
