#!/usr/bin/env bash
# `velqa-tv` end to end, across two network namespaces joined by a veth pair (made here and
# removed at the end; nothing leaves them), each side with a sound server of its own:
#   1. the TV in A is listed by the sender's tvcast_devices in B and by python3-zeroconf;
#   2. tvcast_connect pushes a 440 Hz tone that the TV plays into its own null sink;
#   3. killing the TV gives "TV disconnected"; a TV that stops reading is dropped while the
#      sender's cast keeps serving;
#   4. a TV with no sender retries after 2, 4 and 8 s;
#   5. a push preempts a pull, and the pull is re-dialled 2 s after the push ends;
#   6. a node `ws` sender's sources snapshots drive the TV (trace), detection goes off while
#      they arrive and comes back about 0.3 s after they stop.
# Usage: tv_e2e_test.sh VELQA VELQA_TV. Exit 77 when a peer or the display is missing.
set -uo pipefail
velqa=$(realpath "$1")
tv=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
py=/usr/bin/python3
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
[ -n "${DISPLAY:-}" ] || skip "no display"
command -v ip >/dev/null || skip "iproute2 is missing"
command -v pulseaudio >/dev/null && command -v parec >/dev/null && command -v pacat >/dev/null ||
  skip "pulseaudio is missing"
$py -c "import zeroconf" 2>/dev/null || skip "python3-zeroconf is missing"
command -v node >/dev/null && [ -d "$root/tests/peers/node_modules/ws" ] || skip "node's ws is missing"

tag=$$
source "$root/tests/support/namespace_pair.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  remove_namespace_pair
  rm -rf "$work"
}
trap cleanup EXIT
make_namespace_pair velqa-tv t 10.214 || skip "$namespace_error"

failures=0
check() {  # check DESCRIPTION PYTHON-EXPRESSION JSON
  if $py -c "import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1 -- $3"
    failures=$((failures + 1))
  fi
}
# Prefixes every line with the wall time in seconds.
stamp() { while IFS= read -r l; do printf '%s %s\n' "$(date +%s.%N)" "$l"; done; }

# A sound server of its own per side: a null sink "out" whose monitor is the capture source.
sound_server() {  # sound_server DIR
  mkdir -m 700 -p "$1"
  cat >"$1/test.pa" <<PA
load-module module-native-protocol-unix socket=$1/native auth-anonymous=1
load-module module-null-sink sink_name=out format=float32le rate=48000 channels=2 norewinds=1
set-default-sink out
PA
  HOME="$1" XDG_RUNTIME_DIR="$1" timeout 600 pulseaudio -n -F "$1/test.pa" --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no >"$1/log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 50); do [ -S "$1/native" ] && break; sleep 0.1; done
}
sound_server "$work/pa-sender"
sound_server "$work/pa-tv"
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export XDG_CONFIG_HOME="$work/config"
sender_pa="unix:$work/pa-sender/native"
tv_pa="unix:$work/pa-tv/native"

start_tv() {  # start_tv NAME ARGS... -> $tv_pid, log $work/NAME.log
  local name=$1; shift
  ( ip netns exec "$a" env PULSE_SERVER="$tv_pa" "$tv" --name "Test TV" --push-port 8765 \
      --discover 0 --q 0.3 --res 480 "$@" 2>&1 | stamp >"$work/$name.log" ) &
  pids+=("$!")
  tv_pid=""
  for _ in $(seq 1 100); do
    tv_pid=$(pgrep -f -n -- "$tv --name" | head -n1)
    [ -n "$tv_pid" ] && grep -q "push listener" "$work/$name.log" 2>/dev/null && break
    sleep 0.1
  done
}
# The sender: one `velqa host -` fed through a FIFO, so browsing and pushing keep their state.
mkfifo "$work/cmd"
ip netns exec "$b" env PULSE_SERVER="$sender_pa" "$velqa" host - <"$work/cmd" >"$work/sender.out" 2>"$work/sender.err" &
pids+=("$!")
exec 3>"$work/cmd"
send() { echo "$*" >&3; }
last_result() {  # last_result COMMAND: its latest JSON line
  grep -F "\"command\":\"$1\"" "$work/sender.out" | tail -n1
}
wait_status() {  # wait_status PYTHON-EXPRESSION SECONDS: polls tvcast_status; prints the match
  local line="" n=$(( $2 * 4 ))
  for _ in $(seq 1 "$n"); do
    send tvcast_status; sleep 0.25
    line=$(grep -F '"command":"tvcast_status"' "$work/sender.out" | tail -n1)
    $py -c "import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ($1) else 1)" "$line" 2>/dev/null && break
  done
  echo "${line:-null}"
}

