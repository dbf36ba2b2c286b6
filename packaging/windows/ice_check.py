#!/usr/bin/env python3
"""Checks an MSI's tables against the ICE rules (Windows Installer's
internal consistency evaluators) that apply to Kelvaro's package, as an IT
department's validator does: ICE03, 09, 18, 30, 38, 43, 57, 60, 61, 63, 64,
68, 82 and 105. Each rule follows Microsoft's description of it; Orca and
msival2 are Windows programs, so the rules are read here from the tables that
msitools exports.

Prints one line per finding ("ICE03 error: ...", "ICE61 warning: ..."), then
a count, and exits 1 when there is an error, or a warning of a rule not
named with --accept (the README says why each accepted one is right).

usage: packaging/windows/ice_check.py [--accept ICEnn]... MSI
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Folders in the user's profile (ICE38, ICE43, ICE57, ICE64): what is
# installed there exists once per user.
PROFILE_FOLDERS = {
    "AdminToolsFolder", "AppDataFolder", "DesktopFolder", "FavoritesFolder", "FontsFolder", "LocalAppDataFolder",
    "MyPicturesFolder", "NetHoodFolder", "PersonalFolder", "PrintHoodFolder", "ProgramMenuFolder", "RecentFolder",
    "SendToFolder", "StartMenuFolder", "StartupFolder", "TemplateFolder",
}
# Folders whose contents the whole machine shares (ICE105).
MACHINE_FOLDERS = {
    "CommonAppDataFolder", "CommonFiles64Folder", "CommonFilesFolder", "ProgramFiles64Folder", "ProgramFilesFolder",
    "System16Folder", "System64Folder", "SystemFolder", "WindowsFolder",
}
SYSTEM_FOLDERS = {"SystemFolder", "System64Folder", "System16Folder"}
SEQUENCES = ["AdminExecuteSequence", "AdminUISequence", "AdvtExecuteSequence", "InstallExecuteSequence",
             "InstallUISequence"]

COMPONENT_PERMANENT = 0x10
COMPONENT_REGISTRY_KEY_PATH = 0x4
HKCR, HKCU, HKLM, HKU, HKMU = 0, 1, 2, 3, -1
UPGRADE_VERSION_MAX_INCLUSIVE = 0x200
CA_IN_SCRIPT = 0x400
CA_NO_IMPERSONATE = 0x800
CA_TS_AWARE = 0x4000
# The custom action types that exist: the low six bits (what runs, and
# where it comes from).
CA_BASE_TYPES = {1, 2, 5, 6, 7, 17, 18, 19, 21, 22, 23, 34, 35, 37, 38, 39, 50, 51, 53, 54}
# Every option bit Windows Installer defines: return processing (0x40,
# 0x80), scheduling (0x100, 0x200), in-script execution (0x400 with
# 0x100, 0x200, 0x800, 0x4000), the 64-bit script bit (0x1000) and
# msidbCustomActionTypeHideTarget (0x2000), msidbCustomActionTypePatchUninstall (0x8000).
CA_OPTION_BITS = 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000

# Characters no name may have, and the ones a short (8.3) name may not have either.
LONG_NAME_INVALID = set('\\?|><:/*"')
SHORT_NAME_INVALID = LONG_NAME_INVALID | set("+,;=[] ")
GUID = re.compile(r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


class Database:
    """An MSI's tables: name -> list of rows, each a dict of column -> text
    (an empty text for a null). Tests build one from rows directly."""

    def __init__(self, tables):
        self.tables = tables

    def rows(self, name):
        return self.tables.get(name, [])

    def index(self, name, key):
        return {row[key]: row for row in self.rows(name)}

    def properties(self):
        return {row["Property"]: row["Value"] for row in self.rows("Property")}


def export(msi):
    """The MSI's tables, read with msitools' msiinfo."""
    msi = os.path.abspath(msi)
    # msiinfo writes a table's binary cells as files into the folder it runs in.
    with tempfile.TemporaryDirectory() as scratch:
        def run(*command):
            return subprocess.run(command, capture_output=True, check=True, cwd=scratch).stdout.decode("utf-8")

        tables = {}
        for name in run("msiinfo", "tables", msi).split():
            if name.startswith("_"):
                continue
            lines = run("msiinfo", "export", msi, name).split("\r\n")
            columns = lines[0].split("\t")
            tables[name] = [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]
    return Database(tables)


def integer(text, default=0):
    return int(text) if text not in ("", None) else default


def short_name_valid(name):
    base, dot, extension = name.partition(".")
    return (0 < len(base) <= 8 and len(extension) <= 3 and "." not in extension
            and (extension or not dot) and not SHORT_NAME_INVALID & set(name))


def long_name_valid(name):
    return 0 < len(name) <= 255 and not LONG_NAME_INVALID & set(name) and name.strip(" .") == name


def filename_problem(value):
    """What is wrong with a Filename column's value ("short|long" or a name
    that is a valid short name itself), or None."""
    if "|" in value:
        short, _, long = value.partition("|")
        if not short_name_valid(short):
            return f"the short name {short!r} is not an 8.3 name"
        if not long_name_valid(long):
            return f"the long name {long!r} is not a valid file name"
        return None
    if not short_name_valid(value):
        return f"{value!r} has no short name (it is not an 8.3 name itself, and there is no SHORT|long)"
    return None


def names(value):
    """The short and long names of a Filename value."""
    short, _, long = value.rpartition("|")
    return {name.lower() for name in (short, long) if name}


def target_name(default_dir):
    """A Directory row's target name from DefaultDir (target[:source])."""
    return default_dir.split(":")[0]


