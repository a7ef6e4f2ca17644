#!/usr/bin/env bash
# Makes an AppImage of Kavri Chat.
#   tools/make-appimage.sh PROGRAM RUNTIME PACKAGING OUTPUT
# PROGRAM: the built program; RUNTIME: the built AppImage runtime
# (kavri-appimage-runtime); PACKAGING: the build's packaging folder (the
# AppImage's desktop entry in appimage/, icons/, the metainfo).
#
# The AppDir holds AppRun, the desktop entry, the icon, the program and the
# libraries it needs that a desktop cannot be expected to have. A desktop
# that runs this program has WebKitGTK 4.1 with GTK 3, so every library that
# WebKitGTK itself loads (GTK, GLib, libsoup, the C and C++ runtimes, ...)
# is left to the system, and so are the system's TLS libraries (OpenSSL 3,
# and GnuTLS with what it needs, which WebKit loads for its own TLS: a second
# copy of them in the process could stop the system's from loading). The
# rest of what the program loads (libcurl and the libraries only it needs)
# is bundled and found by the program's run path.
set -euo pipefail
program=$1 runtime=$2 packaging=$3 output=$4
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
appdir=$work/AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib" "$appdir/usr/share/applications" "$appdir/usr/share/metainfo"

install -m 755 "$program" "$appdir/usr/bin/kavri-chat"
strip --strip-debug "$appdir/usr/bin/kavri-chat"

libraries() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u; }
webkit=$(ldd "$program" | awk '$1 ~ /^libwebkit2gtk-4\.1\.so/ { print $3 }')
[ -n "$webkit" ] || { echo "make-appimage: $program does not load WebKitGTK 4.1" >&2; exit 1; }
system='/(libssl|libcrypto|libgnutls|libnettle|libhogweed|libgmp|libp11-kit|libtasn1|libidn2|libunistring|libffi)\.so'
comm -23 <(libraries "$program") <( (libraries "$webkit"; echo "$webkit") | sort -u) | grep -Ev "$system" >"$work/bundled"
while read -r lib; do
  cp -L "$lib" "$appdir/usr/lib/"
  patchelf --set-rpath '$ORIGIN' "$appdir/usr/lib/$(basename "$lib")"
done <"$work/bundled"
patchelf --set-rpath '$ORIGIN/../lib' "$appdir/usr/bin/kavri-chat"

install -m 755 "$here/packaging/appimage/AppRun" "$appdir/AppRun"
desktop=$(cd "$packaging/appimage" && ls ./*.desktop)
cp "$packaging/appimage/$desktop" "$appdir/"
cp "$packaging/appimage/$desktop" "$appdir/usr/share/applications/"
cp "$packaging"/*.metainfo.xml "$appdir/usr/share/metainfo/"
cp -r "$packaging/icons" "$appdir/usr/share/"
icon=$(sed -n 's/^Icon=//p' "$appdir/$desktop")
cp "$packaging/icons/hicolor/scalable/apps/$icon.svg" "$appdir/$icon.svg"
cp "$packaging/icons/hicolor/256x256/apps/$icon.png" "$appdir/.DirIcon"

mksquashfs "$appdir" "$work/image.squashfs" -root-owned -noappend -comp zstd -quiet -no-progress >/dev/null
cp "$runtime" "$work/image"
# The type 2 AppImage mark: "AI" and 2 in the ELF identification's padding.
printf 'AI\002' | dd of="$work/image" bs=1 seek=8 conv=notrunc status=none
cat "$work/image.squashfs" >>"$work/image"
chmod 755 "$work/image"
mv "$work/image" "$output"
echo "$output ($(wc -l <"$work/bundled") libraries bundled: $(xargs -n1 basename <"$work/bundled" | tr '\n' ' '))"
