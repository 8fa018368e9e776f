#!/usr/bin/env bash
# A LAN stream in the desktop window, end to end: `velqa cast --secure` casts the test sound
# server's output, where a 120 BPM click plays; `velqa --source ws://127.0.0.1:PORT/?token=…`
# receives it. Its trace must report 120 +- 1 BPM while the stream plays, and its
# energy must rise on every click (what the picture follows). Stopping the caster mid-stream
# must leave the window running on the synthetic groove: the trace goes on at the groove's
# tempo and the log says the stream ended. The token never appears in a log.
#
# Runs in a network namespace of its own (only loopback), so the cast's advertisement and its
# server never reach a real network; the X display and the sound server are reached through
# their socket files. The window plays what it receives into a second null output of its own,
# so the cast does not capture it again. Needs an X display, xdotool, the test sound server
# (PULSE_SERVER), pacat, pactl and python3 (exit 77 skips).
set -u
velqa=$(realpath "$1")
if [ "${2:-}" != "--inside" ]; then
  [ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
  [ -n "${PULSE_SERVER:-}" ] || { echo "no test sound server: skipped"; exit 77; }
  command -v pacat >/dev/null && command -v pactl >/dev/null || { echo "no pulseaudio-utils: skipped"; exit 77; }
  command -v python3 >/dev/null || { echo "no python3: skipped"; exit 77; }
  timeout 5 pactl info >/dev/null 2>&1 || { echo "the sound server does not answer: skipped"; exit 77; }
  unshare -n true 2>/dev/null || { echo "cannot make a network namespace: skipped"; exit 77; }
  exec unshare -n bash "${BASH_SOURCE[0]}" "$1" --inside
fi
ip link set lo up
source "$(dirname "${BASH_SOURCE[0]}")/window_common.sh"

write_click_track "$tmp/click.raw" 40

module=$(timeout 5 pactl load-module module-null-sink sink_name=velqa_window_out norewinds=1) ||
  fail "cannot add the window's null output"
player=""
caster=""
finish() {
  [ -n "$caster" ] && kill "$caster" 2>/dev/null
  [ -n "$player" ] && kill "$player" 2>/dev/null
  timeout 5 pactl unload-module "$module" 2>/dev/null
  cleanup
}
trap finish EXIT

timeout 90 pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
  --latency-msec=50 "$tmp/click.raw" >"$tmp/pacat.log" 2>&1 &
player=$!

timeout 90 "$velqa" cast --secure --port 0 >"$tmp/cast.out" 2>"$tmp/cast.err" &
caster=$!
info=""
for _ in $(seq 1 100); do
  info=$(head -n1 "$tmp/cast.out" 2>/dev/null)
  [ -n "$info" ] && break
  sleep 0.1
done
[ -n "$info" ] || fail "the cast printed no record: $(cat "$tmp/cast.err")"
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$info" "$1"; }
port=$(field port)
token=$(field token)

PULSE_SINK=velqa_window_out timeout 90 "$velqa" --source "ws://127.0.0.1:$port/?token=$token" \
  --world deep-bass --trace "$tmp/live.jsonl" >"$tmp/log" 2>&1 &
first=$!

# The last trace time, or nothing before the first complete line.
last_t() {
  tail -n 2 "$tmp/live.jsonl" 2>/dev/null | python3 -c '
import json, sys
t = None
for line in sys.stdin:
    try:
        t = json.loads(line)["t"]
    except (ValueError, KeyError):
        pass
print("" if t is None else t)'
}

# Listen until 12 s of frames, at most 40 s of wall time.
for _ in $(seq 1 400); do
  t=$(last_t)
  [ -n "$t" ] && python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 12 else 1)" "$t" && break
  kill -0 "$first" 2>/dev/null || fail "the window ended early: $(tail -5 "$tmp/log")"
  sleep 0.1
done
stop_t=$(last_t)
[ -n "$stop_t" ] || fail "no trace written: $(tail -5 "$tmp/log")"

# Stop the caster mid-stream; the window must notice and go on.
kill -INT "$caster"
wait "$caster" 2>/dev/null
caster=""
for _ in $(seq 1 100); do
  grep -qF "[velqa] the LAN stream ended; the synthetic groove plays" "$tmp/log" && break
  sleep 0.1
done
sleep 4
kill -0 "$first" 2>/dev/null || fail "the window ended with the stream: $(tail -5 "$tmp/log")"
kill "$first"
wait "$first" 2>/dev/null
first=""

grep -qF "[velqa·cast] ws OPEN ws://127.0.0.1:$port/?token=<redacted>" "$tmp/log" ||
  fail "the stream did not open: $(tail -5 "$tmp/log")"
grep -qF "[velqa·cast] first PCM frame" "$tmp/log" || fail "no PCM arrived: $(tail -5 "$tmp/log")"
grep -qF "[velqa] the LAN stream ended; the synthetic groove plays" "$tmp/log" ||
  fail "the end of the stream was not logged: $(tail -5 "$tmp/log")"
grep -qF "token=$token" "$tmp/log" "$tmp/cast.err" && fail "the pairing token was logged"

python3 - "$tmp/live.jsonl" "$stop_t" "$(dirname "${BASH_SOURCE[0]}")" <<'PY' || fail "the trace does not follow the stream (see above)"
import json, sys
sys.path.insert(0, sys.argv[3])
import click_energy
rows = []
for line in open(sys.argv[1]):
    try:
        rows.append(json.loads(line))
    except ValueError:
        pass
stop = float(sys.argv[2])
ok = True

# The synthetic groove plays 124 BPM, so 120 +- 1 can only come from the stream. The stream's
# analysis starts when the socket opens (the first frame not at the groove's tempo). On a busy
# machine the first seconds of a LAN stream (a 180 ms cushion, an audible graph) settle more
# slowly than local capture, so the tempo has until the caster stops (12 s of frames).
live = next((r["t"] for r in rows if r["bpm"] != 124), None)
hit = next((r["t"] for r in rows if r["bpm"] is not None and abs(r["bpm"] - 120) <= 1), None)
print("live analysis from", live, "s; tempo 120 +- 1 BPM first at", hit, "s")
if hit is None or live is None or hit > stop:
    print("tempo by second:", [(int(r["t"]), r["bpm"] and round(r["bpm"], 1)) for r in rows[::30]])
ok &= live is not None and hit is not None and hit <= stop

# The frame's energy rises once per click while the stream plays: every 0.5 s.
rises, gaps, on_beat = click_energy.energy_rises(rows, 3.0, stop)
print("energy rises:", len(rises), "gaps of whole beats:", on_beat, "of", len(gaps), [round(g, 2) for g in gaps])
ok &= len(rises) >= (stop - 3.0) and len(gaps) >= 8 and on_beat >= 0.75 * len(gaps)

# After the caster stopped, frames go on; the last 2 s of them come from the groove.
end = rows[-1]["t"]
tail = [r for r in rows if r["t"] >= end - 2.0]
groove = sum(1 for r in tail if r["bpm"] == 124)
print("frames until %.1f s, %.1f s after the stop; %d of the last %d at the groove's tempo"
      % (end, end - stop, groove, len(tail)))
ok &= end - stop >= 3.0 and groove == len(tail) and len(tail) >= 10
sys.exit(0 if ok else 1)
PY
echo "ok"
