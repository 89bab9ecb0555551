# The phone walks away: a weak-signal lock, repeated about once per delay (2 s).
. "$LAB_DIR/lib.sh"
set -u
set_signal Korvane-Phone -95 -93
lab_check "weak signal: three weak-signal locks" wait_until 120 at_least 3 count "$WEAK_LOCK" || exit 1
# On a loaded machine one attempt can outlast three delays, so that every
# weak-signal lock so far joined it: the phone stays away until a second
# command (a later weak-signal lock or the retry), which the spacing needs.
lab_check "weak signal: a second lock command" wait_until 60 at_least 2 locks || exit 1
set_signal Korvane-Phone -50 -52
# A lock asked for while the previous one still runs joins it and runs no
# command of its own; a retry of an unconfirmed lock runs one.
commands_match() { [ "$(locks)" -eq $(( $(count "$WEAK_LOCK") + $(count "$RETRY") - $(count "$JOINED") )) ]; }
lab_check "every weak-signal lock or retry ran the lock command or joined the one under way" wait_until 60 commands_match
lab_check "each weak-signal lock after at least the delay of weak signal" \
  awk -v p="$WEAK_LOCK" 'index($0, p) == 1 { split($0, a, "przez "); if (a[2] + 0 < 2.0) bad = 1 } END { exit bad }' \
  "$(korvane_log)/out.log"
# The commands start on average one delay apart or more; each start may slip
# by the time it takes to start a process in the emulated machine.
lab_check "lock commands about one delay apart (mean 2.0 s or more, none under 1.0 s)" \
  awk 'NR > 1 { gap = $1 - last; if (gap < 1.0) bad = 1 } NR == 1 { first = $1 } { last = $1 }
       END { if (NR < 2 || (last - first) / (NR - 1) < 2.0) bad = 1; exit bad }' "$(korvane_log)/locks.log"
lab_check "no watchdog lock while the phone is heard" equals 0 count "$WATCHDOG_LOCK"
