#!/usr/bin/env python3
"""packaging/windows/pe.py: a PE file's headers, the DLLs it imports, its
checksum and the padding signing adds, its Authenticode certificate entry, and
its version resource; and the command lines of pe_files.py and pe_pad.py over them."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

WINDOWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows")
sys.path.insert(0, WINDOWS)
import pe  # noqa: E402

# A DLL of the mingw-w64 runtime, which the Windows build ships.
RUNTIME_DLL = "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"
MINGW = ("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres")
SIGNING = ("osslsigncode", "openssl")
PE_AT = 0x80


def synthetic_pe(length=0x400, magic=pe.MAGIC_PE32_PLUS, directories=16):
    """A PE file's headers (no section) and a body that is not zeros."""
    data = bytearray(length)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, PE_AT)
    data[PE_AT:PE_AT + 4] = b"PE\0\0"
    struct.pack_into("<H", data, PE_AT + 24, magic)
    count_at = PE_AT + 24 + (92 if magic == pe.MAGIC_PE32 else 108)
    struct.pack_into("<I", data, count_at, directories)
    for i in range(0x200, length):
        data[i] = (i * 7) & 0xFF
    return bytes(data)


def signed(data, signature):
    """The file with a certificate table appended, as signing appends it, and
    a checksum that signing rewrites."""
    data = bytearray(data) + signature
    entry = pe.certificate_entry(data)
    struct.pack_into("<II", data, entry, len(data) - len(signature), len(signature))
    struct.pack_into("<I", data, pe.Headers(data).checksum, len(signature) * 31)
    return bytes(data)


def tool_run(folder):
    return lambda *command: subprocess.run(command, cwd=folder, check=True, capture_output=True)


