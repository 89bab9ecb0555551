# bluetoothd ends on SIGTERM and is started again, as its service manager
# would: the program says scanning stopped and resumes by itself. On SIGTERM
# bluetoothd switches its adapters off before it leaves the bus, so the
# program hears of the adapter first.
. "$LAB_DIR/lib.sh"
set -u
cause="adapter Bluetooth hci0 został wyłączony"
lost=$(count "$LOST$cause")
resumed=$(count "$RESUMED")
stop_bluetoothd TERM || { echo "bluetoothd did not end"; exit 1; }
wait_until 90 at_least $((lost + 1)) count "$LOST$cause"
start_bluetoothd
recovers "bluetoothd SIGTERM" "$cause" "$lost" "$resumed"
