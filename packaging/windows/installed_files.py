#!/usr/bin/env python3
"""What the installers put down, and so what their uninstallers take away.

One walk of the deployed folder feeds both installers:
  OUT/installed-files.nsh  for kelvaro.nsi: the macro install_files (puts the
                           files down) and for_each_installed MACRO (MACRO file
                           PATH for each file, then MACRO folder PATH\\ for each
                           folder, deepest first: the order to remove them in)
  OUT/installed-files.wxs  for kelvaro.wxs: the component group
                           "installed_files" under INSTALLDIR, one component
                           a file, the file its key path
and prints, as NAME=VALUE, the MSI's ProductCode (finish_msi derives the
PackageCode from the finished package).

Every GUID is derived from what it identifies, so that one commit built twice
gives the same MSI:
  - a component's from its path in the install folder: the same file is the
    same component in every version;
  - the ProductCode from the version and a digest of what the MSI carries
    (the deployed files' names and contents, and the files given with
    --also), so a rebuild with other contents of the same version is another
    product. A PE file counts without its signature: signing a build again,
    with another key or another timestamp, keeps its product.
Sources are named relative to OUT, the folder that holds the deployed one, so
no path of the machine's ends up in an installer.
"""

import argparse
import hashlib
import os
import sys
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

WIX_NAMESPACE = "http://schemas.microsoft.com/wix/2006/wi"
# The root of every GUID the installers derive; fixed for good, since a
# component's GUID must never change while its path stays.
KELVARO_NAMESPACE = uuid.UUID("1c5e8f0a-6a55-5d3e-9f0b-4b1e2c7d9a30")


class DeployedFolderError(Exception):
    pass


def walk(deployed):
    """The deployed folder's files and folders, as paths relative to it with
    "/" between names, each list in byte order of the names."""
    files, folders = [], []
    for top, dirnames, filenames in os.walk(deployed):
        relative = os.path.relpath(top, deployed)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        folders += [prefix + name for name in dirnames]
        files += [prefix + name for name in filenames]
    if not files:
        raise DeployedFolderError(f"{deployed} holds no file")
    # wixl's preprocessor takes $$ for $, but expands $(...) even after $$ and
    # fails on $$$$: a name with "$(" or "$$" has no escape there.
    for path in files + folders:
        if "$(" in path or "$$" in path:
            raise DeployedFolderError(f'{path} in {deployed}: the MSI cannot carry a name with "$(" or "$$" in it')
    key = lambda path: path.encode("utf-8", "surrogateescape")
    return sorted(files, key=key), sorted(folders, key=key)


def windows_path(path):
    return path.replace("/", "\\")


def parent_of(path):
    return path.rpartition("/")[0]


def name_of(path):
    return path.rpartition("/")[2]


def component_guid(path):
    return str(uuid.uuid5(KELVARO_NAMESPACE, "component " + windows_path(path))).upper()


def wix_id(kind, path):
    """A WiX identifier for a path of the install folder, the same in every
    build (identifiers allow only letters, digits, _ and . and at most 72 of them)."""
    return kind + "_" + hashlib.sha256(path.encode("utf-8")).hexdigest()[:32]


def payload_digest(deployed, files, also=()):
    """One SHA-256 over the names and unsigned contents of the deployed files
    and of the other files the MSI carries."""
    digest = hashlib.sha256()
    entries = [("deployed/" + path, os.path.join(deployed, path)) for path in files]
    entries += [("also/" + os.path.basename(path), path) for path in also]
    for name, source in entries:
        with open(source, "rb") as file:
            content = hashlib.sha256(pe.without_signature(file.read())).hexdigest()
        digest.update(f"{len(name.encode())}:{name} {content}\n".encode())
    return digest.hexdigest()


def msi_codes(version, digest):
    """The ProductCode: one product for each version and unsigned payload."""
    return {"ProductCode": "{" + str(uuid.uuid5(KELVARO_NAMESPACE, f"product {version} {digest}")).upper() + "}"}


def nsis_quoted(text):
    """Text for a double-quoted NSIS string: $ doubled, " as $\\"."""
    return text.replace("$", "$$").replace('"', '$\\"')


