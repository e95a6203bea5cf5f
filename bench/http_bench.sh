#!/usr/bin/env bash
# Benchmarks of the service on loopback, bounded in time, ending in one table:
#   1. GET /api/v1/health: brenlow beside nginx serving the same fixed JSON
#      (wrk -t2 -c64), alternating, two rounds
#   2. GET /api/v1/nodes with a bearer token on 1,000, 10,000 and 100,000
#      nodes (-c8); for 100,000 also the server's peak memory beside the
#      size of the registry file
#   3. durable enrollments (POST /api/v1/enroll) on a 1,000-node registry
#      (-c64)
#   4. health while registry requests keep the blocking lane busy
#   5. the memory of a server just started and idle, and the time of a whole
#      `brenlow version` process
#   6. Load and Save of the registry file (bench/registry_bench)
# Needs wrk and nginx (scripts/install-deps.sh --bench). DURATION sets the
# length of each wrk run in seconds (default 10); VERSION_RUNS the number of
# `brenlow version` processes timed (default 200). The machine's load average
# is printed with every figure: compare runs made on a quiet machine only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
duration=${DURATION:-10}
version_runs=${VERSION_RUNS:-200}
# BUILD may be absolute or relative to the source tree.
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
brenlow="$build/brenlow"
registry_bench="$build/bench/registry_bench"
for need in "$brenlow" "$registry_bench"; do
  if [ ! -x "$need" ]; then
    echo "http_bench: $need is missing; build first (make build, or BUILD=<build dir>)" >&2
    exit 1
  fi
done
for tool in wrk nginx python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "http_bench: $tool is not installed; run scripts/install-deps.sh --bench" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/brenlow-http-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
load() { cut -d' ' -f1 /proc/loadavg; }
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# The table, one row per figure: what was measured | figures | load average.
rows="$work/rows"
: >"$rows"
row() { printf '%s|%s|%s\n' "$1" "$2" "$3" >>"$rows"; }

token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
# Each start_* function sets PORT and PID; they run in this shell (not in
# $(...)) so that the servers they start are cleaned up at exit.
start_brenlow() { # name nodes
  local dir="$work/$1"
  mkdir -p "$dir"
  printf 'server:\n  admin_token: "%s"\n  limits:\n    max_pending: 0\n    enrollments_per_minute: 0\n    max_connections_per_address: 0\ndistricts:\n  - name: north\n    venues: []\n' "$token" >"$dir/config.yaml"
  if [ "$2" -gt 0 ]; then "$registry_bench" --write-fixture "$2" "$dir/nodes.yaml"; fi
  PORT=$(free_port)
  "$brenlow" serve --dev --listen "127.0.0.1:$PORT" --config "$dir/config.yaml" 2>"$dir/log" &
  PID=$!
  pids+=("$PID")
  wait_port "$PORT"
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

start_nginx() {
  local dir="$work/nginx"
  mkdir -p "$dir"
  PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOT
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$PORT;
    location = /api/v1/health {
      default_type application/json;
      return 200 '{"status":"ok"}\n';
    }
  }
}
EOT
  nginx -c "$dir/nginx.conf" -p "$dir" 2>/dev/null &
  PID=$!
  pids+=("$PID")
  wait_port "$PORT"
}

# wrk's report as "<req/s> <p50 ms> <p99 ms> <replies not 2xx>" (needs
# --latency).
figures() {
  awk 'function ms(v) {
         if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
         if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v
       }
       /Requests\/sec/ {r = $2} /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)}
       /Non-2xx/ {bad = $NF}
       END {printf "%.0f %.3f %.3f %d\n", r, p50, p99, bad}'
}
shown() {
  if [ "$1" = 0 ]; then
    printf 'no request completed within %s s' "$duration"
  else
    printf '%s req/s, p50 %s ms, p99 %s ms' "$1" "$2" "$3"
    if [ "${4:-0}" != 0 ]; then printf ', %s not 2xx' "$4"; fi
  fi
}
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else '-')" "$1" "$2"; }

