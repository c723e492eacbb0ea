#!/usr/bin/env bash
# Loopback load benchmark: the demo server against the minimal server of the same connection
# model and against the pooled and thread-per-connection peers (cpp-httplib with a pool of 16,
# civetweb with 16 workers, libmicrohttpd thread per connection), side by side in one run.
#
#   bench/load.sh [--build DIR] [--rounds N] [--seconds S] [--threads T] [--no-inprocess]
#                 [--old-demo BIN]
#
# Every round drives, in turn and with wrk (16 connections, "Connection: close", T threads):
#   demo GET /api/v1/health, demo GET /api/v1/state, demo POST /mcp tools/call player_get_state
#   (the demo as "mrc-demo --simulated", the built-in simulated player, comparable across builds),
#   GET /api/v1/health of the minimal server and of each peer that was built (and of BIN, an
#   mrc-demo of another build, e.g. of an earlier commit, with --old-demo).
# Each round ends with two pairs on the demo: health together with state, then with MCP, two wrk
# runs of 8 connections at the same time, whose request counts give the routes' cost ratio under
# exactly the same load of the machine.
# The order rotates from round to round, so the targets share the machine's load alike. For each
# it reports requests per second, p50 and p99 latency, and the server's CPU time per request
# (utime+stime of /proc/PID/stat around the run, divided by the requests), as medians over the
# rounds; ratios between targets are medians of the per-round ratios. Each answer is checked:
# status and body in wrk's response callback, and once with curl before the rounds; a wrong one
# fails the run (503 "server_busy" answers, the design's refusal when all 16 slots are held, and
# the player operations' backend_busy answers when all max_backend_calls places are, are counted
# apart). Unless --no-inprocess, it also runs bench_dispatch (in-process costs against
# the minimal server's CPU per request, parser against picohttpparser) and idle_stop (idle,
# memory and stop figures). Before the load, the default demo (its own player) must give the same
# health answer and no wake-up at rest.
# Needs: wrk, curl, python3, and the build with -DMRC_BUILD_BENCH=ON (scripts/setup.sh --bench).
# All traffic stays on 127.0.0.1; every process started here is stopped by its id on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
rounds=3
seconds=5
threads=4
inprocess=1
old_demo=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --no-inprocess) inprocess=0; shift ;;
    --old-demo) old_demo=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    *) echo "load.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: '$tool' is missing (scripts/setup.sh --bench)" >&2; exit 2; }
done
demo="$build/mrc-demo"; minimal="$build/minimal_server"
for bin in "$demo" "$minimal" ${old_demo:+"$old_demo"}; do
  [ -x "$bin" ] || { echo "load.sh: $bin not built (cmake -DMRC_BUILD_BENCH=ON)" >&2; exit 2; }
done
# Peers that serve the demo's health answer: name and program; one that was not built is left out.
peers=()
for peer in httplib:httplib_server civetweb:civetweb_server mhd:mhd_server; do
  if [ -x "$build/${peer#*:}" ]; then peers+=("$peer"); else
    echo "load.sh: $build/${peer#*:} not built; ${peer%%:*} is left out" >&2
  fi
done

work=$(mktemp -d)
# The demos keep their paired devices in the run's own folder.
export XDG_STATE_HOME=$work/state
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port on 127.0.0.1 that nothing listens on, from a fixed range.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
next_port=18787
pick_port() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  echo "$next_port"
  next_port=$((next_port + 1))
}