def nsis_source(text):
    """The name of a file to put into the installer: makensis reads no
    variables there, only the quotes need escaping."""
    return text.replace('"', '$\\"')


def wix_text(text):
    """An attribute's text for WiX, whose preprocessor reads $(...): $ doubled.
    ElementTree escapes the XML itself."""
    return text.replace("$", "$$")


def nsis_manifest(top, files, folders):
    lines = ["; Written by packaging/windows/installed_files.py from the deployed folder.",
             "!macro install_files"]
    for folder in [""] + folders:
        out = "$INSTDIR" + ("\\" + nsis_quoted(windows_path(folder)) if folder else "")
        lines.append(f'    SetOutPath "{out}"')
        for path in files:
            if parent_of(path) == folder:
                lines.append(f'    File "{nsis_source(top + "/" + path)}"')
    lines += ['    SetOutPath "$INSTDIR"', "!macroend",
              "!macro for_each_installed MACRO"]
    lines += [f'    !insertmacro ${{MACRO}} file "{nsis_quoted(windows_path(path))}"' for path in files]
    lines += [f'    !insertmacro ${{MACRO}} folder "{nsis_quoted(windows_path(folder))}\\"'
              for folder in reversed(folders)]
    lines.append("!macroend")
    return "\n".join(lines) + "\n"


def file_attributes(top, path):
    """A File element's attributes. A file's version, where it has one, is
    set in the MSI afterwards (finish_msi): wixl does not store it."""
    return {"Id": wix_id("f", path), "Name": wix_text(name_of(path)),
            "Source": wix_text(top + "/" + path), "KeyPath": "yes"}


def wix_manifest(top, files, folders):
    ET.register_namespace("", WIX_NAMESPACE)
    tag = lambda name: f"{{{WIX_NAMESPACE}}}{name}"
    directory_id = lambda folder: wix_id("d", folder) if folder else "INSTALLDIR"
    wix = ET.Element(tag("Wix"))
    wix.append(ET.Comment(" Written by packaging/windows/installed_files.py from the deployed folder. "))
    fragment = ET.SubElement(wix, tag("Fragment"))
    for folder in folders:
        ref = ET.SubElement(fragment, tag("DirectoryRef"), Id=directory_id(parent_of(folder)))
        ET.SubElement(ref, tag("Directory"), Id=directory_id(folder), Name=wix_text(name_of(folder)))
    for path in files:
        ref = ET.SubElement(fragment, tag("DirectoryRef"), Id=directory_id(parent_of(path)))
        component = ET.SubElement(ref, tag("Component"), Id=wix_id("c", path), Guid=component_guid(path),
                                  Win64="yes")
        ET.SubElement(component, tag("File"), file_attributes(top, path))
    group = ET.SubElement(fragment, tag("ComponentGroup"), Id="installed_files")
    for path in files:
        ET.SubElement(group, tag("ComponentRef"), Id=wix_id("c", path))
    ET.indent(wix)
    return ET.tostring(wix, encoding="unicode", xml_declaration=False)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("deployed", help="the deployed folder, as it is installed")
    parser.add_argument("out", help="where to write the lists (the folder that holds the deployed one)")
    parser.add_argument("--version", required=True, help="the version being packaged")
    parser.add_argument("--also", action="append", default=[], metavar="FILE",
                        help="another file that goes into the MSI, for its digest (repeatable)")
    options = parser.parse_args(arguments)
    try:
        files, folders = walk(options.deployed)
    except DeployedFolderError as error:
        print(f"installed_files.py: {error}", file=sys.stderr)
        return 1
    top = os.path.relpath(options.deployed, options.out).replace(os.sep, "/")
    write(os.path.join(options.out, "installed-files.nsh"), nsis_manifest(top, files, folders))
    write(os.path.join(options.out, "installed-files.wxs"),
          '<?xml version="1.0" encoding="utf-8"?>\n' + wix_manifest(top, files, folders) + "\n")
    codes = msi_codes(options.version, payload_digest(options.deployed, files, options.also))
    for name, value in codes.items():
        print(f"{name}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