# ---- 1. health beside nginx ----
start_brenlow empty 0
b_port=$PORT
b_pid=$PID
start_nginx
n_port=$PORT
n_pid=$PID
echo "== health: brenlow vs nginx (wrk -t2 -c64 -d${duration}s, alternating, 2 rounds)"
for round in 1 2; do
  l=$(load)
  read -r br b50 b99 bbad < <(wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$b_port/api/v1/health" | figures)
  read -r nr n50 n99 nbad < <(wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$n_port/api/v1/health" | figures)
  echo "round $round: brenlow $(shown "$br" "$b50" "$b99" "$bbad"); nginx $(shown "$nr" "$n50" "$n99" "$nbad")"
  row "health round $round, brenlow (-c64)" "$(shown "$br" "$b50" "$b99" "$bbad")" "$l"
  row "health round $round, nginx (-c64)" "$(shown "$nr" "$n50" "$n99" "$nbad")" "$l"
  row "health round $round, brenlow/nginx" "req/s x$(ratio "$br" "$nr"), p99 x$(ratio "$b99" "$n99")" "$l"
done
stop "$b_pid"
stop "$n_pid"

# ---- 2. the node list ----
auth="Authorization: Bearer $token"
for n in 1000 10000 100000; do
  start_brenlow "nodes$n" "$n"
  port=$PORT
  pid=$PID
  echo "== GET /api/v1/nodes on $n nodes (wrk -t2 -c8 -d${duration}s)"
  l=$(load)
  read -r r p50 p99 bad < <(wrk -t2 -c8 -d"${duration}s" --timeout 60s --latency -H "$auth" \
    "http://127.0.0.1:$port/api/v1/nodes" | figures)
  echo "$(shown "$r" "$p50" "$p99" "$bad")"
  row "GET /api/v1/nodes, $n nodes (-c8)" "$(shown "$r" "$p50" "$p99" "$bad")" "$l"
  if [ "$n" -eq 100000 ]; then
    hwm=$(status_kib "$pid" VmHWM)
    file=$(stat -c %s "$work/nodes$n/nodes.yaml")
    peak="peak RSS $((hwm / 1024)) MiB, file $((file / 1048576)) MiB, x$(ratio "$((hwm * 1024))" "$file")"
    echo "$peak"
    row "GET /api/v1/nodes, $n nodes: memory" "$peak" "$l"
  fi
  stop "$pid"
done

# ---- 3. durable enrollments ----
start_brenlow enroll 1000
port=$PORT
pid=$PID
cat >"$work/enroll.lua" <<'EOT'
-- Every wrk thread runs its own copy of this script, with the same random
-- numbers: a thread number keeps the names of pending nodes apart, which
-- would otherwise collide and be refused with 409 instead of saved.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local counter = 0
request = function()
  counter = counter + 1
  local body = '{"name":"bench-' .. id .. '-' .. counter .. '","ip":"10.0.0.1","district":"north"}'
  return wrk.format("POST", "/api/v1/enroll", {["Content-Type"] = "application/json"}, body)
end
EOT
echo "== durable enrollments on a 1,000-node registry (wrk -t2 -c64 -d${duration}s)"
l=$(load)
read -r r p50 p99 bad < <(wrk -t2 -c64 -d"${duration}s" --timeout 60s --latency -s "$work/enroll.lua" \
  "http://127.0.0.1:$port/api/v1/enroll" | figures)
echo "$(shown "$r" "$p50" "$p99" "$bad")"
echo "registry now holds $(grep -c '^    - id:' "$work/enroll/nodes.yaml") nodes"
row "POST /api/v1/enroll, 1000 nodes (-c64)" "$(shown "$r" "$p50" "$p99" "$bad")" "$l"
stop "$pid"

# ---- 4. health beside a busy registry lane ----
start_brenlow busy 10000
port=$PORT
pid=$PID
echo "== health while GET /api/v1/nodes (10,000 nodes) runs beside it"
wrk -t1 -c8 -d"$((duration + 2))s" --timeout 60s -H "$auth" "http://127.0.0.1:$port/api/v1/nodes" >/dev/null &
busy=$!
sleep 1
l=$(load)
read -r r p50 p99 bad < <(wrk -t1 -c64 -d"${duration}s" --latency "http://127.0.0.1:$port/api/v1/health" | figures)
wait "$busy"
echo "health under registry load: $(shown "$r" "$p50" "$p99" "$bad")"
row "health beside GET /api/v1/nodes on 10000 nodes" "$(shown "$r" "$p50" "$p99" "$bad")" "$l"
stop "$pid"

# ---- 5. an idle server's memory; `brenlow version` ----
start_brenlow idle 0
sleep 1
l=$(load)
idle="VmRSS $(status_kib "$PID" VmRSS) KiB"
echo "== idle server after start: $idle"
row "serve --dev, idle after start" "$idle" "$l"
stop "$PID"

echo "== brenlow version, $version_runs processes"
l=$(load)
version=$(python3 - "$brenlow" "$version_runs" <<'EOT'
import os, statistics, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
devnull = os.open(os.devnull, os.O_WRONLY)
walls, cpus = [], []
for i in range(runs + 5):
    start = time.perf_counter()
    pid = os.posix_spawn(binary, [binary, "version"], os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"brenlow version exited with status {status}")
    if i >= 5:  # the first runs warm the page cache
        walls.append(wall * 1000)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
print(f"wall median {statistics.median(walls):.2f} ms (min {min(walls):.2f}), "
      f"cpu median {statistics.median(cpus):.2f} ms")
EOT
)
echo "$version"
row "brenlow version, whole process" "$version" "$l"

# ---- 6. the registry file ----
echo "== registry Load and Save (bench/registry_bench)"
l=$(load)
# JSON rather than CSV: benchmarks with counters of their own (changes per
# save of the grouped updates) cannot share one CSV header.
"$registry_bench" --benchmark_out="$work/registry.json" --benchmark_out_format=json
python3 - "$work/registry.json" "$l" >>"$rows" <<'EOT'
import json, sys
path, load = sys.argv[1], sys.argv[2]
with open(path) as f:
    runs = json.load(f)["benchmarks"]
for r in runs:
    kind, _, n = r["name"].partition("/")
    if kind == "BM_UpdateTogether":
        print(f"registry Update, {n}|{float(r['real_time']):.2f} {r['time_unit']} per change, "
              f"{r.get('changes_per_save', 0):.1f} changes per save|{load}")
        continue
    if kind not in ("BM_Load", "BM_Save") or n not in ("1000", "10000", "100000"):
        continue
    mib_s = float(r.get("bytes_per_second", 0)) / 1048576
    print(f"registry {kind[3:]}, {n} nodes|{float(r['real_time']):.2f} {r['time_unit']} per call, "
          f"{mib_s:.0f} MiB/s|{load}")
EOT

echo
echo "== summary (load: the 1-minute load average when the figure was taken; 2 cores)"
awk -F'|' '{printf "%-48s %-62s load %s\n", $1, $2, $3}' "$rows"
