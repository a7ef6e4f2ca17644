#!/bin/bash
# API benchmark: starts devserver, runs 1,000 `api` calls through the command
# dispatcher (in-process, the program's own code path below the webview)
# against the same requests made directly with libcurl, then a 25 MB upload
# and download each way, each road in a process of its own so that its peak
# memory is its own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" bench_api_api >/dev/null
BIN="$BUILD/bench_api_api"

FIFO=$(mktemp -u)
mkfifo "$FIFO"
exec 3<>"$FIFO"
rm -f "$FIFO"
node "$ROOT/bench/api/serve.mjs" <&3 >"$BUILD/bench_api_server.txt" &
SERVER=$!
trap 'exec 3>&-; kill $SERVER 2>/dev/null || true; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$BUILD/bench_api_server.txt" ] && break
  sleep 0.1
done
read -r URL TOKEN DEVICE USERID CHANNEL < <(node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
  console.log(s.url, s.token, s.device, s.user, s.channel);' "$BUILD/bench_api_server.txt")

"$BIN" calls "$URL" "$TOKEN" "$DEVICE" "$USERID" 1000
# Transfers: the two roads alternate, each run in a process of its own.
LINES=""
for _ in 1 2; do
  LINES+=$("$BIN" transfer-bridge "$URL" "$TOKEN" "$DEVICE" "$USERID" "$CHANNEL")$'\n'
  LINES+=$("$BIN" transfer-curl "$URL" "$TOKEN" "$DEVICE" "$USERID" "$CHANNEL")$'\n'
done
printf '%s' "$LINES" | awk '
  NF == 5 {
    if ($2 > up[$1]) up[$1] = $2
    if ($3 > down[$1]) down[$1] = $3
    if ($4 > peak[$1]) peak[$1] = $4
    if (!($1 in before) || $5 < before[$1]) before[$1] = $5
  }
  END {
    for (r in up) printf "25 MB file, %s: upload %.1f MB/s, download %.1f MB/s, peak memory %.1f MB (%.1f MB before the transfers)\n", r, up[r], down[r], peak[r], before[r]
    printf "upload throughput ratio (dispatcher / libcurl): %.3f\n", up["dispatcher"] / up["libcurl"]
    printf "download throughput ratio (dispatcher / libcurl): %.3f\n", down["dispatcher"] / down["libcurl"]
    printf "peak memory ratio (dispatcher / libcurl): %.3f\n", peak["dispatcher"] / peak["libcurl"]
    printf "memory for the transfers (peak less before), dispatcher / libcurl: %.3f\n", (peak["dispatcher"] - before["dispatcher"]) / (peak["libcurl"] - before["libcurl"])
  }'
