#!/usr/bin/env python3
"""What scripts/tidy needs from a compile database (compile_commands.json).

  compile_database.py sources DATABASE ROOT
      the project's own translation units in it, one path a line, in byte
      order: the .cpp files under ROOT's device_link, operator_window, tests
      and fuzz, and ROOT/main.cpp (generated files live in the build folder)
  compile_database.py for-clang DATABASE COMPILER...
      the database's C++ commands, with the cross-compiler replaced by
      COMPILER (the command and its options), on standard output
"""

import json
import os
import re
import shlex
import sys

OWN = re.compile(r"((device_link|operator_window|tests|fuzz)/.*|main)\.cpp")


def load(database):
    with open(database, encoding="utf-8") as file:
        return json.load(file)


def sources(database, root):
    found = set()
    for entry in load(database):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if OWN.fullmatch(os.path.relpath(path, root)):
            found.add(path)
    return sorted(found, key=os.fsencode)


def for_clang(database, compiler):
    rewritten = []
    for entry in load(database):
        arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        # Only the C++ sources: what windres or others compile is no concern of clang-tidy's.
        if "mingw32-g++" not in os.path.basename(arguments[0]):
            continue
        entry.pop("arguments", None)
        entry["command"] = shlex.join(compiler + arguments[1:])
        rewritten.append(entry)
    if not rewritten:
        raise SystemExit(f"compile_database.py: no command of the cross-compiler (mingw32-g++) in {database}")
    return rewritten


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "sources":
        sys.stdout.write("".join(path + "\n" for path in sources(arguments[1], os.path.realpath(arguments[2]))))
    elif len(arguments) >= 3 and arguments[0] == "for-clang":
        json.dump(for_clang(arguments[1], arguments[2:]), sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
