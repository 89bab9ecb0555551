# The adapter is switched off and on again through bluetoothd.
. "$LAB_DIR/lib.sh"
set -u
cause="adapter Bluetooth hci0 został wyłączony"
lost=$(count "$LOST$cause")
resumed=$(count "$RESUMED")
timeout 30 bluetoothctl power off
wait_until 90 at_least $((lost + 1)) count "$LOST$cause"
timeout 30 bluetoothctl power on
recovers "adapter power off/on" "$cause" "$lost" "$resumed"
