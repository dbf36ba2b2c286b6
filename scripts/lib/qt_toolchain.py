#!/usr/bin/env python3
"""Qt for mingw-w64, as scripts/windows-package prepares it: built from
Debian's source packages qt6-base and qt6-serialport with the project's
changes (packaging/windows/qt), into a prefix of the cache named after its
key, or unpacked from a seed (a Qt built before, packed with its key).

The key says what a Qt is built from: the versions of its sources and one
checksum over every file of the project's changes (names and contents). Its
file in a prefix, built or unpacked, is written last and the prefix moved
into place whole, so a prefix without it is half-made and not used. A seed
records its key as its first member, so only the start of the archive is
read to tell whether it fits.

  prefix   prints the prefix for the tree's key
  key      prints the tree's key
  ready    exits 0 when the prefix is there, whole
  choose   says where Qt comes from (cache, seed or sources) and why; for a
           build, fetches and verifies every source it needs first
  prepare  makes the prefix (unpacks the seed or builds Qt), one run at a
           time; with --export-seed FILE, then packs it as a seed
"""

import argparse
import difflib
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHANGES = os.path.join(ROOT, "packaging", "windows", "qt")
TRUSTED_SUMS = os.path.join(ROOT, "packaging", "windows", "qt-sources.sha256")
QT_VERSION = "6.4.2"
QTBASE_DEBIAN = "qt6-base=6.4.2+dfsg-10"
QTSERIALPORT_DEBIAN = "qt6-serialport=6.4.2-2"
KEY_FILE = "kelvaro-qt-key.txt"
SEED_NAME = f"qt{QT_VERSION}-mingw-w64-x86_64.tar.xz"
SEED_FOLDER = f"qt6-mingw-{QT_VERSION}"
PREFIX_PATTERN = f"qt6-mingw-{QT_VERSION}-"
# The host Qt that Qt for mingw is built with, Debian's.
HOST_QT_CMAKE = "/usr/lib/x86_64-linux-gnu/cmake"


class Refused(Exception):
    """What stops the run, one line a part."""


def key(changes=CHANGES):
    """The key of a Qt built from the tree's sources and changes (its text, as the key file holds it)."""
    paths = []
    for top, _, names in os.walk(changes):
        paths += ["./" + os.path.relpath(os.path.join(top, name), changes) for name in names
                  if os.path.isfile(os.path.join(top, name))]
    listing = ""
    for path in sorted(paths, key=lambda path: path.encode("utf-8", "surrogateescape")):
        with open(os.path.join(changes, path), "rb") as file:
            listing += f"{hashlib.sha256(file.read()).hexdigest()}  {path}\n"
    return ("Qt for mingw-w64 x86_64, built by scripts/windows-package\n"
            f"qtbase {QTBASE_DEBIAN.split('=')[1]}\n"
            f"qtserialport {QTSERIALPORT_DEBIAN.split('=')[1]}\n"
            f"changes sha256:{hashlib.sha256(listing.encode()).hexdigest()}\n")


def prefix(cache, key_text):
    return os.path.join(cache, PREFIX_PATTERN + hashlib.sha256(key_text.encode()).hexdigest()[:16])


def ready(folder, key_text=None):
    """A prefix made whole (its key file is written last), with the key if one is given."""
    path = os.path.join(folder, KEY_FILE)
    if not os.path.isfile(path):
        return False
    if key_text is None:
        return True
    with open(path, encoding="utf-8") as file:
        return file.read().rstrip("\n") == key_text.rstrip("\n")


def seed_key(seed):
    """The key the seed records as its first member, or None."""
    try:
        with tarfile.open(seed, "r|xz") as archive:
            first = archive.next()
            if first is None or first.name.lstrip("./") != f"{SEED_FOLDER}/{KEY_FILE}" or not first.isfile():
                return None
            return archive.extractfile(first).read().decode("utf-8")
    except (tarfile.TarError, EOFError, OSError, UnicodeDecodeError):
        return None


