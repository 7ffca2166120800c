"""Entry module of the `tc-transcript` console script. It lies beside the package, not in
it, so that it runs before the package loads."""

import _signal
import gc
import os

# A Ctrl-C before the command line takes SIGINT over (while the package and the native
# module load, while the version is looked up) ends the program with status 130, as one
# during the run does, not with a KeyboardInterrupt traceback of these imports. The builtin
# signal module sets it before anything slow is imported. An ignored SIGINT stays ignored;
# a program that imports the package itself keeps Python's own SIGINT handling.
if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, lambda signum, frame: os._exit(130))

from re_zizavezozi.cli import main as run_command_line  # noqa: E402

__all__ = ["main"]


def main() -> int:
    status = run_command_line()
    # The process ends as this returns: the interpreter's last full collection would walk
    # every object left (tens of milliseconds, more after a grep) only to free memory the
    # exit gives back anyway. Frozen, they are left out of it; the output streams are still
    # flushed and the modules still torn down.
    gc.freeze()
    return status
