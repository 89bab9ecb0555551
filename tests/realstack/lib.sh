# Helpers for the guest script and the scenarios (sourced). Scenarios run one
# after another in the same guest; what they share lives in $LAB_CONTROL.

# Seconds since boot, whole.
uptime_s() { cut -d. -f1 /proc/uptime; }

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds or the time is up.
wait_until() {
  local limit=$(( $(uptime_s) + $1 ))
  shift
  until "$@"; do
    [ "$(uptime_s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# gone PID: whether that process has ended.
gone() { ! kill -0 "$1" 2>/dev/null; }

# lab_check DESCRIPTION COMMAND...: records one check's outcome.
lab_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what" | tee -a "$LAB_OUT/checks"
  else
    echo "FAIL $what" | tee -a "$LAB_OUT/checks"
    touch "$LAB_OUT/failed"
    return 1
  fi
}

# set_signal NAME silent|RSSI...: what the proxy passes on for advertiser NAME.
set_signal() {
  local name=$1
  shift
  echo "$*" >"$LAB_CONTROL/$name.new"
  mv "$LAB_CONTROL/$name.new" "$LAB_CONTROL/$name"
}

# --- bluetoothd
# Its debug log goes to the guest's memory, copied out at the end: written
# line by line to the host's share, it held back bluetoothd's D-Bus signals
# by seconds under load.
BLUETOOTHD_LOG=$LAB_CONTROL/bluetoothd.log
start_bluetoothd() {
  # LAB_BLUETOOTHD_DEBUG= (empty, in LAB_SETTINGS): no debug log, for measurements.
  /usr/libexec/bluetooth/bluetoothd -n ${LAB_BLUETOOTHD_DEBUG--d} >>"$BLUETOOTHD_LOG" 2>&1 &
  echo $! >"$LAB_CONTROL/bluetoothd.pid"
}
bluetoothd_running() { [ -f "$LAB_CONTROL/bluetoothd.pid" ] && kill -0 "$(cat "$LAB_CONTROL/bluetoothd.pid")" 2>/dev/null; }
# stop_bluetoothd SIGNAL: ends the daemon and waits until it has gone.
stop_bluetoothd() {
  local pid
  pid=$(cat "$LAB_CONTROL/bluetoothd.pid")
  kill -s "$1" "$pid"
  wait_until 30 sh -c "! kill -0 $pid 2>/dev/null"
}
adapter_powered() { timeout 20 bluetoothctl show 2>/dev/null | grep -q "Powered: yes"; }

# --- Korvane
# start_korvane PLATFORM ARGS...: starts the program (KORVANE_BINARY, or the
# one the lab was given) in a fresh directory of
# its own, with stand-in lock commands on PATH that record each call. Its
# output, the recorded locks and, once it has ended, its exit status go to
# a directory of its own in $LAB_OUT.
start_korvane() {
  local platform=$1 dir log
  shift
  dir=$(mktemp -d /tmp/korvane.XXXXXX)
  log=$LAB_OUT/$(basename "$dir")
  rm -f "$LAB_CONTROL/korvane.pid"
  mkdir -p "$dir/bin" "$dir/work" "$dir/run" "$log"
  chmod 700 "$dir/run"
  for command in xdg-screensaver loginctl; do
    printf '#!/bin/sh\necho "$(cut -d" " -f1 /proc/uptime) %s $*" >> %s/locks.log\n' "$command" "$log" >"$dir/bin/$command"
    chmod 755 "$dir/bin/$command"
  done
  [ -z "${KORVANE_CONFIG:-}" ] || printf '%s\n' "$KORVANE_CONFIG" >"$dir/work/config.json"
  echo "$dir" >"$LAB_CONTROL/korvane.dir"
  (
    cd "$dir/work" || exit
    env PATH="$dir/bin:$PATH" XDG_RUNTIME_DIR="$dir/run" QT_QPA_PLATFORM="$platform" \
      "${KORVANE_BINARY:-$(cat "$LAB_OUT/korvane")}" "$@" >"$log/out.log" 2>"$log/err.log" &
    echo $! >"$LAB_CONTROL/korvane.pid"
    wait $!
    echo $? >"$log/status"
  ) &
  wait_until 30 test -s "$LAB_CONTROL/korvane.pid" || return 1
  wait_until 120 grep -q "^-> System włączony" "$log/out.log"
}
korvane_dir() { cat "$LAB_CONTROL/korvane.dir"; }
korvane_log() { echo "$LAB_OUT/$(basename "$(korvane_dir)")"; }
korvane_running() { [ -f "$LAB_CONTROL/korvane.pid" ] && [ ! -f "$(korvane_log)/status" ]; }
korvane_status() { cat "$(korvane_log)/status" 2>/dev/null; }
# stop_korvane: SIGTERM, as the tray's quit item; the exit status is its own.
stop_korvane() {
  korvane_running || return 0
  local pid
  pid=$(cat "$LAB_CONTROL/korvane.pid")
  kill -TERM "$pid"
  wait_until 60 test -f "$(korvane_log)/status" || { kill -KILL "$pid" 2>/dev/null; return 1; }
}
# count PREFIX: how many of the program's log lines begin with PREFIX.
count() { awk -v p="$1" 'index($0, p) == 1 { n++ } END { print n + 0 }' "$(korvane_log)/out.log"; }
# locks: how many lock commands ran.
locks() { cat "$(korvane_log)/locks.log" 2>/dev/null | wc -l; }
# settle: waits until the program has logged nothing for 4 s (up to 60 s),
# so that a lock still under way from the scenario before counts there.
settle() {
  local limit=$(( $(uptime_s) + 60 )) lines
  while [ "$(uptime_s)" -lt "$limit" ]; do
    lines=$(wc -l <"$(korvane_log)/out.log")
    sleep 4
    [ "$(wc -l <"$(korvane_log)/out.log")" -eq "$lines" ] && return 0
  done
  return 1
}
# at_least N COMMAND...: whether COMMAND prints a number of N or more.
at_least() { local n=$1; shift; [ "$("$@")" -ge "$n" ]; }
equals() { local n=$1; shift; [ "$("$@")" -eq "$n" ]; }

WEAK_LOCK="[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: "
WATCHDOG_LOCK="[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog "
# A lock that nothing confirmed (the guest has no locker) is tried again
# while the phone stays away.
RETRY="[Core] Ponowna próba blokady: "
RESUMED="[BLE] Skanowanie BLE wznowione na adapterze "
LOST="[BLE] Skanowanie BLE przerwane: "
# Which device is followed, when first heard and when its sender changes.
FOLLOWED="[Core] Śledzone urządzenie "
JOINED="[Core] Poprzednia blokada jeszcze trwa; to żądanie do niej dołącza."

# scanning: whether the kernel has the adapter scanning, as the proxy saw last.
scanning() { grep -E "hci[0-9]+ scanning (on|off)" "$LAB_OUT/proxy.log" | tail -n1 | grep -q " on$"; }
not_scanning() { ! scanning; }

# recovers WHAT CAUSE LOST_BEFORE RESUMED_BEFORE: after an outage, the program
# has logged one more loss notice with CAUSE than the LOST_BEFORE it had,
# resumes by itself, and readings count again
# (the phone walks away and a weak-signal lock follows).
recovers() {
  local what=$1 cause=$2 lost=$3 resumed=$4 weak
  lab_check "$what: loss notice ($cause)" wait_until 90 at_least $((lost + 1)) count "$LOST$cause" || return 1
  lab_check "$what: scanning resumed by itself" wait_until 180 at_least $((resumed + 1)) count "$RESUMED" || return 1
  weak=$(count "$WEAK_LOCK")
  set_signal Korvane-Phone -95 -93
  lab_check "$what: readings are back (a weak-signal lock)" wait_until 120 at_least $((weak + 1)) count "$WEAK_LOCK"
  local ok=$?
  set_signal Korvane-Phone -50 -52
  return $ok
}

# --- the paired phone: a controller with a host of its own (the same kernel
# and bluetoothd), attached once the file <control>/PHONE.attach appears.
# PHONE is its label and the name it advertises; phone_attach sets $phone
# (its hciN) and $identity (its public address).
PHONE=Pair-Phone
# proxy_address WHO: the address the proxy gave for an advertiser or controller.
proxy_address() { sed -n "s/.*$1 at \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log" | tail -n1; }
# random_addresses: each random address the phone's host has set, in turn.
random_addresses() { sed -n "s/.*$phone random address \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log"; }
# A resolvable private address has 01 as its two most significant bits.
resolvable() { case "$1" in [4-7]?:*) return 0 ;; *) return 1 ;; esac; }
latest_resolvable() { local a; a=$(random_addresses | tail -n1); resolvable "$a" && echo "$a"; }
# btmgmt of BlueZ 5.82 (Debian 13) carries out a command given on its
# command line only on a terminal; without one it prints nothing and waits.
# script gives it one, on both releases.
phone_mgmt() { timeout 30 script -qec "btmgmt --index ${phone#hci} $*" /dev/null </dev/null; }
phone_advertise() {
  local name_ad
  name_ad=$(printf '%02x09%s' $((${#PHONE} + 1)) "$(printf %s "$PHONE" | od -An -tx1 | tr -d ' \n')")
  phone_mgmt add-adv -c -g -d "$name_ad" 1
}
phone_on() { timeout 20 bluetoothctl show "$identity" 2>/dev/null | grep -q "Powered: yes"; }
# phone_attach: the phone's controller joins; bluetoothd switches it on (AutoEnable).
phone_attach() {
  touch "$LAB_CONTROL/$PHONE.attach"
  wait_until 60 grep -q "peripheral hci[0-9]* at " "$LAB_OUT/proxy.log" || { echo "no phone controller"; return 1; }
  phone=$(sed -n 's/.*peripheral \(hci[0-9]*\) at .*/\1/p' "$LAB_OUT/proxy.log" | tail -n1)
  identity=$(proxy_address "peripheral $phone")
  wait_until 90 phone_on || { echo "bluetoothd did not switch the phone's controller on"; return 1; }
}
# phone_private: privacy on (only while the controller is off), advertising.
phone_private() {
  phone_mgmt power off && phone_mgmt privacy on && phone_mgmt power on && phone_advertise ||
    { echo "the phone's controller did not take its settings"; return 1; }
}
# phone_pair: hci0 pairs with the phone through bluetoothd (Just Works); the
# pairing's log goes to $LAB_OUT/pairing.log.
phone_pair() {
  local btmon_pid paired
  btmon >"$LAB_CONTROL/pairing-btmon.log" 2>&1 &
  btmon_pid=$!
  timeout 150 python3 "$LAB_DIR/pair_phone.py" hci0 "$phone" "$PHONE" 120 >"$LAB_OUT/pairing.log" 2>&1
  paired=$?
  kill "$btmon_pid"
  cat "$LAB_OUT/pairing.log"
  return "$paired"
}
