#!/usr/bin/python3
"""Checks the committed icon renders: every hicolor PNG has the size its folder names, the sizes a
desktop looks up are all there, and marvolane.ico holds the sizes a window title, task bar and
file manager use.

Usage: icons.py <assets folder>
"""
import os
import struct
import sys

ASSETS = sys.argv[1]
PNG_SIZES = {16, 22, 24, 32, 48, 64, 128, 256, 512}
ICO_SIZES = {16, 24, 32, 48, 256}


def fail(message):
    print("icons: " + message, file=sys.stderr)
    sys.exit(1)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


found = set()
hicolor = os.path.join(ASSETS, "icons", "hicolor")
for folder in sorted(os.listdir(hicolor)):
    path = os.path.join(hicolor, folder, "apps", "marvolane.png")
    size = int(folder.split("x")[0])
    if png_size(path) != (size, size):
        fail("%s is %dx%d" % ((path,) + png_size(path)))
    found.add(size)
if found != PNG_SIZES:
    fail("hicolor sizes %s, expected %s" % (sorted(found), sorted(PNG_SIZES)))

with open(os.path.join(ASSETS, "marvolane.ico"), "rb") as f:
    data = f.read()
reserved, kind, count = struct.unpack("<HHH", data[:6])
if reserved != 0 or kind != 1 or count == 0:
    fail("marvolane.ico is not an icon file")
sizes = set()
for i in range(count):
    width, height, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
    if offset + length > len(data):
        fail("marvolane.ico entry %d lies outside the file" % i)
    sizes.add(width or 256)  # 0 stands for 256
if not ICO_SIZES <= sizes:
    fail("marvolane.ico holds %s, needs %s" % (sorted(sizes), sorted(ICO_SIZES)))
print("icons: %d PNG sizes, marvolane.ico with %s" % (len(found), sorted(sizes)))
