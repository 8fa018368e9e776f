#!/usr/bin/env bash
# The journey in the desktop window: `--director` starts it and Space fires a transition on the
# next beat; with a pinned world Space does nothing. Needs an X display and xdotool (exit 77
# skips).
set -u
velqa=$1
source "$(dirname "$0")/window_common.sh"

# Opens the window with the given options, presses Space after 3 s, closes it 2 s later.
pressSpace() {
  local trace=$1
  shift
  timeout 60 "$velqa" "$@" --trace "$trace" >"$tmp/log" 2>&1 &
  first=$!
  local wid=""
  for _ in $(seq 1 100); do
    wid=$(xdotool search --name '^VELQA Art$' 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || fail "no window: $(cat "$tmp/log")"
  sleep 3
  xdotool windowfocus --sync "$wid" 2>/dev/null
  xdotool key space
  sleep 2
  kill "$first"
  wait "$first" 2>/dev/null
  first=""
  [ -s "$trace" ] || fail "no trace written"
}

# Directed: the first cut is the manual one (the timer's first cut comes after 15 s), on a beat.
pressSpace "$tmp/directed.jsonl" --director
first=$(grep -m1 -o '"cut":{[^}]*}' "$tmp/directed.jsonl")
echo "$first" | grep -q '"cause":"manual"' || fail "Space fired no transition: $first"
echo "$first" | grep -q '"level":"beat"' || fail "the manual cut did not wait for a beat: $first"

# Pinned: Space changes nothing.
pressSpace "$tmp/pinned.jsonl" --world deep-bass
grep -q '"cut":{' "$tmp/pinned.jsonl" && fail "Space cut away from a pinned world"
grep -v -q '"world":"deep-bass"' "$tmp/pinned.jsonl" && fail "the pinned world changed"
echo "ok"
