#!/usr/bin/env python3
"""Tests of check_layers.py on small package trees in a temporary folder."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_layers.py")
sys.path.insert(0, HERE)
import check_layers  # noqa: E402


class CheckLayers(unittest.TestCase):
    def run_on(self, files, circles=(), file_circles=(), names=()):
        """Writes files ({path below qcnode/: text}) and runs the check with the
        given known circles and names (none by default: those of the library
        name its own files): (exit code, output)."""
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, "qcnode", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            out = io.StringIO()
            with mock.patch.object(check_layers, "KNOWN_CIRCLES", [list(c) for c in circles]), \
                    mock.patch.object(check_layers, "KNOWN_FILE_CIRCLES", [list(c) for c in file_circles]), \
                    mock.patch.object(check_layers, "KNOWN_NAMES", set(names)), contextlib.redirect_stdout(out):
                code = check_layers.main([root])
            return code, out.getvalue()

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
            ("the sources of two files of one package including each other's headers",
             {"types/x.h": "#pragma once\n", "types/x.cpp": '#include "types/x.h"\n#include "types/y.h"\n',
              "types/y.h": "#pragma once\n", "types/y.cpp": '#include "types/y.h"\n#include "types/x.h"\n'},
             "a circle of includes among the files types/x, types/y of one package"),
            ("a header of one package including another whose source includes it back, through a third",
             {"types/x.h": '#include "types/y.h"\n', "types/y.h": "#pragma once\n",
              "types/y.cpp": '#include "types/z.h"\n', "types/z.h": "#pragma once\n",
              "types/z.inc": '#include "types/x.h"\n'},
             "a circle of includes among the files types/x, types/y, types/z of one package"),
            ("another source of a class (x_more.cpp, with x.h) including a header whose source includes x.h",
             {"types/x.h": "#pragma once\n", "types/x.cpp": '#include "types/x.h"\n',
              "types/x_more.cpp": '#include "types/x.h"\n#include "types/y.h"\n',
              "types/y.h": "#pragma once\n", "types/y.cpp": '#include "types/y.h"\n#include "types/x.h"\n'},
             "a circle of includes among the files types/x, types/y of one package"),
            ("the longest header a source's name extends: x_y_more.cpp is x_y's",
             {"types/x.h": "#pragma once\n", "types/x_y.h": "#pragma once\n",
              "types/x_y_more.cpp": '#include "types/x_y.h"\n#include "types/x.h"\n#include "types/z.h"\n',
              "types/z.h": "#pragma once\n", "types/z.cpp": '#include "types/z.h"\n#include "types/x_y.h"\n'},
             "a circle of includes among the files types/x_y, types/z of one package"),
            ("a source named after no header, defining a class's members, including a header whose source "
             "includes the class's header",
             {"types/x.h": "#pragma once\nnamespace qc::types {\nclass X final : public Base {\n void f();\n};\n}\n",
              "types/x.cpp": '#include "types/x.h"\n',
              "types/publish.cpp": '#include "types/x.h"\n#include "types/y.h"\nnamespace qc::types {\n'
                                   'void X::f() { y(); }\nstd::pair<int, int> X::g(int a) const {\n  return {};\n}\n}\n',
              "types/y.h": "#pragma once\n", "types/y.cpp": '#include "types/y.h"\n#include "types/x.h"\n'},
             "a circle of includes among the files types/x, types/y of one package"),
            ("a class of a higher package declared ahead",
             {"util/cerrors/error.h": "#pragma once\n/* the error\n   type */\nnamespace qc::types {\nclass Address;\n}\n"},
             "qcnode/util/cerrors/error.h:5: names qc::types::Address, a class of types, which util/cerrors may not "
             "look at"),
            ("a friend in a sub-package beside it that the DEPS do not reach",
             {"ledger/a/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/a/a.h": "namespace qc::ledger::a {\nclass A {\n  friend class b::B;\n};\n}  // namespace\n",
              "ledger/b/CMakeLists.txt": "qc_package(DEPS types ledger/a)\n", "ledger/b/b.h": "#pragma once\n"},
             "qcnode/ledger/a/a.h:3: names qc::ledger::b::B, a class of ledger/b, which ledger/a may not look at"),
            ("a class of a room declared ahead in its inline namespace, C++20 form",
             {"ledger/a/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/a/a.h": "namespace qc::ledger::inline b {\nclass B;\n}\n",
              "ledger/b/CMakeLists.txt": "qc_package(DEPS types ledger/a)\n", "ledger/b/b.h": "#pragma once\n"},
             "qcnode/ledger/a/a.h:2: names qc::ledger::b::B, a class of ledger/b, which ledger/a may not look at"),
            ("a class of a room declared ahead in its inline namespace, nested form",
             {"ledger/a/CMakeLists.txt": "qc_package(DEPS types)\n",
              "ledger/a/a.h": "namespace qc::ledger {\ninline namespace b {\nstruct B;\n}\n}\n",
              "ledger/b/CMakeLists.txt": "qc_package(DEPS types ledger/a)\n", "ledger/b/b.h": "#pragma once\n"},
             "qcnode/ledger/a/a.h:3: names qc::ledger::b::B, a class of ledger/b, which ledger/a may not look at"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                code, out = self.run_on({**self.BASE, **extra})
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)

    def test_a_root_without_packages_fails(self):
        # run as ctest runs it: a root with nothing to check is a fault, not a pass
        for name, files in [("an empty folder", {}), ("sources without a package", {"qcnode/types/address.h": ""})]:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                        f.write(text)
                done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("holds no package", done.stdout)

    def test_files_of_one_package_looking_one_way_pass(self):
        files = {**self.BASE,
                 "types/x.h": '#include "types/y.h"\n', "types/x.cpp": '#include "types/x.h"\n#include "types/y.h"\n',
                 "types/y.h": "#pragma once\nclass Y {\n  void f();\n};\n", "types/y.cpp": '#include "types/y.h"\n',
                 # tests, benchmarks and fuzz targets may look at any file of their package
                 "types/y_test.cpp": '#include "types/x.h"\n', "types/y_bench.cpp": '#include "types/x.h"\n',
                 # a source named after y.h that does not include it is a part of its own
                 "types/y_other.cpp": '#include "types/x.h"\n',
                 # as is one that defines members of two classes alike, one that only calls
                 # another class's functions (indented, or after return), and one defining a
                 # class of its own
                 "types/z.h": "#pragma once\nstruct Z {\n  void f();\n};\n",
                 "types/z.cpp": '#include "types/z.h"\n#include "types/x.h"\n',
                 "types/both.cpp": '#include "types/y.h"\n#include "types/z.h"\nvoid Y::f() {}\nvoid Z::f() {}\n',
                 "types/calls.cpp": '#include "types/y.h"\n#include "types/z.h"\nint g() {\n  Y::f();\n'
                                    '  return Y::f();\n}\nreturn Y::f();\n',
                 "types/own.cpp": '#include "types/y.h"\n#include "types/z.h"\nstruct Own {\n  void f();\n};\n'
                                  'void Own::f() { Y::f(); }\n'}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)

    def test_names_the_deps_reach_pass(self):
        files = {**self.BASE,
                 "types/address.h": '#include "util/cerrors/error.h"\nnamespace qc::util::cerrors {\nclass Error;\n}\n'
                                    "namespace qc::types {\nclass Digest;\nstruct Address { friend class Digest; };\n}\n",
                 # comments, texts and tests do not count
                 "util/cerrors/error.cpp": '// class qc::types::Address;\nconst char* t = "class types::Address;";\n',
                 "util/cerrors/error_test.cpp": "namespace qc::types {\nclass Address;\n}\n"}
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)

    def test_known_circles_and_names(self):
        three = {"types/x.h": "#pragma once\n", "types/x.cpp": '#include "types/y.h"\n',
                 "types/y.h": "#pragma once\n", "types/y.cpp": '#include "types/z.h"\n',
                 "types/z.h": "#pragma once\n", "types/z.cpp": '#include "types/x.h"\n'}
        two = {**three, "types/z.cpp": '#include "types/y.h"\n', "types/y.cpp": '#include "types/x.h"\n#include "types/z.h"\n'}
        none = {**three, "types/z.cpp": ""}
        xyz, xy = ["types/x", "types/y", "types/z"], ["types/x", "types/y"]
        upward = {"util/cerrors/error.h": "namespace qc::types {\nclass Address;\n}\n"}
        name = ("util/cerrors/error.h", "qc::types::Address")
        cases = [
            ("a known circle", three, {"file_circles": [xyz]}, 0, ""),
            ("what is left of a known circle cut in part", two, {"file_circles": [xyz]}, 0, ""),
            ("a known circle grown by a file", three, {"file_circles": [xy]}, 1,
             "a circle of includes among the files types/x, types/y, types/z of one package"),
            ("a known circle that is cut", none, {"file_circles": [xy]}, 1,
             "the known circle types/x, types/y is cut: take it off KNOWN_FILE_CIRCLES"),
            ("a known circle of files that are gone", {}, {"file_circles": [xy]}, 0, ""),
            ("a known circle of packages that is cut", {"util/strfmt/CMakeLists.txt": "qc_package()\n"},
             {"circles": [["util/cerrors", "util/strfmt"]]}, 1,
             "the known circle util/cerrors, util/strfmt is cut: take it off KNOWN_CIRCLES"),
            ("a known name", upward, {"names": [name]}, 0, ""),
            ("a known name that is gone", {}, {"names": [name]}, 1,
             "the known name qc::types::Address in qcnode/util/cerrors/error.h is gone: take it off KNOWN_NAMES"),
        ]
        for what, extra, known, want_code, want in cases:
            with self.subTest(what):
                code, out = self.run_on({**self.BASE, **extra}, **known)
                self.assertEqual(code, want_code, out)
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
