# bluetoothd is killed (SIGKILL: no clean-up of its discovery) and started again.
. "$LAB_DIR/lib.sh"
set -u
cause="usługa Bluetooth (org.bluez) zniknęła"
lost=$(count "$LOST$cause")
resumed=$(count "$RESUMED")
stop_bluetoothd KILL || { echo "bluetoothd did not end"; exit 1; }
wait_until 90 at_least $((lost + 1)) count "$LOST$cause"
start_bluetoothd
recovers "bluetoothd SIGKILL" "$cause" "$lost" "$resumed"
