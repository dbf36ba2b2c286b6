#!/usr/bin/env python3
"""scripts/lib/qt_toolchain.py: the key follows every file of the project's
changes; a Qt in the cache or a seed is used only under the tree's key and
whole; a seed its SHA256SUMS disowns, or one that holds another key than it
starts with, is refused; a seed written is one that is used. Nothing is built."""

import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import qt_toolchain  # noqa: E402

KEY = qt_toolchain.key()
FOLDER = qt_toolchain.SEED_FOLDER
# Qt Serial Port's tarball, where a toolchains folder supplies it (as scripts/lib/windows.sh finds one).
SERIALPORT = next((path for path in (os.path.join(folder, f"qtserialport-{qt_toolchain.QT_VERSION}.tar.xz") for folder in (
    os.environ.get("KELVARO_TOOLCHAINS", ""), os.path.join(qt_toolchain.ROOT, "..", "shared", "toolchains"),
    os.path.join(qt_toolchain.ROOT, "..", "..", "shared", "toolchains"))) if os.path.isfile(path)), None)


def append(path, text):
    with open(path, "a") as file:
        file.write(text)


def pack(path, members):
    """An xz tarball of (name, text) members, in that order."""
    with tarfile.open(path, "w:xz") as archive:
        for name, text in members:
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


