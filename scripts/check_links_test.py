#!/usr/bin/env python3
"""Tests of check_links.py on small document trees in a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_links.py")


class CheckLinks(unittest.TestCase):
    def run_on(self, files):
        """Writes files ({path below the root: text}) and runs the check: (exit code, output)."""
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return done.returncode, done.stdout

    # A README and two documents that link to each other, to headings and to a file.
    BASE = {
        "README.md": "# Title\n\n## Two `commands`\n\nSee [rpc](docs/rpc.md), [its errors](docs/rpc.md#errors)"
                     " and [the script](scripts/run.sh); [above](#two-commands).\n",
        "docs/rpc.md": "# RPC\n\n## Errors\n\n### Refusals that pass (and how long)\n\n## Errors\n\n"
                       "[Back](../README.md#title), [here](#refusals-that-pass-and-how-long), [again](#errors-1).\n",
        "docs/other.md": "# Other\n\n```sh\n[not a link](missing.md)\n```\n\n    [indented code](gone.md)\n\n"
                         "`[code span](gone.md)` and [a site](https://example.org/x.md#y) and [mail](mailto:a@b).\n",
        "scripts/run.sh": "#!/bin/sh\n",
    }

    def test_links_that_lead_somewhere_pass(self):
        code, out = self.run_on(self.BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("7 links in 3 documents", out)

    def test_broken_links_fail(self):
        cases = [
            ("a missing file", {"README.md": "[gone](docs/gone.md)\n"}, "no file docs/gone.md"),
            ("a missing heading", {"docs/rpc.md": "# RPC\n\n[x](../README.md#one-command)\n"}, "no heading #one-command"),
            ("a missing heading in the same document", {"docs/other.md": "# Other\n\n[x](#nothing)\n"}, "no heading #nothing"),
            ("a third heading of a name held twice", {"docs/rpc.md": "# RPC\n\n## Errors\n\n## Errors\n\n[x](#errors-2)\n"},
             "no heading #errors-2"),
            ("an anchor into a file that is no document", {"README.md": "[x](scripts/run.sh#top)\n"}, "no document"),
            ("a link whose text runs over two lines", {"README.md": "# Title\n\nSee [the\nrefusals](docs/rpc.md#refusal)\n"},
             "README.md:4: (docs/rpc.md#refusal): no heading #refusal"),
            ("a link whose target follows its text's line", {"README.md": "# Title\n\none\n[two](\ndocs/gone.md)\n"},
             "README.md:5: (docs/gone.md): no file"),
        ]
        for what, change, says in cases:
            with self.subTest(what):
                files = dict(self.BASE)
                files.update(change)
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn(says, out)

    def test_a_link_over_lines_of_one_paragraph_is_read_and_paragraphs_stay_apart(self):
        files = dict(self.BASE)
        files["docs/other.md"] = ("# Other\n\nA [link over\ntwo lines](rpc.md#errors) and\n[another](#other).\n\n"
                                  "[not\n\na link](gone.md)\n")
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)
        self.assertIn("9 links in 3 documents", out)

    def test_a_document_outside_docs_is_not_read(self):
        files = dict(self.BASE)
        files["notes/draft.md"] = "[gone](nowhere.md)\n"
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
