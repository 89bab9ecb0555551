#!/usr/bin/env python3
"""Serves BlueZ's emulated controllers (btvirt -s) to the kernel through /dev/vhci.

Two kinds of emulated controller, both on btvirt's LE server socket:

- adapters (--adapter N): handed to the kernel through /dev/vhci, so that
  bluetoothd sees them as hciN;
- advertisers (--advertiser [LABEL=]NAME[,HEX]): driven by this proxy over
  HCI alone; each advertises NAME as its complete local name, followed by the
  AD structures HEX if given, and never reaches the kernel;
- a peripheral (--peripheral LABEL): one more controller handed to the
  kernel once the file <control>/<LABEL>.attach appears (so that the
  adapters keep the lower indexes and no client meets it before), for a
  host of its own (bluetoothd, btmgmt) to advertise on, pair with and
  choose its addresses, private ones included. The proxy learns its
  addresses from the commands that host sends it (its public address,
  each LE Set Random Address).

btvirt reports every advertisement with RSSI 127 ("not available") and once
per scan enable. On their way to the kernel, the reports of each advertiser
and of the peripheral get the RSSI of its control file, <control>/<LABEL>
(LABEL is NAME unless given), and the last one of each kind (advertisement,
scan response) is repeated every --interval seconds while the kernel scans.
The file holds "silent" (nothing is passed on), or one or more RSSI values
in dBm that the reports take in turn; it is read at every repeat.
"""

import argparse
import os
import select
import socket
import struct
import sys
import time

H4_COMMAND, H4_ACL, H4_SCO, H4_EVENT, H4_ISO, H4_VENDOR = 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF
EVT_COMMAND_COMPLETE, EVT_LE_META = 0x0E, 0x3E
LE_ADV_REPORT, LE_EXT_ADV_REPORT = 0x02, 0x0D
OP_SET_SCAN_ENABLE, OP_SET_EXT_SCAN_ENABLE = 0x200C, 0x2042
OP_SET_RANDOM_ADDRESS = 0x2005


def log(*parts):
    print(f"[proxy {time.monotonic():.3f}]", *parts, file=sys.stderr, flush=True)


class Stream:
    """H:4 packets from a byte stream (btvirt's socket)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read_packets(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("btvirt closed the connection")
        self.buffer += data
        packets = []
        while True:
            packet = self._take()
            if packet is None:
                return packets
            packets.append(packet)

    def _take(self):
        b = self.buffer
        if not b:
            return None
        kind = b[0]
        if kind == H4_EVENT:
            header, length = 3, (b[2] if len(b) >= 3 else None)
        elif kind in (H4_ACL, H4_ISO):
            header = 5
            length = (struct.unpack_from("<H", b, 3)[0] & 0x3FFF) if len(b) >= 5 else None
        elif kind == H4_SCO:
            header, length = 4, (b[3] if len(b) >= 4 else None)
        else:
            raise ValueError(f"unknown packet type {kind:#x} from btvirt")
        if length is None or len(b) < header + length:
            return None
        self.buffer = b[header + length:]
        return b[:header + length]


def command(opcode, params=b""):
    return struct.pack("<BHB", H4_COMMAND, opcode, len(params)) + params


def connect(path, deadline):
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def call(stream, opcode, params=b"", timeout=30.0):
    """Sends one command and returns its Command Complete parameters."""
    stream.sock.sendall(command(opcode, params))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream.sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        for packet in stream.read_packets():
            if packet[0] == H4_EVENT and packet[1] == EVT_COMMAND_COMPLETE:
                if struct.unpack_from("<H", packet, 4)[0] == opcode:
                    return packet[6:]
    raise TimeoutError(f"no answer to command {opcode:#06x}")


def text(address):
    return ":".join(f"{x:02X}" for x in reversed(address))


class Signal:
    """The RSSI that a device's reports get: <control>/<LABEL>, read at each report."""

    def __init__(self, control_dir, label):
        self.control = os.path.join(control_dir, label)
        self.turn = 0
        self.sent = 0

    def write_count(self):
        """<control>/<LABEL>.sent: how many of its reports reached the kernel."""
        with open(self.control + ".sent.new", "w") as f:
            f.write(f"{self.sent}\n")
        os.rename(self.control + ".sent.new", self.control + ".sent")

    def rssi(self):
        """The RSSI for the next report, or None while silent."""
        try:
            with open(self.control) as f:
                words = f.read(256).split()
        except OSError:
            return None
        if not words or words[0] == "silent":
            return None
        try:
            values = [int(w) for w in words]
        except ValueError:
            return None
        value = values[self.turn % len(values)]
        self.turn += 1
        self.sent += 1
        return max(-128, min(127, value))


