#!/usr/bin/env python3
"""The PE files (programs and DLLs) among files, as packaging/windows/sign
and the tests need them, told by their contents (pe.py) rather than their names.

  list FOLDER   prints every PE file under FOLDER, one a line, in name order
  kind FILE...  prints for each file, one a line, what it is: "signed" or
                "unsigned" (a PE file with or without an Authenticode
                signature), "msi" (a compound file, as an MSI package is) or "other"
  missing FOLDER --from DIR...
                prints each DLL that a PE file under FOLDER imports, that
                one of the DIRs holds and FOLDER does not (beside its
                programs), as "FILE needs DLL"; exits 1 when there is one
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402


def missing_dlls(folder, sources):
    """(PE file, DLL) for each DLL a PE file under folder imports from the
    sources' DLLs that is not beside the folder's programs."""
    def has(directory, dll):
        return os.path.isfile(os.path.join(directory, dll))
    return [(path, dll) for path in pe.files_under(folder) for dll in pe.imports(pe.read(path))
            if any(has(source, dll) for source in sources) and not has(folder, dll)]


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n")[1])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list").add_argument("folder")
    commands.add_parser("kind").add_argument("files", nargs="+", metavar="file")
    missing = commands.add_parser("missing")
    missing.add_argument("folder")
    missing.add_argument("--from", dest="sources", action="append", required=True, metavar="DIR")
    options = parser.parse_args(arguments)
    try:
        if options.command == "list":
            for path in pe.files_under(options.folder):
                print(path)
        elif options.command == "kind":
            for path in options.files:
                print(pe.kind(path))
        else:
            needed = missing_dlls(options.folder, options.sources)
            for path, dll in needed:
                print(f"{os.path.relpath(path, options.folder)} needs {dll}")
            return 1 if needed else 0
    except OSError as error:
        print(f"pe_files.py: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
