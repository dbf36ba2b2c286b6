#!/usr/bin/env python3
"""packaging/windows/installed_files.py: the installers' lists of the
deployed folder, and the GUIDs derived from what they identify."""

import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

WINDOWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows")
sys.path.insert(0, WINDOWS)
import installed_files  # noqa: E402
from test_pe import signed, synthetic_pe  # noqa: E402


WIX = "{" + installed_files.WIX_NAMESPACE + "}"
GUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
# Names that every layer of quoting meets: XML's, WiX's preprocessor's, NSIS's.
AWKWARD = "a&b <c> \"d\" 'e' $f.txt"


class Deployed:
    """A deployed folder in a fresh scratch folder; files maps paths to contents."""

    def __init__(self, files, name="kelvaro-1.2.3"):
        self.scratch = tempfile.mkdtemp(prefix="kelvaro installed 'files' ")
        self.folder = os.path.join(self.scratch, name)
        os.makedirs(self.folder)
        for path, content in files.items():
            self.put(path, content)

    def put(self, path, content):
        full = os.path.join(self.folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as file:
            file.write(content)

    def write(self, version="1.2.3", also=()):
        """Runs the program; returns its codes and the two lists it wrote."""
        with contextlib.redirect_stdout(io.StringIO()) as out:
            status = installed_files.main([self.folder, self.scratch, "--version", version] +
                                          [f"--also={path}" for path in also])
        if status != 0:
            raise AssertionError(f"installed_files.py exited with {status}")
        codes = dict(line.split("=", 1) for line in out.getvalue().splitlines())
        with open(os.path.join(self.scratch, "installed-files.nsh"), encoding="utf-8") as file:
            nsh = file.read()
        wxs = ET.parse(os.path.join(self.scratch, "installed-files.wxs")).getroot()
        return codes, nsh, wxs

    def remove(self):
        shutil.rmtree(self.scratch)


TREE = {"kelvaro.exe": b"program", "Qt6Core.dll": b"core", "platforms/qwindows.dll": b"platform",
        "licenses/Qt-changes/wintab/pktdef.h": b"header", "licenses/GPL-3.0.txt": b"licence"}


def components(wxs):
    """Each file's Source (relative to its deployed folder) with its component's GUID."""
    return {file.get("Source").split("/", 1)[1]: component.get("Guid")
            for component in wxs.iter(WIX + "Component") for file in component.iter(WIX + "File")}


class Test(unittest.TestCase):
    def deployed(self, files=TREE, **options):
        deployed = Deployed(files, **options)
        self.addCleanup(deployed.remove)
        return deployed

    def test_the_msi_lists_every_file_once_under_its_own_folder(self):
        _, _, wxs = self.deployed().write()
        folders = {d.get("Id"): d.get("Name") for d in wxs.iter(WIX + "Directory")}
        parents = {d.get("Id"): ref.get("Id") for ref in wxs.iter(WIX + "DirectoryRef")
                   for d in ref.findall(WIX + "Directory")}

        def path_of(folder_id):
            return "" if folder_id == "INSTALLDIR" else path_of(parents[folder_id]) + folders[folder_id] + "/"

        placed = {}
        for ref in wxs.iter(WIX + "DirectoryRef"):
            for component in ref.findall(WIX + "Component"):
                (file,) = component.findall(WIX + "File")
                self.assertEqual(file.get("KeyPath"), "yes")
                self.assertEqual(component.get("Win64"), "yes")
                placed[path_of(ref.get("Id")) + file.get("Name")] = component.get("Id")
        self.assertEqual(sorted(placed), sorted(TREE))
        (group,) = wxs.iter(WIX + "ComponentGroup")
        self.assertEqual(group.get("Id"), "installed_files")
        self.assertEqual(sorted(ref.get("Id") for ref in group), sorted(placed.values()))
        ids = [e.get("Id") for e in wxs.iter() if e.tag in (WIX + "Directory", WIX + "Component", WIX + "File")]
        self.assertEqual(len(ids), len(set(ids)))
        for identifier in ids:
            self.assertRegex(identifier, r"^[A-Za-z_][A-Za-z0-9_.]{0,71}$")

    def test_the_nsis_list_puts_files_down_and_removes_them_deepest_first(self):
        _, nsh, _ = self.deployed().write()
        put, folder = [], None
        for line in nsh[nsh.index("!macro install_files"):nsh.index("!macroend")].splitlines():
            if match := re.fullmatch(r'    SetOutPath "\$INSTDIR(?:\\(.*))?"', line):
                folder = (match[1] or "").replace("\\", "/")
            elif match := re.fullmatch(r'    File "kelvaro-1\.2\.3/(.*)"', line):
                self.assertEqual(os.path.dirname(match[1]), folder)
                put.append(match[1])
        self.assertEqual(sorted(put), sorted(TREE))
        # The installer goes on in the install folder itself.
        self.assertIn('    SetOutPath "$INSTDIR"\n!macroend\n!macro for_each_installed', nsh)
        removal = re.findall(r'!insertmacro \$\{MACRO\} (file|folder) "(.*)"', nsh)
        self.assertEqual(removal, [("file", p.replace("/", "\\")) for p in sorted(TREE)] +
                         [("folder", "platforms\\"), ("folder", "licenses\\Qt-changes\\wintab\\"),
                          ("folder", "licenses\\Qt-changes\\"), ("folder", "licenses\\")])

    def test_names_survive_xml_wix_and_nsis_quoting(self):
        _, nsh, wxs = self.deployed({"kelvaro.exe": b"p", f"odd $dir/{AWKWARD}": b"x"}).write()
        names = {f.get("Name") for f in wxs.iter(WIX + "File")} | {d.get("Name") for d in wxs.iter(WIX + "Directory")}
        # Only WiX's own preprocessor escape is left for wixl to undo.
        self.assertEqual(names, {"kelvaro.exe", AWKWARD.replace("$", "$$"), "odd $$dir"})
        self.assertIn('    File "kelvaro-1.2.3/odd $dir/a&b <c> $\\"d$\\" \'e\' $f.txt"\n', nsh)
        self.assertIn('!insertmacro ${MACRO} file "odd $$dir\\a&b <c> $\\"d$\\" \'e\' $$f.txt"\n', nsh)
        self.assertIn('    SetOutPath "$INSTDIR\\odd $$dir"\n', nsh)

    def test_component_guids_follow_the_install_path_only(self):
        first = components(self.deployed().write()[2])
        for guid in first.values():
            self.assertRegex(guid, GUID)
        self.assertEqual(len(set(first.values())), len(first))
        # Another version with other contents, in another folder: the same file is the same component.
        changed = dict(TREE, **{"kelvaro.exe": b"program 2", "new.dll": b"new"})
        second = components(self.deployed(changed, name="kelvaro-2.0.0").write("2.0.0")[2])
        self.assertEqual({p: g for p, g in second.items() if p in first}, first)
        self.assertNotIn(second["new.dll"], first.values())

    def test_msi_codes_follow_the_version_and_payload(self):
        codes, _, _ = self.deployed().write()
        self.assertEqual(set(codes), {"ProductCode"})
        self.assertRegex(codes["ProductCode"], r"^\{.*\}$")
        self.assertRegex(codes["ProductCode"][1:-1], GUID)
        # Rebuilt elsewhere, the files written at another time: the same codes.
        elsewhere = self.deployed()
        os.utime(os.path.join(elsewhere.folder, "kelvaro.exe"), (0, 0))
        again = self.deployed().write()
        moved = elsewhere.write()
        self.assertEqual(moved[:2], again[:2])
        self.assertEqual(moved[0], codes)
        self.assertEqual(ET.tostring(moved[2]), ET.tostring(again[2]))
        same_version_cases = {
            "a changed file": dict(TREE, **{"kelvaro.exe": b"program, rebuilt"}),
            "an added file": dict(TREE, **{"extra.txt": b""}),
            "a renamed file": {("platforms/qwindows2.dll" if p == "platforms/qwindows.dll" else p): c
                               for p, c in TREE.items()},
            "contents moved between files": dict(TREE, **{"kelvaro.exe": b"core", "Qt6Core.dll": b"program"}),
        }
        for case, files in same_version_cases.items():
            with self.subTest(case):
                other, _, _ = self.deployed(files).write()
                self.assertNotEqual(other["ProductCode"], codes["ProductCode"])
        with self.subTest("another version"):
            self.assertNotEqual(self.deployed().write("1.2.4")[0]["ProductCode"], codes["ProductCode"])
        with self.subTest("another file the MSI carries"):
            deployed = self.deployed()
            icon = os.path.join(deployed.scratch, "kelvaro.ico")
            with open(icon, "wb") as file:
                file.write(b"icon")
            with_icon = deployed.write(also=[icon])[0]
            self.assertNotEqual(with_icon, codes)
            with open(icon, "wb") as file:
                file.write(b"another icon")
            self.assertNotEqual(deployed.write(also=[icon])[0], with_icon)

    def test_a_signature_changes_no_product(self):
        unsigned = synthetic_pe()
        builds = {"unsigned": unsigned, "signed": signed(unsigned, b"one signature"),
                  "signed again, with another key": signed(unsigned, b"another, longer signature block")}
        products = {case: self.deployed(dict(TREE, **{"kelvaro.exe": data})).write()[0]["ProductCode"]
                    for case, data in builds.items()}
        self.assertEqual(len(set(products.values())), 1, products)
        changed = bytearray(unsigned)
        changed[0x300] ^= 1
        others = {"a changed byte": bytes(changed), "the same, signed": signed(bytes(changed), b"sig")}
        for case, data in others.items():
            with self.subTest(case):
                other = self.deployed(dict(TREE, **{"kelvaro.exe": data})).write()[0]["ProductCode"]
                self.assertNotEqual(other, products["unsigned"])

    def test_what_no_installer_can_carry_is_refused(self):
        cases = {"an empty deployed folder": ({}, "holds no file"),
                 "a name wixl would expand": ({"kelvaro.exe": b"", "a$(var.b).txt": b""}, "cannot carry"),
                 "a folder wixl would expand": ({"kelvaro.exe": b"", "$(x)/a.txt": b""}, "cannot carry"),
                 "a name with $$": ({"kelvaro.exe": b"", "a$$b.txt": b""}, "cannot carry")}
        for case, (files, message) in cases.items():
            with self.subTest(case):
                deployed = self.deployed(files)
                os.makedirs(os.path.join(deployed.folder, "platforms"))
                with contextlib.redirect_stderr(io.StringIO()) as errors:
                    status = installed_files.main([deployed.folder, deployed.scratch, "--version", "1.2.3"])
                self.assertEqual(status, 1)
                self.assertIn(message, errors.getvalue())
                self.assertFalse(os.path.exists(os.path.join(deployed.scratch, "installed-files.wxs")))

    @unittest.skipUnless(shutil.which("wixl"), "wixl is not installed (scripts/install-deps --test)")
    def test_wixl_installs_the_awkward_names_as_they_are(self):
        deployed = self.deployed({"kelvaro.exe": b"p", f"odd $dir/{AWKWARD}": b"x"})
        codes, _, _ = deployed.write()
        product = os.path.join(deployed.scratch, "product.wxs")
        with open(product, "w", encoding="utf-8") as file:
            file.write(f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="{installed_files.WIX_NAMESPACE}">
  <Product Id="{codes['ProductCode']}" Name="T" Version="1.2.3" Manufacturer="T" Language="1033"
           UpgradeCode="5C0F0C3E-3A8E-4E43-9F3B-1B7B1C1D2E3F">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="t.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFiles64Folder">
      <Directory Id="INSTALLDIR" Name="T"/></Directory></Directory>
    <Feature Id="f" Level="1"><ComponentGroupRef Id="installed_files"/></Feature>
  </Product>
</Wix>""")
        subprocess.run(["wixl", "-a", "x64", "-o", "t.msi", "product.wxs", "installed-files.wxs"],
                       cwd=deployed.scratch, check=True, capture_output=True)
        table = subprocess.run(["msiinfo", "export", "t.msi", "File"], cwd=deployed.scratch, check=True,
                               capture_output=True, text=True).stdout
        names = {row.split("\t")[2].split("|")[-1] for row in table.splitlines()[3:]}
        self.assertEqual(names, {"kelvaro.exe", AWKWARD})
        table = subprocess.run(["msiinfo", "export", "t.msi", "Directory"], cwd=deployed.scratch, check=True,
                               capture_output=True, text=True).stdout
        self.assertIn("odd $dir", {row.split("\t")[2].split("|")[-1] for row in table.splitlines()[3:]})
        properties = subprocess.run(["msiinfo", "export", "t.msi", "Property"], cwd=deployed.scratch, check=True,
                                    capture_output=True, text=True).stdout
        self.assertIn(f"ProductCode\t{codes['ProductCode']}", properties)

    @unittest.skipUnless(shutil.which("makensis"), "makensis is not installed (scripts/install-deps --test)")
    def test_makensis_reads_the_awkward_names_as_they_are(self):
        deployed = self.deployed({"kelvaro.exe": b"p", f"odd $dir/{AWKWARD}": b"x"})
        deployed.write()
        script = os.path.join(deployed.scratch, "t.nsi")
        # The lists as the installer's macros use them, printed at compile time.
        with open(script, "w", encoding="utf-8") as file:
            file.write("""Unicode true
!include "installed-files.nsh"
!macro show KIND PATH
    !echo "entry ${KIND} [${PATH}]"
!macroend
!insertmacro for_each_installed show
OutFile t.exe
Section
    !insertmacro install_files
SectionEnd
""")
        result = subprocess.run(["makensis", "-V4", "-NOCD", "-INPUTCHARSET", "UTF8", "t.nsi"],
                                cwd=deployed.scratch, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # !echo shows the text as NSIS reads it at compile time: $$ still doubled, $\" a quote.
        entries = re.findall(r'entry (file|folder) \[(.*)\]', result.stdout)
        self.assertEqual(entries, [("file", "kelvaro.exe"), ("file", "odd $$dir\\" + AWKWARD.replace("$", "$$")),
                                   ("folder", "odd $$dir\\")])


if __name__ == "__main__":
    unittest.main()