class Advertiser:
    def __init__(self, advertiser, control_dir, server, deadline):
        label, _, advertiser = advertiser.rpartition("=")
        name, _, extra = advertiser.partition(",")
        self.name = name
        self.signal = Signal(control_dir, label or name)
        self.stream = Stream(connect(server, deadline))
        call(self.stream, 0x0C03)  # Reset
        answer = call(self.stream, 0x1009)  # Read BD_ADDR
        if answer[0] != 0:
            raise RuntimeError(f"Read BD_ADDR failed: {answer[0]:#x}")
        self.address = bytes(answer[1:7])
        encoded = name.encode()
        data = bytes([2, 0x01, 0x06, len(encoded) + 1, 0x09]) + encoded + bytes.fromhex(extra)
        if len(data) > 31:
            raise ValueError(f"advertisement longer than 31 bytes: {advertiser}")
        # Non-connectable undirected, 100 ms, public address, all channels.
        params = struct.pack("<HHBBB6sBB", 0x00A0, 0x00A0, 0x03, 0x00, 0x00, b"\0" * 6, 0x07, 0x00)
        for opcode, body in ((0x2006, params), (0x2008, bytes([len(data)]) + data.ljust(31, b"\0")),
                             (0x200A, b"\x01")):
            status = call(self.stream, opcode, body)[0]
            if status != 0:
                raise RuntimeError(f"command {opcode:#06x} failed: {status:#x}")
        log(f"advertiser {label or name} at {text(self.address)}")

    def owns(self, address):
        return address == self.address

    def rssi(self):
        return self.signal.rssi()


def split_reports(subevent, body):
    """Yields (address, rssi offset, report bytes) for each report of one LE meta event."""
    count = body[0]
    offset = 1
    for _ in range(count):
        if subevent == LE_ADV_REPORT:
            length = 10 + body[offset + 8]
            report = body[offset:offset + length]
            yield bytes(report[2:8]), length - 1, report
        else:
            length = 24 + body[offset + 23]
            report = body[offset:offset + length]
            yield bytes(report[3:9]), 13, report
        offset += length


