#!/usr/bin/env python3
"""The suites that CTest lists, as lines a shell runs, for the runs that have
no CTest of their own (scripts/driver-test's QEMU guest).

  ctest --show-only=json-v1 -L LABEL | ctest_suites.py

writes one line a suite: its name, a tab, and its command with its
environment and folder (env [-C FOLDER] NAME=VALUE... PROGRAM ARG...), quoted
for a POSIX shell.
"""

import json
import shlex
import sys


def suites(listing):
    for test in listing["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if properties.get("DISABLED"):
            continue
        command = ["env"]
        if "WORKING_DIRECTORY" in properties:
            command += ["-C", properties["WORKING_DIRECTORY"]]
        command += properties.get("ENVIRONMENT", [])
        command += test["command"]
        yield test["name"], shlex.join(command)


def main():
    if len(sys.argv) != 1:
        sys.exit(__doc__)
    for name, command in suites(json.load(sys.stdin)):
        print(f"{name}\t{command}")


if __name__ == "__main__":
    main()
