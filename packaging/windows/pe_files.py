#!/usr/bin/env python3
"""The PE files (programs and DLLs) among files, as packaging/windows/sign
and the tests need them, told by their contents (pe.py) rather than their names.

  list FOLDER   prints every PE file under FOLDER, one a line, in name order
  kind FILE...  prints for each file, one a line, what it is: "signed" or
                "unsigned" (a PE file with or without an Authenticode
                signature), "msi" (a compound file, as an MSI package is) or "other"
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n")[1])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list").add_argument("folder")
    commands.add_parser("kind").add_argument("files", nargs="+", metavar="file")
    options = parser.parse_args(arguments)
    try:
        if options.command == "list":
            for path in pe.files_under(options.folder):
                print(path)
        else:
            for path in options.files:
                print(pe.kind(path))
    except OSError as error:
        print(f"pe_files.py: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
