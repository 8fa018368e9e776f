#!/usr/bin/env bash
# The gallery: `velqa --gallery` shows its tiles live one column at a time (never tiles of two
# columns at once, never more than ten), every column gets its turn, and a click on a tile pins
# that world in the player. Needs an X display, xdotool and python3 (exit 77 skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"
command -v python3 >/dev/null || { echo "no python3: skipped"; exit 77; }

trace="$tmp/trace.jsonl"
timeout 90 "$velqa" --gallery --trace "$trace" >"$tmp/log" 2>&1 &
first=$!
wid=$(find_window)
[ -n "$wid" ] || fail "no window: $(cat "$tmp/log")"

# Waits up to SECONDS for a Python expression over the latest trace line (f) to hold.
wait_for() {
  python3 - "$trace" "$1" "$2" <<'PY'
import json, sys, time
path, limit, expr = sys.argv[1], float(sys.argv[2]), sys.argv[3]
end = time.time() + limit
last = None
while time.time() < end:
    try:
        lines = [l for l in open(path) if l.endswith("\n")]
    except OSError:
        lines = []
    if lines:
        last = json.loads(lines[-1])
        f = last
        if eval(expr):
            sys.exit(0)
    time.sleep(0.1)
print("timed out waiting for:", expr)
sys.exit(1)
PY
}

# Every column has had its turn once the first lap is over (six columns, 1.1 s each).
wait_for 30 '"gallery" in f and not f["gallery"]["firstLap"]' || fail "the spotlight never finished its first lap"
python3 - "$trace" <<'PY' || fail "the spotlight did not go column by column"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n")]
rows = [r["gallery"] for r in rows if "gallery" in r]
seen_columns, first_lap = [], []
for g in rows:
    live = [i for i, t in enumerate(g["tiles"]) if t["live"]]
    cols = {i % 6 for i in live}
    if len(cols) > 1 or len(live) > 10:
        print("tiles of several columns live at once:", live)
        sys.exit(1)
    if cols and (not seen_columns or seen_columns[-1] != next(iter(cols))):
        seen_columns.append(next(iter(cols)))
        if g["firstLap"]:
            first_lap.append(next(iter(cols)))
print("columns in turn:", seen_columns[:8], "on the first lap:", first_lap)
# The first lap visits the columns left to right (a column whose every world failed shows
# nothing live); failed tiles never come back.
if first_lap != sorted(set(first_lap)) or len(set(seen_columns)) < 2:
    sys.exit(1)
last = rows[-1]
ever = [t["id"] for t in last["tiles"] if t["everLive"]]
print("tiles with a live still:", ever)
sys.exit(0 if "night-drive-3d" in ever else 1)
PY

# A click on the Night Drive tile pins that world in the player.
xy=$(python3 - "$trace" <<'PY'
import json, sys
last = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n")][-1]
t = next(t for t in last["gallery"]["tiles"] if t["id"] == "night-drive-3d")
x, y, w, h = t["rect"]
print(int(x + w / 2), int(y + h / 2))
PY
)
xdotool mousemove --window "$wid" $xy
sleep 0.3
xdotool click 1
wait_for 10 '"ui" in f and f["ui"]["scene"] == "night-drive-3d" and f["world"] == "night-drive-3d"' ||
  fail "a tile click did not pin its world in the player"
echo "ok"
