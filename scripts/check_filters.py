#!/usr/bin/env python3
"""Every GoogleTest filter that a ctest entry runs with names at least one test,
and every test of such a program is run by one of its entries.

GoogleTest runs nothing and exits 0 for a filter pattern that matches no test
(`--gtest_filter='NoSuchSuite.*'`), so a suite renamed without its entry's
filter would drop out of its entry (an `alone`, `heavyN` or `networkN` one,
the fuzz seeds, a hall's room) unnoticed. This reads the entries from ctest
(`ctest --show-only=json-v1`), lists the tests of each program named by an
entry with a filter (`--gtest_list_tests`), and checks that every pattern of
the filter's positive part matches one of them. The negative part (the tests
an entry leaves to the others) is not checked pattern by pattern: a stale
pattern there runs a test twice, it drops none. What the filters of a
program's entries leave out together is checked instead: a test that no
entry of its program runs (its suite left out of every room's entry and out
of the hall's) is named. And each entry that runs a test program has a
working folder of its own, which is not the folder of the program: the test
programs fail a run for what it leaves in its working folder, so one shared
with another entry's run, or with the programs the build links beside the
runs on real rounds, would blame a run for files it did not make.

Usage: check_filters.py BUILD_DIR [--ctest CTEST] [--tests-json FILE]
Exits 1 and names each entry, pattern and program that fail.
"""
import argparse
import fnmatch
import json
import os
import subprocess
import sys


def positive_patterns(flt):
    """The patterns of a filter's positive part ("POS[-NEG]"; "-NEG" alone means "*")."""
    pos = flt.split("-", 1)[0] if not flt.startswith("-") else ""
    return [p for p in pos.split(":") if p]


def parse_list(text):
    """Full test names from the output of --gtest_list_tests."""
    names = []
    suite = None
    for line in text.splitlines():
        if not line.strip():
            continue
        body = line.split("#", 1)[0].rstrip()
        if not line.startswith(" "):
            suite = body.strip()  # "Suite." or "Prefix/Suite/0."
        elif suite is not None and body.strip():
            names.append(suite + body.strip())
    return names


def runs(flt, name):
    """Whether an entry with filter flt (None: no filter) runs the test `name`."""
    if flt is None:
        return True
    pos = positive_patterns(flt) or ["*"]
    neg = [p for p in (flt.split("-", 1)[1] if "-" in flt else "").split(":") if p]
    return any(fnmatch.fnmatchcase(name, p) for p in pos) and not any(fnmatch.fnmatchcase(name, p) for p in neg)


def program_filters(tests):
    """program -> [(entry name, filter or None)] for every entry that runs a program."""
    out = {}
    for t in tests:
        cmd = t.get("command") or []
        if not cmd:
            continue
        flt = None
        for arg in cmd[1:]:
            if arg.startswith("--gtest_filter="):
                flt = arg[len("--gtest_filter="):]
        out.setdefault(cmd[0], []).append((t.get("name", "?"), flt))
    return out


def entry_filters(tests):
    """(entry name, program, filter) for every entry run with --gtest_filter."""
    out = []
    for t in tests:
        cmd = t.get("command") or []
        for arg in cmd[1:]:
            if arg.startswith("--gtest_filter="):
                out.append((t.get("name", "?"), cmd[0], arg[len("--gtest_filter="):]))
    return out


def working_folder_faults(tests):
    """Entries that run a program in its own folder or share a working folder."""
    bad = []
    owner = {}
    for t in tests:
        cmd = t.get("command") or []
        if not cmd:
            continue
        props = {p.get("name"): p.get("value") for p in t.get("properties", [])}
        wd = props.get("WORKING_DIRECTORY")
        name = t.get("name", "?")
        if not wd or os.path.normpath(wd) == os.path.dirname(os.path.normpath(cmd[0])):
            bad.append(f"{name}: runs {cmd[0]} in the program's own folder, not a working folder of its own")
            continue
        wd = os.path.normpath(wd)
        if wd in owner:
            bad.append(f"{name}: shares its working folder {wd} with {owner[wd]}")
        else:
            owner[wd] = name
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--ctest", default="ctest")
    ap.add_argument("--tests-json", help="ctest's json-v1 listing, instead of asking ctest")
    a = ap.parse_args()
    if a.tests_json:
        with open(a.tests_json, encoding="utf-8") as f:
            listing = json.load(f)
    else:
        done = subprocess.run([a.ctest, "--show-only=json-v1"], cwd=a.build_dir, capture_output=True, text=True)
        if done.returncode != 0:
            print("check_filters: ctest --show-only failed:\n" + done.stderr)
            return 1
        listing = json.loads(done.stdout)
    lists = {}
    bad = []
    checked = 0
    for name, program, flt in entry_filters(listing.get("tests", [])):
        if program not in lists:
            try:
                done = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True, timeout=120)
                lists[program] = parse_list(done.stdout) if done.returncode == 0 else None
            except (OSError, subprocess.TimeoutExpired):
                lists[program] = None
        names = lists[program]
        if names is None:
            bad.append(f"{name}: cannot list the tests of {program}")
            continue
        for pat in positive_patterns(flt):
            checked += 1
            if not any(fnmatch.fnmatchcase(n, pat) for n in names):
                bad.append(f"{name}: filter pattern '{pat}' matches no test of {program}")
    gtest_entries = [t for t in listing.get("tests", []) if (t.get("command") or [""])[0] in lists
                     or any(a.startswith("--gtest_") for a in (t.get("command") or [])[1:])]
    bad.extend(working_folder_faults(gtest_entries))
    entries_of = program_filters(listing.get("tests", []))
    for program, names in lists.items():
        if names is None:
            continue
        filters = [f for _, f in entries_of.get(program, [])]
        for n in names:
            if not any(runs(f, n) for f in filters):
                bad.append(f"{program}: test '{n}' is run by no entry of the program")
    for line in bad:
        print(line)
    print(f"check_filters: {checked} patterns of {len(lists)} programs, {len(bad)} failing")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
