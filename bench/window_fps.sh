#!/usr/bin/env bash
# Frame rate of pinned worlds in the real window (under Xvfb when no display is set), with the
# performance governor working as it does for users. Prints, per world, the frames per second
# over the last eight seconds of the run, the governor's mean internal resolution over them (a
# fraction of the window's width and height) and the program's CPU time per frame.
# Usage: bash bench/window_fps.sh [SECONDS] [WORLD...]   (velqa from build/ unless VELQA is set)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
velqa=${VELQA:-$here/build/velqa}
seconds=${1:-20}
shift || true
worlds=("$@")
[ ${#worlds[@]} -gt 0 ] || worlds=(hyperdrive neon-pulse bass-citadel)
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
echo "display $DISPLAY, $seconds s per world, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %8s %8s %14s\n' world fps scale "cpu ms/frame"
for w in "${worlds[@]}"; do
  trace="$work/$w.jsonl"
  # SDL turns SIGINT into a quit request, so the window closes cleanly and the trace is whole.
  /usr/bin/time -o "$work/cpu" -f '%U %S' timeout -s INT -k 10 "$seconds" "$velqa" --world "$w" \
    --trace "$trace" >/dev/null 2>"$work/err" || true
  cpu=$(tail -1 "$work/cpu")
  python3 - "$trace" "$cpu" "$w" <<'PY'
import json, sys
times, scales = [], []
for line in open(sys.argv[1]):
    try:
        j = json.loads(line)
    except ValueError:
        break  # the last line may be cut off when the program is stopped
    times.append(j["t"])
    scales.append(j.get("ui", {}).get("renderScale", 1.0))
user, sys_ = (float(x) for x in sys.argv[2].split()[:2]) if len(sys.argv[2].split()) >= 2 else (0, 0)
end = times[-1]
recent = [i for i, t in enumerate(times) if t >= end - 8]
scale = sum(scales[i] for i in recent) / max(1, len(recent))
print("%-16s %8.1f %8.2f %14.1f" % (sys.argv[3], len(recent) / 8.0, scale,
                                    1000 * (user + sys_) / max(1, len(times))))
PY
done
