#!/usr/bin/env bash
# The window against a hostile LAN sender: a WebSocket peer on loopback that, after the
# opening handshake, streams PCM and floods the text channel with 60 KB messages as fast as
# the window takes them for SECONDS (default 20), then sends one 60 MB binary message. Prints
# the window's peak resident memory (aim: under 300 MB), the frames it drew while flooded
# and after, and what it logged about dropped messages.
# Usage: bash bench/hostile_stream.sh [SECONDS]   (velqa from build/ unless VELQA is set)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
velqa=${VELQA:-$here/build/velqa}
seconds=${1:-20}
work=$(mktemp -d)
xvfb_pid= server_pid= window_pid=
cleanup() {
  for p in $window_pid $server_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The hostile sender: one client, PCM every 10 ms, text messages in between, then the huge one.
timeout $((seconds + 60)) python3 - "$work/port" "$seconds" >"$work/server.log" 2>&1 <<'PY' &
import base64, hashlib, math, socket, struct, sys, time
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
open(sys.argv[1], "w").write(str(srv.getsockname()[1]))
seconds = float(sys.argv[2])
c, _ = srv.accept()
req = b""
while b"\r\n\r\n" not in req:
    req += c.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in req.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
def frame(op, payload):
    n = len(payload)
    if n < 126:
        size = bytes([n])
    elif n < 65536:
        size = bytes([126]) + struct.pack(">H", n)
    else:
        size = bytes([127]) + struct.pack(">Q", n)
    return bytes([0x80 | op]) + size + payload
pcm = b"".join(struct.pack("<ff", 0.3 * math.sin(i / 48000 * 2 * math.pi * 110), 0.3 * math.sin(i / 48000 * 2 * math.pi * 110)) for i in range(480))
text = frame(1, ('{"k":"meta","v":1,"pad":"' + "x" * 60000 + '"}').encode())
start = time.time(); due = start; texts = 0
c.setblocking(True)
while time.time() - start < seconds:
    now = time.time()
    if now >= due:
        c.sendall(frame(2, pcm)); due += 0.01
    else:
        c.sendall(text); texts += 1
print("texts sent", texts, flush=True)
try:
    c.sendall(bytes([0x82, 127]) + struct.pack(">Q", 60 * 1024 * 1024))
    chunk = bytes(1 << 20)
    for _ in range(60):
        c.sendall(chunk)
    print("huge message sent whole", flush=True)
except OSError as e:
    print("huge message cut off:", e, flush=True)
time.sleep(3)
PY
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

timeout -s INT -k 10 $((seconds + 15)) "$velqa" --source "ws://127.0.0.1:$port/" --world deep-bass \
  --trace "$work/trace.jsonl" >/dev/null 2>"$work/window.log" &
window_pid=$!
peak=0
# The window is the time limit's child.
for _ in $(seq 20); do pid=$(pgrep -P "$window_pid" | head -1) && [ -n "$pid" ] && break; sleep 0.1; done
for _ in $(seq $(((seconds + 12) * 4))); do
  kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${kb:-0}" -gt "$peak" ] && peak=$kb
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.25
done
wait "$window_pid" 2>/dev/null || true
window_pid=
frames=$(wc -l <"$work/trace.jsonl" 2>/dev/null || echo 0)
echo "hostile sender for $seconds s: $(tr "\n" " " <"$work/server.log")"
echo "window: peak resident memory $((peak / 1024)) MB (aim: under 300 MB), $frames frames drawn in $((seconds + 15)) s"
grep -a "text messages dropped\|velqa·cast\|failed" "$work/window.log" | head -5 || true
grep -ac "text messages dropped" "$work/window.log" | sed 's/^/lines about dropped text messages: /'
