# The phone walks away: a weak-signal lock, repeated about once per delay (2 s).
. "$LAB_DIR/lib.sh"
set -u
set_signal Korvane-Phone -95 -93
lab_check "weak signal: three weak-signal locks" wait_until 120 at_least 3 count "$WEAK_LOCK" || exit 1
set_signal Korvane-Phone -50 -52
weak=$(count "$WEAK_LOCK")
lab_check "every weak-signal lock ran the lock command" wait_until 60 equals "$weak" locks
lab_check "weak-signal locks at least one delay apart" \
  awk 'NR > 1 && $1 - last < 2.0 { bad = 1 } { last = $1 } END { exit bad }' "$(korvane_dir)/locks.log"
lab_check "no watchdog lock while the phone is heard" equals 0 count "$WATCHDOG_LOCK"