class Scratch(unittest.TestCase):
    """A cache, a toolchains folder and a Qt sources folder, all empty."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kelvaro qt 'toolchain' ")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.folders = {name: os.path.join(self.scratch, name) for name in ("cache", "toolchains", "sources")}
        for folder in self.folders.values():
            os.makedirs(folder)
        self.seed = os.path.join(self.folders["toolchains"], qt_toolchain.SEED_NAME)

    def toolchain(self, dry_run=True, jobs=1):
        self.out = io.StringIO()
        return qt_toolchain.Toolchain(self.folders["cache"], self.folders["toolchains"], self.folders["sources"],
                                      jobs=jobs, dry_run=dry_run, out=self.out)

    def choose(self, **options):
        source = self.toolchain().choose(**options)
        return source, self.out.getvalue()

    def make_seed(self, key_text, extra=()):
        members = [] if key_text is None else [(f"{FOLDER}/{qt_toolchain.KEY_FILE}", key_text)]
        pack(self.seed, members + [(f"{FOLDER}/bin/Qt6Core.dll", "a DLL")] + list(extra))

    def make_prefix(self, key_text=KEY, name=None):
        prefix = os.path.join(self.folders["cache"], name) if name else qt_toolchain.prefix(self.folders["cache"], KEY)
        os.makedirs(os.path.join(prefix, "bin"))
        if key_text is not None:
            with open(os.path.join(prefix, qt_toolchain.KEY_FILE), "w") as file:
                file.write(key_text)
        return prefix


class Key(Scratch):
    def copy_of_changes(self):
        copy = os.path.join(self.scratch, "changes")
        shutil.copytree(qt_toolchain.CHANGES, copy)
        return copy

    def test_the_key_follows_every_file_of_the_changes(self):
        copy = self.copy_of_changes()
        self.assertEqual(qt_toolchain.key(copy), KEY, "the same from another checkout")
        header = os.path.join(copy, "wintab", "pktdef.h")
        changes = {
            "a changed Wintab header": lambda: append(header, "\n"),
            "a renamed change": lambda: os.rename(os.path.join(copy, "no-direct2d.patch"),
                                                  os.path.join(copy, "renamed.patch")),
            "one more file": lambda: append(os.path.join(copy, "new.patch"), ""),
        }
        for what, change in changes.items():
            with self.subTest(what):
                shutil.rmtree(copy)
                copy = self.copy_of_changes()
                change()
                self.assertNotEqual(qt_toolchain.key(copy), KEY)

    def test_the_prefix_is_named_after_the_key(self):
        prefix = qt_toolchain.prefix("/cache", KEY)
        self.assertRegex(prefix, r"^/cache/qt6-mingw-6\.4\.2-[0-9a-f]{16}$")
        self.assertNotEqual(qt_toolchain.prefix("/cache", KEY.replace("qtbase ", "qtbase 0")), prefix)
        # The name every run before this module gave it: a prefix already in a cache stays in use.
        self.assertEqual(subprocess.run(["sha256sum"], input=KEY, capture_output=True, text=True).stdout[:16],
                         prefix[-16:])


class Cache(Scratch):
    def test_a_qt_under_the_trees_key_is_used(self):
        prefix = self.make_prefix()
        self.assertEqual(self.choose(), ("cache", f"Qt for mingw: {prefix} is there, named after the tree's key\n"))
        self.assertEqual(self.choose(rebuild=True)[0], "sources")

    def test_what_is_not_used(self):
        cases = {
            "a Qt under another key": ("qt6-mingw-6.4.2-not-a-key-digest", KEY,
                                       r"the cache has Qt for other keys: qt6-mingw-6\.4\.2-not-a-key-digest"),
            "a half-made Qt: no key file": (None, None, r"no .* for the tree's key\n"),
            "a half-unpacked Qt: only its .partial": (os.path.basename(qt_toolchain.prefix("/", KEY)) + ".partial",
                                                      KEY, r"no .* for the tree's key\n"),
        }
        for what, (name, key_text, said) in cases.items():
            with self.subTest(what):
                shutil.rmtree(self.folders["cache"])
                os.makedirs(self.folders["cache"])
                self.make_prefix(key_text, name)
                source, out = self.choose()
                self.assertEqual(source, "sources")
                self.assertRegex(out, said)
                self.assertIn("building it from the sources", out)

    def test_a_half_unpacked_cache_is_replaced_whole(self):
        prefix = self.make_prefix(None)
        os.makedirs(prefix + ".partial")
        self.make_seed(KEY)
        qt = self.toolchain(dry_run=False)
        self.assertEqual(qt.choose(), "seed")
        qt.prepare("seed")
        self.assertTrue(qt_toolchain.ready(prefix, KEY))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "bin", "Qt6Core.dll")))
        self.assertFalse(os.path.exists(prefix + ".partial"))

    def test_a_qt_another_run_prepared_meanwhile_is_kept(self):
        prefix = self.make_prefix()
        self.make_seed(KEY)
        for source in ("seed", "sources"):
            with self.subTest(source):
                self.toolchain(dry_run=False).prepare(source)
                self.assertIn("was prepared by another run meanwhile", self.out.getvalue())
                self.assertFalse(os.path.exists(os.path.join(prefix, "bin", "Qt6Core.dll")))


class Seed(Scratch):
    def test_which_seed_is_used(self):
        for what, key_text, expected, said in [
            ("a missing seed", "missing", "sources", "no seed at "),
            ("a seed without a key", None, "sources", "records no key (packed before keys were kept); it is not used"),
            ("a seed with another key, the difference shown", KEY.replace("qtbase ", "qtbase 0"), "sources",
             "  seed: qtbase 06.4.2+dfsg-10\n  tree: qtbase 6.4.2+dfsg-10\n"),
            ("a seed with the tree's key", KEY, "seed", "matches the tree"),
        ]:
            with self.subTest(what):
                if os.path.exists(self.seed):
                    os.unlink(self.seed)
                if key_text != "missing":
                    self.make_seed(key_text)
                source, out = self.choose()
                self.assertEqual(source, expected)
                self.assertIn(said, out)

    def test_a_seed_its_sha256sums_disowns_is_refused(self):
        self.make_seed(KEY)
        sums = os.path.join(self.folders["toolchains"], "SHA256SUMS")
        actual = subprocess.run(["sha256sum", self.seed], capture_output=True, text=True).stdout.split()[0]
        prefix = qt_toolchain.prefix(self.folders["cache"], KEY)
        for what, listing, refused in [
            ("a sum of another file", f"{actual.translate(str.maketrans('0123456789abcdef', '123456789abcdef0'))}  "
                                      f"{qt_toolchain.SEED_NAME}\n", True),
            ("sums that do not name it", f"{actual}  other.tar.xz\n", False),
            ("its own sum", f"{'0' * 64}  other.tar.xz\n{actual}  {qt_toolchain.SEED_NAME}\n", False),
        ]:
            with self.subTest(what):
                shutil.rmtree(prefix, ignore_errors=True)
                with open(sums, "w") as file:
                    file.write(listing)
                qt = self.toolchain(dry_run=False)
                if refused:
                    with self.assertRaisesRegex(qt_toolchain.Refused, r"is not the one .*SHA256SUMS names: refused"):
                        qt.prepare("seed")
                    self.assertFalse(qt_toolchain.ready(prefix))
                else:
                    qt.prepare("seed")
                    self.assertTrue(qt_toolchain.ready(prefix, KEY))

    def test_a_seed_that_holds_another_key_than_it_starts_with_is_refused(self):
        self.make_seed(KEY, extra=[(f"{FOLDER}/{qt_toolchain.KEY_FILE}", "another key\n")])
        with self.assertRaisesRegex(qt_toolchain.Refused, "holds a Qt whose key differs"):
            self.toolchain(dry_run=False).prepare("seed")
        self.assertFalse(qt_toolchain.ready(qt_toolchain.prefix(self.folders["cache"], KEY)))

    def test_a_written_seed_is_used_by_the_next_machine(self):
        prefix = self.make_prefix()
        with open(os.path.join(prefix, "bin", "Qt6Core.dll"), "w") as file:
            file.write("a DLL")
        written = os.path.join(self.scratch, "exported", qt_toolchain.SEED_NAME)
        self.toolchain(dry_run=False).write_seed(written)
        with tarfile.open(written, "r:xz") as archive:
            names = archive.getnames()
        self.assertEqual(names[0], f"{FOLDER}/{qt_toolchain.KEY_FILE}")
        self.assertIn(f"{FOLDER}/bin/Qt6Core.dll", names)
        shutil.rmtree(prefix)
        shutil.move(written, self.seed)
        qt = self.toolchain(dry_run=False)
        self.assertEqual(qt.choose(), "seed")
        qt.prepare("seed")
        with open(os.path.join(prefix, "bin", "Qt6Core.dll")) as file:
            self.assertEqual(file.read(), "a DLL")


class Sources(Scratch):
    def test_a_missing_serial_port_tarball_names_what_to_put_where(self):
        with self.assertRaises(qt_toolchain.Refused) as refusal:
            self.toolchain().serialport_tarball()
        said = str(refusal.exception)
        for words in ["qtserialport-everywhere-src-6.4.2.tar.xz", f"Qt sources folder {self.folders['sources']} holds none of",
                      "KELVARO_QT_SOURCES"]:
            self.assertIn(words, said)

    def test_a_tarball_is_used_only_with_a_trusted_checksum(self):
        path = os.path.join(self.folders["sources"], "qtserialport-6.4.2.tar.xz")
        with open(path, "w") as file:
            file.write("not Qt Serial Port\n")
        with self.assertRaisesRegex(qt_toolchain.Refused, r"qtserialport-6\.4\.2\.tar\.xz has the SHA-256 .*refused"):
            self.toolchain().serialport_tarball()
        if SERIALPORT:
            shutil.copy(SERIALPORT, path)
            self.assertEqual(self.toolchain().serialport_tarball(), path)

    def test_the_build_runs_with_the_jobs_given_and_the_trees_options(self):
        qt = self.toolchain(jobs=3)
        qt.build()
        shown = self.out.getvalue()
        self.assertRegex(shown, r"\n  cmake --build .*qtbase-build --parallel 3\n")
        self.assertRegex(shown, r"\n  cmake --build .*qtserialport-build --parallel 3\n")
        options = qt.configure_options()
        self.assertIn("-release", options)
        self.assertFalse([option for option in options if option.startswith("#")])
        self.assertIn(" ".join(options), shown)
        self.assertFalse(os.listdir(self.folders["cache"]), "a dry run wrote into the cache")


if __name__ == "__main__":
    unittest.main()