class Headers(unittest.TestCase):
    def test_where_the_certificate_entry_and_checksum_are(self):
        # Each kind of optional header, and one with too few directories for a certificate table.
        for what, data, entry in [
            ("PE32+", synthetic_pe(), PE_AT + 24 + 112 + 32),
            ("PE32", synthetic_pe(magic=pe.MAGIC_PE32), PE_AT + 24 + 96 + 32),
            ("four directories", synthetic_pe(directories=4), None),
        ]:
            with self.subTest(what):
                self.assertEqual(pe.certificate_entry(data), entry)
                self.assertEqual(pe.Headers(data).checksum, PE_AT + 24 + 64)
                self.assertFalse(pe.is_signed(data))

    def test_what_is_not_a_pe_file(self):
        unknown = bytearray(synthetic_pe())
        struct.pack_into("<H", unknown, PE_AT + 24, 0x107)
        cases = {"no MZ": b"ZM" + bytes(0x200), "no PE signature": b"MZ" + bytes(0x200), "too short": b"MZ",
                 "an unknown optional header": bytes(unknown), "truncated": synthetic_pe()[:PE_AT + 40]}
        for what, data in cases.items():
            with self.subTest(what):
                with self.assertRaises(pe.NotPE):
                    pe.Headers(data)
                self.assertEqual(pe.without_signature(data), data)
                self.assertEqual(pe.version(data), (None, None))

    def test_the_kind_of_each_file_and_the_pe_files_of_a_folder(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        files = {"a/unsigned.dll": synthetic_pe(), "signed.exe": signed(synthetic_pe(), b"sig!" * 4),
                 "package.msi": pe.COMPOUND_FILE + bytes(0x200), "notes.txt": b"MZ but no more\n",
                 # Told by its contents, not by its name.
                 "b/program.dat": synthetic_pe()}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(scratch, name)), exist_ok=True)
            with open(os.path.join(scratch, name), "wb") as file:
                file.write(data)
        os.symlink("signed.exe", os.path.join(scratch, "link.exe"))
        kinds = {name: pe.kind(os.path.join(scratch, name)) for name in files}
        self.assertEqual(kinds, {"a/unsigned.dll": "unsigned", "signed.exe": "signed", "package.msi": "msi",
                                 "notes.txt": "other", "b/program.dat": "unsigned"})
        self.assertEqual([os.path.relpath(path, scratch) for path in pe.files_under(scratch)],
                         ["a/unsigned.dll", "b/program.dat", "signed.exe"])
        listed = subprocess.run([sys.executable, os.path.join(WINDOWS, "pe_files.py"), "list", scratch],
                                capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual(listed, pe.files_under(scratch))
        named = sorted(files)
        printed = subprocess.run([sys.executable, os.path.join(WINDOWS, "pe_files.py"), "kind"]
                                 + [os.path.join(scratch, name) for name in named],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual(printed, [kinds[name] for name in named])


@unittest.skipUnless(all(map(shutil.which, MINGW + ("x86_64-w64-mingw32-objdump",))),
                     "needs mingw-w64 (scripts/install-deps --windows)")
class Imports(unittest.TestCase):
    def test_the_dlls_a_file_imports_as_objdump_lists_them(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        run = tool_run(scratch)
        with open(os.path.join(scratch, "program.c"), "w") as file:
            file.write("#include <windows.h>\nint main(void) { MessageBoxA(0, \"\", \"\", 0); return 0; }\n")
        run("x86_64-w64-mingw32-gcc", "-o", "program.exe", "program.c", "-luser32")
        for path in (RUNTIME_DLL, os.path.join(scratch, "program.exe")):
            with self.subTest(os.path.basename(path)):
                listed = run("x86_64-w64-mingw32-objdump", "-p", path).stdout.decode()
                expected = [line.split("DLL Name: ")[1] for line in listed.splitlines() if "DLL Name: " in line]
                self.assertIn("KERNEL32.dll", expected)
                self.assertEqual(pe.imports(pe.read(path)), expected)
        self.assertEqual(pe.imports(synthetic_pe()), [])

    def test_a_dll_the_folder_lacks_is_named(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        deployed, runtime = os.path.join(scratch, "deployed"), os.path.join(scratch, "runtime")
        os.makedirs(os.path.join(deployed, "plugins"))
        os.makedirs(runtime)
        shutil.copy(RUNTIME_DLL, os.path.join(deployed, "plugins", "plugin.dll"))
        # The runtime's own imports, as a folder the build takes DLLs from would hold them.
        for name in pe.imports(pe.read(RUNTIME_DLL)):
            shutil.copy(RUNTIME_DLL, os.path.join(runtime, name))
        command = [sys.executable, os.path.join(WINDOWS, "pe_files.py"), "missing", deployed, "--from", runtime]
        result = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines(), [f"plugins/plugin.dll needs {name}"
                                                      for name in pe.imports(pe.read(RUNTIME_DLL))])
        for name in pe.imports(pe.read(RUNTIME_DLL)):
            shutil.copy(RUNTIME_DLL, os.path.join(deployed, name))
        result = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))


class ChecksumAndPadding(unittest.TestCase):
    def test_padded_to_eight_bytes_with_the_checksum_of_the_result(self):
        field = slice(PE_AT + 88, PE_AT + 92)
        for length in (0x400, 0x401, 0x407):
            with self.subTest(length=length):
                original = synthetic_pe(length)
                padded = pe.pad(original)
                self.assertEqual(len(padded), -(-length // 8) * 8)
                self.assertEqual(padded[:field.start] + padded[field.stop:length],
                                 original[:field.start] + original[field.stop:])
                self.assertEqual(padded[length:], bytes(len(padded) - length))
                self.assertEqual(struct.unpack_from("<I", padded, field.start)[0], pe.checksum(padded))
                self.assertEqual(pe.pad(padded), padded)

    @unittest.skipUnless(os.path.exists(RUNTIME_DLL), "no mingw-w64 runtime (scripts/install-deps --windows)")
    def test_the_checksum_is_the_one_the_linker_writes(self):
        data = pe.read(RUNTIME_DLL)
        self.assertEqual(struct.unpack_from("<I", data, pe.Headers(data).checksum)[0], pe.checksum(data))

    def test_pe_pad_pads_in_place_and_refuses_what_is_no_pe_file(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        program, other = os.path.join(scratch, "a.exe"), os.path.join(scratch, "b.exe")
        with open(program, "wb") as file:
            file.write(synthetic_pe(0x403))
        with open(other, "wb") as file:
            file.write(b"not a program")
        script = os.path.join(WINDOWS, "pe_pad.py")
        subprocess.run([sys.executable, script, program], check=True)
        self.assertEqual(pe.read(program), pe.pad(synthetic_pe(0x403)))
        refused = subprocess.run([sys.executable, script, other], capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("b.exe: not a PE file", refused.stderr)


class Signature(unittest.TestCase):
    def test_without_its_signature_a_file_is_its_unsigned_build(self):
        unsigned = synthetic_pe()
        for what, signature in [("one signature", b"one signature!!!"), ("a longer one", b"x" * 40)]:
            with self.subTest(what):
                data = signed(unsigned, signature)
                self.assertTrue(pe.is_signed(data))
                self.assertEqual(pe.without_signature(data), unsigned)

    @unittest.skipUnless(os.path.exists(RUNTIME_DLL) and all(map(shutil.which, SIGNING)),
                         "needs the mingw-w64 runtime, osslsigncode and openssl (scripts/install-deps --windows)")
    def test_signed_by_osslsigncode(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        run = tool_run(scratch)
        # Three bytes more than the DLL has, so that it needs padding and a new checksum.
        with open(os.path.join(scratch, "unsigned.dll"), "wb") as copy:
            data = pe.read(RUNTIME_DLL) + b"\0\0\0"
            self.assertNotEqual(len(data) % 8, 0)
            copy.write(data)
        run(sys.executable, os.path.join(WINDOWS, "pe_pad.py"), "unsigned.dll")
        # Two keys: a build signed, and signed again with another.
        for name in ("one", "two"):
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.pem", "-days", "1", "-subj", f"/CN=pe test {name}")
            run("osslsigncode", "sign", "-certs", f"{name}.pem", "-key", f"{name}.key", "-h", "sha256",
                "-in", "unsigned.dll", "-out", f"{name}.dll")
        run("osslsigncode", "remove-signature", "-in", "one.dll", "-out", "removed.dll")
        contents = {name: pe.read(os.path.join(scratch, name)) for name in ("unsigned.dll", "one.dll", "two.dll")}
        self.assertEqual(len(set(contents.values())), 3, "the two signatures are alike")
        self.assertEqual([pe.is_signed(data) for data in contents.values()], [False, True, True])
        # Padded before it is signed, the file is what remove-signature gives back.
        self.assertEqual(pe.read(os.path.join(scratch, "removed.dll")), contents["unsigned.dll"])
        self.assertEqual({pe.without_signature(data) for data in contents.values()},
                         {pe.without_signature(contents["unsigned.dll"])})


# A DLL's version resource: the fixed version, then the blocks of each case.
VERSION_RC = """1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 1,2,3,4
BEGIN
{blocks}
END
"""
STRINGS = """BLOCK "StringFileInfo"
BEGIN
  BLOCK "{table}"
  BEGIN
    VALUE "FileVersion", "1.2.3.4"
  END
END"""
TRANSLATION = """BLOCK "VarFileInfo"
BEGIN
  VALUE "Translation", {pairs}
END"""


@unittest.skipUnless(all(map(shutil.which, MINGW)), "needs mingw-w64 (scripts/install-deps --windows)")
class VersionResource(unittest.TestCase):
    """Read from DLLs that mingw-w64 builds, as it builds Kelvaro's."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        with open(os.path.join(cls.scratch, "empty.c"), "w") as file:
            file.write("int kelvaro_test;\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def dll(self, name, blocks=None):
        run = tool_run(self.scratch)
        objects = []
        if blocks is not None:
            with open(os.path.join(self.scratch, name + ".rc"), "w") as file:
                file.write(VERSION_RC.format(blocks=blocks))
            run("x86_64-w64-mingw32-windres", name + ".rc", "-O", "coff", "-o", name + ".res")
            objects.append(name + ".res")
        run("x86_64-w64-mingw32-gcc", "-shared", "-s", "-o", name + ".dll", "empty.c", *objects)
        return pe.read(os.path.join(self.scratch, name + ".dll"))

    def test_the_version_and_languages(self):
        cases = [
            ("one translation", STRINGS.format(table="080404b0") + "\n" + TRANSLATION.format(pairs="0x804, 1200"),
             ("1.2.3.4", "2052")),
            ("two translations, in their order", TRANSLATION.format(pairs="0x409, 1200, 0x804, 1200"),
             ("1.2.3.4", "1033,2052")),
            ("a string table only", STRINGS.format(table="040904b0"), ("1.2.3.4", "1033")),
            ("neither: language-neutral", "", ("1.2.3.4", "0")),
            ("no version resource", None, (None, None)),
        ]
        for number, (what, blocks, expected) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(pe.version(self.dll(f"case{number}", blocks)), expected)


if __name__ == "__main__":
    unittest.main()