# Starts a server: start_server NAME PROGRAM ARGS... with "--port P" added; sets ${NAME}_pid
# and ${NAME}_port once it listens. A server that exits at once (one that cannot bind a port
# while connections of an earlier run linger there in TIME-WAIT) is tried on the next free port.
start_server() {
  local name=$1 prog=$2
  shift 2
  local port pid
  for _ in 1 2 3 4 5; do
    port=$(pick_port)
    next_port=$((port + 1))
    "$prog" --port "$port" "$@" >"$work/$name.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      if ! port_free "$port"; then
        pids+=("$pid")
        printf -v "${name}_pid" %s "$pid"
        printf -v "${name}_port" %s "$port"
        return 0
      fi
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; fi
    wait "$pid" 2>/dev/null || true
  done
  echo "load.sh: $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# Raw answer bytes of one request (the server closes the connection after it).
raw_get() { # port path
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$2" "$1" >&3
  cat <&3
  exec 3<&-
}

start_server demo "$demo" --simulated --host 127.0.0.1 --auth off
raw_get "$demo_port" /api/v1/health >"$work/health.raw"
python3 - "$work/health.raw" "$work/health.body" <<'EOF'
import sys
raw = open(sys.argv[1], 'rb').read()
head, sep, body = raw.partition(b'\r\n\r\n')
assert sep and head.startswith(b'HTTP/1.1 200 OK'), 'demo health answer is not 200'
open(sys.argv[2], 'wb').write(body)
EOF
# The default demo, with its own player: the same health answer byte for byte, and at rest no
# wake-up of any of its threads (voluntary context switches of /proc/PID/task/*/status), measured
# before the load starts; then it is stopped again.
start_server player "$demo" --host 127.0.0.1 --auth off
raw_get "$player_port" /api/v1/health >"$work/player_health.raw"
cmp -s "$work/health.raw" "$work/player_health.raw" \
  || { echo "load.sh: the demo player's health answer differs from --simulated's" >&2; exit 1; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
sleep 1
idle_before=$(switches "$player_pid")
sleep "$seconds"
idle_after=$(switches "$player_pid")
python3 - "$idle_before" "$idle_after" "$seconds" <<'EOF'
import sys
rate = (int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[3])
print('%-4s %-48s %8.3f <= %.3f' % ('ok' if rate <= 0 else 'MISS', 'demo player idle wake-ups per second', rate, 0))
EOF
kill -TERM "$player_pid"
wait "$player_pid" 2>/dev/null || true
start_server minimal "$minimal" --response "$work/health.raw"
for peer in "${peers[@]}"; do
  start_server "${peer%%:*}" "$build/${peer#*:}" --response "$work/health.raw"
done
if [ -n "$old_demo" ]; then
  # A build that has its own demo player is measured with the simulated player too.
  old_args=()
  if "$old_demo" --help 2>/dev/null | grep -q -- '--simulated'; then old_args=(--simulated); fi
  start_server old "$old_demo" "${old_args[@]}" --host 127.0.0.1 --auth off
fi

mcp_body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"player_get_state","arguments":{}}}'
health_body=$(cat "$work/health.body")

# A player operation finds all max_backend_calls places (12 of the 16 slots by default) taken
# when that many of the 16 connections' requests are inside the simulated player at once, e.g.
# waiting for its lock while the machine's load preempts the holder: REST answers 503
# backend_busy with Retry-After: 1, MCP a tool error, both counted apart.
rest_backend_busy='{"ok":false,"code":"backend_busy","error":"The player is busy; retry shortly"}'
mcp_backend_busy='{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"The player is busy; retry shortly"}],"isError":true}}'

# name|pid|port|method|path|body|expected status|exact body ("" for none)|substring of the body|
# status and exact body of the backend_busy refusal (none for a route that calls no player)
targets=(
  "demo_health|$demo_pid|$demo_port|GET|/api/v1/health||200|$health_body||0|"
  "demo_state|$demo_pid|$demo_port|GET|/api/v1/state||200||\"position_sec\":|503|$rest_backend_busy"
  "demo_mcp_get_state|$demo_pid|$demo_port|POST|/mcp|$mcp_body|200||\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{|200|$mcp_backend_busy"
  "minimal_health|$minimal_pid|$minimal_port|GET|/api/v1/health||200|$health_body||0|"
)
for peer in "${peers[@]}"; do
  n=${peer%%:*}
  pid_var=${n}_pid port_var=${n}_port
  targets+=("${n}_health|${!pid_var}|${!port_var}|GET|/api/v1/health||200|$health_body||0|")
done
if [ -n "$old_demo" ]; then targets+=("old_demo_health|$old_pid|$old_port|GET|/api/v1/health||200|$health_body||0|"); fi

