#!/usr/bin/env python3
"""Tests of check_links.py on small document trees in a temporary folder."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_links.py")
sys.path.insert(0, HERE)
from checks_testsupport import run_on_tree  # noqa: E402


class CheckLinks(unittest.TestCase):
    def run_on(self, files):
        """Writes files ({path below the root: text}) and runs the check: (exit code, output)."""
        return run_on_tree(SCRIPT, files)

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

    def run_with_other(self, text):
        """The check of the base with docs/other.md holding `text`: (exit code, output)."""
        files = dict(self.BASE)
        files["docs/other.md"] = text
        return self.run_on(files)

    def assert_each_broken(self, cases):
        """Each case (what, {path: text} over the base's, a text the output holds) fails the check."""
        for what, change, says in cases:
            with self.subTest(what):
                files = dict(self.BASE)
                files.update(change)
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn(says, out)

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
        self.assert_each_broken(cases)

    def test_a_link_over_lines_of_one_paragraph_is_read_and_paragraphs_stay_apart(self):
        code, out = self.run_with_other("# Other\n\nA [link over\ntwo lines](rpc.md#errors) and\n[another](#other).\n\n"
                                        "[not\n\na link](gone.md)\n")
        self.assertEqual(code, 0, out)
        self.assertIn("9 links in 3 documents", out)

    def test_indented_lines_are_code_only_where_no_paragraph_goes_on(self):
        # Each a document whose one broken link must be found (a line indented
        # four spaces that goes on a paragraph or a list item's text), or not
        # (an indented code block, also one in a list item).
        cases = [
            ("a paragraph's continuation line", "Some text\n    and [gone](gone.md).\n", True),
            ("a list item's continuation line", "- one\n  - two, nested\n    and [gone](gone.md)\n", True),
            ("a list item's paragraph after a blank line", "- one\n\n    [gone](gone.md)\n", True),
            ("a nested item's text", "1. one\n    - two [gone](gone.md)\n", True),
            ("a code block after a blank line", "Some text\n\n    [gone](gone.md)\n\n    more\n", False),
            ("a code block after a heading", "# Other\n    [gone](gone.md)\n", False),
            ("a code block in a list item", "- one\n\n      [gone](gone.md)\n", False),
            ("a code block's lines after a blank line in it", "Text\n\n    code\n\n    [gone](gone.md)\n", False),
        ]
        for what, body, found in cases:
            with self.subTest(what):
                code, out = self.run_with_other("# Other\n\n" + body)
                if found:
                    self.assertEqual(code, 1, out)
                    self.assertIn("docs/other.md:", out)
                    self.assertIn("(gone.md): no file docs/gone.md", out)
                else:
                    self.assertEqual(code, 0, out)

    def test_reference_links_are_checked(self):
        ok = ("# Other\n\nSee [the errors][errs], [RPC][] and [Back][readme].\n\n"
              "[errs]: rpc.md#errors\n[rpc]: rpc.md \"its title\"\n[README]:\n  ../README.md\n"
              "[site]: https://example.org/gone.md\n")
        code, out = self.run_with_other(ok)
        self.assertEqual(code, 0, out)
        # 7 in the base's other two documents, 3 definitions (the URL's not
        # counted) and 3 references.
        self.assertIn("13 links in 3 documents", out)
        cases = [
            ("a definition whose file is missing", "See [x][a].\n\n[a]: gone.md\n",
             "docs/other.md:5: (gone.md): no file docs/gone.md"),
            ("a definition whose heading is missing", "See [x][a].\n\n[a]: rpc.md#nothing\n",
             "docs/other.md:5: (rpc.md#nothing): no heading #nothing in docs/rpc.md"),
            ("a reference with no definition", "See [x][nowhere].\n",
             "docs/other.md:3: [nowhere]: no definition"),
            ("a collapsed reference with no definition", "See [Some\nText][].\n",
             "docs/other.md:3: [some text]: no definition"),
            ("a definition in code is none", "See [x][a].\n\n```\n[a]: rpc.md\n```\n",
             "[a]: no definition"),
        ]
        self.assert_each_broken([(what, {"docs/other.md": "# Other\n\n" + body}, says) for what, body, says in cases])

    def test_a_code_span_over_two_lines_is_no_link(self):
        code, out = self.run_with_other("# Other\n\nA span `[not](gone.md) and\n[x][y]` over two lines, ``a ` in\n"
                                        "[it](gone.md)``, then [a link](gone.md).\n")
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines()[0], "docs/other.md:5: (gone.md): no file docs/gone.md", out)
        self.assertIn("1 of 8 links", out)

    def test_a_document_outside_docs_is_not_read(self):
        files = dict(self.BASE)
        files["notes/draft.md"] = "[gone](nowhere.md)\n"
        code, out = self.run_on(files)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
