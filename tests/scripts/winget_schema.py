#!/usr/bin/env python3
"""Checks a winget manifest folder (the version, default-locale and installer
files) against the fields and patterns of Microsoft's published manifest
schema 1.10.0 (winget-cli, schemas/JSON/manifests/v1.10.0): the required
fields of each file, their patterns, lengths and enumerations, and that the
three files name one package and one version. With --package, each
installer's SHA-256 must be that of the package its URL names, from the
folders given.

usage: tests/scripts/winget_schema.py FOLDER [--package FILE]...
"""

import argparse
import hashlib
import json
import os
import re
import sys

NAME_PART = r'[^\.\s\\/:\*\?"<>\|\x01-\x1f]{1,32}'
PATTERNS = {
    "PackageIdentifier": (rf"^{NAME_PART}(\.{NAME_PART}){{1,7}}$", 128),
    "PackageVersion": (r'^[^\\/:\*\?"<>\|\x01-\x1f]+$', 128),
    "DefaultLocale": (r"^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$", 20),
    "PackageLocale": (r"^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$", 20),
    "ManifestVersion": (r"^(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){2}$", None),
    "MinimumOSVersion": (r"^(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){0,3}$", None),
    "InstallerUrl": (r"^([Hh][Tt][Tt][Pp][Ss]?)://.+$", 2048),
    "InstallerSha256": (r"^[A-Fa-f0-9]{64}$", None),
}
LENGTHS = {"Publisher": (2, 256), "PackageName": (2, 256), "License": (3, 512), "ShortDescription": (3, 256),
           "ProductCode": (1, 255), "DisplayName": (1, 256), "DisplayVersion": (1, 128), "UpgradeCode": (1, 255),
           "Silent": (1, 512), "SilentWithProgress": (1, 512), "InstallLocation": (1, 512), "Moniker": (1, 40)}
ENUMS = {
    "Architecture": {"x86", "x64", "arm", "arm64", "neutral"},
    "InstallerType": {"msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa", "portable",
                      "advancedInstaller"},
    "Scope": {"user", "machine"},
    "UpgradeBehavior": {"install", "uninstallPrevious", "deny"},
    "InstallModes": {"interactive", "silent", "silentWithProgress"},
    "ReturnResponse": {"packageInUse", "packageInUseByApplication", "installInProgress", "fileInUse",
                       "missingDependency", "diskFull", "insufficientMemory", "invalidParameter", "noNetwork",
                       "contactSupport", "rebootRequiredToFinish", "rebootRequiredForInstall", "rebootInitiated",
                       "cancelledByUser", "alreadyInstalled", "downgrade", "blockedByPolicy", "systemNotSupported",
                       "custom"},
}
REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName", "License",
                      "ShortDescription", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
}
INSTALLER_REQUIRED = ["Architecture", "InstallerUrl", "InstallerSha256"]
SWITCHES = {"Silent", "SilentWithProgress", "Interactive", "InstallLocation", "Log", "Upgrade", "Custom", "Repair"}
ENTRY_FIELDS = {"DisplayName", "Publisher", "DisplayVersion", "ProductCode", "UpgradeCode", "InstallerType"}


def load(path):
    """A manifest file: YAML, here in its flow style (JSON) after comment lines."""
    with open(path, encoding="utf-8") as file:
        text = "".join(line for line in file if not line.lstrip().startswith("#"))
    return json.loads(text)


def check_value(where, key, value, problems):
    if key in PATTERNS:
        pattern, longest = PATTERNS[key]
        if not isinstance(value, str) or not re.match(pattern, value) or (longest and len(value) > longest):
            problems.append(f"{where}{key}: {value!r} does not match the schema's pattern")
    if key in LENGTHS:
        shortest, longest = LENGTHS[key]
        if not isinstance(value, str) or not shortest <= len(value) <= longest:
            problems.append(f"{where}{key}: {value!r} is not {shortest} to {longest} characters")
    if key in ENUMS:
        values = value if isinstance(value, list) else [value]
        if not values or any(item not in ENUMS[key] for item in values):
            problems.append(f"{where}{key}: {value!r} is not among the schema's values")
        if isinstance(value, list) and len(set(value)) != len(value):
            problems.append(f"{where}{key}: {value!r} repeats a value")


