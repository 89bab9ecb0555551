#!/usr/bin/env python3
"""Saves the X display's root window as a PNG: what the screen showed when a
scenario failed. Usage: screenshot.py FILE (DISPLAY from the environment)."""
import struct
import sys
import zlib

from Xlib import X, display


def main():
    d = display.Display()
    root = d.screen().root
    geometry = root.get_geometry()
    width, height = geometry.width, geometry.height
    raw = root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
    rows = b"".join(
        b"\0" + bytes(b for i in range(y * width * 4, (y + 1) * width * 4, 4) for b in (raw[i + 2], raw[i + 1], raw[i]))
        for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(sys.argv[1], "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    main()
