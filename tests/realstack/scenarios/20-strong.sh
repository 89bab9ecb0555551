# Protection with the phone near: readings keep coming, so neither the
# weak-signal lock nor the watchdog fires while the phone stays near for
# longer than the watchdog's 6 s.
. "$LAB_DIR/lib.sh"
set -u
set_signal Korvane-Phone -50 -52
set_signal Obcy-Phone silent
KORVANE_CONFIG='{"target": "Korvane-Phone", "threshold": -70, "timeout": 2.0}' start_korvane offscreen --protect ||
  { echo "Korvane did not start"; exit 1; }
wait_until 120 scanning || { echo "the kernel never scanned"; exit 1; }
sleep 15
# The core's one line names the phone followed, once.
lab_check "the phone is named as the device followed, once" equals 1 count "$FOLLOWED„Korvane-Phone”: adres "
lab_check "strong signal for 15 s: no lock line" equals 1 count "[Core] "
lab_check "strong signal for 15 s: no lock command" equals 0 locks