def disowned(seed):
    """Why a SHA256SUMS beside the seed that names it disowns it, or None."""
    sums = os.path.join(os.path.dirname(seed), "SHA256SUMS")
    if not os.path.isfile(sums):
        return None
    name = os.path.basename(seed)
    with open(sums, encoding="utf-8") as file:
        named = [line.split()[0] for line in file if line.rstrip("\n").endswith("  " + name)]
    if not named:
        return None
    with open(seed, "rb") as file:
        actual = hashlib.file_digest(file, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else \
            hashlib.sha256(file.read()).hexdigest()
    if actual in named:
        return None
    return (f"the seed {seed} is not the one {sums} names: refused.\n"
            "Update SHA256SUMS if the seed was replaced on purpose, or remove the seed to build Qt from the sources.")


class Toolchain:
    """Qt for mingw in the cache, for the tree's key; each step shown instead of run with dry_run."""

    def __init__(self, cache, toolchains, qt_sources, jobs=1, dry_run=False, out=sys.stdout):
        self.cache, self.jobs, self.dry_run, self.out = cache, jobs, dry_run, out
        self.qt_sources = qt_sources
        self.seed = os.path.join(toolchains, SEED_NAME)
        self.key = key()
        self.prefix = prefix(cache, self.key)
        self.sources = os.path.join(cache, "qt-sources")

    def say(self, text):
        print(text, file=self.out, flush=True)

    def stage(self, text):
        self.say(f"\n== {text}")

    def step(self, *command, cwd=None):
        if self.dry_run:
            self.say("  " + (f"(in {cwd}) " if cwd else "") + " ".join(command))
            return
        subprocess.run(command, cwd=cwd, check=True)

    # ---- Where Qt comes from

    def choose(self, rebuild=False):
        """cache, seed or sources, saying why."""
        if rebuild:
            self.say("Qt for mingw: building from the sources (--rebuild-qt)")
            return "sources"
        if ready(self.prefix):
            self.say(f"Qt for mingw: {self.prefix} is there, named after the tree's key")
            return "cache"
        recorded = seed_key(self.seed) if os.path.isfile(self.seed) else None
        if recorded is not None and recorded.rstrip("\n") == self.key.rstrip("\n"):
            self.say(f"Qt for mingw: the seed {self.seed} matches the tree")
            return "seed"
        others = sorted(name for name in (os.listdir(self.cache) if os.path.isdir(self.cache) else [])
                        if name.startswith("qt6-mingw-") and not name.endswith(".partial")
                        and os.path.join(self.cache, name) != self.prefix
                        and os.path.isdir(os.path.join(self.cache, name)))
        found = f" (the cache has Qt for other keys: {' '.join(others)})" if others else ""
        self.say(f"Qt for mingw: no {self.prefix} for the tree's key{found}")
        if not os.path.isfile(self.seed):
            self.say(f"Qt for mingw: no seed at {self.seed}")
        elif recorded is None:
            self.say(f"Qt for mingw: the seed {self.seed} records no key (packed before keys were kept); it is not used")
        else:
            self.say(f"Qt for mingw: the seed {self.seed} was built from other sources or changes than the tree's; "
                     "it is not used:")
            for line in difflib.ndiff(recorded.splitlines(), self.key.splitlines()):
                if line[:2] in ("- ", "+ "):
                    self.say(("  seed: " if line[0] == "-" else "  tree: ") + line[2:])
        self.say("Qt for mingw: building it from the sources (about an hour of CPU time: 7 minutes on 8 cores, 35 on 2)")
        return "sources"

    # ---- The sources of a build

    def trusted_sum(self, name):
        with open(TRUSTED_SUMS, encoding="utf-8") as file:
            for line in file:
                found = re.fullmatch(r"([0-9a-f]{64})  (\S+)\n?", line)
                if found and found[2] == name:
                    return found[1]
        return None

    def serialport_tarball(self):
        """Qt Serial Port's source tarball: Debian's orig tarball if apt fetched
        it, else one from the Qt sources folder; checked against the tree's
        checksums either way. Debian's patches are not applied, so both ways
        build the same source."""
        with open(TRUSTED_SUMS, encoding="utf-8") as file:
            names = [line.split()[1] for line in file if line.strip()]
        for folder in (self.sources, self.qt_sources):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue
                with open(path, "rb") as file:
                    actual = hashlib.sha256(file.read()).hexdigest()
                if actual != self.trusted_sum(name):
                    raise Refused(f"{path} has the SHA-256 {actual}, not the one packaging/windows/qt-sources.sha256 "
                                  f"trusts for {name}: refused.\n"
                                  f"Replace it with Qt Serial Port {QT_VERSION}'s own source tarball.")
                return path
        there = "" if os.path.isdir(self.qt_sources) else " (not there)"
        minor = QT_VERSION.rsplit(".", 1)[0]
        raise Refused(
            f"Qt Serial Port {QT_VERSION}'s source cannot be had:\n"
            f"  apt-get source {QTSERIALPORT_DEBIAN} failed (Debian 12's archive may lack its orig tarball; "
            f"see {self.sources}/qt6-serialport.log),\n"
            f"  and the Qt sources folder {self.qt_sources}{there} holds none of\n"
            f"    qtserialport-{QT_VERSION}.tar.xz (tag v{QT_VERSION} of https://code.qt.io/qt/qtserialport.git, "
            f"as git archive --prefix=qtserialport-{QT_VERSION}/ writes it)\n"
            f"    qtserialport-everywhere-src-{QT_VERSION}.tar.xz "
            f"(https://download.qt.io/archive/qt/{minor}/{QT_VERSION}/submodules/)\n"
            "  Put one of them there, or name the folder that holds it with KELVARO_QT_SOURCES.")

    def qtbase_dsc(self):
        return os.path.join(self.sources, f"qt6-base_{QTBASE_DEBIAN.split('=')[1]}.dsc")

    def fetch_debian_source(self, package):
        """Downloads Debian's source package (NAME=VERSION); apt checks every
        file against the archive's signed index."""
        with open(os.path.join(self.sources, package.split("=")[0] + ".log"), "w") as log:
            return subprocess.run(["apt-get", "source", "--download-only", package], cwd=self.sources,
                                  stdout=log, stderr=subprocess.STDOUT).returncode == 0

    def check_sources(self):
        """Every source of a build, fetched and verified, before anything is
        built: a missing source stops the run at once."""
        os.makedirs(self.sources, exist_ok=True)
        add_deb_src()
        # The small one first: its fallback is the one most often missing.
        self.fetch_debian_source(QTSERIALPORT_DEBIAN)
        serialport = self.serialport_tarball()
        if not self.fetch_debian_source(QTBASE_DEBIAN):
            raise Refused(f"Qt Base's source cannot be had: apt-get source {QTBASE_DEBIAN} failed "
                          f"(see {self.sources}/qt6-base.log).\n"
                          "It needs a deb-src entry for Debian 12 and a reachable archive (or snapshot.debian.org).")
        self.say(f"Qt for mingw: every source is there and verified (Qt Base: {self.qtbase_dsc()}, "
                 f"Qt Serial Port: {serialport})")

    # ---- Making the prefix

    def prepare(self, source, rebuild=False):
        """The prefix made from the source chosen, one run at a time in the
        shared cache: a second one would remove the first one's half-written prefix."""
        if self.dry_run:
            return self.make(source)
        os.makedirs(self.cache, exist_ok=True)
        with open(os.path.join(self.cache, "qt6-mingw.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # Another run may have built or unpacked it meanwhile.
            if source != "cache" and not rebuild and ready(self.prefix):
                self.say(f"Qt for mingw: {self.prefix} was prepared by another run meanwhile")
                return
            self.make(source)

    def make(self, source):
        if source == "seed":
            self.unpack_seed()
        elif source == "sources":
            self.build()

    def unpack_seed(self):
        self.stage(f"Qt {QT_VERSION} for mingw: unpacking the seed into {self.prefix}")
        problem = disowned(self.seed)
        if problem:
            raise Refused(problem)
        partial = self.prefix + ".partial"
        self.step("rm", "-rf", self.prefix, partial)
        self.step("mkdir", "-p", partial)
        self.step("tar", "-xJf", self.seed, "-C", partial, "--strip-components=1")
        # A seed that says one thing in its first member and holds another is refused.
        if not self.dry_run and not ready(partial, self.key):
            raise Refused(f"the seed {self.seed} holds a Qt whose key differs from the one it starts with; "
                          "remove the seed")
        self.step("mv", partial, self.prefix)

    def configure_options(self):
        """Qt Base's configure options from the tree: one option (with its value) a line, # a comment."""
        with open(os.path.join(CHANGES, "configure-options"), encoding="utf-8") as file:
            return [word for line in file for word in line.split("#")[0].split()]

    def build(self):
        work = os.path.join(self.cache, f"qt-build-{QT_VERSION}")
        partial = self.prefix + ".partial"
        qtbase, qtserialport = os.path.join(work, "qtbase"), os.path.join(work, "qtserialport")
        started, cpu = time.monotonic(), os.times()
        jobs = str(self.jobs)
        serialport = (os.path.join(self.qt_sources, f"qtserialport-{QT_VERSION}.tar.xz") if self.dry_run
                      else self.serialport_tarball())
        self.stage(f"building Qt {QT_VERSION} for mingw from the sources with {jobs} jobs (an hour of CPU time)")
        self.step(os.path.join(ROOT, "scripts", "install-deps"), "--qt-sources")
        self.step("rm", "-rf", work, partial)
        self.step("mkdir", "-p", os.path.join(work, "qtbase-build"), os.path.join(work, "qtserialport-build"))
        self.step("dpkg-source", "--no-copy", "-x", self.qtbase_dsc(), qtbase)
        wintab = os.path.join(qtbase, "src", "3rdparty", "wintab")
        self.step("mkdir", "-p", wintab)
        self.step("cp", os.path.join(CHANGES, "wintab", "wintab.h"), os.path.join(CHANGES, "wintab", "pktdef.h"), wintab)
        self.step("patch", "-d", qtbase, "-p1", "-i", os.path.join(CHANGES, "no-direct2d.patch"))
        self.step(os.path.join(qtbase, "configure"), "-prefix", partial, "-xplatform", "win32-g++",
                  "-qt-host-path", "/usr", *self.configure_options(), "--",
                  "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(CHANGES, "mingw-toolchain.cmake"),
                  "-DQT_HOST_PATH_CMAKE_DIR=" + HOST_QT_CMAKE, cwd=os.path.join(work, "qtbase-build"))
        self.step("cmake", "--build", os.path.join(work, "qtbase-build"), "--parallel", jobs)
        self.step("cmake", "--install", os.path.join(work, "qtbase-build"))
        # Checked again: the build of Qt Base took long enough for the file to change.
        if not self.dry_run:
            serialport = self.serialport_tarball()
        self.step("mkdir", "-p", qtserialport)
        self.step("tar", "-xJf", serialport, "-C", qtserialport, "--strip-components=1")
        self.step(os.path.join(partial, "bin", "qt-configure-module"), qtserialport,
                  cwd=os.path.join(work, "qtserialport-build"))
        self.step("cmake", "--build", os.path.join(work, "qtserialport-build"), "--parallel", jobs)
        self.step("cmake", "--install", os.path.join(work, "qtserialport-build"))
        # Relocatable: the toolchain file travels with the prefix.
        cmake_dir = os.path.join(partial, "lib", "cmake", "Qt6")
        self.step("cp", os.path.join(CHANGES, "mingw-toolchain.cmake"), cmake_dir)
        if self.dry_run:
            self.say(f"  (points {cmake_dir}/qt.toolchain.cmake at the toolchain file beside it)")
            self.say(f"  (writes the key into {partial}/{KEY_FILE})")
        else:
            relocate_toolchain(os.path.join(cmake_dir, "qt.toolchain.cmake"))
            with open(os.path.join(partial, KEY_FILE), "w", encoding="utf-8") as file:
                file.write(self.key)
        self.step("rm", "-rf", self.prefix)
        self.step("mv", partial, self.prefix)
        self.step("rm", "-rf", work)
        if not self.dry_run:
            used = os.times()
            self.say(f"Qt for mingw: built in {int(time.monotonic() - started) // 60} min; CPU time of its commands: "
                     f"{used.children_user - cpu.children_user:.0f} s user, "
                     f"{used.children_system - cpu.children_system:.0f} s system")

    def write_seed(self, seed):
        """The prefix as a seed in the folder qt6-mingw-VERSION whatever its
        name: its key file first (so that reading the key reads only the start
        of the archive), then the rest of the prefix in name order."""
        self.stage(f"seed: packing {self.prefix} into {seed}")
        if self.dry_run:
            self.say(f"  tar -c {self.prefix} (its key file first) | xz > {seed}")
            return
        os.makedirs(os.path.dirname(seed), exist_ok=True)
        names = []
        for top, folders, files in os.walk(self.prefix):
            names += [os.path.join(top, name) for name in folders + files]
        names = sorted("./" + os.path.relpath(name, self.prefix) for name in names)
        names = ["./" + KEY_FILE] + [name for name in names if name != "./" + KEY_FILE]
        with open(seed + ".partial", "wb") as packed:
            tar = subprocess.Popen(["tar", "--no-recursion", "--owner=0", "--group=0", "--numeric-owner",
                                    f"--transform=s|^\\.|{SEED_FOLDER}|", "-T", "-", "-cf", "-"],
                                   cwd=self.prefix, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            xz = subprocess.Popen(["xz", f"-T{self.jobs}", "-6"], stdin=tar.stdout, stdout=packed)
            tar.stdout.close()
            tar.stdin.write("".join(name + "\n" for name in names).encode("utf-8", "surrogateescape"))
            tar.stdin.close()
            if tar.wait() != 0 or xz.wait() != 0:
                raise Refused(f"could not pack {self.prefix} into {seed}")
        os.replace(seed + ".partial", seed)
        with open(seed, "rb") as file:
            self.say(f"{hashlib.sha256(file.read()).hexdigest()}  {os.path.basename(seed)}")


def relocate_toolchain(path):
    """Qt's toolchain file names the one it was configured with: the one
    beside it instead, wherever the prefix is unpacked."""
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    with open(path, "w", encoding="utf-8") as file:
        for line in lines:
            if line.startswith("set(__qt_initially_configured_toolchain_file "):
                line = 'set(__qt_initially_configured_toolchain_file "${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")\n'
            file.write(line)


def add_deb_src():
    """The machine's own archive and suites as deb-src, for apt-get source."""
    if subprocess.run(["apt-get", "source", "--print-uris", QTBASE_DEBIAN], capture_output=True).returncode == 0:
        return
    try:
        if os.path.isfile("/etc/apt/sources.list.d/debian.sources"):
            with open("/etc/apt/sources.list.d/debian.sources", encoding="utf-8") as file:
                lines = [line for line in file if not line.startswith("#")]
            listing, path = "".join("Types: deb-src\n" if line == "Types: deb\n" else line for line in lines), \
                "/etc/apt/sources.list.d/kelvaro-deb-src.sources"
        else:
            with open("/etc/apt/sources.list", encoding="utf-8") as file:
                listing = "".join("deb-src " + line[4:] for line in file if line.startswith("deb "))
            path = "/etc/apt/sources.list.d/kelvaro-deb-src.list"
        with open(path, "w", encoding="utf-8") as file:
            file.write(listing)
        subprocess.run(["apt-get", "update"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Refused(f"could not add a deb-src entry for apt-get source (run as root): {error}")


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n")[-1])
    parser.add_argument("--cache", required=True, help="where the prefixes are kept")
    parser.add_argument("--toolchains", default="", help="the seed's folder")
    parser.add_argument("--qt-sources", default="", help="the folder that supplies a tarball Debian's archive lacks")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--dry-run", action="store_true", help="shows each step, runs none")
    parser.add_argument("--rebuild-qt", action="store_true", help="builds Qt even where a matching one is there")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("prefix")
    commands.add_parser("key")
    commands.add_parser("ready")
    commands.add_parser("choose")
    commands.add_parser("prepare").add_argument("--export-seed", metavar="FILE")
    options = parser.parse_args(arguments)
    qt = Toolchain(options.cache, options.toolchains, options.qt_sources, options.jobs, options.dry_run)
    try:
        if options.command == "prefix":
            print(qt.prefix)
        elif options.command == "key":
            sys.stdout.write(qt.key)
        elif options.command == "ready":
            return 0 if ready(qt.prefix) else 1
        elif options.command == "choose":
            if qt.choose(options.rebuild_qt) == "sources" and not options.dry_run:
                qt.check_sources()
        else:
            with open(os.devnull, "w") as quiet:
                qt.out = quiet
                source = qt.choose(options.rebuild_qt)
                qt.out = sys.stdout
            qt.prepare(source, options.rebuild_qt)
            if options.export_seed:
                qt.write_seed(os.path.abspath(options.export_seed))
    except Refused as refusal:
        print(f"scripts/windows-package: {refusal}", file=sys.stderr)
        return 2
    except subprocess.CalledProcessError as error:
        print(f"scripts/windows-package: {shlex.join(map(str, error.cmd))} failed ({error.returncode})",
              file=sys.stderr)
        return 2
    except OSError as error:
        print(f"scripts/windows-package: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
