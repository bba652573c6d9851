# Shared set-up of the benchmarks that compare against nginx on loopback
# (sourced by http_vs_nginx.sh, proxy_vs_nginx.sh and relay_vs_nginx.sh, not run by itself):
# a scratch folder removed on exit together with every process in PIDS,
# free ports, waiting for a listener, CPU ticks of processes, medians, and an nginx in the foreground whose
# pid file, logs and temp paths all stay in the scratch folder.
#
#   start_nginx PORT WORKERS 'location / { ... }' [LISTEN_OPTIONS] [HTTP_BLOCK_EXTRA]
#
# (for example 'ssl' with the ssl_* lines among the locations, and an
# 'upstream NAME { ... }' block for the http level).
# sets NGINX_PID and NGINX_PROCS (the master and its workers, for CPU counts).

SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (at most 10 s) until something accepts on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

start_nginx() {
  local port=$1 workers=$2 locations=$3 listen_options=${4:-} http_extra=${5:-}
  mkdir -p "$SCRATCH"/{logs,tmp}
  cat > "$SCRATCH/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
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
  $http_extra
  server {
    listen 127.0.0.1:$port $listen_options;
    $locations
  }
}
CONF
  nginx -c "$SCRATCH/nginx.conf" -p "$SCRATCH" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_port "$port"
  NGINX_PROCS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
}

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
# The median of the numbers given as arguments.
med() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
