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

UP_PORT=$(free_port)
PROXY_PORT=$(free_port)
NGINX_PORT=$(free_port)
"$BIN" --upstream-port "$UP_PORT" --proxy-port "$PROXY_PORT" --threads "$THREADS" > "$SCRATCH/ours.log" &
PIDS+=($!)
wait_port "$UP_PORT"
wait_port "$PROXY_PORT"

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
    location / {
      proxy_pass http://127.0.0.1:$UP_PORT;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
    }
  }
}
CONF
nginx -c "$SCRATCH/nginx.conf" -p "$SCRATCH" &
PIDS+=($!)
wait_port "$NGINX_PORT"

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
