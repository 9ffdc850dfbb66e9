#!/usr/bin/env python3
"""Checks the tree's shell scripts for pipelines under pipefail whose reader
may end before its writer.

Under `set -o pipefail` a pipeline fails when any of its commands fails. A
reader that stops before its input ends (grep -q, -m, -l or -L; a grep whose
output goes to /dev/null, which GNU grep ends at its first match too; head;
sed with a q command; awk with an exit outside its END; read; a while or until
loop that breaks, exits or returns) leaves its writer to meet SIGPIPE at its
next write, and the pipeline then fails (status 141) although the reader found
what it looked for: the writer's timing and the length of what it writes, not
the data, decide (two lines of 2 KB are enough). Such a test reads the text
first and hands it to the reader (`grep -q PATTERN <<<"$text"`), or reads from
a process substitution (`grep -q PATTERN < <(COMMAND)`), whose writer's end
does not count; a reader that must see the whole input reads it all
(`sed -n 1p` for `head -1`).

Scripts under pipefail: every shell script of the tree (a *.sh or *.bash
file, or one whose first line starts it with sh or bash) that turns pipefail
on with `set`, and every script such a script sources (`. DIR/x.sh`,
`source x.sh`: any script of that file name). Pipelines are read as the shell
reads them: also inside $(...), `...` and <(...), across continued lines, and
not in comments, quoted text or here-documents.

Usage: check_pipes.py [source root]   (default: the folder above scripts/)
Prints one line per such pipeline (file:line: the line, and its reader) and
exits with 1 when there is any.
"""
import os
import re
import sys

# Folders never read: the repository's own, the builds' and the packages'.
SKIPPED_DIRS = {".git", "node_modules", "e2e-out"}
SKIPPED_TOP_DIRS = {"build"}
SHEBANG = re.compile(r"^#!\s*\S*/(?:env\s+)?(?:ba)?sh\b")

OPERATORS = [";;&", "<<<", "<<-", "&>>", "&&", "||", "|&", ";;", ";&", "<<", ">>", "&>", ">&", "<&", ">|", "<>",
             "|", "&", ";", "(", ")", "<", ">"]
REDIRECTIONS = {"<", ">", ">>", "<<<", "<&", ">&", "&>", "&>>", ">|", "<>"}
HEREDOCS = {"<<", "<<-"}
# What ends a pipeline (a command list's separators and grouping).
SEPARATORS = {"\n", ";", "&", "&&", "||", ";;", ";&", ";;&", "(", ")"}
PIPES = {"|", "|&"}
KEYWORDS = {"if", "then", "elif", "else", "do", "while", "until", "!", "time", "{", "}", "fi", "done"}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")


class Token(str):
    """A word of a command (op False) or an operator, with the line it starts on."""

    def __new__(cls, text, line, op=False):
        t = super().__new__(cls, text)
        t.line = line
        t.op = op
        return t


