#!/usr/bin/env bash
# `velqa cast` end to end with foreign peers: tones played into the sound server reach node's
# ws client as 3840-byte messages at the right frequency; one application's capture carries
# only its own tone; tokens are enforced; a receiver that stops reading is dropped while
# another receives every frame; an interrupt ends the cast with close frames.
#
# Runs in a network namespace of its own (only loopback), so the cast's advertisement and
# its server never reach a real network. Exit 77 when a peer is missing.
set -uo pipefail
velqa=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
client="$root/tests/peers/pcm_client.js"
skip() { echo "skipped: $*"; exit 77; }

if [ "${2:-}" != "--inside" ]; then
  command -v node >/dev/null || skip "node is missing"
  [ -d "$root/tests/peers/node_modules/ws" ] || skip "node's ws package is missing"
  command -v pacat >/dev/null && command -v pactl >/dev/null || skip "pulseaudio-utils are missing"
  timeout 5 pactl info >/dev/null 2>&1 || skip "no sound server reachable"
  unshare -n true 2>/dev/null || skip "cannot make a network namespace"
  exec unshare -n bash "${BASH_SOURCE[0]}" "$1" --inside
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION PYTHON-EXPRESSION JSON
  if /usr/bin/python3 -c "import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1 -- $3"
    failures=$((failures + 1))
  fi
}