class Adapter:
    """One emulated controller handed to the kernel."""

    def __init__(self, server, deadline, kind="adapter"):
        self.stream = Stream(connect(server, deadline))
        self.sources = []  # what sends the reports whose RSSI this proxy sets
        # (address, event type) -> (subevent, rssi offset, report) of the last
        # report passed on: a scannable device's advertisement and its scan
        # response are repeated in turn, as an active scan hears them.
        self.last = {}
        self.scanning = False
        self.signal = None  # set for the peripheral: its own reports' RSSI elsewhere
        self.random_address = None
        # The first answer of a fresh emulator is the slowest; the kernel
        # gives its first command 2 s, which a loaded emulated CPU can miss.
        answer = call(self.stream, 0x1009)  # Read BD_ADDR
        self.address = bytes(answer[1:7])
        self.vhci = os.open("/dev/vhci", os.O_RDWR)
        os.write(self.vhci, bytes([H4_VENDOR, 0x00]))  # a primary controller
        answer = os.read(self.vhci, 4096)
        if len(answer) < 4 or answer[0] != H4_VENDOR:
            raise RuntimeError(f"unexpected answer from /dev/vhci: {answer.hex()}")
        self.index = struct.unpack_from("<H", answer, 2)[0]
        log(f"{kind} hci{self.index} at {text(self.address)}")

    def owns(self, address):
        """For the peripheral: whether an advertisement from this address is its own."""
        return address in (self.address, self.random_address)

    def rssi(self):
        return self.signal.rssi()

    def from_kernel(self):
        packet = os.read(self.vhci, 65536)
        if not packet:
            raise ConnectionError("/dev/vhci closed")
        if packet[0] == H4_COMMAND and len(packet) >= 5:
            opcode = struct.unpack_from("<H", packet, 1)[0]
            if opcode in (OP_SET_SCAN_ENABLE, OP_SET_EXT_SCAN_ENABLE):
                self.scanning = bool(packet[4])
                log(f"hci{self.index} scanning {'on' if self.scanning else 'off'}")
            elif opcode == OP_SET_RANDOM_ADDRESS and len(packet) >= 10:
                self.random_address = bytes(packet[4:10])
                log(f"hci{self.index} random address {text(self.random_address)}")
        self.stream.sock.sendall(packet)

    def from_emulator(self):
        for packet in self.stream.read_packets():
            if packet[0] == H4_EVENT and packet[1] == EVT_LE_META and packet[3] in (LE_ADV_REPORT, LE_EXT_ADV_REPORT):
                self.pass_reports(packet[3], packet[4:])
            else:
                os.write(self.vhci, packet)

    def source_of(self, address):
        return next((s for s in self.sources if s.owns(address)), None)

    def pass_reports(self, subevent, body):
        for address, rssi_at, report in split_reports(subevent, body):
            source = self.source_of(address)
            if source is None:
                self.send_report(subevent, report)
                continue
            kind = report[0] if subevent == LE_ADV_REPORT else bytes(report[0:2])
            self.last[(address, kind)] = (subevent, rssi_at, report)
            rssi = source.rssi()
            if rssi is not None:
                self.send_report(subevent, report, rssi_at, rssi)

    def send_report(self, subevent, report, rssi_at=None, rssi=None):
        report = bytearray(report)
        if rssi_at is not None:
            report[rssi_at] = rssi & 0xFF
        body = bytes([subevent, 1]) + bytes(report)
        os.write(self.vhci, bytes([H4_EVENT, EVT_LE_META, len(body)]) + body)

    def repeat(self):
        if not self.scanning:
            return
        for (address, kind), (subevent, rssi_at, report) in list(self.last.items()):
            # A private address the peripheral has left is never heard again.
            source = self.source_of(address)
            if source is None:
                del self.last[(address, kind)]
                continue
            rssi = source.rssi()
            if rssi is not None:
                self.send_report(subevent, report, rssi_at, rssi)


