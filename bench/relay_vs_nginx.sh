#!/usr/bin/env bash
# The file relay next to nginx serving the same file from the page cache:
# starts nginx on loopback with its files in a scratch folder, then runs
# bench_relay_load, which relays the file through the program's server,
# reads it back from the cache, writes the same bytes where nginx serves
# them and reads them from nginx with the same client.
#
#   bench/relay_vs_nginx.sh [path/to/bench_relay_load] [server threads] [size in MiB]
set -euo pipefail

BIN=${1:-build/release/bench/bench_relay_load}
THREADS=${2:-4}
SIZE_MIB=${3:-1024}

SCRATCH=$(mktemp -d)
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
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

NGINX_PORT=$(free_port)
mkdir -p "$SCRATCH"/{logs,tmp,www}
# nginx's workers run as an unprivileged user: they must reach the file.
chmod 755 "$SCRATCH" "$SCRATCH/www"
cat > "$SCRATCH/nginx.conf" <<CONF
daemon off;
worker_processes $THREADS;
pid $SCRATCH/nginx.pid;
error_log $SCRATCH/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $SCRATCH/tmp/body;
  proxy_temp_path $SCRATCH/tmp/proxy;
  fastcgi_temp_path $SCRATCH/tmp/fastcgi;
  uwsgi_temp_path $SCRATCH/tmp/uwsgi;
  scgi_temp_path $SCRATCH/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $SCRATCH/www;
  }
}
CONF
nginx -c "$SCRATCH/nginx.conf" -p "$SCRATCH" &
NGINX_PID=$!
wait_port "$NGINX_PORT"
for _ in $(seq 1 100); do [ -s "$SCRATCH/nginx.pid" ] && break; sleep 0.05; done

"$BIN" --threads "$THREADS" --size-mib "$SIZE_MIB" --scratch "$SCRATCH" \
  --nginx-port "$NGINX_PORT" --nginx-pid-file "$SCRATCH/nginx.pid"
