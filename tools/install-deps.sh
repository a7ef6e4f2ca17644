#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, run and test Kavri Chat:
# Debian packages (only those missing) and the npm test tools (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config make
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libglib2.0-bin
  libcurl4-openssl-dev libssl-dev libboost-dev nlohmann-json3-dev
  libgtest-dev googletest
  webkit2gtk-driver xvfb xauth dbus dbus-x11 xdotool x11-utils chromium
  python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0 at-spi2-core fonts-inter fonts-noto-color-emoji fonts-liberation2
  iproute2 util-linux ca-certificates minisign clang-format faketime
  librsvg2-bin desktop-file-utils appstream squashfs-tools patchelf fuse3 openssl
  libsquashfuse-dev libfuse3-dev zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-pipewire
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.kavri-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
