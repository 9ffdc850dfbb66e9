#!/usr/bin/env python3
"""Tests of check_filters.py on stand-in test programs and ctest listings."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_filters.py")

# What a GoogleTest program prints for --gtest_list_tests, with a typed and a
# value-parameterised suite.
LISTING = """Ledger.
  PushesAnAccountTx
  RewindsToARound
KillAtEveryWrite.
  TheTrieFlush
Typed/0.  # TypeParam = int
  Adds
Cases/Param.
  Holds/0  # GetParam() = 1
  Holds/1  # GetParam() = 2
"""


class CheckFilters(unittest.TestCase):
    def run_on(self, entries, listing=LISTING, program_ok=True, folders=None):
        """entries: [(name, [args])] of one stand-in program, each run in a
        working folder of its own unless folders names one (None: the
        program's folder); (exit code, output)."""
        with tempfile.TemporaryDirectory() as d:
            prog = os.path.join(d, "prog_test")
            with open(prog, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n")
                f.write(f"cat <<'EOF'\n{listing}EOF\n" if program_ok else "exit 3\n")
            os.chmod(prog, os.stat(prog).st_mode | stat.S_IEXEC)
            def folder(n):
                if folders is None or n not in folders:
                    return os.path.join(d, "testrun", n.replace("/", "_"))
                return folders[n] if folders[n] is not None else d
            tests = [{"name": n, "command": [prog] + args,
                      "properties": [{"name": "WORKING_DIRECTORY", "value": folder(n)}]} for n, args in entries]
            js = os.path.join(d, "tests.json")
            with open(js, "w", encoding="utf-8") as f:
                json.dump({"tests": tests}, f)
            done = subprocess.run([sys.executable, SCRIPT, d, "--tests-json", js], capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_filters_that_name_tests_pass(self):
        code, out = self.run_on([
            ("pkg", ["--gtest_filter=-KillAtEveryWrite.*"]),
            ("pkg/heavy1", ["--gtest_filter=KillAtEveryWrite.*"]),
            ("pkg/alone", ["--gtest_filter=Ledger.Rewinds*:Cases/Param.Holds/*"]),
            ("pkg/typed", ["--gtest_filter=Typed/*.Adds"]),
            ("plain", ["--gtest_color=no"]),
        ])
        self.assertEqual(code, 0, out)

    def test_a_pattern_that_matches_nothing_fails_and_is_named(self):
        code, out = self.run_on([("pkg/alone", ["--gtest_filter=Ledger.*:RenamedSuite.*-Ledger.RewindsToARound"])])
        self.assertEqual(code, 1, out)
        self.assertIn("pkg/alone: filter pattern 'RenamedSuite.*' matches no test", out)
        self.assertNotIn("'Ledger.*'", out)

    def test_the_negative_part_is_not_checked(self):
        code, out = self.run_on([("pkg", ["--gtest_filter=-NoLongerThere.*:FuzzSeeds.*"])])
        self.assertEqual(code, 0, out)

    def test_a_test_that_no_entry_runs_fails_and_is_named(self):
        # A hall's entries: its rooms' suites, and its own entry without them
        # and without what its other entries run; KillAtEveryWrite is in none.
        code, out = self.run_on([
            ("hall", ["--gtest_filter=-Ledger.*:Typed/*:*/Param.*:KillAtEveryWrite.*"]),
            ("hall/room", ["--gtest_filter=Ledger.*:Typed/*:*/Param.*"]),
        ])
        self.assertEqual(code, 1, out)
        self.assertIn("test 'KillAtEveryWrite.TheTrieFlush' is run by no entry of the program", out)
        self.assertNotIn("'Ledger.PushesAnAccountTx'", out)
        code, out = self.run_on([
            ("hall", ["--gtest_filter=-Ledger.*:Typed/*:*/Param.*:KillAtEveryWrite.*"]),
            ("hall/room", ["--gtest_filter=Ledger.*:Typed/*:*/Param.*"]),
            ("hall/heavy1", ["--gtest_filter=KillAtEveryWrite.*"]),
        ])
        self.assertEqual(code, 0, out)

    def test_an_entry_runs_in_a_working_folder_of_its_own(self):
        # The build links programs into the program's own folder beside the
        # runs, and two entries of one program run at once.
        entries = [("pkg", ["--gtest_filter=-KillAtEveryWrite.*"]), ("pkg/heavy1", ["--gtest_filter=KillAtEveryWrite.*"])]
        code, out = self.run_on(entries, folders={"pkg/heavy1": None})
        self.assertEqual(code, 1, out)
        self.assertIn("pkg/heavy1: runs", out)
        self.assertIn("in the program's own folder", out)
        self.assertNotIn("pkg: runs", out)
        code, out = self.run_on(entries, folders={"pkg": "/tmp/shared-wd", "pkg/heavy1": "/tmp/shared-wd"})
        self.assertEqual(code, 1, out)
        self.assertIn("pkg/heavy1: shares its working folder /tmp/shared-wd with pkg", out)

    def test_a_program_that_cannot_list_its_tests_fails(self):
        code, out = self.run_on([("pkg/heavy1", ["--gtest_filter=Ledger.*"])], program_ok=False)
        self.assertEqual(code, 1, out)
        self.assertIn("cannot list the tests", out)


if __name__ == "__main__":
    unittest.main()
