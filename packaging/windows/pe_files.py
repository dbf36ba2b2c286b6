#!/usr/bin/env python3
"""The layout of Windows PE files (programs and DLLs), as packaging/windows/sign
needs it, told by their contents rather than their names.

usage: python3 packaging/windows/pe_files.py list FOLDER | kind FILE... | prepare FILE...
  list FOLDER    prints every PE file under FOLDER, one a line, in name order
  kind FILE      prints for each file, one a line, what it is: "signed" or
                 "unsigned" (a PE file with or without an Authenticode
                 signature), "msi" (a compound file, as an MSI package is) or "other"
  prepare FILE   makes unsigned PE files what osslsigncode makes of them when it
                 signs, less the signature: padded with zeros to a multiple of 8
                 bytes, with the PE checksum of the padded file. Removing a
                 signature then gives back exactly the prepared file, so a
                 signed file is its unsigned build plus a signature.
Exits 2 on a file given to prepare that is not an unsigned PE file.
"""

import array
import os
import sys


class NotPE(Exception):
    pass


def layout(data):
    """Offsets of the checksum field and of the certificate table's entry."""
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
    return optional + 64, certificates


def head(path):
    """The start of a file, which holds its headers."""
    with open(path, "rb") as file:
        return file.read(65536)


def is_pe(path):
    try:
        layout(head(path))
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
    _, certificates = layout(data)
    return certificates is not None and int.from_bytes(data[certificates + 4:certificates + 8], "little") != 0


def checksum(data, field):
    """The PE checksum: a ones' complement sum of the 16-bit words, the field
    itself counted as zero, plus the file's length (even)."""
    data[field:field + 4] = bytes(4)
    words = array.array("H", data)
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def prepare(path):
    with open(path, "rb") as file:
        data = bytearray(file.read())
    if is_signed(data):
        raise NotPE("signed already: only an unsigned file is prepared")
    data += bytes(-len(data) % 8)
    field, _ = layout(data)
    data[field:field + 4] = checksum(data, field).to_bytes(4, "little")
    partial = path + ".preparing"
    with open(partial, "wb") as file:
        file.write(data)
    os.chmod(partial, os.stat(path).st_mode)
    os.replace(partial, path)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("list", "kind", "prepare") or (argv[1] == "list" and len(argv) != 3):
        sys.stderr.write(__doc__.split("\n\n")[1].split("\n")[0] + "\n")
        return 2
    command, paths = argv[1], argv[2:]
    path = paths[0]
    try:
        if command == "list":
            found = []
            for folder, _, names in os.walk(path):
                found += [os.path.join(folder, name) for name in names]
            for each in sorted(found):
                if os.path.isfile(each) and not os.path.islink(each) and is_pe(each):
                    print(each)
        elif command == "kind":
            for path in paths:
                print(kind(path))
        else:
            for path in paths:
                prepare(path)
    except NotPE as error:
        sys.stderr.write(f"pe_files.py: {path}: {error}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
