# The adapter is switched off and on again through bluetoothd.
. "$LAB_DIR/lib.sh"
set -u
lost=$(count "$LOST")
resumed=$(count "$RESUMED")
timeout 30 bluetoothctl power off
wait_until 90 at_least $((lost + 1)) count "$LOST"
timeout 30 bluetoothctl power on
recovers "adapter power off/on" "adapter Bluetooth hci0 został wyłączony" "$lost" "$resumed"
