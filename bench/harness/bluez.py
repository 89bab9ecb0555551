'''The BlueZ mock of bench/drivers/bluez_bench.py on the private system bus,
and what the bus itself tells about its clients (its Stats interface).'''

import os
import subprocess

import dbus

from .waiting import BenchError, wait_for

BENCH = 'org.korvane.Bench'
MOCK = 'org.bluez.Mock'
DBUS_MOCK = 'org.freedesktop.DBus.Mock'
STATS = 'org.freedesktop.DBus.Debug.Stats'
ADAPTER = '/org/bluez/hci0'


class Bluez:
    def __init__(self, bus_address, template, directory):
        self.bus_address = bus_address
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
        self.log = open(os.path.join(directory, 'bluez-mock.log'), 'w', encoding='utf-8')
        # Debian's interpreter, which has dbusmock.
        self.process = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template', template],
                                        env=environment, stdout=self.log, stderr=subprocess.STDOUT)
        self.bus = dbus.bus.BusConnection(bus_address)
        daemon = self.bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        self.daemon = dbus.Interface(daemon, 'org.freedesktop.DBus')
        self.stats = dbus.Interface(daemon, STATS)
        wait_for(lambda: self.process.poll() is not None or self.daemon.NameHasOwner('org.bluez'), 30,
                 'the BlueZ mock taking org.bluez')
        if self.process.poll() is not None:
            raise BenchError('the BlueZ mock ended at start; see bluez-mock.log')
        self.root = self.bus.get_object('org.bluez', '/')
        self.root.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager')
        self.root.AddAdapter('hci0', 'bench', dbus_interface=MOCK)
        self.adapter = self.bus.get_object('org.bluez', ADAPTER)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self.log.close()

    def add_device(self, number, name):
        address = f'AA:BB:CC:{number >> 16 & 0xff:02X}:{number >> 8 & 0xff:02X}:{number & 0xff:02X}'
        return str(self.root.AddDevice('hci0', address, name, dbus_interface=MOCK))

    # Advertisements ------------------------------------------------------

    def burst(self, path, count):
        return float(self.root.Burst(path, count, dbus_interface=BENCH, timeout=600))

    def stream(self, paths, rate_hz, seconds):
        self.root.Stream(dbus.Array(paths, signature='o'), float(rate_hz), float(seconds), dbus_interface=BENCH)

    def stream_state(self):
        running, sent, elapsed = self.root.StreamState(dbus_interface=BENCH)
        return bool(running), int(sent), float(elapsed)

    def play(self, schedule):
        '''Plays [(offset seconds, path, rssi)]; returns when each one went
        out (CLOCK_REALTIME seconds).'''
        offsets, paths, rssis = zip(*schedule)
        self.root.Play(dbus.Array(paths, signature='o'), dbus.Array(rssis, signature='n'),
                       dbus.Array(offsets, signature='d'), dbus_interface=BENCH)
        last = max(offsets)
        sent = wait_for(lambda: self._played(len(schedule)), last + 30, 'the mock playing its schedule')
        return sent

    def _played(self, count):
        running, sent_at = self.root.Played(dbus_interface=BENCH)
        return None if running or len(sent_at) < count else [float(t) for t in sent_at]

    # What the program asked of the adapter ---------------------------------

    def calls(self, method):
        return sum(1 for _, name, _ in self.adapter.GetCalls(dbus_interface=DBUS_MOCK) if name == method)

    # The bus's view of a client --------------------------------------------

    def names_of(self, pid):
        '''The unique names of the connections of process `pid`.'''
        names = []
        for name in self.daemon.ListNames():
            if not name.startswith(':'):
                continue
            try:
                if int(self.daemon.GetConnectionUnixProcessID(name)) == pid:
                    names.append(str(name))
            except dbus.DBusException:
                continue  # gone meanwhile
        return names

    def subscribed(self, pid):
        '''Whether process `pid` has asked for org.bluez's PropertiesChanged.'''
        rules = self.stats.GetAllMatchRules()
        return any("member='PropertiesChanged'" in rule for name in self.names_of(pid)
                   for rule in rules.get(name, []))

    def queued_for(self, pid):
        '''Messages the bus holds for process `pid` that it has not read yet.'''
        queued = 0
        for name in self.names_of(pid):
            try:
                queued += int(self.stats.GetConnectionStats(name)['OutgoingMessages'])
            except dbus.DBusException:
                continue
        return queued
