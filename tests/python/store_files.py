"""Helpers of the store history tests: commits that add one numbered item,
the numbers a graph holds, and a store's files read back as bytes."""

import os


def add(g, i):
    g.execute("g.add_v(\"item\").property(\"n\", n).iterate()", {"n": i})


def numbers(g):
    return sorted(g.execute('g.v().values("n").to_list()'))


def file_bytes(path):
    """Every file below `path` but the empty lock files others may take."""
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            if f in ("LOCK", "BACKUP"):
                continue
            with open(os.path.join(root, f), "rb") as fh:
                out[os.path.relpath(os.path.join(root, f), path)] = fh.read()
    return out


def flip_byte(path, where):
    """One bit of the byte at `where` (a fraction of the length) flipped."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[int((len(data) - 1) * where)] ^= 0x20
        f.seek(0)
        f.write(bytes(data))


CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ (0x82F63B78 if _c & 1 else 0)
    CRC_TABLE.append(_c)


def crc32c(data):
    """CRC-32C (Castagnoli), the checksum of every stored format."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF
