"""Shared fixtures of the Python and command-line tests."""

import functools
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def examples_root() -> pathlib.Path:
    return ROOT / "examples"


@pytest.fixture
def write(tmp_path):
    """Writes the given transcript lines, each with its line feed, to a file of tmp_path;
    returns its path as a str."""
    def write_lines(*lines, name="s.jsonl"):
        path = tmp_path / name
        path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
        return str(path)

    return write_lines


# The capabilities that let root read and search past file modes.
_MODE_OVERRIDES = (1 << 1) | (1 << 2)  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
_WITHOUT_OVERRIDES = ["--bounding-set=-dac_override,-dac_read_search"]


def _overrides_file_modes() -> bool:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) & _MODE_OVERRIDES)
    except OSError:
        pass
    return os.geteuid() == 0


@functools.cache
def _can_drop_overrides() -> bool:
    setpriv = shutil.which("setpriv")
    return setpriv is not None and subprocess.run(
        [setpriv, *_WITHOUT_OVERRIDES, "true"], capture_output=True).returncode == 0


@pytest.fixture
def ran_bound_by_file_modes(request, tmp_path) -> bool:
    """For a test of what file modes refuse. Where this process reads past them (root, as CI
    runs), the test runs once more in a child pytest that keeps root but loses the two
    capabilities, so the modes bind it as they bind any user; the fixture asserts that child
    passed and is True, and the test returns at once. Elsewhere it is False and the test runs
    here."""
    if not _overrides_file_modes():
        return False
    if not _can_drop_overrides():
        pytest.skip("this process reads past file modes and cannot start one that does not")
    root = request.config.rootpath
    child = subprocess.run(
        [shutil.which("setpriv"), *_WITHOUT_OVERRIDES, sys.executable, "-m", "pytest", "-q",
         "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'bound'}", "--rootdir", str(root),
         request.node.nodeid],
        cwd=root, capture_output=True, text=True)
    assert child.returncode == 0, child.stdout + child.stderr
    return True