class Lexer:
    """Splits a script into words and operators as the shell does; every
    command substitution becomes a token list of its own (in `lists`)."""

    def __init__(self, text):
        self.t = text
        self.i = 0
        self.line = 1
        self.lists = []
        self.pending_heredocs = []  # (delimiter, strips tabs)

    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else ""

    def advance(self, n=1):
        for _ in range(n):
            if self.i < len(self.t) and self.t[self.i] == "\n":
                self.line += 1
            self.i += 1

    def skip_balanced(self, opening, closing):
        """Past text up to the `closing` that matches an `opening` already read."""
        depth = 1
        while self.i < len(self.t) and depth:
            c = self.peek()
            if c == "\\":
                self.advance(2)
                continue
            if c == opening:
                depth += 1
            elif c == closing:
                depth -= 1
            self.advance()

    def read_heredoc_bodies(self):
        for delimiter, strip in self.pending_heredocs:
            while self.i < len(self.t):
                end = self.t.find("\n", self.i)
                end = len(self.t) if end < 0 else end
                body_line = self.t[self.i:end]
                self.advance(end - self.i + 1)
                if (body_line.lstrip("\t") if strip else body_line) == delimiter:
                    break
        self.pending_heredocs = []

    def substitution(self, closer):
        """A nested command list up to `closer`; its text stands as a mark in the word."""
        self.parse(closer)
        return "\x00"

    def double_quoted(self):
        out = []
        while self.i < len(self.t):
            c = self.peek()
            if c == "\\":
                out.append(self.peek(1))
                self.advance(2)
            elif c == '"':
                self.advance()
                break
            elif c == "$" and self.peek(1) == "(" and self.peek(2) == "(":
                self.advance(3)
                self.skip_balanced("(", ")")
                self.skip_balanced("(", ")")
                out.append("\x00")
            elif c == "$" and self.peek(1) == "(":
                self.advance(2)
                out.append(self.substitution(")"))
            elif c == "$" and self.peek(1) == "{":
                self.advance(2)
                self.skip_balanced("{", "}")
                out.append("\x00")
            elif c == "`":
                self.advance()
                out.append(self.substitution("`"))
            else:
                out.append(c)
                self.advance()
        return "".join(out)

    def parse(self, closer=None):
        """The tokens up to `closer` (")" or "`") or the end, kept in `lists`."""
        toks = []
        self.lists.append(toks)
        word, wline = None, 0
        depth = 0
        heredoc_next = None  # the operator whose delimiter the next word is

        def end_word():
            nonlocal word, heredoc_next
            if word is None:
                return
            if heredoc_next is not None:
                self.pending_heredocs.append((word, heredoc_next == "<<-"))
                heredoc_next = None
            toks.append(Token(word, wline))
            word = None

        def add(text):
            nonlocal word, wline
            if word is None:
                word, wline = "", self.line
            word += text

        while self.i < len(self.t):
            c = self.peek()
            if closer == "`" and c == "`":
                self.advance()
                end_word()
                return toks
            if c == "\\":
                if self.peek(1) == "\n":
                    self.advance(2)
                else:
                    add(self.peek(1))
                    self.advance(2)
                continue
            if c == "#" and word is None:
                while self.i < len(self.t) and self.peek() != "\n":
                    self.advance()
                continue
            if c in " \t\r":
                end_word()
                self.advance()
                continue
            if c == "\n":
                end_word()
                toks.append(Token("\n", self.line, op=True))
                self.advance()
                if self.pending_heredocs:
                    self.read_heredoc_bodies()
                continue
            if c == "'":
                self.advance()
                end = self.t.find("'", self.i)
                end = len(self.t) if end < 0 else end
                add(self.t[self.i:end])
                self.advance(end - self.i + 1)
                continue
            if c == "$" and self.peek(1) == "'":
                self.advance(2)
                text = []
                while self.i < len(self.t) and self.peek() != "'":
                    if self.peek() == "\\":
                        text.append(self.peek(1))
                        self.advance(2)
                    else:
                        text.append(self.peek())
                        self.advance()
                self.advance()
                add("".join(text))
                continue
            if c == '"':
                self.advance()
                add(self.double_quoted())
                continue
            if c == "$" and self.peek(1) == "(" and self.peek(2) == "(":
                self.advance(3)
                self.skip_balanced("(", ")")
                self.skip_balanced("(", ")")
                add("\x00")
                continue
            if c == "$" and self.peek(1) == "(":
                self.advance(2)
                add(self.substitution(")"))
                continue
            if c == "$" and self.peek(1) == "{":
                self.advance(2)
                self.skip_balanced("{", "}")
                add("\x00")
                continue
            if c == "`":
                self.advance()
                add(self.substitution("`"))
                continue
            if c in "<>" and self.peek(1) == "(":
                self.advance(2)
                add(self.substitution(")"))
                continue
            op = next((o for o in OPERATORS if self.t.startswith(o, self.i)), None)
            if op is None:
                add(c)
                self.advance()
                continue
            if op in REDIRECTIONS | HEREDOCS and word is not None and word.isdigit():
                word = None  # a file descriptor's number ("2>")
            end_word()
            if op == "(":
                depth += 1
            elif op == ")":
                if closer == ")" and depth == 0:
                    self.advance()
                    return toks
                depth -= 1
            toks.append(Token(op, self.line, op=True))
            self.advance(len(op))
            if op in HEREDOCS:
                heredoc_next = op
        end_word()
        return toks


def commands(toks):
    """The pipelines of a token list: lists of commands, each a list of
    tokens, split at the pipes; while/until loops and { } groups stay whole."""
    pipelines, pipeline, command = [], [], []
    inner = []  # the pipelines inside loops and groups that read a pipe
    depth = 0  # of parentheses
    i = 0
    while i < len(toks):
        t = toks[i]
        if not t.op and not command and pipeline and t in ("while", "until", "{"):
            # A loop or group that reads a pipe: to its end, as one command of
            # the pipeline; the pipelines inside it are read too.
            opening, closing = ("{", "}") if t == "{" else ("do", "done")
            depth, j = 0, i
            while j < len(toks):
                w = toks[j]
                if not w.op and w == opening and (j == 0 or toks[j - 1].op or toks[j - 1] in KEYWORDS):
                    depth += 1
                elif not w.op and w == closing and (toks[j - 1].op or toks[j - 1] in KEYWORDS):
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            command.extend(toks[i:j + 1])
            inner.extend(commands(toks[i + 1:j]))
            i = j + 1
            continue
        if t.op and t in PIPES:
            pipeline.append(command)
            command = []
        elif t.op and t == "\n" and pipeline and not command:
            pass  # the pipeline goes on after a pipe at the line's end
        elif t.op and t in SEPARATORS:
            if t == "(":
                depth += 1
            # A ")" that closes nothing ends a case's patterns ("a|b)"), which are no pipeline.
            pattern = t == ")" and depth == 0
            if t == ")" and depth > 0:
                depth -= 1
            if (command or pipeline) and not pattern:
                pipeline.append(command)
                pipelines.append(pipeline)
            pipeline, command = [], []
        else:
            command.append(t)
        i += 1
    if command or pipeline:
        pipeline.append(command)
        pipelines.append(pipeline)
    return pipelines + inner


