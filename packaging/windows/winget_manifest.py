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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product  # noqa: E402

MANIFEST_VERSION = "1.10.0"
IDENTIFIER = "Kelvaro.Kelvaro"
LOCALE = "zh-CN"
MINIMUM_WINDOWS = "10.0.0.0"

# What winget is to make of each exit code that means something other than
# "failed", by the outcome it says (product.json); and the MSI's 1618,
# Windows Installer's own "another installation is in progress".
NSIS_RESPONSES = {"running": "packageInUse", "cancelled": "cancelledByUser", "newer_version": "downgrade",
                  "old_windows": "systemNotSupported"}
MSI_RESPONSES = {"running": "packageInUse", "not_supported": "systemNotSupported"}
MSI_IN_PROGRESS = 1618


def exit_codes(kind):
    """(code, response) for each code of the package kind (nsis or msi) that winget is to tell apart."""
    if kind == "msi":
        codes = {product.exit_code(outcome, "msi"): response for outcome, response in MSI_RESPONSES.items()}
        codes[MSI_IN_PROGRESS] = "installInProgress"
        return sorted(codes.items())
    return [(product.exit_code(outcome, "setup"), response) for outcome, response in NSIS_RESPONSES.items()]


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
    entry = {"DisplayName": product.NAME, "Publisher": product.PUBLISHER, "DisplayVersion": version}
    returns = lambda kind: [{"InstallerReturnCode": code, "ReturnResponse": response}
                            for code, response in exit_codes(kind)]
    return [
        {"Architecture": "x64", "InstallerType": "nullsoft", "Scope": "machine",
         "InstallerUrl": url + os.path.basename(setup), "InstallerSha256": sha256(setup),
         "InstallModes": ["interactive", "silent"],
         "InstallerSwitches": {"Silent": "/S", "SilentWithProgress": "/S", "InstallLocation": "/D=<INSTALLPATH>"},
         "UpgradeBehavior": "install", "ProductCode": product.NAME,
         "AppsAndFeaturesEntries": [dict(entry, ProductCode=product.NAME, InstallerType="nullsoft")],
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
            head, PackageLocale=LOCALE, Publisher=product.PUBLISHER, PackageName=product.NAME, License="MIT",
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