# One wrk script for every target: request from the environment, every answer checked.
cat >"$work/check.lua" <<'EOF'
local method = os.getenv("LOAD_METHOD")
local body = os.getenv("LOAD_BODY")
local want_status = tonumber(os.getenv("LOAD_STATUS"))
local want_body = os.getenv("LOAD_EXACT")
local want_sub = os.getenv("LOAD_SUB")
local refusal_status = tonumber(os.getenv("LOAD_REFUSAL_STATUS"))
local refusal_body = os.getenv("LOAD_REFUSAL_BODY")
wrk.method = method
wrk.headers["Connection"] = "close"
if body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; busy = 0; backend_busy = 0; refused_http = 0; wrong = "" end
-- The busy answer is the server's own word that all 16 slots were taken, backend_busy its word
-- that all places in the player were; anything else that differs from the expected answer is
-- wrong.
function response(status, headers, b)
  if status == 503 and string.find(b, '"code":"server_busy"', 1, true) then
    busy = busy + 1
    refused_http = refused_http + 1
  elseif refusal_status ~= 0 and status == refusal_status and b == refusal_body
     and (status ~= 503 or headers["Retry-After"] == "1") then
    backend_busy = backend_busy + 1
    if status >= 400 then refused_http = refused_http + 1 end
  elseif status ~= want_status or (want_body ~= "" and b ~= want_body)
     or (want_sub ~= "" and not string.find(b, want_sub, 1, true)) then
    bad = bad + 1
    -- The first few wrong answers of each thread are kept to be shown.
    if bad <= 3 then
      local names = {}
      for k, v in pairs(headers) do table.insert(names, k .. ": " .. v) end
      table.sort(names)
      wrong = wrong .. string.format("WRONG status=%d headers=[%s] body=%q\n", status,
        table.concat(names, "; "), string.sub(b, 1, 300))
    end
  end
end
function done(summary, latency, requests)
  local nbad, nbusy, nbackend, nrefused = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    nbad = nbad + t:get("bad"); nbusy = nbusy + t:get("busy"); nbackend = nbackend + t:get("backend_busy")
    nrefused = nrefused + t:get("refused_http")
    io.write(t:get("wrong"))
  end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%.1f p99_us=%.1f bad=%d busy=%d " ..
    "backend_busy=%d refused_http=%d connect=%d read=%d write=%d status=%d timeout=%d\n", summary.requests,
    summary.duration, latency:percentile(50), latency:percentile(99), nbad, nbusy, nbackend, nrefused,
    e.connect, e.read, e.write, e.status, e.timeout))
end
EOF

# Each endpoint once with curl before the rounds.
for t in "${targets[@]}"; do
  IFS='|' read -r name pid port method path body status exact sub _ <<<"$t"
  args=(-s -o "$work/curl.body" -w '%{http_code}' -X "$method" "http://127.0.0.1:$port$path")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-raw "$body")
  code=$(curl "${args[@]}")
  got=$(cat "$work/curl.body")
  if [ "$code" != "$status" ] || { [ -n "$exact" ] && [ "$got" != "$exact" ]; } ||
     { [ -n "$sub" ] && [[ "$got" != *"$sub"* ]]; }; then
    echo "load.sh: $name answered $code '$got'" >&2
    exit 1
  fi
done
# The minimal server sends the demo's health answer byte for byte.
raw_get "$minimal_port" /api/v1/health >"$work/minimal.raw"
cmp -s "$work/health.raw" "$work/minimal.raw" || { echo "load.sh: minimal answer differs from the demo's" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)

echo "# $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), wrk -c16 -t$threads -d${seconds}s, $rounds rounds"
results="$work/results.txt"
: >"$results"
failed=0
# One wrk run against a target: run_wrk TARGET CONNECTIONS WRK_THREADS; prints its RESULT line.
run_wrk() {
  local name pid port method path body status exact sub rstatus rbody out
  IFS='|' read -r name pid port method path body status exact sub rstatus rbody <<<"$1"
  out=$(LOAD_METHOD="$method" LOAD_BODY="$body" LOAD_STATUS="$status" LOAD_EXACT="$exact" LOAD_SUB="$sub" \
        LOAD_REFUSAL_STATUS="$rstatus" LOAD_REFUSAL_BODY="$rbody" wrk -t"$3" -c"$2" -d"${seconds}s" --latency -s "$work/check.lua" "http://127.0.0.1:$port$path")
  grep '^WRONG ' <<<"$out" | sed "s/^/load.sh: $name: /" >&2 || true
  grep '^RESULT ' <<<"$out" || { echo "load.sh: wrk gave no result for $name" >&2; echo "$out" >&2; return 1; }
}

# Wrong answers or transport errors fail the run; busy and backend_busy answers (those with an
# error status also counted by wrk as status errors) are reported.
check_line() {
  local refused
  refused=$(sed -E 's/.* refused_http=([0-9]+) .*/\1/' <<<"$1")
  grep -qE " bad=0 busy=[0-9]+ backend_busy=[0-9]+ refused_http=$refused connect=0 read=0 write=0 status=$refused timeout=0\$" \
    <<<"$1" || failed=1
}