# ---- 1. discovery -------------------------------------------------------------------------
start_tv tv1
cat >"$work/browse.py" <<'PY'
import json, sys, threading
from zeroconf import Zeroconf, ServiceBrowser, ServiceStateChange, IPVersion
TYPE = "_yvk-tv._tcp.local."
done = threading.Event()
zc = Zeroconf(ip_version=IPVersion.V4Only)
def on_change(zeroconf, service_type, name, state_change):
    if state_change != ServiceStateChange.Added:
        return
    info = zeroconf.get_service_info(TYPE, name, timeout=3000)
    if info:
        print(json.dumps({"name": name, "port": info.port, "addresses": info.parsed_addresses()}), flush=True)
        done.set()
ServiceBrowser(zc, TYPE, handlers=[on_change])
done.wait(15)
zc.close()
PY
ip netns exec "$b" $py "$work/browse.py" >"$work/browse.out" 2>"$work/browse.err"
check "python3-zeroconf finds the TV" \
  "d['name']=='Test TV._yvk-tv._tcp.local.' and d['port']==8765 and d['addresses']==['$ip_a']" \
  "$(head -n1 "$work/browse.out" || true)"
send tvcast_browse_start
devices=null
for _ in $(seq 1 30); do
  send tvcast_devices; sleep 0.3
  devices=$(last_result tvcast_devices)
  grep -q "Test TV" <<<"$devices" && break
done
check "tvcast_devices lists the TV with its address and port" \
  "d['value']==[{'name':'Test TV','host':'$ip_a','port':8765}]" "$devices"

# ---- 2. a pushed tone plays on the TV ------------------------------------------------------
$py - "$work/tone.raw" <<'PY'
import array, math, sys
n = 48000 * 40
a = array.array('f', [0.0]) * (2 * n)
w = 2 * math.pi * 440 / 48000
for i in range(n):
    a[2 * i] = a[2 * i + 1] = 0.4 * math.sin(w * i)
open(sys.argv[1], 'wb').write(a.tobytes())
PY
PULSE_SERVER="$sender_pa" pacat --format=float32le --rate=48000 --channels=2 --latency-msec=20 "$work/tone.raw" &
pids+=("$!")
send 'audio_cast_start {"sourceId":"system","secure":false}'
send "tvcast_connect {\"name\":\"Test TV\",\"host\":\"$ip_a\",\"port\":8765}"
check "the push connects" "d['value']['state']=='connected' and d['value']['name']=='Test TV'" \
  "$(wait_status "d['value']['state']=='connected'" 15)"
sleep 2
timeout 3 env PULSE_SERVER="$tv_pa" parec --device=out.monitor --format=float32le --rate=48000 \
  --channels=2 --latency-msec=20 >"$work/heard.raw" 2>/dev/null
