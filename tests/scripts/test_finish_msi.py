#!/usr/bin/env python3
"""packaging/windows/finish_msi.py: what it writes into a package wixl built,
read back from the package; its short names; its PackageCode."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINDOWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows")
sys.path.insert(0, WINDOWS)
import finish_msi  # noqa: E402
import ice_check  # noqa: E402

MSI_TOOLS = ("wixl", "msibuild", "msiinfo")
MINGW = ("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres")

# A per-machine package as kelvaro.wxs makes it, in Chinese, with a major
# upgrade, a folder below INSTALLDIR, a versioned DLL there with a long name
# and an unversioned file, and the install folder kept in a property.
PRODUCT_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="11111111-2222-3333-4444-555555555555" Name="Finish test" Language="2052" Version="1.2.0"
           Manufacturer="Kelvaro" UpgradeCode="5C0F0C3E-3A8E-4E43-9F3B-1B7B1C1D2E3F">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Languages="2052"
             SummaryCodepage="936"/>
    <Media Id="1" Cabinet="test.cab" EmbedCab="yes"/>
    <MajorUpgrade/>
    <Property Id="KELVARO_INSTALLED_DIR" Value="x"/>
    <CustomAction Id="KeepInstalledDir" Property="INSTALLDIR" Value="[KELVARO_INSTALLED_DIR]"/>
    <InstallExecuteSequence><Custom Action="KeepInstalledDir" Sequence="51"/></InstallExecuteSequence>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Test">
          <Component Id="notes" Guid="0D7C5B6A-9E2F-4C1D-8B3A-2F4E6A8C0B1D" Win64="yes">
            <File Id="notes" Source="deployed/release-notes.txt" KeyPath="yes"/>
          </Component>
          <Directory Id="plugins" Name="platforms">
            <Component Id="plugin" Guid="6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" Win64="yes">
              <File Id="plugin" Source="deployed/platforms/versioned-plugin.dll" KeyPath="yes"/>
            </Component>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="all" Level="1"><ComponentRef Id="notes"/><ComponentRef Id="plugin"/></Feature>
  </Product>
</Wix>
"""
VERSION_RC = """1 VERSIONINFO
FILEVERSION 6,4,2,7
BEGIN
BLOCK "VarFileInfo"
BEGIN
  VALUE "Translation", 0x804, 1200
END
END
"""


def rows(msi, table):
    return finish_msi.Table(msi, table).rows


@unittest.skipUnless(all(map(shutil.which, MSI_TOOLS + MINGW)),
                     "needs wixl, msitools and mingw-w64 (scripts/install-deps --windows)")
