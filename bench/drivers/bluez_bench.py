'''BlueZ for scripts/bench.sh: python3-dbusmock's bluez5 template as
org.bluez, with the interface org.korvane.Bench on "/" that sends devices'
advertisements (PropertiesChanged with a new RSSI, as bluetoothd sends them)
from this process, the owner of org.bluez, so that a client that takes
signals only from org.bluez's owner takes them, and so that the cost of
sending stays out of the measured process.

Run as: python3 -m dbusmock --template bench/drivers/bluez_bench.py

Sending works on the mock's own main loop, straight through its bus
connection (none of dbusmock's logging per signal):
- Burst sends as fast as it can and answers when done;
- Stream sends at a steady rate in the background;
- Play sends a timed schedule in the background and keeps the moment
  (CLOCK_REALTIME) at which each advertisement went out.
'''

import math
import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates import bluez5
# The template's methods (AddAdapter, AddDevice, ...) come with it.
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import

BENCH_IFACE = 'org.korvane.Bench'
DEVICE_IFACE = 'org.bluez.Device1'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
# How often the background senders wake up.
TICK_MS = 5

_stream = {'running': False, 'sent': 0, 'started': 0.0, 'elapsed': 0.0}
_play = {'running': False, 'sent_at': []}


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _connection():
    return mockobject.objects['/'].connection


def _send(connection, path, rssi):
    message = dbus.lowlevel.SignalMessage(path, PROPERTIES_IFACE, 'PropertiesChanged')
    message.append(DEVICE_IFACE, {'RSSI': dbus.Int16(rssi)}, dbus.Array([], signature='s'), signature='sa{sv}as')
    connection.send_message(message)


def _near(k):
    '''A strong reading that varies a little: -40 to -49 dBm.'''
    return -40 - k % 10


@dbus.service.method(BENCH_IFACE, in_signature='oi', out_signature='d')
def Burst(_self, path, count):
    '''Sends `count` advertisements of the device at `path` at once; returns
    the seconds it took.'''
    connection = _connection()
    started = time.monotonic()
    for k in range(count):
        _send(connection, path, _near(k))
    connection.flush()
    return time.monotonic() - started


@dbus.service.method(BENCH_IFACE, in_signature='aodd', out_signature='')
def Stream(_self, paths, rate_hz, seconds):
    '''Sends advertisements of every device in `paths`, each `rate_hz` times
    a second, spread evenly, for `seconds`; returns at once.'''
    if _stream['running']:
        raise dbus.exceptions.DBusException('a stream is running', name=BENCH_IFACE + '.Busy')
    connection = _connection()
    paths = [str(p) for p in paths]
    per_second = rate_hz * len(paths)
    total = int(round(per_second * seconds))
    _stream.update(running=True, sent=0, started=time.monotonic(), elapsed=0.0)

    def tick():
        elapsed = time.monotonic() - _stream['started']
        due = min(total, int(math.floor(elapsed * per_second)) + 1)
        sent = _stream['sent']
        while sent < due:
            _send(connection, paths[sent % len(paths)], _near(sent // len(paths)))
            sent += 1
        _stream['sent'] = sent
        _stream['elapsed'] = elapsed
        if sent >= total:
            _stream['running'] = False
            return False
        return True

    if total > 0:
        GLib.timeout_add(TICK_MS, tick)
    else:
        _stream['running'] = False


@dbus.service.method(BENCH_IFACE, in_signature='', out_signature='btd')
def StreamState(_self):
    '''Whether the stream still runs, how many it has sent, and the seconds
    from its start to its last send.'''
    return (_stream['running'], _stream['sent'], _stream['elapsed'])


@dbus.service.method(BENCH_IFACE, in_signature='aoanad', out_signature='')
def Play(_self, paths, rssis, offsets):
    '''Sends advertisement k of device paths[k] with RSSI rssis[k] at
    offsets[k] seconds from now (offsets ascending); returns at once.'''
    if _play['running']:
        raise dbus.exceptions.DBusException('a schedule is playing', name=BENCH_IFACE + '.Busy')
    if not len(paths) == len(rssis) == len(offsets):
        raise dbus.exceptions.DBusException('lengths differ', name=BENCH_IFACE + '.Invalid')
    connection = _connection()
    schedule = [(float(o), str(p), int(r)) for p, r, o in zip(paths, rssis, offsets)]
    started = time.monotonic()
    _play.update(running=True, sent_at=[])

    def tick():
        elapsed = time.monotonic() - started
        while len(_play['sent_at']) < len(schedule) and schedule[len(_play['sent_at'])][0] <= elapsed:
            _, path, rssi = schedule[len(_play['sent_at'])]
            _play['sent_at'].append(time.time())
            _send(connection, path, rssi)
            connection.flush()
        if len(_play['sent_at']) >= len(schedule):
            _play['running'] = False
            return False
        wait = schedule[len(_play['sent_at'])][0] - (time.monotonic() - started)
        GLib.timeout_add(max(0, int(wait * 1000)), tick)
        return False

    tick()


@dbus.service.method(BENCH_IFACE, in_signature='', out_signature='bad')
def Played(_self):
    '''Whether the schedule still plays, and when (CLOCK_REALTIME, seconds)
    each advertisement sent so far went out.'''
    return (_play['running'], dbus.Array(_play['sent_at'], signature='d'))
