#!/usr/bin/env bash
# The file relay next to nginx serving the same file from the page cache:
# starts nginx on loopback with its files in a scratch folder, then runs
# bench_relay_load, which relays the file through the program's server,
# reads it back from the cache, writes the same bytes where nginx serves
# them and reads them from nginx with the same client.
#
#   bench/relay_vs_nginx.sh [path/to/bench_relay_load] [server threads] [size in MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nginx_common.sh
source "$here/nginx_common.sh"

BIN=${1:-build/release/bench/bench_relay_load}
THREADS=${2:-4}
SIZE_MIB=${3:-1024}

NGINX_PORT=$(free_port)
mkdir -p "$SCRATCH/www"
# nginx's workers run as an unprivileged user: they must reach the file.
chmod 755 "$SCRATCH" "$SCRATCH/www"
start_nginx "$NGINX_PORT" "$THREADS" "sendfile on; tcp_nopush on; root $SCRATCH/www;"
for _ in $(seq 1 100); do [ -s "$SCRATCH/nginx.pid" ] && break; sleep 0.05; done

"$BIN" --threads "$THREADS" --size-mib "$SIZE_MIB" --scratch "$SCRATCH" \
  --nginx-port "$NGINX_PORT" --nginx-pid-file "$SCRATCH/nginx.pid"
