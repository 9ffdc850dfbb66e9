#!/usr/bin/env python3
"""Tests of check_layers.py on small package trees in a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


class CheckLayers(unittest.TestCase):
    def run_on(self, files):
        """Writes files ({path below qcnode/: text}) and runs the check: (exit code, output)."""
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, "qcnode", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return done.returncode, done.stdout

    # A util package and the core types on top of it.
    BASE = {
        "util/cerrors/CMakeLists.txt": "qc_package()\n",
        "util/cerrors/error.h": "#pragma once\n",
        "types/CMakeLists.txt": "qc_package(DEPS util/cerrors)\n",
        "types/address.h": '#include "util/cerrors/error.h"\n',
    }

    def test_a_tree_that_looks_down_passes(self):
        code, out = self.run_on(self.BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("2 packages", out)

    def test_faults_are_reported(self):
        cases = [
            ("an include up a floor",
             {"util/cerrors/error.cpp": '#include "types/address.h"\n'},
             "qcnode/util/cerrors/error.cpp:1: includes types/address.h (types, floor 2) from util/cerrors (floor 0): points up"),
            ("a DEPS entry up a floor",
             {"util/cerrors/CMakeLists.txt": "qc_package(DEPS types)\n"},
             "qcnode/util/cerrors/CMakeLists.txt: DEPS types points up (floor 2 above 0)"),
            ("an include outside the DEPS",
             {"util/strfmt/CMakeLists.txt": "qc_package()\n", "util/strfmt/strfmt.h": '#include "util/cerrors/error.h"\n'},
             "util/cerrors is not among the packages util/strfmt may look at"),
            ("an include across a wall between sub-packages of one folder",
             {"ledger/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/store/CMakeLists.txt": "qc_package(DEPS types)\n", "ledger/store/table.h": "#pragma once\n",
              "ledger/account/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/account/account.h": '#include "ledger/store/table.h"\n'},
             "qcnode/ledger/account/account.h:1: includes ledger/store/table.h: ledger/store is not among the packages ledger/account may look at"),
            ("a program beside a package looking where it does not link",
             {"run/CMakeLists.txt": "qc_package(DEPS types)\nadd_executable(prog main.cpp)\n",
              "run/main.cpp": '#include "run/extra/extra.h"\n',
              "run/extra/CMakeLists.txt": "qc_package(DEPS run)\n", "run/extra/extra.h": "#pragma once\n"},
             "run/extra is not among the packages run may look at"),
            ("a circle of DEPS between sub-packages of one folder",
             {"ledger/a/CMakeLists.txt": "qc_package(DEPS types ledger/b)\n",
              "ledger/b/CMakeLists.txt": "qc_package(DEPS ledger/c)\n",
              "ledger/c/CMakeLists.txt": "qc_package(DEPS ledger/a)\n"},
             "a circle of DEPS among the packages ledger/a, ledger/b, ledger/c"),
            ("sub-packages including each other's headers",
             {"ledger/a/CMakeLists.txt": "qc_package(DEPS types ledger/b)\n",
              "ledger/a/a.h": '#include "ledger/b/b.h"\n',
              "ledger/b/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/b/b.cpp": '#include "ledger/a/a.h"\n'},
             "a circle of includes among the packages ledger/a, ledger/b"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                code, out = self.run_on({**self.BASE, **extra})
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)

    def test_an_include_the_deps_reach_through_other_packages_passes(self):
        files = {**self.BASE,
                 "ledger/store/CMakeLists.txt": "qc_package(DEPS types)\n", "ledger/store/table.h": "#pragma once\n",
                 "ledger/account/CMakeLists.txt": "qc_package(DEPS ledger/store)\n",
                 "ledger/account/account.h": '#include "ledger/store/table.h"\n#include "util/cerrors/error.h"\n'}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)

    def test_sub_packages_looking_one_way_pass(self):
        files = {**self.BASE,
                 "ledger/a/CMakeLists.txt": "qc_package(DEPS ledger/b)\n", "ledger/a/a.h": '#include "ledger/b/b.h"\n',
                 "ledger/b/CMakeLists.txt": "qc_package(DEPS types)\n", "ledger/b/b.h": "#pragma once\n",
                 # a test of the lower package may drive the upper one
                 "ledger/b/CMakeLists.txt": "qc_package(DEPS types TEST_DEPS ledger/a)\n",
                 "ledger/b/b_test.cpp": '#include "ledger/a/a.h"\n'}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)

    def test_a_test_source_may_look_where_its_test_deps_lead(self):
        files = {**self.BASE,
                 "util/strfmt/CMakeLists.txt": "qc_package(TEST_DEPS util/cerrors)\n",
                 "util/strfmt/strfmt_test.cpp": '#include "util/cerrors/error.h"\n'}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)
        files["util/strfmt/strfmt.cpp"] = '#include "util/cerrors/error.h"\n'
        code, out = self.run_on(files)
        self.assertEqual(code, 1, out)
        self.assertIn("qcnode/util/strfmt/strfmt.cpp:1", out)

    def test_a_program_beside_a_package_may_look_where_it_links(self):
        files = {**self.BASE,
                 "run/CMakeLists.txt": "qc_package(DEPS types)\nadd_executable(prog main.cpp)\n"
                                       "target_link_libraries(prog PRIVATE qc_run qc_run_extra)\n",
                 "run/main.cpp": '#include "run/extra/extra.h"\n',
                 "run/extra/CMakeLists.txt": "qc_package(DEPS run)\n", "run/extra/extra.h": "#pragma once\n"}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
