#!/usr/bin/env bash
# Builds the Debian package for the release this machine runs
# (scripts/package.sh), installs it with apt as a user would, checks that the
# installed program answers `korvane --version` and that the package's
# version names this release, and removes it again. For a machine without
# Korvane installed (CI's): one that has it is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

if dpkg-query -W -f='${db:Status-Status}' korvane 2>/dev/null | grep -qx installed; then
  echo "Błąd: Korvane jest już zainstalowany z pakietu; sprawdzam pakiet tylko tam, gdzie go nie ma." >&2
  exit 1
fi

"$root/scripts/package.sh"
shopt -s nullglob
packages=("$root"/korvane_*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "Błąd: brak jednego pakietu korvane_*.deb" >&2; exit 1; }
deb=${packages[0]}

. /etc/os-release
program_version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
expected=$program_version
[ "${ID:-}" = debian ] && [[ "${VERSION_ID:-}" =~ ^[0-9]+$ ]] && expected="$program_version~deb${VERSION_ID}u1"

cleanup() { DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq korvane >/dev/null 2>&1 || true; }
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb" >/dev/null

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
installed=$(dpkg-query -W -f='${Version}' korvane)
[ "$installed" = "$expected" ] || fail "the installed package's version is '$installed', expected '$expected'"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY korvane --version 2>&1) || fail "korvane --version failed: $answer"
[ "$answer" = "Korvane, wersja $program_version" ] || fail "korvane --version said '$answer'"
[ "$failures" -eq 0 ] || exit 1
echo "Pakiet $(basename "$deb") zainstalowany na ${PRETTY_NAME:-tym systemie}: $answer"
