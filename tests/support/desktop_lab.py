"""What the desktop tests (real screen lockers, Wayland compositors) share:
running as an unprivileged user, and ending what they started."""

import os
import pwd
import signal
import subprocess
import sys
import time

# GNOME Shell offers a lock screen only on a system whose logins systemd
# keeps, which it tells by this directory (logind makes it). The pretend
# logind stands in for logind, so the directory is made for the run where
# the machine lacks it (a container, a debootstrap root) and removed after.
LOGIND_SEATS = '/run/systemd/seats'


def drop_privileges():
    """Runs the calling script again as an unprivileged user (KORVANE_TEST_USER,
    by default nobody) when started as root, and ends with its status."""
    if os.getuid() != 0 or os.environ.get('KORVANE_TEST_DROPPED'):
        return
    user = pwd.getpwnam(os.environ.get('KORVANE_TEST_USER', 'nobody'))
    os.environ['KORVANE_TEST_DROPPED'] = '1'
    made = []
    for path in (os.path.dirname(LOGIND_SEATS), LOGIND_SEATS):
        if not os.path.isdir(path):
            os.mkdir(path, 0o755)
            made.append(path)
    child = subprocess.Popen(['setpriv', '--reuid', str(user.pw_uid), '--regid', str(user.pw_gid), '--clear-groups',
                              '--', sys.executable] + sys.argv)
    # A test runner's time limit ends this process: it ends the run too.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: child.send_signal(received))
    try:
        status = child.wait()
    finally:
        for path in reversed(made):
            try:
                os.rmdir(path)
            except OSError:
                pass
    sys.exit(status if status >= 0 else 128 - status)

# How long the groups get to end on SIGTERM before SIGKILL.
END_CEILING = 10.0


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass


def end_process_groups(processes):
    """SIGTERM to every group still running, last started first; SIGKILL to
    those that have not ended within the ceiling; each one reaped."""
    for process in reversed(processes):
        if process.poll() is None:
            _signal_group(process, signal.SIGTERM)
    deadline = time.monotonic() + END_CEILING
    for process in reversed(processes):
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            process.wait()
