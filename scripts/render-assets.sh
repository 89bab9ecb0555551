#!/usr/bin/env bash
# Renders the images in assets/ from their SVG sources. The rendered files
# are committed, so the build never runs this; run it after changing an SVG.
# Needs rsvg-convert (Debian: librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")/../assets"

rsvg-convert -w 256 -h 256 logo.svg -o logo.png
# The launcher's icon at the sizes of the hicolor theme; 256 px is logo.png.
mkdir -p icons
for size in 48 128; do
  rsvg-convert -w "$size" -h "$size" logo.svg -o "icons/logo-$size.png"
done
# The distance slider shows these at 32 × 32 pixels: rendered at that size
# they are sharper than scaled down, and the window decodes a sixteenth of
# the pixels before its first frame.
rsvg-convert -w 32 -h 32 laptop.svg -o laptop.png
rsvg-convert -w 32 -h 32 bieg_lewo.svg -o bieg_lewo.png
rsvg-convert -w 32 -h 32 bieg_prawo.svg -o bieg_prawo.png

# logo.ico: the logo at four sizes, each stored as PNG inside the icon.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48 256; do
  rsvg-convert -w "$size" -h "$size" logo.svg -o "$tmp/$size.png"
done
python3 - "$tmp" <<'PY'
import struct, sys
sizes = [16, 32, 48, 256]
blobs = [open(f"{sys.argv[1]}/{s}.png", "rb").read() for s in sizes]
offset = 6 + 16 * len(sizes)
header = struct.pack("<HHH", 0, 1, len(sizes))
entries = b""
for size, blob in zip(sizes, blobs):
    dim = 0 if size == 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
    offset += len(blob)
with open("logo.ico", "wb") as out:
    out.write(header + entries + b"".join(blobs))
PY
