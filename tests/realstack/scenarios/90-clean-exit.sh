# SIGTERM ends the program as the tray's quit item does: status 0, its
# discovery ends with it, and the lock commands it started have all ended.
. "$LAB_DIR/lib.sh"
set -u
lab_check "the program ends on SIGTERM" stop_korvane || exit 1
lab_check "exit status 0" test "$(korvane_status)" = 0
lab_check "the worker loop ended in time" equals 0 count "[Core] Pętla robocza nie zakończyła się"
lab_check "bluetoothd stops discovering" wait_until 60 sh -c 'timeout 20 bluetoothctl show | grep -q "Discovering: no"'
