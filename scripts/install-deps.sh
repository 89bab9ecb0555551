#!/usr/bin/env bash
# Installs the Debian packages that Korvane needs, only those still missing.
# Usage: scripts/install-deps.sh run|test|package|windows|debian13
set -euo pipefail

build=(g++ cmake ninja-build qt6-base-dev libxcb1-dev)
# fonts-dejavu-core: the font the window's texts fall back to on Linux, which
# the tests measure the status texts in.
runtime=(dbus fonts-noto-color-emoji fonts-dejavu-core)
# qt6-connectivity-dev: the Qt Bluetooth backend, which CI builds and tests on Linux too.
# dbus-bin: dbus-send, which the stand-in xdg-screensaver of the lock tests uses.
# dpkg-dev, desktop-file-utils, appstream, lintian: the package's test builds
# it, checks its launcher and AppStream data and runs Debian's own checks on it.
# xdg-utils and the screen lockers: the lock test runs Debian's real
# lockers (tests/lock/real_lockers.py); cinnamon-screensaver needs
# cinnamon-common, gir1.2-cvc-1.0 and gir1.2-caribou-1.0 and GNOME Shell
# needs gjs, none of which its package pulls in without recommends.
# The real-stack test (tests/realstack): a virtual machine without KVM that
# boots Debian's kernel with a busybox initramfs (cpio, kmod's modprobe picks
# the modules) and runs bluetoothd, BlueZ's controller emulator (btvirt) and
# bluetoothctl, btmgmt and btmon from the host's root; python3-dbus for its
# measuring client, python3-gi for the agent that pairs the emulated phone;
# xz-utils unpacks the kernel's modules where they are compressed (Debian 13).
# The Wayland desktops' test (tests/wayland): Qt's Wayland platform, KWin and
# GNOME Shell (above) headless, the AppIndicator extension as GNOME's tray;
# libwayland-dev, wayland-protocols and pkgconf build its other window;
# qtwayland5: Qt 5's Wayland platform, which KWin 5's lock screen greeter
# (kscreenlocker_greet) needs to show itself.
testing=(python3 python3-dbusmock python3-xlib dbus-daemon dbus-bin xvfb xdotool qt6-connectivity-dev
  dpkg-dev desktop-file-utils appstream lintian
  xdg-utils xscreensaver mate-screensaver cinnamon-screensaver cinnamon-common gir1.2-cvc-1.0
  gir1.2-caribou-1.0 gnome-shell gjs
  qemu-system-x86 linux-image-amd64 busybox-static cpio kmod xz-utils bluez bluez-test-tools python3-dbus python3-gi
  qt6-wayland kwin-wayland gnome-shell-extension-appindicator libwayland-dev wayland-protocols pkgconf
  qtwayland5)
# dpkg-dev: dpkg-shlibdeps, which reads the package's dependencies off the binary.
packaging=(dpkg-dev)
# debootstrap: the Debian 13 root that scripts/debian13.sh runs the suite in.
debian13=(debootstrap)
# The cross compiler that checks the Windows sources (scripts/check-windows.sh).
windows=(g++-mingw-w64-x86-64-posix qt6-base-dev qt6-connectivity-dev)

case "${1:-run}" in
  run)  wanted=("${build[@]}" "${runtime[@]}") ;;
  test) wanted=("${build[@]}" "${runtime[@]}" "${testing[@]}") ;;
  package) wanted=("${build[@]}" "${packaging[@]}") ;;
  windows) wanted=("${windows[@]}") ;;
  debian13) wanted=("${debian13[@]}") ;;
  *) echo "usage: $0 run|test|package|windows|debian13" >&2; exit 2 ;;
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
# Another apt at work (an update in the background) is waited for, not failed on.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
