#!/usr/bin/env bash
# Load benchmarks of the HTTP service on loopback, bounded in time:
#   1. GET /api/v1/health: brenlow beside nginx serving the same fixed JSON
#   2. GET /api/v1/nodes with a bearer token on 1,000 and 10,000 nodes
#   3. durable enrollments (POST /api/v1/enroll) on a 1,000-node registry
#   4. health while registry requests keep the blocking lane busy
# Needs wrk and nginx (scripts/install-deps.sh --bench). DURATION sets the
# length of each run in seconds (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
duration=${DURATION:-10}
# BUILD may be absolute or relative to the source tree.
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
brenlow="$build/brenlow"
fixture="$build/bench/registry_bench"
for need in "$brenlow" "$fixture"; do
  if [ ! -x "$need" ]; then
    echo "http_bench: $need is missing; build first (make build, or BUILD=<build dir>)" >&2
    exit 1
  fi
done
for tool in wrk nginx; do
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
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
# Each start_* function sets PORT; they run in this shell (not in $(...)) so
# that the servers they start are cleaned up at exit.
start_brenlow() { # name nodes
  local dir="$work/$1"
  mkdir -p "$dir"
  printf 'server:\n  admin_token: "%s"\n  limits:\n    max_pending: 0\ndistricts:\n  - name: north\n    venues: []\n' "$token" >"$dir/config.yaml"
  if [ "$2" -gt 0 ]; then "$fixture" --write-fixture "$2" "$dir/nodes.yaml"; fi
  PORT=$(free_port)
  "$brenlow" serve --dev --listen "127.0.0.1:$PORT" --config "$dir/config.yaml" 2>"$dir/log" &
  pids+=($!)
  wait_port "$PORT"
}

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
  pids+=($!)
  wait_port "$PORT"
}

rps() { awk '/Requests\/sec/ {print $2}'; }
summary() { awk '/Requests\/sec/ {r=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=", " $NF " not 2xx"} END {printf "%s req/s, p50 %s, p99 %s%s\n", r, p50, p99, bad}'; }

start_brenlow empty 0
b_empty=$PORT
start_nginx
ngx=$PORT
echo "== health: brenlow vs nginx (wrk -t2 -c64 -d${duration}s, alternating, 2 rounds)"
for round in 1 2; do
  b=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$b_empty/api/v1/health" | rps)
  n=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$ngx/api/v1/health" | rps)
  echo "round $round: brenlow $b req/s, nginx $n req/s, ratio $(python3 -c "print(round($b/$n, 2))")"
done

auth="Authorization: Bearer $token"
for n in 1000 10000; do
  start_brenlow "nodes$n" "$n"
  port=$PORT
  echo "== GET /api/v1/nodes on $n nodes (wrk -t2 -c8 -d${duration}s)"
  wrk -t2 -c8 -d"${duration}s" --latency -H "$auth" "http://127.0.0.1:$port/api/v1/nodes" | summary
done

start_brenlow enroll 1000
port=$PORT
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
wrk -t2 -c64 -d"${duration}s" --latency -s "$work/enroll.lua" "http://127.0.0.1:$port/api/v1/enroll" | summary
echo "registry now holds $(grep -c '^    - id:' "$work/enroll/nodes.yaml") nodes"

start_brenlow busy 10000
port=$PORT
echo "== health while GET /api/v1/nodes (10,000 nodes) runs beside it"
wrk -t1 -c8 -d"$((duration + 2))s" -H "$auth" "http://127.0.0.1:$port/api/v1/nodes" >/dev/null &
load=$!
sleep 1
echo "health under registry load: $(wrk -t1 -c64 -d"${duration}s" "http://127.0.0.1:$port/api/v1/health" | rps) req/s"
wait "$load"
