#!/usr/bin/env bash
# The Debian package made from this build tree as it is (nothing is built):
# its files, its control fields, and that its program runs.
# Usage: test_package.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1 app_id=$2 version=$3

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is missing (Debian: dpkg), so no package can be made or read"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
deb="$tmp/out/korvane_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  ls "$tmp/out"
  echo "FAIL: no $(basename "$deb")"
  exit 1
fi

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in \
  ./usr/bin/korvane \
  ./usr/share/korvane/logo.png ./usr/share/korvane/logo.ico ./usr/share/korvane/laptop.png \
  ./usr/share/korvane/bieg_lewo.png ./usr/share/korvane/bieg_prawo.png \
  "./usr/share/applications/$app_id.desktop" \
  "./usr/share/metainfo/$app_id.metainfo.xml" \
  "./usr/share/icons/hicolor/48x48/apps/$app_id.png" \
  "./usr/share/icons/hicolor/128x128/apps/$app_id.png" \
  "./usr/share/icons/hicolor/256x256/apps/$app_id.png" \
  "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
  ./usr/share/doc/korvane/screenshots/main_window.png; do
  grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done
# Nothing outside /usr, nothing of the build tree.
outside=$(grep -vE '^\./(usr(/.*)?)?$' <<<"$files" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvane ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
# Read off the binary (dpkg-shlibdeps) and the font it draws its status with.
for package in libqt6core6 libqt6widgets6 libqt6dbus6 libqt6gui6 fonts-noto-color-emoji; do
  grep -Eq "(^|, )$package( \(|,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
description=$(field Description)
grep -q 'Bluetooth LE device' <<<"$description" || fail "no English description: $description"
grep -q 'Blokada zbliżeniowa' <<<"$description" || fail "no Polish description: $description"

# The packaged program answers without a display.
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tmp/root/usr/bin/korvane" --version 2>&1) || fail "korvane --version failed"
[ "$answer" = "Korvane, wersja $version" ] || fail "korvane --version said '$answer'"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "korvane_${version} package: files, control fields and program as expected"
