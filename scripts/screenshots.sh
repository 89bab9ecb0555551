#!/usr/bin/env bash
# Renders docs/screenshots/main_window.png, main_window_ble_error.png and calibration_window.png on a
# virtual X display (Xvfb), with the colour emoji font installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="${KORVANE_BUILD_DIR:-$root/build-screenshots}"
"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target take_screenshots
mkdir -p "$root/docs/screenshots"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$dir/tests/ui/take_screenshots" "$root/docs/screenshots"
echo "docs/screenshots/ updated"
