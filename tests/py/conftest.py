"""Shared fixtures of the Python and command-line tests."""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def examples_root() -> pathlib.Path:
    return ROOT / "examples"