def check_installer(where, installer, root, problems):
    for key in INSTALLER_REQUIRED:
        if key not in installer:
            problems.append(f"{where}: no {key}")
    if "InstallerType" not in installer and "InstallerType" not in root:
        problems.append(f"{where}: no InstallerType, here or at the root")
    for key, value in installer.items():
        check_value(f"{where}.", key, value, problems)
    switches = installer.get("InstallerSwitches", {})
    for key, value in switches.items():
        if key not in SWITCHES:
            problems.append(f"{where}.InstallerSwitches: {key} is no switch of the schema")
        check_value(f"{where}.InstallerSwitches.", key, value, problems)
    codes = [entry.get("InstallerReturnCode") for entry in installer.get("ExpectedReturnCodes", [])]
    for entry in installer.get("ExpectedReturnCodes", []):
        code = entry.get("InstallerReturnCode")
        if not isinstance(code, int) or code == 0 or not -2147483648 <= code <= 4294967295:
            problems.append(f"{where}.ExpectedReturnCodes: {code!r} is not a non-zero exit code")
        if "ReturnResponse" not in entry:
            problems.append(f"{where}.ExpectedReturnCodes: {code!r} has no ReturnResponse")
        else:
            check_value(f"{where}.ExpectedReturnCodes.", "ReturnResponse", entry["ReturnResponse"], problems)
    if len(set(codes)) != len(codes):
        problems.append(f"{where}.ExpectedReturnCodes: a code is mapped twice")
    for entry in installer.get("AppsAndFeaturesEntries", []):
        for key, value in entry.items():
            if key not in ENTRY_FIELDS:
                problems.append(f"{where}.AppsAndFeaturesEntries: {key} is no field of the schema")
            check_value(f"{where}.AppsAndFeaturesEntries.", key, value, problems)


def check(folder, packages=()):
    """Every problem found, as text; none when the manifest is valid."""
    problems, documents = [], {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".yaml"):
            try:
                document = load(os.path.join(folder, name))
            except ValueError as error:
                problems.append(f"{name}: not readable: {error}")
                continue
            kind = document.get("ManifestType")
            if kind not in REQUIRED:
                problems.append(f"{name}: ManifestType {kind!r} is none of {sorted(REQUIRED)}")
                continue
            if kind in documents:
                problems.append(f"{name}: a second {kind} manifest")
            documents[kind] = document
            for key in REQUIRED[kind]:
                if key not in document:
                    problems.append(f"{name}: no {key}")
            for key, value in document.items():
                if key != "Installers":
                    check_value(f"{name}: ", key, value, problems)
            if document.get("ManifestVersion") != "1.10.0":
                problems.append(f"{name}: ManifestVersion is not 1.10.0")
            for i, installer in enumerate(document.get("Installers", [])):
                check_installer(f"{name}: Installers[{i}]", installer, document, problems)
    for kind in REQUIRED:
        if kind not in documents:
            problems.append(f"no {kind} manifest in {folder}")
    if len({(d.get("PackageIdentifier"), d.get("PackageVersion")) for d in documents.values()}) > 1:
        problems.append("the files name different packages or versions")
    version = documents.get("version", {})
    if documents.get("defaultLocale", {}).get("PackageLocale") != version.get("DefaultLocale"):
        problems.append("the default-locale file is not for the version file's DefaultLocale")
    by_name = {os.path.basename(path): path for path in packages}
    for installer in documents.get("installer", {}).get("Installers", []) if packages else []:
        name = installer.get("InstallerUrl", "").rsplit("/", 1)[-1]
        if name not in by_name:
            problems.append(f"{name}: no such package given")
            continue
        with open(by_name[name], "rb") as file:
            if hashlib.sha256(file.read()).hexdigest().upper() != str(installer.get("InstallerSha256")).upper():
                problems.append(f"{name}: the InstallerSha256 is not the package's")
    return problems


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--package", action="append", default=[])
    options = parser.parse_args(arguments)
    problems = check(options.folder, options.package)
    for problem in problems:
        print(f"winget manifest: {problem}")
    print(f"winget_schema.py: {options.folder}: {'valid' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
