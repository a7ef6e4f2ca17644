#!/bin/bash
# Update benchmark: a 200 MB package signed with minisign, offered by an HTTPS
# update server on loopback, fetched and verified by the program's own road
# (update request, package download, signature and version checks, the
# package kept in memory) against libcurl writing it to a file plus
# `minisign -V`, each run in a process of its own so that its peak memory is
# its own. Prints the time ratio and the peak memory over the package size.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
SIZE=200000000
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" bench_updates_fetch >/dev/null
BIN="$BUILD/bench_updates_fetch"

DIR=$(mktemp -d "$BUILD/bench-updates.XXXXXX")
SERVER=""
trap '[ -n "$SERVER" ] && kill $SERVER 2>/dev/null; wait 2>/dev/null; rm -rf "$DIR"' EXIT
head -c "$SIZE" /dev/urandom >"$DIR/package"
minisign -G -W -f -p "$DIR/key.pub" -s "$DIR/key.sec" >/dev/null
minisign -S -s "$DIR/key.sec" -m "$DIR/package" -t 'version:0.18.0' >/dev/null
"$BIN" serve "$DIR" &
SERVER=$!
for _ in $(seq 300); do
  [ -s "$DIR/origin" ] && break
  sleep 0.1
done

LINES=""
for _ in 1 2 3; do
  LINES+=$("$BIN" updater "$DIR")$'\n'
  LINES+=$("$BIN" baseline "$DIR")$'\n'
done
printf '%s' "$LINES" | awk -v size="$SIZE" '
  NF == 3 {
    if (!($1 in best) || $2 < best[$1]) best[$1] = $2
    if ($3 > peak[$1]) peak[$1] = $3
  }
  END {
    for (r in best) printf "200 MB package, %s: %.2f s (best of 3), peak memory %.1f MB\n", r, best[r], peak[r] / 1e6
    printf "time ratio (updater / libcurl + minisign -V): %.3f\n", best["updater"] / best["baseline"]
    printf "updater peak memory / package size: %.3f (one copy: 1.0 plus the program)\n", peak["updater"] / size
    printf "libcurl + minisign -V peak memory / package size: %.3f\n", peak["baseline"] / size
  }'
