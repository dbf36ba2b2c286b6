#!/usr/bin/env python3
"""The installers' scenarios under Wine: one table, each scenario written once
and run for the packages it names, the NSIS installer (silent) and the MSI
(msiexec /qn), in order; each starts and ends with nothing installed.
scripts/windows-test runs it inside scripts/wine-sandbox, after the suites,
with the builds it made in KELVARO_TEST_WORK (older/, token/, rebuild/) and
these variables: KELVARO_TEST_VERSION, KELVARO_TEST_OLDER_VERSION,
KELVARO_WINDOWS_BUILD, KELVARO_NATIVE_BUILD (the relay and the close request
built for this machine) and KELVARO_QT (Qt for mingw's prefix)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "packaging", "windows"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402
import product  # noqa: E402
import windows_state  # noqa: E402

UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
SESSION_MANAGER = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
INSTALLED_KELVARO = f"C:\\Program Files\\{product.NAME}\\kelvaro.exe"
OTHER_FOLDER = f"C:\\Tools\\{product.NAME}"
COPY_FOLDER = f"C:\\Tools\\{product.NAME}Copy"
WINDOW = f"^{product.NAME}$"


class Run:
    """This run's folders and builds, from scripts/windows-test."""

    def __init__(self, environ=os.environ):
        self.work = environ["KELVARO_TEST_WORK"]
        self.version = environ["KELVARO_TEST_VERSION"]
        self.older_version = environ["KELVARO_TEST_OLDER_VERSION"]
        self.windows_build = environ["KELVARO_WINDOWS_BUILD"]
        self.native_build = environ["KELVARO_NATIVE_BUILD"]
        self.qt = environ["KELVARO_QT"]
        self.prefix = environ["WINEPREFIX"]
        self.older, self.rebuild, self.token = (os.path.join(self.work, name) for name in ("older", "rebuild", "token"))

    def drive_c(self, path):
        """A Windows path under C: as this machine names it."""
        return os.path.join(self.prefix, "drive_c", *path[3:].split("\\"))

    def program_files(self):
        return self.drive_c(f"C:\\Program Files\\{product.NAME}")

    def deployed(self, folder, version=None):
        return os.path.join(folder, f"kelvaro-{version or self.version}")

    def certificate(self, key):
        return os.path.join(self.work, "signing", f"{key}-certificate.pem")


RUN = None


def quiet(*command, timeout=300, env=None, output=subprocess.DEVNULL):
    """A command's exit status (124 when it timed out), its output dropped unless a file is given."""
    try:
        return subprocess.run(command, stdout=output, stderr=output, timeout=timeout,
                              env=None if env is None else dict(os.environ, **env)).returncode
    except subprocess.TimeoutExpired:
        return 124


def output_of(*command, timeout=60, env=None):
    try:
        return subprocess.run(command, capture_output=True, timeout=timeout, text=True, errors="replace",
                              env=None if env is None else dict(os.environ, **env)).stdout
    except subprocess.TimeoutExpired:
        return ""


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def windows_exit_code(command_line, log=None, env=None):
    """The Windows command line run through cmd, and its whole exit code as
    "exit N": Wine's own exit status keeps only its low 8 bits."""
    bat, result = os.path.join(RUN.work, "command.bat"), os.path.join(RUN.work, "errorlevel.txt")
    with open(bat, "w", newline="") as file:
        file.write(f'{command_line}\r\n> "{windows_path(result)}" echo %ERRORLEVEL%\r\n')
    if os.path.exists(result):
        os.unlink(result)
    with open(log or os.devnull, "w") as messages:
        try:
            subprocess.run(["wine", "cmd", "/c", windows_path(bat)], stdout=subprocess.DEVNULL, stderr=messages,
                           timeout=300, env=None if env is None else dict(os.environ, **env))
        except subprocess.TimeoutExpired:
            pass
    try:
        with open(result, errors="replace") as file:
            return "exit " + "".join(c for c in file.read() if c.isdigit() or c == "-")
    except OSError:
        return "exit (none)"


def apps_value(value):
    """A value of each entry named Kelvaro in the installed apps, one a line."""
    listing = output_of("wine", "reg", "query", UNINSTALL_KEY, "/s")
    return "\n".join(windows_state.apps_values(listing, value))


