# The phone falls silent: exactly one watchdog lock, however long it lasts;
# the next advertisement re-arms it. Nothing in the guest can confirm a lock,
# so the lock is tried again, 5 s after the attempt ends and then less often;
# the phone's return in the scenario before started a new run of retries.
. "$LAB_DIR/lib.sh"
set -u
settle
weak=$(count "$WEAK_LOCK")
before=$(locks)
retries=$(count "$RETRY")
set_signal Korvane-Phone silent
lab_check "silence: the watchdog locks" wait_until 60 equals 1 count "$WATCHDOG_LOCK" || exit 1
sleep 12
lab_check "silence: exactly one watchdog lock after 12 s more" equals 1 count "$WATCHDOG_LOCK"
lab_check "silence: no weak-signal lock" equals "$weak" count "$WEAK_LOCK"
lab_check "silence: the unconfirmed lock is tried again" wait_until 60 at_least $((retries + 1)) count "$RETRY"
# One command for the watchdog's lock (none when it joined one under way)
# and one for each retry.
lab_check "silence: one lock command per attempt" \
  test "$(locks)" -le $((before + 1 + $(count "$RETRY") - retries))
set_signal Korvane-Phone -95 -93
lab_check "back, weak: readings count again" wait_until 60 at_least $((weak + 1)) count "$WEAK_LOCK"
set_signal Korvane-Phone -50 -52
