#!/bin/bash
# Runs inside the guest as root, on the host's root mounted read only: starts
# the system bus, the controller emulator, the proxy and bluetoothd, then the
# scenarios that the host listed. Results go to /tmp/out, the host's log dir.
set -u
out=/tmp/out
lab=$(cd "$(dirname "$0")" && pwd)
exec >"$out/guest.log" 2>&1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8
export LAB_DIR=$lab LAB_OUT=$out LAB_CONTROL=/run/lab
. "$lab/lib.sh"
# What the host asked of this run (lab.sh, LAB_SETTINGS).
. "$out/settings"
echo "FAIL: the stack did not come up" >"$out/result"
mkdir -p /run/dbus "$LAB_CONTROL" /var/lib/bluetooth /var/lib/xkb /var/tmp "$HOME"
ln -s /run /var/run
: >"$out/checks"

dbus-daemon --config-file="$lab/system-bus.conf" --nofork --nopidfile >"$out/dbus.log" 2>&1 &
wait_until 60 test -S /run/dbus/system_bus_socket || { echo "no system bus"; exit 1; }
btvirt -s >"$out/btvirt.log" 2>&1 &
wait_until 60 test -S /tmp/bt-server-le || { echo "no btvirt server"; exit 1; }

read -r -a advertisers <"$out/advertisers"
read -r peripheral <"$out/peripheral"
for advertiser in "${advertisers[@]}"; do
  label=${advertiser%%,*}
  set_signal "${label%%=*}" silent
done
args=()
for advertiser in "${advertisers[@]}"; do args+=(--advertiser "$advertiser"); done
[ -z "$peripheral" ] || { set_signal "$peripheral" silent; args+=(--peripheral "$peripheral"); }
read -r crowd <"$out/crowd"
[ "${crowd:-0}" -eq 0 ] || args+=(--crowd "$crowd" --crowd-namesake "${peripheral:-$PHONE}")
# Under TCG the kernel's 2 s timeout can still catch the controller's set-up:
# then the proxy is ended, which removes the controller, and started again.
up=false
for attempt in 1 2 3; do
  rm -f "$LAB_CONTROL/ready"
  python3 "$lab/vhci_proxy.py" --control "$LAB_CONTROL" --ready "$LAB_CONTROL/ready" "${args[@]}" \
    >>"$out/proxy.log" 2>&1 &
  echo $! >"$LAB_CONTROL/proxy.pid"
  if wait_until 90 test -f "$LAB_CONTROL/ready"; then
    bluetoothd_running || start_bluetoothd
    if wait_until 90 adapter_powered; then up=true; break; fi
  fi
  echo "controller set-up failed (attempt $attempt); again"
  proxy=$(cat "$LAB_CONTROL/proxy.pid")
  kill "$proxy" 2>/dev/null
  # The next proxy takes /dev/vhci only once this one has let go of it.
  wait_until 30 gone "$proxy"
done
lab_check "the stack comes up: kernel, hci_vhci, bluetoothd, emulated adapter powered" $up ||
  { cp "$LAB_CONTROL"/*.log "$out/" 2>/dev/null; exit 1; }

result=PASS
while read -r scenario; do
  [ -n "$scenario" ] || continue
  name=$(basename "$scenario" .sh)
  echo "=== $name ($(uptime_s) s)"
  started=$(uptime_s)
  # A scenario fails when it ends with an error or when any of its checks failed.
  if timeout -k 5 "${LAB_SCENARIO_LIMIT:-600}" bash "$scenario" >"$out/scenario-$name.log" 2>&1 && [ ! -e "$out/failed" ]; then
    echo "=== $name passed in $(( $(uptime_s) - started )) s"
  else
    echo "=== $name FAILED in $(( $(uptime_s) - started )) s"
    result="FAIL: $name"
    break
  fi
done <"$out/scenarios"
stop_korvane
cp "$LAB_CONTROL"/*.log "$out/" 2>/dev/null
echo "$result" >"$out/result"
