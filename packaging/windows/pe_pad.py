#!/usr/bin/env python3
"""Pads Windows programs and DLLs (PE files) with zeros to a multiple of 8
bytes and writes their correct checksum into the header, in place.

Authenticode signing pads a file so, and osslsigncode remove-signature keeps
that padding and writes the checksum of what it leaves: a file made so before
it is signed is exactly what remove-signature gives back from the signed one.
Anyone can then check a signed release against a rebuild of its commit.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", metavar="file")
    options = parser.parse_args(arguments)
    for path in options.files:
        try:
            data = pe.read(path)
            padded = pe.pad(data)
            if padded != data:
                with open(path, "wb") as file:
                    file.write(padded)
        except (OSError, pe.NotPE) as error:
            print(f"pe_pad.py: {path}: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
