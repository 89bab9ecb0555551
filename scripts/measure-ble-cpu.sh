#!/usr/bin/env bash
# Measures the CPU time that 10,000 RSSI updates from the BlueZ mock cost this
# process: through the BlueZ backend, and through a bare QtDBus program that
# only counts them. Alternates the two, ROUNDS times each, and
# prints every run and the medians. Needs what scripts/test.sh installs.
# Usage: scripts/measure-ble-cpu.sh [UPDATES] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-bench"
updates=${1:-10000}
rounds=${2:-5}
"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target bench_bluez_rssi
bench="$dir/tests/ble/bench_bluez_rssi"
declare -A runs=([raw]="" [backend]="")
for _ in $(seq "$rounds"); do
  for mode in raw backend; do
    line=$("$bench" "--$mode" "$updates")
    echo "$line"
    runs[$mode]+="$(sed -E 's/.*CPU ([0-9.]+) ms.*/\1/' <<<"$line") "
  done
done
for mode in raw backend; do
  median=$(tr ' ' '\n' <<<"${runs[$mode]}" | sed '/^$/d' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "median $mode: $median ms CPU for $updates updates"
done
