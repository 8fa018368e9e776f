#!/usr/bin/env bash
# `velqa-tv` in a window: the arrow keys and Enter drive the home grid as a remote's D-pad and
# OK do, and Escape is BACK (read back from the receiver's trace); a hidden window goes
# silent; the diagnostic commands on standard input pin the quality and print the performance
# record. Exit 77 without a display.
# Usage: tv_window_test.sh VELQA_TV
set -u
tv=$(realpath "$1")
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
command -v xdotool >/dev/null || { echo "no xdotool: skipped"; exit 77; }
tmp=$(mktemp -d)
export XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
trace="$tmp/trace.jsonl"
# No network to speak of: a namespace of its own when there is one.
runner=()
unshare -n true 2>/dev/null && runner=(unshare -n)
# The home grid's pictures come from $VELQA_PREVIEWS: one that decodes, one that does not.
mkdir "$tmp/previews"
worlds=($("$tv" --home-worlds))
[ "${#worlds[@]}" -ge 2 ] || fail "fewer than two home-grid worlds"
if command -v convert >/dev/null; then
  convert -size 32x18 xc:orange "$tmp/previews/${worlds[0]}.png"
  echo "not a picture" >"$tmp/previews/${worlds[1]}.jpg"
  export VELQA_PREVIEWS="$tmp/previews"
fi
# Diagnostic commands go in through a pipe kept open on descriptor 4.
mkfifo "$tmp/diag"
exec 4<>"$tmp/diag"
"${runner[@]}" "$tv" --discover 0 --q 0.3 --res 480 --trace "$trace" --seconds 100 --diag 1 \
  <"$tmp/diag" >"$tmp/out" 2>"$tmp/log" &
pid=$!
wid=""
for _ in $(seq 1 100); do
  wid=$(xdotool search --onlyvisible --name "^VELQA Art .* TV$" 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "no window: $(cat "$tmp/log")"
xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"

# Waits up to 10 s for a Python expression over the latest trace line's TV state `v`.
wait_tv() {
  python3 - "$trace" "$1" <<'PY'
import json, sys, time
path, expr = sys.argv[1], sys.argv[2]
end = time.time() + 10
last = None
while time.time() < end:
    try:
        lines = [l for l in open(path) if l.endswith("\n")]
    except OSError:
        lines = []
    if lines:
        last = json.loads(lines[-1])
        v = last["tv"]
        if eval(expr):
            sys.exit(0)
    time.sleep(0.1)
print("timed out waiting for:", expr, "; last:", last and last["tv"])
sys.exit(1)
PY
}
key() { xdotool key --window "$wid" "$1"; sleep 0.3; }

wait_tv "v['gridOpen'] and v['directed'] and v['focus']==0" || fail "the grid is not open on the Director at start"
if [ -n "${VELQA_PREVIEWS:-}" ]; then
  # The test's folder comes first; the other worlds may have pictures beside velqa-tv.
  want=1
  for id in "${worlds[@]:2}"; do
    [ -f "$(dirname "$tv")/previews/$id.jpg" ] || [ -f "$(dirname "$tv")/previews/$id.png" ] &&
      want=$((want + 1))
  done
  wait_tv "v['previews']==$want" || fail "not the $want decodable preview pictures on their tiles"
fi
key Right
wait_tv "v['focus']==1" || fail "Right did not move to the first world"
key Down
wait_tv "v['focus']==1+v['columns']" || fail "Down did not move a row"
key Up
wait_tv "v['focus']==1" || fail "Up did not come back"
key Return
wait_tv "not v['gridOpen'] and not v['directed']" || fail "OK on a world tile did not pin it and close the grid"
first=$(python3 -c "import json,sys; print(json.loads([l for l in open(sys.argv[1]) if l.endswith('\n')][-1])['tv']['scene'])" "$trace")
key Right
wait_tv "v['scene']!='$first' and not v['gridOpen']" || fail "Right with the grid closed did not pin the next world"
key Escape
wait_tv "v['gridOpen']" || fail "BACK did not open the grid"
key Up
wait_tv "v['focus']==0" || fail "Up from the first row did not reach the Director tile"
key Left
wait_tv "v['focus']==-1" || fail "Left from the first column did not enter the rail"
key Escape
wait_tv "not v['gridOpen']" || fail "BACK did not close the grid"
# Sent behind other windows (hidden), the receiver goes silent; shown again, it plays on.
xdotool windowunmap --sync "$wid" 2>/dev/null || fail "could not hide the window"
wait_tv "v['backgrounded']" || fail "hiding the window did not suspend the sound"
xdotool windowmap --sync "$wid" 2>/dev/null || fail "could not show the window"
wait_tv "not v['backgrounded']" || fail "showing the window did not resume the sound"
grep -q "sent to the background: sound suspended" "$tmp/log" || fail "no background log line"
# The diagnostic hooks: a pinned quality reaches the stage, "perf" prints the latest record,
# and the trace carries a record every 0.5 s.
echo "pin-quality 0.5" >&4
wait_tv "abs(v['quality']-0.5)<1e-9" || fail "pin-quality did not pin the render quality"
sleep 0.6
echo "perf" >&4
for _ in $(seq 1 50); do grep -q '"fps"' "$tmp/out" && break; sleep 0.1; done
python3 - "$tmp/out" "$trace" <<'PY' || fail "no performance record"
import json, sys
rec = json.loads([l for l in open(sys.argv[1]) if '"fps"' in l][-1])
assert rec["quality"] == 0.5 and rec["frames"] > 0 and rec["fps"] > 0, rec
assert rec["width"] > 0 and rec["pinned"] is not None and len(rec["slowest"]) <= 4, rec
perf = [json.loads(l)["tv"].get("perf") for l in open(sys.argv[2]) if l.endswith("\n")]
assert sum(1 for p in perf if p) >= 2, "the trace has too few records"
PY
echo "pin-quality" >&4
for _ in $(seq 1 50); do grep -q "render quality back to the governor" "$tmp/log" && break; sleep 0.1; done
grep -q "render quality back to the governor" "$tmp/log" ||
  fail "pin-quality without a value did not release the pin"
echo "ok: the remote keys drive the home grid; a hidden receiver is silent; diagnostics answer"
