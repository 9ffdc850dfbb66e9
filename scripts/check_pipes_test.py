#!/usr/bin/env python3
"""Tests of check_pipes.py on small script trees in a temporary folder."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_pipes.py")
sys.path.insert(0, HERE)
from checks_testsupport import run_on_tree  # noqa: E402
HEAD = "#!/usr/bin/env bash\nset -uo pipefail\n"


class CheckPipes(unittest.TestCase):
    def run_on(self, files):
        """Writes files ({path below the root: text}) and runs the check: (exit code, output)."""
        return run_on_tree(SCRIPT, files)

    def test_readers_that_may_end_first_are_found(self):
        cases = [
            ("grep -q", 'cmd | grep -q "x"\n', "grep -q"),
            ("grep -q in a cluster", "cmd | grep -Eq 'a|b'\n", "grep -Eq"),
            ("grep -q after other flags", "cmd | grep -xFq x\n", "grep -xFq"),
            ("grep --quiet", "cmd | grep --quiet x\n", "grep --quiet"),
            ("grep -m 1", "cmd | grep -m 1 x\n", "grep -m"),
            ("grep -m1", "cmd | grep -m1 x\n", "grep -m1"),
            ("grep -l", "cmd | grep -l x\n", "grep -l"),
            ("a grep writing to /dev/null", "cmd | grep x >/dev/null\n", "[grep reads"),
            ("a grep writing to /dev/null, spaced", "cmd | grep x > /dev/null 2>&1\n", "[grep reads"),
            ("head -1", "cmd | head -1\n", "[head reads"),
            ("head -n 3", "cmd | head -n 3\n", "[head reads"),
            ("head alone", "cmd | head\n", "[head reads"),
            ("sed with q", "cmd | sed -n '/x/q;p'\n", "[sed with q"),
            ("sed 1q", "cmd | sed 1q\n", "[sed with q"),
            ("sed -e q", "cmd | sed -n -e p -e '3q'\n", "[sed with q"),
            ("awk with exit", "cmd | awk '{ print; exit }'\n", "[awk with exit"),
            ("awk with exit before its END", "cmd | awk '/x/ { exit } END { print n }'\n", "[awk with exit"),
            ("read", "cmd | read -r first\n", "[read reads"),
            ("a loop that breaks", "cmd | while read -r l; do [ \"$l\" = x ] && break; done\n", "while loop"),
            ("the last of three", "cmd | sort | head -1\n", "[head reads"),
            ("in a condition", "if cmd | grep -q x; then echo y; fi\n", "grep -q"),
            ("after &&", "[ -e f ] && cmd | grep -q x\n", "grep -q"),
            ("in a substitution", 'x="$(cmd | head -1)"\n', "[head reads"),
            ("in a substitution inside quotes", 'echo "got $(cmd | grep -q x && echo y)"\n', "grep -q"),
            ("in backquotes", "x=`cmd | head -1`\n", "[head reads"),
            ("in a process substitution", "diff <(cmd | head -1) f\n", "[head reads"),
            ("on a continued line", "cmd \\\n  | grep -q x\n", "grep -q"),
            ("after a pipe at the line's end", "cmd |\n  grep -q x\n", "grep -q"),
            ("|&", "cmd |& grep -q x\n", "grep -q"),
            ("behind timeout and env", "cmd | timeout 5 env LC_ALL=C grep -q x\n", "grep -q"),
            ("inside a function", "f() { cmd | grep -q x; }\n", "grep -q"),
            ("inside a loop", "for i in 1 2; do cmd | grep -q x && break; done\n", "grep -q"),
            ("in a case's branch", "case $x in a|b) cmd | head -1 ;; esac\n", "[head reads"),
            ("a loop's output", "for i in 1 2; do echo $i; done | head -1\n", "[head reads"),
            ("inside a loop that reads a pipe", "cmd | while read -r l; do echo \"$l\" | grep -q x; done\n", "grep -q"),
            ("after a here-document", "cat <<EOF\n| not code\nEOF\ncmd | head -1\n", "[head reads"),
        ]
        for what, body, says in cases:
            with self.subTest(what):
                code, out = self.run_on({"t.sh": HEAD + body})
                self.assertEqual(code, 1, out)
                self.assertIn(says, out)
                self.assertIn("t.sh:", out)

    def test_a_found_pipeline_names_its_line(self):
        code, out = self.run_on({"scripts/t.sh": HEAD + "echo one\n\ncmd \\\n  | grep -q x\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("scripts/t.sh:6: | grep -q x", out)

    def test_readers_that_read_all_pass(self):
        cases = [
            ("grep -q on a here-string", 'grep -q x <<<"$text"\n'),
            ("grep -q on a process substitution", "grep -q x < <(cmd)\n"),
            ("grep -q on a file", "grep -q x f\n"),
            ("grep -c", "cmd | grep -c x\n"),
            ("grep -o and sort", "cmd | grep -o 'a|b' | sort -u\n"),
            ("grep -e with a q in its pattern", "cmd | grep -e -q\n"),
            ("head -n -2", "cmd | head -n -2\n"),
            ("sed without q", "cmd | sed 's/q/x/; s/a/q/'\n"),
            ("sed -n 1p", "cmd | sed -n 1p\n"),
            ("awk with exit in its END", "cmd | awk '$1 == 1 { f = 1 } END { exit !f }'\n"),
            ("tail", "cmd | tail -1\n"),
            ("a loop that reads all", "cmd | while read -r l; do echo \"$l\"; done\n"),
            ("||", "cmd || grep -q x f\n"),
            ("quoted", "echo 'cmd | grep -q x' \"a | head -1\"\n"),
            ("a comment", "# cmd | grep -q x\necho ok # cmd | head -1\n"),
            ("a here-document", "cat <<'EOF'\ncmd | grep -q x\nEOF\ncat <<-EOF\n\tcmd | head -1\n\tEOF\n"),
            ("case patterns", "case $x in grep|head) echo y ;; esac\n"),
            ("a reader's name as an argument", "cmd | xargs echo head -1\n"),
        ]
        for what, body in cases:
            with self.subTest(what):
                code, out = self.run_on({"t.sh": HEAD + body})
                self.assertEqual(code, 0, out)

    def test_only_scripts_under_pipefail_are_read(self):
        body = "cmd | grep -q x\n"
        cases = [
            ("no pipefail", {"t.sh": "#!/bin/bash\nset -eu\n" + body}, 0),
            ("set -o pipefail", {"t.sh": "#!/bin/bash\nset -o pipefail\n" + body}, 1),
            ("set -euo pipefail", {"t.sh": "#!/bin/bash\nset -euo pipefail\n" + body}, 1),
            ("a script without .sh, by its first line", {".ci/run": "#!/usr/bin/env bash\nset -uo pipefail\n" + body}, 1),
            ("a script without .sh or a shell's first line", {"run.py": "#!/usr/bin/env python3\nset -o pipefail\n" + body}, 0),
            ("a script sourced by one under pipefail", {"a/t.sh": HEAD + '. "$(dirname "$0")/lib.sh"\n',
                                                        "a/lib.sh": "# shellcheck shell=bash\n" + body}, 1),
            ("a script sourced by one without", {"a/t.sh": "#!/bin/bash\nsource lib.sh\n", "a/lib.sh": body}, 0),
            ("the build and the packages", {"build/t.sh": HEAD + body, "ui/node_modules/p/t.sh": HEAD + body}, 0),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                code, out = self.run_on(files)
                self.assertEqual(code, want, out)


if __name__ == "__main__":
    unittest.main()
