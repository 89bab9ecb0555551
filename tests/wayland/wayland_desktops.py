#!/usr/bin/python3
"""The real program natively on Wayland in Debian's own compositors.

GNOME Shell (headless, one virtual monitor) and KWin (its virtual backend)
each run in a private runtime directory on private session and system buses
(python3-dbusmock's logind on the latter), as an unprivileged user: run as
root, the script drops to KORVANE_TEST_USER (by default "nobody") before it
starts anything. Korvane runs there with QT_QPA_PLATFORM=wayland, and every
row is judged by the compositor's own window list (GNOME: Eval, which a
test-only extension allows; KWin: a script that prints its windows) and by
what Korvane prints.

Per desktop, first without a tray host:
  the window maps with the program's app id and is focused;
  closing it through the compositor minimises it;
  a second start brings it back focused, from minimised and from under
  another focused window, without and with an activation token;
then with a tray host (GNOME: the AppIndicator extension; KWin: a
python3-dbusmock StatusNotifierWatcher, as the X11 tests use), one that
comes while the program runs and one there from its start:
  closing hides the window (unmapped);
  the tray item (Activate with and without a token; on GNOME a double
  click on the icon and its menu's first item) and a second start bring it
  back focused;
  when the host goes, a window hidden in it comes back minimised.
On KWin the compositor is also killed under the program: Korvane waits and
comes back in the same state once KWin listens on the same socket again,
and a SIGTERM while the compositor is gone ends it without a restart or a
crash.

Last, the program's workstation lock (lock_driver) in the desktop's
environment: its verdict must match what the locker itself says
(GetActive). GNOME Shell offers its lock screen (a pretend GDM answers on
the system bus) and the verdict must be "verified"; KWin is started again
first without its locker ("failed", nothing locked), then with it and
kscreenlocker's greeter ("verified").

Usage: wayland_desktops.py --korvane PATH --window PATH [--driver PATH] [--only gnome|kwin]
"""

import argparse
import json
import os
import pwd
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from desktop_lab import drop_privileges, end_process_groups  # noqa: E402  (found through the path above)

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = 'io.github.korvane.Korvane'
TITLE = 'Korvane'
COVER_TITLE = 'Cover window'
COVER_APP_ID = 'org.example.Cover'
APPINDICATOR = 'ubuntu-appindicators@ubuntu.com'
TEST_EXTENSION = 'korvane-test@korvane.test'

# Ceilings, never waits of their own: each wait ends as soon as what it
# waits for has happened.
START_CEILING = 90.0    # a bus, a compositor or the program coming up, on a loaded machine
WINDOW_CEILING = 30.0   # the compositor to show what the program or the test asked for
MENU_CLOSE_CEILING = 10.0  # an open panel menu to close after a click on one of its items
MENU_CLICKS = 3
ANSWER_CEILING = 20.0   # one D-Bus call; silence this long is a hang
END_CEILING = 30.0      # a process to end once asked to
# Korvane's own bound on the display's return is 20 s; its restart follows.
RETURN_CEILING = 60.0
SHELL_STARTS = 3        # GNOME Shell starts tried before its rows fail
OUTCOME_CEILING = 120.0  # one lock attempt to report its outcome
SETTLE_CEILING = 15.0   # the locker to show a lock it had begun to raise
# How long the lock watches the locker: a whole desktop on a loaded machine
# can take several seconds to raise its lock screen.
VERIFY_SECONDS = 12.0
POLL = 0.1

UP_LINE = '-> System włączony.'
WAIT_LINE = '[Core] Czekam do'
RESTART_LINE = '[Core] Ekran odpowiada; uruchamiam Korvane ponownie'
RESUME_LINE = '[Core] Wznawiam po utracie ekranu'
NO_TRAY_LINE = 'Tray creation failed'
TRAY_LATER_LINE = '[Core] Zasobnik systemowy jest dostępny'
TRAY_GONE_LINE = '[Core] Zasobnik systemowy zniknął'

CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGTRAP,
                 signal.SIGSYS)

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{type}</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''

# The launcher the program installs, so that GNOME ties the window to it and
# its launch context can make a token for it.
DESKTOP_FILE = '''[Desktop Entry]
Type=Application
Name=Korvane
Exec={korvane}
StartupNotify=true
'''


def log(text):
    print(text, flush=True)


class Failed(Exception):
    """A row's check that did not hold, with what was seen."""



def wait_for(what, check, ceiling):
    """Polls check() until it returns something true; a check that raises
    counts as not yet, and the last such error is named at the ceiling."""
    deadline = time.monotonic() + ceiling
    last_error = None
    while True:
        try:
            result = check()
            if result:
                return result
        except Failed as error:
            last_error = error
        if time.monotonic() > deadline:
            raise Failed('no %s within %.0f s%s' % (what, ceiling, '' if last_error is None else
                                                     ' (last: %s)' % last_error))
        time.sleep(POLL)


def crashed(status):
    """An exit status (negative: the signal) that a crash gives, directly or mirrored by the parent."""
    return (status < 0 and -status in CRASH_SIGNALS) or (status > 128 and status - 128 in CRASH_SIGNALS)


def socket_answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


