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
#
# scripts/bench.sh crowded: the crowded room on the real Bluetooth stack
# (the lab of tests/realstack, a TCG virtual machine): the paired phone among
# 0, 50 and 200 made-up advertisers, bluetoothd for a plain discovering
# client, Korvane as built from KORVANE_BEFORE_COMMIT (the program before
# the crowded-room work) and Korvane as built now, side by side in one run;
# see bench/crowded/. About 25 minutes on 2 cores (ROUNDS, WINDOW, SIZES in
# the environment). Its last line is the summary for the most advertisers.
# Usage: scripts/bench.sh [crowded]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-bench"

if [ "${1:-}" = crowded ]; then
  "$root/scripts/install-deps.sh" test
  before_commit=${KORVANE_BEFORE_COMMIT:-2d92e6f04122390bde99501f5717d2a80c341da3}
  before_dir="$root/build-bench-before"
  # The program before: its sources as they were at that commit, built alike.
  if [ "$(cat "$before_dir/commit" 2>/dev/null)" != "$before_commit" ]; then
    rm -rf "$before_dir"
    mkdir -p "$before_dir/src"
    git -C "$root" archive "$before_commit" | tar -x -C "$before_dir/src"
  fi
  for build in "$dir:$root" "$before_dir/build:$before_dir/src"; do
    cmake -S "${build#*:}" -B "${build%%:*}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF >/dev/null
    cmake --build "${build%%:*}" -j "${JOBS:-2}" --target korvane
  done
  echo "$before_commit" >"$before_dir/commit"
  logs="$dir/crowded"
  sizes=${SIZES:-0 50 200}
  largest=$(printf '%s\n' $sizes | sort -n | tail -n1)
  LAB_GUEST_LIMIT_S=${LAB_GUEST_LIMIT:-5400}
  LAB_CROWD=$largest LAB_KEEP_LOGS=1 LAB_GUEST_LIMIT=$LAB_GUEST_LIMIT_S LAB_KEEP_DIRS="$before_dir/build" \
    LAB_SETTINGS="LAB_BLUETOOTHD_DEBUG= LAB_SCENARIO_LIMIT=$((LAB_GUEST_LIMIT_S - 300)) SIZES='$sizes' ROUNDS=${ROUNDS:-3} WINDOW=${WINDOW:-15} KORVANE_BEFORE=$before_dir/build/korvane" \
    bash "$root/tests/realstack/lab.sh" "$dir/korvane" "$logs" "$root/bench/crowded/crowded.sh"
  exec /usr/bin/python3 "$root/bench/crowded/report.py" "$logs/crowded.tsv"
fi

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
