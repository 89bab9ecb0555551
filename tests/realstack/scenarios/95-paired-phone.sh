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
name=$PHONE
set_signal Impostor silent
set_signal "$PHONE" -50 -52
impostor=$(proxy_address "advertiser Impostor")
# devices: the Address of each device bluetoothd has on hci0.
devices() {
  python3 -c 'import dbus
objects = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
for path, interfaces in objects.GetManagedObjects().items():
    if path.startswith("/org/bluez/hci0/") and "org.bluez.Device1" in interfaces:
        print(interfaces["org.bluez.Device1"]["Address"])'
}

# The phone's controller joins only now, so that the scenarios before never
# met a second adapter.
phone_attach || exit 1
phone_private || exit 1
lab_check "the paired phone advertises from a resolvable private address" wait_until 30 latest_resolvable >/dev/null || exit 1
first_rpa=$(latest_resolvable)
echo "phone: identity $identity, private address $first_rpa; impostor $impostor"

phone_pair
paired=$?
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
phone_mgmt power off && phone_mgmt power on && phone_advertise || { echo "the phone's controller did not start again"; exit 1; }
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
