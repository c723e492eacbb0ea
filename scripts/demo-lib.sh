# Sourced by the scripts that run the demo server in the background.
# start_demo LOG [ARGS...]: starts "$build/mrc-demo" on a system-chosen port of 127.0.0.1 with
# ARGS, output to LOG; sets $demo (its process id) and $port once it listens (fails after 5 s).
# The demo keeps its paired devices in a folder of its own, $demo_state (remove it when done).
start_demo() {
  local log=$1
  shift
  demo_state=$(mktemp -d)
  XDG_STATE_HOME=$demo_state "$build/mrc-demo" --host 127.0.0.1 --port 0 "$@" >"$log" 2>&1 &
  demo=$!
  port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's|^Listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "mrc-demo did not start:"
  cat "$log"
  return 1
}
