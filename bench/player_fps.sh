#!/usr/bin/env bash
# Frame rate of the player's window at 1280x800 (under Xvfb when no display is set): the bare
# world, the same world under the home overlay and the open control panel, and the gallery
# with its spotlight running. Prints frames per second over the last eight seconds and the
# program's CPU time per frame.
# Usage: bash bench/player_fps.sh [SECONDS] [WORLD]   (velqa from build/ unless VELQA is set)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
velqa=${VELQA:-$here/build/velqa}
seconds=${1:-20}
world=${2:-starfarer}
work=$(mktemp -d)
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
export XDG_CONFIG_HOME="$work/config"
echo "display $DISPLAY, window 1280x800, $seconds s each, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %14s\n' view fps "cpu ms/frame"
run() {
  local name=$1
  shift
  local trace="$work/trace.jsonl"
  /usr/bin/time -o "$work/cpu" -f '%U %S' timeout -s INT -k 10 "$seconds" "$velqa" "$@" \
    --trace "$trace" >/dev/null 2>"$work/err" || true
  python3 - "$trace" "$(tail -1 "$work/cpu")" "$name" <<'PY'
import json, sys
times = []
for line in open(sys.argv[1]):
    try:
        times.append(json.loads(line)["t"])
    except ValueError:
        break
cpu = sys.argv[2].split()
user, sys_ = (float(cpu[0]), float(cpu[1])) if len(cpu) >= 2 else (0, 0)
end = times[-1]
recent = [t for t in times if t >= end - 8]
print("%-34s %8.1f %14.1f" % (sys.argv[3], len(recent) / 8.0, 1000 * (user + sys_) / max(1, len(times))))
PY
}
run "$world, bare" --bare --world "$world"
run "$world, home overlay and panel" --world "$world"
run "gallery (Volume 1)" --gallery
