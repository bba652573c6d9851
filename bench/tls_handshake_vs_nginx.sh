#!/usr/bin/env bash
# Full TLS 1.3 handshakes on the Syncplay port's direct TLS against nginx
# serving the same P-256 certificate and key (ssl_session_cache off,
# ssl_session_tickets off, as many workers as our server has connection
# threads), and against our server while a rotator installs another
# certificate every 10 ms; bench_tls_handshake_load runs the clients, the
# Syncplay servers and the figures (handshakes/s, p50/p99, failed
# handshakes, server CPU per handshake, the ratios, the rotation check).
#
#   bench/tls_handshake_vs_nginx.sh [path/to/bench_tls_handshake_load] [threads] [clients] [seconds]
#
# Environment: ROUNDS (3), ROTATE_MS (10).
set -euo pipefail

BIN=${1:-build/release/bench/bench_tls_handshake_load}
THREADS=${2:-2}
CLIENTS=${3:-6}
SECS=${4:-10}
ROUNDS=${ROUNDS:-3}
ROTATE_MS=${ROTATE_MS:-10}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

# The certificate both servers start with, made the way the rotator makes its own.
"$BIN" --write-cert "$SCRATCH"

NGINX_PORT=$(free_port)
start_nginx "$NGINX_PORT" "$THREADS" "ssl_certificate $SCRATCH/cert.pem;
    ssl_certificate_key $SCRATCH/key.pem;
    ssl_protocols TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / { return 204; }" "ssl"

echo "uptime: $(uptime)"
"$BIN" --cert "$SCRATCH/cert.pem" --key "$SCRATCH/key.pem" --nginx-port "$NGINX_PORT" \
  --nginx-pids "$NGINX_PROCS" --threads "$THREADS" --clients "$CLIENTS" --seconds "$SECS" \
  --rounds "$ROUNDS" --rotate-ms "$ROTATE_MS"
echo "uptime: $(uptime)"
