#!/usr/bin/env python3
"""packaging/windows/ice_check.py: each ICE rule finds its fault in a small
package that is otherwise clean, and the clean package passes every rule."""

import copy
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
windows = os.path.join(here, "..", "..", "packaging", "windows")
sys.path.insert(0, windows)
import ice_check  # noqa: E402
import product  # noqa: E402


# A per-machine package as kelvaro.wxs makes it: a program and a DLL in
# Program Files, a folder below, a Start-menu shortcut with an HKCU key path,
# the install folder recorded under HKLM, a major upgrade.
CLEAN = {
    "Property": [{"Property": "ProductCode", "Value": "{11111111-2222-3333-4444-555555555555}"},
                 {"Property": "UpgradeCode", "Value": product.UPGRADE_CODE},
                 {"Property": "ProductVersion", "Value": "1.2.0"}, {"Property": "ALLUSERS", "Value": "1"},
                 {"Property": "SecureCustomProperties", "Value": "WIX_UPGRADE_DETECTED;WIX_DOWNGRADE_DETECTED"}],
    "Directory": [{"Directory": "TARGETDIR", "Directory_Parent": "", "DefaultDir": "SourceDir"},
                  {"Directory": "ProgramFiles64Folder", "Directory_Parent": "TARGETDIR", "DefaultDir": "."},
                  {"Directory": "ProgramMenuFolder", "Directory_Parent": "TARGETDIR", "DefaultDir": "."},
                  {"Directory": "INSTALLDIR", "Directory_Parent": "ProgramFiles64Folder", "DefaultDir": "Kelvaro"},
                  {"Directory": "platforms", "Directory_Parent": "INSTALLDIR", "DefaultDir": "PLATFO~1|platforms"}],
    "Component": [
        {"Component": "program", "ComponentId": "{A0000000-0000-0000-0000-000000000001}", "Directory_": "INSTALLDIR",
         "Attributes": "256", "Condition": "", "KeyPath": "program"},
        {"Component": "plugin", "ComponentId": "{A0000000-0000-0000-0000-000000000002}", "Directory_": "platforms",
         "Attributes": "256", "Condition": "", "KeyPath": "plugin"},
        {"Component": "shortcut", "ComponentId": "{A0000000-0000-0000-0000-000000000003}",
         "Directory_": "ProgramMenuFolder", "Attributes": "260", "Condition": "", "KeyPath": "menu_value"},
        {"Component": "record", "ComponentId": "{A0000000-0000-0000-0000-000000000004}", "Directory_": "INSTALLDIR",
         "Attributes": "260", "Condition": "", "KeyPath": "folder_value"}],
    "File": [{"File": "program", "Component_": "program", "FileName": "kelvaro.exe", "Version": "1.2.0.0",
              "Language": "2052"},
             {"File": "plugin", "Component_": "plugin", "FileName": "QWINDO~1.DLL|qwindowsvistastyle.dll",
              "Version": "6.4.2.0", "Language": "1033"}],
    "Registry": [{"Registry": "menu_value", "Root": "1", "Key": "Software\\Kelvaro", "Name": "StartMenuEntry",
                  "Value": "#1", "Component_": "shortcut"},
                 {"Registry": "folder_value", "Root": "2", "Key": "Software\\Kelvaro", "Name": "InstallDir",
                  "Value": "[INSTALLDIR]", "Component_": "record"}],
    "Shortcut": [{"Shortcut": "kelvaro_shortcut", "Directory_": "ProgramMenuFolder", "Name": "Kelvaro",
                  "Component_": "shortcut", "Target": "[INSTALLDIR]kelvaro.exe", "Icon_": ""}],
    "Feature": [{"Feature": "kelvaro", "Attributes": "24"}],
    "FeatureComponents": [{"Feature_": "kelvaro", "Component_": name}
                          for name in ("program", "plugin", "shortcut", "record")],
    "Upgrade": [{"UpgradeCode": product.UPGRADE_CODE, "VersionMin": "", "VersionMax": "1.2.0",
                 "Attributes": "1", "ActionProperty": "WIX_UPGRADE_DETECTED"},
                {"UpgradeCode": product.UPGRADE_CODE, "VersionMin": "1.2.0", "VersionMax": "",
                 "Attributes": "2", "ActionProperty": "WIX_DOWNGRADE_DETECTED"}],
    "CustomAction": [{"Action": "SetArpInstallLocation", "Type": "51", "Source": "ARPINSTALLLOCATION",
                      "Target": "[INSTALLDIR]"},
                     {"Action": "KelvaroInstallChecks", "Type": "1", "Source": "install_checks",
                      "Target": "KelvaroInstallChecks"}],
    "InstallExecuteSequence": [{"Action": action, "Condition": "", "Sequence": str(number)} for action, number in [
        ("FindRelatedProducts", 25), ("CostFinalize", 1000), ("SetArpInstallLocation", 1001),
        ("KelvaroInstallChecks", 1002), ("InstallValidate", 1400), ("RemoveExistingProducts", 1401),
        ("InstallInitialize", 1500), ("InstallFiles", 4000), ("InstallFinalize", 6600)]],
}


def row(db, table, key, value):
    return next(entry for entry in db[table] if entry[key] == value)


def put(table, key, value, column, new):
    def change(db):
        row(db, table, key, value)[column] = new
    return change


