#!/usr/bin/env bash
# Small-request throughput of the HTTP toolkit in the program's own shape
# against nginx on this machine: the same 100-byte body, the same wrk
# settings, as many nginx workers as runtime worker threads, everything on
# 127.0.0.1. Prints requests per second, CPU time per request and the ratios.
#
#   bench/http_vs_nginx.sh [path/to/bench_http_bench] [threads] [connections] [seconds]
#
# Environment: ROUNDS (3), WRK_THREADS (4), SHAPES ("runtime syncplay shared").
# The rows (see bench/http_bench.cpp):
#   runtime   the browser panel's server: the runtime's connection contexts
#   syncplay  the Syncplay port: sniffing, hand-over, the shared-port router
#   shared    the same server with its connections on the shared io_context
set -euo pipefail

BIN=${1:-build/release/bench/bench_http_bench}
THREADS=${2:-4}
CONNS=${3:-64}
SECS=${4:-10}
WRK_THREADS=${WRK_THREADS:-4}
ROUNDS=${ROUNDS:-3}
SHAPES=${SHAPES:-runtime syncplay shared}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

BODY=$(printf 'x%.0s' $(seq 1 100))
NGINX_PORT=$(free_port)
start_nginx "$NGINX_PORT" "$THREADS" \
  "location /bench { default_type \"text/plain; charset=utf-8\"; return 200 \"$BODY\"; }"
[ "$(curl -s "http://127.0.0.1:$NGINX_PORT/bench")" = "$BODY" ] || { echo "nginx body differs" >&2; exit 1; }

declare -A PORT PID
for shape in $SHAPES; do
  PORT[$shape]=$(free_port)
  "$BIN" --port "${PORT[$shape]}" --threads "$THREADS" --shape "$shape" > "$SCRATCH/$shape.log" &
  PID[$shape]=$!
  PIDS+=("${PID[$shape]}")
  wait_port "${PORT[$shape]}"
  [ "$(curl -s "http://127.0.0.1:${PORT[$shape]}/bench")" = "$BODY" ] ||
    { echo "$shape: body differs" >&2; exit 1; }
done

# One wrk run against port $1 with the server's processes $2...; prints
# "requests/s CPU-microseconds-per-request". The CPU figure depends less on
# how busy the rest of the machine is than the rate does.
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

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up, then rounds that alternate between the servers so that a change
# in the machine's load hits all of them alike; the medians are compared.
# shellcheck disable=SC2086
run "$NGINX_PORT" $NGINX_PROCS > /dev/null
for shape in $SHAPES; do run "${PORT[$shape]}" "${PID[$shape]}" > /dev/null; done
declare -A RATES CPUS
for _ in $(seq 1 "$ROUNDS"); do
  # shellcheck disable=SC2086
  read -r r c < <(run "$NGINX_PORT" $NGINX_PROCS)
  RATES[nginx]+="$r "; CPUS[nginx]+="$c "
  for shape in $SHAPES; do
    read -r r c < <(run "${PORT[$shape]}" "${PID[$shape]}")
    RATES[$shape]+="$r "; CPUS[$shape]+="$c "
  done
done

echo "runtime worker threads / nginx workers: $THREADS, wrk threads: $WRK_THREADS, connections: $CONNS," \
  "${SECS}s per run, median of $ROUNDS rounds"
echo "machine: $(nproc) CPUs, load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
# shellcheck disable=SC2086
N_RATE=$(med ${RATES[nginx]}); N_CPU=$(med ${CPUS[nginx]})
printf '%-10s %12s %14s %16s %15s\n' "" "requests/s" "CPU us/request" "ratio by rate" "ratio by CPU"
printf '%-10s %12s %14s %16s %15s\n' "nginx" "$N_RATE" "$N_CPU" "1.00" "1.00"
for shape in $SHAPES; do
  # shellcheck disable=SC2086
  rate=$(med ${RATES[$shape]}); cpu=$(med ${CPUS[$shape]})
  awk -v s="$shape" -v r="$rate" -v c="$cpu" -v nr="$N_RATE" -v nc="$N_CPU" \
    'BEGIN { printf "%-10s %12s %14s %16.2f %15.2f\n", s, r, c, r / nr, nc / c }'
done
echo "per round, requests/s:"
for name in nginx $SHAPES; do printf '  %-10s %s\n' "$name" "${RATES[$name]}"; done
