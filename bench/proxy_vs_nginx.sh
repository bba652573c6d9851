#!/usr/bin/env bash
# The reverse proxy against nginx's proxy_pass, both in front of the same
# loopback upstream (bench_proxy_bench serves it): small requests per second
# with wrk, and MB/s of a 256 MiB body with curl. Prints both and the ratios.
#
#   bench/proxy_vs_nginx.sh [path/to/bench_proxy_bench] [threads] [connections] [seconds]
set -euo pipefail

BIN=${1:-build/release/bench/bench_proxy_bench}
THREADS=${2:-4}
CONNS=${3:-64}
SECS=${4:-10}
WRK_THREADS=${WRK_THREADS:-4}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

UP_PORT=$(free_port)
PROXY_PORT=$(free_port)
NGINX_PORT=$(free_port)
"$BIN" --upstream-port "$UP_PORT" --proxy-port "$PROXY_PORT" --threads "$THREADS" > "$SCRATCH/ours.log" &
PIDS+=($!)
wait_port "$UP_PORT"
wait_port "$PROXY_PORT"

start_nginx "$NGINX_PORT" "$THREADS" "location / {
      proxy_pass http://127.0.0.1:$UP_PORT;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
    }"

rps() { wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$1/small" | awk '/Requests\/sec/ {print $2}'; }
mbps() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/large" | awk '{printf "%.1f", $1 / 1e6}'; }

rps "$NGINX_PORT" > /dev/null; rps "$PROXY_PORT" > /dev/null  # warm-up
N_RPS=$(rps "$NGINX_PORT"); O_RPS=$(rps "$PROXY_PORT")
N_MB=$(mbps "$NGINX_PORT"); O_MB=$(mbps "$PROXY_PORT")
echo "threads/workers: $THREADS, wrk: $WRK_THREADS threads, $CONNS connections, ${SECS}s"
printf '%-10s %14s %10s\n' "" "small req/s" "MB/s"
printf '%-10s %14s %10s\n' "nginx" "$N_RPS" "$N_MB"
printf '%-10s %14s %10s\n' "proxy" "$O_RPS" "$O_MB"
awk -v a="$O_RPS" -v b="$N_RPS" -v c="$O_MB" -v d="$N_MB" \
  'BEGIN { printf "ratio      %14.2f %10.2f\n", a / b, c / d }'
