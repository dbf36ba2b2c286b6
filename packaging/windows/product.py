#!/usr/bin/env python3
"""The Windows packages' facts, read from their one home, product.json: the
product's name, its publisher, the MSI's UpgradeCode and each package's exit
code for each outcome. CMake configures the same file into kelvaro.wxs,
product.nsh (for kelvaro.nsi) and product.h (for install_checks.c).

The exit codes are Windows Installer's where one fits, so that deployment
tools read them as they read any installer's: ERROR_INSTALL_USEREXIT for a
cancel, ERROR_INSTALL_ALREADY_RUNNING for "try again later" (which they
retry), ERROR_PRODUCT_VERSION, ERROR_OLD_WIN_VERSION, ERROR_INSTALL_FAILURE.
An MSI's custom action can end only with ERROR_INSTALL_USEREXIT or
ERROR_INSTALL_FAILURE (product.h checks it); a 32-bit Windows' refusal is
Windows Installer's own. The routes are setup (the NSIS installer), uninstall
(its QuietUninstallString) and msi (msiexec).
"""

import argparse
import json
import os
import sys

HOME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "product.json")

with open(HOME, encoding="utf-8") as _file:
    FACTS = json.load(_file)
NAME = FACTS["name"]
PUBLISHER = FACTS["publisher"]
UPGRADE_CODE = "{" + FACTS["upgrade_code"] + "}"
EXIT_CODES = FACTS["exit_codes"]


def exit_code(outcome, route):
    """The exit code of the route for the outcome, or None where the route has none."""
    return EXIT_CODES[outcome].get(route)


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    code = commands.add_parser("exit-code", help="prints the exit code of ROUTE for OUTCOME")
    code.add_argument("outcome", choices=sorted(EXIT_CODES))
    code.add_argument("route", choices=["setup", "uninstall", "msi"])
    options = parser.parse_args(arguments)
    found = exit_code(options.outcome, options.route)
    if found is None:
        print(f"product.py: {options.route} has no exit code for {options.outcome}", file=sys.stderr)
        return 1
    print(found)
    return 0


if __name__ == "__main__":
    sys.exit(main())
