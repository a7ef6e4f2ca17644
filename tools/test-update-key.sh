#!/usr/bin/env bash
# Writes the update-key source of a test build: the public half of a key
# pair made here with minisign (no password).
#   tools/test-update-key.sh TEMPLATE OUTPUT [KEEP]
# Without KEEP the secret half is thrown away at once, so nothing can be
# signed for that build (kavri-chat-testkey). With KEEP, a folder, the pair
# is kept there as key.pub and key.sec for a test that signs packages.
set -euo pipefail
template=$1 out=$2 keep=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
key=$(base64 -w0 "$work/key.pub")
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/key.pub" "$work/key.sec" "$keep/"
fi
sed "s|@KEY@|$key|" "$template" >"$out.tmp"
mv "$out.tmp" "$out"
