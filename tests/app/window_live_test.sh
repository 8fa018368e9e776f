#!/usr/bin/env bash
# Live audio in the desktop window: a 120 BPM click played into the test sound server's null
# output makes `velqa --source system` report that tempo in its trace within 8 s of its first
# frame. Needs an X display, xdotool, the test sound server (PULSE_SERVER), pacat and python3
# (exit 77 skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "no test sound server: skipped"; exit 77; }
command -v pacat >/dev/null || { echo "no pacat: skipped"; exit 77; }
command -v python3 >/dev/null || { echo "no python3: skipped"; exit 77; }
pactl info >/dev/null 2>&1 || { echo "the sound server does not answer: skipped"; exit 77; }

# 20 s of raw float32 stereo at 48 kHz: a 15 ms decaying noise burst on every beat.
python3 - "$tmp/click.raw" <<'PY'
import array, math, random, sys
rate, beat = 48000, 24000
rnd = random.Random(7)
out = array.array('f')
for i in range(rate * 20):
    k = i % beat
    v = 0.9 * math.exp(-k / 150.0) * (rnd.random() * 2 - 1) if k < 720 else 0.0
    out.append(v)
    out.append(v)
with open(sys.argv[1], 'wb') as f:
    out.tofile(f)
PY

timeout 60 pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
  --latency-msec=50 "$tmp/click.raw" >"$tmp/pacat.log" 2>&1 &
player=$!
trap 'kill $player 2>/dev/null; cleanup' EXIT

timeout 60 "$velqa" --source system --world deep-bass --trace "$tmp/live.jsonl" >"$tmp/log" 2>&1 &
first=$!
# Frame times start at the first frame, which comes within a few seconds; 14 s of wall time
# cover the 8 s asked for. The trace is complete once the program has exited.
sleep 14
kill "$first"
wait "$first" 2>/dev/null
first=""
kill $player 2>/dev/null
[ -s "$tmp/live.jsonl" ] || fail "no trace written: $(cat "$tmp/log")"
grep -q "native capture failed" "$tmp/log" && fail "capture failed: $(cat "$tmp/log")"

python3 - "$tmp/live.jsonl" <<'PY' || fail "no tempo of 120 +- 1 BPM within 8 s: $(tail -3 "$tmp/log")"
import json, sys
last = None
for line in open(sys.argv[1]):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    t, bpm = j.get("t"), j.get("bpm")
    if t is None:
        continue
    last = (t, bpm)
    # The synthetic groove plays 124 BPM, so 120 +- 1 can only come from the live analysis.
    if bpm is not None and abs(bpm - 120) <= 1 and t <= 8.0:
        print("tempo %.2f BPM at %.2f s" % (bpm, t))
        sys.exit(0)
print("last frame (time, tempo):", last)
sys.exit(1)
PY
echo "ok"
