#!/usr/bin/env bash
# Live audio in the desktop window: a 120 BPM click played into the test sound server's null
# output makes `velqa --source system` report that tempo in its trace within 8 s of its first
# frame, and from then on the frames' energy rises with every click; the analyser runs at the
# slider's sensitivity with its detected instruments driving the voices. Needs an X display,
# xdotool, the test sound server (PULSE_SERVER), pacat and python3 (exit 77 skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"
[ -n "${PULSE_SERVER:-}" ] || { echo "no test sound server: skipped"; exit 77; }
command -v pacat >/dev/null || { echo "no pacat: skipped"; exit 77; }
command -v python3 >/dev/null || { echo "no python3: skipped"; exit 77; }
pactl info >/dev/null 2>&1 || { echo "the sound server does not answer: skipped"; exit 77; }

write_click_track "$tmp/click.raw" 20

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

python3 - "$tmp/live.jsonl" "$(dirname "${BASH_SOURCE[0]}")" <<'PY' || fail "the live analysis did not drive the frames: $(tail -3 "$tmp/log")"
import json, sys
sys.path.insert(0, sys.argv[2])
import click_energy
rows = []
for line in open(sys.argv[1]):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("t") is not None:
        rows.append(j)
# The synthetic groove plays 124 BPM, so 120 +- 1 can only come from the live analysis.
hit = next((r["t"] for r in rows if r.get("bpm") is not None and abs(r["bpm"] - 120) <= 1), None)
if hit is None or hit > 8.0:
    print("no tempo of 120 +- 1 BPM within 8 s; last frame (time, tempo):",
          rows and (rows[-1]["t"], rows[-1].get("bpm")))
    sys.exit(1)
print("tempo 120 +- 1 BPM at %.2f s" % hit)

# The live analyser runs at the slider's sensitivity (0.55 at first) with instrument detection
# on, and the detected instruments drive the worlds' voices (instrument drive is on at first).
live = [r for r in rows if r["t"] >= hit]
if any(r.get("sensitivity") != 0.55 for r in live):
    print("the analyser's sensitivity is not the slider's 0.55")
    sys.exit(1)
driven = sum(1 for r in live if r.get("instrumentDrive") and r.get("detected", 0) > 0)
print("frames driven by detected instruments:", driven, "of", len(live))
if driven < 0.9 * len(live):
    sys.exit(1)

# From then on the frames follow the clicks: their energy (what the picture is drawn from)
# rises once per click, every 0.5 s.
rises, gaps, on_beat = click_energy.energy_rises(rows, hit, float("inf"))
span = rows[-1]["t"] - hit
print("energy rises:", len(rises), "over %.1f s; gaps of whole beats:" % span, on_beat, "of", len(gaps))
sys.exit(0 if len(rises) >= span and len(gaps) >= 4 and on_beat >= 0.75 * len(gaps) else 1)
PY
echo "ok"
