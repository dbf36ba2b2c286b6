#!/usr/bin/env python3
"""Writes the winget manifest of a release (manifest schema 1.10.0): the
version, default-locale and installer files, for winget's community source,
a private source, or `winget install --manifest FOLDER`.

The installer file names both packages with their SHA-256 (of the files as
they are, signed or not), per machine, with their silent switches, the
MSI's ProductCode and UpgradeCode (read from the MSI) and the installer's
entry in the installed apps, and maps Kelvaro's exit codes to winget's
responses (NSIS_RESPONSES, MSI_RESPONSES). Each file is
YAML in its flow style (JSON), which winget's YAML reader takes as it is.

usage: packaging/windows/winget_manifest.py --version V --setup SETUP.exe --msi KELVARO.msi --url URL OUT
  URL  where the two packages will be served from (a folder: their names follow)
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

MANIFEST_VERSION = "1.10.0"
IDENTIFIER = "Kelvaro.Kelvaro"
PUBLISHER = "The Kelvaro developers"
LOCALE = "zh-CN"
# The name of the installer's entry in the installed apps (kelvaro.nsi's UNINSTALL_KEY).
NSIS_ENTRY = "Kelvaro"
MINIMUM_WINDOWS = "10.0.0.0"

NSI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kelvaro.nsi")
# What winget is to make of each exit code that means something other than
# "failed": the installer's by the names kelvaro.nsi defines them with, the
# MSI's by Windows Installer's own numbers (install_checks.c ends with 1602
# while Kelvaro runs: a custom action can say it no other way).
NSIS_RESPONSES = {"EXIT_RUNNING": "packageInUse", "EXIT_CANCELLED": "cancelledByUser",
                  "EXIT_OTHER_VERSION": "downgrade", "EXIT_OLD_WINDOWS": "systemNotSupported"}
MSI_RESPONSES = {1602: "packageInUse", 1618: "installInProgress", 1633: "systemNotSupported"}


def nsis_exit_codes(nsi=NSI):
    """kelvaro.nsi's exit codes by name (its !define EXIT_... lines)."""
    codes = {}
    with open(nsi, encoding="utf-8") as file:
        for line in file:
            words = line.split(";")[0].split()
            if len(words) == 3 and words[0] == "!define" and words[1].startswith("EXIT_"):
                codes[words[1]] = int(words[2])
    return codes


def exit_codes(kind):
    if kind == "msi":
        return sorted(MSI_RESPONSES.items())
    codes = nsis_exit_codes()
    return [(codes[name], response) for name, response in NSIS_RESPONSES.items()]


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest().upper()


def msi_property(msi, name):
    output = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, check=True).stdout
    for line in output.decode("utf-8").split("\r\n")[3:]:
        key, _, value = line.partition("\t")
        if key == name:
            return value
    raise KeyError(f"{msi} has no {name}")


def installers(version, setup, msi, url):
    product_code, upgrade_code = msi_property(msi, "ProductCode"), msi_property(msi, "UpgradeCode")
    entry = {"DisplayName": "Kelvaro", "Publisher": PUBLISHER, "DisplayVersion": version}
    returns = lambda kind: [{"InstallerReturnCode": code, "ReturnResponse": response}
                            for code, response in exit_codes(kind)]
    return [
        {"Architecture": "x64", "InstallerType": "nullsoft", "Scope": "machine",
         "InstallerUrl": url + os.path.basename(setup), "InstallerSha256": sha256(setup),
         "InstallModes": ["interactive", "silent"],
         "InstallerSwitches": {"Silent": "/S", "SilentWithProgress": "/S", "InstallLocation": "/D=<INSTALLPATH>"},
         "UpgradeBehavior": "install", "ProductCode": NSIS_ENTRY,
         "AppsAndFeaturesEntries": [dict(entry, ProductCode=NSIS_ENTRY, InstallerType="nullsoft")],
         "ExpectedReturnCodes": returns("nullsoft")},
        {"Architecture": "x64", "InstallerType": "msi", "Scope": "machine",
         "InstallerUrl": url + os.path.basename(msi), "InstallerSha256": sha256(msi),
         "InstallModes": ["interactive", "silent", "silentWithProgress"],
         "InstallerSwitches": {"Silent": "/qn", "SilentWithProgress": "/qb!",
                               "InstallLocation": "INSTALLDIR=\"<INSTALLPATH>\""},
         "UpgradeBehavior": "install", "ProductCode": product_code,
         "AppsAndFeaturesEntries": [dict(entry, ProductCode=product_code, UpgradeCode=upgrade_code,
                                         InstallerType="msi")],
         "ExpectedReturnCodes": returns("msi")},
    ]


def manifests(version, setup, msi, url):
    """Each file's name and content."""
    head = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    return {
        f"{IDENTIFIER}.yaml": ("version", dict(head, DefaultLocale=LOCALE)),
        f"{IDENTIFIER}.locale.{LOCALE}.yaml": ("defaultLocale", dict(
            head, PackageLocale=LOCALE, Publisher=PUBLISHER, PackageName="Kelvaro", License="MIT",
            ShortDescription="通过串口为设备写入 WiFi 与服务配置的桌面工具",
            Moniker="kelvaro")),
        f"{IDENTIFIER}.installer.yaml": ("installer", dict(
            head, MinimumOSVersion=MINIMUM_WINDOWS, Installers=installers(version, setup, msi, url))),
    }


def render(kind, content):
    document = dict(content, ManifestType=kind, ManifestVersion=MANIFEST_VERSION)
    schema = f"https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
    return (f"# Written by packaging/windows/winget_manifest.py\n# yaml-language-server: $schema={schema}\n"
            + json.dumps(document, ensure_ascii=False, indent=2) + "\n")


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--msi", required=True)
    parser.add_argument("--url", required=True, help="where the packages are served from, a folder")
    parser.add_argument("out")
    options = parser.parse_args(arguments)
    url = options.url if options.url.endswith("/") else options.url + "/"
    try:
        files = manifests(options.version, options.setup, options.msi, url)
    except (OSError, KeyError, subprocess.CalledProcessError) as error:
        print(f"winget_manifest.py: {error}", file=sys.stderr)
        return 1
    os.makedirs(options.out, exist_ok=True)
    for name, (kind, content) in files.items():
        with open(os.path.join(options.out, name), "w", encoding="utf-8", newline="\n") as file:
            file.write(render(kind, content))
    return 0


if __name__ == "__main__":
    sys.exit(main())
