#!/usr/bin/python3
"""The program's workstation lock against Debian's real screen lockers.

Every desktop gets its own Xvfb, its own private session and system buses
(with python3-dbusmock's logind on the system bus, which names the user's
session c1, as on any Debian desktop) and its own home. The locker and the
program's lock (lock_driver) run as an unprivileged user, since xscreensaver
refuses to lock for root: run as root, the script drops to KORVANE_TEST_USER
(by default "nobody") before it starts anything.

For each desktop the lock is asked twice on the same lock object: a first
attempt, then a repeat while the first one's result stands. After each, the
locker itself is asked whether the screen is locked (xscreensaver-command
-time, mate-screensaver-command -q, cinnamon-screensaver-command -q, GNOME's
org.gnome.ScreenSaver.GetActive); that answer is the truth, and the lock's
outcome must match it: "verified" when the locker says locked, "failed" when
it says not locked. "unverifiable" matches neither.

One script for all desktops: they share the Xvfb, bus and user set-up.

Usage: real_lockers.py --driver PATH [--only DESKTOP...]
"""

import argparse
import os
import pwd
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from desktop_lab import drop_privileges, end_process_groups  # noqa: E402  (found through the path above)

# Ceilings, never waits of their own: every wait below ends as soon as what
# it waits for has happened.
START_CEILING = 120.0   # a locker or a bus coming up, on a loaded machine
OUTCOME_CEILING = 120.0  # one lock attempt to report its outcome
SETTLE_CEILING = 15.0   # the locker to show a lock that the attempt asked for
ANSWER_CEILING = 10.0   # a locker to answer one question; silence this long is a hang
SHELL_STARTS = 5        # GNOME Shell starts tried before its desktop row fails
LOCKER_STARTS = 3       # xscreensaver starts tried before its row fails
# How long the lock watches each way: a whole desktop on a loaded machine can
# take several seconds to raise its shield, where the program's 3 s suit an
# idle one.
VERIFY_SECONDS = 12.0
POLL = 0.05

SESSION_ID = 'c1'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{type}</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def log(text):
    print(text, flush=True)



def wait_for(what, check, ceiling):
    deadline = time.monotonic() + ceiling
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError('no %s within %.0f s' % (what, ceiling))
        time.sleep(POLL)


def run(command, env, timeout=30):
    """Runs a short command; (exit code, output). A command that hangs counts as failed."""
    try:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=timeout, start_new_session=True)
        return done.returncode, '; '.join(done.stdout.decode('utf-8', 'replace').strip().splitlines())
    except subprocess.TimeoutExpired:
        return None, 'timed out'
    except FileNotFoundError as error:
        return None, str(error)