def is_root(row):
    return row["Directory_Parent"] in ("", row["Directory"])


def ice03(db):
    """Basic data: names, short names, identifiers, GUIDs and the keys
    that rows refer to."""
    found = []
    for row in db.rows("File"):
        problem = filename_problem(row["FileName"])
        if problem:
            found.append(("error", f"File {row['File']}: {problem}"))
    for row in db.rows("Directory"):
        if is_root(row):
            continue
        for part in row["DefaultDir"].split(":"):
            if part != "." and part != "":
                problem = filename_problem(part)
                if problem:
                    found.append(("error", f"Directory {row['Directory']}: {problem}"))
    for row in db.rows("Shortcut"):
        problem = filename_problem(row["Name"])
        if problem:
            found.append(("error", f"Shortcut {row['Shortcut']}: {problem}"))
    for table, key in [("Directory", "Directory"), ("Component", "Component"), ("File", "File"),
                       ("Feature", "Feature"), ("CustomAction", "Action"), ("Binary", "Name"),
                       ("Registry", "Registry"), ("Shortcut", "Shortcut"), ("Icon", "Name")]:
        for row in db.rows(table):
            if not IDENTIFIER.match(row[key]):
                found.append(("error", f"{table} {row[key]!r}: not a valid identifier"))
    for row in db.rows("Component"):
        if row["ComponentId"] and not GUID.match(row["ComponentId"]):
            found.append(("error", f"Component {row['Component']}: {row['ComponentId']!r} is not an uppercase GUID"))
    properties = db.properties()
    for name in ("ProductCode", "UpgradeCode"):
        if not GUID.match(properties.get(name, "")):
            found.append(("error", f"Property {name}: {properties.get(name)!r} is not an uppercase GUID"))
    references = [("File", "Component_", "Component"), ("Component", "Directory_", "Directory"),
                  ("Directory", "Directory_Parent", "Directory"), ("FeatureComponents", "Component_", "Component"),
                  ("FeatureComponents", "Feature_", "Feature"), ("Registry", "Component_", "Component"),
                  ("Shortcut", "Component_", "Component"), ("Shortcut", "Directory_", "Directory"),
                  ("Shortcut", "Icon_", "Icon"), ("CreateFolder", "Component_", "Component"),
                  ("CreateFolder", "Directory_", "Directory"), ("RemoveFile", "Component_", "Component"),
                  ("MsiFileHash", "File_", "File")]
    keys = {"Component": "Component", "Directory": "Directory", "Feature": "Feature", "Icon": "Name", "File": "File"}
    for table, column, target in references:
        known = set(db.index(target, keys[target]))
        for row in db.rows(table):
            if row.get(column) and row[column] not in known:
                found.append(("error", f"{table}.{column} {row[column]!r}: no such row in {target}"))
    return found


def ice09(db):
    """Components in the system folder are permanent."""
    return [("warning", f"Component {row['Component']} installs into {row['Directory_']} but is not permanent")
            for row in db.rows("Component")
            if row["Directory_"] in SYSTEM_FOLDERS and not integer(row["Attributes"]) & COMPONENT_PERMANENT]


