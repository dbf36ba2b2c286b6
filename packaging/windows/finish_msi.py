#!/usr/bin/env python3
"""Finishes the MSI that wixl wrote from packaging/windows/kelvaro.wxs, before
it is signed, with what WiX would have written and wixl 0.101 cannot:

- each versioned file's version and language in the File table (read from
  its VS_VERSIONINFO), without a hash row, which Windows Installer keeps for
  unversioned files only: its file-versioning rules, repairs and file-version
  detection rules then see versioned files;
- a short (8.3) name beside every long file and folder name;
- no no-impersonation bit on an immediate custom action, where it means nothing;
- the major upgrade's range including the version itself (Upgrade row
  attributes 513, VersionMaxInclusive with MigrateFeatures, as WiX's
  AllowSameVersionUpgrades), so that a rebuild of the same version replaces
  the installed one instead of installing beside it;
- the feature never advertised nor left out (DisallowAdvertise,
  UIDisallowAbsent);
- INSTALLDIR and the search that remembers it secure (WiX's Secure="yes"),
  so that they pass from the user interface to the installation;
- last, the PackageCode (the summary's revision number), derived from every
  byte of the package it finishes.

Each change is read back; a table that does not say what was written fails
the run, as does a summary whose language is not the product's (2052).
"""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installed_files  # noqa: E402
import pe  # noqa: E402

FEATURE_DISALLOW_ADVERTISE = 8
FEATURE_UI_DISALLOW_ABSENT = 16
UPGRADE_VERSION_MAX_INCLUSIVE = 0x200
SECURE = ["INSTALLDIR", "KELVARO_INSTALLED_DIR"]
PLACEHOLDER_CODE = "{00000000-0000-0000-0000-000000000000}"


class Failure(Exception):
    pass


def run(*command):
    # Bytes: msiinfo ends its lines with CRLF, which a table keeps.
    result = subprocess.run(command, capture_output=True, check=False)
    output = result.stdout.decode("utf-8")
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed: {result.stderr.decode('utf-8', 'replace').strip() or output.strip()}")
    return output


class Table:
    """One table as msiinfo exports it: three header lines, then rows."""

    def __init__(self, msi, name):
        self.msi, self.name = msi, name
        lines = run("msiinfo", "export", msi, name).split("\r\n")
        if lines and lines[-1] == "":
            lines.pop()
        self.header = lines[:3]
        self.columns = lines[0].split("\t")
        self.rows = [dict(zip(self.columns, line.split("\t"))) for line in lines[3:]]

    def write(self):
        lines = self.header + ["\t".join(row[column] for column in self.columns) for row in self.rows]
        with tempfile.TemporaryDirectory() as folder:
            idt = os.path.join(folder, self.name + ".idt")
            with open(idt, "w", encoding="utf-8", newline="") as file:
                file.write("\r\n".join(lines) + "\r\n")
            # msibuild replaces the table with the file's rows.
            run("msibuild", self.msi, "-i", idt)


def long_name(default):
    """The long name in a Directory's DefaultDir or a File's FileName
    ("short|long", and for a directory "target:source")."""
    return default.split(":")[0].split("|")[-1]


def relative_folders(msi):
    """Each directory's path relative to INSTALLDIR, for those under it."""
    rows = {row["Directory"]: row for row in Table(msi, "Directory").rows}
    paths = {}

    def path(directory):
        if directory == "INSTALLDIR":
            return ""
        if directory not in paths:
            row = rows.get(directory)
            parent = None if row is None or not row["Directory_Parent"] else path(row["Directory_Parent"])
            name = long_name(row["DefaultDir"]) if row else "."
            paths[directory] = None if parent is None else os.path.join(parent, "" if name == "." else name)
        return paths[directory]

    return {directory: path(directory) for directory in rows}


def set_file_versions(msi, folder):
    folders = relative_folders(msi)
    components = {row["Component"]: row["Directory_"] for row in Table(msi, "Component").rows}
    files = Table(msi, "File")
    versioned = {}
    for row in files.rows:
        relative = folders.get(components.get(row["Component_"]))
        if relative is None:
            raise Failure(f"{msi}: the file {row['File']} is not under INSTALLDIR")
        path = os.path.join(folder, relative, long_name(row["FileName"]))
        if not os.path.isfile(path):
            raise Failure(f"{msi}: {row['FileName']} is not in {folder} (looked for {path})")
        version, languages = pe.version(pe.read(path))
        if version is not None:
            row["Version"], row["Language"] = version, languages
            versioned[row["File"]] = (version, languages)
    files.write()
    hashes = Table(msi, "MsiFileHash")
    hashes.rows = [row for row in hashes.rows if row["File_"] not in versioned]
    hashes.write()

    written = {row["File"]: (row["Version"], row["Language"]) for row in Table(msi, "File").rows}
    left = {row["File_"] for row in Table(msi, "MsiFileHash").rows}
    for file, version in versioned.items():
        if written.get(file) != version or file in left:
            raise Failure(f"{msi}: the File table did not take the version and language {version} of {file}")
    return len(versioned), len(written)


