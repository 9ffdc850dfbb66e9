#!/usr/bin/env python3
"""Checks that headers of the node library stand alone: each one, included
first and alone in an empty unit, compiles (clang, syntax only). The unity
builds and the generated fuzz-seed units put many sources into one scope, so a
header that leans on an earlier include compiles there and breaks only where
it is included first (a fuzz target of the clang build, a new user).

  check_headers.sh                the headers changed since origin/main
  check_headers.sh --since REV    the headers changed since REV
  check_headers.sh --all          every header (CI: the ctest entry qc/headers, with
                                  --cache --since-record)
  check_headers.sh FILE...        the given headers (paths from the tree's root)
  --jobs N           compilers at once (default, and at most: the processors
                     this process may use)
  --none-expected    a list with no header passes (else it fails: a wrong
                     revision or path checks nothing)
  --root DIR         the source tree (default: the folder above scripts/)
  --cache            headers that passed are kept by content and not compiled
                     again (CI: the ctest entry qc/headers), in
                     $QC_HEADER_CACHE, else qcnode-headers in $XDG_CACHE_HOME
                     or ~/.cache, beside the compiler cache
  --cache-dir DIR    the same, kept in DIR
  --record           with --all: when every header passes, writes the commit
                     checked (HEAD) into scripts/headers-checked.rev, to be
                     committed; refused when the work tree has uncommitted
                     changes to qcnode/ or to this check
  --since-record     with --all: only the headers that what changed since the
                     commit recorded there may touch are compiled (CI: the
                     ctest entry qc/headers)

Results kept by content (--cache, --cache-dir): a header passes without being compiled
when an earlier check passed it with everything its unit reads the same: the
key is a hash of the header's path and text, of the path and text of every
library file it reaches through its includes (those inside an #if too), of
the system headers it reaches (each file clang finds for them, by path, size
and time), of the compiler's version and flags and of this script. A change to
a header, or to anything it includes, so checks it again; failures are not
kept. Entries unused for 30 days are removed.

An include is read as the compiler reads it, also when its line is continued
(a backslash at its end). A computed one (#include MACRO) names no file this
check can read: a header that reaches one is compiled every time, and a line
names the file.

A recorded full pass (--record, --since-record): a header passed at the
recorded commit is taken as passed when nothing it may read differs between
that commit and the work tree: no library file it reaches through its
includes (those inside an #if too) and no path where one of its includes
looks (a file added or removed there) changed, as git tells (the commit
against the work tree, and the files below qcnode/ git does not track), and
each system header it reaches brings the same files with the same text (a
hash of each is recorded). The record also holds a hash of the compiler's
version, its flags and this script: when that differs, when the commit is
not in the history (a shallow clone) or there is no record, every header is
checked, and a line says why.

Left out: headers whose first lines say they are parts of another one
("(included by x.h)"), generated ones and those that need a definition of
their target (QC_QCNODE_PROGRAM).

Most of the work of checking every header alone is parsing the same headers
again: the standard and system headers (the C++ library, GoogleTest, ...) and
the library's much-included headers (util/cerrors/error.h, network/netfacade.h, ...).
Some of those are precompiled once each (clang -include-pch): sets of system
headers, and library headers, each of which is checked by being precompiled
alone. Each other header is then checked on the one that saves it the most
among those it would read anyway: a set of system headers it includes itself,
directly or through the library's headers it includes (outside any #if), or a
library header it includes so. The unit sees the same names as without it;
only their order differs (the precompiled ones come first). The choice is
greedy on the bytes each one saves (from clang's dependency lists and the
files' sizes) against what it costs to write.
Exits 1 when a header does not stand alone or there is nothing to check.
"""
import argparse
import concurrent.futures
import hashlib
import heapq
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Any include directive: one that INCLUDE does not read names its file by a
# macro (a computed include).
ANY_INCLUDE = re.compile(r"^\s*#\s*include(?:_next)?\b\s*(.*?)\s*$")
CONTINUED = re.compile(r"\\\r?\n")
CONDITION_OPEN = re.compile(r"^\s*#\s*if")
CONDITION_CLOSE = re.compile(r"^\s*#\s*endif")
PART_OF = re.compile(r"\(included by [A-Za-z0-9_/]*\.h\)")
CLANG = ["clang++", "-std=c++20"]
# The cost model, in bytes of headers parsed: loading a precompiled header
# costs about as much as parsing LOAD_BYTES, writing one WRITE_FACTOR times
# its parse.
LOAD_BYTES = 130_000
WRITE_FACTOR = 1.3
MAX_PRECOMPILED = 48