WRAPPERS = {"command", "builtin", "exec", "nohup"}


def program(command):
    """(name, arguments, redirections) of a simple command: keywords,
    assignments and wrappers (env, timeout, nice, stdbuf) left out."""
    words, redirs = [], []
    i = 0
    while i < len(command):
        t = command[i]
        if t.op and (t in REDIRECTIONS or t in HEREDOCS):
            target = command[i + 1] if i + 1 < len(command) and not command[i + 1].op else ""
            redirs.append((str(t), str(target)))
            i += 2
            continue
        if not t.op:
            words.append(str(t))
        i += 1
    while words and (words[0] in KEYWORDS or ASSIGNMENT.match(words[0])):
        words.pop(0)
    while words:
        name = os.path.basename(words[0])
        if name in WRAPPERS:
            words.pop(0)
        elif name == "env":
            words.pop(0)
            while words and (words[0].startswith("-") or ASSIGNMENT.match(words[0])):
                words.pop(0)
        elif name in ("timeout", "nice", "stdbuf"):
            words.pop(0)
            while words and words[0].startswith("-"):
                opt = words.pop(0)
                if opt in ("-n", "-s", "-k", "-o", "-e", "-i") and words:
                    words.pop(0)
            if name == "timeout" and words:
                words.pop(0)  # the duration
        else:
            break
    if not words:
        return "", [], redirs
    return os.path.basename(words[0]), words[1:], redirs


GREP_LONG_EARLY = {"quiet", "silent", "max-count", "files-with-matches", "files-without-match"}
GREP_LONG_ARG = {"regexp", "file", "max-count", "after-context", "before-context", "context", "devices",
                 "directories", "label", "include", "exclude", "exclude-dir", "exclude-from", "binary-files"}
SED_QUIT = re.compile(r"(?:^|[;{}\n]|[0-9$/])\s*[qQ]\s*[0-9]*\s*(?:$|[;}\n])")


def grep_stops(args, redirs):
    for target in (t for op, t in redirs if op in (">", ">>", "&>", "&>>", ">|")):
        if target == "/dev/null":
            return True
    skip = False
    for w in args:
        if skip:
            skip = False
            continue
        if w == "--":
            break
        if w.startswith("--"):
            name = w[2:].split("=", 1)[0]
            if name in GREP_LONG_EARLY:
                return True
            skip = name in GREP_LONG_ARG and "=" not in w
        elif w.startswith("-") and len(w) > 1:
            for j, ch in enumerate(w[1:]):
                if ch in "qlLm":
                    return True
                if ch in "efABCdD":
                    skip = j == len(w) - 2
                    break
    return False


def head_stops(args):
    counts = [a for a in args if a.startswith(("-n", "-c", "--lines", "--bytes")) or a[1:].isdigit()]
    values = []
    for i, a in enumerate(args):
        if a in ("-n", "-c", "--lines", "--bytes"):
            values.append(args[i + 1] if i + 1 < len(args) else "")
        elif a.startswith(("--lines=", "--bytes=")):
            values.append(a.split("=", 1)[1])
        elif a.startswith(("-n", "-c")):
            values.append(a[2:])
    # head -n -K prints all but the last K lines: it reads all.
    return not (counts and values and all(v.startswith("-") for v in values))


def sed_stops(args):
    scripts, skip, first = [], False, None
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("-e", "--expression"):
            scripts.append(args[i + 1] if i + 1 < len(args) else "")
            skip = True
        elif a.startswith("--expression="):
            scripts.append(a.split("=", 1)[1])
        elif a in ("-f", "--file"):
            skip = True
        elif a.startswith("-") and len(a) > 1:
            if a.startswith("-e") and len(a) > 2:
                scripts.append(a[2:])
        elif first is None:
            first = a
    if not scripts and first is not None:
        scripts.append(first)
    return any(SED_QUIT.search(s) for s in scripts)


