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
NGINX_PID=$!
PIDS+=($NGINX_PID)
wait_port "$NGINX_PORT"
NGINX_PROCS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"

# The toolkit twice: N single-threaded io_contexts (nginx's shape: one event
# loop per worker), and one io_context run by N threads (the runtime's shape).
OUR_PORT=$(free_port)
"$BIN" --port "$OUR_PORT" --threads "$THREADS" --contexts > "$SCRATCH/ours.log" &
OUR_PID=$!
PIDS+=($OUR_PID)
wait_port "$OUR_PORT"
SHARED_PORT=$(free_port)
"$BIN" --port "$SHARED_PORT" --threads "$THREADS" > "$SCRATCH/shared.log" &
SHARED_PID=$!
PIDS+=($SHARED_PID)
wait_port "$SHARED_PORT"

# Both answers must carry the same body.
[ "$(curl -s http://127.0.0.1:$NGINX_PORT/bench)" = "$BODY" ] || { echo "nginx body differs" >&2; exit 1; }
[ "$(curl -s http://127.0.0.1:$OUR_PORT/bench)" = "$BODY" ] || { echo "toolkit body differs" >&2; exit 1; }

# CPU time (user + system, all threads) of the given processes, in ticks.
cpu_ticks() {
  local t=0 p tp s
  for p in "$@"; do
    for tp in /proc/"$p"/task/*; do
      s=($(sed 's/.*) //' "$tp/stat" 2>/dev/null)) || continue
      t=$((t + ${s[11]} + ${s[12]}))
    done
  done
  echo "$t"
}
# One wrk run against port $1 with the server's processes $2...; prints
# "requests/s CPU-microseconds-per-request". The CPU figure does not depend
# on how busy the rest of the machine is, the rate does.
run() {
  local port=$1; shift
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$port/bench")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.1f\n", r, (b - a) / hz * 1e6 / n }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Rounds alternate between the servers so that a change in the machine's
# load hits all of them alike; the medians are compared.
ROUNDS=${ROUNDS:-3}
# shellcheck disable=SC2086
run "$NGINX_PORT" $NGINX_PROCS > /dev/null; run "$OUR_PORT" "$OUR_PID" > /dev/null
run "$SHARED_PORT" "$SHARED_PID" > /dev/null  # warm-up
N_R=(); N_C=(); O_R=(); O_C=(); S_R=(); S_C=()
for _ in $(seq 1 "$ROUNDS"); do
  # shellcheck disable=SC2086
  read -r r c < <(run "$NGINX_PORT" $NGINX_PROCS); N_R+=("$r"); N_C+=("$c")
  read -r r c < <(run "$OUR_PORT" "$OUR_PID"); O_R+=("$r"); O_C+=("$c")
  read -r r c < <(run "$SHARED_PORT" "$SHARED_PID"); S_R+=("$r"); S_C+=("$c")
done
med() { printf '%s\n' "$@" | median; }
echo "server threads/workers: $THREADS, wrk threads: $WRK_THREADS, connections: $CONNS, ${SECS}s per run, median of $ROUNDS rounds"
printf '%-32s %12s %14s\n' "" "requests/s" "CPU us/request"
printf '%-32s %12s %14s\n' "nginx" "$(med "${N_R[@]}")" "$(med "${N_C[@]}")"
printf '%-32s %12s %14s\n' "toolkit, io_context per thread" "$(med "${O_R[@]}")" "$(med "${O_C[@]}")"
printf '%-32s %12s %14s\n' "toolkit, one shared io_context" "$(med "${S_R[@]}")" "$(med "${S_C[@]}")"
awk -v a="$(med "${O_R[@]}")" -v b="$(med "${N_R[@]}")" -v c="$(med "${O_C[@]}")" -v d="$(med "${N_C[@]}")" \
  'BEGIN { printf "ratio toolkit/nginx, io_context per thread: %.2f by rate, %.2f by CPU per request\n", a / b, d / c }'
awk -v a="$(med "${S_R[@]}")" -v b="$(med "${N_R[@]}")" -v c="$(med "${S_C[@]}")" -v d="$(med "${N_C[@]}")" \
  'BEGIN { printf "ratio toolkit/nginx, one shared io_context: %.2f by rate, %.2f by CPU per request\n", a / b, d / c }'
