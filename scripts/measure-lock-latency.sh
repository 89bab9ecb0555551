#!/usr/bin/env bash
# Measures how long a lock takes to be known on the GNOME-like pretend
# desktop: from the advertisement that decides a lock to the verified lock,
# over ROUNDS locks, against the mock's own delay from Lock to GetActive true
# measured in the same run. Prints every round, then medians and spreads.
# Needs what scripts/test.sh installs.
# Usage: scripts/measure-lock-latency.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-lock-latency"
rounds=${1:-20}
"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target bench_lock_latency
"$dir/tests/lock/bench_lock_latency" "$rounds"