def without_end_blocks(program_text):
    out, i = [], 0
    for m in re.finditer(r"\bEND\s*\{", program_text):
        if m.start() < i:
            continue
        out.append(program_text[i:m.start()])
        depth, j = 1, m.end()
        while j < len(program_text) and depth:
            depth += {"{": 1, "}": -1}.get(program_text[j], 0)
            j += 1
        i = j
    out.append(program_text[i:])
    return "".join(out)


def awk_stops(args):
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-F", "-v"):
            skip = True
        elif a in ("-f",) or a.startswith("-f"):
            return False  # the program stands in a file
        elif a.startswith("-"):
            continue
        else:
            return re.search(r"\bexit\b", without_end_blocks(a)) is not None
    return False


def loop_stops(command):
    body = [str(t) for t in command if not t.op]
    return any(w in ("break", "exit", "return") for w in body)


def early_reader(command):
    """The name of the reader if `command` may stop before its input ends, else None."""
    if command and not command[0].op and command[0] in ("while", "until"):
        return command[0] + " loop that leaves early" if loop_stops(command) else None
    name, args, redirs = program(command)
    if name in ("grep", "egrep", "fgrep"):
        return name + (" " + " ".join(a for a in args if a.startswith("-"))).rstrip() if grep_stops(args, redirs) else None
    if name == "head":
        return "head" if head_stops(args) else None
    if name == "sed":
        return "sed with q" if sed_stops(args) else None
    if name in ("awk", "gawk", "mawk", "nawk"):
        return name + " with exit" if awk_stops(args) else None
    if name == "read":
        return "read"
    if name in ("mapfile", "readarray") and any(a.startswith("-n") for a in args):
        return name + " -n"
    return None


def shell_scripts(root):
    out = []
    for base, dirs, files in os.walk(root):
        top = os.path.relpath(base, root) == "."
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not (top and d in SKIPPED_TOP_DIRS))
        for f in sorted(files):
            path = os.path.join(base, f)
            if f.endswith((".sh", ".bash")):
                out.append(path)
                continue
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as fh:
                    first = fh.readline(200)
            except OSError:
                continue
            if SHEBANG.match(first.decode("latin-1")):
                out.append(path)
    return out


def read_script(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lexer = Lexer(text)
    lexer.parse()
    return text, lexer.lists


def sets_pipefail(lists):
    for toks in lists:
        for pipeline in commands(toks):
            for command in pipeline:
                words = [str(t) for t in command if not t.op]
                while words and words[0] in KEYWORDS:
                    words.pop(0)
                if not words or words[0] != "set":
                    continue
                for a, b in zip(words[1:], words[2:]):
                    if b == "pipefail" and a.startswith("-") and "o" in a:
                        return True
    return False


def sourced_names(lists):
    names = set()
    for toks in lists:
        for pipeline in commands(toks):
            for command in pipeline:
                words = [str(t) for t in command if not t.op]
                while words and words[0] in KEYWORDS:
                    words.pop(0)
                if len(words) >= 2 and words[0] in (".", "source"):
                    names.add(os.path.basename(words[1]))
    return names


def check(root):
    """(findings, scripts read, scripts under pipefail)."""
    scripts = {}
    for path in shell_scripts(root):
        scripts[path] = read_script(path)
    under = {p for p, (_, lists) in scripts.items() if sets_pipefail(lists)}
    sourced = set()
    for p in under:
        sourced |= sourced_names(scripts[p][1])
    under |= {p for p in scripts if os.path.basename(p) in sourced}
    findings = []
    for path in sorted(under):
        text, lists = scripts[path]
        lines = text.splitlines()
        rel = os.path.relpath(path, root)
        for toks in lists:
            for pipeline in commands(toks):
                for command in pipeline[1:]:
                    reader = early_reader(command)
                    if not reader:
                        continue
                    number = next((t.line for t in command if not t.op), pipeline[0][0].line if pipeline[0] else 0)
                    shown = lines[number - 1].strip() if 0 < number <= len(lines) else ""
                    findings.append((rel, number, "%s:%d: %s  [%s reads from a pipe under pipefail]" %
                                     (rel, number, shown[:200], reader)))
    findings.sort()
    return [f[2] for f in findings], len(scripts), len(under)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    findings, count, under = check(root)
    for f in findings:
        print(f)
    if findings:
        print("%d pipelines under pipefail read by a reader that may end first (of %d scripts, %d under pipefail):"
              " hand the reader the text (grep -q PATTERN <<<\"$text\") or a process substitution"
              " (< <(COMMAND)), or read all of it" % (len(findings), count, under))
        return 1
    print("no pipeline under pipefail with a reader that may end first in %d scripts (%d under pipefail)" %
          (count, under))
    return 0


if __name__ == "__main__":
    sys.exit(main())
