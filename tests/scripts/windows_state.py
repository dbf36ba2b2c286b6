#!/usr/bin/env python3
"""What scripts/windows-test reads of the Windows side: values in the output
of Wine's `reg query`, and an MSI's codes and file versions.

  apps-value VALUE         from `reg query ...\\Uninstall /s` on stdin, prints
                           VALUE of each entry whose DisplayName is the
                           product's (product.json), one a line
  reg-value NAME           from `reg query KEY /v NAME` on stdin, prints the
                           value; exits 1 when there is none
  msi-code MSI             prints the MSI's ProductCode
  msi-package-code MSI     prints its summary's revision number (the PackageCode)
  msi-versions MSI FOLDER VERSION
                           checks that every program and DLL of the deployed
                           FOLDER with a version resource carries that version
                           in the MSI, and no hash row, and that kelvaro.exe's
                           is VERSION.0
  zip-holds ZIP FOLDER     checks that the zip holds exactly the files of
                           FOLDER, under FOLDER's own name
"""

import argparse
import os
import re
import sys
import zipfile

WINDOWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows")
sys.path.insert(0, WINDOWS)
import finish_msi  # noqa: E402
import pe  # noqa: E402
import product  # noqa: E402

VALUE_LINE = re.compile(r"^\s+(?P<name>.*?)\s+(?P<type>REG_[A-Z_]+)(?:\s+(?P<value>.*?))?\s*$")


def registry_keys(output):
    """`reg query` output as [(key, {name: (type, value)})], in its order."""
    keys = []
    for line in output.replace("\r", "").split("\n"):
        if line.startswith("HKEY_"):
            keys.append((line.strip(), {}))
        elif keys:
            # NAME    REG_TYPE    VALUE, the value empty or with spaces of its own.
            found = VALUE_LINE.match(line)
            if found:
                keys[-1][1][found["name"]] = (found["type"], found["value"] or "")
    return keys


def apps_values(output, value, name=product.NAME):
    return [values.get(value, ("", ""))[1] for _, values in registry_keys(output)
            if values.get("DisplayName", ("", ""))[1] == name]


def registry_value(output, name):
    for _, values in registry_keys(output):
        if name in values:
            return values[name][1]
    return None


def msi_versions(msi, folder, version):
    """The problems of the MSI's versions, and how many files have one."""
    files = finish_msi.Table(msi, "File").rows
    versions = {}
    for row in files:
        versions.setdefault(finish_msi.long_name(row["FileName"]), []).append(row)
    problems, count = [], 0
    for path in pe.files_under(folder):
        if not path.endswith((".exe", ".dll")) or pe.version(pe.read(path))[0] is None:
            continue
        count += 1
        name = os.path.basename(path)
        if not any(row["Version"] for row in versions.get(name, [])):
            problems.append(f"no version in the MSI for {name}")
    versioned = {row["File"] for row in files if row["Version"]}
    hashed = sorted(row["File_"] for row in finish_msi.Table(msi, "MsiFileHash").rows if row["File_"] in versioned)
    if hashed:
        problems.append(f"versioned files with a hash row: {' '.join(hashed)}")
    if not any(row["Version"] == version + ".0" for row in versions.get("kelvaro.exe", [])):
        problems.append(f"kelvaro.exe's version in the MSI is not {version}.0")
    return problems, count


def zip_differences(archive, folder):
    """The files only in the zip or only in the folder (the folder's name leading each path)."""
    top = os.path.basename(os.path.normpath(folder))
    with zipfile.ZipFile(archive) as packed:
        zipped = {name for name in packed.namelist() if not name.endswith("/")}
    present = set()
    for where, _, files in os.walk(folder):
        present |= {os.path.join(top, os.path.relpath(os.path.join(where, name), folder)) for name in files}
    return ([f"only in the zip: {name}" for name in sorted(zipped - present)]
            + [f"only in the folder: {name}" for name in sorted(present - zipped)])


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n")[1])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("apps-value").add_argument("value")
    commands.add_parser("reg-value").add_argument("name")
    commands.add_parser("msi-code").add_argument("msi")
    commands.add_parser("msi-package-code").add_argument("msi")
    versions = commands.add_parser("msi-versions")
    for name in ("msi", "folder", "version"):
        versions.add_argument(name)
    holds = commands.add_parser("zip-holds")
    holds.add_argument("zip")
    holds.add_argument("folder")
    options = parser.parse_args(arguments)
    try:
        if options.command == "apps-value":
            for found in apps_values(sys.stdin.read(), options.value):
                print(found)
        elif options.command == "reg-value":
            found = registry_value(sys.stdin.read(), options.name)
            if found is None:
                return 1
            print(found)
        elif options.command == "msi-code":
            print(finish_msi.properties(options.msi)["ProductCode"])
        elif options.command == "msi-package-code":
            print(finish_msi.summary(options.msi)["Revision number (UUID)"])
        elif options.command == "zip-holds":
            differences = zip_differences(options.zip, options.folder)
            for difference in differences:
                print(f"windows_state.py: {difference}", file=sys.stderr)
            if differences:
                return 1
            print(f"ok: {options.zip} holds {options.folder}")
        else:
            problems, count = msi_versions(options.msi, options.folder, options.version)
            for problem in problems:
                print(f"windows_state.py: {problem}", file=sys.stderr)
            if problems:
                return 1
            print(f"ok: the {count} programs and DLLs with version information")
    except (finish_msi.Failure, OSError, KeyError, zipfile.BadZipFile) as error:
        print(f"windows_state.py: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
