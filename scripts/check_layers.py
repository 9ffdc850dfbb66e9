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
    either,
  - the files of one package include each other in a circle (production
    sources only): a header and the sources of its name in its folder (x.h,
    x.cpp, x.inc, and x_more.cpp when it includes x.h and has no header of
    its own name: the other sources of x.h's class; any other source with
    no header of its own name joins the header of its folder whose classes'
    members it defines the most of) are one part, and one
    part looks at another when one of its files includes a header of the
    other, so x.cpp including y.h while y.cpp includes x.h is a circle, and
    so is x_more.cpp including y.h while y.cpp includes x.h,
  - a production source names a class of a package it may not look at, in a
    forward declaration or a friend declaration (class sync::X;): calls
    through such a name make a circle that no include shows,
  - the root holds no package (a wrong root checks nothing).
Circles and names that stood when their check came are listed below, each
still to be cut; any other one fails, as does one of them grown by a package
or a file, and one that is no longer there until it leaves the list.

What the check reads: includes, DEPS, declared class names and the members a
source defines. A circle made only of calls (a free function declared in one
part and defined in another's source, a callback handed up and called back)
shows in none of them.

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
# Circles between packages that stood when the circle check came (each one is
# still to be cut).
KNOWN_CIRCLES = [
    ["ledger/corescript", "ledger/corescript/corescriptV1", "ledger/corescript/corescriptV2"],
    ["util/cerrors", "util/strfmt"],
]
# Circles between the files of one package (a part is a header with the
# sources of its name, given without the suffix) that stood when that check
# came: each still to be cut.
KNOWN_FILE_CIRCLES = [
    # The ledger's rooms'.
    ["ledger/account/accounts", "ledger/account/accountsmpt"],
    ["ledger/directory/directory", "ledger/directory/directorympt"],
    ["ledger/store/setjournal", "ledger/store/storageset"],
    ["ledger/world/worldevictednodeinfo", "ledger/world/worldglobalinfo"],
    ["ledger/world/worldinfo", "ledger/world/worldshardinfo", "ledger/world/worldshardinfo_push",
     "ledger/world/worldshardinfo_sync", "ledger/world/worldshardpivotstate"],
    ["network/datatrade", "network/netfacade"],
    ["network/peerxnet/fast_channel/channel", "network/peerxnet/fast_channel/fanout"],
    ["network/peerxnet/nat/nat", "network/peerxnet/nat/upnp"],
    ["network/peerxnet/pxnet/sessionmgr", "network/peerxnet/pxnet/window"],
    ["network/protocol/fasttrack", "network/protocol/fasttrackflow"],
    ["node/impnode", "node/impnode_local", "node/impnode_prop", "node/impnode_tx", "node/impnode_world", "node/node",
     "node/nodedebug", "node/nodeops", "node/nodequery", "node/nodetestsign"],
    ["node/localproc/datatrade", "node/localproc/localproc", "node/localproc/localsync"],
    ["node/state/nodeconfig", "node/state/nodeledgers"],
    ["node/worldproc/world", "node/worldproc/wrsconsensus"],
    ["nodeext/immigratenode/becomeguest", "nodeext/immigratenode/becomehost"],
    ["types/core/address", "types/core/addresscodec", "types/core/digest", "types/core/flexkey"],
    ["types/core/currency", "types/core/currency_gmp"],
    ["types/keys/ringkey_gmp", "types/keys/validationkey"],
    ["types/tx/txbody", "types/tx/txlayout"],
    ["util/clog/clog", "util/clog/output"],
    ["vmengine/evmengine/consensus/multisign", "vmengine/evmengine/consensus/vmrsconsensus"],
    ["vmengine/evmengine/engine/context", "vmengine/evmengine/engine/csctraits", "vmengine/evmengine/engine/evmcontext"],
    ["vmengine/evmengine/evm/core/state/dump", "vmengine/evmengine/evm/core/state/statedb"],
    ["vmengine/evmengine/evm/core/types/signer", "vmengine/evmengine/evm/core/types/transaction"],
    ["vmengine/evmengine/evm/core/vm/arena", "vmengine/evmengine/evm/core/vm/contract"],
    ["vmengine/evmengine/evm/core/vm/evm", "vmengine/evmengine/evm/core/vm/instructions",
     "vmengine/evmengine/evm/core/vm/interpreter"],
    ["vmengine/evmengine/evm/crypto/bls12381/bls12381", "vmengine/evmengine/evm/crypto/bls12381/fieldops"],
    ["vmengine/evmengine/evm/trie/iterator", "vmengine/evmengine/evm/trie/trie"],
    ["vmengine/evmengine/sync/contractsync", "vmengine/evmengine/sync/evmblocksync",
     "vmengine/evmengine/sync/evmlinkedsync", "vmengine/evmengine/sync/evmstatesync"],
    ["vmengine/evmengine/sync/vmaccountsync", "vmengine/evmengine/sync/vmsynccontext",
     "vmengine/evmengine/sync/vmsyncprotocol"],
    ["vmengine/evmengine/vmchain/chain", "vmengine/evmengine/vmchain/executor"],
    ["vmengine/evmengine/vmledger/account", "vmengine/evmengine/vmledger/storage"],
    ["vmengine/evmengine/vmledger/ledger", "vmengine/evmengine/vmledger/snapshot"],
    ["vmengine/evmengine/vmprotocol/channel", "vmengine/evmengine/vmprotocol/vmnetfacade"],
]
# Classes named (declared ahead or befriended) by a production source where
# its package may not look, that stood when that check came: (file, name),
# each still to be cut.
KNOWN_NAMES = {
    ("node/state/nodecallbacks.h", "qc::node::Node"),
    ("vmengine/enginefactory.h", "qc::network::NetFacade"),
    # the modes' contexts, friends of the engine's Context
    ("vmengine/evmengine/engine/context.h", "qc::vmengine::evmengine::modes::AloneContext"),
    ("vmengine/evmengine/engine/context.h", "qc::vmengine::evmengine::modes::EVXContext"),
    ("vmengine/evmengine/engine/context.h", "qc::vmengine::evmengine::modes::NonVMContext"),
    ("vmengine/evmengine/engine/context.h", "qc::vmengine::evmengine::modes::PrevmContext"),
}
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


HEADER_SUFFIXES = (".h", ".hpp")


def part_of(rel, headers=frozenset(), included=frozenset(), defines=None):
    """The part a file belongs to: its path without the suffix (x.h, x.cpp and x.inc are one), and
    for a source with no header of its name that includes the header its name extends, that
    header's part (x_more.cpp beside x.h, including it, and no x_more.h: x), the longest such.
    Any other source with no header of its name joins the header of its folder whose classes' members
    it defines (`defines`: the header part whose classes it defines most members of, or None).
    `headers` holds the header parts and `included` those the file includes (paths without
    suffix)."""
    stem = os.path.splitext(rel)[0]
    if rel.endswith(HEADER_SUFFIXES) or stem in headers:
        return stem
    folder, base = os.path.split(stem)
    cut = base.rfind("_")
    while cut > 0:
        cand = os.path.join(folder, base[:cut]).replace(os.sep, "/")
        if cand in headers and cand in included:
            return cand
        cut = base.rfind("_", 0, cut)
    return defines or stem


# A class or struct defined (not only declared) in a header: its name.
CLASS_DEF = re.compile(r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?([A-Za-z_]\w*)\s*"
                       r"(?:final\s*)?(?::(?!:)[^;{]*)?\{")
# A member defined at namespace scope in a source (a line that starts unindented and names
# Class::member( before any body): the class's name.
MEMBER_DEF = re.compile(r"^(?![\s#])(?!return\b)[^;=(){}]*?\b([A-Za-z_]\w*)(?:<[^<>;{}()]*>)?::~?(?:operator\b[^(]*|[A-Za-z_]\w*)\s*\(",
                        re.M)


def header_classes(texts):
    """{class name: header part} of the headers given as {header part: text}; a name that two
    headers define maps to neither."""
    out, twice = {}, set()
    for part, text in sorted(texts.items()):
        for name in set(CLASS_DEF.findall(strip_code(text))):
            if name in out and out[name] != part:
                twice.add(name)
            out[name] = part
    return {n: p for n, p in out.items() if n not in twice}


def defined_part(text, classes):
    """The header part (of `classes`: {class name: header part}) whose classes a source defines the most
    members of; None when it defines none of theirs, or as many of two."""
    counts = {}
    for name in MEMBER_DEF.findall(strip_code(text)):
        if name in classes:
            counts[classes[name]] = counts.get(classes[name], 0) + 1
    if not counts:
        return None
    best = max(counts.values())
    tops = [p for p, n in counts.items() if n == best]
    return tops[0] if len(tops) == 1 else None


def strip_code(text):
    """A C++ text without comments, string and character literals (their places kept empty)."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: "\n" * m.group(0).count("\n") if m.group(0).startswith("/") else '""', text, flags=re.S)


NAME_TOKEN = re.compile(r"\bnamespace\s+((?:inline\s+)?[A-Za-z_]\w*(?:\s*::\s*(?:inline\s+)?[A-Za-z_]\w*)*)\s*\{|(\{)|(\})"
                        r"|\b(?:friend\s+)?(?:class|struct)\s+([A-Za-z_][\w:]*)\s*;")


def declared_names(text, qcroot):
    """The fully qualified class names a C++ text declares without defining them
    (forward and friend declarations), each with its line: [(line, name)]. An inline
    namespace (`namespace a::inline b`, `inline namespace b`) is a namespace of its own."""
    text = strip_code(text)
    scopes, out = [], []
    for m in NAME_TOKEN.finditer(text):
        if m.group(1):
            scopes.append([re.sub(r"^inline\s+", "", w.strip()) for w in m.group(1).split("::")])
        elif m.group(2):
            scopes.append([])
        elif m.group(3):
            if scopes:
                scopes.pop()
        else:
            here = [w for scope in scopes for w in scope]
            words = m.group(4).lstrip(":").split("::")
            qualifier, name = words[:-1], words[-1]
            # A qualified name is looked up from the innermost namespace out;
            # the namespaces of the library follow its folders.
            full = here + qualifier
            if qualifier:
                for k in range(len(here), -1, -1):
                    cand = here[:k] + qualifier
                    if cand[:1] == ["qc"] and os.path.isdir(os.path.join(qcroot, *cand[1:])):
                        full = cand
                        break
            out.append((text.count("\n", 0, m.start()) + 1, "::".join(full + [name])))
    return out


def package_of_name(name, pkgs):
    """The package whose namespace holds a qualified class name (None outside qc's packages)."""
    words = name.split("::")[:-1]
    if words[:1] != ["qc"]:
        return None
    return package_of("/".join(words[1:]) + "/x", pkgs)


def within_known(part, known):
    """Whether a circle lies inside one of the known ones (what is left of it once cut in part)."""
    return any(set(part) <= set(k) for k in known)


def circle_faults(found, known, what, where, fix):
    """A fault for each circle found that lies in no known one."""
    return ["a circle of %s %s%s: %s" % (what, ", ".join(part), where, fix)
            for part in found if not within_known(part, known)]


def cut_faults(found, known, present, listname):
    """A fault for each known circle whose members are all there but none of
    them in a circle any more: it is cut, and the list must say so."""
    return ["the known circle %s is cut: take it off %s (scripts/check_layers.py)" % (", ".join(k), listname)
            for k in known if set(k) <= present and not any(set(part) & set(k) for part in found)]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    root = argv[0] if argv else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    qcroot = os.path.join(root, "qcnode")
    pkgs = read_packages(qcroot) if os.path.isdir(qcroot) else {}
    if not pkgs:
        print("%s holds no package (no folder with a CMakeLists.txt below qcnode/): nothing to check; "
              "give the source root" % os.path.abspath(root))
        return 1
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
    deps_circles = circles({p: info["deps"] - {p} for p, info in pkgs.items()})
    faults += circle_faults(deps_circles, KNOWN_CIRCLES, "DEPS among the packages", "",
                            "one of them must stop naming the next")
    includes = {p: set() for p in pkgs}
    part_includes = {}
    names_found = set()
    reach = {p: closure(pkgs, [p]) for p in pkgs}
    test_reach = {p: closure(pkgs, [p] + sorted(pkgs[p]["test_deps"])) for p in pkgs}
    files = 0
    headers = set()
    # The classes each folder's production headers define: {folder: {class name: header part}}.
    folder_classes = {}
    for dirpath, dirnames, filenames in os.walk(qcroot):
        rel_dir = os.path.relpath(dirpath, qcroot).replace(os.sep, "/")
        texts = {}
        for name in filenames:
            if name.endswith(HEADER_SUFFIXES):
                part = os.path.splitext(name if rel_dir == "." else rel_dir + "/" + name)[0]
                headers.add(part)
                if not is_test_source(name):
                    with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                        texts[part] = f.read()
        folder_classes[rel_dir] = header_classes(texts)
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
            files += 1
            prog = pkgs[own]["programs"].get(name) if own == rel_dir else None
            if prog is not None:
                allowed = closure(pkgs, [own] + sorted(pkgs[own]["program_links"].get(prog, ())))
            else:
                allowed = test_reach[own] if is_test_source(name) else reach[own]
            production = not is_test_source(name) and prog is None
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            own_part = part_of(rel, headers, {os.path.splitext(m.group(1))[0]
                                              for m in map(INCLUDE.match, text.splitlines()) if m},
                               defined_part(text, folder_classes.get(rel_dir, {})) if production else None)
            if production:
                part_includes.setdefault(own_part, set())
            for lineno, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = package_of(m.group(1), pkgs)
                if target == own and production and part_of(m.group(1)) != own_part:
                    part_includes[own_part].add(part_of(m.group(1)))
                if target is None or target == own:
                    continue
                if production:
                    includes[own].add(target)
                where = "qcnode/%s:%d: includes %s" % (rel, lineno, m.group(1))
                if floor_of(target) > floor_of(own):
                    faults.append("%s (%s, floor %d) from %s (floor %d): points up"
                                  % (where, target, floor_of(target), own, floor_of(own)))
                elif target not in allowed:
                    faults.append("%s: %s is not among the packages %s may look at (its DEPS)"
                                  % (where, target, own))
            if not production:
                continue
            for lineno, cls in declared_names(text, qcroot):
                target = package_of_name(cls, pkgs)
                if target is None or target == own or target in allowed:
                    continue
                if (rel, cls) in KNOWN_NAMES:
                    names_found.add((rel, cls))
                    continue
                faults.append("qcnode/%s:%d: names %s, a class of %s, which %s may not look at (its DEPS): "
                              "calls through the name make a circle that no include shows; name only what the "
                              "DEPS reach (where %s must be called back, declare here an interface it implements)"
                              % (rel, lineno, cls, target, own, target))
    include_circles = circles(includes)
    faults += circle_faults(include_circles, KNOWN_CIRCLES, "includes among the packages", " (production sources)",
                            "one of them must stop including the next")
    faults += cut_faults(deps_circles + include_circles, KNOWN_CIRCLES, set(pkgs), "KNOWN_CIRCLES")
    file_circles = circles(part_includes)
    faults += circle_faults(file_circles, KNOWN_FILE_CIRCLES, "includes among the files",
                            " of one package (production sources; a header and the sources of its name, x_more.cpp"
                            " that includes x.h among them, are one)",
                            "one of them must stop including the next (a piece both need goes down to the lower "
                            "one; where it calls back, it declares an interface the upper one implements)")
    faults += cut_faults(file_circles, KNOWN_FILE_CIRCLES, set(part_includes), "KNOWN_FILE_CIRCLES")
    for rel, cls in sorted(set(KNOWN_NAMES) - names_found):
        if not os.path.isfile(os.path.join(qcroot, rel)):
            continue
        faults.append("the known name %s in qcnode/%s is gone: take it off KNOWN_NAMES (scripts/check_layers.py)"
                      % (cls, rel))
    for line in faults:
        print(line)
    if faults:
        print("%d faults: every include and DEPS entry must point down the floors and be named in the "
              "package's DEPS, and no packages or files may look at each other in a circle "
              "(scripts/check_layers.py)" % len(faults))
        return 1
    print("layers: %d packages, %d files: every include, DEPS entry and declared name points down the floors, "
          "no circle but the %d known ones" % (len(pkgs), files, len(KNOWN_CIRCLES) + len(KNOWN_FILE_CIRCLES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