def read_includes(path):
    """[(kind, name, conditional)] of a file's includes: kind '<' or '"', or
    '?' for a computed include (its macro as the name), conditional when it
    stands inside an #if. A directive continued on the next lines (a
    backslash at a line's end) is read as one line, as the compiler reads
    it."""
    out, depth = [], 0
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        text = CONTINUED.sub("", f.read())
    for line in text.splitlines():
        if CONDITION_OPEN.match(line):
            depth += 1
        elif CONDITION_CLOSE.match(line):
            depth = max(0, depth - 1)
        else:
            m = INCLUDE.match(line)
            if m:
                out.append((m.group(1), m.group(2), depth > 0))
                continue
            m = ANY_INCLUDE.match(line)
            if m:
                out.append(("?", m.group(1), depth > 0))
    return out


class Tree:
    """The library's files (paths below qcnode/) and what each includes."""

    def __init__(self, qcroot):
        self.qcroot = qcroot
        self.includes = {}
        self.reached = {}
        self.tried = {}
        # The files with a computed include: what they read is not known.
        self.computing = set()

    def resolve(self, includer, name):
        """The library file a quoted include names, or None."""
        for cand in (name, os.path.normpath(os.path.join(os.path.dirname(includer), name))):
            if os.path.isfile(os.path.join(self.qcroot, cand)):
                return cand.replace(os.sep, "/")
        return None

    def direct(self, rel):
        if rel not in self.includes:
            self.includes[rel] = read_includes(os.path.join(self.qcroot, rel))
            if any(kind == "?" for kind, _, _ in self.includes[rel]):
                self.computing.add(rel)
        return self.includes[rel]

    def computed(self, rel):
        """The files with a computed include that a file may include, itself
        or through the library's files (itself among them): neither a kept
        result nor a recorded pass can say that what it reads is the same."""
        return sorted(self.every_tried(rel)[0] & self.computing)

    def reach(self, rel):
        """(library files, system headers in first-seen order) that a file
        includes for sure (outside any #if), itself or through the library's
        files it includes; the file itself not among them."""
        if rel in self.reached:
            return self.reached[rel]
        files, system = set(), []

        def walk(r):
            for kind, name, conditional in self.direct(r):
                if conditional or kind == "?":
                    continue
                if kind == "<":
                    if name not in system:
                        system.append(name)
                    continue
                target = self.resolve(r, name)
                if target and target != rel and target not in files:
                    files.add(target)
                    walk(target)
        walk(rel)
        self.reached[rel] = (frozenset(files), tuple(system))
        return self.reached[rel]

    def size(self, rel):
        return os.path.getsize(os.path.join(self.qcroot, rel))

    def every_reached(self, rel):
        """(library files, names not found in the library) that a file may
        include, itself or through the library's files, those inside an #if
        too: every file a quoted include may name (beside the includer or
        from the root) and a bracketed one found from the root, which the
        compiler searches before the system's folders; the file itself
        among them."""
        files, names, _ = self.every_tried(rel)
        return files, names

    def every_tried(self, rel):
        """every_reached and the paths below qcnode/ it looked for, found or
        not (a file added or removed at one of them changes what the file
        reads)."""
        if rel in self.tried:
            return self.tried[rel]
        files, names, tried, todo = {rel}, set(), {rel}, [rel]
        while todo:
            r = todo.pop()
            for kind, name, _ in self.direct(r):
                if kind == "?":
                    continue
                found = set()
                cands = [name] + ([os.path.normpath(os.path.join(os.path.dirname(r), name))] if kind == '"' else [])
                for cand in cands:
                    cand = cand.replace(os.sep, "/")
                    tried.add(cand)
                    if os.path.isfile(os.path.join(self.qcroot, cand)):
                        found.add(cand)
                if not found:
                    names.add(name)
                for f in found - files:
                    files.add(f)
                    todo.append(f)
        self.tried[rel] = (files, names, tried)
        return self.tried[rel]


