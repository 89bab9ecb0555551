#!/usr/bin/env bash
# Installs the Debian packages that Korvane needs, only those still missing.
# Usage: scripts/install-deps.sh run|test
set -euo pipefail

build=(g++ cmake ninja-build qt6-base-dev)
# fonts-dejavu-core: the font the window's texts fall back to on Linux, which
# the tests measure the status texts in.
runtime=(dbus fonts-noto-color-emoji fonts-dejavu-core)
# qt6-connectivity-dev: the Qt Bluetooth backend, which CI builds and tests on Linux too.
# dbus-bin: dbus-send, which the stand-in xdg-screensaver of the lock tests uses.
testing=(python3 python3-dbusmock python3-xlib dbus-daemon dbus-bin xvfb xdotool qt6-connectivity-dev)

case "${1:-run}" in
  run)  wanted=("${build[@]}" "${runtime[@]}") ;;
  test) wanted=("${build[@]}" "${runtime[@]}" "${testing[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Instaluję pakiety: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
