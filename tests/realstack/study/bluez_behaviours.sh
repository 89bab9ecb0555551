# Measures what bluetoothd does with the discovery filters that the program's
# backend relies on. Not a check: it prints a table to $LAB_OUT/behaviours.
# Run it alone: tests/realstack/lab.sh build-test/korvane LOGDIR tests/realstack/study/bluez_behaviours.sh
. "$LAB_DIR/lib.sh"
set -u
table=$LAB_OUT/behaviours
window=15

# dbus_path NAME: the object path of an advertiser's device on hci0.
dbus_path() {
  local a
  a=$(address "$1")
  echo "/org/bluez/hci0/dev_${a//:/_}"
}
address() { sed -n "s/.*advertiser $1 at \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log" | tail -n1; }
# found NAME FROM: reports of NAME that bluetoothd took from the kernel since line FROM of its log.
found() { tail -n +"$2" "$BLUETOOTHD_LOG" | grep -c "device_found_callback() hci0 addr $(address "$1"),"; }

# measure LABEL "PHONE SIGNAL" "DANE SIGNAL" CLIENT-ARGS...: one window of
# discovery by one more client (none for CLIENT-ARGS "alone"); counts the reports that bluetoothd took from the
# kernel and the property changes that it sent for each device.
measure() {
  local label=$1 phone=$2 dane=$3 monitor
  shift 3
  set_signal Korvane-Phone $phone
  set_signal Dane-Phone $dane
  set_signal Obcy-Phone silent
  monitor=$(mktemp)
  timeout $((window + 6)) dbus-monitor --system \
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='org.bluez.Device1'" >"$monitor" 2>&1 &
  local monitor_pid=$!
  sleep 1
  local from
  from=$(($(wc -l <"$BLUETOOTHD_LOG") + 1))
  if [ "${1:-}" = alone ]; then
    sleep "$window"
  else
    timeout $((window + 30)) python3 "$LAB_DIR/discovery_client.py" "$window" "$@" >/dev/null
  fi
  wait "$monitor_pid"
  for who in Korvane-Phone Dane-Phone; do
    awk -v path="$(dbus_path "$who")" -v label="$label" -v who="$who" -v reports="$(found "$who" "$from")" '
      /^signal/ { mine = index($0, "path=" path ";") > 0 }
      mine && /string "RSSI"/ { rssi++ }
      mine && /string "ManufacturerData"/ { mfd++ }
      mine && /string "AdvertisingData"/ { ad++ }
      END { printf "%-44s | %-13s | %4d | %4d | %4d | %4d\n", label, who, reports, rssi, mfd, ad }' "$monitor" | tee -a "$table"
  done
  rm -f "$monitor"
  sleep 2
}

printf "%-44s | %-13s | %4s | %4s | %4s | %4s\n" "discovery (phone RSSI values; Dane-Phone's)" device rep RSSI MfD AdvD | tee "$table"
measure "filter RSSI -127, DupData (-50/-53; -50)" "-50 -53" "-50" Transport=le RSSI=-127 DuplicateData=true
measure "filter RSSI -127, no DupData (-50/-53; -50)" "-50 -53" "-50" Transport=le RSSI=-127 DuplicateData=false
measure "no filter (-50/-53; -50)" "-50 -53" "-50"
measure "no filter (-50/-60; -50/-51)" "-50 -60" "-50 -51"
measure "filter DupData only, no RSSI (-50/-53; -50)" "-50 -53" "-50" Transport=le DuplicateData=true
measure "filter RSSI -127 (RSSI 127; 127)" "127" "127" Transport=le RSSI=-127 DuplicateData=true
measure "no filter (RSSI 127; 127)" "127" "127"

# A second client beside the program: the program follows Korvane-Phone at
# -50/-53 with its own filter while another client discovers without one,
# then with RSSI -60.
KORVANE_CONFIG='{"target": "Korvane-Phone", "threshold": -70, "timeout": 2.0}' start_korvane offscreen --protect
wait_until 120 scanning
sleep 3
# korvane_window LABEL PHONE DANE CLIENT-ARGS...: one window beside the
# program, with the program's watchdog locks and ignored readings in it.
korvane_window() {
  local watchdog ignored
  watchdog=$(count "$WATCHDOG_LOCK")
  ignored=$(count "[BLE] Pominięto")
  measure "$@"
  echo "    the program meanwhile: $(( $(count "$WATCHDOG_LOCK") - watchdog )) watchdog lock(s), $(( $(count "[BLE] Pominięto") - ignored )) line(s) on ignored readings" | tee -a "$table"
}
korvane_window "Korvane alone (-50/-53; -50)" "-50 -53" "-50" alone
korvane_window "Korvane + 2nd client, no filter" "-50 -53" "-50"
korvane_window "Korvane + 2nd client, RSSI -60 (-80/-83; -80)" "-80 -83" "-80" Transport=le RSSI=-60
korvane_window "Korvane + 2nd client, DupData false" "-50 -53" "-50" Transport=le DuplicateData=false
korvane_window "Korvane alone (RSSI 127; 127)" "127" "127" alone
stop_korvane
echo "bluetoothd's discovery requests to the kernel (RSSI threshold, transport, ...), in order:" >>"$table"
grep -o "sending MGMT_OP_START.*" "$BLUETOOTHD_LOG" | uniq -c >>"$table"
true