def tools_digest(flags):
    """A hash of what every check depends on: the compiler's version, its
    flags and this script."""
    base = hashlib.sha256()
    version = subprocess.run(CLANG + ["--version"], capture_output=True, text=True).stdout
    with open(os.path.abspath(__file__), "rb") as f:
        base.update(f.read())
    for part in [version] + CLANG + flags:
        base.update(part.encode() + b"\0")
    return base


RECORD = "scripts/headers-checked.rev"
RECORD_HEAD = """# The last commit at which `scripts/check_headers.sh --all` passed for every
# header, with the compiler, flags and check (tools) and the system headers
# it read (a hash of each one's files); written by `--all --record`, committed
# by hand. CI's qc/headers (--since-record) compiles only the headers that
# what changed since then reaches.
"""


class Record:
    """The full pass recorded in scripts/headers-checked.rev (--record,
    --since-record): a header that passed then is taken as passed while
    nothing it may read has changed since."""

    def __init__(self, root, tree, jobs):
        self.root, self.tree, self.jobs = root, tree, jobs
        self.path = os.path.join(root, RECORD)
        self.digests = {}

    def git(self, *args):
        return subprocess.run(["git", "-C", self.root] + list(args), capture_output=True, text=True)

    def system(self, names):
        """{system header: a hash of the paths and texts of the files it brings}."""
        new = sorted(set(names) - set(self.digests))
        for name, found in system_files(new, self.jobs).items():
            d = hashlib.sha256()
            for path in sorted(found):
                d.update(path.encode() + b"\0")
                try:
                    with open(path, "rb") as f:
                        d.update(hashlib.sha256(f.read()).digest())
                except OSError:
                    d.update(b"-")
            self.digests[name] = d.hexdigest()[:16] if found else "not-found"
        return {n: self.digests[n] for n in names}

    def dirty(self):
        """The fault that keeps a record from being true, or None: the work
        tree's uncommitted changes to the library or to this check (files git
        ignores among them: a clone would not have them)."""
        done = self.git("status", "--porcelain", "--untracked-files=all", "--ignored", "--", "qcnode",
                        "scripts/check_headers.py", "scripts/check_headers.sh")
        if done.returncode:
            return "%s is not a git work tree: nothing to record" % self.root
        if done.stdout.strip():
            lines = done.stdout.splitlines()
            return "uncommitted changes (%s%s): commit them first, so the record names what was checked" % (
                ", ".join(line[3:] for line in lines[:3]), ", ..." if len(lines) > 3 else "")
        return None

    def head(self):
        return self.git("rev-parse", "HEAD").stdout.strip()

    def write(self, head, headers, tools):
        names = sorted(set(n for h in headers for n in self.tree.every_reached(h)[1]))
        lines = ["commit " + head, "tools " + tools] + ["system %s %s" % (d, n) for n, d in self.system(names).items()]
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(RECORD_HEAD + "\n".join(lines) + "\n")
        return head

    def read(self, tools):
        """(the recorded commit, {system header: hash}, None) or (None, None,
        why every header is to be checked)."""
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return None, None, "no %s" % RECORD
        commit, kept_tools, system = None, None, {}
        for line in text.splitlines():
            words = line.split(" ", 2)
            if words[0] == "commit" and len(words) == 2:
                commit = words[1]
            elif words[0] == "tools" and len(words) == 2:
                kept_tools = words[1]
            elif words[0] == "system" and len(words) == 3:
                system[words[2]] = words[1]
        if not commit:
            return None, None, "%s names no commit" % RECORD
        if self.git("rev-parse", "-q", "--verify", commit + "^{commit}").returncode:
            return None, None, "the recorded commit %s is not in this clone's history" % commit[:12]
        if kept_tools != tools:
            return None, None, "the compiler, its flags or this check changed since the recorded commit %s" % commit[:12]
        return commit, system, None

    def changed(self, commit):
        """The paths (from the root) that differ between the commit and the
        work tree, and the files below qcnode/ git does not track."""
        diff = self.git("diff", "--no-renames", "--name-only", commit, "--")
        others = self.git("ls-files", "--others", "--", "qcnode")
        if diff.returncode or others.returncode:
            return None
        return set(diff.stdout.splitlines()) | set(others.stdout.splitlines())

    def affected(self, headers, commit, system, changed):
        """The headers (paths below qcnode/) that something changed since the
        commit may touch: a library file they may read (or a path where one
        was looked for) changed, came or went, or a system header they reach
        is not the same."""
        names = set(n for h in headers for n in self.tree.every_tried(h)[1])
        now = self.system(names)
        out = []
        for h in headers:
            _, hnames, tried = self.tree.every_tried(h)
            if self.tree.computed(h) or any(os.path.normpath("qcnode/" + t).replace(os.sep, "/") in changed for t in tried) or \
                    any(system.get(n) != now[n] for n in hnames):
                out.append(h)
        return out


