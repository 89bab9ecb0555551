#!/usr/bin/env bash
# The Debian package made from this build tree as it is (nothing is built):
# its files, its control fields, its licence, changelog and manual page, the
# hardening of its program, that the program runs, and that lintian finds no
# error or warning.
# Usage: test_package.sh BUILD_DIR APP_ID VERSION BUILD_TYPE PACKAGE_VERSION
# VERSION is the program's, PACKAGE_VERSION the package's, which names the
# Debian release it is built on.
set -euo pipefail
build=$1 app_id=$2 version=$3 build_type=${4:-} package_version=${5:-$3}

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is missing (Debian: dpkg), so no package can be made or read"
  exit 77
fi

# Read here on its own from the system it runs on: 0.1.0~deb12u1 on Debian 12.
release=$(. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}" || true)
if [[ "$release" =~ ^[0-9]+$ ]]; then
  expected="$version~deb${release}u1"
else
  expected=$version
fi
if [ "$package_version" != "$expected" ]; then
  echo "FAIL: the package's version is '$package_version', on this system it should be '$expected'"
  exit 1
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
deb="$tmp/out/korvane_${package_version}_$(dpkg --print-architecture).deb"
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
  ./usr/share/doc/korvane/screenshots/main_window.png \
  ./usr/share/doc/korvane/copyright ./usr/share/doc/korvane/changelog.gz \
  ./usr/share/man/man1/korvane.1.gz; do
  grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done
# Nothing outside /usr, nothing of the build tree.
outside=$(grep -vE '^\./(usr(/.*)?)?$' <<<"$files" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvane ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$package_version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
# Read off the binary (dpkg-shlibdeps) and the font it draws its status with.
# Debian 13 renamed the libraries whose interface changed with 64-bit time
# (libqt6core6t64); either name is the same library.
for package in libqt6core6 libqt6widgets6 libqt6dbus6 libqt6gui6 fonts-noto-color-emoji; do
  grep -Eq "(^|, )$package(t64)?( \(|,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
recommends=$(field Recommends)
for package in bluez xdg-utils qt6-wayland; do
  grep -Eq "(^|, )$package( \(|,|$)" <<<"$recommends" || fail "Recommends lacks $package: $recommends"
done
description=$(field Description)
grep -q 'Bluetooth LE device' <<<"$description" || fail "no English description: $description"
grep -q 'Blokada zbliżeniowa' <<<"$description" || fail "no Polish description: $description"

# The packaged program answers without a display.
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tmp/root/usr/bin/korvane" --version 2>&1) || fail "korvane --version failed"
[ "$answer" = "Korvane, wersja $version" ] || fail "korvane --version said '$answer'"

# The licence, in Debian's machine-readable copyright format.
doc="$tmp/root/usr/share/doc/korvane"
if [ -f "$doc/copyright" ]; then
  head -n1 "$doc/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
  grep -qxF 'License: GPL-3+' "$doc/copyright" || fail "copyright does not name GPL-3+"
  grep -qF '/usr/share/common-licenses/GPL-3' "$doc/copyright" || fail "copyright does not point to the licence's text"
fi

# gzip -9n: no file name and no time stamp in the header, so that two builds
# give the same bytes.
compressed_like_debian() {
  local file=$1
  gzip -t "$file" || return 1
  # Byte 3: flags (no name); 4 to 7: the time stamp (none); 8: 2 for the
  # best compression.
  [ "$(od -An -tx1 -j3 -N6 "$file" | tr -d ' \n')" = 000000000002 ]
}
if [ -f "$doc/changelog.gz" ]; then
  compressed_like_debian "$doc/changelog.gz" || fail "changelog.gz is not compressed with gzip -9n"
  top=$(gzip -dc "$doc/changelog.gz" | head -n1)
  [[ "$top" == "korvane ($package_version) "* ]] || fail "the changelog begins with '$top'"
fi
man_page="$tmp/root/usr/share/man/man1/korvane.1.gz"
if [ -f "$man_page" ]; then
  compressed_like_debian "$man_page" || fail "korvane.1.gz is not compressed with gzip -9n"
  page=$(gzip -dc "$man_page")
  for text in '\-\-help' '\-\-version' '\-\-hidden' '\-\-protect' '\-\-autostart' 'config.json' \
    "autostart/$app_id.desktop" 'KOD WYJŚCIA' 'GPL'; do
    grep -qF -- "$text" <<<"$page" || fail "the manual page does not mention $text"
  done
  if command -v man >/dev/null; then
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" 2>&1 >/dev/null) ||
      fail "man cannot show the manual page: $complaints"
    [ -z "$complaints" ] || fail "man warns about the manual page: $complaints"
  fi
fi

# Debian's hardening: a relocation table made read-only at start, every
# symbol bound at start, the stack protector, and (with optimisation) the
# checked variants of libc's calls.
program="$tmp/root/usr/bin/korvane"
headers=$(readelf -lW "$program")
grep -q GNU_RELRO <<<"$headers" || fail "korvane has no read-only relocations (-z relro)"
dynamic=$(readelf -dW "$program")
grep -Eq '\((FLAGS|FLAGS_1)\).*\bNOW\b' <<<"$dynamic" || fail "korvane is not bound at start (-z now)"
symbols=$(readelf --dyn-syms -W "$program")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "korvane has no stack protector (-fstack-protector-strong)"
optimised=0
case "$build_type" in Release | RelWithDebInfo | MinSizeRel) optimised=1 ;; esac
if [ "$optimised" -eq 1 ]; then
  grep -Eq '__[a-z_]+_chk\b' <<<"$symbols" || fail "korvane calls no checked libc function (-D_FORTIFY_SOURCE=2)"
fi

# Debian's own checks: no error, no warning, and no hardening tag at any
# level (a Debug build has no optimisation to check libc calls with).
if ! command -v lintian >/dev/null; then
  fail "lintian is missing (Debian: lintian)"
else
  report=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1) || true
  echo "lintian:"
  echo "${report:-(nothing)}"
  grep -Eq '^[EW]: ' <<<"$report" && fail "lintian reports errors or warnings"
  hardening=$(grep -E '^[A-Z]: korvane.*: hardening-' <<<"$report" || true)
  if [ "$optimised" -eq 0 ]; then
    hardening=$(grep -v 'hardening-no-fortify-functions' <<<"$hardening" || true)
  fi
  [ -z "$hardening" ] || fail "lintian finds the program not hardened: $hardening"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "korvane_${package_version} package: files, control fields, documents, hardening, program and lintian as expected"
