# Shared set-up of the window tests, sourced after `velqa=$1`: skips (exit 77) without an X
# display or xdotool, gives each test its own runtime folder (so its single-instance lock is
# its own), and kills the velqa process in $first and removes the folder on exit.
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
command -v xdotool >/dev/null || { echo "no xdotool: skipped"; exit 77; }

tmp=$(mktemp -d)
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
first=""
cleanup() { [ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
