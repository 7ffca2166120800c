"""Shared fixtures of the Python and command-line tests."""

import pathlib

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
