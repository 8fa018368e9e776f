#!/usr/bin/env bash
# The desktop window end to end: one instance per user, the second launch raises the first,
# and a clear message without a display. Needs an X display and xdotool (exit 77 skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"

# Without a display: a clear message and a non-zero exit.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$velqa" 2>&1); rc=$?
[ "$rc" -ne 0 ] || fail "started without a display"
echo "$out" | grep -q "error while running VELQA desktop: " || fail "unclear message: $out"

timeout 60 "$velqa" --world deep-bass >"$tmp/first.log" 2>&1 &
first=$!
wid=""
for _ in $(seq 1 100); do
  wid=$(xdotool search --name '^VELQA Art$' 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "no window titled 'VELQA Art'"
geom=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
[ "$geom" = "1280x800" ] || fail "window is $geom, not 1280x800"

# Move the focus away, then launch again: the second exits 0 and the first takes the focus.
xdotool windowfocus --sync "$(xwininfo -root | awk '/Window id/{print $4}')" 2>/dev/null || true
timeout 20 "$velqa" >"$tmp/second.log" 2>&1; rc=$?
[ "$rc" -eq 0 ] || fail "second launch exited $rc: $(cat "$tmp/second.log")"
kill -0 "$first" 2>/dev/null || fail "first instance died"
count=$(xdotool search --name '^VELQA Art$' | wc -l)
[ "$count" -eq 1 ] || fail "$count windows after the second launch"
focused=""
for _ in $(seq 1 50); do
  focused=$(xdotool getwindowfocus 2>/dev/null)
  [ "$focused" = "$wid" ] && break
  sleep 0.1
done
[ "$focused" = "$wid" ] || fail "first window not focused (focus $focused, window $wid)"

# Closing the window ends the process with exit code 0.
kill -TERM "$first"
wait "$first"; rc=$?
first=""
[ "$rc" -eq 0 ] || fail "exit code $rc after close"

# The lock is free again: a new launch runs its own window.
timeout 60 "$velqa" >"$tmp/third.log" 2>&1 &
first=$!
for _ in $(seq 1 100); do
  xdotool search --name '^VELQA Art$' >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --name '^VELQA Art$' >/dev/null 2>&1 || fail "relaunch did not open a window"
echo "window tests: 1 passed, 0 failed"
