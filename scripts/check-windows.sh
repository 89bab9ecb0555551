#!/usr/bin/env bash
# Checks that every source of the Windows build compiles, on Linux: MinGW-w64
# (-fsyntax-only) against Debian's Qt 6 headers with Qt's Windows mkspec, the
# defines CMake passes there and the project's warnings as errors. Installs
# the cross compiler when it is missing. Fails on the first file that does
# not compile, after checking them all.
#
# The Windows build is every source under src/ except those that CMake picks
# for other systems: *_posix.cpp, *_linux.cpp, *_xcb.cpp, *_xdg.cpp, *_macos.cpp, the BlueZ backend,
# windows_lock_unavailable.cpp and the backends' entry points other than Qt
# Bluetooth's (the rooms' CMakeLists.txt under src/). A new file for
# another system that is not named so shows up here as a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" windows

cxx=x86_64-w64-mingw32-g++-posix
qt=/usr/include/x86_64-linux-gnu/qt6
mkspec=/usr/lib/x86_64-linux-gnu/qt6/mkspecs/win32-g++
version=$(sed -nE 's/^project\(Korvane VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
app_id=$(sed -nE 's/^set\(KORVANE_APP_ID ([^ )]+)\)/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ] || [ -z "$app_id" ]; then
  echo "Błąd: nie znaleziono wersji lub identyfikatora aplikacji w CMakeLists.txt" >&2
  exit 1
fi

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Werror
  -DUNICODE -D_UNICODE -DWIN32 -DMINGW_HAS_SECURE_API=1
  -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_DBUS_LIB -DQT_NETWORK_LIB -DQT_BLUETOOTH_LIB
  "-DKORVANE_APP_ID=\"$app_id\"" "-DKORVANE_VERSION=\"$version\""
  "-DKORVANE_INSTALLED_DATA_DIR=\"C:/Program Files/Korvane/share/korvane\""
  '-DKORVANE_RELATIVE_DATA_DIR="../share/korvane"'
  -I"$root/src" -isystem "$qt" -isystem "$mkspec")
for module in QtCore QtGui QtWidgets QtDBus QtNetwork QtBluetooth; do
  flags+=(-isystem "$qt/$module")
done

mapfile -t sources < <(cd "$root" && find src -name '*.cpp' \
  ! -name '*_posix.cpp' ! -name '*_linux.cpp' ! -name '*_xcb.cpp' ! -name '*_xdg.cpp' ! -name '*_macos.cpp' \
  ! -path 'src/ble/bluez/*' ! -name windows_lock_unavailable.cpp \
  ! -name create_bluez_backend.cpp ! -name create_unavailable_backend.cpp | sort)

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
export cxx log root
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  out="$log/$(echo "{}" | tr / _).err"
  if ! (cd "$root" && "$cxx" "$@" "{}") >"$out" 2>&1; then
    echo "{}" >>"$out.failed"
  fi' _ "${flags[@]}"

failed=0
for source in "${sources[@]}"; do
  out="$log/$(echo "$source" | tr / _).err"
  if [ -e "$out.failed" ]; then
    failed=$((failed + 1))
    echo "BŁĄD: $source"
    cat "$out"
  fi
done
echo "Windows (MinGW-w64): sprawdzono ${#sources[@]} plików, błędnych: $failed"
[ "$failed" -eq 0 ]