class Results:
    """The passes kept by content (--cache): one empty file per key."""

    def __init__(self, folder, tree, flags, jobs):
        self.folder, self.tree, self.jobs = folder, tree, jobs
        self.texts, self.systems = {}, {}
        self.base = tools_digest(flags).digest()

    def text(self, rel):
        if rel not in self.texts:
            with open(os.path.join(self.tree.qcroot, rel), "rb") as f:
                self.texts[rel] = hashlib.sha256(f.read()).digest()
        return self.texts[rel]

    def system(self, names):
        """Fills in what each of the system headers names brings, by path, size and time."""
        new = sorted(set(names) - set(self.systems))
        for name, found in system_files(new, self.jobs).items():
            stamps = []
            for path in sorted(found):
                try:
                    st = os.stat(path)
                    stamps.append("%s %d %d" % (path, st.st_size, st.st_mtime_ns))
                except OSError:
                    stamps.append(path + " -")
            self.systems[name] = "\n".join(stamps) if found else "not found"

    def keys(self, headers):
        """{header (path below qcnode/): its key}."""
        reached = {h: self.tree.every_reached(h) for h in headers}
        self.system(n for _, names in reached.values() for n in names)
        out = {}
        for h, (files, names) in reached.items():
            if self.tree.computed(h):
                out[h] = None
                continue
            k = hashlib.sha256(self.base)
            k.update(h.encode() + b"\0")
            for f in sorted(files):
                k.update(f.encode() + b"\0" + self.text(f))
            for n in sorted(names):
                k.update(n.encode() + b"\0" + self.systems[n].encode() + b"\0")
            out[h] = k.hexdigest()
        return out

    def path(self, key):
        return os.path.join(self.folder, key[:2], key)

    def passed(self, key):
        """Whether a check passed the key before (and marks it as used now);
        never for a header without a key (one that reaches a computed
        include)."""
        if key is None:
            return False
        try:
            os.utime(self.path(key))
            return True
        except OSError:
            return False

    def keep(self, key):
        """Keeps a pass; a folder that cannot be written keeps nothing (the
        header is only compiled again next time)."""
        if key is None:
            return
        try:
            os.makedirs(os.path.dirname(self.path(key)), exist_ok=True)
            with open(self.path(key), "w", encoding="utf-8"):
                pass
        except OSError:
            pass

    def prune(self, days=30):
        limit = time.time() - days * 86400
        for d, _, fs in os.walk(self.folder):
            for f in fs:
                try:
                    if os.stat(os.path.join(d, f)).st_mtime < limit:
                        os.remove(os.path.join(d, f))
                except OSError:
                    pass


