#!/usr/bin/env bash
# The Jellyfin HTTPS front against nginx (ssl, proxy_pass, proxy_buffering
# off, the same certificate and key), both in front of the same loopback
# upstream (bench_jellyfin_front_bench --role upstream, a process of its
# own). Side by side in one run, rounds alternating between the two:
#   keep-alive small requests per second (wrk over https),
#   new TLS connections per second (wrk with "Connection: close"),
#   MB/s of a 256 MiB body (curl),
# with the CPU time of the front's process and of nginx's master and
# workers per request, and the ratios (front / nginx).
#
#   bench/jellyfin_front_vs_nginx.sh [path/to/bench_jellyfin_front_bench] [threads] [connections] [seconds]
#
# Environment: ROUNDS (3), WRK_THREADS (4). nginx keeps idle connections to
# the upstream (keepalive 64), as the front's proxy does.
set -euo pipefail

BIN=${1:-build/release/bench/bench_jellyfin_front_bench}
THREADS=${2:-4}
CONNS=${3:-64}
SECS=${4:-10}
WRK_THREADS=${WRK_THREADS:-4}
ROUNDS=${ROUNDS:-3}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

# One self-signed leaf for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$SCRATCH/key.pem" -out "$SCRATCH/cert.pem" 2> /dev/null

UP_PORT=$(free_port)
FRONT_PORT=$(free_port)
NGINX_PORT=$(free_port)
"$BIN" --role upstream --port "$UP_PORT" --threads "$THREADS" > "$SCRATCH/upstream.log" 2>&1 &
PIDS+=($!)
wait_port "$UP_PORT"
"$BIN" --role front --port "$FRONT_PORT" --upstream-port "$UP_PORT" --threads "$THREADS" \
  --cert "$SCRATCH/cert.pem" --key "$SCRATCH/key.pem" > "$SCRATCH/front.log" 2>&1 &
FRONT_PID=$!
PIDS+=("$FRONT_PID")
wait_port "$FRONT_PORT"

start_nginx "$NGINX_PORT" "$THREADS" "ssl_certificate $SCRATCH/cert.pem;
    ssl_certificate_key $SCRATCH/key.pem;
    location / {
      proxy_pass http://media;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Proto https;
    }" "ssl" "upstream media { server 127.0.0.1:$UP_PORT; keepalive 64; }"

CURL=(curl -sS --cacert "$SCRATCH/cert.pem")
for port in "$NGINX_PORT" "$FRONT_PORT"; do
  [ "$("${CURL[@]}" "https://127.0.0.1:$port/small")" = "$(printf 'x%.0s' $(seq 1 100))" ] ||
    { echo "port $port: body differs" >&2; exit 1; }
done

# One wrk run against port $1 (extra wrk arguments in WRK_EXTRA) with the
# server's processes $2...; prints "requests/s CPU-microseconds-per-request".
run_wrk() {
  local port=$1; shift
  local before after out
  before=$(cpu_ticks "$@")
  # shellcheck disable=SC2086
  out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" $WRK_EXTRA "https://127.0.0.1:$port/small")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.1f\n", r, (b - a) / hz * 1e6 / n }'
}
mbps() { "${CURL[@]}" -o /dev/null -w '%{speed_download}' "https://127.0.0.1:$1/large" | awk '{printf "%.1f", $1 / 1e6}'; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up, then rounds alternating between the two servers.
WRK_EXTRA="" run_wrk "$NGINX_PORT" $NGINX_PROCS > /dev/null
WRK_EXTRA="" run_wrk "$FRONT_PORT" "$FRONT_PID" > /dev/null
declare -A KA KA_CPU NEW NEW_CPU MB
for _ in $(seq 1 "$ROUNDS"); do
  for name in nginx front; do
    if [ "$name" = nginx ]; then port=$NGINX_PORT; procs=$NGINX_PROCS; else port=$FRONT_PORT; procs=$FRONT_PID; fi
    # shellcheck disable=SC2086
    read -r r c < <(WRK_EXTRA="" run_wrk "$port" $procs)
    KA[$name]+="$r "; KA_CPU[$name]+="$c "
    # shellcheck disable=SC2086
    read -r r c < <(WRK_EXTRA="-H Connection:close" run_wrk "$port" $procs)
    NEW[$name]+="$r "; NEW_CPU[$name]+="$c "
    MB[$name]+="$(mbps "$port") "
  done
done

echo "front worker threads / nginx workers: $THREADS, wrk threads: $WRK_THREADS, connections: $CONNS," \
  "${SECS}s per run, median of $ROUNDS rounds"
echo "machine: $(nproc) CPUs, load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %14s %10s %14s %10s %9s\n' "" "keep-alive r/s" "CPU us/r" "new TLS conn/s" "CPU us/c" "MB/s"
declare -A M
for name in nginx front; do
  # shellcheck disable=SC2086
  M[$name]="$(med ${KA[$name]}) $(med ${KA_CPU[$name]}) $(med ${NEW[$name]}) $(med ${NEW_CPU[$name]}) $(med ${MB[$name]})"
  # shellcheck disable=SC2086
  printf '%-7s %14s %10s %14s %10s %9s\n' "$name" ${M[$name]}
done
# shellcheck disable=SC2086
awk -v n="${M[nginx]}" -v f="${M[front]}" 'BEGIN {
  split(n, a, " "); split(f, b, " ");
  printf "%-7s %14.2f %10.2f %14.2f %10.2f %9.2f\n", "ratio", b[1] / a[1], a[2] / b[2], b[3] / a[3], a[4] / b[4], b[5] / a[5]
}'
echo "(ratios: front/nginx for rates, nginx/front for CPU, so above 1 is the front doing better)"
echo "per round: keep-alive r/s, new conn/s, MB/s:"
for name in nginx front; do printf '  %-6s %s| %s| %s\n' "$name" "${KA[$name]}" "${NEW[$name]}" "${MB[$name]}"; done
