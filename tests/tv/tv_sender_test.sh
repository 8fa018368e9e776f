#!/usr/bin/env bash
# `velqa-tv --sender 1`, the phone sender surface, on the real binary: it pulls a click track
# from node's `ws` (a stand-in for the phone's own stream), starts with the grid closed, and
# hands its shell one cast-protocol "sources" message a line on standard output, each with
# full source records in range. A receiver (the same surface without --sender) writes nothing
# there. Exit 77 when a peer or the display is missing.
# Usage: tv_sender_test.sh VELQA_TV
set -u
tv=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ -n "${DISPLAY:-}" ] || skip "no display"
command -v node >/dev/null && [ -d "$root/tests/peers/node_modules/ws" ] || skip "node's ws is missing"
unshare -n true 2>/dev/null || skip "no network namespace"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# One run in a private network namespace: the click track on loopback and the surface
# pulling it for 6 s.
run() {  # run NAME EXTRA-OPTIONS...
  local name=$1
  shift
  timeout 60 unshare -n bash -c '
    ip link set lo up
    node "$1/tests/peers/cast_sender.js" 23456 8 100 100 >/dev/null 2>&1 &
    sleep 0.5
    "$2" --ws ws://127.0.0.1:23456 --audible 0 --discover 0 --seconds 6 --res 480 --q 0.3 \
      --trace "$3.trace" \
      "${@:4}" >"$3.out" 2>"$3.log"
    kill %1 2>/dev/null
    wait' _ "$root" "$tv" "$work/$name" "$@"
}
run sender --sender 1
run receiver

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
fail = []
rows = [json.loads(l) for l in open(f"{work}/sender.trace") if l.strip()]
live = [r for r in rows if r["tv"]["connected"]]
if not rows or rows[0]["tv"]["gridOpen"]:
    fail.append("the sender surface did not start with the grid closed")
lines = [l for l in open(f"{work}/sender.out") if l.strip()]
msgs = []
for l in lines:
    try:
        msgs.append(json.loads(l))
    except ValueError:
        fail.append(f"not JSON: {l[:80]}")
def full(s):
    unit = ("confidence", "amp", "onsetStrength", "brightness", "hue")
    return (isinstance(s.get("id"), str) and s["id"]
            and s.get("provenance") in ("real-stem", "estimated-band", "manual")
            and isinstance(s.get("active"), bool) and isinstance(s.get("onset"), bool)
            and all(isinstance(s.get(k), (int, float)) and 0 <= s[k] <= 1 for k in unit)
            and isinstance(s.get("pan"), (int, float)) and -1 <= s["pan"] <= 1)
shaped = [m for m in msgs if m.get("k") == "sources" and m.get("v") == 1
          and isinstance(m.get("atSample"), int) and m.get("sources")
          and all(full(s) for s in m["sources"])]
if len(shaped) != len(msgs):
    fail.append("a line that is not a sources message")
# About every 0.1 s of live audio (fewer when the software renderer is slow), never faster
# than the frames.
if len(msgs) < 10 or len(msgs) > len(live):
    fail.append(f"{len(msgs)} messages over {len(live)} live frames")
at = [m["atSample"] for m in shaped]
if any(b <= a for a, b in zip(at, at[1:])):
    fail.append("atSample does not increase")
if open(f"{work}/receiver.out").read().strip():
    fail.append("a receiver wrote messages")
print(json.dumps({"messages": len(msgs), "live": len(live)}))
for f in fail:
    print("FAIL:", f)
sys.exit(1 if fail else 0)
PY
status=$?
[ "$status" -eq 0 ] || { tail -5 "$work/sender.log"; exit 1; }
echo "ok: the sender surface emits its sources"
