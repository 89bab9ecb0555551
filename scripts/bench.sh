#!/usr/bin/env bash
# Benchmarks of the real program: builds korvane (Release) with the floors of
# bench/ in build-bench, then measures korvane on a private desktop (Xvfb,
# private buses, the BlueZ mock of bench/drivers/) against floors measured in
# the same run, rounds interleaved, and prints one table: median and spread
# of each figure, the ratio to its floor, the goal and whether it is met.
# Takes about 10 minutes on a 2-core machine (QUICK=1: about 2). Not a test
# and not part of CI: the figures depend on the machine and its load.
# Settings from the environment: see bench/run.py (ROUNDS, QUICK, FIGURES,
# AWAKE=1 for steadier CPU figures on a virtual machine, ...).
# Usage: scripts/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-bench"

"$root/scripts/install-deps.sh" test
# What bench/run.py uses itself: its Python modules (python3-dbusmock brings
# them today) and valgrind, which counts instructions.
extra=(python3-dbus python3-gi python3-xlib valgrind)
missing=()
for pkg in "${extra[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
  -DKORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-2}" --target korvane bench_listener bench_window bench_lock_stand_in
exec /usr/bin/python3 "$root/bench/run.py" "$dir"
