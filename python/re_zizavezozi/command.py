"""Classes the native module declares under `re_zizavezozi.command`, and the cached
`parse_command_line` that `BashCall.command_line` calls."""

import functools as _functools

from . import _native
from ._reexport import names_for as _names_for

globals().update(_names_for(__name__))


@_functools.lru_cache(maxsize=1024)
def parse_command_line(raw: str):
    """The cached ``CommandLine.parse(raw)``: repeated commands share one parsed line."""
    return _native.CommandLine.parse(raw)


__all__ = sorted(n for n in globals() if not n.startswith("_"))