def ice18(db):
    """A component whose key path is its folder creates that folder."""
    created = {(row["Directory_"], row["Component_"]) for row in db.rows("CreateFolder")}
    return [("error", f"Component {row['Component']} has its folder {row['Directory_']} as key path, "
                      "which it does not create (no CreateFolder row)")
            for row in db.rows("Component")
            if not row["KeyPath"] and not integer(row["Attributes"]) & COMPONENT_REGISTRY_KEY_PATH
            and (row["Directory_"], row["Component"]) not in created]


def ancestors(db):
    """Each folder and the folders above it, itself first."""
    directories = db.index("Directory", "Directory")
    chains = {}
    for name in directories:
        chain, current = [], name
        while current and current not in chain:
            chain.append(current)
            row = directories.get(current)
            current = None if row is None or is_root(row) else row["Directory_Parent"]
        chains[name] = chain
    return chains


def paths(db):
    """Each folder's target path as the names that can stand for each of its
    levels (short or long), root first."""
    directories = db.index("Directory", "Directory")
    chains = ancestors(db)
    result = {}
    for name, chain in chains.items():
        levels = []
        for folder in reversed(chain):
            row = directories.get(folder)
            if row is None or is_root(row):
                levels.append({folder.lower()})
            elif target_name(row["DefaultDir"]) != ".":
                levels.append(names(target_name(row["DefaultDir"])))
        result[name] = levels
    return result


def ice30(db):
    """No two components put a file at the same place (by long or short name)."""
    components = db.index("Component", "Component")
    folder_paths = paths(db)
    seen, found = {}, []
    for row in db.rows("File"):
        component = components.get(row["Component_"])
        if component is None:
            continue
        levels = folder_paths.get(component["Directory_"], [])
        for name in names(row["FileName"]):
            key = (tuple(frozenset(level) for level in levels), name)
            other = seen.setdefault(key, row)
            if other is not row and other["Component_"] != row["Component_"]:
                found.append(("error", f"File {row['File']} ({row['Component_']}) and File {other['File']} "
                                       f"({other['Component_']}) both install {name} in {component['Directory_']}"))
    return found


def in_profile(db, folder, chains=None):
    chains = chains or ancestors(db)
    return any(name in PROFILE_FOLDERS for name in chains.get(folder, [folder]))


def key_path_root(db, component):
    """The registry root of a component's key path, or None when it is not a
    registry value of its own."""
    if not integer(component["Attributes"]) & COMPONENT_REGISTRY_KEY_PATH or not component["KeyPath"]:
        return None
    row = db.index("Registry", "Registry").get(component["KeyPath"])
    if row is None or row["Component_"] != component["Component"]:
        return None
    return integer(row["Root"])


def hkcu_key_path_problem(db, component):
    if not integer(component["Attributes"]) & COMPONENT_REGISTRY_KEY_PATH:
        return "a file or folder is its KeyPath, not a registry value under HKCU"
    if not component["KeyPath"]:
        return "its KeyPath is null"
    row = db.index("Registry", "Registry").get(component["KeyPath"])
    if row is None:
        return f"its KeyPath {component['KeyPath']} is no Registry row"
    if row["Component_"] != component["Component"]:
        return f"its KeyPath {component['KeyPath']} belongs to {row['Component_']}"
    if integer(row["Root"]) != HKCU:
        return f"its KeyPath {component['KeyPath']} is not under HKCU"
    return None


def ice38(db):
    """A component in the user's profile has an HKCU value as key path."""
    chains = ancestors(db)
    found = []
    for component in db.rows("Component"):
        if in_profile(db, component["Directory_"], chains):
            problem = hkcu_key_path_problem(db, component)
            if problem:
                found.append(("error", f"Component {component['Component']} installs to the user profile: {problem}"))
    return found


def advertised(db, shortcut):
    return shortcut["Target"] in db.index("Feature", "Feature")


def ice43(db):
    """A component with a non-advertised shortcut has an HKCU value as key path."""
    components = db.index("Component", "Component")
    found, reported = [], set()
    for shortcut in db.rows("Shortcut"):
        component = components.get(shortcut["Component_"])
        if component is None or advertised(db, shortcut) or component["Component"] in reported:
            continue
        problem = hkcu_key_path_problem(db, component)
        if problem:
            reported.add(component["Component"])
            found.append(("error", f"Component {component['Component']} has non-advertised shortcuts: {problem}"))
    return found