SHORT_NAME_INVALID = set('\\?|><:/*"+,;=[] ')


def is_short_name(name):
    base, dot, extension = name.partition(".")
    return (0 < len(base) <= 8 and len(extension) <= 3 and "." not in extension and (extension or not dot)
            and not SHORT_NAME_INVALID & set(name))


def short_names(long_names):
    """A short (8.3) name for each of the long names in one folder, as
    "SHORT|long", or the name itself where it is a short name already; the
    same names give the same short names in every build (byte order, the
    first free ~N)."""
    taken = {name.upper() for name in long_names if is_short_name(name)}
    result = {}
    for name in sorted(long_names, key=lambda text: text.encode("utf-8")):
        if is_short_name(name):
            result[name] = name
            continue
        stem, _, extension = name.rpartition(".") if "." in name.lstrip(".") else (name, "", "")
        keep = lambda text: "".join(c for c in text.upper() if c.isascii() and c.isprintable()
                                    and c not in SHORT_NAME_INVALID and c != ".")
        stem, extension = keep(stem) or "_", keep(extension)[:3]
        for number in range(1, 1000000):
            suffix = f"~{number}"
            short = stem[:8 - len(suffix)] + suffix + ("." + extension if extension else "")
            if short not in taken:
                break
        taken.add(short)
        result[name] = f"{short}|{name}"
    return result


def set_short_names(msi):
    """Every file and folder name a valid short name, as ICE03 asks: a
    folder's files and subfolders share one set of short names."""
    directories, files = Table(msi, "Directory"), Table(msi, "File")
    components = {row["Component"]: row["Directory_"] for row in Table(msi, "Component").rows}
    in_folder = {}
    for row in directories.rows:
        name = row["DefaultDir"].split(":")[0]
        if row["Directory_Parent"] not in ("", row["Directory"]) and name != "." and "|" not in name:
            in_folder.setdefault(row["Directory_Parent"], []).append((row, "DefaultDir", name))
    for row in files.rows:
        if "|" not in row["FileName"]:
            in_folder.setdefault(components[row["Component_"]], []).append((row, "FileName", row["FileName"]))
    changed = 0
    for entries in in_folder.values():
        chosen = short_names([name for _, _, name in entries])
        for row, column, name in entries:
            if chosen[name] != name:
                row[column] = chosen[name] + row[column][len(name):]
                changed += 1
    directories.write()
    files.write()
    left = [row["DefaultDir"] for row in Table(msi, "Directory").rows
            if row["Directory_Parent"] not in ("", row["Directory"])
            and not all(part == "." or is_short_name(part.split("|")[0]) for part in row["DefaultDir"].split(":"))]
    left += [row["FileName"] for row in Table(msi, "File").rows if not is_short_name(row["FileName"].split("|")[0])]
    if left:
        raise Failure(f"{msi}: these names did not take a short name: {left}")
    return changed


CA_IN_SCRIPT, CA_NO_IMPERSONATE = 0x400, 0x800


def drop_meaningless_bits(msi):
    """wixl marks every set-property action not to impersonate, which only a
    deferred action can be (ICE68): the bit goes."""
    actions = Table(msi, "CustomAction")
    for row in actions.rows:
        kind = int(row["Type"])
        if kind & CA_NO_IMPERSONATE and not kind & CA_IN_SCRIPT:
            row["Type"] = str(kind & ~CA_NO_IMPERSONATE)
    actions.write()
    if any(int(row["Type"]) & CA_NO_IMPERSONATE and not int(row["Type"]) & CA_IN_SCRIPT
           for row in Table(msi, "CustomAction").rows):
        raise Failure(f"{msi}: the CustomAction table kept a no-impersonation bit on an immediate action")


def properties(msi):
    return {row["Property"]: row["Value"] for row in Table(msi, "Property").rows}


