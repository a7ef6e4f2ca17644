#!/usr/bin/env bash
# Writes the update-key source of the test build (kavri-chat-testkey): the
# public half of a key pair made here with minisign. The secret half is
# thrown away at once; nothing can be signed for this build.
#   tools/test-update-key.sh TEMPLATE OUTPUT
set -euo pipefail
template=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
key=$(base64 -w0 "$work/key.pub")
sed "s|@KEY@|$key|" "$template" >"$out.tmp"
mv "$out.tmp" "$out"
