'''The processes that are measured: the program (korvane, as a user runs
it), and its floors (bench_listener, bench_window).'''

import json
import os
import select
import subprocess
import time

from . import proc
from .waiting import BenchError, wait_for

# The toggle button of the main window, in window coordinates: it starts
# protection for the target of config.json, and stops it.
TOGGLE_BUTTON = (215, 448)
# What the program's main loop needs after BlueZ has answered StartDiscovery
# before advertisements count; nothing outside shows that moment.
SETTLE_AFTER_START = 0.25
# Under a wrapper such as valgrind, starting and ending are waited for this
# many seconds at least.
WRAPPED_PATIENCE = 300


def bound(seconds, wrapper):
    '''How long to wait for what takes at most `seconds` unwrapped.'''
    return max(seconds, WRAPPED_PATIENCE) if wrapper else seconds


def lock_times(record, command='xdg-screensaver'):
    '''When each lock command recorded by bench_lock_stand_in started.'''
    try:
        with open(record, encoding='utf-8') as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return []
    times = []
    for line in lines:
        fields = line.split()
        if len(fields) >= 2 and fields[1] == command:
            times.append(float(fields[0]))
    return times


def base_environment(desktop, system_bus, runtime_dir, stand_ins, record):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_SESSION', 'DBUS_'))}
    environment.update(desktop.environment())
    environment.update({
        'DBUS_SYSTEM_BUS_ADDRESS': system_bus,
        'XDG_RUNTIME_DIR': runtime_dir,
        'PATH': stand_ins + os.pathsep + os.environ.get('PATH', '/usr/bin:/bin'),
        'KORVANE_BENCH_LOCK_RECORD': record,
    })
    return environment


class Korvane:
    '''One copy of the program with a home of its own: working directory
    with config.json, private runtime directory, lock record.'''

    def __init__(self, name, setup, wrapper=()):
        # `wrapper`: a command that runs the program in its own process, as
        # valgrind does; the program then takes longer to start.
        self.setup = setup
        self.wrapper = list(wrapper)
        self.home = os.path.join(setup.directory, name)
        self.work = os.path.join(self.home, 'work')
        self.runtime = os.path.join(self.home, 'run')
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.record = os.path.join(self.home, 'locks.log')
        with open(os.path.join(self.work, 'config.json'), 'w', encoding='utf-8') as config:
            json.dump({'target': setup.target_name, 'threshold': setup.threshold, 'timeout': setup.timeout}, config)
        self.process = None
        self.window = None
        self.protecting = False

    @property
    def pid(self):
        return self.process.pid

    def start(self):
        '''Starts the program; returns the seconds from exec to its window mapped.'''
        setup = self.setup
        environment = base_environment(setup.desktop, setup.bluez.bus_address, self.runtime, setup.stand_ins,
                                       self.record)
        with open(os.path.join(self.home, 'output.log'), 'ab') as output:
            self.process, seconds, self.window = setup.desktop.exec_until_mapped(
                [*self.wrapper, setup.korvane], environment, self.work, output, timeout=bound(30, self.wrapper))
        self.protecting = False
        return seconds

    def protect(self, on):
        '''Clicks the toggle button and waits until BlueZ's signals reach the
        program (on) or no longer do (off).'''
        if on == self.protecting:
            return
        bluez = self.setup.bluez
        method = 'StartDiscovery' if on else 'StopDiscovery'
        before = bluez.calls(method)
        self.setup.desktop.click(self.window, *TOGGLE_BUTTON)
        wait_for(lambda: bluez.calls(method) > before, 30, f'korvane calling {method}')
        wait_for(lambda: bluez.subscribed(self.pid) == on, 30, 'korvane (un)subscribing')
        if on:
            wait_for(lambda: bluez.queued_for(self.pid) == 0, 30, 'korvane reading the answer')
            time.sleep(SETTLE_AFTER_START)
        self.protecting = on

    def hide(self):
        '''Closes the window; the program goes on in the tray.'''
        desktop = self.setup.desktop
        desktop.close(self.window)
        wait_for(lambda: not desktop.viewable(self.window), 30, 'korvane hiding its window')
        if self.process.poll() is not None:
            raise BenchError('korvane ended when its window was closed')

    def locks(self):
        return lock_times(self.record)

    def stop(self):
        # Under valgrind, ending takes longer.
        proc.end(self.process, bound(5, self.wrapper))
        self.process = None


class Listener:
    '''bench_listener, the floor of receiving BlueZ's signals.'''

    def __init__(self, setup, options=(), record=None, wrapper=()):
        self.record = record
        environment = dict(os.environ)
        if record:
            environment['KORVANE_BENCH_LOCK_RECORD'] = record
        self.process = subprocess.Popen([*wrapper, setup.listener, '--bus', setup.bluez.bus_address, *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment, text=True)
        if self._line(bound(30, wrapper)) != 'ready':
            raise BenchError('bench_listener did not start')
        wait_for(lambda: setup.bluez.subscribed(self.pid), 30, 'bench_listener subscribing')

    @property
    def pid(self):
        return self.process.pid

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline().strip() if ready else ''

    def advertisements(self):
        self.process.stdin.write('count\n')
        self.process.stdin.flush()
        fields = self._line(30).split()
        return int(fields[3]) if len(fields) == 4 else -1

    def locks(self):
        return lock_times(self.record, 'bench_lock_stand_in')

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                proc.end(self.process)
        self.process.stdout.close()


class BareWindow:
    '''bench_window, the floor of showing a window.'''

    def __init__(self, setup, wrapper=()):
        self.setup = setup
        self.wrapper = list(wrapper)
        self.home = os.path.join(setup.directory, 'bare-window')
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def start(self):
        setup = self.setup
        environment = base_environment(setup.desktop, setup.bluez.bus_address, self.home, setup.stand_ins,
                                       os.path.join(self.home, 'locks.log'))
        with open(os.path.join(self.home, 'output.log'), 'ab') as output:
            self.process, seconds, _ = setup.desktop.exec_until_mapped(
                [*self.wrapper, setup.window], environment, self.home, output, timeout=bound(30, self.wrapper))
        return seconds

    def stop(self):
        proc.end(self.process, bound(5, self.wrapper))
        self.process = None
