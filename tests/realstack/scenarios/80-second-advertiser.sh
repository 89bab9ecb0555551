# A second device with another name advertises: its readings are never
# followed, neither its weak signal nor its strong one.
. "$LAB_DIR/lib.sh"
set -u
set_signal Korvane-Phone -50 -52
settle
before=$(locks)
weak=$(count "$WEAK_LOCK")
watchdog=$(count "$WATCHDOG_LOCK")
set_signal Obcy-Phone -95 -93
sleep 12
lab_check "the other device weak, the phone near: no lock in 12 s" equals "$before" locks
set_signal Korvane-Phone silent
set_signal Obcy-Phone -40 -42
lab_check "the phone silent, the other device near: the watchdog locks" \
  wait_until 60 equals $((watchdog + 1)) count "$WATCHDOG_LOCK" || exit 1
sleep 10
lab_check "the other device does not re-arm the watchdog: one lock only" equals $((watchdog + 1)) count "$WATCHDOG_LOCK"
lab_check "no weak-signal lock from the other device" equals "$weak" count "$WEAK_LOCK"
set_signal Obcy-Phone silent
set_signal Korvane-Phone -50 -52