class Session:
    """One private runtime directory, home and pair of buses, and everything started in it."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix='korvane-wayland-%s-' % name)
        self.runtime = os.path.join(self.dir, 'runtime')
        self.home = os.path.join(self.dir, 'home')
        self.work = os.path.join(self.dir, 'work')
        for path in (self.runtime, self.home, self.work):
            os.makedirs(path, mode=0o700)
        self.user = pwd.getpwuid(os.getuid()).pw_name
        user = self.user
        self.env = {
            'PATH': '/usr/local/bin:/usr/bin:/bin',
            'HOME': self.home, 'USER': user, 'LOGNAME': user,
            'XDG_RUNTIME_DIR': self.runtime,
            'XDG_CONFIG_HOME': os.path.join(self.home, '.config'),
            'XDG_DATA_HOME': os.path.join(self.home, '.local', 'share'),
            'XDG_SESSION_TYPE': 'wayland', 'XDG_SESSION_ID': 'c1',
            'LANG': 'C.UTF-8', 'NO_AT_BRIDGE': '1',
        }
        self.processes = []
        self.logs = []
        self.connections = []

    def start(self):
        """The buses and logind; close() ends whatever of it was started."""
        import dbus
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = self.start_bus('system')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = self.start_bus('session')
        self.system_bus = dbus.bus.BusConnection(self.env['DBUS_SYSTEM_BUS_ADDRESS'])
        self.bus = dbus.bus.BusConnection(self.env['DBUS_SESSION_BUS_ADDRESS'])
        self.connections = [self.bus, self.system_bus]
        # GNOME Shell finds its session through logind, and fails without.
        mock = self.spawn('logind', ['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'])
        self.wait_for_name(self.system_bus, 'org.freedesktop.login1', mock)
        manager = self.system_bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        manager.AddSession('c1', 'seat0', dbus.UInt32(os.getuid()), self.user, True,
                           dbus_interface='org.freedesktop.DBus.Mock')
        # logind answers "auto" and "self" with the caller's own session, where the
        # template makes a path no session has: KWin's screen locker asks "auto",
        # and would neither hear the session's Lock nor set its LockedHint.
        manager.AddMethod('org.freedesktop.login1.Manager', 'GetSession', 's', 'o',
                          'ret = "/org/freedesktop/login1/session/" + ("c1" if args[0] in ("auto", "self") '
                          'else args[0])', dbus_interface='org.freedesktop.DBus.Mock')

    def start_display_manager(self):
        """GDM's manager object: GNOME Shell offers its lock screen only when it answers Version."""
        mock = self.spawn('gdm', ['/usr/bin/python3', '-m', 'dbusmock', '--system', 'org.gnome.DisplayManager',
                                  '/org/gnome/DisplayManager/Manager', 'org.gnome.DisplayManager.Manager'])
        self.wait_for_name(self.system_bus, 'org.gnome.DisplayManager', mock)
        manager = self.system_bus.get_object('org.gnome.DisplayManager', '/org/gnome/DisplayManager/Manager')
        manager.AddProperty('org.gnome.DisplayManager.Manager', 'Version', '43.0',
                            dbus_interface='org.freedesktop.DBus.Mock')

    def start_bus(self, kind):
        bus_dir = os.path.join(self.dir, kind + '-bus')
        os.makedirs(bus_dir)
        config = os.path.join(bus_dir, 'bus.conf')
        with open(config, 'w') as file:
            file.write(BUS_CONFIG.format(type=kind, dir=bus_dir))
        process = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork', '--print-address=1'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                                   start_new_session=True)
        self.processes.append(process)
        address = process.stdout.readline().decode().strip()
        if not address:
            raise Failed('dbus-daemon (%s) did not start' % kind)
        return address

    def spawn(self, label, command, env=None, **kwargs):
        path = os.path.join(self.dir, label + '.log')
        out = open(path, 'ab')
        self.logs.append(path)
        process = subprocess.Popen(command, env=env or self.env, stdout=kwargs.pop('stdout', out),
                                   stderr=subprocess.STDOUT, stdin=kwargs.pop('stdin', subprocess.DEVNULL),
                                   start_new_session=True, **kwargs)
        out.close()
        self.processes.append(process)
        return process

    @staticmethod
    def wait_for_name(bus, name, process):
        def owned():
            if process.poll() is not None:
                raise RuntimeError('%s ended (%s) before it owned %s' % (process.args[0], process.returncode, name))
            return bool(bus.name_has_owner(name))
        wait_for('owner of ' + name, owned, START_CEILING)

    def log_text(self, label):
        try:
            with open(os.path.join(self.dir, label + '.log'), 'rb') as file:
                return file.read().decode('utf-8', 'replace')
        except OSError:
            return ''

    def tail_logs(self, lines=12):
        text = []
        for path in dict.fromkeys(self.logs):
            with open(path, 'rb') as file:
                content = file.read().decode('utf-8', 'replace').splitlines()[-lines:]
            text.append('--- %s' % os.path.basename(path))
            text.extend(content)
        return '\n'.join(text)

    def close(self):
        for connection in self.connections:
            connection.close()
        end_process_groups(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)


