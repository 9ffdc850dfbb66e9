#!/usr/bin/env python3
"""Checks that the node library's packages look only down their floors.

Every folder below qcnode/ with a CMakeLists.txt is a package. Packages sit on
floors, from the bottom up:

  0 util      errors, logging, containers, the storage interface
  1 crypto
  2 types
  3 ledger, network, vmengine
  4 node, nodeext
  5 run, test

The check fails when
  - a package's DEPS (or TEST_DEPS, or a library its CMakeLists.txt links)
    names a package on a higher floor, or
  - the DEPS of packages form a circle (a DEPS b, b DEPS a, directly or
    through others), or the production sources of packages include each
    other's headers in a circle: packages of one floor look at each other in
    one direction only,
  - a source file includes a header of another package that is on a higher
    floor, or that its package does not reach through its DEPS (for tests,
    benchmarks and fuzz targets: DEPS and TEST_DEPS), directly or through the
    DEPS of the packages it names. So a sub-package of the ledger may include
    another one only where its DEPS say it may look. A program or library
    that a package's CMakeLists.txt declares beside it with sources of its
    own (add_executable, add_library) may look where the libraries it links
    lead; those links, like every library linked by hand, must not point up
    either.

Usage: check_layers.py [source root]   (default: the folder above scripts/)
Prints one line per fault and exits with 1 when there is any.
"""
import os
import re
import sys

FLOORS = {
    "util": 0,
    "crypto": 1,
    "types": 2,
    "ledger": 3, "network": 3, "vmengine": 3,
    "node": 4, "nodeext": 4,
    "run": 5, "test": 5,
}
KEYWORDS = {"SOURCES", "DEPS", "LIBS", "TEST_DEPS", "TEST_LIBS", "TEST_DATA",
            "ALONE", "HEAVY", "NETWORK", "WAITING", "TESTS_OF"}
# Circles that stood when the circle check came (each one is still to be cut;
# any other circle, or one of these grown by a package, fails).
KNOWN_CIRCLES = [
    ["ledger/corescript", "ledger/corescript/corescriptV1", "ledger/corescript/corescriptV2"],
    ["util/cerrors", "util/strfmt"],
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".def")


def floor_of(pkg):
    """The floor of a package: that of its top folder (None outside the floors)."""
    return FLOORS.get(pkg.split("/")[0])


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def calls(text, name):
    """The argument texts of every call name(...) in a CMake text."""
    out = []
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        out.append(text[m.end():i - 1])
    return out


def read_packages(qcroot):
    """{package: {"deps": set, "test_deps": set}} for every package folder."""
    pkgs = {}
    for dirpath, dirnames, filenames in os.walk(qcroot):
        dirnames[:] = sorted(d for d in dirnames if d not in ("fuzzdata", "testdata"))
        if "CMakeLists.txt" not in filenames or dirpath == qcroot:
            continue
        rel = os.path.relpath(dirpath, qcroot).replace(os.sep, "/")
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = strip_comments(f.read())
        # Variables set in the file (set(name a b)) stand for every value they
        # are given anywhere in it (a dependency only some configurations use).
        values = {}
        for args in calls(text, "set"):
            words = args.split()
            if words:
                values.setdefault(words[0], []).extend(w.strip('"') for w in words[1:])
        text = re.sub(r"\$\{(\w+)\}", lambda m: " ".join(values.get(m.group(1), [])), text)
        deps, test_deps, links = set(), set(), set()
        for args in calls(text, "qc_package") + calls(text, "qc_proto_package"):
            section = None
            for word in re.findall(r'"[^"]*"|\S+', args):
                if word in KEYWORDS:
                    section = word
                elif section == "DEPS":
                    deps.add(word)
                elif section == "TEST_DEPS":
                    test_deps.add(word)
        # Programs and libraries the file declares beside the package
        # (add_executable / add_library with their own sources): their
        # sources may look where the libraries they link lead.
        programs, program_links = {}, {}
        for kind in ("add_executable", "add_library"):
            for args in calls(text, kind):
                words = args.split()
                srcs = [w for w in words[1:] if w.endswith(SOURCE_SUFFIXES)]
                if words and srcs:
                    programs.update((os.path.basename(src), words[0]) for src in srcs)
                    program_links[words[0]] = set()
        for args in calls(text, "target_link_libraries"):
            words = args.split()
            qc = set(w for w in words[1:] if w.startswith("qc_"))
            if words and words[0] in program_links:
                program_links[words[0]].update(qc)
            else:
                links.update(qc)
        pkgs[rel] = {"deps": deps, "test_deps": test_deps, "links": links,
                     "programs": programs, "program_links": program_links}
    targets = {"qc_" + p.replace("/", "_"): p for p in pkgs}
    for p in pkgs.values():
        # Libraries linked by hand (test support of a package) count as test
        # dependencies; a package's own extra targets are not dependencies.
        p["test_deps"].update(targets[t] for t in p.pop("links") if t in targets)
        p["program_links"] = {prog: set(targets[t] for t in ts if t in targets)
                              for prog, ts in p["program_links"].items()}
    return pkgs


