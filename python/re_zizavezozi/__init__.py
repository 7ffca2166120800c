"""Typed access to the session transcripts that AI coding agents leave on disk.

The work is done by the native extension `re_zizavezozi._native`; the submodules
`models`, `tools` and `command` re-export its classes under their public module paths.
"""

from . import _native
from ._native import SnapshotOperationError

__all__ = ["SnapshotOperationError"]