def ice57(db):
    """No component mixes what exists per user with what exists per machine."""
    chains = ancestors(db)
    user, machine, either = {}, {}, {}

    def note(kinds, component, what):
        kinds.setdefault(component, []).append(what)

    components = db.index("Component", "Component")
    for row in db.rows("File"):
        component = components.get(row["Component_"])
        if component:
            kinds = user if in_profile(db, component["Directory_"], chains) else machine
            note(kinds, row["Component_"], f"file {row['File']}")
    for row in db.rows("Registry"):
        root = integer(row["Root"])
        kinds = user if root == HKCU else either if root == HKMU else machine
        note(kinds, row["Component_"], f"registry value {row['Registry']}")
    for row in db.rows("Shortcut"):
        if not advertised(db, row):
            kinds = user if in_profile(db, row["Directory_"], chains) else machine
            note(kinds, row["Component_"], f"shortcut {row['Shortcut']}")
    found = []
    for name, component in components.items():
        root = key_path_root(db, component)
        if root is None:
            key = "user" if in_profile(db, component["Directory_"], chains) else "machine"
        else:
            key = "user" if root == HKCU else "either" if root == HKMU else "machine"
        has_user, has_machine, has_either = name in user, name in machine, name in either
        if has_user and has_machine:
            level = "warning" if key == "user" else "error"
            found.append((level, f"Component {name} has both per-user data ({', '.join(user[name])}) and "
                                 f"per-machine data ({', '.join(machine[name])}) with a per-{key} KeyPath"))
        elif has_either and key == "machine":
            found.append(("error", f"Component {name} has a registry value that can be per-user or per-machine "
                                   f"({', '.join(either[name])}) and a per-machine KeyPath"))
        elif has_user and key == "either":
            found.append(("error", f"Component {name} has per-user data and a KeyPath that can be either"))
    return found


def ice60(db):
    """A versioned file that is not a font carries its language."""
    fonts = {row["File_"] for row in db.rows("Font")}
    files = db.index("File", "File")
    return [("warning", f"File {row['File']} ({row['FileName']}) has the version {row['Version']} "
                        "but no Language: a repair copies it again")
            for row in db.rows("File")
            if row["Version"] and row["Version"] not in files and not row["Language"] and row["File"] not in fonts]


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def ice61(db):
    """The Upgrade table finds what it should, and its properties pass to
    the installation."""
    properties = db.properties()
    secure = set(properties.get("SecureCustomProperties", "").split(";"))
    product = properties.get("ProductVersion", "")
    found = []
    for row in db.rows("Upgrade"):
        action = row["ActionProperty"]
        if action != action.upper():
            found.append(("error", f"Upgrade row {action}: the ActionProperty is not all uppercase"))
        if action not in secure:
            found.append(("error", f"Upgrade row {action}: the ActionProperty is not in SecureCustomProperties"))
        low, high = row["VersionMin"], row["VersionMax"]
        if low and high and version_tuple(low) > version_tuple(high):
            found.append(("error", f"Upgrade row {action}: VersionMin {low} is above VersionMax {high}"))
        if row["UpgradeCode"] == properties.get("UpgradeCode") and product and not integer(row["Attributes"]) & 0x2:
            if not high:
                found.append(("warning", f"Upgrade row {action}: no VersionMax, so it removes newer versions too"))
            elif version_tuple(high) > version_tuple(product) or (
                    version_tuple(high) == version_tuple(product)
                    and integer(row["Attributes"]) & UPGRADE_VERSION_MAX_INCLUSIVE):
                found.append(("warning", f"Upgrade row {action}: the maximum version {high} is not less than "
                                         f"the product's {product}, so it also removes the same version"))
    return found


def ice63(db):
    """RemoveExistingProducts is where removing the old version can be undone
    or cannot break the new one."""
    sequence = {row["Action"]: integer(row["Sequence"], None) for row in db.rows("InstallExecuteSequence")}
    remove = sequence.get("RemoveExistingProducts")
    if remove is None:
        return []
    validate, initialize = sequence.get("InstallValidate"), sequence.get("InstallInitialize")
    finalize = sequence.get("InstallFinalize")
    if initialize is not None and remove < initialize:
        if validate is None or remove > validate:
            return []
        return [("warning", "RemoveExistingProducts comes before InstallValidate")]
    if finalize is not None and remove > finalize:
        return []
    between = [action for action, number in sequence.items()
               if number is not None and initialize is not None and initialize < number < remove]
    if not between:
        return []
    for marker in ("InstallExecute", "InstallExecuteAgain"):
        if marker in sequence and sequence[marker] is not None and sequence[marker] < remove:
            return []
    return [("warning", "RemoveExistingProducts is after InstallInitialize but not right after it nor after "
                        f"InstallExecute ({', '.join(sorted(between))} between)")]


