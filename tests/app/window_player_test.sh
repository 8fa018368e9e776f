#!/usr/bin/env bash
# The player as a new user meets it, driven with real pointer and key events: it opens on
# Starfarer with the home overlay; the system-audio button starts capture; the panel hides 4 s
# after the last activity and comes back when the pointer enters its corner; the slider sets
# the sensitivity and the intensity the worlds draw with; Ctrl+Alt+D toasts; the world selector
# pins a world; with the director on, Space fires a transition and the cross-fade writes one
# training row that is in the settings after the program has ended; broken settings are moved
# aside at start.
# Screenshots are kept in $VELQA_SHOTS when set. Needs an X display, xdotool, ImageMagick, the
# test sound server (PULSE_SERVER), pacat and python3 (exit 77 skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "no test sound server: skipped"; exit 77; }
command -v pacat >/dev/null || { echo "no pacat: skipped"; exit 77; }
command -v import >/dev/null || { echo "no ImageMagick: skipped"; exit 77; }
pactl info >/dev/null 2>&1 || { echo "the sound server does not answer: skipped"; exit 77; }
shots=${VELQA_SHOTS:-$tmp/shots}
mkdir -p "$shots"

write_click_track "$tmp/click.raw" 60
timeout 90 pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
  --latency-msec=50 "$tmp/click.raw" >"$tmp/pacat.log" 2>&1 &
player=$!
trap 'kill $player 2>/dev/null; cleanup' EXIT

# A settings file that is no database: it is moved aside and the program starts on defaults.
mkdir -p "$XDG_CONFIG_HOME/velqa"
echo "not a database" >"$XDG_CONFIG_HOME/velqa/settings.sqlite"

trace="$tmp/trace.jsonl"
timeout 120 "$velqa" --trace "$trace" >"$tmp/log" 2>&1 &
first=$!
wid=$(find_window)
[ -n "$wid" ] || fail "no window: $(cat "$tmp/log")"

# Prints the latest trace line's value of a Python expression over f (the frame) and u (its
# screen state); waits up to SECONDS for it to be true. Usage: wait_ui SECONDS EXPR
wait_ui() {
  python3 - "$trace" "$1" "$2" <<'PY'
import json, sys, time
path, limit, expr = sys.argv[1], float(sys.argv[2]), sys.argv[3]
end = time.time() + limit
while time.time() < end:
    last = None
    try:
        with open(path) as fh:
            for line in fh:
                if line.endswith("\n"):
                    last = line
    except OSError:
        pass
    if last:
        f = json.loads(last)
        u = f.get("ui", {})
        if eval(expr):
            sys.exit(0)
    time.sleep(0.1)
print("timed out waiting for:", expr, "; last screen state:", last and json.loads(last).get("ui"))
sys.exit(1)
PY
}
# The centre of a widget named in the trace, in window coordinates.
widget_xy() {
  python3 - "$trace" "$1" "${2:-0.5}" <<'PY'
import json, sys
last = [l for l in open(sys.argv[1]) if l.endswith("\n")][-1]
x, y, w, h = json.loads(last)["ui"]["widgets"][sys.argv[2]]
print(int(x + w * float(sys.argv[3])), int(y + h / 2))
PY
}
click_widget() {
  local xy
  xy=$(widget_xy "$1") || fail "no widget $1 on screen"
  xdotool mousemove --window "$wid" $xy
  sleep 0.2
  xdotool click 1
}
# A drag as a hand makes it: press, move in steps, release, a few frames apart.
drag() {
  xdotool mousemove --window "$wid" "$1" "$2"; sleep 0.2
  xdotool mousedown 1; sleep 0.2
  local x
  for k in 1 2 3 4; do
    x=$(($1 + ($3 - $1) * k / 4))
    xdotool mousemove --window "$wid" "$x" "$2"; sleep 0.1
  done
  xdotool mouseup 1; sleep 0.2
}
shot() { import -window root "$shots/$1.png"; }
brightness() { convert "$shots/$1.png" -colorspace Gray -format "%[fx:mean]" info:; }

# 1. Opens on Starfarer with the home overlay and the panel.
wait_ui 20 'f["world"] == "starfarer" and u["home"] and u["panel"] and "home.system" in u["widgets"]' ||
  fail "the player did not open on Starfarer with its home overlay"
shot 1-home
grep -q "settings database unreadable.*moved aside" "$tmp/log" || fail "the broken settings were not moved aside: $(cat "$tmp/log")"
ls "$XDG_CONFIG_HOME"/velqa/settings.sqlite.broken-* >/dev/null 2>&1 || fail "no copy of the broken settings kept"

# 2. The system-audio button starts capture; the home overlay goes.
click_widget home.system
wait_ui 20 'u["loaded"] and not u["home"]' || fail "the system-audio button did not connect: $(tail -3 "$tmp/log")"
xdotool mousemove --window "$wid" 300 500  # away from the panel's corner

