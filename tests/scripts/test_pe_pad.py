#!/usr/bin/env python3
"""packaging/windows/pe_pad.py: a PE file padded so that a signature taken
off again with osslsigncode remove-signature gives back exactly that file."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows"))
import pe_pad  # noqa: E402

# A DLL of the mingw-w64 runtime, which the Windows build ships.
RUNTIME_DLL = "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"


def synthetic_pe(length):
    """The headers' bytes that pe_pad reads, in a file of the given length."""
    data = bytearray(length)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    for i in range(0x100, length):
        data[i] = (i * 7) & 0xFF
    return bytes(data)


class PePad(unittest.TestCase):
    def test_padded_to_eight_bytes_with_the_checksum_of_the_result(self):
        for length in (0x400, 0x401, 0x407):
            with self.subTest(length=length):
                padded = pe_pad.pad(synthetic_pe(length))
                self.assertEqual(len(padded), -(-length // 8) * 8)
                original, field = synthetic_pe(length), slice(0x80 + 88, 0x80 + 92)
                self.assertEqual(padded[:field.start] + padded[field.stop:length], original[:field.start] + original[field.stop:])
                self.assertEqual(padded[length:], bytes(len(padded) - length))
                (stored,) = struct.unpack_from("<I", padded, 0x80 + 88)
                self.assertEqual(stored, pe_pad.pe_checksum(padded, 0x80 + 88))
                self.assertEqual(pe_pad.pad(padded), padded)

    @unittest.skipUnless(os.path.exists(RUNTIME_DLL), "no mingw-w64 runtime (scripts/install-deps --windows)")
    def test_the_checksum_is_the_one_the_linker_writes(self):
        with open(RUNTIME_DLL, "rb") as file:
            data = file.read()
        offset = pe_pad.checksum_offset(data)
        self.assertEqual(struct.unpack_from("<I", data, offset)[0], pe_pad.pe_checksum(data, offset))

    def test_what_is_not_a_pe_file_is_refused(self):
        for case, data in {"no MZ": b"ZM" + bytes(0x200), "no PE": b"MZ" + bytes(0x200)}.items():
            with self.subTest(case), self.assertRaises(ValueError):
                pe_pad.pad(data)

    @unittest.skipUnless(os.path.exists(RUNTIME_DLL) and shutil.which("osslsigncode") and shutil.which("openssl"),
                         "needs the mingw-w64 runtime, osslsigncode and openssl (scripts/install-deps --windows)")
    def test_signed_then_unsigned_it_is_the_same_file(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        run = lambda *command: subprocess.run(command, cwd=scratch, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
            "-days", "1", "-subj", "/CN=pe_pad test")
        # Three bytes more than the DLL has, so that it needs padding and a new checksum.
        with open(RUNTIME_DLL, "rb") as source, open(os.path.join(scratch, "unsigned.dll"), "wb") as copy:
            data = source.read() + b"\0\0\0"
            self.assertNotEqual(len(data) % 8, 0)
            copy.write(data)
        subprocess.run([sys.executable, pe_pad.__file__, "unsigned.dll"], cwd=scratch, check=True)
        run("osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-h", "sha256",
            "-in", "unsigned.dll", "-out", "signed.dll")
        run("osslsigncode", "remove-signature", "-in", "signed.dll", "-out", "removed.dll")
        with open(os.path.join(scratch, "unsigned.dll"), "rb") as a, open(os.path.join(scratch, "removed.dll"), "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
