#!/usr/bin/env bash
# Runs a command on Debian 13 (trixie) from any Debian machine: in a Debian 13
# root made with debootstrap (kept in KORVANE_DEBIAN13_ROOT, by default
# /var/cache/korvane/debian13, and reused while it is complete), with a fresh
# copy of this checkout at /korvane inside it. Without a command it runs the
# whole test suite there (scripts/test.sh, which installs what it needs).
#
# The command runs in mount and PID namespaces of its own: every mount made
# for it goes when it ends, and so does every process it left behind, whether
# it passed or failed. Needs root (debootstrap, chroot and the namespaces).
#
# Usage: scripts/debian13.sh [COMMAND [ARGUMENT...]]   (run from /korvane)
#        scripts/debian13.sh --prepare   (only makes the root and installs the
#        suite's packages in it, without the checkout: CI does this while
#        this machine builds)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
store=${KORVANE_DEBIAN13_ROOT:-/var/cache/korvane/debian13}
suite=trixie

if [ "${1:-}" = --inside ]; then
  # In the new namespaces: the root's own /proc, the machine's devices and
  # kernel objects, and empty /run and /dev/shm; then the command as root
  # in a plain environment.
  shift
  mount --make-rprivate /
  mount -t proc proc "$store/proc"
  mount --rbind /sys "$store/sys"
  mount --rbind /dev "$store/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$store/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$store/run"
  status=0
  chroot "$store" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 CI="${CI:-}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'cd /korvane 2>/dev/null; exec "$@"' bash "$@" || status=$?
  exit "$status"
fi

if [ "$(id -u)" -ne 0 ]; then
  exec sudo KORVANE_DEBIAN13_ROOT="$store" CI="${CI:-}" bash "$0" "$@"
fi
prepare=0
if [ "${1:-}" = --prepare ]; then
  prepare=1
  shift
fi
[ $# -gt 0 ] || set -- bash scripts/test.sh

"$src/scripts/install-deps.sh" debian13

# The Debian archive this machine's apt already uses, else Debian's own.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(ORIGIN) $(LABEL)' 'Identifier: Packages' 2>/dev/null |
  awk '$2 == "Debian" && $3 == "Debian" { print $1; exit }')
mirror=${mirror:-http://deb.debian.org/debian/}

if [ ! -e "$store.complete" ]; then
  echo "Tworzę system Debian 13 w $store (debootstrap, $mirror)"
  rm -rf "$store"
  mkdir -p "$(dirname "$store")"
  debootstrap --variant=minbase "$suite" "$store" "$mirror" >"$store.log" 2>&1 || {
    tail -n 30 "$store.log" >&2
    echo "Błąd: debootstrap nie utworzył systemu Debian 13" >&2
    exit 1
  }
  # With the point releases' updates, as an installed system has them.
  cat >"$store/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
EOF
  # Services started by package scripts would run on this machine.
  printf '#!/bin/sh\nexit 101\n' >"$store/usr/sbin/policy-rc.d"
  chmod 755 "$store/usr/sbin/policy-rc.d"
  touch "$store.complete"
fi
cp -L /etc/resolv.conf "$store/etc/resolv.conf" 2>/dev/null || true
find "$store/tmp" -mindepth 1 -delete 2>/dev/null || true

if [ "$prepare" -eq 1 ]; then
  # An install that an earlier run was stopped in is finished first.
  install -m 755 "$src/scripts/install-deps.sh" "$store/tmp/install-deps.sh"
  KORVANE_DEBIAN13_ROOT="$store" exec unshare --mount --pid --fork --kill-child -- \
    bash "$0" --inside bash -c 'cd / && dpkg --configure -a && /tmp/install-deps.sh test'
fi

# A fresh copy of the checkout as it is (tracked files and new ones that git
# does not ignore); builds made in an earlier copy go with it.
rm -rf "$store/korvane"
mkdir "$store/korvane"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do [ -e "$path" ] && printf '%s\0' "$path"; done |
    tar --null -T - -cf -) | tar -xf - -C "$store/korvane"
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -xf - -C "$store/korvane"
fi

KORVANE_DEBIAN13_ROOT="$store" exec unshare --mount --pid --fork --kill-child -- bash "$0" --inside "$@"
