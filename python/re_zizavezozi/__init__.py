"""Typed access to the session transcripts that AI coding agents leave on disk.

The work is done by the native extension `re_zizavezozi._native`; the submodules
`models`, `tools` and `command` re-export its classes under their public module paths.
"""

import os as _os
import signal as _signal
import sys as _sys
import types as _types


def _end_interrupted_program(signum: int, frame: "_types.FrameType | None") -> None:
    _os._exit(130)


# Run as the `tc-transcript` program, a Ctrl-C that comes before the command line takes it
# over (while this package and the native module load, while the version is looked up)
# ends the program with status 130, as one during the run does, not with a traceback of
# these imports. An ignored SIGINT stays ignored.
if (_sys.argv and _os.path.basename(_sys.argv[0]) == "tc-transcript"
        and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler):
    try:
        _signal.signal(_signal.SIGINT, _end_interrupted_program)
    except ValueError:  # imported first on another thread: no handler can be set there
        pass

from . import _native
from ._native import SnapshotOperationError

__all__ = ["SnapshotOperationError"]