def include_own_version(msi):
    version = properties(msi)["ProductVersion"]
    upgrade = Table(msi, "Upgrade")
    changed = 0
    for row in upgrade.rows:
        if row["ActionProperty"] == "WIX_UPGRADE_DETECTED" and row["VersionMax"] == version:
            row["Attributes"] = str(int(row["Attributes"]) | UPGRADE_VERSION_MAX_INCLUSIVE)
            changed += 1
    if changed != 1:
        raise Failure(f"{msi}: no one Upgrade row detects the versions below {version} (kelvaro.wxs' MajorUpgrade)")
    upgrade.write()
    rows = [row for row in Table(msi, "Upgrade").rows if row["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
    if [row["Attributes"] for row in rows] != ["513"]:
        raise Failure(f"{msi}: the Upgrade row did not take the attributes 513: {rows}")


def never_advertise(msi):
    features = Table(msi, "Feature")
    for row in features.rows:
        row["Attributes"] = str(int(row["Attributes"] or 0) | FEATURE_DISALLOW_ADVERTISE | FEATURE_UI_DISALLOW_ABSENT)
    features.write()
    wanted = FEATURE_DISALLOW_ADVERTISE | FEATURE_UI_DISALLOW_ABSENT
    if any(int(row["Attributes"]) & wanted != wanted for row in Table(msi, "Feature").rows):
        raise Failure(f"{msi}: the Feature table did not take the attributes")


def secure_properties(msi):
    table = Table(msi, "Property")
    row = next((row for row in table.rows if row["Property"] == "SecureCustomProperties"), None)
    if row is None:
        row = {"Property": "SecureCustomProperties", "Value": ""}
        table.rows.append(row)
    names = [name for name in row["Value"].split(";") if name]
    row["Value"] = ";".join(names + [name for name in SECURE if name not in names])
    table.write()
    written = properties(msi)["SecureCustomProperties"].split(";")
    if any(name not in written for name in SECURE):
        raise Failure(f"{msi}: SecureCustomProperties did not take {SECURE}")


def summary(msi):
    return dict(re.findall(r"^([^:\r\n]+): (.*?)\r?$", run("msiinfo", "suminfo", msi), re.M))


def summary_language(msi):
    template = summary(msi).get("Template")
    if template is None or template.split(";")[-1] != properties(msi)["ProductLanguage"]:
        raise Failure(f"{msi}: the summary's language is not the product's ({template})")


def set_revision(msi, code):
    """The summary's revision number, the PackageCode, with the product's
    language (wixl writes 1033) and its other fields as wixl wrote them
    (msibuild -s sets them all at once)."""
    fields = summary(msi)
    template = fields["Template"].split(";")[0] + ";" + properties(msi)["ProductLanguage"]
    run("msibuild", msi, "-s", fields["Subject"], fields["Author"], template, code)
    if summary(msi).get("Revision number (UUID)") != code:
        raise Failure(f"{msi}: the summary did not take the PackageCode {code}")


def set_package_code(msi):
    """The PackageCode from every byte of the finished, unsigned package (its
    tables, streams and summary), with a fixed code in its place while the
    bytes are read: any change to the package, a packaging-only one at the
    same version too, gives another PackageCode, so Windows Installer never
    takes one package for a cached copy of another; one package built twice
    gives the same. wixl's own code is made up at random."""
    set_revision(msi, PLACEHOLDER_CODE)
    with open(msi, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    code = "{" + str(uuid.uuid5(installed_files.KELVARO_NAMESPACE, f"package {digest}")).upper() + "}"
    set_revision(msi, code)
    return code


def finish(msi, folder):
    """Every change, in order; what finish_msi.py prints of them."""
    versioned, total = set_file_versions(msi, folder)
    shortened = set_short_names(msi)
    drop_meaningless_bits(msi)
    include_own_version(msi)
    never_advertise(msi)
    secure_properties(msi)
    package_code = set_package_code(msi)
    summary_language(msi)
    return (f"{versioned} of {total} files versioned, with their languages; {shortened} short names; "
            "a rebuild of the same version upgrades; the feature is never advertised; "
            f"the PackageCode {package_code}")


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("msi", help="the MSI wixl wrote, finished in place")
    parser.add_argument("folder", help="the deployed folder the MSI was built from")
    options = parser.parse_args(arguments)
    try:
        print(f"finish_msi.py: {finish(options.msi, options.folder)}")
    except (Failure, OSError, KeyError, struct.error, pe.NotPE) as failure:
        print(f"finish_msi.py: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
