# The paired phone and an impostor with its name. The phone is a controller
# with a host of its own (the same kernel and bluetoothd): privacy on, so it
# advertises from resolvable private addresses, and paired with hci0, which
# learns its identity address and IRK. The impostor advertises the same name
# from its own address. Korvane must follow the paired phone only: no lock
# while both are near, the watchdog's lock when the phone falls silent while
# the impostor stays near, and the phone's readings from a new private
# address count again.
. "$LAB_DIR/lib.sh"
set -u
name=Pair-Phone
set_signal Impostor silent
set_signal Pair-Phone -50 -52
# proxy_address WHO: the address the proxy gave for an advertiser or controller;
# random_addresses: each random address the phone's host has set, in turn.
proxy_address() { sed -n "s/.*$1 at \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log" | tail -n1; }
random_addresses() { sed -n "s/.*$phone random address \([0-9A-F:]*\).*/\1/p" "$LAB_OUT/proxy.log"; }
# A resolvable private address has 01 as its two most significant bits.
resolvable() { case "$1" in [4-7]?:*) return 0 ;; *) return 1 ;; esac; }
latest_resolvable() { local a; a=$(random_addresses | tail -n1); resolvable "$a" && echo "$a"; }
# devices: the Address of each device bluetoothd has on hci0.
devices() {
  python3 -c 'import dbus
objects = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
for path, interfaces in objects.GetManagedObjects().items():
    if path.startswith("/org/bluez/hci0/") and "org.bluez.Device1" in interfaces:
        print(interfaces["org.bluez.Device1"]["Address"])'
}
impostor=$(proxy_address "advertiser Impostor")
name_ad=$(printf '%02x09%s' $((${#name} + 1)) "$(printf %s "$name" | od -An -tx1 | tr -d ' \n')")

# The phone's controller joins only now, so that the scenarios before never
# met a second adapter; bluetoothd switches it on (AutoEnable).
touch "$LAB_CONTROL/Pair-Phone.attach"
wait_until 60 grep -q "peripheral hci[0-9]* at " "$LAB_OUT/proxy.log" || { echo "no phone controller"; exit 1; }
phone=$(sed -n 's/.*peripheral \(hci[0-9]*\) at .*/\1/p' "$LAB_OUT/proxy.log" | tail -n1)
identity=$(proxy_address "peripheral $phone")
# btmgmt of BlueZ 5.82 (Debian 13) carries out a command given on its
# command line only on a terminal; without one it prints nothing and waits.
# script gives it one, on both releases.
mgmt() { timeout 30 script -qec "btmgmt --index ${phone#hci} $*" /dev/null </dev/null; }
advertise() { mgmt add-adv -c -g -d "$name_ad" 1; }
phone_on() { timeout 20 bluetoothctl show "$identity" 2>/dev/null | grep -q "Powered: yes"; }
wait_until 90 phone_on || { echo "bluetoothd did not switch the phone's controller on"; exit 1; }

# Privacy can only be switched while the controller is off.
mgmt power off && mgmt privacy on && mgmt power on && advertise ||
  { echo "the phone's controller did not take its settings"; exit 1; }
lab_check "the paired phone advertises from a resolvable private address" wait_until 30 latest_resolvable >/dev/null || exit 1
first_rpa=$(latest_resolvable)
echo "phone: identity $identity, private address $first_rpa; impostor $impostor"

btmon >"$LAB_CONTROL/pairing-btmon.log" 2>&1 &
btmon_pid=$!
timeout 150 python3 "$LAB_DIR/pair_phone.py" hci0 "$phone" "$name" 120 >"$LAB_OUT/pairing.log" 2>&1
paired=$?
kill "$btmon_pid"
cat "$LAB_OUT/pairing.log"
lab_check "hci0 pairs with the phone through bluetoothd (Just Works)" test "$paired" = 0 || exit 1
lab_check "bluetoothd knows the paired phone by its identity address, bonded" \
  grep -q "^paired: .* $identity public Paired=True Bonded=True" "$LAB_OUT/pairing.log" || exit 1

KORVANE_CONFIG='{"target": "Pair-Phone", "threshold": -70, "timeout": 2.0}' start_korvane offscreen --protect ||
  { echo "Korvane did not start"; exit 1; }
wait_until 120 scanning || { echo "the kernel never scanned"; exit 1; }
SKIPPED="[Core] Pomijam urządzenie $impostor o nazwie „$name”: nie jest sparowane"
set_signal Impostor -45 -47
lab_check "both near: the impostor is skipped as not paired" wait_until 60 at_least 1 count "$SKIPPED" || exit 1
sleep 10
lab_check "both near for 10 s: no lock" equals 0 locks

set_signal Pair-Phone silent
lab_check "the paired phone silent, the impostor near: the watchdog locks" \
  wait_until 60 equals 1 count "$WATCHDOG_LOCK" || exit 1
lab_check "no weak-signal lock from the impostor's strong signal" equals 0 count "$WEAK_LOCK"
lab_check "the impostor is logged once" equals 1 count "$SKIPPED"

# While away the phone takes a new private address (its controller starts
# again); its readings must still reach the paired device's object.
mgmt power off && mgmt power on && advertise || { echo "the phone's controller did not start again"; exit 1; }
new_rpa() { local a; a=$(latest_resolvable) && [ "$a" != "$first_rpa" ]; }
lab_check "the phone advertises from a new private address" wait_until 30 new_rpa || exit 1
echo "phone: new private address $(latest_resolvable)"
set_signal Pair-Phone -95 -93
lab_check "the phone back from its new address, weak: a weak-signal lock though the impostor is near" \
  wait_until 90 at_least 1 count "$WEAK_LOCK"
set_signal Pair-Phone -50 -52
listed=$(devices)
echo "devices on hci0: $listed"
listed() { echo "$listed"; }
identity_listed() { listed | grep -cxF "$identity"; }
no_private_object() {
  local a
  for a in $(random_addresses); do ! listed | grep -qxF "$a" || return 1; done
}
lab_check "bluetoothd lists the phone once, at its identity address" equals 1 identity_listed
lab_check "bluetoothd lists none of the phone's private addresses" no_private_object
set_signal Impostor silent
lab_check "the program ends on SIGTERM" stop_korvane
lab_check "exit status 0" test "$(korvane_status)" = 0