class Crowd:
    """A room full of other BLE devices, made up by this proxy: reports of
    advertisements that no emulated controller sends, straight to the
    adapters while they scan. <control>/crowd holds how many of them
    advertise now (none without the file); each has its own random static
    address and rate (most 1-10 Hz), some a name, a few the name given by
    --crowd-namesake, and an RSSI of its own that wanders a little."""

    def __init__(self, control_dir, size, namesake, seed):
        import random
        self.control = os.path.join(control_dir, "crowd")
        self.random = random.Random(seed)
        self.members = []
        for i in range(size):
            address = bytearray(self.random.getrandbits(8) for _ in range(6))
            address[5] |= 0xC0  # random static: the two most significant bits set
            roll = self.random.random()
            rate = (self.random.uniform(0.2, 1.0) if roll < 0.1 else
                    self.random.uniform(4.0, 10.0) if roll < 0.3 else self.random.uniform(1.0, 4.0))
            if namesake and i % 70 == 7:  # a few: 3 of 200
                name = namesake
            elif self.random.random() < 0.4:
                name = f"Crowd-{i:03d}"
            else:
                name = None
            data = bytes([2, 0x01, 0x06])
            if name:
                encoded = name.encode()
                data += bytes([len(encoded) + 1, 0x09]) + encoded
            # Manufacturer data, as most devices send: a company id and a counter.
            data += bytes([5, 0xFF, 0x4C, 0x00, i & 0xFF, 0])
            self.members.append({"address": bytes(address), "period": 1.0 / rate, "data": data,
                                 "rssi": self.random.randint(-95, -60),
                                 "due": time.monotonic() + self.random.uniform(0, 1.0 / rate)})
        self.active = 0
        self.next_read = 0.0
        log(f"crowd of {size} ready")

    def read_active(self, now):
        if now < self.next_read:
            return
        self.next_read = now + 0.5
        try:
            with open(self.control) as f:
                wanted = int(f.read(32).split()[0])
        except (OSError, ValueError, IndexError):
            wanted = 0
        wanted = max(0, min(len(self.members), wanted))
        if wanted != self.active:
            log(f"crowd: {wanted} advertising")
            self.active = wanted

    def next_due(self):
        return min((m["due"] for m in self.members[:self.active]), default=None)

    def send_due(self, adapters, now):
        for member in self.members[:self.active]:
            if member["due"] > now:
                continue
            member["due"] = max(member["due"] + member["period"], now)
            member["rssi"] = max(-100, min(-50, member["rssi"] + self.random.randint(-2, 2)))
            data = member["data"]
            # Non-connectable undirected, random address.
            report = bytes([0x03, 0x01]) + member["address"] + bytes([len(data)]) + data + \
                bytes([member["rssi"] & 0xFF])
            for adapter in adapters:
                if adapter.scanning:
                    adapter.send_report(LE_ADV_REPORT, report)
            member["data"] = data[:-1] + bytes([(data[-1] + 1) & 0xFF])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="/tmp/bt-server-le", help="btvirt's LE server socket")
    parser.add_argument("--control", required=True, help="directory of the advertisers' control files")
    parser.add_argument("--adapters", type=int, default=1, help="controllers handed to the kernel")
    parser.add_argument("--advertiser", action="append", default=[], help="[LABEL=]NAME[,HEX] of one advertiser")
    parser.add_argument("--peripheral", metavar="LABEL", help="one more controller for the kernel, a device to pair")
    parser.add_argument("--interval", type=float, default=0.3, help="seconds between repeated reports")
    parser.add_argument("--ready", help="file written with the adapters' names once all are up")
    parser.add_argument("--crowd", type=int, default=0, help="made-up devices that may advertise (see Crowd)")
    parser.add_argument("--crowd-namesake", default="", help="the name that a few of the crowd advertise")
    parser.add_argument("--crowd-seed", type=int, default=1, help="the crowd's addresses, names and rates")
    args = parser.parse_args()

    deadline = time.monotonic() + 30
    advertisers = [Advertiser(name, args.control, args.server, deadline) for name in args.advertiser]
    adapters = [Adapter(args.server, deadline) for _ in range(args.adapters)]
    for adapter in adapters:
        adapter.sources = list(advertisers)
    if args.ready:
        with open(args.ready + ".new", "w") as f:
            f.write("".join(f"hci{a.index}\n" for a in adapters))
        os.rename(args.ready + ".new", args.ready)

    handlers = {}

    def serve(adapter):
        handlers[adapter.vhci] = adapter.from_kernel
        handlers[adapter.stream.sock.fileno()] = adapter.from_emulator

    for adapter in adapters:
        serve(adapter)
    for advertiser in advertisers:
        # Their events are answers nobody waits for; read so btvirt never blocks.
        handlers[advertiser.stream.sock.fileno()] = advertiser.stream.read_packets
    attach = args.peripheral and os.path.join(args.control, args.peripheral + ".attach")
    peripheral_signal = None
    crowd = Crowd(args.control, args.crowd, args.crowd_namesake, args.crowd_seed) if args.crowd else None
    # The crowd reaches the adapters only, never the peripheral's own host.
    crowd_adapters = list(adapters)
    next_repeat = time.monotonic() + args.interval
    while True:
        wake = next_repeat
        if crowd:
            due = crowd.next_due()
            wake = min(wake, due if due is not None else wake, crowd.next_read)
        ready, _, _ = select.select(list(handlers), [], [], max(0.0, wake - time.monotonic()))
        for fd in ready:
            handlers[fd]()
        if crowd:
            now = time.monotonic()
            crowd.read_active(now)
            crowd.send_due(crowd_adapters, now)
        if time.monotonic() >= next_repeat:
            if attach and os.path.exists(attach):
                attach = None
                peripheral = Adapter(args.server, time.monotonic() + 30, "peripheral")
                peripheral.signal = peripheral_signal = Signal(args.control, args.peripheral)
                peripheral.sources = list(advertisers)
                for adapter in adapters:
                    adapter.sources.append(peripheral)
                adapters.append(peripheral)
                serve(peripheral)
            for adapter in adapters:
                adapter.repeat()
            for advertiser in advertisers:
                advertiser.signal.write_count()
            if peripheral_signal:
                peripheral_signal.write_count()
            next_repeat = time.monotonic() + args.interval


if __name__ == "__main__":
    try:
        main()
    except (ConnectionError, KeyboardInterrupt) as error:
        log(f"ending: {error}")