for r in $(seq 1 "$rounds"); do
  # Alternate the order from round to round so no target always runs first.
  n=${#targets[@]}
  for i in $(seq 0 $((n - 1))); do
    t=${targets[$(( (i + r - 1) % n ))]}
    IFS='|' read -r name pid _ <<<"$t"
    before=$(cpu_ticks "$pid")
    line=$(run_wrk "$t" 16 "$threads") || exit 1
    after=$(cpu_ticks "$pid")
    echo "round=$r name=$name cpu_ticks=$((after - before)) ${line#RESULT }" | tee -a "$results"
    check_line "$line"
  done
  # Pairs on the demo: health and another route at the same time, 8 connections each, so both
  # meet exactly the same load of the machine; the ratio of their counts is the cost ratio.
  for other in 1 2; do
    IFS='|' read -r oname _ <<<"${targets[$other]}"
    run_wrk "${targets[0]}" 8 2 >"$work/pair.a" & a=$!
    run_wrk "${targets[$other]}" 8 2 >"$work/pair.b" & b=$!
    wait "$a" || exit 1
    wait "$b" || exit 1
    for f in a b; do check_line "$(cat "$work/pair.$f")"; done
    echo "round=$r pair=$oname health_$(sed 's/^RESULT //; s/ .*//' "$work/pair.a") other_$(sed 's/^RESULT //; s/ .*//' "$work/pair.b")" |
      tee -a "$results.pairs"
  done
done

python3 - "$results" "$clk_tck" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kv = dict(f.split('=', 1) for f in line.split())
    rows.setdefault(kv['name'], {})[kv['round']] = kv
tck = float(sys.argv[2])
rps = lambda kv: int(kv['requests']) / (int(kv['duration_us']) / 1e6)
cpu = lambda kv: int(kv['cpu_ticks']) / tck / int(kv['requests']) * 1e6
p50 = lambda kv: float(kv['p50_us'])
p99 = lambda kv: float(kv['p99_us'])
def med(name, f):
    return statistics.median(f(kv) for kv in rows[name].values())
# Median over the rounds of a / b, each pair measured in the same round.
def ratio(a, b, f):
    return statistics.median(f(rows[a][r]) / f(rows[b][r]) for r in rows[a] if r in rows[b])
base = 'minimal_health'
print('medians over %d rounds; x columns: medians of the per-round ratios to %s; busy: 503 server_busy '
      'answers, backend: backend_busy answers, both summed over the rounds' % (len(rows[base]), base))
print('%-20s %10s %9s %9s %12s %8s %8s %8s %8s %8s' % ('target', 'req/s', 'p50 us', 'p99 us', 'cpu us/req',
                                                       'x rps', 'x cpu', 'x p99', 'busy', 'backend'))
total = lambda name, k: sum(int(kv[k]) for kv in rows[name].values())
for name in rows:
    print('%-20s %10.0f %9.1f %9.1f %12.2f %8.3f %8.3f %8.3f %8d %8d' % (name, med(name, rps), med(name, p50),
          med(name, p99), med(name, cpu), ratio(name, base, rps), ratio(name, base, cpu), ratio(name, base, p99),
          total(name, 'busy'), total(name, 'backend_busy')))
refused = {k: sum(total(n, k) for n in rows if n.startswith('demo_')) for k in ('busy', 'backend_busy')}
asked = sum(total(n, 'requests') for n in rows if n.startswith('demo_'))
print('demo requests %d: server_busy %d (%.4f %%), backend_busy %d (%.4f %%)' % (asked, refused['busy'],
      100.0 * refused['busy'] / asked, refused['backend_busy'], 100.0 * refused['backend_busy'] / asked))
def check(what, value, op, limit):
    ok = value >= limit if op == '>=' else value <= limit
    print('%-4s %-48s %8.3f %s %.3f' % ('ok' if ok else 'MISS', what, value, op, limit))
print()
h = 'demo_health'
for peer, label in (('httplib_health', 'cpp-httplib'), ('civetweb_health', 'civetweb')):
    if peer in rows:
        check('health rps / ' + label, ratio(h, peer, rps), '>=', 1.05)
if 'httplib_health' in rows:
    check('health cpu/req / cpp-httplib', ratio(h, 'httplib_health', cpu), '<=', 0.9)
    check('health p99 / cpp-httplib', ratio(h, 'httplib_health', p99), '<=', 1.0)
# State and MCP against health: from the pairs, which ran at the same time; the ratio of the
# sequential runs is shown beside it.
pairs = {}
for line in open(sys.argv[1] + '.pairs'):
    kv = dict(f.split('=', 1) for f in line.split())
    pairs.setdefault(kv['pair'], []).append(int(kv['other_requests']) / int(kv['health_requests']))
for name, label in (('demo_state', 'state'), ('demo_mcp_get_state', 'mcp get_state')):
    check(label + ' rps / demo health, paired', statistics.median(pairs[name]), '>=', 0.95)
    print('     (in sequential runs: %.3f)' % ratio(name, h, rps))
check('health rps / minimal', ratio(h, base, rps), '>=', 0.95)
check('health cpu/req / minimal', ratio(h, base, cpu), '<=', 1.15)
if 'mhd_health' in rows:
    check('health rps / libmicrohttpd', ratio(h, 'mhd_health', rps), '>=', 1.3)
if 'old_demo_health' in rows:
    print('     health against --old-demo: rps x%.3f, cpu/req x%.3f, p99 x%.3f' % (ratio(h, 'old_demo_health', rps),
          ratio(h, 'old_demo_health', cpu), ratio(h, 'old_demo_health', p99)))
open(sys.argv[1] + '.cpu', 'w').write('%.3f\n' % med(base, cpu))
EOF

if [ "$inprocess" -eq 1 ] && [ -x "$build/bench_dispatch" ]; then
  echo
  "$build/bench_dispatch" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$work/dispatch.json" 2>/dev/null
  python3 - "$work/dispatch.json" "$(cat "$results.cpu")" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
base_us = float(sys.argv[2])
ns = {b['run_name']: b['cpu_time'] for b in data['benchmarks'] if b.get('aggregate_name') == 'median'}
print('in-process (medians of 5), against the minimal server\'s %.2f us CPU per request:' % base_us)
for name, t in ns.items():
    print('  %-34s %9.0f ns  %6.2f %%' % (name, t, 100 * t / 1000 / base_us))
def check(what, value, limit):
    print('%-4s %-48s %8.3f <= %.3f' % ('ok' if value <= limit else 'MISS', what, value, limit))
share = lambda n: 100 * ns[n] / 1000 / base_us
check('dispatch health, % of minimal cpu/req', share('BM_DispatchHealth'), 3)
check('dispatch state, % of minimal cpu/req', share('BM_DispatchState'), 5)
check('dispatch tools/call get_state, %', share('BM_DispatchMcpCallGetState'), 5)
check('dispatch tools/list, %', share('BM_DispatchMcpToolsList'), 25)
if 'BM_PicoParseBrowserGet' in ns:
    check('parse browser GET / phr_parse_request', ns['BM_ParseBrowserGet'] / ns['BM_PicoParseBrowserGet'], 2.5)
EOF
fi
if [ "$inprocess" -eq 1 ] && [ -x "$build/idle_stop" ]; then
  echo
  "$build/idle_stop" | tee "$work/idle.txt"
  python3 - "$work/idle.txt" <<'EOF'
import sys
v = dict(l.split() for l in open(sys.argv[1]))
def check(what, value, op, limit):
    ok = value <= limit if op == '<=' else value < limit
    print('%-4s %-48s %8.3f %s %.3f' % ('ok' if ok else 'MISS', what, value, op, limit))
for rest in ('idle', 'parked'):
    check(rest + ' wake-ups per second (%s server threads)' % v[rest + '_server_threads'],
          float(v[rest + '_wakeups_per_s']), '<=', 0)
    check(rest + ' CPU, % of a core', float(v[rest + '_cpu_percent_of_core']), '<', 0.1)
check('idle RSS growth, KiB', float(v['idle_rss_growth_kib']), '<', 1024)
print('     RSS growth after a burst over all 16 slots: %s KiB' % v['parked_rss_growth_after_burst_kib'])
cap = float(v['upload_bound_cap_plus_read_kib'])
copy = float(v['upload_bound_with_body_copy_kib'])
# A body that the endpoint reads as JSON is parsed from a copy of its own: up to max_body more.
for k in sorted(x for x in v if x.endswith('_peak_per_conn_kib')):
    what = k.replace('upload_', '').replace('_peak_per_conn_kib', '')
    if what.startswith('max_body'):
        check(what + ' peak/conn KiB <= cap+read+body copy', float(v[k]), '<=', copy)
    else:
        check(what + ' peak/conn KiB <= cap+read', float(v[k]), '<=', cap)
check('mrc_stop, 16 idle clients + 16 parked, ms (max)', float(v['stop_ms_max']), '<=', 150)
EOF
fi

if [ "$failed" -ne 0 ]; then
  echo "load.sh: some answers were wrong or connections failed (see bad= and the errors above)" >&2
  exit 1
fi
