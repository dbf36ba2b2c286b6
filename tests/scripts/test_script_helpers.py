#!/usr/bin/env python3
"""The small helpers of scripts/lib: the compile database scripts/tidy reads,
and the suites the QEMU guest takes from CTest."""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import compile_database  # noqa: E402
import ctest_suites  # noqa: E402


class CompileDatabase(unittest.TestCase):
    def database(self, entries):
        file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        self.addCleanup(os.unlink, file.name)
        json.dump(entries, file)
        file.close()
        return file.name

    def test_only_the_projects_own_translation_units(self):
        root = "/src/kelvaro"
        entries = [{"directory": f"{root}/build", "file": path, "command": "c++ -c x"} for path in [
            f"{root}/main.cpp", f"{root}/device_link/port_connection.cpp", "../tests/support/pty_line.cpp",
            f"{root}/operator_window/main_window.cpp", f"{root}/operator_window/main_window.cpp",
            f"{root}/build/kelvaro_autogen/mocs_compilation.cpp", f"{root}/device_link/gbk_table.h",
            f"{root}/packaging/windows/kelvaro.rc", "/usr/include/qt6/x.cpp", f"{root}/main.cpp.in"]]
        self.assertEqual(compile_database.sources(self.database(entries), root), [
            f"{root}/device_link/port_connection.cpp", f"{root}/main.cpp",
            f"{root}/operator_window/main_window.cpp", f"{root}/tests/support/pty_line.cpp"])

    def test_the_cross_compilers_commands_go_to_clang(self):
        # As CMake quotes a definition with a space and quotes in it.
        define = '"-DKELVARO_NAME=\\"Kelvaro lite\\""'
        entries = [
            {"directory": "/b", "file": "/s/main.cpp",
             "command": f"/usr/bin/x86_64-w64-mingw32-g++-posix {define} -I'/s/with space' -c /s/main.cpp"},
            {"directory": "/b", "file": "/s/kelvaro.rc", "command": "/usr/bin/x86_64-w64-mingw32-windres /s/kelvaro.rc"},
        ]
        (entry,) = compile_database.for_clang(self.database(entries), ["clang++-14", "--target=x86_64-w64-mingw32"])
        self.assertEqual(shlex.split(entry["command"]), ["clang++-14", "--target=x86_64-w64-mingw32",
                                                          '-DKELVARO_NAME="Kelvaro lite"', "-I/s/with space",
                                                          "-c", "/s/main.cpp"])
        with self.assertRaises(SystemExit):
            compile_database.for_clang(self.database(entries[1:]), ["clang++-14"])


class CTestSuites(unittest.TestCase):
    def test_each_suite_runs_with_its_environment_and_folder(self):
        listing = {"kind": "ctestInfo", "tests": [
            {"name": "test_application_setup", "command": ["/b/tests/test_application_setup"],
             "properties": [{"name": "ENVIRONMENT", "value": ["QT_QPA_PLATFORM=offscreen", "LANGUAGE=de"]},
                            {"name": "LABELS", "value": ["guest"]},
                            {"name": "WORKING_DIRECTORY", "value": "/b/tests dir"}]},
            {"name": "test_off", "command": ["/b/test_off"], "properties": [{"name": "DISABLED", "value": True}]},
            {"name": "test_plain", "command": ["/b/test_plain", "a case", "it's"]},
        ]}
        result = subprocess.run([sys.executable, ctest_suites.__file__], input=json.dumps(listing),
                                capture_output=True, text=True, check=True)
        lines = [line.split("\t") for line in result.stdout.splitlines()]
        self.assertEqual([name for name, _ in lines], ["test_application_setup", "test_plain"])
        self.assertEqual(shlex.split(lines[0][1]), ["env", "-C", "/b/tests dir", "QT_QPA_PLATFORM=offscreen",
                                                    "LANGUAGE=de", "/b/tests/test_application_setup"])
        self.assertEqual(shlex.split(lines[1][1]), ["env", "/b/test_plain", "a case", "it's"])


if __name__ == "__main__":
    unittest.main()
