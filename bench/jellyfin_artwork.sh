#!/usr/bin/env bash
# Artwork for a page of the library browser: IMAGES images of SIZE bytes
# from the stand-in Jellyfin, all asked at once (curl --parallel), three
# ways side by side in one run, rounds alternating between them:
#   direct   straight from the stand-in Jellyfin (the anchor),
#   route    through the browser panel's artwork route,
#   command  through the panel's command endpoint, jellyfin_artwork (the
#            bytes come back as a JSON array of numbers),
# each as the median wall time of a batch over ROUNDS rounds, with the ratios
# route / direct and command / direct.
#
#   bench/jellyfin_artwork.sh [path/to/bench_jellyfin_artwork]
#
# Environment: ROUNDS (7), IMAGES (48), SIZE (61440), THREADS (4).
set -euo pipefail

BIN=${1:-build/release/bench/bench_jellyfin_artwork}
ROUNDS=${ROUNDS:-7}
IMAGES=${IMAGES:-48}
SIZE=${SIZE:-61440}
THREADS=${THREADS:-4}

# shellcheck source=bench/nginx_common.sh
source "$(dirname "$0")/nginx_common.sh"

"$BIN" --out "$SCRATCH/target.json" --images "$IMAGES" --size "$SIZE" --threads "$THREADS" > "$SCRATCH/target.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 400); do
  [ -f "$SCRATCH/target.json" ] && break
  kill -0 "${PIDS[-1]}" 2> /dev/null || { cat "$SCRATCH/target.log"; exit 1; }
  sleep 0.05
done
[ -f "$SCRATCH/target.json" ] || { echo "the load target did not come up"; cat "$SCRATCH/target.log"; exit 1; }

# One curl configuration per way: every image once, each with its own headers.
python3 - "$SCRATCH" <<'PY'
import json, sys
scratch = sys.argv[1]
t = json.load(open(f"{scratch}/target.json"))
auth = f'MediaBrowser Client="bench", Device="bench", DeviceId="bench", Version="1", Token="{t["token"]}"'
ways = {
    "direct": [(f'http://127.0.0.1:{t["jellyfin"]}/Items/{i}/Images/Primary?maxWidth=480&quality=80',
                [f"Authorization: {auth}"], None) for i in t["ids"]],
    "route": [(f'http://127.0.0.1:{t["panel"]}/api/jellyfin-image/{i}/Primary?tag=b{n}',
               [f'Cookie: {t["cookie"]}'], None) for n, i in enumerate(t["ids"])],
    "command": [(f'http://127.0.0.1:{t["panel"]}/api/invoke/jellyfin_artwork',
                 [f'Cookie: {t["cookie"]}', "Content-Type: application/json", "X-CVHD: 1"],
                 json.dumps({"itemId": i, "kind": "Primary"})) for i in t["ids"]],
}
for name, entries in ways.items():
    with open(f"{scratch}/{name}.curl", "w") as f:
        for n, (url, headers, data) in enumerate(entries):
            if n:
                f.write("next\n")
            f.write(f'url = "{url}"\noutput = "/dev/null"\nwrite-out = "%{{http_code}} %{{size_download}}\\n"\n')
            for h in headers:
                f.write("header = " + json.dumps(h) + "\n")
            if data is not None:
                f.write("data = " + json.dumps(data) + "\n")
PY

# One batch: every image at once; prints the wall time in ms and checks every answer.
batch() {
  local way=$1 start end
  start=$(date +%s%N)
  curl -sS --no-progress-meter --parallel --parallel-max "$IMAGES" --config "$SCRATCH/$way.curl" > "$SCRATCH/$way.out"
  end=$(date +%s%N)
  if [ "$(grep -c '^200 ' "$SCRATCH/$way.out")" != "$IMAGES" ]; then
    echo "$way: not every answer was 200:" >&2
    sort "$SCRATCH/$way.out" | uniq -c >&2
    exit 1
  fi
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -A times
for way in direct route command; do batch "$way" > /dev/null; done  # warm-up
for _ in $(seq 1 "$ROUNDS"); do
  for way in direct route command; do times[$way]+="$(batch "$way") "; done
done

echo "uptime: $(uptime)"
echo "$IMAGES images of $SIZE bytes at once, median of $ROUNDS rounds (ms):"
declare -A med
for way in direct route command; do
  med[$way]=$(tr ' ' '\n' <<< "${times[$way]}" | grep . | median)
  printf '  %-8s %8.1f ms   (rounds: %s)\n' "$way" "$(bc -l <<< "${med[$way]} / 1000")" "$(
    tr ' ' '\n' <<< "${times[$way]}" | grep . | awk '{printf "%.1f ", $1 / 1000}')"
done
printf 'route / direct   %.2f\n' "$(bc -l <<< "${med[route]} / ${med[direct]}")"
printf 'command / direct %.2f\n' "$(bc -l <<< "${med[command]} / ${med[direct]}")"
