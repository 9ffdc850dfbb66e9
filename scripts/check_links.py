#!/usr/bin/env python3
"""Checks the links of the project's documents: README.md and docs/*.md.

Every Markdown link [text](target), and every link definition [ref]: target,
whose target is no URL must lead to a file or folder of the tree, relative to
the document that holds it; a target with "#anchor" must name a heading of
that document (or of the document itself for "#anchor" alone), with the
anchor a heading gets on the repository's web pages: its text in lower case,
without punctuation other than "-" and "_", spaces as "-", and "-1", "-2", ...
after repeats. A reference link [text][ref] or [ref][] must have its
definition in the same document (labels match without regard to case or
runs of spaces). Links inside code (fenced blocks, indented blocks,
`code spans`, also one over two lines) are text, not links; a line indented
four spaces that goes on a paragraph, or a list item's text, is no code. A
link's text may run over several lines of a paragraph: the check reads a
paragraph at a time.

Usage: check_links.py [source root]   (default: the folder above scripts/)
Prints one line per broken link and exits with 1 when there is any.
"""
import os
import re
import sys

LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [text][ref] and [ref][] (the text is the label).
REFERENCE = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\[([^\[\]]*)\]")
# [ref]: target, at a line's start (after its block's indentation).
DEFINITION = re.compile(r"^[ \t]*\[([^\[\]]+)\]:[ \t]*\n?[ \t]*<?([^\s>]*)>?", re.M)
# A code span: a run of backticks to the next run of as many, over lines of
# one paragraph too.
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.*?[^`])\1(?!`)", re.S)
LIST_ITEM = re.compile(r"^( *)([-*+]|\d{1,9}[.)])( +|$)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")
HTML_ANCHOR = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"", re.IGNORECASE)
URL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def documents(root):
    """README.md and docs/*.md below `root`, those that exist."""
    out = []
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        out.append(readme)
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        out.extend(os.path.join(docs, f) for f in sorted(os.listdir(docs)) if f.endswith(".md"))
    return out


def outside_fences(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fenced:
            if m and m.group(1) == fenced:
                fenced = None
        elif m:
            fenced = m.group(1)
        else:
            yield number, line


def prose_lines(text):
    """(line number, line) of the lines outside code blocks. A line indented
    four spaces or more past its block (the text of the list item it is in, or
    the margin) is code where it goes on no paragraph: after a blank line, a
    heading or other code; a paragraph's continuation line, also a list item's,
    is text."""
    out = []
    items = []  # the text columns of the list items the line may be in, innermost last
    blank, para, code = True, False, False
    for number, line in outside_fences(text):
        expanded = line.expandtabs(4)
        if not expanded.strip():
            out.append((number, ""))
            blank, para = True, False
            continue
        width = len(expanded) - len(expanded.lstrip(" "))
        heading = HEADING.match(expanded) is not None
        # A line left of an item's text ends that item, unless it goes on its
        # paragraph (a lazy continuation line).
        while items and width < items[-1] and (blank or not para or heading or LIST_ITEM.match(expanded)):
            items.pop()
        inside = width - (items[-1] if items else 0)
        blank = False
        if inside >= 4 and (code or not para):
            code = True
            continue
        code = False
        item = LIST_ITEM.match(expanded)
        if item:
            gap = len(item.group(3))
            items.append(len(item.group(1)) + len(item.group(2)) + (gap if 1 <= gap <= 4 else 1))
        para = not heading
        out.append((number, line))
    return out


def blank_code_spans(text):
    """The text with its code spans' characters as spaces (its newlines kept)."""
    return CODE_SPAN.sub(lambda c: re.sub(r"[^\n]", " ", c.group(0)), text)


def paragraphs(text):
    """(first line's number, text) of each run of prose lines that follow each
    other without a blank line, the lines joined by newlines, code spans
    blanked."""
    out, start, lines, last = [], 0, [], None
    for number, line in prose_lines(text):
        if lines and (number != last + 1 or not line.strip()):
            out.append((start, "\n".join(lines)))
            lines = []
        if line.strip():
            if not lines:
                start = number
            lines.append(line)
        last = number
    if lines:
        out.append((start, "\n".join(lines)))
    return [(start, blank_code_spans(para)) for start, para in out]


def label(text):
    """A reference's label as definitions match it."""
    return " ".join(text.split()).lower()


def slug(heading):
    """The anchor of a heading's text."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading: its text
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache):
    """Every anchor of the document at `path`."""
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found, seen = set(), {}
        for _, line in outside_fences(text):
            found.update(HTML_ANCHOR.findall(line))
            h = HEADING.match(line)
            if not h:
                continue
            base = slug(h.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        cache[path] = found
    return cache[path]


def target_fault(root, doc, target, cache):
    """Why a link's target leads nowhere, or None where it leads somewhere."""
    path, _, anchor = target.partition("#")
    dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
    if not os.path.exists(dest):
        return "no file %s" % os.path.relpath(dest, root)
    if anchor:
        if not dest.endswith(".md") or not os.path.isfile(dest):
            return "an anchor into %s, which is no document" % os.path.relpath(dest, root)
        if anchor not in anchors(dest, cache):
            return "no heading #%s in %s" % (anchor, os.path.relpath(dest, root))
    return None


def check(root):
    """(broken links as texts, number of links checked, number of documents)."""
    broken, count, cache = [], 0, {}
    docs = documents(root)
    for doc in docs:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        rel = os.path.relpath(doc, root)
        paras = paragraphs(text)
        # (line number, target) of each inline link and link definition.
        targets, defined = [], set()
        for start, para in paras:
            for m in LINK.finditer(para):
                targets.append((start + para.count("\n", 0, m.start(3)), m.group(3)))
            for m in DEFINITION.finditer(para):
                defined.add(label(m.group(1)))
                targets.append((start + para.count("\n", 0, m.start(2)), m.group(2)))
        for number, target in targets:
            if not target or URL.match(target):
                continue
            count += 1
            fault = target_fault(root, doc, target, cache)
            if fault:
                broken.append("%s:%d: (%s): %s" % (rel, number, target, fault))
        for start, para in paras:
            for m in REFERENCE.finditer(para):
                ref = label(m.group(2) or m.group(1))
                count += 1
                if ref not in defined:
                    number = start + para.count("\n", 0, m.start())
                    broken.append("%s:%d: [%s]: no definition \"[%s]: …\" in the document" % (rel, number, ref, ref))
    return broken, count, len(docs)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    broken, count, docs = check(root)
    for b in broken:
        print(b)
    if broken:
        print("%d of %d links in %d documents are broken" % (len(broken), count, docs))
        return 1
    print("%d links in %d documents lead somewhere" % (count, docs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
