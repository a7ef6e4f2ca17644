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
# Update checks need an AppImage and a build with an update key: with APPIMAGE
# set, the demo runs the test build, whose key nobody can sign for, so that
# Help › Check for Updates… checks and shows its dialogs.
program=./build/kavri-chat
if [ -n "${APPIMAGE+set}" ]; then
  echo "APPIMAGE is set: running the test build with an update key (build/kavri-chat-testkey)"
  program=./build/kavri-chat-testkey
fi
# Calls send a tone and a moving pattern on a computer without a camera.
if [ -z "${KAVRI_CALLS_TEST_MEDIA+set}" ] && ! compgen -G '/dev/video*' >/dev/null; then
  export KAVRI_CALLS_TEST_MEDIA=1
fi
KAVRI_CHAT_BASE_URL="http://127.0.0.1:$PORT" "$program"
