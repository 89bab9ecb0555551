# The crowded-room benchmark, run by the lab (tests/realstack/lab.sh) as its
# only scenario; scripts/bench.sh crowded starts it and reads its table.
# The paired phone (privacy on, near) and N made-up advertisers around it;
# for each N, in rounds with the setups' order turned each round, each setup
# runs alone for a warm-up and two windows (sample.py):
#   listener  bluetoothd discovering for a plain client with Korvane's filter
#   before    Korvane as built from the commit before the crowded-room work
#   after     Korvane as built now
# Rows go to $LAB_OUT/crowded.tsv. Settings (LAB_SETTINGS): SIZES, ROUNDS,
# WINDOW, WARM, KORVANE_BEFORE (the program before).
. "$LAB_DIR/lib.sh"
set -u
. "$LAB_OUT/settings"
SIZES=${SIZES:-0 50 200}
ROUNDS=${ROUNDS:-3}
WINDOW=${WINDOW:-15}
WARM=${WARM:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rows=$LAB_OUT/crowded.tsv
: >"$rows"

for advertiser in Korvane-Phone Obcy-Phone Dane-Phone Impostor; do set_signal "$advertiser" silent; done
set_signal "$PHONE" -50 -52
phone_attach || exit 1
phone_private || exit 1
lab_check "the phone advertises from a resolvable private address" wait_until 30 latest_resolvable >/dev/null || exit 1
phone_pair
lab_check "hci0 pairs with the phone" test $? = 0 || exit 1

# bluetoothd keeps the path of the address it first met the phone at.
phone_path=$(sed -n 's/^paired: \([^ ]*\) .*/\1/p' "$LAB_OUT/pairing.log")
bluetoothd=$(cat "$LAB_CONTROL/bluetoothd.pid")
bus_daemon=$(pgrep -o -x dbus-daemon)
setups=(listener before after)
[ -n "${KORVANE_BEFORE:-}" ] || setups=(listener after)

# run_setup N ROUND SETUP: one sample of SETUP, alone.
run_setup() {
  local n=$1 round=$2 setup=$3 client=0 korvane=0
  case "$setup" in
    listener)
      python3 "$LAB_DIR/discovery_client.py" 3600 Transport=le RSSI=-127 DuplicateData=true >/dev/null 2>&1 &
      client=$!
      ;;
    *)
      local binary=
      [ "$setup" = before ] && binary=$KORVANE_BEFORE
      KORVANE_BINARY=$binary KORVANE_CONFIG="{\"target\": \"$PHONE\", \"threshold\": -70, \"timeout\": 2.0}" \
        start_korvane offscreen --protect || { echo "Korvane ($setup) did not start"; return 1; }
      korvane=$(cat "$LAB_CONTROL/korvane.pid")
      ;;
  esac
  wait_until 60 scanning || { echo "the kernel never scanned ($setup)"; return 1; }
  sleep "$WARM"
  python3 "$here/sample.py" --window "$WINDOW" --phone-sent "$LAB_CONTROL/$PHONE.sent" \
    --bluetoothd "$bluetoothd" --bus-daemon "$bus_daemon" --korvane "$korvane" --phone-path "$phone_path" \
    "$n" "$setup" "$round" >>"$rows" 2>>"$LAB_OUT/sample.log" || { echo "no sample ($setup)"; return 1; }
  if [ "$setup" = listener ]; then
    kill "$client"; wait "$client" 2>/dev/null
  else
    lab_check "Korvane ($setup, $n advertisers) locked nothing with the phone near" equals 0 locks
    stop_korvane
  fi
  wait_until 30 not_scanning || { echo "discovery did not end after $setup"; return 1; }
}

for n in $SIZES; do
  echo "$n" >"$LAB_CONTROL/crowd.new" && mv "$LAB_CONTROL/crowd.new" "$LAB_CONTROL/crowd"
  sleep 2
  for round in $(seq 1 "$ROUNDS"); do
    # Each setup goes first, in the middle and last in turn.
    turn=$(( (round - 1) % ${#setups[@]} ))
    order=("${setups[@]:turn}" "${setups[@]:0:turn}")
    for setup in "${order[@]}"; do
      echo "=== $n advertisers, round $round: $setup ($(uptime_s) s)"
      run_setup "$n" "$round" "$setup" || exit 1
    done
  done
done
echo 0 >"$LAB_CONTROL/crowd"
