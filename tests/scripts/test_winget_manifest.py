#!/usr/bin/env python3
"""packaging/windows/winget_manifest.py: the manifest it writes for two
packages passes the checks of Microsoft's schema 1.10.0 (winget_schema.py),
names each package with its SHA-256 and the MSI with its ProductCode, and
gives winget the response the README promises for each of Kelvaro's codes;
and winget_schema.py finds each fault of a table of broken manifests."""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "packaging", "windows"))
sys.path.insert(0, here)
import product  # noqa: E402
import winget_manifest  # noqa: E402
import winget_schema  # noqa: E402
from test_finish_msi import SMALL_WXS  # noqa: E402

# What each package's code for an outcome (product.json, which the README's
# table of exit codes follows) means to winget.
PROMISED = [
    ("nullsoft", product.exit_code("running", "setup"), "packageInUse"),
    ("nullsoft", product.exit_code("cancelled", "setup"), "cancelledByUser"),
    ("nullsoft", product.exit_code("newer_version", "setup"), "downgrade"),
    ("nullsoft", product.exit_code("old_windows", "setup"), "systemNotSupported"),
    ("msi", product.exit_code("running", "msi"), "packageInUse"),
    ("msi", product.exit_code("not_supported", "msi"), "systemNotSupported"),
]


needs_msitools = unittest.skipUnless(shutil.which("wixl") and shutil.which("msiinfo"),
                                     "needs wixl and msitools (scripts/install-deps --test)")


class Written(unittest.TestCase):
    """A manifest written for a small MSI and an installer, in a scratch folder."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        run = lambda *command: subprocess.run(command, cwd=self.scratch, check=True, capture_output=True)
        with open(os.path.join(self.scratch, "notes.txt"), "w") as file:
            file.write("notes\n")
        with open(os.path.join(self.scratch, "test.wxs"), "w") as file:
            file.write(SMALL_WXS)
        run("wixl", "-a", "x64", "-o", "kelvaro-1.2.3-x64.msi", "test.wxs")
        self.msi = os.path.join(self.scratch, "kelvaro-1.2.3-x64.msi")
        self.setup = os.path.join(self.scratch, "kelvaro-1.2.3-setup.exe")
        with open(self.setup, "wb") as file:
            file.write(b"MZ an installer")
        self.out = os.path.join(self.scratch, "winget")
        status = winget_manifest.main(["--version", "1.2.3", "--setup", self.setup, "--msi", self.msi,
                                       "--url", "https://packages.example.com/kelvaro/1.2.3", self.out])
        self.assertEqual(status, 0)
        self.installers = {installer["InstallerType"]: installer
                           for installer in self.document("installer")["Installers"]}

    def document(self, kind):
        for name in os.listdir(self.out):
            document = winget_schema.load(os.path.join(self.out, name))
            if document["ManifestType"] == kind:
                return document
        raise AssertionError(f"no {kind} manifest")


@needs_msitools
class Manifest(Written):

    def test_it_passes_the_schema_and_names_the_packages_it_was_written_for(self):
        self.assertEqual(winget_schema.check(self.out, [self.setup, self.msi]), [])
        self.assertEqual(sorted(self.installers), ["msi", "nullsoft"])
        for installer in self.installers.values():
            self.assertEqual((installer["Scope"], installer["Architecture"]), ("machine", "x64"))
            self.assertIn(installer["UpgradeBehavior"], {"install", "uninstallPrevious"})
            self.assertIn("Silent", installer["InstallerSwitches"])
        self.assertEqual(self.document("installer")["MinimumOSVersion"], "10.0.0.0")

    def test_the_msi_is_named_by_its_own_codes(self):
        properties = subprocess.run(["msiinfo", "export", self.msi, "Property"], capture_output=True,
                                    check=True).stdout.decode().split("\r\n")[3:]
        codes = dict(line.split("\t", 1) for line in properties if line)
        msi = self.installers["msi"]
        self.assertEqual(msi["ProductCode"], codes["ProductCode"])
        self.assertEqual(msi["AppsAndFeaturesEntries"][0]["UpgradeCode"], codes["UpgradeCode"])

    def test_each_code_gets_the_response_the_readme_promises(self):
        for kind, code, response in PROMISED:
            with self.subTest(kind=kind, code=code):
                given = {entry["InstallerReturnCode"]: entry["ReturnResponse"]
                         for entry in self.installers[kind]["ExpectedReturnCodes"]}
                self.assertEqual(given.get(code), response)

    def test_a_package_changed_after_the_manifest_is_found(self):
        with open(self.setup, "ab") as file:
            file.write(b"signed afterwards")
        self.assertEqual(winget_schema.check(self.out, [self.setup, self.msi]),
                         ["kelvaro-1.2.3-setup.exe: the InstallerSha256 is not the package's"])


def installer_file(folder):
    return next(os.path.join(folder, name) for name in os.listdir(folder) if ".installer." in name)


# Broken manifests: what is changed in the installer file, and a word of
# the problem winget_schema.py must report.
FAULTS = [
    ("an identifier without a publisher part", lambda d: d.update(PackageIdentifier="Kelvaro"), "PackageIdentifier"),
    ("a scope the schema does not know", lambda d: d["Installers"][0].update(Scope="system"), "Scope"),
    ("a SHA-256 too short", lambda d: d["Installers"][0].update(InstallerSha256="ABC"), "InstallerSha256"),
    ("no installer URL", lambda d: d["Installers"][0].pop("InstallerUrl"), "no InstallerUrl"),
    ("a URL that is not http or https", lambda d: d["Installers"][0].update(InstallerUrl="file://x/setup.exe"),
     "InstallerUrl"),
    ("a response the schema does not know",
     lambda d: d["Installers"][0]["ExpectedReturnCodes"][0].update(ReturnResponse="retry"), "ReturnResponse"),
    ("0 as an expected code", lambda d: d["Installers"][0]["ExpectedReturnCodes"][0].update(InstallerReturnCode=0),
     "non-zero"),
    ("a code mapped twice", lambda d: d["Installers"][0]["ExpectedReturnCodes"].append(
        dict(d["Installers"][0]["ExpectedReturnCodes"][0])), "mapped twice"),
    ("a switch the schema does not have", lambda d: d["Installers"][0]["InstallerSwitches"].update(Quiet="/S"),
     "no switch"),
    ("another manifest version", lambda d: d.update(ManifestVersion="1.9.0"), "1.10.0"),
    ("a version that is not the other files'", lambda d: d.update(PackageVersion="9.9.9"), "different"),
    ("a Windows version with five parts", lambda d: d.update(MinimumOSVersion="10.0.0.0.1"), "MinimumOSVersion"),
]


@needs_msitools
class SchemaChecks(Written):
    def test_each_fault_is_found(self):
        with open(installer_file(self.out), encoding="utf-8") as file:
            lines = file.read().splitlines(keepends=True)
        head = "".join(line for line in lines if line.startswith("#"))
        original = winget_schema.load(installer_file(self.out))
        for what, change, word in FAULTS:
            with self.subTest(what):
                document = copy.deepcopy(original)
                change(document)
                with open(installer_file(self.out), "w", encoding="utf-8") as file:
                    file.write(head + json.dumps(document))
                problems = winget_schema.check(self.out)
                self.assertTrue(any(word in problem for problem in problems), problems)


if __name__ == "__main__":
    unittest.main()
