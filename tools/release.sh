#!/usr/bin/env bash
# Makes a signed release of Kavri Chat from this checkout, in build-release/:
#   make release PUBKEY=kavri-update.pub KEY=kavri-update.key
# Builds the program (Release, warnings as errors) with the public half of
# the maker's update key compiled in, makes its AppImage, signs it with the
# secret half for its version (minisign asks the key's password), checks the
# signature, and writes the release description that the update server
# serves (release.json). RELEASE_URL is where the AppImage will be published
# (default: the default update server's /releases/).
set -euo pipefail
cd "$(dirname "$0")/.."
pub=${1:-} key=${2:-}
if [ ! -f "$pub" ] || [ ! -f "$key" ]; then
  echo "usage: make release PUBKEY=<minisign public key file> KEY=<minisign secret key file>" >&2
  exit 2
fi
out=build-release
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRI_WERROR=ON \
  -DKAVRI_UPDATE_PUBKEY="$(base64 -w0 "$pub")" >/dev/null
ninja -C "$out" appimage
version=$(node -p 'require("./config/app.json").version')
server=$(node -p 'require("./config/app.json").updates.server')
image=$out/Kavri_Chat-$version-x86_64.AppImage
minisign -S -s "$key" -m "$image" -t "version:$version"
minisign -V -q -p "$pub" -m "$image"
url="${RELEASE_URL:-$server/releases/}$(basename "$image")"
IMAGE_URL=$url SIGNATURE=$(base64 -w0 "$image.minisig") VERSION=$version node -e '
  const { IMAGE_URL: url, SIGNATURE: signature, VERSION: version } = process.env;
  const release = { version, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    platforms: { "linux-x86_64-appimage": { url, signature } } };
  require("fs").writeFileSync(process.argv[1], JSON.stringify(release, null, 2) + "\n");
' "$out/release.json"
echo "Signed release: $image, its signature $image.minisig, and $out/release.json (publish the image at $url)."
