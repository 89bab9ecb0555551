# Measures what bluetoothd does with the discovery filters that the program's
# backend relies on. Not a check: it prints a table to $LAB_OUT/behaviours.
# Run it alone: tests/realstack/lab.sh build-test/korvane LOGDIR tests/realstack/study/bluez_behaviours.sh
. "$LAB_DIR/lib.sh"
set -u
table=$LAB_OUT/behaviours
window=15

# dbus_path NAME: the object path of an advertiser's device on hci0.
dbus_path() {
  local address
  address=$(sed -n "s/.*advertiser $1 at \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log" | tail -n1)
  echo "/org/bluez/hci0/dev_${address//:/_}"
}
sent() { cat "$LAB_CONTROL/$1.sent" 2>/dev/null || echo 0; }

# measure LABEL "PHONE SIGNAL" "DANE SIGNAL" CLIENT-ARGS...: one window of
# discovery by one client; counts the reports that reached the kernel and
# the property changes that bluetoothd sent for each device.
measure() {
  local label=$1 phone=$2 dane=$3 monitor
  shift 3
  set_signal Korvane-Phone $phone
  set_signal Dane-Phone $dane
  set_signal Obcy-Phone silent
  monitor=$(mktemp)
  timeout $((window + 6)) dbus-monitor --system \
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='org.bluez.Device1'" >"$monitor" 2>&1 &
  sleep 1
  local p0 d0
  p0=$(sent Korvane-Phone)
  d0=$(sent Dane-Phone)
  timeout $((window + 30)) python3 "$LAB_DIR/discovery_client.py" "$window" "$@" >/dev/null
  local p1 d1
  p1=$(sent Korvane-Phone)
  d1=$(sent Dane-Phone)
  wait
  for who in Korvane-Phone Dane-Phone; do
    awk -v path="$(dbus_path "$who")" -v label="$label" -v who="$who" -v reports="$([ $who = Korvane-Phone ] && echo $((p1 - p0)) || echo $((d1 - d0)))" '
      /^signal/ { mine = index($0, "path=" path ";") > 0 }
      mine && /string "RSSI"/ { rssi++ }
      mine && /string "ManufacturerData"/ { mfd++ }
      mine && /string "AdvertisingData"/ { ad++ }
      END { printf "%-44s | %-13s | %4d | %4d | %4d | %4d\n", label, who, reports, rssi, mfd, ad }' "$monitor" | tee -a "$table"
  done
  rm -f "$monitor"
  sleep 2
}

printf "%-44s | %-13s | %4s | %4s | %4s | %4s\n" "discovery (phone RSSI values; Dane-Phone's)" device sent RSSI MfD AdvD | tee "$table"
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
before=$(count "$WATCHDOG_LOCK")
measure "Korvane + 2nd client, no filter" "-50 -53" "-50"
echo "  watchdog locks of the program meanwhile: $(( $(count "$WATCHDOG_LOCK") - before ))" | tee -a "$table"
before=$(count "$WATCHDOG_LOCK")
measure "Korvane + 2nd client RSSI -60 (-80/-83)" "-80 -83" "-80" Transport=le RSSI=-60
echo "  watchdog locks of the program meanwhile: $(( $(count "$WATCHDOG_LOCK") - before ))" | tee -a "$table"
stop_korvane
grep -E "Discovery filter|discovery filter|merged" "$LAB_OUT/bluetoothd.log" | tail -n 20 >>"$table"
true
