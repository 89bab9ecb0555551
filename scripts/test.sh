#!/usr/bin/env bash
# Installs what is missing, builds Korvane with its tests and runs the whole suite.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-test"
flags=()
if [ "${1:-}" = --sanitize ]; then
  dir="$root/build-asan"
  flags=(-DKORVANE_SANITIZE=ON)
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
fi
"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_BUILD_TESTS=ON -DKORVANE_WERROR=ON \
  -DKORVANE_WITH_QT_BLUETOOTH=ON "${flags[@]}" >/dev/null
cmake --build "$dir"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$dir" --output-on-failure --timeout 120 -j2