# 3. The panel hides 4 s after the last activity (connecting counted as one).
wait_ui 12 'not u["panel"] and u["panelAlpha"] == 0' || fail "the panel did not hide"
shot 2-hidden
python3 - "$trace" <<'PY' || fail "the panel hid at the wrong time"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n")]
loaded = next(r["t"] for r in rows if r["ui"]["loaded"])
hidden = next(r["t"] for r in rows if r["t"] > loaded and not r["ui"]["panel"])
print("panel hid %.2f s after the source connected" % (hidden - loaded))
sys.exit(0 if 3.9 <= hidden - loaded <= 4.6 else 1)
PY

# 4. Entering the corner brings it back.
xdotool mousemove --window "$wid" 1200 40
wait_ui 5 'u["panel"] and u["panelAlpha"] == 1' || fail "the panel did not come back"

# 5. The slider sets the sensitivity, and the picture follows it.
read -r sx sy <<<"$(widget_xy panel.sensitivity 0.5)"
read -r lx _ <<<"$(widget_xy panel.sensitivity 0.0)"
read -r rx _ <<<"$(widget_xy panel.sensitivity 1.0)"
drag "$sx" "$sy" $((lx - 20))
wait_ui 5 'u["sensitivity"] == 0.1 and f["sensitivity"] == 0.1' || fail "the slider did not reach 0.1"
sleep 3
shot 3-low
drag "$lx" "$sy" $((rx + 20))
wait_ui 5 'u["sensitivity"] == 0.9 and f["sensitivity"] == 0.9' || fail "the slider did not reach 0.9"
sleep 3
shot 4-high
echo "picture brightness at sensitivity 0.1: $(brightness 3-low), at 0.9: $(brightness 4-high)"
# The worlds were given a render intensity that follows the slider (0.2x at 0.1, 1.7x at 0.9).
python3 - "$trace" <<'PY' || fail "the render intensity did not follow the slider"
import json, sys
rows = [json.loads(l)["ui"] for l in open(sys.argv[1]) if l.endswith("\n")]
def mean(s):
    v = [u["renderIntensity"] for u in rows if u["sensitivity"] == s and u["loaded"]]
    return sum(v) / len(v) if v else 0
low, high = mean(0.1), mean(0.9)
print("render intensity at 0.1: %.3f, at 0.9: %.3f" % (low, high))
sys.exit(0 if high > 0.05 and high >= 3 * low else 1)
PY

# 6. Ctrl+Alt+D switches the instrument drive off, with its toast.
xdotool key --window "$wid" ctrl+alt+d
wait_ui 5 'u["toast"] == "instrument drive OFF (raw voices)" and not u["instrumentDrive"]' ||
  fail "Ctrl+Alt+D did not toast"
shot 5-toast

# 7. The world selector pins a world.
xdotool mousemove --window "$wid" 1200 40
wait_ui 5 'u["panel"] and "panel.world" in u["widgets"]' || fail "no world selector"
click_widget panel.world
wait_ui 5 '"world:midnight-drive" in u["widgets"]' || fail "the world list did not open"
click_widget world:midnight-drive
wait_ui 10 'u["scene"] == "midnight-drive" and f["world"] == "midnight-drive"' ||
  fail "picking a world did not pin it"
sleep 1
shot 6-pinned

# 8. The director's journey: Space fires a transition (a "manual" row), and its cross-fade
# writes exactly one "director" row. The rows survive a restart.
click_widget panel.director
wait_ui 5 'u["directed"]' || fail "the director check box did not switch the journey on"
xdotool mousemove --window "$wid" 300 500
sleep 0.5
xdotool key --window "$wid" space
wait_ui 15 'f["next"] is not None' || fail "Space did not start a transition"
wait_ui 15 'f["next"] is None' || fail "the cross-fade did not end"
kill "$first"
wait "$first" 2>/dev/null
first=""
python3 - "$trace" "$XDG_CONFIG_HOME/velqa/settings.sqlite" <<'PY' || fail "the transition log is wrong"
import json, sqlite3, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.endswith("\n")]
fades, prev = [], None
for r in rows:
    if r["next"] is not None and r["next"] != prev:
        fades.append(r["next"])
    prev = r["next"]
db = sqlite3.connect(sys.argv[2])
log = json.loads(db.execute("SELECT value FROM settings WHERE key = 'velqa.train'").fetchone()[0])
director = [x["world"] for x in log if x["src"] == "director"]
manual = [x for x in log if x["src"] == "manual"]
print("cross-fades:", fades, "director rows:", director, "manual rows:", len(manual))
sys.exit(0 if director == fades and len(fades) >= 1 and len(manual) == 1 else 1)
PY
echo "ok"
