# The phone falls silent: exactly one watchdog lock, however long it lasts;
# the next advertisement re-arms it.
. "$LAB_DIR/lib.sh"
set -u
settle
weak=$(count "$WEAK_LOCK")
before=$(locks)
set_signal Korvane-Phone silent
lab_check "silence: the watchdog locks" wait_until 60 equals 1 count "$WATCHDOG_LOCK" || exit 1
sleep 12
lab_check "silence: exactly one watchdog lock after 12 s more" equals 1 count "$WATCHDOG_LOCK"
lab_check "silence: no weak-signal lock" equals "$weak" count "$WEAK_LOCK"
# One command, or none when the watchdog's lock joined one under way.
lab_check "silence: at most one lock command" test "$(locks)" -le $((before + 1))
set_signal Korvane-Phone -95 -93
lab_check "back, weak: readings count again" wait_until 60 at_least $((weak + 1)) count "$WEAK_LOCK"
set_signal Korvane-Phone -50 -52
