#!/usr/bin/env python3
"""packaging/deb_modes.py: a Debian package's members get the mode dpkg-deb
gives them, whatever the umask of the one who built it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import deb_modes  # noqa: E402


def member(name, data, mode):
    header = (name.ljust(16) + "1700000000".ljust(12) + "0".ljust(6) + "0".ljust(6) + mode.ljust(8)
              + str(len(data)).ljust(10) + "`\n").encode("ascii")
    return header + data + (b"\n" if len(data) % 2 else b"")


def archive(*members):
    return b"!<arch>\n" + b"".join(member(*m) for m in members)


class DebModes(unittest.TestCase):
    def test_every_member_gets_0644_and_nothing_else_changes(self):
        # Odd and even sizes: the padding after an odd member must be stepped over.
        for umask_mode in ("100664", "100600", "100644", "100777"):
            with self.subTest(mode=umask_mode):
                members = [("debian-binary", b"2.0\n", umask_mode), ("control.tar.gz", b"\x1f\x8b\x08abc", umask_mode),
                           ("data.tar.gz", b"\x1f\x8b\x08\x00\x01", umask_mode)]
                fixed = deb_modes.with_fixed_modes(archive(*members))
                self.assertEqual(fixed, archive(*[(name, data, "100644") for name, data, _ in members]))

    def test_what_is_not_a_whole_archive_is_refused(self):
        whole = archive(("debian-binary", b"2.0\n", "100664"))
        for case, data in {"no magic": b"!<arhc>\n" + whole[8:], "a header cut short": whole[:40],
                           "a damaged header": whole[:66] + b"xx" + whole[68:],
                           "a member cut short": archive(("data.tar.gz", b"x" * 40, "100664"))[:-10]}.items():
            with self.subTest(case), self.assertRaises(ValueError):
                deb_modes.with_fixed_modes(data)

    @unittest.skipUnless(shutil.which("ar") and shutil.which("dpkg-deb"), "needs ar (binutils) and dpkg-deb")
    def test_a_package_that_ar_wrote_under_umask_002_still_reads(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        root = os.path.join(scratch, "root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as control:
            control.write("Package: t\nVersion: 1\nArchitecture: all\nMaintainer: t <t@t.invalid>\nDescription: t\n")
        deb = os.path.join(scratch, "t.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, deb], check=True, capture_output=True)
        # The same members again, with the modes a umask of 002 gives.
        names = ["debian-binary", "control.tar.xz", "data.tar.xz"]
        subprocess.run(["ar", "x", deb], cwd=scratch, check=True)
        for name in names:
            os.chmod(os.path.join(scratch, name), 0o664)
        rebuilt = os.path.join(scratch, "rebuilt.deb")
        subprocess.run(["ar", "qcU", rebuilt] + names, cwd=scratch, check=True)

        def modes():
            listing = subprocess.run(["ar", "tv", rebuilt], capture_output=True, text=True, check=True).stdout
            return [line.split()[0] for line in listing.splitlines()]

        self.assertEqual(modes(), ["rw-rw-r--"] * 3)
        subprocess.run([sys.executable, deb_modes.__file__, rebuilt], check=True)
        self.assertEqual(modes(), ["rw-r--r--"] * 3)
        subprocess.run(["dpkg-deb", "--info", rebuilt], check=True, capture_output=True)


if __name__ == "__main__":
    unittest.main()
