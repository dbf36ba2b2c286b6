#!/usr/bin/env python3
"""Gives every member of Debian packages (ar archives: debian-binary,
control.tar.*, data.tar.*) the mode 0644, in place, as dpkg-deb writes them.

CPack's DEB generator takes each member's mode from the file it wrote, so from
the builder's umask: a package built under umask 002 would differ from one
built under 022. cpack runs this after writing a package
(packaging/deb_modes.cmake).

usage: deb_modes.py DEB...
"""

import argparse

MAGIC = b"!<arch>\n"
HEADER = 60
# Where a member header keeps its mode (octal, space-padded) and its size.
MODE = slice(40, 48)
SIZE = slice(48, 58)
END = b"`\n"
MEMBER_MODE = b"100644".ljust(MODE.stop - MODE.start)


def with_fixed_modes(data):
    """The archive with each member's mode 0644; everything else as it was."""
    if not data.startswith(MAGIC):
        raise ValueError("not an ar archive (no !<arch> magic)")
    fixed = bytearray(data)
    offset = len(MAGIC)
    while offset < len(data):
        header = data[offset:offset + HEADER]
        if len(header) < HEADER or header[58:60] != END:
            raise ValueError(f"a member header at byte {offset} is cut short or damaged")
        size = int(header[SIZE].decode("ascii"))
        fixed[offset + MODE.start:offset + MODE.stop] = MEMBER_MODE
        # Members start on even offsets.
        offset += HEADER + size + size % 2
        if offset > len(data) + 1:
            raise ValueError("the last member is cut short")
    return bytes(fixed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("packages", nargs="+", metavar="DEB")
    for path in parser.parse_args().packages:
        with open(path, "rb") as file:
            data = file.read()
        fixed = with_fixed_modes(data)
        if fixed != data:
            with open(path, "wb") as file:
                file.write(fixed)


if __name__ == "__main__":
    main()
