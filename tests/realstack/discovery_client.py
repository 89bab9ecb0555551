#!/usr/bin/env python3
"""A second discovery client of bluetoothd, for the lab's measurements.

    discovery_client.py SECONDS [KEY=VALUE...]

Sets the discovery filter from KEY=VALUE (RSSI=-60, DuplicateData=true,
Transport=le; none: no filter at all), starts discovery on hci0, holds it
for SECONDS and stops it. bluetoothd ends a client's discovery when the
client leaves the bus, so this process stays for the whole time.
"""
import sys
import time

import dbus


def value(key, text):
    if key in ("RSSI", "Pathloss"):
        return dbus.Int16(int(text)) if key == "RSSI" else dbus.UInt16(int(text))
    if key in ("DuplicateData", "Discoverable"):
        return dbus.Boolean(text == "true")
    return dbus.String(text)


def main():
    seconds = float(sys.argv[1])
    adapter = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
    if len(sys.argv) > 2:
        pairs = [arg.split("=", 1) for arg in sys.argv[2:]]
        adapter.SetDiscoveryFilter(dbus.Dictionary({k: value(k, v) for k, v in pairs}, signature="sv"))
    adapter.StartDiscovery()
    print("discovering", flush=True)
    time.sleep(seconds)
    adapter.StopDiscovery()


if __name__ == "__main__":
    main()
