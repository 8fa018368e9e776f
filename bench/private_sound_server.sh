# Sourced by the benchmark scripts: starts a private sound server whose default output is the
# null sink "velqa_bench" (plus the null sinks named in $extra_sinks), exports PULSE_SERVER,
# and stops it and removes its folder on exit.
dir=$(mktemp -d)
trap 'kill $pulse 2>/dev/null || true; rm -rf "$dir"' EXIT
{
  echo "load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1"
  for sink in velqa_bench ${extra_sinks:-}; do
    echo "load-module module-null-sink sink_name=$sink format=float32le rate=48000 channels=2 norewinds=1"
  done
  echo "set-default-sink velqa_bench"
} >"$dir/bench.pa"
HOME="$dir" XDG_RUNTIME_DIR="$dir" timeout 3600 pulseaudio -n -F "$dir/bench.pa" --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no >"$dir/log" 2>&1 &
pulse=$!
for _ in $(seq 1 50); do [ -S "$dir/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$dir/native"
