'''A desktop for the program made of parts the benchmark owns: an X server
(Xvfb, no window manager), a private session bus, and on it a
status-notifier watcher (python3-dbusmock) so that the program's tray icon
is shown and closing its window hides it to the tray.'''

import os
import select
import subprocess
import time

import dbus
from Xlib import X, display, protocol

from .buses import Bus
from .waiting import BenchError, wait_for

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'


class Desktop:
    def __init__(self, directory):
        self.x_server = subprocess.Popen(
            ['Xvfb', '-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        number = self.x_server.stdout.readline().strip()
        if not number:
            raise BenchError('Xvfb did not start')
        self.display_name = f':{number}'
        self.x = display.Display(self.display_name)
        self.root = self.x.screen().root
        # Every top-level window's map and unmap reaches this connection.
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()
        self.net_wm_pid = self.x.intern_atom('_NET_WM_PID')

        self.session = Bus('session', os.path.join(directory, 'session-bus'))
        self.session_bus = dbus.bus.BusConnection(self.session.address)
        environment = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.session.address)
        self.watcher = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', WATCHER, WATCHER_PATH, WATCHER],
                                        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        daemon = dbus.Interface(self.session_bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                                'org.freedesktop.DBus')
        wait_for(lambda: daemon.NameHasOwner(WATCHER), 30, 'the status-notifier watcher')
        mock = dbus.Interface(self.session_bus.get_object(WATCHER, WATCHER_PATH), 'org.freedesktop.DBus.Mock')
        # What Qt looks at before it shows an icon through the watcher.
        mock.AddMethod(WATCHER, 'RegisterStatusNotifierItem', 's', '', '')
        mock.AddProperties(WATCHER, {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                                     'RegisteredStatusNotifierItems': dbus.Array([], signature='s')})

    def stop(self):
        for process in (self.watcher, self.x_server):
            if process.poll() is None:
                process.terminate()
                process.wait(5)
        self.session.stop()

    def exec_until_mapped(self, argv, environment, cwd, output, timeout=30):
        '''Starts a program and waits for its first top-level window to be
        mapped. Returns the process, the seconds from just before exec to the
        map (both read from CLOCK_MONOTONIC in this process) and the window.'''
        while self.x.pending_events():
            self.x.next_event()
        started = time.monotonic()
        process = subprocess.Popen(argv, env=environment, cwd=cwd, stdout=output, stderr=subprocess.STDOUT)
        deadline = started + timeout
        while time.monotonic() < deadline:
            if not self.x.pending_events():
                select.select([self.x.fileno()], [], [], 0.1)
                if process.poll() is not None:
                    raise BenchError(f'{argv[0]} ended before it showed a window')
                continue
            event = self.x.next_event()
            if event.type != X.MapNotify or event.override:
                continue
            mapped = time.monotonic()
            owner = event.window.get_full_property(self.net_wm_pid, X.AnyPropertyType)
            if owner and owner.value and owner.value[0] == process.pid:
                return process, mapped - started, event.window.id
        process.kill()
        process.wait()
        raise BenchError(f'{argv[0]} mapped no window within {timeout} s')

    def environment(self):
        return {'DISPLAY': self.display_name, 'DBUS_SESSION_BUS_ADDRESS': self.session.address,
                'QT_QPA_PLATFORM': 'xcb'}

    def click(self, window, x, y):
        subprocess.run(['xdotool', 'mousemove', '--window', str(window), str(x), str(y), 'click', '1'],
                       env=dict(os.environ, DISPLAY=self.display_name), check=True, timeout=30,
                       stdout=subprocess.DEVNULL)

    def close(self, window):
        '''WM_DELETE_WINDOW, the message behind every close button.'''
        target = self.x.create_resource_object('window', window)
        message = protocol.event.ClientMessage(
            window=target, client_type=self.x.intern_atom('WM_PROTOCOLS'),
            data=(32, [self.x.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))
        target.send_event(message, event_mask=X.NoEventMask)
        self.x.flush()

    def viewable(self, window):
        target = self.x.create_resource_object('window', window)
        return target.get_attributes().map_state == X.IsViewable
