#!/usr/bin/env bash
# The self-update's download pipeline next to the same steps done by the
# standard tools, in one run on the same file: a signed 100 MB release
# served by nginx over HTTPS on loopback; bench_update_download checks the
# feed and the signature and downloads with its streaming SHA-256, then
# curl -o, sha256sum and openssl pkeyutl -verify do the same. Each side runs
# three times; the best of each is compared.
#
#   bench/update_download.sh [path/to/bench_update_download] [size in MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=nginx_common.sh
source "$here/nginx_common.sh"

BIN=${1:-build/release/bench/bench_update_download}
SIZE_MIB=${2:-100}
RUNS=3

mkdir -p "$SCRATCH/www/releases"
chmod 755 "$SCRATCH" "$SCRATCH/www" "$SCRATCH/www/releases"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$SCRATCH/tls.key" -out "$SCRATCH/tls.pem" 2>/dev/null
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$SCRATCH/www/releases/app.AppImage"
SIZE=$(stat -c %s "$SCRATCH/www/releases/app.AppImage")
SHA=$(sha256sum "$SCRATCH/www/releases/app.AppImage" | cut -c1-64)
openssl genpkey -algorithm ed25519 -out "$SCRATCH/release.pem"
openssl pkey -in "$SCRATCH/release.pem" -pubout -out "$SCRATCH/release.pub"
KEY=$(openssl pkey -in "$SCRATCH/release.pem" -pubout -outform DER | tail -c 32 | base64 -w0)
printf 'CorvanithHostdesk release v1\nversion=2.2.0\nkind=unknown\nmachine=%s\nsize=%s\nsha256=%s\n' \
  "$(uname -m)" "$SIZE" "$SHA" > "$SCRATCH/signed.txt"
openssl pkeyutl -sign -rawin -inkey "$SCRATCH/release.pem" -in "$SCRATCH/signed.txt" -out "$SCRATCH/signed.sig"

PORT=$(free_port)
BASE="https://127.0.0.1:$PORT"
printf '{"version":"2.2.0","notes":null,"url":"%s/releases/app.AppImage","size":%s,"sha256":"%s","signature":"%s"}' \
  "$BASE" "$SIZE" "$SHA" "$(base64 -w0 "$SCRATCH/signed.sig")" > "$SCRATCH/www/releases/latest.json"
start_nginx "$PORT" 2 "ssl_certificate $SCRATCH/tls.pem; ssl_certificate_key $SCRATCH/tls.key; sendfile on; root $SCRATCH/www;" ssl
# Both sides read the file from the page cache.
cat "$SCRATCH/www/releases/app.AppImage" > /dev/null

best_ours=0
ours_line=""
best_tools=0
for _ in $(seq 1 "$RUNS"); do
  line=$("$BIN" --feed "$BASE/releases/latest.json" --ca "$SCRATCH/tls.pem" --key "$KEY" --staging "$SCRATCH/staging")
  mbps=$(sed -E 's/.*hostdesk_mb_per_s=([0-9.]+).*/\1/' <<<"$line")
  if awk "BEGIN{exit !($mbps > $best_ours)}"; then best_ours=$mbps; ours_line=$line; fi

  rm -f "$SCRATCH/curl.out"
  t0=$(date +%s.%N)
  curl -sf --cacert "$SCRATCH/tls.pem" -o "$SCRATCH/feed.json" "$BASE/releases/latest.json"
  curl -sf --cacert "$SCRATCH/tls.pem" -o "$SCRATCH/curl.out" "$BASE/releases/app.AppImage"
  got=$(sha256sum "$SCRATCH/curl.out" | cut -c1-64)
  openssl pkeyutl -verify -pubin -inkey "$SCRATCH/release.pub" -rawin -in "$SCRATCH/signed.txt" \
    -sigfile "$SCRATCH/signed.sig" > /dev/null
  t1=$(date +%s.%N)
  [ "$got" = "$SHA" ] || { echo "curl's copy differs" >&2; exit 1; }
  mbps=$(awk "BEGIN{printf \"%.1f\", $SIZE / ($t1 - $t0) / 1e6}")
  if awk "BEGIN{exit !($mbps > $best_tools)}"; then best_tools=$mbps; fi
done

echo "file: $SIZE bytes over HTTPS from nginx on loopback, best of $RUNS"
echo "hostdesk (check, signature, download + streaming SHA-256): $ours_line"
echo "anchor (curl -o, sha256sum, openssl pkeyutl -verify): tools_mb_per_s=$best_tools"
awk "BEGIN{printf \"ratio hostdesk/anchor = %.2f (goal >= 0.8)\n\", $best_ours / $best_tools}"
