# Two trusted devices: the phone and the other advertiser, both named in
# config.json. The session stays open while either is near: the phone
# silent with the other near locks nothing; both silent lock exactly once,
# by the watchdog. This run replaces the single-device one, and is the one
# the clean exit ends.
. "$LAB_DIR/lib.sh"
set -u
lab_check "two devices: the single-device run ends" stop_korvane || exit 1
set_signal Korvane-Phone -50 -52
set_signal Obcy-Phone -50 -52
config='{"target": "Korvane-Phone", "threshold": -70, "timeout": 2.0, "targets": ["Korvane-Phone", "Obcy-Phone"]}'
KORVANE_CONFIG=$config start_korvane offscreen --protect || { echo "Korvane did not start"; exit 1; }
lab_check "two devices: the phone is named as followed" \
  wait_until 60 at_least 1 count "$FOLLOWED„Korvane-Phone”: adres " || exit 1
lab_check "two devices: the other device is named as followed" \
  wait_until 60 at_least 1 count "$FOLLOWED„Obcy-Phone”: adres " || exit 1
# The start saved the settings it read, in the same bytes, now without the
# line break that the lab wrote after them.
config_kept() {
  local file
  file="$(korvane_dir)/work/config.json"
  [ "$(cat "$file")" = "$config" ] && [ "$(wc -c <"$file")" -eq "${#config}" ]
}
lab_check "two devices: config.json keeps both" config_kept
settle
before=$(locks)
set_signal Korvane-Phone silent
sleep 15
lab_check "two devices: the phone silent, the other near: no lock command in 15 s" equals "$before" locks
lab_check "two devices: the phone silent, the other near: no watchdog" equals 0 count "[Watchdog] "
lab_check "two devices: the phone silent, the other near: no lock line" equals 0 count "$WATCHDOG_LOCK"
set_signal Obcy-Phone silent
lab_check "two devices: both silent: the watchdog locks" wait_until 60 equals 1 count "$WATCHDOG_LOCK" || exit 1
sleep 12
lab_check "two devices: exactly one watchdog lock after 12 s more" equals 1 count "$WATCHDOG_LOCK"
lab_check "two devices: no weak-signal lock" equals 0 count "$WEAK_LOCK"
set_signal Korvane-Phone -50 -52
