"""What the self-tests of the tree's checks share: a check run on a small
tree written into a temporary folder."""
import os
import subprocess
import sys
import tempfile


def run_on_tree(script, files):
    """Writes files ({path below the root: text}) and runs `script` on the
    root: (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
        return done.returncode, done.stdout