def add(table, entry):
    return lambda db: db.setdefault(table, []).append(entry)


def both(*changes):
    def change(db):
        for each in changes:
            each(db)
    return change


# Each fault, and every rule (with its level) that must report it: some
# faults break more than one rule, as Microsoft's own validator reports them.
FAULTS = [
    ("a file with a long name only", put("File", "File", "plugin", "FileName", "qwindowsvistastyle.dll"),
     {("ICE03", "error")}),
    ("a short name with a + in it", put("File", "File", "plugin", "FileName", "LIBSTDC+.DLL|libstdc++-6.dll"),
     {("ICE03", "error")}),
    ("a folder with a long name only", put("Directory", "Directory", "platforms", "DefaultDir", "platforms"),
     {("ICE03", "error")}),
    ("a lowercase component GUID", put("Component", "Component", "program", "ComponentId",
                                       "{a0000000-0000-0000-0000-000000000001}"), {("ICE03", "error")}),
    ("a file of a component that does not exist", put("File", "File", "plugin", "Component_", "gone"),
     {("ICE03", "error")}),
    ("a component in System64Folder that is not permanent",
     both(add("Directory", {"Directory": "System64Folder", "Directory_Parent": "TARGETDIR", "DefaultDir": "."}),
          put("Component", "Component", "plugin", "Directory_", "System64Folder")), {("ICE09", "warning")}),
    ("a component with its folder as key path and no CreateFolder row",
     put("Component", "Component", "plugin", "KeyPath", ""), {("ICE18", "error")}),
    ("two components installing one file by its short name",
     add("File", {"File": "again", "Component_": "record", "FileName": "KELVARO.EXE|other.exe", "Version": "",
                  "Language": ""}), {("ICE30", "error")}),
    ("the Start-menu component with an HKLM key path",
     put("Registry", "Registry", "menu_value", "Root", "2"),
     {("ICE38", "error"), ("ICE43", "error"), ("ICE57", "error")}),
    ("a Start-menu component with a file as key path", put("Component", "Component", "shortcut", "Attributes", "256"),
     {("ICE38", "error"), ("ICE43", "error")}),
    ("a non-advertised shortcut whose component's key path is a file in Program Files",
     put("Shortcut", "Shortcut", "kelvaro_shortcut", "Component_", "program"),
     {("ICE43", "error"), ("ICE57", "error")}),
    ("an HKLM value beside the shortcut, HKCU key path",
     put("Registry", "Registry", "folder_value", "Component_", "shortcut"), {("ICE57", "warning")}),
    ("a per-machine file and an HKCU value, the file the key path",
     add("Registry", {"Registry": "user_value", "Root": "1", "Key": "Software\\Kelvaro", "Name": "Seen", "Value": "#1",
                      "Component_": "program"}), {("ICE57", "error")}),
    ("a versioned file without a language", put("File", "File", "plugin", "Language", ""), {("ICE60", "warning")}),
    ("the upgrade's property not secure", put("Property", "Property", "SecureCustomProperties", "Value",
                                              "WIX_DOWNGRADE_DETECTED"), {("ICE61", "error")}),
    ("the upgrade without a maximum version", put("Upgrade", "ActionProperty", "WIX_UPGRADE_DETECTED",
                                                  "VersionMax", ""), {("ICE61", "warning")}),
    ("RemoveExistingProducts in the middle of the installation",
     put("InstallExecuteSequence", "Action", "RemoveExistingProducts", "Sequence", "4500"), {("ICE63", "warning")}),
    ("a folder made in the Start menu and never removed",
     add("Directory", {"Directory": "menu_folder", "Directory_Parent": "ProgramMenuFolder", "DefaultDir": "Kelvaro"}),
     {("ICE64", "error")}),
    ("an immediate set-property action marked not to impersonate",
     put("CustomAction", "Action", "SetArpInstallLocation", "Type", "2099"), {("ICE68", "warning")}),
    ("a custom action type that does not exist", put("CustomAction", "Action", "KelvaroInstallChecks", "Type", "1027"),
     {("ICE68", "error")}),
    ("two actions at one sequence number",
     put("InstallExecuteSequence", "Action", "SetArpInstallLocation", "Sequence", "1002"), {("ICE82", "warning")}),
    ("a per-user package that installs into Program Files",
     both(put("Property", "Property", "ALLUSERS", "Value", "2"),
          add("Property", {"Property": "MSIINSTALLPERUSER", "Value": "1"})), {("ICE105", "error")}),
]


class Rules(unittest.TestCase):
    def findings(self, change=None):
        tables = copy.deepcopy(CLEAN)
        if change:
            change(tables)
        return ice_check.check(ice_check.Database(tables))

    def test_the_clean_package_passes_every_rule(self):
        self.assertEqual(self.findings(), [])

    def test_each_fault_is_found_by_its_rule(self):
        for what, change, expected in FAULTS:
            with self.subTest(what):
                found = self.findings(change)
                self.assertEqual({(name, kind) for name, kind, _ in found}, expected, found)

    def test_a_maximum_version_that_includes_the_product_is_a_warning(self):
        found = self.findings(put("Upgrade", "ActionProperty", "WIX_UPGRADE_DETECTED", "Attributes", "513"))
        self.assertEqual([(name, kind) for name, kind, _ in found], [("ICE61", "warning")])


if __name__ == "__main__":
    unittest.main()
