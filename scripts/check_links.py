#!/usr/bin/env python3
"""Checks the links of the project's documents: README.md and docs/*.md.

Every Markdown link [text](target) whose target is no URL must lead to a file
or folder of the tree, relative to the document that holds it; a target with
"#anchor" must name a heading of that document (or of the document itself
for "#anchor" alone), with the anchor a heading gets on the repository's web
pages: its text in lower case, without punctuation other than "-" and "_",
spaces as "-", and "-1", "-2", ... after repeats. Links inside code (fenced
blocks, `code spans`) are text, not links. A link's text may run over several
lines of a paragraph: the check reads a paragraph at a time.

Usage: check_links.py [source root]   (default: the folder above scripts/)
Prints one line per broken link and exits with 1 when there is any.
"""
import os
import re
import sys

LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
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
    """(line number, line) of the lines outside code blocks, code spans blanked."""
    out = []
    for number, line in outside_fences(text):
        if line.startswith("    ") or line.startswith("\t"):
            continue  # an indented code block (the documents put blank lines around them)
        out.append((number, re.sub(r"`+[^`]*`+", lambda c: " " * len(c.group(0)), line)))
    return out


def paragraphs(text):
    """(first line's number, text) of each run of prose lines that follow each
    other without a blank line, the lines joined by newlines."""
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
    return out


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


def check(root):
    """(broken links as texts, number of links checked, number of documents)."""
    broken, count, cache = [], 0, {}
    docs = documents(root)
    for doc in docs:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        rel = os.path.relpath(doc, root)
        for start, para in paragraphs(text):
            for m in LINK.finditer(para):
                target = m.group(3)
                if not target or URL.match(target):
                    continue
                count += 1
                number = start + para.count("\n", 0, m.start(3))
                path, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                where = "%s:%d: (%s)" % (rel, number, target)
                if not os.path.exists(dest):
                    broken.append("%s: no file %s" % (where, os.path.relpath(dest, root)))
                    continue
                if anchor:
                    if not dest.endswith(".md") or not os.path.isfile(dest):
                        broken.append("%s: an anchor into %s, which is no document" % (where, os.path.relpath(dest, root)))
                    elif anchor not in anchors(dest, cache):
                        broken.append("%s: no heading #%s in %s" % (where, anchor, os.path.relpath(dest, root)))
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
