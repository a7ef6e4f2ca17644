#!/usr/bin/env bash
# Starts devserver with demonstration data and the program pointed at it.
# The data survives a restart in build/devserver-demo.json. Grace Hopper,
# the demo companion, answers Ada live and now and then writes in #general.
set -euo pipefail
cd "$(dirname "$0")/.."
PORT=${KAVRI_DEMO_PORT:-8787}
node devserver/main.mjs --port "$PORT" --demo --companion --data build/devserver-demo.json &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
KAVRI_CHAT_BASE_URL="http://127.0.0.1:$PORT" ./build/kavri-chat