def closure(pkgs, start):
    seen, todo = set(), list(start)
    while todo:
        p = todo.pop()
        if p in seen or p not in pkgs:
            continue
        seen.add(p)
        todo.extend(pkgs[p]["deps"])
    return seen


def circles(graph):
    """The strongly connected parts of more than one node of {node: set of nodes} (Tarjan), each sorted."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            nxt = next((n for n in it if n in graph), None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    part.append(n)
                    if n == node:
                        break
                if len(part) > 1:
                    out.append(sorted(part))
    return sorted(out)


def package_of(path, pkgs):
    """The package (longest folder prefix that is one) of a path below qcnode/."""
    parts = path.split("/")[:-1]
    while parts:
        cand = "/".join(parts)
        if cand in pkgs:
            return cand
        parts.pop()
    return None


def is_test_source(name):
    base = os.path.basename(name)
    return any(s in base for s in ("_test.", "_bench.", "_fuzz."))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    qcroot = os.path.join(root, "qcnode")
    pkgs = read_packages(qcroot)
    faults = []
    for p, info in sorted(pkgs.items()):
        if floor_of(p) is None:
            faults.append("qcnode/%s: a package outside the floors (%s)" % (p, ", ".join(sorted(FLOORS))))
            continue
        named = [(kind.upper(), d) for kind in ("deps", "test_deps") for d in sorted(info[kind])]
        named += [("the program %s links" % prog, d)
                  for prog, ds in sorted(info["program_links"].items()) for d in sorted(ds)]
        for kind, d in named:
            if d not in pkgs:
                faults.append("qcnode/%s/CMakeLists.txt: %s names %s, which is no package"
                              % (p, kind, d))
            elif floor_of(d) > floor_of(p):
                faults.append("qcnode/%s/CMakeLists.txt: %s %s points up (floor %d above %d)"
                              % (p, kind, d, floor_of(d), floor_of(p)))
    for part in circles({p: info["deps"] - {p} for p, info in pkgs.items()}):
        if part in KNOWN_CIRCLES:
            continue
        faults.append("a circle of DEPS among the packages %s: one of them must stop naming the next"
                      % ", ".join(part))
    includes = {p: set() for p in pkgs}
    reach = {p: closure(pkgs, [p]) for p in pkgs}
    test_reach = {p: closure(pkgs, [p] + sorted(pkgs[p]["test_deps"])) for p in pkgs}
    for dirpath, dirnames, filenames in os.walk(qcroot):
        dirnames[:] = sorted(d for d in dirnames if d not in ("fuzzdata", "testdata"))
        rel_dir = os.path.relpath(dirpath, qcroot).replace(os.sep, "/")
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = name if rel_dir == "." else rel_dir + "/" + name
            own = package_of(rel, pkgs)
            if own is None or floor_of(own) is None:
                continue
            prog = pkgs[own]["programs"].get(name) if own == rel_dir else None
            if prog is not None:
                allowed = closure(pkgs, [own] + sorted(pkgs[own]["program_links"].get(prog, ())))
            else:
                allowed = test_reach[own] if is_test_source(name) else reach[own]
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = package_of(m.group(1), pkgs)
                    if target is None or target == own:
                        continue
                    if not is_test_source(name) and prog is None:
                        includes[own].add(target)
                    where = "qcnode/%s:%d: includes %s" % (rel, lineno, m.group(1))
                    if floor_of(target) > floor_of(own):
                        faults.append("%s (%s, floor %d) from %s (floor %d): points up"
                                      % (where, target, floor_of(target), own, floor_of(own)))
                    elif target not in allowed:
                        faults.append("%s: %s is not among the packages %s may look at (its DEPS)"
                                      % (where, target, own))
    for part in circles(includes):
        if part in KNOWN_CIRCLES:
            continue
        faults.append("a circle of includes among the packages %s (production sources): one of them "
                      "must stop including the next" % ", ".join(part))
    for line in faults:
        print(line)
    if faults:
        print("%d faults: every include and DEPS entry must point down the floors "
              "(scripts/check_layers.py) and be named in the package's DEPS" % len(faults))
        return 1
    print("layers: %d packages, every include and DEPS entry points down the floors" % len(pkgs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
