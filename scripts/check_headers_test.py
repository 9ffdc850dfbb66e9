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


# What a header stands on, for the results kept by content: the name Table
# of z/b.h, which u.h includes, v.h through an #if of z/c.h and w.h with
# brackets (found from the root as the compiler finds it).
LEANING = {"qcnode/z/b.h": "#pragma once\n#include <map>\nusing Table = std::map<int, int>;\n",
           "qcnode/z/c.h": "#pragma once\n#if 1\n#include \"z/b.h\"\n#endif\n",
           "qcnode/z/u.h": "#pragma once\n#include \"z/b.h\"\ninline Table u;\n",
           "qcnode/z/v.h": "#pragma once\n#include \"z/c.h\"\ninline Table v;\n",
           "qcnode/z/w.h": "#pragma once\n#include <z/b.h>\ninline Table w;\n"}


class KeptResults(unittest.TestCase):
    """--cache-dir: a header that passed is not compiled again while nothing its
    unit reads has changed, in this folder or a copy of the tree elsewhere."""

    def write(self, root, files):
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)

    def check(self, root, cache):
        done = subprocess.run(["bash", SCRIPT, "--root", root, "--jobs", "4", "--all", "--cache-dir", cache],
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_a_header_is_compiled_again_when_what_it_reads_changes(self):
        # (case, the change after a first check that passes, exit code, what
        # the second check says)
        cases = [
            ("nothing changed", {}, 0, "5 passed before with the same content"),
            ("the same tree in another folder (a fresh clone)", None, 0, "5 passed before with the same content"),
            ("the header itself", {"qcnode/z/u.h": LEANING["qcnode/z/u.h"] + "inline std::set<int> s;\n"}, 1,
             "1 of 5 headers do not stand alone (4 passed before"),
            # u.h, v.h and w.h lean on the name, each reaching b.h another way
            ("a header it includes, directly, inside an #if or with brackets",
             {"qcnode/z/b.h": "#pragma once\n#include <map>\nusing Map = std::map<int, int>;\n"}, 1,
             "3 of 5 headers do not stand alone (0 passed before"),
            ("a new header beside them", {"qcnode/z/x.h": "#pragma once\n"}, 0,
             "6 headers stand alone (5 passed before with the same content, kept in"),
        ]
        for name, change, want_code, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as base:
                root, cache = os.path.join(base, "a"), os.path.join(base, "cache")
                self.write(root, LEANING)
                code, out = self.check(root, cache)
                self.assertEqual(code, 0, out)
                self.assertIn("0 passed before with the same content", out)
                if change is None:
                    root = os.path.join(base, "b")
                    self.write(root, LEANING)
                else:
                    self.write(root, change)
                code, out = self.check(root, cache)
                self.assertEqual(code, want_code, out)
                self.assertIn(want, out)

    def test_a_header_that_reaches_a_computed_include_is_compiled_every_time(self):
        # m.h names b.h by a macro; v.h reaches it through an include
        # continued on the next line
        files = {**LEANING, "qcnode/z/m.h": '#pragma once\n#define Z_B "z/b.h"\n#include Z_B\ninline Table m;\n',
                 "qcnode/z/v.h": '#pragma once\n#include \\\n  "z/m.h"\ninline Table v;\n'}
        with tempfile.TemporaryDirectory() as base:
            root, cache = os.path.join(base, "a"), os.path.join(base, "cache")
            self.write(root, files)
            for _ in range(2):
                code, out = self.check(root, cache)
                self.assertEqual(code, 0, out)
                self.assertIn("check_headers: qcnode/z/m.h has a computed include (#include MACRO): the headers "
                              "that reach it are compiled every time", out)
            self.assertIn("4 passed before with the same content, kept in %s; 2 compiled" % cache, out)

    def test_a_failure_is_not_kept(self):
        with tempfile.TemporaryDirectory() as base:
            root, cache = os.path.join(base, "a"), os.path.join(base, "cache")
            self.write(root, {**LEANING, "qcnode/z/u.h": "#pragma once\ninline Table u;\n"})
            for kept in (0, 4):
                code, out = self.check(root, cache)
                self.assertEqual(code, 1, out)
                self.assertIn("1 of 5 headers do not stand alone (%d passed before with the same content" % kept, out)
            # Mended, the one that failed is compiled; the others passed before.
            self.write(root, LEANING)
            code, out = self.check(root, cache)
            self.assertEqual(code, 0, out)
            self.assertIn("4 passed before with the same content, kept in %s; 1 compiled" % cache, out)

REV = "scripts/headers-checked.rev"


class SinceRecord(unittest.TestCase):
    """--all --since-record: a header not affected by what changed since the
    full pass that --record wrote into scripts/headers-checked.rev is taken as
    passed; the others are compiled."""

    def git(self, root, *args):
        return subprocess.run(["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t"] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def write(self, root, files):
        for rel, text in files.items():
            path = os.path.join(root, rel)
            if text is None:
                os.remove(path)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def read(self, root):
        with open(os.path.join(root, REV), encoding="utf-8") as f:
            return f.read()

    def check(self, root, *args):
        done = subprocess.run(["bash", SCRIPT, "--root", root, "--jobs", "4", "--all"] + list(args),
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def recorded(self, root, extra=None):
        """A repository of LEANING (and extra files) with a full pass recorded and committed."""
        self.write(root, {**LEANING, **(extra or {})})
        self.git(root, "init", "-q")
        self.git(root, "add", "-A")
        self.git(root, "commit", "-q", "-m", "headers")
        code, out = self.check(root, "--record")
        self.assertEqual(code, 0, out)
        self.assertIn("recorded the full pass at", out)
        self.git(root, "add", "-A")
        self.git(root, "commit", "-q", "-m", "record")

    def test_the_headers_a_change_since_the_record_touches_are_compiled(self):
        # (case, the change, committed or not, exit code, what the check says,
        # the headers compiled); s.h finds "b.h" beside it, z/b.h, before
        # the one from the root
        shadowed = {"qcnode/b.h": "#pragma once\nusing Other = int;\n",
                    "qcnode/z/s.h": '#pragma once\n#include "b.h"\ninline Table s;\n'}
        part_of = "// The rows of u.h (included by z/u.h)\n"
        cases = [
            ("nothing changed", {}, True, 0, "5 unaffected by the changes since the full pass recorded at", 0),
            ("the header itself", {"qcnode/z/u.h": LEANING["qcnode/z/u.h"] + "inline std::set<int> s;\n"}, True,
             1, "1 of 5 headers do not stand alone (4 unaffected by the changes since the full pass recorded at", 1),
            ("the header itself, not committed", {"qcnode/z/u.h": LEANING["qcnode/z/u.h"] + "inline B b;\n"},
             False, 1, "1 of 5 headers do not stand alone (4 unaffected", 1),
            # u.h, v.h and w.h reach b.h directly, through an #if of c.h and
            # with brackets; c.h reaches it too
            ("a header they include", {"qcnode/z/b.h": "#pragma once\n#include <map>\nusing Map = std::map<int, int>;\n"},
             True, 1, "3 of 5 headers do not stand alone (0 unaffected", 5),
            ("a header it includes removed", {"qcnode/z/c.h": None}, True, 1,
             "1 of 4 headers do not stand alone (3 unaffected", 1),
            ("a new header", {"qcnode/z/x.h": "#pragma once\ninline Table x;\n"}, True, 1,
             "1 of 6 headers do not stand alone (5 unaffected", 1),
            ("a new header, not committed", {"qcnode/z/x.h": "#pragma once\n"}, False, 0,
             "6 headers stand alone (5 unaffected by the changes since the full pass recorded at", 1),
            # beside u.h and c.h, found before the file from the root that
            # they name (w.h's brackets look from the root only)
            ("a file added where an include looks first", {"qcnode/z/z/b.h": "#pragma once\n"}, False, 1,
             "2 of 6 headers do not stand alone (2 unaffected", 4),
            ("a file it includes that is not checked itself", {"qcnode/z/rows.h": part_of,
                                                               "qcnode/z/u.h": LEANING["qcnode/z/u.h"] +
                                                               '#include "z/rows.h"\n'}, True, 0,
             "5 headers stand alone (4 unaffected by the changes since the full pass recorded at", 1),
        ]
        cases.append(("a file removed where an include looked first", {"qcnode/z/b.h": None}, True, 1,
                      "5 of 6 headers do not stand alone (1 unaffected", 5, shadowed))
        for name, change, commit, want_code, want, compiled, *extra in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.recorded(root, *extra)
                self.write(root, change)
                if commit and change:
                    self.git(root, "add", "-A")
                    self.git(root, "commit", "-q", "-m", "change")
                code, out = self.check(root, "--since-record")
                self.assertEqual(code, want_code, out)
                self.assertIn(want, out)
                self.assertIn("; %d compiled;" % compiled, out)

    def test_includes_on_continued_lines_and_computed_ones_are_followed(self):
        # (case, the headers beside LEANING at the record, what the check
        # says after b.h changed, the headers compiled; with nothing changed,
        # the headers compiled); k.h includes b.h on a continued line, m.h
        # by a macro (which no recorded pass can follow: compiled every time)
        breaking = {"qcnode/z/b.h": "#pragma once\n#include <map>\nusing Map = std::map<int, int>;\n"}
        cases = [
            ("an include continued on the next line",
             {"qcnode/z/k.h": '#pragma once\n#include \\\n  "z/b.h"\ninline Table k;\n'},
             "4 of 6 headers do not stand alone (0 unaffected", 6, 0),
            ("a directive continued after its #", {"qcnode/z/k.h": '#pragma once\n# \\\ninclude "z/b.h"\ninline Table k;\n'},
             "4 of 6 headers do not stand alone (0 unaffected", 6, 0),
            ("a computed include", {"qcnode/z/m.h": '#pragma once\n#define Z_B "z/b.h"\n#include Z_B\ninline Table m;\n'},
             "4 of 6 headers do not stand alone (0 unaffected", 6, 1),
        ]
        for name, extra, want, compiled, still in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.recorded(root, extra)
                code, out = self.check(root, "--since-record")
                self.assertEqual(code, 0, out)
                self.assertIn("6 headers stand alone (%d unaffected" % (6 - still), out)
                self.assertIn("; %d compiled;" % still, out)
                self.write(root, breaking)
                self.git(root, "add", "-A")
                self.git(root, "commit", "-q", "-m", "change")
                code, out = self.check(root, "--since-record")
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                self.assertIn("; %d compiled;" % compiled, out)
                self.assertIn("qcnode/z/%s does not stand alone" % ("m.h" if "m.h" in str(extra) else "k.h"), out)

    def test_every_header_is_compiled_without_a_record_to_trust(self):
        # (case, what is done to the repository after the record, the line that says why)
        cases = [
            ("no record", lambda root: self.write(root, {REV: None}),
             "no scripts/headers-checked.rev: checking every header"),
            ("a commit not in the history", lambda root: self.write(root, {
                REV: "commit " + "1" * 40 + "\n"}),
             "the recorded commit 111111111111 is not in this clone's history: checking every header"),
            ("another check", lambda root: self.write(root, {REV: self.read(root).replace("tools ", "tools 0")}),
             "the compiler, its flags or this check changed since the recorded commit"),
            ("a system header not the same", lambda root: self.write(root, {
                REV: self.read(root).replace("system ", "system 0")}),
             "5 headers stand alone (0 unaffected"),
        ]
        for name, spoil, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.recorded(root)
                spoil(root)
                code, out = self.check(root, "--since-record")
                self.assertEqual(code, 0, out)
                self.assertIn(want, out)
                self.assertIn("5 headers stand alone", out)
                self.assertIn("5 compiled;", out)

    def test_a_record_is_written_only_for_a_clean_tree_that_passes(self):
        cases = [
            ("an uncommitted change", {"qcnode/z/u.h": LEANING["qcnode/z/u.h"] + "// more\n"}, False,
             "uncommitted changes (qcnode/z/u.h)"),
            ("an untracked header", {"qcnode/z/x.h": "#pragma once\n"}, False, "uncommitted changes (qcnode/z/x.h)"),
            ("a header that does not stand alone", {"qcnode/z/u.h": "#pragma once\ninline Table u;\n"}, True,
             "--record: nothing recorded"),
        ]
        for name, change, commit, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.recorded(root)
                before = self.read(root)
                self.write(root, change)
                if commit:
                    self.git(root, "add", "-A")
                    self.git(root, "commit", "-q", "-m", "change")
                code, out = self.check(root, "--record")
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                self.assertEqual(self.read(root), before)
        with tempfile.TemporaryDirectory() as root:
            self.recorded(root)
            head = self.git(root, "rev-parse", "HEAD~1").strip()
            self.assertIn("commit %s\n" % head, self.read(root))


if __name__ == "__main__":
    unittest.main()
