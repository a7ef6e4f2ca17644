#!/usr/bin/env bash
# Runs every benchmark; each prints its ratios against a baseline measured in
# the same run. Those that need a display run under Xvfb with a private bus.
set -uo pipefail
cd "$(dirname "$0")/.."
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
display() { dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' "$@"; }

echo "==== crypto (Node)";      node bench/crypto/node.mjs
echo "==== crypto (Chromium)";  node bench/crypto/chromium.mjs
echo "==== crypto (WebKitGTK)"; display node bench/crypto/webkit.mjs
echo "==== keys (Chromium)";    node bench/keys/run.mjs
echo "==== startup";            display node bench/startup/run.mjs 5
echo "==== first frames";       display node bench/startup/frames.mjs 5
echo "==== appimage";           display node bench/appimage/run.mjs 5
echo "==== timeline";           display node bench/timeline/run.mjs 3
echo "==== render";             display node bench/render/run.mjs
echo "==== memory";             display node bench/memory/run.mjs
echo "==== calls";              unshare --net -- bash -c "ip link set lo up && exec dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node bench/calls/run.mjs"
[ -x bench/api/run.sh ] && { echo "==== api"; bench/api/run.sh; }
echo "==== updates";          bench/updates/run.sh
