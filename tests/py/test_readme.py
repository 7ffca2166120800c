"""The README's Python section runs as written, in a fresh interpreter, over the samples."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_snippet():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Use it from Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 1, "the section holds one Python snippet"
    return blocks[0]


def test_the_readme_python_snippet_runs_as_written(tmp_path):
    # The store's disk cache goes under this test's own temporary directory.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", readme_snippet()], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    events, _, provider = lines[0].partition(" events from ")
    assert provider == "torvane" and int(events) > 3
    assert lines[1] == f"leased {events} events"
    assert len(lines) == 5 and all(len(line.split()) == 2 for line in lines[2:]), lines
