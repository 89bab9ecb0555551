# Discovery through the Skanuj button under Xvfb: both advertised names are
# listed (in code-point order), a device that is silent is not.
. "$LAB_DIR/lib.sh"
set -u
set_signal Korvane-Phone -50 -52
set_signal Obcy-Phone -61 -63
set_signal Dane-Phone silent
Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >"$LAB_OUT/xvfb.log" 2>&1 &
echo $! >"$LAB_CONTROL/xvfb.pid"
export DISPLAY=:7
# What the screen showed, whenever this scenario ends.
trap 'python3 "$LAB_DIR/screenshot.py" "$LAB_OUT/discovery-screen.png"; kill "$(cat "$LAB_CONTROL/xvfb.pid")" "$(cat "$LAB_CONTROL/dbus-monitor.pid")"' EXIT
wait_until 60 xdotool getmouselocation >/dev/null 2>&1 || { echo "no X server"; exit 1; }
# The bus traffic of the discovery, for the logs.
dbus-monitor --system >"$LAB_CONTROL/discovery-dbus.log" 2>&1 &
echo $! >"$LAB_CONTROL/dbus-monitor.pid"
start_korvane xcb || { echo "Korvane did not start"; exit 1; }
window() { xdotool search --onlyvisible --name '^Korvane$' 2>/dev/null | head -n1; }
wait_until 120 test -n "$(window)" || { echo "no window"; exit 1; }
# The controls where the end-to-end test of the program has them.
click() { xdotool mousemove --window "$(window)" "$1" "$2" click 1; }
target() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["target"])' "$(korvane_dir)/work/config.json" 2>/dev/null; }
click 347 90
lab_check "Skanuj starts a discovery" wait_until 60 scanning || exit 1
lab_check "the discovery ends" wait_until 60 not_scanning || exit 1
# The toggle is refused while the field shows its placeholder; once the list
# is in, it starts protection with the first name and writes the settings.
has_target() { [ -n "$(target)" ]; }
started() { has_target || { click 215 448; wait_until 10 has_target; }; }
wait_until 120 started
lab_check "discovery lists the advertised name first: $(target)" test "$(target)" = Korvane-Phone || exit 1
click 215 448
click 120 90
xdotool key Down
click 215 448
wait_until 60 test "$(target)" = Obcy-Phone
lab_check "discovery lists the second advertiser next: $(target)" test "$(target)" = Obcy-Phone || exit 1
click 215 448
lab_check "no scan error" equals 0 count "Scan error"
stop_korvane
lab_check "the program ends with status 0 after discovery" test "$(korvane_status)" = 0