def default_cache():
    if os.environ.get("QC_HEADER_CACHE"):
        return os.environ["QC_HEADER_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "qcnode-headers")


def left_out(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return bool(PART_OF.search("\n".join(text.splitlines()[:3]))) or "QC_QCNODE_PROGRAM" in text or '.pb.h"' in text


def header_list(args, root):
    """(headers as paths from the root, or None and the fault)."""
    qcroot = os.path.join(root, "qcnode")
    if args.all:
        found = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                       for d, _, fs in os.walk(qcroot) for f in fs if f.endswith(".h"))
        if not found:
            return None, "no header below %s" % qcroot
        return found, None
    if args.files:
        missing = [f for f in args.files if not os.path.isfile(os.path.join(root, f))]
        if missing:
            return None, "no such header: %s (paths from %s)" % (", ".join(missing), root)
        return sorted(set(args.files)), None
    base = args.since or "origin/main"
    git = ["git", "-C", root]
    if subprocess.run(git + ["rev-parse", "-q", "--verify", base + "^{commit}"], capture_output=True).returncode:
        return None, ("%s names no commit here: nothing to compare with (a fresh clone may have no origin/main; "
                      "give --since REV or --all)" % base)
    changed = subprocess.run(git + ["diff", "--name-only", "--diff-filter=AMR", base, "--", "qcnode/*.h"],
                             capture_output=True, text=True, check=True).stdout.split()
    untracked = subprocess.run(git + ["ls-files", "--others", "--exclude-standard", "--", "qcnode/*.h"],
                               capture_output=True, text=True, check=True).stdout.split()
    return sorted(set(changed + untracked)), None


SYSTEM_FILES = {}


def system_files(names, jobs):
    """{system header: the files it brings}, from clang's dependency lists."""
    names = list(names)
    new = sorted(set(names) - set(SYSTEM_FILES))
    def deps(name):
        done = subprocess.run(CLANG + ["-M", "-x", "c++", "-"], input="#include <%s>\n" % name,
                              capture_output=True, text=True)
        files = [w for w in done.stdout.replace("\\\n", " ").split()[1:] if w != "-"]
        return name, frozenset(files) if done.returncode == 0 else frozenset()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        SYSTEM_FILES.update(pool.map(deps, new))
    return {n: SYSTEM_FILES[n] for n in names}


class Precompiled:
    """One header to precompile: a set of system headers, or a library header."""

    def __init__(self, system=None, header=None, size=0, users=()):
        self.system, self.header, self.size, self.users = system, header, size, list(users)
        self.pch = None


def plan(checked, tree, jobs):
    """The headers to precompile for the library headers to check (paths
    below qcnode/): greedy, each next one the one that saves the most."""
    reach = {h: tree.reach(h) for h in checked}
    names = set(n for _, system in reach.values() for n in system)
    files = system_files(names, jobs)
    sizes = {}

    def system_bytes(system):
        total = 0
        for f in set().union(*(files[n] for n in system)) if system else ():
            if f not in sizes:
                try:
                    sizes[f] = os.path.getsize(f)
                except OSError:
                    sizes[f] = 0
            total += sizes[f]
        return total
    candidates = []
    sets = {}
    for h in checked:
        sets.setdefault(frozenset(reach[h][1]), reach[h][1])
    for key, system in sorted(sets.items(), key=lambda kv: kv[1]):
        if system:
            users = [h for h in checked if key <= frozenset(reach[h][1])]
            candidates.append(Precompiled(system=system, size=system_bytes(system), users=users))
    users_of = {}
    for h in checked:
        for f in reach[h][0]:
            users_of.setdefault(f, []).append(h)
    checked_set = set(checked)
    for f, users in sorted(users_of.items()):
        if f in checked_set and len(users) > 1:
            lib, system = tree.reach(f)
            size = tree.size(f) + sum(tree.size(x) for x in lib) + system_bytes(system)
            candidates.append(Precompiled(header=f, size=size, users=users))
    saved = {h: 0 for h in checked}
    alone = set()  # the library headers chosen: each is checked alone, by being precompiled

    def gain(c):
        if c.header in alone:
            return 0
        g = -(WRITE_FACTOR - 1 if c.header else WRITE_FACTOR) * c.size
        if c.header:
            g -= saved[c.header]
        return g + sum(max(0, c.size - LOAD_BYTES - saved[u]) for u in c.users if u not in alone)
    # Lazy greedy: a candidate's gain only falls as others are taken.
    heap = [(-gain(c), i) for i, c in enumerate(candidates)]
    heapq.heapify(heap)
    chosen = []
    while heap and len(chosen) < MAX_PRECOMPILED:
        _, i = heapq.heappop(heap)
        g = gain(candidates[i])
        if heap and g < -heap[0][0]:
            heapq.heappush(heap, (-g, i))
            continue
        if g <= 0:
            break
        c = candidates[i]
        chosen.append(c)
        for u in c.users:
            saved[u] = max(saved[u], c.size - LOAD_BYTES)
        if c.header:
            alone.add(c.header)
    return chosen


def compile_unit(args, text=""):
    done = subprocess.run(CLANG + args, input=text, capture_output=True, text=True)
    return done.returncode, done.stderr


def fault_text(h, err):
    lines = [line for line in err.splitlines() if "error" in line][:3]
    return "%s does not stand alone:\n%s" % (h, "\n".join(lines))


def main(argv=None):
    ap = argparse.ArgumentParser(description="Checks that the node library's headers stand alone.")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--since", metavar="REV")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--none-expected", action="store_true")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--cache", action="store_true")
    ap.add_argument("--cache-dir", metavar="DIR")
    ap.add_argument("--record", action="store_true")
    ap.add_argument("--since-record", action="store_true")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    jobs = max(1, min(args.jobs, len(os.sched_getaffinity(0))))
    if sum(map(bool, (args.all, args.since, args.files))) > 1:
        ap.error("give one of --all, --since REV and FILE...")
    if (args.record or args.since_record) and not args.all:
        ap.error("--record and --since-record go with --all")
    if args.record and args.since_record:
        ap.error("give one of --record and --since-record (a record comes from checking every header)")
    if shutil.which(CLANG[0]) is None:
        print("check_headers: %s not found (scripts/deps.sh installs it)" % CLANG[0])
        return 1
    headers, fault = header_list(args, root)
    if fault:
        print("check_headers: %s" % fault)
        return 1
    headers = [h for h in headers if h.startswith("qcnode/")]
    checked = [h[len("qcnode/"):] for h in headers if not left_out(os.path.join(root, h))]
    if not checked:
        if args.none_expected:
            print("no headers to check (none expected)")
            return 0
        print("check_headers: no headers to check (%d given, %d left out); --none-expected says that none is "
              "expected" % (len(headers), len(headers)))
        return 1
    qcroot = os.path.join(root, "qcnode")
    tree = Tree(qcroot)
    flags = ["-I" + qcroot]
    record = Record(root, tree, jobs) if args.record or args.since_record else None
    if args.record:
        fault, head = record.dirty(), record.head()
        if fault or not head:
            print("check_headers: --record: %s" % (fault or "no commit to record"))
            return 1
    every, given = list(checked), len(checked)
    kept, keys = None, {}
    if args.cache or args.cache_dir:
        kept = Results(args.cache_dir or default_cache(), tree, ["-I<root>"], jobs)
        keys = kept.keys(checked)
        checked = [h for h in checked if not kept.passed(keys[h])]
    unaffected = None
    if args.since_record and checked:
        commit, system, why = record.read(tools_digest(["-I<root>"]).hexdigest())
        changed = record.changed(commit) if commit else None
        if commit and changed is None:
            why = "git cannot compare the work tree with the recorded commit %s" % commit[:12]
        if why:
            print("check_headers: %s: checking every header" % why)
        else:
            affected = record.affected(checked, commit, system, changed)
            unaffected = (commit, len(checked) - len(affected))
            checked = affected
    if kept or args.since_record:
        for f in sorted(set(f for h in every for f in tree.computed(h))):
            print("check_headers: qcnode/%s has a computed include (#include MACRO): the headers that reach it are "
                  "compiled every time" % f)
    work = tempfile.mkdtemp(prefix="qc-headers-")
    results = {}

    def done(h, code, err):
        """Records a header's result; a pass is kept at once (a check cut
        short keeps what it passed)."""
        results[h] = None if code == 0 else fault_text("qcnode/" + h, err)
        if kept and code == 0:
            kept.keep(keys[h])
    try:
        chosen = plan(checked, tree, jobs) if checked else []

        def precompile(i):
            c = chosen[i]
            pch = os.path.join(work, "pre%d.pch" % i)
            if c.header:
                code, err = compile_unit(flags + ["-x", "c++-header", os.path.join(qcroot, c.header), "-o", pch])
                done(c.header, code, err)
            else:
                src = os.path.join(work, "pre%d.h" % i)
                with open(src, "w", encoding="utf-8") as f:
                    f.write("".join("#include <%s>\n" % n for n in c.system))
                # Templates the system headers use among themselves are made
                # once here, not again in each unit (none of the library's
                # code is in the set).
                code, _ = compile_unit(flags + ["-fpch-instantiate-templates", "-x", "c++-header", src, "-o", pch])
            c.pch = pch if code == 0 else None
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(precompile, range(len(chosen))))
        best = {}
        for c in sorted((c for c in chosen if c.pch), key=lambda c: c.size):
            for u in c.users:
                if u not in results:
                    best[u] = c.pch

        def check(h):
            pch = ["-include-pch", best[h]] if h in best else []
            code, err = compile_unit(flags + pch + ["-fsyntax-only", "-x", "c++", "-"], '#include "%s"\n' % h)
            done(h, code, err)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(check, [h for h in checked if h not in results]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    faults = [results[h] for h in checked if results[h]]
    for f in faults:
        print(f)
    if kept:
        kept.prune()
    built = [c for c in chosen if c.pch]
    note = "%d left out; %d sets of system headers and %d headers precompiled, %d headers checked on one" % (
        len(headers) - given, sum(1 for c in built if c.system), sum(1 for c in built if c.header),
        len(best))
    if kept or args.since_record:
        parts = []
        if kept:
            parts.append("%d passed before with the same content, kept in %s" % (
                given - len(checked) - (unaffected[1] if unaffected else 0), kept.folder))
        if unaffected:
            parts.append("%d unaffected by the changes since the full pass recorded at %s" % (
                unaffected[1], unaffected[0][:12]))
        note = "; ".join(parts + ["%d compiled" % len(checked), note])
    if faults:
        print("%d of %d headers do not stand alone (%s)" % (len(faults), given, note))
        if args.record:
            print("check_headers: --record: nothing recorded")
        return 1
    print("%d headers stand alone (%s)" % (given, note))
    if args.record:
        record.write(head, every, tools_digest(["-I<root>"]).hexdigest())
        print("recorded the full pass at %s in %s: commit that file" % (head[:12], RECORD))
    return 0


if __name__ == "__main__":
    sys.exit(main())
