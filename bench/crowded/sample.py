#!/usr/bin/env python3
"""One sample of the crowded-room benchmark, inside the lab's guest.

    sample.py --window SECONDS --phone-sent FILE --bluetoothd PID --bus-daemon PID
              [--korvane PID] LABEL...

First window: the CPU time of bluetoothd, the system bus's dbus-daemon and
Korvane (all its threads), Korvane's wakeups (voluntary context switches:
of the thread that reads the bus, and of all its threads) and the phone's
reports that reached the kernel (the proxy's count). Second window, of the
same length: the D-Bus messages the bus daemon routed to Korvane (and the
phone's RSSI values among them, --phone-path), counted
by a monitor that asks for exactly Korvane's own match rules and for what
is addressed to it; a monitor costs the bus daemon work of its own, so it
watches apart from the CPU window. Prints one tab-separated row: LABEL...
then the figures (see FIELDS).
"""
import argparse
import glob
import os
import sys
import time

FIELDS = ("phone_reports", "korvane_cpu_s", "bus_thread_wakeups", "all_wakeups", "bluetoothd_cpu_s",
          "dbus_daemon_cpu_s", "messages", "phone_rssi_messages", "message_phone_reports")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (all threads), in seconds."""
    if not pid:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        # The command may hold spaces: the fields after it start past ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def switches(pid):
    """(voluntary switches of the bus thread, of all threads) of a Qt program."""
    bus = every = 0
    if not pid:
        return 0, 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/status") as f:
                count = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue  # a thread that ended meanwhile
        every += count
        # QtDBus reads every connection in a thread of its own.
        if name.startswith("QDBusConnection"):
            bus += count
    return bus, every


def sent(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def count_messages(pid, seconds, phone_path):
    """Messages the bus daemon routes to the connection of process `pid` in
    `seconds`: all of them, and the phone's new RSSI values among them."""
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    system = dbus.SystemBus()
    daemon = dbus.Interface(system.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    names = [str(n) for n in daemon.ListNames() if str(n).startswith(":")]
    own = [n for n in names if int(daemon.GetConnectionUnixProcessID(n)) == pid]
    if not own:
        raise RuntimeError(f"process {pid} has no connection on the system bus")
    stats = dbus.Interface(system.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                           "org.freedesktop.DBus.Debug.Stats")
    rules = []
    every_rule = stats.GetAllMatchRules()
    for name in own:
        rules += [str(r) for r in every_rule.get(name, [])]
        rules.append(f"destination='{name}'")
    monitor = dbus.bus.BusConnection(dbus.bus.BusConnection.TYPE_SYSTEM)
    counted = [0, 0]

    me = monitor.get_unique_name()

    def take(_connection, message):
        # What the bus says to the monitor itself (its NameLost) is not Korvane's.
        if message.get_destination() == me:
            return
        counted[0] += 1
        if message.get_path() == phone_path and message.get_member() == "PropertiesChanged":
            arguments = message.get_args_list()
            if len(arguments) > 1 and "RSSI" in arguments[1]:
                counted[1] += 1

    monitor.add_message_filter(take)
    monitor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                          "BecomeMonitor", "asu", (rules, dbus.UInt32(0)))
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    return counted[0], counted[1], rules


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", type=float, required=True)
    parser.add_argument("--phone-sent", required=True)
    parser.add_argument("--bluetoothd", type=int, required=True)
    parser.add_argument("--bus-daemon", type=int, required=True)
    parser.add_argument("--korvane", type=int, default=0)
    parser.add_argument("--phone-path", default="", help="the phone's object path at bluetoothd")
    parser.add_argument("label", nargs="+")
    args = parser.parse_args()

    pids = (args.korvane, args.bluetoothd, args.bus_daemon)
    cpu = [cpu_seconds(p) for p in pids]
    woken = switches(args.korvane)
    phone = sent(args.phone_sent)
    time.sleep(args.window)
    cpu = [cpu_seconds(p) - c for p, c in zip(pids, cpu)]
    woken = [after - before for after, before in zip(switches(args.korvane), woken)]
    phone = sent(args.phone_sent) - phone

    messages = phone_rssi = message_phone = 0
    if args.korvane:
        before = sent(args.phone_sent)
        messages, phone_rssi, rules = count_messages(args.korvane, args.window, args.phone_path)
        message_phone = sent(args.phone_sent) - before
        print(f"# match rules of Korvane: {rules}", file=sys.stderr)
    row = (phone, f"{cpu[0]:.3f}", woken[0], woken[1], f"{cpu[1]:.3f}", f"{cpu[2]:.3f}", messages, phone_rssi, message_phone)
    print("\t".join([*args.label, *map(str, row)]), flush=True)


if __name__ == "__main__":
    main()
