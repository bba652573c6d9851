#!/usr/bin/env bash
# The Jellyfin install against curl -o + sha256sum + tar xJf of the same
# archive, both from nginx over TLS on 127.0.0.1 (see bench/jellyfin_install.cpp).
# The archive is about 150 MB of incompressible files (random bytes: four
# large files and about a thousand small ones, so xz -6 keeps nearly every
# byte), plus the jellyfin executable and jellyfin-web/index.html the
# installer looks for; it is made once and kept in $CACHE.
#
#   bench/jellyfin_install.sh [path/to/bench_jellyfin_install] [rounds]
#
# Environment: CACHE (/tmp/hostdesk-bench-jellyfin), INPUT_MB (150, the
# unpacked size of the random files in MB).
set -euo pipefail

BIN=${1:-build/release/bench/bench_jellyfin_install}
ROUNDS=${2:-2}
CACHE=${CACHE:-/tmp/hostdesk-bench-jellyfin}
INPUT_MB=${INPUT_MB:-150}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

ARCHIVE=$CACHE/server-random-$INPUT_MB.tar.xz
if [ ! -f "$ARCHIVE" ]; then
  mkdir -p "$CACHE"
  work=$SCRATCH/tree
  mkdir -p "$work/jellyfin/jellyfin-web"
  printf '#!/bin/sh\n' > "$work/jellyfin/jellyfin"
  chmod 755 "$work/jellyfin/jellyfin"
  echo '<html></html>' > "$work/jellyfin/jellyfin-web/index.html"
  # A quarter of the bytes in small files of 4 to 64 KiB, 200 to a folder;
  # the rest in four large ones.
  python3 - "$work/jellyfin/lib" "$INPUT_MB" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
sizes = random.Random(1)
done, i = 0, 0
while done < total // 4:
    folder = os.path.join(root, "share", "%03d" % (i // 200))
    os.makedirs(folder, exist_ok=True)
    n = sizes.randint(4096, 65536)
    with open(os.path.join(folder, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(n))
    done, i = done + n, i + 1
os.makedirs(os.path.join(root, "bin"), exist_ok=True)
for k in range(4):
    left = (total - done) // 4
    with open(os.path.join(root, "bin", "part%d.bin" % k), "wb") as f:
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
PY
  tar -cf - -C "$work" jellyfin | xz -6 -T4 > "$ARCHIVE.tmp"
  mv "$ARCHIVE.tmp" "$ARCHIVE"
  rm -rf "$work"
fi
SIZE=$(stat -c %s "$ARCHIVE")
SHA=$(sha256sum "$ARCHIVE" | cut -d' ' -f1)

# A CA and a leaf for 127.0.0.1 (P-256).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$SCRATCH/ca.key" \
  -out "$SCRATCH/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$SCRATCH/leaf.key" \
  -out "$SCRATCH/leaf.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$SCRATCH/ext"
openssl x509 -req -in "$SCRATCH/leaf.csr" -CA "$SCRATCH/ca.pem" -CAkey "$SCRATCH/ca.key" -CAcreateserial \
  -out "$SCRATCH/leaf.pem" -days 2 -extfile "$SCRATCH/ext" 2>/dev/null

PORT=$(free_port)
mkdir -p "$SCRATCH/www"
# nginx workers run as nobody: the scratch folder and the cache must be readable.
chmod 755 "$SCRATCH" "$CACHE"
ln -s "$ARCHIVE" "$SCRATCH/www/server.tar.xz"
start_nginx "$PORT" 1 "ssl_certificate $SCRATCH/leaf.pem; ssl_certificate_key $SCRATCH/leaf.key;
    root $SCRATCH/www; sendfile on;" ssl

uptime
"$BIN" --url "https://127.0.0.1:$PORT/server.tar.xz" --sha256 "$SHA" --size "$SIZE" --ca "$SCRATCH/ca.pem" \
  --dir "$SCRATCH/run" --rounds "$ROUNDS"
