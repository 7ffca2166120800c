"""Classes the native module declares under `re_zizavezozi.tools`, and the two names the
native code imports from here: the strict-parse exception and the fallback call type."""

from ._reexport import names_for as _names_for

globals().update(_names_for(__name__))


class ToolInputError(ValueError):
    """A known tool's input does not fit its typed model (raised by strict parsing)."""


class FallbackCall:
    """A tool call kept only by name and raw input; it lowers to no files or hunks."""

    __slots__ = ("name", "raw")

    def __init__(self, name: str, raw: object = None) -> None:
        self.name = name
        self.raw = raw


__all__ = sorted(n for n in globals() if not n.startswith("_"))
