#!/usr/bin/env bash
# The layer check: a small made-up tree with every layer passes; the same tree with one wrong
# include planted fails with exactly one line naming the file, the line and the fault; the real
# tree passes.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
checker="$repo/scripts/check_layers.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# write PATH LINE... : a file of the fixture, one argument per line.
write() {
  local path="$1"
  shift
  mkdir -p "$(dirname "$clean/$path")"
  printf '%s\n' "$@" >"$clean/$path"
}

# A clean tree: every layer (also those still to come: runtime, tv, ota, the world kit), each
# including only what it may, and tests, fuzz harnesses, benchmarks and tools doing the same.
clean="$work/clean"
write src/platform/maths.h '#pragma once' '// #include "ui/player.h" is in a comment' \
  '/* #include "app/main.h"' '   #include <SDL2/SDL.h> */' '#include <cmath>'
write src/platform/gpu/program.h '#include <epoxy/gl.h>' '#include "platform/maths.h"'
write src/platform/window/window.cpp '#include <SDL2/SDL.h>' '#include "window.h"'
write src/platform/window/window.h '#pragma once'
write src/gfx/scene.h '#include <GLES3/gl3.h>' '#include "platform/gpu/program.h"'
write src/engine/analysis/frame.h '#include "platform/maths.h"' '#include <vector>'
write src/engine/visual/engine.h '#include <epoxy/gl.h>' '#include "engine/analysis/frame.h"' \
  '#include "gfx/scene.h"'
write src/worlds/world.h '#include "engine/visual/engine.h"' '#include "gfx/scene.h"'
write src/worlds/kit/context.h '#include "worlds/world.h"' '#include "engine/analysis/frame.h"'
write src/worlds/alpha/alpha.h '#include "worlds/kit/context.h"' '#include "worlds/world.h"'
write src/worlds/beta/beta.h '#include "worlds/kit/context.h"'
write src/worlds/registry.cpp '#include "worlds/alpha/alpha.h"' '#include "worlds/beta/beta.h"'
write src/host/lib.h '#include "platform/maths.h"'
write src/ota/client.h '#include "worlds/kit/context.h"' '#include "engine/visual/engine.h"'
write src/runtime/frame_loop.h '#include "host/lib.h"' '#include "ota/client.h"' \
  '#include "worlds/world.h"'
write src/ui/player.h '#include "runtime/frame_loop.h"' '#include "imgui.h"'
write src/tv/home.h '#include "runtime/frame_loop.h"' '#include "host/lib.h"'
write src/app/main.cpp '#include "ui/player.h"' '#include "tv/home.h"'
write src/app/registry.h '#include "worlds/world.h"'
write tests/support/temp_dir.h '#include <gtest/gtest.h>'
write tests/support/high.h '#include "runtime/frame_loop.h"'
write tests/support/gpu/gpu_support.h '#include <epoxy/gl.h>' '#include "platform/gpu/program.h"'
write tests/worlds/world_helper.h '#include "worlds/kit/context.h"'
write tests/worlds/alpha_test.cpp '#include "worlds/alpha/alpha.h"' '#include "worlds/beta/beta.h"' \
  '#include "world_helper.h"' '#include "tests/support/temp_dir.h"' \
  '#include "tests/support/gpu/gpu_support.h"'
write tests/engine/visual/engine_test.cpp '#include <epoxy/gl.h>' \
  '#include "engine/visual/engine.h"' '#include "tests/support/gpu/gpu_support.h"'
write tests/platform/audio/maths_test.cpp '#include "platform/maths.h"'
write tests/runtime/frame_loop_test.cpp '#include "runtime/frame_loop.h"' \
  '#include "tests/support/high.h"'
write tests/fuzz/frame_fuzz.cpp '#include "engine/analysis/frame.h"' '#include "platform/maths.h"'
write tests/app/main_test.cpp '#include "ui/player.h"' '#include "tests/support/high.h"'
write bench/bench_helper.h '#include <epoxy/gl.h>'
write bench/fps.cpp '#include "runtime/frame_loop.h"' '#include "bench/bench_helper.h"' \
  '#include "tests/support/temp_dir.h"' '#include "bench_helper.h"' \
  '#include "app/registry.h"'
write tools/gen.h '#pragma once'
write tools/gen.cpp '#include "gen.h"' '#include "engine/analysis/frame.h"'

fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

out=$(python3 "$checker" --root "$clean" 2>"$work/err") || fail "clean tree: $out $(cat "$work/err")"
[ -z "$out" ] || fail "clean tree printed: $out"

