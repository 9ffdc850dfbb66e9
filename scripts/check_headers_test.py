#!/usr/bin/env python3
"""Tests of check_headers.sh on small header trees in a temporary folder."""
import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_headers.sh")

# Six headers on the same standard headers: a set worth precompiling.
STANDING = {
    "qcnode/x/h%d.h" % i: "#pragma once\n#include <map>\n#include <string>\n#include <vector>\n"
                          "inline std::map<std::string, std::vector<int>> m%d;\n" % i
    for i in range(6)
}
# A large library header that eight others include: worth precompiling too
# (the choice weighs bytes: a long comment makes it large).
BASE = ("#pragma once\n#include <map>\n#include <string>\n#include <vector>\n" + "// %s\n" % ("x" * 100) * 8000 +
        "".join("inline std::map<std::string, int> table%d{{\"k\", %d}};\n" % (i, i) for i in range(8)))
SHARED = {"qcnode/y/base.h": BASE,
          **{"qcnode/y/u%d.h" % i: '#pragma once\n#include "y/base.h"\ninline int u%d = table%d.size();\n' % (i, i)
             for i in range(8)}}


class CheckHeaders(unittest.TestCase):
    def run_in(self, files, *args, git=False):
        """Writes files ({path from the root: text}) and runs the check on them: (exit code, output)."""
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            if git:
                for cmd in (["init", "-q"], ["add", "-A"], ["-c", "user.name=t", "-c", "user.email=t@t",
                                                            "commit", "-q", "-m", "t"]):
                    subprocess.run(["git", "-C", root] + cmd, check=True, capture_output=True)
            done = subprocess.run(["bash", SCRIPT, "--root", root, "--jobs", "4"] + list(args),
                                  capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def test_headers_that_stand_alone_pass_on_what_they_share_precompiled(self):
        code, out = self.run_in({**STANDING, **SHARED}, "--all")
        self.assertEqual(code, 0, out)
        self.assertIn("15 headers stand alone", out)
        self.assertIn("1 sets of system headers and 1 headers precompiled, 14 headers checked on one", out)

    def test_faults_are_reported(self):
        cases = [
            ("a header that leans on another it does not include",
             {"qcnode/x/a.h": "#pragma once\nstruct A { B b; };\n", "qcnode/x/b.h": "#pragma once\nstruct B {};\n"},
             "qcnode/x/a.h does not stand alone", 1),
            # the precompiled set holds <map>, which c.h does not include: it must not see it
            ("a header that leans on a standard header only the others include",
             {"qcnode/x/c.h": "#pragma once\n#include <vector>\ninline std::map<int, std::vector<int>> c;\n"},
             "qcnode/x/c.h does not stand alone", 1),
            # y/base.h is precompiled for the headers that include it; lean.h,
            # on the same standard headers, does not include it
            ("a header that leans on a precompiled library header it does not include",
             {**SHARED, "qcnode/y/lean.h": "#pragma once\n#include <map>\n#include <string>\n#include <vector>\n"
                                           "inline int l = table1.size();\n"},
             "qcnode/y/lean.h does not stand alone", 1),
            # checked by being precompiled; those that include it fail with it
            ("a library header worth precompiling that does not stand alone",
             {**SHARED, "qcnode/y/base.h": BASE + "inline std::set<int> broken;\n"},
             "qcnode/y/base.h does not stand alone", 9),
            ("a standard header that only a header's #if brings",
             {"qcnode/x/d.h": "#pragma once\n#include <string>\n#include <vector>\n#if 0\n#include <map>\n#endif\n"
                              "inline std::map<std::string, std::vector<int>> d;\n"},
             "qcnode/x/d.h does not stand alone", 1),
        ]
        for name, extra, want, count in cases:
            with self.subTest(name):
                code, out = self.run_in({**STANDING, **extra}, "--all")
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                self.assertIn("%d of %d headers do not stand alone" % (count, len(STANDING) + len(extra)), out)

    def test_nothing_to_check_fails_unless_none_is_expected(self):
        part = {"qcnode/x/part.h": "// The table of x.h (included by x/x.h)\n"}
        cases = [
            ("no change since the revision", STANDING, ["--since", "HEAD"], True, 1, "no headers to check"),
            ("no change, none expected", STANDING, ["--since", "HEAD", "--none-expected"], True, 0, "none expected"),
            ("a revision that is not there", STANDING, ["--since", "origin/main"], True, 1, "names no commit"),
            ("the default revision outside a clone", STANDING, [], False, 1, "names no commit"),
            ("a root without headers", {"qcnode/x/x.cpp": ""}, ["--all"], False, 1, "no header below"),
            ("a header that is not there", STANDING, ["qcnode/x/nosuch.h"], False, 1, "no such header"),
            ("only a header left out", {**STANDING, **part}, ["qcnode/x/part.h"], False, 1,
             "no headers to check (1 given, 1 left out)"),
        ]
        for name, files, args, git, want_code, want in cases:
            with self.subTest(name):
                code, out = self.run_in(files, *args, git=git)
                self.assertEqual(code, want_code, out)
                self.assertIn(want, out)

    def test_the_headers_changed_since_a_revision(self):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in STANDING.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            for cmd in (["init", "-q"], ["add", "-A"],
                        ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "t"]):
                subprocess.run(["git", "-C", root] + cmd, check=True, capture_output=True)
            with open(os.path.join(root, "qcnode/x/h1.h"), "a", encoding="utf-8") as f:
                f.write("inline B b1;\n")
            with open(os.path.join(root, "qcnode/x/new.h"), "w", encoding="utf-8") as f:
                f.write("#pragma once\n")
            done = subprocess.run(["bash", SCRIPT, "--root", root, "--since", "HEAD"], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("qcnode/x/h1.h does not stand alone", done.stdout)
            self.assertIn("1 of 2 headers do not stand alone", done.stdout)


if __name__ == "__main__":
    unittest.main()
