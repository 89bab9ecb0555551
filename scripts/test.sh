#!/usr/bin/env bash
# Installs what is missing, builds Korvane with its tests and runs the whole suite.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer instead,
# --tsan with ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-test"
flags=()
timeout=120
run=()
skip=()
case "${1:-}" in
  "") ;;
  --sanitize)
    dir="$root/build-asan"
    flags=(-DKORVANE_SANITIZE=ON)
    export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
    # Not under the sanitizers: the real-stack test. It runs the program in
    # a machine whose CPU is emulated (no KVM), many times slower than the
    # host's; the sanitizers' slowdown on top of that would turn its timed
    # checks (watchdog, lock delay) into tests of the emulator, and the
    # plain run covers the same code. Nor the real screen lockers: they are
    # whole desktops that take minutes, and the lock code they drive runs
    # under the sanitizers in test_lock_attempt and test_lock_desktops. Nor
    # the Wayland desktops, whole compositors too, whose judge is the
    # compositor's view of the window; the program's own code on that path
    # runs under the sanitizers in test_desktop_changes and the unit tests.
    skip=(-E '^(test_realstack|test_real_lockers|test_wayland_desktops)$')
    ;;
  --tsan)
    dir="$root/build-tsan"
    flags=(-DKORVANE_TSAN=ON)
    timeout=300
    # die_after_fork=0: QProcess starts programs with clone(CLONE_VM|CLONE_VFORK),
    # which the runtime takes for a fork of a threaded process. It then stops
    # checking the thread that started the program, so the tests that start
    # helpers (dbus-daemon, the BlueZ mock) are checked only up to that point.
    export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp die_after_fork=0 second_deadlock_stack=1"
    # Not under ThreadSanitizer: the worker loop's own test, the end-to-end
    # runs of the real program (test_end_to_end, test_start_switches) and
    # the BlueZ parser's test, which serves D-Bus from inside the test
    # process. They depend on orderings made inside Qt (QThread::wait on
    # a thread that has already ended, queued events, the X11 and D-Bus
    # threads) that an uninstrumented Qt does not show the runtime.
    # test_desktop_changes runs the real program like test_end_to_end, and
    # test_tray_host_watch serves D-Bus from inside the test process like
    # test_bluez_parse. The real-stack and real-locker tests are left out for
    # the reasons given under --sanitize.
    skip=(-E '^(test_worker_loop|test_end_to_end|test_start_switches|test_desktop_changes|test_bluez_parse|test_tray_host_watch|test_realstack|test_real_lockers|test_wayland_desktops)$')
    ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_BUILD_TESTS=ON -DKORVANE_WERROR=ON \
  -DKORVANE_WITH_QT_BLUETOOTH=ON "${flags[@]}" >/dev/null
cmake --build "$dir"
export QT_QPA_PLATFORM=offscreen
if [ "${1:-}" = --tsan ]; then
  # Kernels with more address randomisation than the runtime expects make it
  # stop with "unexpected memory mapping"; without randomisation it runs.
  probe="$dir/tests/core/test_formatting"
  if ! "$probe" -functions >/dev/null 2>&1 && setarch "$(uname -m)" -R "$probe" -functions >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R)
  fi
fi
"${run[@]}" ctest --test-dir "$dir" --output-on-failure --timeout "$timeout" -j2 "${skip[@]}"