class Desktop:
    """One X display, two private buses, logind, and the processes started on them."""

    def __init__(self, name, current_desktop, services=()):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix='korvane-locker-')
        self.processes = []
        self.logs = []
        self.connections = {}
        home = os.path.join(self.dir, 'home')
        runtime = os.path.join(self.dir, 'runtime')
        for path in (home, runtime):
            os.makedirs(path, mode=0o700)
        self.env = {
            'PATH': '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
            'HOME': home,
            'USER': pwd.getpwuid(os.getuid()).pw_name,
            'LOGNAME': pwd.getpwuid(os.getuid()).pw_name,
            'XDG_RUNTIME_DIR': runtime,
            'XDG_SESSION_ID': SESSION_ID,
            'XDG_SESSION_TYPE': 'x11',
            'LANG': 'C.UTF-8',
            'NO_AT_BRIDGE': '1',
        }
        if current_desktop:
            self.env['XDG_CURRENT_DESKTOP'] = current_desktop
        self.start_x()
        self.system_bus = self.start_bus('system', ())
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = self.system_bus
        self.session_bus = self.start_bus('session', services)
        self.env['DBUS_SESSION_BUS_ADDRESS'] = self.session_bus

    def spawn(self, label, command, env=None, **kwargs):
        out = open(os.path.join(self.dir, label + '.log'), 'wb')
        self.logs.append(out.name)
        process = subprocess.Popen(command, env=env or self.env, stdout=kwargs.pop('stdout', out),
                                   stderr=subprocess.STDOUT, stdin=kwargs.pop('stdin', subprocess.DEVNULL),
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def start_x(self):
        process = subprocess.Popen(['Xvfb', '-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(process)
        number = process.stdout.readline().decode().strip()
        if not number:
            raise RuntimeError('Xvfb did not start')
        self.env['DISPLAY'] = ':' + number

    def start_bus(self, kind, services):
        """A bus that starts on demand only the given services of the
        system's own (/usr/share/dbus-1/services), as the desktop's bus would."""
        bus_dir = os.path.join(self.dir, kind + '-bus')
        service_dir = os.path.join(bus_dir, 'services')
        os.makedirs(service_dir)
        for name in services:
            shutil.copy(os.path.join('/usr/share/dbus-1/services', name + '.service'), service_dir)
        config = os.path.join(bus_dir, 'bus.conf')
        with open(config, 'w') as file:
            file.write(BUS_CONFIG.format(type=kind, dir=bus_dir, services=service_dir))
        # What it starts inherits its environment: the desktop's.
        process = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--print-address=1'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                                   env=self.env)
        self.processes.append(process)
        address = process.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError('dbus-daemon (%s) did not start' % kind)
        return address

    def bus(self, kind):
        """This script's own connection to one of the buses, made once:
        each reading of a locker's state is then one call, not a connection."""
        import dbus
        if kind not in self.connections:
            self.connections[kind] = dbus.bus.BusConnection(self.system_bus if kind == 'system' else self.session_bus)
        return self.connections[kind]

    def has_owner(self, kind, name):
        connection = self.bus(kind)
        return bool(connection.name_has_owner(name))

    def wait_for_name(self, kind, name, process=None):
        connection = self.bus(kind)

        def owned():
            if process is not None and process.poll() is not None:
                raise RuntimeError('%s ended before it owned %s' % (process.args[0], name))
            return bool(connection.name_has_owner(name))
        wait_for('owner of %s' % name, owned, START_CEILING)

    def start_mock(self, kind, label, arguments):
        flag = ['--system'] if kind == 'system' else []
        return self.spawn(label, ['/usr/bin/python3', '-m', 'dbusmock'] + flag + arguments)

    def start_logind(self):
        mock = self.start_mock('system', 'logind', ['--template', 'logind'])
        self.wait_for_name('system', 'org.freedesktop.login1', mock)
        import dbus
        manager = self.bus('system').get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        manager.AddSession(SESSION_ID, 'seat0', dbus.UInt32(os.getuid()), self.env['USER'], True,
                           dbus_interface='org.freedesktop.DBus.Mock')

    def start_display_manager(self):
        """GDM's manager object: GNOME Shell offers its lock screen only when it answers Version."""
        mock = self.start_mock('system', 'gdm', ['org.gnome.DisplayManager', '/org/gnome/DisplayManager/Manager',
                                                 'org.gnome.DisplayManager.Manager'])
        self.wait_for_name('system', 'org.gnome.DisplayManager', mock)
        manager = self.bus('system').get_object('org.gnome.DisplayManager', '/org/gnome/DisplayManager/Manager')
        manager.AddProperty('org.gnome.DisplayManager.Manager', 'Version', '43.0',
                            dbus_interface='org.freedesktop.DBus.Mock')

    def start_notifications(self):
        mock = self.start_mock('session', 'notifications', ['--template', 'notification_daemon'])
        self.wait_for_name('session', 'org.freedesktop.Notifications', mock)

    def notifications(self):
        import dbus
        connection = self.bus('session')
        try:
            daemon = connection.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
            calls = daemon.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')
            return sum(1 for call in calls if call[1] == 'Notify')
        except dbus.DBusException:
            return None

    def logind_locked_hint(self):
        import dbus
        connection = self.bus('system')
        try:
            session = connection.get_object('org.freedesktop.login1', '/org/freedesktop/login1/session/' + SESSION_ID)
            return bool(session.Get('org.freedesktop.login1.Session', 'LockedHint',
                                    dbus_interface='org.freedesktop.DBus.Properties'))
        except dbus.DBusException:
            return None

    def close(self):
        for connection in self.connections.values():
            connection.close()
        end_process_groups(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)

    def tail_logs(self, lines=15):
        text = []
        for path in self.logs:
            try:
                with open(path, 'rb') as file:
                    content = file.read().decode('utf-8', 'replace').splitlines()[-lines:]
            except OSError:
                continue
            text.append('--- %s' % os.path.basename(path))
            text.extend(content)
        return '\n'.join(text)


# Each locker: how its desktop starts, and what the locker itself says.
# truth() returns (True/False, the locker's own words).

class Locker:
    current_desktop = ''
    services = ()
    # Whether this desktop can lock at all. Where it can, a row that ends
    # unlocked says nothing about the program (a locker that could not start
    # or refused, as xscreensaver does for root) and fails as such.
    can_lock = False

    def start(self, desktop):
        pass

    def truth(self, desktop):
        return False, 'nothing runs that could lock the screen'


class XScreenSaver(Locker):
    can_lock = True
    def start(self, desktop):
        # A blank screen rather than a display hack: the lock is the same,
        # the machine is spared the drawing.
        with open(os.path.join(desktop.env['HOME'], '.xscreensaver'), 'w') as file:
            file.write('mode: blank\nlock: True\nsplash: False\n')
        # Once, in a CI run on a busy machine, xscreensaver 6.06 ended with
        # status 1 while starting, having printed nothing. It is started
        # again; each early end is logged with what it printed, and a locker
        # that keeps ending fails the row.
        for start in range(1, LOCKER_STARTS + 1):
            label = 'xscreensaver' if start == 1 else 'xscreensaver-%d' % start
            process = desktop.spawn(label, ['xscreensaver', '-no-splash'])
            try:
                wait_for('xscreensaver answering', lambda: process.poll() is None and run(
                    ['xscreensaver-command', '-version'], desktop.env)[0] == 0 or self._ended(process),
                    START_CEILING)
                return
            except RuntimeError as error:
                if start == LOCKER_STARTS:
                    raise
                with open(os.path.join(desktop.dir, label + '.log'), 'rb') as file:
                    printed = file.read().decode('utf-8', 'replace').strip()[-2000:]
                log('%s (start %d of %d), having printed: %s; starting it again' % (
                    error, start, LOCKER_STARTS, printed or '(nothing)'))

    @staticmethod
    def _ended(process):
        if process.poll() is not None:
            raise RuntimeError('xscreensaver ended with %s' % process.returncode)
        return False

    def truth(self, desktop):
        code, text = run(['xscreensaver-command', '-time'], desktop.env)
        return code == 0 and 'screen locked since' in text, text


class MateScreenSaver(Locker):
    current_desktop = 'MATE'
    can_lock = True

    def start(self, desktop):
        process = desktop.spawn('mate-screensaver', ['mate-screensaver', '--no-daemon'])
        desktop.wait_for_name('session', 'org.mate.ScreenSaver', process)

    def truth(self, desktop):
        code, text = run(['mate-screensaver-command', '-q'], desktop.env)
        return code == 0 and 'is active' in text, text


class CinnamonScreenSaver(Locker):
    current_desktop = 'X-Cinnamon'

    def __init__(self, running=True):
        self.running = running
        self.can_lock = running

    def start(self, desktop):
        if self.running:
            process = desktop.spawn('cinnamon-screensaver', ['cinnamon-screensaver'])
            desktop.wait_for_name('session', 'org.cinnamon.ScreenSaver', process)

    def truth(self, desktop):
        # Without its service the command waits for it to appear.
        if not desktop.has_owner('session', 'org.cinnamon.ScreenSaver'):
            return False, 'nobody owns org.cinnamon.ScreenSaver'
        code, text = run(['cinnamon-screensaver-command', '-q'], desktop.env)
        return code == 0 and 'is active' in text, text


class GnomeShell(Locker):
    current_desktop = 'GNOME'
    # GNOME's org.gnome.ScreenSaver is a proxy, started on demand, in front
    # of the shell's own org.gnome.Shell.ScreenShield.
    services = ('org.gnome.ScreenSaver',)

    def __init__(self, display_manager=True):
        self.display_manager = display_manager
        self.can_lock = display_manager

    def start(self, desktop):
        if self.display_manager:
            desktop.start_display_manager()
        env = dict(desktop.env, GSETTINGS_BACKEND='memory', XDG_SESSION_DESKTOP='gnome',
                   DESKTOP_SESSION='gnome', GNOME_SHELL_SESSION_MODE='user')
        # GNOME Shell 43 forks ibus-daemon while it starts and runs JavaScript
        # in the child before exec. Now and then the child deadlocks on a lock
        # that another thread of the shell held at the fork, and the shell's
        # main loop waits for that child for good (about one start in four
        # here, busy or not): such a shell answers nothing and locks nothing,
        # whatever asks it. That is the shell's own fault, seen before any lock
        # is asked, so a hung start is replaced rather than judged.
        for start in range(1, SHELL_STARTS + 1):
            label = 'gnome-shell' if start == 1 else 'gnome-shell-%d' % start
            process = desktop.spawn(label, ['gnome-shell', '--x11', '--replace'], env=env)
            if self._started(desktop, process, os.path.join(desktop.dir, label + '.log')):
                break
            log('GNOME Shell hung while starting (start %d of %d); starting it again' % (start, SHELL_STARTS))
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        else:
            raise RuntimeError('GNOME Shell hung at each of its %d starts' % SHELL_STARTS)
        if self.display_manager:
            desktop.wait_for_name('session', 'org.gnome.Shell.ScreenShield', process)

    @staticmethod
    def _started(desktop, process, log_path):
        """Whether the shell finished starting (it logs so) while its main
        loop kept answering; False when the main loop stopped answering."""
        import dbus
        desktop.wait_for_name('session', 'org.gnome.Shell', process)
        shell = desktop.bus('session').get_object('org.gnome.Shell', '/org/gnome/Shell')
        deadline = time.monotonic() + START_CEILING
        while True:
            with open(log_path, 'rb') as file:
                if b'GNOME Shell started at' in file.read():
                    return True
            if process.poll() is not None:
                raise RuntimeError('gnome-shell ended with %s while starting' % process.returncode)
            try:
                shell.Get('org.gnome.Shell', 'ShellVersion', dbus_interface='org.freedesktop.DBus.Properties',
                          timeout=ANSWER_CEILING)
            except dbus.DBusException as error:
                # Any other answer (the object not there yet) is an answer.
                if error.get_dbus_name() == 'org.freedesktop.DBus.Error.NoReply':
                    return False
            if time.monotonic() > deadline:
                raise TimeoutError('GNOME Shell did not finish starting within %.0f s' % START_CEILING)
            time.sleep(POLL)

    def truth(self, desktop):
        # The shell itself, not the proxy: asking the proxy would start it,
        # and a started proxy changes what xdg-screensaver does.
        import dbus
        if not desktop.has_owner('session', 'org.gnome.Shell.ScreenShield'):
            return False, 'no org.gnome.Shell.ScreenShield (the shell has no lock screen)'
        connection = desktop.bus('session')
        try:
            shield = connection.get_object('org.gnome.Shell.ScreenShield', '/org/gnome/ScreenSaver')
            active = bool(shield.GetActive(dbus_interface='org.gnome.ScreenSaver', timeout=ANSWER_CEILING))
        except dbus.DBusException as error:
            return False, 'GetActive: %s' % error.get_dbus_name()
        hint = desktop.logind_locked_hint()
        return active, 'GetActive=%s, LockedHint=%s' % (active, hint)


DESKTOPS = [
    ('xscreensaver', XScreenSaver),
    ('MATE', MateScreenSaver),
    ('Cinnamon', CinnamonScreenSaver),
    ('Cinnamon without its screensaver', lambda: CinnamonScreenSaver(running=False)),
    ('GNOME Shell with GDM', GnomeShell),
    ('GNOME Shell without GDM', lambda: GnomeShell(display_manager=False)),
    ('no locker', Locker),
]


class Driver:
    """The program's lock, run by lock_driver on the desktop's private buses."""

    def __init__(self, desktop, path):
        self.lines = queue.Queue()
        self.process = desktop.spawn('lock_driver', [path, desktop.system_bus, desktop.session_bus,
                                                     str(VERIFY_SECONDS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode('utf-8', 'replace').rstrip('\n'))
        self.lines.put(None)

    def lock(self):
        self.process.stdin.write(b'lock\n')
        self.process.stdin.flush()

    def take_lines(self, ceiling):
        """Every line printed so far, waiting up to the ceiling for a first
        one; None once the output has ended and every line was taken."""
        taken = []
        try:
            taken.append(self.lines.get(timeout=ceiling))
            while taken[-1] is not None:
                taken.append(self.lines.get_nowait())
        except queue.Empty:
            pass
        if taken and taken[-1] is None:
            self.lines.put(None)
            return taken[:-1] or None
        return taken

    def finish(self):
        self.process.stdin.close()
        try:
            self.process.wait(OUTCOME_CEILING)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def attempt(desktop, locker, driver):
    """One lock attempt: the outcome, the lock's log lines, the locker's own
    answers before and after, and when the locker first said locked."""
    before, before_text = locker.truth(desktop)
    driver.lock()
    requested = None
    outcome = None
    lines = []
    locked_at = None
    deadline = time.monotonic() + OUTCOME_CEILING
    while outcome is None:
        if time.monotonic() > deadline:
            raise TimeoutError('the lock reported no outcome within %.0f s; it said:\n    %s' % (
                OUTCOME_CEILING, '\n    '.join(lines) or '(nothing)'))
        taken = driver.take_lines(POLL)
        if taken is None:
            raise RuntimeError('lock_driver ended with %s; it said:\n    %s' % (
                driver.process.wait(START_CEILING), '\n    '.join(lines) or '(nothing)'))
        for line in taken:
            if line.startswith('@driver request '):
                requested = float(line.split()[2])
            elif line.startswith('@driver outcome '):
                _, _, outcome, at = line.split()
            else:
                lines.append(line)
        if locked_at is None and requested is not None:
            if locker.truth(desktop)[0]:
                locked_at = time.monotonic()
    # What the locker says once the attempt is over; a lock asked for just
    # before the end may still be fading in.
    settle = time.monotonic() + SETTLE_CEILING
    locked, text = locker.truth(desktop)
    while not locked and locked_at is not None and time.monotonic() < settle:
        time.sleep(POLL)
        locked, text = locker.truth(desktop)
    if locked and locked_at is None:
        locked_at = time.monotonic()
    return {
        'outcome': outcome,
        'elapsed': float(at) - requested,
        'locked': locked,
        'locker_says': text,
        'before': before_text if before else None,
        'locked_after': None if locked_at is None or before else locked_at - requested,
        'lines': lines,
        # Not part of the verdict: what logind heard of the lock, and how
        # many desktop notifications the lock has sent so far.
        'locked_hint': desktop.logind_locked_hint(),
        'notifications': desktop.notifications(),
    }


def run_desktop(name, make_locker, driver_path):
    locker = make_locker()
    desktop = Desktop(name, locker.current_desktop, locker.services)
    results = []
    try:
        desktop.start_logind()
        desktop.start_notifications()
        locker.start(desktop)
        driver = Driver(desktop, driver_path)
        for label in ('first attempt', 'repeat'):
            result = attempt(desktop, locker, driver)
            if locker.can_lock and not result['locked']:
                raise RuntimeError('the locker never locked (%s): this desktop cannot tell the verdict; '
                                   'the lock said:\n    %s' % (result['locker_says'], '\n    '.join(result['lines'])))
            results.append((label, result))
        driver.finish()
    except Exception as error:  # the row fails, with what the desktop printed
        results.append(('setup', {'error': '%s: %s' % (type(error).__name__, error),
                                  'logs': desktop.tail_logs()}))
    finally:
        desktop.close()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--only', nargs='*', default=None)
    options = parser.parse_args()
    drop_privileges()
    if not os.access(options.driver, os.X_OK):
        log('lock_driver is not executable for this user: %s' % options.driver)
        return 1

    failures = []
    table = []
    for name, make_locker in DESKTOPS:
        if options.only and name not in options.only:
            continue
        log('=== %s' % name)
        for label, result in run_desktop(name, make_locker, options.driver):
            if 'error' in result:
                log('%s: %s\n%s' % (label, result['error'], result['logs']))
                failures.append('%s: %s' % (name, result['error']))
                table.append((name, label, 'error', '-', '-', '-', result['error'], '-', '-'))
                continue
            expected = 'verified' if result['locked'] else 'failed'
            ok = result['outcome'] == expected
            for line in result['lines']:
                log('    ' + line)
            timing = '-' if result['locked_after'] is None else '%.2f s' % result['locked_after']
            log('%s: outcome %s after %.2f s, locker says %r (locked after %s)%s -> %s' % (
                label, result['outcome'], result['elapsed'], result['locker_says'], timing,
                '' if result['before'] is None else ', already locked before: %r' % result['before'],
                'OK' if ok else 'WRONG, the truth is %s' % expected))
            table.append((name, label, result['outcome'], expected, timing, '%.2f s' % result['elapsed'],
                          result['locker_says'], str(result['locked_hint']), str(result['notifications'])))
            if not ok:
                failures.append('%s, %s: %s, the truth is %s' % (name, label, result['outcome'], expected))

    log('\n| desktop | attempt | Korvane | truth | locker locked after | outcome after | locker says '
        '| LockedHint | notifications so far |')
    log('|---|---|---|---|---|---|---|---|---|')
    for row in table:
        log('| %s |' % ' | '.join(row))
    if failures:
        log('\nWrong verdicts:\n  ' + '\n  '.join(failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
