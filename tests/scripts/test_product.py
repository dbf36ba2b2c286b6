#!/usr/bin/env python3
"""packaging/windows/product.json, the home of the Windows packages' facts:
the README's table of exit codes says what it says, and every package source
takes the facts from it."""

import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS = os.path.join(ROOT, "packaging", "windows")
sys.path.insert(0, WINDOWS)
import product  # noqa: E402

# The README's rows, by the outcome each stands for, in every route or in
# each route it names; its columns, by route.
ROWS = {
    "done": {},
    "Kelvaro is running: try again later": "running",
    "cancelled (interactive)": "cancelled",
    "the other package is installed": "other_package",
    "a newer version is installed": "newer_version",
    "Windows older than 10": "old_windows",
    "32-bit Windows": "not_supported",
    # The old installation's uninstaller failed, or found Kelvaro running.
    "the old installation in another folder could not be removed": {"setup": ("previous_not_removed", "running")},
    "any other failure": "failed",
}
COLUMNS = ["setup", "uninstall", "msi"]


def readme_exit_codes():
    """The README's table of exit codes: {outcome: [cell of each route]}."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        text = file.read()
    table = text[text.index("**Exit codes**, for deployment tools:"):].split("\n\n")[1]
    lines = table.splitlines()
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    if header != ["outcome", "`setup.exe`", "`QuietUninstallString`", "MSI (`msiexec`)"]:
        raise AssertionError(f"the README's table of exit codes has other columns: {header}")
    return {cells[0]: cells[1:] for cells in
            ([cell.strip() for cell in line.strip("|").split("|")] for line in lines[2:])}


def codes_in(cell):
    return {int(number) for number in re.findall(r"\b\d{4}\b", cell)}


def outcomes_of(row, route):
    named = ROWS[row]
    return (named,) if isinstance(named, str) else named.get(route, ())


class ExitCodes(unittest.TestCase):
    def test_the_readme_table_is_the_homes(self):
        table = readme_exit_codes()
        self.assertEqual(set(table), set(ROWS))
        for row in ROWS:
            for route, cell in zip(COLUMNS, table[row]):
                with self.subTest(row=row, route=route):
                    expected = {product.exit_code(outcome, route) for outcome in outcomes_of(row, route)} - {None}
                    if row == "done":
                        self.assertEqual(cell, "0")
                    elif expected:
                        self.assertEqual(codes_in(cell), expected, cell)
                    else:
                        self.assertFalse(codes_in(cell), cell)

    def test_every_code_of_the_home_is_in_the_readme(self):
        for outcome, routes in product.EXIT_CODES.items():
            for route in routes:
                with self.subTest(outcome=outcome, route=route):
                    self.assertTrue([row for row in ROWS if outcome in outcomes_of(row, route)])

    def test_the_uninstaller_shares_the_installers_codes(self):
        # kelvaro.nsi defines each code once, for the installer and its uninstaller.
        for outcome, routes in product.EXIT_CODES.items():
            if "uninstall" in routes:
                self.assertEqual(routes["uninstall"], routes["setup"], outcome)

    def test_the_command_line_prints_one_code(self):
        run = lambda *words: subprocess.run([sys.executable, os.path.join(WINDOWS, "product.py"), *words],
                                            capture_output=True, text=True)
        self.assertEqual(run("exit-code", "running", "msi").stdout, f"{product.exit_code('running', 'msi')}\n")
        self.assertEqual(run("exit-code", "not_supported", "setup").returncode, 1)


class Sources(unittest.TestCase):
    """The package sources hold no fact of their own: each comes from the home."""

    def source(self, name):
        with open(os.path.join(WINDOWS, name), encoding="utf-8") as file:
            return file.read()

    def test_no_source_repeats_a_fact(self):
        facts = {"UpgradeCode": product.FACTS["upgrade_code"], "publisher": product.PUBLISHER}
        for name in ("kelvaro.wxs.in", "kelvaro.nsi", "install_checks.c", "kelvaro.rc.in", "winget_manifest.py"):
            text = self.source(name)
            for fact, value in facts.items():
                with self.subTest(source=name, fact=fact):
                    self.assertNotIn(value.lower(), text.lower())

    def test_the_installers_codes_come_from_product_nsh(self):
        nsi, nsh = self.source("kelvaro.nsi"), self.source("product.nsh.in")
        self.assertFalse(re.findall(r"SetErrorLevel\s+\d", nsi))
        self.assertFalse(re.findall(r"!define\s+EXIT_", nsi))
        used = set(re.findall(r"\$\{(EXIT_[A-Z_]+)\}", nsi))
        defined = dict(re.findall(r"!define (EXIT_[A-Z_]+) @KELVARO_SETUP_EXIT_([A-Z_]+)@", nsh))
        self.assertLessEqual(used, set(defined))
        for name, outcome in defined.items():
            self.assertEqual(name, "EXIT_" + outcome)
            self.assertIn(outcome.lower(), product.EXIT_CODES)


if __name__ == "__main__":
    unittest.main()