# name | planted file | its lines (\n between lines) | the one line the check must print
cases='
sdl_in_ui|src/ui/bad.cpp|#include <SDL2/SDL.h>|src/ui/bad.cpp:1: <SDL2/SDL.h> is a window/GL header
gl_in_analysis|src/engine/analysis/bad.cpp|#include <vector>\n#include <epoxy/gl.h>|src/engine/analysis/bad.cpp:2: <epoxy/gl.h> is a window/GL header
egl_in_worlds|src/worlds/kit/bad.cpp|#include <EGL/egl.h>|src/worlds/kit/bad.cpp:1: <EGL/egl.h> is a window/GL header
sdl_in_test_of_ui|tests/ui/bad_test.cpp|#include <SDL.h>|tests/ui/bad_test.cpp:1: <SDL.h> is a window/GL header
runtime_includes_ui|src/runtime/bad.cpp|#include "ui/player.h"|src/runtime/bad.cpp:1: "ui/player.h": runtime may not include ui
ui_includes_tv|src/ui/bad.cpp|#include "tv/home.h"|src/ui/bad.cpp:1: "tv/home.h": ui may not include tv
worlds_includes_runtime|src/worlds/kit/bad.h|#include "runtime/frame_loop.h"|src/worlds/kit/bad.h:1: "runtime/frame_loop.h": worlds may not include runtime
host_includes_engine|src/host/bad.cpp|#include "engine/visual/engine.h"|src/host/bad.cpp:1: "engine/visual/engine.h": host may not include engine/visual
analysis_includes_gfx|src/engine/analysis/bad.cpp|#include "gfx/scene.h"|src/engine/analysis/bad.cpp:1: "gfx/scene.h": engine/analysis may not include gfx
platform_includes_gfx|src/platform/bad.cpp|#include "gfx/scene.h"|src/platform/bad.cpp:1: "gfx/scene.h": platform may not include gfx
world_includes_other_world|src/worlds/alpha/bad.cpp|#include "worlds/beta/beta.h"|src/worlds/alpha/bad.cpp:1: "worlds/beta/beta.h": world alpha may not include the folder of world beta
kit_includes_a_world|src/worlds/kit/bad.cpp|#include "worlds/alpha/alpha.h"|src/worlds/kit/bad.cpp:1: "worlds/alpha/alpha.h": the world kit may not include the folder of world alpha
unknown_src_folder|src/extras/bad.cpp|#include "platform/maths.h"|src/extras/bad.cpp:1: the including folder src/extras/ is not in the layer table
test_of_worlds_includes_runtime|tests/worlds/bad_test.cpp|#include "runtime/frame_loop.h"|tests/worlds/bad_test.cpp:1: "runtime/frame_loop.h": a test of worlds may not include runtime
test_of_visual_includes_ui|tests/engine/visual/bad_test.cpp|#include "ui/player.h"|tests/engine/visual/bad_test.cpp:1: "ui/player.h": a test of engine/visual may not include ui
test_reaches_up_through_support|tests/gfx/bad_test.cpp|#include "tests/support/high.h"|tests/gfx/bad_test.cpp:1: "tests/support/high.h": a test of gfx may not include runtime through tests/support/high.h
fuzz_spans_two_layers|tests/fuzz/bad_fuzz.cpp|#include "ui/player.h"\n#include "tv/home.h"|tests/fuzz/bad_fuzz.cpp:2: "tv/home.h": a fuzz harness includes the layer it fuzzes
bench_includes_tests|bench/bad.cpp|#include "tests/worlds/world_helper.h"|bench/bad.cpp:1: "tests/worlds/world_helper.h" (tests/worlds/world_helper.h): bench/ may use test helpers only from tests/support/
bench_includes_ui|bench/bad.cpp|#include "ui/player.h"|bench/bad.cpp:1: "ui/player.h": bench/ may not include ui
tools_include_tv|tools/bad.cpp|#include "tv/home.h"|tools/bad.cpp:1: "tv/home.h": tools/ may not include tv
test_includes_bench|tests/gfx/bad_test.cpp|#include "bench/bench_helper.h"|tests/gfx/bad_test.cpp:1: "bench/bench_helper.h" (bench/bench_helper.h): tests may not include benchmark files
test_includes_bench_by_name|tests/gfx/bad_test.cpp|#include "bench_helper.h"|tests/gfx/bad_test.cpp:1: "bench_helper.h" (bench/bench_helper.h): tests may not include benchmark files
test_uses_other_test_folder|tests/gfx/bad_test.cpp|#include "tests/worlds/world_helper.h"|tests/gfx/bad_test.cpp:1: "tests/worlds/world_helper.h" (tests/worlds/world_helper.h): a test under tests/gfx/ may not use helpers of tests/worlds/
climbing_include|src/gfx/bad.cpp|#include "../platform/maths.h"|src/gfx/bad.cpp:1: "../platform/maths.h" climbs with "../"
'

n=0
while IFS='|' read -r name path lines expected; do
  [ -n "$name" ] || continue
  n=$((n + 1))
  # The fault is planted into the clean tree and taken out again; a planted file never
  # replaces one of the clean tree.
  if [ -e "$clean/$path" ]; then
    fail "$name: $path is part of the clean tree"
    continue
  fi
  mkdir -p "$(dirname "$clean/$path")"
  printf '%b\n' "$lines" >"$clean/$path"
  rc=0
  out=$(python3 "$checker" --root "$clean" 2>/dev/null) || rc=$?
  rm -f "$clean/$path"
  if [ "$rc" -ne 1 ]; then
    fail "$name: exit code $rc, expected 1; output: $out"
  elif [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ]; then
    fail "$name: expected one line, got: $out"
  elif [[ "$out" != "$expected"* ]]; then
    fail "$name: got '$out', expected it to start with '$expected'"
  fi
done <<<"$cases"
out=$(python3 "$checker" --root "$clean" 2>&1) || fail "clean tree after the cases: $out"
[ "$n" -ge 20 ] || fail "only $n cases ran"

# The real tree passes.
python3 "$checker" --root "$repo" >"$work/real" 2>&1 || fail "the real tree: $(cat "$work/real")"

if [ "$fails" -ne 0 ]; then
  echo "check_layers_test: $fails failure(s)" >&2
  exit 1
fi
echo "check_layers_test: clean fixture, $n planted faults and the real tree all as expected"
