#!/usr/bin/env python3
"""tests/scripts/windows_state.py: values read from Wine's reg query output,
and the check of an MSI's file versions, which fails on a package that
finish_msi.py has not finished."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "packaging", "windows"))
import finish_msi  # noqa: E402
import product  # noqa: E402
import windows_state  # noqa: E402

# As Wine's reg query /s writes the installed apps: CRLF, four spaces between
# the columns, another product's entry between, a value with spaces, an empty one.
UNINSTALL = (
    "\r\n"
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{4F5A}\r\n"
    f"    DisplayName    REG_SZ    {product.NAME}\r\n"
    "    DisplayVersion    REG_SZ    0.1.0\r\n"
    "    UninstallString    REG_EXPAND_SZ    MsiExec.exe /X{4F5A}\r\n"
    "\r\n"
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other\r\n"
    f"    DisplayName    REG_SZ    {product.NAME} Lite\r\n"
    "    DisplayVersion    REG_SZ    9.9\r\n"
    "\r\n"
    f"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{product.NAME}\r\n"
    "    Comments    REG_SZ\r\n"
    f"    DisplayName    REG_SZ    {product.NAME}\r\n"
    "    DisplayVersion    REG_SZ    0.0.1\r\n"
    "    InstallLocation    REG_SZ    C:\\Tools\\Kelvaro\\\r\n"
    "    QuietUninstallString    REG_SZ    \"C:\\windows\\system32\\cmd.exe\" /c \"x  y\"\r\n"
)
RENAMES = ("\r\nHKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\r\n"
           "    PendingFileRenameOperations    REG_MULTI_SZ    \\??\\C:\\a\\0\\0\r\n")


class Registry(unittest.TestCase):
    def test_the_values_of_the_products_entries(self):
        for value, expected in [("DisplayVersion", ["0.1.0", "0.0.1"]),
                                ("InstallLocation", ["", "C:\\Tools\\Kelvaro\\"]),
                                ("QuietUninstallString", ["", '"C:\\windows\\system32\\cmd.exe" /c "x  y"']),
                                ("Comments", ["", ""])]:
            with self.subTest(value):
                self.assertEqual(windows_state.apps_values(UNINSTALL, value), expected)
        self.assertEqual(windows_state.apps_values("", "DisplayVersion"), [])

    def test_one_value_or_none(self):
        self.assertEqual(windows_state.registry_value(RENAMES, "PendingFileRenameOperations"), "\\??\\C:\\a\\0\\0")
        self.assertIsNone(windows_state.registry_value(RENAMES.replace("Pending", "Other"),
                                                       "PendingFileRenameOperations"))
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows_state.py")
        for words, status in [(["reg-value", "PendingFileRenameOperations"], 0), (["reg-value", "Missing"], 1)]:
            with self.subTest(words):
                result = subprocess.run([sys.executable, script, *words], input=RENAMES, capture_output=True,
                                        text=True)
                self.assertEqual(result.returncode, status)


class Zip(unittest.TestCase):
    def test_the_zip_holds_exactly_the_folders_files(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        folder = os.path.join(scratch, "kelvaro-1.2.0")
        os.makedirs(os.path.join(folder, "platforms"))
        for name in ("kelvaro.exe", "platforms/qwindows.dll"):
            with open(os.path.join(folder, name), "w") as file:
                file.write(name)
        archive = os.path.join(scratch, "kelvaro.zip")
        for what, members, expected in [
            ("the same files, and the folders' own entries", ["kelvaro-1.2.0/", "kelvaro-1.2.0/kelvaro.exe",
                                                             "kelvaro-1.2.0/platforms/qwindows.dll"], []),
            ("a file missing, another too many", ["kelvaro-1.2.0/kelvaro.exe", "kelvaro-1.2.0/extra.txt"],
             ["only in the zip: kelvaro-1.2.0/extra.txt", "only in the folder: kelvaro-1.2.0/platforms/qwindows.dll"]),
            ("under another name", ["kelvaro/kelvaro.exe", "kelvaro/platforms/qwindows.dll"],
             ["only in the zip: kelvaro/kelvaro.exe", "only in the zip: kelvaro/platforms/qwindows.dll",
              "only in the folder: kelvaro-1.2.0/kelvaro.exe", "only in the folder: kelvaro-1.2.0/platforms/qwindows.dll"]),
        ]:
            with self.subTest(what):
                with zipfile.ZipFile(archive, "w") as packed:
                    for member in members:
                        packed.writestr(member, "")
                self.assertEqual(windows_state.zip_differences(archive, folder), expected)


DEPLOYED_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="11111111-2222-3333-4444-555555555555" Name="Versions test" Language="2052" Version="1.2.0"
           Manufacturer="Kelvaro" UpgradeCode="5C0F0C3E-3A8E-4E43-9F3B-1B7B1C1D2E3F">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Languages="2052"/>
    <Media Id="1" Cabinet="test.cab" EmbedCab="yes"/>
    <MajorUpgrade/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Test">
          <Component Id="program" Guid="0D7C5B6A-9E2F-4C1D-8B3A-2F4E6A8C0B1D" Win64="yes">
            <File Id="program" Source="deployed/kelvaro.exe" KeyPath="yes"/>
          </Component>
          <Component Id="notes" Guid="6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" Win64="yes">
            <File Id="notes" Source="deployed/notes.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="all" Level="1"><ComponentRef Id="program"/><ComponentRef Id="notes"/></Feature>
  </Product>
</Wix>
"""


