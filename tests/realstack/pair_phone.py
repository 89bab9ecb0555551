#!/usr/bin/python3
"""Pairs the lab's phone with an adapter through bluetoothd, as a user would.

    pair_phone.py ADAPTER PHONE_ADAPTER NAME [SECONDS]

PHONE_ADAPTER (the phone's own controller, also run by this bluetoothd) is
given the name NAME and made pairable; ADAPTER discovers the device that
advertises NAME, pairs with it (Device1.Pair) and disconnects. Both sides'
questions are answered by one agent without input or output (Just Works),
as a phone's pairing prompt would be accepted. Prints the paired device's
object path, Address and AddressType; exit status 1 when pairing failed or
SECONDS (default 90) passed.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
AGENT_PATH = "/org/korvane/lab/agent"


class Agent(dbus.service.Object):
    """Accepts every pairing question; logs each one."""

    @dbus.service.method("org.bluez.Agent1", in_signature="", out_signature="")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="")
    def RequestAuthorization(self, device):
        print(f"agent: authorization of {device} accepted", flush=True)

    @dbus.service.method("org.bluez.Agent1", in_signature="ou", out_signature="")
    def RequestConfirmation(self, device, passkey):
        print(f"agent: passkey {passkey:06d} of {device} confirmed", flush=True)

    @dbus.service.method("org.bluez.Agent1", in_signature="os", out_signature="")
    def AuthorizeService(self, device, uuid):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="", out_signature="")
    def Cancel(self):
        print("agent: cancelled", flush=True)


def main():
    adapter_name, phone_name, name = sys.argv[1:4]
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 90
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    outcome = {"status": 1}

    def finish(status, message):
        print(message, flush=True)
        outcome["status"] = status
        loop.quit()
        return False

    Agent(bus, AGENT_PATH)
    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
    manager.RegisterAgent(AGENT_PATH, "NoInputNoOutput")
    manager.RequestDefaultAgent(AGENT_PATH)

    adapter_path = f"/org/bluez/{adapter_name}"
    phone = dbus.Interface(bus.get_object(BLUEZ, f"/org/bluez/{phone_name}"), "org.freedesktop.DBus.Properties")
    # The name a paired device is known by after pairing (its GAP Device Name).
    phone.Set("org.bluez.Adapter1", "Alias", dbus.String(name))
    for path in (adapter_path, f"/org/bluez/{phone_name}"):
        props = dbus.Interface(bus.get_object(BLUEZ, path), "org.freedesktop.DBus.Properties")
        props.Set("org.bluez.Adapter1", "Pairable", dbus.Boolean(True))
    adapter = dbus.Interface(bus.get_object(BLUEZ, adapter_path), "org.bluez.Adapter1")
    adapter.SetDiscoveryFilter({"Transport": dbus.String("le")})
    adapter.StartDiscovery()
    objects = dbus.Interface(bus.get_object(BLUEZ, "/"), "org.freedesktop.DBus.ObjectManager")

    def paired(path):
        device = dbus.Interface(bus.get_object(BLUEZ, path), "org.freedesktop.DBus.Properties")
        values = device.GetAll("org.bluez.Device1")
        try:
            dbus.Interface(bus.get_object(BLUEZ, path), "org.bluez.Device1").Disconnect()
        except dbus.DBusException as error:
            print(f"disconnect: {error.get_dbus_name()}", flush=True)
        finish(0 if values.get("Paired") else 1,
               f"paired: {path} {values.get('Address')} {values.get('AddressType')} "
               f"Paired={bool(values.get('Paired'))} Bonded={bool(values.get('Bonded'))}")

    def look():
        for path, interfaces in objects.GetManagedObjects().items():
            device = interfaces.get("org.bluez.Device1")
            if device and path.startswith(adapter_path + "/") and device.get("Name") == name:
                print(f"found: {path} {device.get('Address')} {device.get('AddressType')}", flush=True)
                dbus.Interface(bus.get_object(BLUEZ, path), "org.bluez.Device1").Pair(
                    timeout=seconds, reply_handler=lambda: paired(path),
                    error_handler=lambda e: finish(1, f"pairing failed: {e.get_dbus_name()}: {e}"))
                return False
        return True

    GLib.timeout_add(200, look)
    GLib.timeout_add_seconds(seconds, finish, 1, f"no pairing within {seconds} s")
    loop.run()
    try:
        adapter.StopDiscovery()
    except dbus.DBusException:
        pass
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