def windows_version(version):
    quiet("wine", "reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", version, "/f", timeout=60)


def entries(folder, leave_out=""):
    """Every file and folder under folder, relative to it, but those the regex leave_out names, in byte order."""
    found = []
    for top, folders, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(top, name), folder) for name in folders + files]
    pattern = re.compile(leave_out) if leave_out else None
    return sorted((path for path in found if not (pattern and pattern.fullmatch(path))),
                  key=lambda path: path.encode("utf-8", "surrogateescape"))


def snapshot():
    """What is installed, to the change time of each file: an installer that only rewrites a file changes it."""
    folder, found = RUN.program_files(), []
    if not os.path.exists(folder):
        return found
    for path in [""] + entries(folder):
        status = os.lstat(os.path.join(folder, path))
        found.append((path, status.st_mode, status.st_size, status.st_mtime_ns, status.st_ctime_ns))
    return found


class Package:
    """What a scenario does with one of the two packages."""

    def __init__(self, kind, name, own_files, route, other_folder_words):
        self.kind, self.name, self.own_files, self.route = kind, name, own_files, route
        # Another folder: the words of the first and of the second installation.
        self.other_folder_words = other_folder_words

    def file(self, folder, version=None):
        version = version or RUN.version
        return os.path.join(folder, f"kelvaro-{version}-setup.exe" if self.kind == "nsis" else f"kelvaro-{version}-x64.msi")

    def code(self, outcome, uninstall=False):
        return f"exit {product.exit_code(outcome, 'uninstall' if uninstall and self.kind == 'nsis' else self.route)}"

    def install(self, package, *words):
        rest = "".join(" " + word for word in words)
        if self.kind == "nsis":
            return windows_exit_code(f'"{windows_path(package)}" /S{rest}')
        return windows_exit_code(f'msiexec /i "{windows_path(package)}" /qn{rest}')

    def uninstall_in_place(self, **options):
        """As a deployment tool removes it, by the command its entry in the
        installed apps gives: the QuietUninstallString for the installer,
        msiexec /x with /qn for the MSI."""
        if self.kind == "nsis":
            return windows_exit_code(apps_value("QuietUninstallString"), **options)
        return windows_exit_code(apps_value("UninstallString") + " /qn", **options)

    def uninstall(self, package):
        """As an operator runs it. NSIS's uninstaller hands over to a copy of
        itself: done once Wine has nothing left running."""
        if self.kind == "nsis":
            status = quiet("wine", f"C:\\Program Files\\{product.NAME}\\uninstall.exe", "/S")
            if status == 0:
                status = quiet("wineserver", "-w")
        else:
            status = quiet("wine", "msiexec", "/x", windows_path(package), "/qn")
        return f"exit {status}"

    def menu_entry(self):
        common = RUN.drive_c(f"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\{product.NAME}.lnk")
        if self.kind == "nsis":
            return common
        # Wine's msiexec puts an MSI's shortcuts in the installing user's Start
        # menu even for a per-machine (ALLUSERS=1) installation, where Windows
        # uses the common one.
        user = os.path.join(RUN.prefix, "drive_c", "users", output_of("id", "-un").strip(),
                            "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            f"{product.NAME}.lnk")
        return user if os.path.exists(user) else common


NSIS = Package("nsis", "installer (silent)", r"uninstall\.exe|installed-files\.txt", "setup",
               ((), (f"/D={OTHER_FOLDER}",)))
MSI = Package("msi", "MSI (msiexec /qn)", "", "msi", ((f"INSTALLDIR={OTHER_FOLDER}",), ()))
OTHER = {NSIS: MSI, MSI: NSIS}


class Scenario(unittest.TestCase):
    """One scenario with one package: each check says ok or FAILED and the
    scenario goes on; it fails when any check failed."""

    def __init__(self, scenario, package):
        super().__init__("run_scenario")
        self.scenario, self.package = scenario, package
        self.failures = []

    def __str__(self):
        return f"{self.scenario.__name__} ({self.package.kind})"

    def run_scenario(self):
        try:
            self.scenario(self, self.package)
        finally:
            # A scenario that failed half-way leaves nothing for the next one.
            if not self.nothing_installed():
                clean_up_installations()
        if self.failures:
            self.fail("failed: " + "; ".join(self.failures))

    # ---- Reporting

    def stage(self, text):
        print(f"\n== {text}", flush=True)

    def check(self, what, passed, details="", always=False):
        """A check's outcome, and its details (indented lines) when it failed or always."""
        print(f"ok: {what}" if passed else f"FAILED: {what}", flush=True)
        if not passed:
            self.failures.append(what)
        if details and (always or not passed):
            print(details.rstrip("\n"), flush=True)

    # ---- What is installed

    def one_apps_entry(self, version):
        return apps_value("DisplayVersion") == version

    def no_apps_entry(self):
        return apps_value("DisplayVersion") == ""

    def nothing_installed(self):
        return not os.path.exists(RUN.program_files()) and self.no_apps_entry()

    def holds_exactly(self, what, deployed, folder=None):
        """The folder (the install folder unless given) holds exactly the deployed folder and the package's own files."""
        expected, actual = entries(deployed), entries(folder or RUN.program_files(), self.package.own_files)
        details = "\n".join([f"    only deployed: {path}" for path in sorted(set(expected) - set(actual))]
                            + [f"    only installed: {path}" for path in sorted(set(actual) - set(expected))])
        self.check(what, expected == actual, details)

    def unchanged_since(self, before, what="and changes nothing"):
        after = snapshot()
        changed = sorted({entry[0] for entry in set(before) ^ set(after)})
        self.check(what, before == after, "\n".join(f"    changed: {path or '.'}" for path in changed))

    def check_code(self, what, code, expected):
        self.check(f"{what} ({code})", code == expected)

    def refused(self, what, code):
        self.check(f"{what} ({code})", code != "exit 0", "    exited with 0")

    def removed_quietly(self):
        code = self.package.uninstall_in_place()
        self.check_code("removed by the command the installed apps give", code, "exit 0")
        self.check("and nothing is left", self.nothing_installed())

    # ---- Signatures

    def signed_by(self, certificate, path):
        return quiet("osslsigncode", "verify", "-CAfile", certificate, "-in", path, timeout=120) == 0

    def all_pe_signed(self, what, certificate, folder):
        """Every PE file under the folder, told by its headers (not by the
        packaging's own choice of names), verifies against the certificate."""
        files = pe.files_under(folder)
        unsigned = [path for path in files if not self.signed_by(certificate, path)]
        details = "".join(f"    not signed: {os.path.relpath(path, folder)}\n" for path in unsigned)
        details += f"    {len(files) - len(unsigned)} of {len(files)} PE files signed" if files else \
            f"    no PE file under {folder}"
        self.check(what, bool(files) and not unsigned, details, always=True)

    # ---- The installed Kelvaro

    def start_installed_kelvaro(self):
        """The installed Kelvaro, started and shown."""
        log = open(os.path.join(RUN.work, "kelvaro-run.log"), "w")
        self.kelvaro = subprocess.Popen(["wine", INSTALLED_KELVARO], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.window = ""
        # A loaded machine may take long over Wine's first start of a program;
        # one that has ended will show nothing.
        for _ in range(240):
            self.window = output_of("xdotool", "search", "--onlyvisible", "--name", WINDOW).split("\n")[0]
            if self.window:
                return
            if self.kelvaro.poll() is not None:
                print(f"    the installed Kelvaro ended ({self.kelvaro.returncode}) before showing its window")
                break
            time.sleep(0.5)
        with open(os.path.join(RUN.work, "kelvaro-run.log"), errors="replace") as file:
            said = file.read()
        windows = [output_of("xdotool", "getwindowname", window).strip()
                   for window in output_of("xdotool", "search", "--onlyvisible", "--name", ".").split()]
        self.check("the installed Kelvaro showed no window", False,
                   "\n".join(["    " + line for line in said.splitlines()] + [f"    window: {name}" for name in windows]))

    def close_installed_kelvaro(self):
        if self.window:
            quiet(os.path.join(RUN.native_build, "tests", "send_close_request"), self.window, timeout=60)
        try:
            self.kelvaro.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.kelvaro.kill()
            self.kelvaro.wait()

    def check_installed_program(self):
        """The installed program on its own: no WINEPATH, so every DLL it needs must have come with it."""
        script = os.path.join(RUN.work, "installed-kelvaro")
        with open(script, "w") as file:
            file.write(f'#!/bin/sh\nexec wine "{INSTALLED_KELVARO.replace(chr(92), chr(92) * 2)}"\n')
        os.chmod(script, 0o755)
        result = subprocess.run(["timeout", "120", os.path.join(ROOT, "tests", "smoke", "window_smoke"), script,
                                 os.path.join(RUN.native_build, "tests", "send_close_request")],
                                env=dict(os.environ, WINDOW_SMOKE_INNER="1"))
        self.check("the installed program shows its window and closes", result.returncode == 0)


def clean_up_installations():
    print("(removing what the scenario left)", flush=True)
    for package in (NSIS, MSI):
        try:
            package.uninstall_in_place()
        except OSError:
            pass
    shutil.rmtree(RUN.program_files(), ignore_errors=True)
    shutil.rmtree(RUN.drive_c("C:\\Tools"), ignore_errors=True)


# ---- The scenarios

def installs(t, package):
    """The older build installed; while it runs, installing the new one and
    removing the old one are refused and change nothing; once it is closed
    the new one replaces it, leaving exactly the new version's files; no way
    back; and the uninstaller takes everything away."""
    old, new = package.file(RUN.older, RUN.older_version), package.file(RUN.windows_build)
    t.stage(f"{package.name}: the older build, and the new one refused while it runs")
    t.check_code("installed the older build", package.install(old), "exit 0")
    t.holds_exactly("installed exactly the older build's files", RUN.deployed(RUN.older, RUN.older_version))
    if package is NSIS:
        t.check("the older build's installer wrote a signed uninstaller",
                t.signed_by(RUN.certificate("p12"), os.path.join(RUN.program_files(), "uninstall.exe")))
    t.all_pe_signed("every PE file it installed is signed (PKCS#12)", RUN.certificate("p12"), RUN.program_files())
    t.check("one entry in the installed apps, the older version", t.one_apps_entry(RUN.older_version))
    t.start_installed_kelvaro()
    before = snapshot()
    t.refused("installing over the running Kelvaro is refused", package.install(new))
    t.unchanged_since(before)
    t.refused("removing the running Kelvaro is refused", package.uninstall_in_place())
    t.unchanged_since(before)
    t.check("the older build stays registered", t.one_apps_entry(RUN.older_version))
    t.close_installed_kelvaro()

    t.stage(f"{package.name}: the new build over the older one")
    t.check_code("installed", package.install(new), "exit 0")
    t.holds_exactly("left exactly the new build's files", RUN.deployed(RUN.windows_build))
    if package is NSIS:
        t.check("installed the uninstaller", os.path.isfile(os.path.join(RUN.program_files(), "uninstall.exe")))
    t.check("made the Start-menu entry", os.path.isfile(package.menu_entry()))
    t.check("one entry in the installed apps, the new version", t.one_apps_entry(RUN.version))
    t.check_installed_program()
    before = snapshot()
    expected = package.code("newer_version")
    t.check_code(f"a downgrade is refused with {expected}", package.install(old), expected)
    t.unchanged_since(before)
    t.check("the new version stays registered", t.one_apps_entry(RUN.version))

    t.stage(f"{package.name}: removed")
    t.check_code("removed", package.uninstall(new), "exit 0")
    t.check("removed the program", not os.path.exists(RUN.program_files()),
            "\n".join("    left: " + path for path in entries(RUN.program_files())))
    t.check("removed the Start-menu entry", not os.path.exists(package.menu_entry()))
    t.check("removed the entry in the installed apps", t.no_apps_entry())


def same_version_rebuild(t, package):
    """A rebuild of the same version replaces the installed build: one entry, the rebuild's files; and back again."""
    build, rebuilt = package.file(RUN.windows_build), package.file(RUN.rebuild)
    t.stage(f"{package.name}: a rebuild of the same version over the installed build")
    t.check_code("installed the build", package.install(build), "exit 0")
    t.check_code("installed the rebuild over it", package.install(rebuilt), "exit 0")
    t.holds_exactly("left exactly the rebuild's files", RUN.deployed(RUN.rebuild))
    t.check("one entry in the installed apps", t.one_apps_entry(RUN.version))
    t.check_code("and the build over the rebuild", package.install(build), "exit 0")
    t.holds_exactly("left exactly the build's files", RUN.deployed(RUN.windows_build))
    t.check("one entry in the installed apps", t.one_apps_entry(RUN.version))
    t.removed_quietly()


def quiet_uninstall(t, package):
    """The uninstall command of the installed apps, as a deployment tool runs
    it: its exit code says "running" while Kelvaro runs, and changes nothing;
    then 0, with nothing left behind."""
    t.stage(f"{package.name}: the uninstall command's exit code while Kelvaro runs, and after")
    t.check_code("installed", package.install(package.file(RUN.windows_build)), "exit 0")
    t.start_installed_kelvaro()
    before = snapshot()
    expected = package.code("running", uninstall=True)
    t.check_code(f"refused while Kelvaro runs, with {expected}", package.uninstall_in_place(), expected)
    t.unchanged_since(before)
    t.check("the build stays registered", t.one_apps_entry(RUN.version))
    t.close_installed_kelvaro()
    if package is NSIS:
        removed_from_trusted_folders(t, package)
    else:
        t.removed_quietly()
    t.check("removed the Start-menu entry", not os.path.exists(package.menu_entry()))


def pending_renames():
    """The renames Windows is to make at the next restart, which Windows
    Installer reads as a restart pending (MsiSystemRebootPending)."""
    listing = output_of("wine", "reg", "query", SESSION_MANAGER, "/v", "PendingFileRenameOperations")
    return windows_state.registry_value(listing, "PendingFileRenameOperations")


def removed_from_trusted_folders(t, package):
    """The quiet uninstall as a deployment tool runs it, with a program
    planted where it once copied itself (%TEMP%\\kelvaro-uninstall.exe, which
    under SYSTEM is C:\\Windows\\Temp, where any user can create it first and
    keep the right to change it): that program is neither run nor changed;
    every program the uninstall runs comes from the system folder or the
    install folder (Wine's load trace); and no rename is left for a restart."""
    temp = output_of("winepath", "-u", output_of("wine", "cmd", "/c", "echo", "%TEMP%").strip()).strip()
    planted, source = os.path.join(RUN.work, "planted.exe"), os.path.join(RUN.work, "planted.c")
    with open(source, "w") as file:
        file.write('#include <stdio.h>\nint main(void) { FILE *f = fopen("C:\\\\planted-ran.txt", "w"); '
                   "if (f) fclose(f); return 0; }\n")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-o", planted, source], check=True)
    os.makedirs(temp, exist_ok=True)
    in_temp = os.path.join(temp, "kelvaro-uninstall.exe")
    shutil.copy(planted, in_temp)
    ran = RUN.drive_c("C:\\planted-ran.txt")
    if os.path.exists(ran):
        os.unlink(ran)
    # Earlier scenarios' uninstallers (NSIS's own copy in %TEMP%) leave theirs.
    quiet("wine", "reg", "delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/f", timeout=60)
    loads = os.path.join(RUN.work, "uninstall-loads.txt")
    code = package.uninstall_in_place(log=loads, env={"WINEDEBUG": "+loaddll"})
    t.check_code("removed by the command the installed apps give", code, "exit 0")
    t.check("and nothing is left", t.nothing_installed())
    with open(loads, errors="replace") as file:
        # Wine's trace doubles the backslashes of Windows paths.
        programs = sorted({found.replace("\\\\", "\\") for found in re.findall(r'Loaded L"([^"]*\.exe)"', file.read())})
    for program in programs:
        print(f"    ran: {program}")
    lowered = [program.lower() for program in programs]
    install_folder = f"c:\\program files\\{product.NAME.lower()}\\"
    t.check("the trace shows the uninstaller run in place",
            any(f"program files\\{product.NAME.lower()}\\uninstall.exe" in program for program in lowered))
    t.check("every program it ran is in the system folder or the install folder",
            all(program.startswith(("c:\\windows\\system32\\", install_folder)) for program in lowered))
    t.check("the program planted in %TEMP% did not run", not os.path.exists(ran))
    with open(planted, "rb") as a, open(in_temp, "rb") as b:
        t.check("... and is as it was", a.read() == b.read())
    t.check("no rename is left for a restart", pending_renames() is None)
    os.unlink(in_temp)


def running_elsewhere(t, package):
    """Kelvaro started from another folder (an unpacked zip), with Qt's
    plugin variables set to another Qt's plugins, as another program's
    installer sets them for the whole system: it loads only its own, but uses
    none of the installed files, so installing a rebuild over the installed
    Kelvaro and removing it go ahead while it runs, and it goes on running.
    Wine passes no QT_ variable of its own environment on, so cmd sets them."""
    copy, other = RUN.drive_c(COPY_FOLDER), RUN.drive_c("C:\\Tools\\OtherQt")
    t.stage(f"{package.name}: Kelvaro running from another folder")
    t.check_code("installed", package.install(package.file(RUN.windows_build)), "exit 0")
    for folder in (copy, other):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    subprocess.run(["cp", "-a", RUN.deployed(RUN.windows_build) + "/.", copy + "/"], check=True)
    subprocess.run(["cp", "-a", os.path.join(RUN.qt, "plugins"), other + "/"], check=True)
    bat = os.path.join(RUN.work, "run-copy.bat")
    with open(bat, "w", newline="") as file:
        file.write("set QT_PLUGIN_PATH=C:\\Tools\\OtherQt\\plugins\r\n"
                   "set QT_QPA_PLATFORM_PLUGIN_PATH=C:\\Tools\\OtherQt\\plugins\\platforms\r\n"
                   f"{COPY_FOLDER}\\kelvaro.exe\r\n")
    loaded = os.path.join(RUN.work, "loaded.txt")
    with open(loaded, "w") as log:
        t.kelvaro = subprocess.Popen(["wine", "cmd", "/c", windows_path(bat)], stdout=log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, WINEDEBUG="+loaddll"))
    t.window = output_of("xdotool", "search", "--sync", "--onlyvisible", "--name", WINDOW).split("\n")[0]
    t.check("the copy shows its window", bool(t.window))
    with open(loaded, errors="replace") as file:
        trace = file.read().replace("\\\\", "\\")
    t.check("with its own platform plugin", f'Loaded L"{COPY_FOLDER}\\platforms\\qwindows.dll"' in trace)
    t.check("and no plugin of the other Qt", 'loaded l"c:\\tools\\otherqt' not in trace.lower())
    t.check_code("installing the rebuild goes ahead", package.install(package.file(RUN.rebuild)), "exit 0")
    t.holds_exactly("and leaves exactly the rebuild's files", RUN.deployed(RUN.rebuild))
    t.check_code("removing it goes ahead too", package.uninstall_in_place(), "exit 0")
    t.check("and leaves nothing", t.nothing_installed())
    t.check("the copy is still running", t.kelvaro.poll() is None)
    t.close_installed_kelvaro()
    for folder in (copy, other):
        shutil.rmtree(folder, ignore_errors=True)


def other_package_refused(t, package):
    """While one package is installed, the other refuses and changes nothing."""
    other = OTHER[package]
    t.stage(f"{package.name} installed, then the {other.name}")
    t.check_code("installed", package.install(package.file(RUN.windows_build)), "exit 0")
    before = snapshot()
    expected = other.code("other_package")
    t.check_code(f"the other package is refused with {expected}", other.install(other.file(RUN.windows_build)), expected)
    t.unchanged_since(before)
    t.check("one entry in the installed apps", t.one_apps_entry(RUN.version))
    t.removed_quietly()


def other_folder(t, package):
    """Another folder: the installer given /D= over an installation in the
    usual one takes that away first; the MSI given INSTALLDIR keeps it for the
    next build. Either way one installation, where the entry says."""
    first, second = package.other_folder_words
    t.stage(f"{package.name}: another folder")
    said = " ".join(first) or "in the usual folder"
    t.check_code(f"installed {'with ' + said if first else said}", package.install(package.file(RUN.windows_build), *first),
                 "exit 0")
    said = f"with {' '.join(second)} over it" if second else f"the rebuild, without {first[0].split('=')[0]}, over it"
    t.check_code(f"installed {said}" if second else said, package.install(package.file(RUN.rebuild), *second), "exit 0")
    t.check("the usual folder is gone" if second else "nothing in the usual folder",
            not os.path.exists(RUN.program_files()))
    t.holds_exactly(f"{OTHER_FOLDER} holds exactly the rebuild's files", RUN.deployed(RUN.rebuild),
                    RUN.drive_c(OTHER_FOLDER))
    t.check("one entry in the installed apps", t.one_apps_entry(RUN.version))
    t.check("which says where", apps_value("InstallLocation").rstrip("\\") == OTHER_FOLDER)
    t.check_code("removed by the command the installed apps give", package.uninstall_in_place(), "exit 0")
    t.check(f"{OTHER_FOLDER} is gone", not os.path.exists(RUN.drive_c(OTHER_FOLDER)))
    t.check("no entry in the installed apps", t.no_apps_entry())


def old_windows(t, package):
    """On Windows 7 (Wine's own default) nothing is installed."""
    t.stage(f"{package.name}: Windows 7 refused")
    windows_version("win7")
    code = package.install(package.file(RUN.windows_build))
    windows_version("win10")
    expected = package.code("old_windows")
    t.check_code(f"refused with {expected}", code, expected)
    t.check("and installs nothing", t.nothing_installed())


def wizard_cancelled(t, package):
    """The installer's wizard, closed by its operator (the title bar's close,
    as Cancel): the wizard ends with the code for a cancel, and installs nothing."""
    t.stage(f"{package.name}: the wizard cancelled")
    result = []
    runner = threading.Thread(target=lambda: result.append(
        windows_exit_code(f'"{windows_path(package.file(RUN.windows_build))}"')))
    runner.start()
    window = output_of("xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{product.NAME} ",
                       timeout=120).split("\n")[0]
    t.check("the wizard shows its window", bool(window))
    if window:
        quiet(os.path.join(RUN.native_build, "tests", "send_close_request"), window, timeout=60)
    runner.join()
    expected = package.code("cancelled")
    t.check_code(f"cancelled with {expected}", result[0] if result else "exit (none)", expected)
    t.check("and installs nothing", t.nothing_installed())


def token_signed(t, package):
    """The new build signed with the key in the token: every PE file each installer puts down verifies against its certificate."""
    t.stage(f"{package.name}: the build signed with a key in a token (SoftHSM2)")
    t.check_code("installed", package.install(package.file(RUN.token)), "exit 0")
    t.all_pe_signed("every PE file it installed is signed (PKCS#11)", RUN.certificate("p11"), RUN.program_files())
    if package is NSIS:
        t.check("its uninstaller among them",
                t.signed_by(RUN.certificate("p11"), os.path.join(RUN.program_files(), "uninstall.exe")))
    t.removed_quietly()


# Every scenario and the packages it runs with, in order.
SCENARIOS = [
    (installs, (NSIS, MSI)),
    (same_version_rebuild, (NSIS, MSI)),
    (quiet_uninstall, (NSIS, MSI)),
    (running_elsewhere, (NSIS, MSI)),
    (other_package_refused, (NSIS, MSI)),
    (other_folder, (NSIS, MSI)),
    (old_windows, (NSIS, MSI)),
    (wizard_cancelled, (NSIS,)),
    (token_signed, (NSIS, MSI)),
]


def reachable_serial_devices(dev="/dev"):
    """This machine's serial devices that Wine could open: inside
    scripts/wine-sandbox each is covered with /dev/null."""
    null = os.stat("/dev/null").st_rdev
    found = []
    for pattern in ("ttyS*", "ttyUSB*", "ttyACM*"):
        for device in sorted(glob.glob(os.path.join(dev, pattern))):
            if os.stat(device).st_rdev != null:
                found.append(device)
    return found


def main():
    # Wine maps serial devices to COM ports by itself: never one of this machine's.
    reachable = reachable_serial_devices()
    if reachable:
        print(f"installer_scenarios: {reachable[0]} is reachable; run through scripts/wine-sandbox", file=sys.stderr)
        return 2
    global RUN
    RUN = Run()
    # Windows 10 for every scenario but the one that says otherwise.
    windows_version("win10")
    suite = unittest.TestSuite(Scenario(scenario, package) for scenario, packages in SCENARIOS for package in packages)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=0).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