@unittest.skipUnless(all(map(shutil.which, ("wixl", "msibuild", "msiinfo", "x86_64-w64-mingw32-gcc",
                                            "x86_64-w64-mingw32-windres"))),
                     "needs wixl, msitools and mingw-w64 (scripts/install-deps --windows)")
class MsiVersions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        run = lambda *command: subprocess.run(command, cwd=cls.scratch, check=True, capture_output=True)
        os.makedirs(os.path.join(cls.scratch, "deployed"))
        files = {"program.c": "int main(void) { return 0; }\n", "deployed/notes.txt": "notes\n",
                 "program.rc": "1 VERSIONINFO\nFILEVERSION 1,2,0,0\nBEGIN\nEND\n", "test.wxs": DEPLOYED_WXS}
        for name, text in files.items():
            with open(os.path.join(cls.scratch, name), "w") as file:
                file.write(text)
        run("x86_64-w64-mingw32-windres", "program.rc", "-O", "coff", "-o", "program.res")
        run("x86_64-w64-mingw32-gcc", "-s", "-o", "deployed/kelvaro.exe", "program.c", "program.res")
        run("wixl", "-a", "x64", "-o", "built.msi", "test.wxs")
        shutil.copy(os.path.join(cls.scratch, "built.msi"), os.path.join(cls.scratch, "finished.msi"))
        finish_msi.finish(os.path.join(cls.scratch, "finished.msi"), os.path.join(cls.scratch, "deployed"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def versions(self, msi, version="1.2.0"):
        return windows_state.msi_versions(os.path.join(self.scratch, msi), os.path.join(self.scratch, "deployed"),
                                          version)

    def test_a_finished_package_passes(self):
        self.assertEqual(self.versions("finished.msi"), ([], 1))

    def test_what_an_unfinished_package_or_another_version_fails_on(self):
        problems, _ = self.versions("built.msi")
        self.assertEqual(problems, ["no version in the MSI for kelvaro.exe", "kelvaro.exe's version in the MSI is not 1.2.0.0"])
        self.assertEqual(self.versions("finished.msi", "1.3.0")[0], ["kelvaro.exe's version in the MSI is not 1.3.0.0"])

    def test_a_versioned_file_with_a_hash_row(self):
        shutil.copy(os.path.join(self.scratch, "finished.msi"), os.path.join(self.scratch, "hashed.msi"))
        path = os.path.join(self.scratch, "hashed.msi")
        unfinished, finished = finish_msi.Table(os.path.join(self.scratch, "built.msi"), "MsiFileHash"), \
            finish_msi.Table(path, "MsiFileHash")
        finished.rows = unfinished.rows
        finished.write()
        self.assertEqual(self.versions("hashed.msi")[0], ["versioned files with a hash row: program"])


if __name__ == "__main__":
    unittest.main()