class Reader:
    """A process's output, one line at a time, kept whole and queued as it comes."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            self.lines.append(line)
            self.queue.put(line)
        self.queue.put(None)


class Korvane:
    """One run of the program (its supervising parent and the copy it starts)."""

    def __init__(self, desktop, path):
        self.path = path
        self.desktop = desktop
        self.process = desktop.session.spawn('korvane', [path], env=desktop.client_env(), stdout=subprocess.PIPE,
                                             cwd=desktop.session.work)
        self.output = Reader(self.process)
        self.copies = set()

    def lines(self):
        return list(self.output.lines)

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def wait_line(self, text, ceiling, count=1):
        """Waits until the program has printed a line with text `count` times."""
        def printed():
            if self.count(text) >= count:
                return True
            if self.process.poll() is not None:
                raise RuntimeError('Korvane ended with %s before printing %r' % (self.process.returncode, text))
            return False
        try:
            wait_for('line %r from Korvane' % text, printed, ceiling)
        except RuntimeError as error:
            raise Failed(str(error))

    def tail(self, lines=25):
        return '\n'.join('    | ' + line for line in self.lines()[-lines:]) or '    | (nothing)'

    def note_copies(self):
        """The working copies the parent has started, kept to check they end with it."""
        try:
            with open('/proc/%d/task/%d/children' % (self.process.pid, self.process.pid)) as file:
                self.copies.update(int(pid) for pid in file.read().split())
        except OSError:
            pass

    def running_copies(self):
        running = []
        for pid in self.copies:
            try:
                with open('/proc/%d/stat' % pid) as file:
                    state = file.read().rsplit(')', 1)[1].split()[0]
                if state != 'Z' and os.readlink('/proc/%d/exe' % pid).startswith(os.path.realpath(self.path)):
                    running.append(pid)
            except OSError:
                pass
        return running

    def stop(self):
        """SIGTERM, as at a logout; its exit status (negative: the signal that ended it)."""
        self.note_copies()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(END_CEILING)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            for pid in self.running_copies():
                os.kill(pid, signal.SIGKILL)
            self.process.wait()
            raise Failed('Korvane did not end within %.0f s of SIGTERM' % END_CEILING)


class Cover:
    """Another application's window (wayland_window): it covers Korvane, and asks for tokens."""

    def __init__(self, desktop, path):
        if not path or not os.access(path, os.X_OK):
            raise Failed('the other window (wayland_window) was not built: the build lacked libwayland-dev, '
                         'wayland-protocols or wayland-scanner (%r)' % path)
        self.process = desktop.session.spawn('cover', [path, '--title', COVER_TITLE, '--app-id', COVER_APP_ID],
                                             env=desktop.client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.output = Reader(self.process)

    def alive(self):
        return self.process.poll() is None

    def token(self, app_id):
        """A token asked with its surface and its last focus serial, as a launcher asks one."""
        self.process.stdin.write(('token %s\n' % app_id).encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + ANSWER_CEILING
        while time.monotonic() < deadline:
            try:
                line = self.output.queue.get(timeout=POLL)
            except queue.Empty:
                continue
            if line is None:
                break
            if line.startswith('TOKEN '):
                return line.split(' ', 1)[1]
            if line.startswith('ERROR'):
                raise Failed('the other window: %s' % line)
        raise Failed('the other window got no token; it said: %s' % ' | '.join(self.output.lines))

    def close(self):
        if self.alive():
            self.process.stdin.close()
            try:
                self.process.wait(END_CEILING)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Driver:
    """The program's workstation lock (lock_driver) in the desktop's environment."""

    def __init__(self, desktop, path):
        if not path or not os.access(path, os.X_OK):
            raise Failed('the program\'s lock (lock_driver) was not given or is not executable for this user: '
                         '%r; pass --driver' % path)
        session = desktop.session
        self.process = session.spawn('lock_driver', [path, session.env['DBUS_SYSTEM_BUS_ADDRESS'],
                                                     session.env['DBUS_SESSION_BUS_ADDRESS'], str(VERIFY_SECONDS)],
                                     env=desktop.client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.output = Reader(self.process)

    def lock(self):
        """One attempt: (outcome, every line the lock printed)."""
        self.process.stdin.write(b'lock\n')
        self.process.stdin.flush()
        deadline = time.monotonic() + OUTCOME_CEILING
        while time.monotonic() < deadline:
            try:
                line = self.output.queue.get(timeout=POLL)
            except queue.Empty:
                continue
            if line is None:
                raise Failed('lock_driver ended with %s before an outcome; it said: %s' % (
                    self.process.wait(END_CEILING), ' | '.join(self.output.lines) or '(nothing)'))
            if line.startswith('@driver outcome '):
                return line.split()[2], list(self.output.lines)
        raise Failed('the lock reported no outcome within %.0f s; it said: %s' % (
            OUTCOME_CEILING, ' | '.join(self.output.lines) or '(nothing)'))

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(END_CEILING)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class Desktop:
    """A compositor in its session; subclasses know how to ask it."""
    name = ''
    current_desktop = ''
    can_lose_display = False

    def __init__(self, session, window_path):
        self.session = session
        self.socket = 'wayland-korvane'
        self.window_path = window_path
        self.cover = None

    def client_env(self, **extra):
        env = dict(self.session.env, QT_QPA_PLATFORM='wayland', WAYLAND_DISPLAY=self.socket,
                   XDG_CURRENT_DESKTOP=self.current_desktop)
        env.update(extra)
        return env

    def socket_path(self):
        return os.path.join(self.session.runtime, self.socket)

    def ensure_cover(self):
        if self.cover is None or not self.cover.alive():
            self.cover = Cover(self, self.window_path)
            wait_for('mapped other window', lambda: self.window(COVER_TITLE), WINDOW_CEILING)
        return self.cover

    # What each compositor answers.
    def windows(self):
        raise NotImplementedError

    def window(self, title, app_id=None, windows=None):
        found = [w for w in (self.windows() if windows is None else windows)
                 if w['title'] == title and (app_id is None or w['app_id'] == app_id)]
        return found[0] if found else None

    def korvane_window(self, windows=None):
        return self.window(TITLE, APP_ID, windows)

    def describe_windows(self):
        try:
            return json.dumps(self.windows())
        except Exception as error:  # what the compositor said instead
            return 'no window list: %s' % error

    # The locker's own service: (bus name, object path, interface).
    locker = None

    def locked(self):
        """What the locker itself says: (locked, its words). No locker on the bus is not locked."""
        import dbus
        name, path, interface = self.locker
        if not self.session.bus.name_has_owner(name):
            return False, 'nobody owns %s' % name
        try:
            active = bool(self.session.bus.get_object(name, path).GetActive(dbus_interface=interface,
                                                                            timeout=ANSWER_CEILING))
        except dbus.DBusException as error:
            return False, 'GetActive: %s' % error.get_dbus_name()
        return active, '%s GetActive=%s' % (name, active)


class KWin(Desktop):
    name = 'kwin'
    current_desktop = 'KDE'
    can_lose_display = True
    locker = ('org.freedesktop.ScreenSaver', '/ScreenSaver', 'org.freedesktop.ScreenSaver')

    def __init__(self, session, window_path):
        super().__init__(session, window_path)
        # /usr/bin/kwin_wayland carries a file capability (cap_sys_resource);
        # where the bounding set lacks it, exec fails with EPERM. A copy
        # carries none.
        self.binary = os.path.join(self.session.dir, 'kwin_wayland')
        shutil.copy('/usr/bin/kwin_wayland', self.binary)
        help_text = subprocess.run([self.binary, '--help'], env=self.session.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=ANSWER_CEILING).stdout.decode('utf-8', 'replace')
        self.options = ['--virtual', '--socket', self.socket, '--width', '1024', '--height', '768',
                        '--no-global-shortcuts']
        # KWin 5 would start the activities service; KWin 6 has none.
        if '--no-kactivities' in help_text:
            self.options.append('--no-kactivities')
        self.starts = 0
        self.compositor = None
        self.watcher = None
        self.start()

    def start(self, lock_screen=False):
        """KWin; its screen locker only when asked, since a lock left up would cover every later row."""
        self.starts += 1
        self.label = 'kwin' if self.starts == 1 else 'kwin-%d' % self.starts
        # Its scripts print through this category (KWin 6 logs it as debug).
        env = dict(self.session.env, QT_LOGGING_RULES='kwin_scripting.debug=true', XDG_CURRENT_DESKTOP='KDE')
        options = self.options + ([] if lock_screen else ['--no-lockscreen'])
        inhibitors = self.locker_inhibitors()
        self.compositor = self.session.spawn(self.label, [self.binary] + options, env=env)

        def listening():
            if self.compositor.poll() is not None:
                raise RuntimeError('KWin ended with %s while starting' % self.compositor.returncode)
            return socket_answers(self.socket_path())
        wait_for('KWin listening on ' + self.socket, listening, START_CEILING)
        self.session.wait_for_name(self.session.bus, 'org.kde.KWin', self.compositor)
        if lock_screen:
            self.session.wait_for_name(self.session.bus, self.locker[0], self.compositor)
            # The locker takes its sleep inhibitor once it has found its logind
            # session and listens to it; a lock asked through logind before
            # that would go unheard, as it would at no user's real login.
            wait_for("KWin's screen locker listening to logind", lambda: self.locker_inhibitors() > inhibitors,
                     START_CEILING)

    def locker_inhibitors(self):
        """How many times a screen locker has taken logind's sleep inhibitor so far."""
        calls = self.session.system_bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1').GetCalls(
            dbus_interface='org.freedesktop.DBus.Mock', timeout=ANSWER_CEILING)
        return sum(1 for call in calls if call[1] == 'Inhibit' and len(call[2]) > 1 and call[2][1] == 'Screen Locker')

    def kill(self):
        """The compositor's crash: the program's display connection breaks."""
        os.killpg(self.compositor.pid, signal.SIGKILL)
        self.compositor.wait()
        wait_for('org.kde.KWin to go', lambda: not self.session.bus.name_has_owner('org.kde.KWin'), END_CEILING)

    def script(self, body):
        """Runs a KWin script; what it printed with out(), once it ran."""
        import dbus
        tag = 'KORVANE-' + uuid.uuid4().hex[:12]
        path = os.path.join(self.session.dir, tag + '.js')
        with open(path, 'w') as file:
            file.write('function out(s) { print("%s " + s); }\n'
                       'var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();\n'
                       '%s\nout("END");\n' % (tag, body))

        def call(path, interface, method, signature='', *arguments):
            # Explicit signatures: loadScript has overloads.
            return self.session.bus.call_blocking('org.kde.KWin', path, interface, method, signature, arguments,
                                                  timeout=ANSWER_CEILING)
        try:
            number = call('/Scripting', 'org.kde.kwin.Scripting', 'loadScript', 'ss', path, tag)
            # KWin 5 puts the script at /<number>, KWin 6 at /Scripting/Script<number>.
            for object_path in ('/%d' % number, '/Scripting/Script%d' % number):
                try:
                    call(object_path, 'org.kde.kwin.Script', 'run')
                    break
                except dbus.DBusException:
                    continue
            else:
                raise Failed('KWin did not run the script %d' % number)

            def printed():
                text = self.session.log_text(self.label)
                said = [line.split(tag + ' ', 1)[1] for line in text.splitlines() if tag + ' ' in line]
                return said if 'END' in said else None
            return wait_for('output of a KWin script', printed, ANSWER_CEILING)[:-1]
        except dbus.DBusException as error:
            raise Failed('KWin scripting: %s' % error.get_dbus_message())
        finally:
            try:
                call('/Scripting', 'org.kde.kwin.Scripting', 'unloadScript', 's', tag)
            except dbus.DBusException:
                pass
            os.unlink(path)

    def windows(self):
        said = self.script('''var seen = [];
for (var i = 0; i < windows.length; i++) {
    var w = windows[i];
    seen.push({title: w.caption, app_id: w.desktopFileName, focus: w.active, minimized: w.minimized, pid: w.pid});
}
out(JSON.stringify(seen));''')
        return json.loads(said[0])

    def _each(self, title, action):
        said = self.script('''for (var i = 0; i < windows.length; i++)
    if (windows[i].caption == %s) { var w = windows[i]; %s; out("done"); }''' % (json.dumps(title), action))
        if 'done' not in said:
            raise Failed('KWin has no window %r' % title)

    def close_window(self, title):
        self._each(title, 'w.closeWindow()')

    def activate(self, title):
        self._each(title, 'w.minimized = false; if ("activeWindow" in workspace) workspace.activeWindow = w; '
                          'else workspace.activeClient = w')

    def launcher_token(self):
        """What KWin hands a launcher: a token for the focused other window's surface and serial."""
        return self.ensure_cover().token(APP_ID)

    # The tray host: KWin alone has none (plasmashell is one), so the
    # watcher is a python3-dbusmock stand-in, set up as the X11 tests do.
    def start_tray_host(self):
        import dbus
        name = 'org.kde.StatusNotifierWatcher'
        self.watcher = self.session.spawn('watcher', ['/usr/bin/python3', '-m', 'dbusmock', name,
                                                      '/StatusNotifierWatcher', name])
        self.session.wait_for_name(self.session.bus, name, self.watcher)
        mock = self.session.bus.get_object(name, '/StatusNotifierWatcher')
        mock.AddMethod(name, 'RegisterStatusNotifierItem', 's', '', '', dbus_interface='org.freedesktop.DBus.Mock')
        mock.AddProperties(name, {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                                  'RegisteredStatusNotifierItems': dbus.Array([], signature='s')},
                           dbus_interface='org.freedesktop.DBus.Mock')
        # The mock's name came before its properties; a real watcher says so
        # when the panel's host registers with it.
        mock.EmitSignal(name, 'StatusNotifierHostRegistered', '', dbus.Array([], signature='v'),
                        dbus_interface='org.freedesktop.DBus.Mock')

    def stop_tray_host(self):
        """The panel's end: its watcher leaves the bus."""
        os.killpg(self.watcher.pid, signal.SIGTERM)
        self.watcher.wait(END_CEILING)

    def tray_items(self):
        """The bus names of every item registered so far, oldest first."""
        import dbus
        mock = self.session.bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
        try:
            calls = mock.GetCalls(dbus_interface='org.freedesktop.DBus.Mock', timeout=ANSWER_CEILING)
        except dbus.DBusException as error:
            raise Failed('the watcher: %s' % error.get_dbus_message())
        return [str(call[2][0]) for call in calls if call[1] == 'RegisterStatusNotifierItem' and call[2]]

    def tray_icon_shown(self, item):
        return item in self.tray_items()


class Gnome(Desktop):
    name = 'gnome'
    current_desktop = 'GNOME'
    # The shell itself, not the proxy org.gnome.ScreenSaver (which this bus does not start).
    locker = ('org.gnome.Shell.ScreenShield', '/org/gnome/ScreenSaver', 'org.gnome.ScreenSaver')

    def __init__(self, session, window_path, korvane_path):
        super().__init__(session, window_path)
        env = self.session.env
        applications = os.path.join(env['XDG_DATA_HOME'], 'applications')
        os.makedirs(applications)
        with open(os.path.join(applications, APP_ID + '.desktop'), 'w') as file:
            file.write(DESKTOP_FILE.format(korvane=korvane_path))
        self.install_test_extension(os.path.join(env['XDG_DATA_HOME'], 'gnome-shell', 'extensions', TEST_EXTENSION))
        # Settings from a keyfile, so that the test extension is on from the start.
        settings = os.path.join(env['XDG_CONFIG_HOME'], 'glib-2.0', 'settings')
        os.makedirs(settings)
        with open(os.path.join(settings, 'keyfile'), 'w') as file:
            file.write("[org/gnome/shell]\nenabled-extensions=['%s']\nwelcome-dialog-last-shown-version='999'\n"
                       % TEST_EXTENSION)
        self.shell_env = dict(env, GSETTINGS_BACKEND='keyfile', XDG_CURRENT_DESKTOP='GNOME',
                              XDG_SESSION_DESKTOP='gnome', GNOME_SHELL_SESSION_MODE='user')
        self.session.env['GSETTINGS_BACKEND'] = 'keyfile'
        # Without it the shell has no lock screen to offer.
        self.session.start_display_manager()
        # A start that does not get as far as the test extension is tried again.
        for start in range(1, SHELL_STARTS + 1):
            label = 'gnome-shell' if start == 1 else 'gnome-shell-%d' % start
            self.label = label
            self.compositor = self.session.spawn(label, ['gnome-shell', '--wayland', '--headless', '--no-x11',
                                                         '--wayland-display', self.socket,
                                                         '--virtual-monitor', '1024x768'], env=self.shell_env)
            try:
                self._wait_ready(label)
                break
            except (Failed, RuntimeError) as error:
                if start == SHELL_STARTS:
                    raise
                log('GNOME Shell did not get ready (start %d of %d): %s; starting it again' % (
                    start, SHELL_STARTS, error))
                os.killpg(self.compositor.pid, signal.SIGKILL)
                self.compositor.wait()

    def install_test_extension(self, path):
        """The test extension in the form this shell loads: a script up to GNOME 44, a module from 45."""
        said = subprocess.run(['gnome-shell', '--version'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=self.session.env, timeout=ANSWER_CEILING).stdout.decode('utf-8', 'replace')
        try:
            major = int(said.split()[-1].split('.')[0])
        except (IndexError, ValueError):
            raise Failed('no GNOME Shell version in %r' % said)
        os.makedirs(path)
        shutil.copy(os.path.join(HERE, 'gnome-extension', 'extension-%s.js' % ('module' if major >= 45 else 'legacy')),
                    os.path.join(path, 'extension.js'))
        with open(os.path.join(path, 'metadata.json'), 'w') as file:
            json.dump({'uuid': TEST_EXTENSION, 'name': 'Korvane test hooks', 'shell-version': [str(major)],
                       'description': 'Tests only: unsafe mode (Eval), a virtual keyboard and pointer, '
                                      'no overview at start.'}, file)

    def _wait_ready(self, label):
        def ready():
            if self.compositor.poll() is not None:
                raise RuntimeError('gnome-shell ended with %s while starting: %s' % (
                    self.compositor.returncode, self.session.log_text(label)[-2000:]))
            return (socket_answers(self.socket_path()) and self.session.bus.name_has_owner('org.gnome.Shell')
                    and self.eval('global.context.unsafe_mode && !Main.overview.visible') is True)
        wait_for('GNOME Shell ready (its socket, its name, the test extension)', ready, START_CEILING)

    def eval(self, code):
        """org.gnome.Shell.Eval: the code's value (read as JSON)."""
        import dbus
        shell = self.session.bus.get_object('org.gnome.Shell', '/org/gnome/Shell')
        try:
            ok, text = shell.Eval(code, dbus_interface='org.gnome.Shell', timeout=ANSWER_CEILING)
        except dbus.DBusException as error:
            raise Failed('Eval: %s' % error.get_dbus_message())
        if not ok:
            raise Failed('Eval failed: %s' % text)
        return json.loads(text) if text else None

    WINDOWS = 'global.get_window_actors().map(a => a.meta_window)'

    def windows(self):
        return self.eval(self.WINDOWS + '''.map(w => ({title: w.get_title(), app_id: w.get_wm_class(),
            focus: w.has_focus(), minimized: w.minimized, pid: w.get_pid()}))''')

    def _each(self, title, action):
        if not self.eval('%s.filter(w => w.get_title() == %s).map(w => { %s; return true; }).length > 0'
                         % (self.WINDOWS, json.dumps(title), action)):
            raise Failed('GNOME Shell has no window %r' % title)

    def close_window(self, title):
        self._each(title, 'w.delete(global.get_current_time())')

    def activate(self, title):
        self.close_menus()
        self._each(title, 'w.unminimize(); w.activate(global.get_current_time())')

    def launcher_token(self):
        """What the shell hands the program it launches: a startup id from its launch context."""
        token = self.eval('global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1)'
                          '.get_startup_notify_id(imports.gi.Gio.DesktopAppInfo.new(%s), [])'
                          % json.dumps(APP_ID + '.desktop'))
        if not token:
            raise Failed('the shell made no launch token')
        return token

    def start_tray_host(self):
        """The AppIndicator extension, turned on in the running shell as a user would."""
        self.eval('Main.extensionManager.enableExtension(%s)' % json.dumps(APPINDICATOR))
        wait_for('the AppIndicator extension owning org.kde.StatusNotifierWatcher',
                 lambda: self.session.bus.name_has_owner('org.kde.StatusNotifierWatcher'), START_CEILING)

    def stop_tray_host(self):
        self.eval('Main.extensionManager.disableExtension(%s)' % json.dumps(APPINDICATOR))
        wait_for('org.kde.StatusNotifierWatcher gone with the AppIndicator extension',
                 lambda: not self.session.bus.name_has_owner('org.kde.StatusNotifierWatcher'), START_CEILING)

    def tray_items(self):
        import dbus
        watcher = self.session.bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
        try:
            ids = watcher.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems',
                              dbus_interface='org.freedesktop.DBus.Properties', timeout=ANSWER_CEILING)
        except dbus.DBusException as error:
            raise Failed('the AppIndicator watcher: %s' % error.get_dbus_message())
        # "<bus name>@<object path>"
        return [str(item).split('@', 1)[0] for item in ids]

    @staticmethod
    def icon(item):
        """The panel's icon of one item (JS); the extension may still show icons of items gone."""
        return 'Main.panel.statusArea[%s]' % json.dumps('appindicator-%s@/StatusNotifierItem' % item)

    def tray_icon_shown(self, item):
        return self.eval('!!%s' % self.icon(item))

    def _click(self, target, clicks=1):
        """Real clicks with the virtual pointer on the middle of the actor that `target` (JS) names."""
        return self.eval('''(() => { const C = imports.gi.Clutter; const a = %s;
            if (!a) return null;
            const [x, y] = a.get_transformed_position(); const [w, h] = a.get_transformed_size();
            const p = global._korvanePointer; let t = imports.gi.GLib.get_monotonic_time();
            p.notify_absolute_motion(t, x + w / 2, y + h / 2);
            for (let i = 0; i < %d; i++) {
                p.notify_button(t += 1000, C.BUTTON_PRIMARY, C.ButtonState.PRESSED);
                p.notify_button(t += 1000, C.BUTTON_PRIMARY, C.ButtonState.RELEASED);
            }
            return true; })()''' % (target, clicks))

    def double_click_tray_icon(self, item):
        """What activates an item that has a menu: the extension makes a token and calls Activate."""
        if not self._click(self.icon(item), clicks=2):
            raise Failed('no AppIndicator icon for %s in the panel' % item)

    def tray_menu_show(self, item):
        """A click on the icon opens its menu; a click on its first item ("Pokaż panel") shows the window."""
        icon = self.icon(item)
        if not self._click(icon):
            raise Failed('no AppIndicator icon for %s in the panel' % item)
        # An item's click closes the menu. On a loaded machine the extension
        # may still lay the menu out anew (it asks the item for its layout
        # when it opens) as the click arrives, and the click then hits no
        # item: the menu stays open, and a user clicks again. A click that
        # reached the item and did not show the window still fails the row.
        for attempt in range(1, MENU_CLICKS + 1):
            items = self._menu_standing(icon)
            if not self._click('%s.menu._getMenuItems()[0]' % icon):
                raise Failed('the tray menu has no items: %s' % items)
            try:
                wait_for('the tray menu closed by the click', lambda: not self.eval(
                    '(() => { const i = %s; return !!(i && i.menu.isOpen); })()' % icon), MENU_CLOSE_CEILING)
                return
            except Failed:
                log('  the menu stayed open after click %d on its first item %s' % (attempt, items))
        raise Failed('the tray menu stayed open after %d clicks on its first item' % MENU_CLICKS)

    def _menu_standing(self, icon):
        """The labels of the open menu's items, once it stands still: the
        extension waits out a double click before it opens the menu, which
        then slides in, and a click lands only once it stands still."""
        return wait_for('the tray menu open', lambda: self.eval(
            '(() => { const i = %s; const b = i && i.menu._boxPointer;'
            ' return b && i.menu.isOpen && b.opacity === 255 && !b.translation_x && !b.translation_y'
            ' ? i.menu._getMenuItems().map(m => m.label ? m.label.text : null) : null; })()' % icon),
            WINDOW_CEILING)

    def close_menus(self):
        """An open panel menu holds the input: a user's next click would close it."""
        self.eval('Main.panel.menuManager.activeMenu ? Main.panel.menuManager.activeMenu.close() : null')


# ------------------------------------------------------------------ the rows

class Run:
    """One desktop's rows, in order; each row leaves the state the next one starts from."""

    def __init__(self, desktop, korvane_path, driver_path=''):
        self.desktop = desktop
        self.korvane_path = korvane_path
        self.driver_path = driver_path
        self.korvane = None
        self.results = []

    def row(self, label, check):
        try:
            detail = check()
            self.results.append((label, True, detail or ''))
            log('PASS %s: %s%s' % (self.desktop.name, label, ' (%s)' % detail if detail else ''))
        except Exception as error:  # every failure is the row's, with what was seen
            what = '%s: %s' % (type(error).__name__, error) if not isinstance(error, Failed) else str(error)
            self.results.append((label, False, what))
            log('FAIL %s: %s\n  %s\n  windows: %s\n  korvane:\n%s\n  %s:\n%s' % (
                self.desktop.name, label, what, self.desktop.describe_windows(),
                self.korvane.tail() if self.korvane else '    | (not started)', self.desktop.label,
                '\n'.join(['    | ' + line for line in self.desktop.session.log_text(self.desktop.label)
                           .splitlines() if 'KORVANE-' not in line][-40:])))
            # A menu that a failed row left open would take the next row's input.
            close_menus = getattr(self.desktop, 'close_menus', None)
            if close_menus:
                try:
                    close_menus()
                except Failed:
                    pass

    # --- helpers
    def start_korvane(self):
        if self.korvane and self.korvane.process.poll() is None:
            self.end_korvane()
        self.korvane = Korvane(self.desktop, self.korvane_path)
        self.korvane.wait_line(UP_LINE, START_CEILING)
        self.korvane.note_copies()

    def end_korvane(self):
        status = self.korvane.stop()
        if crashed(status):
            raise Failed('Korvane ended by a crash on SIGTERM (status %d)' % status)

    def wait_window(self, what, check):
        """Waits until check(Korvane's window or None, all windows) holds."""
        def holds():
            windows = self.desktop.windows()
            return check(self.desktop.korvane_window(windows), windows)
        return wait_for(what, holds, WINDOW_CEILING)

    def wait_focused(self):
        self.wait_window("Korvane's window shown and focused",
                         lambda w, _: w is not None and w['focus'] and not w['minimized'])

    def cover_focused(self):
        self.desktop.ensure_cover()
        self.desktop.activate(COVER_TITLE)
        wait_for('the other window focused', lambda: (self.desktop.window(COVER_TITLE) or {}).get('focus'),
                 WINDOW_CEILING)

    def second_start(self, token):
        """Another `korvane`, as a launcher starts it: it must hand over and end at once."""
        env = self.desktop.client_env(**({'XDG_ACTIVATION_TOKEN': token} if token else {}))
        try:
            done = subprocess.run([self.korvane_path], env=env, cwd=self.desktop.session.work,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=START_CEILING, start_new_session=True)
        except subprocess.TimeoutExpired as error:
            raise Failed('the second start did not end within %.0f s: %s' % (
                START_CEILING, (error.output or b'').decode('utf-8', 'replace')))
        if done.returncode != 0:
            raise Failed('the second start ended with %d: %s' % (done.returncode,
                                                                  done.stdout.decode('utf-8', 'replace')))

    # --- without a tray host
    def maps_focused(self):
        self.start_korvane()
        window = wait_for("a window titled %r" % TITLE, lambda: self.desktop.window(TITLE), WINDOW_CEILING)
        if window['app_id'] != APP_ID:
            raise Failed('the window has app id %r, not %r' % (window['app_id'], APP_ID))
        self.wait_focused()

    def close_minimises(self):
        self.desktop.close_window(TITLE)
        self.wait_window('Korvane minimised', lambda w, _: w is not None and w['minimized'])
        if self.korvane.process.poll() is not None:
            raise Failed('Korvane ended with %s on close' % self.korvane.process.returncode)

    def make_minimised(self):
        window = self.desktop.korvane_window()
        if window is None or not window['minimized']:
            self.desktop.close_window(TITLE)
            self.wait_window('Korvane minimised', lambda w, _: w is not None and w['minimized'])
        self.cover_focused()

    def make_covered(self):
        window = self.desktop.korvane_window()
        if window is None or window['minimized']:
            self.desktop.activate(TITLE)
        self.cover_focused()
        self.wait_window('Korvane shown under the other window',
                         lambda w, _: w is not None and not w['minimized'] and not w['focus'])

    def make_hidden(self):
        if self.desktop.korvane_window() is not None:
            self.desktop.close_window(TITLE)
            self.wait_window("Korvane's window unmapped", lambda w, _: w is None)
        self.cover_focused()

    def brought_back(self, prepare, bring):
        def check():
            prepare()
            bring()
            self.wait_focused()
        return check

    # --- with a tray host
    def own_item(self):
        """The bus name of the running copy's tray item, once it has registered one."""
        import dbus
        self.korvane.note_copies()
        copies = set(self.korvane.running_copies())
        for name in reversed(self.desktop.tray_items()):
            try:
                pid = self.desktop.session.bus.call_blocking(
                    'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                    'GetConnectionUnixProcessID', 's', (name,), timeout=ANSWER_CEILING)
            except dbus.DBusException:
                continue  # an item whose owner has gone
            if int(pid) in copies:
                return name
        return None

    def wait_own_item(self):
        item = wait_for("the running Korvane's tray item", self.own_item, WINDOW_CEILING)
        wait_for('the tray showing the item %s' % item, lambda: self.desktop.tray_icon_shown(item), WINDOW_CEILING)
        return item

    def close_hides(self):
        self.desktop.close_window(TITLE)
        self.wait_window("Korvane's window unmapped", lambda w, _: w is None)
        if self.korvane.process.poll() is not None:
            raise Failed('Korvane ended with %s on close' % self.korvane.process.returncode)

    def host_comes_later(self):
        """A panel that starts after the program: the item goes to it, and closing hides from then on."""
        self.desktop.activate(TITLE)
        self.wait_focused()
        self.desktop.start_tray_host()
        self.korvane.wait_line(TRAY_LATER_LINE, WINDOW_CEILING)
        item = self.wait_own_item()
        self.close_hides()
        return 'item %s' % item

    def host_at_start(self):
        self.start_korvane()
        self.wait_focused()
        item = self.wait_own_item()
        if self.korvane.count(NO_TRAY_LINE):
            raise Failed('Korvane found no tray although the host is there')
        self.close_hides()
        return 'item %s' % item

    def host_goes(self):
        """The panel's end while the window is in it: the window comes to the taskbar, minimised."""
        self.make_hidden()
        self.desktop.stop_tray_host()
        self.korvane.wait_line(TRAY_GONE_LINE, WINDOW_CEILING)
        self.wait_window('Korvane minimised', lambda w, _: w is not None and w['minimized'])
        # Closing minimises again rather than hiding it where nothing could bring it back.
        self.desktop.activate(TITLE)
        self.wait_focused()
        self.desktop.close_window(TITLE)
        self.wait_window('Korvane minimised on close', lambda w, _: w is not None and w['minimized'])

    def activate_item(self, with_token):
        import dbus
        token = self.desktop.launcher_token() if with_token else None
        name = self.own_item()
        if name is None:
            raise Failed('the running Korvane has no tray item among %s' % self.desktop.tray_items())
        item = self.desktop.session.bus.get_object(name, '/StatusNotifierItem')
        try:
            if token:
                item.ProvideXdgActivationToken(token, dbus_interface='org.kde.StatusNotifierItem',
                                               timeout=ANSWER_CEILING)
            item.Activate(0, 0, dbus_interface='org.kde.StatusNotifierItem', timeout=ANSWER_CEILING)
        except dbus.DBusException as error:
            raise Failed('the tray item: %s' % error.get_dbus_message())

    def on_own_icon(self, action):
        """A click on the panel's icon of the running copy's item."""
        def bring():
            item = self.own_item()
            if item is None:
                raise Failed('the running Korvane has no tray item among %s' % self.desktop.tray_items())
            action(item)
        return bring

    # --- the display's loss (KWin)
    def display_returns(self, hidden):
        def check():
            korvane = self.korvane
            if korvane is None or korvane.process.poll() is not None:
                raise Failed('no Korvane running to lose its display')
            if hidden:
                self.make_hidden()
            else:
                self.desktop.activate(TITLE)
                self.wait_focused()
            seen = {line: korvane.count(line) for line in (WAIT_LINE, RESTART_LINE, RESUME_LINE, UP_LINE)}
            before = len(korvane.lines())
            korvane.note_copies()
            self.desktop.kill()
            korvane.wait_line(WAIT_LINE, RETURN_CEILING, count=seen[WAIT_LINE] + 1)
            self.desktop.start()
            korvane.wait_line(RESTART_LINE, RETURN_CEILING, count=seen[RESTART_LINE] + 1)
            korvane.wait_line(RESUME_LINE, START_CEILING, count=seen[RESUME_LINE] + 1)
            korvane.wait_line(UP_LINE, START_CEILING, count=seen[UP_LINE] + 1)
            korvane.note_copies()
            since = korvane.lines()[before:]
            ended = [line for line in since if line.startswith('[Core] Korvane ')]
            # The display's loss ends a copy with a status; a signal is a crash on the way out.
            crashes = [line for line in ended if 'sygnałem' in line]
            if crashes:
                raise Failed('a copy crashed: %s' % ' / '.join(crashes))
            # The display went once and came back once: one start again is all it takes.
            restarts = [line for line in since if RESTART_LINE in line]
            if len(restarts) != 1:
                raise Failed('%d starts again for one return of the display: %s' % (
                    len(restarts), ' / '.join(restarts)))
            ended = ended[0] if ended else '(no line on how the copy ended)'
            state = 'okno ukryte' if hidden else 'okno widoczne'
            resumed = [line for line in korvane.lines() if RESUME_LINE in line][-1]
            if state not in resumed:
                raise Failed('Korvane came back in another state: %s' % resumed)
            if hidden:
                self.wait_own_item()
                if self.desktop.korvane_window() is not None:
                    raise Failed('the window hidden in the tray came back shown')
                # The new copy's item works: it brings the window back.
                self.activate_item(with_token=False)
                self.wait_focused()
            else:
                self.wait_window("Korvane's window mapped again", lambda w, _: w is not None and not w['minimized'])
            return ended
        return check

    def ends_without_display(self, wait_first):
        def check():
            if self.desktop.compositor.poll() is not None:
                self.desktop.start()
            if self.korvane is None or self.korvane.process.poll() is not None:
                self.start_korvane()
            korvane = self.korvane
            korvane.note_copies()
            before = len(korvane.lines())
            waits = korvane.count(WAIT_LINE)
            self.desktop.kill()
            if wait_first:
                korvane.wait_line(WAIT_LINE, RETURN_CEILING, count=waits + 1)
            korvane.process.send_signal(signal.SIGTERM)
            try:
                status = korvane.process.wait(END_CEILING)
            except subprocess.TimeoutExpired:
                raise Failed('Korvane did not end within %.0f s of SIGTERM' % END_CEILING)
            wait_for('its working copy gone', lambda: not korvane.running_copies(), END_CEILING)
            since = korvane.lines()[before:]
            # KWin had ended before the SIGTERM: nothing it could have started again into.
            restarts = [line for line in since if RESTART_LINE in line]
            if restarts:
                raise Failed('Korvane started again with KWin gone: %s' % ' / '.join(restarts))
            crashes = [line for line in since if line.startswith('[Core] Korvane ') and 'sygnałem' in line]
            if crashed(status) or crashes:
                raise Failed('Korvane ended by a crash (status %d) %s' % (status, ' / '.join(crashes)))
            cores = [name for name in os.listdir(self.desktop.session.work) if name.startswith('core')]
            if cores:
                raise Failed('Korvane left core files: %s' % cores)
            return 'status %d' % status
        return check

    # --- the workstation lock
    def lock_verdict(self, can_lock, restart=None):
        """The program's lock against the locker's own word: "verified" only when
        the locker says locked, "failed" when it says not. can_lock: whether this
        desktop must end locked, so that a locker that never locks fails the row."""
        def check():
            if restart:
                restart()
            locked, said = self.desktop.locked()
            if locked:
                raise Failed('the screen was locked before the lock was asked (%s)' % said)
            driver = Driver(self.desktop, self.driver_path)
            try:
                outcome, lines = driver.lock()
                locked, said = self.desktop.locked()
                # The locker may still be raising its lock screen when the verdict comes.
                if outcome == 'verified' and not locked:
                    try:
                        wait_for('the locker saying locked', lambda: self.desktop.locked()[0], SETTLE_CEILING)
                        locked, said = self.desktop.locked()
                    except Failed:
                        pass
            finally:
                driver.close()
            truth = 'verified' if locked else 'failed'
            detail = 'outcome %s, locker: %s' % (outcome, said)
            if outcome != truth:
                raise Failed('%s, the truth is %s; the lock said: %s' % (detail, truth, ' | '.join(lines)))
            if locked != can_lock:
                raise Failed('%s: this desktop %s' % (detail, 'did not lock although its locker runs' if can_lock
                                                      else 'locked with no locker running'))
            return detail
        return check

    def kwin_again(self, lock_screen):
        """A KWin of its own for a lock row: the one before may have ended or be locked."""
        def restart():
            if self.desktop.compositor.poll() is None:
                self.desktop.kill()
            self.desktop.start(lock_screen=lock_screen)
        return restart

    def rows(self):
        d = self.desktop
        gnome = isinstance(d, Gnome)
        # Without a tray host.
        self.row('the window maps with app id %s and is focused' % APP_ID, self.maps_focused)
        self.row('close without a tray host minimises the window', self.close_minimises)
        token_cases = [(False, 'no token'), (True, 'the launcher\'s token')]
        for state, prepare in (('minimised', self.make_minimised), ('covered by a focused window', self.make_covered)):
            for with_token, token_label in token_cases:
                self.row('second start while %s, %s: shown and focused' % (state, token_label),
                         self.brought_back(prepare, lambda t=with_token: self.second_start(
                             d.launcher_token() if t else None)))
        if d.can_lose_display:
            self.row('display lost with the window shown: Korvane comes back, window mapped',
                     self.display_returns(hidden=False))
        # With a tray host: one that comes while the program runs, then one there from its start.
        self.row('a tray host that comes later takes the item; close then hides the window (unmapped)',
                 self.host_comes_later)
        self.row('with a tray host from the start, close hides the window (unmapped)', self.host_at_start)
        for with_token, token_label in token_cases:
            self.row('tray item Activate, %s: shown and focused' % token_label,
                     self.brought_back(self.make_hidden, lambda t=with_token: self.activate_item(t)))
        if gnome:
            self.row('double click on the AppIndicator icon: shown and focused',
                     self.brought_back(self.make_hidden, self.on_own_icon(d.double_click_tray_icon)))
            self.row('the AppIndicator menu\'s first item: shown and focused',
                     self.brought_back(self.make_hidden, self.on_own_icon(d.tray_menu_show)))
        self.row('second start while hidden in the tray, no token: shown and focused',
                 self.brought_back(self.make_hidden, lambda: self.second_start(None)))
        if d.can_lose_display:
            self.row('display lost while hidden in the tray: Korvane comes back hidden, item registered again',
                     self.display_returns(hidden=True))
        self.row('the tray host goes while the window is hidden in it: the window comes back minimised',
                 self.host_goes)
        if d.can_lose_display:
            self.row('display lost, then SIGTERM at once: Korvane ends, no restart, no crash',
                     self.ends_without_display(wait_first=False))
            self.row('display lost, SIGTERM while it waits: Korvane ends, no restart, no crash',
                     self.ends_without_display(wait_first=True))
        elif self.korvane:
            self.end_korvane()
        # The lock last: a lock screen left up would cover every later row.
        if gnome:
            self.row('the program\'s lock on GNOME Shell with its lock screen: verified, the shell locked',
                     self.lock_verdict(can_lock=True))
        else:
            self.row('the program\'s lock on KWin without a lock screen: failed, nothing locked',
                     self.lock_verdict(can_lock=False, restart=self.kwin_again(lock_screen=False)))
            self.row('the program\'s lock on KWin with its screen locker: verified, KWin locked',
                     self.lock_verdict(can_lock=True, restart=self.kwin_again(lock_screen=True)))

def run_desktop(name, options):
    started = time.monotonic()
    session = Session(name)
    desktop = None
    run = None
    try:
        session.start()
        desktop = KWin(session, options.window) if name == 'kwin' else Gnome(session, options.window, options.korvane)
        log('[%s] up after %.1f s' % (name, time.monotonic() - started))
        run = Run(desktop, options.korvane, options.driver)
        run.rows()
        results = run.results
    except Exception as error:  # the desktop itself failed: each of its rows fails with it
        what = 'the desktop did not start: %s: %s' % (type(error).__name__, error)
        log('FAIL %s: %s\n%s' % (name, what, session.tail_logs()))
        results = (run.results if run else []) + [('setup', False, what)]
    finally:
        if run and run.korvane and run.korvane.process.poll() is None:
            try:
                run.korvane.stop()
            except Failed as error:
                log('%s: %s' % (name, error))
        if desktop and desktop.cover:
            desktop.cover.close()
        session.close()
    log('[%s] done after %.1f s' % (name, time.monotonic() - started))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--korvane', required=True)
    parser.add_argument('--window', default='', help='the other window (wayland_window); empty if not built')
    parser.add_argument('--driver', default='', help="the program's lock (lock_driver); its rows fail without")
    parser.add_argument('--only', choices=('gnome', 'kwin'))
    options = parser.parse_args()
    # The programs run from directories of their own.
    options.korvane = os.path.abspath(options.korvane)
    options.window = os.path.abspath(options.window) if options.window else ''
    options.driver = os.path.abspath(options.driver) if options.driver else ''
    drop_privileges()
    # A time limit's SIGTERM unwinds the run, so that every process it started is ended.
    signal.signal(signal.SIGTERM, lambda _number, _frame: sys.exit(128 + signal.SIGTERM))
    if not os.access(options.korvane, os.X_OK):
        log('FAIL korvane is not executable for this user: %s' % options.korvane)
        return 1
    table = []
    for name in ('gnome', 'kwin'):
        if options.only and name != options.only:
            continue
        log('=== %s' % name)
        for label, ok, detail in run_desktop(name, options):
            table.append((name, label, ok, detail))
    log('\n| desktop | row | result |\n|---|---|---|')
    for name, label, ok, detail in table:
        log('| %s | %s | %s |' % (name, label, 'PASS' if ok else 'FAIL: ' + detail.splitlines()[0][:200]))
    failed = [row for row in table if not row[2]]
    if failed:
        log('\n%d of %d rows failed' % (len(failed), len(table)))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