def ice64(db):
    """A folder the package makes in the user's profile is removed with it."""
    chains = ancestors(db)
    removed = {row["DirProperty"] for row in db.rows("RemoveFile") if not row.get("FileName")}
    return [("error", f"Directory {name} is in the user profile but not in the RemoveFile table")
            for name, chain in chains.items()
            if name not in PROFILE_FOLDERS and any(folder in PROFILE_FOLDERS for folder in chain[1:])
            and name not in removed]


def ice68(db):
    """Every custom action's type exists and none carries bits that mean nothing."""
    found = []
    for row in db.rows("CustomAction"):
        kind = integer(row["Type"])
        if kind & 0x3F not in CA_BASE_TYPES or kind & ~(0x3F | CA_OPTION_BITS):
            found.append(("error", f"CustomAction {row['Action']}: {kind} is not a valid custom action type"))
        elif kind & CA_NO_IMPERSONATE and not kind & CA_IN_SCRIPT:
            found.append(("warning", f"CustomAction {row['Action']} ({kind}) is marked not to impersonate "
                                     "(msidbCustomActionTypeNoImpersonate), which only a deferred action can be"))
        elif kind & CA_TS_AWARE and not kind & CA_IN_SCRIPT:
            found.append(("warning", f"CustomAction {row['Action']} ({kind}) is marked terminal-server aware, "
                                     "which only a deferred action can be"))
    return found


def ice82(db):
    """No two actions of one sequence share a number."""
    found = []
    for table in SEQUENCES:
        seen = {}
        for row in db.rows(table):
            number = row["Sequence"]
            if number and integer(number) > 0:
                seen.setdefault(number, []).append(row["Action"])
        for number, actions in sorted(seen.items()):
            if len(actions) > 1:
                found.append(("warning", f"{table}: {', '.join(sorted(actions))} share the sequence number {number}"))
    return found


def ice105(db):
    """A per-user package (ALLUSERS=2 with MSIINSTALLPERUSER=1) puts
    nothing where the whole machine reads it."""
    properties = db.properties()
    if properties.get("ALLUSERS") != "2" or properties.get("MSIINSTALLPERUSER") != "1":
        return []
    chains = ancestors(db)
    found = [("error", f"Component {row['Component']} of a per-user package installs under a per-machine folder")
             for row in db.rows("Component")
             if any(folder in MACHINE_FOLDERS for folder in chains.get(row["Directory_"], []))]
    found += [("error", f"Registry {row['Registry']} of a per-user package is under HKLM, HKCR or HKU")
              for row in db.rows("Registry") if integer(row["Root"]) in (HKCR, HKLM, HKU)]
    return found


RULES = [("ICE03", ice03), ("ICE09", ice09), ("ICE18", ice18), ("ICE30", ice30), ("ICE38", ice38),
         ("ICE43", ice43), ("ICE57", ice57), ("ICE60", ice60), ("ICE61", ice61), ("ICE63", ice63),
         ("ICE64", ice64), ("ICE68", ice68), ("ICE82", ice82), ("ICE105", ice105)]


def check(db):
    """Every finding as (rule, level, message)."""
    return [(name, level, message) for name, rule in RULES for level, message in rule(db)]


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("msi")
    parser.add_argument("--accept", action="append", default=[], metavar="ICEnn",
                        help="a rule whose warnings are known and written down (repeatable)")
    options = parser.parse_args(arguments)
    try:
        db = export(options.msi)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"ice_check.py: cannot read {options.msi}: {error}", file=sys.stderr)
        return 2
    findings = check(db)
    for name, level, message in findings:
        accepted = " (accepted)" if level == "warning" and name in options.accept else ""
        print(f"{name} {level}{accepted}: {message}")
    errors = sum(1 for _, level, _ in findings if level == "error")
    refused = sum(1 for name, level, _ in findings if level == "warning" and name not in options.accept)
    print(f"ice_check.py: {errors} errors, {len(findings) - errors} warnings, {refused} of them not accepted "
          f"({', '.join(name for name, _ in RULES)})")
    return 1 if errors or refused else 0


if __name__ == "__main__":
    sys.exit(main())