class Finish(unittest.TestCase):
    """The finished package, as Windows Installer reads it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        run = lambda *command: subprocess.run(command, cwd=cls.scratch, check=True, capture_output=True)
        os.makedirs(os.path.join(cls.scratch, "deployed", "platforms"))
        with open(os.path.join(cls.scratch, "deployed", "release-notes.txt"), "w") as file:
            file.write("notes\n")
        with open(os.path.join(cls.scratch, "plugin.c"), "w") as file:
            file.write("int plugin;\n")
        with open(os.path.join(cls.scratch, "plugin.rc"), "w") as file:
            file.write(VERSION_RC)
        with open(os.path.join(cls.scratch, "test.wxs"), "w") as file:
            file.write(PRODUCT_WXS)
        run("x86_64-w64-mingw32-windres", "plugin.rc", "-O", "coff", "-o", "plugin.res")
        run("x86_64-w64-mingw32-gcc", "-shared", "-s", "-o", "deployed/platforms/versioned-plugin.dll",
            "plugin.c", "plugin.res")
        run("wixl", "-a", "x64", "-o", "built.msi", "test.wxs")
        cls.codes = []
        for name in ("one.msi", "two.msi"):
            shutil.copy(os.path.join(cls.scratch, "built.msi"), os.path.join(cls.scratch, name))
            # Each finished as scripts/windows-package finishes the MSI.
            subprocess.run([sys.executable, os.path.join(WINDOWS, "finish_msi.py"), name, "deployed"],
                           cwd=cls.scratch, check=True, capture_output=True)
            cls.codes.append(finish_msi.summary(os.path.join(cls.scratch, name))["Revision number (UUID)"])
        cls.msi = os.path.join(cls.scratch, "one.msi")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_versioned_file_carries_its_version_and_no_hash(self):
        files = {row["File"]: row for row in rows(self.msi, "File")}
        self.assertEqual((files["plugin"]["Version"], files["plugin"]["Language"]), ("6.4.2.7", "2052"))
        self.assertEqual(files["notes"]["Version"], "")
        self.assertEqual({row["File_"] for row in rows(self.msi, "MsiFileHash")}, {"notes"})

    def test_every_name_has_a_short_name(self):
        names = {row["File"]: row["FileName"] for row in rows(self.msi, "File")}
        self.assertEqual(names, {"notes": "RELEAS~1.TXT|release-notes.txt",
                                 "plugin": "VERSIO~1.DLL|versioned-plugin.dll"})
        folders = {row["Directory"]: row["DefaultDir"] for row in rows(self.msi, "Directory")}
        self.assertEqual(folders["plugins"], "PLATFO~1|platforms")

    def test_the_same_version_upgrades_and_the_feature_is_never_advertised(self):
        upgrades = {row["ActionProperty"]: row["Attributes"] for row in rows(self.msi, "Upgrade")}
        self.assertEqual(upgrades["WIX_UPGRADE_DETECTED"], "513")
        (feature,) = rows(self.msi, "Feature")
        self.assertEqual(int(feature["Attributes"]) & 24, 24)
        self.assertFalse([row for row in rows(self.msi, "CustomAction") if int(row["Type"]) & 0xC00 == 0x800])
        secure = finish_msi.properties(self.msi)["SecureCustomProperties"].split(";")
        self.assertLessEqual({"INSTALLDIR", "KELVARO_INSTALLED_DIR"}, set(secure))

    def test_the_summary_has_the_products_language_and_a_package_code_of_its_bytes(self):
        self.assertTrue(finish_msi.summary(self.msi)["Template"].endswith(";2052"))
        self.assertRegex(self.codes[0], r"^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$")
        self.assertEqual(self.codes[0], self.codes[1])

    def test_a_file_missing_from_the_folder_fails_the_run(self):
        shutil.copy(os.path.join(self.scratch, "built.msi"), os.path.join(self.scratch, "missing.msi"))
        result = subprocess.run([sys.executable, os.path.join(WINDOWS, "finish_msi.py"), "missing.msi", "platforms"],
                                cwd=self.scratch, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("release-notes.txt is not in platforms", result.stderr)


class ShortNames(unittest.TestCase):
    # The long names of one folder, and the short names they must get.
    CASES = [
        ("names that are short already stay", ["Qt6Core.dll", "LICENSE.txt", "styles"],
         ["Qt6Core.dll", "LICENSE.txt", "styles"]),
        ("characters a short name cannot have go", ["libstdc++-6.dll", "qtbase_zh_CN.qm", "GPL-3.0.txt"],
         ["LIBSTD~1.DLL|libstdc++-6.dll", "QTBASE~1.QM|qtbase_zh_CN.qm", "GPL-30~1.TXT|GPL-3.0.txt"]),
        ("names that begin alike count on", ["libwinpthread-1.dll", "libwinpthread-2.dll"],
         ["LIBWIN~1.DLL|libwinpthread-1.dll", "LIBWIN~2.DLL|libwinpthread-2.dll"]),
        ("a short name already taken by a real name is skipped", ["PLATFO~1", "platforms"],
         ["PLATFO~1", "PLATFO~2|platforms"]),
        ("no extension", ["configure-options"], ["CONFIG~1|configure-options"]),
    ]

    def test_short_names(self):
        for what, names, expected in self.CASES:
            with self.subTest(what):
                chosen = finish_msi.short_names(names)
                self.assertEqual([chosen[name] for name in names], expected)
                # The same in any order of the folder's listing.
                self.assertEqual(finish_msi.short_names(list(reversed(names))), chosen)
                for value in chosen.values():
                    self.assertIsNone(ice_check.filename_problem(value), value)


# The smallest package wixl builds: one file, one feature.
SMALL_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="11111111-2222-3333-4444-555555555555" Name="Package code test" Language="1033" Version="1.0.0"
           Manufacturer="Kelvaro" UpgradeCode="5C0F0C3E-3A8E-4E43-9F3B-1B7B1C1D2E3F">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="test.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Test">
          <Component Id="notes" Guid="0D7C5B6A-9E2F-4C1D-8B3A-2F4E6A8C0B1D" Win64="yes">
            <File Id="notes" Source="notes.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="all" Level="1"><ComponentRef Id="notes"/></Feature>
  </Product>
</Wix>
"""


@unittest.skipUnless(all(map(shutil.which, MSI_TOOLS)), "needs wixl and msitools (scripts/install-deps --test)")
class PackageCode(unittest.TestCase):
    """The PackageCode follows every byte of the package, and nothing else."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        with open(os.path.join(self.scratch, "notes.txt"), "w") as file:
            file.write("notes\n")
        with open(os.path.join(self.scratch, "test.wxs"), "w") as file:
            file.write(SMALL_WXS)
        subprocess.run(["wixl", "-a", "x64", "-o", "built.msi", "test.wxs"], cwd=self.scratch, check=True,
                       capture_output=True)

    def copy(self, name, change=None):
        path = os.path.join(self.scratch, name)
        shutil.copy(os.path.join(self.scratch, "built.msi"), path)
        if change:
            change(path)
        return finish_msi.set_package_code(path)

    @staticmethod
    def feature_level(path):
        features = finish_msi.Table(path, "Feature")
        features.rows[0]["Level"] = "2"
        features.write()

    @staticmethod
    def author(path):
        fields = finish_msi.summary(path)
        subprocess.run(["msibuild", path, "-s", fields["Subject"], "Someone else", fields["Template"],
                        finish_msi.PLACEHOLDER_CODE], check=True, capture_output=True)

    @staticmethod
    def another_made_up_code(path):
        fields = finish_msi.summary(path)
        subprocess.run(["msibuild", path, "-s", fields["Subject"], fields["Author"], fields["Template"],
                        "{9D0E1F2A-3B4C-4D5E-8F60-718293A4B5C6}"], check=True, capture_output=True)

    def test_the_package_code(self):
        code = self.copy("one.msi")
        self.assertRegex(code, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$")
        self.assertEqual(finish_msi.summary(os.path.join(self.scratch, "one.msi"))["Revision number (UUID)"], code)
        for what, change, same in [("the same package", None, True),
                                   ("the same package with another code wixl made up", self.another_made_up_code,
                                    True),
                                   ("a packaging-only change: one feature attribute", self.feature_level, False),
                                   ("another summary", self.author, False)]:
            with self.subTest(what):
                other = self.copy("other.msi", change)
                self.assertEqual(other == code, same, (code, other))


if __name__ == "__main__":
    unittest.main()