# Raw float32 stereo 48 kHz: a sine on the left; the right channel a sine too, or a counter.
tone() {  # tone FILE HZ SECONDS [ramp]
  /usr/bin/python3 - "$@" <<'PY'
import array, math, sys
path, hz, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
ramp = len(sys.argv) > 4
n = int(secs * 48000)
a = array.array('f', [0.0]) * (2 * n)
w = 2 * math.pi * hz / 48000
for i in range(n):
    s = 0.5 * math.sin(w * i)
    a[2 * i] = s
    a[2 * i + 1] = ((i % 1000000) + 1) / 1048576.0 if ramp else s
with open(path, 'wb') as f:
    a.tofile(f)
PY
}
play() {  # play FILE -> pid in $player
  pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=100 "$1" &
  player=$!
  pids+=("$player")
}
start_cast() {  # start_cast NAME ARGS... -> $cast_pid, $info (first stdout line)
  local name=$1; shift
  "$velqa" cast "$@" >"$work/$name.out" 2>"$work/$name.err" &
  cast_pid=$!
  pids+=("$cast_pid")
  info=""
  for _ in $(seq 1 100); do
    info=$(head -n1 "$work/$name.out" 2>/dev/null)
    [ -n "$info" ] && break
    sleep 0.1
  done
}
field() { /usr/bin/python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
stop_cast() {  # stop_cast -> $cast_rc
  kill -INT "$cast_pid"
  cast_rc=0
  wait "$cast_pid" || cast_rc=$?
}

tone "$work/a440.raw" 440 60
tone "$work/b1000.raw" 1000 60
tone "$work/ramp.raw" 440 90 ramp

# 1. An open cast: the first line is the cast record, the tone arrives.
play "$work/a440.raw"; p440=$player
start_cast open --port 0
check "the first line is the cast record, keys in order" \
  "list(d)==['port','sampleRate','channels','ip','token','url'] and d['sampleRate']==48000 and d['channels']==2 and d['token']=='' and d['url']=='ws://%s:%d'%(d['ip'],d['port'])" "$info"
port=$(field "$info" port)
out=$(node "$client" "ws://127.0.0.1:$port" 3)
check "a tone reaches node's ws client as 3840-byte messages at 440 Hz" \
  "d['binary']>=200 and d['badSize']==0 and d['text']==0 and abs(d['frequencyL']-440)<3 and d['rms']>0.3" "$out"

# 2. The listing names the playing applications; one application's capture carries only its tone.
play "$work/b1000.raw"; p1000=$player
sleep 1
list=$("$velqa" host audio_list_sources)
check "the listing has system first, then devices, then both players by name" \
  "d[0]=={'id':'system','name':'System Audio','is_default':True} and {'id':'pid:$p440','name':'Pacat','is_default':False} in d and {'id':'pid:$p1000','name':'Pacat','is_default':False} in d and all(not e['id'].startswith('cap:') for e in d[d.index({'id':'pid:$p440','name':'Pacat','is_default':False}):])" "$list"
stop_cast
check "an interrupt ends the cast cleanly" "d==0" "$cast_rc"
for pair in "$p440:440" "$p1000:1000"; do
  pid=${pair%%:*}; hz=${pair##*:}
  start_cast "pid$hz" --port 0 --source "pid:$pid"
  port=$(field "$info" port)
  out=$(node "$client" "ws://127.0.0.1:$port" 2 --tones=440,1000)
  other=$(( hz == 440 ? 1000 : 440 ))
  check "capturing pid:$pid carries only its ${hz} Hz tone" \
    "d['binary']>=100 and d['badSize']==0 and d['tonePower']['$hz']>0.01 and d['tonePower']['$hz']>1000*d['tonePower']['$other']" "$out"
  stop_cast
done
kill "$p440" "$p1000" 2>/dev/null

# 3. A secure cast: no token and a wrong one are refused, the right one is admitted.
play "$work/a440.raw"
start_cast secure --port 0 --secure
port=$(field "$info" port); token=$(field "$info" token)
check "a secure cast has a six-digit token that is not in its URL" \
  "len(d['token'])==6 and d['token'].isdigit() and d['token'] not in d['url'] and d['url']=='ws://%s:%d'%(d['ip'],d['port'])" "$info"
wrong=$(printf '%06d' $(( (10#$token + 1) % 1000000 )))
out=$(node "$client" "ws://127.0.0.1:$port/" 1)
check "a client without a token is refused" "d['binary']==0 and d['closed']" "$out"
out=$(node "$client" "ws://127.0.0.1:$port/?token=$wrong" 1)
check "a client with a wrong token is refused" "d['binary']==0 and d['closed']" "$out"
out=$(node "$client" "ws://127.0.0.1:$port/?a=1&token=$token" 2)
check "the right token is admitted and hears the tone" "d['binary']>=100 and abs(d['frequencyL']-440)<3" "$out"
stop_cast
err=$(cat "$work/secure.err")
# The first refusal has a line of its own, the second is counted in the summary the cast
# writes as it ends.
rejections=$(grep -c '^\[audio\] client rejected: cast rejected: invalid or missing token$' "$work/secure.err")
summaries=$(grep -c '^\[audio\] client rejected: 1 more in the last [0-9]*s (refused after the handshake 1, held back unread 0, failed handshakes 0, too many pending 0)$' "$work/secure.err")
check "each refusal is logged, the token never" "d==[1, 1]" "[$rejections, $summaries]"
if grep -q "$token\|$wrong" "$work/secure.err"; then echo "FAILED: a token was logged"; failures=$((failures + 1)); fi
kill "$player" 2>/dev/null

# 4. A receiver that stops reading is dropped; another receives every frame meanwhile.
play "$work/ramp.raw"
start_cast stall --port 0
port=$(field "$info" port)
node "$client" "ws://127.0.0.1:$port" 45 --stall >"$work/stalled.json" &
stalled=$!
pids+=("$stalled")
out=$(node "$client" "ws://127.0.0.1:$port" 45 --ramp)
wait "$stalled"
check "the reading client got every frame in order" \
  "d['badSize']==0 and d['rampBreaks']==0 and d['rampChecked']>48000*35" "$out"
line=$(grep -o 'receiver accepted nothing for [0-9]*s ([0-9]* frames dropped) — dropping it' "$work/stall.err" | head -n1)
check "the stalled client was dropped after the stall limit" \
  "int(d.split('for ')[1].split('s')[0])>=20 and int(d.split('(')[1].split(' ')[0])>0" "\"$line\""
stop_cast
check "the cast still ended cleanly" "d==0" "$cast_rc"

echo "cast end to end: $failures failed"
[ "$failures" -eq 0 ]
