#!/usr/bin/env bash
# The cast's advertisement seen by a foreign mDNS peer, and our browser seeing a foreign
# advertisement, across two network namespaces joined by a veth pair. The namespaces and
# their addresses exist only for this test; nothing leaves them. Exit 77 when a peer is
# missing.
set -uo pipefail
velqa=$(realpath "$1")
browse_tool=$(realpath "$2")
skip() { echo "skipped: $*"; exit 77; }
py=/usr/bin/python3
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "iproute2 is missing"
$py -c "import zeroconf" 2>/dev/null || skip "python3-zeroconf is missing"
timeout 5 pactl info >/dev/null 2>&1 || skip "no sound server reachable"

source "$(dirname "${BASH_SOURCE[0]}")/../support/namespace_pair.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  remove_namespace_pair
  rm -rf "$work"
}
trap cleanup EXIT
make_namespace_pair velqa v 10.213 || skip "$namespace_error"

failures=0
check() {
  if $py -c "import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1 -- $3"
    failures=$((failures + 1))
  fi
}

# 1. A foreign browser in B finds the cast in A; a second cast (in B) takes the next name;
#    the browser sees the first cast go when it stops.
cat >"$work/browse.py" <<'PY'
import json, sys, threading, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceStateChange, IPVersion
TYPE = "_velqa-art._tcp.local."
FIRST = "VELQA Cast." + TYPE
done = threading.Event()
zc = Zeroconf(ip_version=IPVersion.V4Only)
def report(zeroconf, name):
    info = zeroconf.get_service_info(TYPE, name, timeout=3000)
    if info:
        print(json.dumps({"event": "found", "name": name, "port": info.port,
                          "addresses": info.parsed_addresses(), "server": info.server,
                          "properties": {k.decode(): (v.decode() if v else v) for k, v in info.properties.items()}}),
              flush=True)
def on_change(zeroconf, service_type, name, state_change):
    if state_change == ServiceStateChange.Added:
        threading.Thread(target=report, args=(zeroconf, name)).start()
    elif state_change == ServiceStateChange.Removed:
        print(json.dumps({"event": "removed", "name": name}), flush=True)
        if name == FIRST:
            done.set()
ServiceBrowser(zc, TYPE, handlers=[on_change])
done.wait(40)
zc.close()
PY
start_in() {  # start_in NAMESPACE NAME -> $cast, $info
  ip netns exec "$1" "$velqa" cast --port 0 >"$work/$2.out" 2>"$work/$2.err" &
  cast=$!; pids+=("$cast")
  info=""
  for _ in $(seq 1 100); do info=$(head -n1 "$work/$2.out" 2>/dev/null); [ -n "$info" ] && break; sleep 0.1; done
}
found_line() {  # found_line NAME: the browser's first "found" line for that service
  for _ in $(seq 1 150); do
    line=$(grep -F "\"name\": \"$1\"" "$work/browse.out" | grep '"found"' | head -n1)
    [ -n "$line" ] && break
    sleep 0.1
  done
  echo "${line:-null}"
}
ip netns exec "$b" $py "$work/browse.py" >"$work/browse.out" 2>"$work/browse.err" &
browser=$!; pids+=("$browser")
start_in "$a" cast_a; cast_a=$cast; info_a=$info
check "the cast reports its LAN address" "d['ip']=='$ip_a' and d['url']=='ws://$ip_a:%d'%d['port']" "$info_a"
port_a=$($py -c "import json,sys; print(json.loads(sys.argv[1])['port'])" "$info_a")
check "a foreign browser finds VELQA Cast with its port, address and host name" \
  "d['port']==$port_a and d['addresses']==['$ip_a'] and d['server']=='velqa-${ip_a//./-}.local.' and d['properties']=={}" \
  "$(found_line 'VELQA Cast._velqa-art._tcp.local.')"
start_in "$b" cast_b; cast_b=$cast; info_b=$info
port_b=$($py -c "import json,sys; print(json.loads(sys.argv[1])['port'])" "$info_b")
check "a second cast on the network takes the next name" \
  "d['port']==$port_b and d['addresses']==['$ip_b'] and d['server']=='velqa-${ip_b//./-}.local.'" \
  "$(found_line 'VELQA Cast (2)._velqa-art._tcp.local.')"
kill -INT "$cast_a"; wait "$cast_a"; rc=$?
check "the cast ends cleanly on an interrupt" "d==0" "$rc"
wait "$browser"
removed=$(grep '"removed"' "$work/browse.out" | grep -F '"VELQA Cast._velqa-art._tcp.local."' | head -n1)
check "the browser sees the cast withdrawn" "d['name']=='VELQA Cast._velqa-art._tcp.local.'" "${removed:-null}"
kill -INT "$cast_b"; wait "$cast_b"

# 2. Our browser in A finds a foreign advertisement in B, then sees it go.
cat >"$work/register.py" <<'PY'
import socket, sys, time
from zeroconf import Zeroconf, ServiceInfo, IPVersion
zc = Zeroconf(ip_version=IPVersion.V4Only)
info = ServiceInfo("_yvk-tv._tcp.local.", "Living Room._yvk-tv._tcp.local.",
                   addresses=[socket.inet_aton(sys.argv[1])], port=8765,
                   properties={"model": "test"}, server="living-room.local.")
zc.register_service(info)
time.sleep(5)
zc.unregister_service(info)
zc.close()
PY
ip netns exec "$b" $py "$work/register.py" "$ip_b" 2>"$work/register.err" &
pids+=("$!")
ip netns exec "$a" "$browse_tool" _yvk-tv._tcp.local. 12 >"$work/tool.out" 2>"$work/tool.err"
resolved=$(grep '"resolved"' "$work/tool.out" | head -n1)
check "our browser resolves a foreign service" \
  "d['name']=='Living Room' and d['port']==8765 and d['addresses']==['$ip_b'] and d['host']=='living-room.local.' and d['txt']==['model=test']" \
  "${resolved:-null}"
removed=$(grep '"removed"' "$work/tool.out" | head -n1)
check "our browser sees the foreign service withdrawn" "d['name']=='Living Room'" "${removed:-null}"

echo "cast mdns: $failures failed"
[ "$failures" -eq 0 ]