heard=$($py - "$work/heard.raw" <<'PY'
import array, cmath, json, math, sys
data = open(sys.argv[1], 'rb').read()
a = array.array('f'); a.frombytes(data[: (len(data) // 8) * 8])
left = a[0::2][24000:24000 + 48000]  # one second, after the first half second
rms = (sum(x * x for x in left) / max(1, len(left))) ** 0.5
# The strongest frequency from 400 to 480 Hz by Goertzel power, in 1 Hz steps and then 0.1 Hz
# around the best: holes where a frame went missing lower the level but do not move the peak.
def power(hz):
    c = 2 * math.cos(2 * math.pi * hz / 48000); s1 = s2 = 0.0
    for x in left:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2
best = 0
if len(left) > 4800:
    coarse = max((power(f), f) for f in range(400, 481))[1]
    best = max((power(coarse + k / 10), coarse + k / 10) for k in range(-10, 11))[1]
print(json.dumps({"hz": best, "rms": rms, "seconds": len(left) / 48000}))
PY
)
echo "heard on the TV: $heard"
check "the TV plays the pushed tone at 440 +- 3 Hz" "abs(d['hz']-440)<=3 and d['rms']>0.05" "$heard"

# ---- 3. the TV goes away -------------------------------------------------------------------
kill -KILL "$tv_pid"
t0=$(date +%s.%N)
status=$(wait_status "d['value']['state']=='idle'" 15)
t1=$(date +%s.%N)
check "a killed TV gives \"TV disconnected\" within 5 s" \
  "d['value']['error']=='TV disconnected' and $t1-$t0<5" "$status"
start_tv tv2
send "tvcast_connect {\"name\":\"Test TV\",\"host\":\"$ip_a\",\"port\":8765}"
check "the push connects again" "d['value']['state']=='connected'" \
  "$(wait_status "d['value']['state']=='connected'" 15)"
kill -STOP "$tv_pid"
t0=$(date +%s.%N)
status=$(wait_status "d['value']['state']=='idle'" 60)
t1=$(date +%s.%N)
check "a TV that stops reading is dropped with \"TV disconnected\" after at least 3 s" \
  "d['value']['error']=='TV disconnected' and $t1-$t0>=3" "$status"
grep -q "send deadline: the TV stopped reading" "$work/sender.err" &&
  echo "ok: the sender logged the send deadline" ||
  { echo "FAILED: no send-deadline log"; failures=$((failures + 1)); }
still=$(ip netns exec "$b" node "$root/tests/peers/pcm_client.js" "ws://$ip_b:7780" 1 2>/dev/null)
check "the cast keeps capturing and serving meanwhile" "d['opened'] and d['binary']>=50" "${still:-null}"
kill -CONT "$tv_pid"; kill "$tv_pid"

# ---- 4. retries without a sender -----------------------------------------------------------
start_tv tv3 --ws ws://127.0.0.1:9
sleep 16
retries=$($py - "$work/tv3.log" <<'PY'
import json, sys
# From each failure's "retrying in" line to the dial that follows it.
lines = [(float(l.split()[0]), l) for l in open(sys.argv[1])]
fails = [t for t, l in lines if "retrying in" in l]
dials = [t for t, l in lines if "[velqa\u00b7cast] connecting" in l]
print(json.dumps([round(next(d for d in dials if d > f) - f, 2) for f in fails
                  if any(d > f for d in dials)]))
PY
)
check "with no sender the TV re-dials after 2, 4 and 8 s" \
  "len(d)>=3 and abs(d[0]-2)<0.6 and abs(d[1]-4)<0.6 and abs(d[2]-8)<0.6" "$retries"
grep -q "retrying in 8s" "$work/tv3.log" && echo "ok: the back-off is logged" ||
  { echo "FAILED: no back-off log"; failures=$((failures + 1)); }
kill "$tv_pid"

# ---- 5. a push preempts a pull; the pull resumes 2 s after it ends --------------------------
start_tv tv4 --ws "ws://$ip_b:7780"
sleep 3
send "tvcast_connect {\"name\":\"Test TV\",\"host\":\"$ip_a\",\"port\":8765}"
wait_status "d['value']['state']=='connected'" 15 >/dev/null
sleep 2
send tvcast_disconnect
sleep 4
preempt=$($py - "$work/tv4.log" "$ip_b" <<'PY'
import json, sys
lines = [(float(l.split()[0]), l) for l in open(sys.argv[1])]
dials = [(t, "127.0.0.1" in l) for t, l in lines if "[velqa\u00b7cast] connecting" in l]
ended = [t for t, l in lines if "push ended" in l]
first_push = next((t for t, p in dials if p), None)
after = [t for t, p in dials if not p and ended and t > ended[0]]
print(json.dumps({"pulls_before": sum(1 for t, p in dials if not p and first_push and t < first_push),
                  "push": first_push is not None,
                  "resume": round(after[0] - ended[0], 2) if after else None}))
PY
)
check "a push preempts the pull and the pull is re-dialled 2 s after the push ends" \
  "d['pulls_before']>=1 and d['push'] and d['resume'] is not None and 1.8<=d['resume']<=3" "$preempt"
kill "$tv_pid"

# ---- 6. cast sources from a foreign sender -------------------------------------------------
port=$(( 20000 + tag % 20000 ))
ip netns exec "$a" node "$root/tests/peers/cast_sender.js" "$port" 7 2 4 >"$work/node.out" 2>&1 &
pids+=("$!")
sleep 0.5
start_tv tv5 --ws "ws://127.0.0.1:$port" --audible 0 --trace "$work/tv5.trace" --seconds 9
for _ in $(seq 1 120); do kill -0 "$tv_pid" 2>/dev/null || break; sleep 0.1; done
sources=$($py - "$work/tv5.trace" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
live = [r for r in rows if r["tv"]["connected"]]
driven = [r for r in live if r["tv"]["castDriven"]]
off = [r for r in driven if not r["tv"]["detection"]]
# The last snapshot took effect on the first frame that shows its sample; detection returns
# once it is 0.3 s old.
final = driven[-1]["tv"]["castAt"] if driven else None
last = next((r["t"] for r in driven if r["tv"]["castAt"] == final), None)
back = next((r["t"] for r in live if last is not None and r["t"] > last and r["tv"]["detection"]), None)
print(json.dumps({"live": len(live), "driven": len(driven), "off": len(off),
                  "sources": max((r["tv"]["sources"] for r in driven), default=0),
                  "back": round(back - last, 3) if back is not None else None}))
PY
)
check "the sender's snapshots drive the TV with detection off" \
  "d['driven']>=20 and d['off']==d['driven'] and d['sources']==2" "$sources"
check "detection comes back about 0.3 s after the snapshots stop" \
  "d['back'] is not None and 0.25<=d['back']<=0.5" "$sources"

exec 3>&-
echo "tv end to end: $failures failed"
[ "$failures" -eq 0 ]
