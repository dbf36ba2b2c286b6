#!/usr/bin/env python3
"""The layout of Windows PE files (programs and DLLs), as packaging/windows/sign
needs it, told by their contents rather than their names.

usage: python3 packaging/windows/pe_files.py list FOLDER | kind FILE...
  list FOLDER    prints every PE file under FOLDER, one a line, in name order
  kind FILE      prints for each file, one a line, what it is: "signed" or
                 "unsigned" (a PE file with or without an Authenticode
                 signature), "msi" (a compound file, as an MSI package is) or "other"
"""

import os
import sys


class NotPE(Exception):
    pass


def certificate_entry(data):
    """Where the certificate table's entry is in the headers, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise NotPE("not a PE file (no MZ header)")
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotPE("not a PE file (no PE header)")
    optional = pe + 24
    magic = int.from_bytes(data[optional:optional + 2], "little")
    if magic == 0x10B:
        count_at, directories = optional + 92, optional + 96
    elif magic == 0x20B:
        count_at, directories = optional + 108, optional + 112
    else:
        raise NotPE(f"not a PE file (an optional header of the unknown kind {magic:#x})")
    # The certificate table is data directory 4; older files may have fewer.
    count = int.from_bytes(data[count_at:count_at + 4], "little")
    certificates = directories + 4 * 8 if count > 4 else None
    if len(data) < (certificates + 8 if certificates else directories):
        raise NotPE("not a PE file (a truncated optional header)")
    return certificates


def head(path):
    """The start of a file, which holds its headers."""
    with open(path, "rb") as file:
        return file.read(65536)


def is_pe(path):
    try:
        certificate_entry(head(path))
    except NotPE:
        return False
    return True


def kind(path):
    data = head(path)
    if data[:8] == bytes.fromhex("d0cf11e0a1b11ae1"):
        return "msi"
    try:
        return "signed" if is_signed(data) else "unsigned"
    except NotPE:
        return "other"


def is_signed(data):
    certificates = certificate_entry(data)
    return certificates is not None and int.from_bytes(data[certificates + 4:certificates + 8], "little") != 0


def without_signature(data):
    """A file's bytes as they are unsigned: for a PE file, without the
    Authenticode signature (the certificate table, its directory entry and
    the header's checksum, which signing rewrites); any other file as it is.
    A signed file and its unsigned build give the same bytes."""
    try:
        entry = certificate_entry(data)
    except NotPE:
        return data
    data = bytearray(data)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    data[pe + 24 + 64:pe + 24 + 68] = bytes(4)
    if entry is not None:
        offset = int.from_bytes(data[entry:entry + 4], "little")
        size = int.from_bytes(data[entry + 4:entry + 8], "little")
        data[entry:entry + 8] = bytes(8)
        if size:
            del data[offset:offset + size]
    return bytes(data)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("list", "kind") or (argv[1] == "list" and len(argv) != 3):
        sys.stderr.write(__doc__.split("\n\n")[1].split("\n")[0] + "\n")
        return 2
    command, paths = argv[1], argv[2:]
    try:
        if command == "list":
            found = []
            for folder, _, names in os.walk(paths[0]):
                found += [os.path.join(folder, name) for name in names]
            for each in sorted(found):
                if os.path.isfile(each) and not os.path.islink(each) and is_pe(each):
                    print(each)
        else:
            for path in paths:
                print(kind(path))
    except OSError as error:
        sys.stderr.write(f"pe_files.py: {error}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
