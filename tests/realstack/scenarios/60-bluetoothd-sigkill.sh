# bluetoothd is killed (SIGKILL: no clean-up of its discovery) and started again.
. "$LAB_DIR/lib.sh"
set -u
lost=$(count "$LOST")
resumed=$(count "$RESUMED")
stop_bluetoothd KILL || { echo "bluetoothd did not end"; exit 1; }
wait_until 90 at_least $((lost + 1)) count "$LOST"
start_bluetoothd
recovers "bluetoothd SIGKILL" "usługa Bluetooth (org.bluez) zniknęła" "$lost" "$resumed"
