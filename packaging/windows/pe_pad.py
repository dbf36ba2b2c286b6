#!/usr/bin/env python3
"""Pads Windows programs and DLLs (PE files) with zeros to a multiple of 8
bytes and writes their correct checksum into the header, in place.

Authenticode signing pads a file so, and osslsigncode remove-signature keeps
that padding and writes the checksum of what it leaves: a file made so before
it is signed is exactly what remove-signature gives back from the signed one.
Anyone can then check a signed release against a rebuild of its commit.

usage: pe_pad.py FILE...
"""

import struct
import sys

ALIGNMENT = 8


def checksum_offset(data):
    """Where the header's CheckSum field is: 64 bytes into the optional
    header, which follows the 4-byte signature and the 20-byte file header."""
    if data[:2] != b"MZ":
        raise ValueError("not a PE file (no MZ header)")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file (no PE signature)")
    return pe + 4 + 20 + 64


def pe_checksum(data, offset):
    """The PE checksum (as imagehlp's CheckSumMappedFile computes it): the
    16-bit ones'-complement-style sum of the file without its checksum field,
    plus the file's length."""
    body = bytes(data[:offset]) + b"\0\0\0\0" + bytes(data[offset + 4:])
    if len(body) % 2:
        body += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", body):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pad(data):
    data = bytearray(data) + bytes(-len(data) % ALIGNMENT)
    offset = checksum_offset(data)
    struct.pack_into("<I", data, offset, pe_checksum(data, offset))
    return bytes(data)


def main(paths):
    if not paths:
        sys.exit(__doc__)
    for path in paths:
        with open(path, "rb") as file:
            data = file.read()
        try:
            padded = pad(data)
        except ValueError as error:
            sys.exit(f"pe_pad.py: {path}: {error}")
        if padded != data:
            with open(path, "wb") as file:
                file.write(padded)


if __name__ == "__main__":
    main(sys.argv[1:])
