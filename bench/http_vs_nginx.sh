#!/usr/bin/env bash
# Small-request throughput of the HTTP toolkit against nginx on this machine:
# the same 100-byte body, the same wrk settings, the same number of worker
# threads, everything on 127.0.0.1. Prints requests per second and the ratio.
#
#   bench/http_vs_nginx.sh [path/to/bench_http_bench] [threads] [connections] [seconds]
set -euo pipefail

BIN=${1:-build/release/bench/bench_http_bench}
THREADS=${2:-4}
CONNS=${3:-64}
SECS=${4:-10}
WRK_THREADS=${WRK_THREADS:-4}

SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}
rps() { awk '/Requests\/sec/ {print $2}'; }

BODY=$(printf 'x%.0s' $(seq 1 100))
NGINX_PORT=$(free_port)
mkdir -p "$SCRATCH"/{logs,tmp}
cat > "$SCRATCH/nginx.conf" <<CONF
daemon off;
worker_processes $THREADS;
pid $SCRATCH/nginx.pid;
error_log $SCRATCH/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $SCRATCH/tmp/body;
  proxy_temp_path $SCRATCH/tmp/proxy;
  fastcgi_temp_path $SCRATCH/tmp/fastcgi;
  uwsgi_temp_path $SCRATCH/tmp/uwsgi;
  scgi_temp_path $SCRATCH/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /bench { default_type "text/plain; charset=utf-8"; return 200 "$BODY"; }
  }
}
CONF
nginx -c "$SCRATCH/nginx.conf" -p "$SCRATCH" &
PIDS+=($!)
wait_port "$NGINX_PORT"

# The toolkit twice: N single-threaded io_contexts (nginx's shape: one event
# loop per worker), and one io_context run by N threads (the runtime's shape).
OUR_PORT=$(free_port)
"$BIN" --port "$OUR_PORT" --threads "$THREADS" --contexts > "$SCRATCH/ours.log" &
PIDS+=($!)
wait_port "$OUR_PORT"
SHARED_PORT=$(free_port)
"$BIN" --port "$SHARED_PORT" --threads "$THREADS" > "$SCRATCH/shared.log" &
PIDS+=($!)
wait_port "$SHARED_PORT"

# Both answers must carry the same body.
[ "$(curl -s http://127.0.0.1:$NGINX_PORT/bench)" = "$BODY" ] || { echo "nginx body differs" >&2; exit 1; }
[ "$(curl -s http://127.0.0.1:$OUR_PORT/bench)" = "$BODY" ] || { echo "toolkit body differs" >&2; exit 1; }

run() { wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$1/bench" | rps; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Rounds alternate between the servers so that a change in the machine's
# load hits all of them alike; the medians are compared.
ROUNDS=${ROUNDS:-3}
run "$NGINX_PORT" > /dev/null; run "$OUR_PORT" > /dev/null; run "$SHARED_PORT" > /dev/null  # warm-up
N_ALL=(); O_ALL=(); S_ALL=()
for _ in $(seq 1 "$ROUNDS"); do
  N_ALL+=("$(run "$NGINX_PORT")"); O_ALL+=("$(run "$OUR_PORT")"); S_ALL+=("$(run "$SHARED_PORT")")
done
NGINX=$(printf '%s\n' "${N_ALL[@]}" | median)
OURS=$(printf '%s\n' "${O_ALL[@]}" | median)
SHARED=$(printf '%s\n' "${S_ALL[@]}" | median)
echo "server threads/workers: $THREADS, wrk threads: $WRK_THREADS, connections: $CONNS, ${SECS}s per run, median of $ROUNDS rounds"
echo "rounds: nginx ${N_ALL[*]} | per-thread ${O_ALL[*]} | shared ${S_ALL[*]}"
echo "nginx:                         $NGINX requests/s"
echo "toolkit, io_context per thread: $OURS requests/s"
echo "toolkit, one shared io_context: $SHARED requests/s"
awk -v a="$OURS" -v b="$NGINX" 'BEGIN { printf "ratio toolkit/nginx (per-thread contexts): %.2f\n", a / b }'
awk -v a="$SHARED" -v b="$NGINX" 'BEGIN { printf "ratio toolkit/nginx (shared context): %.2f\n", a / b }'
