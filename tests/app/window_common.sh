# Shared set-up of the window tests, sourced after `velqa=$1`: skips (exit 77) without an X
# display or xdotool, gives each test its own runtime folder (so its single-instance lock is
# its own), and kills the velqa process in $first and removes the folder on exit.
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
command -v xdotool >/dev/null || { echo "no xdotool: skipped"; exit 77; }

tmp=$(mktemp -d)
export XDG_RUNTIME_DIR="$tmp/run"
# Settings of their own too: a test never reads or changes the user's.
export XDG_CONFIG_HOME="$tmp/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
first=""
cleanup() { [ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Waits up to 10 s for the program's visible window and prints its id (empty when none came).
find_window() {
  local id=""
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --name "^VELQA Art$" 2>/dev/null | head -1)
    [ -n "$id" ] && break
    sleep 0.1
  done
  echo "$id"
}

# Writes SECONDS of raw float32 stereo at 48 kHz to FILE: a 120 BPM click, a 15 ms decaying
# noise burst on every beat. Usage: write_click_track FILE SECONDS
write_click_track() {
  python3 - "$1" "$2" <<'PY'
import array, math, random, sys
rate, beat = 48000, 24000
rnd = random.Random(7)
out = array.array('f')
for i in range(rate * int(sys.argv[2])):
    k = i % beat
    v = 0.9 * math.exp(-k / 150.0) * (rnd.random() * 2 - 1) if k < 720 else 0.0
    out.append(v)
    out.append(v)
with open(sys.argv[1], 'wb') as f:
    out.tofile(f)
PY
}
